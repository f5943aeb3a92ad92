#pragma once
#include <cstdint>

// Raises the soft limit of open files to the hard limit: every virtual agent
// holds a socket of its own, far beyond the usual soft limit of 1024.
// Returns the limit in force afterwards.
uint64_t RaiseOpenFileLimit();
