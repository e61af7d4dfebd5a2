// The run's token path to the page: one event on its way at a time, the rest joined into the next.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "net/utf8.h"
#include "runtime/token_coalescer.h"

namespace korvana {
namespace {

using nlohmann::json;

// A page that takes each event only when the test (or its main-loop thread) says so.
class SlowPage {
public:
    // The callable keeps a pointer to this page, so the page must outlive its use. It stores taken
    // and does not call it: the coalescer holds its own mutex during the send, and taken locks
    // that same mutex.
    PacedEmit sink() {
        return [this](const json& payload, std::function<void()> taken) {
            std::lock_guard lock{m_mutex};
            m_events.push_back(payload);
            m_untaken.push_back(std::move(taken));
            // Measured right after the new event is added, so a moment with two events on their
            // way is remembered even if one is taken at once.
            m_most_on_way = std::max(m_most_on_way, m_untaken.size());
        };
    }
    // Takes the oldest event on its way; false when none is.
    bool take() {
        std::function<void()> taken;
        {
            std::lock_guard lock{m_mutex};
            if (m_untaken.empty()) return false;
            taken = std::move(m_untaken.front());
            m_untaken.pop_front();
        }
        // Called after m_mutex is released, because taken may send the next event, which comes
        // back into sink on this thread and locks m_mutex again. It also keeps the lock order: a
        // push locks the coalescer first and the page second.
        taken();
        return true;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock{m_mutex};
        std::vector<std::string> out;
        for (const auto& e : m_events) out.push_back(e.at("t").get<std::string>());
        return out;
    }
    std::string joined() const {
        std::string out;
        // Takes no lock here, since texts() does so itself and the mutex is not recursive.
        for (const auto& t : texts()) out += t;
        return out;
    }
    std::vector<json> events() const {
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    std::size_t most_on_way() const {
        std::lock_guard lock{m_mutex};
        return m_most_on_way;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<json> m_events;
    std::deque<std::function<void()>> m_untaken;
    std::size_t m_most_on_way = 0;
};

// The member order matters: tokens is built from page and generation, so both must be declared
// before it. The counter starts at 7, the number given to the coalescer, so the run is current
// until a test adds 1.
struct PacedRun {
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(7);
    SlowPage page;
    TokenCoalescer tokens{page.sink(), "p3", generation, 7};
};

TEST(TokenCoalescer, WhatComesWhileAnEventIsOnItsWayGoesJoinedWithTheNext) {
    enum Op { push, take };
    struct Case {
        const char* name;
        std::vector<std::pair<Op, std::string>> ops;
        std::vector<std::string> events;
    };
    // In the row with three takes, "1" goes out at once and "2" is held; the first take sends "2",
    // then "3" and "4" are joined and leave as "34" with the second take, and the third finds
    // nothing held.
    const std::vector<Case> cases = {
        {"an idle run sends at once", {{push, "a"}, {take, ""}, {push, "b"}}, {"a", "b"}},
        {"a burst behind one event is one event",
         {{push, "a"}, {push, "b"}, {push, "c"}, {push, "d"}, {take, ""}},
         {"a", "bcd"}},
        {"nothing more until the page takes it", {{push, "a"}, {push, "b"}, {push, "c"}}, {"a"}},
        {"a take with nothing held sends nothing", {{push, "a"}, {take, ""}, {take, ""}}, {"a"}},
        {"each take sends what came meanwhile",
         {{push, "1"}, {push, "2"}, {take, ""}, {push, "3"}, {push, "4"}, {take, ""}, {take, ""}},
         {"1", "2", "34"}},
        {"an empty first piece is still an event (it ends the waiting line)", {{push, ""}}, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacedRun run;
        for (const auto& [op, text] : c.ops) {
            if (op == push) run.tokens.push(text);
            else run.page.take();
        }
        EXPECT_EQ(run.page.texts(), c.events);
        // Holds for these cases because none of them flushes; flush and finish may put several
        // events on their way.
        EXPECT_LE(run.page.most_on_way(), 1u);
        for (const auto& e : run.page.events()) {
            EXPECT_EQ(e.at("ev"), "token");
            EXPECT_EQ(e.at("runId"), "p3");
        }
    }
}

TEST(TokenCoalescer, FlushSendsAllThatIsHeldInBoundedPiecesCutBetweenCharacters) {
    PacedRun run;
    run.tokens.push("start ");
    // Two and a half event sizes of three-byte characters: no cut may fall inside one.
    std::string held;
    while (held.size() < max_token_event_bytes * 5 / 2) held += "\xE2\x82\xAC";  // €
    // "start " has not been taken yet, so this whole text is held until the flush.
    run.tokens.push(held);
    run.tokens.flush();
    const auto texts = run.page.texts();
    // The limit is 1048576 bytes, one more than a multiple of three, so a full piece backs off to
    // 1048575. The held 2621442 bytes make two such pieces and a rest of 524292, which with "start
    // " gives four events.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "start ");
    for (std::size_t i = 1; i < texts.size(); ++i) {
        EXPECT_LE(texts[i].size(), max_token_event_bytes);
        EXPECT_EQ(net::valid_utf8_prefix(texts[i]), texts[i].size()) << "piece " << i << " is cut inside a character";
    }
    EXPECT_EQ(run.page.joined(), "start " + held);
    // What the page takes afterwards sends nothing more.
    while (run.page.take()) {}
    EXPECT_EQ(run.page.texts().size(), 4u);
}

TEST(TokenCoalescer, DroppedOrSupersededTextNeverReachesThePage) {
    {
        SCOPED_TRACE("dropped before the done event");
        PacedRun run;
        run.tokens.push("a");
        run.tokens.push("b");
        // "a" was sent by the first push and cannot be called back; "b" is held and is what the
        // drop discards. The take that follows must find nothing to send.
        run.tokens.drop();
        while (run.page.take()) {}
        EXPECT_EQ(run.page.texts(), std::vector<std::string>{"a"});
    }
    {
        SCOPED_TRACE("the run is cancelled while a piece is held");
        PacedRun run;
        run.tokens.push("a");
        run.tokens.push("b");
        // The counter is now 8 while the run still carries 7. The first take clears the held "b",
        // and the later push and flush see the same mismatch and send nothing.
        run.generation->fetch_add(1);
        while (run.page.take()) {}
        run.tokens.push("c");
        run.tokens.flush();
        EXPECT_EQ(run.page.texts(), std::vector<std::string>{"a"});
    }
}

// The run's end: an answer that goes on from what streamed arrives as tokens (the done event then
// needs no text); any other answer, or a superseded run, leaves the text to the done event.
TEST(TokenCoalescer, FinishSendsTheRestOfAnAnswerThatGoesOnFromTheStream) {
    struct Case {
        const char* name;
        std::vector<std::string> pushed;
        std::string answer;
        bool superseded;
        bool sent_as_tokens;
        std::vector<std::string> events;
    };
    // With "a" and "b" pushed and the answer "abcd", "a" is sent and "b" is held; finish adds "cd"
    // and sends "bcd". For "aX" the streamed "ab" is no prefix, so the held "b" is dropped and
    // finish returns false.
    const std::vector<Case> cases = {
        {"nothing streamed: the whole answer goes as tokens", {}, "all of it", false, true, {"all of it"}},
        {"the answer is what streamed, held part included", {"a", "b", "c"}, "abc", false, true, {"a", "bc"}},
        {"the answer goes on past the stream", {"a", "b"}, "abcd", false, true, {"a", "bcd"}},
        {"an answer that is not what streamed drops what is held", {"a", "b"}, "aX", false, false, {"a"}},
        {"a shorter answer than the stream is not its continuation", {"ab"}, "a", false, false, {"ab"}},
        {"a superseded run sends nothing more", {"a", "b"}, "ab", true, false, {"a"}},
        {"an empty answer with nothing streamed sends nothing", {}, "", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacedRun run;
        for (const auto& piece : c.pushed) run.tokens.push(piece);
        // Done after the pushes, so the pieces were accepted as a current run's and only finish
        // meets the changed counter.
        if (c.superseded) run.generation->fetch_add(1);
        EXPECT_EQ(run.tokens.finish(c.answer), c.sent_as_tokens);
        // Takes what is on its way so that an event wrongly sent late would show up in the
        // comparison.
        while (run.page.take()) {}
        EXPECT_EQ(run.page.texts(), c.events);
    }
    // A long answer goes in bounded pieces.
    PacedRun run;
    run.tokens.push("x");
    const std::string answer = "x" + std::string(max_token_event_bytes * 2, 'y');
    EXPECT_TRUE(run.tokens.finish(answer));
    const auto texts = run.page.texts();
    // "x" went out with the push; the remaining 2097152 bytes are exactly two full pieces, as
    // one-byte characters need no backing off.
    EXPECT_EQ(texts.size(), 3u);
    for (const auto& t : texts) EXPECT_LE(t.size(), max_token_event_bytes);
    EXPECT_EQ(run.page.joined(), answer);
}

// The run's thread streams while a main loop that answers late takes the events on another thread.
TEST(TokenCoalescer, AProducerAndALateMainLoopKeepOneEventOnItsWayAndEveryCharacterInOrder) {
    PacedRun run;
    std::atomic<bool> producing{true};
    std::thread main_loop([&] {
        // The fixed seed repeats the same series of pauses, from 0 to 199 microseconds, though the
        // threads can still interleave differently from run to run.
        std::minstd_rand random(46);
        for (;;) {
            const bool took = run.page.take();
            // An empty page is not the end while the producer runs, since the next push may send
            // again. The loop may leave with events untaken; the page recorded their text when
            // they were sent.
            if (!took && !producing.load()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        }
    });
    std::string expected;
    for (int i = 0; i < 50'000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        expected += piece;
        run.tokens.push(piece);
    }
    // Read before the flush, which does not wait for the page and may put a second event on its
    // way.
    EXPECT_LE(run.page.most_on_way(), 1u);
    // Sends what is still held without needing another take, so the text is complete even if the
    // other thread stops early.
    run.tokens.flush();
    producing = false;
    main_loop.join();
    EXPECT_EQ(run.page.joined(), expected);
}

TEST(TokenCoalescer, CutsFallBetweenCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::size_t cut;
    };
    // In the third row, limit 3 falls on the second byte of the three-byte character, so the cut
    // moves back to 2. In the last, backing off from 2 reaches 0, so the whole four-byte character
    // is taken; a cut of 0 would let the flush loop run without end. The literal before "c" is
    // split because c is a hex digit and would join the \xAC escape.
    const std::vector<Case> cases = {
        {"a text that fits is whole", "abc", 3, 3},
        {"ASCII is cut at the limit", "abcdef", 4, 4},
        {"a limit inside a character backs off to its start", "ab\xE2\x82\xAC", 3, 2},
        {"a limit right after a character keeps it", "ab\xE2\x82\xAC" "c", 5, 5},
        {"a first character longer than the limit is taken whole", "\xF0\x9F\x98\x80z", 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_cut(c.text, c.limit), c.cut);
    }
}

}  // namespace
}  // namespace korvana
