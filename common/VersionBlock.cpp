#include "common/VersionBlock.h"

#include "common/JsonUtil.h"

#include "platform/ResourceSection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <json/json.h>
#include <libelf.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kSectionName = "plinta_res";

// The resource section of a file, open for as long as the block is copied.
class CElfFile {
public:
    explicit CElfFile(const std::string& strPath) {
        static std::once_flag s_once;
        std::call_once(s_once, [] { elf_version(EV_CURRENT); });
        m_fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        // Only a regular file: a FIFO or device could block or never end.
        if (m_fd < 0 || fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
            return;
        m_pElf = elf_begin(m_fd, ELF_C_READ, nullptr);
    }
    ~CElfFile() {
        if (m_pElf)
            elf_end(m_pElf);
        if (m_fd >= 0)
            close(m_fd);
    }
    CElfFile(const CElfFile&) = delete;
    CElfFile& operator=(const CElfFile&) = delete;

    // The version entry of the resource section; {null, 0} when there is none.
    RESOURCE_VIEW FindVersionResource() const {
        RESOURCE_VIEW view{nullptr, 0};
        size_t nStringIndex = 0;
        if (!m_pElf || elf_kind(m_pElf) != ELF_K_ELF || elf_getshdrstrndx(m_pElf, &nStringIndex) != 0)
            return view;
        for (Elf_Scn* pScn = elf_nextscn(m_pElf, nullptr); pScn; pScn = elf_nextscn(m_pElf, pScn)) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(pScn, &shdr) || shdr.sh_type == SHT_NOBITS)
                continue;
            const char* pszName = elf_strptr(m_pElf, nStringIndex, shdr.sh_name);
            if (!pszName || std::strcmp(pszName, kSectionName) != 0)
                continue;
            Elf_Data* pData = elf_getdata(pScn, nullptr);
            if (!pData || !pData->d_buf)
                return view;
            FindResourceInSection(static_cast<const unsigned char*>(pData->d_buf), pData->d_size,
                                  RESOURCE_TYPE_VERSION, RESOURCE_ID_VERSION, &view);
            return view;
        }
        return view;
    }

private:
    int m_fd = -1;
    Elf* m_pElf = nullptr;
};

// The decoded query table: translation entries, then "path\0text\0" pairs,
// then an empty path.
bool DecodeVersionBlock(const char* pText, uint32_t dwSize, std::string& strTable, uint32_t& nTranslate) {
    // A downloaded program's block too: read without exceptions.
    Json::Value root;
    if (!JsonUtil::String2Json(pText, dwSize, &root) || !root.isObject())
        return false;
    nTranslate = 0;
    const Json::Value& translation = root["Translation"];
    if (translation.isArray()) {
        for (const Json::Value& pair : translation) {
            if (!pair.isArray() || pair.size() != 2 || !pair[0].isUInt() || !pair[1].isUInt() ||
                pair[0].asUInt() > 0xFFFF || pair[1].asUInt() > 0xFFFF)
                continue;
            const LANGANDCODEPAGE entry{static_cast<uint16_t>(pair[0].asUInt()),
                                        static_cast<uint16_t>(pair[1].asUInt())};
            strTable.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
            ++nTranslate;
        }
    }
    const Json::Value& tables = root["StringFileInfo"];
    if (tables.isObject()) {
        for (const std::string& strKey : tables.getMemberNames()) {
            const Json::Value& table = tables[strKey];
            if (!table.isObject())
                continue;
            for (const std::string& strName : table.getMemberNames()) {
                const Json::Value& value = table[strName];
                if (!value.isString())
                    continue;
                const std::string strPath = "\\StringFileInfo\\" + strKey + "\\" + strName;
                const std::string strValue = value.asString();
                // A zero inside a name or text would end it early in the table.
                if (strPath.find('\0') != std::string::npos || strValue.find('\0') != std::string::npos)
                    continue;
                strTable.append(strPath).push_back('\0');
                strTable.append(strValue).push_back('\0');
            }
        }
    }
    strTable.push_back('\0');
    return true;
}

