// kstrdup_quotable_file: a file's path, quotable, or a fixed text saying why there is none.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/slab.h>
#include <vorel/string_helpers.h>

namespace vorel {

constexpr int QUOTABLE_PATH_BUF = 4096 + 11;

char *kstrdup_quotable_file(file *f, gfp_t gfp)
{
    if (!f)
        return kstrdup("<unknown>", gfp);

    auto *temp = static_cast<char *>(kmalloc(QUOTABLE_PATH_BUF, GFP_KERNEL));
    if (!temp)
        return kstrdup("<no_memory>", gfp);

    char *pathname = file_path(f, temp, QUOTABLE_PATH_BUF);
    if (IS_ERR(pathname))
        pathname = kstrdup("<too_long>", gfp);
    else
        pathname = kstrdup_quotable(pathname, gfp);
    kfree(temp);
    return pathname;
}

} // namespace vorel
