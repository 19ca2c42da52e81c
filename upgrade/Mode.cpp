#include "upgrade/Mode.h"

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

} // namespace Mode
