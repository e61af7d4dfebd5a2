// Shared by the engine's tests: modules written as text, assembled by wat2wasm when the test runs.
#pragma once

#include "wasm/engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace wasm {

// The binary of a module in the text format; empty when wat2wasm refuses it.
inline std::vector<std::uint8_t> wat(const std::string& text) {
    char dir[] = "/tmp/wasm_test_XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string src = std::string(dir) + "/m.wat", out = std::string(dir) + "/m.wasm";
    std::ofstream(src) << text;
    const std::string cmd = std::string(WAT2WASM) + " " + src + " -o " + out;
    std::vector<std::uint8_t> bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(src.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return bytes;
}

inline std::shared_ptr<Engine> make_engine(bool fuel = false, bool epoch = false, std::optional<PoolConfig> pool = {}) {
    EngineConfig c;
    c.fuel = fuel;
    c.epoch_interruption = epoch;
    c.pool = pool;
    return *Engine::create(c);
}

// The compiled module, or null with the compiler's message as a test failure.
inline std::shared_ptr<const Module> compile(const std::shared_ptr<Engine>& e, const std::string& text) {
    auto m = Module::compile(e, wat(text));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
    return m ? *m : nullptr;
}

}  // namespace wasm
