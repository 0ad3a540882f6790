// The socket cookie: drawn on first use from an upward per-CPU sequence (first value 1), or,
// for a draw interrupting another on the same CPU, from a global downward sequence starting at
// all ones, so that the two never hand out the same value.
#include <vorel/atomic64.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/sock.h>
#include <vorel/sock_diag.h>

namespace vorel {

namespace {

struct cookie_gen {
    int nesting;
    u64 last;
};
constinit cookie_gen sock_cookie_gen = {};
constinit atomic64_t sock_cookie_down = {};

u64 gen_cookie_next()
{
    cookie_gen *gen = &sock_cookie_gen;
    u64 val;
    if (gen->nesting++ == 0)
        val = ++gen->last;
    else
        val = u64(atomic64_sub_return(1, &sock_cookie_down));
    gen->nesting--;
    return val;
}

} // namespace

u64 __sock_gen_cookie(sock *sk)
{
    u64 res = READ_ONCE(sk->__sk_common.skc_cookie);
    if (!res) {
        u64 n = gen_cookie_next();
        // Stored only when still unset: concurrent first uses agree on one value.
        unsigned long flags;
        local_irq_save(flags);
        if (!sk->__sk_common.skc_cookie)
            sk->__sk_common.skc_cookie = n;
        res = sk->__sk_common.skc_cookie;
        local_irq_restore(flags);
    }
    return res;
}

u64 sock_gen_cookie(sock *sk)
{
    preempt_disable();
    u64 cookie = __sock_gen_cookie(sk);
    preempt_enable();
    return cookie;
}

} // namespace vorel
