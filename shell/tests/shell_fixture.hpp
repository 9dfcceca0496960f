#pragma once
// A whole shell over a FakeHost with its data folder in a fresh temporary
// folder, and small file helpers for tests that touch the disk.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dispatch/dispatch.hpp"
#include "fake_host.hpp"
#include "main/startup.hpp"
#include "windows/windows.hpp"

namespace nw::test {

namespace fs = std::filesystem;

inline void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh folder under the system's temporary folder, removed afterwards.
// Runs `f` with files limited to `bytes`: a write past it fails with EFBIG
// after the file was created, the one way to make a write fail midway as root.
template <class F>
void with_file_size_limit(rlim_t bytes, F&& f) {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    f();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
}

inline fs::path make_temp_dir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    return tmpl;
}

// A test with a fresh temporary folder of its own, `dir_`.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("nw-test"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void put(const fs::path& p, std::string_view text) { test::put(p, text); }
    static std::string get(const fs::path& p) { return test::get(p); }
    // Permission bits of the path itself (a link is not followed).
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path dir_;
};

struct ShellFixture {
    fs::path dir;  // also the data home: the data folder is dir/local.tolva
    FakeHost host;
    UpdateState updates;
    std::shared_ptr<AppState> app;
    std::unique_ptr<Shell> shell;
    std::string default_window = "doc-0";

    // `reuse` starts a second shell on an earlier fixture's folder (a restart).
    explicit ShellFixture(fs::path reuse = {}) : owner_(reuse.empty()) {
        dir = owner_ ? make_temp_dir("nw-shell") : std::move(reuse);
        app = *setup_app(Environment{dir.string(), std::nullopt, std::nullopt}, updates, nullptr);
        shell = std::make_unique<Shell>(Shell{host, app, updates});
    }
    ~ShellFixture() {
        std::error_code ec;
        if (owner_) fs::remove_all(dir, ec);
    }
    ShellFixture(const ShellFixture&) = delete;
    ShellFixture& operator=(const ShellFixture&) = delete;

    // A prepared window the host shows.
    std::string open(OpenTarget t = {}) {
        std::string label = prepare_window(*app, std::move(t));
        host.labels.push_back(label);
        host.windows.push_back({label, std::nullopt});
        return label;
    }

    Result<Value> call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                       const std::string& window = {}) {
        CommandCall c;
        c.name = name;
        c.window = window.empty() ? default_window : window;
        c.args = std::move(args);
        return run(std::move(c));
    }

    Result<Value> call_raw(const std::string& name, std::string bytes,
                           std::map<std::string, std::string> headers = {}, const std::string& window = {}) {
        CommandCall c;
        c.name = name;
        c.window = window.empty() ? default_window : window;
        c.raw = true;
        c.body = std::move(bytes);
        c.headers = std::move(headers);
        return run(std::move(c));
    }

    WindowDocState entry(const std::string& label) {
        std::lock_guard lk(app->windows_mutex);
        return app->windows.at(label);
    }

    std::string state_json() const { return get(dir / "local.tolva/state.json"); }

    // Any call as the transport built it (see read_json_args).
    Result<Value> run(CommandCall c) {
        std::optional<Result<Value>> got;
        std::string name = c.name;
        dispatch_command(*shell, std::move(c), [&](Result<Value> r) { got = std::move(r); });
        host.drain();
        EXPECT_TRUE(got.has_value()) << name << " never answered";
        return got ? std::move(*got) : Result<Value>(Error{"no answer"});
    }

private:
    bool owner_;
};

}  // namespace nw::test
