#pragma once
// The update commands, the start-up check and the install at exit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"
#include "update/minisign.hpp"
#include "update/update_state.hpp"

namespace nw {

inline constexpr std::string_view kInvalidEndpointText = "更新地址无效";
inline constexpr std::string_view kCannotCheckText = "无法检查更新";
inline constexpr std::string_view kFeedUnavailableText = "暂时无法获取更新信息，请稍后再试";
inline constexpr std::string_view kNoUpdateOfferedText = "没有可用的更新";
inline constexpr std::string_view kDownloadNetworkText = "下载更新失败，请检查网络连接后重试";
inline constexpr std::string_view kPackageRejectedText = "更新包校验失败，已取消更新";
inline constexpr std::string_view kSignedVersionText = "更新包的签名版本和发布信息不一致，已取消更新";
inline constexpr std::string_view kDownloadCancelledText = "下载更新失败，已取消更新";
inline constexpr std::string_view kDownloadStoppedText = "已取消下载更新";
// A download that has received nothing for `stall_ms`.
std::string download_stalled_text(long stall_ms);

// Automatic checks wait this long after a success, and after a failure.
inline constexpr std::uint64_t kCheckInterval = 1'800'000;
inline constexpr std::uint64_t kRetryAfterFailure = 600'000;
// A package bigger than this is refused; the download gives up after this long.
inline constexpr std::uint64_t kPackageCap = std::uint64_t{512} << 20;
inline constexpr long kDownloadTimeoutMs = 30 * 60 * 1000;
inline constexpr long kFeedTimeoutMs = 30 * 1000;

// The setting when it is a non-negative integer, else 0.
std::uint64_t setting_u64(AppState& app, const std::string& key);
// Sets every key in order under one hold of the store lock, then saves.
void set_settings(AppState& app, std::vector<std::pair<std::string, nlohmann::json>> values);

// What download_update answers when the package fails its check.
inline std::string_view verify_failure_text(VerifyFailure kind) {
    return kind == VerifyFailure::VersionMismatch ? kSignedVersionText : kPackageRejectedText;
}

// {version, currentVersion, notes}
Value update_info(const Release& release);

// The feed's offer over the running version, none, or one of the check's texts.
Result<std::optional<Release>> check_for_update(const UpdaterConfig& config);

// For automatic checks: records the outcome in the settings and the offered
// slot; the release's UpdateInfo when there is one.
std::optional<Value> record_check_outcome(Shell& shell, const Result<std::optional<Release>>& outcome);

// The start-up check, on the async runtime; clears check_in_progress at its end.
void start_background_update_check(Shell& shell);

// Counts the bytes of a download and says when `update-progress` is due: at
// every whole percent of a known size, else at every 256 KiB.
class ProgressSteps {
public:
    explicit ProgressSteps(std::optional<std::uint64_t> total) : total_(total) {}
    bool add(std::uint64_t chunk);
    std::uint64_t downloaded() const { return downloaded_; }

private:
    std::optional<std::uint64_t> total_;
    std::uint64_t downloaded_ = 0;
    std::optional<std::uint64_t> last_;
};

// The package of `release`, fetched and verified, or the command's text.
// `on_progress` (downloaded, total) is called as ProgressSteps allows.
// Setting `cancel` ends it with kDownloadStoppedText.
Result<std::string> download_package(const UpdaterConfig& config, const Release& release,
                                     const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_progress,
                                     const std::atomic<bool>* cancel = nullptr);

// At exit: checks the bytes against the release's signature once more, puts
// them in place of the running executable and starts it; on success the
// process ends here. Otherwise the reason.
Status install_update(UpdateState& updates, const Release& release, const std::string& bytes);

Result<Value> cmd_check_update(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_update_status(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_download_update(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_update_cancel(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_restart_to_update(Shell&, const CommandCall&, const Args&);

}  // namespace nw
