// The receipts store against real files in a fresh directory.
#include "runtime/receipts_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/permissions.h"
#include "tests/support/uuid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "dev_service.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_task_runtime.h"
#include "platform/fake/temp_dir.h"
#include "platform/files.h"
#include "runtime/pipeline.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The smallest record the tests use: a number under "n", which numbers() reads back, so a list in
// the file can be compared with a list of ints.
json entry(int n) { return json{{"n", n}}; }

// A read that fails for any reason gives "<missing>", not just an absent file, so a comparison
// fails with readable text instead of the test stopping on an empty result.
std::string file_text(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    return text ? *text : std::string("<missing>");
}

// Throws when the file cannot be read, because "<missing>" is not JSON; a test that gets past this
// call has a file that parses.
json file_json(const std::filesystem::path& path) { return json::parse(file_text(path)); }

// Keeps the list's order, so comparing the result checks order as well as content. An entry
// without "n" makes at() throw.
std::vector<int> numbers(const json& list) {
    std::vector<int> out;
    for (const auto& e : list) out.push_back(e.at("n").get<int>());
    return out;
}

// Both ends are included: range(2, 101) holds 100 numbers.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

// The artifact letter, repeated 64 times, tells two casts apart; the output hash is the same for
// each, so it cannot be used for that.
ornavel::CastReceipt cast(std::uint64_t granted, std::uint64_t spent, char artifact) {
    ornavel::CastReceipt r;
    r.artifact = std::string(64, artifact);
    r.glint_granted = granted;
    r.glint_spent = spent;
    r.output_hash = std::string(64, '0');
    return r;
}

// Asked from another thread: the owner may not try a lock it holds.
bool lock_is_held() {
    // A plain bool is enough, since join() makes the thread's write visible before the return
    // reads it. When the probe does get the lock it gives it back at once, leaving the lock as it
    // found it.
    bool held = false;
    std::thread([&] {
        if (receipts_lock().try_lock()) {
            receipts_lock().unlock();
        } else {
            held = true;
        }
    }).join();
    return held;
}

using testing::without_permission_bypass;

// Each test gets its own directory. `path` is initialised from `dir`, so `dir` has to stay
// declared before it.
class ReceiptsStore : public ::testing::Test {
protected:
    platform::TempDir dir;
    std::filesystem::path path = dir / "receipts.json";
    // Puts text in place without going through the store, for damaged or pre-filled files. A
    // failed ASSERT here returns from this helper only; the calling test goes on.
    void write(std::string_view text) { ASSERT_TRUE(platform::write_file_atomic(path, text).has_value()); }
};

// Starts with no file at all. The keys are given out of order ("ts" before "action_id") because
// the JSON object type keeps them sorted, and the exact text compared below depends on that.
TEST_F(ReceiptsStore, first_record_creates_the_file_compact_with_sorted_keys) {
    EXPECT_EQ(load_receipts_from(path), new_receipts_document());
    const json receipt{{"ts", 5}, {"action_id", "a"}};
    const json pending{{"v", 2}, {"action_id", "a"}};
    record_receipt_at(path, receipt, &pending);
    EXPECT_EQ(file_text(path), R"({"history":[{"action_id":"a","ts":5}],"pending":[{"action_id":"a","v":2}]})");
    // A null pending item adds to the history alone; the pending list keeps the one item it had.
    record_receipt_at(path, json{{"ts", 6}}, nullptr);
    EXPECT_EQ(file_text(path),
              R"({"history":[{"action_id":"a","ts":5},{"ts":6}],"pending":[{"action_id":"a","v":2}]})");
}

// The two limits are separate: the history is trimmed at 100 while pending goes on growing to 500,
// and trimming one must not touch the other.
TEST_F(ReceiptsStore, history_keeps_the_newest_hundred_and_pending_the_newest_five_hundred) {
    for (int i = 1; i <= 100; ++i) {
        const json p = entry(i);
        record_receipt_at(path, entry(i), &p);
    }
    EXPECT_EQ(numbers(file_json(path)["history"]), range(1, 100));
    // With no pending item, so pending still holds 1 to 100 when the next step fills it up.
    record_receipt_at(path, entry(101), nullptr);
    EXPECT_EQ(numbers(file_json(path)["history"]), range(2, 101)) << "the 101st drops the oldest";

    // Pending fills to 500 on its own; history stays as it was.
    json doc = file_json(path);
    // Written straight into the document rather than recorded, as 400 more records would also push
    // the history forward. Pending then holds exactly 500.
    for (int i = 101; i <= 500; ++i) doc["pending"].push_back(entry(i));
    write(doc.dump());
    const json p501 = entry(501);
    // Both lists are full, so one call drops one entry from each: pending 1..500 becomes 2..501,
    // and history 2..101 becomes 3..102.
    record_receipt_at(path, entry(102), &p501);
    doc = file_json(path);
    EXPECT_EQ(numbers(doc["pending"]), range(2, 501));
    EXPECT_EQ(numbers(doc["history"]), range(3, 102));
}

