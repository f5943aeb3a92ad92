#include "shell/CheckPolicy.h"

#include "common/FileUtil.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "common/TextConversion.h"
#include "common/VersionBlock.h"
#include "module/CHttpClient.h"
#include "module/DownloadToFile.h"
#include "module/LaunchPath.h"
#include "platform/CodeSignature.h"
#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxVersionChars = 19;
constexpr size_t kMaxPathChars = 1023;
// The running image: still the old program after its file has been renamed.
constexpr char kOwnImage[] = "/proc/self/exe";

std::string OwnProgramPath() {
    char szPath[kMaxPathChars + 2];
    const ssize_t n = readlink(kOwnImage, szPath, sizeof(szPath));
    // A longer path cannot be renamed under a cut name; such a tester is not updated.
    if (n <= 0 || static_cast<size_t>(n) > kMaxPathChars)
        return "";
    return std::string(szPath, static_cast<size_t>(n));
}

std::string MemberText(const Json::Value& policy, const char* pszName) {
    if (!policy.isObject())
        return "";
    const Json::Value& member = policy[pszName];
    return member.isString() ? member.asString() : "";
}

// Which bound ended the download, for the one line that says so.
std::string DownloadEndText(const DOWNLOAD_OUTCOME& outcome, const DOWNLOAD_LIMITS& limits) {
    switch (outcome.end) {
    case DOWNLOAD_END::kTooLarge:
        return "the download is over its size cap of " + std::to_string(outcome.cbCap) + " bytes";
    case DOWNLOAD_END::kDeadline:
        return "the download took longer than " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.total).count()) + " s";
    case DOWNLOAD_END::kTooSlow:
        return "the download was slower than " + std::to_string(limits.cbLowSpeed) + " bytes/s for " +
               std::to_string(limits.lowSpeedTime.count()) + " s";
    case DOWNLOAD_END::kAborted:
        return "stopped";
    case DOWNLOAD_END::kWriteFailed:
        return "write: " + ErrorText(outcome.nWriteError);
    case DOWNLOAD_END::kComplete:
        break;
    }
    return "";
}

// Where the download is written until it has passed the check: hidden, in the
// program's folder so the final rename stays on one file system. A process
// ended while it downloads leaves only this file behind, never a folder
// without its program.
std::string DownloadPath(const std::string& strPath) {
    const size_t nSlash = strPath.rfind('/');
    return strPath.substr(0, nSlash + 1) + "." + strPath.substr(nSlash + 1) + ".download";
}

void NotInstalled(const std::string& strWhy) {
    std::printf("CheckPolicy: update not installed: %s\n", strWhy.c_str());
}

