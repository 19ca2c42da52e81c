/*
 * Keeps what an installation remembers between upgrades: the sequence of the signed list it
 * accepted, and digests of installed files with the size and time they had. Load comes first and
 * decides from the trusted keys and that state whether an upgrade may begin. While entries are
 * examined, digests are looked up or remembered and fetched files noted. Save comes after the
 * files are in place, because it reads their size and time from the installation.
 */
#include "upgrade/CUpgradeState.h"

#include "base/Log.h"
#include "trust/Sha256.h"
#include "trust/TrustedKeys.h"
#include "upgrade/InstalledFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr auto kBadState = "cannot read the state file %1: %2";
// Deleting the state is the way out, and a decision: it forgets what the installation accepted.
constexpr auto kDeleteState =
    "; deleting it lets upgrades go on but unpins the installation: it then takes an older "
    "signed file list, and without trusted keys an unsigned one";
constexpr auto kNoKeys = "there are no trusted keys (%1)";
constexpr auto kPinned =
    "This installation accepts only signed file lists (it accepted sequence %1)";
constexpr auto kNoState = "No state file %1: the installation starts unpinned";
constexpr auto kNoSequence =
    "The state file %1 records no signed file list: the installation is not pinned";

} // namespace

CUpgradeState::CUpgradeState(const QString &appDir) : m_appDir(appDir) {}

QString CUpgradeState::Load()
{
    TrustedKeys::Found found = TrustedKeys::Load(m_keysFile, m_appDir);
    if (!found.why.isEmpty())
        return found.why;
    m_trustedKeys = std::move(found.keys);

    // Starts empty, so a repeated Load keeps nothing of the one before.
    m_state = CInstallState();
    const QString statePath = m_appDir + QLatin1Char('/') + QLatin1String(CInstallState::kFileName);
    const QString shownState = QDir::toNativeSeparators(statePath);
    const CInstallState::LoadResult loaded = m_state.Load(statePath);
    if (!loaded.ok) {
        QString why = QString::fromLatin1(kBadState).arg(shownState, loaded.error);
        // Without it an older signed list could be taken again, or an unsigned one by an
        // installation that was signed.
        if (!m_trustedKeys.empty() || loaded.heldSequence)
            return loaded.damaged ? why + QLatin1String(kDeleteState) : why;
        // It only saves work then: start from nothing, and write it anew at the end.
        Log::Line(why);
        m_state = CInstallState();
        return {};
    }
    const std::optional<quint64> sequence = m_state.Sequence();
    // A recorded sequence means signed lists only, and without keys no signature can be checked,
    // so the upgrade does not begin.
    if (sequence && m_trustedKeys.empty())
        return CInstallState::OnlySigned(
            *sequence, QString::fromLatin1(kNoKeys).arg(TrustedKeys::NotFound(found)));
    if (sequence)
        Log::Line(QString::fromLatin1(kPinned).arg(*sequence));
    else
        Log::Line(QString::fromLatin1(m_state.Existed() ? kNoSequence : kNoState).arg(shownState));
    return {};
}

QByteArray CUpgradeState::InstalledDigest(const QString &path, qint64 size, qint64 mtimeNs)
{
    const QByteArray cached = m_state.CachedDigest(path, size, mtimeNs);
    if (!cached.isEmpty())
        return cached;
    // An unreadable file is fetched, and the install says what is wrong.
    const CSha256::FileDigest digest = CSha256::OfFile(path);
    // Another size means the file changed since it was measured or was not read in full; the empty
    // answer matches no listed digest, so the plan replaces the file.
    return digest.size == size ? digest.digest : QByteArray();
}

void CUpgradeState::Remember(const QString &path, qint64 size, qint64 mtimeNs,
                             const QByteArray &digest)
{
    m_state.Remember(path, size, mtimeNs, digest);
}

void CUpgradeState::NoteFetched(const QString &path, const QByteArray &sha256)
{
    // Only noted here: the size and time the file has once installed are read in Save.
    m_fetched.append({path, sha256});
}

QHash<QString, QByteArray> CUpgradeState::FetchedDigests() const
{
    QHash<QString, QByteArray> digests;
    // A path noted twice keeps its last digest.
    for (const Fetched &file : m_fetched)
        digests.insert(QDir::fromNativeSeparators(file.path), file.sha256);
    return digests;
}

QString CUpgradeState::Save(std::optional<quint64> acceptedSequence)
{
    // With no sequence accepted, m_used unset and no state file from before, none is created.
    if (!acceptedSequence && !m_used && !m_state.Existed())
        return {};
    if (acceptedSequence)
        m_state.SetSequence(*acceptedSequence);
    CInstalledFiles installed;
    for (const Fetched &file : qAsConst(m_fetched)) {
        const CInstalledFiles::Status status = installed.Stat(file.path);
        // Pairs the installed file's size and time with the new digest. Before the swap they would
        // be the old file's, and a later lookup could give the new digest for old bytes.
        m_state.Remember(file.path, status.size, status.mtimeNs, file.sha256);
    }
    m_fetched.clear();
    // An unchanged installation leaves the file as it is.
    if (m_state.Existed() && !m_state.Changed())
        return {};
    return m_state.Save(m_appDir + QLatin1Char('/') + QLatin1String(CInstallState::kFileName));
}
