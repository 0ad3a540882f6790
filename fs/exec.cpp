// Program execution: the list of binary formats, the execution record (the executable opened
// with writers denied, the argument and environment strings copied onto the stack of a new
// address space, the credentials prepared), the format search, and the commit a loader runs
// once it has accepted the file: from begin_new_exec on the old program is gone, so every
// later failure kills the process instead of returning.
#include <asm/cacheflush.h>
#include <asm/layout.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <vorel/binfmts.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cgroup.h>
#include <vorel/coredump.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/init.h>
#include <vorel/io_uring.h>
#include <vorel/kasprintf.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmzone.h>
#include <vorel/module.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/posix-timers.h>
#include <vorel/printk.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/rseq.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/syscalls.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/taskstats.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/exit.h>

namespace vorel {

// fs.suid_dumpable: the dump mode of processes whose credentials changed to privileged ones.
constinit int suid_dumpable = SUID_DUMP_DISABLE;

const ctl_table fs_exec_sysctls[] = {
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_coredump, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
};
const unsigned fs_exec_sysctls_size = ARRAY_SIZE(fs_exec_sysctls);

static int init_fs_exec_sysctls()
{
    register_sysctl_init("fs", fs_exec_sysctls);
    return 0;
}
fs_initcall(init_fs_exec_sysctls);

// ---- the format list ---------------------------------------------------------------------------

static constinit list_head formats = LIST_HEAD_INIT(formats);
static DEFINE_RWLOCK(binfmt_lock);

void __register_binfmt(binfmt *fmt, int insert)
{
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->lh);
    write_unlock(&binfmt_lock);
}

// ---- the executable ----------------------------------------------------------------------------

struct file *do_open_execat(int fd, filename *name, int flags)
{
    if (flags & ~(ATF_SYMLINK_NOFOLLOW | ATF_EMPTY_PATH | AT_EXECVE_CHECK))
        return ERR_PTR<struct file>(-EINVAL);
    open_flags op = {.open_flag = O_LARGE_FILE | O_EXEC_OPEN,
                     .mode = 0,
                     .acc_mode = PERM_EXEC,
                     .intent = int(LK_OPEN),
                     .lookup_flags = (flags & ATF_SYMLINK_NOFOLLOW) ? 0 : int(LK_FOLLOW)};
    if (flags & ATF_EMPTY_PATH)
        op.lookup_flags |= int(LK_EMPTY);
    struct file *f = do_file_open(fd, name, &op);
    if (IS_ERR(f))
        return f;
    // The open already refuses what is not a regular file and no-exec mounts.
    if (WARN_ON_ONCE(!S_ISREG(f->f_inode->i_mode)) || path_noexec(&f->f_path)) {
        fput(f);
        return ERR_PTR<struct file>(-EACCES);
    }
    if (int err = exe_file_deny_write_access(f)) {
        fput(f);
        return ERR_PTR<struct file>(err);
    }
    return f;
}

void do_close_execat(struct file *file)
{
    if (!file)
        return;
    exe_file_allow_write_access(file);
    fput(file);
}

struct file *open_exec(const char *name)
{
    filename *fname = getname_kernel(name);
    if (IS_ERR(fname))
        return ERR_CAST<struct file>(fname);
    struct file *f = do_open_execat(AT_FDCWD, fname, 0);
    putname(fname);
    return f;
}

// ---- the new stack -----------------------------------------------------------------------------

