#include "net/CDownloader.h"

#include "net/CCurlMulti.h"
#include "net/RetryPolicy.h"
#include "net/TransferSettings.h"
#include "net/UrlText.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDevice>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>

#ifdef Q_OS_WIN
// libcurl reports Winsock's codes there.
constexpr long kRefused = WSAECONNREFUSED;
constexpr long kReset = WSAECONNRESET;
#else
constexpr long kRefused = ECONNREFUSED;
constexpr long kReset = ECONNRESET;
#endif

namespace {

// A failed response's body is only a hint for the owner; the rest is dropped.
constexpr int kMaxKeptBody = 64 * 1024;
// libcurl's receive buffer: large enough that a fast link does not cost a callback per packet.
constexpr long kReceiveBufferSize = 256 * 1024;
// How often silent transfers are looked for, at most.
constexpr int kMaxStallCheckMs = 1000;
constexpr int kStallChecksPerTimeout = 10;

constexpr int kFirstSuccessStatus = 200;
constexpr int kProxyAuthenticationRequired = 407;
constexpr int kPartialContent = 206;
constexpr int kFirstRedirectStatus = 300;
constexpr int kFirstErrorStatus = 400;
constexpr int kNoContent = 204;
constexpr int kNotModified = 304;

constexpr auto kProtocols = "http,https,file";
constexpr auto kUserAgent = "User-Agent: Tarvonix/" TARVONIX_VERSION;
// libcurl refuses a header line longer than this (CURL_MAX_HTTP_HEADER) as "out of memory".
constexpr int kMaxHeaderLineKiB = 100;
// The only transfer coding libcurl decodes unasked; any other would hand over coded bytes.
constexpr auto kChunked = "chunked";
constexpr auto kIdentity = "identity";
// The speed floor holds over this many stall timeouts.
constexpr int kSlowStalls = 2;

// Tests that run the program shorten the waits between retries through the environment.
int InitialRetryWaitUnit()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TARVONIX_TEST_RETRY_UNIT_MS", &ok);
    return ok && ms >= 0 ? ms : 1000;
}

int g_retryWaitUnitMs = InitialRetryWaitUnit();

// "Connection refused" reads on as "connection refused"; "SSL certificate problem" keeps its
// capitals.
QString LowerFirst(QString text)
{
    if (!text.isEmpty() && !(text.size() > 1 && text.at(1).isUpper()))
        text[0] = text.at(0).toLower();
    return text;
}

bool IsHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A header value that cannot end the line it stands on, nor the request's head.
bool OneLine(const QByteArray &value)
{
    return !value.isEmpty() && std::none_of(value.begin(), value.end(), [](char c) {
        return c == '\r' || c == '\n' || c == '\0';
    });
}

bool StartsWithNoCase(const QByteArray &line, const char *prefix)
{
    return line.left(int(qstrlen(prefix))).toLower() == prefix;
}

// The reason phrase of a status that a proxy's CONNECT answer carries; libcurl keeps that
// answer's head to itself.
QString ReasonPhrase(long status)
{
    switch (status) {
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case kProxyAuthenticationRequired:
        return QStringLiteral("Proxy Authentication Required");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    default:
        return QStringLiteral("HTTP %1").arg(status);
    }
}

// The comma-separated items of a header value, trimmed and in lower case.
QList<QByteArray> Items(const QByteArray &value)
{
    QList<QByteArray> items;
    for (const QByteArray &item : value.split(',')) {
        const QByteArray trimmed = item.trimmed().toLower();
        if (!trimmed.isEmpty())
            items.append(trimmed);
    }
    return items;
}

// The value of a "Name: value" header line, when the line has that name.
bool HeaderValue(const QByteArray &line, const char *name, QByteArray *value)
{
    const int colon = line.indexOf(':');
    if (colon <= 0 || line.left(colon).trimmed().toLower() != name)
        return false;
    *value = line.mid(colon + 1).trimmed();
    return true;
}

} // namespace

struct CDownloader::Transfer
{
    Q_DISABLE_COPY(Transfer)
    Transfer() = default;
    ~Transfer()
    {
        curl_slist_free_all(headers);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }

    CDownloader *owner = nullptr;
    quint64 id = 0;
    QString url;       // as the owner gave it, its password hidden, for messages
    QByteArray target; // what libcurl fetches, without credentials
    QString where;     // host:port, for messages about the server's answers
    bool http = false;
    // The user part of the URL, sent to the URL's own host only.
    QByteArray user;
    QByteArray password;
    // A body held in memory is asked for compressed and decoded; one into an output is not.
    bool decode = false;
    // As the environment set them for the current try.
    QString proxy;
    QString caBundle;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    // Null: the body is collected in memory.
    QIODevice *output = nullptr;
    qint64 maxBytes = -1;
    // Decided when the body begins: only a successful response's body goes into the output.
    enum class Sink { Undecided, Memory, Output, Kept } sink = Sink::Undecided;
    // Bytes of the body so far, the part kept from an earlier try included.
    qint64 received = 0;
    // Content bytes in the output or in memory; a retry continues after them.
    qint64 stored = 0;
    // The whole body in memory, or the start of a failed response's body.
    QByteArray body;
    QString failure;
    bool reported = false;
    int retries = 0;
    bool active = false;
    bool connected = false;
    bool stalled = false;
    QElapsedTimer quiet;
    // ETag or Last-Modified of the content stored so far, sent as If-Range with a Range.
    QByteArray validator;
    // A request for these bytes alone ("<first>-<last>"); empty for a whole body.
    QByteArray range;
    qint64 rangeFirst = 0;
    qint64 rangeLast = 0;
    // The bytes the partial answer announced; -1 until it did.
    qint64 rangeExpected = -1;
    // Validators of a copy the owner holds: the body is wanted only when it is another.
    QByteArray ifNoneMatch;
    QByteArray ifModifiedSince;

