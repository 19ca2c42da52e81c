#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// Web servers derive a file's ETag from its size and modification time (nginx: both to the
// second; Apache: both, by default with the inode too). A changed file that keeps both keeps
// its ETag: a cache asks the origin whether its copy is current, hears 304, and goes on
// serving the old bytes. The list writer looks for such files where it knows the release
// before, and says so; it never fails the list for it.
namespace EtagCollisions {

// A file as the list names it, with what the writer found.
struct Listed
{
    QString path;     // on the disk
    QString relative; // as the list names it
    qint64 size = 0;  // the bytes hashed
    QByteArray sha256;
};

// A few are named one a line; past them, one line counts the rest.
constexpr int kMaxNamed = 10;

// The warning lines, in list order:
// - for each older release's folder (newest first), a file at the same relative path whose
//   size and modification time (to the second) equal the new file's while its SHA-256 differs;
// - where no older folder holds the file, from the list at oldListPath (the list being replaced,
// which names sizes and
//   digests but no times): an entry of the same path and size with another SHA-256, where the
//   new file's modification time is not after the old list's (times set back, as
//   reproducible builds leave them, may well equal the old file's).
// oldListPath may name nothing, or a file that is no list: it is then passed over.
QStringList Find(const QVector<Listed> &files, const QStringList &previous,
                 const QString &oldListPath);

} // namespace EtagCollisions
