#pragma once
#include <string>

// The agent's path record, as CServer2::GetPathRecord returns it. The session
// reads only m_strCaFile: the full path (UTF-8) of the agent's CA certificate
// file, "<program folder>/Data/%04d.ca". Registration writes that file from the
// server's "ca" text and deletes it when the answer has none, so the file
// exists exactly when TLS to the broker is to be verified against it.
struct AGENT_PATH {
    std::string m_strCaFile;
};
