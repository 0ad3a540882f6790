// kernfs open files: opening with the permission checks of the hierarchy, reading through a
// seq_file (files with a show operation) or the owner's read, writing through a bounded,
// NUL-terminated buffer, polling by event count, memory mapping through wrapped area
// operations, seeking and releasing.  Every call into the owner's table runs under an active
// reference of the node, so removal waits for it; removal drains the open files that are
// mapped or still owe a release call.
#include "kernfs-internal.h"

#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fsnotify.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>
#include <vorel/poll.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>
#include <vorel/splice.h>

namespace vorel {

// The largest plain read or write one call moves.
static constexpr size_t KERNFS_IO_MAX = 4096;

// One per file node with open files.
struct kernfs_open_node {
    rcu_head rcu_head_;
    atomic_t event;
    wait_queue_head poll;
    list_head files;
    unsigned int nr_mmapped;
    unsigned int nr_to_release;
};

// The node's open record and its list are guarded by one of a small table of mutexes chosen
// by the node's address.
static constexpr unsigned KERNFS_OPEN_MUTEX_BITS = 1;
static mutex *kernfs_open_file_mutex;

// File nodes with a change notification pending, linked through their notify_next field and
// ended by a sentinel (the list head's own address), so a queued node always has a non-null
// link.  Guarded by kernfs_notify_lock with interrupts off; drained by kernfs_notify_work.
static kernfs_node *kernfs_notify_list;
static DEFINE_SPINLOCK(kernfs_notify_lock);

static kernfs_node *kernfs_notify_eol() { return reinterpret_cast<kernfs_node *>(&kernfs_notify_list); }

void kernfs_init_open_mutexes()
{
    kernfs_notify_list = kernfs_notify_eol();
    kernfs_open_file_mutex =
        static_cast<mutex *>(kmalloc(sizeof(mutex) << KERNFS_OPEN_MUTEX_BITS, GFP_KERNEL | __GFP_NOFAIL));
    for (unsigned i = 0; i < (1u << KERNFS_OPEN_MUTEX_BITS); i++)
        mutex_init(&kernfs_open_file_mutex[i]);
}

static mutex *kernfs_open_file_mutex_ptr(kernfs_node *kn)
{
    u32 idx = (u32(reinterpret_cast<uintptr_t>(kn)) * 0x61C88647u) >> (32 - KERNFS_OPEN_MUTEX_BITS);
    return &kernfs_open_file_mutex[idx];
}

static mutex *kernfs_open_file_mutex_lock(kernfs_node *kn)
{
    mutex *lock = kernfs_open_file_mutex_ptr(kn);
    mutex_lock(lock);
    return lock;
}

static kernfs_open_file *kernfs_of(struct file *file)
{
    return static_cast<kernfs_open_file *>(static_cast<seq_file *>(file->private_data)->private_);
}

static const kernfs_ops *kernfs_ops_of(kernfs_node *kn) { return kn->attr.ops; }

static kernfs_node *kernfs_get_active_of(kernfs_open_file *of)
{
    if (unlikely(of->released) || !kernfs_get_active(of->kn))
        return nullptr;
    return of->kn;
}

static void kernfs_put_active_of(kernfs_open_file *of) { kernfs_put_active(of->kn); }

// The seq_file walk of a show file: the per-file mutex and an active reference are held from
// start to stop.
static void kernfs_seq_stop_active(seq_file *sf, void *v)
{
    auto *of = static_cast<kernfs_open_file *>(sf->private_);
    const kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_stop)
        ops->seq_stop(sf, v);
    kernfs_put_active_of(of);
}

