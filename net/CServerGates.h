#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>

// Per server (host:port) that answered 429 or 503: no new request goes out before its pause
// has passed, and after it only one (the probe) until the server answers anything else.
// Requests are named by their ids; the owner starts them.
class CServerGates final : public QObject
{
    Q_OBJECT

public:
    // Starts request id if it still exists and is not running; false when it is gone.
    using Start = std::function<bool(quint64 id)>;

    explicit CServerGates(Start start, QObject *parent = nullptr);
    CServerGates(const CServerGates &) = delete;
    CServerGates &operator=(const CServerGates &) = delete;

    // True when request id may go out now; otherwise it waits for its turn.
    bool Admit(const QString &server, quint64 id);
    // The server answered request id with 429 or 503: nothing new goes to it for waitMs,
    // then id (or the first request held) alone.
    void Busy(const QString &server, quint64 id, int waitMs);
    // Any answer but "busy" ends the server's pause: everything held goes out.
    void Answered(const QString &server);
    // Request id ends for good or is dropped: its turn passes on.
    void Drop(const QString &server, quint64 id);
    void Clear() { m_gates.clear(); }

private:
    struct Gate
    {
        qint64 pausedUntil = 0;
        quint64 probe = 0;
        bool probeWaiting = false;
        std::deque<quint64> held;
    };

    void Release(const QString &server);

    Start m_start;
    QHash<QString, Gate> m_gates;
    QElapsedTimer m_clock;
};
