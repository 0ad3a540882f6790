// memfd: a process's anonymous, unlinked tmpfs file on the kernel-internal instance, reachable
// only through its descriptor; and the seals of tmpfs files, added and read through fcntl.
// Seals change only under the inode lock, which tmpfs's write, fallocate and setattr paths hold
// when they test them.  Adding the write seal first denies new writable shared mappings, then
// waits until no page of the file stays pinned by anyone.
#include <asm/ptrace.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/jiffies.h>
#include <vorel/lru.h>
#include <vorel/memfd.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/ptrace.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/xarray.h>

namespace vorel {

static_assert(F_SEAL_SEAL == SEAL_NO_NEW_SEALS && F_SEAL_SHRINK == SEAL_NO_SHRINK && F_SEAL_GROW == SEAL_NO_GROW &&
              F_SEAL_WRITE == SEAL_NO_WRITE && F_SEAL_FUTURE_WRITE == SEAL_NO_LATER_WRITE &&
              F_SEAL_EXEC == SEAL_NO_EXEC_CHANGE);

namespace {

constexpr const char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
constexpr size_t MFD_NAME_BUF = 256;
constexpr unsigned MFD_ALL_FLAGS = MFD_CLOSE_ON_EXEC | MFD_SEALABLE | MFD_HUGE_PAGES | MFD_NOEXEC_SEAL | MFD_EXECUTABLE;
// The flag bits a huge-page request may use besides its size field.
constexpr unsigned MFD_HUGE_BAD_BITS = 0x03ffffe0;

// The mark of folios found pinned while the write seal waits.
constexpr xa_mark_t MEMFD_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
// The entries a walk under the page-array lock handles before letting others run.
constexpr unsigned PIN_SCAN_BATCH = 4096;
constexpr int LAST_SCAN = 4;

bool folio_has_extra_refs(folio *f) { return folio_ref_count(f) != folio_expected_ref_count(f); }

// Releases the page-array lock for a moment every PIN_SCAN_BATCH entries.
void pin_scan_pause(xarray_cursor *xas, unsigned *n)
{
    if (++*n % PIN_SCAN_BATCH)
        return;
    xas_pause(xas);
    xas_unlock_irq(xas);
    cond_resched();
    xas_lock_irq(xas);
}

// Marks every folio of the mapping that holds references beyond the cache's and its mappings'.
void memfd_tag_pins(xarray_cursor *xas)
{
    unsigned n = 0;
    lru_add_drain();
    xas_lock_irq(xas);
    for (void *entry = xas_find(xas, ~0ul); entry; entry = xas_find(xas, ~0ul)) {
        if (xas_retry(xas, entry) || xa_is_value(entry))
            continue;
        if (folio_has_extra_refs(static_cast<folio *>(entry)))
            xas_set_mark(xas, MEMFD_TAG_PINNED);
        pin_scan_pause(xas, &n);
    }
    xas_unlock_irq(xas);
}

// Waits until no folio of the mapping stays pinned: five scans with growing sleeps between
// them; 0, or -EBUSY when pins remain in the last one (its marks are cleared then).
int memfd_wait_for_pins(address_space *mapping)
{
    XA_STATE(xas, &mapping->page_array, 0);
    int error = 0;
    memfd_tag_pins(&xas);
    for (int scan = 0; scan <= LAST_SCAN; scan++) {
        if (!xa_marked(&mapping->page_array, MEMFD_TAG_PINNED))
            break;
        if (!scan)
            lru_add_drain_all();
        else if (schedule_timeout_killable((HZ << scan) / 200))
            scan = LAST_SCAN;
        bool last = scan == LAST_SCAN;
        unsigned n = 0;
        xas_set(&xas, 0);
        xas_lock_irq(&xas);
        for (void *entry = xas_find_marked(&xas, ~0ul, MEMFD_TAG_PINNED); entry;
             entry = xas_find_marked(&xas, ~0ul, MEMFD_TAG_PINNED)) {
            bool clear = true;
            if (!xa_is_value(entry) && folio_has_extra_refs(static_cast<folio *>(entry))) {
                // A pin still held: the last scan gives up.
                if (!last)
                    clear = false;
                else if (!error)
                    error = -EBUSY;
            }
            if (clear)
                xas_clear_mark(&xas, MEMFD_TAG_PINNED);
            pin_scan_pause(&xas, &n);
        }
        xas_unlock_irq(&xas);
    }
    return error;
}

// Writable shared mappings are refused from now on unless one exists (then false).
bool mapping_deny_writable(address_space *mapping)
{
    int v = atomic_read(&mapping->i_mmap_writable);
    do {
        if (v > 0)
            return false;
    } while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &v, v - 1));
    return true;
}

void mapping_allow_writable(address_space *mapping) { atomic_inc(&mapping->i_mmap_writable); }

} // namespace

u32 *memfd_file_seals_ptr(struct file *file)
{
    if (!file->f_mapping || !shmem_mapping(file->f_mapping))
        return nullptr;
    return &SHMEM_I(file->f_inode)->seals;
}

int memfd_get_seals(struct file *file)
{
    u32 *seals = memfd_file_seals_ptr(file);
    return seals ? int(READ_ONCE(*seals)) : -EINVAL;
}

