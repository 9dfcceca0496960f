#pragma once
// Keeping service keys out of what reaches the page. A service may repeat
// the key it was sent (error messages echo the Authorization header; a model
// may quote it in an answer) in another letter case, percent-encoded, or only
// in part; every such form is replaced by the key's mask ("sk-…" and its last
// four characters).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nw::ai {

// A key as typed or pasted: trimmed, and without the scheme word of an
// Authorization header ("Bearer sk-…" is the key "sk-…").
std::string key_without_scheme(std::string_view typed);

// A key as a text the page may see: "sk-…" and its last four characters
// (only "sk-…" for a key shorter than 12 characters).
std::string masked_key(std::string_view key);

class KeyMask {
public:
    KeyMask() = default;
    explicit KeyMask(const std::vector<std::string>& keys);

    bool empty() const { return keys_.empty(); }
    // `text` with every form of every key masked.
    std::string apply(std::string_view text) const;

    // The masking of a text that grows at its end: from `from`, masks into
    // `out` what can no longer change as more text arrives (all of it with
    // `final`) and answers where it stopped, always on a character boundary.
    // `prev` carries the last character looked at from one call to the next.
    std::size_t scan(std::string_view text, std::size_t from, bool final, unsigned char& prev,
                     std::string& out) const;

private:
    struct Key {
        std::string lower;     // ASCII letters lower-cased
        std::string mask;
        std::size_t least = 0;  // the shortest run of the key that counts as the key
        bool bounded = false;   // a short key counts only standing apart from letters and digits
        std::array<std::vector<std::size_t>, 256> starts;  // where each byte begins a usable run
    };
    struct Found {
        std::size_t length = 0;  // raw bytes of the longest form of the key starting here; 0: none
        bool open = false;       // the end of the text cut a comparison short
    };
    Found match_at(const Key& k, std::string_view text, std::size_t at, unsigned char prev, bool final) const;

    std::vector<Key> keys_;
};

// The masked text so far of an answer that streams in.
class StreamMask {
public:
    explicit StreamMask(const KeyMask& mask) : mask_(mask) {}
    // `text` is the whole answer so far (it only ever grows); answers what
    // became final since the last call, all of the rest with `final`.
    std::string advance(std::string_view text, bool final);
    const std::string& shown() const { return shown_; }

private:
    const KeyMask& mask_;
    std::size_t done_ = 0;
    unsigned char prev_ = 0;
    std::string shown_;
};

}  // namespace nw::ai
