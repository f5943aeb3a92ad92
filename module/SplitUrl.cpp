#include "module/SplitUrl.h"

#include "common/TextConversion.h"
#include "common/UrlParts.h"

#include <string>

namespace {
void CopyPart(char* pszDest, size_t cbDest, const std::string& strPart) {
    if (pszDest && cbDest > 0)
        CopyUtf8(pszDest, cbDest, strPart);
}
} // namespace

void SplitUrl(const char* pszUrl, char* pszScheme, size_t cbScheme, char* pszUser, size_t cbUser,
              char* pszPassword, size_t cbPassword, char* pszHost, size_t cbHost, int* pnPort, char* pszPath,
              size_t cbPath) {
    URL_PARTS parts = SplitUrlParts(pszUrl ? pszUrl : "");
    // The design passes the scheme through a buffer of 10 characters.
    CutUtf8Chars(parts.strScheme, 9);
    CopyPart(pszScheme, cbScheme, parts.strScheme);
    CopyPart(pszUser, cbUser, parts.strUser);
    CopyPart(pszPassword, cbPassword, parts.strPassword);
    CopyPart(pszHost, cbHost, parts.strHost);
    if (pnPort)
        *pnPort = parts.nPort;
    CopyPart(pszPath, cbPath, parts.strPath);
}
