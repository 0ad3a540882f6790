// Helpers for file systems that serve reads from a buffer in memory.
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/string.h>

namespace vorel {

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    memcpy(to, static_cast<const char *>(from) + pos, count);
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

} // namespace vorel
