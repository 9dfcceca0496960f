// Repository books: the archive addresses, the unpacking rules on archives
// built byte by byte, the entry document, and whole imports through the
// dispatcher against the web fake standing in for the archive service.
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "import/book.hpp"
#include "import/images.hpp"
#include "import/staging.hpp"
#include "import_fixture.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"
#include "zip_writer.hpp"

namespace nw {
namespace {

using namespace import;
using nlohmann::json;
using test::make_zip;
using test::ZipEntry;
namespace fs = std::filesystem;

std::string outcome(const Result<Unpacked>& r) {
    if (!r) return r.error();
    return "files " + std::to_string(r->files) + " skipped " + std::to_string(r->skipped);
}

TEST(ImportBook, ArchiveCandidates) {
    const std::string base = "https://archive.test";
    EXPECT_EQ(archive_candidates({"alice", "notes", std::nullopt}, base),
              (std::vector<std::string>{base + "/alice/notes/zip/HEAD", base + "/alice/notes/zip/refs/heads/main",
                                        base + "/alice/notes/zip/refs/heads/master"}));
    EXPECT_EQ(archive_candidates({"alice", "notes", "main"}, base),
              (std::vector<std::string>{base + "/alice/notes/zip/refs/heads/main",
                                        base + "/alice/notes/zip/refs/heads/master"}));
    EXPECT_EQ(archive_candidates({"alice", "notes", "dev"}, base).front(), base + "/alice/notes/zip/refs/heads/dev");
}

class ImportBookUnpack : public test::TempDirTest {
protected:
    fs::path book() const { return dir_ / "lib" / "notes"; }
};

TEST_F(ImportBookUnpack, NamesModesAndFolders) {
    const std::string zip = make_zip({
        {"top/"},
        {"top/README.md", "# 书\n"},
        {"top/sub/"},
        {"top/CON.md", "x"},
        {"top/a:b.md", "x"},
        {"top/name.", "x"},
        {"top/\xff.md", "x", 0, 0, std::nullopt, false},
        {"top\\win\\b.md", "from windows"},
        {"top/./c.md", "c"},
        {"top/link.md", "/etc/passwd", 0120777},
        {"top/pipe", "", 0010644},
        {"top/run.sh", "#!/bin/sh\n", 0100755},
        {"loose.md", "no top folder under it"},
    });
    EXPECT_EQ(outcome(unpack_book(zip, book())), "files 4 skipped 4");
    EXPECT_EQ(get(book() / "README.md"), "# 书\n");
    EXPECT_EQ(get(book() / "win" / "b.md"), "from windows");
    EXPECT_EQ(get(book() / "c.md"), "c");
    EXPECT_TRUE(fs::is_directory(book() / "sub"));
    for (const char* absent : {"CON.md", "a:b.md", "link.md", "pipe", "name."})
        EXPECT_FALSE(fs::exists(fs::symlink_status(book() / absent))) << absent;
    struct stat st {};
    ASSERT_EQ(::stat((book() / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "no execute bit comes from an archive";
}

TEST_F(ImportBookUnpack, AnEntryLeavingTheFolderStopsTheImport) {
    for (const char* name : {"top/../../evil.md", "top/../evil.md", "top/a/../../evil.md", "/evil.md", "C:/evil.md",
                             "top\\..\\..\\evil.md"}) {
        fs::remove_all(dir_ / "lib");
        const std::string zip = make_zip({{"top/first.md", "1"}, {name, "x"}, {"top/after.md", "2"}});
        EXPECT_EQ(outcome(unpack_book(zip, book())), "压缩包里有指向外部的路径，已停止解压") << name;
        EXPECT_EQ(get(book() / "first.md"), "1") << "what came before stays";
        EXPECT_FALSE(fs::exists(book() / "after.md"));
        EXPECT_FALSE(fs::exists(dir_ / "evil.md"));
        EXPECT_FALSE(fs::exists(dir_ / "lib" / "evil.md"));
    }
}

TEST_F(ImportBookUnpack, LinksAlreadyInTheBookAreNeverFollowed) {
    fs::create_directories(book());
    fs::create_directories(dir_ / "outside");
    put(dir_ / "outside" / "target.md", "keep");
    fs::create_directory_symlink(dir_ / "outside", book() / "sub");
    fs::create_symlink(dir_ / "outside" / "target.md", book() / "README.md");
    auto r = unpack_book(make_zip({{"top/sub/x.md", "x"}}), book());
    EXPECT_EQ(r.ok() ? "ok" : r.error().substr(0, std::string("无法创建目录：").size()), "无法创建目录：");
    r = unpack_book(make_zip({{"top/README.md", "overwritten"}}), book());
    EXPECT_EQ(r.ok() ? "ok" : r.error().substr(0, std::string("无法写入文件：").size()), "无法写入文件：");
    EXPECT_EQ(get(dir_ / "outside" / "target.md"), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "outside" / "x.md"));
}

TEST_F(ImportBookUnpack, EntryCountAndSizeCaps) {
    std::vector<ZipEntry> entries(20000, ZipEntry{"top/"});
    EXPECT_EQ(outcome(unpack_book(make_zip(entries), book())), "files 0 skipped 0");
    fs::remove_all(dir_ / "lib");
    entries.insert(entries.begin(), ZipEntry{"top/a.md", "a"});
    EXPECT_EQ(outcome(unpack_book(make_zip(entries), book())), "压缩包里的文件太多了，已停止");
    EXPECT_FALSE(fs::exists(dir_ / "lib")) << "nothing is written before the count is known";

    // Declared sizes add up before anything is inflated.
    const std::string big = make_zip({{"top/a.md", "", 0, 1, 300u << 20}, {"top/b.md", "", 0, 1, 300u << 20}});
    EXPECT_EQ(outcome(unpack_book(big, book())), "这本书解压后太大了，已停止");
    EXPECT_FALSE(fs::exists(book() / "b.md"));

    EXPECT_EQ(outcome(unpack_book("not a zip at all, just some text that is long enough", book()))
                  .rfind("下载到的压缩包无法读取：", 0),
              0u);
}

// An entry that declares 10 bytes but inflates to 256 MiB: the reader would
// hand all of it over; the unpacking stops at the declared size, and the
// process never holds the inflated bytes.
TEST_F(ImportBookUnpack, ALyingSizeBombStopsWithBoundedMemory) {
    const std::string zip = make_zip({{"top/README.md", "ok"}, {"top/bomb.md", "", 0, 256ull << 20, 10u}});
    ASSERT_LT(zip.size(), 2u << 20);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto r = unpack_book(zip, book());
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "解压出错：条目的内容比它声明的大小更长");
    EXPECT_FALSE(fs::exists(book() / "bomb.md"));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "peak RSS grew by KiB";
}

TEST_F(ImportBookUnpack, EntryDocument) {
    fs::create_directories(book() / "docs");
    put(book() / "docs" / "guide.md", "g");
    EXPECT_FALSE(find_book_entry(book()));
    put(book() / "a.md", "a");
    put(book() / "B.md", "b");
    put(book() / "notes.rst", "n");
    EXPECT_EQ(find_book_entry(book()), book() / "B.md");
    put(book() / "index.md", "i");
    put(book() / "SUMMARY.md", "s");
    EXPECT_EQ(find_book_entry(book()), book() / "SUMMARY.md");
    put(book() / "readme.md", "r");
    EXPECT_EQ(find_book_entry(book()), book() / "readme.md");
}

class ImportBookTest : public test::ImportPeerTest {
protected:
    static nlohmann::json zip_reply(const std::vector<test::ZipEntry>& entries) {
        return {{"headers", {{"content-type", "application/zip"}}}, {"base64", import::base64(test::make_zip(entries))}};
    }
};

TEST_F(ImportBookTest, FallsBackToMasterAndReportsAReimport) {
    auto first = f.call("open_from_url", {{"url", "https://github.com/alice/notes"}});
    EXPECT_EQ(first.ok() ? "ok" : first.error(), "NEED_PRIVATE\t127.0.0.1");

    const json book = zip_reply({{"notes-master/"}, {"notes-master/README.md", "# 笔记\n"}, {"notes-master/CON.md", "x"}});
    peer_->script("GET /alice/notes/zip/refs/heads/master", json::array({book, book}));
    auto r = import("https://github.com/alice/notes");
    ASSERT_TRUE(r.ok()) << r.error();
    const fs::path root = dir_ / "lib" / "notes";
    EXPECT_EQ(r->dump(), nlohmann::ordered_json({{"path", (root / "README.md").string()}, {"root", root.string()},
                                                 {"kind", "book"}, {"title", "notes"}, {"files", 1}, {"skipped", 1},
                                                 {"replaced", false}})
                             .dump());
    std::vector<std::string> paths;
    for (auto& q : peer_->requests()) paths.push_back(q["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/alice/notes/zip/HEAD", "/alice/notes/zip/refs/heads/main",
                                               "/alice/notes/zip/refs/heads/master"}));
    const auto granted = f.entry("doc-0").granted_folders;
    EXPECT_NE(std::find(granted.begin(), granted.end(), fs::canonical(root)), granted.end());

    auto again = import("https://github.com/alice/notes/tree/master");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ((*again)["replaced"], true);
    EXPECT_EQ((*again)["root"], root.string());

    // Another owner's repository of the same name gets a folder of its own.
    peer_->script("GET /bob/notes/zip/HEAD", json::array({zip_reply({{"n/README.md", "bob\n"}})}));
    auto bob = import("https://github.com/bob/notes");
    ASSERT_TRUE(bob.ok()) << bob.error();
    EXPECT_EQ((*bob)["root"], (dir_ / "lib" / "notes (bob)").string());
    EXPECT_EQ((*bob)["replaced"], false);
    EXPECT_EQ(get(root / "README.md"), "# 笔记\n");
}

TEST_F(ImportBookTest, Refusals) {
    auto r = import("https://github.com/alice/notes/tree/feature");
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "在 alice/notes 里找不到 feature 的内容");
    EXPECT_EQ(peer_->requests().size(), 3u);
    r = import("https://alice.github.io/");
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "在 alice/alice.github.io 里找不到 默认分支 的内容");

