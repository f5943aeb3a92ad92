#pragma once
#include <cstddef>
#include <string>

// Fixed-size buffers of the design hold a number of UTF-16 characters; here
// the text is UTF-8, so capacities are counted in UTF-16 units and a cut never
// splits a UTF-8 sequence.
size_t Utf16Units(const std::string& strText);
// Keeps at most nUnits UTF-16 units of the text.
void CutToUnits(std::string& strText, size_t nUnits);
