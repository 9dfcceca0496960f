// Update pieces that need no network: versions, the feed's manifest and
// addresses, minisign signatures, the staged file and replacing the executable.
#include <elf.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "files/fd_io.hpp"
#include "minisign_key.hpp"
#include "shell_fixture.hpp"
#include "update/feed.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"

namespace nw {
namespace {

using test::b64;
using test::get;
using test::put;
using test::TempDirTest;
using test::TestKey;

// --- versions ------------------------------------------------------------------------

TEST(SemVer, OrdersByPrecedence) {
    // Each is lower than the next.
    const char* ascending[] = {"0.9.9",         "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta",    "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
                               "1.0.0",         "1.0.1",            "1.2.0",         "4.2.3",
                               "4.2.4-rc.1",    "v4.2.4",           "4.10.0",        "18446744073709551615.0.0"};
    // Only neighbouring pairs are compared, so the list must stay sorted by precedence. It covers
    // several rules: numeric identifiers rank below alphanumeric ones (alpha.1 < alpha.beta),
    // numbers compare as numbers (beta.2 < beta.11), a pre-release ranks below its release, a
    // leading v is accepted, and the 64-bit maximum works as a major version.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
        // Stops the test before the dereferences below when either string fails to parse, and
        // names the pair.
        ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
        // Checks the reverse direction too, so any disagreement between < and > is caught.
        EXPECT_TRUE(*b > *a);
    }
    // Build metadata never orders, but makes another release.
    auto x = parse_semver("4.2.4+linux"), y = parse_semver("4.2.4");
    // The three-way comparison ignores the build part, so 4.2.4+linux compares equal to 4.2.4.
    EXPECT_TRUE((*x <=> *y) == 0);
    // same_release does see the build part. Code that must know whether two versions are the
    // identical release has to use it, not == or <=>.
    EXPECT_FALSE(x->same_release(*y));
    // text() drops the leading lowercase v and keeps the pre-release and build parts in their
    // order.
    EXPECT_EQ(parse_semver("v4.2.4-rc.1+b.7")->text(), "4.2.4-rc.1+b.7");
}

TEST(SemVer, RefusesWhatIsOutsideTheGrammar) {
    // Refused are leading zeros in any numeric part, an empty pre-release or build after - or +,
    // an empty identifier, surrounding spaces, an uppercase or doubled v, characters other than
    // letters, digits, dots and hyphens, and one past the 64-bit maximum.
    for (const char* bad : {"", "4", "4.2", "4.2.3.1", "04.2.3", "4.02.3", "4.2.3-", "4.2.3-01", "4.2.3+",
                            "4.2.3-a..b", "4.2.3 ", " 4.2.3", "V4.2.3", "vv4.2.3", "4.2.x", "4.2.3-a_b",
                            "18446744073709551616.0.0", "4.2.3-rc/1", "../../4.2.3"})
        EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
}

// --- the feed -------------------------------------------------------------------------------

TEST(Feed, AddressesAreHttpsOrTestLoopback) {
    // loopback_http is the flag passed to url_refused; allowed is the outcome the case expects.
    struct Case {
        const char* url;
        bool loopback_http;
        bool allowed;
    } cases[] = {
        {"https://updates.example.org/notewisp/latest.json", false, true},
        {"https://[2001:db8::1]:8443/latest.json", false, true},
        {"http://updates.example.org/latest.json", true, false},  // loopback only
        {"http://127.0.0.1:8080/latest.json", false, false},      // not outside test programs
        {"http://127.0.0.1:8080/latest.json", true, true},
        {"http://localhost/latest.json", true, true},
        {"http://[::1]:9/x", true, true},
        {"file:///etc/passwd", true, false},
        {"ftp://example.org/x", false, false},
        {"https://user:pw@example.org/x", false, false},
        {"https://example.org:65536/x", false, false},
        {"https://example.org:8a/x", false, false},
        {"https://exa mple.org/x", false, false},
        {"https://example.org/x\n", false, false},
    };
    // url_refused is true for a refused address, hence the negation. Plain http passes only with
    // the flag and a loopback host. Credentials, a port above 65535, a non-digit port, a space and
    // a trailing newline are refused even over https.
    for (const auto& c : cases) EXPECT_EQ(!url_refused(c.url, c.loopback_http), c.allowed) << c.url;
}

TEST(Feed, EndpointsSplitAtCommasAndRefuseTheFirstBadPiece) {
    // One string holds several comma-separated addresses. Each piece is trimmed, and empty pieces
    // from ",," or a trailing comma are dropped.
    auto two = parse_endpoints({" https://a.example/latest.json ,, https://b.example/latest.json,"}, false);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, (std::vector<std::string>{"https://a.example/latest.json", "https://b.example/latest.json"}));
    // No strings at all, or only separators and spaces, give success with no endpoints rather than
    // an error.
    EXPECT_TRUE(parse_endpoints({}, false)->empty());
    EXPECT_TRUE(parse_endpoints({" , "}, false)->empty());
    // The first piece is valid, but the ftp piece fails the whole parse; the good one is not kept.
    auto bad = parse_endpoints({"https://a.example/x, ftp://b.example/x"}, false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "only https addresses are allowed");
}

