// Completions: tasks sleep until another context (an interrupt handler, a kernel thread)
// announces an event, once per waiter (complete) or for good (complete_all).  done counts the
// completions not yet consumed; COMPLETION_DONE_FOREVER marks one done for good, which is never
// counted up or down again until the completion is reinitialised.
#pragma once

#include <vorel/swait.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned int COMPLETION_DONE_FOREVER = 0xffffffff;

struct completion {
    unsigned int done;
    swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {.done = 0, .wait = __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) ::vorel::completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

inline void init_completion(completion *x)
{
    x->done = 0;
    init_swait_queue_head(&x->wait);
}
// For reuse: the count back to 0 (the queue must be empty already).
inline void reinit_completion(completion *x) { x->done = 0; }

void complete(completion *x);
void complete_on_current_cpu(completion *x);
void complete_all(completion *x);
void complete_with_flags(completion *x, int wake_flags);

// Uninterruptible waits.  The timed forms return 0 on time-out, else the jiffies left (at
// least 1).
void wait_for_completion(completion *x);
void wait_for_completion_io(completion *x);
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
// Interruptible (any signal) and killable (SIGKILL only) waits: -ERESTARTSYS when a signal
// ended the wait, else 0 (or, timed, 0 on time-out or the jiffies left).
int wait_for_completion_interruptible(completion *x);
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
int wait_for_completion_killable(completion *x);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
int wait_for_completion_state(completion *x, unsigned int state);

// Consumes one completion when one is there; never sleeps.
bool try_wait_for_completion(completion *x);
// Whether a completion is there, after any complete running on x has finished with it.
bool completion_done(completion *x);

} // namespace vorel
