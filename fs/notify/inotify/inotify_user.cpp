// inotify for programs: instances are anonymous "inotify" files, each a notification group
// with a table from watch descriptor to watch; programs add and remove watches by path and
// read fixed-layout records.  Instances and watches are counted per user against the limits of
// the "fs/inotify" sysctl table.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <vorel/anon_inodes.h>
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/mmzone.h>
#include <vorel/namei.h>
#include <vorel/path.h>
#include <vorel/poll.h>
#include <vorel/mount.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>

#include "inotify.h"

namespace vorel {

// Records go out as raw bytes and this size is also the offset of the name, so any change of
// layout changes what programs read.
static_assert(sizeof(inotify_event_record) == 16);
// inotify_arg_to_mask and copy_event_to_user carry bits between the two sets with a plain AND and
// no translation, which holds only while these constants are equal.
static_assert(INOTIFY_ACCESS == FSN_ACCESS && INOTIFY_MOVE_SELF == FSN_MOVE_SELF && INOTIFY_UNMOUNT == FSN_UNMOUNT &&
              INOTIFY_Q_OVERFLOW == FSN_Q_OVERFLOW && INOTIFY_IGNORED == FSN_ERROR && INOTIFY_ISDIR == FSN_ISDIR);
// The valid bits and 0x08ff1000 must cover all 32 bits without overlap, so adding or dropping a
// flag stops the build until this constant is changed with it.
static_assert((INOTIFY_VALID_BITS | 0x08ff1000u) == 0xffffffffu && !(INOTIFY_VALID_BITS & 0x08ff1000u));

kmem_cache *inotify_inode_mark_cachep;

// ---- Limits ----------------------------------------------------------------------------------

constinit int inotify_max_queued_events = 16384;

// The per-user limits are the initial namespace's maxima of the two counters, shown through
// the unsigned long handler (a long is an int on this processor).
static_assert(sizeof(long) == sizeof(int));
// The handler reads extra1 and extra2 as unsigned long, so the bounds need variables of that type.
static constinit unsigned long it_zero = 0;
static constinit unsigned long it_int_max = 0x7fffffff;

// The first two rows write straight into the counter maxima. The third writes a plain int that
// do_inotify_init samples, so a new value reaches instances created afterwards.
constinit const ctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES],
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_doulongvec_minmax, .poll = nullptr,
     .extra1 = &it_zero, .extra2 = &it_int_max},
    {.procname = "max_user_watches", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES],
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_doulongvec_minmax, .poll = nullptr,
     .extra1 = &it_zero, .extra2 = &it_int_max},
    {.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
};
static_assert(sizeof(inotify_table) / sizeof(inotify_table[0]) == inotify_table_size);

// Charges the user and namespace recorded when the instance was made, not those of the caller, so
// a descriptor handed to another user still counts against its creator. Null means the count was
// refused.
static ucounts *inotify_inc_watches(ucounts *ucounts)
{
    return inc_ucount(ucounts->ns, ucounts->uid, UCOUNT_INOTIFY_WATCHES);
}

// Gives back one inotify_inc_watches. It has to run once per counted watch and with the same
// ucounts, or the user's total drifts.
void inotify_dec_watches(ucounts *ucounts) { dec_ucount(ucounts, UCOUNT_INOTIFY_WATCHES); }

// ---- The instance file -----------------------------------------------------------------------

static unsigned int inotify_poll(struct file *file, poll_table *wait)
{
    auto *group = static_cast<fsnotify_group *>(file->private_data);
    // Registration comes before the test of the queue, so an event that arrives between the two
    // still wakes the poller.
    poll_wait(file, &group->notification_waitq, wait);
    unsigned int ret = 0;
    spin_lock(&group->notification_lock);
    if (!fsnotify_notify_queue_is_empty(group))
        ret = POLLIN | POLLRDNORM;
    spin_unlock(&group->notification_lock);
    return ret;
}

