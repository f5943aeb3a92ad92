#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <json/json.h>

// The one place that fixes how documents become text and back: a styled form
// with one blank of indentation for files, REST bodies and the console, a
// compact form for MQTT payloads, and the library's default reader.
namespace JsonUtil {
void Json2String(const Json::Value& value, const std::function<void(std::string&)>& fn);
// No spaces, no line breaks, no line break at the end.
std::string Json2CompactString(const Json::Value& value);
bool String2Json(const char* pszText, uint32_t dwLength, Json::Value* pOut);
// The text length; whether the write succeeded shows in errno (0 on success).
uint32_t Json2File(const Json::Value& value, const std::string& strPath);
bool File2Json(const std::string& strPath, Json::Value& out);
} // namespace JsonUtil
