/*
 * Turns a microblog post, fetched as JSON from the mirror service, into a Markdown file with its
 * pictures stored beside it. import_post fetches the answer under a size cap and hands it to
 * post_to_markdown, which keeps only the members the conversion reads (ShapedReader walking
 * answer_shape). It then builds either a plain post body or, for a long article, walks the blocks
 * and entity map in convert_article under a Work budget. Pictures go into a media list and appear
 * in the body as placeholders carrying kPictureMarker and an index; after the downloads,
 * replace_picture_markers points each at its stored file under images/ or back at its remote URL.
 */
#include "import/post.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>
#include <system_error>

#include "core/json_limits.hpp"
#include "core/text.hpp"
#include "files/atomic.hpp"
#include "files/paths.hpp"
#include "import/images.hpp"
#include "import/rollback.hpp"

namespace nw::import {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every path that adds a picture stops here: media_index, the plain post's photo loop and the
// cover. So placeholder indexes stay below 80, and an import makes at most 80 picture downloads.
constexpr std::size_t kMaxPictures = 80;
// A post is a few kilobytes and a long article a few hundred.
constexpr std::uint64_t kMaxMirrorAnswer = 4ull << 20;
// Parsed, every tiny JSON value costs tens of bytes, and an answer may be
// nothing but tiny values: 4 MiB of empty objects took some 100 MB, and the
// freed trees stayed with the worker threads (imports in turn left the shell
// near 500 MB). So only the members the conversion reads are kept, and at
// most this many values of them, far more than a long article has.
constexpr std::size_t kMaxKeptValues = 200'000;
// What converting an article may cost. Within the parse's bounds an answer
// can still name one entity from each of 100,000 ranges, each entity with as
// many media items, or one long Markdown entity thousands of times: steps
// (blocks, entity ranges, media items) and bytes of the body are counted, and
// a real article uses a small share of either.
constexpr std::size_t kMaxConversionSteps = 2'000'000;
// Counted by Work::spend over every piece of output, this is 16 MiB. A Markdown entity named by
// many ranges can make the output far larger than the 4 MiB answer; reaching the cap ends the
// conversion with kUnreadable.
constexpr std::size_t kMaxBodyBytes = 4 * kMaxMirrorAnswer;
// How often the conversion asks whether anybody still waits for it.
constexpr std::size_t kStepsBetweenStopChecks = 4096;
// Besides a malformed answer, this is also the text Work reports when the conversion budget runs
// out. An oversized article therefore reads to the user like an unreadable answer.
constexpr const char* kUnreadable = "镜像服务返回的内容读不懂";
constexpr const char* kNotAPost = "这个 X 链接不是一条帖子，请用「分享 → 复制链接」得到的地址";
constexpr const char* kNotReturned = "镜像服务没有返回这条帖子";

// Which members of the mirror's answer the conversion reads. A value at a
// node keeps the members (of an object) or elements (of a list) the node
// names; anything else in it is skipped while parsing. Scalars are kept
// wherever they stand, so "a text member that is not a text" reads as before.
struct Shape {
    // A short list searched in order by child(); with a repeated name, the first entry wins.
    std::vector<std::pair<std::string_view, const Shape*>> members;
    const Shape* any_member = nullptr;  // an object keyed by the answer's own keys
    const Shape* element = nullptr;     // a list whose elements are kept, in place