static void *kernfs_seq_start(seq_file *sf, loff_t *ppos)
{
    auto *of = static_cast<kernfs_open_file *>(sf->private_);
    mutex_lock(&of->mutex_);
    if (!kernfs_get_active_of(of))
        return ERR_PTR(-ENODEV);
    const kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_start) {
        void *next = ops->seq_start(sf, ppos);
        if (next == ERR_PTR(-ENODEV))
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    // One single item at position 0.
    return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_next(seq_file *sf, void *v, loff_t *ppos)
{
    auto *of = static_cast<kernfs_open_file *>(sf->private_);
    const kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_next) {
        void *next = ops->seq_next(sf, v, ppos);
        if (next == ERR_PTR(-ENODEV))
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    ++*ppos;
    return nullptr;
}

static void kernfs_seq_stop(seq_file *sf, void *v)
{
    auto *of = static_cast<kernfs_open_file *>(sf->private_);
    if (v != ERR_PTR(-ENODEV))
        kernfs_seq_stop_active(sf, v);
    mutex_unlock(&of->mutex_);
}

static int kernfs_seq_show(seq_file *sf, void *v)
{
    auto *of = static_cast<kernfs_open_file *>(sf->private_);
    of->event = atomic_read(&of->kn->attr.open->event);
    return of->kn->attr.ops->seq_show(sf, v);
}

static const seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// The plain read path: at most one page per call, through the owner's read.
static ssize_t kernfs_file_read_iter(kiocb *iocb, iov_iter *iter)
{
    kernfs_open_file *of = kernfs_of(iocb->ki_filp);
    size_t len = min(iov_iter_count(iter), KERNFS_IO_MAX);
    const kernfs_ops *ops;
    char *buf;
    ssize_t len_read;

    // A preallocated buffer of a table with a short atomic write length is that long.
    if (of->prealloc_buf && of->atomic_write_len)
        len = min(len, of->atomic_write_len);

    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }

    mutex_lock(&of->mutex_);
    if (!kernfs_get_active_of(of)) {
        len_read = -ENODEV;
        mutex_unlock(&of->mutex_);
        goto out_free;
    }
    of->event = atomic_read(&of->kn->attr.open->event);
    ops = kernfs_ops_of(of->kn);
    len_read = ops->read ? ops->read(of, buf, len, iocb->ki_pos) : -EINVAL;
    kernfs_put_active_of(of);
    mutex_unlock(&of->mutex_);

    if (len_read < 0)
        goto out_free;
    if (copy_to_iter(buf, size_t(len_read), iter) != size_t(len_read)) {
        len_read = -EFAULT;
        goto out_free;
    }
    iocb->ki_pos += len_read;

out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len_read;
}

static ssize_t kernfs_fop_read_iter(kiocb *iocb, iov_iter *iter)
{
    if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return seq_read_iter(iocb, iter);
    return kernfs_file_read_iter(iocb, iter);
}

// Writes reach the owner NUL-terminated: at most 4096 bytes, or exactly the atomic write
// length's worth or less when the table sets one.
static ssize_t kernfs_fop_write_iter(kiocb *iocb, iov_iter *iter)
{
    kernfs_open_file *of = kernfs_of(iocb->ki_filp);
    ssize_t len = ssize_t(iov_iter_count(iter));
    const kernfs_ops *ops;
    char *buf;

    if (of->atomic_write_len) {
        if (size_t(len) > of->atomic_write_len)
            return -E2BIG;
    } else {
        len = ssize_t(min(size_t(len), KERNFS_IO_MAX));
    }

    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }

    if (copy_from_iter(buf, size_t(len), iter) != size_t(len)) {
        len = -EFAULT;
        goto out_free;
    }
    buf[len] = '\0';

    mutex_lock(&of->mutex_);
    if (!kernfs_get_active_of(of)) {
        mutex_unlock(&of->mutex_);
        len = -ENODEV;
        goto out_free;
    }
    ops = kernfs_ops_of(of->kn);
    len = ops->write ? ops->write(of, buf, size_t(len), iocb->ki_pos) : -EINVAL;
    kernfs_put_active_of(of);
    mutex_unlock(&of->mutex_);

    if (len > 0)
        iocb->ki_pos += len;

out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

// The generic seek of a file without a size limit beyond the node's.
static loff_t kernfs_generic_llseek(struct file *file, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        break;
    case SEEK_SET:
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0)
        return -EINVAL;
    file->f_pos = offset;
    return offset;
}

static loff_t kernfs_fop_llseek(struct file *file, loff_t offset, int whence)
{
    kernfs_open_file *of = kernfs_of(file);
    loff_t ret;

    mutex_lock(&of->mutex_);
    if (!kernfs_get_active_of(of)) {
        mutex_unlock(&of->mutex_);
        return -ENODEV;
    }
    const kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->llseek)
        ret = ops->llseek(of, offset, whence);
    else if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
        ret = seq_lseek(file, offset, whence);
    else
        ret = kernfs_generic_llseek(file, offset, whence);
    kernfs_put_active_of(of);
    mutex_unlock(&of->mutex_);
    return ret;
}

static void kernfs_free_open_node_rcu(rcu_head *rcu) { kfree(container_of(rcu, kernfs_open_node, rcu_head_)); }

