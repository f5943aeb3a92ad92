#include "module/TextCut.h"

namespace {
// Length of the UTF-8 sequence that starts with this byte; a stray byte counts alone.
size_t SequenceLength(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF7)
        return 4;
    if (c >= 0xE0)
        return c <= 0xEF ? 3 : 1;
    if (c >= 0xC0)
        return 2;
    return 1;
}
} // namespace

size_t Utf16Units(const std::string& strText) {
    size_t nUnits = 0;
    for (size_t i = 0; i < strText.size();) {
        const size_t n = SequenceLength(static_cast<unsigned char>(strText[i]));
        nUnits += n == 4 ? 2 : 1;
        i += n;
    }
    return nUnits;
}

void CutToUnits(std::string& strText, size_t nUnits) {
    size_t nUsed = 0;
    for (size_t i = 0; i < strText.size();) {
        const size_t n = SequenceLength(static_cast<unsigned char>(strText[i]));
        const size_t nNeed = n == 4 ? 2 : 1;
        if (nUsed + nNeed > nUnits || i + n > strText.size()) {
            strText.resize(i);
            return;
        }
        nUsed += nNeed;
        i += n;
    }
}
