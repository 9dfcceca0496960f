// The desktop program's main routine.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "host/gtk/desktop.hpp"
#include "host/gtk/start_clock.hpp"
#include "import/link.hpp"
#include "import/staging.hpp"
#include "main/startup.hpp"
#include "secrets/key_store.hpp"
#include "update/updater.hpp"
#include "windows/single_instance.hpp"
#include "windows/windows.hpp"

namespace {

// The configuration is built on a thread with a large stack, as every build
// of the program has done; a failure to start it ends the process.
nw::config::AppConfig build_config_on_large_stack() {
    nw::config::AppConfig config;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0) std::abort();
    auto body = +[](void* p) -> void* {
        *static_cast<nw::config::AppConfig*>(p) = nw::config::build_app_config();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &config) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return config;
}

std::filesystem::path current_folder() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace

int main(int argc, char** argv) {
    nw::gtk::start_clock("main");
    std::vector<std::string> args(argv, argv + argc);

    // A second launch hands its folder and arguments to the running program.
    // Hand-overs are queued on the main loop and run once start-up is done.
    static nw::Shell* running = nullptr;
    auto on_message = [](std::vector<std::string> second_args, std::filesystem::path cwd) {
        auto* job = new std::pair<std::vector<std::string>, std::filesystem::path>(std::move(second_args), std::move(cwd));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<std::pair<std::vector<std::string>, std::filesystem::path>*>(p);
                if (running) nw::on_second_instance(*running, j->first, j->second);
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<std::pair<std::vector<std::string>, std::filesystem::path>*>(p); });
    };
    auto instance = nw::InstanceChannel::acquire(nw::default_socket_path(), args, current_folder(), on_message);
    if (instance.ok() && instance->handed_over()) return 0;
    if (!instance.ok()) std::fprintf(stderr, "NoteWisp: single-instance channel unavailable: %s\n", instance.error().c_str());

    nw::gtk::start_clock("single-instance channel");
    g_set_prgname("notewisp");
    nw::UpdateState updates;
    nw::config::AppConfig config = build_config_on_large_stack();
    updates.config = {config.updater.endpoints, config.updater.pubkey, false};
    // The updated program must become the running one, not hand its launch
    // over to this process as it leaves.
    updates.before_relaunch = [&instance] {
        if (instance.ok()) instance->primary.reset();
    };

    nw::gtk::start_clock("configuration built");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "failed to build NoteWisp\n");
        return 1;
    }
    nw::gtk::start_clock("GTK started");
    nw::gtk::DesktopHost host(std::move(config));
    nw::gtk::start_clock("web context made");

    bool check_at_start = false;
    auto app = nw::setup_app(nw::Environment::from_process(), updates, [&](nw::UpdateState&) { check_at_start = true; });
    if (!app) {
        std::fprintf(stderr, "NoteWisp: %s\n", app.error().c_str());
        return 1;
    }
    nw::gtk::start_clock("settings and state loaded");
    // What a book import killed last time left in the library.
    if (auto library = nw::import::library_folder())
        nw::import::recover_interrupted_imports(*library,
                                                nw::import::staging_records_folder((*app)->drafts_dir.parent_path()));
    // The service keys: read from the keyring, or moved into it, off this thread.
    nw::secrets::start(*app);
    nw::gtk::start_clock("imports recovered, keyring started");
    nw::Shell shell{host, *app, updates};
    host.attach(&shell);
    running = &shell;

    if (const char* dev = std::getenv("NOTEWISP_DEV_COMMANDS"); dev && std::string(dev) == "1") host.start_dev_commands();
    nw::open_startup_windows(shell, args, current_folder());
    // After the windows exist, so that an offer found quickly reaches them.
    if (check_at_start) nw::start_background_update_check(shell);
    nw::gtk::start_clock("windows opened");
    int code = host.run();
    std::fflush(nullptr);
    // Worker threads may still wait on the main loop; leave without joining them.
    std::_Exit(code);
}
