#include "shell/MessageInEnglish.h"

#include <cctype>
#include <cstring>

namespace {
struct FORM {
    const char* pszText;
    const char* pszEnglish;
};
constexpr FORM kForms[] = {
    {"Node 개수를 입력하세요.", "enter the number of agents (Node)"},
    {"Node 개수는 1 이상이어야 합니다.", "the number of agents (Node) must be 1 or more"},
    {"Thread 개수를 입력하세요.", "enter the number of threads (Thread)"},
    {"Thread 개수는 1 이상이어야 합니다.", "the number of threads (Thread) must be 1 or more"},
    {"RESTAPI를 입력하세요.", "enter the agents' REST API; unattended: the policy's \"restapi\", the "
                              "settings' \"server\" or --server"},
    {"User Name을 입력하세요.", "enter the user name"},
    {"User Domain을 입력하세요.", "enter the user domain"},
    {"로드된 DLL에 Start 함수가 정의되지 않은 DLL입니다.", "the loaded module has no Start function"},
    {"로드된 DLL에 Stop 함수가 정의되지 않은 DLL입니다.", "the loaded module has no Stop function"},
    {"실행 중인 DLL에 Stop 함수가 없어 다른 DLL을 로드할 수 없습니다.",
     "the running module has no Stop function, so no other module can be loaded"},
    {"로드된 DLL에 SetMessage 함수가 정의되지 않았습니다.", "the loaded module has no SetMessage function"},
    {"128MB를 할당했습니다.", "128 MB allocated"},
};
// The processor module's "thread <n> 생성" (started), with its line feed.
constexpr char kThreadPrefix[] = "thread ";
constexpr char kThreadStarted[] = " 생성";
} // namespace

std::string MessageInEnglish(const std::string& strText) {
    for (const FORM& form : kForms)
        if (strText == form.pszText)
            return form.pszEnglish;
    std::string strTrimmed = strText;
    while (!strTrimmed.empty() && (strTrimmed.back() == '\n' || strTrimmed.back() == '\r'))
        strTrimmed.pop_back();
    const size_t nPrefix = sizeof(kThreadPrefix) - 1;
    const size_t nSuffix = sizeof(kThreadStarted) - 1;
    if (strTrimmed.size() > nPrefix + nSuffix && strTrimmed.compare(0, nPrefix, kThreadPrefix) == 0 &&
        strTrimmed.compare(strTrimmed.size() - nSuffix, nSuffix, kThreadStarted) == 0) {
        const std::string strNumber = strTrimmed.substr(nPrefix, strTrimmed.size() - nPrefix - nSuffix);
        bool bDigits = !strNumber.empty();
        for (const char c : strNumber)
            bDigits = bDigits && std::isdigit(static_cast<unsigned char>(c));
        if (bDigits)
            return "thread " + strNumber + " started";
    }
    return {};
}
