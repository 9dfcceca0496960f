#pragma once
// A book import unpacks into a hidden staging folder and merges from there.
// A process that is killed meanwhile leaves that folder behind, and a merge
// cut short leaves the book half old and half new with the files it replaced
// set aside in the staging folder. So the merge writes down every move before
// it makes it, and the next start puts the book back as it was and removes
// what killed imports left. A running import holds a lock on its staging
// folder; the kernel drops it when the process ends.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace nw::import {

inline constexpr std::string_view kStagingPrefix = ".notewisp-import-";

// The record of one merge, a JSON object per line in the staging folder: the
// book folder first, then each move, then "done" once the import is kept.
// Lines are written (not synced) before their move: a killed process leaves
// them in the kernel's hands, which is what this guards against.
class MergeJournal {
public:
    MergeJournal() = default;
    ~MergeJournal();
    MergeJournal(const MergeJournal&) = delete;
    MergeJournal& operator=(const MergeJournal&) = delete;

    Status open(const std::filesystem::path& staging, const std::filesystem::path& book);
    // The book's file at `rel` is about to be set aside as `kept` in the staging's "replaced" folder.
    Status set_aside(const std::string& kept, const std::filesystem::path& rel);
    // Something new is about to be moved into the book at `rel`.
    Status added(const std::filesystem::path& rel);
    // The import is kept: nothing is to be put back.
    Status done();

private:
    Status line(const std::string& text);
    int fd_ = -1;
};

// Locks a staging folder for the running import; -1 when it cannot (the
// caller goes on: the lock only keeps a second process's start-up away).
int lock_staging(const std::filesystem::path& staging);

// At start: for every staging folder in `library`, or directly in one of its
// folders, that no running import holds, puts back what its record says was
// set aside, takes out what was moved in, and removes the folder. A folder
// whose book cannot be put back whole is left for the user (and reported on
// standard error). Never fails.
void recover_interrupted_imports(const std::filesystem::path& library);

}  // namespace nw::import
