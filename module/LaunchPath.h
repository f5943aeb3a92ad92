#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Opens a URL with the desktop's handler (xdg-open) or starts a program.
//   URL ("scheme:..."): xdg-open is started with the URL as its one argument;
//       returns 0 (the helper is reaped in the background).
//   program: the path is started directly (no PATH search) with the blank-
//       separated arguments (double quotes group), in a new session, with the
//       caller's environment and folder and no inherited descriptors beyond
//       0-2; returns its pid, which the caller owns (waitpid it, or end).
// No shell is involved anywhere, so no text of a URL or path becomes a
// command. Returns 0 for a null or empty path or when nothing could start.
pid_t LaunchPath(const char* pszPath, const char* pszArguments = nullptr);
// Starts the program at strPath (no URL, no PATH search) as LaunchPath does,
// with each of arguments as one argument, never split or cut.
pid_t LaunchProgram(const std::string& strPath, const std::vector<std::string>& arguments);
