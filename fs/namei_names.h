// The names records' common steps in line: a user name copied into a fresh record and a
// record's release, for namei.cpp's own entries and the hottest callers of getname and putname
// (the stat calls by name), which take them in their own frame.
#pragma once

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/namei.h>
#include <vorel/slab.h>
#include <vorel/slab_fast.h>
#include <vorel/uaccess.h>

namespace vorel {

// A name that filled the inline buffer without its terminator, taken on into a buffer of its
// own (namei.cpp): 0 with the record's name pointing to it, or an error with nothing allocated.
int copy_long_user_name(filename *result, const char *user_name);

// Every path call takes and frees one record: the cache's per-CPU fast paths are in line.
__always_inline void free_filename(filename *name)
{
    if (name->name != name->iname)
        kfree(name->name);
    kmem_cache_free_inline(names_cachep, name);
}

// Copies a user name into the record: its inline buffer, or a separate buffer for a name of
// 180 bytes or more.  0 with one reference, or an error with nothing left allocated.
__always_inline int copy_user_name(filename *result, const char *user_name, bool empty)
{
    result->name = result->iname;
    long len = strncpy_from_user(result->iname, user_name, FILENAME_INLINE_LEN);
    if (unlikely(len < 0))
        return int(len);
    if (unlikely(!len) && !empty)
        return -ENOENT;
    if (unlikely(len == FILENAME_INLINE_LEN)) {
        if (int err = copy_long_user_name(result, user_name))
            return err;
    }
    result->refcnt = 1;
    return 0;
}

__always_inline filename *getname_inline(const char *user_name, bool empty)
{
    auto *result = static_cast<filename *>(kmem_cache_alloc_inline(names_cachep, GFP_KERNEL, -1));
    if (unlikely(!result))
        return ERR_PTR<filename>(-ENOMEM);
    if (int err = copy_user_name(result, user_name, empty)) {
        kmem_cache_free_inline(names_cachep, result);
        return ERR_PTR<filename>(err);
    }
    return result;
}

// putname in line; the shared record's count and its warning stay out of line.
__always_inline void putname_inline(filename *name)
{
    if (IS_ERR_OR_NULL(name))
        return;
    if (likely(name->refcnt == 1))
        free_filename(name);
    else
        putname(name);
}

} // namespace vorel
