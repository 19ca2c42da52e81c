#include "upgrade/CUpgradePlan.h"

#include "base/Log.h"
#include "listformat/FileSelection.h"
#include "trust/Sha256.h"
#include "upgrade/CUpgradeState.h"
#include "upgrade/InstalledFiles.h"
#include "upgrade/Installer.h"

#include <QFile>
#include <QFileInfo>

namespace {
constexpr auto kEntryLog = "UpgradeProcess:";
constexpr auto kNotUsable = "the file list is not usable: %1";
constexpr auto kNoDigest = "the signed file list gives no SHA-256 for %1";
constexpr auto kBadDigest = "the signed file list gives a malformed SHA-256 for %1";
constexpr auto kKeysNotTaken = "Not installed: %1: trusted keys come only with a signed file list";
} // namespace

QString CUpgradePlan::Refusal(const FileList::Contents &list, bool signedList)
{
    if (!list.usable)
        return QString::fromLatin1(kNotUsable).arg(list.why);
    // A signed list vouches for its files through their digests: every entry must give one,
    // and that is known before anything is fetched.
    if (!signedList)
        return {};
    for (int i = 1; i < list.lines.size(); ++i) {
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(list.lines.at(i));
        if (entry && entry->sha256.isEmpty())
            return QString::fromLatin1(entry->badSha256 ? kBadDigest : kNoDigest).arg(entry->path);
    }
    return {};
}

CUpgradePlan::CUpgradePlan(const QStringList &entries, const QString &stagingDir, bool resuming,
                           CUpgradeState &state)
    : m_entries(entries), m_stagingDir(stagingDir), m_resuming(resuming),
      m_marksExecutables(FileList::MarksExecutables(entries)), m_state(state),
      m_installed(std::make_unique<CInstalledFiles>())
{
}

CUpgradePlan::~CUpgradePlan() = default;

const std::optional<FileList::Entry> &CUpgradePlan::Head()
{
    if (!m_head) {
        // Lines that are no usable entry (no path, a path leading outside, the updater's own
        // files, keys from an unsigned list) are passed over.
        std::optional<FileList::Entry> entry = FileList::ParseEntry(m_entries.at(m_next));
        const bool signedList = !m_state.TrustedKeys().empty();
        if (entry && Installer::PassedOver(entry->path, signedList)) {
            if (!Installer::IsOwnName(entry->path))
                Log::Line(QString::fromLatin1(kKeysNotTaken).arg(entry->path));
            entry.reset();
        }
        m_head = std::move(entry);
    }
    return *m_head;
}

bool CUpgradePlan::NextIsSibling()
{
    const std::optional<FileList::Entry> &entry = Head();
    return entry && FileList::NamesSiblingProgram(entry->path);
}

CUpgradePlan::Step CUpgradePlan::Take()
{
    Step step;
    step.line = m_entries.at(m_next);
    Head();
    step.entry = std::move(*m_head);
    m_head.reset();
    ++m_next;
    Log::Trace(kEntryLog, step.line);
    if (!step.entry)
        return step;

    const FileList::Entry &entry = *step.entry;
    step.sibling = FileList::NamesSiblingProgram(entry.path);
    if (!entry.sha256.isEmpty())
        m_state.NoteDigestUsed();
    // Relative to the current directory, the installation folder.
    const CInstalledFiles::Status local = m_installed->Stat(entry.path);
    // A missing file has size 0 like an empty one, which a digest may keep.
    bool replace = !local.exists || FileSelection::NeedsReplacement(entry, local.size);
    QByteArray installedDigest;
    if (!replace && FileSelection::NeedsDigestCheck(entry, local.size)) {
        installedDigest = m_state.InstalledDigest(entry.path, local.size, local.mtimeNs);
        replace = installedDigest != entry.sha256;
        if (!replace)
            m_state.Remember(entry.path, local.size, local.mtimeNs, entry.sha256);
    }

    if (!m_resuming && !replace)
        return step;
    step.stagingPath = m_stagingDir + QLatin1Char('/') + entry.path;
    if (!m_resuming)
        step.fetch = true;
    else if (!replace)
        // A file an earlier run staged but this one does not fetch must not be installed.
        QFile::remove(step.stagingPath);
    else if (entry.sha256.isEmpty())
        // Nothing could prove an earlier run's bytes are this release's: fetched whole.
        step.fetch = true;
    else if (StagedWhole(entry, step.stagingPath)) {
        m_state.NoteFetched(entry.path, entry.sha256);
        step.reused = true;
    } else {
        step.fetch = true;
        // A partly staged file continues where it stopped; its digest is checked once whole.
        const QFileInfo staged(step.stagingPath);
        if (staged.isFile() && !staged.isSymLink() && staged.size() > 0 &&
            entry.size > staged.size())
            step.staged = staged.size();
    }
    // A patch starts from the installed bytes: their digest says which one, if any, applies.
    if (step.fetch && step.staged == 0 && local.exists && !entry.patchSources.empty() &&
        !entry.sha256.isEmpty() && entry.size > 0)
        step.installedSha256 = installedDigest.isEmpty()
                                   ? m_state.InstalledDigest(entry.path, local.size, local.mtimeNs)
                                   : installedDigest;
    return step;
}

// A staged file of the listed size and digest from an earlier run.
bool CUpgradePlan::StagedWhole(const FileList::Entry &entry, const QString &stagingPath) const
{
    const QFileInfo staged(stagingPath);
    if (entry.size <= 0 || !staged.isFile() || staged.isSymLink() || staged.size() != entry.size)
        return false;
    return CSha256::OfFile(stagingPath).digest == entry.sha256;
}
