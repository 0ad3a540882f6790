// The process part of the /proc root: names of process directories, and the root's lookup and
// listing of what lies at and above position 256 ("self", "thread-self", the processes).
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/pid_namespace.h>

#include "internal.h"

namespace vorel {

unsigned name_to_int(const char *name, unsigned len)
{
    if (len == 0 || (len > 1 && *name == '0'))
        return ~0u;
    unsigned n = 0;
    for (; len; len--) {
        unsigned c = unsigned(*name++) - '0';
        if (c > 9)
            return ~0u;
        if (n > 429496727)
            return ~0u;
        n = n * 10 + c;
    }
    return n;
}

// Root positions: 256 "self", 257 "thread-self", 258 + n the process n; the end past them.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr unsigned DT_LNK_TYPE = 10;

// Process directories are not made in this kernel: no name of the root is a process.
dentry *proc_pid_lookup(dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }

// The two links, then no process: the listing ends.
int proc_pid_readdir(struct file *file, dir_context *ctx)
{
    loff_t pos = ctx->pos;
    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    if (pos == TGID_OFFSET - 2) {
        if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK_TYPE))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    if (pos == TGID_OFFSET - 1) {
        if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK_TYPE))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

} // namespace vorel