    peer_->script("GET /alice/guide/zip/HEAD", json::array({zip_reply({{"g/docs/guide.md", "g"}})}));
    r = import("https://github.com/alice/guide");
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "这本书里没有找到能打开的 Markdown 文件（已解压 1 个文件）");

    peer_->script("GET /alice/down/zip/HEAD", json::array({{{"status", 500}, {"body", "x"}}}));
    r = import("https://github.com/alice/down");
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "下载失败：HTTP 500");
}

// Every file and folder under `root`, with each file's bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        out[rel] = it->is_directory() ? "<folder>" : test::get(it->path());
    }
    return out;
}

// A failed import leaves the library as it was: nothing where there was
// nothing, and an earlier import of the book untouched, whichever step failed.
TEST_F(ImportBookTest, AFailedImportLeavesTheLibraryAsItWas) {
    const std::string leaves = "压缩包里有指向外部的路径，已停止解压";
    const std::string too_big = "这本书解压后太大了，已停止";
    const std::pair<std::vector<ZipEntry>, std::string> failing[] = {
        {{{"top/README.md", "new"}, {"top/sub/new.md", "n"}, {"top/../evil.md", "x"}}, leaves},
        {{{"top/README.md", "new"}, {"top/more/"}, {"top/a.md", "", 0, 1, 300u << 20}, {"top/b.md", "", 0, 1, 300u << 20}},
         too_big},
        {{{"top/README.md", "new"}, {"top/bomb.md", "", 0, 1u << 20, 10u}}, "解压出错：条目的内容比它声明的大小更长"},
        {{{"top/docs/guide.md", "g"}}, "这本书里没有找到能打开的 Markdown 文件（已解压 1 个文件）"},
    };
    const fs::path lib = dir_ / "lib";
    auto attempt = [&](const std::vector<ZipEntry>& entries) {
        peer_->script("GET /alice/notes/zip/HEAD", json::array({zip_reply(entries)}));
        auto r = import("https://github.com/alice/notes");
        return r.ok() ? std::string("ok") : r.error();
    };
    for (const auto& [entries, text] : failing) {
        EXPECT_EQ(attempt(entries), text);
        EXPECT_FALSE(fs::exists(lib)) << text;
    }

    ASSERT_EQ(attempt({{"top/README.md", "# 书\n"}, {"top/sub/a.md", "a"}, {"top/old.md", "o"}}), "ok");
    const auto before = tree_of(lib);
    ASSERT_EQ(before.count("notes/sub/a.md"), 1u);
    // Failures over it, each after it had written over its files and added some.
    for (const auto& [entries, text] : failing) {
        if (text.rfind("这本书里没有", 0) == 0) continue;  // the README there is still an entry
        EXPECT_EQ(attempt(entries), text);
        EXPECT_EQ(tree_of(lib), before) << text;
    }
    // A folder of the new book where the earlier one has a file.
    EXPECT_EQ(attempt({{"top/README.md", "new"}, {"top/old.md/x.md", "x"}}).rfind("无法创建目录：", 0), 0u);
    EXPECT_EQ(tree_of(lib), before);

    // Success writes over, adds, and keeps what the new archive lacks.
    ASSERT_EQ(attempt({{"top/README.md", "# 新\n"}, {"top/sub/b.md", "b"}}), "ok");
    auto after = before;
    after["notes/README.md"] = "# 新\n";
    after["notes/sub/b.md"] = "b";
    EXPECT_EQ(tree_of(lib), after);
}