// A document of another shape is as damaged as text that is not JSON: writing into it dropped every
// receipt while the write counted as a success (so even the held ones were let go), and the log said
// they were recorded. It is kept aside as it stands and a new document takes the receipts.
TEST_F(ReceiptsStore, documents_of_another_shape_are_kept_aside_and_a_new_one_takes_the_receipts) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> reason;  // none: the file is used as it is, nothing kept aside
        std::string want;
    };
    // What a new document holds after this test's one record, and so the wanted text wherever the
    // old content is set aside or was empty.
    const std::string fresh = R"({"history":[{"r":1}],"pending":[{"p":1}]})";
    // The reason is the text the log gives in parentheses. For the cut-off text the byte is one
    // past the end: {"history": [ is 13 bytes long, so the parser reports byte 14. The last two
    // cases are not damage: unknown top-level keys are carried over, and an empty file counts as a
    // new document, so neither leaves a copy or a log line.
    const Case cases[] = {
        {"a document that is an array", "[ ]", "not a JSON object", fresh},
        {"a number", " 7 ", "not a JSON object", fresh},
        {"history not an array", R"({"history": {"x": 1}, "pending": []})", "\"history\" is not an array", fresh},
        {"pending missing", R"({"history": [{"n": 1}]})", "\"pending\" is missing", fresh},
        {"history missing", R"({"pending": []})", "\"history\" is missing", fresh},
        {"text that is not JSON", "{\"history\": [", "not valid JSON at byte 14", fresh},
        // A receipt older versions took from a page at any depth: writing or listing it recursed
        // once per level.
        {"a receipt nested 100,000 levels deep",
         R"({"history": [)" + std::string(100000, '[') + std::string(100000, ']') + R"(], "pending": []})",
         "nested deeper than 64 levels", fresh},
        {"other top-level keys survive", R"({"zeta": [1, 2], "history": [], "pending": [], "alpha": {"k": "v"}})",
         std::nullopt, R"({"alpha":{"k":"v"},"history":[{"r":1}],"pending":[{"p":1}],"zeta":[1,2]})"},
        {"an empty file is a new document", "", std::nullopt, fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copy the previous case left, so that the files counted below belong to this
        // case alone.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path() != path) std::filesystem::remove(e.path());
        write(c.file);
        std::vector<std::string> logged;
        const json pending{{"p", 1}};
        // The answer 0 means nothing is held: the record reached a file even when the old one had
        // to be moved away first.
        EXPECT_EQ(record_receipt_at(path, json{{"r", 1}}, &pending, [&](std::string_view m) { logged.emplace_back(m); }),
                  0u);
        EXPECT_EQ(file_text(path), c.want);
        // Gathers anything beside receipts.json, whatever its name, so a leftover temporary file
        // would fail the case as well.
        std::vector<std::filesystem::path> kept;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path() != path) kept.push_back(e.path());
        if (!c.reason) {
            EXPECT_TRUE(kept.empty());
            // logged[0] is evaluated only when the check fails, which is when the list has an
            // element; on success the streamed part does not run.
            EXPECT_TRUE(logged.empty()) << logged[0];
            continue;
        }
        // Must be an ASSERT, because kept[0] is read next. It ends the whole test, so the cases
        // after a failing one do not run.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(file_text(kept[0]), c.file) << "kept as it stood";
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], "receipts: receipts.json could not be read (" + *c.reason + "); kept as " +
                                 kept[0].filename().string() + ", starting a new one");
    }
}

// Joins the two recovery paths: a record held in memory after a failed write, then a file that is
// valid JSON of the wrong shape. The held record has to land in the new document, ahead of the one
// being recorded.
TEST_F(ReceiptsStore, a_document_of_another_shape_takes_the_receipts_held_since_a_failed_write) {
    write(R"({"history":[],"pending":[]})");
    std::vector<std::string> logged;
    auto log = [&](std::string_view m) { logged.emplace_back(m); };
    // Mode 0500 leaves the directory readable but lets no file be created in it. The save needs a
    // new file beside the old one, so it fails although receipts.json itself could be written.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    std::size_t held = 0;
    // Root is not stopped by mode bits, so the write that has to fail runs inside this helper.
    testing::without_permission_bypass([&] {
        const json p1{{"n", 1}};
        held = record_receipt_at(path, entry(1), &p1, log);
    });
    // Restored before the results are checked, so a failing check cannot leave the directory
    // read-only.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(held, 1u);
    write("[]");
    // This one call sets "[]" aside, begins a new document, writes held entry 1 and then its own
    // entry 2, and answers 0 as nothing stays held.
    EXPECT_EQ(record_receipt_at(path, entry(2), nullptr, log), 0u);
    const json doc = file_json(path);
    EXPECT_EQ(numbers(doc["history"]), (std::vector<int>{1, 2}));
    EXPECT_EQ(numbers(doc["pending"]), std::vector<int>{1});
    // The three lines in order: the failed write of entry 1, the file kept aside, and the held
    // record written. The last comes after the save, so it is not said for records that are still
    // only in memory.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_TRUE(logged[1].starts_with("receipts: receipts.json could not be read (not a JSON object); kept as "))
        << logged[1];
    EXPECT_EQ(logged[2], "receipts: recorded 1 receipts held since a failed write");
}

