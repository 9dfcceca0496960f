/*
 * Runs the AI features behind the commands: rewrite, completion, line labelling, model listing and
 * a connection test, each over the resolved connection, then its fallback, or over the gateway
 * when no connection resolves but AI is enabled and a gateway address is set. A rewrite streams:
 * its growing text passes through a StreamMask so keys are hidden before the page sees them, then
 * through ChunkPacer, which batches and rate-limits the chunk events. Labelling numbers the lines,
 * asks for a JSON label list, and retries or halves ranges under one deadline. Answer texts of
 * rewrite, completion, test and model listing are masked with page_mask or without_key; label
 * lists are checked against the fixed label set.
 */
#include "ai/features.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ai/chat.hpp"
#include "ai/settings.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "net/url.hpp"

namespace nw::ai {

using json = nlohmann::json;

namespace {

constexpr const char* kRewriteSystem =
    "你在一个 Markdown 编辑器里改写一段正文。只输出改写后的正文：不要解释、不要开场白、不要包进代码块或引号。\n"
    "保留原有的 Markdown 标记（标题、列表、粗体、链接、行内代码、公式）。\n"
    "不要新增原文没有的事实、数字、人名或链接。除非要求翻译，否则保持原文的语言。";

// Pairs with the <before>, <cursor/> and <after> user text built in ai_complete_run; an empty
// answer is allowed and reaches the page as an empty completion.
constexpr const char* kCompleteSystem =
    "你在一个 Markdown 编辑器里帮用户续写正文。<before> 是光标前的文字，<after> 是光标后的文字。\n"
    "只输出紧接着光标应该出现的文字：不解释、不加引号、不重复 <before> 里已有的内容、不写 Markdown 语法标记。\n"
    "中文之间不加空格，英文单词之间保留一个空格。最多一句话。\n"
    "如果句子已经完整、或者你没有把握，就输出空字符串。";

// label_over writes each line as its number, a tab and the text, as this prompt describes, and
// asks for JSON mode.
constexpr const char* kLabelSystem =
    "你是文档排版助手。下面是一段没有排版的纯文本，每行前面是行号和制表符。\n"
    "请给每一行打一个标签，只输出 JSON，形如 {\"labels\":[\"h1\",\"p\"]}，数组长度必须等于行数。\n"
    "标签只能是：h1、h2、h3、ul、ol、quote、p、cont、blank、keep。\n"
    "空行必须标 blank，非空行不能标 blank。\n"
    "h1 是文档标题（全文只有一个），h2 是章节标题，h3 是小节标题，ul / ol 是列表项，quote 是引用，p 是正文段落，"
    "cont 是上一行被换行打断的后半句，keep 是本来就是 Markdown 的行。\n"
    "不要修改、翻译、总结文字，你只打标签。";

constexpr const char* kTooLongForLabels = "这一段太长，无法交给整理服务";

// labels_valid checks against this list, so it must name the same tags as kLabelSystem.
constexpr const char* kLineLabels[] = {"h1", "h2", "h3", "ul", "ol", "quote", "p", "cont", "blank", "keep"};

// An empty list passes; matching the number of lines is checked by the callers.
bool labels_valid(const std::vector<std::string>& labels) {
    for (const std::string& l : labels)
        if (std::find(std::begin(kLineLabels), std::end(kLineLabels), l) == std::end(kLineLabels)) return false;
    return true;
}

std::string lower_trimmed(std::string_view s) {
    std::string out(trim_white(s));
    // Each byte goes through unsigned char first, since std::tolower is undefined for negative
    // values other than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits by the byte length code_point_at reports, so "a中" gives the one-byte "a" and the
// three-byte "中".
std::vector<std::string_view> scalars(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = code_point_at(s, i).second;
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

// A usable label list from one candidate text of a model's answer.
std::optional<std::vector<std::string>> labels_from(std::string_view candidate) {
    // Non-JSON comes back null, which is neither array nor object and so yields nullopt.
    json v = parse_reply(candidate);
    const json* list = nullptr;
    if (v.is_array()) {
        list = &v;
    } else if (v.is_object()) {
        if (auto it = v.find("labels"); it != v.end()) list = &*it;
    }
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json& item : *list) {
        // A non-string or blank item rejects the whole candidate instead of leaving a gap, so
        // positions stay aligned with the numbered lines.
        std::string text = item.is_string() ? lower_trimmed(item.get_ref<const std::string&>()) : "";
        if (text.empty()) return std::nullopt;
        out.push_back(std::move(text));
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// Chunk events carry the whole answer so far, so one event per delta costs
// the square of the answer's length. Deltas wait and go together: the first
// at once when it fits, then at most one event every kChunkEvery, and the
// bytes of the events as sent (JSON, where a control character takes six)
// grow no faster than kChunkBytesPerSecond after a first kChunkBurst. The
// first event is held to that bound too: an answer that arrives as one huge
// delta waits for the budget like any other. Each event's delta is
// every delta since the last one, so its text is still the previous text and
// its delta; the page shows the text. The last event keeps the same pace; one
// that would break the bound is left out, as the command's answer carries the
// whole text anyway.
class ChunkPacer {
public:
    static constexpr auto kChunkEvery = std::chrono::milliseconds(40);
    // With both at 1 MiB: up to 1 MiB may go at once, then 1 MiB more per second since the first
    // delta, so after 2 s at most 3 MiB in all.
    static constexpr double kChunkBytesPerSecond = 1 << 20;
    static constexpr double kChunkBurst = 1 << 20;

    explicit ChunkPacer(const ChunkSink& emit) : emit_(emit) {}

    // The escaped size counts twice over, once for the waiting delta and once for the whole text,
    // since an event carries both.
    void add(const std::string& delta, const std::string& text) {
        pending_ += delta;
        const std::size_t escaped = json_escaped_size(delta);
        pending_escaped_ += escaped;
        text_escaped_ += escaped;
        const auto now = Clock::now();
        if (!started_) {
            start_ = now;
            started_ = true;
        }
        // The gap applies only after the first event; a delta arriving too soon just waits in
        // pending_.
        if (sent_events_ > 0 && now - last_ < kChunkEvery) return;
        if (!fits(now)) return;
        send(text, now);
    }

    // Adds to what waits without sending it.
    void hold(const std::string& delta) {
        // Used for the masked tail released at the end, so flush can send it under the same pace.
        pending_ += delta;
        const std::size_t escaped = json_escaped_size(delta);
        pending_escaped_ += escaped;
        text_escaped_ += escaped;
    }

    // Sends what still waits, once the answer is complete: after the usual
    // gap, and only within the bound.
    void flush(const std::string& text, const std::atomic<bool>* cancel) {
        // Nothing waits: no last event is sent at all.
        if (pending_.empty()) return;
        if (!started_) {
            start_ = Clock::now();
            started_ = true;
        }
        if (sent_events_ > 0) {
            const auto due = last_ + kChunkEvery;
            if (Clock::now() < due) std::this_thread::sleep_until(due);
            // Checked after the sleep, so a rewrite stopped meanwhile sends no last event.
            if (cancel && cancel->load()) return;
        }
        if (!fits(Clock::now())) return;
        send(text, Clock::now());
    }

    double sent_bytes() const { return sent_bytes_; }

private:
    // The next event, its framing as the last one's, within the bound now.
    bool fits(Clock::time_point now) const {
        // For example, 0.5 s after the start with 1.2 MiB sent, the bound is 1.5 MiB, so the next
        // event fits only when its framing and two texts stay under about 0.3 MiB.
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double next = framing_ + static_cast<double>(text_escaped_ + pending_escaped_);
        return sent_bytes_ + next <= kChunkBurst + kChunkBytesPerSecond * seconds;
    }

    void send(const std::string& text, Clock::time_point now) {
        // The framing is learned as the bytes sent minus the two texts' escaped sizes, and kept
        // only when positive; otherwise the previous estimate stays.
        const std::size_t bytes = emit_(pending_, text);
        const double body = static_cast<double>(text_escaped_ + pending_escaped_);
        if (bytes > body) framing_ = static_cast<double>(bytes) - body;
        sent_bytes_ += static_cast<double>(bytes);
        ++sent_events_;
        // text_escaped_ is not reset, as the next event's text still holds everything sent so far.
        pending_.clear();
        pending_escaped_ = 0;
        last_ = now;
    }

    const ChunkSink& emit_;
    std::string pending_;
    std::size_t pending_escaped_ = 0, text_escaped_ = 0;
    // A guess until the first event measures the real framing.
    double framing_ = 64;  // the event's bytes beside its two texts
    double sent_bytes_ = 0;
    std::size_t sent_events_ = 0;
    bool started_ = false;
    Clock::time_point start_{}, last_{};
};

// Labels for `lines` over one connection: two attempts per range, ranges of
// 25 lines or more halved after both failed.
Result<std::vector<std::string>> label_over(const AiConnection& conn, const std::vector<std::string>& lines,
                                            const CancelGuard& guard, Clock::time_point deadline) {
    const Limits lim = limits();
    std::vector<std::string> result(lines.size());
    // A stack of half-open ranges, starting with all lines; split halves are pushed back onto it.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, lines.size()}};
    while (!stack.empty()) {
        auto [start, end] = stack.back();
        stack.pop_back();
        const std::size_t m = end - start;
        if (guard.cancelled()) return Error{kCancelled};
        std::string block;
        for (std::size_t k = 0; k < m; ++k) {
            if (k) block += "\n";
            block += std::to_string(k + 1) + "\t" + lines[start + k];
        }
        std::string last_error = "模型给的不是标签数组";
        bool done = false;
        for (int attempt = 1; attempt <= lim.label_attempts && !done; ++attempt) {
            if (guard.cancelled()) return Error{kCancelled};
            const std::string count = std::to_string(m);
            // Retries tell the model the exact count again and forbid merging, dropping or adding
            // lines.
            const std::string header = attempt == 1 ? "共 " + count + " 行："
                                                    : "上一次的输出不能用。数组必须正好 " + count +
                                                          " 项，第 i 项对应第 i 行；不许合并、省略或补行。共 " + count + " 行：";
            // The time left is taken again before every attempt, as all ranges and attempts share
            // one deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Error{"AI 服务没有在预期时间内返回"};
            ChatRequest req;
            req.conn = &conn;
            req.model = conn.fast_model.value_or(conn.model);
            req.system = kLabelSystem;
            req.user = header + "\n\n" + block;
            req.max_tokens = 4096;
            req.temperature = 0.0;
            req.effort = light_effort(conn);
            req.json_mode = true;
            req.limit_ms = std::min<long>(lim.label_ms, static_cast<long>(left));
            req.cancel = guard.flag();
            auto answer = chat_exchange(std::move(req));
            // A failed exchange ends the whole labelling; only unusable label output leads to
            // another attempt.
            if (!answer) return Error{answer.error()};
            const std::string clean = clean_ai_answer(*answer);
            // Candidates are the whole cleaned text, then the span from the first '{' to the last
            // '}', then from the first '[' to the last ']', so prose around the JSON does not
            // spoil it; the first that parses wins.
            std::vector<std::string_view> candidates{clean};
            if (auto a = clean.find('{'), b = clean.rfind('}'); a != std::string::npos && b != std::string::npos && a < b)
                candidates.push_back(std::string_view(clean).substr(a, b - a + 1));
            if (auto a = clean.find('['), b = clean.rfind(']'); a != std::string::npos && b != std::string::npos && a < b)
                candidates.push_back(std::string_view(clean).substr(a, b - a + 1));
            std::optional<std::vector<std::string>> labels;
            for (std::string_view c : candidates)
                if ((labels = labels_from(c))) break;
            // Output that does not parse keeps the earlier error text for the attempt.
            if (!labels) continue;
            if (labels->size() != m) {
                last_error = "标签对不上原文（需要 " + count + " 个）";
                continue;
            }
            // Blank lines are forced to "blank" and a non-blank "blank" becomes "p", so the
            // prompt's blank rule holds whatever the model sent.
            for (std::size_t k = 0; k < m; ++k) {
                const bool blank = trim_white(lines[start + k]).empty();
                if (blank) (*labels)[k] = "blank";
                else if ((*labels)[k] == "blank") (*labels)[k] = "p";
            }
            if (!labels_valid(*labels)) {
                last_error = "标签对不上原文（需要 " + count + " 个）";
                continue;
            }
            // Each range writes only its own slice of result, so ranges may finish in any order.
            std::copy(labels->begin(), labels->end(), result.begin() + static_cast<std::ptrdiff_t>(start));
            done = true;
        }
        if (done) continue;
        // Halving stops below 25 lines: 100 lines that keep failing go 50, 25, then 12 and 13,
        // which fail the call.
        if (m < 25) return Error{last_error};
        const std::size_t mid = start + m / 2;
        stack.emplace_back(mid, end);
        stack.emplace_back(start, mid);  // taken first
    }
    return result;
}

}  // namespace

std::string shorten_label_line(const std::string& line) {
    // Lines of 203 scalars or more become the first 160, an ellipsis and the last 40, 201 in all;
    // shorter lines stay as they are.
    if (scalar_count(line) < 203) return line;
    return std::string(first_scalars(line, 160)) + "…" + std::string(last_scalars(line, 40));
}

// Cuts the longest end of the answer, at least 6 scalars, that the text after the cursor already
// starts with, then the white space before it: answer "abc hello world" and after " hello world!"
// give "abc".
std::string remove_overlap(const std::string& answer, const std::string& after) {
    const auto a = scalars(answer);
    std::string_view rest(after);  // without its leading white space only
    while (!rest.empty()) {
        auto [cp, len] = code_point_at(rest, 0);
        if (!is_white_space(cp)) break;
        rest.remove_prefix(len);
    }
    const auto b = scalars(rest);
    // Longest first, so the largest overlap goes; fewer than 6 matching scalars are taken as
    // chance and left.
    for (std::size_t k = std::min(a.size(), b.size()); k >= 6; --k) {
        if (std::equal(a.end() - static_cast<std::ptrdiff_t>(k), a.end(), b.begin())) {
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < a.size() - k; ++i) bytes += a[i].size();
            std::string_view kept(answer.data(), bytes);
            // Trim the end only.
            std::size_t end = 0;
            for (std::size_t i = 0; i < kept.size();) {
                auto [cp, len] = code_point_at(kept, i);
                i += len;
                if (!is_white_space(cp)) end = i;
            }
            return std::string(kept.substr(0, end));
        }
    }
    return answer;
}

Result<std::string> ai_rewrite_run(AppState& app, const std::string& window, const RewriteArgs& args,
                                   const ChunkSink& emit) {
    if (trim_white(args.text).empty()) return Error{"先选中要改的文字"};
    if (scalar_count(args.text) > 8000) return Error{"这一段太长了，先分成 8000 字以内的段落"};
    // The instruction is trimmed and kept to its first 400 scalars.
    const std::string instruction(first_scalars(trim_white(args.instruction), 400));
    if (instruction.empty()) return Error{"没有说明要怎么改"};
    // Registered before any exchange, so a cancel that arrives during the exchange reaches its
    // flag.
    auto guard = register_cancel(window, args.request_id);
    const Limits lim = limits();

    // Starts as the not-configured error, which stays when no branch below sets an answer.
    Result<std::string> answer = Error{kNotConfigured};
    auto conn = resolve_ai_connection(app);
    if (!conn) {
        if (!ai_enabled(app) || !tidy_gateway_url()) return Error{kNotConfigured};
        // A stopped rewrite ends the gateway exchange too.
        answer = gateway_call("rewrite", json{{"text", args.text}, {"instruction", instruction}}, lim.rewrite_ms,
                              guard->flag());
        // A cancel wins over whatever the gateway returned.
        if (guard->cancelled()) return Error{kCancelled};
    } else {
        const std::string user = "<要求>" + instruction + "</要求>\n<正文>\n" + args.text + "\n</正文>";
        bool chunk_arrived = false;
        ChunkPacer pacer(emit);
        // The page sees the answer as it grows, so a key quoted in it is
        // masked before it goes; the end of the text waits until it cannot
        // turn out to be the start of a key.
        const KeyMask mask = page_mask(app, {conn->key});
        StreamMask shown(mask);
        auto sink = [&](const std::string&, const std::string& text) {
            if (guard->cancelled()) return;
            // Set even without a request id, as it decides below whether the fallback may run.
            chunk_arrived = true;
            if (!args.request_id) return;
            // advance holds back a tail that could still start a key and returns only the newly
            // safe piece; shown() is the text released so far.
            const std::string piece = shown.advance(text, false);
            if (!piece.empty()) pacer.add(piece, shown.shown());
        };
        ChatRequest req;
        req.conn = &*conn;
        req.model = args.light ? conn->fast_model.value_or(conn->model) : conn->model;
        req.effort = args.light ? light_effort(*conn) : conn->reasoning_effort;
        req.system = kRewriteSystem;
        req.user = user;
        req.max_tokens = 4000;
        req.limit_ms = lim.rewrite_ms;
        req.cancel = guard->flag();
        req.length_cut_fails = true;
        answer = chat_stream(req, sink);
        // The fallback runs only when nothing streamed yet, so the page never sees two answers
        // mixed; it uses the fallback's own model and no effort.
        if (!answer && !guard->cancelled() && !chunk_arrived && conn->fallback) {
            req.conn = conn->fallback.get();
            req.model = conn->fallback->model;
            req.effort.reset();
            answer = chat_stream(req, sink);
        }
        // The stream's answer is the text of its last delta.
        if (answer && !guard->cancelled() && args.request_id) {
            // Passing true releases the held tail, now that the whole answer is known.
            pacer.hold(shown.advance(*answer, true));
            pacer.flush(shown.shown(), guard->flag());
        }
    }
    if (!answer) return answer;
    // The source text lets a fence or quote pair the user wrote stay in the answer.
    std::string clean = clean_ai_answer(*answer, args.text);
    if (clean.empty()) return Error{"AI 没有给出改写结果"};
    // Masked again with the connection's key, since the cleaned text is what the command returns.
    return page_mask(app, conn ? std::vector<std::string>{conn->key} : std::vector<std::string>{}).apply(clean);
}

Result<std::string> ai_complete_run(AppState& app, const std::string& before_in, const std::string& after_in) {
    // Nothing before the cursor: an empty completion without any request.
    if (trim_white(before_in).empty()) return std::string();
    // Only the last 2000 scalars before the cursor and the first 600 after it are sent.
    const std::string before(last_scalars(before_in, 2000));
    const std::string after(first_scalars(after_in, 600));
    const std::string user =
        "<before>" + before + "</before>\n<cursor/>\n<after>" + after + "</after>";
    const Limits lim = limits();
    Result<std::string> answer = Error{kNotConfigured};
    if (auto conn = resolve_ai_connection(app)) {
        answer = chat_once(*conn, conn->fast_model.value_or(conn->model), kCompleteSystem, user, 120,
                           light_effort(*conn), lim.complete_ms);
        // The fallback runs on any failure of the first connection, with its own fast model and no
        // effort.
        if (!answer && conn->fallback) {
            const AiConnection& fb = *conn->fallback;
            answer = chat_once(fb, fb.fast_model.value_or(fb.model), kCompleteSystem, user, 120, std::nullopt,
                               lim.complete_ms);
        }
    } else if (ai_enabled(app) && tidy_gateway_url()) {
        answer = gateway_call("complete", json{{"before", before}, {"after", after}}, lim.complete_ms);
    }
    if (!answer) return answer;
    // A quoted key never reaches the page, nor goes into the document.
    const std::string shown = page_mask(app).apply(first_line_answer(*answer));
    // The overlap is removed before the cut to 200 scalars, so it is judged on the whole first
    // line.
    return std::string(first_scalars(remove_overlap(shown, after), 200));
}

Result<std::vector<std::string>> ai_label_run_all(AppState& app, const std::string& window,
                                                  const std::vector<std::string>& lines_in,
                                                  const std::optional<std::string>& request_id) {
    // From 1 to 400 lines, and below, at most 30000 scalars after shortening.
    if (lines_in.empty() || lines_in.size() > 400) return Error{kTooLongForLabels};
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (const std::string& l : lines_in) {
        lines.push_back(shorten_label_line(l));
        total += scalar_count(lines.back());
    }
    if (total > 30000) return Error{kTooLongForLabels};
    auto guard = register_cancel(window, request_id);
    const Limits lim = limits();
    // One bound for the whole call, however often ranges are split and retried.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(lim.label_ms) * lim.label_attempts);

    if (auto conn = resolve_ai_connection(app)) {
        auto labels = label_over(*conn, lines, *guard, deadline);
        // The fallback runs under the same deadline, so it gets only the time left.
        if (!labels && !guard->cancelled() && conn->fallback) return label_over(*conn->fallback, lines, *guard, deadline);
        return labels;
    }
    if (!ai_enabled(app) || !tidy_gateway_url()) return Error{kNotConfigured};
    if (guard->cancelled()) return Error{kCancelled};
    // An empty path posts the lines to the gateway address itself.
    auto reply = gateway_post("", json{{"lines", lines}}, lim.label_ms, guard->flag());
    if (!reply) return Error{reply.error()};
    // A body that is not JSON reports the HTTP status instead.
    if (reply->body.is_null()) return Error{ai_status_text(reply->status)};
    if (reply->status < 200 || reply->status > 299) return Error{ai_error_text(reply->body, reply->status)};
    const json* list = &reply->body;
    // The gateway may answer with a bare array or an object holding labels.
    if (reply->body.is_object() && reply->body.contains("labels")) list = &reply->body["labels"];
    if (!list->is_array()) return Error{"网关返回的内容里没有 labels"};
    std::vector<std::string> labels;
    for (const json& item : *list) {
        if (!item.is_string()) return Error{"labels 里有不是文字的项"};
        // Unlike label_over, blank lines are not corrected here; the labels are only checked.
        labels.push_back(lower_trimmed(item.get_ref<const std::string&>()));
    }
    if (labels.size() != lines.size() || !labels_valid(labels)) return Error{"整理服务给的标签数量或种类不对"};
    return labels;
}

Result<std::vector<std::string>> ai_models_run(AppState& app, const std::optional<std::string>& base_arg,
                                               const std::optional<std::string>& key_arg) {
    // With AI switched off nothing leaves the shell.
    if (!ai_enabled(app)) return Error{kNotConfigured};
    // Control characters in the given address or key are refused before anything is sent.
    if (auto refused = control_character_refusal({{"服务地址", base_arg}, {"Key ", key_arg}})) return Error{*refused};
    // A given address is used when it is not blank; otherwise the configured one.
    std::string base = base_arg && !trim_white(*base_arg).empty() ? std::string(trim_white(*base_arg))
                                                                   : configured_base_url(app);
    if (trim_white(base).empty()) return Error{kNotConfigured};
    if (!is_allowed_service_url(base)) return Error{kAddressRuleShort};
    net::Request r;
    // Trailing slashes go before "/models" is added, so a base ending in "/v1//" asks for
    // "/v1/models".
    r.url = std::string(net::without_trailing_slashes(trim_white(base))) + "/models";
    r.bearer = key_for(app, base, key_arg);
    r.timeout_ms = limits().models_ms;
    r.connect_timeout_ms = std::min(limits().connect_ms, r.timeout_ms);
    r.max_body = 16u << 20;
    net::Response resp = net::perform(r);
    const std::string key = r.bearer.value_or("");
    // Without a response head, or on a timeout, the transport's own text explains the failure;
    // other failed reads get a fixed text.
    if (!resp.ok() && (!resp.head_seen || resp.error == net::ErrorKind::Timeout))
        return Error{without_key(ai_transport_error_text(resp), key)};
    if (!resp.ok()) return Error{"无法读取模型列表"};
    json reply = parse_reply(resp.body);
    const long status = resp.head.status;
    if (status < 200 || status > 299) return Error{without_key(ai_error_text(reply, status), key)};
    const json* items = nullptr;
    if (reply.is_array()) items = &reply;
    else if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) items = &reply["data"];
    if (!items) return Error{"服务端未返回标准模型列表"};
    std::vector<std::string> ids;
    for (const json& item : *items) {
        // Items may be plain strings or objects with an "id"; anything else is skipped.
        const json* id = item.is_string() ? &item : item.is_object() && item.contains("id") ? &item["id"] : nullptr;
        if (!id || !id->is_string()) continue;
        std::string t = without_key(std::string(trim_white(id->get_ref<const std::string&>())), key);
        // Blank ids and repeats are dropped, keeping the first of each in the service's order.
        if (t.empty() || std::find(ids.begin(), ids.end(), t) != ids.end()) continue;
        ids.push_back(std::move(t));
    }
    return ids;
}

Result<std::string> ai_test_run(AppState& app) {
    const Limits lim = limits();
    auto conn = resolve_ai_connection(app);
    if (!conn) {
        if (!ai_enabled(app) || !tidy_gateway_url()) return Error{kNotConfigured};
        // The gateway is tested with a short completion; its answer is not shown, only that it
        // came.
        auto r = gateway_call("complete", json{{"before", "测试"}, {"after", ""}}, lim.test_ms);
        if (!r) return r;
        return std::string("网关可用");
    }
    const char* system = "只回复一个词：ok";
    const char* user = "现在测试连接";
    // Eight tokens are enough for the one-word reply.
    auto first = chat_once(*conn, conn->model, system, user, 8, light_effort(*conn), lim.test_ms);
    if (!first) return first;
    const std::string reply = without_key(first_line_answer(*first), conn->key);
    // The fast model is tried only when it is set and differs from the main one.
    if (!conn->fast_model || *conn->fast_model == conn->model) return conn->model + " 可用（回复：" + reply + "）";
    auto second = chat_once(*conn, *conn->fast_model, system, user, 8, light_effort(*conn), lim.test_ms);
    if (!second)
        return Error{"主模型 " + conn->model + " 可用，但轻量模型 " + *conn->fast_model + " 不可用：" + second.error()};
    return conn->model + " · 轻量 " + *conn->fast_model + " 均可用（回复：" + reply + "）";
}

}  // namespace nw::ai
