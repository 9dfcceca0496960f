/*
 * Maps errno values to the IoError kinds the user is shown, and maps each kind to its Chinese
 * sentence. io_error_text_errno chains the two steps for callers that hold only an errno.
 */
#include "files/io_error.hpp"

#include <cerrno>

namespace nw {

IoError IoError::from_errno(int err) {
    switch (err) {
        // ENOTDIR: a path through a regular file is, for the user, a path that
        // does not exist.
        case ENOENT:
        case ENOTDIR: return {Kind::NotFound, err};
        case EACCES:
        case EPERM: return {Kind::PermissionDenied, err};
        case EEXIST: return {Kind::AlreadyExists, err};
        case EISDIR: return {Kind::IsADirectory, err};
        case EROFS: return {Kind::ReadOnlyFs, err};
        case ENOSPC:
        case EDQUOT: return {Kind::StorageFull, err};
        // Any errno not listed keeps its number as Kind::Os, so the text can show the code, for
        // example "操作失败（错误代码 5）" for EIO.
        default: return {Kind::Os, err};
    }
}

std::string io_error_text(const IoError& e) {
    switch (e.kind) {
        case IoError::Kind::NotFound: return "文件或文件夹不存在";
        case IoError::Kind::PermissionDenied: return "没有访问权限";
        case IoError::Kind::AlreadyExists: return "已存在同名文件";
        case IoError::Kind::IsADirectory: return "这是一个文件夹";
        case IoError::Kind::ReadOnlyFs: return "磁盘是只读的";
        case IoError::Kind::InvalidData: return "文件不是 UTF-8 编码的文本";
        case IoError::Kind::StorageFull: return "磁盘空间不足";
        case IoError::Kind::Os: return "操作失败（错误代码 " + std::to_string(e.code) + "）";
        case IoError::Kind::Other: break;
    }
    // Kind::Other breaks out of the switch to this generic sentence, with no code.
    return "操作失败";
}

}  // namespace nw