// Charges the stack area's pages to the new address space's anonymous count.
static void acct_arg_size(binprm *bprm, unsigned long pages)
{
    mm_struct *mm = bprm->new_mm;
    long diff = long(pages - bprm->stack_pages);
    if (!mm || !diff)
        return;
    bprm->stack_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

page *get_arg_page(binprm *bprm, unsigned long pos, int write)
{
    mm_struct *mm = bprm->new_mm;
    unsigned gup_flags = GUP_FORCE | (write ? GUP_WRITE : 0);
    if (!mmap_read_lock_maybe_expand(mm, bprm->stack_vma, pos, write))
        return nullptr;
    page *pg = nullptr;
    int locked = 1;
    long ret = get_user_pages_remote(mm, pos, 1, gup_flags, &pg, &locked);
    if (locked)
        mmap_read_unlock(mm);
    if (ret <= 0)
        return nullptr;
    if (write)
        acct_arg_size(bprm, vma_pages(bprm->stack_vma));
    return pg;
}

static void put_arg_page(page *pg) { put_page(pg); }

static void flush_arg_page(binprm *bprm, unsigned long pos, page *pg)
{
    (void)bprm;
    (void)pos;
    flush_dcache_page(pg);
}

// The first stack area of the new address space: one page below the top of user space.
static int bprm_mm_init(binprm *bprm)
{
    mm_struct *mm = bprm->new_mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    task_struct *leader = current->group_leader;
    task_lock(leader);
    bprm->stack_limit = leader->signal->rlim[RLIMIT_STACK];
    task_unlock(leader);
    int err = create_init_stack_vma(mm, &bprm->stack_vma, &bprm->pos);
    if (err) {
        bprm->new_mm = nullptr;
        mmput(mm);
        return err;
    }
    return 0;
}

// ---- the record --------------------------------------------------------------------------------

binprm *alloc_bprm(int fd, filename *name, int flags)
{
    struct file *f = do_open_execat(fd, name, flags);
    if (IS_ERR(f))
        return ERR_CAST<binprm>(f);
    auto *bprm = static_cast<binprm *>(kzalloc(sizeof(binprm), GFP_KERNEL));
    if (!bprm) {
        do_close_execat(f);
        return ERR_PTR<binprm>(-ENOMEM);
    }
    bprm->file = f;
    int retval = -ENOMEM;
    if (fd == AT_FDCWD || name->name[0] == '/') {
        bprm->prog_name = name->name;
    } else {
        if (name->name[0] == '\0') {
            bprm->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
            bprm->name_from_dentry = 1;
        } else {
            bprm->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name);
        }
        if (!bprm->fd_path)
            goto out_free;
        // The /dev/fd name will not exist after exec: a script cannot be opened through it.
        rcu_read_lock();
        if (get_close_on_exec(unsigned(fd)))
            bprm->name_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
        rcu_read_unlock();
        bprm->prog_name = bprm->fd_path;
    }
    bprm->interp_name = bprm->prog_name;
    bprm->check_only = (flags & AT_EXECVE_CHECK) != 0;
    retval = bprm_mm_init(bprm);
    if (!retval)
        return bprm;
out_free:
    free_bprm(bprm);
    return ERR_PTR<binprm>(retval);
}

void free_bprm(binprm *bprm)
{
    if (bprm->new_mm) {
        acct_arg_size(bprm, 0);
        mmput(bprm->new_mm);
    }
    if (bprm->new_cred) {
        // Failed before the commit: the locks of bprm_execve go, and the credentials.
        spin_lock(&current->fs->seq.lock);
        current->fs->in_exec = 0;
        spin_unlock(&current->fs->seq.lock);
        mutex_unlock(&current->signal->exec_creds_mutex);
        abort_creds(bprm->new_cred);
    }
    do_close_execat(bprm->file);
    if (bprm->executable)
        fput(bprm->executable);
    if (bprm->interp_name != bprm->prog_name && bprm->interp_name != bprm->fd_path)
        kfree(const_cast<char *>(bprm->interp_name));
    kfree(bprm->fd_path);
    kfree(bprm);
}

