#pragma once

#include "base/CMode.h"

struct CommandLine;

// --sign KEY FOLDER LIST.txt: the list with digests, and its signature beside it.
class CSignMode final : public CMode
{
    Q_OBJECT

public:
    using CMode::CMode;
    void Run(const CommandLine &line);
};
