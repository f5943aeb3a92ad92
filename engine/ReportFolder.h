#pragma once
#include "common/CFolder.h"

#include <chrono>
#include <string>
#include <vector>

// Creates the report folder of a run that started at start below strRoot:
// "report-YYYYMMDD-HHMMSS" in local time, or the first free of "-2", "-3",
// ... when that name is taken (two runs in one second, a clock set back).
// Returns 0 with the folder's path in *pstrFolder and the folder, opened as
// it was made, in *pFolder: its files are written through that, never by a
// path that something put in the folder's place could lead elsewhere.
// Otherwise the errno of the failure with *pstrFolder the folder that could
// not be made.
int CreateReportFolder(const std::string& strRoot, std::chrono::system_clock::time_point start,
                       std::string* pstrFolder, CFolder* pFolder);

// Takes back a report folder whose files could not all be written: the
// files named (those that were) and then the folder, so that a full disk
// leaves no empty or partial report behind. A folder that holds anything
// else stays.
void RemoveReportFolder(const CFolder& folder, const std::vector<std::string>& written);
