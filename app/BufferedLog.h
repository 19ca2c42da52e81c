#pragma once

// The debug log goes to stderr in blocks rather than with one write per line: an upgrade
// that examines tens of thousands of entries logs a line for each. Lines keep their format;
// anything above debug level, and everything at exit, is written at once.
namespace BufferedLog {

void Install();
void Flush();

} // namespace BufferedLog