// Under the notification lock: the first event when its record fits count (taken off the
// queue), -EINVAL when it does not, null when the queue is empty.
static fsnotify_event *get_one_event(fsnotify_group *group, size_t count)
{
    // A peek leaves an event that is too big for count on the queue, where a later read with a
    // larger buffer can still take it.
    fsnotify_event *event = fsnotify_peek_first_event(group);
    if (!event)
        return nullptr;
    // This has to equal what copy_event_to_user writes, or a record could run past the end of the
    // reader's buffer.
    size_t event_size = sizeof(inotify_event_record) + inotify_round_event_len(INOTIFY_E(event));
    if (event_size > count)
        return static_cast<fsnotify_event *>(ERR_PTR(-EINVAL));
    fsnotify_remove_first_event(group);
    return event;
}

// The record's bytes at buf: its size, or -EFAULT.
static ssize_t copy_event_to_user(fsnotify_event *fsn_event, char *buf)
{
    inotify_queued_event *event = INOTIFY_E(fsn_event);
    size_t name_area = inotify_round_event_len(event);
    // The mask is cut down to the bits programs may see. The length is that of the padded name
    // area, not of the name, so a reader finds the next record at 16 + len.
    inotify_event_record rec = {
        .wd = event->wd,
        .mask = event->mask & INOTIFY_REPORTED_BITS,
        .cookie = event->sync_cookie,
        .len = u32(name_area),
    };
    if (copy_to_user(buf, &rec, sizeof(rec)))
        return -EFAULT;
    buf += sizeof(rec);
    if (name_area) {
        // The name, then zeros to the end of its area (its NUL among them).
        if (copy_to_user(buf, event->name, event->name_len))
            return -EFAULT;
        // With name_len 5 and an area of 16, 5 bytes are copied, 11 are cleared and the record
        // takes 32 bytes in all.
        if (clear_user(buf + event->name_len, name_area - event->name_len))
            return -EFAULT;
    }
    return ssize_t(sizeof(rec) + name_area);
}

// Returns as many whole records as fit. With a 40-byte buffer and three nameless events queued,
// count goes 40, 24, 8; the third gets -EINVAL and stays queued, and the call returns 32. The same
// -EINVAL on the first event is returned as it is.
static ssize_t inotify_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *group = static_cast<fsnotify_group *>(file->private_data);
    char *start = buf;
    ssize_t ret;
    // The entry is queued once, before the first look at the queue. A wake-up that comes between a
    // look and the sleep is remembered in the entry, and wait_woken then returns at once.
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&group->notification_waitq, &wait);
    for (;;) {
        // The lock covers only taking the event off the queue. The copy to user memory may fault
        // and sleep, so it has to follow the unlock.
        spin_lock(&group->notification_lock);
        fsnotify_event *kevent = get_one_event(group, count);
        spin_unlock(&group->notification_lock);
        if (kevent) {
            ret = PTR_ERR(kevent);
            if (IS_ERR(kevent))
                break;
            ret = copy_event_to_user(kevent, buf);
            // A record that could not be copied is lost all the same.
            fsnotify_destroy_event(group, kevent);
            if (ret < 0)
                break;
            buf += ret;
            count -= size_t(ret);
            continue;
        }
        // Reached with an empty queue. Each exit below leaves its own error in ret, which the end
        // of the function replaces by the byte count if records were copied; a blocking read
        // therefore sleeps only while it has nothing to return.
        ret = -EAGAIN;
        if (file->f_flags & O_NONBLOCK)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        if (start != buf)
            break;
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&group->notification_waitq, &wait);
    // A failed copy is reported even when earlier records reached the buffer, though those are
    // already off the queue. Other errors give way to the number of bytes copied.
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

static int inotify_release(inode *, struct file *file)
{
    // The file has owned the group since anon_inode_getfd succeeded, and that ownership ends here.
    fsnotify_destroy_group(static_cast<fsnotify_group *>(file->private_data));
    return 0;
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *group = static_cast<fsnotify_group *>(file->private_data);
    if (cmd != INOTIFY_IOC_QUEUED_BYTES)
        return -ENOTTY;
    // Adds up what a read with a big enough buffer would return now: a nameless event and one with
    // a 16-byte name area give 16 + 32 = 48. The lock is dropped before the copy, so the figure
    // may be out of date when the program sees it.
    int send_len = 0;
    spin_lock(&group->notification_lock);
    for (fsnotify_event *fsn_event : list_entries(&group->notification_list, &fsnotify_event::list))
        send_len += int(sizeof(inotify_event_record) + inotify_round_event_len(INOTIFY_E(fsn_event)));
    spin_unlock(&group->notification_lock);
    if (copy_to_user(reinterpret_cast<void *>(arg), &send_len, sizeof(send_len)))
        return -EFAULT;
    return 0;
}

