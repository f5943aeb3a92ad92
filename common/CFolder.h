#pragma once
#include "common/AtomicFile.h"

#include <cstddef>
#include <string>

// A folder opened once and then written into by name: every file and folder
// is made relative to its descriptor (openat, mkdirat, renameat), so what is
// written lands in this folder even if its path is renamed or replaced by a
// link meanwhile, and no symbolic link at the end of a name is followed.
// The folder itself may be reached through a link (where it lives is the
// operator's choice).
class CFolder {
public:
    CFolder() = default;
    explicit CFolder(const std::string& strPath);
    ~CFolder();
    CFolder(CFolder&& other) noexcept;
    CFolder& operator=(CFolder&& other) noexcept;
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // The errno of the failed open; 0 when open.
    int Error() const { return m_nError; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_strPath; }

    // Makes the new folder strName below this one and opens it in *pOut.
    // Returns 0, or the errno: EEXIST when the name is taken by anything (a
    // folder, a file, a link), ELOOP when a link was put in its place before
    // it could be opened.
    int MakeFolder(const std::string& strName, CFolder* pOut) const;
    // Replaces file strName atomically (WriteFileAtomicAt).
    bool WriteFile(const std::string& strName, const void* pData, size_t cbData,
                   const CreateErrorCallback& fnCreateError = {}, FileFlush flush = FileFlush::ToDisk) const;

private:
    int m_fd = -1;
    int m_nError = 0;
    std::string m_strPath;
};