int bprm_change_interp(const char *interp, binprm *bprm)
{
    char *copy = kstrdup(interp, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    if (bprm->interp_name != bprm->prog_name && bprm->interp_name != bprm->fd_path)
        kfree(const_cast<char *>(bprm->interp_name));
    bprm->interp_name = copy;
    return 0;
}

int bprm_stack_limits(binprm *bprm)
{
    // A quarter of the stack limit, at most 6 MiB and at least 128 KiB, holds the pointers and
    // the strings.
    unsigned long limit = min(static_cast<unsigned long>(bprm->stack_limit.rlim_cur / 4), 0x600000ul);
    limit = max(limit, 0x20000ul);
    if (bprm->argc < 0 || bprm->envc < 0)
        return -E2BIG;
    // At least one argument pointer: an empty argv gets an empty argument 0.
    unsigned long ptr_size;
    if (__builtin_add_overflow(unsigned(max(bprm->argc, 1)), unsigned(bprm->envc), &ptr_size) ||
        __builtin_mul_overflow(ptr_size, sizeof(void *), &ptr_size))
        return -E2BIG;
    if (limit <= ptr_size)
        return -E2BIG;
    limit -= ptr_size;
    if (limit > bprm->pos)
        return -E2BIG;
    bprm->stack_floor = bprm->pos - limit;
    return 0;
}

// The user pointer array's entry nr, or an error pointer.
static const char *get_user_arg_ptr(const char *const *argv, int nr)
{
    unsigned long addr = reinterpret_cast<unsigned long>(argv + nr);
    if (addr < reinterpret_cast<unsigned long>(argv) || addr > user_addr_limit - sizeof(u32))
        return ERR_PTR<const char>(-EFAULT);
    u32 p;
    if (copy_from_user(&p, reinterpret_cast<const void *>(addr), sizeof(p)))
        return ERR_PTR<const char>(-EFAULT);
    if (IS_ERR_VALUE(static_cast<unsigned long>(p)))
        return ERR_PTR<const char>(-EFAULT);
    return reinterpret_cast<const char *>(static_cast<unsigned long>(p));
}

// The number of strings of a user array, or a negative error.
static int count(const char *const *argv)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        const char *p = get_user_arg_ptr(argv, i);
        if (!p)
            break;
        if (IS_ERR(p))
            return -EFAULT;
        if (i >= 0x7fffffff)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

static int count_strings_kernel(const char *const *argv)
{
    int i;
    if (!argv)
        return 0;
    for (i = 0; argv[i]; ++i) {
        if (i >= 0x7fffffff)
            return -E2BIG;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

// Pushes len bytes of str (the NUL included) below bprm->pos, page by page from the end;
// from_user says where str lies.
static int copy_one_string(binprm *bprm, const char *str, unsigned long len, bool from_user)
{
    if (len > MAX_ARG_STRLEN)
        return -E2BIG;
    if (bprm->pos < bprm->stack_floor + len)
        return -E2BIG;
    unsigned long pos = bprm->pos;
    bprm->pos -= len;
    str += len;
    page *kmapped_page = nullptr;
    unsigned long kpos = 0;
    char *kaddr = nullptr;
    int ret = 0;
    while (len > 0) {
        if (fatal_signal_pending(current)) {
            ret = -ERESTARTNOHAND;
            break;
        }
        cond_resched();
        // The part of the string in the page below pos (a whole page at a page boundary).
        unsigned long offset = pos % PAGE_SIZE;
        if (offset == 0)
            offset = PAGE_SIZE;
        unsigned long bytes_to_copy = min(offset, len);
        offset -= bytes_to_copy;
        pos -= bytes_to_copy;
        str -= bytes_to_copy;
        len -= bytes_to_copy;
        if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
            page *pg = get_arg_page(bprm, pos, 1);
            if (!pg) {
                ret = -E2BIG;
                break;
            }
            if (kmapped_page) {
                flush_dcache_page(kmapped_page);
                put_arg_page(kmapped_page);
            }
            kmapped_page = pg;
            kaddr = static_cast<char *>(page_address(kmapped_page));
            kpos = pos & PAGE_MASK;
            flush_arg_page(bprm, kpos, kmapped_page);
        }
        if (from_user) {
            if (copy_from_user(kaddr + offset, str, bytes_to_copy)) {
                ret = -EFAULT;
                break;
            }
        } else {
            memcpy(kaddr + offset, str, bytes_to_copy);
        }
    }
    if (kmapped_page) {
        flush_dcache_page(kmapped_page);
        put_arg_page(kmapped_page);
    }
    return ret;
}

// The strings of a user array, from the last to the first so that they end up in order.
static int copy_strings(int argc, const char *const *argv, binprm *bprm)
{
    while (argc-- > 0) {
        const char *str = get_user_arg_ptr(argv, argc);
        if (IS_ERR(str))
            return -EFAULT;
        long len = strnlen_user(str, long(MAX_ARG_STRLEN));
        if (!len)
            return -EFAULT;
        if (static_cast<unsigned long>(len) > MAX_ARG_STRLEN)
            return -E2BIG;
        if (int ret = copy_one_string(bprm, str, static_cast<unsigned long>(len), true))
            return ret;
    }
    return 0;
}

int copy_string_kernel(const char *arg, binprm *bprm)
{
    unsigned long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
    return copy_one_string(bprm, arg, len, false);
}

int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm)
{
    while (argc-- > 0) {
        if (int ret = copy_string_kernel(argv[argc], bprm))
            return ret;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return 0;
}

int remove_arg_zero(binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    for (;;) {
        unsigned long offset = bprm->pos & ~PAGE_MASK;
        page *pg = get_arg_page(bprm, bprm->pos, 0);
        if (!pg)
            return -EFAULT;
        const char *kaddr = static_cast<const char *>(page_address(pg));
        bool found = false;
        for (; offset < PAGE_SIZE; offset++, bprm->pos++) {
            if (kaddr[offset] == '\0') {
                found = true;
                break;
            }
        }
        put_arg_page(pg);
        if (found)
            break;
    }
    bprm->pos++; // the NUL
    bprm->argc--;
    return 0;
}

// ---- the commit --------------------------------------------------------------------------------

// Makes the caller the only thread of its group (the leader, when it was not): 0 or -EAGAIN.
static int de_thread(task_struct *tsk)
{
    signal_cache *sig = tsk->signal;
    sighand_cache *sighand = tsk->sighand;
    spinlock_t *lock = &sighand->siglock;
    if (thread_group_empty(tsk))
        goto no_thread_group;
    spin_lock_irq(lock);
    if (signal_group_exit(sig)) {
        // Another exec or a group exit got there first.
        spin_unlock_irq(lock);
        return -EAGAIN;
    }
    sig->group_exec_task = tsk;
    sig->notify_count = zap_other_threads(tsk);
    // The old leader is not released by its exit: it is waited for below.
    if (!thread_group_leader(tsk))
        sig->notify_count--;
    while (sig->notify_count) {
        __set_current_state(TASK_KILLABLE);
        spin_unlock_irq(lock);
        schedule();
        if (__fatal_signal_pending(tsk))
            goto killed;
        spin_lock_irq(lock);
    }
    spin_unlock_irq(lock);

    if (!thread_group_leader(tsk)) {
        task_struct *leader = tsk->group_leader;
        for (;;) {
            cgroup_threadgroup_change_begin(tsk);
            write_lock_irq(&tasklist_lock);
            // exit_notify wakes us when the leader becomes a zombie.
            sig->notify_count = -1;
            if (likely(leader->exit_state))
                break;
            __set_current_state(TASK_KILLABLE);
            write_unlock_irq(&tasklist_lock);
            cgroup_threadgroup_change_end(tsk);
            schedule();
            if (__fatal_signal_pending(tsk))
                goto killed;
        }
        // Take the leader's place: its start times, pid numbers, group and session links and
        // places in the task and sibling lists.
        tsk->start_time = leader->start_time;
        tsk->start_boottime = leader->start_boottime;
        exchange_tids(tsk, leader);
        transfer_pid(leader, tsk, PIDKIND_TGID);
        transfer_pid(leader, tsk, PIDKIND_PGID);
        transfer_pid(leader, tsk, PIDKIND_SID);
        list_replace_rcu(&leader->tasks, &tsk->tasks);
        list_replace_init(&leader->sibling, &tsk->sibling);
        tsk->group_leader = tsk;
        leader->group_leader = tsk;
        tsk->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        BUG_ON(leader->exit_state != EXIT_ZOMBIE);
        leader->exit_state = EXIT_DEAD;
        // A tracer may be waiting for the zombie, which is gone now.
        if (unlikely(leader->ptrace))
            __wake_up_parent(leader, leader->parent);
        write_unlock_irq(&tasklist_lock);
        cgroup_threadgroup_change_end(tsk);
        release_task(leader);
    }
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
no_thread_group:
    tsk->exit_signal = SIGCHLD;
    BUG_ON(!thread_group_leader(tsk));
    return 0;

killed:
    read_lock(&tasklist_lock);
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    read_unlock(&tasklist_lock);
    return -EAGAIN;
}

// Installs the new address space: the old one's task state released, the processor switched.
static int exec_mmap(mm_struct *mm)
{
    task_struct *tsk = current;
    mm_struct *old_mm = current->mm;
    exec_mm_release(tsk, old_mm);
    if (int ret = down_write_killable(&tsk->signal->exec_update_lock))
        return ret;
    if (old_mm) {
        if (int ret = mmap_read_lock_killable(old_mm)) {
            up_write(&tsk->signal->exec_update_lock);
            return ret;
        }
    }
    // The old address space's use is charged to the memory integrals before it goes.
    acct_update_integrals(tsk);
    task_lock(tsk);
    mm_struct *active_mm = tsk->active_mm;
    tsk->active_mm = mm;
    tsk->mm = mm;
    local_irq_disable();
    switch_mm_irqs_off(active_mm, mm, tsk);
    local_irq_enable();
    task_unlock(tsk);
    if (old_mm) {
        mmap_read_unlock(old_mm);
        unsigned long rss = get_mm_rss(old_mm);
        if (old_mm->hiwater_rss > rss)
            rss = old_mm->hiwater_rss;
        if (tsk->signal->maxrss < rss)
            tsk->signal->maxrss = rss;
        mmput(old_mm);
        return 0;
    }
    // A task without an address space borrowed the active one.
    mmdrop_lazy_tlb(active_mm);
    return 0;
}

// A private copy of the signal-handler table when it is shared: 0 or -ENOMEM.
static int unshare_sighand(task_struct *me)
{
    sighand_cache *oldsighand = me->sighand;
    if (refcount_read(&oldsighand->count) == 1)
        return 0;
    auto *newsighand = static_cast<sighand_cache *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!newsighand)
        return -ENOMEM;
    refcount_set(&newsighand->count, 1);
    init_waitqueue_head(&newsighand->signalfd_wqh);
    spin_lock_init(&newsighand->siglock);
    write_lock_irq(&tasklist_lock);
    spin_lock(&oldsighand->siglock);
    memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
    rcu_assign_pointer(me->sighand, newsighand);
    spin_unlock(&oldsighand->siglock);
    write_unlock_irq(&tasklist_lock);
    __cleanup_sighand(oldsighand);
    return 0;
}

// Credentials from a set-id file: the owner as effective user, the group as effective group.
static void bprm_fill_uid(binprm *bprm, struct file *file)
{
    inode *ino = file->f_inode;
    mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
    if (!mnt_may_suid(file->f_path.mnt))
        return;
    if (test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags))
        return;
    umode_t mode = READ_ONCE(ino->i_mode);
    if (!(mode & (S_ISUID | S_ISGID)))
        return;
    // Re-read under the inode's lock: a change of mode, owner or group may be under way.
    inode_lock(ino);
    mode = ino->i_mode;
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, ino);
    vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, ino);
    int err = inode_permission(idmap, ino, PERM_EXEC);
    inode_unlock(ino);
    if (err)
        return;
    user_namespace *ns = bprm->new_cred->user_ns;
    if (!vfsuid_valid(vfsuid) || !kuid_has_mapping(ns, vfsuid.val) || !vfsgid_valid(vfsgid) ||
        !kgid_has_mapping(ns, vfsgid.val))
        return;
    if (mode & S_ISUID) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
        bprm->new_cred->euid = vfsuid.val;
    }
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
        bprm->new_cred->egid = vfsgid.val;
    }
}

