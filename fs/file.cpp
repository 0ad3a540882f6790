// Descriptor tables: allocation and installation of descriptors under the table's lock, growth
// by replacing the table under RCU, lookups without a lock, dup, dup2, dup3, close_range,
// close-on-exec, the copy at fork and the drop at exit.
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file_ref_inline.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/syscall_info.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <asm/ptrace.h>

namespace vorel {

// Maps small integers to open files for a task or a group of tasks sharing one files_struct.
// Changes are made under file_lock, while readers follow the table pointer under RCU, so a full
// table is replaced by a larger copy and freed after a grace period. An allocation first sets a
// bit in open_fds with the pointer still null, and fd_install or put_unused_fd then completes or
// cancels it; the code treats that state as reserved throughout. Closing detaches the pointer
// under the lock and calls filp_close after dropping it, so loops must read the table again
// afterwards.
constinit kmem_cache *files_cachep = nullptr;
// Ceiling on table size, 1048576 slots at start. It is read with READ_ONCE because it may change
// while tables grow.
constinit unsigned int sysctl_nr_open = 1024 * 1024;

// A statically built files_struct whose table points into its own embedded arrays. Its address is
// what put_files_struct tests to avoid returning it to the slab cache.
constinit files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .resize_in_progress = false,
    .resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
    .fdt = &init_files.fdtab,
    .fdtab = {.max_fds = NR_OPEN_DEFAULT, .fd = &init_files.fd_array[0], .close_on_exec = init_files.close_on_exec_init,
              .open_fds = init_files.open_fds_init, .full_fds_bits = init_files.full_fds_bits_init, .rcu = {}},
    .next_fd = 0,
    .file_lock = {},
    .close_on_exec_init = {0},
    .open_fds_init = {0},
    .full_fds_bits_init = {0},
    .fd_array = {},
};

static unsigned long nofile_limit() { return task_rlimit(current, RLIMIT_NOFILE); }

// ---- Tables -------------------------------------------------------------------------------

static void __free_fdtable(fdtable *fdt)
{
    // The three bitmaps share one allocation that starts at open_fds, so this single free covers
    // them all. The files themselves are not put here.
    kvfree(fdt->fd);
    kvfree(fdt->open_fds);
    kfree(fdt);
}

static void free_fdtable_rcu(rcu_head *rcu) { __free_fdtable(container_of(rcu, fdtable, rcu)); }

// Room for open_fds and close_on_exec, nr / 8 bytes each, plus one summary bit per bitmap word.
// With 32-bit words, 256 slots give 8 words and 64 + 4 = 68 bytes.
static unsigned int fdt_bitmap_bytes(unsigned int nr)
{
    unsigned int words = nr / BITS_PER_FDWORD;
    unsigned int bytes = nr / 4 + 4 * DIV_ROUND_UP(words, BITS_PER_FDWORD);
    return bytes < 32 ? 32 : bytes;
}

// Returns a table for at least slots_wanted slots or an error pointer. Its arrays are
// uninitialised; the caller must fill and clear them.
static fdtable *alloc_fdtable(unsigned int slots_wanted)
{
    unsigned int nr;
    // Rounds up to a power of two with a floor of 256: 256 stays 256 and 257 becomes 512.
    if (slots_wanted < 256)
        nr = 256;
    else
        nr = 1U << (32 - __builtin_clz(slots_wanted - 1));
    unsigned int nr_open = READ_ONCE(sysctl_nr_open);
    if (unlikely(nr > nr_open)) {
        // Falls back to the limit rounded down to whole words. With 32-bit words and a limit of
        // 1000, a request for 600 gets 992 slots, while one for 995 fails with -EMFILE.
        nr = nr_open & ~(BITS_PER_FDWORD - 1);
        if (nr < slots_wanted)
            return ERR_PTR<fdtable>(-EMFILE);
    }
    if (unlikely(nr >= 0x20000000))
        return ERR_PTR<fdtable>(-EMFILE);

    auto *fdt = static_cast<fdtable *>(kmalloc(sizeof(fdtable), GFP_KERNEL_ACCOUNT));
    if (!fdt)
        return ERR_PTR<fdtable>(-ENOMEM);
    fdt->max_fds = nr;
    fdt->fd = static_cast<struct file **>(kvmalloc(nr * sizeof(struct file *), GFP_KERNEL_ACCOUNT));
    if (!fdt->fd) {
        kfree(fdt);
        return ERR_PTR<fdtable>(-ENOMEM);
    }
    void *data = kvmalloc(fdt_bitmap_bytes(nr), GFP_KERNEL_ACCOUNT);
    if (!data) {
        kvfree(fdt->fd);
        kfree(fdt);
        return ERR_PTR<fdtable>(-ENOMEM);
    }
    fdt->open_fds = static_cast<unsigned long *>(data);
    // One block in three parts: open_fds at offset 0, close_on_exec at nr / 8 and full_fds_bits at
    // nr / 4.
    fdt->close_on_exec = reinterpret_cast<unsigned long *>(static_cast<char *>(data) + nr / 8);
    fdt->full_fds_bits = reinterpret_cast<unsigned long *>(static_cast<char *>(data) + nr / 4);
    return fdt;
}