TEST(Feed, ManifestTable) {
    // The running version is the baseline that an offered version must exceed.
    const SemVer running = *parse_semver("4.2.3");
    // A well-formed linux-x86_64 entry; its signature string is only carried through here, not
    // checked.
    const std::string entry = R"("linux-x86_64": {"url": "https://x.example/p.bin", "signature": "U0lH"})";
    struct Case {
        std::string body;
        // Offer means ok with a release, None means ok with an empty optional, and Fails means an
        // error result. version is only filled for Offer cases.
        enum { Offer, None, Fails } want;
        std::string version = {};
    } cases[] = {
        {R"({"version": "4.2.4", "notes": "修复", "platforms": {)" + entry + "}}", Case::Offer, "4.2.4"},
        {R"({"version": "v4.3.0-rc.1", "platforms": {)" + entry + "}}", Case::Offer, "4.3.0-rc.1"},
        {R"({"version": "4.2.3", "platforms": {)" + entry + "}}", Case::None},  // the running one
        {R"({"version": "4.2.2", "platforms": {)" + entry + "}}", Case::None},  // never a downgrade
        {R"({"version": "4.2.3-rc.9", "platforms": {)" + entry + "}}", Case::None},
        {R"({"version": "4.2.3", "platforms": "nonsense"})", Case::None},  // not looked at
        {R"({"version": "4.2.4", "platforms": {"windows-x86_64": {"url": "https://x/y", "signature": "c2ln"}}})",
         Case::None},  // nothing for this platform
        {R"({"version": "4.2.4"})", Case::Fails},
        {R"({"version": "4.2.4", "platforms": {"linux-x86_64": "https://x/y"}})", Case::Fails},
        {R"({"version": "4.2.4", "platforms": {"linux-x86_64": {"signature": "c2ln"}}})", Case::Fails},
        {R"({"version": "4.2.4", "platforms": {"linux-x86_64": {"url": "https://x/y", "signature": ""}}})",
         Case::Fails},
        {R"({"version": "4.2", "platforms": {)" + entry + "}}", Case::Fails},
        {R"({"version": 424, "platforms": {)" + entry + "}}", Case::Fails},
        {R"(["4.2.4"])", Case::Fails},
        {"<html>not found</html>", Case::Fails},
        {"", Case::Fails},
    };
    for (const auto& c : cases) {
        // From the table: a newer pre-release is offered, but a pre-release of the running version
        // ranks below it and is not. When the version is not newer, platforms is never read, so
        // "nonsense" yields None. A newer version with no entry for this platform yields None. A
        // malformed entry, a missing platforms key, a bad version or a non-object body fails.
        auto r = parse_manifest(c.body, running);
        switch (c.want) {
            case Case::Offer:
                // Both checks are combined so r is dereferenced only when it holds a release.
                ASSERT_TRUE(r.ok() && r->has_value()) << c.body;
                EXPECT_EQ((*r)->version, c.version);
                // current_version is copied from the running version into every offer.
                EXPECT_EQ((*r)->current_version, "4.2.3");
                EXPECT_EQ((*r)->url, "https://x.example/p.bin");
                EXPECT_EQ((*r)->signature, "U0lH");
                break;
            case Case::None: EXPECT_TRUE(r.ok() && !r->has_value()) << c.body; break;
            case Case::Fails: EXPECT_FALSE(r.ok()) << c.body; break;
        }
    }
    auto notes = parse_manifest(R"({"version": "4.2.4", "notes": "v4.2.4：更快", "platforms": {)" + entry + "}}",
                                running);
    // Notes are kept verbatim, non-ASCII text and leading v included; only the version field is
    // normalised.
    EXPECT_EQ(*(*notes)->notes, "v4.2.4：更快");
    // Only version, currentVersion and notes go to the page, in this order. The url and signature
    // are left out.
    EXPECT_EQ(update_info(**notes).dump(), R"({"version":"4.2.4","currentVersion":"4.2.3","notes":"v4.2.4：更快"})");
    auto no_notes = parse_manifest(R"({"version": "4.2.4", "notes": null, "platforms": {)" + entry + "}}", running);
    // A JSON null for notes is read as absent and written back as null.
    EXPECT_EQ(update_info(**no_notes).dump(), R"({"version":"4.2.4","currentVersion":"4.2.3","notes":null})");
}

// --- minisign -----------------------------------------------------------------------------

std::string_view text_of(const std::optional<VerifyError>& e) {
    // Turns a verify result into comparable text: no error becomes "ok", otherwise the failure
    // text of its kind.
    return e ? verify_failure_text(e->kind) : std::string_view("ok");
}

TEST(Minisign, PackagesAndTheirSignedVersion) {
    // other is an unrelated key whose signatures must never verify under key.
    TestKey key, other;
    // configured() gives the key in the form the build settings hold; every case below is verified
    // against this parsed key.
    auto k = parse_minisign_key(key.configured());
    ASSERT_TRUE(k.ok()) << k.error();
    EXPECT_EQ(key.configured().size(), 152u);  // what a real key file's Base64 measures
    const std::string pkg = "\x7f" "ELF package bytes";
    // The trusted comment holds tab-separated name:value fields. Only its version field is
    // compared with the expected version.
    const std::string comment = "timestamp:1765000000\tfile:notewisp\tversion:4.2.4";
    const SemVer v424 = *parse_semver("4.2.4");
    // The default signs in the prehashed form; passing false gives the legacy form used by the
    // next case.
    const std::string good = key.sign(pkg, comment);

    struct Case {
        const char* name;
        std::string signature;
        std::string package;
        std::string_view want;
    } cases[] = {
        {"good, prehashed", good, pkg, "ok"},
        {"good, legacy", key.sign(pkg, comment, false), pkg, "ok"},
        {"good, CRLF lines", [&] {
             std::string s;
             // Turns each LF into CRLF, so signature files with Windows line endings must still
             // verify.
             for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return s;
         }(), pkg, "ok"},
        {"version alone", key.sign(pkg, "version:v4.2.4"), pkg, "ok"},
        {"changed file", good, pkg + "!", kPackageRejectedText},
        {"other key", other.sign(pkg, comment), pkg, kPackageRejectedText},
        {"changed trusted comment", [&] {
             std::string s = good;
             // Edits the version inside the signed trusted comment without signing again. The
             // global signature then fails, so this is a rejected package, not a version mismatch.
             s.replace(s.find("4.2.4"), 5, "4.2.9");
             return s;
         }(), pkg, kPackageRejectedText},
        {"another version", key.sign(pkg, "timestamp:1\tversion:4.2.5"), pkg, kSignedVersionText},
        {"a pre-release of it", key.sign(pkg, "version:4.2.4-rc.1"), pkg, kSignedVersionText},
        {"no version", key.sign(pkg, "timestamp:1765000000\tfile:notewisp"), pkg, kSignedVersionText},
        {"unparsable version", key.sign(pkg, "version:latest"), pkg, kSignedVersionText},
        {"empty", "", pkg, kPackageRejectedText},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2)), pkg, kPackageRejectedText},
        {"not Base64", [&] {
             std::string s = good;
             // Puts '!' inside the Base64 signature line so that decoding fails.
             s[s.find('\n') + 3] = '!';
             return s;
         }(), pkg, kPackageRejectedText},
        {"unknown algorithm", [&] {
             std::string s = good;
             std::size_t at = s.find('\n') + 1;
             // Builds a signature line of the right shape that carries the real key id but an
             // unknown two-byte algorithm tag, so only the algorithm check can refuse it.
             s.replace(at, s.find('\n', at) - at, b64("Xx" + key.id + std::string(64, 'a')));
             return s;
         }(), pkg, kPackageRejectedText},
        {"no trusted comment label", [&] {
             std::string s = good;
             // 17 is the length of "trusted comment: "; losing the word trusted must make the file
             // invalid.
             s.replace(s.find("trusted comment: "), 17, "comment: ");
             return s;
         }(), pkg, kPackageRejectedText},
        {"short global signature", [&] {
             std::string s = good;
             // Searching back from size() - 2 skips the final newline and finds the last line, the
             // global signature, which is cut to five bytes.
             s.replace(s.rfind('\n', s.size() - 2) + 1, std::string::npos, b64("short") + "\n");
             return s;
         }(), pkg, kPackageRejectedText},
    };
    // Tampered bytes, a wrong key and broken format all give the package-rejected text. A sound
    // signature whose version is different, a pre-release, missing or unparsable gives the
    // signed-version text instead. "three lines" drops that last line.
    for (const auto& c : cases) EXPECT_EQ(text_of(verify_package(*k, c.signature, c.package, v424)), c.want) << c.name;
}