// Links of into kn's open record, creating the record on first open.
static int kernfs_get_open_node(kernfs_node *kn, kernfs_open_file *of)
{
    mutex *lock = kernfs_open_file_mutex_lock(kn);
    kernfs_open_node *on = kn->attr.open;
    if (!on) {
        on = static_cast<kernfs_open_node *>(kzalloc(sizeof(*on), GFP_KERNEL));
        if (!on) {
            mutex_unlock(lock);
            return -ENOMEM;
        }
        atomic_set(&on->event, 1);
        init_waitqueue_head(&on->poll);
        INIT_LIST_HEAD(&on->files);
        WRITE_ONCE(kn->attr.open, on);
    }
    list_add_tail(&of->list, &on->files);
    if (kn->flags & KERNFS_HAS_RELEASE)
        on->nr_to_release++;
    mutex_unlock(lock);
    return 0;
}

// Unlinks of; the open record goes with its last file.
static void kernfs_unlink_open_file(kernfs_node *kn, kernfs_open_file *of, bool open_failed)
{
    mutex *lock = kernfs_open_file_mutex_lock(kn);
    kernfs_open_node *on = kn->attr.open;
    if (!on) {
        mutex_unlock(lock);
        return;
    }
    if (of) {
        if (kn->flags & KERNFS_HAS_RELEASE) {
            // release must have run exactly when the open did not fail
            WARN_ON_ONCE(of->released == open_failed);
            if (open_failed)
                on->nr_to_release--;
        }
        if (of->mmapped)
            on->nr_mmapped--;
        list_del(&of->list);
    }
    if (list_empty(&on->files)) {
        WRITE_ONCE(kn->attr.open, nullptr);
        call_rcu(&on->rcu_head_, kernfs_free_open_node_rcu);
    }
    mutex_unlock(lock);
}

static int kernfs_fop_open(inode *inode, struct file *file)
{
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    kernfs_root *root = kernfs_root_of_node(kn);
    const kernfs_ops *ops;
    kernfs_open_file *of;
    bool has_read, has_write, has_mmap;
    int error = -EACCES;

    if (!kernfs_get_active(kn))
        return -ENODEV;

    ops = kernfs_ops_of(kn);
    has_read = ops->seq_show || ops->read || ops->mmap;
    has_write = ops->write || ops->mmap;
    has_mmap = ops->mmap;

    // The hierarchy may require the mode bits and the operations to allow the access.
    if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
            goto err_out;
        if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
            goto err_out;
    }
    (void)has_mmap;

    error = -ENOMEM;
    of = static_cast<kernfs_open_file *>(kzalloc(sizeof(kernfs_open_file), GFP_KERNEL));
    if (!of)
        goto err_out;
    mutex_init(&of->mutex_);
    mutex_init(&of->prealloc_mutex);
    of->kn = kn;
    of->file = file;
    of->atomic_write_len = ops->atomic_write_len;

    error = -EINVAL;
    if (ops->prealloc && ops->seq_show)
        goto err_free;
    if (ops->prealloc) {
        size_t len = of->atomic_write_len ? of->atomic_write_len : KERNFS_IO_MAX;
        error = -ENOMEM;
        of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        if (!of->prealloc_buf)
            goto err_free;
    }

    // Every open file has a seq_file; only show files walk it.
    error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
    if (error)
        goto err_free;
    of->seq = static_cast<seq_file *>(file->private_data);
    of->seq->private_ = of;
    // Positional writes make sense to the owner even though the text is generated.
    if (file->f_mode & FMODE_WRITE)
        file->f_mode |= FMODE_PWRITE;

    error = kernfs_get_open_node(kn, of);
    if (error)
        goto err_seq_release;

    if (ops->open) {
        error = ops->open(of);
        if (error)
            goto err_put_node;
    }

    kernfs_put_active(kn);
    return 0;

err_put_node:
    kernfs_unlink_open_file(kn, of, true);
err_seq_release:
    seq_release(nullptr, file);
    file->private_data = nullptr;
err_free:
    kfree(of->prealloc_buf);
    kfree(of);
err_out:
    kernfs_put_active(kn);
    return error;
}

// Calls the owner's release once per open file: at close, or earlier when the node is removed.
static void kernfs_release_file(kernfs_node *kn, kernfs_open_file *of)
{
    if (!of->released) {
        kn->attr.ops->release(of);
        of->released = true;
        kn->attr.open->nr_to_release--;
    }
}

