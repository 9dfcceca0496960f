#include "host/gtk/start_clock.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace nw::gtk {

namespace {

double now_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The process's start in ms since boot, from /proc (clock ticks, so to 10 ms);
// main() alone would miss the dynamic linker and the libraries' constructors.
double exec_boot_ms() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return now_ms(CLOCK_BOOTTIME);
    // Field 22 counts from the first field; the name, field 2, ends at ')'.
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at) + 1;
    return std::strtod(stat.c_str() + at, nullptr) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Clock {
    bool on;
    double exec_boot;
    double exec_wall;
};

const Clock& clock_state() {
    static const Clock c = [] {
        const char* v = std::getenv("NOTEWISP_START_CLOCK");
        if (!v || !*v) return Clock{false, 0, 0};
        const double boot = exec_boot_ms();
        const double since = now_ms(CLOCK_BOOTTIME) - boot;
        return Clock{true, boot, now_ms(CLOCK_REALTIME) - since};
    }();
    return c;
}

}  // namespace

bool start_clock_on() { return clock_state().on; }

double exec_wall_ms() { return clock_state().exec_wall; }

void start_clock(const char* what) {
    const Clock& c = clock_state();
    if (!c.on) return;
    static bool first = true;
    if (first) {
        first = false;
        std::fprintf(stderr, "start-clock exec-wall %.1f\n", c.exec_wall);
    }
    std::fprintf(stderr, "start-clock %7.1f %s\n", now_ms(CLOCK_BOOTTIME) - c.exec_boot, what);
}

}  // namespace nw::gtk