// \xC3 opens a two-byte UTF-8 character whose second byte is absent. The JSON library's default
// output throws on such text, which would lose the whole save; here the stray byte becomes U+FFFD,
// the bytes EF BF BD.
TEST_F(ReceiptsStore, text_that_is_not_utf8_is_stored_replaced_rather_than_losing_the_save) {
    record_receipt_at(path, json{{"label", std::string("caf\xC3")}}, nullptr);
    const json doc = file_json(path);
    EXPECT_EQ(doc["history"][0]["label"], "caf\xEF\xBF\xBD");
}

// Follows two records through a failed write: what is logged, what a reader sees meanwhile, and
// the order in which they reach the file. The receipts carry a "receipt_id" because the log lines
// name them by it.
TEST_F(ReceiptsStore, a_failed_write_is_said_and_its_receipts_go_with_the_next_write_that_succeeds) {
    write(R"({"history":[{"n":0}],"pending":[]})");
    std::vector<std::string> logged;
    auto log = [&](std::string_view m) { logged.emplace_back(m); };
    const json r1{{"receipt_id", "r-1"}, {"n", 1}}, p1{{"n", 1}};
    const json r2{{"receipt_id", "r-2"}, {"n", 2}};
    // The folder takes no new file (read-only or full alike): the file stays readable, no save lands.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    // Filled while the directory is still read-only, so the item it finds can only come from
    // memory: the file's own pending list is empty.
    std::vector<int> pending_while_held;
    testing::without_permission_bypass([&] {
        record_receipt_at(path, r1, &p1, log);
        record_receipt_at(path, r2, nullptr, log);
        pending_while_held = numbers(pending_receipts_at(path));
    });
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // Two failures, one line each. The wording differs: r-1 came with a pending upload and its
    // line says so, while r-2 had none.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[0].starts_with("receipts: receipt r-1 and its pending upload not recorded (cannot create a "
                                      "file beside "))
        << logged[0];
    EXPECT_TRUE(logged[0].ends_with("Permission denied); kept in memory until receipts.json can be written"))
        << logged[0];
    EXPECT_TRUE(logged[1].starts_with("receipts: receipt r-2 not recorded (cannot create a file beside ")) << logged[1];
    // The old file is unchanged after both failures; entries 1 and 2 are not in it yet.
    EXPECT_EQ(numbers(file_json(path)["history"]), std::vector<int>{0});
    // Held, they still count: the upload finds the pending one.
    EXPECT_EQ(pending_while_held, std::vector<int>{1});

    // The next write that succeeds carries them, in order, before its own.
    const json r3{{"receipt_id", "r-3"}, {"n", 3}};
    record_receipt_at(path, r3, nullptr, log);
    const json doc = file_json(path);
    EXPECT_EQ(numbers(doc["history"]), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(numbers(doc["pending"]), std::vector<int>{1});
    ASSERT_EQ(logged.size(), 3u);
    // The count is of held records only: r-1 and r-2 make 2, and r-3, written by the same save, is
    // not included.
    EXPECT_EQ(logged[2], "receipts: recorded 2 receipts held since a failed write");
    // Written once: the next write adds only its own.
    record_receipt_at(path, entry(4), nullptr, log);
    EXPECT_EQ(numbers(file_json(path)["history"]), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(logged.size(), 3u);
}

// Held records wait for no further run: a retry writes them once a write can succeed, each try a
// task of its own after the interval, and the retry ends when none is held.
TEST_F(ReceiptsStore, held_receipts_are_written_by_the_retry_once_a_write_succeeds) {
    // Drives HeldReceiptsRetry with a fake task runtime and clock, so the ten-second waits pass
    // without real time and the test decides when a try runs.
    write(R"({"history":[{"n":0}],"pending":[]})");
    std::vector<std::string> logged;
    auto log = [&](std::string_view m) { logged.emplace_back(m); };
    platform::FakeTaskRuntime tasks;
    platform::FakeClock clock;
    // The class derives from enable_shared_from_this, which works only for an object owned by a
    // shared_ptr. It keeps references to `tasks` and `clock`; both are declared before it and so
    // outlive it.
    auto retry = std::make_shared<HeldReceiptsRetry>(path, tasks, clock, log, 10s);
    EXPECT_EQ(write_held_receipts_at(path, log), 0u) << "nothing held: nothing to write";
    EXPECT_EQ(logged.size(), 0u);

    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    testing::without_permission_bypass([&] {
        const json p1{{"n", 1}};
        // The answer counts all records held so far, not just this call's: 1, then 2. These two
        // calls also write the only failure lines expected below.
        EXPECT_EQ(record_receipt_at(path, entry(1), &p1, log), 1u);
        EXPECT_EQ(record_receipt_at(path, entry(2), nullptr, log), 2u);
        retry->arm();
        retry->arm();
        EXPECT_EQ(tasks.pending(), 1u) << "armed once at a time";
        // Still no room: the try fails quietly and the next one is queued after the interval.
        const auto before = clock.now();
        // One queued task is one try: it waits the interval, tries, fails, and queues its
        // successor. The clock has therefore moved by 10 s and there is again exactly one task
        // pending.
        EXPECT_TRUE(tasks.run_one());
        EXPECT_EQ(clock.now() - before, 10s);
        EXPECT_EQ(tasks.pending(), 1u);
        EXPECT_EQ(write_held_receipts_at(path, log), 2u);
    });
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // Two lines for two records, although the write was tried again by the retry and by the direct
    // call; a repeated failure adds nothing to the log.
    ASSERT_EQ(logged.size(), 2u) << "each record's failed write is said once";
    EXPECT_EQ(held_receipts_at(path), 2u);

    // Room again: the next try writes both, in order, and the retry ends.
    EXPECT_EQ(tasks.run_all(), 1);
    // run_all() ran a single task, so the try that succeeded queued no other. The existing entry 0
    // stays in front of the two held ones.
    const json doc = file_json(path);
    EXPECT_EQ(numbers(doc["history"]), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(numbers(doc["pending"]), std::vector<int>{1});
    EXPECT_EQ(held_receipts_at(path), 0u);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[2], "receipts: recorded 2 receipts held since a failed write");
    // Once ended it can be armed again.
    retry->arm();
    // With nothing held, the new task finds no work, writes no log line and queues no successor,
    // hence one task run and still three lines.
    EXPECT_EQ(tasks.run_all(), 1);
    EXPECT_EQ(logged.size(), 3u);
}

// Checks that a removal is also a write that takes the held records along, and that it lays them
// in before it looks for the sent items; the other way round, p1 would not be found.
TEST_F(ReceiptsStore, a_removal_carries_the_held_receipts_and_removes_the_sent_ones_among_them) {
    // A directory in the place of receipts.json can be neither read as a file nor replaced by one,
    // so both records below are held. Unlike the mode changes elsewhere, this needs no permission
    // helper.
    std::filesystem::create_directories(path);
    const json p1{{"n", 1}}, p2{{"n", 2}};
    record_receipt_at(path, entry(1), &p1);
    record_receipt_at(path, entry(2), &p2);
    // Takes the empty directory away, so the next write finds no file and begins a new document.
    std::filesystem::remove(path);
    // The upload sent the first held item; the removal's save writes both runs and keeps the second.
    EXPECT_EQ(remove_sent_pending_at(path, {p1}), 1u);
    // Both history entries are written even though the call was a removal; only the pending item
    // that was sent, p1, is gone.
    const json doc = file_json(path);
    EXPECT_EQ(numbers(doc["history"]), (std::vector<int>{1, 2}));
    EXPECT_EQ(numbers(doc["pending"]), std::vector<int>{2});
}

// Reading and writing treat damage differently: a reader sees an empty document and leaves the
// file as it is, and the first writer moves it aside.
TEST_F(ReceiptsStore, a_damaged_file_is_kept_aside_once_and_a_new_one_started) {
    const std::string damaged = R"({"history":[{"n":1},{"n":2},{"n":)";
    write(damaged);
    std::vector<std::string> logged;
    auto log = [&](std::string_view m) { logged.emplace_back(m); };
    // Readers take it as empty and leave it alone.
    EXPECT_EQ(load_receipts_from(path), new_receipts_document());
    EXPECT_EQ(file_text(path), damaged);

    // The first of these writes sets the damaged text aside and begins a new file; the second
    // finds that file valid and appends. That is why there is one copy and one log line for two
    // records.
    record_receipt_at(path, entry(3), nullptr, log);
    record_receipt_at(path, entry(4), nullptr, log);
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("receipts.json.bad-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(file_text(kept[0]), damaged);
    EXPECT_EQ(numbers(file_json(path)["history"]), (std::vector<int>{3, 4}));
    ASSERT_EQ(logged.size(), 1u);
    // The damaged text is 33 bytes long and stops where a value should come, so the error is
    // reported at byte 34, one past the end.
    EXPECT_EQ(logged[0], "receipts: receipts.json could not be read (not valid JSON at byte 34); kept as " +
                             kept[0].filename().string() + ", starting a new one");

    // A second damaged file gets a copy of its own.
    write("{");
    const json p{{"n", 5}};
    // The removal goes through the same damage handling. There is nothing to match in a new
    // document, so it answers 0, yet it still saves, leaving an empty document in place.
    EXPECT_EQ(remove_sent_pending_at(path, {p}), 0u);
    std::size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        copies += e.path().filename().string().starts_with("receipts.json.bad-");
    // The second copy must get a name of its own: reusing the first name would overwrite the only
    // remains of the earlier file, which the next check compares again.
    EXPECT_EQ(copies, 2u);
    EXPECT_EQ(file_text(kept[0]), damaged);
    EXPECT_EQ(file_text(path), R"({"history":[],"pending":[]})");
}

// The limit applies to the run receipt and to its pending item separately, and a refusal of either
// drops the whole record, so history and pending cannot disagree about a run.
TEST_F(ReceiptsStore, a_receipt_past_the_size_limit_is_refused_and_said) {
    record_receipt_at(path, entry(1), nullptr);
    const std::string before = file_text(path);
    std::vector<std::string> logged;
    auto log = [&](std::string_view m) { logged.emplace_back(m); };
    // A service's receipt of 7 MB inside the run receipt; a cast list past the limit in the pending item.
    const json bloated{{"receipt_id", "r-big"}, {"server_receipts", json::array({std::string(7 << 20, 'x')})}};
    const json fine{{"receipt_id", "r-ok"}};
    // The string alone is as long as the limit. The 14 bytes of {"runtime":""} around it bring the
    // item to 65,550 against the 65,536 allowed, while its receipt `fine` is small.
    const json big_pending{{"runtime", std::string(max_receipt_bytes, 'y')}};
    record_receipt_at(path, bloated, nullptr, log);
    record_receipt_at(path, fine, &big_pending, log);
    // `fine` would have fitted, but it is refused together with its oversized pending item.
    EXPECT_EQ(file_text(path), before) << "neither run reached the file";
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], fmt::format("receipts: receipt r-big refused: it takes {} bytes, more than the {} a receipt "
                                     "may take; not recorded",
                                     receipts_json_text(bloated).size(), max_receipt_bytes));
    EXPECT_TRUE(logged[1].starts_with("receipts: receipt r-ok refused: its pending upload takes ")) << logged[1];
    // Just under the limit is kept.
    json near{{"receipt_id", "r-near"}, {"pad", ""}};
    // Pads to the exact limit: with an empty pad the text takes 32 bytes, so 65,536 - 32 = 65,504
    // letters are added. The limit itself is accepted; one byte more would be refused.
    near["pad"] = std::string(max_receipt_bytes - receipts_json_text(near).size(), 'z');
    ASSERT_EQ(receipts_json_text(near).size(), max_receipt_bytes);
    record_receipt_at(path, near, nullptr, log);
    EXPECT_EQ(file_json(path)["history"].size(), 2u);
}

