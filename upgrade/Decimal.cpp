#include "upgrade/Decimal.h"

#include <algorithm>

namespace Decimal {

std::optional<quint64> Read(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > kMaxDigits ||
        !std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return text.toULongLong();
}

} // namespace Decimal
