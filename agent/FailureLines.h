#pragma once
#include <string>

// The console lines that say why agents fail to register or to connect,
// each with what to do about it, and the cause each stands for (for
// CCauseLines, so that a cause is said once).

// strFailure: the registration's own reason ("status 404", "no answer: ...",
// "unreadable answer: ...", "no message server for REST API ...").
std::string RegistrationFailureLine(const std::string& strUrl, const std::string& strFailure,
                                    std::string* pstrCause);
// strWhy: the session's outcome ("connect refused: CONNACK 5 (not
// authorized)", "connect to host:port: Connection refused", ...).
std::string ConnectFailureLine(const std::string& strWhy, std::string* pstrCause);
