#include "upgrade/CListFetch.h"

#include "net/CDownloader.h"
#include "net/UrlText.h"
#include "trust/SignatureFile.h"
#include "upgrade/BodyChecks.h"
#include "upgrade/Mode.h"

#include <QDateTime>

namespace {
constexpr qint64 kMaxSignatureBytes = 64 * 1024;
constexpr auto kNotSigned = "the file list is not signed: %1: %2";
} // namespace

CListFetch::CListFetch(CDownloader *downloader, const std::vector<CEd25519Key> &trustedKeys,
                       std::optional<quint64> lastSequence)
    : m_downloader(downloader), m_trustedKeys(trustedKeys), m_lastSequence(lastSequence)
{
}

void CListFetch::Start(const QString &listUrl)
{
    m_listUrl = listUrl;
    m_awaitsSignature = false;
    m_downloader->Download(m_listUrl);
}

CListFetch::Outcome CListFetch::Received(const QByteArray &body)
{
    if (!m_awaitsSignature) {
        const QString shown = UrlText::WithoutPassword(m_listUrl);
        if (!m_downloader->Succeeded())
            return Failed(shown + QLatin1String(": ") + m_downloader->ErrorString());
        const QString cut = BodyChecks::CutList(m_downloader->DeliveredFramed(), body);
        if (!cut.isEmpty())
            return Failed(shown + QLatin1String(": ") + cut);
        m_list = body;
        if (m_trustedKeys.empty())
            return Outcome::Ready;
        m_awaitsSignature = true;
        m_downloader->SetMaxBodyInMemory(kMaxSignatureBytes);
        m_downloader->Download(Mode::SignatureUrl(m_listUrl));
        return Outcome::Pending;
    }

    m_awaitsSignature = false;
    m_downloader->SetMaxBodyInMemory(CDownloader::kDefaultMaxBodyInMemory);
    if (!m_downloader->Succeeded())
        return Failed(QString::fromLatin1(kNotSigned)
                          .arg(UrlText::WithoutPassword(Mode::SignatureUrl(m_listUrl)),
                               m_downloader->ErrorString()));
    const SignatureFile::Verdict verdict = SignatureFile::Verify(
        body, m_list, m_trustedKeys, m_lastSequence, QDateTime::currentSecsSinceEpoch());
    if (!verdict.ok)
        return Failed(verdict.why);
    m_acceptedSequence = verdict.sequence;
    return Outcome::Ready;
}

CListFetch::Outcome CListFetch::Failed(const QString &why)
{
    m_list.clear();
    m_why = why;
    return Outcome::Failed;
}
