// Arbitrary targets through the callback query reader: every value comes out as valid UTF-8, at most
// three bytes (one U+FFFD) per byte of the target.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/query.h"
#include "net/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    for (std::string_view key : {"token", "state"}) {
        const auto value = korvana::net::query_value(target, key);
        if (!value) continue;
        if (!korvana::net::is_valid_utf8(*value)) std::abort();
        if (value->size() > 3 * size) std::abort();  // each byte yields at most one U+FFFD
    }
    if (korvana::net::query_of(target).size() > size) std::abort();
    return 0;
}
