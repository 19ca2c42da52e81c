#include "net/CDownloader.h"

#include "net/CCurlMulti.h"
#include "net/CServerGates.h"
#include "net/DownloadTransfer.h"
#include "net/ResponseHead.h"
#include "net/RetryPolicy.h"
#include "net/TransferOutcome.h"
#include "net/UrlText.h"

#include <QDateTime>
#include <QFileDevice>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

// How often silent transfers are looked for, at most.
constexpr int kMaxStallCheckMs = 1000;
constexpr int kStallChecksPerTimeout = 10;

// Tests that run the program shorten the waits between retries through the environment.
int InitialRetryWaitUnit()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TARVONIX_TEST_RETRY_UNIT_MS", &ok);
    return ok && ms >= 0 ? ms : 1000;
}

int g_retryWaitUnitMs = InitialRetryWaitUnit();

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

} // namespace

CDownloader::CDownloader(QObject *parent)
    : QObject(parent), m_multi(new CCurlMulti(this)), m_stallCheck(new QTimer(this)),
      m_gates(new CServerGates(
          [this](quint64 id) {
              const auto it = m_transfers.find(id);
              if (it == m_transfers.end())
                  return false;
              if (!it->second->active)
                  Start(*it->second);
              return true;
          },
          this))
{
    connect(m_stallCheck, &QTimer::timeout, this, &CDownloader::CheckStalls);
}

CDownloader::~CDownloader()
{
    AbortAll();
}

