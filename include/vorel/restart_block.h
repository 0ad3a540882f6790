// The restart block: what an interrupted system call leaves in its task so that the restart
// system call can continue it (its function and that function's arguments).
#pragma once

#include <vorel/ktime.h>
#include <vorel/types.h>

namespace vorel {

// Where a sleep writes the time it had left.
enum timespec_type : int { TT_NONE = 0, TT_NATIVE = 1, TT_COMPAT = 2 };

struct restart_block {
    long (*fn)(restart_block *restart);
    union {
        struct {
            int clockid;
            timespec_type type;
            void *rmtp; // user pointer for the remaining time
            ktime_t expires; // absolute hard expiry
        } nanosleep;
        struct {
            s64 tv_sec; // the absolute end time
            long tv_nsec;
            void *ufds; // the user's pollfd array
            int nfds;
            int has_timeout;
        } poll; // as large as nanosleep's, so the record keeps its size
        struct {
            u32 *uaddr;   // the futex word
            u32 val;      // the value waited for
            u32 flags;    // futex flags, with the has-timeout bit when time is set
            u32 bitset;
            u64 time;     // the absolute expiry in nanoseconds
        } futex;
    };
};
static_assert(sizeof(restart_block) == 32);

// The restart function of a call that must not be restarted: -EINTR.
long do_no_restart_syscall(restart_block *restart);

} // namespace vorel