static int kernfs_fop_release(inode *inode, struct file *filp)
{
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    kernfs_open_file *of = kernfs_of(filp);
    if (kn->flags & KERNFS_HAS_RELEASE) {
        mutex *lock = kernfs_open_file_mutex_lock(kn);
        kernfs_release_file(kn, of);
        mutex_unlock(lock);
    }
    kernfs_unlink_open_file(kn, of, false);
    seq_release(nullptr, filp);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

bool kernfs_should_drain_open_files(kernfs_node *kn)
{
    // Only files can have open records; the union member is meaningless for other types.
    if (kernfs_type(kn) != KERNFS_FILE)
        return false;
    rcu_read_lock();
    kernfs_open_node *on = rcu_dereference(kn->attr.open);
    bool ret = on && (on->nr_mmapped || on->nr_to_release);
    rcu_read_unlock();
    return ret;
}

void kernfs_drain_open_files(kernfs_node *kn)
{
    mutex *lock = kernfs_open_file_mutex_lock(kn);
    kernfs_open_node *on = kn->attr.open;
    if (!on) {
        mutex_unlock(lock);
        return;
    }
    for (kernfs_open_file *of : list_entries(&on->files, &kernfs_open_file::list)) {
        if (of->mmapped) {
            // Every mapping of the file goes, private copies too.
            unmap_mapping_range(of->file->f_mapping, 0, 0, 1);
            of->mmapped = false;
            on->nr_mmapped--;
        }
        if (kn->flags & KERNFS_HAS_RELEASE)
            kernfs_release_file(kn, of);
    }
    WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
    mutex_unlock(lock);
}

kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  loff_t size, const kernfs_ops *ops, void *priv, const namespace_common *ns)
{
    unsigned flags = KERNFS_FILE;
    kernfs_node *kn = kernfs_new_node(parent, name, umode_t((mode & S_IALLUGO) | S_IFREG), uid, gid, flags);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);

    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;
    if (ops->release)
        kn->flags |= KERNFS_HAS_RELEASE;

    int rc = kernfs_add_one(kn);
    if (rc) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(rc);
    }
    return kn;
}

// Tells the watchers of each mounted super block that a node changed: its parent directory's
// watchers when the parent's inode is cached, else the node's own.
static void kernfs_notify_workfn(work_item *)
{
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&kernfs_notify_lock, flags);
        kernfs_node *kn = kernfs_notify_list;
        if (kn == kernfs_notify_eol()) {
            spin_unlock_irqrestore(&kernfs_notify_lock, flags);
            return;
        }
        kernfs_notify_list = kn->attr.notify_next;
        kn->attr.notify_next = nullptr;
        spin_unlock_irqrestore(&kernfs_notify_lock, flags);

        kernfs_root *root = kernfs_root_of_node(kn);
        down_read(&root->kernfs_supers_rwsem);
        down_read(&root->kernfs_rwsem);
        for (kernfs_super_info *info : list_entries(&root->supers, &kernfs_super_info::node)) {
            inode *inode = ilookup(info->sb, kernfs_ino(kn));
            if (!inode)
                continue;
            hashed_name name = {u32(strlen(kn->name)), 0, reinterpret_cast<const unsigned char *>(kn->name)};
            kernfs_node *parent = kernfs_get_parent(kn);
            struct inode *p_inode = parent ? ilookup(info->sb, kernfs_ino(parent)) : nullptr;
            if (p_inode) {
                fsnotify(FSN_MODIFY | FSN_EVENT_ON_CHILD, inode, FSN_DATA_INODE, p_inode, &name, inode, 0);
                iput(p_inode);
            }
            kernfs_put(parent);
            if (!p_inode)
                fsnotify_inode(inode, FSN_MODIFY);
            iput(inode);
        }
        up_read(&root->kernfs_rwsem);
        up_read(&root->kernfs_supers_rwsem);
        kernfs_put(kn);
    }
}

static DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

