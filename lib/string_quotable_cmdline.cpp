// kstrdup_quotable_cmdline: a task's command line as one quotable string, the NULs between its
// arguments turned into blanks.
#include <vorel/mm.h>
#include <vorel/slab.h>
#include <vorel/string_helpers.h>

namespace vorel {

constexpr int QUOTABLE_CMDLINE_BUF = 4096;

char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp)
{
    auto *buffer = static_cast<char *>(kmalloc(QUOTABLE_CMDLINE_BUF, GFP_KERNEL));
    if (!buffer)
        return nullptr;

    int res = get_cmdline(task, buffer, QUOTABLE_CMDLINE_BUF - 1);
    if (res < 0)
        res = 0;
    buffer[res] = '\0';
    // Drop the trailing NULs, then join the arguments with blanks.
    while (--res >= 0 && buffer[res] == '\0')
        ;
    for (int i = 0; i <= res; i++)
        if (buffer[i] == '\0')
            buffer[i] = ' ';

    char *quoted = kstrdup_quotable(buffer, gfp);
    kfree(buffer);
    return quoted;
}

} // namespace vorel
