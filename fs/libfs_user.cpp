// Reads served from a buffer in kernel memory into a user buffer.
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/uaccess.h>

namespace vorel {

ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available || !count)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    size_t left = copy_to_user(to, static_cast<const char *>(from) + pos, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

} // namespace vorel
