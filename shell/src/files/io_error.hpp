#pragma once
#include <string>

namespace nw {

// A file-system failure as the user is told about it.
struct IoError {
    enum class Kind {
        NotFound,
        PermissionDenied,
        AlreadyExists,
        IsADirectory,
        ReadOnlyFs,
        InvalidData,  // text that is not UTF-8
        StorageFull,
        Os,           // an unmapped errno, shown with its code
        Other,
    };
    Kind kind = Kind::Other;
    int code = 0;  // errno for Kind::Os

    static IoError from_errno(int err);
    static IoError invalid_data() { return {Kind::InvalidData, 0}; }
};

// The one mapping from a failure to its Chinese sentence.
std::string io_error_text(const IoError& e);
inline std::string io_error_text_errno(int err) { return io_error_text(IoError::from_errno(err)); }

}  // namespace nw