TEST(Minisign, KeysFromTheBuildSettings) {
    TestKey key;
    // configured() decodes to a whole key file, comment line first and key second.
    std::string file = *base64_decode(key.configured());
    std::string line = file.substr(file.find('\n') + 1);
    // Removes the key line's trailing newline, showing that the bare key line is accepted without
    // the file's comment line.
    line.pop_back();
    EXPECT_TRUE(parse_minisign_key(line).ok());  // the key line alone
    EXPECT_FALSE(parse_minisign_key("").ok());
    EXPECT_FALSE(parse_minisign_key("not base64!").ok());
    EXPECT_FALSE(parse_minisign_key(b64("hello")).ok());
    // A well-formed file is still refused when its key carries an unknown algorithm tag.
    EXPECT_FALSE(parse_minisign_key(b64("untrusted comment: x\n" + b64("Xy" + std::string(40, 'k')) + "\n")).ok());
}

// Signatures from the minisign program itself, with a key it makes now.
TEST(Minisign, AcceptsWhatTheMinisignProgramSigns) {
    // command -v exits non-zero when minisign is absent, so the test is skipped rather than
    // failed.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    fs::path dir = test::make_temp_dir("nw-minisign");
    std::string d = dir.string();
    put(dir / "pkg.bin", "a package");
    // -W makes a key without a password, so nothing waits for input. -l asks for a legacy
    // signature, and -t sets the trusted comment that carries the version.
    ASSERT_EQ(std::system(("cd " + d + " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"
                           " && minisign -S -s key.sec -m pkg.bin -x ed.minisig -t 'timestamp:1\tversion:4.2.4' >/dev/null 2>&1"
                           " && minisign -S -l -s key.sec -m pkg.bin -x legacy.minisig -t 'version:4.2.4' >/dev/null 2>&1")
                              .c_str()),
              0);
    // key.pub is the whole public key file, Base64-encoded to match the form that configured()
    // gives.
    auto key = parse_minisign_key(b64(get(dir / "key.pub")));
    ASSERT_TRUE(key.ok()) << key.error();
    const SemVer v = *parse_semver("4.2.4");
    // verify_package returns no error on success, so EXPECT_FALSE means the signature verified.
    EXPECT_FALSE(verify_package(*key, get(dir / "ed.minisig"), "a package", v));
    EXPECT_FALSE(verify_package(*key, get(dir / "legacy.minisig"), "a package", v));
    // One changed byte in the package must be rejected.
    EXPECT_EQ(text_of(verify_package(*key, get(dir / "ed.minisig"), "a packagE", v)), kPackageRejectedText);
    EXPECT_EQ(text_of(verify_package(*key, get(dir / "ed.minisig"), "a package", *parse_semver("4.2.5"))),
              kSignedVersionText);
    fs::remove_all(dir);
}

