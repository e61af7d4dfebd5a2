#pragma once
// minisign public keys and signatures, verified with libsodium. Keys and signatures travel as the
// base64 of their whole file text, the way the updater configuration and the release document
// carry them.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvana::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 of the file; legacy "Ed": over the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The file text itself: an untrusted comment line, then the key line. Lines end in "\n" only.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The same from the base64 of the file text.
Result<PublicKey> parse_public_key(std::string_view base64);
// Four lines: untrusted comment, signature, "trusted comment: …", global signature.
Result<Signature> parse_signature_file(std::string_view text);
Result<Signature> parse_signature(std::string_view base64);

// BLAKE2b-512 over bytes fed in pieces, for a prehashed signature of a file being downloaded.
class Digest {
public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    std::array<std::uint8_t, 64> finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The same key, the trusted comment exactly `expected_comment`, and the global signature over
// signature ‖ trusted comment. Checked before the file so a replayed signature fails early.
Result<void> verify_envelope(const PublicKey& key, const Signature& sig, std::string_view expected_comment);
// The file's own signature: `digest` for a prehashed one, `message` (the whole file) for legacy.
Result<void> verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& digest);
Result<void> verify_legacy(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message);

// Base64 (standard alphabet, padded) of bytes or text.
std::string to_base64(std::string_view bytes);
Result<std::string> from_base64(std::string_view text);

}  // namespace korvana::minisign
