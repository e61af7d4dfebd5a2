// Secret Service through libsecret. Items carry the attributes "service" and "account"; the
// secret is the UTF-8 text. There is no fallback: without a Secret Service every call fails.
#include <libsecret/secret.h>

#include <mutex>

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

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::string s{service}, a{account};
        std::lock_guard lock{m_mutex};
        GError* err = nullptr;
        gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &err, "service", s.c_str(),
                                                    "account", a.c_str(), nullptr);
        if (err != nullptr) return std::unexpected(take_error(err, "credential store read failed"));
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
        std::lock_guard lock{m_mutex};
        GError* err = nullptr;
        gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 v.c_str(), nullptr, &err, "service", s.c_str(), "account",
                                                 a.c_str(), nullptr);
        if (err != nullptr || !ok) return std::unexpected(take_error(err, "credential store write failed"));
        return {};
    }

    Result<void> remove(std::string_view service, std::string_view account) override {
        std::string s{service}, a{account};
        std::lock_guard lock{m_mutex};
        GError* err = nullptr;
        // FALSE without an error means there was nothing to delete.
        secret_password_clear_sync(credential_schema(), nullptr, &err, "service", s.c_str(), "account",
                                   a.c_str(), nullptr);
        if (err != nullptr) return std::unexpected(take_error(err, "credential store delete failed"));
        return {};
    }

private:
    // One call at a time: the warm-up thread and the main thread may meet here at start.
    std::mutex m_mutex;
};

}  // namespace

CredentialStore& secret_service_store() {
    static SecretServiceStore store;
    return store;
}

}  // namespace korvana::platform
