#pragma once

// Named points where a test can step in: in the swap, to stop the process dead as a crash or
// a power cut would and see what the next start makes of it; at "catalogue", reached on the
// thread that reads the installation's chunks, to hold that thread. Nothing happens at them
// unless a test program installs a hook.
namespace FaultPoint {

using Hook = void (*)(const char *point, int index);

void SetHook(Hook hook);
// Called at each point; index counts repeated points (the k-th file placed, say).
void Reach(const char *point, int index = 0);

} // namespace FaultPoint