static int bprm_creds_from_file(binprm *bprm)
{
    struct file *file = bprm->creds_from_executable ? bprm->executable : bprm->file;
    bprm_fill_uid(bprm, file);
    return cap_bprm_creds_from_file(bprm, file);
}

void would_dump(binprm *bprm, struct file *file)
{
    inode *ino = file->f_inode;
    mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
    if (inode_permission(idmap, ino, PERM_READ) < 0) {
        bprm->name_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
        // The first namespace from the address space's up that is privileged over the file.
        user_namespace *old = bprm->new_mm->user_ns, *user_ns = old;
        while (user_ns != &init_user_ns && !privileged_wrt_inode_uidgid(user_ns, idmap, ino))
            user_ns = user_ns->parent;
        if (old != user_ns) {
            bprm->new_mm->user_ns = get_user_ns(user_ns);
            put_user_ns(old);
        }
    }
}

int begin_new_exec(binprm *bprm)
{
    task_struct *me = current;
    int retval = bprm_creds_from_file(bprm);
    if (retval)
        return retval;
    // From here on the old program cannot be returned to.
    bprm->committed = 1;

    retval = de_thread(me);
    if (retval)
        goto out;
    spin_lock(&me->fs->seq.lock);
    me->fs->in_exec = 0;
    spin_unlock(&me->fs->seq.lock);
    // Requests of the old program end before its files are unshared.
    io_uring_task_cancel();
    retval = unshare_files();
    if (retval)
        goto out;
    retval = set_mm_exe_file(bprm->new_mm, bprm->file);
    if (retval)
        goto out;
    would_dump(bprm, bprm->file);
    if (bprm->pass_execfd)
        would_dump(bprm, bprm->executable);

    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm->new_mm);
    if (retval)
        goto out;
    bprm->new_mm = nullptr;

    retval = exec_task_namespaces();
    if (retval)
        goto out_unlock;
    exit_itimers(me);
    flush_itimer_signals();

    retval = unshare_sighand(me);
    if (retval)
        goto out_unlock;

    me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
    flush_thread();
    me->personality &= ~u32(bprm->personality_clear);
    // Before the dump mode changes: a descriptor closed here may be read through /proc.
    if (me->files)
        do_close_on_exec(me->files);

    if (bprm->secure_exec) {
        me->pdeath_signal = 0;
        if (bprm->stack_limit.rlim_cur > 8 * 1024 * 1024)
            bprm->stack_limit.rlim_cur = 8 * 1024 * 1024;
    }
    me->sas_ss_sp = 0;
    me->sas_ss_size = 0;
    me->sas_ss_flags = 0;

    // Dumps of a privileged or unreadable program follow fs.suid_dumpable.
    if ((bprm->name_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || bprm->new_cred->uid != bprm->new_cred->euid ||
        bprm->new_cred->gid != bprm->new_cred->egid)
        set_dumpable(me->mm, suid_dumpable);
    else
        set_dumpable(me->mm, SUID_DUMP_USER);

    {
        char comm[TASK_COMM_LEN];
        if (bprm->name_from_dentry) {
            rcu_read_lock();
            const hashed_name *n = &bprm->file->f_path.dentry->d_name;
            size_t len = min(static_cast<size_t>(READ_ONCE(n->len)), static_cast<size_t>(TASK_COMM_LEN - 1));
            memcpy(comm, n->name, len);
            comm[len] = '\0';
            rcu_read_unlock();
        } else {
            const char *base = strrchr(bprm->prog_name, '/');
            strscpy(comm, base ? base + 1 : bprm->prog_name, TASK_COMM_LEN);
        }
        __set_task_comm(me, comm, true);
    }

    WRITE_ONCE(me->self_exec_id, me->self_exec_id + 1);
    flush_signal_handlers(me, 0);

    retval = set_cred_ucounts(bprm->new_cred);
    if (retval < 0)
        goto out_unlock;
    commit_creds(bprm->new_cred);
    bprm->new_cred = nullptr;

    if (bprm->pass_execfd) {
        retval = get_unused_fd_flags(0);
        if (retval < 0)
            goto out_unlock;
        fd_install(unsigned(retval), bprm->executable);
        bprm->executable = nullptr;
        bprm->exec_fd = retval;
    }
    return 0;

out_unlock:
    up_write(&me->signal->exec_update_lock);
    if (!bprm->new_cred)
        mutex_unlock(&me->signal->exec_creds_mutex);
out:
    return retval;
}

