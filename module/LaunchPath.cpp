#include "module/LaunchPath.h"

#include "common/TextConversion.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// "scheme:" with a scheme of two or more characters, as a shell's URL test
// reads it; "C:" or a path is no URL.
bool IsUrl(const std::string& strPath) {
    size_t i = 0;
    if (strPath.empty() || !std::isalpha(static_cast<unsigned char>(strPath[0])))
        return false;
    while (i < strPath.size() && (std::isalnum(static_cast<unsigned char>(strPath[i])) || strPath[i] == '+' ||
                                  strPath[i] == '-' || strPath[i] == '.'))
        ++i;
    return i >= 2 && i < strPath.size() && strPath[i] == ':';
}

// Blank-separated words; a pair of double quotes keeps blanks inside a word.
std::vector<std::string> SplitArguments(const std::string& strArguments) {
    std::vector<std::string> words;
    std::string strWord;
    bool bInWord = false, bQuoted = false;
    for (char c : strArguments) {
        if (c == '"') {
            bQuoted = !bQuoted;
            bInWord = true;
        } else if (!bQuoted && (c == ' ' || c == '\t')) {
            if (bInWord)
                words.push_back(strWord);
            strWord.clear();
            bInWord = false;
        } else {
            strWord += c;
            bInWord = true;
        }
    }
    if (bInWord)
        words.push_back(strWord);
    return words;
}

pid_t Spawn(bool bSearchPath, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& str : argv)
        args.push_back(const_cast<char*>(str.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The new program owns no descriptor of ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &noSignals);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int nResult = bSearchPath ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                                    : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return nResult == 0 ? pid : 0;
}

} // namespace

pid_t LaunchPath(const char* pszPath, const char* pszArguments) {
    if (!pszPath || !*pszPath)
        return 0;
    const std::string strPath = pszPath;
    if (IsUrl(strPath)) {
        const pid_t pid = Spawn(true, {"xdg-open", strPath});
        // Nobody gets this pid; reap the helper so it leaves no zombie.
        if (pid > 0)
            std::thread([pid] {
                int nStatus = 0;
                while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        return 0;
    }
    // The command line of the design held 1024 characters: quotes, path, blank, arguments.
    std::vector<std::string> argv{strPath};
    if (pszArguments && *pszArguments) {
        std::string strArguments = pszArguments;
        const size_t nUsed = strPath.size() + 3;
        CutUtf8(strArguments, nUsed < 1023 ? 1023 - nUsed : 0);
        for (auto& strWord : SplitArguments(strArguments))
            argv.push_back(std::move(strWord));
    }
    return Spawn(false, argv);
}

pid_t LaunchProgram(const std::string& strPath, const std::vector<std::string>& arguments) {
    if (strPath.empty())
        return 0;
    std::vector<std::string> argv{strPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Spawn(false, argv);
}
