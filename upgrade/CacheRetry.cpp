#include "upgrade/CacheRetry.h"

namespace CacheRetry {

namespace {

constexpr auto kReceivedWrong = "%1: the received file does not match its SHA-256; fetching it "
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

QString Arrange(CFetchQueue::Fetch &fetch, bool assembled)
{
    fetch.pastCaches = true;
    // What the wrong body's check found is not true of the one fetched in its place.
    fetch.warning.clear();
    return QString::fromLatin1(assembled ? kAssembledWrong : kReceivedWrong).arg(fetch.path);
}

} // namespace CacheRetry
