// The browser sign-in end to end over the dev service, with a browser that really follows the
// service's redirect back to the loopback server.
#include "account/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "core/commands/commands.h"
#include "core/test_app.h"
#include "core/token/session_token.h"
#include "dev_service.h"
#include "net/http.h"
#include "net/query.h"
#include "tests/support/loopback.h"
#include "tests/support/other_user.h"
#include "tests/support/uuid.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Visit {
    long status = 0;
    std::string body;
    std::vector<net::Header> headers;
};

net::Response http_get(const std::string& url) {
    net::Request r;
    r.url = url;
    r.timeout = 10s;
    auto got = net::fetch(r, 1 << 20);
    return got ? *got : net::Response{};
}

int port_of(const std::string& url) {
    auto p = net::query_value(url, "port");
    return p ? std::atoi(p->c_str()) : 0;
}

bool can_connect(int port) {
    const int fd = testing::connect_to(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A request to the loopback server other than the callback. In its target "{state}" becomes the
// sign-in's state and "{STATE}" the same in upper case.
struct Stray {
    std::string method, target;
};
struct StrayAnswer {
    std::string request;  // method and target as sent
    int status = 0;
    std::string body;
};

// Plays the user's browser: loads the start page, sends its stray requests (a site icon unless told
// otherwise), then follows the redirect. Without a redirect it only sends the strays.
class PlayingBrowser final : public platform::UrlOpener {
public:
    // `in_open`: the strays go out before open() returns, while the server is sure to be listening.
    void set_strays(std::vector<Stray> strays, bool in_open = false) {
        std::lock_guard lock{m_mutex};
        m_strays = std::move(strays);
        m_strays_in_open = in_open;
    }
    // `count` local programs that trickle requests at the port from the moment it is opened, before
    // the start page is even asked for.
    void set_slow_clients(int count) {
        std::lock_guard lock{m_mutex};
        m_slow_count = count;
    }
    Result<void> open(std::string_view url) override {
        std::lock_guard lock{m_mutex};
        m_urls.emplace_back(url);
        if (m_slow_count > 0)
            m_slow.push_back(std::make_unique<testing::SlowClients>(port_of(std::string{url}), m_slow_count, 100ms, 15s));
        if (m_strays_in_open) send_strays(std::string{url});
        m_threads.emplace_back([this, u = std::string{url}, later = !m_strays_in_open] {
            auto start = http_get(u);
            if (later) {
                std::lock_guard lock{m_mutex};
                send_strays(u);
            }
            std::string location;
            for (auto& h : start.headers)
                if (h.name == "location") location = h.value;
            Visit back;
            if (!location.empty()) {
                auto r = http_get(location);
                back = Visit{r.status, r.body, r.headers};
            }
            std::lock_guard lock{m_mutex};
            m_start_status = start.status;
            m_callback = back;
        });
        return {};
    }
    ~PlayingBrowser() override { join(); }
    void join() {
        std::vector<std::thread> threads;
        std::vector<std::unique_ptr<testing::SlowClients>> slow;
        {
            std::lock_guard lock{m_mutex};
            threads.swap(m_threads);
            slow.swap(m_slow);
        }
        for (auto& t : threads) t.join();
    }
    std::vector<std::string> urls() {
        std::lock_guard lock{m_mutex};
        return m_urls;
    }
    std::vector<StrayAnswer> stray_answers() { std::lock_guard lock{m_mutex}; return m_answers; }
    StrayAnswer icon() {
        for (auto& a : stray_answers())
            if (a.request == "GET /favicon.ico") return a;
        return {};
    }
    Visit callback() { std::lock_guard lock{m_mutex}; return m_callback; }
    long start_status() { std::lock_guard lock{m_mutex}; return m_start_status; }

private:
    // With m_mutex held: the server answers on threads of its own.
    void send_strays(const std::string& url) {
        const std::string state = net::query_value(url, "state").value_or("");
        std::string upper = state;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const auto& stray : m_strays) {
            std::string target = stray.target;
            for (const auto& [name, value] : {std::pair{"{state}", state}, std::pair{"{STATE}", upper}})
                for (std::size_t at; (at = target.find(name)) != std::string::npos;)
                    target.replace(at, std::string_view{name}.size(), value);
            const auto answer = testing::raw_request(port_of(url), stray.method, target);
            m_answers.push_back(StrayAnswer{stray.method + " " + target, answer.status, answer.body});
        }
    }

    std::mutex m_mutex;
    std::vector<std::string> m_urls;
    std::vector<std::thread> m_threads;
    std::vector<Stray> m_strays{{"GET", "/favicon.ico"}};
    bool m_strays_in_open = false;
    int m_slow_count = 0;
    std::vector<std::unique_ptr<testing::SlowClients>> m_slow;
    std::vector<StrayAnswer> m_answers;
    Visit m_callback;
    long m_start_status = 0;
};

class ThrowingOpener final : public platform::UrlOpener {
public:
    Result<void> open(std::string_view) override { throw std::runtime_error("opener broke"); }
};

struct Answer {
    std::optional<bool> ok;
    json value;
};

// What a sign-in that came back answers the page.
json signed_in(const std::string& token, bool kept) { return json{{"kept", kept}, {"token", token}}; }

class SignIn : public ::testing::Test {
protected:
    testing_support::TestApp app;
    devservice::DevService service{testing_support::test_key};
    PlayingBrowser browser;

    void SetUp() override {
        ASSERT_TRUE(app.start().has_value());
        app.tasks.run_all();
        ASSERT_GT(service.start(0), 0);
        app.ctx->backend_url = service.base_url();
        app.ctx->opener = &browser;
    }
    void TearDown() override {
        browser.join();
        service.stop();
    }

    // Starts the sign-in and runs its routine (and what it starts) to the end on this thread.
    Answer sign_in(const std::string& provider, SignInOptions options = {}) {
        auto answer = std::make_shared<Answer>();
        shell::Resolver resolver{[answer](bool ok, nlohmann::ordered_json v) {
            answer->ok = ok;
            answer->value = json::parse(v.dump());
        }};
        start_sign_in(app.context().account, provider, resolver, options);
        EXPECT_TRUE(app.ctx->auth_in_progress.load());
        app.tasks.run_all();
        browser.join();
        EXPECT_FALSE(app.ctx->auth_in_progress.load());
        return *answer;
    }
    std::optional<std::string> stored() { return app.store.peek(testing_support::test_identifier, "session"); }
};

TEST_F(SignIn, the_browser_round_trip_stores_the_token_and_starts_the_sync) {
    service.set_auth_script(json{{"token", "tok+a%2Bb"}});
    const auto answer = sign_in("github");
    ASSERT_TRUE(answer.ok.value_or(false)) << answer.value.dump();
    EXPECT_EQ(answer.value, signed_in("tok+a+b", true));  // "+" kept, "%2B" decoded

    const auto urls = browser.urls();
    ASSERT_EQ(urls.size(), 1u);
    // {base}/auth/github/start?port=<digits>&state=<v4 uuid>, nothing else.
    const std::string prefix = service.base_url() + "/auth/github/start?port=";
    ASSERT_TRUE(urls[0].starts_with(prefix)) << urls[0];
    const std::string rest = urls[0].substr(prefix.size());
    const auto amp = rest.find("&state=");
    ASSERT_NE(amp, std::string::npos);
    ASSERT_GT(amp, 0u);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.begin() + static_cast<long>(amp), ::isdigit));
    const std::string state = rest.substr(amp + 7);
    EXPECT_TRUE(testing::is_uuid_v4(state)) << state;
    EXPECT_EQ(browser.start_status(), 302);

    EXPECT_EQ(browser.icon().status, 404);
    EXPECT_EQ(browser.icon().body, "");
    const auto cb = browser.callback();
    EXPECT_EQ(cb.status, 200);
    EXPECT_EQ(cb.body, signed_in_page);
    EXPECT_EQ(cb.body.size(), 163u);
    std::size_t types = 0;
    for (auto& h : cb.headers)
        if (h.name == "content-type") {
            ++types;
            EXPECT_EQ(h.value, "text/html; charset=utf-8");
        }
    EXPECT_EQ(types, 1u);

    EXPECT_EQ(stored(), "tok+a+b");
    EXPECT_EQ(read_session_token(), "tok+a+b");
    // The sync that followed asked the account with the new token, once.
    std::vector<devservice::RecordedRequest> reads;
    for (auto& r : service.requests())
        if (r.path == "/v1/settings") reads.push_back(r);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].method, "GET");
    EXPECT_EQ(reads[0].header("Authorization"), "Bearer tok+a+b");

    const auto port = std::to_string(port_of(urls[0]));
    const auto lines = app.log_messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "sign-in: opened browser (github), loopback :" + port), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "sign-in: session token stored in keychain"), lines.end());
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("tok+a"), std::string::npos) << l;
        EXPECT_EQ(l.find(state), std::string::npos) << l;
    }
    EXPECT_FALSE(can_connect(port_of(urls[0])));
}

