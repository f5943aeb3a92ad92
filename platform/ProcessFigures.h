#pragma once
#include <cstdint>

// The process's resident memory in bytes (from /proc/self/statm), 0 when it
// cannot be read.
uint64_t ProcessResidentBytes();
// Descriptors open in the process now (entries of /proc/self/fd, less the
// one used to list them), 0 when they cannot be listed.
uint64_t ProcessOpenFiles();
