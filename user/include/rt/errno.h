// The kernel's error numbers as constants for user programs: a failed call returns -ENOENT and
// the like.
#pragma once

#include <vorel/errno_table.h>

#define RT_ERRNO_NAME(name) name,
#define RT_ERRNO_GAP(n) rt_errno_unnamed_##n,
enum rt_errno : int { rt_errno_none = 0, VOREL_ERRNO_LOW(RT_ERRNO_NAME, RT_ERRNO_GAP) };
#undef RT_ERRNO_NAME
#undef RT_ERRNO_GAP

static_assert(EBADF == 9 && EINVAL == 22 && ENOSYS == 38 && EHWPOISON == 133);
