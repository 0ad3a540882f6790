// One user byte loaded or stored: in the hosted build through the software walk's word
// routines, which apply the same faults and fix-ups.
#pragma once

#include <vorel/uaccess.h>

namespace vorel {

// The byte at uaddr into *val and 0, or -EFAULT with *val unchanged.
__always_inline int get_user_byte_inline(u8 *val, const void *uaddr)
{
    u32 v;
    int err = __get_user_word(&v, uaddr, 1);
    if (!err)
        *val = u8(v);
    return err;
}

// val stored at uaddr and 0, or -EFAULT with nothing stored.
__always_inline int put_user_byte_inline(u8 val, void *uaddr) { return __put_user_word(val, uaddr, 1); }

} // namespace vorel
