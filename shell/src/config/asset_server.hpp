#pragma once
// Serves embedded files to a host: one handler for the desktop window's scheme
// and the browser host alike.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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

// The page's first files, decompressed ahead of the engine's first request
// for them: the page's own script is more than a megabyte, and decompressing
// it when the engine asks keeps the engine waiting at every start.
class AssetWarmup {
public:
    // Starts decompressing, on a thread of its own, the HTML page and the
    // scripts and style sheets it names. The table must outlive the thread.
    static std::shared_ptr<AssetWarmup> start(const AssetTable& table);
    // The bytes of `key` once warmed, waiting for the thread if it is still
    // at work; each is handed out once (a page loaded again decompresses anew).
    std::optional<std::string> take(std::string_view key);

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::map<std::string, std::string, std::less<>> bytes_;
};

// Builds the response for `path` (query and fragment ignored, "/" is
// "/index.html"). HTML responses carry `policy` as their security policy.
// Bytes `warm` holds for the path are served from there.
HttpResponse serve_asset(const AssetTable& table, std::string_view path, std::optional<std::string_view> range,
                         std::string_view policy, AssetWarmup* warm = nullptr);

// Applies a Range header to a whole body already in memory (200, 206 or 416).
HttpResponse ranged_response(std::string body, std::string_view mime, std::optional<std::string_view> range);

// Decompressed bytes of one entry; nullopt when the blob is damaged.
std::optional<std::string> asset_bytes(const AssetTable& table, const AssetEntry& entry);

}  // namespace nw
