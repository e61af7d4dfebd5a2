// Prints the content-security policy the native side serves, for the page-test harness.
#include <iostream>

#include "config/app_config.h"

int main() {
    const auto s = korvana::config::built_in_settings();
    std::cout << korvana::config::content_security_policy(korvana::config::origin_of(s.backend_url)) << "\n";
    return 0;
}
