#include "devserver/CNodeRegistryJournal.h"

#include "common/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

namespace {

std::string FolderOf(const std::string& strPath) {
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// The new name reaches the disk with the folder, not with the file.
void SyncFolder(const std::string& strPath) {
    CUniqueFd folder(::open(FolderOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid())
        ::fsync(folder.Get());
}

// The complete lines of a journal; a rest without its newline is a write
// that a crash cut short and is not read. nComplete: the bytes up to the
// last newline.
size_t ReadLines(const std::string& strPath, const CNodeRegistryJournal::LineCallback& fnLine,
                 size_t& nComplete, size_t& nTotal) {
    nComplete = nTotal = 0;
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return 0;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string strText = std::move(text).str();
    nTotal = strText.size();
    const size_t nLastNewline = strText.rfind('\n');
    nComplete = nLastNewline == std::string::npos ? 0 : nLastNewline + 1;

    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    size_t nLines = 0, nUnreadable = 0;
    for (size_t nStart = 0; nStart < nComplete;) {
        const size_t nEnd = strText.find('\n', nStart);
        Json::Value line;
        if (nEnd > nStart && pReader->parse(strText.data() + nStart, strText.data() + nEnd, &line, nullptr) &&
            line.isObject() && line["guid"].isString() && line["id"].isString()) {
            fnLine(line["guid"].asString(), line["id"].asString());
            ++nLines;
        } else if (nEnd > nStart) {
            ++nUnreadable;
        }
        nStart = nEnd + 1;
    }
    if (nUnreadable)
        std::printf("state: %zu unreadable lines in %s passed over\n", nUnreadable, strPath.c_str());
    return nLines;
}

} // namespace

CNodeRegistryJournal::CNodeRegistryJournal(std::string strPath)
    : m_strPath(std::move(strPath)), m_strOldPath(m_strPath + ".old") {}

bool CNodeRegistryJournal::Open(const LineCallback& fnLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t nComplete = 0, nTotal = 0;
    struct stat st {};
    m_bOld = ::lstat(m_strOldPath.c_str(), &st) == 0;
    bool bFound = m_bOld;
    if (m_bOld)
        ReadLines(m_strOldPath, fnLine, nComplete, nTotal);
    bFound = ReadLines(m_strPath, fnLine, nComplete, nTotal) > 0 || bFound;
    if (nTotal > nComplete) {
        std::printf("state: the torn last line of %s (%zu bytes) passed over\n", m_strPath.c_str(),
                    nTotal - nComplete);
        // Appending after the rest would glue the next line to it.
        if (::truncate(m_strPath.c_str(), static_cast<off_t>(nComplete)) != 0)
            std::printf("state: cannot cut %s: %s\n", m_strPath.c_str(), std::strerror(errno));
        bFound = true;
    }
    OpenCurrent();
    return bFound;
}

bool CNodeRegistryJournal::OpenCurrent() {
    m_fd.Reset(::open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!m_fd.Valid()) {
        std::printf("state: cannot open %s: %s\n", m_strPath.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    m_nSize = ::fstat(m_fd.Get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    SyncFolder(m_strPath);
    return true;
}

bool CNodeRegistryJournal::IsOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd.Valid();
}

uint64_t CNodeRegistryJournal::Queue(const std::string& strGuid, const std::string& strId) {
    std::string strLine = "{\"guid\": ";
    strLine += Json::valueToQuotedString(strGuid.c_str());
    strLine += ", \"id\": ";
    strLine += Json::valueToQuotedString(strId.c_str());
    strLine += "}\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strPending += strLine;
    return ++m_nQueued;
}

bool CNodeRegistryJournal::WaitDurable(uint64_t nSeq) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t nFailuresBefore = m_nFailures;
    while (m_nDurable < nSeq) {
        if (m_nFailures != nFailuresBefore && m_nFailedUpTo >= nSeq)
            return false;
        if (m_bBusy) {
            m_cv.wait(lock);
            continue;
        }
        // This thread writes everything queued so far, its own line among it.
        m_bBusy = true;
        std::string strBatch;
        strBatch.swap(m_strPending);
        const uint64_t nTop = m_nQueued;
        lock.unlock();
        const int fd = m_fd.Get();
        bool bWritten = fd >= 0 && WriteAll(fd, strBatch.data(), strBatch.size()) && ::fdatasync(fd) == 0;
        const int nError = fd >= 0 ? errno : EBADF;
        if (bWritten)
            m_nSize += strBatch.size();
        else if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(m_nSize)) != 0) {
            // A part of the batch may stay; a newline ends it, so that the
            // next try starts a line of its own (the rest reads as unreadable).
            WriteAll(fd, "\n", 1);
            struct stat st {};
            if (::fstat(fd, &st) == 0)
                m_nSize = static_cast<uint64_t>(st.st_size);
        }
        lock.lock();
        m_bBusy = false;
        ++m_nSyncs;
        if (bWritten) {
            m_nDurable = nTop;
            m_bFailureShown = false;
        } else {
            m_strPending.insert(0, strBatch);
            ++m_nFailures;
            m_nFailedUpTo = nTop;
            if (!m_bFailureShown) {
                std::printf("state: cannot write %s: %s; registrations are refused until it works\n",
                            m_strPath.c_str(), std::strerror(nError));
                std::fflush(stdout);
                m_bFailureShown = true;
            }
        }
        m_cv.notify_all();
    }
    return true;
}

void CNodeRegistryJournal::Rotate() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_bBusy; });
    if (m_bOld || !m_fd.Valid())
        return;
    if (::rename(m_strPath.c_str(), m_strOldPath.c_str()) != 0) {
        std::printf("state: cannot move %s aside: %s\n", m_strPath.c_str(), std::strerror(errno));
        return;
    }
    m_bOld = true;
    if (!OpenCurrent() && ::rename(m_strOldPath.c_str(), m_strPath.c_str()) == 0) {
        // Keep appending to the one that is there.
        m_bOld = false;
        OpenCurrent();
    }
}

void CNodeRegistryJournal::RemoveOld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bOld && (::unlink(m_strOldPath.c_str()) == 0 || errno == ENOENT))
        m_bOld = false;
}

uint64_t CNodeRegistryJournal::SyncCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nSyncs;
}