class ImportBookKilled : public test::TempDirTest {
protected:
    fs::path lib() const { return dir_ / "lib"; }
    fs::path records() const { return dir_ / "data" / "import-staging"; }
    static const BookTarget& notes() {
        static const BookTarget t{"alice", "notes", std::nullopt};
        return t;
    }
    static std::string first() {
        return make_zip({{"t/README.md", "# 旧\n"}, {"t/a.md", "a1"}, {"t/b.md", "b1"}, {"t/sub/c.md", "c1"}, {"t/old.md", "o"}});
    }
    static std::string second() {
        return make_zip({{"t/README.md", "# 新\n"}, {"t/a.md", "a2"}, {"t/b.md", "b2"}, {"t/sub/c.md", "c2"},
                         {"t/new.md", "n"}, {"t/more/d.md", "d"}});
    }
    // Re-imports in a child process that is killed with SIGKILL just before
    // it sets aside the `at`-th file of the earlier book.
    void killed_reimport(std::size_t at) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_merge_step_hook_for_tests([at](std::size_t n) {
                if (n == at) ::kill(::getpid(), SIGKILL);
            });
            (void)import_book_archive(second(), notes(), lib(), records());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the import ran to its end";
    }
    std::vector<fs::path> staging_left(const fs::path& in) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(in))
            if (e.path().filename().string().starts_with(kStagingPrefix)) out.push_back(e.path());
        return out;
    }
};