    // Returns the named member's shape, else any_member. A null result makes ShapedReader skip
    // that member and everything below it.
    const Shape* child(std::string_view key) const {
        for (const auto& [k, s] : members)
            if (k == key) return s;
        return any_member;
    }
};

// The tree is built once, as function statics that point at one another. `leaf` has neither
// members nor element, so a scalar under it is kept. An object or list standing where a leaf is
// expected is kept empty, because nothing inside it has a shape.
const Shape& answer_shape() {
    static const Shape leaf;
    // image_url reads the full-size address first and falls back to the one under preview_image,
    // so both are kept.
    static const Shape media_info{{{"original_img_url", &leaf}, {"preview_image", []() -> const Shape* {
                                       static const Shape p{{{"original_img_url", &leaf}}};
                                       return &p;
                                   }()}}};
    static const Shape url_item{{{"url", &leaf}}};
    static const Shape url_list{{}, nullptr, &url_item};
    static const Shape media{{{"photos", &url_list}, {"videos", &url_list}}};
    static const Shape author{{{"name", &leaf}, {"screen_name", &leaf}}};
    static const Shape media_item{{{"mediaId", &leaf}}};
    static const Shape media_items{{}, nullptr, &media_item};
    static const Shape data{{{"mediaItems", &media_items}, {"markdown", &leaf}}};
    // An entity map's entry: the entity itself or one under `value`.
    static Shape entry{{{"key", &leaf}, {"type", &leaf}, {"data", &data}}};
    // Runs once, on the first call, after `entry` exists. It appends a "value" member that points
    // back at `entry`, so wrapped entities keep their key, type and data at any depth. Static
    // initialization makes the append happen exactly once, even with several threads.
    static const bool linked = [] {
        entry.members.emplace_back("value", &entry);
        return true;
    }();
    (void)linked;
    // An entity map comes either as an object keyed by entity keys (any_member) or as a list of
    // entries (element); these are the same two forms EntityIndex accepts.
    static const Shape entity_map{{}, &entry, &entry};
    static const Shape style_range{{{"offset", &leaf}, {"length", &leaf}, {"style", &leaf}}};
    static const Shape style_ranges{{}, nullptr, &style_range};
    static const Shape entity_range{{{"key", &leaf}}};
    static const Shape entity_ranges{{}, nullptr, &entity_range};
    static const Shape block{
        {{"type", &leaf}, {"text", &leaf}, {"inlineStyleRanges", &style_ranges}, {"entityRanges", &entity_ranges}}};
    static const Shape blocks{{}, nullptr, &block};
    static const Shape content{{{"blocks", &blocks}, {"entityMap", &entity_map}}};
    static const Shape media_entity{{{"media_id", &leaf}, {"media_info", &media_info}}};
    static const Shape media_entities{{}, nullptr, &media_entity};
    static const Shape cover{{{"media_info", &media_info}}};
    static const Shape article{{{"title", &leaf},
                                {"cover_media", &cover},
                                {"media_entities", &media_entities},
                                {"content", &content}}};
    // Both date members are kept because post_to_markdown falls back from created_timestamp to
    // created_at.
    static const Shape tweet{{{"author", &author},
                              {"url", &leaf},
                              {"created_timestamp", &leaf},
                              {"created_at", &leaf},
                              {"text", &leaf},
                              {"media", &media},
                              {"article", &article}}};
    // Only `code` and `tweet` survive at the top level; every other member of the answer is
    // skipped during the parse.
    static const Shape root{{{"code", &leaf}, {"tweet", &tweet}}};
    return root;
}

// Builds the kept part of the answer as the parser reads it.
class ShapedReader : public nlohmann::json_sax<json> {
public:
    // Holds a reference to `shape`, so the shape must outlive the reader; answer_shape's statics
    // do.
    explicit ShapedReader(const Shape& shape) : root_shape_(shape) {}

    // Every scalar event goes through scalar(), which keeps the value only when its position has a
    // shape.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t& v) override { return scalar(std::move(v)); }
    // A JSON text parse never reports binary values, so this refusal only matters for other input
    // formats.
    bool binary(binary_t&) override { return false; }
    // Objects and lists both go through open(), which either keeps an empty container and pushes a
    // frame or starts skipping.
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Inside a skipped value, keys are ignored. Otherwise the key and its shape are remembered for
    // the value that follows.
    bool key(string_t& k) override {
        if (skipping_ == 0) {
            key_ = std::move(k);
            key_shape_ = stack_.back().shape->child(key_);
        }
        return true;
    }
    // Returning false makes sax_parse return false, and parse_mirror_answer turns that into
    // nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // Moves the kept tree out; it is meaningful once, after the parse has finished.
    json take() { return std::move(root_); }

private:
    // Each frame points at an open container inside root_. The pointers stay valid because a
    // container's parent gains no entries until that container closes.
    struct Frame {
        json* value;
        const Shape* shape;
    };

    // The shape of the value that starts now, or null when it is skipped.
    const Shape* next_shape() const {
        // The first value of the answer takes the root shape.
        if (stack_.empty()) return &root_shape_;
        const Frame& top = stack_.back();
        // Inside an object, the shape was chosen by the last key; inside a list, every element
        // shares the list's element shape.
        return top.value->is_object() ? key_shape_ : top.shape->element;
    }

    // Every kept value counts against kMaxKeptValues, containers included, so the 200,001st ends
    // the parse. In an object, a repeated key overwrites the earlier value, so the last one wins.
    // The returned pointer is what open() pushes as the new frame.
    json* keep(json v) {
        if (++kept_ > kMaxKeptValues) return nullptr;
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *stack_.back().value;
        if (top.is_object()) {
            json& slot = top[key_];
            slot = std::move(v);
            return &slot;
        }
        top.push_back(std::move(v));
        return &top.back();
    }

    // A skipped scalar still returns true so the parse goes on; only an exhausted value budget
    // aborts it.
    bool scalar(json v) {
        if (skipping_ > 0 || !next_shape()) return true;
        return keep(std::move(v)) != nullptr;
    }

    // Inside a skipped value, only the nesting depth is tracked. For
    // {"tweet":{"views":{"a":[1]}}}, "views" has no shape, so skipping_ becomes 1, the list raises
    // it to 2, and the two closes bring it back to 0, where the tweet frame resumes.
    bool open(json empty) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        const Shape* shape = next_shape();
        if (!shape) {
            skipping_ = 1;
            return true;
        }
        json* at = keep(std::move(empty));
        if (!at) return false;
        stack_.push_back({at, shape});
        return true;
    }

    // Mirrors open(): a skipped container's close only lowers the depth, and a kept one pops its
    // frame.
    bool close() {
        if (skipping_ > 0) --skipping_;
        else stack_.pop_back();
        return true;
    }

    const Shape& root_shape_;
    json root_;
    std::vector<Frame> stack_;
    std::string key_;
    const Shape* key_shape_ = nullptr;
    // skipping_ is the nesting depth inside the value being skipped (0 when none is); kept_ counts
    // values kept so far.
    std::size_t skipping_ = 0, kept_ = 0;
};

