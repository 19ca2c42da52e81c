/*
 * Turns a run of digit characters into a number, or into nothing when it is empty, too long, too
 * large or holds another character.
 */
#include "base/Decimal.h"

#include <limits>

namespace Decimal {

std::optional<quint64> Read(const char *digits, int size)
{
    if (size <= 0 || size > kMaxDigits)
        return std::nullopt;
    constexpr auto kMax = static_cast<quint64>(std::numeric_limits<qint64>::max());
    quint64 value = 0;
    for (int i = 0; i < size; ++i) {
        const char c = digits[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<quint64>(c - '0'); // 19 digits cannot overflow quint64
    }
    // 9223372036854775808 has 19 digits and passes the loop, yet is one too many for qint64.
    if (value > kMax)
        return std::nullopt;
    return value;
}

} // namespace Decimal
