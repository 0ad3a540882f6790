// 64-bit atomic counters.  The processor's atomic primitives are 32 bits wide, so each
// operation runs with external interrupts disabled (one processor: nothing else can run in
// between) and restores the interrupt state it found.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct atomic64_t {
    s64 counter;
};
static_assert(sizeof(atomic64_t) == 8 && alignof(atomic64_t) == 8);

#define ATOMIC64_INIT(i) ::vorel::atomic64_t{(i)}

s64 generic_atomic64_read(const atomic64_t *v);
void generic_atomic64_set(atomic64_t *v, s64 i);
void generic_atomic64_add(s64 i, atomic64_t *v);
void generic_atomic64_sub(s64 i, atomic64_t *v);
void generic_atomic64_and(s64 i, atomic64_t *v);
void generic_atomic64_or(s64 i, atomic64_t *v);
void generic_atomic64_xor(s64 i, atomic64_t *v);
s64 generic_atomic64_add_return(s64 i, atomic64_t *v);
s64 generic_atomic64_sub_return(s64 i, atomic64_t *v);
s64 generic_atomic64_fetch_add(s64 i, atomic64_t *v);
s64 generic_atomic64_fetch_sub(s64 i, atomic64_t *v);
s64 generic_atomic64_fetch_and(s64 i, atomic64_t *v);
s64 generic_atomic64_fetch_or(s64 i, atomic64_t *v);
s64 generic_atomic64_fetch_xor(s64 i, atomic64_t *v);
// v - 1, stored only when not negative; a negative result means nothing was stored (the most
// negative value is returned as it is rather than wrapped).
s64 generic_atomic64_dec_if_positive(atomic64_t *v);
s64 generic_atomic64_cmpxchg(atomic64_t *v, s64 old, s64 n);
s64 generic_atomic64_xchg(atomic64_t *v, s64 n);
// Adds a unless the value is u; returns the value before.
s64 generic_atomic64_fetch_add_unless(atomic64_t *v, s64 a, s64 u);

inline s64 atomic64_read(const atomic64_t *v) { return generic_atomic64_read(v); }
inline void atomic64_set(atomic64_t *v, s64 i) { generic_atomic64_set(v, i); }
inline void atomic64_add(s64 i, atomic64_t *v) { generic_atomic64_add(i, v); }
inline void atomic64_sub(s64 i, atomic64_t *v) { generic_atomic64_sub(i, v); }
inline void atomic64_inc(atomic64_t *v) { generic_atomic64_add(1, v); }
inline void atomic64_dec(atomic64_t *v) { generic_atomic64_sub(1, v); }
inline s64 atomic64_add_return(s64 i, atomic64_t *v) { return generic_atomic64_add_return(i, v); }
inline s64 atomic64_sub_return(s64 i, atomic64_t *v) { return generic_atomic64_sub_return(i, v); }
inline s64 atomic64_inc_return(atomic64_t *v) { return generic_atomic64_add_return(1, v); }
inline s64 atomic64_fetch_add(s64 i, atomic64_t *v) { return generic_atomic64_fetch_add(i, v); }
inline s64 atomic64_cmpxchg(atomic64_t *v, s64 old, s64 n) { return generic_atomic64_cmpxchg(v, old, n); }
inline s64 atomic64_xchg(atomic64_t *v, s64 n) { return generic_atomic64_xchg(v, n); }

} // namespace vorel
