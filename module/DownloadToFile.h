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
//
// Bounded (DOWNLOAD_LIMITS): a deadline for the whole transfer, a low-speed
// limit, a size cap (the announced length when there is one; an announced
// length over the cap is refused before a file is made) and an abort flag.
// Which of them ended the transfer, or a failed write, is said in pEnd; the
// file then holds what was written until then.

#include "common/ErrorCallback.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

// The update's bounds: a program is a few MiB, so a server that sends more,
// or takes longer, is broken or hostile.
constexpr std::chrono::seconds kDownloadDeadline{300};
constexpr uint32_t kDownloadLowSpeedBytes = 1024;         // per second, ...
constexpr std::chrono::seconds kDownloadLowSpeedTime{30}; // ... averaged over this time
constexpr uint64_t kDownloadMaxBytes = uint64_t{256} << 20;

struct DOWNLOAD_LIMITS {
    std::chrono::milliseconds total{kDownloadDeadline};
    uint32_t cbLowSpeed = kDownloadLowSpeedBytes;
    std::chrono::seconds lowSpeedTime{kDownloadLowSpeedTime};
    uint64_t cbMax = kDownloadMaxBytes;
    // Set by another thread (or a signal handler): the download ends within
    // about a second. Null: none.
    const std::atomic<bool>* pAbort = nullptr;
};

enum class DOWNLOAD_END {
    kComplete,    // the transfer ran to its end (or failed otherwise: see the count)
    kTooLarge,    // the body passed the size cap, or announced a length over it
    kDeadline,    // the deadline came first
    kTooSlow,     // below the low-speed limit for its whole time
    kAborted,     // the abort flag was set
    kWriteFailed, // the file could not take the bytes (nWriteError)
};

struct DOWNLOAD_OUTCOME {
    DOWNLOAD_END end = DOWNLOAD_END::kComplete;
    int nWriteError = 0;
    // The size cap that was passed (kTooLarge).
    uint64_t cbCap = 0;
};

// Called after each piece written: the context, the target file name, the
// open file (descriptor), the announced length (0 when the answer has none)
// and the bytes written so far. Returning false stops the transfer.
using DownloadProgressCallback = std::function<bool(uintptr_t context, const char* pszFile, int hFile,
                                                    int32_t nContentLength, uint32_t dwWritten)>;

bool DownloadToFile(const char* pszUrl, const char* pszFile, uint32_t* pdwWritten, uintptr_t context,
                    DownloadProgressCallback progress, ErrorCallback error, const char* pszCaFile = nullptr,
                    const DOWNLOAD_LIMITS& limits = {}, DOWNLOAD_OUTCOME* pOutcome = nullptr);

// Pieces are written in this size at most.
constexpr size_t kDownloadBlockSize = 4096;