// Another local user reads the sign-in address, state included, from the browser's command line in
// /proc and comes back first with that state and a token of its own account, once holding its
// connection and once closing it at once: both are refused and logged, and the user's own browser
// still signs in with the user's token.
TEST_F(SignIn, another_users_callback_is_refused_and_the_users_own_browser_still_signs_in) {
    if (!testing::can_act_as_other_user()) GTEST_SKIP() << "connecting as another user needs root";
    class Stranger final : public platform::UrlOpener {
    public:
        explicit Stranger(PlayingBrowser& browser) : m_browser{browser} {}
        Result<void> open(std::string_view url) override {
            const std::string u{url};
            const std::string target = "/cb?state=" + net::query_value(u, "state").value_or("") + "&token=stolen";
            for (const bool close_at_once : {false, true})
                answers.push_back(testing::request_as(testing::other_uid, port_of(u), testing::get_request(target),
                                                      close_at_once));
            return m_browser.open(url);
        }
        std::vector<testing::OtherUserAnswer> answers;

    private:
        PlayingBrowser& m_browser;
    };
    Stranger stranger{browser};
    app.ctx->opener = &stranger;
    service.set_auth_script(json{{"token", "mine"}});

    const auto answer = sign_in("github");
    ASSERT_TRUE(answer.ok.value_or(false)) << answer.value.dump();
    EXPECT_EQ(answer.value, signed_in("mine", true));
    EXPECT_EQ(stored(), "mine");
    EXPECT_EQ(browser.callback().status, 200);
    ASSERT_EQ(stranger.answers.size(), 2u);
    EXPECT_TRUE(stranger.answers[0].ran && stranger.answers[1].ran);
    EXPECT_EQ(stranger.answers[0].status, 403) << stranger.answers[0].text;

    const auto lines = app.log_messages();
    const std::string refused = "sign-in: refused a connection to the callback from ";
    const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(refused); });
    EXPECT_EQ(count, 2);
    EXPECT_NE(std::find(lines.begin(), lines.end(), refused + "uid 65534"), lines.end());
}

