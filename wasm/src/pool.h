#pragma once
// Instance slots with lazily reserved linear-memory address space. Slot take and release are thread-safe.
#include "wasm/engine.h"

#include <mutex>

namespace wasm {

class Pool {
public:
    explicit Pool(const PoolConfig& config);
    ~Pool();
    const PoolConfig& config() const { return m_config; }
    // A free slot, preferring one whose reservation is still mapped (warm).
    Result<int> take();
    void release(int slot);
    // The slot's memory reservation (max_memory_bytes of inaccessible address space), mapped on first use.
    std::uint8_t* memory_base(int slot);
    // Drops the pages a memory used and makes the whole reservation inaccessible again.
    void reset_memory(int slot, std::uint64_t used_bytes);
    std::uint32_t in_use() const;
    std::uint32_t warm() const;

private:
    struct Slot {
        std::uint8_t* reservation = nullptr;
        bool in_use = false;
    };
    PoolConfig m_config;
    mutable std::mutex m_mutex;
    std::vector<Slot> m_slots;
    std::vector<int> m_free_warm;  // released slots that still hold their reservation
    std::vector<int> m_free_cold;
    std::uint32_t m_in_use = 0;
};

}  // namespace wasm
