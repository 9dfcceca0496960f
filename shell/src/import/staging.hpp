#pragma once
// A book import unpacks into a hidden staging folder and merges from there.
// A process that is killed meanwhile leaves that folder behind, and a merge
// cut short leaves the book half old and half new with the files it replaced
// set aside in the staging folder. So the merge writes down every move before
// it makes it, and the next start puts the book back as it was and removes
// what killed imports left. A running import holds a lock on its staging
// folder; the kernel drops it when the process ends.
//
// Only staging folders this program made are ever acted on: each is written
// down in a record outside the library (in the data folder) before it is
// made. A folder of the same look that arrives any other way (inside an
// imported book, copied by hand) is just a folder of the user's.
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

// The records of staging folders, in the program's data folder.
std::filesystem::path staging_records_folder(const std::filesystem::path& data);

// Makes a new staging folder in `parent` (the library, or the book's folder
// when that lies on another file system) for an import into `book`, after
// writing down in `records` that this program made it.
Result<std::filesystem::path> make_staging(const std::filesystem::path& parent, const std::filesystem::path& book,
                                           const std::filesystem::path& records);
// Drops the record of `staging` once the folder is gone; while it is still
// there (an import that could not put everything back) the record stays for
// the next start.
void forget_staging(const std::filesystem::path& staging, const std::filesystem::path& records);

// Locks a staging folder for the running import; -1 when it cannot (the
// caller goes on: the lock only keeps a second process's start-up away).
int lock_staging(const std::filesystem::path& staging);

// At start: for every staging folder recorded in `records` that lies in
// `library` or in a book folder directly in it, and that no running import
// holds, puts back what its journal says was set aside, takes out what was
// moved in, and removes the folder and its record. A record naming anything
// else is not acted on. A folder whose book cannot be put back whole, or
// whose journal cannot be read as one, is left for the user (and reported on
// standard error). Never fails, and never waits on what a journal's name
// points at.
void recover_interrupted_imports(const std::filesystem::path& library, const std::filesystem::path& records);

}  // namespace nw::import
