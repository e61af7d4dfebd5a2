// korvana-devservice: the local account service for tests and developer runs.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>

#include "dev_service.h"

#ifndef KORVANA_DEV_CLIENT_KEY
#define KORVANA_DEV_CLIENT_KEY ""
#endif

namespace {

// Decimal digits only, 1-65535: "abc" or 99999 must not quietly become another port.
std::optional<int> parse_port(std::string_view text) {
    // 65535 has five digits, so longer input is turned away before any conversion.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character it cannot use: "80x" converts to 80 but leaves end
    // short of the text's end, which refuses it. "-1" does convert and is caught by port < 1, as
    // is 0.
    if (ec != std::errc{} || end != text.data() + text.size() || text[0] == '+' || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

int usage() {
    std::fprintf(stderr,
                 "usage: korvana-devservice [--port N | --free-port] [--test-control] [--update-key FILE]\n"
                 "  --port N          listen on 127.0.0.1:N, N from 1 to 65535 (default 8787)\n"
                 "  --free-port       listen on a free port of 127.0.0.1 (the first line names it)\n"
                 "  --test-control    serve the /_test control routes (for tests)\n"
                 "  --update-key FILE sign update releases with this minisign secret key (minisign -G -W)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8787;
    std::string update_key;
    korvana::devservice::DevServiceOptions options;
    // Both value options need a following argument, so a trailing --port falls through to usage().
    // If --port and --free-port are both given, the later one wins.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            const auto parsed = parse_port(argv[++i]);
            if (!parsed) return usage();
            port = *parsed;
        } else if (arg == "--free-port") {
            port = 0;  // DevService::start binds a port the system picks
        } else if (arg == "--test-control") {
            options.test_control = true;
        } else if (arg == "--update-key" && i + 1 < argc) {
            update_key = argv[++i];
        } else {
            return usage();
        }
    }
    // Threads inherit the signal mask, so SIGINT and SIGTERM stay pending for the sigwait below.
    // Left unblocked, either would end the process before stop() could run.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server threads start

    korvana::devservice::DevService service(KORVANA_DEV_CLIENT_KEY, options);
    if (!update_key.empty()) {
        std::ifstream in(update_key);
        std::stringstream text;
        text << in.rdbuf();
        // A file that cannot be opened fails here. An empty one sets the fail bit on text instead,
        // and load_secret_key then refuses it for having no newline.
        if (!in) {
            std::fprintf(stderr, "korvana-devservice: cannot read %s\n", update_key.c_str());
            return 2;
        }
        if (auto refused = service.updates().load_secret_key(text.str())) {
            std::fprintf(stderr, "korvana-devservice: %s: %s\n", update_key.c_str(), refused->c_str());
            return 2;
        }
    }
    const int bound = service.start(port);
    if (bound < 0) {
        std::fprintf(stderr, "korvana-devservice: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("korvana-devservice listening on %s\n", service.base_url().c_str());
    // Output to a pipe is buffered, and the process now sleeps in sigwait, so without the flush a
    // waiting test would not see the address.
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}
