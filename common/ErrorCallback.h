#pragma once
#include <cstdint>
#include <functional>

// Carries a failed step to the caller: the error code (errno, or 0 where the
// step has none) and a fixed text naming the step. May be empty.
using ErrorCallback = std::function<void(uint32_t dwError, const char* pszText)>;
