#include "common/JsonUtil.h"

#include <exception>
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
    // The reader throws instead of failing for some input, such as nesting
    // deeper than its stack limit: a server's answer or a damaged file must
    // not end the process.
    try {
        return reader->parse(pszText, pszText + dwLength, pOut, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace JsonUtil