void kernfs_notify(kernfs_node *kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;
    // Pollers see the new event count and wake.
    rcu_read_lock();
    kernfs_open_node *on = rcu_dereference(kn->attr.open);
    if (on) {
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
    }
    rcu_read_unlock();

    unsigned long flags;
    spin_lock_irqsave(&kernfs_notify_lock, flags);
    if (!kn->attr.notify_next) {
        kernfs_get(kn);
        kn->attr.notify_next = kernfs_notify_list;
        kernfs_notify_list = kn;
        schedule_work(&kernfs_notify_work);
    }
    spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

// ---- Poll -----------------------------------------------------------------------------------------

unsigned int kernfs_generic_poll(kernfs_open_file *of, poll_table_struct *wait)
{
    kernfs_open_node *on = of->kn->attr.open;
    poll_wait(of->file, &on->poll, wait);
    if (of->event != atomic_read(&on->event))
        return POLL_DEFAULT_MASK | POLLERR | POLLPRI;
    return POLL_DEFAULT_MASK;
}

static unsigned int kernfs_fop_poll(struct file *filp, poll_table_struct *wait)
{
    kernfs_open_file *of = kernfs_of(filp);
    kernfs_node *kn = of->kn;
    if (!kernfs_get_active_of(of))
        return POLL_DEFAULT_MASK | POLLERR | POLLPRI;
    const kernfs_ops *ops = kernfs_ops_of(kn);
    unsigned int ret = ops->poll ? ops->poll(of, wait) : kernfs_generic_poll(of, wait);
    kernfs_put_active_of(of);
    return ret;
}

// ---- Memory mapping -------------------------------------------------------------------------------

// The open file of an area: its file's seq_file points back at it.
static kernfs_open_file *kernfs_vma_of(vm_area_struct *vma) { return kernfs_of(vma->file); }

static void kernfs_vma_open(vm_area_struct *vma)
{
    kernfs_open_file *of = kernfs_vma_of(vma);
    if (!of->vm_ops)
        return;
    if (!kernfs_get_active_of(of))
        return;
    if (of->vm_ops->open)
        of->vm_ops->open(vma);
    kernfs_put_active_of(of);
}

static vm_fault_t kernfs_vma_fault(vm_fault *vmf)
{
    kernfs_open_file *of = kernfs_vma_of(vmf->vma);
    if (!of->vm_ops)
        return VM_FAULT_BUS_ERROR;
    if (!kernfs_get_active_of(of))
        return VM_FAULT_BUS_ERROR;
    vm_fault_t ret = of->vm_ops->fault ? of->vm_ops->fault(vmf) : VM_FAULT_BUS_ERROR;
    kernfs_put_active_of(of);
    return ret;
}

static vm_fault_t kernfs_vma_page_mkwrite(vm_fault *vmf)
{
    kernfs_open_file *of = kernfs_vma_of(vmf->vma);
    if (!of->vm_ops)
        return VM_FAULT_BUS_ERROR;
    if (!kernfs_get_active_of(of))
        return VM_FAULT_BUS_ERROR;
    vm_fault_t ret = 0;
    if (of->vm_ops->page_mkwrite)
        ret = of->vm_ops->page_mkwrite(vmf);
    else
        file_update_time(vmf->vma->file);
    kernfs_put_active_of(of);
    return ret;
}

static int kernfs_vma_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
    kernfs_open_file *of = kernfs_vma_of(vma);
    if (!of->vm_ops)
        return -EINVAL;
    if (!kernfs_get_active_of(of))
        return -EINVAL;
    int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
    kernfs_put_active_of(of);
    return ret;
}

static const vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

static int kernfs_fop_mmap(struct file *file, vm_area_struct *vma)
{
    kernfs_open_file *of = kernfs_of(file);
    // Only files whose owner maps them; the check keeps mmap away from files that never
    // arranged for the drain to unmap them.
    if (!(of->kn->flags & KERNFS_HAS_MMAP))
        return -ENODEV;

    mutex_lock(&of->mutex_);
    int rc = -ENODEV;
    if (!kernfs_get_active_of(of))
        goto out_unlock;
    rc = kernfs_ops_of(of->kn)->mmap(of, vma);
    if (rc)
        goto out_put;
    // The owner may have made the area another file's; then it is none of ours.
    if (vma->file != file)
        goto out_put;
    rc = -EINVAL;
    if (of->mmapped && of->vm_ops != vma->ops)
        goto out_put;
    // A close slot could not be given back its calls after the drain unmapped the area.
    if (vma->ops && vma->ops->close)
        goto out_put;
    rc = 0;
    if (!of->mmapped) {
        of->mmapped = true;
        mutex *lock = kernfs_open_file_mutex_lock(of->kn);
        of->kn->attr.open->nr_mmapped++;
        mutex_unlock(lock);
        of->vm_ops = vma->ops;
    }
    vma->ops = &kernfs_vm_ops;
out_put:
    kernfs_put_active_of(of);
out_unlock:
    mutex_unlock(&of->mutex_);
    return rc;
}

const file_ops kernfs_file_fops = {
    .llseek = kernfs_fop_llseek,
    .read_iter = kernfs_fop_read_iter,
    .write_iter = kernfs_fop_write_iter,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = copy_splice_read,
};

} // namespace vorel
