// Heap copies of user memory: buffers and strings.  A fault frees the copy and gives -EFAULT;
// a failed allocation gives -ENOMEM.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// len bytes of user memory into a buffer of len + extra bytes, from kmalloc or (kv) from
// kvmalloc with GFP_USER.
void *dup_user(const void *src, size_t len, size_t extra, bool kv)
{
    void *p = kv ? __kvmalloc_node_noprof(len, 1, GFP_USER, -1) : kmalloc(len + extra, GFP_USER | __GFP_NOWARN);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kv ? kvfree(p) : kfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

} // namespace

void *memdup_user(const void *src, size_t len) { return dup_user(src, len, 0, false); }

void *memdup_user_nul(const void *src, size_t len)
{
    auto *p = static_cast<char *>(dup_user(src, len, 1, false));
    if (!IS_ERR(p))
        p[len] = '\0';
    return p;
}

void *vmemdup_user(const void *src, size_t len) { return dup_user(src, len, 0, true); }

char *strndup_user(const char *s, long n)
{
    long length = strnlen_user(s, n);
    if (!length)
        return ERR_PTR<char>(-EFAULT);
    if (length > n)
        return ERR_PTR<char>(-EINVAL);
    auto *p = static_cast<char *>(memdup_user(s, size_t(length)));
    if (!IS_ERR(p))
        p[length - 1] = '\0';
    return p;
}

} // namespace vorel