// The members of the answer the conversion reads, or nullopt when it is not
// JSON, nests too deep, or keeps more than kMaxKeptValues values.
std::optional<json> parse_mirror_answer(std::string_view text) {
    // The depth check runs first, so an answer nested beyond its limit is refused before any
    // parsing.
    if (!json_depth_within(text)) return std::nullopt;
    ShapedReader reader(answer_shape());
    // The strict flag rejects anything after the top-level value; comments are not accepted.
    if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false)) return std::nullopt;
    return reader.take();
}

// The member at the end of `path`, or null when any step is missing or not an
// object.
const json& at(const json& v, std::initializer_list<const char*> path) {
    // A static null, so a missing member returns a reference that outlives the call.
    static const json none;
    const json* cur = &v;
    for (const char* key : path) {
        if (!cur->is_object()) return none;
        auto it = cur->find(key);
        if (it == cur->end()) return none;
        cur = &*it;
    }
    return *cur;
}

// A missing or non-list member yields a static empty list, so callers can loop without checking.
const json& list_at(const json& v, std::initializer_list<const char*> path) {
    static const json empty = json::array();
    const json& l = at(v, path);
    return l.is_array() ? l : empty;
}

// Entity keys and media ids: a text as it is, an integer as its digits.
std::string json_id(const json& v) {
    // Integers are rendered through dump() as their decimal digits, so the key 123 and the key
    // "123" compare equal. Floats, booleans and other values give an empty id.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    return {};
}

// Accepts one optional sign followed by at least one ASCII digit. The check before each multiply
// keeps the magnitude at or below INT64_MAX: for "9223372036854775808" the last digit fails, since
// v=922337203685477580 exceeds (INT64_MAX−8)/10 = 922337203685477579. The same magnitude with a
// minus sign is refused too.
std::optional<std::int64_t> parse_integer_text(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    // Empty text or a lone sign has no digits.
    if (i == s.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - (s[i] - '0')) / 10)
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    return negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// A JSON integer, or a text holding one. Fractions, floats such as 200.0 and
// values beyond 64 bits count as absent.
std::optional<std::int64_t> json_integer(const json& v) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for them
    // as well. That is why the unsigned case is checked first: it lets values above INT64_MAX be
    // refused.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) return parse_integer_text(v.get<std::string>());
    return std::nullopt;
}

// Floats, including 5.0, and negatives are refused. Unsigned values are capped at half of size_t's
// range, so the sum of two counts cannot wrap.
std::optional<std::size_t> json_count(const json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
        return static_cast<std::size_t>(u);
    }
    const auto s = v.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    return static_cast<std::size_t>(s);
}

// Seconds since 1970 as a UTC calendar date; past the year 9999 there is none.
std::optional<std::string> civil_date(std::int64_t seconds) {
    // Zero and earlier times give no date. Days are shifted to a calendar whose 400-year eras of
    // 146097 days start in March, so the leap day falls last. Tracing 86400 s: z=719469, era=4,
    // doe=135081, yoe=369, doy=307, mp=10, d=2, m=1, and since m≤2 y=369+1600+1=1970, giving
    // 1970-01-02.
    if (seconds <= 0 || seconds >= 253402300800) return std::nullopt;
    std::int64_t z = seconds / 86400 + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return std::string(buf);
}

// Walks whole code points so that multi-byte white space, as is_white_space judges it, is trimmed
// too. `end` is the byte just past the last non-white code point.
std::string trim_end(std::string_view s) {
    std::size_t end = 0, i = 0;
    while (i < s.size()) {
        auto [cp, len] = code_point_at(s, i);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return std::string(s.substr(0, end));
}

bool blank(std::string_view s) { return trim_white(s).empty(); }

// Drops a CR only when an LF follows it; a lone CR stays.
std::string crlf_to_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
    }
    return out;
}

// A Markdown image whose target is kPictureMarker followed by the index. replace_picture_markers
// later rewrites that target to a stored file or the remote URL.
std::string placeholder(std::size_t index) { return "![](" + std::string(kPictureMarker) + std::to_string(index) + ")"; }

// The picture's index in `media`, appended when new and there is room.
std::optional<std::size_t> media_index(std::vector<std::string>& media, const std::string& url) {
    auto it = std::find(media.begin(), media.end(), url);
    if (it != media.end()) return static_cast<std::size_t>(it - media.begin());
    if (media.size() >= kMaxPictures) return std::nullopt;
    media.push_back(url);
    return media.size() - 1;
}

// Prefers the full-size image; an empty result means neither address is a text.
std::string image_url(const json& media_info) {
    std::string u = json_text(at(media_info, {"original_img_url"}));
    if (u.empty()) u = json_text(at(media_info, {"preview_image", "original_img_url"}));
    return u;
}

// The entity map by key: an object's member named so; in a list, the first
// object whose `key` is the key, else the element at the key's position. A
// list is indexed once (looked up by every range, it was scanned N x N).
class EntityIndex {
public:
    // The key index is built only for a list map. emplace keeps the first element with a given
    // key, so later duplicates are ignored.
    explicit EntityIndex(const json& map) : map_(map) {
        if (!map.is_array()) return;
        for (const json& e : map) {
            if (!e.is_object()) continue;
            if (auto k = e.find("key"); k != e.end()) by_key_.emplace(json_id(*k), &e);  // the first stays
        }
    }

