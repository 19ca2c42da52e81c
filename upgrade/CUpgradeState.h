#pragma once

#include "trust/Ed25519Key.h"
#include "trust/InstallState.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <optional>
#include <vector>

// What an upgrade trusts and remembers: the publisher's keys (see TrustedKeys for where they
// are looked for), and the installation's state file (the last accepted sequence, the digests of
// installed files). Loaded at the start, saved once the new files are in place.
class CUpgradeState final
{
public:
    explicit CUpgradeState(const QString &appDir);

    // Empty, or why the upgrade cannot go on. A damaged state file is only fatal while keys
    // are trusted: it holds the sequence that keeps older releases out.
    QString Load();
    // The key file the application named on the command line; before Load.
    void SetKeysFile(const QString &path) { m_keysFile = path; }
    const std::vector<CEd25519Key> &TrustedKeys() const { return m_trustedKeys; }
    std::optional<quint64> LastSequence() const { return m_state.Sequence(); }

    // The SHA-256 of an installed file, from the cache where its size and time still match.
    // Empty when it cannot be read or changed while it was read: it counts as changed then.
    QByteArray InstalledDigest(const QString &path, qint64 size, qint64 mtimeNs);
    void Remember(const QString &path, qint64 size, qint64 mtimeNs, const QByteArray &digest);
    // Some entry gave a digest, so the state is worth keeping.
    void NoteDigestUsed() { m_used = true; }
    // A staged file whose digest was checked, remembered once it is installed.
    void NoteFetched(const QString &path, const QByteArray &sha256);
    // The fetched files' digests by relative path, for the swap to check again after a crash.
    QHash<QString, QByteArray> FetchedDigests() const;

    // Records the accepted sequence and the digests of the files now installed; writes the
    // file only when something in it changed. Empty, or the line that says why it failed.
    QString Save(std::optional<quint64> acceptedSequence);

private:
    struct Fetched
    {
        QString path;
        QByteArray sha256;
    };

    QString m_appDir;
    QString m_keysFile;
    std::vector<CEd25519Key> m_trustedKeys;
    CInstallState m_state;
    bool m_used = false;
    QVector<Fetched> m_fetched;
};
