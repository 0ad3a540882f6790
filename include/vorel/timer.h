// The tick's per-task work (kernel/time/timer.cpp).
#pragma once

namespace vorel {

// The work of one tick for the running task; user tells whether the tick interrupted user mode.
void update_process_times(int user);

} // namespace vorel