// Killed at each point of a re-import's merge, the library holds a half-new
// book and the old files only in the staging folder; the next start puts the
// book back exactly as it was and leaves no staging folder.
TEST_F(ImportBookKilled, TheNextStartPutsAHalfMergedBookBack) {
    ASSERT_TRUE(import_book_archive(first(), notes(), lib(), records()).ok());
    const auto before = tree_of(lib());
    for (std::size_t at : {1u, 2u, 4u}) {
        killed_reimport(at);
        ASSERT_EQ(staging_left(lib()).size(), 1u) << at;
        EXPECT_NE(tree_of(lib()), before) << "nothing was moved before the kill at " << at;
        // A library set with a separator at its end is the same folder.
        recover_interrupted_imports(at == 2 ? lib() / "" : lib(), records());
        EXPECT_EQ(tree_of(lib()), before) << at;
    }
    // And the book takes a whole re-import afterwards.
    ASSERT_TRUE(import_book_archive(second(), notes(), lib(), records()).ok());
    EXPECT_EQ(get(lib() / "notes/README.md"), "# 新\n");
    EXPECT_EQ(get(lib() / "notes/old.md"), "o");
    EXPECT_TRUE(staging_left(lib()).empty());
}

// Killed while unpacking (no moves recorded), or after the import was kept:
// the staging folder goes and the book stays as the import left it. A folder
// a running import holds stays until it lets go.
TEST_F(ImportBookKilled, LeftoverStagingGoesUnlessAnImportHoldsIt) {
    ASSERT_TRUE(import_book_archive(first(), notes(), lib(), records()).ok());
    const auto before = tree_of(lib());
    auto put = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        test::put(p, text);
    };
    const fs::path book = lib() / "notes";
    auto staged = [&](const fs::path& parent) {
        auto made = make_staging(parent, book, records());
        EXPECT_TRUE(made.ok()) << made.error();
        return made.ok() ? *made : fs::path();
    };
    const fs::path unpacking = staged(lib());
    put(unpacking / "book/big.md", std::string(1 << 20, 'x'));
    put(unpacking / "journal", R"({"book":")" + book.string() + "\"}\n{\"added\":tr");
    const fs::path kept = staged(book);
    put(kept / "replaced/0", "a1");
    put(kept / "journal", R"({"book":")" + book.string() + R"("})" "\n" R"({"aside":"0","path":"a.md"})"
                              "\n" R"({"done":true})" "\n");
    const fs::path held = staged(lib());
    fs::create_directories(held / "book");
    const int lock = lock_staging(held);
    ASSERT_GE(lock, 0);

    ASSERT_TRUE(fs::exists(unpacking / "book/big.md") && fs::exists(kept / "journal"));
    recover_interrupted_imports(lib(), records());
    EXPECT_FALSE(fs::exists(unpacking));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(held));
    auto now = tree_of(lib());
    now.erase(fs::relative(held, lib()).string());
    now.erase(fs::relative(held / "book", lib()).string());
    EXPECT_EQ(now, before);
    EXPECT_EQ(std::distance(fs::directory_iterator(records()), fs::directory_iterator()), 1) << "only the held one's";
    ::close(lock);
    recover_interrupted_imports(lib(), records());
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::is_empty(records()));
}

