// seq_buf_to_user: the used part of a sequence buffer, from an offset, into user memory.
#include <vorel/errno.h>
#include <vorel/seq_buf.h>
#include <vorel/uaccess.h>

namespace vorel {

int seq_buf_to_user(seq_buf *s, char *ubuf, size_t start, int cnt)
{
    if (cnt < 0)
        return -EINVAL;
    if (!cnt)
        return 0;
    size_t len = seq_buf_used(s);
    if (len <= start)
        return -EBUSY;
    len -= start;
    if (size_t(cnt) > len)
        cnt = int(len);
    unsigned long ret = _copy_to_user(ubuf, s->buffer + start, unsigned(cnt));
    if (ret == unsigned(cnt))
        return -EFAULT;
    return cnt - int(ret);
}

} // namespace vorel
