#pragma once

// The whole program, from the command line to the exit code; main only calls it. A test
// program may call it too, after installing hooks of its own.
int RunProgram(int argc, char *argv[]);