// One line per watch on an inode that can still be had: descriptor, inode number, device and
// the watch's mask.  No file system here encodes file handles, so the line ends after the masks.
static void inotify_show_fdinfo(seq_file *m, struct file *f)
{
    auto *group = static_cast<fsnotify_group *>(f->private_data);
    // Holding the group lock keeps marks from being added to or detached from marks_list during
    // the walk.
    fsnotify_group_lock(group);
    for (fsnotify_mark *mark : list_entries(&group->marks_list, &fsnotify_mark::g_list)) {
        fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
        if (!conn || conn->type != FSN_OBJ_INODE)
            continue;
        // igrab fails for an inode that is already being freed. When it succeeds, the reference
        // keeps the inode and its super block readable while the line is printed.
        inode *inode = igrab(static_cast<vorel::inode *>(conn->obj));
        if (!inode)
            continue;
        seq_printf(m, "inotify wd:%x ino:%llx sdev:%x mask:%x ignored_mask:0 ", INOTIFY_M(mark)->wd,
                   static_cast<unsigned long long>(inode->i_ino), inode->i_sb->s_dev, inotify_mark_user_mask(mark));
        seq_putc(m, '\n');
        iput(inode);
        // Once the buffer is full, seq_file discards the output and calls again with a larger one,
        // so further lines would be wasted work.
        if (seq_has_overflowed(m))
            break;
    }
    fsnotify_group_unlock(group);
}

// The address of this table is also how is_inotify_file recognises an instance, so each inotify
// file has to use this one object.
static constinit const file_ops inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

// ---- Instances -------------------------------------------------------------------------------

static fsnotify_group *inotify_new_group(unsigned int max_events)
{
    fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSN_GROUP_USER);
    if (IS_ERR(group))
        return group;
    // The overflow event is allocated with the instance, so reporting a full queue needs no memory
    // at that moment. Its descriptor of -1 belongs to no watch.
    auto *oevent = static_cast<inotify_queued_event *>(kmalloc(sizeof(inotify_queued_event), GFP_KERNEL_ACCOUNT));
    if (unlikely(!oevent)) {
        fsnotify_destroy_group(group);
        return static_cast<fsnotify_group *>(ERR_PTR(-ENOMEM));
    }
    fsnotify_init_event(&oevent->fse);
    oevent->mask = FSN_Q_OVERFLOW;
    oevent->wd = -1;
    oevent->sync_cookie = 0;
    oevent->name_len = 0;
    group->overflow_event = &oevent->fse;
    group->max_events = max_events;
    auto *data = static_cast<inotify_group_data *>(kzalloc(sizeof(inotify_group_data), GFP_KERNEL_ACCOUNT));
    if (unlikely(!data)) {
        fsnotify_destroy_group(group);
        return static_cast<fsnotify_group *>(ERR_PTR(-ENOMEM));
    }
    spin_lock_init(&data->idr_lock);
    idr_init(&data->idr);
    // Once the data hangs on the group, the failure path below hands both to
    // fsnotify_destroy_group and frees nothing itself.
    group->private_data = data;
    // The ucounts returned here is kept for the life of the instance, and inotify_new_watch
    // charges each watch through it.
    data->ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
    if (!data->ucounts) {
        fsnotify_destroy_group(group);
        return static_cast<fsnotify_group *>(ERR_PTR(-EMFILE));
    }
    return group;
}

int do_inotify_init(int flags)
{
    if (flags & ~(INOTIFY_NONBLOCK | INOTIFY_CLOEXEC))
        return -EINVAL;
    // A sysctl write may change the limit at the same moment, so it is read exactly once.
    fsnotify_group *group = inotify_new_group(unsigned(READ_ONCE(inotify_max_queued_events)));
    if (IS_ERR(group))
        return int(PTR_ERR(group));
    // On success the new file owns the group. On failure there is no file whose release could
    // destroy it, so it is destroyed here.
    int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
    if (ret < 0)
        fsnotify_destroy_group(group);
    return ret;
}

