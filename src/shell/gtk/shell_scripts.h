#pragma once
// The shell's own page scripts, embedded at build time.
#include <string_view>

namespace korvana::generated {
std::string_view bridge_script();
std::string_view bridge_script_csp_hash();
std::string_view bridge_world_script();
std::string_view bridge_world_script_csp_hash();
}  // namespace korvana::generated
