#pragma once
#include "common/CCauseLines.h"
#include "module/CHttpClient.h"
#include "platform/IDialog.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <json/value.h>
#include <string>
#include <vector>

// The management server that CheckPolicy asks and the trust it places in it.
// The server's trust (TLS) and the update's code-signing trust are apart: a
// CA that vouches for a server says nothing of who may sign the program.
struct POLICY_SERVER {
    std::string strUrl;         // base URL (scheme, host, port)
    std::string strTrustStore;  // CA file for TLS (policy and download); empty: the system store
    std::string strSignerTrust; // CA file for the update's signer chain; empty: the system store
    // Once set (a signal, the end of the dialog), the read or the update's
    // download in flight ends within about a second and nothing is
    // installed. Null: none.
    const std::atomic<bool>* pAbort = nullptr;
    // Where a failed read says why (and a recovery that it works again),
    // once per cause; the lines go to the console. Null: silent.
    CCauseLines* pReadLines = nullptr;
    // The program's own command line (without the program), given as it is
    // to the new version an update starts: a run started from one command
    // goes on as that command asked.
    std::vector<std::string> arguments{};
};

// The console line of a policy read that failed, with what to do about it:
// its status (nStatus non-zero) or why no answer came.
std::string PolicyReadFailure(const std::string& strUrl, uint32_t nStatus, const HTTP_FAILURE& failure);

// Whatever the server does, a policy read ends within this time, and a
// document larger than this is no answer.
constexpr std::chrono::seconds kPolicyDeadline{10};
constexpr size_t kMaxPolicyDocument = size_t{1} << 20;

// Fetches the tester's policy document (GET "/api/v1/plinta") from the
// default management server (DefaultServerUrl(), system trust store) into
// policy, which keeps the last answer with status 200. True when the server
// answered with status 200, within kPolicyDeadline and kMaxPolicyDocument.
//
// With a window (the dialog's polling) it only fetches and prints nothing.
// Without a window (start-up) it prints the request line, the document and
// both versions, and when the server names another, non-empty version with a
// "url" it replaces the running program with the download, provided the
// download is signed by the running program's publisher and carries the
// announced version, starts it and ends the process with exit code 1: then it
// does not return. The download is bounded (DOWNLOAD_LIMITS' defaults); one
// that passes a bound is removed and "CheckPolicy: update not installed:
// <reason>" names the bound. The running program stays at its path until the verified
// download replaces it in one rename, so an interruption at any point leaves
// a program there that runs.
bool CheckPolicy(IDialog* hWnd, Json::Value& policy);

// The same against another server and trust store (the settings' "ca",
// tests, development).
bool CheckPolicy(IDialog* hWnd, Json::Value& policy, const POLICY_SERVER& server);

// What a policy document offers to install: its "url" and "version" (empty
// when absent or not text). Due when both are non-empty and the version is
// not strOwnVersion (letter case aside).
struct UPDATE_OFFER {
    std::string strUrl;
    std::string strVersion;
    bool bDue = false;
};
UPDATE_OFFER ReadUpdateOffer(const Json::Value& policy, const std::string& strOwnVersion);

// "FileVersion" of a program's version block through the first entry of its
// translation table (language 0 falls back to 1033/1252), at most 19
// characters; empty without version information.
std::string GetProgramVersion(const std::string& strPath);
