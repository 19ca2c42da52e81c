#pragma once

// Named points in the swap where a test can stop the process dead, as a crash or a power cut
// would, to see what the next start makes of it. Nothing happens at them unless a test program
// installs a hook.
namespace FaultPoint {

using Hook = void (*)(const char *point, int index);

void SetHook(Hook hook);
// Called at each point; index counts repeated points (the k-th file placed, say).
void Reach(const char *point, int index = 0);

} // namespace FaultPoint
