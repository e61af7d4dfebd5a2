#include "runtime/receipts_store.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/base/json_bounds.h"
#include "core/base/log.h"
#include "core/base/uuid.h"
#include "net/utf8.h"
#include "platform/files.h"
#include "runtime/pipeline.h"

namespace korvana {
namespace {

using nlohmann::json;

// Appends to the array `key` of a receipts document, dropping the oldest entries past `limit`.
void append_bounded(json& doc, const char* key, const json& value, std::size_t limit) {
    json& list = doc[key];
    list.push_back(value);
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

constexpr std::size_t max_stored_depth = 64;

// Why a parsed value is no receipts document, or none.
std::optional<std::string> shape_fault(const json& doc) {
    if (!doc.is_object()) return std::string{"not a JSON object"};
    for (const char* key : {"history", "pending"}) {
        auto it = doc.find(key);
        if (it == doc.end()) return fmt::format("\"{}\" is missing", key);
        if (!it->is_array()) return fmt::format("\"{}\" is not an array", key);
    }
    // Writing or listing a value recurses once per level of it. No receipt this program stores is
    // nested nearly this deep; older versions stored what a page sent at any depth.
    return json_out_of_bounds(doc, {max_stored_depth, std::numeric_limits<std::size_t>::max()});
}

// The stored text as a document, or why it is none: not JSON (a byte position, never the content),
// or JSON of another shape, which is as damaged: writing into it would drop every record. Only
// blanks, or nothing, is a new document: there is nothing in it to keep.
std::expected<json, std::string> parse_stored(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return new_receipts_document();
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        return std::unexpected(fmt::format("not valid JSON at byte {}", e.byte));
    }
    if (auto fault = shape_fault(doc)) return std::unexpected(std::move(*fault));
    return doc;
}

// What a failed write leaves to be written later in this run of the program, per store, oldest
// first: a run receipt and, for a wholly local run, its pending item. Under receipts_lock().
struct HeldRecord {
    json run_receipt;
    std::optional<json> pending;
};

std::vector<HeldRecord>& held_records(const std::filesystem::path& path) {
    static auto* held = new std::map<std::filesystem::path, std::vector<HeldRecord>>();  // never destroyed
    return (*held)[path];
}

void lay_in_held(json& doc, const std::vector<HeldRecord>& held) {
    for (const auto& r : held) {
        append_bounded(doc, "history", r.run_receipt, max_history_receipts);
        if (r.pending) append_bounded(doc, "pending", *r.pending, max_pending_receipts);
    }
}

// The file for a writer: a damaged one is kept aside (and said) and a new document starts; a file
// that cannot be read, or kept aside, is an error and stays as it is.
std::expected<json, std::string> read_for_write(const std::filesystem::path& path, const LogSink& write_log) {
    auto text = platform::read_file(path);
    if (!text) {
        if (text.error().code == ErrorCode::not_found) return new_receipts_document();
        return std::unexpected(std::move(text).error().message);
    }
    auto doc = parse_stored(*text);
    if (doc) return doc;
    const std::string name = path.filename().string();
    auto kept = platform::keep_damaged_aside(path);
    if (!kept)
        return std::unexpected(fmt::format("{} could not be read ({}) nor kept aside ({})", name, doc.error(),
                                           kept.error().message));
    if (write_log)
        write_log(fmt::format("receipts: {} could not be read ({}); kept as {}, starting a new one", name, doc.error(),
                              kept->filename().string()));
    return new_receipts_document();
}

// Writes the document with the held records laid in before anything of this call; they are no
// longer held once it is written.
Result<void> save_with_held(const std::filesystem::path& path, json doc, std::vector<HeldRecord>& held) {
    lay_in_held(doc, held);
    auto saved = platform::write_file_atomic(path, receipts_json_text(doc));
    if (saved) held.clear();
    return saved;
}

// Why a record is too large to store, or none.
std::optional<std::string> refusal(const json& run_receipt, const json* pending_item) {
    if (auto n = receipts_json_text(run_receipt).size(); n > max_receipt_bytes)
        return fmt::format("it takes {} bytes", n);
    if (pending_item != nullptr)
        if (auto n = receipts_json_text(*pending_item).size(); n > max_receipt_bytes)
            return fmt::format("its pending upload takes {} bytes", n);
    return std::nullopt;
}

}  // namespace

std::mutex& receipts_lock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path receipts_path(const RuntimeContext& ctx) { return ctx.data_dir / "receipts.json"; }

json new_receipts_document() {
    return json{{"history", json::array()}, {"pending", json::array()}};
}

std::expected<json, std::string> read_receipts_from(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) {
        // Only a file that is not there starts afresh; one we could not read still holds the history.
        if (text.error().code == ErrorCode::not_found) return new_receipts_document();
        return std::unexpected(std::move(text).error().message);
    }
    auto doc = parse_stored(*text);
    return doc ? std::move(*doc) : new_receipts_document();
}

