#pragma once

// The program's exit codes, one meaning each, so that a script or a launcher can tell what
// happened without reading the log.
namespace ExitCode {

// Updated, or already up to date (the follow-up program started, where one was named); a
// writer or a key made; --verify: the installation matches.
constexpr int kDone = 0;
// Stopped, and the installation is as it was; nothing was started. A writer failed; --verify:
// the installation differs.
constexpr int kStopped = 1;
// The command line cannot be used; --verify: the check could not be made.
constexpr int kUsage = 2;
// Another update of the installation is running; nothing was changed or started.
constexpr int kBusy = 3;
// The new release is installed, but what follows failed: the follow-up program could not be
// started, or the installation's state could not be saved.
constexpr int kInstalledButFollowUpFailed = 4;
// Stopped while a swap cut off earlier is still pending in the installation (its repair could
// not finish): the installation may hold old and new files; the next run finishes or undoes
// it. Nothing was started.
constexpr int kRepairPending = 5;
// Stopped with the installation as it was, and the follow-up program started all the same
// (--start-anyway): the program runs, the release it runs is the old one.
constexpr int kStartedAnyway = 6;
// Ended by Ctrl-C (SIGINT; on Windows the console's Ctrl-C or Ctrl-Break), or by SIGTERM:
// 128 and the signal's number, as shells report it.
constexpr int kInterrupted = 130;
constexpr int kTerminated = 143;

} // namespace ExitCode
