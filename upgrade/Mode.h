#pragma once

#include <QString>

// What the two command-line arguments ask for.
namespace Mode {

enum class Kind { WriteList, WriteIss, Upgrade };

// The second argument's case-sensitive suffix chooses the mode.
Kind Select(const QString &second);

// The list's folder URL: everything up to and including the last "/" of the whole text.
QString BaseUrl(const QString &listUrl);

// The URL of a listed file: the base URL as given, then the entry's path with each segment
// percent-encoded, so that a name holding "%", "#" or "?" is fetched under its own name.
// Both "/" and "\\" separate segments, as they do for the installed path.
QString FileUrl(const QString &baseUrl, const QString &path);

// The URL of the list's signature: ".sig" appended to the list URL's path, before any query
// or fragment.
QString SignatureUrl(const QString &listUrl);

} // namespace Mode