// A file that cannot be opened may still hold good receipts, so it must not be handled like a
// missing or damaged one. The directory stays writable here, so starting a new document would
// succeed and replace the stored one.
TEST_F(ReceiptsStore, a_file_that_exists_but_cannot_be_read_is_left_alone_and_the_receipt_logged) {
    const std::string stored =
        R"({"history":[{"n":1}],"pending":[{"n":1},{"n":2}]})";
    write(stored);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    std::vector<std::string> logged;
    // Begins as a successful removal of 99, a result the call cannot give here, so the checks
    // below fail if the call never ran.
    PendingRemoval removal = 99u;
    bool read_failed = false;
    without_permission_bypass([&] {
        // Shows first that mode 000 really blocks reading in this process; otherwise the rest of
        // the test would prove nothing.
        auto read = platform::read_file(path);
        read_failed = !read && read.error().code == ErrorCode::denied;
        const json receipt{{"receipt_id", "r-2"}, {"n", 2}};
        const json pending{{"n", 3}};
        record_receipt_at(path, receipt, &pending, [&](std::string_view m) { logged.emplace_back(m); });
        // Called without a log, so its failure comes back only as the returned error, and the one
        // line expected in `logged` is the record's.
        removal = remove_sent_pending_at(path, {json{{"n", 1}}}, nullptr);
    });
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(read_failed) << "the test thread could still read a file of mode 000";
    // The stored history and every pending item stay; only this run's receipt is lost, and said so.
    EXPECT_EQ(file_text(path), stored);
    ASSERT_FALSE(removal.has_value()) << "nothing was removed, and the removal says why";
    EXPECT_TRUE(removal.error().starts_with("cannot open ")) << removal.error();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("receipts: receipt r-2 and its pending upload not recorded (cannot open "))
        << logged[0];
    EXPECT_NE(logged[0].find("Permission denied"), std::string::npos) << logged[0];
    // A missing file still starts a new document, with the receipt held since.
    std::filesystem::remove(path);
    record_receipt_at(path, json{{"n", 4}}, nullptr);
    // The record held since the refused read goes in first, with its pending item, followed by the
    // new entry.
    EXPECT_EQ(file_text(path), R"({"history":[{"n":2,"receipt_id":"r-2"},{"n":4}],"pending":[{"n":3}]})");
}

