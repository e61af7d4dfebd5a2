// Prints the content-security policy the native side serves, for the page-test harness:
//   korvana_print_csp [--backend-url URL]
// With --backend-url the policy is the one a build with that service URL serves (the harness runs
// the dev service on a free port).
#include <iostream>
#include <string>
#include <string_view>

#include "config/app_config.h"

int main(int argc, char** argv) {
    std::string backend = korvana::config::built_in_settings().backend_url;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--backend-url" && i + 1 < argc) {
            backend = argv[++i];
        } else {
            std::cerr << "usage: korvana_print_csp [--backend-url URL]\n";
            return 2;
        }
    }
    const std::string origin = korvana::config::origin_of(backend);
    if (origin.empty()) {
        std::cerr << "korvana_print_csp: not an http(s) URL: " << backend << "\n";
        return 2;
    }
    std::cout << korvana::config::content_security_policy(origin) << "\n";
    return 0;
}
