// The process's file-size limit for a block of a test.  Test bodies run as process 1, which
// discards a signal it has no handler for unless the signal is blocked, so SIGXFSZ is blocked
// meanwhile and stays pending where the checks can see it.
#pragma once

#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>

namespace test_fsize {

struct fsize_limit {
    unsigned long old;
    vorel::sigset old_blocked;
    explicit fsize_limit(unsigned long lim)
    {
        using namespace vorel;
        old = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        current->signal->rlim[RLIMIT_FSIZE].rlim_cur = lim;
        old_blocked = current->blocked;
        vorel::sigset b = old_blocked | vorel::sigset(1) << (SIGXFSZ - 1);
        set_current_blocked(&b);
    }
    ~fsize_limit()
    {
        using namespace vorel;
        current->signal->rlim[RLIMIT_FSIZE].rlim_cur = old;
        set_current_blocked(&old_blocked);
    }
};

inline bool xfsz_pending()
{
    using namespace vorel;
    return sigismember(&current->pending.signal, SIGXFSZ);
}
inline void clear_xfsz()
{
    using namespace vorel;
    vorel::sigset mask = vorel::sigset(1) << (SIGXFSZ - 1);
    spin_lock_irq(&current->sighand->siglock);
    flush_sigqueue_mask(current, &mask, &current->pending);
    recalc_sigpending();
    spin_unlock_irq(&current->sighand->siglock);
}

} // namespace test_fsize
