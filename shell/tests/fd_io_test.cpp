/*
 * Tests the low-level file helpers. same_contents compares two open regular files byte by byte,
 * even across several read blocks, and rejects folders. open_regular_read opens only regular
 * files, reporting the errno or the refused kind through its stat, without blocking on a FIFO.
 * copy_fd copies a whole source from its start. create_new refuses any existing name, including
 * one held by a dangling link, and never creates that link's target.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/fd_io.hpp"
#include "shell_fixture.hpp"

namespace nw {
namespace {

class FdIo : public test::TempDirTest {
protected:
    // A failed open converts the Fd to false, which the tests check before using it.
    Fd open_read(const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }
};

// Larger than one block of the comparison, so a fault past the first block shows.
std::string blocks(std::size_t size, char last) {
    // Fills the string with the letters a to w in turn (i % 23) and then overwrites the last byte.
    // Two blobs made with different `last` values differ only in their final byte.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
    // The guard keeps back() off an empty string.
    if (size > 0) s.back() = last;
    return s;
}

TEST_F(FdIo, SameContentsComparesEveryByteOfRegularFiles) {
    struct Case {
        const char* what;
        std::string a, b;
        bool same;
    } cases[] = {
        {"equal", "abc", "abc", true},
        {"same length, one byte differs", "abc", "abd", false},
        {"one is a prefix of the other", "abc", "abcd", false},
        {"both empty", "", "", true},
        {"one empty", "", "a", false},
        {"equal over several blocks", blocks(200000, 'x'), blocks(200000, 'x'), true},
        {"differing only in the last block", blocks(200000, 'x'), blocks(200000, 'y'), false},
    };
    for (const Case& c : cases) {
        // Each case rewrites both files, so no case sees the previous case's contents.
        put(dir_ / "a", c.a);
        put(dir_ / "b", c.b);
        const Fd a = open_read(dir_ / "a"), b = open_read(dir_ / "b");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(same_contents(a.get(), b.get()), c.same) << c.what;
    }

    // One file under two names.
    put(dir_ / "one", "bytes");
    // A hard link is the same file, so the comparison is between one file and itself.
    ASSERT_EQ(::link((dir_ / "one").c_str(), (dir_ / "hard").c_str()), 0);
    const Fd one = open_read(dir_ / "one"), hard = open_read(dir_ / "hard");
    EXPECT_TRUE(same_contents(one.get(), hard.get()));

    // A folder has no bytes to compare, whatever its size.
    const Fd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Even a folder compared with itself gives false.
    EXPECT_FALSE(same_contents(folder.get(), folder.get()));
}

TEST_F(FdIo, OpenRegularReadOpensOnlyRegularFilesAndNeverWaits) {
    put(dir_ / "file", "x");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);  // with no writer, a plain open would hang here
    fs::create_symlink(dir_ / "file", dir_ / "link");

    struct Case {
        const char* name;
        bool follow_links;
        bool opened;
        int error;
        // The case lists the file kind to expect in st when open_regular_read reported no errno.
        mode_t kind;  // what was refused, when nothing failed
    } cases[] = {
        {"file", true, true, 0, S_IFREG},
        {"link", true, true, 0, S_IFREG},
        {"link", false, false, ELOOP, 0},
        {"missing", true, false, ENOENT, 0},
        {"folder", true, false, 0, S_IFDIR},
        {"pipe", true, false, 0, S_IFIFO},
    };
    for (const Case& c : cases) {
        const OpenedFile f = open_regular_read(dir_ / c.name, c.follow_links);
        const std::string what = std::string(c.name) + (c.follow_links ? "" : " (links refused)");
        EXPECT_EQ(static_cast<bool>(f.fd), c.opened) << what;
        EXPECT_EQ(f.error, c.error) << what;
        if (c.error == 0) {
            EXPECT_EQ(f.st.st_mode & S_IFMT, c.kind) << what;
        }
    }
}

TEST_F(FdIo, CopyFdCopiesTheWholeSourceIntoAFileCreatedOnlyOnce) {
    const std::string bytes = blocks(150000, 'z');
    put(dir_ / "src", bytes);
    const Fd src = open_read(dir_ / "src");
    ASSERT_EQ(::lseek(src.get(), 1000, SEEK_SET), 1000);  // the copy starts at the beginning all the same

    const fs::path out_path = dir_ / "out";
    // Opens relative to the current directory. The name must not exist yet.
    Fd out = create_new(AT_FDCWD, out_path.c_str());
    ASSERT_TRUE(out);
    EXPECT_EQ(copy_fd(src.get(), out.get()), 0);
    // close_now returns close()'s result, so an error that only shows at close still fails the
    // test.
    EXPECT_EQ(out.close_now(), 0);
    EXPECT_EQ(get(out_path), bytes);

    // The name is taken now, and so is one held by a dangling link.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    for (const char* taken : {"out", "dangling"}) {
        const Fd again = create_new(AT_FDCWD, (dir_ / taken).c_str());
        // errno is saved straight after the call, before the assertion macros can change it.
        const int err = errno;
        EXPECT_FALSE(again) << taken;
        EXPECT_EQ(err, EEXIST) << taken;
    }
    EXPECT_EQ(get(out_path), bytes);
    // The dangling link was not followed, so its target was never created.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

}  // namespace
}  // namespace nw
