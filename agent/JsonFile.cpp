#include "agent/JsonFile.h"

#include "agent/CFileContent.h"
#include "agent/SetDataToFile.h"

#include <climits>

namespace JsonUtil {

uint32_t Json2File(const Json::Value& value, const std::string& strPath) {
    uint32_t dwLength = 0;
    Json2String(value, [&](std::string& strText) {
        dwLength = static_cast<uint32_t>(strText.size());
        SetDataToFile(strPath, strText.data(),
                      strText.size() > INT_MAX ? -1 : static_cast<int>(strText.size()));
    });
    return dwLength;
}

bool File2Json(const std::string& strPath, Json::Value& out, uint64_t nMaxBytes) {
    const CFileContent content("File2Json", strPath, nMaxBytes);
    if (!content.Data())
        return false;
    // Parsed aside, so a file that does not parse leaves out as it was.
    Json::Value parsed;
    if (!String2Json(content.Data(), content.Size(), &parsed))
        return false;
    out = std::move(parsed);
    return true;
}

} // namespace JsonUtil
