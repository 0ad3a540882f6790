// Wound/wait mutexes: mutexes taken under an acquire context, so that a task may take several
// of them in any order.  Contexts are stamped from one counter, a later stamp meaning a younger
// context (compared as a signed difference, so the order holds across the counter's wrap).
// When two contexts could deadlock, one backs off with -EDEADLK, releases what it holds and
// starts again: in wait-die the younger one dies when it would wait for or behind the older;
// in wound-wait an older waiter wounds a younger holder, which backs off at its next wait.
#pragma once

#include <vorel/mutex.h>

namespace vorel {

// The algorithm of a family of locks taken together.
struct ww_class {
    bool is_wait_die;
};
#define DEFINE_WW_CLASS(name) ::vorel::ww_class name = {false}
#define DEFINE_WD_CLASS(name) ::vorel::ww_class name = {true}

struct ww_acquire_ctx {
    task_struct *task;
    u32 stamp;
    u32 acquired; // ww_mutexes held under this context
    u16 wounded;
    u16 is_wait_die;
};

struct ww_mutex {
    mutex base;
    ww_acquire_ctx *ctx; // the context it is held under, or null
};

void ww_mutex_init(ww_mutex *lock);
// A new context of the current task, younger than every earlier one.
void ww_acquire_init(ww_acquire_ctx *ctx, const ww_class *cls);

// 0, -EALREADY when ctx already holds the lock, or -EDEADLK when ctx must back off; a null
// ctx takes the lock as a plain mutex.  The interruptible form also ends with -EINTR.
int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx);
int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx);
// 1 taken (recorded under ctx as by a lock), 0 not.
int ww_mutex_trylock(ww_mutex *lock, ww_acquire_ctx *ctx);
void ww_mutex_unlock(ww_mutex *lock);

inline bool ww_mutex_is_locked(const ww_mutex *lock) { return mutex_is_locked(&lock->base); }

} // namespace vorel
