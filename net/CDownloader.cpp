#include "net/CDownloader.h"

#include "net/CHttpConnection.h"

#include <QDir>
#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// How much of a streamed body the network layer may hold before it stops reading the socket.
constexpr qint64 kReadBufferSize = 4 * 1024 * 1024;
// One read from the reply and one write into the output.
constexpr int kChunkSize = 1024 * 1024;
// A failed response's body is only a hint for the owner; the rest is dropped.
constexpr int kMaxKeptBody = 64 * 1024;

// Reused connections are matched by host and port.
constexpr int kDefaultHttpPort = 80;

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
    const QUrl parsed(url, QUrl::TolerantMode);
    if (parsed.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
        DownloadHttp(parsed, output);
        return;
    }

    QNetworkRequest request(parsed);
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
    if (transfer.failure.isEmpty())
        TakeAvailable(reply, transfer);
    Deliver(std::move(transfer), EndingOf(reply));
    reply->deleteLater();
}

void CDownloader::DownloadProgressChanged(qint64 received, qint64 total)
{
    m_bytesReceived = received;
    m_bytesTotal = total;
    emit ProgressChanged(received, total);
}

void CDownloader::DownloadHttp(const QUrl &url, QIODevice *output)
{
    Transfer transfer;
    transfer.output = output;
    if (!url.isValid() || url.host().isEmpty()) {
        Ending ending;
        ending.http = true;
        ending.broke = Ending::Break::Other;
        // QUrl appends the whole URL and its parts after a ';'.
        ending.detail =
            url.isValid() ? tr("the URL names no host")
                          : tr("invalid URL: %1")
                                .arg(LowerFirst(url.errorString().section(QLatin1Char(';'), 0, 0)));
        QMetaObject::invokeMethod(
            this, [this, transfer, ending] { Deliver(transfer, ending); }, Qt::QueuedConnection);
        return;
    }

    CHttpConnection *connection = IdleConnection(url);
    m_transfers.insert(connection, transfer);
    m_inDownload = true;
    connection->Get(url);
    m_inDownload = false;
}

// An idle connection, preferably one already open to the URL's server.
CHttpConnection *CDownloader::IdleConnection(const QUrl &url)
{
    CHttpConnection *idle = nullptr;
    for (CHttpConnection *connection : qAsConst(m_connections)) {
        if (m_transfers.contains(connection))
            continue;
        if (connection->Host() == url.host() && connection->Port() == url.port(kDefaultHttpPort))
            return connection;
        if (idle == nullptr)
            idle = connection;
    }
    if (idle != nullptr)
        return idle;

    auto *connection = new CHttpConnection(this);
    m_connections.append(connection);
    connect(connection, &CHttpConnection::BodyReceived, this,
            [this, connection](const char *data, qint64 size) {
                ReceiveHttpBody(connection, data, size);
            });
    connect(connection, &CHttpConnection::Finished, this,
            [this, connection] { FinishHttp(connection); });
    return connection;
}

void CDownloader::ReceiveHttpBody(CHttpConnection *connection, const char *data, qint64 size)
{
    const auto it = m_transfers.find(connection);
    if (it == m_transfers.end())
        return;
    Transfer &transfer = *it;
    const CHttpConnection::Head &head = connection->ResponseHead();
    if (transfer.sink == Transfer::Sink::Undecided)
        transfer.sink = ChooseSink(transfer, head.status, true);
    if (!Take(transfer, data, size)) {
        // The rest of the body has nowhere to go; the connection cannot be used again.
        connection->Abort();
        FinishHttp(connection);
        return;
    }
    transfer.reported = true;
    // The owner may start another download from here: the reference is not used again.
    DownloadProgressChanged(transfer.received, head.length);
}

void CDownloader::FinishHttp(CHttpConnection *connection)
{
    // The owner must never see a reply from inside its own Download call; the transfer keeps
    // the connection taken until then.
    if (m_inDownload) {
        QMetaObject::invokeMethod(
            this, [this, connection] { FinishHttp(connection); }, Qt::QueuedConnection);
        return;
    }
    const auto it = m_transfers.find(connection);
    if (it == m_transfers.end())
        return;
    Transfer transfer = std::move(*it);
    m_transfers.erase(it);
    const Ending ending = EndingOf(connection);
    // An empty body gets its one report too.
    if (!transfer.reported && ending.status != 0)
        DownloadProgressChanged(transfer.received, ending.length);
    Deliver(std::move(transfer), ending);
}

