#include "platform/ProcessFigures.h"

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

uint64_t ProcessResidentBytes() {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen("/proc/self/statm", "re"), &std::fclose);
    if (!file)
        return 0;
    unsigned long long nSize = 0;
    unsigned long long nResident = 0;
    if (std::fscanf(file.get(), "%llu %llu", &nSize, &nResident) != 2)
        return 0;
    const long nPage = sysconf(_SC_PAGESIZE);
    return nPage > 0 ? static_cast<uint64_t>(nResident) * static_cast<uint64_t>(nPage) : 0;
}

uint64_t ProcessOpenFiles() {
    // Listing the table cost the tester 6 % of its time at 19,000 agents,
    // read once a second; the kernel counts its open entries from a bitmap.
    // Earlier kernels give the directory size 0: a process holds its
    // standard streams at least, so 0 means the count is not there.
    struct stat table {};
    if (stat("/proc/self/fd", &table) == 0 && table.st_size > 0)
        return static_cast<uint64_t>(table.st_size);
    return ProcessOpenFilesListed();
}

uint64_t ProcessOpenFilesListed() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), &closedir);
    if (!dir)
        return 0;
    uint64_t nEntries = 0;
    while (const dirent* pEntry = readdir(dir.get())) {
        if (pEntry->d_name[0] != '.')
            ++nEntries;
    }
    return nEntries > 0 ? nEntries - 1 : 0;
}
