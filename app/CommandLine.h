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
    QString error; // empty when the command line is usable

    // arguments: the program's name first, the toolkit's own options already taken out.
    static CommandLine Parse(const QStringList &arguments);
};