void CDownloader::Deliver(Transfer transfer, const Ending &ending)
{
    if (transfer.failure.isEmpty() && transfer.sink == Transfer::Sink::Output) {
        // A buffered file may still hold the last bytes; they must be written before success.
        auto *file = qobject_cast<QFileDevice *>(transfer.output);
        if (file != nullptr && !file->flush())
            transfer.failure = CannotWrite(file, file->errorString());
    }
    m_data = std::move(transfer.body);
    m_error = transfer.failure.isEmpty() ? Outcome(ending, transfer.received) : transfer.failure;
    emit DataReadyRead(&m_data);
}

bool CDownloader::TakeAvailable(QNetworkReply *reply, Transfer &transfer)
{
    if (reply->bytesAvailable() <= 0)
        return true;
    if (transfer.sink == Transfer::Sink::Undecided) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        transfer.sink =
            ChooseSink(transfer, status.isValid() ? status.toInt() : 0, IsHttp(reply->url()));
    }
    if (m_chunk.size() != kChunkSize)
        m_chunk = QByteArray(kChunkSize, Qt::Uninitialized);
    while (reply->bytesAvailable() > 0) {
        const qint64 size = reply->read(m_chunk.data(), m_chunk.size());
        if (size <= 0)
            break;
        if (!Take(transfer, m_chunk.constData(), size))
            return false;
    }
    return true;
}

// Puts body bytes where the transfer's sink says; false when the transfer cannot go on.
bool CDownloader::Take(Transfer &transfer, const char *data, qint64 size)
{
    switch (transfer.sink) {
    case Transfer::Sink::Memory:
        if (transfer.received + size > m_maxBodyInMemory) {
            transfer.failure = tr("body of more than %1 bytes is too large to hold in memory")
                                   .arg(m_maxBodyInMemory);
            // A part of it is of no use to anyone.
            transfer.body = QByteArray();
            return false;
        }
        transfer.body.append(data, static_cast<int>(size));
        break;
    case Transfer::Sink::Output:
        if (!WriteChunk(transfer, data, size))
            return false;
        break;
    case Transfer::Sink::Kept:
    case Transfer::Sink::Undecided:
        if (transfer.body.size() < kMaxKeptBody) {
            const int room = kMaxKeptBody - transfer.body.size();
            transfer.body.append(data, static_cast<int>(qMin<qint64>(size, room)));
        }
        break;
    }
    transfer.received += size;
    return true;
}

bool CDownloader::WriteChunk(Transfer &transfer, const char *data, qint64 size)
{
    if (!transfer.output->isWritable()) {
        transfer.failure = CannotWrite(transfer.output, tr("not open for writing"));
        return false;
    }
    // A short write is not yet a failure: the next one says why the disk took no more.
    qint64 done = 0;
    while (done < size) {
        const qint64 written = transfer.output->write(data + done, size - done);
        if (written <= 0) {
            const QString reason = transfer.output->errorString();
            transfer.failure = CannotWrite(
                transfer.output, reason.isEmpty() || reason == QLatin1String("Unknown error")
                                     ? tr("the data could not be written")
                                     : reason);
            return false;
        }
        done += written;
    }
    return true;
}