// System call arguments start at register 3, and the add and remove calls below follow the same
// layout.
long sys_inotify_init1(const pt_regs *regs) { return do_inotify_init(int(regs->gpr[3])); }

long sys_inotify_init(const pt_regs *) { return do_inotify_init(0); }

// ---- Watches ---------------------------------------------------------------------------------

// The mark's mask for an add-watch argument: the events, always the unmount, and the children
// of a directory.
static u32 inotify_arg_to_mask(const inode *inode, u32 arg)
{
    u32 mask = FSN_UNMOUNT;
    if (S_ISDIR(inode->i_mode))
        mask |= FSN_EVENT_ON_CHILD;
    // The AND drops control flags such as INOTIFY_ONESHOT, which inotify_arg_to_flags turns into
    // mark flags instead.
    return mask | (arg & INOTIFY_ALL_EVENTS);
}

static u32 inotify_arg_to_flags(u32 arg)
{
    u32 flags = 0;
    if (arg & INOTIFY_EXCL_UNLINK)
        flags |= FSN_MARK_EXCL_UNLINK;
    if (arg & INOTIFY_ONESHOT)
        flags |= FSN_MARK_IN_ONESHOT;
    return flags;
}

// Enters the watch in the table under a new descriptor (cyclically from 1); the table holds a
// reference.
static int inotify_add_to_idr(inotify_group_data *data, inotify_inode_mark *i_mark)
{
    // Memory is set aside while sleeping is still allowed, because the allocation under the
    // spinlock uses GFP_NOWAIT and cannot wait for it.
    idr_preload(GFP_KERNEL);
    spin_lock(&data->idr_lock);
    int ret = idr_alloc_cyclic(&data->idr, i_mark, 1, 0, GFP_NOWAIT);
    if (ret >= 0) {
        // The descriptor and the table's reference are both set under idr_lock, so a lookup that
        // finds the entry sees a finished watch that is already counted.
        i_mark->wd = ret;
        fsnotify_get_mark(&i_mark->fsn_mark);
    }
    spin_unlock(&data->idr_lock);
    idr_preload_end();
    return ret < 0 ? ret : 0;
}

// The watch of descriptor wd with a reference, or null.
static inotify_inode_mark *inotify_idr_find(inotify_group_data *data, int wd)
{
    // Descriptors start at 1. Refusing the rest here also keeps a negative number from becoming a
    // huge id in the unsigned cast.
    if (wd <= 0)
        return nullptr;
    spin_lock(&data->idr_lock);
    auto *i_mark = static_cast<inotify_inode_mark *>(idr_find(&data->idr, unsigned(wd)));
    // Removal from the table takes the same lock, so the table's own reference still stands while
    // this one is added.
    if (i_mark)
        fsnotify_get_mark(&i_mark->fsn_mark);
    spin_unlock(&data->idr_lock);
    return i_mark;
}

// Drops the table's entry and reference only if the entry under the watch's descriptor is this
// very watch. An absent or different entry is reported and left alone, so a descriptor since given
// to another watch is not pulled from under it.
void inotify_remove_from_idr(fsnotify_group *group, inotify_inode_mark *i_mark)
{
    inotify_group_data *data = inotify_data(group);
    bool put = false;
    spin_lock(&data->idr_lock);
    int wd = i_mark->wd;
    if (wd == -1) {
        WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", __func__, i_mark, wd, i_mark->fsn_mark.group);
    } else if (auto *found = static_cast<inotify_inode_mark *>(idr_find(&data->idr, unsigned(wd))); !found) {
        WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", __func__, i_mark, wd, i_mark->fsn_mark.group);
    } else if (found != i_mark) {
        WARN_ONCE(1,
                  "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p found_i_mark->wd=%d "
                  "found_i_mark->group=%p\n",
                  __func__, i_mark, wd, i_mark->fsn_mark.group, found, found->wd, found->fsn_mark.group);
    } else {
        idr_remove(&data->idr, unsigned(wd));
        put = true;
    }
    // Set in all cases, so a second call ends in the first warning above and cannot put the
    // table's reference twice.
    i_mark->wd = -1;
    spin_unlock(&data->idr_lock);
    // The caller holds its own reference: this one is never the last.
    if (put)
        fsnotify_put_mark(&i_mark->fsn_mark);
}

