// A release that the producer of a borrowed object (a symlink body in a page, say) leaves to
// its consumer: a function and its argument, run once by do_delayed_call.
#pragma once

namespace vorel {

struct delayed_call {
    void (*fn)(void *);
    void *arg;
};

#define DEFINE_DELAYED_CALL(name) ::vorel::delayed_call name = {nullptr, nullptr}

inline void set_delayed_call(delayed_call *call, void (*fn)(void *), void *arg)
{
    call->fn = fn;
    call->arg = arg;
}

inline void do_delayed_call(delayed_call *call)
{
    if (call->fn)
        call->fn(call->arg);
}

inline void clear_delayed_call(delayed_call *call) { call->fn = nullptr; }

} // namespace vorel