// Copies the bitmaps of count slots and clears the rest of the new table's bitmaps.
static void copy_fd_bitmaps(fdtable *nfdt, const fdtable *ofdt, unsigned int count)
{
    // count must be a multiple of the word size, or the partial word would be lost. For 64 slots
    // copied into a table of 256, this copies 8 bytes and clears 24.
    unsigned int cpy = count / 8, set = (nfdt->max_fds - count) / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset(reinterpret_cast<char *>(nfdt->open_fds) + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset(reinterpret_cast<char *>(nfdt->close_on_exec) + cpy, 0, set);
    unsigned int words = count / BITS_PER_FDWORD, nwords = nfdt->max_fds / BITS_PER_FDWORD;
    bitmap_zero(nfdt->full_fds_bits, nwords);
    bitmap_copy(nfdt->full_fds_bits, ofdt->full_fds_bits, words);
}

// Moves the file pointers without touching reference counts: the new table takes over the old
// one's references, which is why freeing the old table puts no file.
static void copy_fdtable(fdtable *nfdt, const fdtable *ofdt)
{
    BUG_ON(nfdt->max_fds < ofdt->max_fds);
    unsigned int n = ofdt->max_fds;
    memcpy(nfdt->fd, ofdt->fd, n * sizeof(struct file *));
    memset(nfdt->fd + n, 0, (nfdt->max_fds - n) * sizeof(struct file *));
    copy_fd_bitmaps(nfdt, ofdt, n);
}

// Replaces the table by one that holds nr; called and returns with the lock held, dropped
// meanwhile.
static int expand_fdtable(files_struct *files, unsigned int nr)
{
    spin_unlock(&files->file_lock);
    // The allocation may sleep, hence the dropped lock; resize_in_progress, set by expand_files,
    // keeps other growers out meanwhile.
    fdtable *nfdt = alloc_fdtable(nr + 1);
    // Every fd_install either saw the resize flag or finished before the copy.
    if (atomic_read(&files->count) > 1)
        synchronize_rcu();
    spin_lock(&files->file_lock);
    if (IS_ERR(nfdt))
        return int(PTR_ERR(nfdt));
    fdtable *cur = files_fdtable(files);
    // Holds because expand_files saw nr beyond the table and no one else could resize it since.
    BUG_ON(nr < cur->max_fds);
    copy_fdtable(nfdt, cur);
    rcu_assign_pointer(files->fdt, nfdt);
    // Lock-free readers may still be using the old table, so it is freed after a grace period. The
    // embedded table belongs to files and is not freed.
    if (cur != &files->fdtab)
        call_rcu(&cur->rcu, free_fdtable_rcu);
    // Makes the new table visible before expand_files clears resize_in_progress. It pairs with the
    // smp_rmb in fd_install: whoever sees the flag cleared also sees the new table.
    smp_wmb();
    return 0;
}

// Ensures that slot nr exists; returns 0 or a negative error. Called and left with file_lock held,
// but the lock may be dropped in between, so callers must read the table and anything they looked
// up in it again.
static int expand_files(files_struct *files, unsigned int nr)
{
repeat:
    fdtable *fdt = files_fdtable(files);
    if (nr < fdt->max_fds)
        return 0;
    if (unlikely(files->resize_in_progress)) {
        spin_unlock(&files->file_lock);
        wait_event(files->resize_wait, !files->resize_in_progress);
        spin_lock(&files->file_lock);
        // The other resize may have failed or made too small a table, so the size is tested anew.
        goto repeat;
    }
    if (unlikely(nr >= READ_ONCE(sysctl_nr_open)))
        return -EMFILE;
    files->resize_in_progress = true;
    int error = expand_fdtable(files, nr);
    files->resize_in_progress = false;
    wake_up_all(&files->resize_wait);
    return error;
}

static void __set_open_fd(unsigned int fd, fdtable *fdt, bool set_cloexec)
{
    __set_bit(fd, fdt->open_fds);
    unsigned int word = fd / BITS_PER_FDWORD;
    // A word whose bits are all set is marked in full_fds_bits, which lets find_next_fd skip it
    // without reading it.
    if (!~fdt->open_fds[word])
        __set_bit(word, fdt->full_fds_bits);
    // The flag is written both ways, so a stale bit left in a free slot does not pass to the next
    // descriptor.
    if (set_cloexec)
        __set_bit(fd, fdt->close_on_exec);
    else
        __clear_bit(fd, fdt->close_on_exec);
}

static void __clear_open_fd(unsigned int fd, fdtable *fdt)
{
    __clear_bit(fd, fdt->open_fds);
    __clear_bit(fd / BITS_PER_FDWORD, fdt->full_fds_bits);
}

static void __put_unused_fd(files_struct *files, unsigned int fd)
{
    __clear_open_fd(fd, files_fdtable(files));
    // Keeps the rule that no free descriptor lies below next_fd; without it, allocation would miss
    // the lowest free one.
    if (fd < files->next_fd)
        files->next_fd = fd;
}

// The lowest free descriptor at or above start in the table, or max_fds.
static unsigned int find_next_fd(fdtable *fdt, unsigned int start)
{
    unsigned int maxfd = fdt->max_fds;
    if (start >= maxfd)
        return maxfd;
    unsigned int word = start / BITS_PER_FDWORD;
    // Treats descriptors below start as used. With 32-bit words, start 37 examines word 1 with its
    // low five bits set, so the first zero is 37 or higher.
    unsigned long bits = fdt->open_fds[word] | ((1UL << (start % BITS_PER_FDWORD)) - 1);
    if (~bits)
        return word * BITS_PER_FDWORD + unsigned(ffz(bits));
    unsigned int bitbit = unsigned(find_next_zero_bit(fdt->full_fds_bits, maxfd / BITS_PER_FDWORD, word));
    if (bitbit >= maxfd / BITS_PER_FDWORD)
        return maxfd;
    bitbit *= BITS_PER_FDWORD;
    // The summary search may return the starting word itself, when its free bits all lie below
    // start. Then start stays as it is rather than moving backwards.
    if (bitbit > start)
        start = bitbit;
    return unsigned(find_next_zero_bit(fdt->open_fds, maxfd, start));
}

// Reserves the lowest free descriptor in start..end-1 and returns it, or a negative error. The
// slot's pointer stays null until fd_install.
static int alloc_fd_in(files_struct *files, unsigned int start, unsigned int end, unsigned int flags)
{
    spin_lock(&files->file_lock);
    int error;
    unsigned int fd;
repeat:
    fdtable *fdt = files_fdtable(files);
    fd = start < files->next_fd ? files->next_fd : start;
    if (fd < fdt->max_fds)
        fd = find_next_fd(fdt, fd);
    error = -EMFILE;
    // Tested before growing, so a request beyond the caller's limit does not enlarge the table.
    if (unlikely(fd >= end))
        goto out;
    if (unlikely(fd >= fdt->max_fds)) {
        error = expand_files(files, fd);
        if (error < 0)
            goto out;
        // The lock may have been dropped while growing, so another task can have taken fd; the
        // search starts over on the new table.
        goto repeat;
    }
    // A search that began above next_fd proves nothing about the gap. With next_fd 3 and start 10,
    // next_fd must stay 3.
    if (start <= files->next_fd)
        files->next_fd = fd + 1;
    __set_open_fd(fd, fdt, flags & O_CLOEXEC);
    error = int(fd);
out:
    spin_unlock(&files->file_lock);
    return error;
}

int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
    return alloc_fd_in(current->files, start, end, flags);
}

