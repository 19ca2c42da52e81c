#pragma once

#include "base/ExitCode.h"

#include <QString>

#include <optional>

struct CommandLine;

// What the command line settles before any window or mode: help, versions, usage errors.
namespace Usage {

// The exit code of a command line that cannot be used.
constexpr int kUsageErrorExitCode = ExitCode::kUsage;

// The usage, as --help prints it.
QString HelpText();

// "Tarvonix <version>", then the versions of the libraries it runs with, one per line.
QString VersionText();

// Prints the help, the versions or the usage error and returns the exit code; for a command
// line that starts a mode, logs a warning naming ignored arguments and returns nothing.
std::optional<int> HandleBeforeWindow(const CommandLine &line);

} // namespace Usage
