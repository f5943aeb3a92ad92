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
// program's folder so the final rename stays on one file system.
std::string DownloadPath(const std::string& strPath) {
    const size_t nSlash = strPath.rfind('/');
    return strPath.substr(0, nSlash + 1) + "." + strPath.substr(nSlash + 1) + ".download";
}

void Restore(const std::string& strBackup, const std::string& strPath, const std::string& strWhy) {
    std::printf("CheckPolicy: update not installed: %s\n", strWhy.c_str());
    if (rename(strBackup.c_str(), strPath.c_str()) != 0) {
        const int nError = errno;
        std::printf("CheckPolicy: can not restore %s: %d %s\n", strPath.c_str(), nError,
                    ErrorText(nError).c_str());
    }
}

// The verified download becomes the program, or pstrWhy says why not.
bool PutInPlace(const std::string& strDownload, const std::string& strPath, const std::string& strTrustStore,
                std::string* pstrWhy) {
    if (chmod(strDownload.c_str(), 0755) != 0) {
        *pstrWhy = "chmod: " + ErrorText(errno);
        return false;
    }
    if (!VerifySamePublisher(strDownload, kOwnImage, strTrustStore, pstrWhy))
        return false;
    if (rename(strDownload.c_str(), strPath.c_str()) != 0) {
        *pstrWhy = "rename: " + ErrorText(errno);
        return false;
    }
    return true;
}

// Steps after the rename: every way out but the last puts the running program
// back under its own name. The download is started only when it is complete,
// executable and signed by the running program's publisher.
void InstallUpdate(const std::string& strUrl, const std::string& strPath, const std::string& strTrustStore) {
    const std::string strBackup = strPath + ".bak";
    unlink(strBackup.c_str());
    if (rename(strPath.c_str(), strBackup.c_str()) != 0)
        return;

    const std::string strDownload = DownloadPath(strPath);
    unlink(strDownload.c_str());
    uint32_t cbWritten = 0;
    int32_t nContentLength = 0;
    const bool bDownloaded = DownloadToFile(
        strUrl.c_str(), strDownload.c_str(), &cbWritten, 0,
        [&](uintptr_t, const char*, int, int32_t nLength, uint32_t) {
            nContentLength = nLength;
            return true;
        },
        nullptr, strTrustStore.empty() ? nullptr : strTrustStore.c_str());
    // The downloader reports success once the transfer ran, however it ended.
    if (!bDownloaded || cbWritten == 0 ||
        (nContentLength > 0 && cbWritten != static_cast<uint32_t>(nContentLength))) {
        unlink(strDownload.c_str());
        Restore(strBackup, strPath, "download of " + strUrl + " failed");
        return;
    }
    std::string strWhy;
    if (PutInPlace(strDownload, strPath, strTrustStore, &strWhy)) {
        std::fflush(stdout);
        if (LaunchPath(strPath.c_str(), nullptr) > 0) {
            // Linux lets a running program's file go; the next update would remove it otherwise.
            unlink(strBackup.c_str());
            std::exit(1);
        }
        strWhy = "can not start " + strPath;
    }
    unlink(strDownload.c_str());
    Restore(strBackup, strPath, strWhy); // also replaces a new program that did not start
}

} // namespace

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
    const std::string strUrl = MemberText(policy, "url");
    const std::string strVersion = MemberText(policy, "version");
    const bool bUpdate = strcasecmp(strOwnVersion.c_str(), strVersion.c_str()) != 0;
    std::printf("current version: %s\n", strOwnVersion.c_str());
    std::printf("server  version: %s\n", strVersion.c_str());

    if (bUpdate && !strUrl.empty()) {
        const std::string strPath = OwnProgramPath();
        if (!strPath.empty())
            InstallUpdate(strUrl, strPath, server.strTrustStore);
    }
    return bResult;
}
