// Where the program's start goes: with NOTEWISP_START_CLOCK set, each step
// prints its time since the process was executed on standard error.
#pragma once

namespace nw::gtk {

/** Whether the clocks print (NOTEWISP_START_CLOCK set and not empty). */
bool start_clock_on();
/** Prints "start-clock <ms since exec> <what>" when the clocks print; the first call also prints the wall clock at exec. */
void start_clock(const char* what);
/** The wall clock at exec, in milliseconds since the epoch (the page's clocks count from there too). */
double exec_wall_ms();

}  // namespace nw::gtk
