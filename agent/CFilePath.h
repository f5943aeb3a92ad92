#pragma once
#include "common/CAppLog.h"

#include <cstdint>
#include <string>

// Writes the program's embedded resources to files. Its failures go to the
// log base, which the most derived class constructs (the agent factory's is
// "quorve.log").
class CFilePath : public virtual CAppLog {
public:
    CFilePath() : CAppLog("quorve.log", false) {}

    // Writes raw-data resource nId to strPath, replacing the file atomically.
    // A relative path is taken against the program folder, never the current
    // folder. False when the program does not carry the resource or the file
    // cannot be written; a file that cannot be made logs three ERROR lines,
    // every failed write two FAILURE lines; errno then tells why.
    bool SetResourceToFile(uint32_t nId, const std::string& strPath);
};
