#pragma once
// The compiled-in application configuration and the bundle the shell is built from.
#include <string>
#include <string_view>

#include "shell/context.h"

namespace korvana::config {

// The values that are build settings; tests pass their own.
struct BuildSettings {
    std::string identifier;
    std::string backend_url;  // the account-service base URL
    std::string web_origin;   // the product's web site (updates, dashboard)
    std::string updater_pubkey;
};

// The settings this binary was built with.
BuildSettings built_in_settings();

// "https://api.example.test/v1" → "https://api.example.test"; empty when it is not http(s).
std::string origin_of(std::string_view url);

// The configured policy: nine directives in their fixed order.
std::string content_security_policy(std::string_view backend_origin);

// Which of the shell's own operations the pages may use.
shell::CommandAuthority make_command_authority();

// The 16 × 16 RGBA default window icon (also the tray icon).
shell::Icon default_window_icon();

shell::ShellContext build_context(shell::AssetTable assets, const BuildSettings& settings);

// Called once per process, from generated_context_thread only.
shell::ShellContext build_generated_context(shell::AssetTable assets);

}  // namespace korvana::config

namespace korvana::config {
// The body of the configuration thread: builds the bundle and hands it back to the joining start-up.
shell::ShellContext generated_context_thread(shell::AssetTable assets);
}  // namespace korvana::config
