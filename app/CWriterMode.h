#pragma once

#include "base/CMode.h"
#include "tools/ReleaseTools.h"

// The publisher's writers: the file list of a release folder (plain, or with every file's
// SHA-256) or its installer lines. They run at once and end the program.
class CWriterMode final : public CMode
{
    Q_OBJECT

public:
    enum class Output { List, HashedList, Iss };

    using CMode::CMode;
    // True when the whole output was written.
    bool Run(Output output, const QString &folder, const QString &outputPath,
             const ReleaseTools::WriteOptions &options = ReleaseTools::WriteOptions());
};
