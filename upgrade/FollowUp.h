#pragma once

#include <QString>

// The program the user named to run once the upgrade is in place.
namespace FollowUp {

// Starts command (a program and its arguments, quoted as on a shell's line) detached, so that
// it outlives the updater. Empty, or the line that says it could not be started.
QString Start(const QString &command);

} // namespace FollowUp
