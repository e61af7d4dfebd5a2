// The dev account service under the mistakes a developer or a test makes: a port in use, a bad
// --port, a long run's request log, control requests without a body or with a wrong script.
#include "dev_service.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/loopback.h"

namespace korvana::devservice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The client key given to each DevService built in this process; a request that should pass as the
// application sends it in x-api-key.
constexpr const char* key = "dev-test-key";

// Owns one run of the service program and the read end of its output pipe. The destructor ends and
// reaps the process, so a test that stops at a failed ASSERT leaves nothing running. It is handed
// around by unique_ptr because a copy would signal the same pid and close the same descriptor
// twice.
struct Child {
    pid_t pid = -1;
    int out = -1;  // standard output and error, merged
    ~Child() {
        // The pid is -1 when the pipe or the fork failed and after wait() has reaped the child.
        // The check matters because kill() with -1 addresses every process the user may signal,
        // not one child.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Reads what the child wrote until `needle` shows up, it closes its output, or the deadline.
    std::string read_until(const std::string& needle, std::chrono::milliseconds limit = 30s) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        // The search covers the whole collected text, so a needle split over two reads is found,
        // and one already read by an earlier call ends the loop without touching the pipe.
        while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline again while the child
            // is silent. A read without this poll would block for as long as the child neither
            // writes nor exits.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out, buf, sizeof buf);
            // A read of 0 means that no process holds the write end any more, normally because the
            // child has exited. Nothing further can arrive, so there is no point in waiting for
            // the limit.
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        // The result is everything collected so far, whether or not the needle came, so the caller
        // has to search it again to tell a match from a timeout.
        return text;
    }
    // Returns the exit status, or none when the child is still running at the limit. In the none
    // case pid is kept, so the destructor still ends the process. A comparison such as
    // EXPECT_EQ(wait(), 1) then fails instead of hanging the test.
    std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG makes waitpid return 0 at once while the child runs, which leads to the
            // short sleep and another try.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Once reaped, the number may be given to an unrelated process, so it is forgotten
                // here to keep the destructor from signalling it.
                pid = -1;
                // A death by signal is reported the way shells do it: SIGTERM, number 15, gives
                // 128 + 15 = 143, which cannot be mistaken for the statuses 1 and 2 the tests
                // expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // Output gathered over the calls to read_until. It is never cleared, so failure messages can
    // print the complete output.
    std::string text;
};

