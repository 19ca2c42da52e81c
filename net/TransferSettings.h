#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

class QUrl;

// What the user's environment asks of every transfer: the proxy and the trusted CAs.
namespace TransferSettings {

struct Applied
{
    // host:port of the proxy that carries the transfer; empty when it goes direct.
    QString proxy;
    // The CA bundle and the CA folder named by the environment; both empty for the system's.
    QString caBundle;
    QString caFolder;
};

// The proxy comes from http_proxy or HTTP_PROXY (for http), https_proxy or HTTPS_PROXY (for
// https), else all_proxy or ALL_PROXY, with credentials taken from the proxy URL; no_proxy or
// NO_PROXY names hosts that go direct. On Windows the system's proxy settings apply when no
// variable names one. The trusted CAs are curl's tool's: CURL_CA_BUNDLE names a PEM bundle,
// and then nothing else is trusted; without it, SSL_CERT_FILE names a bundle and SSL_CERT_DIR
// a folder of hashed certificates (as `openssl rehash` names them; several folders separated
// as in PATH), one or both, and only they are trusted. Without any of the three, the system's
// store. The proxy is set on the handle explicitly, so that the program knows which one a
// failure is about.
Applied Apply(CURL *easy, const QUrl &url);

// Whether a no_proxy list sends host direct: "*", a name or a domain suffix (a leading "."
// optional), an address, or an address block ("10.0.0.0/8"); entries are separated by commas
// or blanks, and case does not matter.
bool GoesDirect(const QByteArray &noProxy, const QString &host);

} // namespace TransferSettings
