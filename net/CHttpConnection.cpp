/*
 * Carries out HTTP GET requests over a QTcpSocket and parses the responses with a state machine
 * driven by the socket's signals. Get sends at once over a kept connection or connects first;
 * arriving bytes and a close both lead to Parse, which repeats Step until bytes run out or the
 * exchange ends. Lines move the state from status line through headers to the body, whose bytes
 * leave through BodyReceived. Complete and Fail go idle, settle the socket and emit Finished last.
 * Handlers of these signals may call Get or Abort, so code running on after BodyReceived compares
 * m_exchange first.
 */
#include "net/CHttpConnection.h"

#include <QTcpSocket>
#include <QUrl>

#include <utility>

namespace {

constexpr int kDefaultPort = 80;
// One read from the socket's buffer and one handing-on of body bytes.
constexpr int kBodyChunkSize = 1024 * 1024;
// Longest status, header, chunk-size or trailer line; far above what servers send.
constexpr int kMaxLine = 64 * 1024;
// All status and header lines of one response, interim ones included, or all trailer lines.
constexpr qint64 kMaxHeadBytes = 256 * 1024;
// More digits could overflow qint64.
constexpr int kMaxLengthDigits = 18;
// Fifteen hex digits fill 60 bits; a sixteenth could reach the sign bit.
constexpr int kMaxChunkSizeDigits = 15;

constexpr int kFirstStatus = 100;
constexpr int kSwitchingProtocols = 101;
constexpr int kFirstFinalStatus = 200;
constexpr int kNoContent = 204;
constexpr int kNotModified = 304;

// "HTTP/1.x 200 OK": the fixed-width part before the reason phrase.
constexpr char kVersionPrefix[] = "HTTP/1.";
// In "HTTP/1.1 404 Not Found" index 7 is the minor version digit, 9 to 11 are the status code, 12
// is a space and 13 starts the reason.
constexpr int kMinorVersionAt = 7;
constexpr int kStatusAt = 9;
constexpr int kStatusDigits = 3;
constexpr int kReasonAt = 13;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int HexValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts bare digits, so a sign or an inner blank fails. After a false return, value may hold the
// digits read so far.
bool ParseLength(const QByteArray &text, qint64 &value)
{
    if (text.isEmpty() || text.size() > kMaxLengthDigits)
        return false;
    value = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool IsName(const QByteArray &field, const char *name)
{
    return qstricmp(field, name) == 0;
}

// True when the codings are chunked alone: nothing else can be undone here.
bool IsOnlyChunked(const QByteArray &codings)
{
    int count = 0;
    bool chunked = false;
    for (const QByteArray &coding : codings.split(',')) {
        const QByteArray name = coding.trimmed();
        // Empty list items do not count: "chunked," passes, while "gzip, chunked" and "chunked,
        // chunked" fail on the count.
        if (name.isEmpty())
            continue;
        ++count;
        chunked = IsName(name, "chunked");
    }
    return count == 1 && chunked;
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 80
// becomes "[::1]:80".
QString Bracketed(const QString &host)
{
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

} // namespace

CHttpConnection::CHttpConnection(QObject *parent) : QObject(parent) {}

CHttpConnection::~CHttpConnection()
{
    // The socket is deleted with this object; nothing of it must reach a half-destroyed one.
    if (m_socket != nullptr)
        m_socket->disconnect(this);
}

QByteArray CHttpConnection::Request(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    // hasQuery is also true for an empty query, so "/a?" keeps its question mark.
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = Bracketed(url.host(QUrl::FullyEncoded)).toLatin1();
    // An explicit ":80" is left out of Host just like a missing port, while 8080 gives "Host:
    // name:8080".
    const int port = url.port(kDefaultPort);
    if (port != kDefaultPort)
        host += ':' + QByteArray::number(port);
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

void CHttpConnection::Get(const QUrl &url)
{
    // The unfinished response is still arriving on the old socket, so that socket has to go; its
    // bytes would otherwise be parsed as the new answer.
    if (IsBusy())
        Abort();
    ++m_exchange;
    m_head = Head();
    m_failure = Failure();
    m_responseStarted = false;
    m_headBytes = 0;
    m_request = Request(url);

    const QString host = url.host();
    const auto port = static_cast<quint16>(url.port(kDefaultPort));
    // Unread bytes would be taken for the start of the next response, so a socket holding some is
    // replaced.
    if (m_socket != nullptr && m_socket->state() == QAbstractSocket::ConnectedState &&
        host == m_host && port == m_port && m_socket->bytesAvailable() == 0) {
        m_reused = true;
        SendRequest();
        return;
    }
    m_host = host;
    m_port = port;
    m_reused = false;
    Connect();
}

void CHttpConnection::Abort()
{
    // Stops a ReadBody or Parse further up the stack when Abort is called from a BodyReceived
    // handler.
    ++m_exchange;
    m_state = State::Idle;
    DropSocket();
}

void CHttpConnection::Connect()
{
    DropSocket();
    m_socket = new QTcpSocket(this);
    m_socket->setReadBufferSize(kReadBufferSize);
    connect(m_socket, &QTcpSocket::connected, this, &CHttpConnection::OnConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &CHttpConnection::OnReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &CHttpConnection::OnError);
    connect(m_socket, &QTcpSocket::disconnected, this, &CHttpConnection::OnClosed);
    m_state = State::Connecting;
    // May report a failure at once; nothing may follow this call.
    m_socket->connectToHost(m_host, m_port);
}

void CHttpConnection::SendRequest()
{
    // Set before the write: a failure reported from within flush must find an exchange running, or
    // the handlers would drop the socket without emitting Finished.
    m_state = State::StatusLine;
    m_socket->write(m_request);
    // Sent now rather than on the next turn of the event loop; may report a failure at once.
    m_socket->flush();
}

void CHttpConnection::DropSocket()
{
    if (m_socket == nullptr)
        return;
    // The member is cleared and the signals are cut before abort(), which may itself emit
    // disconnected and would otherwise re-enter OnClosed.
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    socket->disconnect(this);
    socket->abort();
    // It may be the sender of the signal being handled.
    socket->deleteLater();
}

void CHttpConnection::OnConnected()
{
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    SendRequest();
}

void CHttpConnection::OnReadyRead()
{
    if (m_state == State::Idle) {
        // Bytes nobody asked for: the connection cannot carry another exchange.
        DropSocket();
        return;
    }
    // From here on a lost connection is no longer answered with a retry, as part of the response
    // has been seen.
    m_responseStarted = true;
    Parse();
}

void CHttpConnection::OnError(QAbstractSocket::SocketError error)
{
    // A close by the server can be the regular end of a body, so OnClosed decides whether it is a
    // failure.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        OnClosed();
        return;
    }
    if (m_state == State::Idle) {
        DropSocket();
        return;
    }
    // The error text is fetched before Fail drops the socket it comes from.
    Fail(Failure::Kind::Socket, error, m_socket->errorString());
}

void CHttpConnection::OnClosed()
{
    if (m_state == State::Idle) {
        // The server closed an idle connection; the next request opens a new one.
        DropSocket();
        return;
    }
    if (m_state != State::Connecting) {
        // What arrived before the close still belongs to the response.
        const quint64 exchange = m_exchange;
        Parse();
        // Parsing the rest may have completed or failed the exchange, or a handler may have
        // started another; this close then concerns neither.
        if (exchange != m_exchange || m_state == State::Idle)
            return;
    }
    // With this framing the close is the end mark. With any other it cuts the response short: 60
    // bytes of an announced 100 end in Fail below.
    if (m_state == State::Body && m_framing == Framing::UntilClose) {
        Complete();
        return;
    }
    // A kept connection may have been closed by the server just as the request went out.
    if (m_reused && !m_responseStarted && m_socket->bytesAvailable() == 0) {
        // Cleared so that a second loss cannot retry again. OnConnected sends the same m_request,
        // which is still in place.
        m_reused = false;
        Connect();
        return;
    }
    Fail(Failure::Kind::Socket, QAbstractSocket::RemoteHostClosedError, m_socket->errorString());
}

void CHttpConnection::Parse()
{
    const quint64 exchange = m_exchange;
    // The state alone is not enough: a Get made by a handler can leave StatusLine set for a new
    // exchange that this loop must not drive.
    while (exchange == m_exchange && m_state != State::Idle && m_state != State::Connecting &&
           Step()) {
    }
}

// False when more bytes are needed or the exchange has ended.
bool CHttpConnection::Step()
{
    if (m_state == State::Body || m_state == State::ChunkData)
        return ReadBody();
    const qint64 size = ReadLine();
    if (size < 0)
        return false;
    // A view into m_line without a copy. The next ReadLine overwrites it, so parsers must
    // deep-copy whatever they keep.
    const QByteArray line = QByteArray::fromRawData(m_line.constData(), static_cast<int>(size));
    switch (m_state) {
    case State::StatusLine:
        return ParseStatusLine(line);
    case State::Headers:
        return ParseHeaderLine(line);
    case State::ChunkSize:
        return ParseChunkSize(line);
    case State::ChunkEnd:
        // ReadBody stopped exactly at the announced size, so just the line end may be left. A size
        // of 5 before "hello!" leaves "!" here.
        if (!line.isEmpty())
            return Malformed(tr("a chunk longer than its announced size"));
        m_state = State::ChunkSize;
        return true;
    case State::Trailers:
        return ParseTrailerLine(line);
    default:
        return false;
    }
}

// The next line without its line end, in m_line; -1 when there is none yet or it is bad.
qint64 CHttpConnection::ReadLine()
{
    if (!m_socket->canReadLine()) {
        // Without this limit a line that never ends would fill the socket's read buffer, reading
        // would stop, and the exchange would hang.
        if (m_socket->bytesAvailable() > kMaxLine)
            Malformed(tr("a line longer than 64 KiB"));
        return -1;
    }
    // readLine stores a terminating zero within the size it is given, hence one byte more than the
    // longest line.
    if (m_line.size() != kMaxLine + 1)
        m_line.resize(kMaxLine + 1);
    qint64 size = m_socket->readLine(m_line.data(), m_line.size());
    if (size <= 0)
        return -1;
    // The buffer filled up before the line end came, so the line is over the limit although
    // canReadLine found its end.
    if (m_line.at(static_cast<int>(size) - 1) != '\n') {
        Malformed(tr("a line longer than 64 KiB"));
        return -1;
    }
    // Chunk-size lines and the line ends after chunks are left out, since a long body may have any
    // number of them.
    const bool head =
        m_state == State::StatusLine || m_state == State::Headers || m_state == State::Trailers;
    if (head && !CountHeadBytes(size))
        return -1;
    // "OK\r\n" is 4 bytes and comes out as 2. An empty line gives 0, which callers tell apart from
    // the -1 for no line.
    --size;
    // Bare LF line ends are accepted as well.
    if (size > 0 && m_line.at(static_cast<int>(size) - 1) == '\r')
        --size;
    return size;
}

bool CHttpConnection::CountHeadBytes(qint64 size)
{
    // Not reset between interim responses, so an endless run of them hits the limit too.
    m_headBytes += size;
    return m_headBytes <= kMaxHeadBytes || Malformed(tr("headers larger than 256 KiB"));
}

bool CHttpConnection::ReadBody()
{
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0)
        return false;
    if (m_buffer.size() != kBodyChunkSize)
        m_buffer.resize(kBodyChunkSize);
    qint64 size = qMin<qint64>(available, m_buffer.size());
    // Bytes past the body or chunk stay in the socket, where the next chunk's lines or the
    // leftover check in Complete find them.
    if (m_framing != Framing::UntilClose)
        size = qMin(size, m_remaining);
    size = m_socket->read(m_buffer.data(), size);
    if (size <= 0)
        return false;
    if (m_framing != Framing::UntilClose)
        m_remaining -= size;

    const quint64 exchange = m_exchange;
    emit BodyReceived(m_buffer.constData(), size);
    // The receiver called Get or Abort: m_state and m_remaining now belong to another exchange and
    // must not be touched.
    if (exchange != m_exchange)
        return false;
    if (m_framing == Framing::UntilClose || m_remaining > 0)
        return true;
    if (m_state == State::ChunkData) {
        m_state = State::ChunkEnd;
        return true;
    }
    // The announced length has been delivered, so the response ends without waiting for a close.
    Complete();
    return false;
}

bool CHttpConnection::ParseStatusLine(const QByteArray &line)
{
    // HTTP-version SP status-code [SP reason-phrase]
    if (line.size() < kReasonAt - 1 || !line.startsWith(kVersionPrefix) ||
        !IsDigit(line.at(kMinorVersionAt)) || line.at(kMinorVersionAt + 1) != ' ' ||
        (line.size() >= kReasonAt && line.at(kReasonAt - 1) != ' '))
        return Malformed(tr("no HTTP/1.x status line"));
    int status = 0;
    for (int i = kStatusAt; i < kStatusAt + kStatusDigits; ++i) {
        if (!IsDigit(line.at(i)))
            return Malformed(tr("a status code that is not a number"));
        status = status * 10 + (line.at(i) - '0');
    }
    if (status < kFirstStatus)
        return Malformed(tr("a status code below 100"));

    m_status = status;
    m_http10 = line.at(kMinorVersionAt) == '0';
    // Copied because line is a view. A line of 12 or 13 characters has no reason text and leaves
    // this empty.
    m_reason = line.size() > kReasonAt
                   ? QByteArray(line.constData() + kReasonAt, line.size() - kReasonAt)
                   : QByteArray();
    // Each status line clears what the head before it left, so fields of an interim response
    // cannot leak into the final one.
    m_fieldName.clear();
    m_fieldValue.clear();
    m_location.clear();
    m_codings.clear();
    m_length = -1;
    m_closeToken = false;
    m_keepAliveToken = false;
    m_state = State::Headers;
    return true;
}

bool CHttpConnection::ParseHeaderLine(const QByteArray &line)
{
    if (line.isEmpty())
        return EndOfHead();
    if (IsBlank(line.at(0))) {
        // An obsolete line fold continues the previous field's value.
        if (m_fieldName.isEmpty())
            return Malformed(tr("a folded header line with no field before it"));
        m_fieldValue += ' ' + QByteArray(line.constData(), line.size()).trimmed();
        return true;
    }
    // The previous field is taken in only now, because until this line a fold could still have
    // extended its value.
    if (!CommitField())
        return false;
    const int colon = line.indexOf(':');
    // Zero means an empty name, -1 no colon at all.
    if (colon <= 0)
        return Malformed(tr("a header line without a field name and colon"));
    for (int i = 0; i < colon; ++i) {
        if (IsBlank(line.at(i)))
            return Malformed(tr("a blank in a header field name"));
    }
    m_fieldName = QByteArray(line.constData(), colon);
    m_fieldValue = QByteArray(line.constData() + colon + 1, line.size() - colon - 1).trimmed();
    return true;
}

// Takes in the field whose value is complete; the fields that frame the response only.
bool CHttpConnection::CommitField()
{
    if (m_fieldName.isEmpty())
        return true;
    // Emptying both members keeps a field from being committed twice.
    const QByteArray name = std::exchange(m_fieldName, QByteArray());
    const QByteArray value = std::exchange(m_fieldValue, QByteArray());
    if (IsName(name, "content-length")) {
        // "5, 5" repeats one length; differing lengths leave the body's end unknown.
        for (const QByteArray &item : value.split(',')) {
            qint64 length = 0;
            if (!ParseLength(item.trimmed(), length))
                return Malformed(tr("a Content-Length that is no plain number: \"") +
                                 QString::fromLatin1(item.trimmed()) + QLatin1Char('"'));
            // m_length outlives the single field, so repeated Content-Length lines are held to the
            // same rule as a list in one line.
            if (m_length >= 0 && length != m_length)
                return Malformed(tr("two different Content-Length values"));
            m_length = length;
        }
    } else if (IsName(name, "transfer-encoding")) {
        // Codings from repeated lines are joined into one list, so IsOnlyChunked judges them
        // together.
        if (!m_codings.isEmpty())
            m_codings += ',';
        m_codings += value;
    } else if (IsName(name, "connection")) {
        for (const QByteArray &item : value.split(',')) {
            const QByteArray token = item.trimmed();
            m_closeToken = m_closeToken || IsName(token, "close");
            m_keepAliveToken = m_keepAliveToken || IsName(token, "keep-alive");
        }
    } else if (IsName(name, "location") && m_location.isEmpty()) {
        m_location = value;
    }
    return true;
}

bool CHttpConnection::EndOfHead()
{
    if (!CommitField())
        return false;
    // 101 counts as final, because after it the connection no longer speaks HTTP/1.x.
    if (m_status < kFirstFinalStatus && m_status != kSwitchingProtocols) {
        // An interim response; the real one follows on the same connection.
        m_state = State::StatusLine;
        return true;
    }
    m_head.status = m_status;
    m_head.reason = m_reason;
    m_head.location = m_location;
    m_head.length = -1;
    // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive"; "close"
    // wins when both are present.
    m_keepAlive =
        !m_closeToken && (!m_http10 || m_keepAliveToken) && m_status != kSwitchingProtocols;

    // These have no body whatever their fields say. A 304 may state the length of a body it does
    // not send, and waiting for it would never end.
    if (m_status < kFirstFinalStatus || m_status == kNoContent || m_status == kNotModified) {
        m_framing = Framing::None;
        Complete();
        return false;
    }
    // Checked before the length, as Transfer-Encoding overrides Content-Length.
    if (!m_codings.isEmpty()) {
        if (!IsOnlyChunked(m_codings)) {
            Fail(Failure::Kind::Protocol, QAbstractSocket::UnknownSocketError,
                 tr("unsupported transfer coding \"") + QString::fromLatin1(m_codings) +
                     tr("\" from ") + Where());
            return false;
        }
        // A length beside chunked framing hints at a confused intermediary: use it no more.
        if (m_length >= 0)
            m_keepAlive = false;
        m_framing = Framing::Chunked;
        m_state = State::ChunkSize;
        return true;
    }
    if (m_length >= 0) {
        m_head.length = m_length;
        m_framing = Framing::Length;
        m_remaining = m_length;
        // Completed here because ReadBody returns early when no bytes are available and would
        // never get to finish an empty body.
        if (m_remaining == 0) {
            Complete();
            return false;
        }
        m_state = State::Body;
        return true;
    }
    // Neither a coding nor a length: the body runs until the server closes, and OnClosed then
    // completes the exchange.
    m_framing = Framing::UntilClose;
    m_keepAlive = false;
    m_state = State::Body;
    return true;
}

bool CHttpConnection::ParseChunkSize(const QByteArray &line)
{
    // chunk-size [BWS] [; extensions], the extensions ignored
    qint64 size = 0;
    int i = 0;
    // "1A;x=1" gives 1 * 16 + 10 = 26 and stops at the semicolon. Leading zeros count towards the
    // digit limit.
    for (; i < line.size() && HexValue(line.at(i)) >= 0; ++i) {
        if (i == kMaxChunkSizeDigits)
            return Malformed(tr("a chunk size too large"));
        size = size * 16 + HexValue(line.at(i));
    }
    if (i == 0)
        return Malformed(tr("a chunk size that is not a hex number"));
    while (i < line.size() && IsBlank(line.at(i)))
        ++i;
    if (i < line.size() && line.at(i) != ';')
        return Malformed(tr("a chunk size that is not a hex number"));
    if (size == 0) {
        // The last chunk has size 0; the trailer lines after it get a byte allowance of their own.
        m_headBytes = 0;
        m_state = State::Trailers;
        return true;
    }
    m_remaining = size;
    m_state = State::ChunkData;
    return true;
}

bool CHttpConnection::ParseTrailerLine(const QByteArray &line)
{
    if (line.isEmpty()) {
        Complete();
        return false;
    }
    // Trailer fields carry nothing needed here; they only have to be well-formed.
    if (!IsBlank(line.at(0)) && line.indexOf(':') <= 0)
        return Malformed(tr("a trailer line without a field name and colon"));
    return true;
}

void CHttpConnection::Complete()
{
    m_state = State::Idle;
    // The socket is kept only when it is connected, may be reused and has nothing unread, since
    // leftover bytes answer no request.
    if (m_socket != nullptr &&
        (!m_keepAlive || m_socket->state() != QAbstractSocket::ConnectedState ||
         m_socket->bytesAvailable() > 0))
        DropSocket();
    // Last, because a handler may call Get right away and must find the state idle and the socket
    // settled.
    emit Finished();
}

void CHttpConnection::Fail(Failure::Kind kind, QAbstractSocket::SocketError error,
                           const QString &text)
{
    // m_head is left alone: a failure in mid-body still shows the status received, so receivers
    // have to look at the failure as well.
    m_failure.kind = kind;
    m_failure.socketError = error;
    m_failure.text = text;
    m_state = State::Idle;
    DropSocket();
    emit Finished();
}

bool CHttpConnection::Malformed(const QString &why)
{
    Fail(Failure::Kind::Protocol, QAbstractSocket::UnknownSocketError,
         tr("malformed response from ") + Where() + QStringLiteral(": ") + why);
    // The constant false lets parsers fail and stop Parse in one return statement.
    return false;
}

QString CHttpConnection::Where() const
{
    return Bracketed(m_host) + QLatin1Char(':') + QString::number(m_port);
}
