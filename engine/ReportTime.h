#pragma once
#include <chrono>
#include <string>

// "2026-12-15T21:40:07Z": UTC, whole seconds.
std::string IsoUtcText(std::chrono::system_clock::time_point when);
// "20261215-214007": local time, whole seconds, as report folders are named.
std::string LocalStampText(std::chrono::system_clock::time_point when);
