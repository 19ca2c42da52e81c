#include "tools/ReleaseTools.h"

// Placeholder bodies until the release tools land.
namespace ReleaseTools {
QStringList ListFiles(const QString &, const QString &)
{
    return {};
}
QStringList SiblingProgramsFirst(QStringList entries)
{
    return entries;
}
QString RelativePath(const QString &entry, const QString &)
{
    return entry;
}
QString IssDestination(const QString &, const QString &)
{
    return {};
}
WriteResult WriteListFile(const QString &, const QString &)
{
    return {};
}
WriteResult WriteIssFile(const QString &, const QString &)
{
    return {};
}
} // namespace ReleaseTools