json load_receipts_from(const std::filesystem::path& path) {
    auto doc = read_receipts_from(path);
    return doc ? std::move(*doc) : new_receipts_document();
}

json load_receipts(const RuntimeContext& ctx) { return load_receipts_from(receipts_path(ctx)); }

std::string receipts_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::size_t record_receipt_at(const std::filesystem::path& path, const json& run_receipt, const json* pending_item,
                              const LogSink& write_log) {
    // A run's outcome never depends on its receipt: whatever goes wrong here costs only the receipt.
    try {
        auto say = [&](const std::string& message) {
            if (write_log) write_log(message);
        };
        const auto id = run_receipt.is_object() ? run_receipt.value("receipt_id", std::string{}) : std::string{};
        if (auto why = refusal(run_receipt, pending_item)) {
            say(fmt::format("receipts: receipt {} refused: {}, more than the {} a receipt may take; not recorded", id,
                            *why, max_receipt_bytes));
            return held_receipts_at(path);
        }
        std::lock_guard lock{receipts_lock()};
        auto& held = held_records(path);
        const std::size_t held_before = held.size();
        held.push_back({run_receipt, pending_item ? std::optional<json>{*pending_item} : std::nullopt});
        if (held.size() > max_history_receipts) held.erase(held.begin());
        auto not_recorded = [&](const std::string& why) {
            say(fmt::format("receipts: receipt {}{} not recorded ({}); kept in memory until {} can be written", id,
                            pending_item ? " and its pending upload" : "", why, path.filename().string()));
            return held.size();
        };
        auto doc = read_for_write(path, write_log);
        if (!doc) return not_recorded(doc.error());
        if (auto saved = save_with_held(path, std::move(*doc), held); !saved) return not_recorded(saved.error().message);
        if (held_before > 0) say(fmt::format("receipts: recorded {} receipts held since a failed write", held_before));
        return 0;
    } catch (...) {
    }
    return held_receipts_at(path);
}

std::size_t record_receipt(const RuntimeContext& ctx, const json& run_receipt, const json* pending_item) {
    const std::size_t held = record_receipt_at(receipts_path(ctx), run_receipt, pending_item,
                                               [ring = ctx.log_ring](std::string_view message) { write_log(ring, message); });
    if (held > 0 && ctx.receipts_held) ctx.receipts_held();
    return held;
}

std::size_t record_run_receipt_at(const std::filesystem::path& path, const json& run_receipt,
                                  const MeasuredInputs* measured, const LogSink& write_log) {
    if (measured == nullptr) return record_receipt_at(path, run_receipt, nullptr, write_log);
    const json item = build_measured_receipt(measured->receipt_id, measured->ts, measured->action_id,
                                             measured->cast_receipts, measured->run_start, measured->input);
    return record_receipt_at(path, run_receipt, &item, write_log);
}

std::size_t held_receipts_at(const std::filesystem::path& path) {
    std::lock_guard lock{receipts_lock()};
    return held_records(path).size();
}

std::size_t write_held_receipts_at(const std::filesystem::path& path, const LogSink& write_log) {
    try {
        std::lock_guard lock{receipts_lock()};
        auto& held = held_records(path);
        const std::size_t count = held.size();
        if (count == 0) return 0;
        auto doc = read_for_write(path, write_log);
        if (!doc || !save_with_held(path, std::move(*doc), held)) return held.size();
        if (write_log) write_log(fmt::format("receipts: recorded {} receipts held since a failed write", count));
        return 0;
    } catch (...) {
    }
    return held_receipts_at(path);
}

HeldReceiptsRetry::HeldReceiptsRetry(std::filesystem::path path, platform::TaskRuntime& tasks, platform::Clock& clock,
                                     LogSink write_log, std::chrono::milliseconds interval)
    : m_path{std::move(path)}, m_tasks{tasks}, m_clock{clock}, m_log{std::move(write_log)}, m_interval{interval} {}

void HeldReceiptsRetry::arm() {
    if (m_armed.exchange(true)) return;
    schedule();
}