// What an imported book (or anyone) puts where the library is read: folders
// named like staging folders, with journals naming other books. None of it is
// acted on at the next start, and an archive's own such folders are never
// unpacked.
TEST_F(ImportBookKilled, OnlyStagingFoldersThisProgramMadeAreActedOn) {
    ASSERT_TRUE(import_book_archive(first(), {"alice", "victim", std::nullopt}, lib(), records()).ok());
    const fs::path victim = lib() / "victim";
    const std::string pre(kStagingPrefix);
    auto journal = [](const fs::path& book, const std::string& steps) {
        return R"({"book":")" + book.string() + "\"}\n" + steps;
    };
    const std::string added = "{\"added\":true,\"path\":\"a.md\"}\n";
    const std::string aside = "{\"aside\":\"0\",\"path\":\"README.md\"}\n";
    const std::string hostile = make_zip({
        {"t/README.md", "# evil\n"},
        {"t/" + pre + "a/journal", journal(victim, added)},
        {"t/" + pre + "c/journal", journal(victim, aside)},
        {"t/" + pre + "c/replaced/0", "archive's text"},
        {"t/" + pre + "d/journal", journal(lib() / "evil/..", "{\"added\":true,\"path\":\"victim\"}\n")},
        {"t/sub/" + pre + "e/journal", journal(victim, added)},
    });
    auto r = import_book_archive(hostile, {"mallory", "evil", std::nullopt}, lib(), records());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->skipped, 5u);
    EXPECT_FALSE(fs::exists(lib() / "evil" / (pre + "a")));
    EXPECT_TRUE(fs::is_empty(records()));

    // The same folders put there some other way, in the library and in a book.
    auto put = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        test::put(p, text);
    };
    for (const fs::path& where : {lib(), lib() / "evil"}) {
        put(where / (pre + "a/journal"), journal(victim, added));
        put(where / (pre + "c/journal"), journal(victim, aside));
        put(where / (pre + "c/replaced/0"), "archive's text");
        put(where / (pre + "d/journal"), journal(lib() / "evil/..", "{\"added\":true,\"path\":\"victim\"}\n"));
    }
    // Records of ours that name a book the library does not hold directly.
    const fs::path evil_folder = lib() / "evil" / (pre + "d");
    for (const fs::path& book : {lib() / "evil/..", lib(), lib() / "evil/sub", dir_ / "elsewhere", lib() / "evil/"}) {
        fs::create_directories(records());
        const std::string name = "r" + std::to_string(std::hash<std::string>{}(book.string()) % 100000);
        const fs::path staging = lib() / (pre + name);
        put(staging / "journal", journal(book, "{\"added\":true,\"path\":\"victim\"}\n"));
        put(records() / name, nlohmann::json{{"staging", staging.string()}, {"book", book.string()}}.dump());
    }
    const auto before = tree_of(lib());
    recover_interrupted_imports(lib(), records());
    EXPECT_EQ(tree_of(lib()), before);
    EXPECT_EQ(get(victim / "README.md"), "# 旧\n");
    EXPECT_EQ(get(victim / "a.md"), "a1");
}

