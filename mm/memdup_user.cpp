// Heap copies of user memory: buffers and strings.  A fault frees the copy and gives -EFAULT;
// a failed allocation gives -ENOMEM.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

constexpr gfp_t MEMDUP_GFP = GFP_USER | __GFP_NOWARN;

// len bytes of user memory into a kmalloc'd buffer of len + extra bytes.
void *memdup_user_extra(const void *src, size_t len, size_t extra)
{
    auto *p = static_cast<char *>(kmalloc(len + extra, MEMDUP_GFP));
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

} // namespace

void *memdup_user(const void *src, size_t len) { return memdup_user_extra(src, len, 0); }

void *memdup_user_nul(const void *src, size_t len)
{
    auto *p = static_cast<char *>(memdup_user_extra(src, len, 1));
    if (!IS_ERR(p))
        p[len] = '\0';
    return p;
}

void *vmemdup_user(const void *src, size_t len)
{
    void *p = __kvmalloc_node_noprof(len, 1, GFP_USER, -1);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kvfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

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