int __get_unused_fd_flags(unsigned int flags, unsigned long nofile)
{
    return alloc_fd(0, unsigned(nofile), flags);
}

int get_unused_fd_flags(unsigned int flags) { return __get_unused_fd_flags(flags, nofile_limit()); }

// Cancels a reservation that was not installed. An installed file must go through file_close_fd or
// close_fd instead, since the pointer is not cleared here.
void put_unused_fd(unsigned int fd)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
}

// Publishes file in a slot reserved earlier and hands the caller's reference to the table. The
// caller must not put the file afterwards.
void fd_install(unsigned int fd, struct file *file)
{
    files_struct *files = current->files;
    if (WARN_ONCE(file->f_mode & FMODE_BACKING, "backing file installed as a descriptor"))
        return;
    // Preemption stays off from the flag test to the store, so the synchronize_rcu in
    // expand_fdtable waits for this store before the pointers are copied.
    preempt_disable(); // an RCU-sched section
    if (unlikely(files->resize_in_progress)) {
        preempt_enable();
        // During a resize a lock-free store could land in the old table after it was copied and be
        // lost; the lock orders it against the copy.
        spin_lock(&files->file_lock);
        fdtable *fdt = files_fdtable(files);
        WARN_ON(fdt->fd[fd]);
        rcu_assign_pointer(fdt->fd[fd], file);
        spin_unlock(&files->file_lock);
        return;
    }
    smp_rmb();
    fdtable *fdt = rcu_dereference(files->fdt);
    BUG_ON(fdt->fd[fd]);
    rcu_assign_pointer(fdt->fd[fd], file);
    preempt_enable();
}

