/*
 * Each body returns a fixed empty, zero or false result without looking at any input, so
 * ParseEntry yields no entry and IsSafeRelativePath refuses every path.
 */
#include "upgrade/FileList.h"

// Placeholder bodies until the list format lands.
namespace FileList {
QStringList ReadLines(const QByteArray &)
{
    return {};
}
Contents Read(const QByteArray &)
{
    return {};
}
std::optional<Entry> ParseEntry(const QString &)
{
    return std::nullopt;
}
int ReadSize(const QString &)
{
    return 0;
}
bool IsSafeRelativePath(const QString &)
{
    return false;
}
QByteArray HeaderLine()
{
    return {};
}
QByteArray EntryLine(const QString &, qint64)
{
    return {};
}
} // namespace FileList
