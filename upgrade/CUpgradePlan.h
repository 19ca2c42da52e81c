#pragma once

#include "listformat/FileList.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class CInstalledFiles;
class CUpgradeState;

// The plan of an upgrade: the list's entries, examined one at a time in list order against
// the installation (sizes, digests) and against what an earlier run of the same list staged.
// Each step says whether the entry is fetched, and from which byte.
class CUpgradePlan final
{
public:
    struct Step
    {
        QString line;                         // the entry's line as the list gives it
        std::optional<FileList::Entry> entry; // none: no entry the updater may act on
        bool fetch = false;
        bool reused = false;  // not fetched: an earlier run staged it whole, and it is installed
        bool sibling = false; // one of the updater's own programs, fetched alone
        QString stagingPath;  // set where the entry is fetched or was staged
        qint64 staged = 0;    // bytes an earlier run staged to continue from; 0: from the start
        // The installed file's SHA-256 when the entry is fetched from its first byte and names
        // patch sources; empty otherwise, or when the file cannot be read.
        QByteArray installedSha256;
    };

    // Why a received list cannot be used: not a list, or signed but with an entry that
    // vouches for no digest. Empty when it can.
    static QString Refusal(const FileList::Contents &list, bool signedList);

    // entries: the list's lines after the header.
    CUpgradePlan(const QStringList &entries, const QString &stagingDir, bool resuming,
                 CUpgradeState &state);
    ~CUpgradePlan();
    CUpgradePlan(const CUpgradePlan &) = delete;
    CUpgradePlan &operator=(const CUpgradePlan &) = delete;

    // The list records the executable bit (ExecutableBit::Stage).
    bool MarksExecutables() const { return m_marksExecutables; }
    bool AtEnd() const { return m_next >= m_entries.size(); }
    // The list's entry lines, the header left out.
    const QStringList &Entries() const { return m_entries; }
    // The next entry names a sibling program (its examination waits until nothing else is in
    // flight).
    bool NextIsSibling();
    // Examines the next entry; logs it.
    Step Take();

private:
    const std::optional<FileList::Entry> &Head();
    bool StagedWhole(const FileList::Entry &entry, const QString &stagingPath) const;

    QStringList m_entries;
    int m_next = 0;
    std::optional<std::optional<FileList::Entry>> m_head; // the next entry, parsed once
    QString m_stagingDir;
    bool m_resuming = false;
    bool m_marksExecutables = false;
    CUpgradeState &m_state;
    std::unique_ptr<CInstalledFiles> m_installed;
};
