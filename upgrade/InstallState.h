#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

// What the updater remembers about an installation, in a hidden file inside it: the sequence
// of the last signed list it accepted (older lists are refused), and the SHA-256 of installed
// files by size and modification time, so that an unchanged installation is not read again.
//   tarvonix-state 1
//   sequence <decimal>                                  (once a signed list was accepted)
//   file <64 hex digits> <size> <mtime in ns> <path>    (one per remembered file)
class CInstallState final
{
public:
    static constexpr auto kFileName = ".tarvonix-state";

    // True when a path relative to the installation names the state file: a list may not
    // replace it.
    static bool IsStateFile(const QString &relativePath);

    struct LoadResult
    {
        bool ok = true;
        QString error; // why the file could not be read or is damaged
    };
    // Reads the state file; a missing file is an empty state.
    LoadResult Load(const QString &path);

    // The bytes of the state file, and the state they hold.
    QByteArray Serialize() const;
    LoadResult Parse(const QByteArray &bytes);

    // Empty, or why writing failed.
    QString Save(const QString &path);
    // True when a save would write other bytes than the file read holds (in any order).
    bool Changed() const;

    std::optional<quint64> Sequence() const { return m_sequence; }
    void SetSequence(quint64 sequence);

    // The remembered digest of a file, if its size and modification time still match; a hit
    // is kept for the next save.
    QByteArray CachedDigest(const QString &path, qint64 size, qint64 mtimeNs);
    // Kept for the next save; only files looked up or remembered in this run are saved.
    void Remember(const QString &path, qint64 size, qint64 mtimeNs, const QByteArray &digest);

    bool Existed() const { return m_existed; }

private:
    bool ParseLine(const char *line, int length);

    struct Record
    {
        qint64 size = 0;
        qint64 mtimeNs = 0;
        QByteArray digest;
        bool kept = false; // looked up or remembered in this run
    };

    std::optional<quint64> m_sequence;
    QHash<QString, Record> m_records;
    int m_kept = 0;
    bool m_changed = false; // a record or the sequence differs from the file read
    bool m_existed = false;
};
