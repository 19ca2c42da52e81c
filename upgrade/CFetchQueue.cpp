/*
 * Holds the fetches in a deque in the order they were added, finds them by linear scan, and
 * releases a checked one only when nothing unchecked stands before it.
 */
#include "upgrade/CFetchQueue.h"

#include "upgrade/CDeltaFetch.h"

#include <algorithm>

bool CFetchQueue::IsFull() const
{
    // Checked once per entry of the list: counting is left for a queue that could be full.
    if (int(m_fetches.size()) < kMaxInFlight)
        return false;
    if (int(m_fetches.size()) >= kMaxQueued)
        return true;
    // Checked fetches only wait for their turn, so 300 held with 220 checked count as 80 and leave
    // room.
    const auto inFlight = std::count_if(m_fetches.begin(), m_fetches.end(),
                                        [](const Fetch &fetch) { return !fetch.checked; });
    return inFlight >= kMaxInFlight;
}

bool CFetchQueue::HoldsSibling() const
{
    return std::any_of(m_fetches.begin(), m_fetches.end(),
                       [](const Fetch &fetch) { return fetch.sibling; });
}

CFetchQueue::Fetch &CFetchQueue::Add(Fetch fetch)
{
    // Appending to a deque leaves references to its other elements valid, so pointers handed out
    // earlier still hold.
    m_fetches.push_back(std::move(fetch));
    return m_fetches.back();
}

CFetchQueue::Fetch *CFetchQueue::Find(quint64 id)
{
    // A fetch assembled from chunks has id 0, so its requests are matched by FindDelta instead.
    const auto it = std::find_if(m_fetches.begin(), m_fetches.end(),
                                 [id](const Fetch &fetch) { return fetch.id == id; });
    return it == m_fetches.end() ? nullptr : &*it;
}

CFetchQueue::Fetch *CFetchQueue::FindDelta(quint64 id)
{
    const auto it = std::find_if(m_fetches.begin(), m_fetches.end(), [id](const Fetch &fetch) {
        return fetch.delta != nullptr && fetch.delta->Owns(id);
    });
    return it == m_fetches.end() ? nullptr : &*it;
}

std::vector<CFetchQueue::Fetch *> CFetchQueue::Deltas()
{
    std::vector<Fetch *> deltas;
    for (Fetch &fetch : m_fetches) {
        if (fetch.delta != nullptr)
            deltas.push_back(&fetch);
    }
    return deltas;
}

std::vector<CFetchQueue::Fetch *> CFetchQueue::AwaitingCatalogue()
{
    std::vector<Fetch *> waiting;
    for (Fetch &fetch : m_fetches) {
        if (fetch.awaitsCatalogue)
            waiting.push_back(&fetch);
    }
    return waiting;
}

std::vector<CFetchQueue::Fetch> CFetchQueue::TakeChecked()
{
    std::vector<Fetch> taken;
    // Stops at the first unchecked fetch: of checked, unchecked, checked, only the first leaves.
    while (!m_fetches.empty() && m_fetches.front().checked) {
        taken.push_back(std::move(m_fetches.front()));
        // Destroys the emptied element, so pointers to that fetch from Find or Add end here.
        m_fetches.pop_front();
    }
    return taken;
}
