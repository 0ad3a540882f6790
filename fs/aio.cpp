// Native asynchronous I/O.  A context owns a completion ring: the page cache of a file of the
// internal "aio" file system, mapped shared into the process, whose page 0 starts with a
// 32-byte header (id, nr, head, tail, magic, features, header length) followed by 32-byte
// event slots.  Requests take one ring slot from submission until user space consumes their
// event; slots move between a shared pool and a per-processor cache in batches.  A request
// holds two references, the submitter's and the completion's; the last one posts its event into
// the ring, signals its eventfd and wakes the waiters whose need is met.  Destroying a context
// removes it from its process's table, unmaps the ring, cancels what can be cancelled and waits
// for the rest; the context is freed after its last request and an RCU grace period.
#include <vorel/aio.h>

#include <asm/cacheflush.h>
#include <vorel/bug.h>
#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/eventfd.h>
#include <vorel/eventpoll.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs_context.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/ioprio.h>
#include <vorel/libfs_dir.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/percpu.h>
#include <vorel/poll.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>
#include <vorel/time.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>

#include <asm/ptrace.h>

namespace vorel {

namespace {

// One processor: the batch divisor is 4 slots per processor.
constexpr unsigned AIO_PERCPU_SLOTS = 4;
// 0x10000000 bytes of events at most.
constexpr unsigned long AIO_MAX_EVENTS = 0x10000000 / sizeof(aio_event_record);
constexpr unsigned AIO_CTX_TABLE_FIRST = 4;
constexpr u32 AIO_POLL_USER_EVENTS = 0x27ff;

kmem_cache *kiocb_cachep;
kmem_cache *kioctx_cachep;
kmem_cache *aio_inode_cachep;
vfsmount *aio_mnt;

DEFINE_SPINLOCK(aio_nr_lock);
// Guards each ring inode's i_private (its context) between migration and the ring's free.
DEFINE_SPINLOCK(aio_ring_private_lock);

inline void *folio_kaddr(folio *f) { return page_address(&f->p); }
inline aio_ring_header *ring_header(kioctx *ctx) { return static_cast<aio_ring_header *>(folio_kaddr(ctx->ring_folios[0])); }
inline void flush_ring_folio(folio *f) { flush_dcache_page(&f->p); }
// The user address of a field of a user record, which may be anywhere (even misaligned).
inline void *user_field(const void *record, size_t offset)
{
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(record) + offset);
}

} // namespace

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;

// ---- Sysctls ----------------------------------------------------------------------------------

