// The proc file system's type, its instances and the root directory: the mount options
// ("gid", "hidepid", "subset", "pidns"), one super block per mount for the mounter's pid
// namespace, a root that merges the fixed entries with the process directories, the start-up
// of /proc and the "proc_mem.force_override" boot option.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/proc_ns.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/fcntl.h>

#include "internal.h"

namespace vorel {

enum proc_param {
    Opt_gid,
    Opt_hidepid,
    Opt_subset,
    Opt_pidns,
};

// hidepid's value is checked by the parser itself, which names its own errors.
static int proc_param_any(p_log *, const fs_param_spec *, fs_parameter *, fs_parse_result *) { return 0; }

static const fs_param_spec proc_fs_parameters[] = {
    {.name = "gid", .type = fs_param_is_u32, .opt = Opt_gid, .flags = 0, .data = nullptr},
    {.name = "hidepid", .type = proc_param_any, .opt = Opt_hidepid, .flags = 0, .data = nullptr},
    {.name = "subset", .type = fs_param_is_string, .opt = Opt_subset, .flags = 0, .data = nullptr},
    {.name = "pidns", .type = fs_param_is_file_or_string, .opt = Opt_pidns, .flags = 0, .data = nullptr},
    {},
};

static bool valid_hidepid(unsigned int value)
{
    return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
           value == HIDEPID_NOT_PTRACEABLE;
}

static int proc_parse_hidepid_param(fs_context *fc, fs_parameter *param)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    if (param->type != fs_value_is_string)
        return invalf(fc, "proc: unexpected type of hidepid value\n");
    unsigned int value;
    if (!kstrtouint(param->string, 0, &value)) {
        if (!valid_hidepid(value))
            return invalf(fc, "proc: unknown value of hidepid - %s\n", param->string);
        ctx->hidepid = value;
        return 0;
    }
    static const constant_table hidepid_keywords[] = {
        {"off", HIDEPID_OFF},
        {"noaccess", HIDEPID_NO_ACCESS},
        {"invisible", HIDEPID_INVISIBLE},
        {"ptraceable", HIDEPID_NOT_PTRACEABLE},
        {},
    };
    int base = lookup_constant(hidepid_keywords, param->string, -1);
    if (base < 0)
        return invalf(fc, "proc: unknown value of hidepid - %s\n", param->string);
    ctx->hidepid = unsigned(base);
    return 0;
}

static int proc_parse_subset_param(fs_context *fc, char *value)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    while (value) {
        char *ptr = strchr(value, ',');
        if (ptr)
            *ptr++ = '\0';
        if (*value) {
            if (!strcmp(value, "pid"))
                ctx->pid_only = 1;
            else
                return invalf(fc, "proc: unsupported subset option - %s\n", value);
        }
        value = ptr;
    }
    return 0;
}

static int proc_parse_pidns_param(fs_context *fc, fs_parameter *param)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE) {
        errorf(fc, "cannot reconfigure pidns for existing procfs");
        return -EBUSY;
    }
    struct file *ns_filp = nullptr;
    int err = -EBADF;
    if (param->type == fs_value_is_string) {
        ns_filp = filp_open(param->string, O_RDONLY, 0);
        if (IS_ERR(ns_filp)) {
            err = int(PTR_ERR(ns_filp));
            ns_filp = nullptr;
        }
    } else if (param->type == fs_value_is_file) {
        ns_filp = param->file;
        param->file = nullptr;
    }
    if (!ns_filp) {
        errorf(fc, "could not get file from pidns argument");
        return err;
    }
    err = 0;
    pid_namespace *target = nullptr;
    namespace_common *ns = proc_ns_file(ns_filp);
    if (!ns) {
        errorf(fc, "pidns argument is not an nsfs file");
        err = -EINVAL;
    } else if (ns->ns_type != NS_TYPE_PID) {
        errorf(fc, "pidns argument is not a pidns file");
        err = -EINVAL;
    } else {
        target = container_of(ns, pid_namespace, ns);
        if (!ns_capable(target->user_ns, CAP_SYS_ADMIN)) {
            errorf(fc, "insufficient permissions to set pidns");
            err = -EPERM;
        } else if (!pidns_is_ancestor(target, task_active_pid_ns(current))) {
            errorf(fc, "cannot set pidns to non-descendant pidns");
            err = -EINVAL;
        } else {
            put_pid_ns(ctx->pid_ns);
            ctx->pid_ns = get_pid_ns(target);
            put_user_ns(fc->user_ns);
            fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
        }
    }
    fput(ns_filp);
    return err;
}

static int proc_parse_param(fs_context *fc, fs_parameter *param)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    fs_parse_result result;
    int opt = fs_parse(fc, proc_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_gid:
        ctx->gid = result.uint_32;
        break;
    case Opt_hidepid:
        if (proc_parse_hidepid_param(fc, param))
            return -EINVAL;
        break;
    case Opt_subset:
        if (proc_parse_subset_param(fc, param->string) < 0)
            return -EINVAL;
        break;
    case Opt_pidns:
        if (int err = proc_parse_pidns_param(fc, param); err < 0)
            return err;
        break;
    default:
        return -EINVAL;
    }
    ctx->mask |= 1u << opt;
    return 0;
}

