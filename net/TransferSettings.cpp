#include "net/TransferSettings.h"

#include <QHostAddress>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#endif

namespace TransferSettings {

namespace {

constexpr int kDefaultProxyPort = 1080;

void ApplyCas(CURL *easy, Applied *applied)
{
    QByteArray bundle = qgetenv("CURL_CA_BUNDLE");
    QByteArray folder;
    if (bundle.isEmpty()) {
        bundle = qgetenv("SSL_CERT_FILE");
        folder = qgetenv("SSL_CERT_DIR");
    }
    if (bundle.isEmpty() && folder.isEmpty()) {
#ifdef Q_OS_WIN
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
        return;
    }
    // libcurl's built-in bundle and folder are both left out (Debian's libcurl has the two):
    // a bundle of one CA trusts that CA alone.
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.isEmpty() ? nullptr : bundle.constData());
    curl_easy_setopt(easy, CURLOPT_CAPATH, folder.isEmpty() ? nullptr : folder.constData());
    applied->caBundle = QString::fromLocal8Bit(bundle);
    applied->caFolder = QString::fromLocal8Bit(folder);
}

// The first variable of the list that is set, in the order libcurl reads them.
QByteArray FirstSet(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

// host:port of a proxy URL, which may leave out its scheme and its port.
QString HostPort(const QByteArray &proxy)
{
    const QByteArray withScheme = proxy.contains("://") ? proxy : "http://" + proxy;
    const QUrl url = QUrl::fromEncoded(withScheme, QUrl::TolerantMode);
    const int defaultPort = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
                                ? 443
                                : kDefaultProxyPort;
    return QStringLiteral("%1:%2").arg(url.host()).arg(url.port(defaultPort));
}

QString ApplyProxy(CURL *easy, const QUrl &url)
{
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // libcurl leaves the capitals of HTTP_PROXY out on purpose (a CGI program gets the client's
    // "Proxy:" header as HTTP_PROXY); a desktop program has no such client.
    QByteArray proxy =
        https ? FirstSet({"https_proxy", "HTTPS_PROXY"}) : FirstSet({"http_proxy", "HTTP_PROXY"});
    if (proxy.isEmpty())
        proxy = FirstSet({"all_proxy", "ALL_PROXY"});
    if (!proxy.isEmpty() && GoesDirect(FirstSet({"no_proxy", "NO_PROXY"}), url.host()))
        proxy.clear();
#ifdef Q_OS_WIN
    // The proxy the user set for the whole system (or its PAC script).
    if (proxy.isEmpty() && FirstSet({"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                     "all_proxy", "ALL_PROXY"})
                               .isEmpty()) {
        const QList<QNetworkProxy> proxies =
            QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
        const QNetworkProxy &system = proxies.first();
        if (system.type() == QNetworkProxy::HttpProxy)
            proxy =
                "http://" + system.hostName().toUtf8() + ':' + QByteArray::number(system.port());
    }
#endif
    // An empty proxy also keeps libcurl from reading the variables on its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
    return proxy.isEmpty() ? QString() : HostPort(proxy);
}

bool InBlock(const QHostAddress &address, const QString &entry)
{
    const QPair<QHostAddress, int> block = QHostAddress::parseSubnet(entry);
    return block.second >= 0 && address.isInSubnet(block);
}

} // namespace

bool GoesDirect(const QByteArray &noProxy, const QString &host)
{
    QString name = host.toLower();
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const QHostAddress address(name);
    const QString list =
        QString::fromLatin1(noProxy).toLower().replace(QLatin1Char(','), QLatin1Char(' '));
    const QStringList entries = list.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString entry : entries) {
        if (entry == QLatin1String("*"))
            return true;
        while (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        while (entry.endsWith(QLatin1Char('.')))
            entry.chop(1);
        if (entry.isEmpty())
            continue;
        if (!address.isNull()) {
            if (entry.contains(QLatin1Char('/')) ? InBlock(address, entry)
                                                 : QHostAddress(entry) == address)
                return true;
            continue;
        }
        if (name == entry || name.endsWith(QLatin1Char('.') + entry))
            return true;
    }
    return false;
}

Applied Apply(CURL *easy, const QUrl &url)
{
    Applied applied;
    ApplyCas(easy, &applied);
    applied.proxy = ApplyProxy(easy, url);
    return applied;
}

} // namespace TransferSettings
