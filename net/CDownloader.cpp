#include "net/CDownloader.h"

#include <QDir>
#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <limits>

namespace {

// How much of a streamed body the network layer may hold before it stops reading the socket.
constexpr qint64 kReadBufferSize = 4 * 1024 * 1024;
// One read from the reply and one write into the output.
constexpr int kChunkSize = 1024 * 1024;
// A failed response's body is only a hint for the owner; the rest is dropped.
constexpr int kMaxKeptBody = 64 * 1024;
// QByteArray sizes are int; a bigger body cannot be held in memory.
constexpr qint64 kMaxBodyInMemory = std::numeric_limits<int>::max() - 4096;

constexpr int kFirstSuccessStatus = 200;
constexpr int kFirstRedirectStatus = 300;
constexpr int kFirstErrorStatus = 400;

bool IsHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString LowerFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

} // namespace

CDownloader::CDownloader(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &CDownloader::Read);
}

CDownloader::~CDownloader() = default;

void CDownloader::Download(const QString &url, QIODevice *output)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // A redirect is reported, never followed; the default differs between Qt versions.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    m_inDownload = true;
    m_reply = m_manager->get(request);
    m_inDownload = false;
    connect(m_reply, &QNetworkReply::downloadProgress, this, &CDownloader::DownloadProgressChanged);

    Transfer transfer;
    transfer.output = output;
    m_transfers.insert(m_reply, transfer);
    if (output != nullptr && m_chunk.size() != kChunkSize)
        m_chunk = QByteArray(kChunkSize, Qt::Uninitialized);
    // The body is taken as it arrives; without a limit the network thread could still pile up
    // all of it when this thread falls behind.
    m_reply->setReadBufferSize(kReadBufferSize);
    QNetworkReply *reply = m_reply;
    connect(reply, &QIODevice::readyRead, this, [this, reply] {
        const auto it = m_transfers.find(reply);
        if (it == m_transfers.end() || !it->failure.isEmpty())
            return;
        // Aborting finishes the reply at once: Read runs and forgets the transfer.
        if (!TakeAvailable(reply, *it))
            reply->abort();
    });
}

void CDownloader::Read(QNetworkReply *reply)
{
    // The owner must never see a reply from inside its own Download call.
    if (m_inDownload) {
        QMetaObject::invokeMethod(
            this, [this, reply] { Read(reply); }, Qt::QueuedConnection);
        return;
    }

    Transfer transfer;
    const auto it = m_transfers.find(reply);
    if (it != m_transfers.end()) {
        transfer = std::move(*it);
        m_transfers.erase(it);
    }
    if (transfer.failure.isEmpty() && TakeAvailable(reply, transfer) &&
        transfer.sink == Transfer::Sink::Output) {
        // A buffered file may still hold the last bytes; they must be written before success.
        auto *file = qobject_cast<QFileDevice *>(transfer.output);
        if (file != nullptr && !file->flush())
            transfer.failure = CannotWrite(file, file->errorString());
    }

    m_data = std::move(transfer.body);
    m_error = transfer.failure.isEmpty() ? Outcome(reply, transfer.received) : transfer.failure;
    emit DataReadyRead(&m_data);
    reply->deleteLater();
}

void CDownloader::DownloadProgressChanged(qint64 received, qint64 total)
{
    m_bytesReceived = received;
    m_bytesTotal = total;
    emit ProgressChanged(received, total);
}

bool CDownloader::TakeAvailable(QNetworkReply *reply, Transfer &transfer)
{
    if (reply->bytesAvailable() <= 0)
        return true;
    if (transfer.sink == Transfer::Sink::Undecided)
        transfer.sink = ChooseSink(reply, transfer);
    if (transfer.sink == Transfer::Sink::Memory)
        return TakeIntoMemory(reply, transfer);

    while (reply->bytesAvailable() > 0) {
        const qint64 size = reply->read(m_chunk.data(), m_chunk.size());
        if (size <= 0)
            break;
        transfer.received += size;
        if (transfer.sink == Transfer::Sink::Output) {
            if (!WriteChunk(transfer, size))
                return false;
        } else if (transfer.body.size() < kMaxKeptBody) {
            const int room = kMaxKeptBody - transfer.body.size();
            transfer.body.append(m_chunk.constData(), static_cast<int>(qMin<qint64>(size, room)));
        }
    }
    return true;
}

