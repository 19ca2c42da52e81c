#include "upgrade/Mode.h"

namespace Mode {

namespace {
constexpr auto kListSuffix = ".txt";
constexpr auto kIssSuffix = ".iss";
constexpr auto kSignatureSuffix = ".sig";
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

QString SignatureUrl(const QString &listUrl)
{
    int pathEnd = listUrl.size();
    for (const QChar mark : {QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = listUrl.indexOf(mark);
        if (at >= 0 && at < pathEnd)
            pathEnd = at;
    }
    return QString(listUrl).insert(pathEnd, QLatin1String(kSignatureSuffix));
}

} // namespace Mode