// The counterpart of the unreadable file: here reading and matching succeed and only the save
// fails. The answer must be the error and not 1, or the caller would take the item as gone while
// the file still lists it.
TEST_F(ReceiptsStore, a_removal_whose_save_fails_removes_nothing_and_says_why) {
    const std::string stored = R"({"history":[],"pending":[{"n":1},{"n":2}]})";
    write(stored);
    // The file stays readable; its directory takes no new file, so the replacement cannot be written.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    PendingRemoval removal = 99u;
    without_permission_bypass([&] { removal = remove_sent_pending_at(path, {entry(1)}); });
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    ASSERT_FALSE(removal.has_value());
    EXPECT_TRUE(removal.error().starts_with("cannot create a file beside ")) << removal.error();
    EXPECT_EQ(file_text(path), stored);
}

TEST_F(ReceiptsStore, concurrent_writers_lose_nothing) {
    // Runs record on the blocking pool while the upload removes what it sent; every load-modify-save
    // holds the one lock, so no writer overwrites another's entry.
    constexpr int writers = 4;
    // 4 writers with 20 records each, plus the one made beforehand, give 81 history entries. That
    // is below the limit of 100, so an absent entry is a lost write and not a trimmed one; raising
    // these numbers past the limit would break the test.
    constexpr int each = 20;
    const json sent = json{{"n", -1}};
    // Recorded before any thread starts, so the removal finds it however the threads are
    // scheduled. The value -1 cannot clash with a writer's numbers.
    record_receipt_at(path, json{{"n", -1}}, &sent);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < each; ++i) {
                // Numbers do not repeat between writers, as i stays below 100: writer 0 has 0..19,
                // writer 1 has 100..119, and so on.
                const json item = entry(w * 100 + i);
                record_receipt_at(path, item, &item);
            }
        });
    }
    threads.emplace_back([&] { remove_sent_pending_at(path, {sent}); });
    for (auto& t : threads) t.join();
    const json doc = file_json(path);
    // Sets, because the order in which the threads get the lock is not fixed.
    std::set<int> history, pending;
    for (const auto& e : doc["history"]) history.insert(e["n"].get<int>());
    for (const auto& e : doc["pending"]) pending.insert(e["n"].get<int>());
    std::set<int> want;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < each; ++i) want.insert(w * 100 + i);
    EXPECT_EQ(pending, want) << "all recorded items, and the sent one gone";
    want.insert(-1);
    EXPECT_EQ(history, want);
    // A set hides duplicates, so the length is compared too: 81 entries, each written once.
    EXPECT_EQ(doc["history"].size(), want.size());
}

