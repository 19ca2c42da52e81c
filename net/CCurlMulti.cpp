/*
 * Runs libcurl transfers from the Qt event loop. libcurl says through OnSocket and OnTimer which
 * sockets and timeout it wants; these become notifiers and one timer, and when one fires, Act
 * hands the event back to libcurl. After each such call CollectEnded takes finished transfers off
 * libcurl's queue and runs their handlers. m_done holds the handler of each handle added and not
 * yet ended or removed.
 */
#include "net/CCurlMulti.h"

#include <QSocketNotifier>
#include <QTimer>

namespace {

// Connections kept open per server: HTTP/1.1 servers get this many transfers at once; over
// HTTP/2 the transfers share one connection instead.
constexpr long kConnectionsPerHost = 8;
// 2 * 8 = 16, room for two servers at their full connection count.
constexpr long kConnectionsKept = 2 * kConnectionsPerHost;

void InitCurlOnce()
{
    // A function-local static is initialised once, so later instances skip the global setup.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    Q_UNUSED(init)
}

} // namespace

CCurlMulti::CCurlMulti(QObject *parent) : QObject(parent)
{
    InitCurlOnce();
    m_multi = curl_multi_init();
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] { Act(CURL_SOCKET_TIMEOUT, 0); });
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CCurlMulti::OnSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CCurlMulti::OnTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    // Idle connections stay open for the next file rather than close as transfers end.
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, kConnectionsKept);
}

CCurlMulti::~CCurlMulti()
{
    // The easy handles belong to the callers, so they are detached before the multi handle goes;
    // their handlers are not run.
    for (auto it = m_done.keyBegin(); it != m_done.keyEnd(); ++it)
        curl_multi_remove_handle(m_multi, *it);
    m_done.clear();
    // Closing the cached connections must not reach back into a half-destroyed object.
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(m_multi);
    // Frees the watches libcurl never reported as removed; their notifiers are children of this
    // object and go with it.
    qDeleteAll(m_watches);
}

void CCurlMulti::Add(CURL *easy, Done done)
{
    if (m_acting) {
        QTimer::singleShot(0, this, [this, easy, done] { Add(easy, done); });
        return;
    }
    // Adding the handle makes libcurl ask for a timeout through OnTimer; the Act call that follows
    // from the event loop gets the transfer going.
    m_done.insert(easy, std::move(done));
    curl_multi_add_handle(m_multi, easy);
}

void CCurlMulti::Remove(CURL *easy)
{
    // A handle that has ended is no longer in m_done, so removing it again does nothing.
    if (m_done.remove(easy) > 0)
        curl_multi_remove_handle(m_multi, easy);
}

int CCurlMulti::OnSocket(CURL *, curl_socket_t socket, int what, void *self, void *watch)
{
    auto *multi = static_cast<CCurlMulti *>(self);
    auto *known = static_cast<Watch *>(watch);
    if (what == CURL_POLL_REMOVE) {
        if (known != nullptr)
            multi->Unwatch(known);
        curl_multi_assign(multi->m_multi, socket, nullptr);
        return 0;
    }
    // First report of this socket: the assigned pointer comes back as watch in later calls for it.
    if (known == nullptr) {
        known = new Watch;
        multi->m_watches.insert(known);
        curl_multi_assign(multi->m_multi, socket, known);
    }
    multi->WatchSocket(socket, what, known);
    return 0;
}

int CCurlMulti::OnTimer(CURLM *, long timeoutMs, void *self)
{
    auto *multi = static_cast<CCurlMulti *>(self);
    // A negative timeout means no timer is wanted; 0 fires on the next pass of the event loop, not
    // from inside this callback.
    if (timeoutMs < 0)
        multi->m_timer->stop();
    else
        multi->m_timer->start(int(timeoutMs));
    return 0;
}

void CCurlMulti::WatchSocket(curl_socket_t socket, int what, Watch *watch)
{
    const auto notifier = [this, socket](QSocketNotifier::Type type, int events) {
        auto *created = new QSocketNotifier(qintptr(socket), type, this);
        connect(created, &QSocketNotifier::activated, this,
                [this, socket, events] { Act(socket, events); });
        return created;
    };
    const bool in = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool out = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (in && watch->read == nullptr)
        watch->read = notifier(QSocketNotifier::Read, CURL_CSELECT_IN);
    if (out && watch->write == nullptr)
        watch->write = notifier(QSocketNotifier::Write, CURL_CSELECT_OUT);
    // Notifiers are kept and switched: a change from CURL_POLL_IN to CURL_POLL_OUT disables read
    // and enables write.
    if (watch->read != nullptr)
        watch->read->setEnabled(in);
    if (watch->write != nullptr)
        watch->write->setEnabled(out);
}

void CCurlMulti::Unwatch(Watch *watch)
{
    // A notifier may be the one whose signal is being handled right now.
    for (QSocketNotifier *notifier : {watch->read, watch->write}) {
        if (notifier == nullptr)
            continue;
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    m_watches.remove(watch);
    delete watch;
}

void CCurlMulti::Act(curl_socket_t socket, int events)
{
    int running = 0;
    m_acting = true;
    curl_multi_socket_action(m_multi, socket, events, &running);
    // Cleared before the handlers run, so an Add from one of them takes effect at once.
    m_acting = false;
    CollectEnded();
}

void CCurlMulti::CollectEnded()
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        // Both values are copied out first, as the message does not outlive
        // curl_multi_remove_handle.
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        const Done done = m_done.take(easy);
        curl_multi_remove_handle(m_multi, easy);
        // The handler may add transfers or end others; the loop reads on from libcurl's queue.
        if (done)
            done(result);
    }
}