// ---- Lookups ------------------------------------------------------------------------------

struct file *files_lookup_fd_raw(files_struct *files, unsigned int fd) { return files_lookup_fd_raw_inline(files, fd); }

static struct file *__fget_files_rcu(files_struct *files, unsigned int fd, fmode_t mask)
{
    struct file *file;
    // Repeats until the inline helper reports a settled outcome, either a file or null.
    while (unlikely(!fget_files_rcu_once(files, fd, mask, &file)))
        ;
    return file;
}

static struct file *__fget_files(files_struct *files, unsigned int fd, fmode_t mask)
{
    rcu_read_lock();
    struct file *file = __fget_files_rcu(files, fd, mask);
    rcu_read_unlock();
    return file;
}

// Mask bits found in a file's mode make it count as absent, so fget refuses path-only descriptors
// while fget_raw, with mask 0, accepts them.
struct file *fget(unsigned int fd) { return __fget_files(current->files, fd, FMODE_PATH); }
struct file *fget_raw(unsigned int fd) { return __fget_files(current->files, fd, 0); }

struct file *fget_task(task_struct *task, unsigned int fd)
{
    struct file *file = nullptr;
    // exit_files clears task->files under the same lock before it drops its reference, so a table
    // seen here stays alive until the unlock.
    task_lock(task);
    if (task->files)
        file = __fget_files(task->files, fd, 0);
    task_unlock(task);
    return file;
}

// Finds the first open file at or above *ret_fd and returns it with a reference. *ret_fd becomes
// its number, or the table size when none is left; a task without a table leaves it unchanged.
struct file *fget_task_next(task_struct *task, unsigned int *ret_fd)
{
    unsigned int fd = *ret_fd;
    struct file *file = nullptr;
    task_lock(task);
    files_struct *files = task->files;
    if (files) {
        rcu_read_lock();
        for (; fd < files_fdtable(files)->max_fds; fd++) {
            file = __fget_files_rcu(files, fd, 0);
            if (file)
                break;
        }
        if (!file)
            fd = files_fdtable(files)->max_fds;
        rcu_read_unlock();
    }
    task_unlock(task);
    *ret_fd = fd;
    return file;
}

