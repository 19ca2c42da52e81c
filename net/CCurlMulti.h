#pragma once

#include <QHash>
#include <QObject>
#include <QSet>

#include <curl/curl.h>

#include <functional>

class QSocketNotifier;
class QTimer;

// libcurl's multi interface driven by the Qt event loop: a socket notifier for each socket
// libcurl watches and one timer for the timeouts it asks for. No thread, no polling.
class CCurlMulti final : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(CURLcode)>;

    explicit CCurlMulti(QObject *parent = nullptr);
    ~CCurlMulti() override;
    CCurlMulti(const CCurlMulti &) = delete;
    CCurlMulti &operator=(const CCurlMulti &) = delete;

    // Starts the transfer of easy; done runs once, from the event loop, when it has ended.
    // The handle stays the caller's. Safe to call from inside libcurl's callbacks.
    void Add(CURL *easy, Done done);
    // Stops the transfer without calling done.
    void Remove(CURL *easy);

    CURLM *Handle() const { return m_multi; }

private:
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    static int OnSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *watch);
    static int OnTimer(CURLM *multi, long timeoutMs, void *self);
    void Act(curl_socket_t socket, int events);
    void WatchSocket(curl_socket_t socket, int what, Watch *watch);
    void Unwatch(Watch *watch);
    void CollectEnded();

    CURLM *m_multi = nullptr;
    QTimer *m_timer = nullptr;
    QHash<CURL *, Done> m_done;
    QSet<Watch *> m_watches;
    // Inside curl_multi_socket_action, where libcurl takes no new handles.
    bool m_acting = false;
};
