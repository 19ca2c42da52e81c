#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <optional>
#include <string_view>

// What the updater remembers about an installation, in a hidden file inside it: the sequence
// of the last signed list it accepted (older lists are refused, and from then on unsigned ones
// too: a state with a sequence is a signed installation), and the SHA-256 of installed files by
// size and modification time, so that an unchanged installation is not read again.
//   tarvonix-state 1
//   sequence <decimal>                                  (once a signed list was accepted)
//   file <64 hex digits> <size> <mtime in ns> <path>    (one per remembered file)
// The records are written in the order the upgrade remembered them, the list's order, and the
// next upgrade asks for them in that order again: lookups then walk the file from line to line,
// and only a lookup out of order builds an index.
class CInstallState final
{
public:
    static constexpr auto kFileName = ".tarvonix-state";
    // Far more than the records of the largest installation; a bigger file is not read.
    static constexpr qint64 kMaxBytes = 256 * 1024 * 1024;

    struct LoadResult
    {
        bool ok = true;
        QString error; // why the file could not be read or is damaged
        bool damaged = false;
        // A damaged file that still shows a sequence line: a signed installation's.
        bool heldSequence = false;
    };
    // Reads the state file, only a regular one, without following a link or waiting on a FIFO;
    // a missing file is an empty state.
    LoadResult Load(const QString &path);

    // The bytes of the state file, and the state they hold.
    QByteArray Serialize() const;
    LoadResult Parse(const QByteArray &bytes);

    // Writes the file anew and syncs it and its folder. Empty, or
    // "Cannot write <path>: <reason>".
    QString Save(const QString &path);
    // True when a save would write other records or another sequence than the file read.
    bool Changed() const;

    std::optional<quint64> Sequence() const { return m_sequence; }
    // The line that stops a signed installation from taking an unsigned list, after
    // "Upgrade stopped: ": "this installation accepts only signed file lists (it accepted
    // sequence 200), but <why>".
    static QString OnlySigned(quint64 sequence, const QString &why);
    void SetSequence(quint64 sequence);

    // The digest read for a file, if its size and modification time still match.
    QByteArray CachedDigest(const QString &path, qint64 size, qint64 mtimeNs);
    // A record for the next save, which holds the records remembered in this run and no other.
    void Remember(const QString &path, qint64 size, qint64 mtimeNs, const QByteArray &digest);

    bool Existed() const { return m_existed; }

private:
    struct Record
    {
        QByteArray digest; // raw
        qint64 size = 0;
        qint64 mtimeNs = 0;
    };
    struct Fields // one "file" line, read in place
    {
        std::string_view digestHex;
        std::string_view size;
        std::string_view mtime;
        std::string_view path;
    };
    static bool Split(std::string_view line, Fields *fields);
    bool ReadLine(const char *line, int length);
    std::string_view LineAt(int index) const;
    bool LineMatches(int index, const QString &path, Record *record) const;
    bool LineHas(int index, qint64 size, qint64 mtimeNs) const;
    int FindLine(const QString &path);

    std::optional<quint64> m_sequence;
    bool m_existed = false;
    bool m_changed = false; // the sequence or a record differs from the file read

    QByteArray m_bytes;   // the file read
    QVector<int> m_lines; // where its "file" lines begin
    int m_next = 0;       // the line the next lookup expects
    int m_lastHit = -1;   // the line of the last lookup that matched
    QString m_lastHitPath;
    QByteArray m_lastHitDigest;
    QHash<QString, int> m_index; // path -> line, made at the first lookup out of order

    // What the next save writes, in order: a line of the file read (>= 0), or record -1 - i.
    QVector<int> m_order;
    QVector<QString> m_newPaths;
    QVector<Record> m_newRecords;
};
