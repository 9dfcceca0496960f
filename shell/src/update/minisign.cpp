/*
 * Verifies update packages with minisign keys and signatures using libsodium. Keys and signature
 * lines arrive as Base64 and go through base64_decode; parse_minisign_key yields the key id and
 * Ed25519 public key that verify_package then checks, in order, against the signature's key id,
 * the package bytes, the global signature over the trusted comment and the version the comment
 * names. Each failure comes back as a VerifyError whose kind tells a malformed text from a bad
 * signature or a version mismatch.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace nw {

namespace {

// A signature file is four short lines; anything far longer is not one.
constexpr std::size_t kSignatureTextCap = 16 * 1024;

bool sodium_ready() {
    // Initialised once per process by the function-local static; sodium_init returns 1 when
    // already initialised, so only a negative result counts as failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        // Example: "a\r\nb\n\n" gives "a" and "b": carriage returns are stripped and trailing
        // empty lines dropped, so a final newline does not change the line count.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

VerifyError malformed(std::string detail) { return {VerifyFailure::Malformed, std::move(detail)}; }
VerifyError bad(std::string detail) { return {VerifyFailure::BadSignature, std::move(detail)}; }

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // An upper bound on the decoded size; the exact length comes back in len and the string is
    // shrunk to it below.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Requiring end to reach the text's end refuses any trailing character the decoder stopped at,
    // instead of accepting a decoded prefix.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view configured) {
    configured = trim(configured);
    if (configured.empty()) return Error{"no public key is configured"};
    std::string_view key_line = configured;
    std::string file;
    // The key line alone decodes to 42 bytes; the whole file's Base64 decodes
    // to a text whose last line is the key line.
    auto decoded = base64_decode(configured);
    if (!decoded) return Error{"the public key is not Base64"};
    if (decoded->size() != 42) {
        file = std::move(*decoded);
        auto lines = lines_of(file);
        if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
            return Error{"the public key is not a minisign public key file"};
        key_line = trim(lines[1]);
        decoded = base64_decode(key_line);
        if (!decoded || decoded->size() != 42) return Error{"the public key line is malformed"};
    }
    if (decoded->compare(0, 2, "Ed") != 0) return Error{"the public key is not an Ed25519 key"};
    MinisignKey key;
    // Layout of the 42 bytes: the two-byte algorithm tag at 0, the key id at 2 to 9, the public
    // key at 10 to 41.
    std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
    std::memcpy(key.public_key.data(), decoded->data() + 10, 32);
    return key;
}

std::optional<VerifyError> verify_package(const MinisignKey& key, std::string_view signature, std::string_view package,
                                          const SemVer& version) {
    if (!sodium_ready()) return malformed("the signature library cannot start");
    if (signature.size() > kSignatureTextCap) return malformed("the signature text is too long");
    auto lines = lines_of(signature);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return malformed("the signature text does not have the four lines of a minisign signature");

    auto sig = base64_decode(trim(lines[1]));
    // 74 bytes: a two-byte algorithm tag, the 8-byte key id and the 64-byte Ed25519 signature that
    // starts at offset 10.
    if (!sig || sig->size() != 74) return malformed("the signature line is malformed");
    std::string_view alg = std::string_view(*sig).substr(0, 2);
    bool prehashed = alg == "ED";
    if (!prehashed && alg != "Ed") return malformed("unsupported signature algorithm");
    // Compared before any verification, so a signature from another key is reported as
    // BadSignature without running Ed25519.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return bad("the package was signed with another key");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES) return malformed("the global signature line is malformed");

    // The package first, then the comment: a comment is trusted only once the
    // signature it is bound to holds.
    int verified;
    if (prehashed) {
        // For "ED" the signed message is the 64-byte BLAKE2b hash of the package, not the package
        // bytes themselves.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.public_key.data());
    } else {
        verified = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(package.data()),
                                               package.size(), key.public_key.data());
    }
    if (verified != 0) return bad("the signature does not match the package");

    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // neither can be swapped without the other.
    std::string signed_comment(sig->data() + 10, 64);
    signed_comment.append(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                    key.public_key.data()) != 0)
        return bad("the trusted comment was changed");

    std::optional<SemVer> named;
    std::string_view named_text;
    bool found = false;
    std::string_view rest = trusted;
    while (true) {
        auto cut = rest.find('\t');
        std::string_view field = trim(rest.substr(0, cut));
        // The first tab-separated field starting with "version:" decides; for
        // "file:x.bin\tversion: 4.2.4" the text is "4.2.4" after trimming, and later version
        // fields are ignored.
        if (field.starts_with("version:")) {
            found = true;
            named_text = trim(field.substr(8));
            named = parse_semver(named_text);
            break;
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (!found) return VerifyError{VerifyFailure::VersionMismatch, "the signature names no version"};
    // A field whose text does not parse as a semantic version is a mismatch too, reported with
    // that raw text.
    if (!named || !named->same_release(version))
        return VerifyError{VerifyFailure::VersionMismatch,
                           "the signature names version " + std::string(named_text) + ", the release is " + version.text()};
    return std::nullopt;
}

}  // namespace nw
