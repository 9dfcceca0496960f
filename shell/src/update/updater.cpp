/*
 * Runs the update cycle behind the shell's commands. check_for_update tries each feed address in
 * turn through fetch, which follows redirects itself and checks every new address, and the outcome
 * goes to the offered slot and the lastUpdate settings. cmd_download_update takes the offer out of
 * its slot, download_package fetches and verifies the package under a size cap with progress and
 * cancel, and the result is staged on disk or kept in memory in the downloaded slot.
 * cmd_restart_to_update raises restart_requested and quits; install_update checks the bytes again,
 * replaces the executable, starts it and ends the process.
 */
#include "update/updater.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/app_config.hpp"
#include "files/drafts.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "update/feed.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"
#include "update/semver.hpp"
#include "windows/windows.hpp"

namespace nw {

using json = nlohmann::json;

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

constexpr int kMaxRedirects = 5;

// refused is set when the chain stops at a redirect, either after too many hops or at a refused
// address; response then holds that redirect's own answer.
struct Fetch {
    net::Response response;
    std::optional<std::string> refused;  // a redirect the updater may not follow
};

// One GET, following redirects itself so that every hop is checked like the
// first address. `request` carries everything but the URL.
Fetch fetch(const UpdaterConfig& config, std::string url, net::Request request) {
    Fetch out;
    // Hop 0 is the first request, and a redirect seen on hop kMaxRedirects is refused, so at most
    // five redirects are followed.
    for (int hop = 0;; ++hop) {
        std::string location;
        request.url = url;
        // A loopback test feed must not go through a proxy the machine names.
        request.env_proxy = !config.loopback_http;
        // The wrapper is set on a copy, so request.on_head keeps the caller's callback and
        // wrappers never nest from hop to hop. It captures locals by reference, which works only
        // because perform returns before this iteration ends.
        auto on_head = request.on_head;
        net::Request r = request;
        r.on_head = [&](const net::Head& head) {
            // A 3xx answer with a Location header is remembered and declined. The caller's
            // callback therefore sees only the final answer.
            if (head.status >= 300 && head.status < 400 && !head.header("location").empty()) {
                location = head.header("location");
                return false;
            }
            return on_head ? on_head(head) : true;
        };
        out.response = net::perform(r);
        if (location.empty()) return out;
        if (hop == kMaxRedirects) {
            out.refused = "too many redirects";
            return out;
        }
        // Only an absolute path such as "/pkg.bin" is joined to the current origin. "//host/x" and
        // full URLs go on as they are, and url_refused judges them below.
        if (location.starts_with("/") && !location.starts_with("//")) location = net::origin_of(url).value_or("") + location;
        url = location;
        if (auto why = url_refused(url, config.loopback_http)) {
            out.refused = "redirected to a refused address: " + *why;
            return out;
        }
    }
}

bool digits_only(const std::string& s) {
    // The 19-digit cap keeps stoull from overflowing: nineteen nines fit in 64 bits, but twenty
    // digits may not, and such a length is then treated as unknown.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() <= 19;
}

const SemVer& running_version() {
    // The version is parsed once, and the optional is used without a check, so config::kVersion
    // must be a valid version.
    static const SemVer v = *parse_semver(config::kVersion);
    return v;
}

Result<std::optional<Release>> fetch_manifest(const UpdaterConfig& config, const std::string& url) {
    net::Request request;
    request.headers = {{"Accept", "application/json"}};
    request.timeout_ms = kFeedTimeoutMs;
    request.max_body = 1 << 20;
    Fetch f = fetch(config, url, request);
    if (f.refused) return Error{*f.refused};
    if (!f.response.ok()) return Error{f.response.error_text};
    long status = f.response.head.status;
    if (status < 200 || status > 299) return Error{"the feed answered with status " + std::to_string(status)};
    return parse_manifest(f.response.body, running_version());
}

bool feed_configured(const UpdaterConfig& config) {
    // Returns true both for a valid non-empty list and for an invalid one, so a malformed setting
    // still reaches check_for_update and is recorded as a failure. Only a valid empty list means
    // there is no feed.
    auto endpoints = parse_endpoints(config.endpoints, config.loopback_http);
    return !endpoints.ok() || !endpoints->empty();
}

void store_offered(UpdateState& updates, std::optional<Release> release) {
    std::lock_guard lk(updates.offered_mutex);
    updates.offered = std::move(release);
}

void record_success(AppState& app) {
    // Setting lastUpdateFailedAt to 0 makes since(now, 0) large, so the retry wait no longer holds
    // back automatic checks. cmd_update_status reads the empty lastUpdateError as no error.
    set_settings(app, {{"lastUpdateCheck", now_millis()}, {"lastUpdateFailedAt", 0}, {"lastUpdateError", ""}});
}

// Returns 0 when the clock reads earlier than the stored time; since(1000, 5000) is 0, which is
// below kCheckInterval, so the automatic check waits.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

// Negative, fractional, string and missing values all give 0, which callers read as never.
std::uint64_t setting_u64(AppState& app, const std::string& key) {
    std::lock_guard lk(app.store_mutex);
    auto& settings = app.store.store.settings;
    auto it = settings.find(key);
    if (it == settings.end()) return 0;
    if (it->second.is_number_unsigned()) return it->second.get<std::uint64_t>();
    if (it->second.is_number_integer() && it->second.get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(it->second.get<std::int64_t>());
    return 0;
}

void set_settings(AppState& app, std::vector<std::pair<std::string, json>> values) {
    std::lock_guard lk(app.store_mutex);
    for (auto& [k, v] : values) app.store.store.settings[k] = std::move(v);
    save_store(app.store);
}

Value update_info(const Release& r) {
    Value v = Value::object();
    v["version"] = r.version;
    v["currentVersion"] = r.current_version;
    v["notes"] = r.notes ? Value(*r.notes) : Value(nullptr);
    return v;
}

// Configuration faults stop the check before any request is made. The first address that answers
// ends the loop, whether it offers a release or not. Only the last failure's detail is logged, and
// the caller gets a fixed text.
Result<std::optional<Release>> check_for_update(const UpdaterConfig& config) {
    auto endpoints = parse_endpoints(config.endpoints, config.loopback_http);
    if (!endpoints) {
        log_line("update: " + std::string(kInvalidEndpointText) + ": " + endpoints.error());
        return Error{std::string(kInvalidEndpointText)};
    }
    if (endpoints->empty()) return Error{std::string(kInvalidEndpointText)};
    if (auto key = parse_minisign_key(config.pubkey); !key) {
        log_line("update: " + std::string(kCannotCheckText) + ": " + key.error());
        return Error{std::string(kCannotCheckText)};
    }
    std::string last_error;
    for (const auto& url : *endpoints) {
        auto r = fetch_manifest(config, url);
        if (r) return r;
        last_error = r.error();
    }
    log_line("update: " + std::string(kFeedUnavailableText) + ": " + last_error);
    return Error{std::string(kFeedUnavailableText)};
}

// On failure, only the failure time and text are written, and the previous offer and
// lastUpdateCheck are kept. On success, the offered slot is replaced (cleared when nothing is
// newer) and the failure fields are reset.
std::optional<Value> record_check_outcome(Shell& shell, const Result<std::optional<Release>>& outcome) {
    if (!outcome) {
        set_settings(*shell.app, {{"lastUpdateFailedAt", now_millis()}, {"lastUpdateError", outcome.error()}});
        log_line("update: 自动检查失败：" + outcome.error());
        return std::nullopt;
    }
    std::optional<Value> info;
    if (*outcome) info = update_info(**outcome);
    store_offered(shell.updates, *outcome);
    record_success(*shell.app);
    return info;
}

void start_background_update_check(Shell& shell) {
    // The task captures shell by reference, so the shell must outlive it.
    shell.host.run_async([&shell] {
        // A build with no feed stays silent rather than logging a failure at every start.
        if (feed_configured(shell.updates.config)) {
            auto info = record_check_outcome(shell, check_for_update(shell.updates.config));
            if (info) shell.host.emit_all("update-available", *info);
        }
        shell.updates.check_in_progress.store(false);
    });
}

bool ProgressSteps::add(std::uint64_t chunk) {
    downloaded_ += chunk;
    // With a known size, the step is the whole percent: a total of 1000 with 15 bytes so far gives
    // step 1. Without a size, the step counts 256 KiB blocks. max keeps a total of 0 from dividing
    // by zero. The first call always reports, because last_ starts empty.
    std::uint64_t step = total_ ? downloaded_ * 100 / std::max<std::uint64_t>(*total_, 1) : downloaded_ / 262'144;
    if (last_ && *last_ == step) return false;
    last_ = step;
    return true;
}

std::string download_stalled_text(long stall_ms) {
    // Rounds up to whole seconds, with at least one: 30000 ms gives 30, 1500 gives 2 and 0 gives
    // 1.
    const long seconds = std::max(1L, (stall_ms + 999) / 1000);
    return "下载更新失败：已经 " + std::to_string(seconds) + " 秒没有收到任何数据，请检查网络连接后重试";
}

Result<std::string> download_package(
    const UpdaterConfig& config, const Release& release,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_progress,
    const std::atomic<bool>* cancel) {
    auto fail = [](std::string_view text, const std::string& detail) -> Result<std::string> {
        log_line("update: " + std::string(text) + ": " + detail);
        return Error{std::string(text)};
    };
    // Key, version, signature and address are all checked before any network traffic. Each fault
    // gives the same cancelled text, and the detail goes only to the log.
    auto key = parse_minisign_key(config.pubkey);
    if (!key) return fail(kDownloadCancelledText, key.error());
    auto version = parse_semver(release.version);
    if (!version) return fail(kDownloadCancelledText, "the release's version is malformed");
    auto signature = base64_decode(release.signature);
    if (!signature) return fail(kDownloadCancelledText, "the release's signature is not Base64");
    if (auto why = url_refused(release.url, config.loopback_http)) return fail(kDownloadCancelledText, *why);

    std::string bytes;
    std::optional<std::uint64_t> total;
    std::optional<ProgressSteps> steps;
    bool over_cap = false;
    net::Request request;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.timeout_ms = kDownloadTimeoutMs;
    request.stall_ms = config.download_stall_ms;
    request.cancel = cancel;
    // A non-2xx head, or a declared size over kPackageCap, stops the transfer early. steps is
    // created only here, so progress is reported only for an accepted answer.
    request.on_head = [&](const net::Head& head) {
        if (head.status < 200 || head.status > 299) return false;
        const std::string& length = head.header("content-length");
        if (digits_only(length)) total = std::stoull(length);
        if (total && *total > kPackageCap) {
            over_cap = true;
            return false;
        }
        steps.emplace(total);
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        // The cap is checked on every chunk, because the length may be missing or the server may
        // send more than it declared.
        if (bytes.size() + chunk.size() > kPackageCap) {
            over_cap = true;
            return false;
        }
        bytes.append(chunk);
        if (steps && steps->add(chunk.size()) && on_progress) on_progress(steps->downloaded(), total);
        return true;
    };
    Fetch f = fetch(config, release.url, request);
    // Cancel is checked first, so a stopped download reports as stopped whatever else happened.
    // over_cap and a bad status come before the generic network error because they ended the
    // transfer themselves.
    if (f.response.error == net::ErrorKind::Cancelled) return fail(kDownloadStoppedText, "cancelled from the dialog");
    if (f.refused) return fail(kDownloadCancelledText, *f.refused);
    if (over_cap) return fail(kDownloadCancelledText, "the package is larger than " + std::to_string(kPackageCap) + " bytes");
    if (f.response.head_seen && (f.response.head.status < 200 || f.response.head.status > 299))
        return fail(kDownloadNetworkText, "Download request failed with status: " + std::to_string(f.response.head.status));
    if (f.response.error == net::ErrorKind::Stalled)
        return fail(download_stalled_text(config.download_stall_ms), f.response.error_text);
    if (!f.response.ok()) return fail(kDownloadNetworkText, f.response.error_text);

    // The signature is checked against the version the feed named, and a mismatch with the signed
    // version gets its own text through verify_failure_text.
    if (auto bad = verify_package(*key, *signature, bytes, *version)) {
        return fail(verify_failure_text(bad->kind), bad->detail);
    }
    return bytes;
}

Status install_update(UpdateState& updates, const Release& release, const std::string& bytes) {
    // The staged file sat in a folder other programs of this user can write.
    auto key = parse_minisign_key(updates.config.pubkey);
    if (!key) return Error{key.error()};
    auto signature = base64_decode(release.signature);
    auto version = parse_semver(release.version);
    if (!signature || !version) return Error{"the release's signature or version is malformed"};
    if (auto bad = verify_package(*key, *signature, bytes, *version)) return Error{"the package no longer matches its signature: " + bad->detail};

    // The order matters: the executable is replaced, before_relaunch then releases the
    // single-instance channel, and only after that is the new program started. If the start fails,
    // the file on disk is already the new one.
    auto exe = running_executable();
    if (!exe) return Error{"cannot find the running program: " + exe.error()};
    if (Status st = replace_executable(*exe, bytes); !st) return st;
    if (updates.before_relaunch) updates.before_relaunch();
    if (Status st = start_detached(*exe); !st) return st;
    // _Exit skips destructors and atexit handlers, so stdio buffers are flushed by hand first; a
    // successful install never returns.
    std::fflush(nullptr);
    std::_Exit(0);
}

Result<Value> cmd_check_update(Shell& shell, const CommandCall&, const Args& args) {
    const bool automatic = args.boolean("automatic");
    UpdateState& u = shell.updates;
    // A manual check ignores the wait intervals and returns failures to the caller without
    // recording them in the settings.
    if (!automatic) {
        auto outcome = check_for_update(u.config);
        if (!outcome) return Error{outcome.error()};
        std::optional<Release> release = *outcome;
        store_offered(u, *outcome);
        record_success(*shell.app);
        return release ? update_info(*release) : Value(nullptr);
    }

    {
        std::lock_guard lk(u.offered_mutex);
        if (u.offered) return update_info(*u.offered);
    }
    if (!feed_configured(u.config)) return Value(nullptr);
    // The first automatic call in a process skips the intervals. Later calls wait 30 minutes after
    // a success and 10 minutes after a failure.
    if (u.first_check_done.exchange(true)) {
        std::uint64_t now = now_millis();
        if (since(now, setting_u64(*shell.app, "lastUpdateCheck")) < kCheckInterval ||
            since(now, setting_u64(*shell.app, "lastUpdateFailedAt")) < kRetryAfterFailure)
            return Value(nullptr);
    }
    // Returns null while another check, such as the start-up one, is running, so two checks never
    // run at once.
    if (u.check_in_progress.exchange(true)) return Value(nullptr);
    auto info = record_check_outcome(shell, check_for_update(u.config));
    u.check_in_progress.store(false);
    return info ? *info : Value(nullptr);
}

Result<Value> cmd_update_status(Shell& shell, const CommandCall&, const Args&) {
    // setting_u64 takes the store lock itself, so it runs before any other lock is held. The
    // offered lock and the store lock are then taken one after the other, never together.
    std::uint64_t checked = setting_u64(*shell.app, "lastUpdateCheck");
    std::optional<std::string> available;
    {
        std::lock_guard lk(shell.updates.offered_mutex);
        if (shell.updates.offered) available = shell.updates.offered->version;
    }
    std::optional<std::string> error;
    {
        std::lock_guard lk(shell.app->store_mutex);
        auto& settings = shell.app->store.store.settings;
        // record_success clears the error by writing an empty string, so an empty string is
        // reported as null.
        if (auto it = settings.find("lastUpdateError");
            it != settings.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty())
            error = it->second.get<std::string>();
    }
    Value v = Value::object();
    v["currentVersion"] = std::string(config::kVersion);
    v["lastChecked"] = checked ? Value(checked) : Value(nullptr);
    v["lastError"] = error ? Value(*error) : Value(nullptr);
    v["availableVersion"] = available ? Value(*available) : Value(nullptr);
    return v;
}

Result<Value> cmd_download_update(Shell& shell, const CommandCall& call, const Args&) {
    UpdateState& u = shell.updates;
    std::optional<Release> release;
    {
        std::lock_guard lk(u.offered_mutex);
        // The swap takes the offer out of its slot, so a second download started meanwhile finds
        // none and gets kNoUpdateOfferedText.
        release.swap(u.offered);
    }
    if (!release) return Error{std::string(kNoUpdateOfferedText)};
    {
        // The run is marked and download_cancel cleared under the mutex, so a cancel left from an
        // earlier run cannot stop this one.
        std::lock_guard lk(u.download_mutex);
        u.download_running = true;
        u.download_cancel.store(false);
    }

    const std::string window = call.window;
    auto bytes = download_package(u.config, *release, [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        Value p = Value::object();
        p["downloaded"] = downloaded;
        p["total"] = total ? Value(*total) : Value(nullptr);
        shell.host.emit_to(window, "update-progress", p);
    }, &u.download_cancel);
    {
        std::lock_guard lk(u.download_mutex);
        u.download_running = false;
        u.download_cancel.store(false);
    }
    if (!bytes) {
        // The offer is put back so the download can be tried again.
        store_offered(u, std::move(release));
        return Error{bytes.error()};
    }

    PendingUpdate pending{*release, std::nullopt, {}};
    // The package is staged in the parent of drafts_dir. If staging fails, the bytes are kept in
    // memory instead, so exactly one of staged_file and bytes holds the package.
    auto staged = stage_package(shell.app->drafts_dir.parent_path(), release->version, *bytes);
    if (staged) {
        pending.staged_file = *staged;
    } else {
        log_line("update: 无法暂存更新包，保留在内存里：" + staged.error());
        pending.bytes = std::move(*bytes);
    }
    {
        std::lock_guard lk(u.downloaded_mutex);
        u.downloaded = std::move(pending);
    }
    return Value(release->version);
}

Result<Value> cmd_update_cancel(Shell& shell, const CommandCall&, const Args&) {
    std::lock_guard lk(shell.updates.download_mutex);
    // A cancel while no download runs is dropped, so it cannot stop a later download.
    if (shell.updates.download_running) shell.updates.download_cancel.store(true);
    return Value(nullptr);
}

Result<Value> cmd_restart_to_update(Shell& shell, const CommandCall&, const Args&) {
    shell.updates.restart_requested.store(true);
    quit_all(shell);
    return Value(nullptr);
}

}  // namespace nw