int memfd_add_seals(struct file *file, unsigned int seals)
{
    inode *ino = file->f_inode;
    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;
    if (seals & ~F_SEAL_ALL)
        return -EINVAL;
    inode_lock(ino);
    int error = 0;
    u32 *file_seals_p = memfd_file_seals_ptr(file);
    if (!file_seals_p) {
        error = -EINVAL;
        goto unlock;
    }
    if (*file_seals_p & F_SEAL_SEAL) {
        error = -EPERM;
        goto unlock;
    }
    // An executable file sealed against exec changes is sealed against every change of its data.
    if ((seals & F_SEAL_EXEC) && (ino->i_mode & 0111))
        seals |= F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
    if ((seals & F_SEAL_WRITE) && !(*file_seals_p & F_SEAL_WRITE)) {
        address_space *mapping = file->f_mapping;
        if (!mapping_deny_writable(mapping)) {
            error = -EBUSY;
            goto unlock;
        }
        error = memfd_wait_for_pins(mapping);
        if (error) {
            mapping_allow_writable(mapping);
            goto unlock;
        }
    }
    *file_seals_p |= seals;
unlock:
    inode_unlock(ino);
    return error;
}

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
    switch (cmd) {
    case F_SEAL_ADD:
        return memfd_add_seals(file, arg);
    case F_SEAL_GET:
        return memfd_get_seals(file);
    default:
        return -EINVAL;
    }
}

int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags)
{
    u32 *seals = memfd_file_seals_ptr(file);
    if (!seals || !(READ_ONCE(*seals) & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) || !(*vm_flags & VM_SHARED))
        return 0;
    if (*vm_flags & VM_WRITE)
        return -EPERM;
    // The mapping can never be made writable later.
    *vm_flags &= ~VM_MAYWRITE;
    return 0;
}

folio *memfd_alloc_folio(struct file *memfd, pgoff_t index)
{
    address_space *mapping = memfd->f_mapping;
    return shmem_read_folio_gfp(mapping, index, mapping->alloc_gfp);
}

struct file *memfd_alloc_file(const char *name, unsigned int flags)
{
    if (flags & MFD_HUGE_PAGES)
        return ERR_PTR<struct file>(-ENOSYS);
    struct file *file = shmem_file_setup(name, 0, VM_NORESERVE);
    if (IS_ERR(file))
        return file;
    file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    file->f_flags |= O_LARGE_FILE;
    inode *ino = file->f_inode;
    u32 *seals = &SHMEM_I(ino)->seals;
    if (flags & MFD_NOEXEC_SEAL) {
        ino->i_mode &= ~umode_t(0111);
        *seals = (*seals & ~F_SEAL_SEAL) | F_SEAL_EXEC;
    } else if (flags & MFD_SEALABLE) {
        *seals &= ~F_SEAL_SEAL;
    }
    return file;
}

namespace {

// The flags after the namespace's exec policy, or -EACCES (with its rate-limited message)
// when the policy refuses an executable file.
long memfd_exec_flags(unsigned int *flags)
{
    int scope = pidns_memfd_noexec_scope(task_active_pid_ns(current));
    if (!(*flags & (MFD_NOEXEC_SEAL | MFD_EXECUTABLE)))
        *flags |= scope >= 1 ? MFD_NOEXEC_SEAL : MFD_EXECUTABLE;
    if (!(*flags & MFD_NOEXEC_SEAL) && scope >= 2) {
        pr_err_ratelimited("%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n",
                           current->comm, task_pid_nr(current), scope);
        return -EACCES;
    }
    return 0;
}

} // namespace

long sys_memfd_create(const char *uname, unsigned int flags)
{
    if (flags & MFD_HUGE_PAGES) {
        if (flags & MFD_HUGE_BAD_BITS)
            return -EINVAL;
    } else if (flags & ~MFD_ALL_FLAGS) {
        return -EINVAL;
    }
    if ((flags & MFD_NOEXEC_SEAL) && (flags & MFD_EXECUTABLE))
        return -EINVAL;
    long error = memfd_exec_flags(&flags);
    if (error)
        return error;
    auto *name = static_cast<char *>(kmalloc(MFD_NAME_BUF, GFP_KERNEL));
    if (!name)
        return -ENOMEM;
    memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
    long len = strncpy_from_user(name + MFD_NAME_PREFIX_LEN, uname, MFD_NAME_MAX_LEN + 1);
    int fd;
    struct file *file;
    if (len < 0) {
        error = -EFAULT;
        goto out_name;
    }
    if (len > MFD_NAME_MAX_LEN) {
        error = -EINVAL;
        goto out_name;
    }
    fd = get_unused_fd_flags((flags & MFD_CLOSE_ON_EXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        error = fd;
        goto out_name;
    }
    file = memfd_alloc_file(name, flags);
    if (IS_ERR(file)) {
        error = PTR_ERR(file);
        put_unused_fd(unsigned(fd));
        goto out_name;
    }
    fd_install(unsigned(fd), file);
    error = fd;
out_name:
    kfree(name);
    return error;
}

long sys_memfd_create(const pt_regs *regs)
{
    return sys_memfd_create(reinterpret_cast<const char *>(regs->gpr[3]), unsigned(regs->gpr[4]));
}

} // namespace vorel
