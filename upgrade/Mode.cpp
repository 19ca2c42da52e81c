#include "upgrade/Mode.h"

#include "listformat/ListPointer.h"
#include "trust/SignatureFile.h"

#include <QUrl>

namespace Mode {

namespace {
constexpr auto kListSuffix = ".txt";
constexpr auto kIssSuffix = ".iss";
constexpr auto kCurrentFolder = ".";
constexpr auto kSchemeEnd = "://";

// A URL taken apart as text, so that nothing but the parts we change is re-encoded.
struct Parts
{
    QString beforePath; // scheme and authority, or nothing for a relative reference
    QString path;
    QString query; // with its "?", or empty
};

Parts Split(const QString &url)
{
    Parts parts;
    QString rest = url.left(url.indexOf(QLatin1Char('#')));
    const int queryAt = rest.indexOf(QLatin1Char('?'));
    if (queryAt >= 0) {
        parts.query = rest.mid(queryAt);
        rest.truncate(queryAt);
    }
    const int schemeEnd = rest.indexOf(QLatin1String("://"));
    int pathAt = 0;
    if (schemeEnd >= 0) {
        pathAt = rest.indexOf(QLatin1Char('/'), schemeEnd + 3);
        if (pathAt < 0)
            pathAt = rest.size();
    }
    parts.beforePath = rest.left(pathAt);
    parts.path = rest.mid(pathAt);
    return parts;
}

// The path up to and including its last "/"; an authority without a path has the root.
QString Folder(const Parts &parts)
{
    if (parts.path.isEmpty() && !parts.beforePath.isEmpty())
        return QStringLiteral("/");
    return parts.path.left(parts.path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

Kind Select(const QString &second)
{
    if (second.endsWith(QLatin1String(kListSuffix), Qt::CaseSensitive))
        return Kind::WriteList;
    if (second.endsWith(QLatin1String(kIssSuffix), Qt::CaseSensitive))
        return Kind::WriteIss;
    return Kind::Upgrade;
}

Kind Select(const QString &first, const QString &second)
{
    return Scheme(first).isEmpty() ? Select(second) : Kind::Upgrade;
}

QString Scheme(const QString &text)
{
    const int end = text.indexOf(QLatin1String(kSchemeEnd));
    if (end < 1)
        return {};
    for (int i = 0; i < end; ++i) {
        const QChar c = text.at(i);
        const bool letter = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                            (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool mark = c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.');
        if (!letter && (i == 0 || !(digit || mark)))
            return {};
    }
    return text.left(end).toLower();
}

bool IsKnownScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("file");
}

QString BaseUrl(const QString &listUrl)
{
    const Parts parts = Split(listUrl);
    return parts.beforePath + Folder(parts) + parts.query;
}

QString FileUrl(const QString &baseUrl, const QString &path)
{
    const Parts parts = Split(baseUrl);
    QString url = parts.beforePath + Folder(parts);
    url.reserve(url.size() + path.size() + path.size() / 4 + parts.query.size());
    int start = 0;
    bool first = true;
    for (int i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != QLatin1Char('/') && path.at(i) != QLatin1Char('\\'))
            continue;
        const QString segment = path.mid(start, i - start);
        start = i + 1;
        // A "." names the folder it stands in (RFC 3986 drops it); ".." never reaches here,
        // the list's reader refuses it.
        if (segment == QLatin1String(kCurrentFolder) && i < path.size())
            continue;
        if (!first)
            url += QLatin1Char('/');
        first = false;
        // Everything but letters, digits and "-._~" is encoded; the result is ASCII.
        url += QString::fromLatin1(QUrl::toPercentEncoding(segment));
    }
    return url + parts.query;
}

QString SignatureUrl(const QString &listUrl)
{
    const Parts parts = Split(listUrl);
    return parts.beforePath + parts.path + QLatin1String(SignatureFile::kFileSuffix) + parts.query;
}

QString PointerUrl(const QString &listUrl)
{
    const Parts parts = Split(listUrl);
    return parts.beforePath + parts.path + QLatin1String(ListPointer::kFileSuffix) + parts.query;
}

} // namespace Mode