    // The current try.
    qint64 from = 0;
    int status = 0;
    QByteArray reason;
    QByteArray location;
    QByteArray etag;
    QByteArray lastModified;
    QByteArray retryAfter;
    QByteArray contentRange;
    QByteArray contentEncoding;
    // Every Content-Length value and transfer coding the head named.
    QList<QByteArray> contentLengths;
    QList<QByteArray> transferCodings;
    bool chunked = false;
    // The whole body's size as announced; -1 when unknown (or announced in a coded form).
    qint64 length = -1;
    bool announced = false;
    bool bodyBegun = false;

    // What a response's header fields said; a new try, or a response after an interim one,
    // starts without them.
    void ForgetHeaderFields()
    {
        location.clear();
        etag.clear();
        lastModified.clear();
        retryAfter.clear();
        contentRange.clear();
        contentEncoding.clear();
        contentLengths.clear();
        transferCodings.clear();
        chunked = false;
    }
};

CDownloader::CDownloader(QObject *parent)
    : QObject(parent), m_multi(new CCurlMulti(this)), m_stallCheck(new QTimer(this))
{
    connect(m_stallCheck, &QTimer::timeout, this, &CDownloader::CheckStalls);
}

CDownloader::~CDownloader()
{
    AbortAll();
}

void CDownloader::AbortAll()
{
    m_gates.clear();
    for (const auto &entry : m_transfers) {
        if (entry.second->active)
            m_multi->Remove(entry.second->easy);
    }
    // A retry waiting for its turn finds nothing to start.
    m_transfers.clear();
}

void CDownloader::Abort(quint64 id)
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end())
        return;
    if (it->second->active)
        m_multi->Remove(it->second->easy);
    // A busy server's turn held by this request passes on.
    const auto gate = it->second->http ? m_gates.find(it->second->where) : m_gates.end();
    if (gate != m_gates.end()) {
        gate->held.erase(std::remove(gate->held.begin(), gate->held.end(), id), gate->held.end());
        if (gate->probe == id) {
            gate->probe = 0;
            const QString server = it->second->where;
            QTimer::singleShot(0, this, [this, server] { Release(server); });
        }
    }
    m_transfers.erase(it);
}

bool CDownloader::Progress(quint64 id, qint64 *received, qint64 *total) const
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end())
        return false;
    *received = it->second->received;
    *total = it->second->length;
    return true;
}

void CDownloader::SetRetryWaitUnit(int ms)
{
    g_retryWaitUnitMs = ms;
}

quint64 CDownloader::Download(const QString &url, QIODevice *output, qint64 maxBytes)
{
    return Begin(url, output, maxBytes, 0, QByteArray());
}

quint64 CDownloader::DownloadIfChanged(const QString &url, const QByteArray &etag,
                                       const QByteArray &lastModified)
{
    return Begin(url, nullptr, -1, 0, QByteArray(), 0, 0, etag, lastModified);
}

quint64 CDownloader::DownloadRest(const QString &url, QFileDevice *output, qint64 maxBytes,
                                  qint64 from, const QByteArray &validator)
{
    // Without a validator nothing proves the stored part is of the same file.
    if (validator.isEmpty() || from <= 0) {
        output->resize(0);
        output->seek(0);
        return Begin(url, output, maxBytes, 0, QByteArray());
    }
    return Begin(url, output, maxBytes, from, validator);
}

quint64 CDownloader::DownloadRange(const QString &url, QIODevice *output, qint64 first,
                                   qint64 length)
{
    return Begin(url, output, -1, 0, QByteArray(), first, qMax<qint64>(length, 1));
}

