#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The program folder: the directory of the running executable
// (/proc/self/exe) without a trailing "/". The buffer form cuts the text to
// the buffer (never inside a UTF-8 sequence) and always terminates it.
bool GetModuleDirectory(char* pszBuffer, size_t cbBuffer);
// Empty when the folder cannot be determined.
std::string GetModuleDirectory();

// True when the folder exists afterwards (missing parents are created too).
bool CreateDirectoryTree(const std::string& strPath);
// True for a directory, also when the path is a symbolic link to one.
bool DirectoryExists(const std::string& strPath);
// Removes a file also when it is read-only (its mode is never touched; a
// symbolic link is removed itself); true when removed.
bool DeleteFileForce(const std::string& strPath);
// Size of an open file; 0 when it cannot be read.
uint64_t GetFileSize64(int fd);
// True when the file exists and holds exactly these bytes. A symbolic link
// is not followed (it holds no bytes of its own) and, like any read
// failure, is false, so the caller writes anew and replaces it.
bool FileHoldsBytes(const std::string& strPath, const void* pData, size_t cbData);
// Copies a file to a new file strTo with mode nMode (set on the open file,
// whatever the umask), flushed to the disk. Fails with EEXIST when anything
// (a file, a link) is under strTo already; never writes through a link.
// False with errno set; a part-made copy is removed.
bool CopyToNewFile(const std::string& strFrom, const std::string& strTo, unsigned nMode);
