/*
 * Decides whether a body exceeds its limit and words the refusal, first from the announced length
 * (AtHead), then from the bytes that arrive (OnArrival). An empty string means there is no
 * objection, and a negative limit never raises one. The kind of limit selects the message and
 * whether there is one at all: Unannounced passes at the head and is refused only on arrival.
 */
#include "net/BodyLimit.h"

namespace {

// One arg() call fills both places, because QString::arg replaces every occurrence of the lowest
// marker.
constexpr auto kListedLonger = "more than %1 bytes received, the file list says %1";
constexpr auto kListedAnnounced = "the server announces %1 bytes, the file list says %2";
// A body longer than the listed size can never match the listed SHA-256.
constexpr auto kDigestCannotMatch =
    ": a longer body cannot match its SHA-256, so fetching it again is pointless";
constexpr auto kMemoryAnnounced = "the server announces %1 bytes, more than %2 held in memory";
constexpr auto kMemoryLonger = "body of more than %1 bytes is too large to hold in memory";
constexpr auto kMemoryDecodedLonger =
    "body of more than %1 bytes (decoded from %2) is too large to hold in memory";
constexpr auto kRangeAnnounced = "the range answer announces %1 bytes, not %2";
constexpr auto kRangeLonger = "the range answer holds more than %1 bytes";

} // namespace

QString BodyLimit::AtHead(qint64 announced) const
{
    // A negative announced length passes here, which leaves the limit to OnArrival.
    if (announced < 0 || m_bytes < 0 || announced <= m_bytes)
        return {};
    switch (m_kind) {
    case Kind::None:
    case Kind::Unannounced:
        return {};
    case Kind::Listed:
        return QString::fromLatin1(kListedAnnounced).arg(announced).arg(m_bytes) +
               QLatin1String(kDigestCannotMatch);
    case Kind::Memory:
        return QString::fromLatin1(kMemoryAnnounced).arg(announced).arg(m_bytes);
    case Kind::Range:
        // Both totals include the m_stored bytes: with 100 stored, a limit of 150 and 160
        // announced, the message says 60 bytes, not 50.
        return QString::fromLatin1(kRangeAnnounced)
            .arg(announced - m_stored)
            .arg(m_bytes - m_stored);
    }
    return {};
}

// With a limit of 100 and a count of 90, 20 more is refused because only 10 are left; exactly 10
// more passes.
QString BodyLimit::OnArrival(qint64 count, qint64 more) const
{
    // Taken apart so that no count, however large, wraps past the bound.
    if (m_bytes < 0 || (count <= m_bytes && more <= m_bytes - count))
        return {};
    switch (m_kind) {
    case Kind::None:
        return {};
    case Kind::Unannounced:
        return QString::fromLatin1(kListedLonger).arg(m_bytes);
    case Kind::Listed:
        return QString::fromLatin1(kListedLonger).arg(m_bytes) + QLatin1String(kDigestCannotMatch);
    case Kind::Memory:
        return m_coding.isEmpty() ? QString::fromLatin1(kMemoryLonger).arg(m_bytes)
                                  : QString::fromLatin1(kMemoryDecodedLonger)
                                        .arg(m_bytes)
                                        .arg(QString::fromLatin1(m_coding));
    case Kind::Range:
        return QString::fromLatin1(kRangeLonger).arg(m_bytes - m_stored);
    }
    return {};
}
