#pragma once

#include <QString>
#include <QStringList>

// The publisher's side: listing a release folder and writing its file list or installer lines.
namespace ReleaseTools {

struct WriteResult
{
    bool ok = true;
    QString error; // "Cannot write <path>: <reason>"
};

// Every file below folder whose name matches nameFilter, depth first, sorted by name
// ignoring case; hidden entries, links and devices left out; unreadable folders listed.
QStringList ListFiles(const QString &folder, const QString &nameFilter);

// The entries naming a sibling program moved to the front, the one listed last first.
QStringList SiblingProgramsFirst(QStringList entries);

// An entry's path relative to the folder text it was listed from.
QString RelativePath(const QString &entry, const QString &folder);

// The installer destination below {app} for an entry ("" or "\data\levels").
QString IssDestination(const QString &entry, const QString &currentDir);

WriteResult WriteListFile(const QString &folder, const QString &outputPath);
WriteResult WriteIssFile(const QString &folder, const QString &outputPath);

} // namespace ReleaseTools