// With the group lock: the existing watch's descriptor, -EEXIST, or -ENOENT when the inode has
// no watch of this instance.
static int inotify_update_existing_watch(fsnotify_group *group, inode *inode, u32 arg)
{
    fsnotify_mark *fsn_mark = fsnotify_find_mark(inode, FSN_OBJ_INODE, group);
    if (!fsn_mark)
        return -ENOENT;
    int ret;
    if (arg & INOTIFY_MASK_CREATE) {
        ret = -EEXIST;
    } else {
        spin_lock(&fsn_mark->lock);
        u32 old_mask = fsn_mark->mask;
        // By default the new request replaces the old one, and with INOTIFY_MASK_ADD it is added.
        // A watch for INOTIFY_ACCESS that is asked for INOTIFY_MOVE_SELF ends with only the latter
        // by default, and with both when adding.
        if (!(arg & INOTIFY_MASK_ADD)) {
            fsn_mark->mask = 0;
            fsn_mark->flags &= ~(FSN_MARK_EXCL_UNLINK | FSN_MARK_IN_ONESHOT);
        }
        fsn_mark->mask |= inotify_arg_to_mask(inode, arg);
        fsn_mark->flags |= inotify_arg_to_flags(arg);
        u32 new_mask = fsn_mark->mask;
        spin_unlock(&fsn_mark->lock);
        // The inode's mask is the OR over its marks, so it can change only if this mark lost a bit
        // or gained one the inode lacks. Whether another mark still wants a lost bit is left to
        // the recalculation.
        bool dropped = old_mask & ~new_mask;
        bool widened = new_mask & ~READ_ONCE(inode->i_fsnotify_mask);
        if (dropped || widened)
            fsnotify_recalc_mask(fsn_mark->connector);
        ret = INOTIFY_M(fsn_mark)->wd;
    }
    fsnotify_put_mark(fsn_mark);
    return ret;
}

// With the group lock: a new watch's descriptor, or -ENOMEM, -ENOSPC or the attach error with
// nothing left in the table or counted.
static int inotify_new_watch(fsnotify_group *group, inode *inode, u32 arg)
{
    inotify_group_data *data = inotify_data(group);
    auto *tmp_i_mark = static_cast<inotify_inode_mark *>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
    if (unlikely(!tmp_i_mark))
        return -ENOMEM;
    // The mark starts with one reference, put at the end in every case. On success the references
    // of the table and the group's list keep the watch; on failure this last put releases it.
    fsnotify_init_mark(&tmp_i_mark->fsn_mark, group);
    tmp_i_mark->fsn_mark.mask = inotify_arg_to_mask(inode, arg);
    tmp_i_mark->fsn_mark.flags = inotify_arg_to_flags(arg);
    tmp_i_mark->wd = -1;
    // The descriptor has to exist before the mark is attached, since events can arrive from then
    // on and carry it. Each later failure undoes the steps before it.
    int ret = inotify_add_to_idr(data, tmp_i_mark);
    if (ret)
        goto out;
    if (!inotify_inc_watches(data->ucounts)) {
        inotify_remove_from_idr(group, tmp_i_mark);
        ret = -ENOSPC;
        goto out;
    }
    ret = fsnotify_add_mark_locked(&tmp_i_mark->fsn_mark, inode, FSN_OBJ_INODE, 0);
    if (ret) {
        inotify_remove_from_idr(group, tmp_i_mark);
        inotify_dec_watches(data->ucounts);
        goto out;
    }
    ret = tmp_i_mark->wd;
out:
    // The creation reference.
    fsnotify_put_mark(&tmp_i_mark->fsn_mark);
    return ret;
}

