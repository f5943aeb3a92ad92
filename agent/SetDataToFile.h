#pragma once
#include "common/AtomicFile.h"

#include <string>

// Replaces the file at strPath (a relative path is taken against the current
// folder) with nSize bytes at pData, atomically. errno is 0 after success and
// the failed step's code otherwise. FileFlush::Cached leaves the flush to
// the system (see WriteFileAtomic).
bool SetDataToFile(const std::string& strPath, const void* pData, int nSize,
                   FileFlush flush = FileFlush::ToDisk);