// The download held open: what is checked, made executable and installed is
// this one file, whatever is put under its name meanwhile.
class CHeldFile {
public:
    explicit CHeldFile(const std::string& strPath)
        : m_fd(open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~CHeldFile() {
        if (m_fd >= 0)
            close(m_fd);
    }
    CHeldFile(const CHeldFile&) = delete;
    CHeldFile& operator=(const CHeldFile&) = delete;
    int Fd() const { return m_fd; }
    // A path that opens this very file (for the readers that take a path).
    std::string OpenPath() const { return "/proc/self/fd/" + std::to_string(m_fd); }
    // Whether strPath names this file now (a link there does not).
    bool IsAt(const std::string& strPath) const {
        struct stat stHeld {};
        struct stat stPath {};
        return fstat(m_fd, &stHeld) == 0 && lstat(strPath.c_str(), &stPath) == 0 &&
               stHeld.st_dev == stPath.st_dev && stHeld.st_ino == stPath.st_ino;
    }

private:
    int m_fd;
};

// The download may become the program: the file that was written,
// executable, signed by the running program's publisher, and the version the
// server announced (a server that names one version and serves another
// would otherwise make every start download, replace and relaunch again).
bool Verify(const CHeldFile& download, uint32_t cbWritten, const std::string& strVersion,
            const std::string& strSignerTrust, std::string* pstrWhy) {
    struct stat st {};
    if (download.Fd() < 0 || fstat(download.Fd(), &st) != 0) {
        *pstrWhy = "open: " + ErrorText(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || static_cast<uint64_t>(st.st_size) != cbWritten) {
        *pstrWhy = "the download is not the file that was written";
        return false;
    }
    // On the open file: a name can be swapped for another file (or a link), this cannot.
    if (fchmod(download.Fd(), 0755) != 0) {
        *pstrWhy = "chmod: " + ErrorText(errno);
        return false;
    }
    const std::string strHeld = download.OpenPath();
    if (!VerifySamePublisher(strHeld, kOwnImage, strSignerTrust, pstrWhy))
        return false;
    const std::string strFileVersion = GetProgramVersion(strHeld);
    if (strcasecmp(strFileVersion.c_str(), strVersion.c_str()) != 0) {
        *pstrWhy =
            "the download is version \"" + strFileVersion + "\", not the announced \"" + strVersion + "\"";
        return false;
    }
    return true;
}

// The running program under ".bak" as well, for the case that the new one
// does not start. A second link to the same file where the file system allows
// it, else a complete copy renamed into place: the backup is never half a
// program, and the copy is made as a new file, never through a link put
// under the temporary name.
bool KeepBackup(const std::string& strPath, const std::string& strBackup) {
    unlink(strBackup.c_str());
    if (link(strPath.c_str(), strBackup.c_str()) == 0)
        return true;
    const std::string strTemp = DownloadPath(strBackup);
    unlink(strTemp.c_str());
    if (CopyToNewFile(kOwnImage, strTemp, 0755) && rename(strTemp.c_str(), strBackup.c_str()) == 0)
        return true;
    unlink(strTemp.c_str());
    return false;
}

// The running program keeps its path until the verified download takes it
// over in one rename; every way out before that leaves the folder as it was
// (but for the hidden download of a process that was ended meanwhile).
void InstallUpdate(const UPDATE_OFFER& offer, const std::string& strPath, const POLICY_SERVER& server) {
    const std::string& strTrustStore = server.strTrustStore;
    const std::atomic<bool>* pAbort = server.pAbort;
    const std::string strDownload = DownloadPath(strPath);
    unlink(strDownload.c_str());
    uint32_t cbWritten = 0;
    int32_t nContentLength = 0;
    DOWNLOAD_LIMITS limits;
    limits.pAbort = pAbort;
    DOWNLOAD_OUTCOME outcome;
    const bool bDownloaded = DownloadToFile(
        offer.strUrl.c_str(), strDownload.c_str(), &cbWritten, 0,
        [&](uintptr_t, const char*, int, int32_t nLength, uint32_t) {
            nContentLength = nLength;
            return true;
        },
        nullptr, strTrustStore.empty() ? nullptr : strTrustStore.c_str(), limits, &outcome);
    if (outcome.end != DOWNLOAD_END::kComplete) {
        unlink(strDownload.c_str());
        NotInstalled(DownloadEndText(outcome, limits));
        return;
    }
    // The downloader reports success once the transfer ran, however it ended.
    if (!bDownloaded || cbWritten == 0 ||
        (nContentLength > 0 && cbWritten != static_cast<uint32_t>(nContentLength))) {
        unlink(strDownload.c_str());
        NotInstalled("download of " + offer.strUrl + " failed");
        return;
    }
    std::string strWhy;
    const CHeldFile download(strDownload);
    if (!Verify(download, cbWritten, offer.strVersion, server.strSignerTrust, &strWhy)) {
        unlink(strDownload.c_str());
        NotInstalled(strWhy);
        return;
    }
    // A stop that came meanwhile: the process is about to end, not to restart.
    if (pAbort && pAbort->load()) {
        unlink(strDownload.c_str());
        NotInstalled("stopped");
        return;
    }
    const std::string strBackup = strPath + ".bak";
    if (!KeepBackup(strPath, strBackup)) {
        unlink(strDownload.c_str());
        NotInstalled("can not keep " + strBackup + ": " + ErrorText(errno));
        return;
    }
    if (rename(strDownload.c_str(), strPath.c_str()) != 0) {
        strWhy = "rename: " + ErrorText(errno);
        unlink(strDownload.c_str());
        unlink(strBackup.c_str());
        NotInstalled(strWhy);
        return;
    }
    // Another file put under the download's name after the check was renamed
    // in: the program that was there goes back, and nothing is started.
    if (!download.IsAt(strPath)) {
        NotInstalled("the download was replaced after it was checked");
        if (rename(strBackup.c_str(), strPath.c_str()) != 0) {
            const int nError = errno;
            std::printf("CheckPolicy: can not restore %s: %d %s\n", strPath.c_str(), nError,
                        ErrorText(nError).c_str());
        }
        return;
    }
    std::fflush(stdout);
    if (LaunchProgram(strPath, server.arguments) > 0) {
        // Linux lets a running program's file go; the next update would remove it otherwise.
        unlink(strBackup.c_str());
        std::exit(1);
    }
    NotInstalled("can not start " + strPath);
    if (rename(strBackup.c_str(), strPath.c_str()) != 0) {
        const int nError = errno;
        std::printf("CheckPolicy: can not restore %s: %d %s\n", strPath.c_str(), nError,
                    ErrorText(nError).c_str());
    }
}

} // namespace

UPDATE_OFFER ReadUpdateOffer(const Json::Value& policy, const std::string& strOwnVersion) {
    UPDATE_OFFER offer;
    offer.strUrl = MemberText(policy, "url");
    offer.strVersion = MemberText(policy, "version");
    // Without a version no download could be checked against what was announced.
    offer.bDue = !offer.strUrl.empty() && !offer.strVersion.empty() &&
                 strcasecmp(strOwnVersion.c_str(), offer.strVersion.c_str()) != 0;
    return offer;
}

std::string GetProgramVersion(const std::string& strPath) {
    VersionBlockPtr version(ReadVersionBlock(strPath, nullptr));
    if (!version || !version->pTranslate || version->nTranslate == 0)
        return "";
    const LANGANDCODEPAGE translation = version->pTranslate[0];
    const char* pszVersion =
        GetFileVersionString(version.get(), translation.wLanguage, translation.wCodePage);
    if (!pszVersion && translation.wLanguage == 0)
        pszVersion = GetFileVersionString(version.get(), 1033, 1252);
    std::string strVersion = pszVersion ? pszVersion : "";
    CutUtf8Chars(strVersion, kMaxVersionChars);
    return strVersion;
}

std::string PolicyReadFailure(const std::string& strUrl, uint32_t nStatus, const HTTP_FAILURE& failure) {
    const std::string strRead = "policy GET " + strUrl;
    if (nStatus != 0) {
        const char* pszDo = "the tester needs status 200 with its policy document";
        if (nStatus == 200)
            pszDo = "its body is not JSON: the policy must be a JSON document";
        else if (nStatus == 404)
            pszDo = "the server serves no tester policy there: check --server or PLINTA_SERVER_URL";
        else if (nStatus == 401 || nStatus == 403)
            pszDo = "the server refuses the tester: check its access rules";
        else if (nStatus >= 500)
            pszDo = "the server failed: see its log";
        return strRead + " answered " + std::to_string(nStatus) + ": " + pszDo;
    }
    if (failure.bUntrusted)
        return strRead + ": its certificate is not trusted (" + failure.strText +
               "): give the CA that signed it with --ca, or check the address";
    if (failure.bSent)
        return strRead + ": no answer (" + failure.strText +
               "): check that the server runs and is not overloaded";
    return strRead + ": " + failure.strText +
           ": check that the server runs and that --server or PLINTA_SERVER_URL names it";
}

bool CheckPolicy(IDialog* hWnd, Json::Value& policy) {
    return CheckPolicy(hWnd, policy, POLICY_SERVER{DefaultServerUrl(), "", ""});
}

bool CheckPolicy(IDialog* hWnd, Json::Value& policy, const POLICY_SERVER& server) {
    bool bResult = false;
    {
        CHttpClient client(server.strUrl.c_str(), nullptr);
        if (!server.strTrustStore.empty())
            client.SetCaFile(server.strTrustStore);
        client.SetDeadline(kPolicyDeadline);
        client.SetMaxResponse(kMaxPolicyDocument);
        client.SetAbortFlag(server.pAbort);
        Json::Value body;
        client.Request("/api/v1/plinta", "GET", body,
                       [&](const char* pszPath, const char* pszVerb, uint32_t dwStatus, Json::Value& answer) {
                           if (!hWnd)
                               std::printf("%20s %10s %d\n", pszPath, pszVerb, static_cast<int>(dwStatus));
                           ++g_nRestApiCount;
                           ++g_nPolicyReadCount;
                           if (dwStatus == 200) {
                               policy = answer;
                               bResult = true;
                           }
                       });
        // A stop ends the read: no failure of the server's.
        if (server.pReadLines && !(server.pAbort && server.pAbort->load())) {
            const std::string strUrl = client.Url() + "/api/v1/plinta";
            const std::string strLine =
                bResult ? server.pReadLines->Succeed()
                        : server.pReadLines->Fail(
                              client.LastStatus() != 0 ? "status " + std::to_string(client.LastStatus())
                                                       : CauseKey(client.LastFailure().strText),
                              PolicyReadFailure(strUrl, client.LastStatus(), client.LastFailure()));
            if (!strLine.empty())
                std::printf("\n%s\n", strLine.c_str());
        }
    }
    if (hWnd || !bResult || (server.pAbort && server.pAbort->load()))
        return bResult;

    JsonUtil::Json2String(policy, [](std::string& strText) { std::printf("%s\n", strText.c_str()); });

    const std::string strOwnVersion = GetProgramVersion(kOwnImage);
    const UPDATE_OFFER offer = ReadUpdateOffer(policy, strOwnVersion);
    std::printf("current version: %s\n", strOwnVersion.c_str());
    std::printf("server  version: %s\n", offer.strVersion.c_str());

    const std::string strPath = OwnProgramPath();
    if (strPath.empty())
        return bResult;
    // What an update ended by a signal or a crash left behind.
    unlink(DownloadPath(strPath).c_str());
    if (offer.bDue)
        InstallUpdate(offer, strPath, server);
    return bResult;
}
