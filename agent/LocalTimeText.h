#pragma once
#include <chrono>
#include <string>

// Local time with milliseconds ("2024-03-05 09:00:12.408"), the milliseconds
// left out when they are 0.
std::string LocalTimeText(std::chrono::system_clock::time_point when);
