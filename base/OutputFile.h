#pragma once

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <memory>

// A file written whole or not at all: the bytes go to a temporary file beside it, and only a
// commit after every write succeeded replaces what stood at the path. Every write is checked,
// a short write included, and a failure keeps the system's reason.
class COutputFile final
{
public:
    explicit COutputFile(const QString &path);
    Q_DISABLE_COPY(COutputFile)

    // False when the file cannot be written (a read-only file, a missing folder, a folder in
    // the way); an older file stays as it was.
    bool Open();
    // After a failed write the file takes no more bytes and commits nothing.
    bool Write(const QByteArray &bytes);
    bool Commit();
    // Drops what was written; an older file stays as it was.
    void Cancel();

    // Commits first and then second as a pair: both written in full and on the disk first,
    // then the two renames one right after the other. When second cannot be put in place,
    // what stood at first's path before is put back byte for byte (or the new first removed
    // when nothing stood there), so an older pair stays a pair. Empty, or the "Cannot write"
    // line of the one that failed. Between the two renames a reader can see the new first
    // beside the older second; a pair whose second vouches for its first (a signature over
    // the list's digest) shows such a mix as not matching.
    static QString CommitPair(COutputFile &first, COutputFile &second);

    // "Cannot write <path>: <reason>" once something failed.
    const QString &Error() const { return m_error; }
    QString FileName() const { return m_file.fileName(); }

private:
    bool Failed(const QString &reason);
    // The bytes written so far on the disk, so that the commit is little more than a rename.
    bool Sync();
    // Fills this file with what stands at path now; false, with the reason kept, when it
    // cannot be read.
    bool CopyOf(const QString &path);

    QSaveFile m_file;
    QString m_error;
};
