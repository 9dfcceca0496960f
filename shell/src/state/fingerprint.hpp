#pragma once
#include <cstdint>
#include <string_view>

namespace nw {

// What a document's text looked like when it was last read or written.
struct ContentFingerprint {
    std::uint64_t len = 0;
    std::uint64_t hash = 0;
    bool operator==(const ContentFingerprint&) const = default;
};

// SipHash-1-3 with the given keys.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size);

// SipHash-1-3, zero keys, over len (8 bytes little-endian) followed by the text.
ContentFingerprint content_hash(std::string_view text);

}  // namespace nw
