#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The publisher's side: listing a release folder and writing its file list or installer lines.
namespace ReleaseTools {

struct WriteResult
{
    bool ok = true;
    QString error;     // "Cannot write <path>: <reason>"
    QByteArray sha256; // of the bytes written, when ok
};

// Every file below folder whose name matches nameFilter, depth first, sorted by name
// ignoring case; hidden entries, links and devices left out; unreadable folders listed.
QStringList ListFiles(const QString &folder, const QString &nameFilter);

struct ListedFile
{
    QString path;
    qint64 size = 0; // as the listing found it; an unreadable folder gives its own size
};

// ListFiles with the size that each entry had when it was listed.
QVector<ListedFile> ListFilesWithSizes(const QString &folder, const QString &nameFilter);

// The entries naming a sibling program moved to the front, the one listed last first.
QStringList SiblingProgramsFirst(const QStringList &entries);

// "Cannot write <absolute native path>: <reason>", the writers' failure line.
QString CannotWrite(const QString &path, const QString &reason);

// An entry's path relative to the folder text it was listed from.
QString RelativePath(const QString &entry, const QString &folder);

// The installer destination below {app} for an entry ("" or "\data\levels").
QString IssDestination(const QString &entry, const QString &currentDir);

// With sha256, every entry carries the SHA-256 of the file's bytes and the size of the bytes
// hashed; a file that cannot be read then fails the whole list ("Cannot read <path>: <reason>").
WriteResult WriteListFile(const QString &folder, const QString &outputPath, bool sha256 = false);
WriteResult WriteIssFile(const QString &folder, const QString &outputPath);

} // namespace ReleaseTools

// Moved as plain bytes when a list grows.
Q_DECLARE_TYPEINFO(ReleaseTools::ListedFile, Q_MOVABLE_TYPE);