static void proc_apply_options(proc_sb_info *fs_info, fs_context *fc, user_namespace *user_ns)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    if (ctx->mask & (1u << Opt_gid))
        fs_info->exempt_gid = make_kgid(user_ns, ctx->gid);
    if (ctx->mask & (1u << Opt_hidepid))
        fs_info->hidepid_level = ctx->hidepid;
    if (ctx->mask & (1u << Opt_subset))
        fs_info->pid_only = ctx->pid_only;
    if ((ctx->mask & (1u << Opt_pidns)) && !WARN_ON_ONCE(fc->purpose == FS_CONTEXT_FOR_RECONFIGURE)) {
        put_pid_ns(fs_info->pid_ns);
        fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
    }
}

static int proc_fill_super(super_block *s, fs_context *fc)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    auto *fs_info = static_cast<proc_sb_info *>(kzalloc(sizeof(proc_sb_info), GFP_KERNEL));
    if (!fs_info)
        return -ENOMEM;
    fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
    proc_apply_options(fs_info, fc, current_user_ns());
    s->s_fs_info = fs_info;

    // User space would break if executables or devices appeared on proc.
    s->s_iflags |= SBI_USERNS_VISIBLE | SBI_NOEXEC | SBI_NODEV;
    s->s_flags |= SBF_NODIRATIME | SBF_NOSUID | SBF_NOEXEC;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;
    // Every proc object is rebuilt from memory: nothing is lost by dropping it.
    if (s->s_shrink)
        s->s_shrink->seeks = 0;

    pde_get(&proc_root);
    inode *root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    int ret = proc_setup_self(s);
    if (ret)
        return ret;
    return proc_setup_thread_self(s);
}

static int proc_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    sync_filesystem(sb);
    proc_apply_options(proc_sb_info_of(sb), fc, current_user_ns());
    return 0;
}

static int proc_get_tree(fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

static void proc_fs_context_free(fs_context *fc)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    if (!ctx)
        return;
    put_pid_ns(ctx->pid_ns);
    kfree(ctx);
}

static constexpr fs_context_ops proc_fs_context_ops = {
    .free = proc_fs_context_free,
    .parse_param = proc_parse_param,
    .get_tree = proc_get_tree,
    .reconfigure = proc_reconfigure,
};

static int proc_init_fs_context(fs_context *fc)
{
    auto *ctx = static_cast<proc_mount_options *>(kzalloc(sizeof(proc_mount_options), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
    fc->fs_private = ctx;
    fc->ops = &proc_fs_context_ops;
    return 0;
}

static void proc_kill_sb(super_block *sb)
{
    proc_sb_info *fs_info = proc_sb_info_of(sb);
    kill_anon_super(sb);
    if (fs_info) {
        put_pid_ns(fs_info->pid_ns);
        kfree_rcu(fs_info, &proc_sb_info::rcu);
    }
}

constinit fs_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
    .init_fs_context = proc_init_fs_context,
    .parameters = proc_fs_parameters,
    .kill_sb = proc_kill_sb,
};

// ---- The root directory -------------------------------------------------------------------------

static dentry *proc_root_lookup(inode *dir, dentry *d, unsigned int flags)
{
    dentry *res = proc_pid_lookup(d, flags);
    if (!IS_ERR(res))
        return res;
    return proc_lookup(dir, d, flags);
}

static int proc_root_readdir(struct file *file, dir_context *ctx)
{
    if (ctx->pos < FIRST_PROCESS_ENTRY) {
        int error = proc_readdir(file, ctx);
        if (unlikely(error <= 0))
            return error;
        ctx->pos = FIRST_PROCESS_ENTRY;
    }
    return proc_pid_readdir(file, ctx);
}

static int proc_root_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask,
                             unsigned int)
{
    generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
    stat->nlink = proc_root.nlink + u32(nr_processes());
    return 0;
}

static constinit const file_ops proc_root_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_root_readdir,
};

static constinit const inode_ops proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

constinit proc_dir_entry proc_root = {
    .use_count = ATOMIC_INIT(0),
    .ref_count = REFCOUNT_INIT(1),
    .openers = LIST_HEAD_INIT(proc_root.openers),
    .openers_lock = {},
    .unload_done = nullptr,
    .entry_iops = &proc_root_inode_operations,
    .dir_ops = &proc_root_operations,
    .seq_ops = nullptr,
    .write = nullptr,
    .data = nullptr,
    .private_size = 0,
    .inode_number = 1,
    .nlink = 2,
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .size = 0,
    .parent = &proc_root,
    .children = RB_ROOT,
    .sibling_node = {},
    .name = proc_root.short_name,
    .mode = S_IFDIR | 0555,
    .flags = 0,
    .name_len = 5,
    .short_name = "/proc",
};

// ---- Start-up -------------------------------------------------------------------------------------

void proc_root_init()
{
    proc_init_kmemcache();
    set_proc_pid_nlink();
    proc_self_init();
    proc_thread_self_init();
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_net_init();
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_create_mount_point("fs/nfsd");
    proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
    register_filesystem(&proc_fs_type);
}

constinit int proc_mem_force_override = 1;

static int early_proc_mem_force_override(char *buf)
{
    if (!buf)
        return -EINVAL;
    if (!strcmp(buf, "always"))
        proc_mem_force_override = 0;
    else if (!strcmp(buf, "ptrace"))
        proc_mem_force_override = 1;
    else if (!strcmp(buf, "never"))
        proc_mem_force_override = 2;
    return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

} // namespace vorel
