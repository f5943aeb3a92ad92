#include "platform/ErrorText.h"

#include <cstring>

std::string ErrorText(int nError) {
    char buffer[512] = {};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(nError, buffer, sizeof(buffer));
    std::string result = text ? text : "";
    while (!result.empty() &&
           (result.back() == ' ' || result.back() == '\t' || result.back() == '\r' || result.back() == '\n'))
        result.pop_back();
    return result;
}
