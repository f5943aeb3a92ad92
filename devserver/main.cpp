// plinta-devserver: the stand-in of the management server (see --help).
#include "devserver/CDevServer.h"

#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main(int argc, char** argv) {
    DEVSERVER_CONFIG config;
    std::string strError;
    if (!ParseDevServerArgs(argc, argv, config, strError)) {
        std::fprintf(stderr, "plinta-devserver: %s (see --help)\n", strError.c_str());
        return 2;
    }
    if (config.bHelp) {
        PrintDevServerUsage(argv[0]);
        return 0;
    }
    // The listener threads inherit this mask, so only the main thread takes
    // the stop signals, in sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The MQTT library's one-time set-up is not thread-safe: here, before
    // the observer's thread exists.
    mosquitto_lib_init();
    int nExit = 0;
    {
        CDevServer server(config);
        if (server.Start(strError)) {
            int nSignal = 0;
            sigwait(&stopSignals, &nSignal);
            server.Stop();
            std::printf("plinta-devserver: stopped\n");
        } else {
            std::fprintf(stderr, "plinta-devserver: %s\n", strError.c_str());
            nExit = 1;
        }
    }
    mosquitto_lib_cleanup();
    return nExit;
}