// --- the package on disk ------------------------------------------------------------------

std::string fake_elf(std::string_view tail = "") {
    // Builds just the 64-byte header of a 64-bit little-endian x86-64 shared object, with zeros
    // elsewhere and the tail appended; it is enough for the header checks tested here.
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_type = ET_DYN;
    h.e_machine = EM_X86_64;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(tail);
}

using Package = TempDirTest;

TEST_F(Package, StagingReplacesAPlantedLinkAndIsPrivate) {
    put(dir_ / "target", "someone else's file");
    // The link sits at the name staging will use, so writing through it would change target.
    fs::create_symlink(dir_ / "target", dir_ / "update-4.2.4.bin");
    // The staged name is update-<version>.bin inside the given directory.
    auto staged = stage_package(dir_, "4.2.4", "PKG");
    ASSERT_TRUE(staged.ok()) << staged.error();
    EXPECT_EQ(*staged, dir_ / "update-4.2.4.bin");
    EXPECT_FALSE(fs::is_symlink(*staged));
    EXPECT_EQ(get(*staged), "PKG");
    EXPECT_EQ(get(dir_ / "target"), "someone else's file");
    // The staged file is readable and writable by its owner only.
    EXPECT_EQ(mode_of(*staged), 0600u);
    EXPECT_EQ(*read_staged_package(*staged), "PKG");

    // Never read through a link either.
    fs::remove(*staged);
    fs::create_symlink(dir_ / "target", *staged);
    // Reading refuses a symlink at the staged path as well.
    EXPECT_FALSE(read_staged_package(*staged).ok());
    // A missing directory makes staging fail rather than being created.
    EXPECT_FALSE(stage_package(dir_ / "missing", "4.2.4", "PKG").ok());
}

