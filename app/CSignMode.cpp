/*
 * Writes a signed release list from the command line's options in one call to ReleaseSigning, then
 * reports the result and ends the mode, closing on success and failure alike.
 */
#include "app/CSignMode.h"

#include "app/CommandLine.h"
#include "tools/ReleaseSigning.h"

#include <QDateTime>
#include <QDir>

namespace {
constexpr auto kSignedInfo = "Signed %1 with key %2, sequence %3";
} // namespace

void CSignMode::Run(const CommandLine &line)
{
    ReleaseSigning::SignOptions options;
    options.keyPath = line.signKey;
    options.sequence = line.sequence;
    options.expiresDays = line.expiresDays;
    options.list.releaseVersion = line.releaseVersion;
    options.list.allFiles = line.allFiles;
    options.list.previous = line.previous;
    const ReleaseSigning::SignResult result = ReleaseSigning::WriteSignedList(
        line.first, line.second, options, QDateTime::currentSecsSinceEpoch());
    if (!result.ok) {
        Fail(result.error, End::Close);
        return;
    }
    // The sequence and key id come from the result, not the command line, so the message names
    // what the signing reported.
    InfoAndLog(QString::fromLatin1(kSignedInfo)
                   .arg(QDir::toNativeSeparators(line.second), result.keyId,
                        QString::number(result.sequence)));
    emit Ended(0, End::Close);
}
