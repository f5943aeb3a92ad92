#include "engine/CIdentityJournal.h"

#include "common/AtomicFile.h"
#include "common/JsonUtil.h"
#include "platform/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// A failed write is tried again after this, not at every identity.
constexpr std::chrono::milliseconds kRetry{1000};

bool ReadWhole(int fd, std::string& strOut) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        strOut.append(buffer, static_cast<size_t>(n));
    }
}

bool IsRecord(const Json::Value& line) {
    if (!line.isObject() || !line.isMember("index") || !line["index"].isUInt() ||
        line["index"].asUInt() >= CIdentityJournal::kMaxIndex)
        return false;
    for (const char* pszMember : {"id", "guid", "ticket"})
        if (!line.isMember(pszMember) || !line[pszMember].isString())
            return false;
    return true;
}
} // namespace

CIdentityJournal::CIdentityJournal(std::string strPath, const CTicketProtection& protection)
    : m_strPath(std::move(strPath)), m_protection(protection) {}

CIdentityJournal::~CIdentityJournal() {
    Stop();
}

void CIdentityJournal::IdentityIssued(uint32_t nNodeIndex, const std::string& strId,
                                      const std::string& strGuid, const std::string& strTicket) {
    bool bFirst = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bFirst = m_pending.empty();
        m_pending[nNodeIndex] = RECORD{strId, strGuid, strTicket};
    }
    if (bFirst)
        m_wake.notify_one();
}

CIdentityJournal::FOLD_RESULT CIdentityJournal::Fold(Json::Value& doc, UNOPENED_TICKETS* pUnopened) {
    FOLD_RESULT result;
    std::string strText;
    {
        const CUniqueFd fd(open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.Valid() || !ReadWhole(fd.Get(), strText)) {
            if (errno != ENOENT) {
                std::printf("identity journal %s cannot be read: %s; it is kept\n", m_strPath.c_str(),
                            ErrorText(errno).c_str());
                std::fflush(stdout);
            }
            return result;
        }
    }
    result.bRead = true;

    std::map<uint32_t, std::pair<Json::Value, std::string>> last;
    size_t nUnreadable = 0;
    bool bTorn = false;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        const size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            // A crash in the middle of an append leaves its line without an end.
            bTorn = true;
            break;
        }
        const std::string strLine = strText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (strLine.empty())
            continue;
        Json::Value line;
        if (!JsonUtil::String2Json(strLine.data(), static_cast<uint32_t>(strLine.size()), &line) ||
            !IsRecord(line)) {
            ++nUnreadable;
            continue;
        }
        const uint32_t nIndex = line["index"].asUInt();
        last[nIndex] = {std::move(line), strLine};
    }
    if (bTorn)
        std::printf("identity journal %s: its last line is incomplete (a write cut short); ignored\n",
                    m_strPath.c_str());
    if (nUnreadable > 0)
        std::printf("identity journal %s: %zu unreadable line%s ignored\n", m_strPath.c_str(), nUnreadable,
                    nUnreadable == 1 ? "" : "s");

    if (!last.empty()) {
        if (!doc.isObject())
            doc = Json::Value(Json::objectValue);
        Json::Value& nodes = doc["Node"];
        if (!nodes.isArray())
            nodes = Json::Value(Json::arrayValue);
        const std::lock_guard<std::mutex> lock(m_fileMutex);
        for (auto& [nIndex, record] : last) {
            while (nodes.size() <= nIndex)
                nodes.append(Json::Value(Json::objectValue));
            Json::Value& entry = nodes[nIndex];
            if (!entry.isObject())
                entry = Json::Value(Json::objectValue);
            const Json::Value& line = record.first;
            entry["guid"] = line["guid"];
            entry["id"] = line["id"];
            const std::string strStored = line["ticket"].asString();
            std::string strPlain;
            if (m_protection.Open(strStored, &strPlain)) {
                if (pUnopened)
                    pUnopened->erase(nIndex);
            } else if (pUnopened) {
                (*pUnopened)[nIndex] = strStored;
            }
            entry["ticket"] = strPlain;
            // Should the journal stay (the settings cannot be saved), its
            // rewrite must keep what only it holds.
            m_latest[nIndex] = std::move(record.second);
        }
        m_nLines = m_latest.size();
        result.nFolded = last.size();
        std::printf("identity journal %s: %zu identit%s taken into the settings\n", m_strPath.c_str(),
                    result.nFolded, result.nFolded == 1 ? "y" : "ies");
    }
    std::fflush(stdout);
    return result;
}

void CIdentityJournal::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_bStop = false;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        // Identities then reach the disk at the stop, as they did before.
        std::printf("identity journal: no writer thread: %d %s\n", e.code().value(),
                    ErrorText(e.code().value()).c_str());
        std::fflush(stdout);
    }
}

void CIdentityJournal::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable())
        thread.join();
    BATCH batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_pending);
        m_bStop = false;
    }
    // What came in without a writer, or after it ended.
    if (!batch.empty() && !WriteBatch(batch)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.merge(batch);
    }
}

