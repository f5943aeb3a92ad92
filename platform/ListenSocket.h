#pragma once
#include "platform/CUniqueFd.h"

#include <string>

// A non-blocking TCP socket listening on host:port (a numeric address or a
// name; port 0 takes a free port, given back in nBoundPort). An invalid
// descriptor and the reason in strError (the system's words) when it cannot.
// A port that another socket listens on is refused, whatever that socket's
// options: two servers never share one port.
CUniqueFd ListenTcp(const std::string& strHost, int nPort, int nBacklog, int& nBoundPort,
                    std::string& strError);
