#pragma once

#include "base/CMode.h"

// --generate-key NAME: a new key pair, and its id for the window, the log and scripts.
class CKeyMode final : public CMode
{
    Q_OBJECT

public:
    using CMode::CMode;
    void Run(const QString &name);
};
