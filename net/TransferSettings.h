#pragma once

#include <curl/curl.h>

class QUrl;

// What the user's environment asks of every transfer: the proxy and the trusted CAs.
namespace TransferSettings {

// libcurl reads http_proxy, https_proxy, HTTPS_PROXY, no_proxy and NO_PROXY itself, with
// credentials taken from the proxy URL; it leaves out HTTP_PROXY in capitals, which users set
// all the same. On Windows the system's proxy settings apply instead. CURL_CA_BUNDLE or
// SSL_CERT_FILE name a CA bundle that replaces the system's.
void Apply(CURL *easy, const QUrl &url);

} // namespace TransferSettings
