#include "state/fingerprint.hpp"

#include <cstddef>
#include <cstdint>

namespace nw {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Byte-wise so the result is the same on any host byte order and alignment.
inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// SipHash state fed word by word, so a caller can put a header word in front
// of a large buffer without first copying the two together.
class SipHash13 {
public:
    SipHash13(std::uint64_t k0, std::uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    // One whole 8-byte message word; only valid while no partial tail is pending,
    // which holds as long as every earlier update() was word-sized.
    void word(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
        total_ += 8;
    }

    // The last bytes of the message: whole words first, then the tail (< 8 bytes)
    // goes into the final block together with the total length.
    std::uint64_t finish(const unsigned char* p, std::size_t n) {
        while (n >= 8) {
            word(load_le64(p));
            p += 8;
            n -= 8;
        }
        std::uint64_t b = static_cast<std::uint64_t>(total_ + n) << 56;
        for (std::size_t i = 0; i < n; ++i) b |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        v3_ ^= b;
        round();
        v0_ ^= b;
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t total_ = 0;  // only its low byte reaches the final block
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size) {
    SipHash13 h(k0, k1);
    return h.finish(static_cast<const unsigned char*>(data), size);
}

ContentFingerprint content_hash(std::string_view text) {
    const auto len = static_cast<std::uint64_t>(text.size());
    SipHash13 h(0, 0);
    // The length prefix is exactly one message word, so the text that follows
    // stays word-aligned and is hashed in place.
    h.word(len);
    return {len, h.finish(reinterpret_cast<const unsigned char*>(text.data()), text.size())};
}

}  // namespace nw
