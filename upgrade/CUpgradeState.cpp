#include "upgrade/CUpgradeState.h"

#include "base/Log.h"
#include "trust/Sha256.h"
#include "upgrade/InstalledFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr auto kFallbackName = "Tarvonix";
constexpr auto kBadTrustedKeys = "the trusted keys in %1 cannot be used: %2";
constexpr auto kBadState = "cannot read the state file %1: %2";

// The executable's base name: its name up to the first ".".
QString BaseName()
{
    const QString name = QCoreApplication::applicationName().section(QLatin1Char('.'), 0, 0);
    return name.isEmpty() ? QLatin1String(kFallbackName) : name;
}

} // namespace

CUpgradeState::CUpgradeState(const QString &appDir) : m_appDir(appDir) {}

QString CUpgradeState::Load()
{
    m_trustedKeys.clear();
    const QString keysPath = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                             BaseName() + QLatin1String(CEd25519Key::kPublicFileSuffix);
    QFile keys(keysPath);
    // A key file that is there but unusable must not turn the checks off.
    if (keys.exists() || QFileInfo(keysPath).isSymLink()) {
        if (!keys.open(QIODevice::ReadOnly))
            return QString::fromLatin1(kBadTrustedKeys)
                .arg(QDir::toNativeSeparators(keysPath), keys.errorString());
        QString error;
        m_trustedKeys = CEd25519Key::PublicKeysFromPem(keys.readAll(), &error);
        if (m_trustedKeys.empty())
            return QString::fromLatin1(kBadTrustedKeys)
                .arg(QDir::toNativeSeparators(keysPath), error);
    }

    m_state = CInstallState();
    const QString statePath = m_appDir + QLatin1Char('/') + QLatin1String(CInstallState::kFileName);
    const CInstallState::LoadResult loaded = m_state.Load(statePath);
    if (!loaded.ok) {
        const QString why =
            QString::fromLatin1(kBadState).arg(QDir::toNativeSeparators(statePath), loaded.error);
        // Without it an older signed list could be taken again.
        if (!m_trustedKeys.empty())
            return why;
        // It only saves work then: start from nothing, and write it anew at the end.
        Log::Line(why);
        m_state = CInstallState();
    }
    return {};
}

QByteArray CUpgradeState::InstalledDigest(const QString &path, qint64 size, qint64 mtimeNs)
{
    const QByteArray cached = m_state.CachedDigest(path, size, mtimeNs);
    if (!cached.isEmpty())
        return cached;
    // An unreadable file is fetched, and the install says what is wrong.
    const CSha256::FileDigest digest = CSha256::OfFile(path);
    return digest.size == size ? digest.digest : QByteArray();
}

void CUpgradeState::Remember(const QString &path, qint64 size, qint64 mtimeNs,
                             const QByteArray &digest)
{
    m_state.Remember(path, size, mtimeNs, digest);
}

void CUpgradeState::NoteFetched(const QString &path, const QByteArray &sha256)
{
    m_fetched.append({path, sha256});
}

QHash<QString, QByteArray> CUpgradeState::FetchedDigests() const
{
    QHash<QString, QByteArray> digests;
    for (const Fetched &file : m_fetched)
        digests.insert(QDir::fromNativeSeparators(file.path), file.sha256);
    return digests;
}

QString CUpgradeState::Save(std::optional<quint64> acceptedSequence)
{
    if (!acceptedSequence && !m_used && !m_state.Existed())
        return {};
    if (acceptedSequence)
        m_state.SetSequence(*acceptedSequence);
    CInstalledFiles installed;
    for (const Fetched &file : qAsConst(m_fetched)) {
        const CInstalledFiles::Status status = installed.Stat(file.path);
        m_state.Remember(file.path, status.size, status.mtimeNs, file.sha256);
    }
    m_fetched.clear();
    // An unchanged installation leaves the file as it is.
    if (m_state.Existed() && !m_state.Changed())
        return {};
    return m_state.Save(m_appDir + QLatin1Char('/') + QLatin1String(CInstallState::kFileName));
}
