#pragma once
#include "common/ErrorCallback.h"

#include <cstdint>
#include <memory>
#include <string>

struct LANGANDCODEPAGE {
    uint16_t wLanguage;
    uint16_t wCodePage;
};

// The version block of a program or module as ReadVersionBlock returns it.
// The record and pBlock come from malloc; release both with FreeVersionBlock
// (or hold the record in a VersionBlockPtr).
struct VersionBlock {
    // The block as stored in the file and a terminating zero, followed by its
    // decoded query table, which the pointers below and the texts of
    // GetFileVersionString point into.
    char* pBlock;
    // Bytes of the block as stored, without the terminator and the table.
    uint32_t dwSize;
    // The translation table; its first entry is the pair the string table of
    // the program is keyed by.
    LANGANDCODEPAGE* pTranslate;
    uint32_t nTranslate;
};

void FreeVersionBlock(VersionBlock* pVersion);

struct VersionBlockDeleter {
    void operator()(VersionBlock* pVersion) const { FreeVersionBlock(pVersion); }
};
using VersionBlockPtr = std::unique_ptr<VersionBlock, VersionBlockDeleter>;

// Reads the version block from the resource section of any ELF file, without
// running it. On failure calls fnError (when set) with one of the fixed texts
// "can not allocate FILEINFO_BLOCK.", "pBlock->dwSize is 0." (no such file,
// not ELF, no resource section, or no version block in it),
// "can not allocate FILEINFO_BLOCK->pBlock.", "GetFileVersionInfo" (the block
// is not a version block) or "VerQueryValue" (it has no translation table),
// and returns null.
VersionBlock* ReadVersionBlock(const std::string& strPath, ErrorCallback fnError);

// The UTF-8 text stored under a path such as
// "\StringFileInfo\041204B0\ProductVersion" (names compared without regard to
// case), or null. The text lives inside the block.
const char* QueryVersionValue(const VersionBlock* pVersion, const char* pszSubBlock);

// "\StringFileInfo\%04X%04X\FileVersion" of the block, or null.
const char* GetFileVersionString(const VersionBlock* pVersion, uint16_t wLanguage, uint16_t wCodePage);
