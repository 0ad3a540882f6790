// Access-pattern advice (fadvise64 and fadvise64_64) and the records of cachestat.
#pragma once

#include <uapi/vorel/types.h>

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

// The byte range cachestat reports on (len 0: up to the end of the largest possible file).
struct cachestat_range {
    __u64 off;
    __u64 len;
};

// What cachestat reports, in pages: cached, of those dirty and under writeback; evicted (a
// shadow or swap entry in the cache), and of those evicted recently.
struct cachestat {
    __u64 nr_cache;
    __u64 nr_dirty;
    __u64 nr_writeback;
    __u64 nr_evicted;
    __u64 nr_recently_evicted;
};
