#pragma once
// Reading, saving and checking the active tab's document, and the window's
// tab bookkeeping. A save never replaces bytes another program put on disk
// unless the user chose to overwrite them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"
#include "files/identity.hpp"
#include "files/io_error.hpp"
#include "state/fingerprint.hpp"

namespace nw {

inline constexpr std::string_view kNotUtf8Text = "文件不是 UTF-8 编码的文本";
inline constexpr std::string_view kNotADocumentText = "只能打开 Markdown 或纯文本文件";
inline constexpr std::string_view kLinkNotADocumentText = "这个链接指向的不是文稿";
inline constexpr std::string_view kNoSaveLocationText = "文档还没有保存位置";

// The largest document the shell opens. The page's reader pages 20 MB
// comfortably; past this the text alone, escaped for the page (a control
// character takes six bytes there) and held again by the web view, would
// cost the shell and the engine gigabytes.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{64} << 20;
inline constexpr std::string_view kDocumentTooLargeText = "文件太大（超过 64 MB），无法打开";
// What a document's text takes as sent to the page, escaped as JSON: every
// byte of a text the shell opens fits in two there, except control characters,
// which take six. Past this the text is control characters in the main (what
// some file systems leave after a crash), no document to show.
inline constexpr std::uint64_t kMaxDocumentAnswerBytes = 2 * kMaxDocumentBytes;
inline constexpr std::string_view kNotTextText = "不是文本文件：里面大多是控制字符，无法打开";
// The bytes `text` takes inside a JSON string as the shell writes it.
std::uint64_t json_text_bytes(std::string_view text);

// The file was resolved as a regular file and a link stood there by the time
// it was opened: another program swapped it meanwhile.
inline constexpr std::string_view kSwappedForLinkText = "这个文件刚被其他程序换成了链接，没有打开";

// A whole file read as text: `text` when `error` is empty and not `too_large`.
struct TextRead {
    std::optional<IoError> error;
    std::string text;
    bool too_large = false;                 // read_document_file only
    bool link = false;                      // read_document_file: ELOOP, a link on the way
    std::optional<FileIdentity> identity;   // of the file the text came from
};

// Reads a regular file whole and checks it is UTF-8 (NUL allowed). Never
// blocks on a FIFO or a device: those are refused before any read. With
// `follow_links` false a link is refused as well (ELOOP).
TextRead read_text_file(const std::filesystem::path& p, bool follow_links = true);

// A document at its canonical path: no link followed anywhere on the way
// (`link` set instead), at most kMaxDocumentBytes (`too_large` set instead,
// decided before the text is read and again while it is).
TextRead read_document_file(const std::filesystem::path& canonical);
// The text a save compares with: the path as given, its last part not
// followed, at most kMaxDocumentBytes.
TextRead read_document_text_at(const std::filesystem::path& path);

// {path, bytes, content, position, rewritten}, in that order.
Value document_payload(const std::filesystem::path& display, const std::string& content, Value position,
                       bool rewritten);

enum class ConflictReason { Missing, Redirected, Unverified, Changed };
const char* conflict_reason_name(ConflictReason r);

// {status: "saved"} or {status: "conflict", reason}.
Value saved_status();
Value conflict_status(ConflictReason r);

// What lstat() says about a document's path.
enum class PathKind {
    Missing,     // not found
    Unreadable,  // any other lstat failure
    Link,        // a symbolic link
    Special,     // a folder, FIFO, device or socket: never replaced by a save
    Present,     // a regular file
};

// Everything a save decides on. `disk` is filled only once a verdict asked for it.
struct WriteFacts {
    bool force = false;
    PathKind kind = PathKind::Present;
    std::optional<FileIdentity> recorded;  // at the last read or save
    std::optional<FileIdentity> current;   // on disk now
    std::optional<ContentFingerprint> saved;
    std::string_view content;              // the text to be saved
    std::optional<TextRead> disk;          // the text on disk now
};

struct WriteVerdict {
    enum Kind {
        Write,     // nothing on disk would be lost, or the user chose to overwrite
        Conflict,  // answer with `reason`, leave the file alone
        Fail,      // the disk text could not be read: answer with `error`
        ReadText,  // decided only by the text on disk; read it and ask again
    } kind = Write;
    ConflictReason reason = ConflictReason::Changed;
    std::string error;
};

// The save checks in their fixed order; the first that decides wins. A forced
// save overrides "missing" and "changed" but never "redirected" or "unverified".
WriteVerdict decide_write(const WriteFacts& facts);

// Makes the text just read or saved at `path` the window's active document
// and the newest recent file. No identity keeps the one recorded before.
// `checked`: where the text was found, when the caller walked there without
// following links; otherwise it is looked up now.
void record_opened_document(Shell& shell, const std::string& label, const std::filesystem::path& path,
                            std::string_view content, const std::optional<FileIdentity>& identity,
                            std::optional<std::filesystem::path> checked = std::nullopt);

Result<Value> cmd_read_document(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_write_document(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_check_document(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_close_tab(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_activate_tab(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
