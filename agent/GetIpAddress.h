#pragma once
#include <cstddef>

struct ifaddrs;

// The host's IPv4 address as dotted text: the first IPv4 interface address,
// in the kernel's order, that is not 0.0.0.0 (loopback counts like any other);
// when the interface list cannot be read, the address the host name resolves
// to. cbCapacity counts bytes of a wide-character buffer, as the callers were
// written: pszBuffer holds at least cbCapacity/2 bytes and at most
// cbCapacity/2 - 1 characters are written. When nothing is found the buffer
// is left as it was. Returns the buffer.
// The answer is what a fresh lookup gives, but the interface list is read
// again only after the kernel reported an address or link change
// (CAddressWatch), once per calling thread.
char* GetIpAddress(char* pszBuffer, size_t cbCapacity);

// The walk over an interface list, apart from reading it. True when an
// address was written.
bool PickIpAddress(const ifaddrs* pList, char* pszBuffer, size_t cbCapacity);
