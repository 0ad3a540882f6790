// Resource usage as wait4 and getrusage store it (72 bytes).
#pragma once

#include <uapi/vorel/time.h>

struct rusage {
    struct old_timeval32 ru_utime;
    struct old_timeval32 ru_stime;
    __u32 ru_maxrss; // KiB
    // The unused words hold the later counters in place: ru_minflt is at 32 because two 8-byte
    // times, ru_maxrss and these three words precede it (16 + 4 + 12).
    __u32 ru_unused0[3];
    __u32 ru_minflt;
    __u32 ru_majflt;
    __u32 ru_unused1;
    __u32 ru_inblock;
    __u32 ru_oublock;
    __u32 ru_unused2[3];
    __u32 ru_nvcsw;
    __u32 ru_nivcsw;
};

#ifdef __cplusplus
static_assert(sizeof(struct rusage) == 72 && __builtin_offsetof(struct rusage, ru_minflt) == 32 &&
              __builtin_offsetof(struct rusage, ru_inblock) == 44 &&
              __builtin_offsetof(struct rusage, ru_nvcsw) == 64);
#endif
