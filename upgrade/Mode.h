#pragma once

#include <QString>

// What the two command-line arguments ask for, and the URLs an upgrade derives from the list's.
namespace Mode {

enum class Kind { WriteList, WriteIss, Upgrade };

// The second argument's case-sensitive suffix chooses the mode.
Kind Select(const QString &second);

// The list's folder URL: the list URL with its path cut after the path's last "/", its query
// kept and its fragment dropped. A "/" in the query does not count.
QString BaseUrl(const QString &listUrl);

// The URL of a listed file: the entry's path, each segment percent-encoded (so that a name
// holding "%", "#" or "?" is fetched under its own name), resolved against the base's path as
// a relative reference; the base's query follows unchanged, a fragment never does. Both "/"
// and "\\" separate segments, as they do for the installed path.
QString FileUrl(const QString &baseUrl, const QString &path);

// The URL of the list's signature: ".sig" appended to the list URL's path, before its query;
// the fragment is dropped.
QString SignatureUrl(const QString &listUrl);

} // namespace Mode
