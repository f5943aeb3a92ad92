#include "agent/JsonUtil.h"

#include "agent/CFileContent.h"
#include "agent/SetDataToFile.h"

#include <climits>
#include <memory>
#include <sstream>

namespace JsonUtil {

void Json2String(const Json::Value& value, const std::function<void(std::string&)>& fn) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    std::string text = Json::writeString(builder, value);
    if (fn)
        fn(text);
}

std::string Json2CompactString(const Json::Value& value) {
    // Building the writer costs more than writing a small document; each
    // thread keeps its own.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(value, &out);
    return std::move(out).str();
}

bool String2Json(const char* pszText, uint32_t dwLength, Json::Value* pOut) {
    if (!pszText || !pOut)
        return false;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(pszText, pszText + dwLength, pOut, &errors);
}

} // namespace JsonUtil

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

bool File2Json(const std::string& strPath, Json::Value& out) {
    const CFileContent content("File2Json", strPath);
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
