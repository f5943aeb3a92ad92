#pragma once
#include <cstddef>
#include <functional>
#include <string>

// Called when the file cannot be made at all: the step ("open" of the
// folder or of the temporary file, "rename" over the target) and its errno.
using CreateErrorCallback = std::function<void(const char* pszStep, int nError)>;

enum class FileFlush { ToDisk, Cached };

// Writes all cbData bytes to fd, again after EINTR and short writes; false
// with errno set otherwise (ENOSPC for a write that took nothing).
bool WriteAll(int fd, const void* pData, size_t cbData);

// Replaces a file as a whole: the bytes go to the hidden file ".name.tmp" in
// the same folder, are flushed to the disk, and the temporary file is then
// renamed over the target. A crash, a full disk or a failed write therefore
// leaves the old file (or none) in place, never a part of the new one; the
// temporary file is removed on failure.
//
// The folder is opened once and everything happens relative to it (openat,
// renameat), and no symbolic link at the end of a name is followed: the
// temporary file is made new (O_CREAT|O_EXCL|O_NOFOLLOW), and a link under
// the target's name is replaced by the file itself (rename replaces the
// link, not what it points to) and named in one console line. A tester run
// as root therefore never writes its files over one that a link planted in
// its folder leads to.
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

// The same for file strName (no "/" in it) of the open folder fdFolder;
// strShownPath is the file's path as the console line names it.
bool WriteFileAtomicAt(int fdFolder, const std::string& strName, const std::string& strShownPath,
                       const void* pData, size_t cbData, const CreateErrorCallback& fnCreateError = {},
                       FileFlush flush = FileFlush::ToDisk);
