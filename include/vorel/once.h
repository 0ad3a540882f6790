// Run-once call sites: DO_ONCE(func, args...) calls func the first time the site is reached
// and never again, in any context.  Each site has a done flag and a static key that starts
// enabled; while the key is enabled the site takes the shared spin lock (interrupts disabled)
// to test and set its flag, and after the first run the key is disabled by a work item.
// DO_ONCE_SLEEPABLE sites are reached in task context only: they test their flag under a
// shared mutex, so the function may sleep, and the first run disables the key at once.
#pragma once

#include <vorel/compiler.h>
#include <vorel/jump_label.h>

namespace vorel {

struct module;

// True with the shared lock held (interrupts saved in flags) when the site has not run yet.
bool __do_once_start(bool *done, unsigned long *flags);
// Marks the site done, releases the lock and retires the site's key.
void __do_once_done(bool *done, static_key_true *once_key, unsigned long *flags, module *mod);
// The same with the shared mutex; true with it held.
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, static_key_true *once_key, module *mod);

} // namespace vorel

#define DO_ONCE(func, ...)                                                                         \
    ({                                                                                             \
        bool ___ret = false;                                                                       \
        static bool ___done __section(".data.once") = false;                                       \
        static DEFINE_STATIC_KEY_TRUE(___once_key);                                                \
        if (static_branch_unlikely(&___once_key)) {                                                \
            unsigned long ___flags;                                                                \
            ___ret = ::vorel::__do_once_start(&___done, &___flags);                                \
            if (unlikely(___ret)) {                                                                \
                func(__VA_ARGS__);                                                                 \
                ::vorel::__do_once_done(&___done, &___once_key, &___flags, nullptr);               \
            }                                                                                      \
        }                                                                                          \
        ___ret;                                                                                    \
    })

#define DO_ONCE_SLEEPABLE(func, ...)                                                               \
    ({                                                                                             \
        bool ___ret = false;                                                                       \
        static bool ___done __section(".data.once") = false;                                       \
        static DEFINE_STATIC_KEY_TRUE(___once_key);                                                \
        if (static_branch_unlikely(&___once_key)) {                                                \
            ___ret = ::vorel::__do_once_sleepable_start(&___done);                                 \
            if (unlikely(___ret)) {                                                                \
                func(__VA_ARGS__);                                                                 \
                ::vorel::__do_once_sleepable_done(&___done, &___once_key, nullptr);                \
            }                                                                                      \
        }                                                                                          \
        ___ret;                                                                                    \
    })
