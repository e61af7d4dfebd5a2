/*
 * Reads minisign public keys and signatures and checks them with libsodium. Parsing splits the
 * text into its fixed number of lines, decodes the base64 ones and copies the fields out by
 * offset. Checking has two halves: verify_envelope ties the signature to its trusted comment and
 * to the comment the caller expects, while verify_prehashed or verify_legacy ties it to the
 * content. A caller needs both halves, as neither covers what the other checks. For a prehashed
 * signature, the content goes through a Digest first, piece by piece.
 */
#include "account/minisign.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace korvana::minisign {

namespace {

void sodium_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library was already initialised, so only a negative value
        // is a failure.
        if (sodium_init() < 0) std::abort();  // no randomness source: nothing here could be trusted
    });
}

// The returned views point into `text`, which must outlive them. A newline at the very end closes
// the last line and opens no empty one: "a\nb\n" and "a\nb" both give two lines.
Result<std::vector<std::string_view>> lines_of(std::string_view text, std::size_t wanted, const char* what) {
    if (text.find('\r') != std::string_view::npos)
        return make_error(ErrorCode::invalid_argument, fmt::format("the {} has a carriage return", what));
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lines.size() != wanted)
        return make_error(ErrorCode::invalid_argument,
                          fmt::format("the {} has {} lines, not {}", what, lines.size(), wanted));
    return lines;
}

// The exact size is what keeps the parsers' copies at fixed offsets within the decoded bytes.
Result<std::string> decode_exact(std::string_view b64, std::size_t size, const char* what) {
    auto bytes = from_base64(b64);
    if (!bytes) return make_error(ErrorCode::invalid_argument, fmt::format("the {} is not base64", what));
    if (bytes->size() != size)
        return make_error(ErrorCode::invalid_argument, fmt::format("the {} has {} bytes, not {}", what, bytes->size(), size));
    return bytes;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::string out;
    // Starts at the most significant byte: the stored bytes 01 02 03 04 05 06 07 08 come out as
    // 0807060504030201.
    for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
    return out;
}

}  // namespace