bool CDownloader::TakeIntoMemory(QNetworkReply *reply, Transfer &transfer)
{
    qint64 available = reply->bytesAvailable();
    while (available > 0) {
        if (transfer.received + available > kMaxBodyInMemory) {
            transfer.failure = tr("body of more than %1 bytes is too large to hold in memory")
                                   .arg(kMaxBodyInMemory);
            // A part of it is of no use to anyone.
            transfer.body = QByteArray();
            return false;
        }
        const int before = transfer.body.size();
        transfer.body.resize(before + static_cast<int>(available));
        const qint64 size = reply->read(transfer.body.data() + before, available);
        transfer.body.resize(before + static_cast<int>(qMax<qint64>(size, 0)));
        if (size <= 0)
            break;
        transfer.received += size;
        available = reply->bytesAvailable();
    }
    return true;
}

bool CDownloader::WriteChunk(Transfer &transfer, qint64 size)
{
    if (!transfer.output->isWritable()) {
        transfer.failure = CannotWrite(transfer.output, tr("not open for writing"));
        return false;
    }
    const qint64 written = transfer.output->write(m_chunk.constData(), size);
    if (written == size)
        return true;
    transfer.failure = CannotWrite(
        transfer.output, written < 0 ? transfer.output->errorString()
                                     : tr("only %1 of %2 bytes written").arg(written).arg(size));
    return false;
}

CDownloader::Transfer::Sink CDownloader::ChooseSink(const QNetworkReply *reply,
                                                    const Transfer &transfer)
{
    if (transfer.output == nullptr)
        return Transfer::Sink::Memory;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool content = status.isValid() ? status.toInt() >= kFirstSuccessStatus &&
                                                status.toInt() < kFirstRedirectStatus
                                          : !IsHttp(reply->url());
    return content ? Transfer::Sink::Output : Transfer::Sink::Kept;
}

QString CDownloader::CannotWrite(const QIODevice *output, const QString &reason)
{
    const auto *file = qobject_cast<const QFileDevice *>(output);
    const QString where =
        file != nullptr ? QDir::toNativeSeparators(file->fileName())
                        : tr("the %1 output").arg(QLatin1String(output->metaObject()->className()));
    return tr("cannot write %1: %2").arg(where, reason);
}

QString CDownloader::Outcome(const QNetworkReply *reply, qint64 received)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const int code = status.toInt();
        const QString phrase = QString::fromLatin1(
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
        const QString statusText = QStringLiteral("HTTP %1 %2").arg(code).arg(phrase).trimmed();
        if (code >= kFirstRedirectStatus && code < kFirstErrorStatus) {
            const QString location = QString::fromLatin1(reply->rawHeader("Location"));
            return location.isEmpty() ? tr("%1 without a location").arg(statusText)
                                      : tr("redirect to %1 not followed").arg(location);
        }
        if (code < kFirstSuccessStatus || code >= kFirstRedirectStatus)
            return statusText;

        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) {
            const qint64 expected = length.toLongLong();
            if (received < expected)
                return tr("connection closed after %1 of %2 bytes").arg(received).arg(expected);
            if (received > expected)
                return tr("%1 bytes received where Content-Length announced %2")
                    .arg(received)
                    .arg(expected);
        }
    }
    if (reply->error() != QNetworkReply::NoError)
        return NetworkFailure(reply, received);
    if (!status.isValid() && IsHttp(reply->url()))
        return tr("no HTTP status in the response");
    return {};
}

QString CDownloader::NetworkFailure(const QNetworkReply *reply, qint64 received)
{
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return tr("connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return tr("connection closed after %1 bytes").arg(received);
    case QNetworkReply::HostNotFoundError:
        return tr("host %1 not found").arg(reply->url().host());
    case QNetworkReply::TimeoutError:
        return tr("connection timed out");
    case QNetworkReply::OperationCanceledError:
        return tr("transfer cancelled");
    case QNetworkReply::ProtocolUnknownError: {
        const QString scheme = reply->url().scheme();
        return scheme.isEmpty() ? tr("the URL names no scheme")
                                : tr("unsupported URL scheme \"%1\"").arg(scheme);
    }
    default:
        return LowerFirst(reply->errorString());
    }
}
