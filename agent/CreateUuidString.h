#pragma once
#include <cstddef>

// A new random UUID as 36 lower-case characters in 8-4-4-4-12 form, copied
// into pszBuffer. cbCapacity counts bytes of a wide-character buffer, as the
// callers were written: pszBuffer holds at least cbCapacity/2 bytes and at
// most cbCapacity/2 - 1 characters are kept. Returns the buffer.
char* CreateUuidString(char* pszBuffer, size_t cbCapacity);
