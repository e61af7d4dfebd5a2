// Build helper: appends an "ornavel.requirements" custom section to a module.
//   append_requirements IN OUT FETCHES DELEGATIONS LLM_CALLS INVOCATIONS LOG_BYTES READS_SEED
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ornavel/src/evidence/requirements.h"
#include "ornavel/src/shims/envelope.h"

namespace {

// Writes an unsigned LEB128 number, low seven bits first, with the high bit set on every byte but
// the last. 300 becomes 0xAC 0x02, and 0 still yields one byte because the loop body runs before
// the test.
void leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::cerr << "usage: append_requirements IN OUT FETCHES DELEGATIONS LLM_CALLS INVOCATIONS LOG_BYTES READS_SEED\n";
        return 2;
    }
    std::ifstream in{argv[1], std::ios::binary};
    std::vector<std::uint8_t> module{std::istreambuf_iterator<char>{in}, {}};
    // A file that could not be opened ends here, before any output is created.
    if (!in && !in.eof()) return 1;
    auto num = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)); };

    // Fields carry no names or tags, so the order of these writes must match what the requirements
    // decoder reads.
    ornavel::EnvelopeWriter w;
    for (int list = 0; list < 4; ++list) w.varint(0);  // the reserved lists and entries, all empty
    // Arguments 3 to 7 are FETCHES through LOG_BYTES, in command-line order.
    for (int i = 3; i <= 7; ++i) w.varint(num(i));
    w.varint(0);                // reserved_u32
    w.boolean(num(8) != 0);     // reads_seed
    w.varint(0);                // reserved_u64_1
    w.optional_intent(std::nullopt);
    w.varint(0);
    w.varint(0);

    // Built separately because the section's size precedes it and counts the name, its length
    // prefix and the payload.
    std::vector<std::uint8_t> body;
    leb(body, ornavel::requirements_section_name.size());
    body.insert(body.end(), ornavel::requirements_section_name.begin(), ornavel::requirements_section_name.end());
    body.insert(body.end(), w.data().begin(), w.data().end());
    module.push_back(0);  // custom section
    leb(module, body.size());
    module.insert(module.end(), body.begin(), body.end());

    std::ofstream out{argv[2], std::ios::binary};
    out.write(reinterpret_cast<const char*>(module.data()), static_cast<std::streamsize>(module.size()));
    return out ? 0 : 1;
}