static __always_inline fd __fget_light(unsigned int fd, fmode_t mask)
{
    files_struct *files = current->files;
    // A table no other task shares: nobody can close the descriptor meanwhile.
    if (likely(atomic_read(&files->count) == 1)) {
        struct file *file = files_lookup_fd_raw(files, fd);
        if (!file || unlikely(file->f_mode & mask))
            return {0};
        // No reference is taken, and the missing FDPUT_FPUT bit tells fdput not to drop one. The
        // other branch packs that bit into the pointer's low bits, free through alignment.
        return {reinterpret_cast<unsigned long>(file)};
    }
    struct file *file = __fget_files(files, fd, mask);
    if (!file)
        return {0};
    return {reinterpret_cast<unsigned long>(file) | FDPUT_FPUT};
}

fd fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }
fd fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

bool file_seek_cur_needs_f_lock(struct file *file)
{
    return (file->f_mode & FMODE_ATOMIC_POS) || (file->f_op && file->f_op->iterate);
}

fd fdget_pos(unsigned int fdn) { return fdget_pos_locked(__fget_light(fdn, FMODE_PATH)); }

void fdput_pos(fd f)
{
    // The unlock precedes fdput, which may drop the last reference and with it the file that
    // contains the mutex.
    if (f.word & FDPUT_POS_UNLOCK)
        mutex_unlock(&fd_file(f)->f_pos_lock);
    fdput(f);
}

// ---- Closing ------------------------------------------------------------------------------

struct file *file_close_fd_locked(files_struct *files, unsigned int fd)
{
    fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
        return nullptr;
    fd = fd_index_nospec(fd, fdt->max_fds);
    struct file *file = fdt->fd[fd];
    if (file) {
        rcu_assign_pointer(fdt->fd[fd], static_cast<struct file *>(nullptr));
        __put_unused_fd(files, fd);
    }
    return file;
}

struct file *file_close_fd(unsigned int fd)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct file *file = file_close_fd_locked(files, fd);
    spin_unlock(&files->file_lock);
    return file;
}

int close_fd(unsigned int fd)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct file *file = file_close_fd_locked(files, fd);
    spin_unlock(&files->file_lock);
    if (!file)
        return -EBADF;
    // Runs after the unlock, on a file that no lookup through this table can find any more.
    return filp_close(file, files);
}

void set_close_on_exec(unsigned int fd, int flag)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    fdtable *fdt = files_fdtable(files);
    if (flag)
        __set_bit(fd, fdt->close_on_exec);
    else if (test_bit(fd, fdt->close_on_exec))
        __clear_bit(fd, fdt->close_on_exec);
    spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
    rcu_read_lock();
    fdtable *fdt = files_fdtable(current->files);
    bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
    rcu_read_unlock();
    return res;
}

// Walks close_on_exec a word at a time, taking each word's bits into a local set and clearing them
// in the table before closing the files.
void do_close_on_exec(files_struct *files)
{
    spin_lock(&files->file_lock);
    for (unsigned int i = 0;; i++) {
        unsigned int fd = i * BITS_PER_FDWORD;
        fdtable *fdt = files_fdtable(files);
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = fdt->fd[fd];
            if (!file)
                continue;
            rcu_assign_pointer(fdt->fd[fd], static_cast<struct file *>(nullptr));
            __put_unused_fd(files, fd);
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            cond_resched();
            spin_lock(&files->file_lock);
            // The table may have been replaced while the lock was dropped. The position stays
            // valid because descriptor numbers do not change with growth.
            fdt = files_fdtable(files);
        }
    }
    spin_unlock(&files->file_lock);
}

// ---- The copy at fork and the drop at exit -----------------------------------------------

static unsigned int sane_fdtable_size(fdtable *fdt, const close_range_hole *hole)
{
    unsigned int last = unsigned(find_last_bit(fdt->open_fds, fdt->max_fds));
    if (last == fdt->max_fds)
        return NR_OPEN_DEFAULT;
    if (hole && last <= hole->last && last >= hole->first) {
        last = hole->first ? unsigned(find_last_bit(fdt->open_fds, hole->first)) : hole->first;
        // find_last_bit returns its size argument when no bit is set, so equality means nothing is
        // open below the hole; a hole starting at 0 ends here too.
        if (last == hole->first)
            return NR_OPEN_DEFAULT;
    }
    return ALIGN(last + 1, BITS_PER_FDWORD);
}

