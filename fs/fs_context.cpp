// File-system contexts: allocation for a new mount, a submount or a reconfiguration, release
// with the references they hold, and the message sink that writes either to a context's log of
// eight messages or to the kernel log.
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs_context.h>
#include <vorel/kasprintf.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>

namespace vorel {

fs_context *alloc_fs_context(struct fs_type *fs_type, dentry *reference, unsigned int sb_flags,
                             unsigned int sb_flags_mask, fs_context_purpose purpose)
{
    auto *fc = static_cast<fs_context *>(kzalloc(sizeof(fs_context), GFP_KERNEL_ACCOUNT));
    if (!fc)
        return static_cast<fs_context *>(ERR_PTR(-ENOMEM));
    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    fc->fs_type = get_filesystem(fs_type);
    fc->cred = current_cred();
    fc->log.prefix = fs_type->name;
    mutex_init(&fc->uapi_mutex);

    switch (purpose) {
    case FS_CONTEXT_FOR_MOUNT:
        fc->user_ns = fc->cred->user_ns;
        break;
    case FS_CONTEXT_FOR_SUBMOUNT:
        fc->user_ns = reference->d_sb->s_user_ns;
        break;
    case FS_CONTEXT_FOR_RECONFIGURE:
        atomic_inc(&reference->d_sb->s_active);
        fc->user_ns = reference->d_sb->s_user_ns;
        fc->root = dget(reference);
        break;
    }

    int ret = fs_type->init_fs_context(fc);
    if (ret < 0) {
        put_fs_context(fc);
        return static_cast<fs_context *>(ERR_PTR(ret));
    }
    fc->need_free = true;
    return fc;
}

fs_context *fs_context_for_mount(struct fs_type *fs_type, unsigned int sb_flags)
{
    return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

static void put_fc_log(fs_context *fc)
{
    fs_context_log *log = fc->log.log;
    if (!log || !atomic_dec_and_test(&log->usage))
        return;
    for (unsigned i = 0; i < ARRAY_SIZE(log->buffer); i++)
        if (log->need_free & (1u << i))
            kfree(log->buffer[i]);
    kfree(log);
}

void put_fs_context(fs_context *fc)
{
    if (fc->root) {
        super_block *sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    put_fc_log(fc);
    put_filesystem(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

void logfc(fs_context_log *log, const char *prefix, char level, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    va_format vaf = {fmt, &va};
    const char *sep = prefix ? ": " : "";
    if (!prefix)
        prefix = "";
    if (!log) {
        switch (level) {
        case 'e':
            printk(KERN_ERR "%s%s%pV\n", prefix, sep, &vaf);
            break;
        case 'w':
            printk(KERN_WARNING "%s%s%pV\n", prefix, sep, &vaf);
            break;
        case 'i':
            printk(KERN_INFO "%s%s%pV\n", prefix, sep, &vaf);
            break;
        default:
            printk(KERN_NOTICE "%s%s%pV\n", prefix, sep, &vaf);
            break;
        }
    } else {
        constexpr unsigned logsize = ARRAY_SIZE(log->buffer);
        char *q = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix, sep, &vaf);
        unsigned index = log->head & (logsize - 1);
        if (u8(log->head - log->tail) == logsize) {
            // The ring is full: the oldest message, in the slot the new one takes, goes.
            if (log->need_free & (1u << index))
                kfree(log->buffer[index]);
            log->tail++;
        }
        if (q) {
            log->buffer[index] = q;
            log->need_free |= u8(1u << index);
        } else {
            log->buffer[index] = const_cast<char *>("OOM: Can't store error string");
            log->need_free &= u8(~(1u << index));
        }
        log->head++;
    }
    va_end(va);
}

} // namespace vorel
