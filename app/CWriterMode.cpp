/*
 * Runs one writer to its end inside Run, then reports the outcome both ways: by the returned bool,
 * and through Fail or the Ended signal with code 0.
 */
#include "app/CWriterMode.h"

#include "tools/ReleaseTools.h"

bool CWriterMode::Run(Output output, const QString &folder, const QString &outputPath,
                      const ReleaseTools::WriteOptions &options)
{
    // List and HashedList share WriteListFile; its flag alone tells them apart.
    const ReleaseTools::WriteResult result =
        output == Output::Iss ? ReleaseTools::WriteIssFile(folder, outputPath, options)
                              : ReleaseTools::WriteListFile(folder, outputPath,
                                                            output == Output::HashedList, options);
    if (!result.ok) {
        Fail(result.error, End::Close);
        return false;
    }
    emit Ended(0, End::Close);
    return true;
}
