// 64-bit atomics by interrupt exclusion: save the machine state with external interrupts
// disabled, do a plain 64-bit read-modify-write, restore the state.  An interrupt that became
// pending meanwhile is taken at the restore, and only when the saved state had them enabled.
#include <vorel/atomic64.h>
#include <vorel/irqflags.h>

namespace vorel {

namespace {

// Runs op(counter) with interrupts excluded and returns what it returns.
template <typename Op> __always_inline auto excluded(atomic64_t *v, Op op)
{
    unsigned long flags = arch_local_irq_save();
    barrier();
    auto r = op(v->counter);
    barrier();
    arch_local_irq_restore(flags);
    return r;
}

inline s64 wrap_add(s64 a, s64 b) { return s64(u64(a) + u64(b)); }
inline s64 wrap_sub(s64 a, s64 b) { return s64(u64(a) - u64(b)); }

} // namespace

s64 generic_atomic64_read(const atomic64_t *v)
{
    return excluded(const_cast<atomic64_t *>(v), [](s64 &c) -> s64 { return c; });
}

void generic_atomic64_set(atomic64_t *v, s64 i)
{
    excluded(v, [&](s64 &c) {
        c = i;
        return 0;
    });
}

#define ATOMIC64_OPS(name, expr)                                                                   \
    void generic_atomic64_##name(s64 i, atomic64_t *v)                                            \
    {                                                                                              \
        excluded(v, [&](s64 &c) {                                                         \
            s64 old = c;                                                                           \
            c = (expr);                                                                            \
            return 0;                                                                              \
        });                                                                                        \
    }                                                                                              \
    s64 generic_atomic64_fetch_##name(s64 i, atomic64_t *v)                                       \
    {                                                                                              \
        return excluded(v, [&](s64 &c) {                                                  \
            s64 old = c;                                                                           \
            c = (expr);                                                                            \
            return old;                                                                            \
        });                                                                                        \
    }
ATOMIC64_OPS(add, wrap_add(old, i))
ATOMIC64_OPS(sub, wrap_sub(old, i))
ATOMIC64_OPS(and, old & i)
ATOMIC64_OPS(or, old | i)
ATOMIC64_OPS(xor, old ^ i)
#undef ATOMIC64_OPS

s64 generic_atomic64_add_return(s64 i, atomic64_t *v)
{
    return excluded(v, [&](s64 &c) { return c = wrap_add(c, i); });
}

s64 generic_atomic64_sub_return(s64 i, atomic64_t *v)
{
    return excluded(v, [&](s64 &c) { return c = wrap_sub(c, i); });
}

s64 generic_atomic64_dec_if_positive(atomic64_t *v)
{
    // Decided on the value itself: the most negative value minus 1 would wrap to the most
    // positive, which must not be stored (nor reported as stored).
    return excluded(v, [](s64 &c) {
        s64 val = c;
        if (val > 0) {
            c = val - 1;
            return val - 1;
        }
        return val == s64(1ULL << 63) ? val : val - 1;
    });
}

s64 generic_atomic64_cmpxchg(atomic64_t *v, s64 old, s64 n)
{
    return excluded(v, [&](s64 &c) {
        s64 val = c;
        if (val == old)
            c = n;
        return val;
    });
}

s64 generic_atomic64_xchg(atomic64_t *v, s64 n)
{
    return excluded(v, [&](s64 &c) {
        s64 val = c;
        c = n;
        return val;
    });
}

s64 generic_atomic64_fetch_add_unless(atomic64_t *v, s64 a, s64 u)
{
    return excluded(v, [&](s64 &c) {
        s64 val = c;
        if (val != u)
            c = wrap_add(val, a);
        return val;
    });
}

} // namespace vorel