void setup_new_exec(binprm *bprm)
{
    task_struct *me = current;
    arch_pick_mmap_layout(me->mm, &bprm->stack_limit);
    arch_setup_new_exec();
    me->mm->task_size = user_addr_limit;
    up_write(&me->signal->exec_update_lock);
    mutex_unlock(&me->signal->exec_creds_mutex);
}

int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack)
{
    mm_struct *mm = current->mm;
    vm_area_struct *vma = bprm->stack_vma;
    stack_top = arch_align_stack(stack_top);
    stack_top = PAGE_ALIGN(stack_top);
    if (unlikely(stack_top < mmap_min_addr) || unlikely(vma->end - vma->start >= stack_top - mmap_min_addr))
        return -ENOMEM;
    unsigned long stack_shift = vma->end - stack_top;
    bprm->pos -= stack_shift;
    mm->arg_start = bprm->pos;
    bprm->name_addr -= stack_shift;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = 0;
    {
        unsigned long vm_flags = vm_data_default_flags(current->personality) | VM_GROWSDOWN | VM_ACCOUNT;
        if (executable_stack == EXSTACK_ENABLE_X)
            vm_flags |= VM_EXEC;
        else if (executable_stack == EXSTACK_DISABLE_X)
            vm_flags &= ~VM_EXEC;
        vm_flags |= mm->def_flags;
        vm_flags |= VM_RAND_READ | VM_SEQ_READ;
        VMA_ITERATOR(vmi, mm, vma->start);
        vm_area_struct *prev = nullptr;
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm);
        ret = mprotect_fixup(&vmi, &tlb, vma, &prev, vma->start, vma->end, vm_flags);
        tlb_finish_mmu(&tlb);
        if (ret)
            goto out_unlock;
        BUG_ON(prev != vma);
        if (unlikely(vm_flags & VM_EXEC))
            pr_warn_once("process '%pD4' started with executable stack\n", bprm->file);
        if (stack_shift) {
            ret = relocate_vma_down(vma, stack_shift);
            if (ret)
                goto out_unlock;
        }
        vma->flags &= ~(VM_RAND_READ | VM_SEQ_READ);
        mm->start_stack = bprm->pos;
        // Room for 128 KiB more below the strings, within the stack limit.
        unsigned long stack_expand = 131072;
        unsigned long stack_size = vma->end - vma->start;
        unsigned long rlim_stack = bprm->stack_limit.rlim_cur & PAGE_MASK;
        unsigned long stack_base;
        if (stack_size + stack_expand > rlim_stack)
            stack_base = vma->end - rlim_stack;
        else
            stack_base = vma->start - stack_expand;
        if (expand_stack_locked(vma, stack_base))
            ret = -EFAULT;
    }