quint64 CDownloader::Begin(const QString &url, QIODevice *output, qint64 maxBytes, qint64 from,
                           const QByteArray &validator, qint64 rangeFirst, qint64 rangeLength,
                           const QByteArray &ifNoneMatch, const QByteArray &ifModifiedSince)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->owner = this;
    transfer->id = ++m_lastId;
    transfer->url = UrlText::WithoutPassword(url);
    transfer->output = output;
    transfer->decode = output == nullptr;
    transfer->maxBytes = maxBytes;
    if (OneLine(ifNoneMatch))
        transfer->ifNoneMatch = ifNoneMatch;
    if (OneLine(ifModifiedSince))
        transfer->ifModifiedSince = ifModifiedSince;

    const QUrl parsed(url, QUrl::TolerantMode);
    transfer->http = IsHttp(parsed);
    if (!parsed.isValid())
        // QUrl appends the whole URL and its parts after a ';'.
        transfer->failure =
            tr("invalid URL: %1")
                .arg(LowerFirst(parsed.errorString().section(QLatin1Char(';'), 0, 0)));
    else if (parsed.scheme().isEmpty())
        transfer->failure = tr("the URL names no scheme");
    else if (transfer->http && parsed.host().isEmpty())
        transfer->failure = tr("the URL names no host");
    if (!transfer->failure.isEmpty()) {
        const quint64 id = transfer->id;
        m_transfers.emplace(id, std::move(transfer));
        QTimer::singleShot(0, this, [this, id] { Ended(id, CURLE_OK); });
        return id;
    }

    // A continued body starts as a retry would: after what is stored.
    transfer->from = from;
    transfer->stored = from;
    transfer->validator = validator;
    if (rangeLength > 0) {
        transfer->rangeFirst = rangeFirst;
        transfer->rangeLast = rangeFirst + rangeLength - 1;
        transfer->range =
            QByteArray::number(rangeFirst) + '-' + QByteArray::number(transfer->rangeLast);
    }

    // Credentials go beside the URL, so that libcurl sends them to this host only; a fragment
    // is no part of the request.
    if (transfer->http && !parsed.userName().isEmpty()) {
        transfer->user = parsed.userName(QUrl::FullyDecoded).toUtf8();
        transfer->password = parsed.password(QUrl::FullyDecoded).toUtf8();
    }
    const QUrl request = parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    transfer->target = request.toEncoded();
    const int defaultPort =
        parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    transfer->where = QStringLiteral("%1:%2")
                          .arg(request.host(QUrl::FullyEncoded))
                          .arg(request.port(defaultPort));
    Transfer &started = *transfer;
    m_transfers.emplace(transfer->id, std::move(transfer));
    Admit(started);
    return started.id;
}

// A request to a server that said it is busy waits for its turn.
void CDownloader::Admit(Transfer &transfer)
{
    const auto gate = transfer.http ? m_gates.find(transfer.where) : m_gates.end();
    if (gate == m_gates.end() || gate->probe == transfer.id) {
        if (gate != m_gates.end())
            gate->probeWaiting = false;
        Start(transfer);
        return;
    }
    if (gate->probe != 0 || m_clock.elapsed() < gate->pausedUntil) {
        gate->held.push_back(transfer.id);
        return;
    }
    gate->probe = transfer.id;
    gate->probeWaiting = false;
    Start(transfer);
}

// The server answered 429 or 503: nothing new goes to it for waitMs, then one request.
void CDownloader::ServerBusy(Transfer &transfer, int waitMs)
{
    if (!m_clock.isValid())
        m_clock.start();
    Gate &gate = m_gates[transfer.where];
    gate.pausedUntil = qMax(gate.pausedUntil, m_clock.elapsed() + waitMs);
    if (gate.probe == 0 || gate.probe == transfer.id) {
        gate.probe = transfer.id;
        gate.probeWaiting = true;
    } else {
        gate.held.push_back(transfer.id);
    }
    const QString server = transfer.where;
    QTimer::singleShot(waitMs, this, [this, server] { Release(server); });
}

// The pause of a busy server has passed: its probe (or the first request held) goes out.
void CDownloader::Release(const QString &server)
{
    const auto gate = m_gates.find(server);
    if (gate == m_gates.end())
        return;
    const qint64 left = gate->pausedUntil - m_clock.elapsed();
    if (left > 0) {
        QTimer::singleShot(int(left), this, [this, server] { Release(server); });
        return;
    }
    if (gate->probe != 0 && !gate->probeWaiting)
        return;
    while (gate->probe == 0 && !gate->held.empty()) {
        const quint64 next = gate->held.front();
        gate->held.pop_front();
        if (m_transfers.count(next) > 0)
            gate->probe = next;
    }
    if (gate->probe == 0)
        return;
    gate->probeWaiting = false;
    const auto it = m_transfers.find(gate->probe);
    if (it != m_transfers.end())
        Start(*it->second);
}

// Any answer but "busy" ends a server's pause: everything held goes out.
void CDownloader::ServerAnswered(const Transfer &transfer)
{
    const auto it = m_gates.find(transfer.where);
    if (it == m_gates.end())
        return;
    std::deque<quint64> waiting = std::move(it->held);
    if (it->probe != 0 && it->probeWaiting)
        waiting.push_front(it->probe);
    m_gates.erase(it);
    for (const quint64 id : waiting) {
        const auto held = m_transfers.find(id);
        if (held != m_transfers.end() && !held->second->active)
            Start(*held->second);
    }
}

