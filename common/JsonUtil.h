#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <json/json.h>

// The one place that fixes how documents become text and back: a styled form
// with one blank of indentation for files, REST bodies and the console, a
// compact form for MQTT payloads, and the library's default reader. Kept in
// common/ so that every layer (the MQTT session, the HTTP client, the
// stand-in) can use it without reaching up into the agent; the file forms
// are in agent/JsonFile.h.
namespace JsonUtil {
void Json2String(const Json::Value& value, const std::function<void(std::string&)>& fn);
// No spaces, no line breaks, no line break at the end.
std::string Json2CompactString(const Json::Value& value);
// The same into strOut, whose buffer is reused.
void Json2CompactString(const Json::Value& value, std::string& strOut);
// False for text that is not one JSON document, never an exception.
bool String2Json(const char* pszText, uint32_t dwLength, Json::Value* pOut);
} // namespace JsonUtil