    // An entry whose "value" member is an object is unwrapped one level, so wrapped and bare
    // entities read the same way.
    const json* find(const std::string& key) const {
        const json* entry = nullptr;
        if (map_.is_object()) {
            auto it = map_.find(key);
            if (it != map_.end()) entry = &*it;
        } else if (map_.is_array()) {
            // A key that matches no element's `key` member falls back to a position in the list.
            if (auto it = by_key_.find(key); it != by_key_.end()) entry = it->second;
            else entry = at_position(key);
        }
        if (!entry) return nullptr;
        if (entry->is_object()) {
            auto v = entry->find("value");
            if (v != entry->end() && v->is_object()) return &*v;
        }
        return entry;
    }

private:
    // A leading '+' is dropped, and only plain digits under ten characters are taken, so stoul
    // cannot overflow. For example, key "2" names element 2 when the list has at least three.
    const json* at_position(std::string_view k) const {
        if (!k.empty() && k[0] == '+') k.remove_prefix(1);
        const bool digits = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || k.size() >= 10) return nullptr;
        const std::size_t i = std::stoul(std::string(k));
        return i < map_.size() ? &map_[i] : nullptr;
    }

    // A reference into the parsed article; the index must not outlive it.
    const json& map_;
    std::unordered_map<std::string, const json*> by_key_;
};

// The conversion's budget (kMaxConversionSteps, kMaxBodyBytes), and whether
// the import is still wanted.
class Work {
public:
    // Keeps a reference to the callback, so a Work must not outlive the Stopped it was given.
    explicit Work(const Stopped& stopped) : stopped_(stopped) {}

    // Counts one step and `bytes` of output: false once the budget is spent
    // or nobody waits for the import any more; error() says which.
    bool spend(std::size_t bytes = 0) {
        bytes_ += bytes;
        // The budget is checked before the stop question, and every call counts as a step.
        if (++steps_ > kMaxConversionSteps || bytes_ > kMaxBodyBytes) {
            error_ = kUnreadable;
            return false;
        }
        // The callback runs only on every 4096th step (4096, 8192, …), not on each call.
        if (stopped_ && steps_ % kStepsBetweenStopChecks == 0 && stopped_()) {
            error_ = kImportStoppedText;
            return false;
        }
        return true;
    }
    std::string error() const { return error_; }

private:
    const Stopped& stopped_;
    std::size_t steps_ = 0, bytes_ = 0;
    std::string error_;
};

enum class ItemKind { None, Unordered, Ordered };
// "- " and "* " start unordered items; one or more digits followed by ". " start an ordered item.
// The join in convert_article uses this to keep consecutive items of the same kind on adjacent
// lines.
ItemKind item_kind(std::string_view p) {
    if (p.starts_with("- ") || p.starts_with("* ")) return ItemKind::Unordered;
    std::size_t i = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
    if (i > 0 && p.substr(i).starts_with(". ")) return ItemKind::Ordered;
    return ItemKind::None;
}