void CDownloader::Start(Transfer &transfer)
{
    if (transfer.easy == nullptr)
        transfer.easy = curl_easy_init();
    else
        curl_easy_reset(transfer.easy);
    CURL *easy = transfer.easy;

    transfer.status = 0;
    transfer.reason.clear();
    transfer.ForgetHeaderFields();
    transfer.length = -1;
    transfer.announced = false;
    transfer.bodyBegun = false;
    transfer.sink = Transfer::Sink::Undecided;
    transfer.connected = false;
    transfer.stalled = false;
    transfer.error[0] = '\0';
    transfer.received = transfer.from;

    curl_slist_free_all(transfer.headers);
    transfer.headers = nullptr;
    // We ask for the resource and name the host, nothing more.
    transfer.headers = curl_slist_append(transfer.headers, "Accept:");
    // Some firewalls turn away requests without an agent.
    transfer.headers = curl_slist_append(transfer.headers, kUserAgent);
    if (transfer.from > 0) {
        const QByteArray range = "Range: bytes=" + QByteArray::number(transfer.from) + '-';
        const QByteArray ifRange = "If-Range: " + transfer.validator;
        transfer.headers = curl_slist_append(transfer.headers, range.constData());
        transfer.headers = curl_slist_append(transfer.headers, ifRange.constData());
    }
    if (!transfer.ifNoneMatch.isEmpty()) {
        const QByteArray header = "If-None-Match: " + transfer.ifNoneMatch;
        transfer.headers = curl_slist_append(transfer.headers, header.constData());
    }
    if (!transfer.ifModifiedSince.isEmpty()) {
        const QByteArray header = "If-Modified-Since: " + transfer.ifModifiedSince;
        transfer.headers = curl_slist_append(transfer.headers, header.constData());
    }
    curl_easy_setopt(easy, CURLOPT_RANGE,
                     transfer.range.isEmpty() ? nullptr : transfer.range.constData());
    transfer.rangeExpected = -1;

    curl_easy_setopt(easy, CURLOPT_URL, transfer.target.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    // Wait for a connection that may multiplex rather than open one more.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    // Covers the TLS handshake too.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_stallMs));
    // A trickle that never falls silent long enough for the stall check still ends.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kMinBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(SlowSeconds()));
    // "" asks for every coding this libcurl decodes; without it nothing is asked or decoded.
    if (transfer.decode)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    else
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (!transfer.user.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, transfer.user.constData());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, transfer.password.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CDownloader::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CDownloader::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CDownloader::OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    const TransferSettings::Applied applied =
        TransferSettings::Apply(easy, QUrl::fromEncoded(transfer.target));
    transfer.proxy = applied.proxy;
    transfer.caBundle = applied.caBundle;

    transfer.active = true;
    transfer.quiet.start();
    const quint64 id = transfer.id;
    m_multi->Add(easy, [this, id](CURLcode code) { Ended(id, int(code)); });
    if (!m_stallCheck->isActive())
        m_stallCheck->start(qBound(1, m_stallMs / kStallChecksPerTimeout, kMaxStallCheckMs));
}

size_t CDownloader::OnHeader(char *data, size_t size, size_t count, void *transfer)
{
    auto *t = static_cast<Transfer *>(transfer);
    const size_t bytes = size * count;
    t->quiet.restart();
    t->owner->ReadHead(*t, QByteArray::fromRawData(data, int(bytes)));
    if (!t->failure.isEmpty())
        return 0;
    return bytes;
}

int CDownloader::OnConnected(void *transfer, char *, char *, int, int)
{
    auto *t = static_cast<Transfer *>(transfer);
    // The silence that counts starts once the request can go out.
    t->connected = true;
    t->quiet.restart();
    return CURL_PREREQFUNC_OK;
}

void CDownloader::ReadHead(Transfer &transfer, const QByteArray &line)
{
    if (line.startsWith("HTTP/")) {
        // A new response: an interim one (1xx) is read and forgotten.
        const QList<QByteArray> words = line.trimmed().split(' ');
        transfer.status = words.value(1).toInt();
        const int reasonAt = line.indexOf(' ', line.indexOf(' ') + 1);
        transfer.reason = reasonAt > 0 ? line.mid(reasonAt + 1).trimmed() : QByteArray();
        transfer.ForgetHeaderFields();
        // libcurl answered a response itself (an authentication challenge) and asks again.
        if (transfer.bodyBegun) {
            transfer.bodyBegun = false;
            if (transfer.sink != Transfer::Sink::Output)
                transfer.body.clear();
            transfer.sink = Transfer::Sink::Undecided;
            transfer.received = transfer.from;
        }
        return;
    }
    if (line == "\r\n" || line == "\n") {
        if (transfer.status < kFirstSuccessStatus || transfer.bodyBegun)
            return;
        transfer.failure = Framing(transfer);
        if (!transfer.failure.isEmpty())
            return;
        if (!RetryPolicy::IsBusyStatus(transfer.status))
            ServerAnswered(transfer);
        BeginBody(transfer);
        return;
    }
    QByteArray value;
    if (HeaderValue(line, "location", &value))
        transfer.location = value;
    else if (HeaderValue(line, "etag", &value))
        transfer.etag = value;
    else if (HeaderValue(line, "last-modified", &value))
        transfer.lastModified = value;
    else if (HeaderValue(line, "retry-after", &value))
        transfer.retryAfter = value;
    else if (HeaderValue(line, "content-range", &value))
        transfer.contentRange = value;
    else if (HeaderValue(line, "content-encoding", &value))
        transfer.contentEncoding = value;
    else if (HeaderValue(line, "content-length", &value))
        transfer.contentLengths += value.split(',');
    else if (HeaderValue(line, "transfer-encoding", &value)) {
        transfer.transferCodings += Items(value);
        transfer.chunked = transfer.transferCodings.contains(kChunked);
    }
}

// A head whose body's end could be read two ways is refused: the reading we would not pick
// may be the one a cache or proxy on the way picked.
QString CDownloader::Framing(const Transfer &transfer)
{
    QByteArray length;
    for (const QByteArray &value : transfer.contentLengths) {
        const QByteArray trimmed = value.trimmed();
        if (!length.isNull() && trimmed != length)
            return tr("malformed response: two different Content-Length values");
        length = trimmed;
    }
    const auto unknown = std::find_if(
        transfer.transferCodings.begin(), transfer.transferCodings.end(),
        [](const QByteArray &coding) { return coding != kChunked && coding != kIdentity; });
    if (unknown != transfer.transferCodings.end())
        return tr("malformed response: unknown transfer coding %1")
            .arg(QString::fromLatin1(*unknown));
    if (!transfer.transferCodings.isEmpty() && !transfer.contentLengths.isEmpty())
        return tr("malformed response: Content-Length together with Transfer-Encoding");
    return {};
}

// Only the bytes asked for, as stored: a whole body would cost what the range was to save.
QString CDownloader::RangeAnswer(Transfer &transfer)
{
    const int status = transfer.status;
    if (status != kPartialContent) {
        if (status >= kFirstSuccessStatus && status < kFirstRedirectStatus)
            return RangeIgnored();
        return (QStringLiteral("HTTP ") + QString::number(status) + QLatin1Char(' ') +
                QString::fromLatin1(transfer.reason))
            .trimmed();
    }
    const QList<QByteArray> codings = Items(transfer.contentEncoding);
    if (!codings.isEmpty() && codings != QList<QByteArray>{kIdentity})
        return tr("the server sent the range encoded (%1)")
            .arg(QString::fromLatin1(codings.join(", ")));
    // "bytes <first>-<last>/<size or *>"
    const QByteArray value = transfer.contentRange.trimmed();
    const int dash = value.indexOf('-');
    const int slash = value.indexOf('/');
    bool firstOk = false;
    bool lastOk = false;
    const qint64 first = StartsWithNoCase(value, "bytes ") && dash > 0
                             ? value.mid(6, dash - 6).toLongLong(&firstOk)
                             : -1;
    const qint64 last =
        slash > dash ? value.mid(dash + 1, slash - dash - 1).toLongLong(&lastOk) : -1;
    bool sizeOk = false;
    const qint64 size = slash > 0 ? value.mid(slash + 1).toLongLong(&sizeOk) : -1;
    const bool whole = lastOk && last == transfer.rangeLast;
    const bool toTheEnd = lastOk && sizeOk && last < transfer.rangeLast && last == size - 1;
    if (!firstOk || first != transfer.rangeFirst || last < first || !(whole || toTheEnd))
        return tr("the server's range answer is not the range asked for (%1)")
            .arg(QString::fromLatin1(value));
    transfer.rangeExpected = last - first + 1;
    return {};
}

// The final response's head is complete (or a file's body begins): where its body goes.
bool CDownloader::BeginBody(Transfer &transfer)
{
    transfer.bodyBegun = true;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const int status = transfer.status;
    const bool content =
        transfer.http ? status >= kFirstSuccessStatus && status < kFirstRedirectStatus : true;
    // A busy server's answer waits for its turn like any other.
    if (!transfer.range.isEmpty() && transfer.http && !RetryPolicy::IsBusyStatus(status)) {
        transfer.failure = RangeAnswer(transfer);
        if (!transfer.failure.isEmpty())
            return false;
    }
    if (transfer.from > 0 && content) {
        // A continued body must start where the stored part ends; anything else restarts it.
        const QByteArray expected = "bytes " + QByteArray::number(transfer.from) + '-';
        if (status != kPartialContent ||
            !StartsWithNoCase(transfer.contentRange, expected.constData())) {
            if (status == kPartialContent || !Rewind(transfer, 0)) {
                transfer.failure = tr("the server's range answer does not continue the file");
                return false;
            }
        }
    } else if (transfer.from > 0) {
        transfer.received = 0;
    }
    transfer.announced = length >= 0;
    // A decoded body's announced length is that of its coded form.
    const bool decoded = transfer.decode && !Items(transfer.contentEncoding).isEmpty() &&
                         Items(transfer.contentEncoding) != QList<QByteArray>{kIdentity};
    transfer.length = length >= 0 && !decoded ? transfer.from + length : -1;

    if (content) {
        // If-Range needs a strong validator: a weak ETag cannot stand for the same bytes.
        if (status != kPartialContent) {
            transfer.validator = !transfer.etag.isEmpty() && !transfer.etag.startsWith("W/")
                                     ? transfer.etag
                                     : transfer.lastModified;
            if (!transfer.validator.isEmpty())
                emit Validated(transfer.id, transfer.validator);
        }
        transfer.sink =
            transfer.output == nullptr ? Transfer::Sink::Memory : Transfer::Sink::Output;
    } else {
        transfer.sink = transfer.output == nullptr ? Transfer::Sink::Memory : Transfer::Sink::Kept;
        // An error page replaces whatever an earlier try kept in memory.
        if (transfer.output == nullptr) {
            transfer.body.clear();
            transfer.stored = 0;
        }
        transfer.validator.clear();
    }
    return true;
}

size_t CDownloader::OnBody(char *data, size_t size, size_t count, void *transfer)
{
    auto *t = static_cast<Transfer *>(transfer);
    const size_t bytes = size * count;
    t->quiet.restart();
    CDownloader *self = t->owner;
    if (!t->bodyBegun && !self->BeginBody(*t))
        return 0;
    if (!t->failure.isEmpty() || !self->Take(*t, data, qint64(bytes)))
        return 0;
    self->Report(*t);
    return bytes;
}

void CDownloader::Report(Transfer &transfer)
{
    transfer.reported = true;
    m_bytesReceived = transfer.received;
    m_bytesTotal = transfer.length;
    emit ProgressChanged(transfer.received, transfer.length);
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
        transfer.body.append(data, int(size));
        transfer.stored += size;
        break;
    case Transfer::Sink::Output:
        // An announced length bounds the body itself; the caller's bound is for the others.
        if (!transfer.announced && transfer.maxBytes >= 0 &&
            transfer.received + size > transfer.maxBytes) {
            transfer.failure =
                tr("more than %1 bytes received, the file list says %1").arg(transfer.maxBytes);
            return false;
        }
        if (!WriteChunk(transfer, data, size))
            return false;
        transfer.stored += size;
        break;
    case Transfer::Sink::Kept:
    case Transfer::Sink::Undecided:
        if (transfer.body.size() < kMaxKeptBody) {
            const int room = kMaxKeptBody - transfer.body.size();
            transfer.body.append(data, int(qMin<qint64>(size, room)));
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

// Drops the stored content after the first `to` bytes; false when the output cannot do that.
bool CDownloader::Rewind(Transfer &transfer, qint64 to)
{
    if (transfer.output == nullptr) {
        transfer.body.truncate(int(to));
    } else if (auto *buffer = qobject_cast<QBuffer *>(transfer.output)) {
        buffer->buffer().truncate(int(to));
        buffer->seek(to);
    } else if (transfer.stored != to) {
        auto *file = qobject_cast<QFileDevice *>(transfer.output);
        if (file == nullptr || !file->flush() || !file->resize(to) || !file->seek(to))
            return false;
    }
    transfer.stored = to;
    transfer.received = to;
    transfer.from = to;
    return true;
}

// libcurl measures the speed floor in whole seconds.
int CDownloader::SlowSeconds() const
{
    return qMax(1, kSlowStalls * m_stallMs / 1000);
}

void CDownloader::CheckStalls()
{
    std::vector<quint64> stalled;
    bool anyActive = false;
    for (const auto &entry : m_transfers) {
        const Transfer &transfer = *entry.second;
        if (!transfer.active)
            continue;
        anyActive = true;
        if (transfer.connected && transfer.quiet.elapsed() >= m_stallMs)
            stalled.push_back(entry.first);
    }
    if (!anyActive)
        m_stallCheck->stop();
    for (const quint64 id : stalled) {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end())
            continue;
        it->second->stalled = true;
        m_multi->Remove(it->second->easy);
        Ended(id, CURLE_OPERATION_TIMEDOUT);
    }
}

void CDownloader::Ended(quint64 id, int code)
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end())
        return;
    Transfer &transfer = *it->second;
    transfer.active = false;
    // An empty body gets its one report too.
    if (!transfer.reported && (transfer.status != 0 || (!transfer.http && code == CURLE_OK)))
        Report(transfer);

    bool transient = false;
    QString error = transfer.failure;
    if (error.isEmpty())
        error = Outcome(transfer, code, &transient);
    if (error.isEmpty() && transfer.rangeExpected >= 0 && transfer.stored != transfer.rangeExpected)
        error = tr("the range answer holds %1 bytes, not %2")
                    .arg(transfer.stored)
                    .arg(transfer.rangeExpected);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int asked = RetryPolicy::RetryAfterSeconds(transfer.retryAfter, now);
    if (!error.isEmpty() && transient && asked > RetryPolicy::kMaxRetryAfterSeconds) {
        // Waiting that long would hold the installation's lock for nothing.
        error = tr("the server asks to retry after %1 s").arg(asked);
        transient = false;
    }
    if (!error.isEmpty() && transient && transfer.retries < RetryPolicy::kMaxRetries) {
        // A continued body needs a validator that proves the server still has the same file.
        const bool resume = transfer.stored > 0 && !transfer.validator.isEmpty();
        if (resume || Rewind(transfer, 0)) {
            transfer.from = resume ? transfer.stored : 0;
            ++transfer.retries;
            // The server's own wait is kept to; ours is spread so that failures that came
            // together do not come back together.
            const int wait =
                asked >= 0
                    ? asked * g_retryWaitUnitMs
                    : RetryPolicy::JitteredMs(RetryPolicy::WaitSeconds(transfer.retries, {}, now) *
                                                  g_retryWaitUnitMs,
                                              QRandomGenerator::global()->generate());
            emit Retrying(transfer.retries, transfer.url, error);
            if (transfer.http && RetryPolicy::IsBusyStatus(transfer.status)) {
                ServerBusy(transfer, wait);
                return;
            }
            QTimer::singleShot(wait, this, [this, id] {
                const auto again = m_transfers.find(id);
                if (again != m_transfers.end())
                    Admit(*again->second);
            });
            return;
        }
    }
    // A busy server's probe that ends for good hands its turn on.
    const auto gate = transfer.http ? m_gates.find(transfer.where) : m_gates.end();
    if (gate != m_gates.end() && gate->probe == id) {
        gate->probe = 0;
        const QString server = transfer.where;
        QTimer::singleShot(0, this, [this, server] { Release(server); });
    }
    transfer.failure = error;
    std::unique_ptr<Transfer> ended = std::move(it->second);
    m_transfers.erase(it);
    Deliver(std::move(ended));
}

