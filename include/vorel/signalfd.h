// signalfd (fs/signalfd.cpp): a descriptor from which a process reads its pending signals of a
// chosen set as 128-byte records, instead of having them delivered.
#pragma once

#include <vorel/signal.h>
#include <uapi/vorel/signalfd.h>

namespace vorel {

struct pt_regs;
struct sighand_cache;

// The context of one signalfd: the complement of the accepted set, so that it serves directly
// as the blocked set of a dequeue.  Written and read under the reader's signal lock.
struct signalfd_ctx {
    sigset sigmask;
};

// signalfd (305): descriptor, mask pointer, mask size; signalfd4 (313) adds the flags.
long sys_signalfd(const pt_regs *regs);
long sys_signalfd4(const pt_regs *regs);
// A new signalfd (ufd -1) or a new set for an existing one: the descriptor or an error.
int do_signalfd4(int ufd, sigset *mask, int flags);

// When a thread group's handler table is freed: pollers of its signalfd queue unhook.
void signalfd_cleanup(sighand_cache *sighand);

} // namespace vorel