void HeldReceiptsRetry::schedule() {
    // Each try is a task of its own: a full disk holds no pool thread for long, and an attempt
    // that meets the records written meanwhile (by a run's write) ends the retry.
    m_tasks.spawn_blocking([self = shared_from_this()] {
        self->m_clock.sleep_for(self->m_interval);
        if (write_held_receipts_at(self->m_path, self->m_log) > 0) return self->schedule();
        self->m_armed = false;
        // A record held between the write and the flag's release would find the retry still armed.
        if (held_receipts_at(self->m_path) > 0) self->arm();
    });
}

json wrap_cast_receipts(const std::vector<ornavel::CastReceipt>& cast_receipts) {
    json out = json::array();
    for (const auto& r : cast_receipts) out.push_back(json{{"receipt", ornavel::receipt_to_json(r)}});
    return out;
}

json build_measured_receipt(const std::string& receipt_id, std::uint64_t created_unix, const std::string& action_id,
                            const std::vector<ornavel::CastReceipt>& cast_receipts,
                            std::chrono::steady_clock::time_point run_start, std::string_view input) {
    // Each cast keeps within its own budget, but the run's sum may pass the u64 range; saturate.
    auto add = [](std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; };
    std::uint64_t granted = 0;
    std::uint64_t spent = 0;
    for (const auto& r : cast_receipts) {
        granted = add(granted, r.glint_granted);
        spent = add(spent, r.glint_spent);
    }
    const auto elapsed = std::chrono::steady_clock::now() - run_start;
    const auto wall_ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return json{
        {"v", 2},
        {"receipt_id", receipt_id},
        {"created_unix", created_unix},
        {"action_id", action_id},
        {"settlement", "measured"},
        {"evidence", json::array()},
        {"runtime", wrap_cast_receipts(cast_receipts)},
        {"lines", json::array()},
        {"total_credits", 0},
        {"rates", json::object()},
        {"glint_granted", granted},
        {"glint_spent", spent},
        {"wall_ms", static_cast<std::uint64_t>(wall_ms)},
        {"input_chars", net::count_scalars(input)},
    };
}

json build_ingested_receipt(const std::string& action_id, const std::string& label, const json& receipt) {
    std::string settlement = "settled";
    if (receipt.is_object()) {
        if (auto it = receipt.find("settlement"); it != receipt.end() && it->is_string()) {
            settlement = it->get<std::string>();
        }
    }
    return json{
        {"receipt_id", new_receipt_id()},
        {"ts", receipt_unix_seconds()},
        {"action_id", action_id},
        {"label", label},
        {"venue", "server"},
        {"settlement", settlement},
        {"lines", json::array()},
        {"total_glint", 0},
        {"server_receipts", json::array({receipt})},
    };
}

std::string new_receipt_id() { return new_uuid_v4(); }

std::uint64_t receipt_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::vector<json> pending_receipts_at(const std::filesystem::path& path) {
    json doc;
    {
        std::lock_guard lock{receipts_lock()};
        doc = load_receipts_from(path);
        lay_in_held(doc, held_records(path));
    }
    std::vector<json> out;
    json& pending = doc["pending"];
    out.reserve(pending.size());
    for (auto& item : pending) out.push_back(std::move(item));
    return out;
}

json receipts_history_at(const std::filesystem::path& path) {
    json history;
    {
        std::lock_guard lock{receipts_lock()};
        json doc = load_receipts_from(path);
        lay_in_held(doc, held_records(path));
        history = std::move(doc["history"]);
    }
    std::reverse(history.begin(), history.end());
    return history;
}

PendingRemoval remove_sent_pending_at(const std::filesystem::path& path, const std::vector<json>& sent,
                                      const std::function<void(const PendingRemoval&)>& while_locked,
                                      const LogSink& write_log) {
    std::lock_guard lock{receipts_lock()};
    auto removal = [&]() -> PendingRemoval {
        auto read = read_for_write(path, write_log);
        // Unreadable: the sent items stay pending (sent again later) rather than the file being replaced.
        if (!read) return std::unexpected(std::move(read).error());
        json& doc = *read;
        // Held records first: a sent item may be one of them.
        auto& held = held_records(path);
        lay_in_held(doc, held);
        std::size_t removed = 0;
        json& pending = doc["pending"];
        for (const auto& item : sent) {
            auto match = std::find(pending.begin(), pending.end(), item);
            if (match == pending.end()) continue;
            pending.erase(match);
            ++removed;
        }
        // A save that failed left the old file, sent items and all, in place, and the held ones held.
        if (auto saved = platform::write_file_atomic(path, receipts_json_text(doc)); !saved) {
            return std::unexpected(std::move(saved).error().message);
        }
        held.clear();
        return removed;
    }();
    if (while_locked) while_locked(removal);
    return removal;
}

}  // namespace korvana
