// Every envelope decoder over the same outside bytes. A decoder may only answer a value or a decode
// error; whatever decodes must encode back to bytes that decode to the same value.
#include <cstdlib>

#include "ornavel/src/shims/envelope.h"

namespace {

template <typename Decode>
void round_trip(std::span<const std::uint8_t> input, Decode decode) {
    ornavel::Cursor c{input};
    auto first = decode(c);
    if (!first) return;
    const ornavel::Bytes again = ornavel::encode_envelope(*first);
    ornavel::Cursor c2{again};
    auto second = decode(c2);
    if (!second || !(*second == *first) || !c2.at_end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input{data, size};
    round_trip(input, [](ornavel::Cursor& c) { return ornavel::decode_fetch_request(c); });
    round_trip(input, [](ornavel::Cursor& c) { return ornavel::decode_fetch_response(c); });
    round_trip(input, [](ornavel::Cursor& c) { return ornavel::decode_invoke_request(c); });
    round_trip(input, [](ornavel::Cursor& c) { return ornavel::decode_delegate_request(c); });
    round_trip(input, [](ornavel::Cursor& c) { return ornavel::decode_llm_request(c); });
    round_trip(input, [](ornavel::Cursor& c) { return ornavel::decode_seed(c); });
    ornavel::Cursor c{input};
    (void)ornavel::decode_intent(c);
    return 0;
}
