#pragma once

#include <QByteArray>

#include <optional>

// Plain decimal numbers in the signature file, the state file and on the command line: digits
// only (no sign, no blanks), at most 19 of them and no greater than the largest qint64, so that
// every value fits qint64 and quint64 alike.
namespace Decimal {

constexpr int kMaxDigits = 19;

std::optional<quint64> Read(const char *digits, int size);
inline std::optional<quint64> Read(const QByteArray &text)
{
    return Read(text.constData(), text.size());
}

} // namespace Decimal
