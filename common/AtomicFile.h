#pragma once
#include <cstddef>
#include <functional>
#include <string>

// Called when the file cannot be made at all: the step ("open" of the
// temporary file, "rename" over the target) and its errno.
using CreateErrorCallback = std::function<void(const char* pszStep, int nError)>;

enum class FileFlush { ToDisk, Cached };

// Replaces a file as a whole: the bytes go to the hidden file ".name.tmp" in
// the same folder, are flushed to the disk, and the temporary file is then
// renamed over the target. A crash, a full disk or a failed write therefore
// leaves the old file (or none) in place, never a part of the new one; the
// temporary file is removed on failure. A target that is a symbolic link is
// written through the link.
//
// FileFlush::Cached skips the two flushes: the replacement stays atomic for
// every reader, but after a power loss the file may be empty. Only for files
// that are fetched again before they are needed.
//
// Returns true on success; errno is 0 afterwards on success and the failed
// step's code otherwise. Two writers of the same file at the same time are
// not coordinated.
bool WriteFileAtomic(const std::string& strPath, const void* pData, size_t cbData,
                     const CreateErrorCallback& fnCreateError = {}, FileFlush flush = FileFlush::ToDisk);