TEST_F(SignIn, rejected_callbacks_store_nothing_and_keep_the_earlier_token) {
    struct Case {
        const char* name;
        std::string target;
        std::string error;
    };
    // Only these carry the sign-in's state, so only these end it.
    const Case cases[] = {
        {"no token key", "/cb?state={state}", "no token in callback"},
        {"a token key without '='", "/cb?token&state={state}", "no token in callback"},
        {"an empty token", "/cb?token=&state={state}", "no token in callback"},
    };
    store_session_token("earlier");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_auth_script(json{{"token", "fresh"}, {"target", c.target}});
        const int sets = app.store.sets();
        const auto answer = sign_in("google");
        EXPECT_EQ(answer.ok, false);
        EXPECT_EQ(answer.value, c.error);
        EXPECT_EQ(browser.callback().status, 200);  // the page is shown whatever the callback held
        EXPECT_EQ(app.store.sets(), sets);
        EXPECT_EQ(stored(), "earlier");
        EXPECT_EQ(read_session_token(), "earlier");
    }
}

TEST_F(SignIn, providers_outside_the_pattern_open_nothing) {
    const std::string cases[] = {"x/start?port=4444&state=z#", "GitHub", "", std::string(33, 'a'), "git hub", "github/"};
    for (const auto& provider : cases) {
        SCOPED_TRACE(provider);
        const auto answer = sign_in(provider);
        EXPECT_EQ(answer.ok, false);
        EXPECT_EQ(answer.value, "unknown sign-in provider");
    }
    EXPECT_TRUE(browser.urls().empty());
    EXPECT_TRUE(service.requests().empty());
    // The pattern's longest is opened; the service knows no such provider, so no callback comes.
    EXPECT_EQ(sign_in(std::string(32, 'a'), SignInOptions{200ms, 2s}).value, "sign-in timed out");
    EXPECT_EQ(browser.urls().size(), 1u);
}

