// Error numbers.  Functions return them negated (-EINVAL); see errno_table.h for the list.
#pragma once

#include <vorel/errno_table.h>

namespace vorel {

#define VOREL_ERRNO_ENUM(name) name,
#define VOREL_ERRNO_GAP(n) errno_unnamed_##n,
enum errno_low : int { errno_none_ = 0, VOREL_ERRNO_LOW(VOREL_ERRNO_ENUM, VOREL_ERRNO_GAP) errno_low_end_ };
enum errno_high : int {
    errno_high_base_ = VOREL_ERRNO_HIGH_BASE - 1,
    VOREL_ERRNO_HIGH(VOREL_ERRNO_ENUM, VOREL_ERRNO_GAP) errno_high_end_
};
#undef VOREL_ERRNO_ENUM
#undef VOREL_ERRNO_GAP

// Aliases that share a number.
constexpr int EWOULDBLOCK = EAGAIN;
constexpr int ENOTSUP = EOPNOTSUPP;

constexpr int MAX_ERRNO = 4095;

static_assert(EINVAL == 22 && ELOOP == 40 && ENOMSG == 42 && EDEADLOCK == 58 && EDEADLK == 35);
static_assert(EHWPOISON == 133 && errno_low_end_ == 134);
static_assert(ERESTARTSYS == 512 && ENOPARAM == 519 && EBADHANDLE == 521 && ERECALLCONFLICT == 530);

} // namespace vorel
