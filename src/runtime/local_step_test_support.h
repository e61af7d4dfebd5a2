#pragma once
// Shared by the local cast host and local step tests: the test guests built from source by the test
// build, and the script the step forwarder guest reads from a step's selection.
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ornavel/src/runtime/resolver.h"
#include "ornavel/src/runtime/runtime.h"
#include "ornavel/src/shims/envelope.h"

namespace korvana::testing_support {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string guest_file(const std::string& name) {
    std::ifstream in{std::string{LOCAL_STEP_GUEST_DIR} + "/" + name + ".wasm", std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, {}};
}

inline std::vector<ornavel::IpAddress> loopback() { return {*ornavel::IpAddress::parse("127.0.0.1")}; }

// A runtime of the tests' own, smaller than the application's.
inline std::shared_ptr<ornavel::Runtime> shared_runtime() {
    auto r = ornavel::build_runtime(std::uint64_t{32} << 20, 4);
    return r ? *r : nullptr;
}

inline std::optional<ornavel::Artifact> load_guest(const ornavel::Runtime& runtime, const std::string& name) {
    const std::string bytes = guest_file(name);
    auto a = ornavel::load_artifact(runtime, as_bytes(bytes));
    if (!a) return std::nullopt;
    return std::move(*a);
}

// Operations of the forwarder guest (ornavel/guests/forwarder.c): u8 code, u8 flags, then an in-place
// payload (u8 0, u32 length, bytes). Flag 1 emits the bytes the call returned.
class ForwarderScript {
public:
    ForwarderScript& fetch(const ornavel::FetchRequest& request) { return call(1, ornavel::encode_envelope(request), 1); }
    ForwarderScript& delegate(const ornavel::DelegateRequest& request) {
        return call(2, ornavel::encode_envelope(request), 1);
    }
    ForwarderScript& invoke(const ornavel::InvokeRequest& request) { return call(6, ornavel::encode_envelope(request), 1); }
    ForwarderScript& emit(std::string_view bytes) {
        const auto b = as_bytes(bytes);
        return call(7, ornavel::Bytes(b.begin(), b.end()), 0);
    }
    const std::string& text() const { return m_out; }

private:
    ForwarderScript& call(std::uint8_t code, const ornavel::Bytes& payload, std::uint8_t flags) {
        m_out += static_cast<char>(code);
        m_out += static_cast<char>(flags);
        m_out += '\0';
        const auto n = static_cast<std::uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) m_out += static_cast<char>((n >> (8 * i)) & 0xFF);
        m_out.append(payload.begin(), payload.end());
        return *this;
    }
    std::string m_out;
};

}  // namespace korvana::testing_support