out_unlock:
    mmap_write_unlock(mm);
    return ret;
}

void finalize_exec(binprm *bprm)
{
    task_struct *leader = current->group_leader;
    task_lock(leader);
    leader->signal->rlim[RLIMIT_STACK] = bprm->stack_limit;
    task_unlock(leader);
}

void set_binfmt(binfmt *new_fmt)
{
    mm_struct *mm = current->mm;
    if (mm->binfmt)
        module_put(mm->binfmt->owner);
    mm->binfmt = new_fmt;
    if (new_fmt)
        __module_get(new_fmt->owner);
}

void set_dumpable(mm_struct *mm, int value)
{
    if (WARN_ON(unsigned(value) > SUID_DUMP_ROOT))
        return;
    unsigned long old = READ_ONCE(mm->flags), n;
    do {
        n = (old & ~MMF_DUMPABLE_MASK) | unsigned(value);
    } while (!try_cmpxchg(&mm->flags, &old, n));
}

int get_dumpable(const mm_struct *mm) { return int(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK); }

// ---- the execution -----------------------------------------------------------------------------

// Whether the fs context is shared beyond the caller's own threads; else it is marked as in
// exec, which refuses a clone that would share it.
static void check_unsafe_exec(binprm *bprm)
{
    task_struct *p = current;
    if (p->ptrace)
        bprm->unsafe_bits |= LSM_UNSAFE_PTRACE;
    if (test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags))
        bprm->unsafe_bits |= LSM_UNSAFE_NO_NEW_PRIVS;
    int n_fs = 1;
    spin_lock(&p->fs->seq.lock);
    rcu_read_lock();
    for (task_struct *t = next_thread(p); t != p; t = next_thread(t))
        if (t->fs == p->fs)
            n_fs++;
    rcu_read_unlock();
    if (p->fs->users > n_fs)
        bprm->unsafe_bits |= LSM_UNSAFE_SHARE;
    else
        p->fs->in_exec = 1;
    spin_unlock(&p->fs->seq.lock);
}

