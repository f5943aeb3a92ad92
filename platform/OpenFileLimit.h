#pragma once
#include <cstdint>
#include <string>

// Descriptors kept free of agents: the registrations in flight, the I/O
// loops, the program's own files (log, settings, libraries) and some room.
constexpr uint64_t kOpenFileReserve = 64;

// Raises the soft limit of open files to the hard limit: every virtual agent
// holds a socket of its own, far beyond the usual soft limit of 1024.
// Returns the limit in force afterwards.
uint64_t RaiseOpenFileLimit();

// The soft limit of open files in force now.
uint64_t OpenFileLimit();

// The console line that says nAgents agents (nPerAgent descriptors each, one
// for the MQTT socket as a rule; plus kOpenFileReserve) cannot fit in nLimit open files; empty when they fit.
std::string OpenFileLimitWarning(uint64_t nLimit, uint64_t nAgents, unsigned nPerAgent = 1);
