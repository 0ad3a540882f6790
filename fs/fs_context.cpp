// File-system contexts: allocation for a new mount, a submount or a reconfiguration, copies,
// release with the references they hold, cleaning for reconfiguration, the generic parameters
// (the flag keys every file system honours, "source", options texts), and the message sink that
// writes either to a context's log of eight messages or to the kernel log.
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
#include <vorel/nsproxy.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>

namespace vorel {

// The network namespace of the mounter.  Only the initial namespace exists and it is not
// counted, so holding it takes and drops nothing.
static net *current_net_ns()
{
    // A task without an nsproxy yields a null net_ns, which alloc_fs_context stores unchanged.
    nsproxy *ns = current->nsproxy;
    return ns ? ns->net_ns : nullptr;
}

// Allocates the context zeroed, takes its references, then lets the file system's init_fs_context
// fill it. The purpose decides whose user namespace applies: the caller's for a mount, that of the
// reference's superblock otherwise. So reference may be null only for FS_CONTEXT_FOR_MOUNT.
// Failures come back as ERR_PTR values, not as null.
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
    fc->cred = get_cred(current_cred());
    fc->net_ns = current_net_ns();
    fc->log.prefix = fs_type->name;
    mutex_init(&fc->uapi_mutex);

    switch (purpose) {
    case FS_CONTEXT_FOR_MOUNT:
        fc->user_ns = get_user_ns(fc->cred->user_ns);
        break;
    case FS_CONTEXT_FOR_SUBMOUNT:
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        break;
    case FS_CONTEXT_FOR_RECONFIGURE:
        // The active count and the dentry reference are a pair that put_fs_context gives back
        // through deactivate_super and dput. A submount only reads the namespace of its reference
        // and keeps no hold on the dentry.
        atomic_inc(&reference->d_sb->s_active);
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        fc->root = dget(reference);
        break;
    }