void CDownloader::AbortAll()
{
    m_gates->Clear();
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
    if (it->second->http)
        m_gates->Drop(it->second->where, id);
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

QString CDownloader::RangeIgnored()
{
    return ResponseHead::RangeIgnored();
}

void CDownloader::SetRetryWaitUnit(int ms)
{
    g_retryWaitUnitMs = ms;
}

BodyLimit CDownloader::Limit(const QIODevice *output, qint64 maxBytes, Bound bound) const
{
    if (output == nullptr)
        return BodyLimit::Memory(maxBytes >= 0 ? qMin(maxBytes, m_maxBodyInMemory)
                                               : m_maxBodyInMemory);
    if (maxBytes < 0)
        return BodyLimit();
    return bound == Bound::Always ? BodyLimit::Listed(maxBytes) : BodyLimit::Unannounced(maxBytes);
}

quint64 CDownloader::Download(const QString &url, QIODevice *output, qint64 maxBytes, Bound bound)
{
    return Begin(url, output, Limit(output, maxBytes, bound), 0, QByteArray());
}

quint64 CDownloader::DownloadPastCaches(const QString &url, QIODevice *output, qint64 maxBytes,
                                        Bound bound)
{
    return Begin(url, output, Limit(output, maxBytes, bound), 0, QByteArray(), 0, 0, QByteArray(),
                 QByteArray(), true);
}

quint64 CDownloader::DownloadIfChanged(const QString &url, const QByteArray &etag,
                                       const QByteArray &lastModified)
{
    return Begin(url, nullptr, Limit(nullptr, -1, Bound::Always), 0, QByteArray(), 0, 0, etag,
                 lastModified);
}

quint64 CDownloader::DownloadRest(const QString &url, QFileDevice *output, qint64 maxBytes,
                                  qint64 from, const QByteArray &validator, Bound bound)
{
    const BodyLimit limit = Limit(output, maxBytes, bound);
    // Without a validator nothing proves the stored part is of the same file.
    if (validator.isEmpty() || from <= 0) {
        output->resize(0);
        output->seek(0);
        return Begin(url, output, limit, 0, QByteArray());
    }
    return Begin(url, output, limit, from, validator);
}

quint64 CDownloader::DownloadRange(const QString &url, QIODevice *output, qint64 first,
                                   qint64 length)
{
    // The answer's own Content-Range sets the range's bound once its head is read.
    return Begin(url, output, Limit(output, -1, Bound::Always), 0, QByteArray(), first,
                 qMax<qint64>(length, 1));
}

quint64 CDownloader::Begin(const QString &url, QIODevice *output, const BodyLimit &limit,
                           qint64 from, const QByteArray &validator, qint64 rangeFirst,
                           qint64 rangeLength, const QByteArray &ifNoneMatch,
                           const QByteArray &ifModifiedSince, bool pastCaches)
{
    auto transfer = std::make_unique<DownloadTransfer>();
    transfer->owner = this;
    transfer->id = ++m_lastId;
    transfer->url = UrlText::WithoutPassword(url);
    transfer->output = output;
    transfer->decode = output == nullptr;
    transfer->asked = limit;
    transfer->pastCaches = pastCaches;
    if (OneLine(ifNoneMatch))
        transfer->ifNoneMatch = ifNoneMatch;
    if (OneLine(ifModifiedSince))
        transfer->ifModifiedSince = ifModifiedSince;

    const QUrl parsed(url, QUrl::TolerantMode);
    transfer->http = IsHttp(parsed);
    if (!parsed.isValid())
        // QUrl appends the whole URL and its parts after a ';'.
        transfer->failure = tr("invalid URL: %1")
                                .arg(TransferOutcome::LowerFirst(
                                    parsed.errorString().section(QLatin1Char(';'), 0, 0)));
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
    DownloadTransfer &started = *transfer;
    m_transfers.emplace(transfer->id, std::move(transfer));
    // A request to a server that said it is busy waits for its turn.
    if (!started.http || m_gates->Admit(started.where, started.id))
        Start(started);
    return started.id;
}

void CDownloader::Start(DownloadTransfer &transfer)
{
    transfer.NewTry(m_stallMs);
    CURL *easy = transfer.easy;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CDownloader::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CDownloader::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CDownloader::OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    transfer.active = true;
    transfer.quiet.start();
    const quint64 id = transfer.id;
    m_multi->Add(easy, [this, id](CURLcode code) { Ended(id, int(code)); });
    if (!m_stallCheck->isActive())
        m_stallCheck->start(qBound(1, m_stallMs / kStallChecksPerTimeout, kMaxStallCheckMs));
}

size_t CDownloader::OnHeader(char *data, size_t size, size_t count, void *transfer)
{
    auto *t = static_cast<DownloadTransfer *>(transfer);
    const size_t bytes = size * count;
    t->quiet.restart();
    t->owner->ReadHead(*t, QByteArray::fromRawData(data, int(bytes)));
    if (!t->failure.isEmpty())
        return 0;
    return bytes;
}

int CDownloader::OnConnected(void *transfer, char *, char *, int, int)
{
    auto *t = static_cast<DownloadTransfer *>(transfer);
    // The silence that counts starts once the request can go out.
    t->connected = true;
    t->quiet.restart();
    return CURL_PREREQFUNC_OK;
}

void CDownloader::ReadHead(DownloadTransfer &transfer, const QByteArray &line)
{
    if (const std::optional<ResponseHead::StatusLine> status = ResponseHead::ReadStatusLine(line)) {
        // A new response: an interim one (1xx) is read and forgotten.
        transfer.status = status->status;
        transfer.reason = status->reason;
        transfer.ForgetHeaderFields();
        // libcurl answered a response itself (an authentication challenge) and asks again.
        if (transfer.bodyBegun) {
            transfer.bodyBegun = false;
            if (transfer.sink != DownloadTransfer::Sink::Output)
                transfer.body.clear();
            transfer.sink = DownloadTransfer::Sink::Undecided;
            transfer.received = transfer.from;
        }
        return;
    }
    if (line == "\r\n" || line == "\n") {
        if (transfer.status < ResponseHead::kFirstSuccess || transfer.bodyBegun)
            return;
        transfer.failure = ResponseHead::Framing(transfer.fields);
        if (!transfer.failure.isEmpty())
            return;
        if (!RetryPolicy::IsBusyStatus(transfer.status))
            m_gates->Answered(transfer.where);
        BeginBody(transfer);
        return;
    }
    ResponseHead::ReadField(line, &transfer.fields);
}

// The final response's head is complete (or a file's body begins): where its body goes, and
// how long it may grow. A body announced longer than that fails here, before its first byte.
bool CDownloader::BeginBody(DownloadTransfer &transfer)
{
    transfer.bodyBegun = true;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const int status = transfer.status;
    // The length of a continued body, as its Content-Range promises; -1 for any other.
    qint64 continued = -1;
    const bool content = transfer.http ? status >= ResponseHead::kFirstSuccess &&
                                             status < ResponseHead::kFirstRedirect
                                       : true;
    // A busy server's answer waits for its turn like any other.
    if (!transfer.range.isEmpty() && transfer.http && !RetryPolicy::IsBusyStatus(status)) {
        const ResponseHead::RangeVerdict verdict =
            ResponseHead::JudgeRange(status, transfer.reason, transfer.fields, length,
                                     transfer.rangeFirst, transfer.rangeLast);
        transfer.failure = verdict.why;
        if (!transfer.failure.isEmpty())
            return false;
        transfer.rangeExpected = verdict.expected;
    }
    if (transfer.from > 0 && content) {
        // A continued body must start where the stored part ends; anything else restarts it.
        if (!ResponseHead::Continues(status, transfer.fields.contentRange, transfer.from)) {
            if (status == ResponseHead::kPartialContent || !transfer.Rewind(0)) {
                transfer.failure = tr("the server's range answer does not continue the file");
                return false;
            }
        } else {
            // Bytes past the range the answer names are none of the file's: unbounded, they
            // would pile up in the output whatever the file's size.
            const ResponseHead::RangeVerdict verdict =
                ResponseHead::JudgeContinuation(transfer.fields, length, transfer.from);
            transfer.failure = verdict.why;
            if (!transfer.failure.isEmpty())
                return false;
            continued = verdict.expected;
        }
    } else if (transfer.from > 0) {
        transfer.received = 0;
    }
    transfer.announced = length >= 0;
    // A decoded body's announced length is that of its coded form.
    const QByteArray coding =
        transfer.decode ? ResponseHead::Coding(transfer.fields.contentEncoding) : QByteArray();
    transfer.length = length >= 0 && coding.isEmpty() ? transfer.from + length : -1;

    if (!content) {
        transfer.sink = transfer.output == nullptr ? DownloadTransfer::Sink::Memory
                                                   : DownloadTransfer::Sink::Kept;
        // An error page replaces whatever an earlier try kept in memory.
        if (transfer.output == nullptr) {
            transfer.body.clear();
            transfer.stored = 0;
        }
        transfer.validator.clear();
        transfer.limit = transfer.asked;
        return true;
    }
    if (transfer.rangeExpected >= 0)
        transfer.limit = BodyLimit::Range(transfer.rangeExpected);
    else if (!coding.isEmpty())
        transfer.limit = BodyLimit::Memory(transfer.asked.Bytes(), coding);
    else
        transfer.limit = transfer.asked.ForBody(transfer.announced);
    // The tighter of the two binds: what was asked, or the continued range (counted as sent:
    // a decoded body's count is of other bytes).
    if (continued >= 0 && coding.isEmpty() &&
        (transfer.limit.Bytes() < 0 || transfer.limit.Bytes() > transfer.from + continued))
        transfer.limit = BodyLimit::Range(continued, transfer.from);
    transfer.failure = transfer.limit.AtHead(transfer.length);
    if (!transfer.failure.isEmpty()) {
        transfer.pastListed = transfer.limit.Which() == BodyLimit::Kind::Listed;
        return false;
    }
    // If-Range needs a strong validator: a weak ETag cannot stand for the same bytes.
    if (status != ResponseHead::kPartialContent) {
        const ResponseHead::Fields &fields = transfer.fields;
        transfer.validator = !fields.etag.isEmpty() && !fields.etag.startsWith("W/")
                                 ? fields.etag
                                 : fields.lastModified;
        if (!transfer.validator.isEmpty())
            emit Validated(transfer.id, transfer.validator);
    }
    transfer.sink = transfer.output == nullptr ? DownloadTransfer::Sink::Memory
                                               : DownloadTransfer::Sink::Output;
    return true;
}

size_t CDownloader::OnBody(char *data, size_t size, size_t count, void *transfer)
{
    auto *t = static_cast<DownloadTransfer *>(transfer);
    const size_t bytes = size * count;
    t->quiet.restart();
    CDownloader *self = t->owner;
    self->m_bodyBytesFetched += qint64(bytes);
    if (!t->bodyBegun && !self->BeginBody(*t))
        return 0;
    if (!t->failure.isEmpty() || !t->Take(data, qint64(bytes)))
        return 0;
    self->Report(*t);
    return bytes;
}

void CDownloader::Report(DownloadTransfer &transfer)
{
    transfer.reported = true;
    m_bytesReceived = transfer.received;
    m_bytesTotal = transfer.length;
    emit ProgressChanged(transfer.received, transfer.length);
}

void CDownloader::CheckStalls()
{
    std::vector<quint64> stalled;
    bool anyActive = false;
    for (const auto &entry : m_transfers) {
        const DownloadTransfer &transfer = *entry.second;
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
    DownloadTransfer &transfer = *it->second;
    transfer.active = false;
    // An empty body gets its one report too.
    if (!transfer.reported && (transfer.status != 0 || (!transfer.http && code == CURLE_OK)))
        Report(transfer);

    bool transient = false;
    QString error = transfer.failure;
    if (error.isEmpty())
        error = TransferOutcome::Describe(transfer, code, m_stallMs, &transient);
    if (error.isEmpty() && transfer.rangeExpected >= 0 && transfer.stored != transfer.rangeExpected)
        error = tr("the range answer holds %1 bytes, not %2")
                    .arg(transfer.stored)
                    .arg(transfer.rangeExpected);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int asked = RetryPolicy::RetryAfterSeconds(transfer.fields.retryAfter, now);
    if (!error.isEmpty() && transient && asked > RetryPolicy::kMaxRetryAfterSeconds) {
        // Waiting that long would hold the installation's lock for nothing.
        error = tr("the server asks to retry after %1 s").arg(asked);
        transient = false;
    }
    if (!error.isEmpty() && transient && transfer.retries < RetryPolicy::kMaxRetries) {
        // A continued body needs a validator that proves the server still has the same file.
        const bool resume = transfer.stored > 0 && !transfer.validator.isEmpty();
        if (resume || transfer.Rewind(0)) {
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
                m_gates->Busy(transfer.where, id, wait);
                return;
            }
            QTimer::singleShot(wait, this, [this, id] {
                const auto again = m_transfers.find(id);
                if (again != m_transfers.end() &&
                    (!again->second->http || m_gates->Admit(again->second->where, id)))
                    Start(*again->second);
            });
            return;
        }
    }
    // A busy server's probe that ends for good hands its turn on.
    if (transfer.http)
        m_gates->Drop(transfer.where, id);
    transfer.failure = error;
    std::unique_ptr<DownloadTransfer> ended = std::move(it->second);
    m_transfers.erase(it);
    Deliver(std::move(ended));
}

void CDownloader::Deliver(std::unique_ptr<DownloadTransfer> transfer)
{
    if (transfer->failure.isEmpty() && transfer->sink == DownloadTransfer::Sink::Output) {
        // A buffered file may still hold the last bytes; they must be written before success.
        auto *file = qobject_cast<QFileDevice *>(transfer->output);
        if (file != nullptr && !file->flush())
            transfer->failure = DownloadTransfer::CannotWrite(file, file->errorString());
    }
    m_data = std::move(transfer->body);
    m_error = transfer->failure;
    m_deliveredId = transfer->id;
    long version = 0;
    if (transfer->easy != nullptr)
        curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_VERSION, &version);
    m_deliveredFramed = !transfer->http || transfer->announced || transfer->Chunked() ||
                        version >= CURL_HTTP_VERSION_2_0 ||
                        transfer->status == ResponseHead::kNoContent;
    m_deliveredNotModified =
        transfer->failure.isEmpty() && transfer->status == ResponseHead::kNotModified;
    m_deliveredPastBound = !transfer->failure.isEmpty() && transfer->pastListed;
    m_deliveredETag = transfer->fields.etag;
    m_deliveredLastModified = transfer->fields.lastModified;
    m_deliveredEncoding = !transfer->decode && transfer->http
                              ? ResponseHead::Coding(transfer->fields.contentEncoding)
                              : QByteArray();
    transfer.reset();
    emit DataReadyRead(&m_data);
}
