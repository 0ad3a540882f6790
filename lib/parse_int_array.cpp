// A comma-separated list of integers (with ranges) into a new array whose element 0 holds the
// count.  The text must be NUL-terminated; count is the caller's buffer length.
#include <vorel/cmdline.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>

namespace vorel {

int parse_int_array(const char *buf, size_t count, int **array)
{
    int nints;

    get_options(buf, 0, &nints);
    if (!nints)
        return -ENOENT;
    auto *ints = static_cast<int *>(kmalloc_array(size_t(nints) + 1, sizeof(int), GFP_KERNEL | __GFP_ZERO));
    if (!ints)
        return -ENOMEM;
    get_options(buf, nints + 1, ints);
    *array = ints;
    return 0;
}

int parse_int_array_user(const char *ubuf, size_t count, int **array)
{
    auto *buf = static_cast<char *>(memdup_user_nul(ubuf, count));
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int ret = parse_int_array(buf, count, array);
    kfree(buf);
    return ret;
}

} // namespace vorel