// Starts the service program with these arguments and returns without waiting for it to be ready;
// callers use read_until or wait for that. The strings are taken by value because argv points into
// their buffers, which must be writable and stay alive up to execv. If the pipe cannot be made,
// the result has pid -1 and out -1.
std::unique_ptr<Child> spawn(std::vector<std::string> args) {
    auto c = std::make_unique<Child>();
    int fds[2];
    // O_CLOEXEC closes both original pipe ends at exec, so a later child does not inherit the pipe
    // of an earlier one. The copies that dup2 makes on descriptors 1 and 2 do not carry the flag
    // and stay open in the new program.
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    c->pid = ::fork();
    if (c->pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // By convention the first entry is the program itself, so the caller's arguments start at
        // index 1. The cast is needed only because execv takes pointers to non-const characters.
        std::vector<char*> argv{const_cast<char*>(KORVANA_DEVSERVICE_EXE)};
        for (auto& a : args) argv.push_back(a.data());
        // execv finds the end of the list by this null pointer, as it is given no count.
        argv.push_back(nullptr);
        ::execv(KORVANA_DEVSERVICE_EXE, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has given up its own write end by now. If it kept that open, the pipe would never
    // report its end after the child exits, and read_until would run to its limit.
    c->out = fds[0];
    return c;
}

// Finds a port number by listening on one and closing that listener again. Tests need it where the
// port has to be known before the program is started with --port.
int free_port() {
    auto l = testing::listen_on();
    const int port = l.port;
    ::close(l.fd);
    return port;
}

TEST(dev_service, a_port_in_use_is_an_error_not_a_shared_port) {
    // In process: the second bind on a port that is listening fails.
    DevService first{key};
    // Port 0 asks for a free port, and a result above 0 also rules out the -1 of a failed start.
    // Without this check the second start could fail for a reason other than the port being taken.
    ASSERT_GT(first.start(0), 0);
    DevService second{key};
    EXPECT_EQ(second.start(first.port()), -1);

    // The program: the second one exits 1 and says why; the first keeps serving.
    const int port = free_port();
    auto a = spawn({"--port", std::to_string(port)});
    // Waiting for the announcement fixes the order: the second program is launched only after the
    // first one holds the port. Started together, either of them could win it.
    ASSERT_NE(a->read_until("listening on").find("listening on http://127.0.0.1:" + std::to_string(port)),
              std::string::npos) << a->text;
    auto b = spawn({"--port", std::to_string(port)});
    // Status 1 stands for a port that could not be opened, apart from status 2, which the program
    // gives for a wrong command line.
    EXPECT_EQ(b->wait(), 1);
    // The child has already exited here, but what it wrote stays in the pipe until it is read, so
    // calling wait() before read_until loses nothing as long as the output is short.
    EXPECT_NE(b->read_until("\n").find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << b->text;
    httplib::Client client("127.0.0.1", port);
    // The request carries no key on purpose. A 401 can come only from a running service that
    // looked at the request, so it is enough to show that the failed second start did not disturb
    // the first.
    auto res = client.Post("/v1/runs/segment", R"({"action_id":"uppercase","inputs":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << "the first service still answers (no client key sent)";
}

TEST(dev_service, port_must_be_decimal_1_to_65535) {
    // Each text is one that a lenient parser could let through. A number scanner may skip the
    // space in " 80", take the sign in "+80" and stop early in "80x" or "1e3", while 65536 cut to
    // 16 bits becomes 0 and 99999 becomes 34463. Zero is refused here although start(0) accepts
    // it, as the program has --free-port for that purpose.
    for (const char* bad : {"abc", "99999", "65536", "0", "-1", "+80", "80x", " 80", "", "0x50", "1e3"}) {
        SCOPED_TRACE(bad);
        auto c = spawn({"--port", bad});
        EXPECT_EQ(c->wait(), 2);
        EXPECT_NE(c->read_until("\n").find("usage: korvana-devservice"), std::string::npos) << c->text;
    }
    // An unknown option and an option whose value is absent end the same way as a bad port, with
    // status 2.
    for (const char* args : {"--nope", "--port"}) {
        SCOPED_TRACE(args);
        auto c = spawn({args});
        EXPECT_EQ(c->wait(), 2);
    }
}

TEST(dev_service, free_port_names_the_port_it_took) {
    auto c = spawn({"--free-port", "--test-control"});
    // Reading up to the line end makes sure that the port digits have arrived completely before
    // they are parsed.
    const std::string out = c->read_until("\n");
    const std::string prefix = "korvana-devservice listening on http://127.0.0.1:";
    // rfind with position 0 can match only at the very start, so this is a test for the prefix
    // that does not search the rest of the text.
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    // atoi stops at the first character that is not a digit, so the rest of the line does no harm.
    // Text without digits gives 0, which the next check catches.
    const int port = std::atoi(out.c_str() + prefix.size());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/_test/requests");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(dev_service, control_routes_exist_only_when_enabled) {
    DevService plain{key};
    ASSERT_GT(plain.start(0), 0);
    DevService testing_one{key, {.test_control = true}};
    ASSERT_GT(testing_one.start(0), 0);
    // The body "{}" sent to each of these is acceptable everywhere: it is an empty script for the
    // script routes and plain bytes for the artifact. The 200 therefore depends on the option
    // alone.
    for (const char* path : {"/_test/reset", "/_test/release", "/_test/script/a", "/_test/usage-script",
                             "/_test/artifact/x"}) {
        SCOPED_TRACE(path);
        httplib::Client off("127.0.0.1", plain.port()), on("127.0.0.1", testing_one.port());
        auto r_off = off.Post(path, "{}", "application/json");
        auto r_on = on.Post(path, "{}", "application/json");
        ASSERT_TRUE(r_off && r_on);
        // The answer is 404 and not a refusal such as 401, because without the option the routes
        // are not registered at all.
        EXPECT_EQ(r_off->status, 404);
        EXPECT_EQ(r_on->status, 200);
    }
    for (const char* path : {"/_test/requests", "/_test/usage", "/_test/holding"}) {
        SCOPED_TRACE(path);
        httplib::Client off("127.0.0.1", plain.port()), on("127.0.0.1", testing_one.port());
        EXPECT_EQ(off.Get(path)->status, 404);
        EXPECT_EQ(on.Get(path)->status, 200);
    }

    // The program: off unless --test-control.
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "--test-control" : "no flag");
        const int port = free_port();
        std::vector<std::string> args{"--port", std::to_string(port)};
        if (flag) args.push_back("--test-control");
        auto c = spawn(args);
        ASSERT_NE(c->read_until("listening on").find("listening on"), std::string::npos) << c->text;
        httplib::Client client("127.0.0.1", port);
        auto res = client.Get("/_test/requests");
        ASSERT_TRUE(res);
        // Both runs send the same request, so the flag is the only difference: the program leaves
        // the control routes off unless it is asked for them.
        EXPECT_EQ(res->status, flag ? 200 : 404);
    }
}

TEST(dev_service, a_control_request_without_a_body_is_answered_at_once) {
    DevService service{key, {.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    // As curl -X POST sends it: no Content-Length, and the connection stays open for the answer.
    // Every route group's control POSTs; an empty body is no script, record or number, so those refuse it.
    const std::pair<const char*, int> routes[] = {
        {"/_test/reset", 200},           {"/_test/release", 200},          {"/_test/script/a", 400},
        {"/_test/artifact/x", 200},      {"/_test/usage-script", 400},     {"/_test/settings-script", 400},
        {"/_test/auth-script", 400},     {"/_test/account-settings/t", 400}, {"/_test/actions-script", 400},
        {"/_test/quote-script", 400},    {"/_test/secrets-script", 400},   {"/_test/me-script", 400},
        {"/_test/wallet-script", 400},   {"/_test/redeem-script", 400},    {"/_test/share-script", 400},
        {"/_test/account-record/t", 400}, {"/_test/revoke/t", 200},        {"/_test/wallet/device:d", 400},
        {"/_test/credits/device:d", 400}, {"/_test/feedback-script", 400}, {"/_test/update-release/0.7.0", 400},
        {"/_test/update-manifest", 400}, {"/_test/takedown-script", 400},
    };
    // The request is written by hand on a raw socket, since an HTTP client library may add a
    // Content-Length of its own and the case would be lost. Each route gets a fresh connection, so
    // a leftover of one answer cannot be read as the next.
    for (const auto& [path, status] : routes) {
        SCOPED_TRACE(path);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(service.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        testing::send_all(fd, std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The clock starts after the request has been sent, so the time taken covers the service's
        // reaction and not the connection set-up.
        const auto start = std::chrono::steady_clock::now();
        std::string answer;
        char buf[1024];
        // The end of the headers is enough, as only the status line is checked. The loop gives up
        // at 20 s, well above the 3 s allowed below, so a late answer is still read and shows up
        // as a timing failure with its status known.
        while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() - start < 20s) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(fd);
        // The server's read time-out is 5 s: an answer well before it was not waiting for a body.
        EXPECT_LT(took, 3s);
        // The whole start of the status line is compared, so the number cannot match by chance
        // somewhere in the body.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status))) << answer;
    }
}

TEST(dev_service, a_script_with_wrong_types_is_refused_when_stored) {
    DevService service{key, {.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    // The reason is a piece of the message that a refusal must contain; it is empty for scripts
    // that are accepted, where no message is checked.
    struct Case { const char* name; std::string route; json script; int status; const char* reason; };
    // The order matters: the good script for action "a" comes first, and the run after the loop
    // relies on the later refusals not replacing it. In the JSON notation here, a braced list of
    // pairs that start with text becomes an object, while {"x"} and {1} become arrays of one
    // element.
    const Case cases[] = {
        {"a good script", "/_test/script/a", json{{"tokens", {"x"}}, {"status", 200}, {"end", "eof"}}, 200, ""},
        {"status as text", "/_test/script/a", json{{"status", "500"}}, 400, "status must be an HTTP status"},
        {"status above 599", "/_test/script/a", json{{"status", 700}}, 400, "status must be an HTTP status"},
        {"status below 100", "/_test/script/a", json{{"status", 42}}, 400, "status must be an HTTP status"},
        {"tokens not a list", "/_test/script/a", json{{"tokens", "x"}}, 400, "tokens must be an array"},
        {"a negative delay", "/_test/script/a", json{{"token_delay_ms", -5}}, 400, "token_delay_ms must be"},
        {"a line of the wrong type", "/_test/script/a", json{{"lines", {1}}}, 400, "each of lines"},
        {"end not text", "/_test/script/a", json{{"end", true}}, 400, "end must be a string"},
        {"not an object", "/_test/script/a", json::array(), 400, "script must be an object"},
        {"usage: hold not a boolean", "/_test/usage-script", json{{"hold", "yes"}}, 400, "hold must be a boolean"},
        {"usage: a status out of range", "/_test/usage-script", json{{"status", 1000}}, 400, "status must be"},
        {"feedback: a delay as text", "/_test/feedback-script", json{{"delay_ms", "5"}}, 400, "delay_ms must be"},
        {"feedback: a good script", "/_test/feedback-script", json{{"status", 429}}, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client.Post(c.route, c.script.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status == 400) {
            // value() falls back to an empty text when the answer has no "message", so such an
            // answer fails the search instead of throwing.
            EXPECT_NE(json::parse(res->body).value("message", "").find(c.reason), std::string::npos) << res->body;
        }
    }
    // A refused script leaves the last good one in place: the run still follows it.
    httplib::Headers headers{{"x-api-key", key}};
    auto run = client.Post("/v1/runs/segment", headers, R"({"action_id":"a","inputs":""})", "application/json");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 200);
    // The token "x" comes from the first script in the table, sent as a server-sent event whose
    // data is a small JSON object with the text under "t".
    EXPECT_NE(run->body.find(R"(data: {"t":"x"})"), std::string::npos) << run->body;
}

TEST(dev_service, the_request_log_is_bounded_cut_and_redacted) {
    DevService service{key, {.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    httplib::Headers headers{{"x-api-key", key}, {"Authorization", "Bearer session-secret"}};
    // This is 102,400 bytes, more than the 65,536 that the log keeps of one body, so the cut can
    // be seen.
    const std::string big(100 * 1024, 'b');
    ASSERT_TRUE(client.Post("/v1/usage/events", headers, big, "application/json"));
    // The total is 1,020 requests: the big upload is the first and the loop sends 1,019 more,
    // numbered 1 to 1,019. With room for 1,000, the upload and the runs 1 to 19 drop out, so the
    // log must begin with run 20, which is 1,020 - 1,000, and end with run 1,019.
    const std::size_t total = DevService::max_recorded_requests + 20;
    for (std::size_t i = 1; i < total; ++i) {
        // The counter travels as the input text, which lets the checks below tell from a body
        // alone which request an entry belongs to.
        const json body{{"action_id", "word_count"}, {"inputs", std::to_string(i)}};
        ASSERT_TRUE(client.Post("/v1/runs/segment", headers, body.dump(), "application/json")) << i;
    }
    auto kept = service.requests();
    ASSERT_EQ(kept.size(), DevService::max_recorded_requests);
    // The oldest went first: the big upload and the first runs are gone, the last one is at the back.
    EXPECT_EQ(json::parse(kept.front().body)["inputs"], std::to_string(total - DevService::max_recorded_requests));
    EXPECT_EQ(json::parse(kept.back().body)["inputs"], std::to_string(total - 1));
    // In process the test sees what the client sent.
    EXPECT_EQ(kept.back().header("authorization"), "Bearer session-secret");

    // Starting from an empty log makes the next upload its only entry; its first copy was pushed
    // out above, before its body could be looked at.
    service.reset();
    ASSERT_TRUE(client.Post("/v1/usage/events", headers, big, "application/json"));
    kept = service.requests();
    ASSERT_EQ(kept.size(), 1u);
    // The stored text ends at 65,536 bytes, while body_size still tells the full 102,400, so a
    // test can check the length of an upload that was cut.
    EXPECT_EQ(kept[0].body.size(), DevService::max_recorded_body);
    EXPECT_EQ(kept[0].body_size, big.size());

    // Over HTTP the credentials are redacted.
    auto res = client.Get("/_test/requests");
    ASSERT_TRUE(res);
    // The raw answer is searched, not only the header fields, so a credential that turned up in
    // any other place would be noticed too.
    EXPECT_EQ(res->body.find("session-secret"), std::string::npos);
    EXPECT_EQ(res->body.find(key), std::string::npos);
    const json listed = json::parse(res->body);
    // There is one entry, the upload: the request that fetches the log does not appear in its own
    // answer.
    ASSERT_EQ(listed.size(), 1u);
    // Headers arrive as pairs of name and value. They are collected into an object by name, with
    // the spelling the client used, because the log keeps names as received.
    json seen = json::object();
    for (const auto& h : listed[0]["headers"]) seen[h[0].get<std::string>()] = h[1];
    EXPECT_EQ(seen["x-api-key"], "<redacted>");
    // The scheme word stays readable and only the token is replaced, so a reader of the log can
    // still see which kind of credential was sent.
    EXPECT_EQ(seen["Authorization"], "Bearer <redacted>");
    EXPECT_EQ(listed[0]["body_size"], big.size());
}

TEST(dev_service, demo_actions_treat_text_as_unicode) {
    DevService service{key};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    httplib::Headers headers{{"x-api-key", key}};
    // Runs one action and joins the texts of its token events, so a result can be compared whole
    // however it was split into tokens. A request that gets no answer gives an empty text, which
    // no expectation here equals.
    auto text_of = [&](const std::string& action, const std::string& inputs) {
        auto res = client.Post("/v1/runs/segment", headers, json{{"action_id", action}, {"inputs", inputs}}.dump(),
                               "application/json");
        std::string out;
        if (!res) return out;
        std::size_t at = 0;
        while ((at = res->body.find("data: {\"t\":", at)) != std::string::npos) {
            const auto end = res->body.find('\n', at);
            // "data: " is 6 characters long, so the JSON starts at at + 6 and ends before the line
            // break. For the line data: {"t":"x"} at position 0 the break is at 15, and the piece
            // is the 9 characters {"t":"x"}.
            out += json::parse(res->body.substr(at + 6, end - at - 6))["t"].get<std::string>();
            // The next search begins at the end of the line just read, so each event is counted
            // once.
            at = end;
        }
        return out;
    };
    // Upper-casing the sharp s makes two letters out of one, and the u with umlaut takes two bytes
    // in UTF-8, so a conversion byte by byte would fail here. The literal is split before "e"
    // because a hexadecimal escape would otherwise swallow that letter as another digit.
    EXPECT_EQ(text_of("uppercase", "stra\xC3\x9F" "e \xC3\xBC"), "STRASSE \xC3\x9C");
    EXPECT_EQ(text_of("uppercase", "abc def"), "ABC DEF");
    // The word has 5 bytes but 4 letters, and the table must report 4.
    EXPECT_EQ(text_of("table", "\xC3\xBC" "ber"), "| # | word | letters |\n|---|---|---|\n| 1 | \xC3\xBC" "ber | 4 |\n");
    // Quotes would end a label early; they are dropped from the words.
    EXPECT_EQ(text_of("diagram", "say \"hi\" `now`"),
              "Your words as a flow:\n\n```mermaid\nflowchart LR\n  w0[\"say\"]\n  w1[\"hi\"]\n  w0 --> w1\n"
              "  w2[\"now\"]\n  w1 --> w2\n```\n");
    // Input of blanks alone has no words. The chart then gets one placeholder node, so that the
    // answer is still a complete diagram.
    EXPECT_EQ(text_of("diagram", " "), "Your words as a flow:\n\n```mermaid\nflowchart LR\n  empty[\"(no words)\"]\n```\n");
}

// A demo run's receipt bills what the quote for the same text said: nothing for a free action, the
// flat price, or the typical one of a range, counted in characters as the quote is.
TEST(dev_service, demo_receipt_bills_the_quoted_price) {
    DevService service{key};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    // The key alone is not enough for the quote, which needs a device id when there is no bearer
    // token.
    const httplib::Headers id{{"x-api-key", key}, {"x-device-id", "d"}};
    std::string accents;  // 1,000 characters in 2,000 bytes: a byte count would price it higher
    for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
    // The number of characters is what the quote is asked with, while the run gets the text itself
    // and has to arrive at the same count. The billed amount is expected from both.
    struct Case {
        const char* action;
        std::string inputs;
        std::uint64_t chars;
        long long billed;
    };
    const std::vector<Case> cases = {
        {"uppercase", "make this loud", 14, 0},
        {"uppercase", accents, 1000, 0},
        {"word_count", "two words", 9, 1},
        {"table", "a few words", 11, 1},
        {"table", accents, 1000, 3},
        {"diagram", "from here to there", 18, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} of {} characters", c.action, c.chars));
        auto quote = client.Post("/v1/credits/quote", id, json{{"chars", c.chars}}.dump(), "application/json");
        ASSERT_TRUE(quote);
        const json quotes = json::parse(quote->body);
        // This stays null when the quote does not list the action, and null equals no number, so
        // an absent entry fails the comparison below.
        json quoted;
        // A price record with a flat price has "credits"; one with a range has "p50", the typical
        // price, instead. For table at 1,000 characters the range is 3 to 6 with a ceiling of 9,
        // so the value compared is 3.
        for (const auto& q : quotes["actions"])
            if (q["id"] == c.action) quoted = q.contains("credits") ? q["credits"] : q["p50"];
        EXPECT_EQ(quoted, c.billed);
        auto run = client.Post("/v1/runs/segment", id, json{{"action_id", c.action}, {"inputs", c.inputs}}.dump(),
                               "application/json");
        ASSERT_TRUE(run);
        // The receipt is an event of its own kind: a line naming the event, directly followed by
        // one line of JSON data. Searching for both together avoids picking up the data of a token
        // event.
        const std::string mark = "event: receipt\ndata: ";
        const auto at = run->body.find(mark);
        ASSERT_NE(at, std::string::npos) << run->body;
        const auto start = at + mark.size();
        const json receipt = json::parse(run->body.substr(start, run->body.find('\n', start) - start));
        // The whole object is compared, so a free action must still report 0 credits explicitly,
        // and an additional field would fail.
        EXPECT_EQ(receipt, (json{{"action_id", c.action}, {"credits", c.billed}}));
    }
}

// The write-only store: who may write, what a write must carry, and the scripted refusals; the
// request log holds the body exactly as sent.
TEST(dev_service, secrets_store_checks_the_caller_and_the_body) {
    DevService service{key, DevServiceOptions{.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    service.add_account("tok-1");
    httplib::Client client("127.0.0.1", service.port());
    // The value has blanks around it and inside it, which makes trimming on the way into the
    // request log visible.
    const std::string good = R"({"host":"api.example","name":"API_KEY","value":"  sk 1  "})";
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    const httplib::Headers device{{"x-api-key", key}, {"x-device-id", "dev-1"}};
    // Each refused case has a single defect: the callers that get 401 send the good body, and the
    // bodies that get 400 come from an accepted caller. The first case must stay first, because
    // the log check below reads the front entry.
    const std::vector<Case> cases = {
        {"client key and device", device, good, 200},
        {"known token", {{"Authorization", "Bearer tok-1"}}, good, 200},
        {"client key without device", {{"x-api-key", key}}, good, 401},
        {"unknown token", {{"Authorization", "Bearer nope"}}, good, 401},
        {"nothing", {}, good, 401},
        {"value not a text", device, R"({"host":"h","name":"n","value":5})", 400},
        {"name missing", device, R"({"host":"h","value":"v"})", 400},
        {"not JSON", device, "host=h", 400},
    };
    for (const auto& c : cases) {
        auto res = client.Post("/v1/secrets", c.headers, c.body, "application/json");
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        // The header is checked for refusals too, since a browser hides the status and body of a
        // cross-origin answer that lacks it.
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << c.what;
    }
    const auto log = service.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().path, "/v1/secrets");
    // The body is compared as text, not as parsed JSON, because parsing would hide a change in key
    // order or spacing.
    EXPECT_EQ(log.front().body, good);

    auto set = client.Post("/_test/secrets-script", R"({"status":500,"body":"boom"})", "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200);
    // Caller and body are both acceptable here, so the 500 can come only from the script.
    auto refused = client.Post("/v1/secrets", device, good, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, "boom");
    auto wrong = client.Post("/_test/secrets-script", R"({"status":"500"})", "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    service.reset();
    // The token is registered again after the reset so that the caller is surely known. The 200
    // that follows then shows that the scripted 500 is gone.
    service.add_account("tok-1");
    auto again = client.Post("/v1/secrets", {{"Authorization", "Bearer tok-1"}}, good, "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// Who may list and price: the client key or a known account's token; the quote without a token
// also names the device.
TEST(dev_service, listing_and_quote_check_the_caller) {
    DevService service{key};
    ASSERT_GT(service.start(0), 0);
    service.add_account("tok-1");
    httplib::Client client("127.0.0.1", service.port());
    const std::string quote_body = json{{"chars", 12}}.dump();
    struct Case {
        const char* what;
        httplib::Headers headers;
        int listing;
        int quote;
    };
    // A bearer token that is sent must be valid by itself: an unknown one is refused even next to
    // the right client key. The second case is the one where the two routes differ, 200 for the
    // listing and 401 for the quote, because no device is named.
    const std::vector<Case> cases = {
        {"client key and device", {{"x-api-key", key}, {"x-device-id", "dev-1"}}, 200, 200},
        {"client key without device", {{"x-api-key", key}}, 200, 401},
        {"known token", {{"Authorization", "Bearer tok-1"}}, 200, 200},
        {"unknown token with the key", {{"Authorization", "Bearer nope"}, {"x-api-key", key}}, 401, 401},
        {"empty token", {{"Authorization", "Bearer "}, {"x-device-id", "d"}}, 401, 401},
        {"wrong key", {{"x-api-key", "other"}, {"x-device-id", "d"}}, 401, 401},
        {"nothing", {}, 401, 401},
    };
    for (const auto& c : cases) {
        auto listing = client.Get("/v1/actions", c.headers);
        auto quote = client.Post("/v1/credits/quote", c.headers, quote_body, "application/json");
        ASSERT_TRUE(listing && quote) << c.what;
        EXPECT_EQ(listing->status, c.listing) << c.what;
        EXPECT_EQ(quote->status, c.quote) << c.what;
        // The page reads every answer cross-origin, refusals included.
        EXPECT_EQ(listing->get_header_value("Access-Control-Allow-Origin"), "*") << c.what;
        EXPECT_EQ(quote->get_header_value("Access-Control-Allow-Origin"), "*") << c.what;
    }
    // The caller is accepted and the count is a text instead of a number, so the refusal is 400
    // and not 401.
    auto bad = client.Post("/v1/credits/quote", {{"x-api-key", key}, {"x-device-id", "d"}}, R"({"chars":"12"})",
                           "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST(dev_service, the_preflight_allows_the_page_headers_without_credentials) {
    DevService service{key};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    for (const char* path : {"/v1/actions", "/v1/credits/quote"}) {
        // A browser sends this request by itself before the real one and leaves the credentials
        // out. It must therefore succeed without a key, or the page could never send the request
        // that carries one.
        auto res = client.Options(path, {{"Origin", "korvana://app"},
                                         {"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "x-api-key,x-korvana-local"}});
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 204) << path;
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
        // The allowed names come as one list in a single header, so each expected name is looked
        // up as a piece of it, in lower case.
        const std::string allowed = res->get_header_value("Access-Control-Allow-Headers");
        for (const char* h : {"authorization", "content-type", "x-api-key", "x-device-id", "x-korvana-local",
                              "x-korvana-agents"})
            EXPECT_NE(allowed.find(h), std::string::npos) << h;
        EXPECT_NE(res->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    }
    // Routes outside /v1 are not opened to other origins.
    auto dashboard = client.Get("/dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_FALSE(dashboard->has_header("Access-Control-Allow-Origin"));
}

TEST(dev_service, listing_and_quote_answer_the_demo_or_the_script) {
    DevService service{key, DevServiceOptions{.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    const httplib::Headers id{{"x-api-key", key}, {"x-device-id", "d"}};
    auto listing = client.Get("/v1/actions", id);
    ASSERT_TRUE(listing);
    const json demo = json::parse(listing->body);
    std::vector<std::string> ids;
    for (const auto& a : demo["actions"]) ids.push_back(a["id"]);
    // The order is part of the check, and the lines below rely on it when they take entry 0 as
    // uppercase and entry 2 as table.
    EXPECT_EQ(ids, (std::vector<std::string>{"uppercase", "word_count", "table", "diagram"}));
    EXPECT_EQ(demo["actions"][0]["plan"], json::parse(R"([{"venue":"server"}])"));
    auto quote = client.Post("/v1/credits/quote", id, R"({"chars":1000})", "application/json");
    ASSERT_TRUE(quote);
    const json priced = json::parse(quote->body);
    // No balance was set for this device, so the quote reports the starting 250.
    EXPECT_EQ(priced["balance"], 250);
    EXPECT_EQ(priced["actions"][2], json::parse(R"({"id":"table","p50":3,"p95":6,"ceiling":9})"));

    struct Case {
        const char* route;
        const char* script;
        int status;
        const char* body;  // the exact answer
    };
    // The cases run in order on one service, and each script replaces the previous one completely:
    // after the 503, the script with only a body answers 200 again. Records are passed through
    // unchecked, even a null. In the expected quote the keys are in alphabetical order, because
    // the JSON library sorts object keys when it writes them.
    const std::vector<Case> cases = {
        {"/_test/actions-script", R"({"actions":[]})", 200, R"({"actions":[]})"},
        {"/_test/actions-script", R"({"actions":[null,{"id":"x"}]})", 200, R"({"actions":[null,{"id":"x"}]})"},
        {"/_test/actions-script", R"({"status":503,"body":"down"})", 503, "down"},
        {"/_test/actions-script", R"({"body":"not json"})", 200, "not json"},
        {"/_test/quote-script", R"({"actions":[{"id":"a","credits":3}],"balance":null})", 200,
         R"({"actions":[{"credits":3,"id":"a"}]})"},
        {"/_test/quote-script", R"({"status":500})", 500, ""},
    };
    // Each script is stored over HTTP and then followed by one request to the route it belongs to,
    // with a caller that passes the identity check.
    for (const auto& c : cases) {
        auto set = client.Post(c.route, c.script, "application/json");
        ASSERT_TRUE(set);
        ASSERT_EQ(set->status, 200) << c.script;
        const bool listing_route = std::string(c.route) == "/_test/actions-script";
        auto res = listing_route ? client.Get("/v1/actions", id)
                                 : client.Post("/v1/credits/quote", id, R"({"chars":5})", "application/json");
        ASSERT_TRUE(res) << c.script;
        EXPECT_EQ(res->status, c.status) << c.script;
        EXPECT_EQ(res->body, c.body) << c.script;
    }
    auto refused = client.Post("/_test/quote-script", R"({"delay_ms":"5"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("delay_ms"), std::string::npos);
}

TEST(dev_service, a_held_listing_answers_when_released) {
    DevService service{key, DevServiceOptions{.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    // The setter returns the reason for a refusal, so an empty result means that the script was
    // stored. The 20 s is the longest the hold may last if nobody releases it.
    ASSERT_FALSE(service.set_actions_script(json::parse(R"({"hold":true,"hold_ms":20000,"actions":[]})")));
    // Written by the calling thread and read by this one, hence atomic. It stays 0 until an answer
    // has come.
    std::atomic<int> status{0};
    std::thread caller([&] {
        httplib::Client client("127.0.0.1", service.port());
        // The client has to outwait the 20 s hold, or its own time-out could end the request
        // before the service does.
        client.set_read_timeout(30, 0);
        if (auto res = client.Get("/v1/actions", {{"x-api-key", key}})) status = res->status;
    });
    // The request is on record while it is held, and counted once it waits in its hold: a script
    // stored from then on is not the one it follows.
    EXPECT_EQ(service.holding(), 0);
    // There is no signal to wait for, so the count is polled. The deadline turns a request that
    // never reaches its hold into a failed check instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (service.holding() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(service.holding(), 1);
    ASSERT_EQ(service.requests().size(), 1u);
    // This second script would answer 503. The held request must still end with 200, which shows
    // that it follows the script it had read before waiting.
    ASSERT_FALSE(service.set_actions_script(json::parse(R"({"status":503})")));
    httplib::Client control("127.0.0.1", service.port());
    auto counted = control.Get("/_test/holding");
    ASSERT_TRUE(counted);
    EXPECT_EQ(json::parse(counted->body), json({{"holding", 1}}));
    // The value is still 0, so the listing was not answered merely because another request was
    // served or the script changed.
    EXPECT_EQ(status.load(), 0);
    const auto released_at = std::chrono::steady_clock::now();
    service.release_holds();
    // The join makes sure that the thread has stored its status before it is checked.
    caller.join();
    EXPECT_EQ(status.load(), 200);
    // The limit of 10 s is half the hold time, so an answer within it is credited to the release
    // and not to the hold running out.
    EXPECT_LT(std::chrono::steady_clock::now() - released_at, 10s);
    EXPECT_EQ(service.holding(), 0);
}

// One request on a kept-alive connection: true when a whole 200 answer came back within 10 s.
bool ask_on(int fd, const std::string& path) {
    // The request has no "Connection: close", and HTTP/1.1 then keeps the connection open, so the
    // caller can use the same descriptor for another request.
    if (!testing::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto at = got.find("Content-Length: ");
            // A length found only behind the end of the headers belongs to the body and does not
            // count. An answer without the header is treated as a failure, since this reader would
            // not know where it ends.
            if (at == std::string::npos || at > head_end) return false;
            // "Content-Length: " has 16 characters, and stoul stops at the carriage return behind
            // the digits.
            const auto length = std::stoul(got.substr(at + 16));
            // The 4 stands for the blank line that closes the headers. With head_end at 80 and a
            // length of 20, the answer is whole at 104 bytes. Reading it to the end leaves nothing
            // in the socket that the next call could take for its own answer.
            if (got.size() >= head_end + 4 + length) return got.starts_with("HTTP/1.1 200");
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The service closing the connection is a failure here, because a kept-alive connection is
        // exactly what the caller wants to see.
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// A browser keeps several connections open between requests, and a held listing keeps its own busy.
// Neither may keep a new request waiting: before, the service's few workers each sat on one idle
// connection until it timed out, so a page's next request waited five seconds for a free worker.
TEST(dev_service, idle_connections_and_held_listings_leave_room_for_new_requests) {
    DevService service{key, DevServiceOptions{.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    ASSERT_FALSE(service.set_actions_script(json::parse(R"({"hold":true,"hold_ms":20000,"actions":[]})")));
    // These threads join when the vector is destroyed. It is declared after the service, so it
    // goes first, and the service is still alive while the held requests finish.
    std::vector<std::jthread> held;
    for (int i = 0; i < 2; ++i)
        held.emplace_back([&] {
            httplib::Client client("127.0.0.1", service.port());
            client.set_read_timeout(30, 0);
            client.Get("/v1/actions", {{"x-api-key", key}});
        });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (service.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Both held requests must have reached the service before the idle connections are opened,
    // otherwise the test would not cover the two together.
    ASSERT_EQ(service.requests().size(), 2u);

    std::vector<int> idle;
    // Each of the 12 connections completes one request and is then left open, which puts it in the
    // same state as a browser connection waiting for its next use.
    for (int i = 0; i < 12; ++i) {
        const int fd = testing::connect_to(service.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_TRUE(ask_on(fd, "/_test/requests")) << "connection " << i;
    }
    // A new connection is served while every idle one is still open, and each of those still answers.
    httplib::Client client("127.0.0.1", service.port());
    client.set_read_timeout(10, 0);
    auto res = client.Get("/_test/requests");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Asking again on every connection shows that the room for the new request was not made by
    // closing the idle ones.
    for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(ask_on(idle[i], "/_test/requests")) << "connection " << i;
    for (int fd : idle) ::close(fd);
    // Without the release, the joins at the end of the test would wait for what is left of the 20
    // s hold.
    service.release_holds();
}

// "/v1/me" takes a bearer token the service gave out, answers its record, and refuses it once revoked,
// as the settings document does.
TEST(dev_service, me_answers_issued_tokens_until_they_are_revoked) {
    DevService service{key, DevServiceOptions{.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    // Gives status and body together. A request that got no answer becomes -1, which differs from
    // every HTTP status.
    auto me = [&](const httplib::Headers& headers) {
        auto res = client.Get("/v1/me", headers);
        return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    };
    service.add_account("tok-a");
    // The account was added without a record, so the developer record is expected. Both sides are
    // parsed, which leaves the order of the keys out of the comparison.
    EXPECT_EQ(json::parse(me({{"Authorization", "Bearer tok-a"}}).second),
              json::parse(R"({"name":"Dev User","email":"dev@localhost","provider":"github","is_tester":false})"));
    // The token "tok-b" was never added by itself; storing a record for it is enough to make it an
    // account.
    auto set = client.Post("/_test/account-record/tok-b", R"({"provider":"github","is_tester":true})", "application/json");
    ASSERT_TRUE(set && set->status == 200);
    // Only the two stored members come back, with none of the developer record's fields filled in.
    // The text has its keys in sorted order.
    EXPECT_EQ(me({{"Authorization", "Bearer tok-b"}}), std::make_pair(200, std::string(R"({"is_tester":true,"provider":"github"})")));

    struct Case {
        const char* what;
        httplib::Headers headers;
    };
    for (const auto& c : std::vector<Case>{{"unknown token", {{"Authorization", "Bearer nope"}}},
                                           {"empty token", {{"Authorization", "Bearer "}}},
                                           {"client key and device only", {{"x-api-key", key}, {"x-device-id", "d"}}},
                                           {"nothing", {}}}) {
        EXPECT_EQ(me(c.headers).first, 401) << c.what;
    }

    // A script speaks after the identity check: an unknown token stays 401.
    ASSERT_FALSE(service.set_me_script(json::parse(R"({"status":503,"body":"later"})")));
    EXPECT_EQ(me({{"Authorization", "Bearer tok-a"}}), std::make_pair(503, std::string("later")));
    EXPECT_EQ(me({{"Authorization", "Bearer nope"}}).first, 401);
    // An empty script has no status and no body, so the route goes back to its own work.
    ASSERT_FALSE(service.set_me_script(json::object()));

    auto revoke = client.Post("/_test/revoke/tok-a", "", "text/plain");
    ASSERT_TRUE(revoke && revoke->status == 200);
    EXPECT_EQ(me({{"Authorization", "Bearer tok-a"}}).first, 401);
    // The revocation belongs to the token and not to one route, so the settings refuse it as well,
    // while "tok-b" below remains valid.
    auto settings = client.Get("/v1/settings", {{"Authorization", "Bearer tok-a"}});
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 401);
    EXPECT_EQ(me({{"Authorization", "Bearer tok-b"}}).first, 200);
}

TEST(dev_service, wallets_belong_to_identities_and_redeeming_moves_credits) {
    DevService service{key, DevServiceOptions{.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    service.add_account("tok-a");
    httplib::Client client("127.0.0.1", service.port());
    const httplib::Headers d1{{"x-api-key", key}, {"x-device-id", "d1"}};
    const httplib::Headers d2{{"x-api-key", key}, {"x-device-id", "d2"}};
    const httplib::Headers account{{"Authorization", "Bearer tok-a"}};
    auto wallet = [&](const httplib::Headers& h) {
        auto res = client.Get("/v1/wallet", h);
        return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    };
    auto redeem = [&](const httplib::Headers& h, const std::string& body = "{}") {
        auto res = client.Post("/v1/wallet/redeem", h, body, "application/json");
        return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    };
    // Reads the credits through the quote, the way a client sees them. Anything but a 200 gives
    // null, which equals no number and so fails the check that uses it.
    auto balance = [&](const httplib::Headers& h) {
        auto res = client.Post("/v1/credits/quote", h, R"({"chars":1})", "application/json");
        return res && res->status == 200 ? json::parse(res->body)["balance"] : json();
    };

    // Each identity has its own empty wallet at a stable address.
    const json first = json::parse(wallet(d1).second);
    const std::string address = first["address"];
    // The length is the "0x" at the front plus 40 more characters.
    EXPECT_EQ(address.size(), 42u);
    EXPECT_TRUE(address.starts_with("0x"));
    EXPECT_EQ(json::parse(wallet(d1).second)["address"], address);
    EXPECT_NE(json::parse(wallet(d2).second)["address"], address);
    EXPECT_NE(json::parse(wallet(account).second)["address"], address);
    // The amounts of an empty wallet are texts, so this is "0" and not the number 0.
    EXPECT_EQ(first["redeemable"], "0");
    EXPECT_EQ(wallet({{"x-api-key", key}}).first, 401);  // the key names no device
    EXPECT_EQ(wallet({}).first, 401);

    // A record is answered as it stands, amounts untouched; null is no wallet.
    auto set = client.Post("/_test/wallet/device:d1", R"({"address":"0xabc","usdc_balance":"5","redeemable":"0.00"})",
                           "application/json");
    ASSERT_TRUE(set && set->status == 200);
    // The text is compared unparsed, so that "0.00" turning into "0" would be noticed.
    EXPECT_EQ(wallet(d1), std::make_pair(200, std::string(R"({"address":"0xabc","redeemable":"0.00","usdc_balance":"5"})")));
    // The entry "*" covers identities without a record of their own, and null means no wallet. The
    // second device therefore gets 404 for reading and redeeming, while the first keeps the record
    // stored above.
    service.set_wallet("*", nullptr);
    EXPECT_EQ(wallet(d2).first, 404);
    EXPECT_EQ(redeem(d2).first, 404);
    EXPECT_EQ(wallet(d1).first, 200);

    // Ready: redeeming turns the arrived USDC into credits on this identity's balance, which the
    // quote reports from then on; other identities keep theirs.
    service.set_wallet("device:d1", json{{"address", "0xabc"}, {"usdc_balance", 12.5}, {"redeemable", 12.5}});
    EXPECT_EQ(balance(d1), 250);
    // At 100 credits for one USDC, 12.5 gives 1,250 credits, and with the starting 250 the balance
    // becomes 1,500.
    EXPECT_EQ(json::parse(redeem(d1).second), json::parse(R"({"balance":1500,"credited":1250})"));
    // Redeeming rewrites both amounts as texts, although the record was stored with numbers.
    EXPECT_EQ(json::parse(wallet(d1).second), json::parse(R"({"address":"0xabc","usdc_balance":"0","redeemable":"0"})"));
    EXPECT_EQ(balance(d1), 1500);
    EXPECT_EQ(balance(d2), 250);
    // Repeating the call is harmless: with nothing left to redeem it credits 0 and the balance
    // stays.
    EXPECT_EQ(json::parse(redeem(d1).second), json::parse(R"({"balance":1500,"credited":0})"));

    // Whole credits only: what is left of a cent stays redeemable.
    service.set_wallet("account:tok-a", json{{"address", "0xdef"}, {"usdc_balance", "1.015"}, {"redeemable", "0.015"}});
    // 0.015 USDC is worth 1.5 credits, of which 1 is paid out, so 250 becomes 251. That credit
    // costs 0.01, which leaves 0.015 - 0.01 = 0.005 redeemable and 1.015 - 0.01 = 1.005 in the
    // wallet.
    EXPECT_EQ(json::parse(redeem(account).second), json::parse(R"({"balance":251,"credited":1})"));
    EXPECT_EQ(json::parse(wallet(account).second)["redeemable"], "0.005");
    EXPECT_EQ(json::parse(wallet(account).second)["usdc_balance"], "1.005");

    EXPECT_EQ(redeem(d1, "not json").first, 400);
    EXPECT_EQ(redeem({}).first, 401);
    ASSERT_FALSE(service.set_redeem_script(json::parse(R"({"status":500})")));
    EXPECT_EQ(redeem(d1).first, 500);
    // The scripted failure is answered before any credits are moved, so the balance is still
    // 1,500.
    EXPECT_EQ(balance(d1), 1500);
    // A wallet record must be an object or null, and a credit balance must be a JSON number: the
    // list here and the quoted "9" below are both refused.
    EXPECT_EQ(client.Post("/_test/wallet/device:d1", "[1]", "application/json")->status, 400);
    EXPECT_EQ(client.Post("/_test/credits/device:d1", "\"9\"", "application/json")->status, 400);
}

TEST(dev_service, a_published_document_is_public_until_its_owner_deletes_it) {
    DevService service{key, DevServiceOptions{.test_control = true}};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    const httplib::Headers owner{{"x-api-key", key}, {"x-device-id", "d1"}};
    const httplib::Headers other{{"x-api-key", key}, {"x-device-id", "d2"}};
    // The text mixes a two-byte letter, quotes, markup and line breaks, so any escaping or
    // re-encoding on the way would change it.
    const std::string text = "# Notes\nÜber \"quotes\" <b>bold</b>\n";

    auto published = client.Post("/v1/artifacts?filename=a%20b.md", owner, text, "text/plain;charset=UTF-8");
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 200);
    EXPECT_EQ(published->get_header_value("Access-Control-Allow-Origin"), "*");
    const json answer = json::parse(published->body);
    const std::string id = answer["id"];
    // Together with the next check this pins the id to 32 characters of lower-case hexadecimal.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(answer["url"], service.base_url() + "/s/" + id);
    const std::string expires = answer["expires_at"];
    // Twenty characters with a Z at the end fit a UTC time written as YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(expires.size(), 20u);
    EXPECT_EQ(expires.back(), 'Z');

    // Anyone with the link reads the text as plain text, byte for byte.
    auto read = client.Get("/s/" + id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, text);
    // Served as plain text, the markup in the document is shown by a browser and not interpreted.
    EXPECT_EQ(read->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    // Only its owner deletes it; to anyone else it does not exist.
    EXPECT_EQ(client.Delete("/v1/artifacts/" + id, other)->status, 404);
    EXPECT_EQ(client.Delete("/v1/artifacts/" + id)->status, 401);
    EXPECT_EQ(client.Get("/s/" + id)->status, 200);
    EXPECT_EQ(client.Delete("/v1/artifacts/" + id, owner)->status, 204);
    EXPECT_EQ(client.Get("/s/" + id)->status, 404);
    // A second delete by the owner finds nothing any more, so deleting is not answered twice with
    // 204.
    EXPECT_EQ(client.Delete("/v1/artifacts/" + id, owner)->status, 404);

    auto shares = client.Get("/_test/shares");
    ASSERT_TRUE(shares);
    const json listed = json::parse(shares->body);
    ASSERT_EQ(listed.size(), 1u);
    // The name was sent as "a%20b.md" in the address and is stored decoded.
    EXPECT_EQ(listed[0]["filename"], "a b.md");
    EXPECT_EQ(listed[0]["text"], text);
    EXPECT_EQ(listed[0]["owner"], "device:d1");
    // A deleted document stays in this list, marked and with its text, so a test can still check
    // what was published after it is gone from the public address.
    EXPECT_EQ(listed[0]["revoked"], true);

    // A scripted failure stores nothing; no identity is refused before the script.
    ASSERT_FALSE(service.set_share_script(json::parse(R"({"status":503})")));
    EXPECT_EQ(client.Post("/v1/artifacts?filename=x.md", owner, "x", "text/plain")->status, 503);
    EXPECT_EQ(client.Post("/v1/artifacts?filename=x.md", "x", "text/plain")->status, 401);
    // The count is still 1, so neither the scripted 503 nor the 401 stored a document.
    EXPECT_EQ(service.shared_documents().size(), 1u);
    // A scripted take-down failure leaves the document public; cleared, the owner's delete lands.
    ASSERT_FALSE(service.set_share_script(json::object()));
    // Publishing works without a filename in the address. The id is taken from the answer, as the
    // remaining steps need a second document that is still public.
    const std::string kept = json::parse(client.Post("/v1/artifacts", owner, "kept", "text/plain")->body)["id"];
    ASSERT_FALSE(service.set_takedown_script(json::parse(R"({"status":503})")));
    EXPECT_EQ(client.Delete("/v1/artifacts/" + kept, owner)->status, 503);
    // The identity is checked before the script, so a caller without one gets 401 and not the
    // scripted 503.
    EXPECT_EQ(client.Delete("/v1/artifacts/" + kept)->status, 401);
    EXPECT_EQ(client.Get("/s/" + kept)->status, 200);
    ASSERT_FALSE(service.set_takedown_script(json::object()));
    EXPECT_EQ(client.Delete("/v1/artifacts/" + kept, owner)->status, 204);
    EXPECT_EQ(client.Get("/s/" + kept)->status, 404);
    // The module route under the same prefix still serves modules.
    service.set_artifact("m1", "bytes");
    // Reading a module and deleting a document share the path "/v1/artifacts/{name}" and differ
    // only by method, so this checks that the one does not hide the other.
    EXPECT_EQ(client.Get("/v1/artifacts/m1", owner)->body, "bytes");
}

}  // namespace
// Feedback takes the client key or none (fault reports send none), never a wrong one, and only a
// JSON object as its body.
TEST(dev_service, feedback_checks_the_key_only_when_one_is_sent) {
    DevService service{key};
    ASSERT_GT(service.start(0), 0);
    httplib::Client client("127.0.0.1", service.port());
    struct Case { const char* name; httplib::Headers headers; std::string body; int status; };
    // The wrong key comes with a good body, so its 401 is about the key alone. The list "[1]" is
    // valid JSON sent without a key, which shows that the body is checked for callers without a
    // key too.
    const Case cases[] = {
        {"the client key", {{"x-api-key", key}}, R"({"body":"hi"})", 204},
        {"no key", {}, R"({"body":"hi"})", 204},
        {"a wrong key", {{"x-api-key", "other"}}, R"({"body":"hi"})", 401},
        {"not JSON", {{"x-api-key", key}}, "hi", 400},
        {"not an object", {}, "[1]", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client.Post("/v1/feedback", c.headers, c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }
    // The log holds 5 entries, refused requests included, so a test can look at what a client sent
    // even when the service turned it down.
    ASSERT_EQ(service.requests().size(), std::size(cases)) << "every one recorded";
    EXPECT_EQ(service.requests()[0].body, R"({"body":"hi"})");
}

}  // namespace korvana::devservice