// Walks the article's blocks in order, turning each into one Markdown piece: headings, list items,
// quotes, code fences, and atomic blocks that expand entities into pictures, dividers or raw
// Markdown. It then joins the non-blank pieces and may prepend the cover picture. Picture URLs go
// into `media` through media_index. Any exhausted budget or stop request aborts with Work's error
// text.
Result<std::string> convert_article(const json& article, std::vector<std::string>& media, Work& work) {
    // Maps media ids to image URLs; emplace keeps the first entity for a repeated id.
    std::map<std::string, std::string> media_map;
    for (const json& e : list_at(article, {"media_entities"})) {
        std::string key = json_id(at(e, {"media_id"}));
        std::string url = image_url(at(e, {"media_info"}));
        if (!key.empty() && !url.empty()) media_map.emplace(std::move(key), std::move(url));
    }
    const EntityIndex entities(at(article, {"content", "entityMap"}));
    std::vector<std::string> pieces;
    // Every piece's bytes are counted as it is added.
    const auto add = [&](std::string piece) {
        if (!work.spend(piece.size())) return false;
        pieces.push_back(std::move(piece));
        return true;
    };
    // Ordered items are numbered from 1 again after any block that is not an ordered item, code
    // blocks included.
    std::size_t counter = 0;
    // Consecutive code-block blocks gather into one fenced block, whose bytes are counted as it
    // grows.
    std::optional<std::string> fence;
    for (const json& block : list_at(article, {"content", "blocks"})) {
        if (!work.spend()) return Error{work.error()};
        const json& type_v = at(block, {"type"});
        // A missing type counts as plain text; a non-text type becomes empty and falls through to
        // the default branch.
        const std::string type = type_v.is_null() ? "unstyled" : json_text(type_v);
        const std::string text = json_text(at(block, {"text"}));
        if (type == "code-block") {
            if (!fence) fence = "```\n";
            *fence += text + "\n";
            if (!work.spend(text.size() + 1)) return Error{work.error()};
            counter = 0;
            continue;
        }
        // The first block that is not code closes the open fence. It is pushed directly because
        // its bytes were already counted.
        if (fence) {
            pieces.push_back(*fence + "```");  // its bytes were counted as it grew
            fence.reset();
        }
        if (type != "ordered-list-item") counter = 0;
        // A heading level is its position plus one: header-three gives "### ". Heading text is
        // trimmed and gets no inline styles.
        static const char* headers[] = {"header-one", "header-two", "header-three", "header-four", "header-five", "header-six"};
        auto h = std::find(std::begin(headers), std::end(headers), type);
        bool added = true;
        if (h != std::end(headers)) {
            added = add(std::string(static_cast<std::size_t>(h - std::begin(headers)) + 1, '#') + " " +
                        std::string(trim_white(text)));
        } else if (type == "unordered-list-item") {
            added = add("- " + apply_inline_styles(text, block));
        } else if (type == "ordered-list-item") {
            ++counter;
            added = add(std::to_string(counter) + ". " + apply_inline_styles(text, block));
        } else if (type == "blockquote") {
            added = add("> " + apply_inline_styles(text, block));
        } else if (type == "atomic") {
            // Each entity range names one entity. MEDIA yields a placeholder for every item found
            // in media_map, in order; DIVIDER yields a rule; MARKDOWN yields its trimmed text when
            // not blank. Unknown types add nothing.
            for (const json& range : list_at(block, {"entityRanges"})) {
                if (!work.spend()) return Error{work.error()};
                const json* entity = entities.find(json_id(at(range, {"key"})));
                if (!entity) continue;
                const std::string etype = json_text(at(*entity, {"type"}));
                if (etype == "MEDIA") {
                    for (const json& item : list_at(*entity, {"data", "mediaItems"})) {
                        if (!work.spend()) return Error{work.error()};
                        auto found = media_map.find(json_id(at(item, {"mediaId"})));
                        if (found == media_map.end()) continue;
                        // A picture dropped because 80 are already listed is skipped silently;
                        // only a failed spend ends the conversion.
                        if (auto i = media_index(media, found->second); i && !add(placeholder(*i)))
                            return Error{work.error()};
                    }
                } else if (etype == "DIVIDER") {
                    added = add("---");
                } else if (etype == "MARKDOWN") {
                    std::string md = trim_end(json_text(at(*entity, {"data", "markdown"})));
                    if (!blank(md)) added = add(std::move(md));
                }
                if (!added) return Error{work.error()};
            }
        } else {
            // Plain text and unknown block types keep their inline styles, with trailing white
            // space trimmed.
            added = add(trim_end(apply_inline_styles(text, block)));
        }
        if (!added) return Error{work.error()};
    }
    // A fence still open at the end of the blocks closes here.
    if (fence) pieces.push_back(*fence + "```");

    // Blank pieces are dropped and the rest trimmed at the end. Pieces are separated by a blank
    // line, except that consecutive list items of the same kind take a single line break: "1. a",
    // "2. b", "text" become "1. a\n2. b\n\ntext".
    std::string body;
    ItemKind previous = ItemKind::None;
    bool first = true;
    for (const std::string& raw : pieces) {
        if (blank(raw)) continue;
        const std::string p = trim_end(raw);
        const ItemKind kind = item_kind(p);
        if (!first) body += (kind != ItemKind::None && kind == previous) ? "\n" : "\n\n";
        body += p;
        previous = kind;
        first = false;
    }

    // The cover is added only when it is not already in the body and room remains. It appears
    // first in the text but takes the last index in `media`.
    const std::string cover = image_url(at(article, {"cover_media", "media_info"}));
    if (!cover.empty() && std::find(media.begin(), media.end(), cover) == media.end() && media.size() < kMaxPictures) {
        media.push_back(cover);
        body = placeholder(media.size() - 1) + (blank(body) ? "" : "\n\n" + body);
    }
    return body;
}

}  // namespace

