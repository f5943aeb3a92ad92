#include "common/JsonUtil.h"

#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>

namespace JsonUtil {

void Json2String(const Json::Value& value, const std::function<void(std::string&)>& fn) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    std::string text = Json::writeString(builder, value);
    if (fn)
        fn(text);
}

namespace {
// Appends what the writer writes to a string of the caller's, so a buffer
// that is used again keeps its capacity.
class CStringSink : public std::streambuf {
public:
    void Target(std::string* pText) { m_pText = pText; }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof())
            m_pText->push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        m_pText->append(p, static_cast<size_t>(n));
        return n;
    }

private:
    std::string* m_pText = nullptr;
};
} // namespace

void Json2CompactString(const Json::Value& value, std::string& strOut) {
    // Building the writer and the stream costs more than writing a small
    // document; each thread keeps its own.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local CStringSink sink;
    thread_local std::ostream out(&sink);
    strOut.clear();
    out.clear();
    sink.Target(&strOut);
    writer->write(value, &out);
    sink.Target(nullptr);
}

std::string Json2CompactString(const Json::Value& value) {
    std::string strText;
    Json2CompactString(value, strText);
    return strText;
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
