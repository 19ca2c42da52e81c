#include "upgrade/Mode.h"

#include "trust/SignatureFile.h"

#include <QUrl>

namespace Mode {

namespace {
constexpr auto kListSuffix = ".txt";
constexpr auto kIssSuffix = ".iss";
} // namespace

Kind Select(const QString &second)
{
    if (second.endsWith(QLatin1String(kListSuffix), Qt::CaseSensitive))
        return Kind::WriteList;
    if (second.endsWith(QLatin1String(kIssSuffix), Qt::CaseSensitive))
        return Kind::WriteIss;
    return Kind::Upgrade;
}

QString BaseUrl(const QString &listUrl)
{
    return listUrl.left(listUrl.lastIndexOf(QLatin1Char('/')) + 1);
}

QString FileUrl(const QString &baseUrl, const QString &path)
{
    QString url = baseUrl;
    url.reserve(baseUrl.size() + path.size() + path.size() / 4);
    int start = 0;
    for (int i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != QLatin1Char('/') && path.at(i) != QLatin1Char('\\'))
            continue;
        if (start > 0)
            url += QLatin1Char('/');
        // Everything but letters, digits and "-._~" is encoded; the result is ASCII.
        url += QString::fromLatin1(QUrl::toPercentEncoding(path.mid(start, i - start)));
        start = i + 1;
    }
    return url;
}

QString SignatureUrl(const QString &listUrl)
{
    int pathEnd = listUrl.size();
    for (const QChar mark : {QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = listUrl.indexOf(mark);
        if (at >= 0 && at < pathEnd)
            pathEnd = at;
    }
    return QString(listUrl).insert(pathEnd, QLatin1String(SignatureFile::kFileSuffix));
}

} // namespace Mode
