#pragma once
// The local receipts store, receipts.json in the app data directory, and its process-wide lock.
// Every reader and writer holds receipts_lock() for its whole load-modify-save.
//
// The document is {"history": [run receipts, oldest first, at most 100],
//                  "pending": [upload records of wholly local runs, oldest first, at most 500]};
// any other top-level keys a file holds are kept as they are.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ornavel/src/evidence/receipt.h"
#include "platform/clock.h"
#include "platform/tasks.h"
#include "runtime/runtime_context.h"

namespace korvana {

struct MeasuredInputs;

inline constexpr std::size_t max_history_receipts = 100;
inline constexpr std::size_t max_pending_receipts = 500;
// The most one history entry, or one pending item, may take as compact JSON.
inline constexpr std::size_t max_receipt_bytes = 64 * 1024;

// Where the store says what went wrong with a receipt (the application's log); may be empty.
using LogSink = std::function<void(std::string_view)>;

std::mutex& receipts_lock();

// receipts.json in the context's data directory.
std::filesystem::path receipts_path(const RuntimeContext& ctx);

// {"history":[],"pending":[]}
nlohmann::json new_receipts_document();

// The parsed file; a new document when it is missing, not JSON, or JSON of another shape (not an
// object, or its "history" or "pending" missing or not an array). Any other read failure (access,
// I/O, no descriptor or memory left) is an error text. Call with receipts_lock() held. The writers
// read for themselves: they keep a damaged file aside first.
std::expected<nlohmann::json, std::string> read_receipts_from(const std::filesystem::path& path);
// For readers: as above, with a new document in place of a read failure.
nlohmann::json load_receipts(const RuntimeContext& ctx);
nlohmann::json load_receipts_from(const std::filesystem::path& path);


// Compact JSON text of a stored value; text that is not valid UTF-8 is written as U+FFFD rather
// than failing the save.
std::string receipts_json_text(const nlohmann::json& value);

// The one writer of receipts: under receipts_lock(), appends the run receipt to "history" and the
// pending item (when given) to "pending", drops the oldest entries past the limits and saves.
// - A record past max_receipt_bytes is refused and logged.
// - A file that is not JSON, or JSON of another shape, is kept aside (platform::keep_damaged_aside),
//   logged, and a new one begun.
// - When the file cannot be read, kept aside or written, the record is logged and held in memory
//   (the newest 100), and the next write of this store that succeeds, in this process, writes it.
// Never fails towards its caller; answers how many records are held once it is done.
std::size_t record_receipt_at(const std::filesystem::path& path, const nlohmann::json& run_receipt,
                              const nlohmann::json* pending_item, const LogSink& write_log = {});
// In the context's receipts.json, logging through its log; a record held tells the context
// (`receipts_held`), which arms the retry.
std::size_t record_receipt(const RuntimeContext& ctx, const nlohmann::json& run_receipt,
                           const nlohmann::json* pending_item);

// The pipeline's receipt writer: records the run receipt, with the upload record built from
// `measured` when the run was wholly local. Answers as record_receipt_at.
std::size_t record_run_receipt_at(const std::filesystem::path& path, const nlohmann::json& run_receipt,
                                  const MeasuredInputs* measured, const LogSink& write_log = {});

// Under receipts_lock(): how many records are held since a failed write, in this process.
std::size_t held_receipts_at(const std::filesystem::path& path);
// Under receipts_lock(): writes the held records, when there are any, as the next record's write
// would, and logs "receipts: recorded {n} receipts held since a failed write". Answers how many
// are still held: 0 once written (or when none were), all of them when the write failed again,
// which is not logged again.
std::size_t write_held_receipts_at(const std::filesystem::path& path, const LogSink& write_log = {});

// Writes the held records as soon as a write can succeed: armed when a record is held, it tries
// every `interval` on the blocking pool, one try per task, until none is held. Any thread may arm
// it; it is armed once at a time. Held by start-up for the life of the process.
class HeldReceiptsRetry : public std::enable_shared_from_this<HeldReceiptsRetry> {
public:
    static constexpr std::chrono::milliseconds default_interval{10'000};
    HeldReceiptsRetry(std::filesystem::path path, platform::TaskRuntime& tasks, platform::Clock& clock,
                      LogSink write_log, std::chrono::milliseconds interval = default_interval);
    void arm();
    const std::filesystem::path& path() const { return m_path; }

private:
    void schedule();
    std::filesystem::path m_path;
    platform::TaskRuntime& m_tasks;
    platform::Clock& m_clock;
    LogSink m_log;
    std::chrono::milliseconds m_interval;
    std::atomic<bool> m_armed{false};
};

// [{"receipt": value form}] per cast receipt, in order.
nlohmann::json wrap_cast_receipts(const std::vector<ornavel::CastReceipt>& cast_receipts);

// The upload record of a run in which no server segment ran. wall_ms counts from run_start to now.
nlohmann::json build_measured_receipt(const std::string& receipt_id, std::uint64_t created_unix,
                                      const std::string& action_id,
                                      const std::vector<ornavel::CastReceipt>& cast_receipts,
                                      std::chrono::steady_clock::time_point run_start,
                                      std::string_view input);

// The history entry of a receipt the account service handed to the page (receipt_ingest).
nlohmann::json build_ingested_receipt(const std::string& action_id, const std::string& label,
                                      const nlohmann::json& receipt);

// A fresh receipt id (UUID version 4, lower-case hyphenated) and the receipt time: whole Unix
// seconds, 0 when the clock reads before 1970.
std::string new_receipt_id();
std::uint64_t receipt_unix_seconds();

// A copy of the "pending" list (empty when it is missing or not an array) with the held records'
// items after it, under receipts_lock().
std::vector<nlohmann::json> pending_receipts_at(const std::filesystem::path& path);

// The history newest first, held records included (empty when "history" is missing or not an
// array), under receipts_lock(): what receipts_list answers.
nlohmann::json receipts_history_at(const std::filesystem::path& path);

// How many sent items left the pending list, or why none did: the file could not be read, or the
// save failed. Then the file is as it was and every item is still pending.
using PendingRemoval = std::expected<std::size_t, std::string>;

// Under receipts_lock(): removes the sent items from "pending" and saves, with the held records
// laid in first (a sent item may be one of them). An item is matched by equal value, front first,
// once per sent copy, so an item recorded meanwhile is never taken for a sent one even when the list
// was trimmed at its limit during the upload. `while_locked` gets the outcome before the lock is
// released (the upload's log line). A damaged file is kept aside as record_receipt_at does.
PendingRemoval remove_sent_pending_at(const std::filesystem::path& path,
                                      const std::vector<nlohmann::json>& sent,
                                      const std::function<void(const PendingRemoval&)>& while_locked = {},
                                      const LogSink& write_log = {});

}  // namespace korvana
