#pragma once
// Repository books: a code-host repository's archive, unpacked into the
// library, and the document to open in it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "import/link.hpp"

namespace nw::import {

// The archive addresses to try, in order, without repeats.
std::vector<std::string> archive_candidates(const BookTarget& book, std::string_view archive_base);

struct UnpackLimits {
    std::uint64_t max_entries = 20000;
    std::uint64_t max_total = 512ull << 20;  // bytes unpacked in all
};
struct Unpacked {
    std::uint64_t files = 0, skipped = 0;
};
// Unpacks a ZIP archive held in memory into `folder` (made when missing),
// dropping the archive's top folder. Entries that would land outside the
// folder stop the import; links and special files are passed over; names no
// file system of the users can store, and names of the import's own staging
// folders, are skipped and counted. Nothing is
// deleted; a file of the same name is replaced.
Result<Unpacked> unpack_book(std::string_view zip, const std::filesystem::path& folder, const UnpackLimits& limits = {});

// README.md and its kin directly in the folder, else the first document file
// of the folder in byte order.
std::optional<std::filesystem::path> find_book_entry(const std::filesystem::path& folder);

// `records` is where the staging folder is written down (staging.hpp).
Result<ImportResult> import_book(const BookTarget& book, const AllowSet& allow, const std::filesystem::path& library,
                                 const std::filesystem::path& records);
// The part after the download: unpacked aside, merged into the book's folder.
Result<ImportResult> import_book_archive(std::string_view archive, const BookTarget& book,
                                         const std::filesystem::path& library, const std::filesystem::path& records);

// Called before each file of an earlier book is set aside, with the count so
// far; tests stop the process there.
void set_merge_step_hook_for_tests(std::function<void(std::size_t)> hook);

}  // namespace nw::import
