/*
 * Keeps the secrets as one JSON list inside a single store entry and answers set, delete, list and
 * lookup on it. A change is a full cycle: read_client_secrets fetches and parses the list, the
 * command edits it in memory, and save_client_secrets writes it back whole. The two changing
 * commands stop when the read fails, while the lookups go through load_client_secrets. Hosts pass
 * through normalise_host both when stored and when looked up, so "API.Example" finds
 * "api.example". No lock is taken here, so overlapping cycles could overwrite one another's
 * change.
 */
#include "core/base/client_secrets.h"

#include <fmt/format.h>

#include "core/base/strict_json.h"
#include "core/base/text.h"

namespace korvana {

namespace {

constexpr std::string_view secrets_account = "client-secrets";

std::string trim(std::string_view s) {
    // Page text is JSON and so valid UTF-8; anything else is kept whole rather than cut blindly.
    if (!is_valid_utf8(s)) return std::string{s};
    return std::string{trim_unicode_whitespace(s)};
}

}  // namespace

// All or nothing: one bad item refuses the whole list. Skipping it instead would let the next save
// write the list back without that secret.
std::optional<std::vector<StoredSecret>> parse_client_secrets(std::string_view text) {
    StrictJson read;
    try {
        read = parse_json_noting_repeated_keys(text, RepeatedKeys::every_object);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    const nlohmann::json& doc = read.doc;
    // A repeated key would leave it open which of two values counts, so the text is refused rather
    // than one of them picked.
    if (read.repeated_key || !doc.is_array()) return std::nullopt;
    std::vector<StoredSecret> out;
    for (const auto& item : doc) {
        if (!item.is_object()) return std::nullopt;
        // Fails on a missing key and on a value that is not a string. Other keys in the item are
        // ignored, and the next save drops them, since client_secrets_text writes just these
        // three.
        auto field = [&](const char* key, std::string& dst) {
            auto it = item.find(key);
            if (it == item.end() || !it->is_string()) return false;
            dst = it->get<std::string>();
            return true;
        };
        StoredSecret s;
        if (!field("host", s.host) || !field("name", s.name) || !field("value", s.value)) return std::nullopt;
        out.push_back(std::move(s));
    }
    return out;
}

std::string client_secrets_text(const std::vector<StoredSecret>& list) {
    // The ordered variant keeps the keys as inserted: host, name, value. Plain json would sort
    // them.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : list) {
        nlohmann::ordered_json o;
        o["host"] = s.host;
        o["name"] = s.name;
        o["value"] = s.value;
        arr.push_back(std::move(o));
    }
    try {
        return arr.dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

std::string normalise_host(std::string_view host) { return ascii_lower(trim(host)); }

// Host and name are judged in the trimmed form in which secret_set stores them, the value as it
// came. So " API.Example " passes as "api.example", while "api.example:443" fails on the colon.
std::optional<std::string> check_client_secret(std::string_view host, std::string_view name, std::string_view value) {
    std::string h = normalise_host(host);
    bool host_ok = !h.empty();
    // The range leaves visible ASCII, so inner blanks, control characters and non-ASCII letters
    // fail. The colon and brackets also rule out IPv6 literals.
    for (unsigned char c : h)
        if (c < 0x21 || c > 0x7E || c == '/' || c == ':' || c == '@' || c == '[' || c == ']') host_ok = false;
    if (!host_ok) return std::string{"host must be a bare hostname \xE2\x80\x94 no scheme, no port, no path"};
    std::string n = trim(name);
    if (n.empty() || n.find_first_of("{}") != std::string::npos)
        return std::string{"name must be non-empty and brace-free"};
    if (value.empty()) return std::string{"value must not be empty"};
    // The explicit length 3 is needed: built from the bare literal, the view would end at the
    // leading NUL and search for nothing.
    if (value.find_first_of(std::string_view{"\0\n\r", 3}) != std::string_view::npos)
        return std::string{"value must not contain line breaks"};
    return std::nullopt;
}

// Three outcomes must stay apart: the store failed (its error code is passed on), the entry is
// missing (an empty list, so a first secret can be added), or the text does not parse (an internal
// error).
Result<std::vector<StoredSecret>> ClientSecrets::read_client_secrets() const {
    auto got = m_store.get(m_service, secrets_account);
    if (!got)
        return make_error(got.error().code,
                          fmt::format("the stored secrets could not be read, nothing was changed: {}", got.error().message));
    if (!*got) return std::vector<StoredSecret>{};
    auto list = parse_client_secrets(**got);
    if (!list) return make_error(ErrorCode::internal, "the stored secrets are unreadable, nothing was changed");
    return std::move(*list);
}

// Not for use ahead of a save: a failed read looks like an empty list here, and saving that would
// delete the entry.
std::vector<StoredSecret> ClientSecrets::load_client_secrets() const {
    return read_client_secrets().value_or(std::vector<StoredSecret>{});
}

Result<void> ClientSecrets::save_client_secrets(const std::vector<StoredSecret>& list) const {
    // An empty list is no entry at all, so "missing" and "empty" are one state.
    if (list.empty()) return m_store.remove(m_service, secrets_account);
    return m_store.set(m_service, secrets_account, client_secrets_text(list));
}

std::optional<std::string> ClientSecrets::secret_set(const std::shared_ptr<LogRing>& log, std::string_view host,
                                                     std::string_view name, std::string_view value) const {
    if (auto rejected = check_client_secret(host, name, value)) return rejected;
    std::string h = normalise_host(host);
    std::string n = trim(name);
    auto list = read_client_secrets();
    if (!list) return std::move(list.error().message);
    // The same host and name replace the old value, so a pair is held once. The new entry goes to
    // the end: setting A again in [A, B] gives [B, A].
    std::erase_if(*list, [&](const StoredSecret& s) { return s.host == h && s.name == n; });
    list->push_back({h, n, std::string{value}});
    // A refused write (a locked keyring) must not pass for a kept key: the next run would miss it.
    // The store's reason names no secret.
    if (auto saved = save_client_secrets(*list); !saved) {
        write_log(log, fmt::format("secrets: not stored {} for {} ({})", name, host, saved.error().message));
        return fmt::format("the keyring did not take it, nothing was changed: {}", saved.error().message);
    }
    write_log(log, fmt::format("secrets: stored {} for {}", name, host));
    return std::nullopt;
}

// A pair that is not in the list is no error: the list is saved as it was. Removing the last
// secret empties the list, and the save then removes the entry itself.
std::optional<std::string> ClientSecrets::secret_delete(const std::shared_ptr<LogRing>& log, std::string_view host,
                                                        std::string_view name) const {
    std::string h = normalise_host(host);
    auto list = read_client_secrets();
    if (!list) return std::move(list.error().message);
    std::erase_if(*list, [&](const StoredSecret& s) { return s.host == h && s.name == name; });
    if (auto saved = save_client_secrets(*list); !saved) {
        write_log(log, fmt::format("secrets: not removed {} for {} ({})", name, host, saved.error().message));
        return fmt::format("the keyring did not remove it, nothing was changed: {}", saved.error().message);
    }
    write_log(log, fmt::format("secrets: removed {} for {}", name, host));
    return std::nullopt;
}

nlohmann::json ClientSecrets::secret_list() const {
    nlohmann::json out = nlohmann::json::array();
    // {host, name} in that order; the page gets no values.
    for (const auto& s : load_client_secrets()) out.push_back(nlohmann::json{{"host", s.host}, {"name", s.name}});
    return out;
}

// The name must equal the stored, trimmed one byte for byte; only the host is normalised.
bool ClientSecrets::has_client_secret(std::string_view host, std::string_view name) const {
    std::string h = normalise_host(host);
    for (const auto& s : load_client_secrets())
        if (s.host == h && s.name == name) return true;
    return false;
}

std::vector<StoredSecret> ClientSecrets::client_secrets_for_host(std::string_view host) const {
    std::string h = normalise_host(host);
    auto list = load_client_secrets();
    std::erase_if(list, [&](const StoredSecret& s) { return s.host != h; });
    return list;
}

}  // namespace korvana
