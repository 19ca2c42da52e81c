#pragma once

#include <QByteArray>
#include <QSaveFile>
#include <QString>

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

    // "Cannot write <path>: <reason>" once something failed.
    const QString &Error() const { return m_error; }
    QString FileName() const { return m_file.fileName(); }

private:
    bool Failed(const QString &reason);

    QSaveFile m_file;
    QString m_error;
};
