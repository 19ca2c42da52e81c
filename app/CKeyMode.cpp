/*
 * Generates a signing key pair under the given name and reports its id; a failure goes to Fail and
 * nothing is printed.
 */
#include "app/CKeyMode.h"

#include "base/Log.h"
#include "tools/ReleaseSigning.h"

#include <cstdio>

namespace {
constexpr auto kKeyIdInfo = "Key id: %1";
constexpr auto kKeyWrittenLog = "Wrote %1.key and %1.pub";
} // namespace

void CKeyMode::Run(const QString &name)
{
    const ReleaseSigning::KeyResult result = ReleaseSigning::GenerateKey(name);
    if (!result.ok) {
        Fail(result.error, End::Close);
        return;
    }
    Log::Line(QString::fromLatin1(kKeyWrittenLog).arg(name));
    InfoAndLog(QString::fromLatin1(kKeyIdInfo).arg(result.keyId));
    // The id alone on standard output, for scripts.
    std::fputs(qPrintable(result.keyId + QLatin1Char('\n')), stdout);
    // Flushed before Ended, which leads to the window closing, so a waiting script already has the
    // id.
    std::fflush(stdout);
    emit Ended(0, End::Close);
}
