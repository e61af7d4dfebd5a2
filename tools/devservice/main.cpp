// korvana-devservice: the local account service for tests and developer runs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dev_service.h"

#ifndef KORVANA_DEV_CLIENT_KEY
#define KORVANA_DEV_CLIENT_KEY ""
#endif

int main(int argc, char** argv) {
    int port = 8787;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: korvana-devservice [--port N]\n");
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server threads start

    korvana::devservice::DevService service(KORVANA_DEV_CLIENT_KEY);
    const int bound = service.start(port);
    if (bound < 0) {
        std::fprintf(stderr, "korvana-devservice: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("korvana-devservice listening on %s\n", service.base_url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}
