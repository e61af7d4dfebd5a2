#include "account/sign_in.h"

#include <fmt/format.h>

#include "account/sync/settings_sync.h"
#include "core/base/uuid.h"
#include "core/token/session_token.h"
#include "net/loopback_server.h"
#include "net/query.h"

namespace korvana {

namespace {

// Cleared on every way out of the routine, a throw included.
class InProgress {
public:
    explicit InProgress(std::atomic<bool>& flag) : m_flag{flag} { (void)m_flag.exchange(true); }
    ~InProgress() { (void)m_flag.exchange(false); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// The service's redirect and nothing else: a GET of exactly "/cb" carrying this sign-in's state.
// Any other program or page that reaches the port may send anything, and must end nothing.
bool is_sign_in_callback(std::string_view method, std::string_view target, std::string_view state) {
    if (method != "GET" || target.substr(0, target.find('?')) != "/cb") return false;
    const auto got = net::query_value(target, "state");
    return got && *got == state;
}

}  // namespace

bool is_sign_in_provider(std::string_view provider) {
    if (provider.empty() || provider.size() > 32) return false;
    for (char c : provider)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::expected<SignedIn, std::string> loopback_sign_in(const std::string& provider, const std::string& backend_url,
                                                         const std::shared_ptr<LogRing>& log_ring,
                                                         platform::UrlOpener& opener, const SignInOptions& options) {
    if (!is_sign_in_provider(provider)) return std::unexpected(std::string{"unknown sign-in provider"});
    const std::string state = new_uuid_v4();
    auto is_callback = [state](std::string_view method, std::string_view target) {
        return is_sign_in_callback(method, target, state);
    };
    // Every local user can read the address, state included, from the browser's command line and
    // reach the port: only our own user's programs are answered.
    auto refused = [log_ring](std::string_view who) {
        write_log(log_ring, fmt::format("sign-in: refused a connection to the callback from {}", who));
    };
    auto server = net::LoopbackServer::start(is_callback, {std::string{signed_in_page_type}, std::string{signed_in_page}},
                                             options.request_timeout, refused);
    if (!server) return std::unexpected(server.error().message);
    const int port = (*server)->port();
    const std::string url = fmt::format("{}/auth/{}/start?port={}&state={}", backend_url, provider, port, state);
    if (auto opened = opener.open(url); !opened)
        return std::unexpected(fmt::format("{}: {}", no_browser_error, opened.error().message));
    // Never the address: it holds the state.
    write_log(log_ring, fmt::format("sign-in: opened browser ({}), loopback :{}", provider, port));

    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    auto target = (*server)->wait_for_callback(deadline);
    if (!target) return std::unexpected(target.error().message);
    if (!*target) return std::unexpected(std::string{"sign-in timed out"});
    // The callback has its page already; anything after it is not served.
    server->reset();

    const auto token = net::query_value(**target, "token");
    // An empty token would be sent as a bearer with nothing after it: no sign-in either.
    if (!token || token->empty()) return std::unexpected(std::string{"no token in callback"});
    // Never the token, and the store's reason only once, here.
    const auto stored = store_session_token(*token);
    if (!stored)
        write_log(log_ring, fmt::format("sign-in: session token not stored in keychain ({}); signed in for this "
                                        "run only", stored.error().message));
    else
        write_log(log_ring, "sign-in: session token stored in keychain");
    return SignedIn{*token, stored.has_value()};
}

void start_sign_in(const AccountContext& account, const std::string& provider, shell::Resolver answer,
                   const SignInOptions& options) {
    const auto& ctx = account.app;
    (void)ctx->auth_in_progress.exchange(true);
    account.shell->tasks().spawn_blocking([ctx, sync = sync_context(account), provider, answer, options] {
        std::expected<SignedIn, std::string> outcome;
        {
            InProgress busy{ctx->auth_in_progress};
            try {
                if (ctx->opener == nullptr) outcome = std::unexpected(std::string{no_browser_error});
                else outcome = loopback_sign_in(provider, ctx->backend_url, ctx->log_ring, *ctx->opener, options);
            } catch (const std::exception& e) {
                outcome = std::unexpected(fmt::format("sign-in failed: {}", e.what()));
            } catch (...) {
                outcome = std::unexpected(std::string{"sign-in failed"});
            }
        }
        if (!outcome) return answer.reject(std::move(outcome).error());
        sync.tasks->spawn([sync] { sync_settings_with_account(sync); });
        answer.resolve(nlohmann::ordered_json{{"kept", outcome->kept}, {"token", outcome->token}});
    });
}

PendingSignOut begin_sign_out() {
    auto cache = session_token_cache();
    const auto forgotten = cache->forget_session_token();
    return {std::move(cache), forgotten};
}

void sign_out_command(AppCtx& ctx, const PendingSignOut& pending) {
    const auto removed = pending.cache->delete_forgotten_session(pending.forgotten);
    // A token left in the keychain signs the user in again at the next start: say so, not "cleared".
    if (!removed)
        write_log(ctx.log_ring, fmt::format("signed out for this run only; session token not removed from keychain "
                                            "({})", removed.error().message));
    else if (!*removed)
        write_log(ctx.log_ring, "signed out (the keychain holds the token of a later sign-in)");
    else
        write_log(ctx.log_ring, "signed out (token cleared from keychain)");
}
}  // namespace korvana