void CDownloader::Deliver(std::unique_ptr<Transfer> transfer)
{
    if (transfer->failure.isEmpty() && transfer->sink == Transfer::Sink::Output) {
        // A buffered file may still hold the last bytes; they must be written before success.
        auto *file = qobject_cast<QFileDevice *>(transfer->output);
        if (file != nullptr && !file->flush())
            transfer->failure = CannotWrite(file, file->errorString());
    }
    m_data = std::move(transfer->body);
    m_error = transfer->failure;
    m_deliveredId = transfer->id;
    long version = 0;
    if (transfer->easy != nullptr)
        curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_VERSION, &version);
    m_deliveredFramed = !transfer->http || transfer->announced || transfer->chunked ||
                        version >= CURL_HTTP_VERSION_2_0 || transfer->status == kNoContent;
    m_deliveredNotModified = transfer->failure.isEmpty() && transfer->status == kNotModified;
    m_deliveredETag = transfer->etag;
    m_deliveredLastModified = transfer->lastModified;
    m_deliveredEncoding.clear();
    if (!transfer->decode && transfer->http) {
        const QList<QByteArray> codings = Items(transfer->contentEncoding);
        if (!codings.isEmpty() && codings != QList<QByteArray>{kIdentity})
            m_deliveredEncoding = codings.join(", ");
    }
    transfer.reset();
    emit DataReadyRead(&m_data);
}