TEST_F(SignIn, an_opener_failure_rejects_with_its_text_and_releases_the_port) {
    platform::FakeUrlOpener failing;
    failing.fail_with(Error{ErrorCode::unavailable, "no default browser"});
    app.ctx->opener = &failing;
    const auto answer = sign_in("github");
    EXPECT_EQ(answer.ok, false);
    EXPECT_EQ(answer.value, "no browser could be opened: no default browser");
    ASSERT_EQ(failing.urls().size(), 1u);
    EXPECT_FALSE(can_connect(port_of(failing.urls()[0])));

    ThrowingOpener throwing;
    app.ctx->opener = &throwing;
    const auto thrown = sign_in("github");
    EXPECT_EQ(thrown.ok, false);
    EXPECT_EQ(thrown.value, "sign-in failed: opener broke");
}

// No callback: the wait ends at its deadline, and the requests that did come are each answered 404.
// They are sent while the server is sure to be listening, so every one has its answer.
TEST_F(SignIn, times_out_at_the_deadline_despite_other_requests) {
    service.set_auth_script(json{{"redirect", false}});
    browser.set_strays({{"GET", "/favicon.ico"}, {"GET", "/cb?token=t"}, {"POST", "/cb?token=t&state={state}"}}, true);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = sign_in("github", SignInOptions{200ms, 2s});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.ok, false);
    EXPECT_EQ(answer.value, "sign-in timed out");
    const auto strays = browser.stray_answers();
    ASSERT_EQ(strays.size(), 3u);
    for (const auto& a : strays) {
        SCOPED_TRACE(a.request);
        EXPECT_EQ(a.status, 404);
    }
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(can_connect(port_of(browser.urls()[0])));
}

// Whatever reaches the port before the browser comes back (another program, a web page that guessed
// it, a request with the wrong method, path or state) is answered 404 and ends nothing: the real
// callback afterwards signs in.
TEST_F(SignIn, stray_requests_are_refused_and_the_real_callback_still_signs_in) {
    // The last "state" counts, wherever it stands.
    service.set_auth_script(json{{"token", "tok-real"}, {"target", "/cb?state=not-it&token={token}&state={state}"}});
    const std::string other = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::vector<Stray> strays = {
        {"POST", "/cb?token=evil&state={state}"},
        {"HEAD", "/cb?token=evil&state={state}"},
        {"GET", "/cbx?token=evil&state={state}"},
        {"GET", "/cb/?token=evil&state={state}"},
        {"GET", "/CB?token=evil&state={state}"},
        {"GET", "/cb"},
        {"GET", "/cb?token=evil"},
        {"GET", "/cb?token=evil&state"},
        {"GET", "/cb?token=evil&state=" + other},
        {"GET", "/cb?token=evil&state={STATE}"},
        {"GET", "/cb?token=evil&state={state}&state=" + other},
        {"GET", "/other?token=evil&state={state}"},
        {"GET", "/favicon.ico"},
    };
    browser.set_strays(strays);
    const auto answer = sign_in("github");
    ASSERT_TRUE(answer.ok.value_or(false)) << answer.value.dump();
    EXPECT_EQ(answer.value, signed_in("tok-real", true));
    EXPECT_EQ(stored(), "tok-real");
    const auto answers = browser.stray_answers();
    ASSERT_EQ(answers.size(), strays.size());
    for (const auto& a : answers) {
        SCOPED_TRACE(a.request);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(browser.callback().status, 200);
    EXPECT_EQ(browser.callback().body, signed_in_page);
}

// Local programs that hold connections to the port, trickling a byte at a time, keep neither the
// browser's callback from its answer nor the sign-in past its deadline.
TEST_F(SignIn, slow_local_clients_hold_neither_the_callback_nor_the_deadline) {
    browser.set_slow_clients(16);
    service.set_auth_script(json{{"token", "tok-through"}});
    const auto began = std::chrono::steady_clock::now();
    const auto answer = sign_in("github", SignInOptions{20s, 2s});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // not once the slow clients gave up
    ASSERT_TRUE(answer.ok.value_or(false)) << answer.value.dump();
    EXPECT_EQ(answer.value, signed_in("tok-through", true));
    EXPECT_EQ(browser.callback().status, 200);
    EXPECT_EQ(stored(), "tok-through");

    service.set_auth_script(json{{"redirect", false}});
    const auto start = std::chrono::steady_clock::now();
    const auto timed_out = sign_in("github", SignInOptions{300ms, 10s});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(timed_out.value, "sign-in timed out");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(can_connect(port_of(browser.urls().back())));
}

// A keychain that refuses the token: the sign-in still answers it and it serves this run; the log
// says once that it was not stored, and never holds the token.
TEST_F(SignIn, a_refused_keychain_write_is_said_and_the_token_serves_this_run_only) {
    app.store.fail_set(true);
    service.set_auth_script(json{{"token", "tok-unsaved"}});
    const auto answer = sign_in("github");
    ASSERT_TRUE(answer.ok.value_or(false)) << answer.value.dump();
    EXPECT_EQ(answer.value, signed_in("tok-unsaved", false)) << "the page says it serves this run only";
    EXPECT_EQ(browser.callback().body, signed_in_page);
    EXPECT_EQ(app.store.sets(), 1);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(read_session_token(), "tok-unsaved");

    std::vector<std::string> said;
    for (const auto& l : app.log_messages()) {
        EXPECT_EQ(l.find("tok-unsaved"), std::string::npos) << l;
        if (l.starts_with("sign-in: session token")) said.push_back(l);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"sign-in: session token not stored in keychain (fake store: write "
                                              "refused); signed in for this run only"}));
    // The settings synchronisation followed with the token, as after any sign-in.
    std::size_t reads = 0;
    for (auto& r : service.requests())
        reads += r.path == "/v1/settings" && r.header("Authorization") == "Bearer tok-unsaved";
    EXPECT_EQ(reads, 1u);
    // The next start finds no token.
    TokenCache next_start{app.store, testing_support::test_identifier};
    EXPECT_EQ(next_start.read_session_token(), std::nullopt);
}

