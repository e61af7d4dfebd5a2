// Secret Service through libsecret. Items carry the attributes "service" and "account"; the
// secret is the UTF-8 text. There is no fallback: without a Secret Service every call fails.
// Every call is bounded: an unlock prompt nobody answers, or a service that never replies, ends in
// an error after the time limit instead of holding its thread.
#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "platform/credential_store.h"

namespace korvana::platform {

namespace {

const SecretSchema* credential_schema() {
    // Matched by attributes, not by schema name, so entries stay readable whatever wrote them.
    static const SecretSchema schema = {
        "app.korvana.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

Error take_error(GError* err, std::string_view what) {
    std::string message{what};
    if (err != nullptr) {
        message += ": ";
        message += err->message ? err->message : "unknown error";
        g_error_free(err);
    }
    return Error{ErrorCode::unavailable, std::move(message)};
}

// How long a call cancelled at its time limit may take to wind up. A cancel dismisses a pending
// unlock prompt, and libsecret 0.20 never completes a call whose prompt was dismissed (it logs
// "g_task_return_error: assertion 'error != NULL' failed"), so that wait is bounded as well.
constexpr std::chrono::milliseconds cancel_grace{2'000};

// Runs one asynchronous libsecret call on a private main context of the calling thread and waits for
// it, cancelling it when `limit` passes. The cancel fires on this thread, so libsecret's own clean-up
// (dismissing a prompt) answers here too and never on the GTK main loop. Answers the call's result
// (owned), and whether the time limit cancelled it; none when the cancelled call did not end within
// the grace. Such a call is left behind with its context, which nobody iterates again: its callback
// never runs, and the slot it would write stays allocated.
template <typename Start>
GAsyncResult* run_bounded(std::chrono::milliseconds limit, bool& timed_out, Start start) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    auto** slot = g_new0(GAsyncResult*, 1);
    start(cancellable, +[](GObject*, GAsyncResult* r, gpointer out) {
        *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r));
    }, slot);
    auto add_timer = [context](std::chrono::milliseconds after, GSourceFunc fn, gpointer data) {
        GSource* timer = g_timeout_source_new(static_cast<guint>(after.count()));
        g_source_set_callback(timer, fn, data, nullptr);
        g_source_attach(timer, context);
        return timer;
    };
    GSource* cancel_timer = add_timer(
        limit,
        +[](gpointer c) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(c));
            return G_SOURCE_REMOVE;
        },
        cancellable);
    bool given_up = false;
    GSource* give_up_timer = add_timer(
        limit + cancel_grace,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &given_up);
    while (*slot == nullptr && !given_up) g_main_context_iteration(context, TRUE);
    for (GSource* timer : {cancel_timer, give_up_timer}) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    timed_out = g_cancellable_is_cancelled(cancellable);
    GAsyncResult* result = *slot;
    if (result != nullptr) g_free(slot);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds limit) : m_limit{limit} {}

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::string s{service}, a{account};
        std::unique_lock lock{m_mutex, m_limit};
        if (!lock) return busy("credential store read failed");
        bool timed_out = false;
        GAsyncResult* r = run_bounded(m_limit, timed_out, [&](GCancellable* c, GAsyncReadyCallback done, gpointer out) {
            secret_password_lookup(credential_schema(), c, done, out, "service", s.c_str(), "account", a.c_str(),
                                   nullptr);
        });
        if (r == nullptr) return std::unexpected(failure(nullptr, true, "credential store read failed"));
        GError* err = nullptr;
        gchar* secret = secret_password_lookup_finish(r, &err);
        g_object_unref(r);
        if (err != nullptr) return std::unexpected(failure(err, timed_out, "credential store read failed"));
        if (secret == nullptr) return std::optional<std::string>{};
        std::string out{secret};
        secret_password_free(secret);
        return std::optional<std::string>{std::move(out)};
    }

    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::string s{service}, a{account}, v{secret};
        if (v.find('\0') != std::string::npos)
            return make_error(ErrorCode::invalid_argument, "a secret cannot hold a NUL character");
        std::string label = "Korvana " + a;
        std::unique_lock lock{m_mutex, m_limit};
        if (!lock) return busy("credential store write failed");
        bool timed_out = false;
        GAsyncResult* r = run_bounded(m_limit, timed_out, [&](GCancellable* c, GAsyncReadyCallback done, gpointer out) {
            secret_password_store(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), c, done,
                                  out, "service", s.c_str(), "account", a.c_str(), nullptr);
        });
        if (r == nullptr) return std::unexpected(failure(nullptr, true, "credential store write failed"));
        GError* err = nullptr;
        gboolean ok = secret_password_store_finish(r, &err);
        g_object_unref(r);
        if (err != nullptr || !ok) return std::unexpected(failure(err, timed_out, "credential store write failed"));
        return {};
    }

    Result<void> remove(std::string_view service, std::string_view account) override {
        std::string s{service}, a{account};
        std::unique_lock lock{m_mutex, m_limit};
        if (!lock) return busy("credential store delete failed");
        bool timed_out = false;
        GAsyncResult* r = run_bounded(m_limit, timed_out, [&](GCancellable* c, GAsyncReadyCallback done, gpointer out) {
            secret_password_clear(credential_schema(), c, done, out, "service", s.c_str(), "account", a.c_str(),
                                  nullptr);
        });
        if (r == nullptr) return std::unexpected(failure(nullptr, true, "credential store delete failed"));
        GError* err = nullptr;
        // FALSE without an error means there was nothing to delete.
        secret_password_clear_finish(r, &err);
        g_object_unref(r);
        if (err != nullptr) return std::unexpected(failure(err, timed_out, "credential store delete failed"));
        return {};
    }

private:
    Error failure(GError* err, bool timed_out, std::string_view what) const {
        if (!timed_out) return take_error(err, what);
        if (err != nullptr) g_error_free(err);
        return Error{ErrorCode::unavailable, fmt_limit(what, "no answer within")};
    }
    std::unexpected<Error> busy(std::string_view what) const {
        return std::unexpected(Error{ErrorCode::unavailable, fmt_limit(what, "another call held the store for")});
    }
    std::string fmt_limit(std::string_view what, std::string_view why) const {
        return std::string{what} + ": " + std::string{why} + " " + std::to_string(m_limit.count()) + " ms";
    }

    std::chrono::milliseconds m_limit;
    // One call at a time (the warm-up thread and a command may meet here at start), each waiting for
    // its turn no longer than one call may take.
    std::timed_mutex m_mutex;
};

}  // namespace

CredentialStore& secret_service_store() {
    static SecretServiceStore store{credential_call_limit};
    return store;
}

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit) {
    return std::make_unique<SecretServiceStore>(limit);
}

}  // namespace korvana::platform