static constinit const ctl_table aio_sysctls[] = {
    {.procname = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444,
     .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "aio-max-nr", .data = &aio_max_nr, .maxlen = sizeof(aio_max_nr), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

// ---- The ring file ----------------------------------------------------------------------------

static const address_space_ops aio_ctx_aops = {
    .read_folio = nullptr,
    .writepages = nullptr,
    .dirty_folio = noop_dirty_folio,
    .readahead = nullptr,
    .write_begin = nullptr,
    .write_end = nullptr,
    .bmap = nullptr,
    .invalidate_folio = nullptr,
    .release_folio = nullptr,
    .folio_freed = nullptr,
    .direct_IO = nullptr,
    .migrate_folio = aio_migrate_folio,
};

// The move of a ring mapping: the context whose ring it is takes the new address as its
// handle, provided the whole ring moved.
static int aio_ring_mremap(vm_area_struct *vma)
{
    struct file *file = vma->file;
    mm_struct *mm = vma->mm;
    int res = -EINVAL;
    spin_lock(&mm->ioctx_lock);
    rcu_read_lock();
    kioctx_table *table = rcu_dereference(mm->ioctx_table);
    for (unsigned i = 0; table && i < table->nr; i++) {
        kioctx *ctx = rcu_dereference(table->table[i]);
        if (ctx && ctx->aio_ring_file == file) {
            if (!atomic_read(&ctx->dead) && ctx->mmap_size == vma->end - vma->start) {
                ctx->user_id = ctx->mmap_base = vma->start;
                res = 0;
            }
            break;
        }
    }
    rcu_read_unlock();
    spin_unlock(&mm->ioctx_lock);
    return res;
}

static const vm_operations_struct aio_ring_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .mapped = nullptr,
    .may_split = nullptr,
    .mremap = aio_ring_mremap,
    .mprotect = nullptr,
    .fault = filemap_fault,
    .huge_fault = nullptr,
    .map_pages = filemap_map_pages,
    .pagesize = nullptr,
    .page_mkwrite = filemap_page_mkwrite,
};

// The mapping is never copied into a child and never grows.
static int aio_ring_mmap_prepare(vm_area_desc *desc)
{
    desc->vm_flags |= VM_DONTEXPAND | VM_DONTCOPY;
    desc->vm_ops = &aio_ring_vm_ops;
    return 0;
}

static const file_ops aio_ring_fops = {.mmap_prepare = aio_ring_mmap_prepare};

int aio_migrate_folio(address_space *mapping, folio *dst, folio *src, enum migrate_mode)
{
    int rc = 0;
    spin_lock(&aio_ring_private_lock);
    auto *ctx = static_cast<kioctx *>(mapping->host->i_private);
    if (!ctx) {
        // Being torn down.
        rc = -EINVAL;
        goto out;
    }
    // Readers and setup hold the ring lock: try again later.
    if (!mutex_trylock(&ctx->ring_lock)) {
        rc = -EAGAIN;
        goto out;
    }
    {
        pgoff_t idx = folio_index(src);
        if (idx < ctx->nr_pages) {
            if (ctx->ring_folios[idx] != src)
                rc = -EAGAIN;
        } else {
            rc = -EINVAL;
        }
        if (rc)
            goto out_unlock;
        BUG_ON(folio_test_writeback(src));
        // The ring array's reference comes over with the folio.
        folio_get(dst);
        rc = folio_migrate_mapping(mapping, dst, src, 1);
        if (rc) {
            folio_put(dst);
            goto out_unlock;
        }
        // No completion may write into the old page while the contents move.
        unsigned long flags;
        spin_lock_irqsave(&ctx->completion_lock, flags);
        folio_copy(dst, src);
        folio_migrate_flags(dst, src);
        BUG_ON(ctx->ring_folios[idx] != src);
        ctx->ring_folios[idx] = dst;
        spin_unlock_irqrestore(&ctx->completion_lock, flags);
        folio_put(src);
    }
out_unlock:
    mutex_unlock(&ctx->ring_lock);
out:
    spin_unlock(&aio_ring_private_lock);
    return rc;
}

static struct file *aio_private_file(kioctx *ctx, loff_t nr_pages)
{
    inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
    if (IS_ERR(inode))
        return ERR_CAST<struct file>(inode);
    inode->i_mapping->aops = &aio_ctx_aops;
    inode->i_private = ctx;
    i_size_write(inode, PAGE_SIZE * nr_pages);
    struct file *file = alloc_file_pseudo(inode, aio_mnt, "[aio]", O_RDWR, &aio_ring_fops);
    if (IS_ERR(file))
        iput(inode);
    return file;
}

static void put_aio_ring_file(kioctx *ctx)
{
    struct file *aio_ring_file = ctx->aio_ring_file;
    if (!aio_ring_file)
        return;
    truncate_setsize(aio_ring_file->f_inode, 0);
    // Migration must see no context from here on.
    spin_lock(&aio_ring_private_lock);
    aio_ring_file->f_inode->i_private = nullptr;
    ctx->aio_ring_file = nullptr;
    spin_unlock(&aio_ring_private_lock);
    fput(aio_ring_file);
}

static void aio_free_ring(kioctx *ctx)
{
    // Truncation took the pages out of the cache; the array's references are what is left.
    put_aio_ring_file(ctx);
    for (unsigned i = 0; i < ctx->nr_pages; i++) {
        if (folio *f = ctx->ring_folios[i]) {
            ctx->ring_folios[i] = nullptr;
            folio_put(f);
        }
    }
    if (ctx->ring_folios && ctx->ring_folios != ctx->internal_folios) {
        kfree(ctx->ring_folios);
        ctx->ring_folios = nullptr;
    }
}

static int aio_setup_ring(kioctx *ctx, unsigned nr_events)
{
    unsigned nr_slots = nr_events + 2; // the header's slot and the one always left free
    unsigned long size = sizeof(aio_ring_header) + sizeof(aio_event_record) * nr_slots;
    unsigned nr_pages = unsigned((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    struct file *file = aio_private_file(ctx, nr_pages);
    if (IS_ERR(file)) {
        ctx->aio_ring_file = nullptr;
        return -ENOMEM;
    }
    ctx->aio_ring_file = file;
    ctx->ring_folios = ctx->internal_folios;
    if (nr_pages > AIO_RING_PAGES) {
        ctx->ring_folios = static_cast<folio **>(kcalloc(nr_pages, sizeof(folio *), GFP_KERNEL));
        if (!ctx->ring_folios) {
            put_aio_ring_file(ctx);
            return -ENOMEM;
        }
    }
    for (unsigned i = 0; i < nr_pages; i++) {
        folio *f = __filemap_get_folio(file->f_mapping, i, PCF_LOCK | PCF_ACCESSED | PCF_CREATE,
                                       GFP_USER | __GFP_ZERO);
        if (IS_ERR(f))
            break;
        folio_set_uptodate(f);
        folio_unlock(f);
        ctx->ring_folios[i] = f;
    }
    ctx->nr_pages = nr_pages;
    for (unsigned i = 0; i < nr_pages; i++) {
        if (!ctx->ring_folios[i]) {
            aio_free_ring(ctx);
            return -ENOMEM;
        }
    }
    // The ring takes all the room of its pages.
    ctx->nr_events = unsigned((nr_pages * PAGE_SIZE - sizeof(aio_ring_header)) / sizeof(aio_event_record));

    ctx->mmap_size = nr_pages * PAGE_SIZE;
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm)) {
        ctx->mmap_size = 0;
        aio_free_ring(ctx);
        return -EINTR;
    }
    unsigned long populate;
    ctx->mmap_base = do_mmap(ctx->aio_ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0,
                             &populate, nullptr);
    mmap_write_unlock(mm);
    if (IS_ERR_VALUE(ctx->mmap_base)) {
        ctx->mmap_size = 0;
        aio_free_ring(ctx);
        return -ENOMEM;
    }
    ctx->user_id = ctx->mmap_base;

    aio_ring_header *ring = ring_header(ctx);
    ring->nr = ctx->nr_events;
    ring->id = ~0U;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_features = AIO_RING_COMPAT_FEATURES;
    ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->header_length = sizeof(aio_ring_header);
    flush_ring_folio(ctx->ring_folios[0]);
    return 0;
}

// ---- Context table ----------------------------------------------------------------------------

static int ioctx_add_table(kioctx *ctx, mm_struct *mm)
{
    spin_lock(&mm->ioctx_lock);
    kioctx_table *table = rcu_dereference(mm->ioctx_table);
    while (true) {
        if (table) {
            for (unsigned i = 0; i < table->nr; i++) {
                if (!READ_ONCE(table->table[i])) {
                    ctx->id = i;
                    rcu_assign_pointer(table->table[i], ctx);
                    spin_unlock(&mm->ioctx_lock);
                    // The ring was mapped before the context had its index.
                    aio_ring_header *ring = ring_header(ctx);
                    ring->id = ctx->id;
                    flush_ring_folio(ctx->ring_folios[0]);
                    return 0;
                }
            }
        }
        unsigned new_nr = (table ? table->nr : 1) * AIO_CTX_TABLE_FIRST;
        spin_unlock(&mm->ioctx_lock);
        auto *grown = static_cast<kioctx_table *>(
            kzalloc(sizeof(kioctx_table) + sizeof(kioctx *) * new_nr, GFP_KERNEL));
        if (!grown)
            return -ENOMEM;
        grown->nr = new_nr;
        spin_lock(&mm->ioctx_lock);
        kioctx_table *old = rcu_dereference(mm->ioctx_table);
        if (!old) {
            rcu_assign_pointer(mm->ioctx_table, grown);
        } else if (old->nr < new_nr) {
            for (unsigned i = 0; i < old->nr; i++)
                grown->table[i] = old->table[i];
            rcu_assign_pointer(mm->ioctx_table, grown);
            kfree_rcu(old, &kioctx_table::rcu);
        } else {
            // Another thread grew it meanwhile.
            kfree(grown);
        }
        table = rcu_dereference(mm->ioctx_table);
    }
}

static void aio_nr_sub(unsigned nr)
{
    spin_lock(&aio_nr_lock);
    if (WARN_ON(aio_nr < nr))
        aio_nr = 0;
    else
        aio_nr -= nr;
    spin_unlock(&aio_nr_lock);
}

// ---- Lifetime -----------------------------------------------------------------------------------

static void free_ioctx(work_item *work)
{
    kioctx *ctx = container_of(container_of(work, rcu_work, work), kioctx, free_rwork);
    aio_free_ring(ctx);
    free_percpu(ctx->cpu_reqs_available);
    percpu_ref_exit(&ctx->reqs);
    percpu_ref_exit(&ctx->users);
    kmem_cache_free(kioctx_cachep, ctx);
}

// Every request has finished: the destroyer's wait ends, the context goes after a grace period.
static void free_ioctx_reqs(percpu_ref *ref)
{
    kioctx *ctx = container_of(ref, kioctx, reqs);
    if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
        complete(&ctx->rq_wait->comp);
    INIT_RCU_WORK(&ctx->free_rwork, free_ioctx);
    queue_rcu_work(system_wq, &ctx->free_rwork);
}

// No lookup holds the context any more: cancel what can be cancelled, then count down the
// requests.
static void free_ioctx_users(percpu_ref *ref)
{
    kioctx *ctx = container_of(ref, kioctx, users);
    spin_lock_irq(&ctx->ctx_lock);
    while (!list_empty(&ctx->active_reqs)) {
        aio_kiocb *req = list_first_entry(&ctx->active_reqs, &aio_kiocb::ki_list);
        req->ki_cancel(&req->rw);
        list_del_init(&req->ki_list);
    }
    spin_unlock_irq(&ctx->ctx_lock);
    percpu_ref_kill(&ctx->reqs);
    percpu_ref_put(&ctx->reqs);
}

static kioctx *ioctx_alloc(unsigned nr_events)
{
    mm_struct *mm = current->mm;
    unsigned max_reqs = nr_events;
    unsigned long n = (nr_events > AIO_PERCPU_SLOTS ? nr_events : AIO_PERCPU_SLOTS) * 2ul;
    // Slots parked in the per-processor cache are made up for by doubling.
    if (n > AIO_MAX_EVENTS || nr_events > AIO_MAX_EVENTS)
        return ERR_PTR<kioctx>(-EINVAL);
    if (!n)
        return ERR_PTR<kioctx>(-EAGAIN);
    if (nr_events > aio_max_nr)
        return ERR_PTR<kioctx>(-EAGAIN);
    nr_events = unsigned(n);

    auto *ctx = static_cast<kioctx *>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
    if (!ctx)
        return ERR_PTR<kioctx>(-ENOMEM);
    ctx->max_reqs = max_reqs;
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->completion_lock);
    mutex_init(&ctx->ring_lock);
    // Migration must not touch a ring that is being built.
    mutex_lock(&ctx->ring_lock);
    init_waitqueue_head(&ctx->wait);
    INIT_LIST_HEAD(&ctx->active_reqs);
    int err = -ENOMEM;
    if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
        goto err;
    if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
        goto err;
    ctx->cpu_reqs_available = static_cast<unsigned *>(__alloc_percpu_gfp(sizeof(unsigned), alignof(unsigned),
                                                                         GFP_KERNEL | __GFP_ZERO));
    if (!ctx->cpu_reqs_available)
        goto err;
    *ctx->cpu_reqs_available = 0;
    err = aio_setup_ring(ctx, nr_events);
    if (err < 0)
        goto err;
    atomic_set(&ctx->reqs_available, int(ctx->nr_events - 1));
    ctx->req_batch = (ctx->nr_events - 1) / AIO_PERCPU_SLOTS;
    if (ctx->req_batch < 1)
        ctx->req_batch = 1;

    spin_lock(&aio_nr_lock);
    if (aio_nr + max_reqs > aio_max_nr || aio_nr + max_reqs < aio_nr) {
        spin_unlock(&aio_nr_lock);
        err = -EAGAIN;
        goto err_ctx;
    }
    aio_nr += max_reqs;
    spin_unlock(&aio_nr_lock);

    percpu_ref_get(&ctx->users); // io_setup drops it
    percpu_ref_get(&ctx->reqs);  // free_ioctx_users drops it
    err = ioctx_add_table(ctx, mm);
    if (err)
        goto err_cleanup;
    mutex_unlock(&ctx->ring_lock);
    return ctx;

err_cleanup:
    aio_nr_sub(ctx->max_reqs);
err_ctx:
    atomic_set(&ctx->dead, 1);
    if (ctx->mmap_size)
        vm_munmap(ctx->mmap_base, ctx->mmap_size);
    aio_free_ring(ctx);
err:
    mutex_unlock(&ctx->ring_lock);
    if (ctx->cpu_reqs_available)
        free_percpu(ctx->cpu_reqs_available);
    percpu_ref_exit(&ctx->reqs);
    percpu_ref_exit(&ctx->users);
    kmem_cache_free(kioctx_cachep, ctx);
    return ERR_PTR<kioctx>(err);
}

