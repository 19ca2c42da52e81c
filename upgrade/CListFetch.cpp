#include "upgrade/CListFetch.h"

#include "base/Log.h"
#include "net/CDownloader.h"
#include "net/UrlText.h"
#include "trust/InstallState.h"
#include "trust/SignatureFile.h"
#include "upgrade/BodyChecks.h"
#include "upgrade/Mode.h"

#include <QDateTime>

namespace {
constexpr qint64 kMaxSignatureBytes = 64 * 1024;
constexpr auto kNotSigned = "the file list is not signed: %1: %2";
constexpr auto kReused = "File list unchanged since the last check (304): the kept copy is used";
constexpr auto kDropped = "The kept file list is dropped and fetched again: %1";
constexpr auto kNotKept = "File list not kept for the next check: %1";
// A list taken without keys says so: nothing else would tell that it went unchecked.
constexpr auto kNotChecked = "signature not checked: no trusted keys";
} // namespace

CListFetch::CListFetch(CDownloader *downloader, const std::vector<CEd25519Key> &trustedKeys,
                       std::optional<quint64> lastSequence)
    : m_downloader(downloader), m_trustedKeys(trustedKeys), m_lastSequence(lastSequence)
{
}

void CListFetch::Start(const QString &listUrl)
{
    m_listUrl = listUrl;
    if (!m_appDir.isEmpty())
        LoadKept();
    AskForList();
}

void CListFetch::LoadKept()
{
    m_keptUsable = false;
    const KeptList::Loaded loaded = KeptList::Load(m_appDir);
    m_keptFound = loaded.found;
    if (!loaded.why.isEmpty()) {
        DropKept(loaded.why);
        return;
    }
    const KeptList::Copy &copy = loaded.copy;
    if (loaded.found && copy.url == KeptList::Key(m_listUrl))
        m_previous = copy;
    else if (loaded.found)
        m_previousOfAnotherUrl = copy;
    // A copy of another list, one the server gave no validators for, or an unsigned one while
    // keys are trusted, is not asked about; the next accepted list replaces it.
    if (!loaded.found || copy.url != KeptList::Key(m_listUrl) || copy.listValidators.IsEmpty() ||
        (!m_trustedKeys.empty() && !copy.isSigned))
        return;
    // What would be refused after the server's answer is not asked about: an expired
    // signature, or a list older than the last one accepted.
    if (!m_trustedKeys.empty()) {
        const SignatureFile::Verdict verdict =
            SignatureFile::Verify(copy.signature, copy.list, m_trustedKeys, m_lastSequence,
                                  QDateTime::currentSecsSinceEpoch());
        if (!verdict.ok) {
            DropKept(verdict.why);
            return;
        }
    }
    m_kept = copy;
    m_keptUsable = true;
}

void CListFetch::DropKept(const QString &why)
{
    Log::Line(QString::fromLatin1(kDropped).arg(why));
    DropQuietly();
    m_keptUsable = false;
    m_kept = KeptList::Copy();
    m_listReused = false;
}

void CListFetch::AskForList()
{
    m_awaitsSignature = false;
    m_downloader->SetMaxBodyInMemory(kMaxListBytes);
    if (m_keptUsable)
        m_downloader->DownloadIfChanged(m_listUrl, m_kept.listValidators.etag,
                                        m_kept.listValidators.lastModified);
    else
        m_downloader->Download(m_listUrl);
}

void CListFetch::AskForSignature()
{
    m_awaitsSignature = true;
    m_downloader->SetMaxBodyInMemory(kMaxSignatureBytes);
    const QString url = Mode::SignatureUrl(m_listUrl);
    // The kept signature is worth asking about only beside the kept list.
    if (m_listReused && !m_kept.signatureValidators.IsEmpty())
        m_downloader->DownloadIfChanged(url, m_kept.signatureValidators.etag,
                                        m_kept.signatureValidators.lastModified);
    else
        m_downloader->Download(url);
}

