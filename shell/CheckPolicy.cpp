#include "shell/CheckPolicy.h"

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

// The download may become the program: executable, signed by the running
// program's publisher, and the version the server announced (a server that
// names one version and serves another would otherwise make every start
// download, replace and relaunch again).
bool Verify(const std::string& strDownload, const std::string& strVersion, const std::string& strTrustStore,
            std::string* pstrWhy) {
    if (chmod(strDownload.c_str(), 0755) != 0) {
        *pstrWhy = "chmod: " + ErrorText(errno);
        return false;
    }
    if (!VerifySamePublisher(strDownload, kOwnImage, strTrustStore, pstrWhy))
        return false;
    const std::string strFileVersion = GetProgramVersion(strDownload);
    if (strcasecmp(strFileVersion.c_str(), strVersion.c_str()) != 0) {
        *pstrWhy =
            "the download is version \"" + strFileVersion + "\", not the announced \"" + strVersion + "\"";
        return false;
    }
    return true;
}

bool CopyFile(const std::string& strFrom, const std::string& strTo) {
    const int hFrom = open(strFrom.c_str(), O_RDONLY | O_CLOEXEC);
    if (hFrom < 0)
        return false;
    const int hTo = open(strTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool bOk = hTo >= 0;
    char buffer[65536];
    while (bOk) {
        const ssize_t n = read(hFrom, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            bOk = n == 0;
            break;
        }
        for (ssize_t nDone = 0; bOk && nDone < n;) {
            const ssize_t m = write(hTo, buffer + nDone, static_cast<size_t>(n - nDone));
            if (m < 0 && errno == EINTR)
                continue;
            bOk = m > 0;
            nDone += bOk ? m : 0;
        }
    }
    close(hFrom);
    if (hTo >= 0 && close(hTo) != 0)
        bOk = false;
    return bOk;
}

// The running program under ".bak" as well, for the case that the new one
// does not start. A second link to the same file where the file system allows
// it, else a complete copy renamed into place: the backup is never half a program.
bool KeepBackup(const std::string& strPath, const std::string& strBackup) {
    unlink(strBackup.c_str());
    if (link(strPath.c_str(), strBackup.c_str()) == 0)
        return true;
    const std::string strTemp = DownloadPath(strBackup);
    if (CopyFile(kOwnImage, strTemp) && rename(strTemp.c_str(), strBackup.c_str()) == 0)
        return true;
    unlink(strTemp.c_str());
    return false;
}

// The running program keeps its path until the verified download takes it
// over in one rename; every way out before that leaves the folder as it was
// (but for the hidden download of a process that was ended meanwhile).
void InstallUpdate(const UPDATE_OFFER& offer, const std::string& strPath, const std::string& strTrustStore) {
    const std::string strDownload = DownloadPath(strPath);
    unlink(strDownload.c_str());
    uint32_t cbWritten = 0;
    int32_t nContentLength = 0;
    const bool bDownloaded = DownloadToFile(
        offer.strUrl.c_str(), strDownload.c_str(), &cbWritten, 0,
        [&](uintptr_t, const char*, int, int32_t nLength, uint32_t) {
            nContentLength = nLength;
            return true;
        },
        nullptr, strTrustStore.empty() ? nullptr : strTrustStore.c_str());
    // The downloader reports success once the transfer ran, however it ended.
    if (!bDownloaded || cbWritten == 0 ||
        (nContentLength > 0 && cbWritten != static_cast<uint32_t>(nContentLength))) {
        unlink(strDownload.c_str());
        NotInstalled("download of " + offer.strUrl + " failed");
        return;
    }
    std::string strWhy;
    if (!Verify(strDownload, offer.strVersion, strTrustStore, &strWhy)) {
        unlink(strDownload.c_str());
        NotInstalled(strWhy);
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
    std::fflush(stdout);
    if (LaunchPath(strPath.c_str(), nullptr) > 0) {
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

bool CheckPolicy(IDialog* hWnd, Json::Value& policy) {
    return CheckPolicy(hWnd, policy, POLICY_SERVER{DefaultServerUrl(), ""});
}

bool CheckPolicy(IDialog* hWnd, Json::Value& policy, const POLICY_SERVER& server) {
    bool bResult = false;
    {
        CHttpClient client(server.strUrl.c_str(), nullptr);
        if (!server.strTrustStore.empty())
            client.SetCaFile(server.strTrustStore);
        Json::Value body;
        client.Request("/api/v1/plinta", "GET", body,
                       [&](const char* pszPath, const char* pszVerb, uint32_t dwStatus, Json::Value& answer) {
                           if (!hWnd)
                               std::printf("%20s %10s %d\n", pszPath, pszVerb, static_cast<int>(dwStatus));
                           ++g_nRestApiCount;
                           if (dwStatus == 200) {
                               policy = answer;
                               bResult = true;
                           }
                       });
    }
    if (hWnd || !bResult)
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
        InstallUpdate(offer, strPath, server.strTrustStore);
    return bResult;
}
