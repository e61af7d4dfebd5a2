// A guest's URL and header text, read by the fetch routines. The input is split at its first NUL into
// the guest's text and a secret value. Checked: an authority that parses has a lower-case host; text
// without a placeholder passes substitution unchanged; an encoded secret holds only unreserved bytes
// and escapes.
#include <cstdlib>

#include "ornavel/src/shims/fetch_text.h"

namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    const std::size_t cut = input.find('\0');
    const std::string_view text = input.substr(0, cut);
    const std::string_view value = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

    const auto authority = ornavel::parse_url_authority(text);
    std::string host = "api.example.com";
    if (authority) {
        if (authority->host.empty()) std::abort();
        for (char c : authority->host)
            if (c >= 'A' && c <= 'Z') std::abort();
        host = authority->host;
        (void)ornavel::secrets_may_travel(*authority, {});
        (void)ornavel::is_host_owned_header(text);
        (void)ornavel::host_matches_grant_entry(text, authority->host, authority->port);
    }

    const ornavel::SecretBinding bindings[] = {{"k", host, std::string(value)}, {"other", "elsewhere.test", "x"}};
    for (auto form : {ornavel::SecretForm::percent_encoded, ornavel::SecretForm::raw}) {
        const std::string out = ornavel::substitute_secrets(text, host, bindings, form);
        if (!ornavel::contains_secret_marker(text) && out != text) std::abort();
    }

    const std::string encoded = ornavel::percent_encode_secret(value);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (unreserved(encoded[i])) continue;
        if (encoded[i] != '%' || i + 2 >= encoded.size() || !upper_hex(encoded[i + 1]) || !upper_hex(encoded[i + 2]))
            std::abort();
        i += 2;
    }
    return 0;
}