CListFetch::Outcome CListFetch::Received(const QByteArray &body)
{
    if (!m_awaitsSignature) {
        const QString shown = UrlText::WithoutPassword(m_listUrl);
        if (!m_downloader->Succeeded())
            return Failed(shown + QLatin1String(": ") + m_downloader->ErrorString());
        m_listReused = m_downloader->DeliveredNotModified();
        if (m_listReused) {
            m_list = m_kept.list;
        } else {
            const QString cut = BodyChecks::CutList(m_downloader->DeliveredFramed(), body);
            if (!cut.isEmpty())
                return Failed(shown + QLatin1String(": ") + cut);
            m_list = body;
            m_listValidators = {KeptList::Keepable(m_downloader->DeliveredETag()),
                                KeptList::Keepable(m_downloader->DeliveredLastModified())};
        }
        if (m_trustedKeys.empty())
            return Accept(QByteArray());
        AskForSignature();
        return Outcome::Pending;
    }

    m_awaitsSignature = false;
    m_downloader->SetMaxBodyInMemory(kMaxListBytes);
    if (!m_downloader->Succeeded()) {
        const QString why = QString::fromLatin1(kNotSigned)
                                .arg(UrlText::WithoutPassword(Mode::SignatureUrl(m_listUrl)),
                                     m_downloader->ErrorString());
        return Failed(m_lastSequence ? CInstallState::OnlySigned(*m_lastSequence, why) : why);
    }
    m_signatureReused = m_downloader->DeliveredNotModified();
    if (m_signatureReused)
        return Accept(m_kept.signature);
    m_signatureValidators = {KeptList::Keepable(m_downloader->DeliveredETag()),
                             KeptList::Keepable(m_downloader->DeliveredLastModified())};
    return Accept(body);
}

CListFetch::Outcome CListFetch::Accept(const QByteArray &signature)
{
    if (!m_trustedKeys.empty()) {
        const SignatureFile::Verdict verdict = SignatureFile::Verify(
            signature, m_list, m_trustedKeys, m_lastSequence, QDateTime::currentSecsSinceEpoch());
        if (!verdict.ok && m_listReused) {
            // The kept list is only as good as the signature the server now gives it.
            DropKept(verdict.why);
            AskForList();
            return Outcome::Pending;
        }
        if (!verdict.ok)
            return Failed(verdict.why);
        m_acceptedSequence = verdict.sequence;
    } else {
        Log::Line(QLatin1String(kNotChecked));
    }
    if (m_listReused)
        Log::Line(QLatin1String(kReused));
    const bool keptAsIs = m_listReused && (m_trustedKeys.empty() || m_signatureReused);
    m_keepPending = !m_appDir.isEmpty() && !keptAsIs;
    m_signature = signature;
    return Outcome::Ready;
}

void CListFetch::KeepAccepted()
{
    if (!m_keepPending)
        return;
    m_keepPending = false;
    KeptList::Copy copy;
    copy.url = KeptList::Key(m_listUrl);
    copy.list = m_list;
    copy.listValidators = m_listReused ? m_kept.listValidators : m_listValidators;
    copy.isSigned = !m_trustedKeys.empty();
    copy.signature = m_signature;
    copy.signatureValidators = m_signatureValidators;
    // Kept even where the server gave no validators, and so cannot say the list is unchanged:
    // the next release's removals and the chunk catalogue go by the list last accepted.
    if (copy.url.isEmpty()) {
        if (m_keptFound)
            DropQuietly();
        return;
    }
    const QString why = KeptList::Save(m_appDir, copy);
    if (!why.isEmpty())
        Log::Line(QString::fromLatin1(kNotKept).arg(why));
}

void CListFetch::DropQuietly()
{
    const QString why = KeptList::Drop(m_appDir);
    if (!why.isEmpty())
        Log::Line(QString::fromLatin1(kNotKept).arg(why));
    // A copy that could not be removed is tried again once the upgrade is in place.
    m_keptFound = !why.isEmpty();
}

CListFetch::Outcome CListFetch::Failed(const QString &why)
{
    m_list.clear();
    m_why = why;
    return Outcome::Failed;
}