// One set of rules for every scheme: the proxy first, then the status, then how the transfer
// ended.
QString CDownloader::Outcome(const Transfer &transfer, int code, bool *transient) const
{
    *transient = false;
    if (!transfer.proxy.isEmpty()) {
        const QString proxyError = ProxyOutcome(transfer, code, transient);
        if (!proxyError.isEmpty())
            return proxyError;
    }
    const int status = transfer.status;
    const QString received = QString::number(transfer.received);
    // An interim answer (100 Continue) alone is no answer.
    // Only a request that named a copy can be told to use it.
    if (status == kNotModified &&
        (!transfer.ifNoneMatch.isEmpty() || !transfer.ifModifiedSince.isEmpty()))
        return {};
    if (status >= kFirstRedirectStatus) {
        const QString statusText = (QStringLiteral("HTTP ") + QString::number(status) +
                                    QLatin1Char(' ') + QString::fromLatin1(transfer.reason))
                                       .trimmed();
        if (status < kFirstErrorStatus) {
            return transfer.location.isEmpty()
                       ? tr("%1 without a location").arg(statusText)
                       : tr("redirect to %1 not followed")
                             .arg(UrlText::WithoutPassword(QString::fromLatin1(transfer.location)));
        }
        *transient = RetryPolicy::IsTransientStatus(status);
        return statusText;
    }
    if (transfer.stalled) {
        *transient = true;
        return tr("no data for %1 s").arg(m_stallMs / 1000.0);
    }

    long osError = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osError);
    const QString raw = QString::fromLocal8Bit(transfer.error).trimmed();
    const QString detail = LowerFirst(raw);
    const QString told = detail.isEmpty()
                             ? LowerFirst(QString::fromLatin1(curl_easy_strerror(CURLcode(code))))
                             : detail;
    if (raw.startsWith(QLatin1String("Too large response headers"), Qt::CaseInsensitive))
        return tr("response header too large (%1)").arg(detail);
    switch (CURLcode(code)) {
    case CURLE_OK:
        if (transfer.http && status == 0)
            return tr("no HTTP status in the response");
        // libcurl takes a head that ends with the connection for a whole one.
        if (transfer.http && !transfer.bodyBegun) {
            *transient = true;
            return tr("connection closed after 0 bytes");
        }
        return {};
    case CURLE_PARTIAL_FILE:
        *transient = true;
        if (transfer.length >= 0)
            return tr("connection closed after %1 of %2 bytes").arg(received).arg(transfer.length);
        return tr("connection closed after %1 bytes").arg(received);
    case CURLE_COULDNT_CONNECT:
        *transient = true;
        if (osError == kRefused)
            return tr("connection refused");
        return tr("cannot connect: %1").arg(told);
    case CURLE_COULDNT_RESOLVE_HOST:
        return tr("host %1 not found").arg(QUrl::fromEncoded(transfer.target).host());
    case CURLE_OPERATION_TIMEDOUT: {
        *transient = true;
        if (transfer.connected)
            return tr("less than %1 KiB/s for %2 s")
                .arg(kMinBytesPerSecond / 1024)
                .arg(SlowSeconds());
        // libcurl names the peer once the connection stands (its connect time waits for the
        // handshake).
        long peerPort = 0;
        curl_off_t handshakeDone = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_PORT, &peerPort);
        curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
        // A server that takes the connection but never finishes the handshake will not
        // finish it on the next try either.
        if (peerPort > 0 && handshakeDone == 0 &&
            QUrl::fromEncoded(transfer.target).scheme() == QLatin1String("https")) {
            *transient = false;
            return tr("TLS handshake not finished within %1 s").arg(m_stallMs / 1000.0);
        }
        return tr("connection timed out");
    }
    case CURLE_OUT_OF_MEMORY:
        if (transfer.http && !transfer.bodyBegun)
            return tr("response header too large (a line of more than %1 KiB)")
                .arg(kMaxHeaderLineKiB);
        return told;
    case CURLE_RECV_ERROR:
        // libcurl's chunk decoder and head reader report broken streams as receive errors.
        if (osError == 0 &&
            (detail.contains(QLatin1String("chunk")) || detail.contains(QLatin1String("header"))))
            return tr("malformed response from %1: %2").arg(transfer.where, told);
        Q_FALLTHROUGH();
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        *transient = true;
        if (osError == kReset)
            return tr("connection reset after %1 bytes").arg(received);
        return tr("connection closed after %1 bytes").arg(received);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        // A reset stream or a connection that went away (GOAWAY on a reload) is a cut like a
        // reset connection over HTTP/1.1.
        *transient = true;
        return tr("HTTP/2 stream reset after %1 bytes: %2").arg(received, told);
    case CURLE_SSL_CACERT_BADFILE: {
        QFile bundle(transfer.caBundle);
        const QString why = transfer.caBundle.isEmpty() || bundle.open(QIODevice::ReadOnly)
                                ? raw
                                : bundle.errorString();
        return tr("cannot read the CA bundle %1: %2")
            .arg(QDir::toNativeSeparators(transfer.caBundle), why);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return tr("certificate not trusted: %1").arg(told);
    case CURLE_SSL_CONNECT_ERROR:
        // The TLS library's text as it is: "OpenSSL/3.0.19: error:0A00014D:...".
        return tr("TLS handshake failed: %1").arg(raw.isEmpty() ? told : raw);
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (!transfer.http)
            return tr("unsupported URL scheme \"%1\"")
                .arg(QUrl::fromEncoded(transfer.target).scheme());
        return tr("malformed response from %1: %2").arg(transfer.where, told);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return tr("malformed response from %1: %2").arg(transfer.where, told);
    case CURLE_FILE_COULDNT_READ_FILE:
        return tr("cannot read %1")
            .arg(QDir::toNativeSeparators(QUrl::fromEncoded(transfer.target).toLocalFile()));
    default:
        if (transfer.http && status != 0)
            return tr("malformed response from %1: %2").arg(transfer.where, told);
        return told;
    }
}

