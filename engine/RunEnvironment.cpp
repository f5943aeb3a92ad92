#include "engine/RunEnvironment.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

RUN_ENVIRONMENT ReadRunEnvironment() {
    RUN_ENVIRONMENT environment;
    const char* pszTemplate = std::getenv("PLINTA_SETTINGS");
    environment.strSettingsTemplate = pszTemplate ? pszTemplate : "";
    char szHost[HOST_NAME_MAX + 1] = {};
    if (gethostname(szHost, sizeof(szHost) - 1) != 0)
        szHost[0] = '\0';
    environment.testerIndex = ChooseTesterIndex(std::getenv("PLINTA_TESTER_INDEX"), szHost);
    return environment;
}
