#include "common/JsonUtil.h"

#include <charconv>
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

namespace {
// What the library's writer escapes: quote, backslash, control and non-ASCII
// bytes. Such text takes the library's own path.
bool IsPlainText(const char* p, const char* pEnd) {
    for (; p != pEnd; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7F || c == '"' || c == '\\')
            return false;
    }
    return true;
}

bool AppendPlainText(const char* p, const char* pEnd, std::string& strOut) {
    if (!IsPlainText(p, pEnd))
        return false;
    strOut.push_back('"');
    strOut.append(p, static_cast<size_t>(pEnd - p));
    strOut.push_back('"');
    return true;
}

bool HasComment(const Json::Value& value) {
    return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
           value.hasComment(Json::commentAfter);
}

// The library's compact form, byte for byte, without its per-member name
// copies and lookups, which were a large share of a worker's time per
// document (docs/performance.md).
// False when the document holds something only the library writes the same:
// text to escape or comments.
bool AppendCompact(const Json::Value& value, std::string& strOut) {
    if (HasComment(value))
        return false;
    char szNumber[32];
    switch (value.type()) {
    case Json::nullValue:
        strOut += "null";
        return true;
    case Json::intValue: {
        const auto result = std::to_chars(szNumber, szNumber + sizeof(szNumber), value.asLargestInt());
        strOut.append(szNumber, result.ptr);
        return true;
    }
    case Json::uintValue: {
        const auto result = std::to_chars(szNumber, szNumber + sizeof(szNumber), value.asLargestUInt());
        strOut.append(szNumber, result.ptr);
        return true;
    }
    case Json::realValue:
        strOut += Json::valueToString(value.asDouble());
        return true;
    case Json::booleanValue:
        strOut += value.asBool() ? "true" : "false";
        return true;
    case Json::stringValue: {
        const char* pBegin = nullptr;
        const char* pEnd = nullptr;
        if (!value.getString(&pBegin, &pEnd))
            return false;
        return AppendPlainText(pBegin, pEnd, strOut);
    }
    case Json::arrayValue: {
        strOut.push_back('[');
        const Json::ArrayIndex nSize = value.size();
        for (Json::ArrayIndex n = 0; n < nSize; ++n) {
            if (n > 0)
                strOut.push_back(',');
            if (!AppendCompact(value[n], strOut))
                return false;
        }
        strOut.push_back(']');
        return true;
    }
    case Json::objectValue: {
        strOut.push_back('{');
        bool bFirst = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!bFirst)
                strOut.push_back(',');
            bFirst = false;
            const char* pEnd = nullptr;
            const char* pName = it.memberName(&pEnd);
            if (!pName || !AppendPlainText(pName, pEnd, strOut))
                return false;
            strOut.push_back(':');
            if (!AppendCompact(*it, strOut))
                return false;
        }
        strOut.push_back('}');
        return true;
    }
    }
    return false;
}
} // namespace

void Json2CompactString(const Json::Value& value, std::string& strOut) {
    strOut.clear();
    if (AppendCompact(value, strOut))
        return;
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
