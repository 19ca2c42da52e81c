#include "net/TransferOutcome.h"

#include "net/CDownloader.h"
#include "net/DownloadTransfer.h"
#include "net/ResponseHead.h"
#include "net/RetryPolicy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cerrno>

namespace TransferOutcome {

namespace {

#ifdef Q_OS_WIN
// libcurl reports Winsock's codes there.
constexpr long kRefused = WSAECONNREFUSED;
constexpr long kReset = WSAECONNRESET;
#else
constexpr long kRefused = ECONNREFUSED;
constexpr long kReset = ECONNRESET;
#endif

// Whether one of the folders in a PATH-like list exists.
bool AnyFolder(const QString &folders)
{
    const QStringList parts = folders.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    return std::any_of(parts.begin(), parts.end(),
                       [](const QString &folder) { return QFileInfo(folder).isDir(); });
}

// libcurl refuses a header line longer than this (CURL_MAX_HTTP_HEADER) as "out of memory".
constexpr int kMaxHeaderLineKiB = 100;

QString Tr(const char *text)
{
    return QCoreApplication::translate("CDownloader", text);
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
    case ResponseHead::kProxyAuthenticationRequired:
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

// Faults of the proxy name it, and are not tried again: its answer will not change by itself,
// and a wrong password must not reach it over and over.
QString Proxy(const DownloadTransfer &transfer, int code, bool *transient)
{
    const QString proxy = Tr("proxy %1: ").arg(transfer.proxy);
    long tunnel = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (tunnel >= ResponseHead::kFirstRedirect) {
        *transient = tunnel != ResponseHead::kProxyAuthenticationRequired &&
                     RetryPolicy::IsTransientStatus(int(tunnel));
        return proxy + Tr("%1 (%2)").arg(ReasonPhrase(tunnel)).arg(tunnel);
    }
    if (transfer.status == ResponseHead::kProxyAuthenticationRequired) {
        const QString reason = transfer.reason.isEmpty() ? ReasonPhrase(transfer.status)
                                                         : QString::fromLatin1(transfer.reason);
        return proxy + Tr("%1 (%2)").arg(reason).arg(transfer.status);
    }
    long osError = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osError);
    switch (CURLcode(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return proxy + Tr("host not found");
    case CURLE_COULDNT_CONNECT:
        // Through a proxy, only the proxy is connected to.
        if (osError == kRefused)
            return proxy + Tr("connection refused");
        return proxy + Tr("cannot connect: %1")
                           .arg(LowerFirst(QString::fromLocal8Bit(transfer.error).trimmed()));
    default:
        return {};
    }
}

} // namespace

QString LowerFirst(QString text)
{
    if (!text.isEmpty() && !(text.size() > 1 && text.at(1).isUpper()))
        text[0] = text.at(0).toLower();
    return text;
}

int SlowSeconds(int stallMs)
{
    return qMax(1, kSlowStalls * stallMs / 1000);
}

// One set of rules for every scheme: the proxy first, then the status, then how the transfer
// ended.
QString Describe(const DownloadTransfer &transfer, int code, int stallMs, bool *transient)
{
    *transient = false;
    if (!transfer.proxy.isEmpty()) {
        const QString proxyError = Proxy(transfer, code, transient);
        if (!proxyError.isEmpty())
            return proxyError;
    }
    const int status = transfer.status;
    const QString received = QString::number(transfer.received);
    // An interim answer (100 Continue) alone is no answer.
    // Only a request that named a copy can be told to use it.
    const bool askedIfChanged =
        !transfer.ifNoneMatch.isEmpty() || !transfer.ifModifiedSince.isEmpty();
    if (status == ResponseHead::kNotModified && askedIfChanged)
        return {};
    if (status >= ResponseHead::kFirstRedirect) {
        if (status < ResponseHead::kFirstError)
            return ResponseHead::Redirect(status, transfer.reason, transfer.fields.location,
                                          askedIfChanged);
        *transient = RetryPolicy::IsTransientStatus(status);
        return ResponseHead::StatusText(status, transfer.reason);
    }
    if (transfer.stalled) {
        *transient = true;
        return Tr("no data for %1 s").arg(stallMs / 1000.0);
    }

    long osError = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osError);
    const QString raw = QString::fromLocal8Bit(transfer.error).trimmed();
    const QString detail = LowerFirst(raw);
    const QString told = detail.isEmpty()
                             ? LowerFirst(QString::fromLatin1(curl_easy_strerror(CURLcode(code))))
                             : detail;
    if (raw.startsWith(QLatin1String("Too large response headers"), Qt::CaseInsensitive))
        return Tr("response header too large (%1)").arg(detail);
    switch (CURLcode(code)) {
    case CURLE_OK:
        if (transfer.http && status == 0)
            return Tr("no HTTP status in the response");
        // libcurl takes a head that ends with the connection for a whole one.
        if (transfer.http && !transfer.bodyBegun) {
            *transient = true;
            return Tr("connection closed after 0 bytes");
        }
        return {};
    case CURLE_PARTIAL_FILE:
        *transient = true;
        if (transfer.length >= 0)
            return Tr("connection closed after %1 of %2 bytes").arg(received).arg(transfer.length);
        return Tr("connection closed after %1 bytes").arg(received);
    case CURLE_COULDNT_CONNECT:
        *transient = true;
        if (osError == kRefused)
            return Tr("connection refused");
        return Tr("cannot connect: %1").arg(told);
    case CURLE_COULDNT_RESOLVE_HOST:
        return Tr("host %1 not found").arg(QUrl::fromEncoded(transfer.target).host());
    case CURLE_OPERATION_TIMEDOUT: {
        *transient = true;
        if (transfer.connected)
            return Tr("less than %1 KiB/s for %2 s")
                .arg(CDownloader::kMinBytesPerSecond / 1024)
                .arg(SlowSeconds(stallMs));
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
            return Tr("TLS handshake not finished within %1 s").arg(stallMs / 1000.0);
        }
        return Tr("connection timed out");
    }
    case CURLE_OUT_OF_MEMORY:
        if (transfer.http && !transfer.bodyBegun)
            return Tr("response header too large (a line of more than %1 KiB)")
                .arg(kMaxHeaderLineKiB);
        return told;
    case CURLE_RECV_ERROR:
        // libcurl's chunk decoder and head reader report broken streams as receive errors.
        if (osError == 0 &&
            (detail.contains(QLatin1String("chunk")) || detail.contains(QLatin1String("header"))))
            return Tr("malformed response from %1: %2").arg(transfer.where, told);
        Q_FALLTHROUGH();
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        *transient = true;
        if (osError == kReset)
            return Tr("connection reset after %1 bytes").arg(received);
        return Tr("connection closed after %1 bytes").arg(received);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        // A reset stream or a connection that went away (GOAWAY on a reload) is a cut like a
        // reset connection over HTTP/1.1.
        *transient = true;
        return Tr("HTTP/2 stream reset after %1 bytes: %2").arg(received, told);
    case CURLE_SSL_CACERT_BADFILE: {
        if (transfer.caBundle.isEmpty() && !transfer.caFolder.isEmpty())
            return Tr("cannot read the CA folder %1: %2")
                .arg(QDir::toNativeSeparators(transfer.caFolder), raw);
        QFile bundle(transfer.caBundle);
        const QString why = transfer.caBundle.isEmpty() || bundle.open(QIODevice::ReadOnly)
                                ? raw
                                : bundle.errorString();
        return Tr("cannot read the CA bundle %1: %2")
            .arg(QDir::toNativeSeparators(transfer.caBundle), why);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        // The TLS library looks into a CA folder only when it needs a certificate: a folder
        // that is not there just trusts nothing.
        if (!transfer.caFolder.isEmpty() && !AnyFolder(transfer.caFolder))
            return Tr("cannot read the CA folder %1: no such folder")
                .arg(QDir::toNativeSeparators(transfer.caFolder));
        return Tr("certificate not trusted: %1").arg(told);
    case CURLE_SSL_CONNECT_ERROR:
        // The TLS library's text as it is: "OpenSSL/3.0.19: error:0A00014D:...".
        return Tr("TLS handshake failed: %1").arg(raw.isEmpty() ? told : raw);
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (!transfer.http)
            return Tr("unsupported URL scheme \"%1\"")
                .arg(QUrl::fromEncoded(transfer.target).scheme());
        return Tr("malformed response from %1: %2").arg(transfer.where, told);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return Tr("malformed response from %1: %2").arg(transfer.where, told);
    case CURLE_FILE_COULDNT_READ_FILE:
        return Tr("cannot read %1")
            .arg(QDir::toNativeSeparators(QUrl::fromEncoded(transfer.target).toLocalFile()));
    default:
        if (transfer.http && status != 0)
            return Tr("malformed response from %1: %2").arg(transfer.where, told);
        return told;
    }
}

} // namespace TransferOutcome