bool CIdentityJournal::Remove() {
    const std::lock_guard<std::mutex> lock(m_fileMutex);
    m_fd.Reset();
    m_latest.clear();
    m_nLines = 0;
    m_nGoodSize = 0;
    m_bNeedNewline = false;
    if (unlink(m_strPath.c_str()) == 0 || errno == ENOENT)
        return true;
    std::printf("identity journal %s cannot be removed: %s\n", m_strPath.c_str(), ErrorText(errno).c_str());
    std::fflush(stdout);
    return false;
}

void CIdentityJournal::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_bStop || !m_pending.empty(); });
        if (m_pending.empty())
            return;
        // What else comes meanwhile shares the write and the flush.
        if (!m_bStop)
            m_wake.wait_for(lock, m_gather, [this] { return m_bStop; });
        BATCH batch;
        batch.swap(m_pending);
        lock.unlock();
        const bool bWritten = WriteBatch(batch);
        lock.lock();
        if (bWritten)
            continue;
        // A newer identity of the same agent, come in meanwhile, wins.
        m_pending.merge(batch);
        if (m_bStop)
            return;
        m_wake.wait_for(lock, kRetry, [this] { return m_bStop; });
    }
}

bool CIdentityJournal::OpenForAppend() {
    m_fd.Reset(open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_fd.Valid())
        return false;
    struct stat st {};
    if (fstat(m_fd.Get(), &st) != 0) {
        const int nError = errno;
        m_fd.Reset();
        errno = nError;
        return false;
    }
    m_nGoodSize = static_cast<uint64_t>(st.st_size);
    char cLast = '\n';
    if (st.st_size > 0 && pread(m_fd.Get(), &cLast, 1, st.st_size - 1) != 1)
        cLast = 0;
    // A line an earlier process left unfinished is not continued.
    m_bNeedNewline = cLast != '\n';
    return true;
}

bool CIdentityJournal::WriteBatch(const BATCH& batch) {
    const std::lock_guard<std::mutex> lock(m_fileMutex);
    if (!m_fd.Valid() && !OpenForAppend()) {
        Failed("cannot be opened", errno);
        return false;
    }
    std::string strText = m_bNeedNewline ? "\n" : "";
    std::vector<std::pair<uint32_t, std::string>> lines;
    lines.reserve(batch.size());
    for (const auto& [nIndex, record] : batch) {
        std::string strProtected;
        std::string strError;
        if (!record.strTicket.empty() && !m_protection.Protect(record.strTicket, &strProtected, &strError) &&
            !m_bTicketFailed) {
            // Never in clear: the ticket is saved empty, as the settings do.
            std::printf("%20s %s\n", "ticket not stored", strError.c_str());
            std::fflush(stdout);
            m_bTicketFailed = true;
        }
        Json::Value line(Json::objectValue);
        line["index"] = nIndex;
        line["id"] = record.strId;
        line["guid"] = record.strGuid;
        line["ticket"] = strProtected;
        lines.emplace_back(nIndex, JsonUtil::Json2CompactString(line));
        strText += lines.back().second;
        strText += '\n';
    }
    if (!WriteAll(m_fd.Get(), strText.data(), strText.size()) || fdatasync(m_fd.Get()) != 0) {
        const int nError = errno;
        // Take the part-written lines back; failing that, the next batch starts a line of its own.
        if (ftruncate(m_fd.Get(), static_cast<off_t>(m_nGoodSize)) != 0)
            m_bNeedNewline = true;
        Failed("cannot be written", nError);
        return false;
    }
    m_bNeedNewline = false;
    m_nGoodSize += strText.size();
    m_nLines += lines.size();
    for (auto& [nIndex, strLine] : lines)
        m_latest[nIndex] = std::move(strLine);
    m_nBatches.fetch_add(1);
    if (m_bFailing) {
        std::printf("identity journal %s is written again\n", m_strPath.c_str());
        std::fflush(stdout);
        m_bFailing = false;
    }
    if (m_nLines > std::max(m_nCompactAbove, 2 * m_latest.size()))
        Compact();
    return true;
}

void CIdentityJournal::Compact() {
    std::string strText;
    for (const auto& [nIndex, strLine] : m_latest) {
        strText += strLine;
        strText += '\n';
    }
    if (!WriteFileAtomic(m_strPath, strText.data(), strText.size())) {
        // The appends go on; the next try waits until the file has doubled.
        if (!m_bCompactFailed) {
            std::printf("identity journal %s cannot be rewritten: %s; appending on\n", m_strPath.c_str(),
                        ErrorText(errno).c_str());
            std::fflush(stdout);
            m_bCompactFailed = true;
        }
        m_nCompactAbove = std::max(m_nCompactAbove, m_nLines) * 2;
        return;
    }
    m_bCompactFailed = false;
    m_nLines = m_latest.size();
    // The descriptor still names the file that was replaced.
    m_fd.Reset();
    OpenForAppend();
}

void CIdentityJournal::Failed(const char* pszWhat, int nError) {
    m_nFailures.fetch_add(1);
    if (m_bFailing)
        return;
    m_bFailing = true;
    std::printf("identity journal %s %s: %s; tried again\n", m_strPath.c_str(), pszWhat,
                ErrorText(nError).c_str());
    std::fflush(stdout);
}