int kill_ioctx(mm_struct *mm, kioctx *ctx, ctx_rq_wait *wait)
{
    if (atomic_xchg(&ctx->dead, 1))
        return -EINVAL;
    spin_lock(&mm->ioctx_lock);
    kioctx_table *table = rcu_dereference(mm->ioctx_table);
    WARN_ON(ctx != READ_ONCE(table->table[ctx->id]));
    WRITE_ONCE(table->table[ctx->id], nullptr);
    spin_unlock(&mm->ioctx_lock);
    // Waiters see the context dead and return.
    wake_up_all(&ctx->wait);
    // Given back at once, so that a following io_setup finds the room while requests still run.
    aio_nr_sub(ctx->max_reqs);
    if (ctx->mmap_size)
        vm_munmap(ctx->mmap_base, ctx->mmap_size);
    ctx->rq_wait = wait;
    percpu_ref_kill(&ctx->users);
    return 0;
}

void exit_aio(mm_struct *mm)
{
    kioctx_table *table = rcu_dereference(mm->ioctx_table);
    if (!table)
        return;
    ctx_rq_wait wait;
    atomic_set(&wait.count, int(table->nr));
    init_completion(&wait.comp);
    int skipped = 0;
    for (unsigned i = 0; i < table->nr; i++) {
        kioctx *ctx = READ_ONCE(table->table[i]);
        if (!ctx) {
            skipped++;
            continue;
        }
        // The address space goes away as a whole: no unmapping of the ring.
        ctx->mmap_size = 0;
        kill_ioctx(mm, ctx, &wait);
    }
    if (!atomic_sub_and_test(skipped, &wait.count))
        wait_for_completion(&wait.comp);
    WRITE_ONCE(mm->ioctx_table, nullptr);
    kfree(table);
}

kioctx *lookup_ioctx(unsigned long ctx_id)
{
    auto *ring = reinterpret_cast<aio_ring_header *>(ctx_id);
    mm_struct *mm = current->mm;
    if (!mm)
        return nullptr;
    u32 id;
    if (copy_from_user(&id, user_field(ring, offsetof(aio_ring_header, id)), sizeof id))
        return nullptr;
    kioctx *ret = nullptr;
    rcu_read_lock();
    kioctx_table *table = rcu_dereference(mm->ioctx_table);
    if (table && id < table->nr) {
        kioctx *ctx = rcu_dereference(table->table[id]);
        if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
            ret = ctx;
    }
    rcu_read_unlock();
    return ret;
}

