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
    // Makes exactly the first `bytes` of the slot's reservation readable and writable (the rest
    // inaccessible), changing only what differs from the slot's last use. False if the system refuses.
    bool prepare_memory(int slot, std::uint64_t bytes);
    // Called when the slot's memory goes: every byte of the reservation is zero again afterwards. Up to
    // keep_resident_bytes are cleared in place and stay resident; the rest of the pages are dropped.
    void reset_memory(int slot);
    std::uint32_t in_use() const;
    std::uint32_t warm() const;

private:
    struct Slot {
        std::uint8_t* reservation = nullptr;
        std::uint64_t accessible = 0;  // leading bytes of the reservation currently readable and writable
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
