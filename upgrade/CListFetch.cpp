#include "upgrade/CListFetch.h"

#include "base/Log.h"
#include "listformat/FileList.h"
#include "listformat/ListPatch.h"
#include "listformat/ReleaseObjects.h"
#include "net/CDownloader.h"
#include "net/UrlText.h"
#include "trust/InstallState.h"
#include "trust/Sha256.h"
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
constexpr auto kNamedUnchanged =
    "File list unchanged since the last check (its pointer names the kept copy): the kept copy "
    "is used";
constexpr auto kPatched = "File list fetched as a patch of the kept copy: %1 bytes for %2";
constexpr auto kPatchUnusable = "The file list's patch cannot be used: %1; fetching the whole list";
// A list taken without keys says so: nothing else would tell that it went unchecked.
constexpr auto kNotChecked = "signature not checked: no trusted keys";

// Only a list with digests has a pointer (the writers make one only then): beside any other,
// the question would cost a request whose answer is known.
bool HasDigests(const QByteArray &list)
{
    const int start = list.indexOf('\n') + 1;
    if (start <= 0)
        return false;
    const int end = list.indexOf('\n', start);
    const QString line = QString::fromUtf8(list.mid(start, end < 0 ? -1 : end - start)).trimmed();
    const std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
    return entry && !entry->sha256.isEmpty();
}