size_t TableOffset(uint32_t dwSize) {
    return (static_cast<size_t>(dwSize) + 1 + 3) & ~static_cast<size_t>(3);
}

VersionBlock* Fail(VersionBlock* pVersion, const ErrorCallback& fnError, uint32_t dwError,
                   const char* pszText) {
    FreeVersionBlock(pVersion);
    if (fnError)
        fnError(dwError, pszText);
    return nullptr;
}

} // namespace

void FreeVersionBlock(VersionBlock* pVersion) {
    if (!pVersion)
        return;
    std::free(pVersion->pBlock);
    std::free(pVersion);
}

VersionBlock* ReadVersionBlock(const std::string& strPath, ErrorCallback fnError) {
    auto* pVersion = static_cast<VersionBlock*>(std::malloc(sizeof(VersionBlock)));
    if (!pVersion)
        return Fail(nullptr, fnError, 0, "can not allocate FILEINFO_BLOCK.");
    *pVersion = VersionBlock{nullptr, 0, nullptr, 0};

    const CElfFile file(strPath);
    const RESOURCE_VIEW view = file.FindVersionResource();
    pVersion->dwSize = view.pData ? view.dwSize : 0;
    if (pVersion->dwSize == 0)
        return Fail(pVersion, fnError, 0, "pBlock->dwSize is 0.");

    pVersion->pBlock = static_cast<char*>(std::malloc(static_cast<size_t>(pVersion->dwSize) + 1));
    if (!pVersion->pBlock)
        return Fail(pVersion, fnError, 0, "can not allocate FILEINFO_BLOCK->pBlock.");
    std::memcpy(pVersion->pBlock, view.pData, pVersion->dwSize);
    pVersion->pBlock[pVersion->dwSize] = '\0';

    std::string strTable;
    uint32_t nTranslate = 0;
    if (!DecodeVersionBlock(pVersion->pBlock, pVersion->dwSize, strTable, nTranslate))
        return Fail(pVersion, fnError, EBADMSG, "GetFileVersionInfo");
    const size_t nOffset = TableOffset(pVersion->dwSize);
    char* pGrown = static_cast<char*>(std::realloc(pVersion->pBlock, nOffset + strTable.size()));
    if (!pGrown)
        return Fail(pVersion, fnError, ENOMEM, "GetFileVersionInfo");
    pVersion->pBlock = pGrown;
    std::memset(pGrown + pVersion->dwSize + 1, 0, nOffset - pVersion->dwSize - 1);
    std::memcpy(pGrown + nOffset, strTable.data(), strTable.size());

    if (nTranslate == 0)
        return Fail(pVersion, fnError, ENODATA, "VerQueryValue");
    pVersion->pTranslate = reinterpret_cast<LANGANDCODEPAGE*>(pGrown + nOffset);
    pVersion->nTranslate = nTranslate;
    return pVersion;
}

const char* QueryVersionValue(const VersionBlock* pVersion, const char* pszSubBlock) {
    if (!pVersion || !pVersion->pBlock || !pszSubBlock)
        return nullptr;
    const char* p =
        pVersion->pBlock + TableOffset(pVersion->dwSize) + pVersion->nTranslate * sizeof(LANGANDCODEPAGE);
    while (*p) {
        const char* pszValue = p + std::strlen(p) + 1;
        if (strcasecmp(p, pszSubBlock) == 0)
            return pszValue;
        p = pszValue + std::strlen(pszValue) + 1;
    }
    return nullptr;
}

const char* GetFileVersionString(const VersionBlock* pVersion, uint16_t wLanguage, uint16_t wCodePage) {
    char szSubBlock[128];
    std::snprintf(szSubBlock, sizeof(szSubBlock), "\\StringFileInfo\\%04X%04X\\%s", wLanguage, wCodePage,
                  "FileVersion");
    return QueryVersionValue(pVersion, szSubBlock);
}
