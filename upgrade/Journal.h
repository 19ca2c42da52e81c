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

    enum class State {
        Prepare, // new files are being put beside their targets; no target touched yet
        Swap,    // every new file waits beside its target, on the disk; targets are replaced
        Done     // every target replaced; old files that could not be removed yet are listed
    };

    struct File
    {
        QString path; // relative to the installation, "/" between folders
        bool hadOld = false;
        qint64 size = 0;   // of the new file
        QByteArray sha256; // of the new file, raw; empty when the list gave none
    };

    State state = State::Prepare;
    QStringList folders; // made by the swap, parents first
    QVector<File> files;

    QByteArray Serialize() const;
    // Nothing when the bytes are no journal; why says what is wrong.
    static std::optional<CJournal> Parse(const QByteArray &bytes, QString *why);

    // Writes the journal into the installation, durably: a new file beside it, synced, then
    // renamed over the old one and the folder synced. Empty, or why not.
    QString Save(const QString &appDir) const;
    // Empty, or why the journal could not be removed.
    static QString Remove(const QString &appDir);

    struct Loaded;
    static Loaded Load(const QString &appDir);
};

struct CJournal::Loaded
{
    bool found = false;
    std::optional<CJournal> journal; // empty when found but damaged
    QString why;
};
