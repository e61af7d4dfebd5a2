#include "pool.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

namespace wasm {

Pool::Pool(const PoolConfig& config) : m_config{config}, m_slots(config.slots) {
    m_free_cold.reserve(config.slots);
    for (int i = static_cast<int>(config.slots); i-- > 0;) m_free_cold.push_back(i);
}

Pool::~Pool() {
    for (auto& s : m_slots)
        if (s.reservation) munmap(s.reservation, m_config.max_memory_bytes);
}

Result<int> Pool::take() {
    std::lock_guard lock{m_mutex};
    int slot;
    if (!m_free_warm.empty()) {
        slot = m_free_warm.back();
        m_free_warm.pop_back();
    } else if (!m_free_cold.empty()) {
        slot = m_free_cold.back();
        m_free_cold.pop_back();
    } else {
        return std::unexpected(Error::make(
            ErrorKind::pool_exhausted, "all " + std::to_string(m_config.slots) + " instance slots are in use"));
    }
    m_slots[slot].in_use = true;
    ++m_in_use;
    return slot;
}

void Pool::release(int slot) {
    std::lock_guard lock{m_mutex};
    Slot& s = m_slots[slot];
    s.in_use = false;
    --m_in_use;
    if (s.reservation && m_free_warm.size() < m_config.warm_slots) {
        m_free_warm.push_back(slot);
        return;
    }
    if (s.reservation) {
        munmap(s.reservation, m_config.max_memory_bytes);
        s.reservation = nullptr;
        s.accessible = 0;
    }
    m_free_cold.push_back(slot);
}

std::uint8_t* Pool::memory_base(int slot) {
    // Only the slot's owner calls this, so the reservation needs no lock.
    Slot& s = m_slots[slot];
    if (!s.reservation) {
        void* p = mmap(nullptr, m_config.max_memory_bytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        s.reservation = static_cast<std::uint8_t*>(p);
    }
    return s.reservation;
}

bool Pool::prepare_memory(int slot, std::uint64_t bytes) {
    // Only the slot's owner calls this and reset_memory, so neither needs the lock.
    Slot& s = m_slots[slot];
    if (bytes > s.accessible) {
        if (mprotect(s.reservation + s.accessible, bytes - s.accessible, PROT_READ | PROT_WRITE) != 0) return false;
    } else if (bytes < s.accessible) {
        // The pages are zero already; they only need to stop being reachable.
        if (mprotect(s.reservation + bytes, s.accessible - bytes, PROT_NONE) != 0) return false;
    }
    s.accessible = bytes;
    return true;
}

void Pool::reset_memory(int slot) {
    Slot& s = m_slots[slot];
    if (!s.reservation) return;
    // A pooled memory is sized only through prepare_memory, so what it could touch is what is accessible.
    const std::uint64_t used_bytes = s.accessible;
    const std::uint64_t keep = std::min(used_bytes, m_config.keep_resident_bytes);
    // Clearing in place is cheaper than dropping and faulting the pages in again, and makes no other
    // thread flush its address translations.
    std::memset(s.reservation, 0, keep);
    // Dropped pages read as zero when next touched. Their protection stays: the next memory of this slot
    // changes it only where its size differs.
    if (used_bytes > keep) madvise(s.reservation + keep, used_bytes - keep, MADV_DONTNEED);
}

std::uint32_t Pool::in_use() const {
    std::lock_guard lock{m_mutex};
    return m_in_use;
}

std::uint32_t Pool::warm() const {
    std::lock_guard lock{m_mutex};
    return static_cast<std::uint32_t>(m_free_warm.size());
}

}  // namespace wasm
