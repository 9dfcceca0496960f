#pragma once
// Checking update packages against minisign signatures with libsodium.
// Both signature forms are accepted: "Ed" (Ed25519 over the file) and "ED"
// (Ed25519 over the file's BLAKE2b-512 hash). The trusted comment is covered
// by the global signature and must name the package's version as a
// tab-separated "version:X.Y.Z" field.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "update/semver.hpp"

namespace nw {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// From the Base64 text of a minisign public key file (its comment line and
// its key line), or from the key line alone. An error text when it is neither.
Result<MinisignKey> parse_minisign_key(std::string_view configured);

// Standard Base64 with padding; nullopt on any other character or length.
std::optional<std::string> base64_decode(std::string_view text);

enum class VerifyFailure {
    Malformed,        // the signature text is not a minisign signature
    BadSignature,     // another key, another file, a changed trusted comment
    VersionMismatch,  // the trusted comment names no version or another one
};

struct VerifyError {
    VerifyFailure kind;
    std::string detail;  // for the log line
};

// nullopt when `signature` (a .minisig file's text) was made by `key` over
// exactly `package`, and its trusted comment names `version`.
std::optional<VerifyError> verify_package(const MinisignKey& key, std::string_view signature, std::string_view package,
                                          const SemVer& version);

}  // namespace nw
