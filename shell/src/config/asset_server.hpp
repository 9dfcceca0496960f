#pragma once
// Serves embedded files to a host: one handler for the desktop window's scheme
// and the browser host alike.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/asset_table.hpp"

namespace nw {

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view name) const;
};

// MIME type by file extension; module scripts must be text/javascript.
std::string_view mime_type_for(std::string_view path);

// A byte range [first, last] of a body of `size` bytes, from a Range header.
struct ByteRange {
    std::size_t first = 0, last = 0;
};
enum class RangeParse { None, Ok, Unsatisfiable };
// Only a single "bytes=" range is honoured; anything else serves the whole body.
RangeParse parse_range(std::string_view header, std::size_t size, ByteRange& out);

// Builds the response for `path` (query and fragment ignored, "/" is
// "/index.html"). HTML responses carry `policy` as their security policy.
HttpResponse serve_asset(const AssetTable& table, std::string_view path, std::optional<std::string_view> range,
                         std::string_view policy);

// Applies a Range header to a whole body already in memory (200, 206 or 416).
HttpResponse ranged_response(std::string body, std::string_view mime, std::optional<std::string_view> range);

// Decompressed bytes of one entry; nullopt when the blob is damaged.
std::optional<std::string> asset_bytes(const AssetTable& table, const AssetEntry& entry);

}  // namespace nw