// Faults of the proxy name it, and are not tried again: its answer will not change by itself,
// and a wrong password must not reach it over and over.
QString CDownloader::ProxyOutcome(const Transfer &transfer, int code, bool *transient) const
{
    const QString proxy = tr("proxy %1: ").arg(transfer.proxy);
    long tunnel = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (tunnel >= kFirstRedirectStatus) {
        *transient =
            tunnel != kProxyAuthenticationRequired && RetryPolicy::IsTransientStatus(int(tunnel));
        return proxy + tr("%1 (%2)").arg(ReasonPhrase(tunnel)).arg(tunnel);
    }
    if (transfer.status == kProxyAuthenticationRequired) {
        const QString reason = transfer.reason.isEmpty() ? ReasonPhrase(transfer.status)
                                                         : QString::fromLatin1(transfer.reason);
        return proxy + tr("%1 (%2)").arg(reason).arg(transfer.status);
    }
    long osError = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osError);
    switch (CURLcode(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return proxy + tr("host not found");
    case CURLE_COULDNT_CONNECT:
        // Through a proxy, only the proxy is connected to.
        if (osError == kRefused)
            return proxy + tr("connection refused");
        return proxy + tr("cannot connect: %1")
                           .arg(LowerFirst(QString::fromLocal8Bit(transfer.error).trimmed()));
    default:
        return {};
    }
}

QString CDownloader::CannotWrite(const QIODevice *output, const QString &reason)
{
    const auto *file = qobject_cast<const QFileDevice *>(output);
    const QString where =
        file != nullptr ? QDir::toNativeSeparators(file->fileName())
                        : tr("the %1 output").arg(QLatin1String(output->metaObject()->className()));
    return tr("cannot write %1: %2").arg(where, reason);
}
