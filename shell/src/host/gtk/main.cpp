// The desktop program's main routine.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "host/gtk/desktop.hpp"
#include "main/startup.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    g_set_prgname("notewisp");
    nw::UpdateState updates;
    nw::config::AppConfig config = build_config_on_large_stack();

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "failed to build NoteWisp\n");
        return 1;
    }

    auto app = nw::setup_app(nw::Environment::from_process(), updates, nullptr);
    if (!app) {
        std::fprintf(stderr, "NoteWisp: %s\n", app.error().c_str());
        return 1;
    }

    nw::gtk::DesktopShell shell(*app, updates, std::move(config));
    shell.on_ready(std::vector<std::string>(argv, argv + argc));
    gtk_main();
    return 0;
}
