// Any document the reader accepts (comments kept) is written in compact form
// exactly as the JSON library's own writer writes it.
#include "common/JsonUtil.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    static const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    const char* pText = reinterpret_cast<const char*>(pData);
    Json::Value doc;
    try {
        if (!reader->parse(pText, pText + cbData, &doc, nullptr))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    std::ostringstream expected;
    writer->write(doc, &expected);
    if (JsonUtil::Json2CompactString(doc) != expected.str())
        std::abort();
    return 0;
}