// ---- Slot accounting ------------------------------------------------------------------------------

void put_reqs_available(kioctx *ctx, unsigned nr)
{
    unsigned long flags;
    local_irq_save(flags);
    unsigned *cache = ctx->cpu_reqs_available;
    *cache += nr;
    while (*cache >= ctx->req_batch * 2) {
        *cache -= ctx->req_batch;
        atomic_add(int(ctx->req_batch), &ctx->reqs_available);
    }
    local_irq_restore(flags);
}

bool __get_reqs_available(kioctx *ctx)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    unsigned *cache = ctx->cpu_reqs_available;
    if (!*cache) {
        int avail = atomic_read(&ctx->reqs_available);
        do {
            if (avail < int(ctx->req_batch))
                goto out;
        } while (!atomic_try_cmpxchg(&ctx->reqs_available, &avail, avail - int(ctx->req_batch)));
        *cache += ctx->req_batch;
    }
    ret = true;
    (*cache)--;
out:
    local_irq_restore(flags);
    return ret;
}

// Completion lock held.  head is user space's: reduced modulo the ring size before use, and
// trusted only up to the completed-event count.
void refill_reqs_available(kioctx *ctx, unsigned head, unsigned tail)
{
    head %= ctx->nr_events;
    unsigned events_in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    unsigned completed = ctx->completed_events;
    if (events_in_ring < completed)
        completed -= events_in_ring;
    else
        completed = 0;
    if (!completed)
        return;
    ctx->completed_events -= completed;
    put_reqs_available(ctx, completed);
}

// Slots of events user space consumed since the last refill.
static void user_refill_reqs_available(kioctx *ctx)
{
    spin_lock_irq(&ctx->completion_lock);
    if (ctx->completed_events) {
        aio_ring_header *ring = ring_header(ctx);
        unsigned head = READ_ONCE(ring->head);
        refill_reqs_available(ctx, head, ctx->tail);
    }
    spin_unlock_irq(&ctx->completion_lock);
}

static bool get_reqs_available(kioctx *ctx)
{
    if (__get_reqs_available(ctx))
        return true;
    user_refill_reqs_available(ctx);
    return __get_reqs_available(ctx);
}

// ---- Completions ----------------------------------------------------------------------------------

namespace {

struct aio_waiter {
    wait_queue_entry w;
    size_t min_nr;
};

void aio_complete(aio_kiocb *iocb)
{
    kioctx *ctx = iocb->ki_ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->completion_lock, flags);
    unsigned tail = ctx->tail;
    unsigned pos = tail + 1; // past the header's slot
    if (++tail >= ctx->nr_events)
        tail = 0;
    folio *ev_folio = ctx->ring_folios[pos / AIO_EVENTS_PER_PAGE];
    auto *ev_page = static_cast<aio_event_record *>(folio_kaddr(ev_folio));
    ev_page[pos % AIO_EVENTS_PER_PAGE] = iocb->ki_res;
    flush_ring_folio(ev_folio);
    // The event is visible before the tail that covers it.
    smp_wmb();
    ctx->tail = tail;
    aio_ring_header *ring = ring_header(ctx);
    unsigned head = READ_ONCE(ring->head);
    WRITE_ONCE(ring->tail, tail);
    flush_ring_folio(ctx->ring_folios[0]);
    ctx->completed_events++;
    if (ctx->completed_events > 1)
        refill_reqs_available(ctx, head, tail);
    unsigned avail = tail > head ? tail - head : tail + ctx->nr_events - head;
    spin_unlock_irqrestore(&ctx->completion_lock, flags);

    if (iocb->ki_eventfd)
        eventfd_signal(iocb->ki_eventfd);
    smp_mb();
    if (waitqueue_active(&ctx->wait)) {
        spin_lock_irqsave(&ctx->wait.lock, flags);
        for (auto *e : list_entries_safe(&ctx->wait.head, &wait_queue_entry::entry)) {
            auto *w = container_of(e, aio_waiter, w);
            if (avail >= w->min_nr) {
                list_del_init(&w->w.entry);
                wake_up_process(static_cast<task_struct *>(w->w.private_));
            }
        }
        spin_unlock_irqrestore(&ctx->wait.lock, flags);
    }
}

void iocb_destroy(aio_kiocb *iocb)
{
    if (iocb->ki_eventfd)
        eventfd_ctx_put(iocb->ki_eventfd);
    if (iocb->ki_filp)
        fput(iocb->ki_filp);
    percpu_ref_put(&iocb->ki_ctx->reqs);
    kmem_cache_free(kiocb_cachep, iocb);
}

void iocb_put(aio_kiocb *iocb)
{
    if (refcount_dec_and_test(&iocb->ki_refcnt)) {
        aio_complete(iocb);
        iocb_destroy(iocb);
    }
}

} // namespace

// ---- Reading events -------------------------------------------------------------------------------

// Up to nr events copied out in runs of at most a page: the count, or -EFAULT when the first
// run faulted.  A fault after earlier runs keeps those consumed and returns their count, so no
// event a caller was not told of is lost.
static long aio_read_events_ring(kioctx *ctx, aio_event_record *event, long nr)
{
    long ret = 0;
    mutex_lock(&ctx->ring_lock);
    aio_ring_header *ring = ring_header(ctx);
    unsigned head = READ_ONCE(ring->head);
    unsigned tail = READ_ONCE(ring->tail);
    smp_rmb();
    if (head == tail)
        goto out;
    head %= ctx->nr_events;
    tail %= ctx->nr_events;
    while (ret < nr) {
        if (head == tail)
            break;
        long avail = long((head <= tail ? tail : ctx->nr_events) - head);
        unsigned pos = head + 1;
        folio *f = ctx->ring_folios[pos / AIO_EVENTS_PER_PAGE];
        pos %= AIO_EVENTS_PER_PAGE;
        if (avail > nr - ret)
            avail = nr - ret;
        if (avail > long(AIO_EVENTS_PER_PAGE - pos))
            avail = long(AIO_EVENTS_PER_PAGE - pos);
        auto *ev = static_cast<aio_event_record *>(folio_kaddr(f));
        if (copy_to_user(event + ret, ev + pos, sizeof(*ev) * size_t(avail))) {
            if (!ret)
                ret = -EFAULT;
            break;
        }
        ret += avail;
        head = unsigned((head + unsigned(avail)) % ctx->nr_events);
    }
    if (ret > 0) {
        ring = ring_header(ctx);
        WRITE_ONCE(ring->head, head);
        flush_ring_folio(ctx->ring_folios[0]);
    }
out:
    mutex_unlock(&ctx->ring_lock);
    return ret;
}