TEST_F(ReceiptsStore, removal_takes_only_the_items_that_were_sent) {
    struct Case {
        const char* name;
        std::vector<int> pending_now;  // the list when the upload's answer arrived
        std::vector<int> sent;
        std::vector<int> left;
        std::size_t removed;
    };
    // In the second case item 1 was already dropped by the limit, so two of the three sent items
    // are left to remove. Dropping the first three by count would take 4 as well, which was never
    // uploaded.
    const Case cases[] = {
        {"a run appended meanwhile: it stays", {1, 2, 3, 4}, {1, 2, 3}, {4}, 3},
        {"the list was trimmed at its limit meanwhile: the unsent survive", {2, 3, 4, 5}, {1, 2, 3}, {4, 5}, 2},
        {"nothing left to remove", {}, {1, 2}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = new_receipts_document();
        // One history entry that has to come through the removal unchanged.
        doc["history"].push_back(entry(99));
        for (int n : c.pending_now) doc["pending"].push_back(entry(n));
        write(doc.dump());
        std::vector<json> sent;
        for (int n : c.sent) sent.push_back(entry(n));
        // Set from inside the callback by a probe on another thread, which shows the outcome is
        // reported before the lock is released.
        bool locked_during_callback = false;
        EXPECT_EQ(remove_sent_pending_at(path, sent,
                                         [&](const PendingRemoval&) { locked_during_callback = lock_is_held(); }),
                  c.removed);
        EXPECT_TRUE(locked_during_callback);
        const json after = file_json(path);
        EXPECT_EQ(numbers(after["pending"]), c.left);
        EXPECT_EQ(numbers(after["history"]), std::vector<int>{99});
    }
    write("[]");
    EXPECT_TRUE(pending_receipts_at(path).empty()) << "a document of another shape holds nothing pending";
    EXPECT_EQ(remove_sent_pending_at(path, {entry(1)}), 0u);
    EXPECT_EQ(file_text(path), R"({"history":[],"pending":[]})") << "kept aside and begun anew, as by any writer";
}

TEST(MeasuredReceipt, holds_the_casts_in_order_and_their_sums) {
    // Starting 1.5 s in the past gives a known lower bound for wall_ms without sleeping.
    const auto run_start = std::chrono::steady_clock::now() - 1500ms;
    const std::vector<ornavel::CastReceipt> casts{cast(1000, 120, 'a'), cast(2000, 30, 'b')};
    // The literal is split because "\xA91" would be read as one longer hex escape. The input is 3
    // bytes but 2 characters.
    const json m = build_measured_receipt("rid", 1700000000, "act", casts, run_start, "\xC3\xA9" "1");
    std::set<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.insert(k);
    // Compares the whole set of keys, so a field that is added, dropped or renamed fails here even
    // if no check below reads it.
    EXPECT_EQ(keys, (std::set<std::string>{"action_id", "created_unix", "evidence", "glint_granted", "glint_spent",
                                           "input_chars", "lines", "rates", "receipt_id", "runtime", "settlement",
                                           "total_credits", "v", "wall_ms"}));
    EXPECT_EQ(m["v"], 2);
    EXPECT_EQ(m["receipt_id"], "rid");
    EXPECT_EQ(m["created_unix"], 1700000000);
    EXPECT_EQ(m["action_id"], "act");
    EXPECT_EQ(m["settlement"], "measured");
    EXPECT_EQ(m["evidence"], json::array());
    EXPECT_EQ(m["lines"], json::array());
    EXPECT_EQ(m["total_credits"], 0);
    EXPECT_EQ(m["rates"], json::object());
    // Sums over both casts: 1000 + 2000 granted and 120 + 30 spent.
    EXPECT_EQ(m["glint_granted"], 3000);
    EXPECT_EQ(m["glint_spent"], 150);
    EXPECT_EQ(m["input_chars"], 2) << "characters, not bytes";
    const auto wall = m["wall_ms"].get<std::uint64_t>();
    EXPECT_GE(wall, 1500u);
    // A loose upper bound for slow machines that still catches a wrong unit: 1.5 s in microseconds
    // would be 1,500,000.
    EXPECT_LT(wall, 60'000u);
    ASSERT_EQ(m["runtime"].size(), 2u);
    EXPECT_EQ(m["runtime"][0], json({{"receipt", ornavel::receipt_to_json(casts[0])}}));
    EXPECT_EQ(m["runtime"][1]["receipt"]["artifact"], std::string(64, 'b'));
    EXPECT_EQ(wrap_cast_receipts({}), json::array());

    // A run without casts has sums of 0 and an empty "runtime" array, not null or absent fields.
    const json none = build_measured_receipt("r", 0, "a", {}, std::chrono::steady_clock::now(), "");
    EXPECT_EQ(none["runtime"], json::array());
    EXPECT_EQ(none["glint_spent"], 0);
    EXPECT_EQ(none["input_chars"], 0);
}

TEST(IngestedReceipt, is_a_server_run_whose_settlement_comes_from_the_receipt) {
    struct Case {
        const char* name;
        json receipt;
        const char* settlement;
    };
    // Only a string is taken as the settlement. A number, an absent field and a receipt that is
    // not an object all fall back to "settled", and none of them is an error.
    const Case cases[] = {
        {"string settlement is taken", json{{"settlement", "pending"}, {"credits", 3}}, "pending"},
        {"numeric settlement is not", json{{"settlement", 1}}, "settled"},
        {"no settlement", json{{"credits", 3}}, "settled"},
        {"a receipt that is not an object", json::array({1, 2}), "settled"},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the call, so the entry's time cannot be earlier; an exact comparison would
        // fail when the second changes in between.
        const auto before = receipt_unix_seconds();
        const json r = build_ingested_receipt("act", "Label", c.receipt);
        EXPECT_EQ(r["settlement"], c.settlement);
        EXPECT_EQ(r["action_id"], "act");
        EXPECT_EQ(r["label"], "Label");
        EXPECT_EQ(r["venue"], "server");
        EXPECT_EQ(r["lines"], json::array());
        EXPECT_EQ(r["total_glint"], 0);
        // The receipt is stored whole as the single element of the list, so the array case gives
        // [[1,2]] and is not flattened.
        EXPECT_EQ(r["server_receipts"], json::array({c.receipt}));
        EXPECT_GE(r["ts"].get<std::uint64_t>(), before);
        EXPECT_TRUE(testing::is_uuid_v4(r["receipt_id"].get<std::string>())) << r["receipt_id"];
        ids.insert(r["receipt_id"].get<std::string>());
        // The nine fields are the ones checked above, so the entry has no others.
        EXPECT_EQ(r.size(), 9u);
    }
    EXPECT_EQ(ids.size(), 4u);
}

// The pipeline's receipt hook wired to the store, with real runs: server segments against the dev
// service and client steps through a stand-in local step runner.
class RunReceipts : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running. The address is asked for
        // after the start, once the service is up.
        ASSERT_GT(service.start(0), 0);
        env.backend_url = service.base_url();
        // The same key the service member is built with; the two have to change together.
        env.api_key = "test-client-key";
        env.device_id = "5c1e0f7a-0000-4000-8000-000000000001";
        env.run_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        // Keeps the "done" events alone. value() supplies an empty string when a payload has no
        // "ev", so other events are ignored rather than throwing.
        env.emit_event = [this](const json& payload) {
            if (payload.value("ev", "") == "done") done.push_back(payload);
        };
        // Passes `measured` on as the pipeline gives it; whether a pending item appears depends on
        // it being non-null.
        env.record_receipt = [this](const json& receipt, const MeasuredInputs* measured) {
            record_run_receipt_at(path, receipt, measured);
        };
        // Adds one "!" per client step and reports no cast receipts, which is why "runtime" is
        // empty in the local run's upload record.
        env.run_local_step = [](const LocalStepCall& call) -> std::expected<std::string, PipelineError> {
            return call.current_text + "!";
        };
        env.segment_timeout = 10s;
    }
    void TearDown() override { service.stop(); }

    // Runs on the calling thread, so the file and `done` can be checked as soon as it returns. A
    // run that cannot be prepared fails the test here with the reason, though the caller still
    // goes on.
    void run(std::string action, json steps, std::string input) {
        RunArgs a;
        a.run_id = "run-1";
        a.action_id = std::move(action);
        a.steps = std::move(steps);
        a.input = std::move(input);
        auto prepared = prepare_run(env, std::move(a));
        ASSERT_TRUE(prepared) << prepared.error();
        run_pipeline_blocking(env, *prepared);
    }

    devservice::DevService service{"test-client-key"};
    platform::TempDir dir;
    std::filesystem::path path = dir / "receipts.json";
    PipelineEnv env;
    std::vector<json> done;
};