// No pointer at all: a server without patches, which needs no line.
bool NotFound(const QString &listUrl, const QString &error)
{
    return error.startsWith(QLatin1String("HTTP 404 ")) ||
           error.startsWith(QLatin1String("HTTP 410 ")) ||
           (Mode::Scheme(listUrl) == QLatin1String("file") &&
            error.startsWith(QLatin1String("cannot read ")));
}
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
    if (!m_previous.list.isEmpty() && !m_previous.pointerAbsent && HasDigests(m_previous.list)) {
        m_previousSha256 = CSha256::Of(m_previous.list);
        AskForPointer();
        return;
    }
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
    if (!loaded.found || copy.url != KeptList::Key(m_listUrl) ||
        (copy.listValidators.IsEmpty() && copy.pointerValidators.IsEmpty()) ||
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

void CListFetch::AskForPointer()
{
    m_stage = Stage::Pointer;
    m_downloader->SetMaxBodyInMemory(ListPointer::kMaxBytes);
    const QString url = Mode::PointerUrl(m_listUrl);
    // Its validators are kept only where the pointer named the kept list: a 304 says unchanged.
    Ask(url, m_keptUsable ? &m_kept.pointerValidators : nullptr);
}

void CListFetch::AskForPatch(const ListPointer::Patch &patch)
{
    m_stage = Stage::Patch;
    // As large as the pointer says, and never more than a list.
    m_downloader->SetMaxBodyInMemory(qMin(patch.size, kMaxListBytes));
    m_downloader->Download(Mode::FileUrl(
        Mode::BaseUrl(m_listUrl), ReleaseObjects::PatchPath(patch.fromSha256, m_pointer.sha256)));
}

void CListFetch::AskForList()
{
    m_stage = Stage::List;
    m_downloader->SetMaxBodyInMemory(kMaxListBytes);
    Ask(m_listUrl, m_keptUsable ? &m_kept.listValidators : nullptr);
}

void CListFetch::AskForSignature()
{
    m_stage = Stage::Signature;
    m_downloader->SetMaxBodyInMemory(kMaxSignatureBytes);
    const QString url = Mode::SignatureUrl(m_listUrl);
    // The kept signature is worth asking about only beside the kept list.
    Ask(url, m_listReused ? &m_kept.signatureValidators : nullptr);
}

void CListFetch::Ask(const QString &url, const KeptList::Validators *validators)
{
    if (validators != nullptr && !validators->IsEmpty())
        m_downloader->DownloadIfChanged(url, validators->etag, validators->lastModified);
    else
        m_downloader->Download(url);
}

CListFetch::Outcome CListFetch::PointerReceived(const QByteArray &body)
{
    if (!m_downloader->Succeeded()) {
        if (NotFound(m_listUrl, m_downloader->ErrorString())) {
            m_pointerAbsent = true;
            AskForList();
            return Outcome::Pending;
        }
        return FallBack(m_downloader->ErrorString());
    }
    if (m_downloader->DeliveredNotModified()) {
        // Asked so only with the validators of a pointer that named the kept list.
        m_pointerReused = true;
        m_listReused = true;
        m_list = m_kept.list;
        return ListKnown();
    }
    const QString why = ListPointer::Parse(body, &m_pointer);
    if (!why.isEmpty())
        return FallBack(QStringLiteral("its pointer is damaged (%1)").arg(why));
    m_pointerRead = true;
    m_pointerValidators = {KeptList::Keepable(m_downloader->DeliveredETag()),
                           KeptList::Keepable(m_downloader->DeliveredLastModified())};
    if (m_pointer.sha256 == m_previousSha256 && m_pointer.size == m_previous.list.size()) {
        m_fromPointerLine = QLatin1String(kNamedUnchanged);
        // The kept copy that passed its checks is reused as after a 304; one that did not (no
        // validators, an expired signature) only lends its bytes, proved again by the signature.
        m_listReused = m_keptUsable;
        m_listFromPointer = !m_keptUsable;
        m_list = m_previous.list;
        return ListKnown();
    }
    if (m_pointer.size > kMaxListBytes)
        return FallBack(QStringLiteral("its pointer names a list of %1 bytes").arg(m_pointer.size));
    const std::optional<ListPointer::Patch> patch = ListPointer::From(m_pointer, m_previousSha256);
    if (!patch)
        return FallBack(QStringLiteral("its pointer names none from the kept list"));
    AskForPatch(*patch);
    return Outcome::Pending;
}

CListFetch::Outcome CListFetch::PatchReceived(const QByteArray &body)
{
    if (!m_downloader->Succeeded())
        return FallBack(m_downloader->ErrorString());
    QByteArray list;
    const QString why = ListPatch::Apply(m_previous.list, body, m_pointer.size, &list);
    if (!why.isEmpty())
        return FallBack(why);
    if (CSha256::Of(list) != m_pointer.sha256)
        return FallBack(QStringLiteral("it does not match its SHA-256"));
    m_fromPointerLine = QString::fromLatin1(kPatched).arg(body.size()).arg(list.size());
    m_listFromPointer = true;
    m_list = list;
    return ListKnown();
}

CListFetch::Outcome CListFetch::FallBack(const QString &why)
{
    Log::Line(QString::fromLatin1(kPatchUnusable).arg(why));
    m_listFromPointer = false;
    m_fromPointerLine.clear();
    m_list.clear();
    AskForList();
    return Outcome::Pending;
}

CListFetch::Outcome CListFetch::ListKnown()
{
    if (m_trustedKeys.empty())
        return Accept(QByteArray());
    AskForSignature();
    return Outcome::Pending;
}

CListFetch::Outcome CListFetch::Received(const QByteArray &body)
{
    if (m_stage == Stage::Pointer)
        return PointerReceived(body);
    if (m_stage == Stage::Patch)
        return PatchReceived(body);
    if (m_stage == Stage::List) {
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
        return ListKnown();
    }

    m_stage = Stage::List;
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
            m_pointerReused = false;
            m_fromPointerLine.clear();
            AskForList();
            return Outcome::Pending;
        }
        // A pointer left over from another release (a cache's) is no reason to stop: the list
        // itself is asked for, and its signature decides.
        if (!verdict.ok && m_listFromPointer)
            return FallBack(verdict.why);
        if (!verdict.ok)
            return Failed(verdict.why);
        m_acceptedSequence = verdict.sequence;
    } else {
        Log::Line(QLatin1String(kNotChecked));
    }
    if (!m_fromPointerLine.isEmpty())
        Log::Line(m_fromPointerLine);
    else if (m_listReused)
        Log::Line(QLatin1String(kReused));
    // A pointer read anew has validators to keep, and one found absent is marked so.
    const bool keptAsIs = m_listReused && !m_pointerRead && !m_pointerAbsent &&
                          (m_trustedKeys.empty() || m_signatureReused);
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
    // Only the validators of a pointer that named this very list: a 304 to them says unchanged.
    if (m_pointerReused)
        copy.pointerValidators = m_kept.pointerValidators;
    else if (m_pointerRead && m_pointer.size == m_list.size() &&
             m_pointer.sha256 == CSha256::Of(m_list))
        copy.pointerValidators = m_pointerValidators;
    copy.pointerAbsent = m_pointerAbsent;
    copy.isSigned = !m_trustedKeys.empty();
    copy.signature = m_signature;
    copy.signatureValidators =
        m_signatureReused ? m_kept.signatureValidators : m_signatureValidators;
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
