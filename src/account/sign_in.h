#pragma once
// Browser sign-in: the account service's page opens in the default browser, which comes back to a
// one-shot loopback server with the session token. The token goes to the session-token store.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "account/account_context.h"
#include "core/base/app_ctx.h"
#include "core/base/log.h"
#include "core/token/session_token.h"
#include "platform/url_opener.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace korvana {

// What the browser shows after coming back, whatever the callback held (163 bytes).
inline constexpr std::string_view signed_in_page =
    "<!doctype html><meta charset=utf-8><body style='font:15px system-ui;padding:3rem;text-align:center'>"
    "Korvana \xE2\x80\x94 you're signed in.<br>You can close this tab.</body>";
inline constexpr std::string_view signed_in_page_type = "text/html; charset=utf-8";

// How a sign-in's rejection begins when no browser could be opened (the system's reason follows):
// the page tells the user so rather than to try again.
inline constexpr std::string_view no_browser_error = "no browser could be opened";

struct SignInOptions {
    std::chrono::milliseconds wait{120'000};       // from the browser's opening to the callback
    std::chrono::milliseconds request_timeout{5'000};  // one connection's whole request and answer
};

// 1 to 32 of a-z, 0-9 and "-": the provider goes into the address's path as it is, so anything else
// could move the real port and state out of the query.
bool is_sign_in_provider(std::string_view provider);

// A sign-in that came back: the token, and whether the keychain kept it. One it did not keep serves
// until Korvana ends, and the page says so.
struct SignedIn {
    std::string token;
    bool kept = false;
};

// Blocking (the blocking pool): binds the loopback server, opens the browser and waits for the
// callback, a GET of "/cb" with this sign-in's state; every other request gets 404 and changes
// nothing. Gives the token, cached and, when the keychain takes it, stored there; or the error text.
std::expected<SignedIn, std::string> loopback_sign_in(const std::string& provider, const std::string& backend_url,
                                                         const std::shared_ptr<LogRing>& log_ring,
                                                         platform::UrlOpener& opener, const SignInOptions& options = {});

// sign_in's body: auth_in_progress is set until the routine ends, however it ends; on success the
// settings synchronisation starts and `answer` gets {"kept": whether the keychain kept the token,
// "token": the token}, else the error text.
void start_sign_in(const AccountContext& account, const std::string& provider, shell::Resolver answer,
                   const SignInOptions& options = {});

// sign_out's body, in two steps. `begin_sign_out` forgets the token at once, so every read after it
// finds none (the dispatcher calls it in call order, on the main thread); `sign_out_command` then
// removes it from the keychain, waiting on the store for as long as it takes (the blocking pool), and
// logs what came of it.
struct PendingSignOut {
    std::shared_ptr<TokenCache> cache;
    ForgottenSession forgotten;
};
PendingSignOut begin_sign_out();
void sign_out_command(AppCtx& ctx, const PendingSignOut& pending);

}  // namespace korvana
