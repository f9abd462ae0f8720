// The stand-in sync service as a program: serves until SIGINT or SIGTERM.
// Usage: tovanel-sync-service [--address A] [--port P] [--database FILE]

#include "syncservice/SyncService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    syncservice::Options options;
    options.databasePath = "tovanel-sync.db";
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--address" && hasValue)
            options.address = argv[++i];
        else if (arg == "--port" && hasValue)
            options.port = std::atoi(argv[++i]);
        else if (arg == "--database" && hasValue)
            options.databasePath = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: %s [--address 127.0.0.1] [--port 0] [--database tovanel-sync.db]\n",
                         argv[0]);
            return 2;
        }
    }

    // Each line goes out whole and at once, also into a pipe or a file (a supervisor's log): the
    // codes are read from there.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The signals are taken by sigwait below, not by a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    syncservice::SyncService service(options);
    std::string error;
    if (!service.start(error))
    {
        std::fprintf(stderr, "sync service: %s\n", error.c_str());
        return 1;
    }
    std::printf("sync service: listening on %s\n", service.baseUrl().c_str());

    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}
