#pragma once
#include <string>

// The management server's base URL and where it came from: the environment
// (PLINTA_SERVER_URL) lets one build serve any server, which an image that
// is built once and run against many servers needs.
struct SERVER_URL {
    std::string strUrl;
    // "--server", "PLINTA_SERVER_URL" or "built in".
    std::string strOrigin;
    // Why the environment's value was not taken; empty when it was, or when
    // there was none.
    std::string strRejected;
};

// pszEnvironment: the variable's value, null or empty when unset. It is taken
// when it is an http or https URL with a host, an optional port and nothing
// after them but one "/", which is dropped: the policy and registration paths
// are appended to it, and the agents compare it byte for byte with the
// servers a registration answer lists. Credentials are refused: the URL is
// printed on the console.
SERVER_URL ChooseServerUrl(const char* pszEnvironment, const char* pszBuiltIn);

// The command line's --server before both (taken when it passes the same
// checks; the command line refuses one that does not, before this is asked).
SERVER_URL ChooseServerUrl(const std::string& strCommandLine, const char* pszEnvironment,
                           const char* pszBuiltIn);

// Why a text is not a server's base URL by the rules above; empty when it is one.
std::string ServerUrlRefusal(const std::string& strValue);

// The console's start line for the choice.
std::string ServerUrlLine(const SERVER_URL& choice);