    int ret = fs_type->init_fs_context(fc);
    // need_free is still false here, so put_fs_context drops the references taken above but does
    // not call ops->free for a file system whose init failed.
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

fs_context *fs_context_for_submount(struct fs_type *type, dentry *reference)
{
    return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

// The file system type comes from the dentry's own superblock; sb_flags_mask tells which bits of
// sb_flags the caller means to change.
fs_context *fs_context_for_reconfigure(dentry *dentry, unsigned int sb_flags, unsigned int sb_flags_mask)
{
    return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

// Copies the context byte by byte, then repairs what must not be shared. Counted objects (file
// system type, user namespace, credentials, log) gain a reference, while pointers that a single
// context owns are cleared, so that releasing one context cannot free the other's data. The file
// system's dup then rebuilds its private part from src_fc. The copy starts without a source and
// without a root.
fs_context *vfs_dup_fs_context(fs_context *src_fc)
{
    if (!src_fc->ops->dup)
        return static_cast<fs_context *>(ERR_PTR(-EOPNOTSUPP));
    auto *fc = static_cast<fs_context *>(kmemdup(src_fc, sizeof(fs_context), GFP_KERNEL));
    if (!fc)
        return static_cast<fs_context *>(ERR_PTR(-ENOMEM));
    // The byte copy also took the state of the source's mutex, so the new one has to be
    // initialised afresh.
    mutex_init(&fc->uapi_mutex);
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->source = nullptr;
    fc->root = nullptr;
    get_filesystem(fc->fs_type);
    get_user_ns(fc->user_ns);
    get_cred(fc->cred);
    // Both contexts write to the same log from here on; put_fc_log frees it when the last user
    // goes.
    if (fc->log.log)
        atomic_inc(&fc->log.log->usage);
    int ret = fc->ops->dup(fc, src_fc);
    // need_free was copied too, so put_fs_context may call ops->free with fs_private and s_fs_info
    // as dup left them, possibly null.
    if (ret < 0) {
        put_fs_context(fc);
        return static_cast<fs_context *>(ERR_PTR(ret));
    }
    return fc;
}

static void put_fc_log(fs_context *fc)
{
    fs_context_log *log = fc->log.log;
    if (!log || !atomic_dec_and_test(&log->usage))
        return;
    // Bit i of need_free tells that buffer[i] was allocated. A clear bit means an unused slot or
    // the constant out-of-memory text from logfc, neither of which may go to kfree.
    for (unsigned i = 0; i < ARRAY_SIZE(log->buffer); i++)
        if (log->need_free & (1u << i))
            kfree(log->buffer[i]);
    kfree(log);
}

// Drops what the context holds, including one that was only partly set up, hence the tests for
// null. The file system's free runs before the user namespace and credentials are put, so it can
// still use them.
void put_fs_context(fs_context *fc)
{
    if (fc->root) {
        // The superblock must be read before dput, since the dentry may be gone afterwards.
        super_block *sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    if (fc->user_ns)
        put_user_ns(fc->user_ns);
    if (fc->cred)
        put_cred(fc->cred);
    put_fc_log(fc);
    put_filesystem(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

// Gives up the root early, for a caller that already holds the superblock's lock. fc->root must be
// set, as it is not tested here. Clearing it keeps a later put_fs_context from dropping the same
// references twice.
void fc_drop_locked(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_locked_super(sb);
}

// Strips the context of its file system data and source so that it can serve a later
// reconfiguration. The root, user namespace, credentials, type and log stay. The file system is
// not initialised again here: the phase is left at FS_CONTEXT_AWAITING_RECONF, and
// finish_clean_context does that step when it is needed.
void vfs_clean_context(fs_context *fc)
{
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    // Without this, a put_fs_context before the next successful init would call ops->free a second
    // time.
    fc->need_free = false;
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->sb_flags = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->exclusive = false;
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

// Completes what vfs_clean_context began. In another phase it does nothing and returns 0, so
// callers may call it without checking. After a failed init the phase becomes FS_CONTEXT_FAILED
// and need_free stays false, so the context can still be put.
int finish_clean_context(fs_context *fc)
{
    if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
        return 0;
    int error = fc->fs_type->init_fs_context(fc);
    if (unlikely(error)) {
        fc->phase = FS_CONTEXT_FAILED;
        return error;
    }
    fc->need_free = true;
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return 0;
}

// ---- Generic parameters ------------------------------------------------------------------------

struct sb_flag_key {
    const char *key;
    unsigned int flag;
};

static constexpr sb_flag_key common_set_sb_flag[] = {
    {"dirsync", SBF_DIRSYNC}, {"lazytime", SBF_LAZYTIME}, {"mand", SBF_MANDLOCK},
    {"ro", SBF_RDONLY},       {"sync", SBF_SYNCHRONOUS},
};

static constexpr sb_flag_key common_clear_sb_flag[] = {
    {"async", SBF_SYNCHRONOUS}, {"nolazytime", SBF_LAZYTIME}, {"nomand", SBF_MANDLOCK}, {"rw", SBF_RDONLY},
};

// The flag keys are taken here whatever value they carry.
static int vfs_parse_sb_flag(fs_context *fc, const char *key)
{
    // Setting and clearing both mark the bit in sb_flags_mask, which records that the option was
    // named at all. "ro" gives flag 1 and mask 1, "rw" gives flag 0 and mask 1, and naming neither
    // leaves both alone. With "ro,rw" the last one wins.
    for (const sb_flag_key &p : common_set_sb_flag) {
        if (strcmp(key, p.key) == 0) {
            fc->sb_flags |= p.flag;
            fc->sb_flags_mask |= p.flag;
            return 0;
        }
    }
    for (const sb_flag_key &p : common_clear_sb_flag) {
        if (strcmp(key, p.key) == 0) {
            fc->sb_flags &= ~p.flag;
            fc->sb_flags_mask |= p.flag;
            return 0;
        }
    }
    // -ENOPARAM means "not mine" throughout the parsing chain and lets vfs_parse_fs_param try the
    // next taker.
    return -ENOPARAM;
}

int vfs_parse_fs_param_source(fs_context *fc, fs_parameter *param)
{
    if (strcmp(param->key, "source") != 0)
        return -ENOPARAM;
    if (param->type != fs_value_is_string)
        return invalf(fc, "Non-string source");
    if (fc->source)
        return invalf(fc, "Multiple sources");
    // The string moves to the context, which frees it later. Clearing param->string makes the
    // kfree in vfs_parse_fs_qstr harmless.
    fc->source = param->string;
    param->string = nullptr;
    return 0;
}

// Offers the parameter to the generic flags, then to the file system, then to the "source"
// handler. The first answer other than -ENOPARAM, success or error, ends the search. The file
// system comes before the generic handler, so it can treat "source" in its own way.
int vfs_parse_fs_param(fs_context *fc, fs_parameter *param)
{
    if (!param->key)
        return invalf(fc, "Unnamed parameter\n");
    int ret = vfs_parse_sb_flag(fc, param->key);
    if (ret != -ENOPARAM)
        return ret;
    if (fc->ops->parse_param) {
        ret = fc->ops->parse_param(fc, param);
        if (ret != -ENOPARAM)
            return ret;
    }
    ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;
    return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

// A null value makes a flag parameter, while an empty one makes a string of length 0, so "key" and
// "key=" are told apart. The value is copied with a terminating zero; the copy is freed here
// unless a handler took it and cleared param.string.
int vfs_parse_fs_qstr(fs_context *fc, const char *key, const char *value, size_t len)
{
    fs_parameter param = {};
    param.key = key;
    param.type = fs_value_is_flag;
    if (value) {
        param.string = kmemdup_nul(value, len, GFP_KERNEL);
        if (!param.string)
            return -ENOMEM;
        param.type = fs_value_is_string;
        param.size = len;
    }
    int ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string);
    return ret;
}

int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value)
{
    return vfs_parse_fs_qstr(fc, key, value, value ? strlen(value) : 0);
}

// Cuts the options text apart in place, so data must be writable and is changed afterwards. With
// commas, "a=1,,b,=x,c=d=e" gives a="1", the flag b, and c="d=e": empty pieces and pieces without
// a name are skipped, and only the first '=' splits. Parsing stops at the first error, but options
// already applied stay applied.
int vfs_parse_monolithic_sep(fs_context *fc, void *data, char *(*sep)(char **))
{
    char *options = static_cast<char *>(data), *key;
    int ret = 0;
    if (!options)
        return 0;
    while ((key = sep(&options)) != nullptr) {
        if (!*key)
            continue;
        char *value = strchr(key, '=');
        size_t v_len = 0;
        if (value) {
            if (value == key)
                continue;
            *value++ = 0;
            v_len = strlen(value);
        }
        ret = vfs_parse_fs_qstr(fc, key, value, v_len);
        if (ret < 0)
            break;
    }
    return ret;
}

static char *vfs_parse_comma_sep(char **s) { return strsep(s, ","); }

int generic_parse_monolithic(fs_context *fc, void *data)
{
    return vfs_parse_monolithic_sep(fc, data, vfs_parse_comma_sep);
}

int parse_monolithic_mount_data(fs_context *fc, void *data)
{
    int (*monolithic)(fs_context *, void *) = fc->ops->parse_monolithic;
    if (!monolithic)
        monolithic = generic_parse_monolithic;
    return monolithic(fc, data);
}

// Formats one message and sends it to the kernel log if log is null, or else into the ring. Level
// 'e', 'w' or 'i' selects the severity, anything else counts as a notice; in the ring the letter
// leads the text, as in "e name: Multiple sources".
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
        // head and tail count on without being reduced to slots; masking gives the slot, which
        // needs a power-of-two size. With eight slots, head 8 and tail 0 the ring is full: slot 0
        // is reused, tail becomes 1 and head 9. The u8 cast keeps the difference right when the
        // counters wrap.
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
            // The message is lost but its place is not. The constant text must not be freed, so
            // the slot's need_free bit is cleared.
            log->buffer[index] = const_cast<char *>("OOM: Can't store error string");
            log->need_free &= u8(~(1u << index));
        }
        log->head++;
    }
    va_end(va);
}

} // namespace vorel
