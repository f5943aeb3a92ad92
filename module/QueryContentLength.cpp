#include "module/QueryContentLength.h"

#include <cerrno>
#include <cstdint>

#include <curl/curl.h>

int32_t QueryContentLength(CURL* hRequest) {
    if (!hRequest)
        return -1;
    curl_off_t nLength = -1;
    if (curl_easy_getinfo(hRequest, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &nLength) != CURLE_OK) {
        errno = EINVAL;
        return -2;
    }
    if (nLength < 0)
        return 0;
    if (nLength > INT32_MAX) {
        errno = ERANGE;
        return -2;
    }
    return static_cast<int32_t>(nLength);
}
