#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the program was asked to do. Without options the two positional arguments choose the
// mode as they always did; the publisher's options come before them.
struct CommandLine
{
    enum class Kind { Positional, GenerateKey, WriteHashedList, WriteSignedList, Verify };

    Kind kind = Kind::Positional;
    QString first;   // URL of the list (also for --verify), or the release folder
    QString second;  // follow-up command, or the output file
    QString keyName; // --generate-key
    QString signKey; // --sign
    std::optional<quint64> sequence;
    std::optional<qint64> expiresDays;
    // --stall-timeout: the longest wait to connect and the longest silence of a transfer.
    std::optional<int> stallSeconds;
    // --release-version: the version a written list states; empty for the default.
    QString releaseVersion;
    // --all-files: the writers list names without a "." too.
    bool allFiles = false;
    // --start-anyway: the follow-up program starts after a stop that left the installation
    // as it was.
    bool startAnyway = false;
    // --verbose: the installation's log file gets the per-entry trace too.
    bool verbose = false;
    // --previous (repeated): older releases' folders, newest first; patches from their files
    // to the files that changed are written with the list.
    QStringList previous;
    // --keys: the only trusted keys of an upgrade or --verify; empty: looked for.
    QString keysFile;
    // Arguments after the two that are none of ours: left alone, but named in a warning.
    QStringList ignored;
    // --help, --version: printed before any mode starts, which then does not start.
    bool help = false;
    bool version = false;
    QString error; // a usage error; empty when the command line is usable

    // arguments: the program's name first, the toolkit's own options already taken out.
    static CommandLine Parse(const QStringList &arguments);
};
