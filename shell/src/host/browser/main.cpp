// The browser host's main routine: the shell behind a loopback HTTP server, for
// end-to-end tests. Never installed.
//
//   notewisp-testhost [--port N] [PATH...]
//
// Prints "testhost ready http://127.0.0.1:PORT token=TOKEN" once the start-up
// windows exist and the server accepts connections.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/settings.hpp"
#include "config/app_config.hpp"
#include "host/browser/browser_host.hpp"
#include "host/browser/http_api.hpp"
#include "import/link.hpp"
#include "import/link.hpp"
#include "import/staging.hpp"
#include "main/startup.hpp"
#include "secrets/key_store.hpp"
#include "update/updater.hpp"
#include "windows/windows.hpp"

namespace {

// Takes "--port N" out of the arguments: the shell must never see it as a path.
// nullopt with `bad` set when N is not a port number.
std::optional<int> take_port(std::vector<std::string>& args, bool& bad) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--port") continue;
        if (i + 1 >= args.size()) {
            bad = true;
            return std::nullopt;
        }
        char* end = nullptr;
        long n = std::strtol(args[i + 1].c_str(), &end, 10);
        if (!end || *end || args[i + 1].empty() || n < 1 || n > 65535) {
            bad = true;
            return std::nullopt;
        }
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return static_cast<int>(n);
    }
    return std::nullopt;
}

#ifdef NOTEWISP_TEST_FEED
// Test programs only: the tests start their own feed on 127.0.0.1 and make
// their own signing key, and name both here. The desktop program has no such
// way in.
void use_test_feed(nw::UpdaterConfig& config) {
    if (const char* v = std::getenv("NOTEWISP_TEST_UPDATE_ENDPOINTS")) config.endpoints = {v};
    if (const char* v = std::getenv("NOTEWISP_TEST_UPDATE_PUBKEY")) config.pubkey = v;
    config.loopback_http = true;
    if (const char* v = std::getenv("NOTEWISP_TEST_UPDATE_STALL_MS"); v && *v) config.download_stall_ms = std::atol(v);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // A page that goes away mid-stream must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    bool bad_port = false;
    std::optional<int> port = take_port(args, bad_port);
    if (bad_port) {
        std::fprintf(stderr, "usage: notewisp-testhost [--port N] [PATH...]\n");
        return 2;
    }

    std::string token = nw::browser::random_token();
    if (token.empty()) {
        std::fprintf(stderr, "testhost: cannot read /dev/urandom for a token\n");
        return 1;
    }

    // End-to-end tests put the AI relay on a loopback fake; the desktop
    // program has no such switch.
    if (const char* relay = std::getenv("NOTEWISP_TEST_AI_RELAY"); relay && *relay) {
        nw::ai::RelayConfig cfg = nw::ai::relay_config();
        cfg.base_url = std::string(relay) + "/notewisp-ai/v1";
        cfg.legacy_url = std::string(relay) + "/fernodax/v1";
        nw::ai::set_relay_for_tests(cfg);
    }

    // The link import's archive service and post mirror, on loopback fakes.
    if (const char* a = std::getenv("NOTEWISP_TEST_IMPORT_ARCHIVE"), *m = std::getenv("NOTEWISP_TEST_IMPORT_MIRROR"); a || m) {
        nw::import::ServiceHosts hosts = nw::import::service_hosts();
        if (a && *a) hosts.archive = a;
        if (m && *m) hosts.mirror = m;
        nw::import::set_service_hosts_for_tests(hosts);
    }

    nw::UpdateState updates;
    nw::config::AppConfig config = nw::config::build_app_config();
    updates.config = {config.updater.endpoints, config.updater.pubkey, false};
#ifdef NOTEWISP_TEST_FEED
    use_test_feed(updates.config);
#endif
    bool check_at_start = false;
    auto app = nw::setup_app(nw::Environment::from_process(), updates, [&](nw::UpdateState&) { check_at_start = true; });
    if (!app) {
        std::fprintf(stderr, "NoteWisp: %s\n", app.error().c_str());
        return 1;
    }
    // What a book import killed last time left in the library.
    if (auto library = nw::import::library_folder())
        nw::import::recover_interrupted_imports(*library,
                                                nw::import::staging_records_folder((*app)->drafts_dir.parent_path()));
    // The service keys: read from the keyring, or moved into it, off this thread.
    nw::secrets::start(*app);

    nw::browser::MainLoop loop;
    nw::browser::EventStreams streams;
    nw::browser::BrowserHost host(loop, streams);
    nw::Shell shell{host, *app, updates};
    host.attach(shell);

    httplib::Server server;
    int bound = -1;
    if (port) bound = server.bind_to_port("127.0.0.1", *port) ? *port : -1;
    else bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::fprintf(stderr, "testhost: cannot listen on 127.0.0.1%s\n",
                     port ? (":" + std::to_string(*port)).c_str() : "");
        return 1;
    }

    nw::browser::HttpApi api(loop, host, shell, streams, {token, config.policy, bound});
    api.install(server);
    // The socket already listens, so connections made before this thread gets
    // going wait in the backlog rather than fail.
    std::thread server_thread([&] { server.listen_after_bind(); });

    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear();
    loop.post([&] {
        nw::open_startup_windows(shell, args, cwd);
        // After the windows exist, so that an offer found quickly reaches them.
        if (check_at_start) nw::start_background_update_check(shell);
        std::printf("testhost ready http://127.0.0.1:%d token=%s\n", bound, token.c_str());
        std::fflush(stdout);
    });

    int code = loop.run();

    streams.close_all();
    server.stop();
    server_thread.join();
    std::fflush(nullptr);
    // Leave without tearing the shell down: a command may still be parked on a
    // worker waiting for a main thread that no longer runs, and joining it
    // would hold the exit forever. Every save is already on disk.
    std::_Exit(code);
}