static int search_binary_handler(binprm *bprm)
{
    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    loff_t pos = 0;
    ssize_t n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
    if (n < 0)
        return int(n);
    int retval = -ENOEXEC;
    read_lock(&binfmt_lock);
    for (binfmt *fmt : list_entries(&formats, &binfmt::lh)) {
        if (!try_module_get(fmt->owner))
            continue;
        read_unlock(&binfmt_lock);
        retval = fmt->load_binary(bprm);
        read_lock(&binfmt_lock);
        module_put(fmt->owner);
        if (bprm->committed || retval != -ENOEXEC) {
            read_unlock(&binfmt_lock);
            return retval;
        }
    }
    read_unlock(&binfmt_lock);
    return retval;
}

static int exec_binprm(binprm *bprm)
{
    // The pid as the parent's namespace sees it, for the trace event.
    rcu_read_lock();
    int old_vpid = __task_pid_nr_ns(current, PIDKIND_PID, task_active_pid_ns(current->parent));
    rcu_read_unlock();
    for (int depth = 0;; depth++) {
        if (depth >= MAX_EXEC_ROUNDS)
            return -ELOOP;
        int ret = search_binary_handler(bprm);
        if (ret < 0)
            return ret;
        if (!bprm->interpreter_file)
            break;
        struct file *exec = bprm->file;
        bprm->file = bprm->interpreter_file;
        bprm->interpreter_file = nullptr;
        exe_file_allow_write_access(exec);
        if (unlikely(bprm->pass_execfd)) {
            if (bprm->executable) {
                fput(exec);
                return -ENOEXEC;
            }
            bprm->executable = exec;
        } else {
            fput(exec);
        }
    }
    // A tracer that asked for the event gets it; a plain traced task stops at a SIGTRAP.
    if (ptrace_event_enabled(current, PTRACE_EVENT_EXEC))
        ptrace_event(PTRACE_EVENT_EXEC, static_cast<unsigned long>(old_vpid));
    else if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
        send_sig(SIGTRAP, current, 0);
    return 0;
}

