/*
 * Owns a folder's descriptor and makes files and folders relative to it. A failed open leaves -1
 * and its errno, which later calls report. The descriptor has one owner at a time: a move leaves
 * -1 behind, so it is closed once.
 */
#include "common/CFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Members are initialised in declaration order, so errno is read right after open, before the
// string copy could change it.
CFolder::CFolder(const std::string& strPath)
    : m_fd(open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), m_nError(m_fd < 0 ? errno : 0),
      m_strPath(strPath) {}

CFolder::~CFolder() {
    if (m_fd >= 0)
        close(m_fd);
}

CFolder::CFolder(CFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_nError(other.m_nError), m_strPath(std::move(other.m_strPath)) {}

CFolder& CFolder::operator=(CFolder&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_nError = other.m_nError;
        m_strPath = std::move(other.m_strPath);
    }
    return *this;
}

int CFolder::MakeFolder(const std::string& strName, CFolder* pOut) const {
    // A default-made folder has no descriptor and no stored error, hence EBADF.
    if (m_fd < 0)
        return m_nError != 0 ? m_nError : EBADF;
    if (strName.empty() || strName.find('/') != std::string::npos)
        return EINVAL;
    if (mkdirat(m_fd, strName.c_str(), 0777) != 0)
        return errno;
    // Closes its descriptor on the early returns below; *pOut is replaced only on success.
    CFolder made;
    made.m_fd = openat(m_fd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made.m_fd < 0)
        return errno;
    // Another's folder moved in under the name between the two calls.
    struct stat st {};
    if (fstat(made.m_fd, &st) != 0 || st.st_uid != geteuid())
        return EEXIST;
    made.m_strPath = m_strPath + "/" + strName;
    *pOut = std::move(made);
    return 0;
}

bool CFolder::WriteFile(const std::string& strName, const void* pData, size_t cbData,
                        const CreateErrorCallback& fnCreateError, FileFlush flush) const {
    if (m_fd < 0) {
        if (fnCreateError)
            fnCreateError("open", m_nError != 0 ? m_nError : EBADF);
        errno = m_nError != 0 ? m_nError : EBADF;
        return false;
    }
    return WriteFileAtomicAt(m_fd, strName, m_strPath + "/" + strName, pData, cbData, fnCreateError, flush);
}