// The history entry and the upload record describe one run and must agree on id and time; the id
// is also the one the page was told in the "done" event.
TEST_F(RunReceipts, a_wholly_local_run_leaves_history_and_a_pending_item_sharing_id_and_time) {
    run("local-act", json::parse(R"([{"venue":"client"},{"venue":"client"}])"), "h\xC3\xA9");
    ASSERT_EQ(done.size(), 1u);
    const json doc = file_json(path);
    ASSERT_EQ(doc["history"].size(), 1u);
    ASSERT_EQ(doc["pending"].size(), 1u);
    const json& r = doc["history"][0];
    const json& p = doc["pending"][0];
    EXPECT_EQ(r["receipt_id"], done[0]["receiptId"]);
    EXPECT_EQ(r["venue"], "client");
    EXPECT_EQ(r["settlement"], "measured");
    // run() sets no label, and the entry shows the action id in its place.
    EXPECT_EQ(r["label"], "local-act");
    EXPECT_EQ(p["receipt_id"], r["receipt_id"]);
    EXPECT_EQ(p["created_unix"], r["ts"]);
    EXPECT_EQ(p["action_id"], "local-act");
    // Counts the original input "hé", 2 characters in 3 bytes, and not the text after the two
    // steps, which would be 4 characters long.
    EXPECT_EQ(p["input_chars"], 2);
    EXPECT_EQ(p["runtime"], json::array());
}

