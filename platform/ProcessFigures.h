#pragma once
#include <cstdint>

// The process's resident memory in bytes (from /proc/self/statm), 0 when it
// cannot be read.
uint64_t ProcessResidentBytes();
// Descriptors open in the process now, 0 when they cannot be counted. The
// size that stat gives /proc/self/fd (Linux 6.2 and later: the kernel's
// count of the table's open entries, a few microseconds however many), else
// ProcessOpenFilesListed.
uint64_t ProcessOpenFiles();
// The same by listing /proc/self/fd (less the entry of the listing itself):
// about a third of a microsecond a descriptor.
uint64_t ProcessOpenFilesListed();