static int inotify_update_watch(fsnotify_group *group, inode *inode, u32 arg)
{
    // One hold of the lock covers both the search and the creation. Otherwise two callers naming
    // the same inode could both find nothing and both try to add a watch.
    fsnotify_group_lock(group);
    int ret = inotify_update_existing_watch(group, inode, arg);
    if (ret == -ENOENT)
        ret = inotify_new_watch(group, inode, arg);
    fsnotify_group_unlock(group);
    return ret;
}

// The path looked up as the watch asks, readable by the caller.
static int inotify_find_inode(const char *dirname, path *p, unsigned int flags)
{
    // Success leaves the caller with a path it must put. When permission is refused the path is
    // put here, so an error leaves nothing held.
    int error = user_path_at(AT_FDCWD, dirname, flags, p);
    if (error)
        return error;
    error = inode_permission(p->mnt->mnt_idmap, p->dentry->d_inode, PERM_READ);
    if (error)
        path_put(p);
    return error;
}

static bool is_inotify_file(const struct file *file) { return file->f_op == &inotify_fops; }

int do_inotify_add_watch(int fd, const char *pathname, u32 mask)
{
    // Unknown bits are refused, and so is a mask with no bits at all.
    if ((mask & ~INOTIFY_VALID_BITS) || !(mask & INOTIFY_VALID_BITS))
        return -EINVAL;
    vorel::fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int ret;
    if ((mask & INOTIFY_MASK_ADD) && (mask & INOTIFY_MASK_CREATE)) {
        ret = -EINVAL;
    } else if (!is_inotify_file(fd_file(f))) {
        ret = -EINVAL;
    } else {
        unsigned int flags = 0;
        if (!(mask & INOTIFY_DONT_FOLLOW))
            flags |= LK_FOLLOW;
        if (mask & INOTIFY_ONLYDIR)
            flags |= LK_DIRECTORY;
        path p;
        ret = inotify_find_inode(pathname, &p, flags);
        if (!ret) {
            auto *group = static_cast<fsnotify_group *>(fd_file(f)->private_data);
            // The path pins the inode only for this call. The mark is made without
            // FSN_MARK_NO_IREF, so its connector holds the inode once the path is put.
            ret = inotify_update_watch(group, p.dentry->d_inode, mask);
            path_put(&p);
        }
    }
    fdput(f);
    return ret;
}

long sys_inotify_add_watch(const pt_regs *regs)
{
    return do_inotify_add_watch(int(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]), u32(regs->gpr[5]));
}

int do_inotify_rm_watch(int fd, int wd)
{
    vorel::fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int ret = -EINVAL;
    if (is_inotify_file(fd_file(f))) {
        auto *group = static_cast<fsnotify_group *>(fd_file(f)->private_data);
        if (inotify_inode_mark *i_mark = inotify_idr_find(inotify_data(group), wd)) {
            // The lookup's reference keeps the watch valid through its destruction. Two threads
            // removing the same descriptor may both get here; the mark's flags let the teardown
            // happen once, and both return 0.
            fsnotify_destroy_mark(&i_mark->fsn_mark, group);
            fsnotify_put_mark(&i_mark->fsn_mark);
            ret = 0;
        }
    }
    fdput(f);
    return ret;
}

long sys_inotify_rm_watch(const pt_regs *regs) { return do_inotify_rm_watch(int(regs->gpr[3]), int(regs->gpr[4])); }

// ---- Start-up --------------------------------------------------------------------------------

// Watches per user by default: 1% of low memory in bytes over the cost of a watch (700 bytes),
// within 8192 .. 1048576.
static int inotify_default_max_user_watches()
{
    // 1 GiB counted here gives 1073741824 / 100 / 700 = 15339 watches. 256 MiB gives 3834, which
    // is raised to 8192.
    u64 watches = u64(totalram_pages()) * PAGE_SIZE / 100 / 700;
    return int(clamp(watches, u64(8192), u64(1048576)));
}

int inotify_user_setup()
{
    inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0,
                                                  SLABF_PANIC, nullptr);
    // The maxima are filled in before the table is registered, so the sysctl files show the
    // defaults from the first read.
    init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
    init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = inotify_default_max_user_watches();
    register_sysctl_init("fs/inotify", inotify_table);
    return 0;
}
fs_initcall(inotify_user_setup);

} // namespace vorel
