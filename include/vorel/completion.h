// Completions: a task sleeps until another context announces an event, once per waiter
// (complete) or for good (complete_all).  done counts the completions not yet consumed;
// COMPLETION_DONE_FOREVER marks one that is done for good and is never counted again.
//
// This is the least form the kernel threads need: the waiters queue on a plain list in their
// order of arrival and are woken one at a time (or all), with the queue guarded by having
// interrupts off and preemption disabled; there are no timed waits.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned int COMPLETION_DONE_FOREVER = 0xffffffff;

struct completion {
    unsigned int done;
    list_head waiters; // tasks sleeping on it, first come first
};

#define COMPLETION_INITIALIZER(work) {.done = 0, .waiters = LIST_HEAD_INIT((work).waiters)}
#define DECLARE_COMPLETION(work) ::vorel::completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

inline void init_completion(completion *x)
{
    x->done = 0;
    INIT_LIST_HEAD(&x->waiters);
}
// For reuse: the count back to 0 (no task may be waiting).
inline void reinit_completion(completion *x) { x->done = 0; }

// One more completion, waking the first waiter; complete_all: done for good, waking all.
void complete(completion *x);
void complete_all(completion *x);

// An uninterruptible wait.
void wait_for_completion(completion *x);
// Killable: ended by SIGKILL only, then -ERESTARTSYS; else 0.
int wait_for_completion_killable(completion *x);
// Consumes one completion when one is there; never sleeps.
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);

} // namespace vorel