// Makes a private copy with one reference, or returns an error pointer. The hole merely limits the
// size: files inside it but below the rounded count are still copied, and the caller must close
// them.
files_struct *dup_fd(files_struct *oldf, const close_range_hole *hole)
{
    auto *newf = static_cast<files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (!newf)
        return ERR_PTR<files_struct>(-ENOMEM);
    atomic_set(&newf->count, 1);
    newf->resize_in_progress = false;
    init_waitqueue_head(&newf->resize_wait);
    spin_lock_init(&newf->file_lock);
    // Zero is a valid lower bound for the first free slot; the first allocation moves it up.
    newf->next_fd = 0;
    fdtable *new_fdt = &newf->fdtab;
    new_fdt->max_fds = NR_OPEN_DEFAULT;
    new_fdt->close_on_exec = newf->close_on_exec_init;
    new_fdt->open_fds = newf->open_fds_init;
    new_fdt->full_fds_bits = newf->full_fds_bits_init;
    new_fdt->fd = &newf->fd_array[0];

    spin_lock(&oldf->file_lock);
    fdtable *old_fdt = files_fdtable(oldf);
    unsigned int open_files = sane_fdtable_size(old_fdt, hole);
    // Allocation needs the lock dropped, and the old table may gain descriptors meanwhile, so the
    // size is measured again until the new table is large enough.
    while (unlikely(open_files > new_fdt->max_fds)) {
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            __free_fdtable(new_fdt);
        new_fdt = alloc_fdtable(open_files);
        if (IS_ERR(new_fdt)) {
            // An earlier oversized attempt was already freed above, so newf is all that remains to
            // release.
            kmem_cache_free(files_cachep, newf);
            return ERR_CAST<files_struct>(new_fdt);
        }
        spin_lock(&oldf->file_lock);
        old_fdt = files_fdtable(oldf);
        open_files = sane_fdtable_size(old_fdt, hole);
    }

    copy_fd_bitmaps(new_fdt, old_fdt, open_files);
    struct file **old_fds = old_fdt->fd, **new_fds = new_fdt->fd;
    for (unsigned int i = 0; i < open_files; i++) {
        struct file *f = old_fds[i];
        if (f) {
            // The copy owns a reference of its own for each file, so either table can close it
            // independently.
            get_file(f);
        } else if (test_bit(i, new_fdt->open_fds)) {
            // Reserved by an open in flight: the copy does not have it.
            __clear_open_fd(i, new_fdt);
        }
        new_fds[i] = f;
    }
    spin_unlock(&oldf->file_lock);
    // Can run after the unlock because no other task has seen the new table yet.
    memset(new_fds + open_files, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
    rcu_assign_pointer(newf->fdt, new_fdt);
    return newf;
}

static void close_files(files_struct *files)
{
    // No other task holds the table any more: no lock is needed.
    fdtable *fdt = files->fdt;
    unsigned int i, j = 0;
    for (;;) {
        i = j * BITS_PER_FDWORD;
        if (i >= fdt->max_fds)
            break;
        unsigned long set = fdt->open_fds[j++];
        // Driven by open_fds, so empty words cost one test; a set bit with a null pointer is a
        // reservation and has nothing to close.
        while (set) {
            if (set & 1) {
                struct file *file = fdt->fd[i];
                if (file) {
                    fdt->fd[i] = nullptr;
                    filp_close(file, files);
                    cond_resched();
                }
            }
            i++;
            set >>= 1;
        }
    }
}

void put_files_struct(files_struct *files)
{
    if (atomic_dec_and_test(&files->count)) {
        close_files(files);
        fdtable *fdt = files->fdt;
        // Freed directly, without a grace period: the last reference is gone, so no task shares
        // this table. The embedded one goes with files itself.
        if (fdt != &files->fdtab)
            __free_fdtable(fdt);
        if (files != &init_files)
            kmem_cache_free(files_cachep, files);
    }
}

void exit_files(task_struct *tsk)
{
    files_struct *files = tsk->files;
    if (files) {
        task_lock(tsk);
        // Cleared under the task lock and put after it, so fget_task sees either null or a table
        // whose reference is still held.
        tsk->files = nullptr;
        task_unlock(tsk);
        put_files_struct(files);
    }
}

int copy_files(u64 clone_flags, task_struct *tsk, int no_files)
{
    files_struct *oldf = current->files;
    // Set first, so a skipped or failed copy leaves null, which exit_files accepts.
    tsk->files = nullptr;
    if (!oldf || no_files)
        return 0;
    // A shared table gains a count, and that count above 1 makes __fget_light take references from
    // then on.
    if (clone_flags & CLONE_SHARE_FILES) {
        atomic_inc(&oldf->count);
        tsk->files = oldf;
        return 0;
    }
    files_struct *newf = dup_fd(oldf, nullptr);
    if (IS_ERR(newf))
        return int(PTR_ERR(newf));
    tsk->files = newf;
    return 0;
}

// ---- Duplication --------------------------------------------------------------------------

static int do_dup2(files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
    fdtable *fdt = files_fdtable(files);
    fd = fd_index_nospec(fd, fdt->max_fds);
    struct file *tofree = fdt->fd[fd];
    // An open bit without a file means another open has reserved the slot; overwriting it would
    // make that task's fd_install hit an occupied slot.
    if (!tofree && test_bit(fd, fdt->open_fds)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    get_file(file);
    rcu_assign_pointer(fdt->fd[fd], file);
    __set_open_fd(fd, fdt, flags & O_CLOEXEC);
    spin_unlock(&files->file_lock);
    // The replaced file is closed after the unlock, once the new one is already visible, so the
    // number is not free in between.
    if (tofree)
        filp_close(tofree, files);
    return int(fd);
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
    files_struct *files = current->files;
    if (!file)
        return close_fd(fd);
    if (fd >= nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, fd);
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err;
    }
    err = do_dup2(files, file, fd, flags);
    // do_dup2 returns the descriptor number, which is turned into a plain 0 here.
    return err < 0 ? err : 0;
}

// Installs file under a new number, with a reference of its own, and optionally writes the number
// to user memory first.
int receive_fd(struct file *file, int *ufd, unsigned int o_flags)
{
    int new_fd = get_unused_fd_flags(o_flags);
    if (new_fd < 0)
        return new_fd;
    if (IS_ERR_OR_NULL(file)) {
        put_unused_fd(unsigned(new_fd));
        return file ? int(PTR_ERR(file)) : -ENOMEM;
    }
    get_file(file);
    // Copied out before fd_install, because an installed descriptor could already be in use by
    // another thread and a fault could no longer be undone quietly.
    if (ufd && copy_to_user(ufd, &new_fd, sizeof new_fd)) {
        put_unused_fd(unsigned(new_fd));
        fput(file);
        return -EFAULT;
    }
    fd_install(unsigned(new_fd), file);
    return new_fd;
}

int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags)
{
    int error = replace_fd(unsigned(new_fd), file, o_flags);
    return error ? error : new_fd;
}

