#include "net/TransferSettings.h"

#include <QByteArray>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#endif

namespace TransferSettings {

namespace {

void ApplyCaBundle(CURL *easy)
{
    for (const char *name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const QByteArray bundle = qgetenv(name);
        if (!bundle.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.constData());
            return;
        }
    }
#ifdef Q_OS_WIN
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
}

void ApplyProxy(CURL *easy, const QUrl &url)
{
#ifdef Q_OS_WIN
    // The proxy the user set for the whole system (or its PAC script).
    if (qEnvironmentVariableIsEmpty("http_proxy") && qEnvironmentVariableIsEmpty("https_proxy") &&
        qEnvironmentVariableIsEmpty("HTTPS_PROXY")) {
        const QList<QNetworkProxy> proxies =
            QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
        const QNetworkProxy &proxy = proxies.first();
        if (proxy.type() == QNetworkProxy::HttpProxy) {
            const QByteArray address =
                "http://" + proxy.hostName().toUtf8() + ':' + QByteArray::number(proxy.port());
            curl_easy_setopt(easy, CURLOPT_PROXY, address.constData());
        }
        return;
    }
#endif
    // libcurl leaves the capitals out on purpose (a CGI program gets the client's "Proxy:"
    // header as HTTP_PROXY); a desktop program has no such client.
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 &&
        qEnvironmentVariableIsEmpty("http_proxy")) {
        const QByteArray proxy = qgetenv("HTTP_PROXY");
        if (!proxy.isEmpty())
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
    }
}

} // namespace

void Apply(CURL *easy, const QUrl &url)
{
    ApplyCaBundle(easy);
    ApplyProxy(easy, url);
}

} // namespace TransferSettings
