// settings.json as found on disk: whatever the reader accepts must survive being written and read
// again unchanged, and its answer form must serialise.
#include <cstdlib>

#include "core/base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    const auto settings = korvana::parse_settings(text);
    if (!settings) return 0;
    const auto again = korvana::parse_settings(korvana::pretty_settings_text(*settings));
    if (!again || !(*again == *settings)) std::abort();
    (void)korvana::settings_json(*settings).dump();
    return 0;
}