int bprm_execve(binprm *bprm)
{
    if (mutex_lock_interruptible(&current->signal->exec_creds_mutex))
        return -ERESTARTNOINTR;
    bprm->new_cred = prepare_exec_creds();
    if (!bprm->new_cred) {
        mutex_unlock(&current->signal->exec_creds_mutex);
        return -ENOMEM;
    }
    check_unsafe_exec(bprm);
    current->in_execve = 1;
    sched_exec();

    int retval = 0;
    if (bprm->check_only)
        goto out;
    retval = exec_binprm(bprm);
    if (retval < 0)
        goto out;
    rseq_execve(current);
    current->in_execve = 0;
    return retval;

out:
    // After the commit the old program is gone: a failure can only end the process.
    if (bprm->committed && !fatal_signal_pending(current))
        force_fatal_sig(SIGSEGV);
    current->in_execve = 0;
    return retval;
}

// The strings of an execution below the first position, after its stack share is set: the
// file name (whose address becomes AT_EXECFN), the environment, then the arguments, from
// user arrays or, for kernel_execve, kernel ones.
static int bprm_copy_strings(binprm *bprm, const char *const *argv, const char *const *envp, bool kernel)
{
    int retval = bprm_stack_limits(bprm);
    if (retval < 0)
        return retval;
    retval = copy_string_kernel(bprm->prog_name, bprm);
    if (retval < 0)
        return retval;
    bprm->name_addr = bprm->pos;
    retval = kernel ? copy_strings_kernel(bprm->envc, envp, bprm) : copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
        return retval;
    return kernel ? copy_strings_kernel(bprm->argc, argv, bprm) : copy_strings(bprm->argc, argv, bprm);
}

int do_execveat_common(int fd, filename *name, const char *const *argv, const char *const *envp, int flags)
{
    // A process count over the limit at the last user change refuses execution until it drops.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        is_rlimit_overlimit(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC, long(task_rlimit(current, RLIMIT_NPROC))))
        return -EAGAIN;
    current->flags &= ~PF_NPROC_EXCEEDED;

    // A name that could not be copied in fails the open with its error.
    binprm *bprm = alloc_bprm(fd, name, flags);
    if (IS_ERR(bprm))
        return int(PTR_ERR(bprm));
    int retval = count(argv);
    if (retval < 0)
        goto out_free;
    bprm->argc = retval;
    retval = count(envp);
    if (retval < 0)
        goto out_free;
    bprm->envc = retval;
    retval = bprm_copy_strings(bprm, argv, envp, false);
    if (retval < 0)
        goto out_free;
    // An empty argv gets an empty argument 0, so argv[0] always exists.
    if (bprm->argc == 0) {
        retval = copy_string_kernel("", bprm);
        if (retval < 0)
            goto out_free;
        bprm->argc = 1;
        pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
                     bprm->prog_name);
    }
    retval = bprm_execve(bprm);
out_free:
    free_bprm(bprm);
    return retval;
}

int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
    // A kernel thread has no user space to run a program in.
    if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
        return -EINVAL;
    filename *name = getname_kernel(kernel_filename);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    binprm *bprm = alloc_bprm(AT_FDCWD, name, 0);
    int retval;
    if (IS_ERR(bprm)) {
        retval = int(PTR_ERR(bprm));
        goto out_ret;
    }
    retval = count_strings_kernel(argv);
    if (WARN_ON_ONCE(retval == 0))
        retval = -EINVAL;
    if (retval < 0)
        goto out_free;
    bprm->argc = retval;
    retval = count_strings_kernel(envp);
    if (retval < 0)
        goto out_free;
    bprm->envc = retval;
    retval = bprm_copy_strings(bprm, argv, envp, true);
    if (retval < 0)
        goto out_free;
    retval = bprm_execve(bprm);
out_free:
    free_bprm(bprm);
out_ret:
    putname(name);
    return retval;
}

// execve(name, argv, envp) and execveat(dirfd, name, argv, envp, flags).
long sys_execve(const pt_regs *regs)
{
    filename *name = getname(reinterpret_cast<const char *>(regs->gpr[3]));
    int ret = do_execveat_common(AT_FDCWD, name, reinterpret_cast<const char *const *>(regs->gpr[4]),
                                 reinterpret_cast<const char *const *>(regs->gpr[5]), 0);
    if (!IS_ERR(name))
        putname(name);
    return ret;
}

long sys_execveat(const pt_regs *regs)
{
    int flags = int(regs->gpr[7]);
    filename *name = getname_uflags(reinterpret_cast<const char *>(regs->gpr[4]), flags);
    int ret = do_execveat_common(int(regs->gpr[3]), name, reinterpret_cast<const char *const *>(regs->gpr[5]),
                                 reinterpret_cast<const char *const *>(regs->gpr[6]), flags);
    if (!IS_ERR(name))
        putname(name);
    return ret;
}

} // namespace vorel
