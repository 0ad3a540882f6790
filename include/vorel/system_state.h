// How far the system has come: start-up before the scheduler runs, the running system, and
// the shutdown sequences.  Code that may only take shortcuts while nothing else runs (notifier
// registration at start-up) or that must know that init code is still present reads it.
#pragma once

namespace vorel {

enum system_states : int {
    SYSTEM_BOOTING = 0,
    SYSTEM_SCHEDULING = 1,
    SYSTEM_FREEING_INITMEM = 2,
    SYSTEM_RUNNING = 3,
    SYSTEM_HALT = 4,
    SYSTEM_POWER_OFF = 5,
    SYSTEM_RESTART = 6,
};

extern int system_state;

} // namespace vorel
