#pragma once
#include <cstddef>

// Splits a URL into caller buffers by the rules of SplitUrlParts
// (common/UrlParts.h), each buffer given with its size in bytes (a null
// buffer or a size of 0 skips that part; every copy is cut on a character
// boundary and terminated). pnPort may be null.
//   scheme     text before "://"; "http" without one (passes through 10 characters)
//   user, password   only from "user:password@" in front of the host
//   host       up to ":port" or the first "/"
//   port       the number after the host's ":", else 443 for https, 21 for ftp, 80
//   path       the rest from the first "/" after the host, "/" when nothing is left
void SplitUrl(const char* pszUrl, char* pszScheme, size_t cbScheme, char* pszUser, size_t cbUser,
              char* pszPassword, size_t cbPassword, char* pszHost, size_t cbHost, int* pnPort, char* pszPath,
              size_t cbPath);
