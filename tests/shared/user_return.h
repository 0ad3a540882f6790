// The return to user space of a hosted test's user task: the current task runs its pending
// work (signals, task work, resume work) on its own saved register block, as the exit path does.
#pragma once

#include <vorel/signal.h>
#include <vorel/thread_info.h>

namespace test_user {

inline void user_return()
{
    using namespace vorel;
    unsigned long flags = read_thread_flags();
    if (flags & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal) | tif_mask(tif_notify_resume)))
        do_notify_resume(current->thread.regs, flags);
}

} // namespace test_user