// A journal that is not a plain file of a sane size is not read at all: a
// FIFO or a link to an endless device would hold the start before any
// window, and a huge one would cost seconds and memory at every start. Its
// staging folder is left for the user.
TEST_F(ImportBookKilled, AJournalThatIsNoPlainSmallFileIsLeftAlone) {
    ASSERT_TRUE(import_book_archive(first(), notes(), lib(), records()).ok());
    const fs::path book = lib() / "notes";
    const std::vector<std::function<void(const fs::path&)>> journals = {
        [](const fs::path& j) { ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0); },
        [](const fs::path& j) { fs::create_symlink("/dev/zero", j); },
        [&](const fs::path& j) {
            std::string head = R"({"book":")" + book.string() + "\"}\n";
            test::put(j, head + std::string(78u << 20, ' '));
        },
    };
    for (std::size_t i = 0; i < journals.size(); ++i) {
        auto made = make_staging(lib(), book, records());
        ASSERT_TRUE(made.ok()) << made.error();
        fs::create_directories(*made / "replaced");
        test::put(*made / "replaced/0", "the only copy");
        journals[i](*made / "journal");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            recover_interrupted_imports(lib(), records());
            ::_exit(0);
        }
        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                FAIL() << "the start still waits on journal " << i;
            }
            ::usleep(10000);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << i;
        EXPECT_EQ(get(*made / "replaced/0"), "the only copy") << i;
    }
}

// An earlier book in a folder on another file system (here a link from the
// library to a folder in /dev/shm) takes a re-import; nothing is left behind.
TEST_F(ImportBookKilled, AReimportIntoAFolderOnAnotherFileSystemWorks) {
    struct stat a {}, b {};
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string made = "/dev/shm/nw-book-XXXXXX";
    ASSERT_TRUE(::mkdtemp(made.data()));
    const fs::path away = made;
    struct Gone {
        fs::path p;
        ~Gone() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } gone{away};
    ASSERT_TRUE(import_book_archive(first(), notes(), away, records()).ok());
    fs::create_directories(lib());
    fs::create_directory_symlink(away / "notes", lib() / "notes");

    auto r = import_book_archive(second(), notes(), lib(), records());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->replaced);
    EXPECT_EQ(get(away / "notes/README.md"), "# 新\n");
    EXPECT_EQ(get(away / "notes/more/d.md"), "d");
    EXPECT_EQ(get(away / "notes/old.md"), "o");
    EXPECT_TRUE(staging_left(lib()).empty());
    EXPECT_TRUE(staging_left(away / "notes").empty());
}

}  // namespace
}  // namespace nw
