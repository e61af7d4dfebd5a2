// The requirements reader over outside bytes, both as a bare section payload and as a whole module.
#include "ornavel/src/evidence/requirements.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input{data, size};
    ornavel::Cursor c{input};
    (void)ornavel::decode_requirements(c);
    (void)ornavel::check_requirements(input);

    // Wrapped as a module holding the input as its requirements section, so the decoder is reached even
    // when the fuzzer has not found the header and section framing.
    ornavel::EnvelopeWriter w;
    for (std::uint8_t b : {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}) w.u8(b);
    w.u8(0);
    w.varint(1 + ornavel::requirements_section_name.size() + size);
    w.string(ornavel::requirements_section_name);
    ornavel::Bytes module = std::move(w).take();
    module.insert(module.end(), data, data + size);
    (void)ornavel::check_requirements(module);
    return 0;
}
