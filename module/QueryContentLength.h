#pragma once
#include <cstdint>

typedef void CURL;

// The Content-Length of the answer on a libcurl handle whose headers have
// arrived: the number, 0 when the answer has none (chunked or until close),
// -2 when it cannot be read or does not fit 32 bits (errno set), -1 for a
// null handle.
int32_t QueryContentLength(CURL* hRequest);
