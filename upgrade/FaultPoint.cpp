/*
 * Keeps one global hook and forwards each point to it while it is set.
 */
#include "upgrade/FaultPoint.h"

namespace FaultPoint {

namespace {
Hook g_hook = nullptr;
} // namespace

void SetHook(Hook hook)
{
    g_hook = hook;
}

void Reach(const char *point, int index)
{
    if (g_hook)
        g_hook(point, index);
}

} // namespace FaultPoint
