#include "secrets/rejected_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.hpp"

namespace nw::secrets {

namespace {

using json = nlohmann::json;

struct Service {
    std::string_view key, base, origin;
};
constexpr std::array<Service, 2> kServices = {{
    {"ai.apiKey", "ai.baseUrl", "ai.apiKeyOrigin"},
    {"voice.apiKey", "voice.baseUrl", "voice.apiKeyOrigin"},
}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One value written after `"name":` somewhere in the text.
struct Found {
    std::size_t begin = 0, end = 0;  // the value's bytes
    std::optional<json> value;       // absent: a string that cannot be read
};

// The end of the JSON string starting at `at` (one past its closing quote),
// or npos when the text ends first.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// Every string or flat object the text gives `name`, in the file's order. The
// file was rejected, so nothing around the values is trusted: only the
// member's own bytes are read.
std::vector<Found> values_of(std::string_view text, std::string_view name) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    std::vector<Found> out;
    for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
        if (at > 0 && text[at - 1] == '\\') continue;  // inside another string
        std::size_t v = at + quoted.size();
        while (v < text.size() && is_blank(text[v])) ++v;
        if (v >= text.size() || text[v] != ':') continue;
        ++v;
        while (v < text.size() && is_blank(text[v])) ++v;
        if (v >= text.size()) continue;
        std::size_t end = std::string_view::npos;
        if (text[v] == '"') {
            end = string_end(text, v);
            if (end == std::string_view::npos) {
                out.push_back({v, text.size(), std::nullopt});
                continue;
            }
        } else if (text[v] == '{') {
            end = text.find('}', v);
            if (end == std::string_view::npos) continue;
            ++end;
        } else {
            continue;
        }
        Found f{v, end, std::nullopt};
        try {
            f.value = json::parse(text.substr(v, end - v));
        } catch (...) {
            // Bytes that are not UTF-8, a bad escape: the key cannot be read.
        }
        if (text[v] == '"' || f.value) out.push_back(std::move(f));
    }
    return out;
}

std::optional<std::string> last_string(const std::vector<Found>& found) {
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (it->value && it->value->is_string()) return it->value->get<std::string>();
    return std::nullopt;
}

}  // namespace

std::string aside_setting(std::string_view setting) { return std::string(setting) + "Aside"; }

RejectedKeys take_keys(std::string_view text) {
    RejectedKeys out;
    std::vector<std::pair<std::size_t, std::size_t>> cut;
    for (const Service& service : kServices) {
        std::optional<json> key;
        bool left = false;
        for (const Found& f : values_of(text, service.key)) {
            if (!f.value) {
                left = true;
                continue;
            }
            if (f.value->is_string()) {
                if (trim_white(f.value->get_ref<const std::string&>()).empty()) continue;
                cut.emplace_back(f.begin, f.end);
            } else if (!f.value->is_object()) {
                continue;
            }
            // The file's last word on the key, as the loader would have read it.
            key = *f.value;
        }
        if (left) out.left.emplace_back(service.key);
        if (!key) continue;
        out.settings[std::string(service.key)] = *key;
        // Bound to the service it was saved for, or it could go to another.
        const auto base = last_string(values_of(text, service.base));
        if (base) out.settings[std::string(service.base)] = *base;
        if (auto origin = last_string(values_of(text, service.origin)))
            out.settings[std::string(service.origin)] = *origin;
    }
    std::sort(cut.begin(), cut.end());
    out.text.reserve(text.size());
    std::size_t from = 0;
    for (const auto& [begin, end] : cut) {
        out.text.append(text.substr(from, begin - from));
        out.text.append("\"\"");
        from = end;
    }
    out.text.append(text.substr(from));
    return out;
}

}  // namespace nw::secrets