TEST_F(SignIn, while_waiting_the_port_is_ours_alone) {
    service.set_auth_script(json{{"delay_ms", 300}});
    std::atomic<int> port{0};
    std::atomic<bool> bind_failed{false};
    std::thread prober([&] {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (browser.urls().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        if (browser.urls().empty()) return;
        port = port_of(browser.urls()[0]);
        bind_failed = !testing::could_bind(port.load());
    });
    const auto answer = sign_in("github");
    prober.join();
    EXPECT_EQ(answer.ok, true);
    EXPECT_TRUE(bind_failed.load());
    EXPECT_FALSE(can_connect(port.load()));
}

TEST_F(SignIn, sign_out_forgets_the_token_even_when_the_delete_fails) {
    store_session_token("tok-1");
    app.store.fail_remove(true);
    app.store.fail_get(true);
    auto out = app.shell->invoke("sign_out");
    app.tasks.run_all();
    ASSERT_EQ(out->answers, 1);
    EXPECT_TRUE(out->answer->ok);
    EXPECT_TRUE(out->answer->value.is_null());
    const int gets = app.store.gets();
    EXPECT_EQ(read_session_token(), std::nullopt);
    EXPECT_EQ(app.store.gets(), gets);  // answered by the cache, not the store
    // The keychain still holds it, so the next start is signed in again: the log must not say cleared.
    EXPECT_EQ(app.store.peek(testing_support::test_identifier, "session"), "tok-1");
    const auto lines = app.log_messages();
    EXPECT_EQ(lines.back(), "signed out for this run only; session token not removed from keychain (fake store: "
                            "delete refused)");
}

}  // namespace
}  // namespace korvana

namespace korvana {
namespace {

// The same round trip with the desktop's own keyring (an unlocked one under dbus-run-session).
TEST_F(SignIn, the_token_lands_in_the_real_keyring) {
    auto& keyring = platform::secret_service_store();
    const std::string service_name = "app.korvana.test-signin";
    if (!keyring.remove(service_name, "session")) GTEST_SKIP() << "no Secret Service on this session bus";
    set_session_token_cache(std::make_shared<TokenCache>(keyring, service_name));
    service.set_auth_script(json{{"token", "tok-keyring"}});
    const auto answer = sign_in("github");
    EXPECT_EQ(answer.value, signed_in("tok-keyring", true));
    EXPECT_EQ(keyring.get(service_name, "session").value_or(std::nullopt), "tok-keyring");
    EXPECT_EQ(read_session_token(), "tok-keyring");
    (void)keyring.remove(service_name, "session");
    set_session_token_cache(std::make_shared<TokenCache>(app.store, testing_support::test_identifier));
}

}  // namespace
}  // namespace korvana
