#pragma once
#include "common/JsonUtil.h"

#include <cstdint>
#include <string>

#include <json/json.h>

// Documents as files, in the styled form of JsonUtil::Json2String.
namespace JsonUtil {
// The text length; whether the write succeeded shows in errno (0 on success).
uint32_t Json2File(const Json::Value& value, const std::string& strPath);
// A file larger than nMaxBytes is refused unread, as one that does not parse.
bool File2Json(const std::string& strPath, Json::Value& out, uint64_t nMaxBytes = UINT32_MAX - 2);
} // namespace JsonUtil
