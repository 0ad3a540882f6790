// The timer list (kernel/time/timer_list.cpp): every hrtimer clock base with its queued
// timers, then the tick device, as the text of /proc/timer_list or in the kernel log.
#pragma once

#include <vorel/seq_file.h>
#include <vorel/types.h>

namespace vorel {

// The iterator of one open timer list: the position, and the time taken at offset 0.
struct timer_list_iter {
    int cpu; // -1 before the first CPU (the header), and the broadcast position in the second pass
    bool second_pass;
    u64 now;
};

extern const seq_operations timer_list_sops;
// Opens the timer list's sequence file on f with its own iterator: 0 or -ENOMEM.
int timer_list_open(struct file *f);
// Start-up (device level): /proc/timer_list.
int init_timer_list_procfs();
// Prints the header, CPU 0's bases and its tick device to the kernel log.
void sysrq_timer_list_show();

} // namespace vorel
