// Waiting for a key that user space is constructing.
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/wait_bit.h>

#include "internal.h"

namespace vorel {

int wait_for_key_construction(key *k, bool intr)
{
    int ret = out_of_line_wait_on_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT, bit_wait,
                                      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret)
        return -ERESTARTSYS;
    short state = key_read_state(k);
    if (state < 0)
        return state;
    return key_validate(k);
}

} // namespace vorel
