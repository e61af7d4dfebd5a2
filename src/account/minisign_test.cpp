// Signatures made at test time by the real minisign and by libsodium (the dev service's signer),
// checked by our verifier; every way a signature can be wrong is refused.
#include "account/minisign.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "account/updater.h"
#include "platform/fake/temp_dir.h"
#include "tests/support/files.h"
#include "update_releases.h"

namespace korvana::minisign {
namespace {

using korvana::testing::read_whole_file;
using korvana::testing::write_whole_file;

// ASSERT_EQ needs a void function and returns only from this one, so after a failed command the
// caller carries on with the test already marked failed. The command's own output is discarded;
// the message shows just the command line.
void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The verifier's steps as the install takes them, over a whole file in memory.
Result<void> verify(std::string_view pub_b64, std::string_view sig_b64, std::string_view file, std::string_view version) {
    auto key = TRY(parse_public_key(pub_b64));
    auto sig = TRY(parse_signature(sig_b64));
    // The envelope goes first, so a wrong key, comment or global signature ends the check through
    // TRY before any byte of the file is hashed.
    TRY(verify_envelope(key, sig, expected_trusted_comment(version)));
    // The signature's own mark picks the branch. Changing "ED" to "Ed" therefore sends a signature
    // made over the digest to the check over the whole file, which it cannot satisfy.
    if (!sig.prehashed)
        return verify_legacy(key, sig, std::span{reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
    // For the 200000-byte test file the pieces are 66666 and 133334 bytes, and the digest must
    // equal that of the file hashed in one go.
    Digest d;
    // In two pieces, as a download delivers them.
    d.update(file.substr(0, file.size() / 3));
    d.update(file.substr(file.size() / 3));
    return verify_prehashed(key, sig, d.finish());
}

// Rewrites the signature line's leading bytes (algorithm and key id) and re-encodes it.
std::string with_signature_prefix(const std::string& sig_text, std::string_view prefix) {
    std::istringstream in(sig_text);
    std::string l1, l2, rest, line;
    std::getline(in, l1);
    std::getline(in, l2);
    while (std::getline(in, line)) rest += line + "\n";
    // The decoded line is 2 algorithm bytes, 8 key id bytes and 64 signature bytes. A 2-byte
    // prefix changes the algorithm alone, a 10-byte one the key id too; the signature bytes and
    // the lines after it stay as they were.
    auto raw = from_base64(l2).value();
    raw.replace(0, prefix.size(), prefix);
    return l1 + "\n" + to_base64(raw) + "\n" + rest;
}

// Two fresh key pairs and one file to sign. `dir` must stay the first member: the paths below are
// initialised from it in declaration order.
struct Keys {
    platform::TempDir dir;
    std::filesystem::path pub = dir / "k.pub", sec = dir / "k.key", pub2 = dir / "k2.pub", sec2 = dir / "k2.key";
    std::filesystem::path file = dir / "korvana";
    Keys() {
        // -W makes a secret key without a password, so neither this command nor the later signing
        // waits for input.
        run("minisign -G -W -p " + pub.string() + " -s " + sec.string());
        run("minisign -G -W -p " + pub2.string() + " -s " + sec2.string());
        std::string bytes;
        // Fixed contents, the same on each run. The largest product, 199999 * 7919 = 1583792081,
        // still fits a 32-bit int.
        for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7919) >> 3);
        write_whole_file(file, bytes);
    }
    // minisign's own signature of the file with this trusted comment.
    std::string sign(const std::filesystem::path& key, const std::string& comment, bool legacy = false) {
        auto out = dir / "f.minisig";
        // Each call writes the same output path. Removing the earlier file first keeps a failed
        // command from handing back the previous signature as if it were new.
        std::filesystem::remove(out);
        // The comment stands between single quotes in a shell command, so it must not contain one
        // itself.
        run("minisign -S " + std::string{legacy ? "-l " : ""} + "-s " + key.string() + " -m " + file.string() + " -x " +
            out.string() + " -t '" + comment + "'");
        return read_whole_file(out);
    }
};

TEST(minisign, public_key_is_the_base64_of_the_whole_file) {
    Keys k;
    const std::string b64 = to_base64(read_whole_file(k.pub));
    // 152 characters are 38 groups of four, so the encoded text is 112 to 114 bytes: the comment
    // line as well as the key line, whose 42 bytes take just 56 characters.
    EXPECT_EQ(b64.size(), 152u);
    ASSERT_TRUE(parse_public_key(b64));
    struct Case { const char* name; std::string text; };
    const std::string good = read_whole_file(k.pub);
    // Each text spoils one thing. The truncated key loses its newline and 5 characters, leaving
    // 51, which is no multiple of four; the "Xx" key has the right 2 + 40 = 42 bytes, so only its
    // algorithm mark is wrong.
    const Case refused[] = {
        {"empty", ""},
        {"crlf", [&] { std::string t = good; t.insert(t.find('\n'), "\r"); return t; }()},
        {"key line only", good.substr(good.find('\n') + 1)},
        {"truncated key", good.substr(0, good.size() - 6) + "\n"},
        {"not an Ed key", "untrusted comment: x\n" + to_base64("Xx" + std::string(40, 'a')) + "\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The outer base64 is valid here, so the refusal has to come from the file text inside it;
        // the last check below covers an outer text that does not decode.
        EXPECT_FALSE(parse_public_key(to_base64(c.text)));
    }
    EXPECT_FALSE(parse_public_key("not base64!"));
}

TEST(minisign, signatures_from_minisign_and_libsodium) {
    Keys k;
    const std::string pub = to_base64(read_whole_file(k.pub));
    const std::string file = read_whole_file(k.file);
    const std::string comment = "korvana 0.7.0 linux-x86_64";
    const std::string ed = k.sign(k.sec, comment);
    const std::string legacy = k.sign(k.sec, comment, true);
    const std::string other_key = k.sign(k.sec2, comment);

    // The dev service's libsodium signer with the same key, both kinds.
    devservice::UpdateReleases releases;
    ASSERT_EQ(releases.load_secret_key(read_whole_file(k.sec)), std::nullopt);
    ASSERT_EQ(releases.register_release("0.7.0", file), std::nullopt);
    // Copied out before the same version is registered again below, this time with a legacy
    // signature.
    const std::string sodium_ed = *releases.signature_text("0.7.0");
    ASSERT_EQ(releases.register_release("0.7.0", file, {{"legacy", true}}), std::nullopt);
    const std::string sodium_legacy = *releases.signature_text("0.7.0");

    // The 56 characters after the first line decode to 42 bytes: 2 of algorithm, 8 of key id, 32
    // of key. substr(2, 8) takes the key id.
    std::string key_id_of_ours = from_base64(read_whole_file(k.pub).substr(read_whole_file(k.pub).find('\n') + 1, 56)).value().substr(2, 8);

    struct Case {
        const char* name;
        std::string signature;  // the file text
        std::string file;
        const char* version;
        bool passes;
    };
    std::string flipped = file;
    // Flips one bit and keeps the size, so only the contents can give the change away.
    flipped[1234] ^= 0x10;
    // Its case also asks for version 0.7.1, so the edited comment equals the expected one and only
    // the global signature is left to refuse it.
    auto edit_comment = [](std::string s) {
        auto at = s.find("0.7.0 linux");
        s.replace(at, 5, "0.7.1");
        return s;
    };
    // Drops the final newline, then cuts after the one before it, which removes the global
    // signature line and leaves the others properly ended.
    auto drop_last_line = [](std::string s) {
        s.pop_back();
        return s.substr(0, s.rfind('\n') + 1);
    };
    auto crlf = [](std::string s) {
        std::string out;
        for (char c : s) out += c == '\n' ? std::string{"\r\n"} : std::string{c};
        return out;
    };
    auto bad_base64 = [](std::string s) {
        // Five past the first newline is the fifth character of the signature line; '!' is outside
        // the base64 alphabet.
        auto at = s.find('\n') + 5;
        s[at] = '!';
        return s;
    };
    // Each refused case is meant to get past the checks before the one it targets. With our key id
    // copied in, the other key's signature passes the key id comparison and fails on the
    // cryptography; the 0.6.9 signature is genuine and fails only on its comment.
    const Case cases[] = {
        {"minisign prehashed (ED)", ed, file, "0.7.0", true},
        {"minisign legacy (Ed, -l)", legacy, file, "0.7.0", true},
        {"libsodium prehashed", sodium_ed, file, "0.7.0", true},
        {"libsodium legacy", sodium_legacy, file, "0.7.0", true},
        {"a flipped byte (ED)", ed, flipped, "0.7.0", false},
        {"a flipped byte (Ed)", legacy, flipped, "0.7.0", false},
        {"an edited trusted comment", edit_comment(ed), file, "0.7.1", false},
        {"another key", other_key, file, "0.7.0", false},
        {"another key claiming our key id", with_signature_prefix(other_key, "ED" + key_id_of_ours), file, "0.7.0", false},
        {"bad base64", bad_base64(ed), file, "0.7.0", false},
        {"a missing line", drop_last_line(ed), file, "0.7.0", false},
        {"CRLF line ends", crlf(ed), file, "0.7.0", false},
        {"algorithm Xx", with_signature_prefix(ed, "Xx"), file, "0.7.0", false},
        {"legacy marker on a prehashed signature", with_signature_prefix(ed, "Ed"), file, "0.7.0", false},
        {"another version in the comment", k.sign(k.sec, "korvana 0.6.9 linux-x86_64"), file, "0.7.0", false},
        {"a comment without the platform", k.sign(k.sec, "korvana 0.7.0"), file, "0.7.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signature is encoded after the edits, so the damage sits inside the file text and
        // the outer base64 still decodes.
        auto verdict = verify(pub, to_base64(c.signature), c.file, c.version);
        EXPECT_EQ(verdict.has_value(), c.passes) << (verdict ? "passed" : verdict.error().message);
    }
    EXPECT_FALSE(verify(pub, "%%%", file, "0.7.0")) << "the manifest's signature field not base64";
}

}  // namespace
}  // namespace korvana::minisign