// Any value that is not a text, null included, reads as empty.
std::string json_text(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Counts code points, not bytes: a title of 41 or more keeps its first 40 and gains an ellipsis.
std::string truncate_with_ellipsis(std::string_view text) {
    if (scalar_count(text) <= 40) return std::string(text);
    return std::string(first_scalars(text, 40)) + "…";
}

// Accepts "user/status/id" and "i/web/status/id" (the latter with user "i"); segments after the id
// are ignored. An article address is refused with its own hint, and every other shape gets
// kNotAPost.
Result<PostTarget> parse_post_url(const std::vector<std::string>& seg) {
    if (seg.empty()) return Error{kNotAPost};
    PostTarget t;
    if (seg.size() >= 3 && seg[1] == "status") {
        t = {seg[0], seg[2]};
    } else if (seg.size() >= 4 && seg[0] == "i" && seg[1] == "web" && seg[2] == "status") {
        t = {"i", seg[3]};
    } else if (seg.size() >= 2 && seg[0] == "i" && seg[1] == "article") {
        return Error{"这是 X 长文的地址，只能通过带 /status/ 的帖子链接打开——在帖子上点「分享 → 复制链接」"};
    } else {
        return Error{kNotAPost};
    }
    // The user must be 1 to 15 ASCII letters, digits or underscores; the id must be a non-empty
    // run of ASCII digits.
    const bool user_ok = !t.user.empty() && t.user.size() <= 15 && std::all_of(t.user.begin(), t.user.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    if (!user_ok) return Error{"链接里的用户名不合法"};
    if (t.id.empty() || !std::all_of(t.id.begin(), t.id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Error{"链接里没有帖子编号"};
    return t;
}

// Style ranges count code points, not bytes, so at_char maps character positions to byte offsets.
// Each kept range gets markers on both sides. Example: text "ab cd" with Bold at offset 0, length
// 3 is trimmed to characters 0–2 and gives "**ab** cd".
std::string apply_inline_styles(std::string_view text, const json& block) {
    // Byte offset of every character, and one past the end.
    std::vector<std::size_t> at_char;
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = code_point_at(text, i);
        at_char.push_back(i);
        chars.push_back(cp);
        i += len;
    }
    at_char.push_back(text.size());
    const std::size_t n = chars.size();

    struct Range {
        std::size_t start, end;
        std::string marker;
    };
    std::vector<Range> ranges;
    for (const json& r : list_at(block, {"inlineStyleRanges"})) {
        auto offset = json_count(at(r, {"offset"}));
        auto length = json_count(at(r, {"length"}));
        const std::string style = json_text(at(r, {"style"}));
        std::string marker = style == "Bold" ? "**" : style == "Italic" ? "*" : style == "Strikethrough" ? "~~" : "";
        // Ranges are dropped when their numbers are missing, their style is not Bold, Italic or
        // Strikethrough, their length is zero, or they run past the text. Comparing with n −
        // offset avoids overflow in the sum.
        if (!offset || !length || marker.empty() || *length == 0 || *offset > n || *length > n - *offset) continue;
        std::size_t s = *offset, e = *offset + *length;
        while (s < e && is_white_space(chars[s])) ++s;
        while (e > s && is_white_space(chars[e - 1])) --e;
        // A range covering only white space adds nothing, so it is dropped; trimming keeps the
        // markers against the text.
        if (s == e) continue;
        ranges.push_back({s, e, std::move(marker)});
    }
    if (ranges.empty()) return std::string(text);
    // Sorted by start, then end, then marker, so ranges are applied from left to right.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return std::tie(a.start, a.end, a.marker) < std::tie(b.start, b.end, b.marker);
    });
    std::string out;
    std::size_t cursor = 0;
    for (const Range& r : ranges) {
        // A range that starts inside an earlier one is dropped: with Bold over 0–10 and Italic
        // over 2–5, only Bold is written.
        if (r.start < cursor) continue;
        out.append(text.substr(at_char[cursor], at_char[r.start] - at_char[cursor]));
        out += r.marker;
        out.append(text.substr(at_char[r.start], at_char[r.end] - at_char[r.start]));
        out += r.marker;
        cursor = r.end;
    }
    // The text after the last styled range is copied as it is.
    out.append(text.substr(at_char[cursor]));
    return out;
}

// Maps the mirror's status code to a user message before reading the post. An article goes through
// convert_article; otherwise the body is the post's text, followed by photo placeholders and video
// links. Author handle, name, address, date and title fill the rest of PostDocument.
Result<PostDocument> post_to_markdown(std::string_view text, const Stopped& stopped) {
    const auto parsed = parse_mirror_answer(text);
    if (!parsed) return Error{kUnreadable};
    const json& root = *parsed;
    // The code may be a JSON integer or a text holding one; a missing code counts as no post
    // returned.
    const auto code = json_integer(at(root, {"code"}));
    if (!code) return Error{kNotReturned};
    if (*code == 401 || *code == 403) return Error{"这条帖子需要登录才能看，镜像服务拿不到"};
    if (*code == 404) return Error{"这条帖子不存在，可能已被删除或账号受保护"};
    if (*code == 429) return Error{"镜像服务被请求得太频繁，过一会儿再试"};
    if (*code != 200) return Error{kNotReturned};
    const json& tweet = at(root, {"tweet"});
    if (!tweet.is_object()) return Error{kNotReturned};

    PostDocument doc;
    doc.handle = json_text(at(tweet, {"author", "screen_name"}));
    if (doc.handle.empty()) return Error{"这条帖子没有作者信息，可能已被删除"};
    doc.name = json_text(at(tweet, {"author", "name"}));
    doc.url = json_text(at(tweet, {"url"}));
    // Without its own address, the post links to the author's page on kPostSite.
    if (doc.url.empty()) doc.url = "https://" + std::string(kPostSite) + "/" + doc.handle;
    // A valid timestamp gives the date. Otherwise created_at's first ten characters are used when
    // the fifth is '-' and all ten are ASCII; else the date stays empty.
    const auto ts = json_integer(at(tweet, {"created_timestamp"}));
    if (auto d = ts ? civil_date(*ts) : std::nullopt) {
        doc.date = *d;
    } else {
        const std::string created = json_text(at(tweet, {"created_at"}));
        if (created.size() >= 10 && created[4] == '-' &&
            std::all_of(created.begin(), created.begin() + 10, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            doc.date = created.substr(0, 10);
    }

    // An article returns here, so the post's own text, photos and videos are not used.
    const json& article = at(tweet, {"article"});
    if (article.is_object()) {
        Work work(stopped);
        auto body = convert_article(article, doc.media, work);
        if (!body) return Error{body.error()};
        doc.body = std::move(*body);
        doc.title = json_text(at(article, {"title"}));
        if (doc.title.empty()) doc.title = "@" + doc.handle + " 的长文";
        return doc;
    }
    // A post whose text is only white space is refused. Each new photo adds a placeholder in its
    // own paragraph, and each video adds a link to itself.
    const std::string post_text = json_text(at(tweet, {"text"}));
    const std::string_view trimmed = trim_white(post_text);
    if (trimmed.empty()) return Error{"这条帖子没有文字内容"};
    doc.body = crlf_to_lf(trimmed);
    for (const json& photo : list_at(tweet, {"media", "photos"})) {
        const std::string url = json_text(at(photo, {"url"}));
        if (url.empty() || std::find(doc.media.begin(), doc.media.end(), url) != doc.media.end() ||
            doc.media.size() >= kMaxPictures)
            continue;
        doc.media.push_back(url);
        doc.body += "\n\n" + placeholder(doc.media.size() - 1);
    }
    for (const json& video : list_at(tweet, {"media", "videos"})) {
        const std::string url = json_text(at(video, {"url"}));
        if (!url.empty()) doc.body += "\n\n[" + url + "](" + url + ")";
    }
    // The title is the body's first line, shortened to 40 code points.
    const std::string first_line(trim_white(std::string_view(doc.body).substr(0, doc.body.find('\n'))));
    doc.title = truncate_with_ellipsis(first_line);
    if (doc.title.empty()) doc.title = "@" + doc.handle + " 的推文";
    return doc;
}

// Each marker followed by 1 to 9 digits is rewritten: to "images/<name>" when that picture was
// stored, else to its remote URL. An index beyond both lists removes the marker and its digits.
std::string replace_picture_markers(std::string_view body, const std::vector<std::string>& media,
                                    const std::vector<std::optional<std::string>>& stored) {
    std::string out;
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t m = body.find(kPictureMarker, i);
        if (m == std::string_view::npos) break;
        out.append(body.substr(i, m - i));
        std::size_t d = m + kPictureMarker.size();
        std::size_t e = d;
        while (e < body.size() && body[e] >= '0' && body[e] <= '9') ++e;
        const auto index = e > d && e - d < 10 ? std::optional<std::size_t>(std::stoul(std::string(body.substr(d, e - d))))
                                               : std::nullopt;
        if (!index) {
            // No usable number: the marker stays and the scan goes on after it.
            out.append(body.substr(m, d - m));
            i = d;
            continue;
        }
        if (*index < stored.size() && stored[*index]) out += "images/" + *stored[*index];
        else if (*index < media.size()) out += media[*index];
        i = e;
    }
    // The min guards the final copy when the scan has stopped exactly at the end.
    out.append(body.substr(std::min(i, body.size())));
    return out;
}

// Takes the first 60 code points of the title and drops hidden marks. Controls and characters
// Windows forbids become spaces, runs of spaces collapse to one, and leading or trailing spaces
// and dots are cut. "a/b: c." gives "a b c.md". An empty or invalid result falls back to
// "<id>.md".
std::string post_file_name(std::string_view title, std::string_view id) {
    std::string cleaned;
    bool in_space = false;
    const std::string_view head = first_scalars(title, 60);
    for (std::size_t i = 0; i < head.size();) {
        auto [cp, len] = code_point_at(head, i);
        // Controls and the line separators become spaces (a title's line
        // break separates words); the invisible marks go without a trace.
        if (cp > 0x9f && !is_white_space(cp) && is_hidden_name_char(cp)) {
            i += len;
            continue;
        }
        const bool to_space = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos;
        if (to_space || is_white_space(cp)) {
            if (!in_space) cleaned += ' ';
            in_space = true;
        } else {
            cleaned.append(head.substr(i, len));
            in_space = false;
        }
        i += len;
    }
    std::size_t b = 0, e = cleaned.size();
    while (b < e && (cleaned[b] == ' ' || cleaned[b] == '.')) ++b;
    while (e > b && (cleaned[e - 1] == ' ' || cleaned[e - 1] == '.')) --e;
    std::string name = cleaned.substr(b, e - b) + ".md";
    if (e > b && is_valid_windows_name(name)) return name;
    return std::string(id) + ".md";
}

// Fetches the post, converts it, downloads its pictures into the post's folder, and writes the
// Markdown file there. Everything it creates is recorded in `undo`, and undo.keep() is reached
// only after the final write succeeds. Each download asks `stopped` first.
Result<ImportResult> import_post(const PostTarget& post, const AllowSet& allow, const fs::path& library,
                                 const Stopped& stopped) {
    // The parse's many small blocks were freed into this worker thread's heap,
    // which keeps them for itself: handed back once all of it is gone, so
    // the shell returns near its size from before the import.
    struct GiveBackFreedMemory {
        // Declared first, so it is destroyed last and runs on every return path, after the parsed
        // data is gone.
        ~GiveBackFreedMemory() { ::malloc_trim(0); }
    } give_back;
    // The mirror is asked for user/status/id under the host from service_hosts().
    const std::string request = service_hosts().mirror + "/" + post.user + "/status/" + post.id;
    // At most 90 seconds and kMaxMirrorAnswer bytes, fetched only from hosts in `allow`.
    auto got = fetch_capped(request, std::chrono::seconds(90), kMaxMirrorAnswer, allow);
    if (auto* e = std::get_if<FetchError>(&got)) {
        if (e->kind == FetchError::Kind::NeedsPrivate) return Error{fetch_error_text(*e)};
        if (e->kind == FetchError::Kind::NotFound) return Error{"这条帖子不存在，可能已被删除，或者账号是受保护的"};
        if (e->status == 401 || e->status == 403) return Error{"这条帖子需要登录才能看，镜像服务拿不到"};
        if (e->status == 429) return Error{"镜像服务被请求得太频繁，过一会儿再试"};
        return Error{e->text + "——X 的内容要走境外网络，请确认这台机器能访问外网"};
    }
    const std::string& body = std::get<Fetched>(got).body;
    // The answer must be valid UTF-8 before it is parsed.
    if (!is_valid_utf8(body)) return Error{"读取帖子内容失败：不是文本"};
    auto doc = post_to_markdown(body, stopped);
    if (!doc) return Error{doc.error()};

    // The folder name "user-id" is checked as a file name; it lands under library/kPostSite.
    auto folder_name = url_segment_file_name(post.user + "-" + post.id);
    if (!folder_name) return Error{folder_name.error()};
    const fs::path folder = library / std::string(kPostSite) / *folder_name;
    Rollback undo;
    if (auto ec = undo.make_folders(folder)) return Error{"无法创建目录：" + ec.message()};

    // Once 96 MiB have been downloaded, every remaining picture counts as skipped. The check runs
    // before each download, so the total can end up to one picture's 16 MiB cap above it.
    constexpr std::uint64_t kMaxTotal = 96ull << 20;
    std::uint64_t total = 0, skipped = 0;
    std::vector<std::optional<std::string>> stored(doc->media.size());
    for (std::size_t p = 0; p < doc->media.size(); ++p) {
        // Up to 80 downloads of 25 s each: none for a window that is gone.
        if (stopped && stopped()) return Error{kImportStoppedText};
        if (total >= kMaxTotal) {
            ++skipped;
            continue;
        }
        // Each picture is allowed 25 seconds and 16 MiB.
        auto picture = fetch_capped(doc->media[p], std::chrono::seconds(25), 16ull << 20, allow);
        auto* f = std::get_if<Fetched>(&picture);
        // A failed or empty download, or a type sniff_image_type does not recognize, skips the
        // picture.
        auto ext = f && !f->body.empty() ? sniff_image_type(f->body, f->content_type) : std::nullopt;
        if (!ext) {
            ++skipped;
            continue;
        }
        total += f->body.size();
        // Pictures are named by their 1-based position in `media` plus the sniffed extension, so
        // media[0] becomes "1" followed by that extension.
        const std::string name = std::to_string(p + 1) + *ext;
        const fs::path target = folder / "images" / name;
        std::error_code ec;
        // Only files that did not exist before are recorded in `undo`, so an undone re-import
        // leaves the earlier import's pictures alone.
        const bool fresh = !fs::exists(fs::symlink_status(target, ec));
        // A folder or write failure skips that picture instead of ending the import.
        if (undo.make_folders(target.parent_path()) || write_atomic(target, f->body)) {
            ++skipped;
            continue;
        }
        if (fresh) undo.made(target);
        // replace_picture_markers uses this name to point the placeholder at the local file.
        stored[p] = name;
    }

    // The file starts with the title as a heading, then one quote line joining author, date and
    // source link with " · ".
    std::string text = "# " + std::string(trim_white(doc->title)) + "\n\n";
    std::vector<std::string> parts;
    if (!doc->handle.empty()) parts.push_back(doc->name.empty() ? "@" + doc->handle : doc->name + "（@" + doc->handle + "）");
    if (!doc->date.empty()) parts.push_back(doc->date);
    if (!doc->url.empty()) parts.push_back("[原帖](" + doc->url + ")");
    if (!parts.empty()) {
        text += "> ";
        for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " · " : "") + parts[i];
        text += "\n\n";
    }
    text += trim_end(replace_picture_markers(doc->body, doc->media, stored)) + "\n";

    // Files that localize_images creates are recorded in `undo`, and its skipped count is added to
    // the result.
    auto localized = localize_images(text, doc->url, folder, false, allow, doc->media);
    for (const fs::path& made : localized.created) undo.made(made);
    const fs::path path = folder / post_file_name(doc->title, post.id);
    // A failed write returns before undo.keep(), so what this import made is not kept.
    if (auto err = write_atomic(path, localized.text)) return Error{*err};
    undo.keep();

    // A post import always yields exactly one Markdown file, rooted at the post's folder.
    ImportResult r;
    r.path = path;
    r.root = folder;
    r.kind = "tweet";
    r.title = doc->title;
    r.files = 1;
    r.skipped = skipped + localized.skipped;
    return r;
}

}  // namespace nw::import