// A single server segment is enough: the second run also has a client step, is marked "mixed", and
// still leaves no upload record.
TEST_F(RunReceipts, a_run_with_a_server_segment_is_settled_and_leaves_nothing_pending) {
    run("uppercase", json::parse(R"([{"venue":"server"}])"), "ab");
    run("uppercase", json::parse(R"([{"venue":"client"},{"venue":"server"}])"), "cd");
    ASSERT_EQ(done.size(), 2u);
    const json doc = file_json(path);
    EXPECT_EQ(doc["pending"], json::array());
    ASSERT_EQ(doc["history"].size(), 2u);
    const json& server = doc["history"][0];
    EXPECT_EQ(server["venue"], "server");
    EXPECT_EQ(server["settlement"], "settled");
    EXPECT_EQ(server["lines"], json::array());
    EXPECT_EQ(server["total_glint"], 0);
    // What the service returned for the run is kept as it came, as one element per server segment.
    EXPECT_EQ(server["server_receipts"], json::parse(R"([{"action_id":"uppercase","credits":0}])"));
    EXPECT_EQ(doc["history"][1]["venue"], "mixed");
    EXPECT_EQ(doc["history"][1]["settlement"], "settled");
}

// The file does not exist at all afterwards. Any call to the store's writer would have created
// one, so its absence shows that the receipt hook did not run.
TEST_F(RunReceipts, a_failed_run_records_nothing) {
    run("no-such-action", json::parse(R"([{"venue":"server"}])"), "x");
    EXPECT_TRUE(done.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace korvana
