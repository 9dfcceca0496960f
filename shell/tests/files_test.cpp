/*
 * Tests the file-layer helpers in pure and on-disk form. The pure ones are path spelling and
 * comparison for Windows and POSIX forms, component splitting, extensions, link escaping, strict
 * UTF-8 checking, errno-to-sentence text and temporary-file naming. On disk the tests cover file
 * identity, canonical forms and write_atomic. write_atomic returns nullopt on success or a
 * user-facing sentence on failure, and the tests check both modes and that no temporary file is
 * left. in_child runs limits and user changes that affect the whole process in a forked child.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <locale.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "files/atomic.hpp"
#include "files/identity.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"

namespace nw {
namespace {

// ---------------------------------------------------------------- helpers

class TempDirTest : public test::TempDirTest {
protected:
    // Every name in the folder, so a test sees leftovers of any kind.
    std::vector<std::string> names() const {
        // Sorted, so tests compare against one fixed vector whatever order the directory lists
        // names in.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().native());
        std::sort(out.begin(), out.end());
        return out;
    }
    int temp_files() const {
        int n = 0;
        // Counts leftover temporary files by their kTempSuffix ending.
        for (const auto& name : names()) n += name.ends_with(kTempSuffix) ? 1 : 0;
        return n;
    }

};

// Sets the umask for one test and puts the old one back.
struct UmaskScope {
    // umask() returns the previous mask, which the destructor puts back.
    explicit UmaskScope(mode_t m) : old(::umask(m)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

// Runs `body` in a forked child (for process-wide changes such as a file-size
// limit or a dropped uid) and returns what it returned.
std::string in_child(const std::function<std::string()>& body) {
    // The child writes body's result into the pipe and _exits, skipping the test framework's
    // teardown. The parent closes its write end so that read() sees end of file once the child has
    // exited.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------- path forms

TEST(PathForms, WindowsSpellingsCompareAsOnTheirSystem) {
    EXPECT_EQ(display_path(R"(\\?\UNC\srv\share\a.md)"), fs::path(R"(\\srv\share\a.md)"));
    EXPECT_EQ(display_path(R"(\\?\C:\Docs\a.md)"), fs::path(R"(C:\Docs\a.md)"));

    const std::pair<const char*, const char*> keys[] = {
        {R"(C:\Docs\)", "c:/docs"},
        {R"(C:\)", "c:/"},
        {R"(C:\\)", "c:/"},
        {R"(\\?\C:\DOCS)", "c:/docs"},
        {R"(\\?\UNC\Srv\Share\)", "//srv/share"},
        {"/home/Ann/", "/home/Ann"},
    };
    for (const auto& [in, want] : keys) EXPECT_EQ(path_key(in), want) << in;

    EXPECT_TRUE(same_path(R"(C:\Docs\A.md)", "c:/docs/a.md"));
    EXPECT_TRUE(same_path(R"(\\?\C:\Docs\a.md)", R"(C:\Docs\a.md)"));
    // A relative path with no drive is compared like a POSIX path, so case matters.
    EXPECT_FALSE(same_path("docs/A.md", "docs/a.md"));
}

TEST(PathForms, PosixPathsKeepCaseAndBackslashes) {
    const std::pair<const char*, const char*> keys[] = {
        {"/", "/"},
        {"///", "/"},
        {"/home/Ann//", "/home/Ann"},
        {R"(notes/a\b.md)", R"(notes/a\b.md)"},
        {"relative/Dir/", "relative/Dir"},
    };
    // Runs of slashes collapse, and a backslash stays part of a POSIX name.
    for (const auto& [in, want] : keys) EXPECT_EQ(path_key(in), want) << in;

    const std::string not_text = "/home/ann/\xff.md";
    // Bytes that are not UTF-8 are kept exactly as they were.
    EXPECT_EQ(display_path(not_text).native(), not_text);

    struct Case {
        const char *a, *b;
        bool same;
    };
    // same_path compares components lexically: "." and doubled slashes vanish, but ".." stays.
    const Case cases[] = {
        {"/a/b/", "/a//b", true},
        {"/a/./b", "/a/b", true},
        {"/a/b", "a/b", false},             // absolute vs relative, same components
        {"/A/b", "/a/b", false},            // Linux names are case-sensitive
        {R"(notes/a\b.md)", "notes/a/b.md", false},  // "\" is a name character here
        {"/a/b/..", "/a", false},           // ".." is not folded without the disk
    };
    for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PathForms, DriveKeysLowerCaseBeyondAscii) {
    // Folding letters beyond ASCII needs a C.UTF-8 locale, so the test is skipped without one.
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) GTEST_SKIP() << "no C.UTF-8 locale here; only ASCII folds";
    ::freelocale(l);
    // Only the drive form folds Ä, Σ and Α; the POSIX path keeps its case.
    EXPECT_EQ(path_key("C:\\Ärger\\ΣΑ"), "c:/ärger/σα");
    EXPECT_EQ(path_key("/Ärger"), "/Ärger");
}

TEST(PathForms, SplitAndLexicalComponents) {
    // Empty pieces are dropped. A backslash splits only in a drive-letter path; in a plain path it
    // stays in the name.
    EXPECT_EQ(split_components("//a///b/"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_components(R"(a\b/c)"), (std::vector<std::string>{R"(a\b)", "c"}));
    EXPECT_EQ(split_components(R"(C:\x\y)"), (std::vector<std::string>{"C:", "x", "y"}));

    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* cwd;
        V want;
    };
    // Relative text is placed under cwd. "." is dropped, and ".." pops a component but never goes
    // above the root, so ../../../up under /a gives /up. With an empty cwd, a ".." that has
    // nothing to pop is kept.
    const Case cases[] = {
        {"img/../pics/./a.png", "/home/ann/notes", V{"/", "home", "ann", "notes", "pics", "a.png"}},
        {"/x/../../y", "/ignored", V{"/", "y"}},
        {"../../../up", "/a", V{"/", "up"}},
        {"", "/a", V{}},
        {"a/../../b", "", V{"..", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(path_components(c.text, c.cwd), c.want) << c.text;
}

TEST(PathForms, AbsolutePathJoinsWithoutTouchingTheDisk) {
    // An empty path stays empty instead of becoming the base. Joining never normalises "..".
    EXPECT_EQ(absolute_path("", "/w"), fs::path());
    EXPECT_EQ(absolute_path("/etc/x", "/w"), fs::path("/etc/x"));
    EXPECT_EQ(absolute_path("no/such/../file", "/w/"), fs::path("/w/no/such/../file"));
    EXPECT_EQ(absolute_path("a.md", "/"), fs::path("/a.md"));

    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    // Without a base, the process's current directory is used.
    EXPECT_EQ(absolute_path("x.md"), fs::path(buf) / "x.md");
}

TEST(PathForms, RebasePrefixMatchesWholeComponents) {
    struct Case {
        const char *path, *old_prefix, *new_prefix;
        std::optional<std::string> want;
    };
    // The prefix must end on a component boundary, so /notes-old is no match. Matching is
    // case-sensitive for POSIX paths and needs an absolute path. A "/" prefix with "/mnt/" gives
    // /mnt/a.md, and the Windows form keeps its backslashes.
    const Case cases[] = {
        {"/notes/a.md", "/notes", "/notes2", "/notes2/a.md"},
        {"/notes/sub/b.md", "/notes/", "/n2", "/n2/sub/b.md"},
        {"/notes", "/notes", "/notes2", "/notes2"},
        {"/notes/", "/notes", "/notes2", "/notes2"},
        {"/notes-old/b.md", "/notes", "/notes2", std::nullopt},
        {"/Notes/a.md", "/notes", "/notes2", std::nullopt},
        {"notes/a.md", "/notes", "/notes2", std::nullopt},
        {"/a.md", "/", "/mnt/", "/mnt/a.md"},
        {R"(C:\Notes\a.md)", R"(C:\Notes)", R"(C:\Notes2)", R"(C:\Notes2\a.md)"},
        {R"(C:\Notes-old\b.md)", R"(C:\Notes)", R"(C:\Notes2)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = rebase_prefix(c.path, c.old_prefix, c.new_prefix);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.path;
            EXPECT_EQ(got->native(), *c.want) << c.path;
        } else {
            EXPECT_FALSE(got.has_value()) << c.path << " -> " << got->native();
        }
    }
}

TEST(PathForms, ExtensionsAndTables) {
    struct Case {
        const char* path;
        std::optional<std::string> ext;
    };
    // The extension is the lower-cased text after the last dot of the last component. A name that
    // only starts with a dot has none, "a." gives "", a trailing slash is ignored, and non-UTF-8
    // names give none.
    const Case cases[] = {
        {"Notes.MD", "md"},   {"/a/b.tar.GZ", "gz"}, {".md", std::nullopt}, {"a.", ""},
        {"...", ""},          {"dir.d/file", std::nullopt}, {"/a/pic.png/", "png"},
        {"..", std::nullopt}, {"a\xff.md", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;

    // Document and image extensions match in any case, and a bare name or a leading-dot name never
    // matches.
    for (const char* p : {"Notes.MD", "a.Markdown", "x.mdown", "x.mkd", "x.txt"}) EXPECT_TRUE(is_document_ext(p)) << p;
    for (const char* p : {"a.mdx", "README", ".md", "a.png"}) EXPECT_FALSE(is_document_ext(p)) << p;
    for (const char* p : {"a.PNG", "a.jpeg", "a.heic", "a.tiff", "a.ico", "a.avif"}) EXPECT_TRUE(is_image_ext(p)) << p;
    for (const char* p : {"a.svgz", "a.md", "png"}) EXPECT_FALSE(is_image_ext(p)) << p;
}

TEST(PathForms, EscapeLinkPathOnlyTouchesSpacesAndParens) {
    // Only spaces and parentheses are escaped; '%' and non-ASCII text pass through.
    EXPECT_EQ(escape_link_path("assets/my pic (1).png"), "assets/my%20pic%20%281%29.png");
    EXPECT_EQ(escape_link_path("100%/图 片.png"), "100%/图%20片.png");
}

TEST(Utf8, StrictValidation) {
    // Overlong forms, surrogates, code points above U+10FFFF, cut sequences and lone continuation
    // bytes are refused, while an embedded NUL is valid.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"中文 ✓ 😀", true},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE4\xB8", false},          // cut short
        {"\x80", false},
    };
    for (const auto& [bytes, ok] : cases) EXPECT_EQ(is_valid_utf8(bytes), ok) << testing::PrintToString(bytes);
}

// ---------------------------------------------------------------- errors

TEST(IoErrorText, EveryKindHasItsSentence) {
    // Known errno values map to fixed sentences, and any other errno falls back to the generic
    // sentence with its number.
    const std::pair<int, const char*> cases[] = {
        {ENOENT, "文件或文件夹不存在"}, {ENOTDIR, "文件或文件夹不存在"}, {EACCES, "没有访问权限"},
        {EPERM, "没有访问权限"},        {EEXIST, "已存在同名文件"},     {EISDIR, "这是一个文件夹"},
        {EROFS, "磁盘是只读的"},        {ENOSPC, "磁盘空间不足"},       {EDQUOT, "磁盘空间不足"},
        {EIO, "操作失败（错误代码 5）"}, {ENAMETOOLONG, "操作失败（错误代码 36）"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(io_error_text_errno(err), text) << err;

    EXPECT_EQ(io_error_text(IoError::invalid_data()), "文件不是 UTF-8 编码的文本");
    // An Os error shows its number in the generic sentence, while Other with 0 gets the sentence
    // without one.
    EXPECT_EQ(io_error_text({IoError::Kind::Os, 1392}), "操作失败（错误代码 1392）");
    EXPECT_EQ(io_error_text({IoError::Kind::Other, 0}), "操作失败");
}

// ---------------------------------------------------------------- temporary names

TEST(TempFileName, FormatAndLengthLimit) {
    // The name is "." + name + "." + pid + "-" + nanos and counter joined, + suffix. So pid 4312,
    // nanos 5000 and counter 7 give "4312-50007".
    EXPECT_EQ(temp_file_name("notes.md", 4312, 5000, 7), ".notes.md.4312-50007.tolva-tmp");
    EXPECT_EQ(temp_file_name("", 1, 0, 0), "..1-00.tolva-tmp");

    // 80 CJK characters + ".md" is a legal 243-byte name; with the widest pid,
    // nanos and counter its temporary name must still fit in 255 bytes.
    const std::string cjk = repeat("笔", 80) + ".md";
    // This tail is 38 bytes, which leaves 255 - 1 - 38 = 216 bytes of name. That is exactly 72 of
    // the 3-byte characters, so the kept prefix must stay valid UTF-8 and be over 213 bytes.
    const std::string tail = ".4194304-9999999994294967295.tolva-tmp";
    const std::string t = temp_file_name(cjk, 4194304, 999999999, 4294967295u);
    EXPECT_LE(t.size(), 255u);
    EXPECT_TRUE(t.ends_with(tail)) << t;
    const std::string kept = t.substr(1, t.size() - 1 - tail.size());
    EXPECT_TRUE(is_valid_utf8(kept));
    EXPECT_TRUE(cjk.starts_with(kept));
    EXPECT_GT(kept.size(), 255u - 1 - tail.size() - 3);  // cut by less than one character

    // Exactly at the limit nothing is cut; one byte over cuts a whole character.
    const std::string fits = temp_file_name("日本", 1, 2, 3, 1 + 6 + 15);
    EXPECT_EQ(fits, ".日本.1-23.tolva-tmp");
    EXPECT_EQ(temp_file_name("日本", 1, 2, 3, 1 + 5 + 15), ".日.1-23.tolva-tmp");
    // The dot and the tail stay even when they exceed the limit, so only the name shrinks, here to
    // nothing.
    EXPECT_EQ(temp_file_name("日本", 1, 2, 3, 10), "..1-23.tolva-tmp");
}

// ---------------------------------------------------------------- identity

TEST_F(TempDirTest, IdentityFollowsTheFileNotTheName) {
    // Identity follows the file: a hard link and a symlink to a.md match its identity, and a
    // missing file has none.
    const fs::path a = dir_ / "a.md", hard = dir_ / "hard.md", link = dir_ / "link.md";
    put(a, "x");
    ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    const auto id = file_identity(a);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(file_identity(hard), id);
    EXPECT_EQ(file_identity(link), id);
    EXPECT_FALSE(file_identity(dir_ / "missing.md").has_value());

    // An atomic save is a new file, so its identity changes.
    ASSERT_EQ(write_atomic(a, "y"), std::nullopt);
    EXPECT_NE(file_identity(a), id);

    // A FIFO is answered without opening it (an open would block here).
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(file_identity(fifo).has_value());
}

TEST_F(TempDirTest, CanonicalFormsCheckKindAndImageExtension) {
    const fs::path doc = dir_ / "a.md", pic = dir_ / "p.PNG", sub = dir_ / "sub";
    put(doc, "x");
    put(pic, "x");
    fs::create_directory(sub);
    ASSERT_EQ(::symlink(doc.c_str(), (dir_ / "doc-link").c_str()), 0);
    ASSERT_EQ(::symlink(doc.c_str(), (dir_ / "disguised.png").c_str()), 0);

    // Resolves ".." and links to the real path. A kind mismatch, a missing file or an empty path
    // gives nullopt.
    EXPECT_EQ(canonical_file(dir_ / "sub/../doc-link"), doc);
    EXPECT_EQ(canonical_dir(dir_ / "sub/"), sub);
    EXPECT_FALSE(canonical_file(sub).has_value());
    EXPECT_FALSE(canonical_dir(doc).has_value());
    EXPECT_FALSE(canonical_file(dir_ / "none.md").has_value());
    EXPECT_FALSE(canonical_file(fs::path()).has_value());

    // The image check accepts .PNG in any case and returns the path as it is spelled.
    EXPECT_EQ(canonical_image_file(pic), pic);
    EXPECT_FALSE(canonical_image_file(doc).has_value());
    // The extension that counts is the real file's, not the link's.
    EXPECT_FALSE(canonical_image_file(dir_ / "disguised.png").has_value());
}

// ---------------------------------------------------------------- atomic writer

TEST_F(TempDirTest, WriteCreatesNewFileWithUmaskMode) {
    // With umask 027, a new file's 0666 becomes 0640.
    UmaskScope mask(027);
    const fs::path t = dir_ / "new.md";
    EXPECT_EQ(write_atomic(t, "hello\n"), std::nullopt);
    EXPECT_EQ(get(t), "hello\n");
    EXPECT_EQ(mode_of(t), 0640u);
    // Only the target remains, which shows the temporary file was renamed rather than left behind.
    EXPECT_EQ(names(), std::vector<std::string>{"new.md"});

    const fs::path empty = dir_ / "empty.md";
    EXPECT_EQ(write_atomic(empty, ""), std::nullopt);
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(TempDirTest, WriteReplacesAndKeepsTheTargetsMode) {
    // A new file would get 0666 under this umask, so a result of 0640 proves the old mode was
    // copied.
    UmaskScope mask(0);  // a new file would get 0666: the old mode must win
    const fs::path t = dir_ / ".hidden.md";
    put(t, "old text that is longer");
    ASSERT_EQ(::chmod(t.c_str(), 0640), 0);
    EXPECT_EQ(write_atomic(t, "new"), std::nullopt);
    EXPECT_EQ(get(t), "new");
    EXPECT_EQ(mode_of(t), 0640u);
    EXPECT_EQ(temp_files(), 0);
}

// Private mode forces 0600, on a new file and on an existing 0644 file alike.
TEST_F(TempDirTest, PrivateModeIsAlways0600) {
    UmaskScope mask(0);
    const fs::path fresh = dir_ / "state.json", old = dir_ / "draft.md";
    EXPECT_EQ(write_atomic(fresh, "{}", WriteMode::Private), std::nullopt);
    EXPECT_EQ(mode_of(fresh), 0600u);

    put(old, "x");
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    EXPECT_EQ(write_atomic(old, "y", WriteMode::Private), std::nullopt);
    EXPECT_EQ(mode_of(old), 0600u);
    EXPECT_EQ(get(old), "y");
}

// Both a live link and a dangling one are refused with kLinkRefusedText. The real file is
// untouched, the link stays a link and no temporary name appears.
TEST_F(TempDirTest, LinkTargetIsRefusedBeforeAnyTemporaryFile) {
    const fs::path real = dir_ / "real.md", link = dir_ / "link.md", dangling = dir_ / "dangling.md";
    put(real, "original");
    ASSERT_EQ(::symlink("real.md", link.c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.md", dangling.c_str()), 0);

    EXPECT_EQ(write_atomic(link, "changed"), std::string(kLinkRefusedText));
    EXPECT_EQ(write_atomic(dangling, "changed"), std::string(kLinkRefusedText));
    EXPECT_EQ(get(real), "original");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling.md", "link.md", "real.md"}));
}

TEST_F(TempDirTest, BadPlacesFailWithTheirSentenceAndLeaveNothing) {
    const fs::path file = dir_ / "file.md";
    put(file, "x");
    fs::create_directory(dir_ / "folder");

    // A missing parent, a path under a file, a folder target and an empty path each give their own
    // sentence. A name with an embedded NUL fails with error code 22.
    EXPECT_EQ(write_atomic(dir_ / "missing" / "a.md", "x"), "文件或文件夹不存在");
    EXPECT_EQ(write_atomic(file / "a.md", "x"), "文件或文件夹不存在");  // ENOTDIR
    EXPECT_EQ(write_atomic(dir_ / "folder", "x"), "这是一个文件夹");
    EXPECT_EQ(write_atomic(fs::path(), "x"), "文件或文件夹不存在");
    EXPECT_EQ(write_atomic(dir_ / std::string("a\0b.md", 6), "x"), "操作失败（错误代码 22）");
    // After every failure only the starting entries remain, and the folder is still empty.
    EXPECT_EQ(names(), (std::vector<std::string>{"file.md", "folder"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(TempDirTest, LongCjkNameCanBeSaved) {
    // 80 three-byte characters plus ".md" make 243 bytes. Saving only works because the temporary
    // name is shortened to fit in 255 bytes.
    const fs::path t = dir_ / (repeat("长", 80) + ".md");  // 243 bytes
    EXPECT_EQ(write_atomic(t, "first"), std::nullopt);
    EXPECT_EQ(write_atomic(t, "second"), std::nullopt);
    EXPECT_EQ(get(t), "second");
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(TempDirTest, FailedWriteRemovesItsTemporaryFile) {
    // A file-size limit makes write() fail after the temporary file exists.
    const fs::path t = dir_ / "big.md";
    put(t, "small");
    // The child ignores SIGXFSZ, so exceeding the 1024-byte limit makes write() fail with EFBIG
    // instead of killing it. Text is 8192 bytes.
    const std::string text = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit lim {1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // value_or turns success into "ok", so the parent always receives text.
        return write_atomic(t, std::string(8192, 'x')).value_or("ok");
    });
    EXPECT_EQ(text, "操作失败（错误代码 " + std::to_string(EFBIG) + "）");
    EXPECT_EQ(get(t), "small");
    EXPECT_EQ(names(), std::vector<std::string>{"big.md"});
}

TEST_F(TempDirTest, ReadOnlyTargetIsRefused) {
    // rename() would replace a 0444 file in a writable folder; the writer must
    // refuse. Root may write anything, so the check runs as an ordinary user.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    const fs::path t = dir_ / "locked.md";
    put(t, "keep me");
    ASSERT_EQ(::chmod(t.c_str(), 0444), 0);
    const std::string text = in_child([&]() -> std::string {
        // Root bypasses file modes, so the child drops to an unprivileged group and user before
        // writing, setting the group first while it still has the right to.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "cannot drop root";
        return write_atomic(t, "overwritten").value_or("ok");
    });
    EXPECT_EQ(text, "没有访问权限");
    EXPECT_EQ(get(t), "keep me");
    EXPECT_EQ(names(), std::vector<std::string>{"locked.md"});
}

}  // namespace
}  // namespace nw