TEST_F(Package, ReplacingTheExecutableIsAtomicAndLeavesTheRunningFileAlone) {
    fs::path exe = dir_ / "notewisp";
    put(exe, fake_elf("old"));
    fs::permissions(exe, fs::perms(0755));
    // This descriptor keeps the old file open, so it can be read back after the swap.
    Fd running(::open(exe.c_str(), O_RDONLY));  // as the running process holds it

    // Old content still read through the held descriptor below shows that the path now names a new
    // file and the old one was not rewritten. The 0755 mode carries over.
    ASSERT_TRUE(replace_executable(exe, fake_elf("new")).ok());
    EXPECT_EQ(get(exe), fake_elf("new"));
    EXPECT_EQ(mode_of(exe), 0755u);
    std::string old(fake_elf("old").size(), '\0');
    EXPECT_EQ(::pread(running.get(), old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
    EXPECT_EQ(old, fake_elf("old"));
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // A shell script, a header cut to 20 bytes and a header claiming the 32-bit class are each
    // refused, and the installed file stays unchanged.
    for (std::string bad : {std::string("#!/bin/sh\necho hi\n"), fake_elf().substr(0, 20), [] {
             std::string s = fake_elf();
             s[EI_CLASS] = ELFCLASS32;
             return s;
         }()}) {
        EXPECT_FALSE(replace_executable(exe, bad).ok());
        EXPECT_EQ(get(exe), fake_elf("new"));
    }
    // A missing parent directory makes the replacement fail.
    EXPECT_FALSE(replace_executable(dir_ / "missing/notewisp", fake_elf()).ok());
    std::string head(sizeof(Elf64_Ehdr), '\0');
    // Reads this test program's own header through /proc/self/exe, so it must pass the same
    // native-executable check.
    std::ifstream("/proc/self/exe", std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_TRUE(is_native_executable(head));  // this very program
}

}  // namespace
}  // namespace nw
