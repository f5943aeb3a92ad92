#pragma once
// DownloadToFile: fetches one URL with GET into a local file (the update
// download). User agent "Q/AGENT", nothing cached, written in pieces of at
// most 4096 bytes.
//
//   uint32_t dwWritten = 0;
//   bool bOk = DownloadToFile("https://host:3181/update/plinta", "/opt/plinta/plinta", &dwWritten, 0,
//                             nullptr, [](uint32_t dwError, const char* pszText) { ... });
//
// Returns true once the target file was created and the transfer ran,
// whatever ended it (a broken transfer or a progress callback that said stop
// leaves the file short; the count tells how much arrived). False, and no file
// created or touched, when the connection could not be set up, nothing came
// back, or the status was not 200 ("error: url:[%s] is not found." on stdout).
// Failed steps go to the error callback with errno (or libcurl's code) and
// one of "InternetOpen() failed.", "InternetConnect() failed.",
// "HttpOpenRequest() failed.", "HttpSendRequest() failed.",
// "HttpQueryInfo() failed.", "CreateFile() failed.".
//
// The target is made as a new file: whatever is under its name (an older
// file, a symbolic link) is removed first and never written through.
//
// TLS is verified against the system trust store, or against pszCaFile alone
// when one is given (a file that cannot be read fails the transfer). Redirects
// are followed (never from https to http).

#include "common/ErrorCallback.h"

#include <cstdint>
#include <functional>

// Called after each piece written: the context, the target file name, the
// open file (descriptor), the announced length (0 when the answer has none)
// and the bytes written so far. Returning false stops the transfer.
using DownloadProgressCallback = std::function<bool(uintptr_t context, const char* pszFile, int hFile,
                                                    int32_t nContentLength, uint32_t dwWritten)>;

bool DownloadToFile(const char* pszUrl, const char* pszFile, uint32_t* pdwWritten, uintptr_t context,
                    DownloadProgressCallback progress, ErrorCallback error, const char* pszCaFile = nullptr);

// Pieces are written in this size at most.
constexpr size_t kDownloadBlockSize = 4096;
