// System V shared-memory segments: creation with an unlinked tmpfs backing file, attachment
// through a per-attachment file whose mappings keep the attach count, detachment of every part
// of an attachment, the control commands with locking in memory, removal at the last detach,
// the creator's exit and orphan removal, the namespace's set, the /proc/sysvipc/shm line and
// the system calls 395 to 398.
#include <asm/layout.h>
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/ipc_namespace.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/sem.h>
#include <vorel/seq_file.h>
#include <vorel/shm.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/shm.h>

namespace vorel {

namespace {

// A segment as the namespace's identifier set knows it: newseg creates it, __shm_open and
// __shm_close count its mappings, and shm_destroy takes it out of the set and frees it. Locks nest
// in the order set semaphore, object lock under RCU, then the creator's task lock. Code holding a
// task lock must therefore drop it before locking a segment, as exit_shm does.
struct ipc_shm_segment {
    ipc_object shm_perm;
    struct file *shm_file; // the backing file; null once destroyed
    // Counts the mappings that went through __shm_open plus the temporary count do_shmat holds
    // while it works. The paths that destroy a segment test for zero first, so a nonzero count
    // pins both the segment and its index in the set.
    unsigned long shm_nattch;
    unsigned long shm_segsz;
    time64_t shm_atim;
    time64_t shm_dtim;
    time64_t shm_ctim;
    pid *shm_cprid;
    // The last process to attach or detach; null until the first attach. Like shm_cprid it holds a
    // pid reference, which shm_destroy drops.
    pid *shm_lprid;
    ::vorel::ucounts *mlock_ucounts; // the lock charge's counts while locked
    task_struct *shm_creator;
    list_head shm_clist; // in the creator's list; empty once the creator exited
    // Stored without taking a reference, so exit_shm has to gain one of its own before it uses the
    // namespace outside the task lock.
    ipc_namespace *ns;
};

// One attachment's file data.
struct shm_file_data {
    // The id, ns and file are filled by do_shmat before the file can be mapped. The namespace and
    // backing file references are given back in shm_release.
    int id;
    ipc_namespace *ns;
    struct file *file; // the backing file (referenced)
    const vm_operations_struct *vm_ops; // the backing mapping's, filled at mmap
};

shm_file_data *shm_file_data_of(struct file *file) { return static_cast<shm_file_data *>(file->private_data); }

ipc_id_set *shm_ids(ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }

// Looks up by index without checking the sequence part, so a stale identifier can find a newer
// segment at the same index. The error test must come before container_of, which would turn an
// error pointer into a plausible address.
ipc_shm_segment *shm_obtain_object(ipc_namespace *ns, int id)
{
    ipc_object *ipcp = ipc_obtain_object_idr(shm_ids(ns), id);
    return IS_ERR(ipcp) ? ERR_CAST<ipc_shm_segment>(ipcp) : container_of(ipcp, ipc_shm_segment, shm_perm);
}

// Also checks the sequence number, so an identifier whose index was reused is refused. System
// calls that take an identifier from the user go through this one.
ipc_shm_segment *shm_obtain_object_check(ipc_namespace *ns, int id)
{
    ipc_object *ipcp = ipc_obtain_object_check(shm_ids(ns), id);
    return IS_ERR(ipcp) ? ERR_CAST<ipc_shm_segment>(ipcp) : container_of(ipcp, ipc_shm_segment, shm_perm);
}

// The segment at the identifier's index, locked under RCU; -EINVAL or -EIDRM with nothing held.
ipc_shm_segment *shm_lock(ipc_namespace *ns, int id)
{
    rcu_read_lock();
    ipc_object *ipcp = ipc_obtain_object_idr(shm_ids(ns), id);
    if (IS_ERR(ipcp)) {
        rcu_read_unlock();
        return ERR_CAST<ipc_shm_segment>(ipcp);
    }
    ipc_lock_object(ipcp);
    // The segment can be removed between the lookup and the lock, so validity is tested again once
    // the lock is held.
    if (ipc_valid_object(ipcp))
        return container_of(ipcp, ipc_shm_segment, shm_perm);
    ipc_unlock_object(ipcp);
    rcu_read_unlock();
    return ERR_PTR<ipc_shm_segment>(-EIDRM);
}

void shm_unlock(ipc_shm_segment *shp)
{
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();
}

// Runs as the RCU callback after the last reference went, so lockless lookups that still see the
// segment can finish. The rcu head sits in the embedded ipc_object, hence two container_of steps.
void shm_rcu_free(rcu_head *head)
{
    ipc_object *p = container_of(head, ipc_object, rcu);
    kfree(container_of(p, ipc_shm_segment, shm_perm));
}

// Rounds up to whole pages: with 4096-byte pages, 4097 gives 8192 >> 12 = 2. A size within a page
// of the type's maximum wraps and yields 0, which newseg has to detect.
unsigned long pages_of(unsigned long size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// Unlinks the segment from its creator's list, if still linked.
void shm_clist_rm(ipc_shm_segment *shp)
{
    // The creator is read without its lock, so exit_shm or ipc_leave_namespace may unlink the
    // segment in between. That is why the list is tested again under the task lock before anything
    // is changed.
    task_struct *creator = READ_ONCE(shp->shm_creator);
    if (!creator)
        return;
    task_lock(creator);
    if (!list_empty(&shp->shm_clist)) {
        list_del_init(&shp->shm_clist);
        shp->shm_creator = nullptr;
    }
    task_unlock(creator);
}

// With the segment locked under RCU and the set's semaphore held for writing: removes it,
// unlocks, and releases its pages, file, pids and last reference.
void shm_destroy(ipc_namespace *ns, ipc_shm_segment *shp)
{
    // The file is kept in a local variable because the field is cleared while the segment is still
    // locked; readers such as shm_get_stat and the proc line test the field for null.
    struct file *shm_file = shp->shm_file;
    shp->shm_file = nullptr;
    // Uses the same rounding as newseg, so the namespace total returns to what it was before the
    // segment was created.
    ns->shm_tot -= pages_of(shp->shm_segsz);
    shm_clist_rm(shp);
    // Once this has run under the lock, anyone who locks the segment later finds it invalid and
    // backs out with an error.
    ipc_rmid(shm_ids(ns), &shp->shm_perm);
    shm_unlock(shp);
    // The charge goes back to the counts recorded at lock time, which may belong to another user
    // than the one now destroying the segment.
    if (shp->mlock_ucounts) {
        shmem_lock(shm_file, false, shp->mlock_ucounts);
        shp->mlock_ucounts = nullptr;
    }
    fput(shm_file);
    ipc_update_pid(&shp->shm_cprid, nullptr);
    ipc_update_pid(&shp->shm_lprid, nullptr);
    // The structure may outlive this call if exit_shm still holds a reference; whoever drops the
    // last one hands it to shm_rcu_free.
    ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
}

// Unattached, and either marked for removal or in a namespace that removes unattached ones.
bool shm_may_destroy(ipc_shm_segment *shp)
{
    // With forced removal a segment that was created but not yet attached also qualifies, so
    // callers choose when to ask: at a detach, at the creator's exit, or for orphans.
    return shp->shm_nattch == 0 && (shp->ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_MODE_DESTROY));
}

// ---- the attachment's mappings ------------------------------------------------------------------

int __shm_open(shm_file_data *sfd)
{
    // The lookup is by index alone, so the file comparison below is what proves that this is still
    // the segment the attachment was made for.
    ipc_shm_segment *shp = shm_lock(sfd->ns, sfd->id);
    if (IS_ERR(shp))
        return int(PTR_ERR(shp));
    if (shp->shm_file != sfd->file) {
        // The identifier was reused by another segment.
        shm_unlock(shp);
        return -EINVAL;
    }
    shp->shm_atim = ktime_get_real_seconds();
    ipc_update_pid(&shp->shm_lprid, ipc_task_tgid(current));
    shp->shm_nattch++;
    shm_unlock(shp);
    return 0;
}

void __shm_close(shm_file_data *sfd)
{
    ipc_namespace *ns = sfd->ns;
    // The set's semaphore is taken for writing before it is known whether this is the last detach,
    // because shm_destroy needs it and it must be taken before the object lock.
    down_write(&shm_ids(ns)->rw_sem);
    // No file comparison is needed here: the count about to be dropped has kept the segment at
    // this index.
    ipc_shm_segment *shp = shm_lock(ns, sfd->id);
    if (!WARN_ON_ONCE(IS_ERR(shp))) {
        ipc_update_pid(&shp->shm_lprid, ipc_task_tgid(current));
        shp->shm_dtim = ktime_get_real_seconds();
        shp->shm_nattch--;
        if (shm_may_destroy(shp))
            shm_destroy(ns, shp);
        else
            shm_unlock(shp);
    }
    up_write(&shm_ids(ns)->rw_sem);
}

// A copy of an attachment's area (fork, split).
void shm_open(vm_area_struct *vma)
{
    shm_file_data *sfd = shm_file_data_of(vma->file);
    // The area's own operations are shm_vm_ops, so the backing mapping's hook has to be called by
    // hand through the saved table.
    if (sfd->vm_ops->open)
        sfd->vm_ops->open(vma);
    int err = __shm_open(sfd);
    WARN_ON_ONCE(err);
}

void shm_close(vm_area_struct *vma)
{
    shm_file_data *sfd = shm_file_data_of(vma->file);
    if (sfd->vm_ops->close)
        sfd->vm_ops->close(vma);
    // Comes last because it may destroy the segment. The attachment's own reference still keeps
    // the backing file until shm_release.
    __shm_close(sfd);
}

vm_fault_t shm_fault(vm_fault *vmf) { return shm_file_data_of(vmf->vma->file)->vm_ops->fault(vmf); }

int shm_may_split(vm_area_struct *vma, unsigned long addr)
{
    shm_file_data *sfd = shm_file_data_of(vma->file);
    return sfd->vm_ops->may_split ? sfd->vm_ops->may_split(vma, addr) : 0;
}

unsigned long shm_pagesize(vm_area_struct *vma)
{
    shm_file_data *sfd = shm_file_data_of(vma->file);
    return sfd->vm_ops->pagesize ? sfd->vm_ops->pagesize(vma) : PAGE_SIZE;
}

// The address of this table also identifies attachment areas: is_shm_vma compares against it, and
// ksys_shmdt relies on that.
const vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .mapped = nullptr,
    .may_split = shm_may_split,
    .mremap = nullptr,
    .mprotect = nullptr,
    .fault = shm_fault,
    .huge_fault = nullptr,
    .map_pages = nullptr,
    .pagesize = shm_pagesize,
    .page_mkwrite = nullptr,
    .pfn_mkwrite = nullptr,
    .access = nullptr,
    .name = nullptr,
};

// The backing file's mapping of the area, which keeps the attachment file.
int backing_mmap(struct file *backing, vm_area_struct *vma)
{
    // Files offer one of two mapping hooks. The older one works on the area directly; the other
    // fills a description that is then applied to the area.
    if (backing->f_op->mmap)
        return backing->f_op->mmap(backing, vma);
    vm_area_desc desc;
    compat_set_desc_from_vma(&desc, backing, vma);
    int err = backing->f_op->mmap_prepare(&desc);
    if (err)
        return err;
    // The description was built for the backing file. The area's own file is put in before it is
    // applied, since shm_open, shm_close and shm_fault find their data through vma->file.
    desc.vm_file = vma->file;
    return __compat_vma_mmap(&desc, vma);
}

int shm_mmap(struct file *file, vm_area_struct *vma)
{
    shm_file_data *sfd = shm_file_data_of(file);
    // Counted before the backing file is mapped, so a segment that was removed or replaced is
    // refused with nothing to undo, and a later failure needs just one __shm_close.
    int ret = __shm_open(sfd);
    if (ret)
        return ret;
    ret = backing_mmap(sfd->file, vma);
    if (ret) {
        __shm_close(sfd);
        return ret;
    }
    // The backing table must be saved before it is overwritten below. In the other order the
    // wrappers would find shm_vm_ops here and call themselves without end.
    sfd->vm_ops = vma->ops;
    WARN_ON(!sfd->vm_ops || !sfd->vm_ops->fault);
    vma->ops = &shm_vm_ops;
    return 0;
}

// Gives back the two references do_shmat took. The attach count is not touched here; it belongs to
// the mappings and drops in shm_close.
int shm_release(inode *, struct file *file)
{
    shm_file_data *sfd = shm_file_data_of(file);
    put_ipc_ns(sfd->ns);
    fput(sfd->file);
    file->private_data = nullptr;
    kfree(sfd);
    return 0;
}

int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    shm_file_data *sfd = shm_file_data_of(file);
    if (!sfd->file->f_op->fsync)
        return -EINVAL;
    return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    shm_file_data *sfd = shm_file_data_of(file);
    if (!sfd->file->f_op->fallocate)
        return -EOPNOTSUPP;
    return sfd->file->f_op->fallocate(sfd->file, mode, offset, len);
}