std::string to_base64(std::string_view bytes) {
    sodium_ready();
    // The macro's length includes the terminating zero: 3 bytes need 4 characters plus 1, so 5
    // here, and the resize below cuts back to 4.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<std::string> from_base64(std::string_view text) {
    sodium_ready();
    // Each 4 characters give 3 bytes, and the extra 3 cover a last incomplete group: 10 characters
    // reserve 9 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder stops at the first foreign character and still reports
    // success. Comparing `end` with the end of the text is what rejects "QUJD!", which would
    // otherwise pass as "ABC".
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return make_error(ErrorCode::invalid_argument, "not base64");
    out.resize(len);
    return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    auto lines = TRY(lines_of(text, 2, "public key"));
    if (!lines[0].starts_with("untrusted comment:"))
        return make_error(ErrorCode::invalid_argument, "the public key's first line is not an untrusted comment");
    // 42 bytes: 2 for the algorithm, 8 for the key id from offset 2, 32 for the key from offset
    // 10.
    auto raw = TRY(decode_exact(lines[1], 42, "public key"));
    if (raw.compare(0, 2, "Ed") != 0)
        return make_error(ErrorCode::invalid_argument, "the public key is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

// Two layers of base64: the outer one wraps the whole two-line key file, whose second line is
// base64 again.
Result<PublicKey> parse_public_key(std::string_view base64) {
    if (base64.empty()) return make_error(ErrorCode::invalid_argument, "no update key is configured");
    auto text = from_base64(base64);
    if (!text) return make_error(ErrorCode::invalid_argument, "the update key is not base64");
    return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    auto lines = TRY(lines_of(text, 4, "signature"));
    if (!lines[0].starts_with("untrusted comment:"))
        return make_error(ErrorCode::invalid_argument, "the signature's first line is not an untrusted comment");
    constexpr std::string_view trusted = "trusted comment: ";
    if (!lines[2].starts_with(trusted))
        return make_error(ErrorCode::invalid_argument, "the signature's third line is not a trusted comment");
    // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
    auto raw = TRY(decode_exact(lines[1], 74, "signature"));
    Signature sig;
    // "ED" signs the BLAKE2b-512 hash of the content, "Ed" the content itself. The flag decides
    // which of the two content checks accepts this signature.
    if (raw.compare(0, 2, "ED") == 0) sig.prehashed = true;
    else if (raw.compare(0, 2, "Ed") == 0) sig.prehashed = false;
    else return make_error(ErrorCode::invalid_argument, "the signature's algorithm is neither ED nor Ed");
    std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
    std::memcpy(sig.signature.data(), raw.data() + 10, 64);
    // Stored without its prefix, because the global signature covers only the text after it.
    sig.trusted_comment = std::string{lines[2].substr(trusted.size())};
    auto global = TRY(decode_exact(lines[3], 64, "global signature"));
    std::memcpy(sig.global_signature.data(), global.data(), 64);
    return sig;
}

Result<Signature> parse_signature(std::string_view base64) {
    auto text = from_base64(base64);
    if (!text) return make_error(ErrorCode::invalid_argument, "the signature is not base64");
    return parse_signature_file(*text);
}

struct Digest::State {
    crypto_generichash_state hash;
};

// No key and 64 bytes of output. The length is part of the hash's parameters, so it must equal the
// size of the array in finish().
Digest::Digest() : m_state{std::make_unique<State>()} {
    sodium_ready();
    crypto_generichash_init(&m_state->hash, nullptr, 0, 64);
}
// Defined here because unique_ptr can delete State only where that type is complete.
Digest::~Digest() = default;
void Digest::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&m_state->hash, bytes.data(), bytes.size());
}
void Digest::update(std::string_view bytes) {
    update(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Finalising consumes the state, so this is called once, after the last update.
std::array<std::uint8_t, 64> Digest::finish() {
    std::array<std::uint8_t, 64> out{};
    crypto_generichash_final(&m_state->hash, out.data(), out.size());
    return out;
}

// The order matters: the comment is compared only after its signature has verified, so the last
// error quotes text the key's owner signed. The id check comes first to name a wrong key clearly
// instead of reporting a bad signature.
Result<void> verify_envelope(const PublicKey& key, const Signature& sig, std::string_view expected_comment) {
    sodium_ready();
    if (key.key_id != sig.key_id)
        return make_error(ErrorCode::denied, fmt::format("signed with key {}, not the update key {}", hex_id(sig.key_id),
                                                         hex_id(key.key_id)));
    // The signed message is the 64 signature bytes followed directly by the comment: a 10-byte
    // comment makes 74 bytes.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return make_error(ErrorCode::denied, "the trusted comment's signature does not verify");
    // An exact match; without it, a valid signature made for another package would pass this
    // function.
    if (sig.trusted_comment != expected_comment)
        return make_error(ErrorCode::denied, fmt::format("the signature is for \"{}\", not \"{}\"", sig.trusted_comment,
                                                         expected_comment));
    return {};
}

Result<void> verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& digest) {
    sodium_ready();
    // A signature of the wrong kind is the caller's mistake, so it is reported as internal, while
    // a failed check is reported as denied.
    if (!sig.prehashed) return make_error(ErrorCode::internal, "a legacy signature needs the whole file");
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        return make_error(ErrorCode::denied, "the package's signature does not verify");
    return {};
}

// Here the signature covers the raw bytes, so the whole message has to be in memory as one span; a
// Digest cannot stand in for it.
Result<void> verify_legacy(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
    sodium_ready();
    if (sig.prehashed) return make_error(ErrorCode::internal, "a prehashed signature needs the digest");
    if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return make_error(ErrorCode::denied, "the package's signature does not verify");
    return {};
}

}  // namespace korvana::minisign
