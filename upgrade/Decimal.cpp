/*
 * Accepts digits alone: a sign, a space, empty or overlong text, or a value above the largest
 * qint64 gives nothing.
 */
#include "upgrade/Decimal.h"

#include <algorithm>
#include <limits>

namespace Decimal {

std::optional<quint64> Read(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > kMaxDigits ||
        !std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const quint64 value = text.toULongLong();
    if (value > static_cast<quint64>(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return value;
}

} // namespace Decimal