// Passes the backing file instead of the attachment file, so the address is chosen by the rules of
// the file that supplies the pages.
unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                    unsigned long flags)
{
    shm_file_data *sfd = shm_file_data_of(file);
    if (sfd->file->f_op->get_unmapped_area)
        return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
    return mm_get_unmapped_area(current->mm, sfd->file, addr, len, pgoff, flags);
}

const file_ops shm_file_operations = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .get_unmapped_area = shm_get_unmapped_area,
    .fallocate = shm_fallocate,
};

bool is_shm_vma(const vm_area_struct *vma) { return vma->ops == &shm_vm_ops; }

// ---- creation -----------------------------------------------------------------------------------

int newseg(ipc_namespace *ns, ipc_params *params)
{
    int key = params->key;
    int shmflg = params->flg;
    size_t size = params->size;
    if (size < 1 || size > ns->shm_ctlmax)
        return -EINVAL;
    size_t numpages = pages_of(size);
    // Catches the wrap in pages_of: a size close to the maximum gives 0 pages, and 0 shifted back
    // is smaller than the size.
    if (numpages << PAGE_SHIFT < size)
        return -ENOSPC;
    // The first half catches overflow of the sum, which would otherwise look like a small total
    // and pass the limit test.
    if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
        return -ENOSPC;
    auto *shp = static_cast<ipc_shm_segment *>(kmalloc(sizeof(ipc_shm_segment), GFP_KERNEL_ACCOUNT | __GFP_ZERO));
    if (!shp)
        return -ENOMEM;
    shp->shm_perm.key = key;
    shp->shm_perm.mode = u16(shmflg & 0777);
    shp->mlock_ucounts = nullptr;
    if (shmflg & SHM_HUGE_PAGES) {
        kfree(shp);
        return -EINVAL;
    }
    // Four letters, eight hex digits and the terminator make exactly 13 bytes: key 0x1234 gives
    // SYSV00001234.
    char name[13];
    snprintf(name, sizeof name, "SYSV%08x", unsigned(key));
    unsigned long acctflag = 0;
    // Skipping the memory reservation is honoured unless the system is set never to overcommit; in
    // that mode the request is ignored and the pages are accounted for as usual.
    if ((shmflg & SHM_NO_RESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        acctflag = VM_NORESERVE;
    struct file *file = shmem_kernel_file_setup(name, loff_t(size), acctflag);
    if (IS_ERR(file)) {
        kfree(shp);
        return int(PTR_ERR(file));
    }
    shp->shm_cprid = get_pid(ipc_task_tgid(current));
    shp->shm_lprid = nullptr;
    shp->shm_atim = shp->shm_dtim = 0;
    shp->shm_ctim = ktime_get_real_seconds();
    shp->shm_segsz = size;
    shp->shm_nattch = 0;
    shp->shm_file = file;
    shp->shm_creator = current;
    INIT_LIST_HEAD(&shp->shm_clist);
    shp->ns = ns;
    // Publishes the segment, so the fields that others read must be filled before this line. On
    // success it comes back with the object locked under RCU, which the end of the function
    // releases.
    int error = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
    if (error < 0) {
        fput(file);
        put_pid(shp->shm_cprid);
        // From here the structure goes through its reference count and RCU instead of a plain
        // kfree, since ipc_addid has already worked on it.
        ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
        return error;
    }
    // The task lock nests inside the object lock, the same order as in shm_destroy. Linking here
    // is what lets exit_shm find the segment when its creator ends.
    task_lock(current);
    list_add(&shp->shm_clist, &current->sysvshm);
    task_unlock(current);
    // Mappings list the identifier as the inode number.
    file->f_inode->i_ino = u64(s64(shp->shm_perm.id));
    ns->shm_tot += numpages;
    int id = shp->shm_perm.id;
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();
    return id;
}

int shm_more_checks(ipc_object *ipcp, ipc_params *params)
{
    ipc_shm_segment *shp = container_of(ipcp, ipc_shm_segment, shm_perm);
    // Compares exact bytes, not pages: a 5000-byte segment refuses a request for 6000 although
    // both fill two 4096-byte pages. A size of 0 passes for an existing segment, so a caller can
    // look one up without knowing its size.
    return shp->shm_segsz < params->size ? -EINVAL : 0;
}

const ipc_ops shm_ops = {
    .getnew = newseg,
    .associate = nullptr,
    .more_checks = shm_more_checks,
};

// ---- control ------------------------------------------------------------------------------------

long copy_shmid_to_user(void *buf, const shmid64_record *in, int version)
{
    if (version == IPC_RECORD_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    // The older record has narrower fields, so values are cut to their low bits: 70000 attachments
    // are reported as 70000 - 65536 = 4464. It is zeroed first so that no stack bytes reach the
    // user through padding.
    shmid_record_old out{};
    ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
    out.shm_segsz = s32(in->shm_segsz);
    out.shm_atime = s32(in->shm_atime);
    out.shm_dtime = s32(in->shm_dtime);
    out.shm_ctime = s32(in->shm_ctime);
    out.shm_cpid = u16(in->shm_cpid);
    out.shm_lpid = u16(in->shm_lpid);
    out.shm_nattch = u16(in->shm_nattch);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long copy_shmid_from_user(ipc64_perm_record *out, const void *buf, int version)
{
    if (version == IPC_RECORD_64) {
        shmid64_record in;
        if (copy_from_user(&in, buf, sizeof(in)))
            return -EFAULT;
        *out = in.shm_perm;
        return 0;
    }
    shmid_record_old in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    *out = {};
    // The older record supplies just the owner, group and mode; the rest of the result stays zero.
    out->uid = in.shm_perm.uid;
    out->gid = in.shm_perm.gid;
    out->mode = in.shm_perm.mode;
    return 0;
}

long copy_shminfo_to_user(void *buf, const shminfo64_record *in, int version)
{
    if (version == IPC_RECORD_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    shminfo_record_old out{};
    // Clamped instead of cut, because a limit above 0x7fffffff would turn negative in the signed
    // 32-bit field.
    out.shmmax = in->shmmax > 0x7fffffffu ? 0x7fffffff : s32(in->shmmax);
    out.shmmin = s32(in->shmmin);
    out.shmmni = s32(in->shmmni);
    out.shmseg = s32(in->shmseg);
    out.shmall = s32(in->shmall);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

// Resident and swapped pages of every segment.
void shm_get_stat(ipc_namespace *ns, unsigned long *rss, unsigned long *swp)
{
    *rss = *swp = 0;
    ipc_id_set *ids = shm_ids(ns);
    int next_id = 0;
    // Walks the indexes until it has met as many segments as are in use: with entries at 0 and 3
    // it tries 0 to 3 and stops. The caller must hold the set's semaphore, or a removal could
    // leave the count out of reach and the loop running on.
    for (int total = 0; total < ids->in_use; next_id++) {
        auto *ipc = static_cast<ipc_object *>(idr_find(&ids->ipcs_idr, unsigned(next_id)));
        if (!ipc)
            continue;
        ipc_shm_segment *shp = container_of(ipc, ipc_shm_segment, shm_perm);
        if (shp->shm_file) {
            inode *in = shp->shm_file->f_inode;
            *rss += in->i_mapping->nr_cached_pages;
            *swp += SHMEM_I(in)->swapped_pages;
        }
        total++;
    }
}

// Removal (0) and set (1), under the set's semaphore.
long shmctl_down(ipc_namespace *ns, int shmid, int cmd, ipc64_perm_record *perm)
{
    long err;
    // Taken for writing because removal may end in shm_destroy, which requires it. The error paths
    // leave through out_up so that it is released.
    down_write(&shm_ids(ns)->rw_sem);
    rcu_read_lock();
    ipc_object *ipcp = ipcctl_obtain_check(ns, shm_ids(ns), shmid, cmd, perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        rcu_read_unlock();
        goto out_up;
    }
    {
        // The inner block keeps this variable out of the way of the goto above, since C++ forbids
        // jumping over an initialization into its scope.
        ipc_shm_segment *shp = container_of(ipcp, ipc_shm_segment, shm_perm);
        ipc_lock_object(ipcp);
        if (cmd == IPC_CMD_REMOVE) {
            if (!ipc_valid_object(ipcp)) {
                err = -EIDRM;
                ipc_unlock_object(ipcp);
                rcu_read_unlock();
                goto out_up;
            }
            // An attached segment stays usable by its attachments and goes at the last detach.
            ipc_set_key_private(shm_ids(ns), ipcp);
            // The mark stays in the mode bits and is read by shm_may_destroy at later detaches.
            // Making the key private beforehand stops lookups by key from finding the dying
            // segment.
            shp->shm_perm.mode |= SHM_MODE_DESTROY;
            if (shp->shm_nattch == 0)
                shm_destroy(ns, shp);
            else
                shm_unlock(shp);
            err = 0;
            goto out_up;
        }
        // For the set command the change time moves only if the new owner and mode were accepted.
        err = ipc_update_perm(perm, ipcp);
        if (!err)
            shp->shm_ctim = ktime_get_real_seconds();
        ipc_unlock_object(ipcp);
        rcu_read_unlock();
    }
out_up:
    up_write(&shm_ids(ns)->rw_sem);
    return err;
}

long shmctl_stat(ipc_namespace *ns, int shmid, int cmd, shmid64_record *p)
{
    *p = {};
    rcu_read_guard rcu;
    // For the two index commands the argument is a position in the set, used to walk through the
    // segments, so no sequence is checked. The ANY form also skips the read permission test below.
    ipc_shm_segment *shp = (cmd == SHM_CMD_STAT_INDEX || cmd == SHM_CMD_STAT_INDEX_ANY) ? shm_obtain_object(ns, shmid)
                                                                                        : shm_obtain_object_check(ns, shmid);
    if (IS_ERR(shp))
        return PTR_ERR(shp);
    if (cmd != SHM_CMD_STAT_INDEX_ANY && ipcperms(ns, &shp->shm_perm, 0444))
        return -EACCES;
    ipc_lock_object(&shp->shm_perm);
    if (!ipc_valid_object(&shp->shm_perm)) {
        ipc_unlock_object(&shp->shm_perm);
        return -EIDRM;
    }
    kernel_to_ipc64_perm(&shp->shm_perm, &p->shm_perm);
    p->shm_segsz = u32(shp->shm_segsz);
    // Times are split into 32-bit halves: 0x100000005 is stored as high 1 and low 5.
    p->shm_atime_high = u32(u64(shp->shm_atim) >> 32);
    p->shm_atime = u32(shp->shm_atim);
    p->shm_dtime_high = u32(u64(shp->shm_dtim) >> 32);
    p->shm_dtime = u32(shp->shm_dtim);
    p->shm_ctime_high = u32(u64(shp->shm_ctim) >> 32);
    p->shm_ctime = u32(shp->shm_ctim);
    p->shm_cpid = pid_vnr(shp->shm_cprid);
    p->shm_lpid = pid_vnr(shp->shm_lprid);
    p->shm_nattch = u32(shp->shm_nattch);
    // The index commands return the full identifier so that the caller learns which segment it
    // found; callers must therefore treat only negative results as errors.
    long ret = cmd == IPC_CMD_STAT ? 0 : shp->shm_perm.id;
    ipc_unlock_object(&shp->shm_perm);
    return ret;
}

long shmctl_do_lock(ipc_namespace *ns, int shmid, int cmd)
{
    rcu_read_lock();
    ipc_shm_segment *shp = shm_obtain_object_check(ns, shmid);
    if (IS_ERR(shp)) {
        rcu_read_unlock();
        return PTR_ERR(shp);
    }
    long err = 0;
    ipc_lock_object(&shp->shm_perm);
    if (!ipc_valid_object(&shp->shm_perm)) {
        err = -EIDRM;
        goto out_unlock0;
    }
    // Without the capability the caller must own or have created the segment. The memory-lock
    // limit matters just for locking, so a user whose limit has since become 0 can still unlock.
    if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
        kuid_t euid = current_euid();
        if (euid != shp->shm_perm.uid && euid != shp->shm_perm.cuid) {
            err = -EPERM;
            goto out_unlock0;
        }
        if (cmd == SHM_CMD_LOCK && !task_rlimit(current, RLIMIT_MEMLOCK)) {
            err = -EPERM;
            goto out_unlock0;
        }
    }
    {
        struct file *shm_file = shp->shm_file;
        if (cmd == SHM_CMD_LOCK) {
            ::vorel::ucounts *uc = task_ucounts(current);
            err = shmem_lock(shm_file, true, uc);
            // Locking an already locked segment leaves the recorded counts alone, so the later
            // unlock is credited to whoever was charged first.
            if (!err && !(shp->shm_perm.mode & SHM_MODE_LOCKED)) {
                shp->shm_perm.mode |= SHM_MODE_LOCKED;
                shp->mlock_ucounts = uc;
            }
            goto out_unlock0;
        }
        // Unlock.
        if (!(shp->shm_perm.mode & SHM_MODE_LOCKED))
            goto out_unlock0;
        shmem_lock(shm_file, false, shp->mlock_ucounts);
        shp->shm_perm.mode &= ~SHM_MODE_LOCKED;
        shp->mlock_ucounts = nullptr;
        // The extra reference keeps the file alive once the locks are dropped, when another task
        // could destroy the segment. The mapping is then processed without holding the object
        // lock.
        get_file(shm_file);
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
        shmem_unlock_mapping(shm_file->f_mapping);
        fput(shm_file);
        return 0;
    }
out_unlock0:
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();
    return err;
}

} // namespace

// ---- the system calls -----------------------------------------------------------------------------

long ksys_shmget(int key, size_t size, int shmflg)
{
    ipc_namespace *ns = current_ipc_ns();
    ipc_params params = {.key = key, .flg = shmflg, .size = size};
    // Whether a segment is created or found is decided in ipcget, which calls back newseg or
    // shm_more_checks through shm_ops.
    return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

// Attaches in three stages: check and pin the segment with a temporary count, build an attachment
// file around the backing file, and map it, which makes shm_mmap count the mapping itself. The
// temporary count is dropped at the end on success and failure alike. Returns 0 with the address
// in raddr, or a negative error.
long do_shmat(int shmid, unsigned long addr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
    ipc_namespace *ns = current_ipc_ns();
    if (shmid < 0)
        return -EINVAL;
    unsigned long flags = MAP_SHARED;
    if (addr) {
        if (addr & (shmlba - 1)) {
            if (!(shmflg & SHM_ROUND))
                return -EINVAL;
            // Rounds down to the attach boundary: 0x10001234 with a boundary of 0x1000 becomes
            // 0x10001000. An address below the boundary becomes 0, which is refused together with
            // replacing.
            addr &= ~(shmlba - 1);
            if (!addr && (shmflg & SHM_REPLACE))
                return -EINVAL;
        }
        flags |= MAP_FIXED;
    } else if (shmflg & SHM_REPLACE) {
        return -EINVAL;
    }
    unsigned long prot;
    int acc_mode, f_flags;
    if (shmflg & SHM_READ_ONLY) {
        prot = PROT_READ;
        acc_mode = 0444;
        f_flags = O_RDONLY;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = 0666;
        f_flags = O_RDWR;
    }
    if (shmflg & SHM_EXECUTE) {
        prot |= PROT_EXEC;
        acc_mode |= 0111;
    }

    rcu_read_lock();
    ipc_shm_segment *shp = shm_obtain_object_check(ns, shmid);
    if (IS_ERR(shp)) {
        rcu_read_unlock();
        return PTR_ERR(shp);
    }
    // Needs no object lock: RCU keeps the structure in place, and validity is confirmed under the
    // lock below before anything is taken from it.
    if (ipcperms(ns, &shp->shm_perm, short(acc_mode))) {
        rcu_read_unlock();
        return -EACCES;
    }
    ipc_lock_object(&shp->shm_perm);
    if (!ipc_valid_object(&shp->shm_perm)) {
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
        return -EIDRM;
    }
    // The attach count held here keeps the segment until the mapping counts itself.
    struct file *base = get_file(shp->shm_file);
    shp->shm_nattch++;
    unsigned long size = static_cast<unsigned long>(i_size_read(base->f_inode));
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();

    long err = -ENOMEM;
    struct file *file = nullptr;
    auto *sfd = static_cast<shm_file_data *>(kzalloc(sizeof(shm_file_data), GFP_KERNEL));
    // Until private_data is set, the backing file reference belongs to this function and each
    // failure must drop it. Afterwards the final fput of the attachment file does so through
    // shm_release.
    if (!sfd) {
        fput(base);
        goto out_nattch;
    }
    file = alloc_file_clone(base, f_flags, &shm_file_operations);
    if (IS_ERR(file)) {
        err = PTR_ERR(file);
        kfree(sfd);
        fput(base);
        goto out_nattch;
    }
    // Reading the segment after its lock was dropped is sound because the temporary attach count
    // prevents its destruction.
    sfd->id = shp->shm_perm.id;
    sfd->ns = get_ipc_ns(ns);
    sfd->file = base;
    sfd->vm_ops = nullptr;
    file->private_data = sfd;

    if (mmap_write_lock_killable(current->mm)) {
        err = -EINTR;
        goto out_fput;
    }
    {
        unsigned long populate = 0;
        // A fixed mapping would silently replace whatever lies there, so overlap is refused unless
        // replacement was asked for. The sum is tested for wrapping first, as a wrapped end would
        // make the overlap search meaningless.
        if (addr && !(shmflg & SHM_REPLACE)) {
            err = -EINVAL;
            if (addr + size < addr || find_vma_intersection(current->mm, addr, addr + size)) {
                mmap_write_unlock(current->mm);
                goto out_fput;
            }
        }
        addr = do_mmap(file, addr, size, prot, flags, 0, 0, &populate, nullptr);
        *raddr = addr;
        err = IS_ERR_VALUE(addr) ? long(addr) : 0;
        mmap_write_unlock(current->mm);
        // Faulting the pages in waits until the mmap lock has been released.
        if (!err && populate)
            mm_populate(addr, populate);
    }
out_fput:
    // On success the new area has its own reference, so the file lives on; on failure this is the
    // last one and shm_release cleans up.
    fput(file);
out_nattch:
    // Taken after the mmap lock was dropped. If the segment was marked for removal meanwhile and
    // the mapping failed, this is the last count and the segment is destroyed here.
    down_write(&shm_ids(ns)->rw_sem);
    shp = shm_lock(ns, shmid);
    if (!WARN_ON_ONCE(IS_ERR(shp))) {
        shp->shm_nattch--;
        if (shm_may_destroy(shp))
            shm_destroy(ns, shp);
        else
            shm_unlock(shp);
    }
    up_write(&shm_ids(ns)->rw_sem);
    return err;
}

long ksys_shmdt(unsigned long addr)
{
    mm_struct *mm = current->mm;
    if (addr & (PAGE_SIZE - 1))
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    long retval = -EINVAL;
    // The first attachment area at or after the address whose file offset is its distance
    // from it; then every further part of that attachment within the segment's size.
    VMA_ITERATOR(vmi, mm, addr);
    vm_area_struct *vma;
    unsigned long size = 0;
    struct file *file = nullptr;
    while ((vma = vma_find(&vmi, ~0ul))) {
        // An untouched attachment starts at the address with offset 0. If its first page was
        // unmapped earlier, the rest starts one page later with offset 1 and still matches; an
        // area from an attachment at another address does not.
        if (is_shm_vma(vma) && (vma->start - addr) / PAGE_SIZE == vma->pgoff) {
            file = vma->file;
            size = static_cast<unsigned long>(i_size_read(file->f_inode));
            // Unmapping may drop the area's file reference: keep the file to compare with.
            get_file(file);
            unsigned long start = vma->start, end = vma->end;
            do_munmap(mm, start, end - start, nullptr);
            retval = 0;
            break;
        }
    }
    if (!retval) {
        // Rounded to whole pages because areas end on page boundaries: 5000 bytes becomes 8192
        // with 4096-byte pages.
        size = (size + PAGE_SIZE - 1) & ~(unsigned long)(PAGE_SIZE - 1);
        unsigned long end = addr + size;
        // If the end wraps past the top of the address space, the search runs to the top instead.
        if (end < addr)
            end = ~0ul;
        // The iterator is set up again here and after each later unmap, because unmapping changes
        // the tree it was walking.
        vma_iter_init(&vmi, mm, addr);
        while ((vma = vma_find(&vmi, end))) {
            // Comparing the backing files keeps areas of other segments in the range, even when
            // their offsets happen to fit.
            if (is_shm_vma(vma) && (vma->start - addr) / PAGE_SIZE == vma->pgoff && vma->end <= end &&
                shm_file_data_of(vma->file)->file == shm_file_data_of(file)->file) {
                unsigned long start = vma->start, vend = vma->end;
                do_munmap(mm, start, vend - start, nullptr);
                vma_iter_init(&vmi, mm, vend);
            }
        }
        // Pairs with the get_file above, which was taken only when a first area was found, the one
        // case in which retval is 0.
        fput(file);
    }
    mmap_write_unlock(mm);
    return retval;
}

long ksys_shmctl(int shmid, int cmd, void *buf, int version)
{
    ipc_namespace *ns = current_ipc_ns();
    // Negative identifiers are refused for the commands that ignore them too.
    if (cmd < 0 || shmid < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_CMD_INFO: {
        shminfo64_record info{};
        info.shmmni = info.shmseg = u32(ns->shm_ctlmni);
        info.shmmax = u32(ns->shm_ctlmax);
        info.shmall = u32(ns->shm_ctlall);
        info.shmmin = 1;
        down_read(&shm_ids(ns)->rw_sem);
        int max_idx = ipc_get_maxidx(shm_ids(ns));
        up_read(&shm_ids(ns)->rw_sem);
        if (long f = copy_shminfo_to_user(buf, &info, version))
            return f;
        // Returns the highest index in use so that callers can walk the set with the index
        // commands; an empty set gives 0 instead of an error.
        return max_idx < 0 ? 0 : max_idx;
    }
    case SHM_CMD_USAGE: {
        shm_info_record info{};
        unsigned long rss, swp;
        // One hold of the semaphore covers the count, the page totals and the highest index, so
        // they describe the same moment and shm_get_stat can rely on a fixed number of segments.
        down_read(&shm_ids(ns)->rw_sem);
        info.used_ids = shm_ids(ns)->in_use;
        shm_get_stat(ns, &rss, &swp);
        info.shm_rss = u32(rss);
        info.shm_swp = u32(swp);
        info.shm_tot = u32(ns->shm_tot);
        int max_idx = ipc_get_maxidx(shm_ids(ns));
        up_read(&shm_ids(ns)->rw_sem);
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        return max_idx < 0 ? 0 : max_idx;
    }
    case SHM_CMD_STAT_INDEX:
    case SHM_CMD_STAT_INDEX_ANY:
    case IPC_CMD_STAT: {
        shmid64_record s;
        long err = shmctl_stat(ns, shmid, cmd, &s);
        if (err < 0)
            return err;
        if (long f = copy_shmid_to_user(buf, &s, version))
            return f;
        return err;
    }
    case IPC_CMD_SET: {
        // The user's record is read before shmctl_down takes its locks, so a page fault on it
        // cannot happen while they are held.
        ipc64_perm_record perm;
        if (long f = copy_shmid_from_user(&perm, buf, version))
            return f;
        return shmctl_down(ns, shmid, cmd, &perm);
    }
    case IPC_CMD_REMOVE: return shmctl_down(ns, shmid, cmd, nullptr);
    case SHM_CMD_LOCK:
    case SHM_CMD_UNLOCK: return shmctl_do_lock(ns, shmid, cmd);
    default: return -EINVAL;
    }
}

long ksys_old_shmctl(int shmid, int cmd, void *buf)
{
    // The parser takes the command by address and may change it, so it runs in its own statement;
    // inside the call below the order of argument evaluation would be unspecified.
    int version = ipc_parse_version(&cmd);
    return ksys_shmctl(shmid, cmd, buf, version);
}

long sys_shmget(const pt_regs *regs) { return ksys_shmget(int(regs->gpr[3]), size_t(regs->gpr[4]), int(regs->gpr[5])); }

long sys_shmat(const pt_regs *regs)
{
    // The address goes through a separate variable because a high address cast to long can look
    // like a negative error; ret is read only when err is 0.
    unsigned long ret;
    long err = do_shmat(int(regs->gpr[3]), regs->gpr[4], int(regs->gpr[5]), &ret, PAGE_SIZE);
    if (err)
        return err;
    return long(ret);
}

long sys_shmdt(const pt_regs *regs) { return ksys_shmdt(regs->gpr[3]); }

long sys_shmctl(const pt_regs *regs)
{
    return ksys_shmctl(int(regs->gpr[3]), int(regs->gpr[4]), reinterpret_cast<void *>(regs->gpr[5]), IPC_RECORD_64);
}

// ---- exit, orphans, namespaces ------------------------------------------------------------------

void exit_shm(task_struct *task)
{
    // Starts again from the head of the list on each pass because the task lock is dropped in
    // between, when another task may unlink segments.
    for (;;) {
        task_lock(task);
        if (list_empty(&task->sysvshm)) {
            task_unlock(task);
            break;
        }
        ipc_shm_segment *shp = list_first_entry(&task->sysvshm, &ipc_shm_segment::shm_clist);
        ipc_namespace *ns = shp->ns;
        // Without forced removal (or in a namespace being freed) the segment becomes an orphan.
        if (!ns->shm_rmid_forced || !(is_initial_namespace(&ns->ns) || refcount_inc_not_zero(&ns->ns.count))) {
            // The segment survives its creator. Its empty list entry is what shm_destroy_orphaned
            // later looks for.
            list_del_init(&shp->shm_clist);
            shp->shm_creator = nullptr;
            task_unlock(task);
            continue;
        }
        // Hold the segment across the unlock: it may be destroyed meanwhile.
        bool held = ipc_rcu_getref(&shp->shm_perm);
        // Unlinking under the task lock guarantees progress and makes a concurrent shm_clist_rm
        // find nothing left to do.
        list_del_init(&shp->shm_clist);
        shp->shm_creator = nullptr;
        task_unlock(task);
        // If no reference could be gained, the segment is already being freed and needs no work.
        // The task lock is released by now, so the set's semaphore can be taken in the right
        // order.
        if (held) {
            down_write(&shm_ids(ns)->rw_sem);
            rcu_read_lock();
            ipc_lock_object(&shp->shm_perm);
            // Both conditions are tested afresh, since the segment may have been destroyed or
            // attached while no lock was held.
            if (ipc_valid_object(&shp->shm_perm) && shm_may_destroy(shp)) {
                shm_destroy(ns, shp);
            } else {
                ipc_unlock_object(&shp->shm_perm);
                rcu_read_unlock();
            }
            up_write(&shm_ids(ns)->rw_sem);
            ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
        }
        put_ipc_ns(ns);
    }
}

// Applies the semaphore adjustments and cuts the task's ties to the segments it created, without
// destroying any. They become orphans, and the task's later exit does not touch them.
void ipc_leave_namespace(task_struct *task)
{
    exit_sem(task);
    task_lock(task);
    while (!list_empty(&task->sysvshm)) {
        ipc_shm_segment *shp = list_first_entry(&task->sysvshm, &ipc_shm_segment::shm_clist);
        list_del_init(&shp->shm_clist);
        shp->shm_creator = nullptr;
    }
    task_unlock(task);
}

void shm_destroy_orphaned(ipc_namespace *ns)
{
    ipc_id_set *ids = shm_ids(ns);
    down_write(&ids->rw_sem);
    // The number in use is copied before the loop because destroying segments lowers it. With
    // three removable segments, comparing against the live value would stop after two.
    for (int next_id = 0, total = 0, in_use = ids->in_use; total < in_use; next_id++) {
        auto *ipc = static_cast<ipc_object *>(idr_find(&ids->ipcs_idr, unsigned(next_id)));
        if (!ipc)
            continue;
        total++;
        ipc_shm_segment *shp = container_of(ipc, ipc_shm_segment, shm_perm);
        rcu_read_lock();
        ipc_lock_object(ipc);
        // An empty entry means that the creator is gone; segments whose creator still runs are
        // left for exit_shm.
        if (list_empty(&shp->shm_clist) && shm_may_destroy(shp)) {
            shm_destroy(ns, shp);
        } else {
            ipc_unlock_object(ipc);
            rcu_read_unlock();
        }
    }
    up_write(&ids->rw_sem);
}

// Called by free_ipcs for each remaining segment, locked under RCU; both branches release those.
// An attached segment is marked and left to its last detach.
static void do_shm_rmid(ipc_namespace *ns, ipc_object *ipcp)
{
    ipc_shm_segment *shp = container_of(ipcp, ipc_shm_segment, shm_perm);
    if (shp->shm_nattch) {
        shp->shm_perm.mode |= SHM_MODE_DESTROY;
        ipc_set_key_private(shm_ids(ns), ipcp);
        shm_unlock(shp);
    } else {
        shm_destroy(ns, shp);
    }
}

int shm_init_ns(ipc_namespace *ns)
{
    ns->shm_ctlmax = SHMMAX_DEFAULT;
    ns->shm_ctlall = SHMALL_DEFAULT;
    ns->shm_ctlmni = SHMMNI_DEFAULT;
    ns->shm_rmid_forced = 0;
    ns->shm_tot = 0;
    return ipc_init_ids(shm_ids(ns));
}

void shm_exit_ns(ipc_namespace *ns)
{
    // The segments are removed before the set is torn down, since removal still works on the set.
    free_ipcs(ns, shm_ids(ns), do_shm_rmid);
    ipc_destroy_ids(shm_ids(ns));
}

static int sysvipc_shm_proc_show(seq_file *s, void *it)
{
    pid_namespace *pid_ns = ipc_seq_pid_ns(s);
    // Owners are shown as seen by whoever opened the file, through its credentials, and pids in
    // the namespace of the proc mount.
    user_namespace *user_ns = s->file->f_cred->user_ns;
    ipc_shm_segment *shp = container_of(static_cast<ipc_object *>(it), ipc_shm_segment, shm_perm);
    unsigned long rss = 0, swp = 0;
    // A segment already destroyed may still be reached and has no file; its page counts are then
    // shown as 0.
    if (shp->shm_file) {
        inode *in = shp->shm_file->f_inode;
        rss = in->i_mapping->nr_cached_pages;
        swp = SHMEM_I(in)->swapped_pages;
    }
    // The mode is printed in octal with its status bits, so a segment marked for removal or locked
    // shows more than the permission digits. The field order and widths must match the header in
    // shm_init.
    seq_printf(s, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n",
               shp->shm_perm.key, shp->shm_perm.id, unsigned(shp->shm_perm.mode), shp->shm_segsz,
               unsigned(pid_nr_ns(shp->shm_cprid, pid_ns)), unsigned(pid_nr_ns(shp->shm_lprid, pid_ns)),
               shp->shm_nattch, from_kuid_munged(user_ns, shp->shm_perm.uid),
               from_kgid_munged(user_ns, shp->shm_perm.gid), from_kuid_munged(user_ns, shp->shm_perm.cuid),
               from_kgid_munged(user_ns, shp->shm_perm.cgid), (unsigned long long)shp->shm_atim,
               (unsigned long long)shp->shm_dtim, (unsigned long long)shp->shm_ctim, rss * PAGE_SIZE, swp * PAGE_SIZE);
    return 0;
}

void shm_init()
{
    ipc_init_proc_interface("sysvipc/shm",
                            "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid"
                            "      atime      dtime      ctime        rss       swap\n",
                            IPC_SHM_IDS, sysvipc_shm_proc_show);
}

} // namespace vorel