CDownloader::Transfer::Sink CDownloader::ChooseSink(const Transfer &transfer, int status, bool http)
{
    if (transfer.output == nullptr)
        return Transfer::Sink::Memory;
    const bool content =
        status != 0 ? status >= kFirstSuccessStatus && status < kFirstRedirectStatus : !http;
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

CDownloader::Ending CDownloader::EndingOf(const QNetworkReply *reply)
{
    Ending ending;
    ending.http = IsHttp(reply->url());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        ending.status = status.toInt();
        ending.reason = QString::fromLatin1(
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
        ending.location = QString::fromLatin1(reply->rawHeader("Location"));
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            ending.length = length.toLongLong();
    }

    using Break = Ending::Break;
    switch (reply->error()) {
    case QNetworkReply::NoError:
        break;
    case QNetworkReply::ConnectionRefusedError:
        ending.broke = Break::Refused;
        break;
    case QNetworkReply::RemoteHostClosedError:
        ending.broke = Break::Closed;
        break;
    case QNetworkReply::HostNotFoundError:
        ending.broke = Break::HostNotFound;
        ending.detail = reply->url().host();
        break;
    case QNetworkReply::TimeoutError:
        ending.broke = Break::TimedOut;
        break;
    case QNetworkReply::OperationCanceledError:
        ending.broke = Break::Cancelled;
        break;
    case QNetworkReply::ProtocolUnknownError:
        ending.detail = reply->url().scheme();
        ending.broke = ending.detail.isEmpty() ? Break::NoScheme : Break::UnknownScheme;
        break;
    default:
        ending.broke = Break::Other;
        ending.detail = LowerFirst(reply->errorString());
        break;
    }
    return ending;
}

CDownloader::Ending CDownloader::EndingOf(const CHttpConnection *connection)
{
    Ending ending;
    ending.http = true;
    const CHttpConnection::Head &head = connection->ResponseHead();
    ending.status = head.status;
    ending.reason = QString::fromLatin1(head.reason);
    ending.location = QString::fromLatin1(head.location);
    ending.length = head.length;

    using Break = Ending::Break;
    const CHttpConnection::Failure &failure = connection->ExchangeFailure();
    if (failure.kind == CHttpConnection::Failure::Kind::None)
        return ending;
    if (failure.kind == CHttpConnection::Failure::Kind::Protocol) {
        ending.broke = Break::Other;
        ending.detail = failure.text;
        return ending;
    }
    switch (failure.socketError) {
    case QAbstractSocket::ConnectionRefusedError:
        ending.broke = Break::Refused;
        break;
    case QAbstractSocket::RemoteHostClosedError:
        ending.broke = Break::Closed;
        break;
    case QAbstractSocket::HostNotFoundError:
        ending.broke = Break::HostNotFound;
        ending.detail = connection->Host();
        break;
    case QAbstractSocket::SocketTimeoutError:
        ending.broke = Break::TimedOut;
        break;
    default:
        ending.broke = Break::Other;
        ending.detail = LowerFirst(failure.text);
        break;
    }
    return ending;
}

// One set of rules for both clients: the status first, then how the transfer ended.
QString CDownloader::Outcome(const Ending &ending, qint64 received)
{
    if (ending.status != 0) {
        const int code = ending.status;
        const QString statusText =
            (QStringLiteral("HTTP ") + QString::number(code) + QLatin1Char(' ') + ending.reason)
                .trimmed();
        if (code >= kFirstRedirectStatus && code < kFirstErrorStatus) {
            return ending.location.isEmpty()
                       ? tr("%1 without a location").arg(statusText)
                       : tr("redirect to %1 not followed").arg(ending.location);
        }
        if (code < kFirstSuccessStatus || code >= kFirstRedirectStatus)
            return statusText;

        if (ending.length >= 0) {
            if (received < ending.length)
                return tr("connection closed after %1 of %2 bytes")
                    .arg(received)
                    .arg(ending.length);
            if (received > ending.length)
                return tr("%1 bytes received where Content-Length announced %2")
                    .arg(received)
                    .arg(ending.length);
        }
    }

    using Break = Ending::Break;
    switch (ending.broke) {
    case Break::None:
        break;
    case Break::Refused:
        return tr("connection refused");
    case Break::Closed:
        return tr("connection closed after %1 bytes").arg(received);
    case Break::HostNotFound:
        return tr("host %1 not found").arg(ending.detail);
    case Break::TimedOut:
        return tr("connection timed out");
    case Break::Cancelled:
        return tr("transfer cancelled");
    case Break::NoScheme:
        return tr("the URL names no scheme");
    case Break::UnknownScheme:
        return tr("unsupported URL scheme \"%1\"").arg(ending.detail);
    case Break::Other:
        return ending.detail;
    }
    if (ending.status == 0 && ending.http)
        return tr("no HTTP status in the response");
    return {};
}
