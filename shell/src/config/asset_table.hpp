#pragma once
// Files compiled into the executable, Brotli-compressed, found by key.
#include <cstddef>
#include <span>
#include <string_view>

namespace nw {

struct AssetEntry {
    std::string_view key;  // "/index.html", "/assets/<name>"
    std::size_t offset;    // into the table's blob
    std::size_t compressed_size;
    std::size_t size;      // once decompressed
};

struct AssetTable {
    std::span<const AssetEntry> entries;  // sorted by key
    const unsigned char* blob;
    // 'sha256-…' of every script file and every inline script of the HTML.
    std::span<const std::string_view> script_hashes;

    const AssetEntry* find(std::string_view key) const;
};

// Generated at build time from page/dist and icons/.
const AssetTable& embedded_page();
const AssetTable& embedded_icons();

}  // namespace nw
