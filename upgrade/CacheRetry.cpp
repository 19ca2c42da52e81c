#include "upgrade/CacheRetry.h"

namespace CacheRetry {

namespace {

constexpr auto kReceivedWrong = "%1: the received file does not match its SHA-256; fetching it "
                                "again past any cache (Cache-Control: no-cache)";
constexpr auto kLonger = "%1: the server sends more bytes than the file list says; fetching it "
                         "again past any cache (Cache-Control: no-cache)";
// Keeps the fallback's own line in front, "<path>: fetched whole: <why>".
constexpr auto kAssembledWrong = "%1: fetched whole: the assembled file does not match its "
                                 "SHA-256; fetching it past any cache (Cache-Control: no-cache)";

} // namespace

bool Due(const CFetchQueue::Fetch &fetch)
{
    // Only HTTP has caches in between; a local source is read as it is.
    const bool http = fetch.url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                      fetch.url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    return http && !fetch.sha256.isEmpty() && !fetch.pastCaches;
}

QString Arrange(CFetchQueue::Fetch &fetch, Wrong wrong)
{
    fetch.pastCaches = true;
    // Whole, from its first byte: a part an earlier run staged came the same way.
    fetch.from = 0;
    // What the wrong body's check found is not true of the one fetched in its place.
    fetch.warning.clear();
    const char *line = kReceivedWrong;
    if (wrong == Wrong::Longer)
        line = kLonger;
    else if (wrong == Wrong::Assembled)
        line = kAssembledWrong;
    return QString::fromLatin1(line).arg(fetch.path);
}

} // namespace CacheRetry
