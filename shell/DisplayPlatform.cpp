#include "shell/DisplayPlatform.h"

#include <QGuiApplication>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
bool EnvironmentSet(const char* pszName) {
    const char* pszValue = std::getenv(pszName);
    return pszValue && *pszValue;
}

// Qt ends with abort() when no platform plugin starts; the dialog cannot
// exist then, which the operator should read as such, with a plain exit code.
void OnQtMessage(QtMsgType type, const QMessageLogContext&, const QString& strMessage) {
    const QByteArray text = strMessage.toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "The dialog cannot be created: no usable display platform.\n");
        std::fflush(nullptr);
        _exit(kExitNoDialog);
    }
}
} // namespace

bool PrepareDisplayPlatform(int argc, char** argv) {
    qInstallMessageHandler(OnQtMessage);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    if (EnvironmentSet("QT_QPA_PLATFORM"))
        return true;
    if (EnvironmentSet("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen", 1);
    else if (EnvironmentSet("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    else
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return false;
}

void ReportHeadless(bool bPlatformChosen) {
    if (bPlatformChosen)
        return;
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        std::printf("No display could be reached: the dialog runs unseen (offscreen).\n");
    // The choice was for this process only; programs it starts choose their own.
    unsetenv("QT_QPA_PLATFORM");
}
