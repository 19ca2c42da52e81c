#pragma once

#include <QString>

// What the two command-line arguments ask for, and the URLs an upgrade derives from the list's.
namespace Mode {

enum class Kind { WriteList, WriteIss, Upgrade };

// The second argument's case-sensitive suffix chooses the mode.
Kind Select(const QString &second);
// A first argument that is a URL (it has a scheme) always asks for an upgrade, whatever the
// second ends with ("xdg-open CHANGES.txt" is a follow-up command); else as Select(second).
Kind Select(const QString &first, const QString &second);

// The scheme of a URL written "scheme://…" (a letter, then letters, digits, "+", "-" or "."),
// in lower case; empty when text has none, as a folder's path has not ("C:\rel" neither).
QString Scheme(const QString &text);
// Whether the transfers speak scheme: http, https and file.
bool IsKnownScheme(const QString &scheme);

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

// The URL of the list's patch pointer (ListPointer): ".patches" appended as for the signature.
QString PointerUrl(const QString &listUrl);

} // namespace Mode