long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    files_struct *files = current->files;
    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, newfd);
    // Looked up after expand_files, which may have dropped the lock and let oldfd be closed. A bad
    // oldfd thus takes precedence over a failed expansion.
    struct file *file = files_lookup_fd_locked(files, oldfd);
    if (unlikely(!file)) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err == -EMFILE ? -EBADF : err;
    }
    return do_dup2(files, file, newfd, unsigned(flags));
}

long ksys_dup2(unsigned int oldfd, unsigned int newfd)
{
    // Equal numbers succeed here when the descriptor is open and leave its close-on-exec flag
    // alone, whereas ksys_dup3 rejects them.
    if (unlikely(newfd == oldfd)) {
        rcu_read_lock();
        long retval = files_lookup_fd_raw(current->files, oldfd) ? long(oldfd) : -EBADF;
        rcu_read_unlock();
        return retval;
    }
    return ksys_dup3(oldfd, newfd, 0);
}

long ksys_dup(unsigned int fildes)
{
    struct file *file = fget_raw(fildes);
    if (!file)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    // The reference from fget_raw passes to the table on success and is dropped on failure.
    if (ret >= 0)
        fd_install(unsigned(ret), file);
    else
        fput(file);
    return ret;
}

// ---- close_range ------------------------------------------------------------------------

