/*
 * Holds back requests to a server after a Busy call. Busy sets up a gate with a pause; while it
 * stands, Admit lets one request through as the probe and queues the others. Release sends the
 * probe once the pause is over, and Answered removes the gate and starts what waited. A probe of 0
 * means none, so request ids must not be 0.
 */
#include "net/CServerGates.h"

#include <QTimer>

#include <algorithm>

CServerGates::CServerGates(Start start, QObject *parent)
    : QObject(parent), m_start(std::move(start))
{
}

bool CServerGates::Admit(const QString &server, quint64 id)
{
    const auto gate = m_gates.find(server);
    if (gate == m_gates.end())
        return true;
    if (gate->probe == id) {
        gate->probeWaiting = false;
        return true;
    }
    // The clock is valid here, as Busy starts it before creating a gate.
    if (gate->probe != 0 || m_clock.elapsed() < gate->pausedUntil) {
        gate->held.push_back(id);
        return false;
    }
    gate->probe = id;
    gate->probeWaiting = false;
    return true;
}

void CServerGates::Busy(const QString &server, quint64 id, int waitMs)
{
    if (!m_clock.isValid())
        m_clock.start();
    Gate &gate = m_gates[server];
    gate.pausedUntil = qMax(gate.pausedUntil, m_clock.elapsed() + waitMs);
    if (gate.probe == 0 || gate.probe == id) {
        gate.probe = id;
        gate.probeWaiting = true;
    } else {
        gate.held.push_back(id);
    }
    QTimer::singleShot(waitMs, this, [this, server] { Release(server); });
}

// The pause of a busy server has passed: its probe (or the first request held) goes out.
void CServerGates::Release(const QString &server)
{
    const auto gate = m_gates.find(server);
    if (gate == m_gates.end())
        return;
    // A later Busy may have extended the pause: 1000 ms at time 0 and 5000 ms at 200 leave 4200 ms
    // when the first timer fires.
    const qint64 left = gate->pausedUntil - m_clock.elapsed();
    if (left > 0) {
        QTimer::singleShot(int(left), this, [this, server] { Release(server); });
        return;
    }
    // A probe is already under way; nothing else goes out until it is answered, busy again or
    // dropped.
    if (gate->probe != 0 && !gate->probeWaiting)
        return;
    if (gate->probe != 0) {
        gate->probeWaiting = false;
        if (m_start(gate->probe))
            return;
        gate->probe = 0;
    }
    // The first held request that still exists becomes the probe.
    while (!gate->held.empty()) {
        const quint64 next = gate->held.front();
        gate->held.pop_front();
        gate->probe = next;
        if (m_start(next))
            return;
        gate->probe = 0;
    }
}

void CServerGates::Answered(const QString &server)
{
    const auto it = m_gates.find(server);
    if (it == m_gates.end())
        return;
    std::deque<quint64> waiting = std::move(it->held);
    if (it->probe != 0 && it->probeWaiting)
        waiting.push_front(it->probe);
    // Erased before the restarts, so an Admit made from m_start finds no gate.
    m_gates.erase(it);
    for (const quint64 id : waiting)
        m_start(id);
}

void CServerGates::Drop(const QString &server, quint64 id)
{
    const auto gate = m_gates.find(server);
    if (gate == m_gates.end())
        return;
    gate->held.erase(std::remove(gate->held.begin(), gate->held.end(), id), gate->held.end());
    if (gate->probe == id) {
        gate->probe = 0;
        // Lets another held request take over as probe; if the pause still runs, Release sets its
        // timer again.
        QTimer::singleShot(0, this, [this, server] { Release(server); });
    }
}
