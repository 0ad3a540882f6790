// A heap copy of user memory.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>

namespace vorel {

// A NUL-terminated heap copy of len bytes of user memory.
void *memdup_user_nul(const void *src, size_t len)
{
    auto *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    p[len] = '\0';
    return p;
}

} // namespace vorel