static void __range_cloexec(files_struct *cur_fds, unsigned int fd, unsigned int max_fd)
{
    spin_lock(&cur_fds->file_lock);
    fdtable *fdt = files_fdtable(cur_fds);
    // Clipping lets callers pass the largest number for "to the end": a table of 256 slots marks
    // up to 255.
    max_fd = min(max_fd, fdt->max_fds - 1);
    if (fd <= max_fd)
        bitmap_set(fdt->close_on_exec, fd, max_fd - fd + 1);
    spin_unlock(&cur_fds->file_lock);
}

// Closes each installed file of fd..max_fd, the lock dropped around every close; reserved
// slots are skipped.
static void __range_close(files_struct *files, unsigned int fd, unsigned int max_fd)
{
    spin_lock(&files->file_lock);
    for (;;) {
        // Read again on each pass, since the table can be replaced while the lock is dropped for a
        // close.
        fdtable *fdt = files_fdtable(files);
        unsigned int n = min(max_fd, fdt->max_fds - 1);
        if (fd > n)
            break;
        fd = unsigned(find_next_bit(fdt->open_fds, n + 1, fd));
        if (fd > n)
            break;
        struct file *file = file_close_fd_locked(files, fd);
        if (file) {
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            cond_resched();
            spin_lock(&files->file_lock);
        }
        fd++;
    }
    spin_unlock(&files->file_lock);
}

// Closes the range or marks it close-on-exec, on a private copy when unsharing is asked for and
// the table is shared. A table used by one task is changed in place.
long ksys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
    task_struct *me = current;
    files_struct *cur_fds = me->files, *fds = nullptr;
    if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
        return -EINVAL;
    if (fd > max_fd)
        return -EINVAL;
    if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&cur_fds->count) > 1) {
        close_range_hole range = {fd, max_fd};
        // Marking keeps the files open until exec, so the whole table must be copied; closing can
        // leave out a tail that falls in the range.
        fds = dup_fd(cur_fds, (flags & CLOSE_RANGE_CLOEXEC) ? nullptr : &range);
        if (IS_ERR(fds))
            return PTR_ERR(fds);
        cur_fds = fds;
    }
    if (flags & CLOSE_RANGE_CLOEXEC)
        __range_cloexec(cur_fds, fd, max_fd);
    else
        __range_close(cur_fds, fd, max_fd);
    if (fds) {
        // The finished copy is swapped in under the task lock, and the old table is put after the
        // unlock because that may close files.
        task_lock(me);
        files_struct *old = me->files;
        me->files = cur_fds;
        task_unlock(me);
        put_files_struct(old);
    }
    return 0;
}

// Calls f for each installed file from n upwards and stops at the first nonzero result, which it
// returns. f runs under file_lock, so it must not sleep or take that lock.
int iterate_fd(files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
               const void *p)
{
    if (!files)
        return 0;
    int res = 0;
    spin_lock(&files->file_lock);
    for (fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
        struct file *file = rcu_dereference(fdt->fd[n]);
        if (!file)
            continue;
        res = f(p, file, n);
        if (res)
            break;
    }
    spin_unlock(&files->file_lock);
    return res;
}

// Arguments arrive in the general registers from r3 on and are narrowed to the types the ksys
// functions take.
long sys_dup(const pt_regs *regs) { return ksys_dup(unsigned(regs->gpr[3])); }
long sys_dup2(const pt_regs *regs) { return ksys_dup2(unsigned(regs->gpr[3]), unsigned(regs->gpr[4])); }
long sys_dup3(const pt_regs *regs)
{
    return ksys_dup3(unsigned(regs->gpr[3]), unsigned(regs->gpr[4]), int(regs->gpr[5]));
}
long sys_close_range(const pt_regs *regs)
{
    return ksys_close_range(unsigned(regs->gpr[3]), unsigned(regs->gpr[4]), unsigned(regs->gpr[5]));
}

} // namespace vorel
