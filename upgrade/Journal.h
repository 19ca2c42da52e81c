#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// The plan of one swap, kept in the installation while the swap runs, so that the next start
// can finish or undo a swap that a crash or a power cut stopped halfway.
struct CJournal
{
    static constexpr auto kFileName = ".tarvonix-journal";
    // Room for the largest plan (a line per file, some 300 bytes each with a long path): a
    // bigger file is no journal of ours, and a link to an endless device is never read.
    static constexpr qint64 kMaxBytes = 64 * 1024 * 1024;

    enum class State {
        Prepare, // new files are being put beside their targets; no target touched yet
        Swap,    // every new file waits beside its target, on the disk; targets are replaced
        Done     // every target replaced; old files that could not be removed yet are listed
    };

    struct File
    {
        QString path; // relative to the installation, "/" between folders
        bool hadOld = false;
        qint64 size = 0;   // of the new file; of a removed one, the file as installed
        QByteArray sha256; // of the new file, raw; empty when the list gave none
    };

    State state = State::Prepare;
    QStringList folders; // made by the swap, parents first
    QVector<File> files;
    // Files the release dropped: set aside at their old side names by the swap, removed once
    // it is complete. Each has its size and SHA-256, so that only that very file is touched.
    QVector<File> removed;
    // Folders that held removed files, children first: removed after the swap when empty.
    QStringList emptied;

    QByteArray Serialize() const;
    // Nothing when the bytes are no journal; why says what is wrong. Every path it names must
    // pass PathProblem.
    static std::optional<CJournal> Parse(const QByteArray &bytes, QString *why);

    // Why a path named in a journal is not one the swap can have written ("an absolute path"),
    // or empty: relative, "/" between its parts, none of them empty, ".", ".." or a name of
    // the updater's own, no backslash and no drive letter.
    static QString PathProblem(const QString &path);

    // Writes the journal into the installation, durably: a new file beside it, synced, then
    // renamed over the old one and the folder synced. Empty, or why not.
    QString Save(const QString &appDir) const;
    // Empty, or why the journal could not be removed.
    static QString Remove(const QString &appDir);

    struct Loaded;
    // Reads the journal without following a link, without waiting on a FIFO and within
    // kMaxBytes. Changes nothing.
    static Loaded Load(const QString &appDir);
    // Removes a new journal that a crash cut short while it was written: it replaced nothing.
    static void RemoveUnfinished(const QString &appDir);
};

struct CJournal::Loaded
{
    bool found = false;
    std::optional<CJournal> journal; // empty when found but damaged
    QString why;
};
