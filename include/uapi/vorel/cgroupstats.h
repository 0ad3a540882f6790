// The task-state counts of a legacy control group, as the task statistics family returns them.
#pragma once

#include <uapi/vorel/types.h>

struct cgroupstats {
    __u64 nr_sleeping;
    __u64 nr_running;
    __u64 nr_stopped;
    __u64 nr_uninterruptible;
    __u64 nr_io_wait;
};