static bool aio_read_events(kioctx *ctx, long min_nr, long nr, aio_event_record *event, long *i)
{
    long ret = aio_read_events_ring(ctx, event + *i, nr - *i);
    if (ret > 0)
        *i += ret;
    if (unlikely(atomic_read(&ctx->dead)))
        ret = -EINVAL;
    if (!*i)
        *i = ret;
    return ret < 0 || *i >= min_nr;
}

static long read_events(kioctx *ctx, long min_nr, long nr, aio_event_record *event, ktime_t until)
{
    long got = 0;
    // A negative time has passed already: no sleep, as for 0.
    if (until < 0)
        until = 0;
    aio_read_events(ctx, min_nr, nr, event, &got);
    if (until == 0 || got < 0 || got >= min_nr)
        return got;

    hrtimer_sleeper t;
    bool timed = until != KTIME_MAX;
    if (timed) {
        hrtimer_setup_sleeper_on_stack(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        hrtimer_set_expires_range_ns(&t.timer, until, current->timer_slack_ns);
        hrtimer_sleeper_start_expires(&t, HRTIMER_MODE_REL);
    }
    aio_waiter w;
    init_wait_entry(&w.w, 0);
    while (true) {
        long prev = got;
        w.min_nr = size_t(min_nr - got);
        long note = prepare_to_wait_event(&ctx->wait, &w.w, TASK_INTERRUPTIBLE);
        if (!note && timed && !READ_ONCE(t.task))
            note = -ETIME;
        if (aio_read_events(ctx, min_nr, nr, event, &got) || note)
            break;
        if (prev == got)
            schedule();
    }
    finish_wait(&ctx->wait, &w.w);
    if (timed) {
        hrtimer_cancel(&t.timer);
        destroy_hrtimer_on_stack(&t.timer);
    }
    return got;
}

long do_io_getevents(unsigned long ctx_id, long min_nr, long nr, aio_event_record *events, ktime_t until)
{
    kioctx *ioctx = lookup_ioctx(ctx_id);
    if (!ioctx)
        return -EINVAL;
    long ret = -EINVAL;
    if (likely(min_nr <= nr && min_nr >= 0))
        ret = read_events(ioctx, min_nr, nr, events, until);
    percpu_ref_put(&ioctx->users);
    return ret;
}

// ---- Setup and destruction calls --------------------------------------------------------------------

long do_io_setup(unsigned nr_events, unsigned long *ctxp)
{
    // A task without user memory has nowhere to map a ring.
    if (!current->mm)
        return -EINVAL;
    u32 ctx;
    if (copy_from_user(&ctx, ctxp, sizeof ctx))
        return -EFAULT;
    if (unlikely(ctx || nr_events == 0))
        return -EINVAL;
    kioctx *ioctx = ioctx_alloc(nr_events);
    long ret = PTR_ERR_OR_ZERO(ioctx);
    if (!IS_ERR(ioctx)) {
        u32 handle = u32(ioctx->user_id);
        if (copy_to_user(ctxp, &handle, sizeof handle)) {
            kill_ioctx(current->mm, ioctx, nullptr);
            ret = -EFAULT;
        }
        percpu_ref_put(&ioctx->users);
    }
    return ret;
}

long do_io_destroy(unsigned long ctx)
{
    kioctx *ioctx = lookup_ioctx(ctx);
    if (!ioctx)
        return -EINVAL;
    ctx_rq_wait wait;
    init_completion(&wait.comp);
    atomic_set(&wait.count, 1);
    // kill_ioctx drops the table's reference; the lookup's goes here.
    int ret = kill_ioctx(current->mm, ioctx, &wait);
    percpu_ref_put(&ioctx->users);
    if (!ret)
        wait_for_completion(&wait.comp);
    return ret;
}

long sys_io_setup(const pt_regs *regs)
{
    return do_io_setup(unsigned(regs->gpr[3]), reinterpret_cast<unsigned long *>(regs->gpr[4]));
}

long sys_io_destroy(const pt_regs *regs) { return do_io_destroy(regs->gpr[3]); }

long sys_io_getevents_time32(const pt_regs *regs)
{
    const void *utime = reinterpret_cast<const void *>(regs->gpr[7]);
    // No record, or seconds beyond the clock's range: no limit.
    ktime_t until = KTIME_MAX;
    if (utime) {
        timespec64 ts;
        if (get_old_timespec32(&ts, utime))
            return -EFAULT;
        until = timespec64_to_ktime(ts);
    }
    long ret = do_io_getevents(regs->gpr[3], long(regs->gpr[4]), long(regs->gpr[5]),
                               reinterpret_cast<aio_event_record *>(regs->gpr[6]), until);
    if (!ret && signal_pending(current))
        ret = -EINTR;
    return ret;
}

static long do_io_pgetevents(const pt_regs *regs, bool time32)
{
    const void *utime = reinterpret_cast<const void *>(regs->gpr[7]);
    const void *usig = reinterpret_cast<const void *>(regs->gpr[8]);
    aio_sigset_record ksig = {0, 0};
    if (usig && copy_from_user(&ksig, usig, sizeof ksig))
        return -EFAULT;
    ktime_t until = KTIME_MAX;
    if (utime) {
        timespec64 ts;
        if (time32 ? get_old_timespec32(&ts, utime) : get_timespec64(&ts, utime))
            return -EFAULT;
        until = timespec64_to_ktime(ts);
    }
    int err = set_user_sigmask(reinterpret_cast<const void *>(uintptr_t(ksig.sigmask)), ksig.sigsetsize);
    if (err)
        return err;
    long ret = do_io_getevents(regs->gpr[3], long(regs->gpr[4]), long(regs->gpr[5]),
                               reinterpret_cast<aio_event_record *>(regs->gpr[6]), until);
    bool interrupted = signal_pending(current);
    restore_saved_sigmask_unless(interrupted);
    if (interrupted && !ret)
        ret = -ERESTARTNOHAND;
    return ret;
}

long sys_io_pgetevents(const pt_regs *regs) { return do_io_pgetevents(regs, false); }
long sys_io_pgetevents_time32(const pt_regs *regs) { return do_io_pgetevents(regs, true); }

// ---- Submission ---------------------------------------------------------------------------------------

void kiocb_set_cancel_fn(kiocb *iocb, kiocb_cancel_fn cancel)
{
    if (!(iocb->ki_flags & IOCB_AIO_RW))
        return;
    aio_kiocb *req = container_of(iocb, aio_kiocb, rw);
    if (WARN_ON_ONCE(!list_empty(&req->ki_list)))
        return;
    kioctx *ctx = req->ki_ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    list_add_tail(&req->ki_list, &ctx->active_reqs);
    req->ki_cancel = cancel;
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

static aio_kiocb *aio_get_req(kioctx *ctx)
{
    auto *req = static_cast<aio_kiocb *>(kmem_cache_alloc(kiocb_cachep, GFP_KERNEL));
    if (unlikely(!req))
        return nullptr;
    if (unlikely(!get_reqs_available(ctx))) {
        kmem_cache_free(kiocb_cachep, req);
        return nullptr;
    }
    percpu_ref_get(&ctx->reqs);
    req->ki_ctx = ctx;
    req->ki_cancel = nullptr;
    INIT_LIST_HEAD(&req->ki_list);
    refcount_set(&req->ki_refcnt, 2);
    req->ki_eventfd = nullptr;
    req->ki_filp = nullptr;
    return req;
}

static void aio_remove_iocb(aio_kiocb *iocb)
{
    kioctx *ctx = iocb->ki_ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    list_del(&iocb->ki_list);
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

static void aio_complete_rw(kiocb *kiocb, long res)
{
    aio_kiocb *iocb = container_of(kiocb, aio_kiocb, rw);
    if (!list_empty_careful(&iocb->ki_list))
        aio_remove_iocb(iocb);
    if (kiocb->ki_flags & IOCB_WRITE) {
        inode *inode = kiocb->ki_filp->f_inode;
        if (S_ISREG(inode->i_mode))
            sb_end_write(inode->i_sb);
    }
    iocb->ki_res.res = res;
    iocb->ki_res.res2 = 0;
    iocb_put(iocb);
}

static int aio_prep_rw(kiocb *req, const aio_iocb_record *iocb, int rw_type)
{
    init_sync_kiocb(req, req->ki_filp);
    req->ki_complete = aio_complete_rw;
    req->ki_pos = iocb->offset;
    req->ki_flags |= IOCB_AIO_RW;
    if (iocb->flags & AIO_FLAG_RESFD)
        req->ki_flags |= IOCB_EVENTFD;
    if (iocb->flags & AIO_FLAG_IOPRIO) {
        int ret = ioprio_check_cap(iocb->reqprio);
        if (ret)
            return ret;
        req->ki_ioprio = u16(iocb->reqprio);
    }
    int ret = kiocb_set_rw_flags(req, int(iocb->rw_flags), rw_type);
    if (unlikely(ret))
        return ret;
    // Nobody polls for these completions.
    req->ki_flags &= ~IOCB_POLLED;
    return 0;
}

static long aio_setup_rw(int rw, const aio_iocb_record *iocb, iovec **iovec_p, bool vectored, iov_iter *iter)
{
    void *buf = reinterpret_cast<void *>(uintptr_t(iocb->buf));
    size_t len = size_t(iocb->nbytes);
    if (!vectored) {
        long ret = import_ubuf(int(rw), buf, len, iter);
        *iovec_p = nullptr;
        return ret;
    }
    return __import_iovec(int(rw), static_cast<const iovec *>(buf), unsigned(len), UIO_FASTIOV, iovec_p, iter, false);
}

static void aio_rw_done(kiocb *req, ssize_t ret)
{
    switch (ret) {
    case -EIOCBQUEUED:
        break;
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK:
        // One request of a batch cannot be restarted.
        ret = -EINTR;
        fallthrough;
    default:
        req->ki_complete(req, long(ret));
    }
}

// One read or write request (rw is READ or WRITE); a write holds the file system's freeze
// protection until it completes.
static int aio_rw(kiocb *req, const aio_iocb_record *iocb, bool vectored, unsigned int rw)
{
    iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
    iov_iter iter;
    int ret = aio_prep_rw(req, iocb, int(rw));
    if (ret)
        return ret;
    struct file *file = req->ki_filp;
    if (unlikely(!(file->f_mode & (rw == WRITE ? FMODE_WRITE : FMODE_READ))))
        return -EBADF;
    if (unlikely(rw == WRITE ? !file->f_op->write_iter : !file->f_op->read_iter))
        return -EINVAL;
    long r = aio_setup_rw(int(rw), iocb, &iovec, vectored, &iter);
    if (r < 0)
        return int(r);
    ret = rw_verify_area(int(rw), file, &req->ki_pos, iov_iter_count(&iter));
    if (!ret) {
        if (rw == WRITE) {
            // The freeze protection is left again at completion.
            inode *inode = file->f_inode;
            if (S_ISREG(inode->i_mode))
                sb_start_write(inode->i_sb);
            req->ki_flags |= IOCB_WRITE;
            aio_rw_done(req, file->f_op->write_iter(req, &iter));
        } else {
            aio_rw_done(req, file->f_op->read_iter(req, &iter));
        }
    }
    kfree(iovec);
    return ret;
}

static int aio_read(kiocb *req, const aio_iocb_record *iocb, bool vectored) { return aio_rw(req, iocb, vectored, READ); }
static int aio_write(kiocb *req, const aio_iocb_record *iocb, bool vectored) { return aio_rw(req, iocb, vectored, WRITE); }

static void aio_fsync_work(work_item *work)
{
    aio_kiocb *iocb = container_of(container_of(work, fsync_iocb, work), aio_kiocb, fsync);
    const cred *old = override_creds(iocb->fsync.creds);
    iocb->ki_res.res = vfs_fsync(iocb->fsync.file, iocb->fsync.datasync);
    revert_creds(old);
    put_cred(iocb->fsync.creds);
    iocb_put(iocb);
}

static int aio_fsync(fsync_iocb *req, const aio_iocb_record *iocb, bool datasync)
{
    if (unlikely(iocb->buf || iocb->offset || iocb->nbytes || iocb->rw_flags))
        return -EINVAL;
    if (unlikely(!req->file->f_op->fsync))
        return -EINVAL;
    req->creds = prepare_creds();
    if (!req->creds)
        return -ENOMEM;
    req->datasync = datasync;
    INIT_WORK(&req->work, aio_fsync_work);
    queue_work(system_wq, &req->work);
    return 0;
}

// ---- Poll -----------------------------------------------------------------------------------------------

namespace {

void aio_poll_put_work(work_item *work)
{
    poll_iocb *req = container_of(work, poll_iocb, work);
    iocb_put(container_of(req, aio_kiocb, poll));
}

// With the context lock held: whether the request is still on its wait queue, whose lock is
// then held.  The head is read under RCU: a queue being freed goes only after a grace period.
bool poll_iocb_lock_wq(poll_iocb *req)
{
    rcu_read_lock();
    wait_queue_head *head = READ_ONCE(req->head);
    smp_rmb();
    if (head) {
        spin_lock(&head->lock);
        if (!list_empty(&req->wait.entry))
            return true;
        spin_unlock(&head->lock);
    }
    rcu_read_unlock();
    return false;
}

void poll_iocb_unlock_wq(poll_iocb *req)
{
    spin_unlock(&req->head->lock);
    rcu_read_unlock();
}

void aio_poll_complete_work(work_item *work)
{
    poll_iocb *req = container_of(work, poll_iocb, work);
    aio_kiocb *iocb = container_of(req, aio_kiocb, poll);
    kioctx *ctx = iocb->ki_ctx;
    u32 mask = 0;
    if (!READ_ONCE(req->cancelled)) {
        poll_table pt;
        init_poll_funcptr(&pt, nullptr);
        pt._key = req->events;
        mask = vfs_poll(req->file, &pt) & req->events;
    }
    spin_lock_irq(&ctx->ctx_lock);
    if (poll_iocb_lock_wq(req)) {
        if (!mask && !READ_ONCE(req->cancelled)) {
            // Not ready: the request stays armed.
            if (req->work_need_resched) {
                schedule_work(&req->work);
                req->work_need_resched = false;
            } else {
                req->work_scheduled = false;
            }
            poll_iocb_unlock_wq(req);
            spin_unlock_irq(&ctx->ctx_lock);
            return;
        }
        list_del_init(&req->wait.entry);
        poll_iocb_unlock_wq(req);
    }
    list_del_init(&iocb->ki_list);
    iocb->ki_res.res = mask & AIO_POLL_USER_EVENTS;
    spin_unlock_irq(&ctx->ctx_lock);
    iocb_put(iocb);
}

// Context lock held by the caller.
int aio_poll_cancel(kiocb *iocb)
{
    aio_kiocb *aiocb = container_of(iocb, aio_kiocb, rw);
    poll_iocb *req = &aiocb->poll;
    if (poll_iocb_lock_wq(req)) {
        WRITE_ONCE(req->cancelled, true);
        if (!req->work_scheduled) {
            schedule_work(&aiocb->poll.work);
            req->work_scheduled = true;
        }
        poll_iocb_unlock_wq(req);
    }
    return 0;
}

int aio_poll_wake(wait_queue_entry *wait, unsigned, int, void *key)
{
    poll_iocb *req = container_of(wait, poll_iocb, wait);
    aio_kiocb *iocb = container_of(req, aio_kiocb, poll);
    u32 mask = key_to_poll(key);
    // A queue about to be freed is always left, whatever events the key carries.
    if (mask && !(mask & (req->events | POLL_KEY_FREE)))
        return 0;
    if (mask && !req->work_scheduled) {
        // Completes here, in the wake-up.
        kioctx *ctx = iocb->ki_ctx;
        unsigned long flags;
        spin_lock_irqsave(&ctx->ctx_lock, flags);
        list_del(&req->wait.entry);
        INIT_LIST_HEAD(&req->wait.entry);
        list_del_init(&iocb->ki_list);
        iocb->ki_res.res = mask & AIO_POLL_USER_EVENTS;
        if (iocb->ki_eventfd && current->in_eventfd) {
            // Signalling an eventfd inside an eventfd wake-up is refused: a worker drops it.
            iocb = nullptr;
            INIT_WORK(&req->work, aio_poll_put_work);
            schedule_work(&req->work);
        }
        spin_unlock_irqrestore(&ctx->ctx_lock, flags);
        if (iocb)
            iocb_put(iocb);
        return 1;
    }
    if (req->work_scheduled) {
        req->work_need_resched = true;
    } else {
        schedule_work(&req->work);
        req->work_scheduled = true;
    }
    if (mask & POLL_KEY_FREE) {
        WRITE_ONCE(req->cancelled, true);
        list_del_init(&req->wait.entry);
        // From here on the request may complete and be freed at any moment.
        smp_wmb();
        WRITE_ONCE(req->head, nullptr);
    }
    return 1;
}

struct aio_poll_table {
    poll_table pt;
    aio_kiocb *iocb;
    bool queued;
    int error;
};

void aio_poll_queue_proc(struct file *, wait_queue_head *head, poll_table *p)
{
    aio_poll_table *pt = container_of(p, aio_poll_table, pt);
    // One wait queue per request.
    if (unlikely(pt->queued)) {
        pt->error = -EINVAL;
        return;
    }
    pt->queued = true;
    pt->error = 0;
    pt->iocb->poll.head = head;
    add_wait_queue(head, &pt->iocb->poll.wait);
}

int aio_poll(aio_kiocb *aiocb, const aio_iocb_record *iocb)
{
    kioctx *ctx = aiocb->ki_ctx;
    poll_iocb *req = &aiocb->poll;
    if ((u16)iocb->buf != iocb->buf)
        return -EINVAL;
    if (iocb->offset || iocb->nbytes || iocb->rw_flags)
        return -EINVAL;
    INIT_WORK(&req->work, aio_poll_complete_work);
    req->events = (u32(iocb->buf) & AIO_POLL_USER_EVENTS) | POLLERR | POLLHUP;
    req->head = nullptr;
    req->cancelled = false;
    req->work_scheduled = false;
    req->work_need_resched = false;

    aio_poll_table apt;
    init_poll_funcptr(&apt.pt, aio_poll_queue_proc);
    apt.pt._key = req->events;
    apt.iocb = aiocb;
    apt.queued = false;
    apt.error = -EINVAL;

    init_waitqueue_func_entry(&req->wait, aio_poll_wake);
    u32 mask = vfs_poll(req->file, &apt.pt) & req->events;
    spin_lock_irq(&ctx->ctx_lock);
    if (likely(apt.queued)) {
        bool on_queue = poll_iocb_lock_wq(req);
        if (!on_queue || req->work_scheduled) {
            // The wake-up owns the completion now.
            if (apt.error)
                WRITE_ONCE(req->cancelled, true);
            apt.error = 0;
            mask = 0;
        }
        if (mask || apt.error) {
            list_del_init(&req->wait.entry);
        } else if (req->cancelled) {
            // Nothing to arm: the scheduled work completes it.
        } else if (on_queue) {
            list_add_tail(&aiocb->ki_list, &ctx->active_reqs);
            aiocb->ki_cancel = aio_poll_cancel;
        }
        if (on_queue)
            poll_iocb_unlock_wq(req);
    }
    if (mask) {
        aiocb->ki_res.res = mask;
        apt.error = 0;
    }
    spin_unlock_irq(&ctx->ctx_lock);
    if (mask)
        iocb_put(aiocb);
    return apt.error;
}

int __io_submit_one(kioctx *ctx, const aio_iocb_record *iocb, aio_iocb_record *user_iocb, aio_kiocb *req)
{
    req->ki_filp = fget(iocb->fd);
    if (unlikely(!req->ki_filp))
        return -EBADF;
    if (iocb->flags & AIO_FLAG_RESFD) {
        eventfd_ctx *eventfd = eventfd_ctx_fdget(int(iocb->resfd));
        if (IS_ERR(eventfd))
            return int(PTR_ERR(eventfd));
        req->ki_eventfd = eventfd;
    }
    u32 zero = 0;
    if (unlikely(copy_to_user(user_field(user_iocb, offsetof(aio_iocb_record, key)), &zero, sizeof zero)))
        return -EFAULT;
    req->ki_res.obj = u64(uintptr_t(user_iocb));
    req->ki_res.data = iocb->data;
    req->ki_res.res = 0;
    req->ki_res.res2 = 0;
    switch (iocb->opcode) {
    case AIO_OP_PREAD:
        return aio_read(&req->rw, iocb, false);
    case AIO_OP_PWRITE:
        return aio_write(&req->rw, iocb, false);
    case AIO_OP_PREADV:
        return aio_read(&req->rw, iocb, true);
    case AIO_OP_PWRITEV:
        return aio_write(&req->rw, iocb, true);
    case AIO_OP_FSYNC:
        return aio_fsync(&req->fsync, iocb, false);
    case AIO_OP_FDSYNC:
        return aio_fsync(&req->fsync, iocb, true);
    case AIO_OP_POLL:
        return aio_poll(req, iocb);
    default:
        return -EINVAL;
    }
}

int io_submit_one(kioctx *ctx, aio_iocb_record *user_iocb)
{
    aio_iocb_record iocb;
    if (unlikely(copy_from_user(&iocb, user_iocb, sizeof iocb)))
        return -EFAULT;
    if (unlikely(iocb.reserved))
        return -EINVAL;
    // Addresses and sizes are 32 bits wide here.
    if (unlikely((iocb.buf >> 32) || (iocb.nbytes >> 32) || s32(u32(iocb.nbytes)) < 0))
        return -EINVAL;
    aio_kiocb *req = aio_get_req(ctx);
    if (unlikely(!req))
        return -EAGAIN;
    int err = __io_submit_one(ctx, &iocb, user_iocb, req);
    // The submitter's reference.
    iocb_put(req);
    if (unlikely(err)) {
        // A request that failed never arranged a completion: no event, the slot comes back.
        iocb_destroy(req);
        put_reqs_available(ctx, 1);
    }
    return err;
}

} // namespace

long do_io_submit(unsigned long ctx_id, long nr, u32 *iocbpp)
{
    if (unlikely(nr < 0))
        return -EINVAL;
    kioctx *ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    if (nr > long(ctx->nr_events))
        nr = long(ctx->nr_events);
    blk_plug plug;
    if (nr > 2)
        blk_start_plug(&plug);
    long i = 0;
    int ret = 0;
    for (; i < nr; i++) {
        u32 user_iocb;
        if (unlikely(copy_from_user(&user_iocb, iocbpp + i, sizeof user_iocb))) {
            ret = -EFAULT;
            break;
        }
        ret = io_submit_one(ctx, reinterpret_cast<aio_iocb_record *>(uintptr_t(user_iocb)));
        if (ret)
            break;
    }
    if (nr > 2)
        blk_finish_plug(&plug);
    percpu_ref_put(&ctx->users);
    return i ? i : ret;
}

long sys_io_submit(const pt_regs *regs)
{
    return do_io_submit(regs->gpr[3], long(regs->gpr[4]), reinterpret_cast<u32 *>(regs->gpr[5]));
}

long do_io_cancel(unsigned long ctx_id, aio_iocb_record *iocb)
{
    u32 key;
    if (unlikely(copy_from_user(&key, user_field(iocb, offsetof(aio_iocb_record, key)), sizeof key)))
        return -EFAULT;
    if (unlikely(key != 0))
        return -EINVAL;
    kioctx *ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    u64 obj = u64(uintptr_t(iocb));
    int ret = -EINVAL;
    spin_lock_irq(&ctx->ctx_lock);
    for (auto *kiocb : list_entries(&ctx->active_reqs, &aio_kiocb::ki_list)) {
        if (kiocb->ki_res.obj == obj) {
            ret = kiocb->ki_cancel(&kiocb->rw);
            list_del_init(&kiocb->ki_list);
            break;
        }
    }
    spin_unlock_irq(&ctx->ctx_lock);
    // The event still arrives through the ring.
    if (!ret)
        ret = -EINPROGRESS;
    percpu_ref_put(&ctx->users);
    return ret;
}

long sys_io_cancel(const pt_regs *regs)
{
    return do_io_cancel(regs->gpr[3], reinterpret_cast<aio_iocb_record *>(regs->gpr[4]));
}

// ---- Start-up ---------------------------------------------------------------------------------------

static inode *aio_alloc_inode(super_block *)
{
    return static_cast<inode *>(kmem_cache_alloc(aio_inode_cachep, GFP_KERNEL));
}

static void aio_free_inode(inode *inode) { kmem_cache_free(aio_inode_cachep, inode); }

static constexpr super_ops aio_super_ops = {
    .alloc_inode = aio_alloc_inode,
    .destroy_inode = nullptr,
    .free_inode = aio_free_inode,
    .statfs = simple_statfs,
};

static int aio_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, AIO_RING_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &aio_super_ops;
    // Ring files are never executable.
    fc->s_iflags |= SBI_NOEXEC;
    return 0;
}

static constinit fs_type aio_fs = {
    .name = "aio",
    .init_fs_context = aio_init_fs_context,
    .kill_sb = kill_anon_super,
};

static void aio_inode_init_once(void *p) { inode_init_once(static_cast<inode *>(p)); }

int aio_setup()
{
    static bool done;
    if (done)
        return 0;
    aio_inode_cachep = kmem_cache_create("aio_inode_cache", sizeof(inode), 0, SLABF_PANIC,
                                         aio_inode_init_once);
    aio_mnt = kern_mount(&aio_fs);
    if (IS_ERR(aio_mnt))
        panic("Failed to create aio fs mount.");
    kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(aio_kiocb), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    register_sysctl_init("fs", aio_sysctls);
    done = true;
    return 0;
}
fs_initcall(aio_setup);

} // namespace vorel
