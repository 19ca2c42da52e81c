#pragma once

#include <QtGlobal>

// Hexadecimal digits, as digests and percent escapes are written.
namespace Hex {

// The value of a hex digit (either case), -1 for anything else.
int DigitValue(ushort c);

} // namespace Hex
