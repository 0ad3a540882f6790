// Buffer heads: their slab cache and limit, the per-processor cache of recently used buffers,
// lookup and creation of block-device buffers, single-buffer I/O and its completions,
// dirtying, the per-file lists of associated metadata buffers, and the buffer-based folio
// operations of block-mapped files (read, write, write begin and end, zero-fill extension,
// truncation tails, write faults, invalidation).
#include <asm/cacheflush.h>
#include <asm/layout.h>
#include <vorel/bio.h>
#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/buffer_head.h>
#include <vorel/cpuhotplug.h>
#include <vorel/err.h>
#include <vorel/iomap.h>
#include <vorel/irqflags.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/string.h>
#include <vorel/wait_bit.h>
#include <vorel/writeback.h>

namespace vorel {

// Set by buffer_init, which has to run before the first head is allocated or freed.
static constinit kmem_cache *bh_cache = nullptr;
// An advisory bound set by buffer_init. Nothing here refuses an allocation above it; passing it
// just turns bh_over_limit on.
constinit int max_buffer_heads = 0;
// May be stale: recalc_bh_state refreshes it from time to time, not at each allocation.
constinit bool bh_over_limit = false;

// Per-processor counts of allocated heads and the pacing counter of the limit check.
static constinit int bh_nr[NR_CPUS] = {};
static constinit int bh_recalc_count[NR_CPUS] = {};

// The mask recovers the offset because a folio's size is a power of two and its mapped address is
// aligned to that size: a buffer 8192 bytes into a 16384-byte folio gives 8192.
static size_t bh_offset(const buffer_head *bh)
{
    return size_t(uintptr_t(bh->b_data) & (folio_bytes(bh->b_folio) - 1));
}

// The size has to be a nonzero power of two: 1024 gives 10, while a count of trailing zeros is
// undefined for 0.
static unsigned size_bits(unsigned long size)
{
    return unsigned(__builtin_ctzl(size));
}

static char *folio_data(folio *f) { return static_cast<char *>(page_address(&f->p)); }

static void zero_folio_range(folio *f, size_t start, size_t end)
{
    // Callers pass empty ranges such as (0, 0) for a segment they don't need. An inverted range
    // must also stop here, since end - start would wrap to a huge length.
    if (end > start)
        memset(folio_data(f) + start, 0, end - start);
}

// Zeroes [s1, e1) and [s2, e2) of the folio.
static void folio_zero_segments(folio *f, size_t s1, size_t e1, size_t s2, size_t e2)
{
    zero_folio_range(f, s1, e1);
    zero_folio_range(f, s2, e2);
    // One flush after both segments, so that user mappings of the page see the zeroes on
    // processors whose data cache can alias.
    flush_dcache_page(&f->p);
}

// ---- The record and its limit -------------------------------------------------------------------

static void recalc_bh_state()
{
    unsigned cpu = smp_processor_id();
    // Summing over NR_CPUS is too costly for each allocation, so 4096 calls on a processor just
    // count up and the next one does the sum and starts over.
    if (bh_recalc_count[cpu] < 4096) {
        bh_recalc_count[cpu]++;
        return;
    }
    bh_recalc_count[cpu] = 0;
    long total = 0;
    // A head may be allocated on one processor and freed on another, so a single entry can be
    // negative; the sum is what has meaning. It is read without a lock and is therefore
    // approximate.
    for (unsigned i = 0; i < NR_CPUS; i++)
        total += bh_nr[i];
    WRITE_ONCE(bh_over_limit, total > max_buffer_heads);
}

buffer_head *alloc_buffer_head(gfp_t gfp)
{
    auto *bh = static_cast<buffer_head *>(kmem_cache_zalloc(bh_cache, gfp));
    if (bh) {
        // Zeroed memory is not an empty list: the links must point to the entry itself, or the
        // list_empty check in free_buffer_head would fail on a head that was never queued.
        INIT_LIST_HEAD(&bh->b_assoc_buffers);
        // Preemption stays off over the count and the limit check, so that both work on the
        // entries of one processor.
        preempt_guard g;
        bh_nr[smp_processor_id()]++;
        recalc_bh_state();
    }
    return bh;
}

// The caller must have taken the head off its associated-buffer list first, as drop_buffers does;
// freeing a queued head would leave that list pointing into freed memory.
void free_buffer_head(buffer_head *bh)
{
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cache, bh);
    preempt_guard g;
    // Charged to the freeing processor, which need not be the one that counted the allocation.
    bh_nr[smp_processor_id()]--;
    recalc_bh_state();
}

// Points the buffer at its bytes within the folio. It takes no folio reference; the ring as a
// whole holds one, taken when it is attached.
void folio_set_bh(buffer_head *bh, folio *f, unsigned long offset)
{
    bh->b_folio = f;
    BUG_ON(offset >= folio_bytes(f));
    bh->b_data = folio_data(f) + offset;
}

// Builds the chain from the folio's end backwards, so that the returned head describes offset 0.
// With a 4096-byte folio and size 1024 the offsets are 3072, 2048, 1024 and 0. The chain ends in
// null and is not yet attached; the caller closes it into a ring.
buffer_head *folio_alloc_buffers(folio *f, unsigned long size, gfp_t gfp)
{
    buffer_head *head = nullptr;
    long offset = long(folio_bytes(f));
    while ((offset -= long(size)) >= 0) {
        buffer_head *bh = alloc_buffer_head(gfp);
        if (!bh) {
            // Out of memory part way: the heads made so far are freed again, so that the caller
            // gets a whole chain or null.
            while (head) {
                buffer_head *next = head->b_this_page;
                free_buffer_head(head);
                head = next;
            }
            return nullptr;
        }
        bh->b_this_page = head;
        // No block is assigned yet; the number has no meaning until the buffer is mapped.
        bh->b_blocknr = u64(-1);
        head = bh;
        bh->b_size = u32(size);
        folio_set_bh(bh, f, (unsigned long)offset);
    }
    return head;
}

// GFP_NOFS keeps memory reclaim from entering the file system again. The result is an open chain,
// or null on failure, and attaching it is left to the caller.
buffer_head *alloc_page_buffers(page *pg, unsigned long size)
{
    return folio_alloc_buffers(page_folio(pg), size, GFP_NOFS | __GFP_ACCOUNT);
}

// Closes the chain into a ring and attaches it to the folio (a folio reference for it).
static void link_and_attach(folio *f, buffer_head *head)
{
    // The head must not be null. The walk looks for the null that ends a fresh chain, so a chain
    // already closed into a ring would make it run forever.
    buffer_head *tail = head;
    while (tail->b_this_page)
        tail = tail->b_this_page;
    tail->b_this_page = head;
    folio_get(f);
    f->p.private_ = reinterpret_cast<unsigned long>(head);
    folio_set_private(f);
}

// ---- The per-processor lookup cache -------------------------------------------------------------

static constinit buffer_head *bh_lrus[NR_CPUS][BH_LRU_SIZE] = {};

// The pointer comes without a reference of its own, and an out-of-range slot gives null.
buffer_head *bh_lru_slot(unsigned slot) { return slot < BH_LRU_SIZE ? bh_lrus[smp_processor_id()][slot] : nullptr; }

// Puts bh in slot 0 and moves the others down by one until a gap made by bh itself is filled.
// Installing B into A, B, C writes B over A, then A over B, and stops with B, A, C: B already had
// the cache's reference, so no count changes.
void bh_lru_install(buffer_head *bh)
{
    preempt_disable();
    // Page migration must find the buffers unreferenced while the caches are bypassed.
    if (lru_cache_disabled()) {
        preempt_enable();
        return;
    }
    buffer_head **slots = bh_lrus[smp_processor_id()];
    buffer_head *evictee = bh;
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head *t = slots[i];
        slots[i] = evictee;
        evictee = t;
        if (evictee == bh) {
            preempt_enable();
            return;
        }
    }
    // Reached when bh was not in the cache: the cache takes its own reference to bh, and the one
    // it held on the entry pushed out of the last slot is given back.
    get_bh(bh);
    preempt_enable();
    brelse(evictee);
}

// Searches this processor's slots and moves a hit to the front, which keeps the order from most to
// least recently used. The caller gets a reference in addition to the cache's own.
static buffer_head *lookup_bh_lru(block_device *bdev, u64 block, unsigned size)
{
    BUG_ON(irqs_disabled());
    buffer_head *ret = nullptr;
    preempt_disable();
    buffer_head **slots = bh_lrus[smp_processor_id()];
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head *bh = slots[i];
        // The size is part of the key, since the same block number at another block size names
        // other bytes of the device.
        if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
            // A hit in slot 2 moves slots 1 and 0 into 2 and 1 before slot 0 is written; a hit in
            // slot 0 moves nothing.
            for (; i; i--)
                slots[i] = slots[i - 1];
            slots[0] = bh;
            get_bh(bh);
            ret = bh;
            break;
        }
    }
    preempt_enable();
    return ret;
}

static void invalidate_bh_lru(void *)
{
    preempt_disable();
    buffer_head **slots = bh_lrus[smp_processor_id()];
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        // Gives back the reference bh_lru_install took; while it is held, drop_buffers sees the
        // buffer as busy.
        brelse(slots[i]);
        slots[i] = nullptr;
    }
    preempt_enable();
}

// Reads the slots of a possibly different processor without a lock, so the answer is a hint that
// may be out of date on return.
bool has_bh_in_lru(int cpu, void *)
{
    for (unsigned i = 0; i < BH_LRU_SIZE; i++)
        if (bh_lrus[cpu][i])
            return true;
    return false;
}

// The condition function spares processors whose caches are empty. The last argument makes the
// call wait until the chosen processors have finished.
void invalidate_bh_lrus() { on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true); }

void invalidate_bh_lrus_cpu() { invalidate_bh_lru(nullptr); }

// Runs after the processor has gone, so its slots are emptied directly from another one. Its head
// count is moved to the running processor, which leaves the total in recalc_bh_state unchanged.
int buffer_exit_cpu_dead(unsigned int cpu)
{
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        brelse(bh_lrus[cpu][i]);
        bh_lrus[cpu][i] = nullptr;
    }
    preempt_guard g;
    unsigned self = smp_processor_id();
    // With both indexes equal, the count would be added to itself and then zeroed, and so lost.
    if (cpu != self) {
        bh_nr[self] += bh_nr[cpu];
        bh_nr[cpu] = 0;
    }
    return 0;
}

void buffer_init()
{
    bh_cache = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, SLABF_RECLAIM_ACCOUNT | SLABF_PANIC, nullptr);
    // One tenth of the free buffer pages may hold heads: 200000 pages give 20000, times the number
    // of heads that fit in a page.
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    max_buffer_heads = int(nrpages * (PAGE_SIZE / sizeof(buffer_head)));
    // The nocalls form registers the callback without running it now; the null start-up callback
    // means that just the removal of a processor is handled.
    cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", nullptr, buffer_exit_cpu_dead);
}

// ---- Lookup ------------------------------------------------------------------------------------

void touch_buffer(buffer_head *bh) { folio_mark_accessed(bh->b_folio); }

// The byte position of a device block, false when it does not fit in 64 bits.
static bool block_pos(u64 block, unsigned size, u64 *pos)
{
    return !__builtin_mul_overflow(block, u64(size), pos);
}

// The largest file position with a 32-bit page index.
constexpr u64 BH_MAX_POS = u64(0xffffffffu) * PAGE_SIZE;

// Finds the block through the device's page cache and returns it with a reference, or null. It
// creates nothing. With 4096-byte pages, block 5 of size 1024 lies at byte 5120 and so in page 1.
// The atomic form must not sleep, so it can't take the folio lock.
static buffer_head *__find_get_block_slow(block_device *bdev, u64 block, unsigned size, bool atomic)
{
    u64 pos;
    if (!block_pos(block, size, &pos) || pos > BH_MAX_POS)
        return nullptr;
    address_space *mapping = bdev->bd_mapping;
    folio *f = __filemap_get_folio(mapping, pgoff_t(pos >> PAGE_SHIFT), PCF_ACCESSED, 0);
    if (IS_ERR(f))
        return nullptr;
    buffer_head *ret = nullptr;
    if (atomic)
        preempt_disable(); // the mapping's private lock: no buffer freeing meanwhile
    else
        folio_lock(f);
    buffer_head *head = folio_buffers(f);
    if (head) {
        // A migration of the folio's buffers is under way: only a lookup that cannot wait
        // meets it (the sleeping one holds the folio lock).
        if (buffer_migrate(head)) {
            WARN_ON(!atomic);
        } else {
            bool all_mapped = true;
            buffer_head *bh = head;
            do {
                // The block number of an unmapped buffer is not valid, so it is not compared. One
                // such buffer also explains a miss and keeps the warning below quiet.
                if (!buffer_mapped(bh))
                    all_mapped = false;
                else if (bh->b_blocknr == block && bh->b_size == size) {
                    ret = bh;
                    // Taken while the ring is still held in place. From then on the raised count
                    // makes drop_buffers refuse, so the folio's lock and reference can be given
                    // up.
                    get_bh(bh);
                    break;
                }
                bh = bh->b_this_page;
            } while (bh != head);
            // Every buffer of the right size mapped, none of them ours: the cache is inconsistent.
            if (!ret && all_mapped && head->b_size == size) {
                static DEFINE_RATELIMIT_STATE(last_warned, HZ, 1);
                if (__ratelimit(&last_warned))
                    pr_err("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, "
                           "b_size=%zu, device %pg blocksize: %d\n",
                           (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state,
                           size_t(head->b_size), bdev, 1 << mapping->host->i_blkbits);
            }
        }
    }
    if (atomic)
        preempt_enable();
    else
        folio_unlock(f);
    folio_put(f);
    return ret;
}

// Tries this processor's cache, then the page cache, and remembers what the slow path finds. After
// that both paths hold one reference for the caller, and touching the buffer marks its folio as
// recently used.
static buffer_head *find_get_block_common(block_device *bdev, u64 block, unsigned size, bool atomic)
{
    buffer_head *bh = lookup_bh_lru(bdev, block, size);
    if (!bh) {
        bh = __find_get_block_slow(bdev, block, size, atomic);
        if (bh)
            bh_lru_install(bh);
    }
    if (bh)
        touch_buffer(bh);
    return bh;
}

// For callers that can't sleep. It returns null while the folio's buffers are being migrated, so a
// null result does not prove that the block is uncached.
buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size)
{
    return find_get_block_common(bdev, block, size, true);
}

// May sleep on the folio lock, so the caller must not hold the lock of the folio that contains the
// block.
buffer_head *__find_get_block_nonatomic(block_device *bdev, u64 block, unsigned size)
{
    return find_get_block_common(bdev, block, size, false);
}

// ---- Creation ----------------------------------------------------------------------------------

// Gives the unmapped buffers of a device folio their block numbers: the end block (blocks at
// or beyond it stay unmapped).
static u64 folio_init_buffers(folio *f, block_device *bdev, unsigned size)
{
    buffer_head *head = folio_buffers(f);
    u64 nbytes = bdev_nr_sectors(bdev) << 9;
    // A partial block at the end does not count: 10240 bytes with size 4096 give 2, so blocks 0
    // and 1 get mapped. A device reporting zero bytes is taken as having no end.
    u64 end_block = nbytes ? nbytes / size : ~0ull;
    u64 block = u64(folio_pos(f)) / size;
    bool uptodate = folio_test_uptodate(f);
    buffer_head *bh = head;
    do {
        // Buffers that are already mapped may be in use, so their completion handler, state and
        // number are left alone.
        if (!buffer_mapped(bh)) {
            bh->b_end_io = nullptr;
            bh->b_private = nullptr;
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            // The folio's contents are already valid, so new buffers over it must not cause
            // another read.
            if (uptodate)
                set_buffer_uptodate(bh);
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

// The outcome of growing the device cache for a block.
enum class grow_result { ok, beyond_end, busy, failed };

// Makes sure the block's folio carries buffers of the wanted size. It does not return the buffer:
// __getblk_slow looks it up again afterwards, because the folio lock and reference are given up
// here.
static grow_result grow_dev_folio(block_device *bdev, u64 block, pgoff_t index, unsigned size, gfp_t gfp)
{
    address_space *mapping = bdev->bd_mapping;
    folio *f = __filemap_get_folio(mapping, index, PCF_LOCK | PCF_ACCESSED | PCF_CREATE, gfp);
    if (IS_ERR(f))
        return grow_result::failed;
    u64 end_block;
    grow_result res = grow_result::ok;
    buffer_head *bh = folio_buffers(f);
    if (bh && bh->b_size == size) {
        // The ring can be reused, but buffers once beyond the device's end may still be unmapped;
        // another pass maps them if the device has grown since.
        end_block = folio_init_buffers(f, bdev, size);
        goto unlock;
    }
    // Buffers of another size are dropped when nobody uses them; while one is busy the caller
    // tries again.
    if (bh && !try_to_free_buffers(f)) {
        res = grow_result::busy;
        goto out;
    }
    bh = folio_alloc_buffers(f, size, gfp | __GFP_ACCOUNT);
    if (!bh) {
        res = grow_result::failed;
        goto out;
    }
    {
        preempt_guard g; // atomic lookups never see a half-built ring
        link_and_attach(f, bh);
        end_block = folio_init_buffers(f, bdev, size);
    }
unlock:
    // The folio may straddle the end of the device, so its buffers are kept for the blocks that do
    // exist even when the requested one does not.
    if (block >= end_block)
        res = grow_result::beyond_end;
out:
    folio_unlock(f);
    folio_put(f);
    return res;
}

// Alternates between growing the cache and looking the block up, until the buffer is found or
// growing fails for good. The caller gets a reference, or null.
static buffer_head *__getblk_slow(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    bool blocking = gfpflags_allow_blocking(gfp);
    unsigned lbs = bdev_logical_block_size(bdev);
    // A block must cover whole logical blocks: 4096 on a 512-byte device leaves 0 and passes, 512
    // on a 4096-byte device leaves 512 and is refused.
    if (size % lbs) {
        WARN_ON_ONCE(true);
        pr_err("getblk(): block size %d not aligned to logical block size %d\n", int(size), int(lbs));
        return nullptr;
    }
    for (;;) {
        u64 pos;
        if (!block_pos(block, size, &pos) || pos > BH_MAX_POS) {
            pr_err("%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
                   (unsigned long long)block, bdev);
            return nullptr;
        }
        grow_result r = grow_dev_folio(bdev, block, pgoff_t(pos >> PAGE_SHIFT), size, gfp);
        if (r == grow_result::beyond_end || r == grow_result::failed)
            return nullptr;
        // Between the unlock in grow_dev_folio and this lookup the new buffers may have been freed
        // or replaced by another size, so a miss after success simply goes round again.
        buffer_head *bh = blocking ? __find_get_block_nonatomic(bdev, block, size) : __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        // A folio whose buffers of another size are still in use: a caller that may sleep
        // empties the lookup caches, then waits a tick at a time for the other users; one that
        // may not gives up rather than spin.
        if (r == grow_result::busy) {
            if (!blocking)
                return nullptr;
            // The lookup caches' own references count as users: dropped first.
            if (has_bh_in_lru(int(smp_processor_id()), nullptr))
                invalidate_bh_lrus();
            else
                schedule_timeout_uninterruptible(1);
        }
    }
}

// Returns a referenced buffer whose contents may not be up to date; the caller checks that and
// reads if needed. Null means an invalid size, a block out of range or a failed allocation.
buffer_head *bdev_getblk(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head *bh = gfpflags_allow_blocking(gfp) ? __find_get_block_nonatomic(bdev, block, size)
                                                   : __find_get_block(bdev, block, size);
    if (bh)
        return bh;
    return __getblk_slow(bdev, block, size, gfp);
}

// ---- References and locks ----------------------------------------------------------------------

void __brelse(buffer_head *bh)
{
    // A count of zero means one release too many. Warning instead of decrementing keeps the count
    // from going negative, which drop_buffers would take for a buffer in use.
    if (atomic_read(&bh->b_count)) {
        put_bh(bh);
        return;
    }
    WARN(1, "VFS: brelse: Trying to free free buffer\n");
}

// Drops the reference and also the pending write: the buffer leaves its associated list and its
// contents are no longer due for the disk. A write already submitted is not waited for.
void __bforget(buffer_head *bh)
{
    clear_buffer_dirty(bh);
    remove_assoc_queue(bh);
    __brelse(bh);
}

void __lock_buffer(buffer_head *bh)
{
    out_of_line_wait_on_bit_lock(&bh->b_state, int(bh_lock), bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head *bh)
{
    clear_bit_unlock(bh_lock, &bh->b_state);
    // wake_up_bit first checks whether anyone waits. The cleared bit must be visible before that
    // check, or a task about to sleep could miss its wake-up.
    smp_mb();
    wake_up_bit(&bh->b_state, int(bh_lock));
}

void __wait_on_buffer(buffer_head *bh)
{
    out_of_line_wait_on_bit(&bh->b_state, int(bh_lock), bit_wait_io, TASK_UNINTERRUPTIBLE);
}

// Returns 1 with the buffer up to date and not locked by this call, or 0 with the lock held, in
// which case the caller must read it or unlock it.
int bh_uptodate_or_lock(buffer_head *bh)
{
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        // Another task may have completed the read while this one waited for the lock, so the
        // state is tested again before a read is asked for.
        if (!buffer_uptodate(bh))
            return 0;
        unlock_buffer(bh);
    }
    return 1;
}

// ---- I/O ---------------------------------------------------------------------------------------

static void buffer_io_error(buffer_head *bh, const char *msg)
{
    // At most ten messages in five seconds from all callers together, so that a failing device
    // does not flood the log.
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (!buffer_quiet(bh) && __ratelimit(&rs))
        pr_err("Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_bdev,
               (unsigned long long)bh->b_blocknr, msg);
}

static void end_bio_bh_io_sync(bio *b)
{
    auto *bh = static_cast<buffer_head *>(b->private_data);
    if (bio_flagged(b, BIO_QUIET))
        set_buffer_quiet(bh);
    // The handler decides what completion means: it unlocks the buffer and, for the synchronous
    // kinds, also drops the submitter's reference.
    bh->b_end_io(bh, b->status == 0);
    bio_put(b);
}

// Turns one buffer into one bio. The caller must have locked and mapped the buffer and set
// b_end_io. The lock passes to the I/O and is released by that handler, not by the caller.
void submit_bh_wbc(blk_opf_t opf, buffer_head *bh, u8 write_hint)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));
    // A write after an earlier submission starts a fresh error state.
    if (test_set_buffer_req(bh) && op_is_write(opf))
        clear_buffer_write_io_error(bh);
    if (buffer_meta(bh))
        opf |= REQ_META;
    if (buffer_prio(bh))
        opf |= REQ_PRIO;
    bio *b = bio_alloc(bh->b_bdev, 1, opf, GFP_NOIO);
    b->write_hint = write_hint;
    // Sectors are 512 bytes: block 10 with b_size 4096 becomes 10 * 8, sector 80.
    b->iter.sector = bh->b_blocknr * (bh->b_size >> 9);
    bio_add_folio_nofail(b, bh->b_folio, bh->b_size, bh_offset(bh));
    b->end_io = end_bio_bh_io_sync;
    b->private_data = bh;
    // The last block of a device whose size is not a block multiple: never past its end.
    guard_bio_eod(b);
    submit_bio(b);
}

void submit_bh(blk_opf_t opf, buffer_head *bh) { submit_bh_wbc(opf, bh, 0); }

void end_buffer_read_sync(buffer_head *bh, int uptodate)
{
    // Gives back the reference taken by the submitter. The buffer is still locked here, so
    // drop_buffers goes on treating it as busy until the unlock.
    put_bh(bh);
    // A failed read-ahead is expected: no message.
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

void end_buffer_write_sync(buffer_head *bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        mark_buffer_write_io_error(bh);
        // Clearing the up-to-date state is also how a synchronous writer learns of the failure,
        // since __sync_dirty_buffer tests that bit after waiting.
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

// The caller passes in a locked buffer, and the completion unlocks it. Without wait the result is
// 0 whatever becomes of the read; the outcome then shows in the up-to-date bit once the buffer is
// unlocked.
int __bh_read(buffer_head *bh, blk_opf_t op_flags, bool wait)
{
    BUG_ON(!buffer_locked(bh));
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(REQ_OP_READ | op_flags, bh);
    if (wait) {
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            return -EIO;
    }
    return 0;
}

// Starts reads without waiting for them. With force_lock it sleeps for a busy buffer; without it
// such a buffer is skipped, which suits read-ahead, where a missing read does no harm.
void __bh_read_batch(int nr, buffer_head *bhs[], blk_opf_t op_flags, bool force_lock)
{
    for (int i = 0; i < nr; i++) {
        buffer_head *bh = bhs[i];
        if (buffer_uptodate(bh))
            continue;
        if (force_lock)
            lock_buffer(bh);
        else if (!trylock_buffer(bh))
            continue;
        // The first test was made without the lock, so a read that finished in between is noticed
        // here and not repeated.
        if (buffer_uptodate(bh)) {
            unlock_buffer(bh);
            continue;
        }
        bh->b_end_io = end_buffer_read_sync;
        get_bh(bh);
        submit_bh(REQ_OP_READ | op_flags, bh);
    }
}

void bh_readahead_batch(int nr, buffer_head *bhs[], blk_opf_t op_flags)
{
    __bh_read_batch(nr, bhs, op_flags | REQ_RAHEAD, false);
}

// Starts the write and returns without waiting for it. Taking the lock first waits for I/O already
// under way on the buffer, so newer contents are submitted after older ones.
void write_dirty_buffer(buffer_head *bh, blk_opf_t op_flags)
{
    lock_buffer(bh);
    // The bit is cleared before submission, so that a change made during the write sets it again
    // and is written later.
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(REQ_OP_WRITE | op_flags, bh);
}

// Writes the buffer if it is dirty and waits for the result. The caller must hold a reference. For
// a clean buffer it returns 0 without I/O, after waiting for the lock.
int __sync_dirty_buffer(buffer_head *bh, blk_opf_t op_flags)
{
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    // Its device went away (or it never had a block): the data cannot be written.
    if (!buffer_mapped(bh)) {
        unlock_buffer(bh);
        return -EIO;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    submit_bh(REQ_OP_WRITE | op_flags, bh);
    wait_on_buffer(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(buffer_head *bh) { return __sync_dirty_buffer(bh, REQ_SYNC); }

buffer_head *__bread_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    // __GFP_FS is masked out so that reclaim can't call back into a file system that is reading
    // its own metadata. Memory shortage is waited out and not reported as a read error.
    gfp |= (mapping_gfp_mask(bdev->bd_mapping) & ~__GFP_FS) | __GFP_NOFAIL;
    buffer_head *bh = bdev_getblk(bdev, block, size, gfp);
    // Null is still possible despite __GFP_NOFAIL, for a block past the device's end or an invalid
    // size.
    if (!bh || buffer_uptodate(bh))
        return bh;
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    // This reference is for the I/O and is dropped by end_buffer_read_sync. The one from
    // bdev_getblk goes to the caller, or is released below when the read fails.
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(REQ_OP_READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

void __breadahead(block_device *bdev, u64 block, unsigned size)
{
    // The allocation must not sleep; if it fails, the read-ahead is dropped without notice.
    buffer_head *bh = bdev_getblk(bdev, block, size, GFP_NOWAIT | __GFP_MOVABLE);
    if (!bh)
        return;
    bh_readahead(bh, REQ_RAHEAD);
    brelse(bh);
}

void write_boundary_block(block_device *bdev, u64 block, unsigned size)
{
    // Looks at the block after the given one, and writes it if it is cached and dirty. A lookup
    // and not bdev_getblk, since an uncached block has nothing to write.
    buffer_head *bh = __find_get_block_nonatomic(bdev, block + 1, size);
    if (bh) {
        if (buffer_dirty(bh))
            write_dirty_buffer(bh, 0);
        put_bh(bh);
    }
}

// ---- Dirtying and errors -----------------------------------------------------------------------

void mark_buffer_dirty(buffer_head *bh)
{
    // Writing a buffer that was never read or filled would put stale memory on the disk.
    WARN_ON_ONCE(!buffer_uptodate(bh));
    // The hot path: already dirty, no atomic operation and no accounting.
    if (buffer_dirty(bh)) {
        // Orders the caller's change to the data before the second test. If writeback cleared the
        // bit in the meantime, that test sees it and the buffer is dirtied again; otherwise the
        // coming write includes the change.
        smp_mb();
        if (buffer_dirty(bh))
            return;
    }
    // Of several tasks dirtying the buffer at once, the one that sets the bit goes on to the folio
    // and the inode.
    if (test_set_buffer_dirty(bh))
        return;
    folio *f = bh->b_folio;
    if (folio_test_set_dirty(f))
        return;
    address_space *mapping = folio_file_mapping(f);
    if (mapping) {
        __folio_mark_dirty(f, mapping, 0);
        __mark_inode_dirty(mapping->host, int(IST_DIRTY_PAGES));
    }
}

// Records the error in up to two places: the mapping that holds the folio, and the owner of the
// associated list the buffer is on. The second lets an fsync of a file report a lost write of its
// metadata held in the device's cache.
void mark_buffer_write_io_error(buffer_head *bh)
{
    set_buffer_write_io_error(bh);
    if (bh->b_folio && folio_file_mapping(bh->b_folio))
        mapping_set_error(folio_file_mapping(bh->b_folio), -EIO);
    rcu_read_lock();
    mmb_head *mmb = READ_ONCE(bh->b_assoc_map);
    if (mmb && mmb->owner)
        mapping_set_error(mmb->owner, -EIO);
    rcu_read_unlock();
}

// Must come before submission: end_buffer_async_write insists on the mark, and uses the marks of
// the other buffers to tell whether it is the last.
void mark_buffer_async_write(buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_write;
    set_buffer_async_write(bh);
}

// Drops dirty state from device-cache buffers for blocks that now belong to a file, so that an old
// copy is not written over the file's data later. The length must not be zero, since end - 1 is
// used.
void clean_bdev_aliases(block_device *bdev, u64 block, u64 len)
{
    address_space *mapping = bdev->bd_mapping;
    unsigned bits = mapping->host->i_blkbits;
    // The device's cache holds no buffer past its last block (a delayed block's placeholder
    // number lies there): nothing to look up.
    if (block >= u64(bdev_nr_bytes(bdev)) >> bits)
        return;
    u64 end = block + len;
    // With 1024-byte blocks and 4096-byte pages, block 10 and len 1 give bytes from 10240, so
    // index and last are both 2.
    pgoff_t index = pgoff_t((block << bits) >> PAGE_SHIFT);
    pgoff_t last = pgoff_t(((end - 1) << bits) >> PAGE_SHIFT);
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (filemap_get_folios(mapping, &index, last, &fbatch)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            if (!folio_buffers(f))
                continue;
            // The folio lock keeps the ring in place while its buffers are cleaned.
            folio_lock(f);
            buffer_head *head = folio_buffers(f);
            if (head) {
                buffer_head *bh = head;
                do {
                    if (buffer_mapped(bh) && bh->b_blocknr >= block && bh->b_blocknr < end) {
                        clear_buffer_dirty(bh);
                        // A write already submitted can't be recalled; waiting makes sure it does
                        // not reach the disk after the file's own.
                        wait_on_buffer(bh);
                        clear_buffer_req(bh);
                    }
                    bh = bh->b_this_page;
                } while (bh != head);
            }
            folio_unlock(f);
        }
        folio_batch_release(&fbatch);
        cond_resched();
        // The lookup moves index past the folios it returned. An index of 0 means that it wrapped
        // around after the last possible page.
        if (index > last || index == 0)
            break;
    }
}

// ---- Freeing a folio's buffers -----------------------------------------------------------------

static void __remove_assoc_queue(buffer_head *bh)
{
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    bh->b_assoc_map = nullptr;
}

// Detaches the ring when no buffer is busy: its head, or null.
static buffer_head *drop_buffers(folio *f)
{
    buffer_head *head = folio_buffers(f);
    buffer_head *bh = head;
    do {
        // The first pass only tests, and a single busy buffer ends the attempt before anything has
        // changed, so the ring is either detached whole or left intact.
        if (atomic_read(&bh->b_count) || buffer_dirty(bh) || buffer_locked(bh))
            return nullptr;
        bh = bh->b_this_page;
    } while (bh != head);
    do {
        if (bh->b_assoc_map)
            __remove_assoc_queue(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    folio_clear_private(f);
    f->p.private_ = 0;
    // Releases the folio reference that was taken when the ring was attached.
    folio_put(f);
    return head;
}

// Needs the folio lock. True means that the folio no longer has buffers; false means that one was
// in use, dirty or locked, or that the folio is under writeback.
bool try_to_free_buffers(folio *f)
{
    BUG_ON(!folio_test_locked(f));
    if (folio_test_writeback(f))
        return false;
    if (WARN_ON_ONCE(!folio_buffers(f)))
        return true;
    address_space *mapping = folio_file_mapping(f);
    buffer_head *head;
    if (!mapping) {
        head = drop_buffers(f);
    } else {
        // The mapping's private lock: atomic lookups never see half a ring.
        preempt_guard g;
        head = drop_buffers(f);
        // Clean buffers on a dirty folio: the file system wrote them itself.
        if (head && folio_test_dirty(f))
            __folio_cancel_dirty(f);
    }
    if (!head)
        return false;
    buffer_head *bh = head;
    do {
        // The heads still form a ring here, so the next pointer is read before its owner is freed.
        // The loop ends when it comes back to the address of the first head.
        buffer_head *next = bh->b_this_page;
        free_buffer_head(bh);
        bh = next;
    } while (bh != head);
    return true;
}

// ---- Associated-buffer lists -------------------------------------------------------------------

void mmb_init(mmb_head *mmb, address_space *owner)
{
    mmb->owner = owner;
    INIT_LIST_HEAD(&mmb->list);
}

bool mmb_has_buffers(mmb_head *mmb) { return !list_empty(&mmb->list); }

// Dirties the buffer and puts it on mmb's list for the next mmb_sync. A buffer that is on a list
// already, even another owner's, stays where it is.
void mmb_mark_buffer_dirty(buffer_head *bh, mmb_head *mmb)
{
    mark_buffer_dirty(bh);
    if (!READ_ONCE(bh->b_assoc_map)) {
        mmb_head *expected = nullptr;
        // The exchange lets one caller claim the buffer, so that two tasks dirtying it together do
        // not both link it.
        if (try_cmpxchg(&bh->b_assoc_map, &expected, mmb)) {
            preempt_guard g;
            list_move_tail(&bh->b_assoc_buffers, &mmb->list);
        }
    }
}

void remove_assoc_queue(buffer_head *bh)
{
    while (READ_ONCE(bh->b_assoc_map)) {
        rcu_read_lock();
        mmb_head *mmb = READ_ONCE(bh->b_assoc_map);
        if (mmb) {
            preempt_guard g;
            // The association may have changed between the read above and this point, so it is
            // compared again before unlinking. The outer loop repeats until the buffer belongs to
            // no list.
            if (bh->b_assoc_map == mmb)
                __remove_assoc_queue(bh);
        }
        rcu_read_unlock();
    }
}

// Works in two passes: the first moves the buffers to a private list and starts the writes, the
// second waits for each. Starting them together lets the device work on them at once. The result
// is 0, or -EIO if a buffer is not up to date afterwards.
int mmb_sync(mmb_head *mmb)
{
    LIST_HEAD(tmp);
    int err = 0;
    blk_plug plug;
    blk_start_plug(&plug);
    preempt_disable();
    while (!list_empty(&mmb->list)) {
        buffer_head *bh = list_first_entry(&mmb->list, &buffer_head::b_assoc_buffers);
        WARN_ON_ONCE(bh->b_assoc_map != mmb);
        list_del_init(&bh->b_assoc_buffers);
        bh->b_assoc_map = nullptr;
        // A clean, unlocked buffer has nothing left to write and just leaves the list. A locked
        // one may be under I/O started elsewhere, so it is kept for the waiting pass even if it is
        // clean.
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_buffers, &tmp);
            bh->b_assoc_map = mmb;
            if (buffer_dirty(bh)) {
                // write_dirty_buffer may sleep, so preemption is enabled around it; the reference
                // keeps the head from being freed in that time.
                get_bh(bh);
                preempt_enable();
                write_dirty_buffer(bh, REQ_SYNC);
                brelse(bh);
                preempt_disable();
            }
        }
    }
    preempt_enable();
    // Submits the requests held back by the plug, before the waiting pass depends on them.
    blk_finish_plug(&plug);
    preempt_disable();
    while (!list_empty(&tmp)) {
        // list_add put each buffer at the front, so the last entry is the one submitted first and
        // likely to finish first.
        buffer_head *bh = list_last_entry(&tmp, &buffer_head::b_assoc_buffers);
        get_bh(bh);
        list_del_init(&bh->b_assoc_buffers);
        // Off the private list it belongs to no list unless it goes back on mmb's: a buffer
        // dirtied again later through mmb_mark_buffer_dirty is then queued anew.
        bh->b_assoc_map = nullptr;
        // Dirtied again while it was being written: it returns to mmb's list for a later sync. Not
        // handling it here keeps this loop finite under constant changes.
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_buffers, &mmb->list);
            bh->b_assoc_map = mmb;
        }
        preempt_enable();
        wait_on_buffer(bh);
        // The error is remembered and the loop goes on, so the remaining writes are still waited
        // for.
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        preempt_disable();
    }
    preempt_enable();
    return err;
}

// Drops the associations without writing. The buffers stay dirty and can still be written through
// the device's own cache.
void mmb_invalidate(mmb_head *mmb)
{
    preempt_guard g;
    while (!list_empty(&mmb->list))
        __remove_assoc_queue(list_first_entry(&mmb->list, &buffer_head::b_assoc_buffers));
}

// Writes the file's data first, then the associated metadata buffers, then the inode. An error in
// the data ends it at once; later errors don't stop the remaining steps, and the first one is
// returned.
int mmb_fsync_noflush(struct file *file, mmb_head *mmb, loff_t start, loff_t end, int datasync)
{
    inode *inode = file->f_mapping->host;
    int err = file_write_and_wait_range(file, start, end);
    if (err)
        return err;
    int ret = mmb ? mmb_sync(mmb) : 0;
    u32 state = READ_ONCE(inode->i_state);
    // A datasync call skips the inode unless IST_DIRTY_DATASYNC marks a change that is needed to
    // reach the data.
    if ((state & IST_DIRTY_ALL) && (!datasync || (state & IST_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(inode, 1);
        if (!ret)
            ret = err;
    }
    // Also called when ret already holds an error, so that the file's position in the writeback
    // error record moves on.
    err = file_check_and_advance_wb_err(file);
    return ret ? ret : err;
}

// Adds a flush of the device's write cache, without which completed writes could still be lost
// with the power. A superblock without a device has nothing to flush.
int mmb_fsync(struct file *file, mmb_head *mmb, loff_t start, loff_t end, int datasync)
{
    int ret = mmb_fsync_noflush(file, mmb, start, end, datasync);
    if (ret)
        return ret;
    block_device *bdev = file->f_mapping->host->i_sb->s_bdev;
    if (!bdev)
        return 0;
    bio b;
    bio_init(&b, bdev, nullptr, 0, REQ_OP_WRITE | REQ_PREFLUSH);
    return submit_bio_wait(&b);
}

// ---- Buffer-based folio operations -------------------------------------------------------------

buffer_head *create_empty_buffers(folio *f, unsigned long blocksize, unsigned long b_state)
{
    // With __GFP_NOFAIL the chain is not expected to be null, and the loop below uses its head
    // without a test.
    gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT | __GFP_NOFAIL;
    buffer_head *head = folio_alloc_buffers(f, blocksize, gfp);
    buffer_head *bh = head;
    buffer_head *tail = nullptr;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    tail->b_this_page = head;
    {
        preempt_guard g;
        // The folio may have been read or dirtied before it had buffers. Its state is copied to
        // them, so that valid data is not read again and dirty data is not taken for clean.
        if (folio_test_uptodate(f) || folio_test_dirty(f)) {
            bh = head;
            do {
                if (folio_test_dirty(f))
                    set_buffer_dirty(bh);
                if (folio_test_uptodate(f))
                    set_buffer_uptodate(bh);
                bh = bh->b_this_page;
            } while (bh != head);
        }
        folio_get(f);
        f->p.private_ = reinterpret_cast<unsigned long>(head);
        folio_set_private(f);
    }
    return head;
}

// Needs the folio lock. The state bits apply only to buffers created here; an existing ring is
// returned as it is.
buffer_head *folio_create_buffers(folio *f, inode *inode, unsigned long b_state)
{
    BUG_ON(!folio_test_locked(f));
    buffer_head *bh = folio_buffers(f);
    if (!bh)
        bh = create_empty_buffers(f, 1ul << inode->i_blkbits, b_state);
    return bh;
}

static void mark_buffer_async_read(buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_read_io;
    set_buffer_async_read(bh);
}

// Finishes one of several reads into a folio. Whichever completion finds no other buffer still
// marked ends the read for the folio, which counts as up to date if the whole ring is.
void end_buffer_async_read_io(buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));
    folio *f = bh->b_folio;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        buffer_io_error(bh, ", async page read");
    }
    unsigned long flags;
    local_irq_save(flags);
    // The own mark is cleared before the ring is scanned; otherwise the scan would meet this very
    // buffer and the folio would never be ended.
    clear_buffer_async_read(bh);
    unlock_buffer(bh);
    bool folio_uptodate = true;
    buffer_head *tmp = bh;
    do {
        if (!buffer_uptodate(tmp))
            folio_uptodate = false;
        if (buffer_async_read(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            local_irq_restore(flags);
            return;
        }
        tmp = tmp->b_this_page;
    } while (tmp != bh);
    local_irq_restore(flags);
    folio_end_read(f, folio_uptodate);
}

// The write counterpart: the completion that finds no other marked buffer ends the folio's
// writeback. Failures go to the buffer and its mappings, since folio_end_writeback is given no
// status.
void end_buffer_async_write(buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));
    folio *f = bh->b_folio;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost async page write");
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unsigned long flags;
    local_irq_save(flags);
    clear_buffer_async_write(bh);
    unlock_buffer(bh);
    for (buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
        if (buffer_async_write(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            local_irq_restore(flags);
            return;
        }
    }
    local_irq_restore(flags);
    folio_end_writeback(f);
}

// The caller passes a locked folio, and folio_end_read finishes with it, either here or in the
// last completion. The result is 0 even after a mapping error; a failure shows in the folio not
// being up to date.
int block_read_full_folio(folio *f, get_block_t get_block)
{
    inode *inode = folio_file_mapping(f)->host;
    loff_t limit = i_size_read(inode);
    buffer_head *head = folio_create_buffers(f, inode, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = size_bits(blocksize);
    u64 iblock = u64(folio_pos(f)) >> bbits;
    // Rounded up, so that a partial last block still counts: a size of 5000 with 1024-byte blocks
    // gives 5, and blocks 0 to 4 are looked up.
    u64 lblock = (u64(limit) + blocksize - 1) >> bbits;
    buffer_head *bh = head, *prev = nullptr;
    bool fully_mapped = true, page_error = false;
    do {
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(inode, iblock, bh, 0);
                if (err)
                    page_error = true;
            }
            if (!buffer_mapped(bh)) {
                // A hole, beyond the end of the file, or a failed mapping: zeroes.
                zero_folio_range(f, bh_offset(bh), bh_offset(bh) + blocksize);
                flush_dcache_page(&f->p);
                // After a failed mapping the bytes are zeroed as well, but the buffer is not
                // marked up to date, so a later read tries again.
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            // get_block may have filled the buffer itself, in which case no read is needed.
            if (buffer_uptodate(bh))
                continue;
        }
        lock_buffer(bh);
        if (buffer_uptodate(bh)) {
            unlock_buffer(bh);
            continue;
        }
        mark_buffer_async_read(bh);
        // One step behind: the last submission is the one whose completion can end the folio.
        if (prev)
            submit_bh(REQ_OP_READ, prev);
        prev = bh;
    } while (iblock++, (bh = bh->b_this_page) != head);
    if (fully_mapped)
        folio_set_mappedtodisk(f);
    // A mapping error is not passed on here: the buffer it left unmapped is not up to date, and
    // end_buffer_async_read_io finds it when it scans the ring.
    if (prev)
        submit_bh(REQ_OP_READ, prev);
    else
        folio_end_read(f, !page_error);
    return 0;
}

// Starts the folio's writeback, submits its buffers marked for asynchronous write (taking the
// next one before each submission: the last completion ends the writeback) and unlocks it; with
// nothing submitted the writeback ends at once.
static void submit_folio_writes(inode *inode, folio *f, buffer_head *head, blk_opf_t write_flags, bool clear_dirty)
{
    BUG_ON(folio_test_writeback(f));
    folio_start_writeback(f);
    int nr_underway = 0;
    buffer_head *bh = head;
    do {
        buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            // Needed on the error path, which marks buffers that are still dirty; the normal path
            // cleared the bit while choosing them.
            if (clear_dirty)
                clear_buffer_dirty(bh);
            submit_bh_wbc(REQ_OP_WRITE | write_flags, bh, inode->i_write_hint);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    folio_unlock(f);
    if (nr_underway == 0)
        folio_end_writeback(f);
}

// Works in three passes: map the dirty buffers that have no block yet, lock and mark those to be
// written, then submit them. The caller passes a locked folio, which is unlocked on return, also
// after an error.
int __block_write_full_folio(inode *inode, folio *f, get_block_t get_block, writeback_control *wbc)
{
    blk_opf_t write_flags = 0;
    if (wbc->integrity)
        write_flags = REQ_SYNC;
    else if (wbc->flags & (WBC_PERIODIC | WBC_BACKGROUND))
        write_flags = REQ_BACKGROUND;
    // A folio without buffers that reaches writeback holds valid, changed data throughout, so new
    // buffers start out dirty and up to date.
    buffer_head *head = folio_create_buffers(f, inode, (1ul << bh_dirty) | (1ul << bh_uptodate));
    buffer_head *bh = head;
    unsigned blocksize = bh->b_size;
    unsigned bbits = size_bits(blocksize);
    s64 block = s64(u64(folio_pos(f)) >> bbits);
    // Signed, so that an empty file works: (0 - 1) >> bits is -1, and block 0 is already beyond
    // it. A size of 5000 with 1024-byte blocks gives 4.
    s64 last_block = (s64(i_size_read(inode)) - 1) >> bbits;
    int err = 0;
    do {
        if (block > last_block) {
            // Beyond the end of the file (a truncate under way): nothing to write.
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(inode, u64(block), bh, 1);
            if (err)
                goto recover;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                // The block was just allocated to the file, so an old dirty copy in the device's
                // cache must be dropped before the file's data goes out.
                clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
            }
        }
        bh = bh->b_this_page;
        block++;
    } while (bh != head);
    // Every buffer is locked and marked before the first is submitted, so that no completion
    // can end the folio's writeback early.
    do {
        if (!buffer_mapped(bh))
            continue;
        if (wbc->integrity) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            // Busy: the flusher never waits; the folio is written on a later pass.
            folio_redirty_for_writepage(wbc, f);
            continue;
        }
        // The dirty state is settled under the buffer lock; a clean buffer needs no write and is
        // unlocked at once.
        if (test_clear_buffer_dirty(bh))
            mark_buffer_async_write(bh);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_this_page) != head);
    submit_folio_writes(inode, f, head, write_flags, false);
    return 0;

recover:
    // The mapping failed: the buffers that have a disk location are still written, the rest
    // lose their dirty state, and the error goes to the mapping.
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            mark_buffer_async_write(bh);
        } else {
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_this_page) != head);
    mapping_set_error(folio_file_mapping(f), err);
    submit_folio_writes(inode, f, head, write_flags, true);
    return err;
}

// Handles the folio that contains the end of the file. The folio arrives locked and is unlocked on
// each path.
int block_write_full_folio(folio *f, writeback_control *wbc, get_block_t get_block)
{
    inode *inode = folio_file_mapping(f)->host;
    loff_t i_size = i_size_read(inode);
    loff_t pos = folio_pos(f);
    size_t size = folio_bytes(f);
    if (pos + loff_t(size) <= i_size)
        return __block_write_full_folio(inode, f, get_block, wbc);
    if (pos >= i_size) {
        // Wholly beyond the end of the file (truncated meanwhile): nothing to write.
        folio_unlock(f);
        return 0;
    }
    // The bytes past the end of the file may be mapped by a process: they must reach the disk
    // as zeroes.
    folio_zero_segments(f, size_t(i_size - pos), size, 0, 0);
    return __block_write_full_folio(inode, f, get_block, wbc);
}

// Used after a failed or short write. Blocks just allocated still hold whatever was on the disk
// before, so the part of them within [from, to) is zeroed and dirtied, and the old contents never
// become visible in the file.
void folio_zero_new_buffers(folio *f, size_t from, size_t to)
{
    BUG_ON(!folio_test_locked(f));
    buffer_head *head = folio_buffers(f);
    if (!head)
        return;
    buffer_head *bh = head;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            // In a folio that is up to date the memory is already valid, so it is kept and just
            // marked for writing.
            if (!folio_test_uptodate(f)) {
                size_t start = block_start > from ? block_start : from;
                size_t end = block_end < to ? block_end : to;
                folio_zero_segments(f, start, end, 0, 0);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}

// Maps a buffer from an extent instead of a get_block callback: holes and delayed extents
// are new when their data is not there yet, unwritten extents new and mapped, mapped extents
// give the device block.
static int iomap_to_bh(inode *inode, u64 block, buffer_head *bh, const iomap *m)
{
    loff_t offset = loff_t(block << inode->i_blkbits);
    bh->b_bdev = m->bdev;
    // The extent ends before this block, so it says nothing about where the block is.
    if (offset >= m->offset + loff_t(m->length))
        return -EIO;
    switch (m->type) {
    case IOMAP_HOLE:
        if (!buffer_uptodate(bh) || offset >= i_size_read(inode))
            set_buffer_new(bh);
        return 0;
    case IOMAP_DELALLOC:
        if (!buffer_uptodate(bh) || offset >= i_size_read(inode))
            set_buffer_new(bh);
        set_buffer_uptodate(bh);
        set_buffer_mapped(bh);
        set_buffer_delay(bh);
        return 0;
    case IOMAP_UNWRITTEN:
        // The disk holds no valid data for an unwritten extent; marking the buffer new makes the
        // write path zero the parts that the caller does not fill.
        set_buffer_new(bh);
        set_buffer_unwritten(bh);
        fallthrough;
    case IOMAP_MAPPED:
        if ((m->flags & IOMAP_F_NEW) || offset >= i_size_read(inode)) {
            // The size of a block device never moves: a block past it means a truncate raced.
            if (S_ISBLK(inode->i_mode))
                return -EIO;
            set_buffer_new(bh);
        }
        // With addr 1048576, an extent starting at 8192, a block at file offset 12288 and
        // 4096-byte blocks, this is (1048576 + 4096) >> 12 = 257.
        bh->b_blocknr = (m->addr + u64(offset - m->offset)) >> inode->i_blkbits;
        set_buffer_mapped(bh);
        return 0;
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

int __block_write_begin(folio *f, loff_t pos, unsigned len, get_block_t get_block)
{
    return __block_write_begin_int(f, pos, len, get_block, nullptr);
}

// Prepares the blocks under [pos, pos + len) of a locked folio for a copy: maps them, zeroes the
// uncovered edges of new blocks and reads partly covered old ones. Either get_block or the extent
// m supplies the mapping, and m is used when get_block is null.
int __block_write_begin_int(folio *f, loff_t pos, unsigned len, get_block_t get_block, const iomap *m)
{
    size_t from = size_t(pos) & (folio_bytes(f) - 1);
    size_t to = from + len;
    inode *inode = folio_file_mapping(f)->host;
    BUG_ON(!folio_test_locked(f));
    BUG_ON(to > folio_bytes(f));
    buffer_head *head = folio_create_buffers(f, inode, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = size_bits(blocksize);
    u64 block = u64(folio_pos(f)) >> bbits;
    buffer_head *wait[2], **wait_bh = wait;
    int err = 0;
    buffer_head *bh;
    size_t block_start, block_end;
    // The ring has no natural end, so the first step is recognised by block_start being 0; back at
    // the head it is no longer 0 and the loop stops.
    for (bh = head, block_start = 0; bh != head || !block_start;
         block++, block_start = block_end, bh = bh->b_this_page) {
        block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (folio_test_uptodate(f) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        // A mark left from an earlier operation is removed, so that on an error
        // folio_zero_new_buffers does not zero a block that already holds data.
        clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block ? get_block(inode, block, bh, 1) : iomap_to_bh(inode, block, bh, m);
            if (err)
                break;
            if (buffer_new(bh)) {
                clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
                if (folio_test_uptodate(f)) {
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                    continue;
                }
                // A write of [1500, 2500) with 1024-byte blocks zeroes [1024, 1500) in the second
                // block and [2500, 3072) in the third. The clamping makes the other segment of
                // each empty. A block that is covered fully needs no zeroing.
                if (block_end > to || block_start < from)
                    folio_zero_segments(f, to < block_end ? to : block_end, block_end, block_start,
                                        from > block_start ? from : block_start);
                continue;
            }
        }
        if (folio_test_uptodate(f)) {
            if (!buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        // Only the first and the last block of the range can be partly written: at most two
        // reads are pending.
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            bh_read_nowait(bh, 0);
            *wait_bh++ = bh;
        }
    }
    // Reads already started are waited for even after a mapping error, since they still write into
    // the folio.
    while (wait_bh > wait) {
        wait_on_buffer(*--wait_bh);
        if (!buffer_uptodate(*wait_bh))
            err = -EIO;
    }
    // Some blocks may have been allocated before the error; they must not be left with old disk
    // contents.
    if (err)
        folio_zero_new_buffers(f, from, to);
    return err;
}

// On success the folio is returned locked and referenced, for the write-end step to release. On an
// error it is released here and the caller gets null.
int block_write_begin(address_space *mapping, loff_t pos, unsigned len, folio **foliop, get_block_t get_block)
{
    pgoff_t index = pgoff_t(pos >> PAGE_SHIFT);
    folio *f = __filemap_get_folio(mapping, index, PCF_WRITE_BEGIN, mapping_gfp_mask(mapping));
    if (IS_ERR(f)) {
        *foliop = nullptr;
        return int(PTR_ERR(f));
    }
    int status = __block_write_begin(f, pos, len, get_block);
    if (status) {
        folio_unlock(f);
        folio_put(f);
        f = nullptr;
    }
    *foliop = f;
    return status;
}

// Marks the blocks touched by [from, to) valid and dirty. It relies on __block_write_begin having
// read or zeroed the rest of those blocks, because a partly written block is marked as a whole.
void block_commit_write(folio *f, size_t from, size_t to)
{
    buffer_head *head = folio_buffers(f);
    if (!head)
        return;
    bool partial = false;
    size_t block_start = 0;
    buffer_head *bh = head;
    do {
        size_t block_end = block_start + bh->b_size;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        // The data is in place, so the block no longer counts as fresh; a mark left on would let a
        // later error zero it.
        clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    // Every buffer up to date: so is the folio, and a later read needs no I/O.
    if (!partial)
        folio_set_uptodate(f);
}

// Returns how many bytes count as written. If 300 of 1000 bytes were copied into a folio that is
// not up to date, the result is 0 and the new blocks in the range are zeroed; in one that is up to
// date the 300 bytes are kept.
size_t block_write_end(loff_t pos, size_t len, size_t copied, folio *f)
{
    size_t start = size_t(pos - folio_pos(f));
    if (copied < len) {
        // A partial copy into blocks that are not up to date cannot be kept: the caller
        // retries the whole range.
        if (!folio_test_uptodate(f))
            copied = 0;
        folio_zero_new_buffers(f, start + copied, start + len);
    }
    flush_dcache_page(&f->p);
    block_commit_write(f, start, start + copied);
    return copied;
}

// Completes a write begun with a locked, referenced folio, and releases both the lock and the
// reference. The size only grows here, by the bytes that were accepted.
int generic_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, folio *f,
                      void *)
{
    inode *inode = mapping->host;
    loff_t old_size = inode->i_size;
    bool size_changed = false;
    copied = unsigned(block_write_end(pos, len, copied, f));
    // The size moves while the folio is still locked, so that writeback never zeroes the new
    // bytes as past the end of the file.
    if (pos + copied > inode->i_size) {
        i_size_write(inode, pos + copied);
        size_changed = true;
    }
    folio_unlock(f);
    folio_put(f);
    // The write began beyond the old end, so the file now has a gap before pos, and the page that
    // held the old end needs its mappings dealt with.
    if (old_size < pos)
        pagecache_isize_extended(inode, old_size, pos);
    if (size_changed)
        __mark_inode_dirty(inode, int(IST_DIRTY));
    return int(copied);
}

// Zeroes len bytes from curpos through the mapping's own write_begin and write_end: 0 or the
// error.
static int cont_zero_range(const kiocb *iocb, address_space *mapping, loff_t curpos, unsigned len)
{
    const address_space_ops *aops = mapping->aops;
    folio *f;
    void *fsdata = nullptr;
    int err = aops->write_begin(iocb, mapping, curpos, len, &f, &fsdata);
    if (err)
        return err;
    size_t off = size_t(curpos - folio_pos(f));
    folio_zero_segments(f, off, off + len, 0, 0);
    err = aops->write_end(iocb, mapping, curpos, len, len, f, fsdata);
    if (err < 0)
        return err;
    // The range was zeroed in full, so a write_end that accepts fewer bytes would leave part of
    // the gap unfilled.
    BUG_ON(unsigned(err) != len);
    return 0;
}

// Zero-fills [*bytes, pos) page by page, raising *bytes to a block boundary before each piece
// (the file system's get_block advances it further as it allocates).
static int cont_expand_zero(const kiocb *iocb, address_space *mapping, loff_t pos, loff_t *bytes)
{
    unsigned blocksize = 1u << mapping->host->i_blkbits;
    pgoff_t index = pgoff_t(pos >> PAGE_SHIFT);
    unsigned offset = unsigned(pos & (PAGE_SIZE - 1));
    // Rounds up and leaves an aligned value alone: 5000 with 1024-byte blocks becomes 5119 + 1 =
    // 5120, while 5120 stays.
    auto raise = [&] {
        if (*bytes & (blocksize - 1))
            *bytes = (*bytes | (blocksize - 1)) + 1;
    };
    // With *bytes 5000, pos 13000, 4096-byte pages and 1024-byte blocks, the first piece is 3192
    // bytes from 5000 up to 8192. Once *bytes has moved to 8192, a whole page follows, and the
    // code after the loop zeroes the last 712 bytes.
    while (index > pgoff_t(*bytes >> PAGE_SHIFT)) {
        loff_t curpos = *bytes;
        unsigned zerofrom = unsigned(curpos & (PAGE_SIZE - 1));
        raise();
        int err = cont_zero_range(iocb, mapping, curpos, unsigned(PAGE_SIZE) - zerofrom);
        if (err)
            return err;
        balance_dirty_pages_ratelimited(mapping);
        // The gap can be very long, so a killed task must be able to leave between pages.
        if (fatal_signal_pending(current))
            return -EINTR;
    }
    if (index == pgoff_t(*bytes >> PAGE_SHIFT)) {
        loff_t curpos = *bytes;
        unsigned zerofrom = unsigned(curpos & (PAGE_SIZE - 1));
        // The position is not beyond what has been filled already. A nested cont_write_begin for a
        // piece started above also ends here, since *bytes was raised before the call.
        if (offset <= zerofrom)
            return 0;
        raise();
        return cont_zero_range(iocb, mapping, curpos, offset - zerofrom);
    }
    return 0;
}

int cont_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                     void **, get_block_t get_block, loff_t *bytes)
{
    inode *inode = mapping->host;
    unsigned blocksize = 1u << inode->i_blkbits;
    int err = cont_expand_zero(iocb, mapping, pos, bytes);
    if (err)
        return err;
    // The write passes the filled end inside a block, and that block will be handled as a whole,
    // so the end is moved to the block's boundary.
    if (pos + len > *bytes && (*bytes & (blocksize - 1))) {
        *bytes |= blocksize - 1;
        (*bytes)++;
    }
    return block_write_begin(mapping, pos, len, foliop, get_block);
}

// Extends a file through an empty write at the new size: write_begin fills the gap as the file
// system requires, and a write_end such as generic_write_end then moves the size to that position.
int generic_cont_expand_simple(inode *inode, loff_t size)
{
    address_space *mapping = inode->i_mapping;
    int err = inode_newsize_ok(inode, size);
    if (err)
        return err;
    folio *f;
    void *fsdata = nullptr;
    err = mapping->aops->write_begin(nullptr, mapping, size, 0, &f, &fsdata);
    if (err)
        return err;
    err = mapping->aops->write_end(nullptr, mapping, size, 0, 0, f, fsdata);
    // Nothing was offered, so a positive count of written bytes would make no sense.
    BUG_ON(err > 0);
    return err < 0 ? err : 0;
}

// Finds the buffer that contains a byte offset, and its block number in the file. Offset 2500 with
// 1024-byte blocks takes two steps, giving the third buffer and the folio's first block plus 2.
// Missing buffers are created, so the caller should hold the folio lock.
buffer_head *folio_buffer_at(folio *f, size_t offset, unsigned blocksize, u64 *iblock)
{
    buffer_head *bh = folio_buffers(f);
    if (!bh)
        bh = create_empty_buffers(f, blocksize, 0);
    u64 block = u64(folio_pos(f)) >> __builtin_ctz(blocksize);
    for (size_t pos = blocksize; pos <= offset; pos += blocksize) {
        bh = bh->b_this_page;
        block++;
    }
    *iblock = block;
    return bh;
}

// Zeroes from the new end of the file to the end of its block, so that old bytes do not reappear
// if the file grows again. For 5000 and 1024-byte blocks, length is first 904 and then 120, and
// bytes 904 to 1024 of the second page are cleared.
int block_truncate_page(address_space *mapping, loff_t from, get_block_t get_block)
{
    inode *inode = mapping->host;
    unsigned blocksize = 1u << inode->i_blkbits;
    unsigned length = unsigned(from & (blocksize - 1));
    if (!length)
        return 0;
    length = blocksize - length;
    folio *f = __filemap_get_folio(mapping, pgoff_t(from >> PAGE_SHIFT), PCF_LOCK | PCF_CREATE,
                                   mapping_gfp_mask(mapping));
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    int err = 0;
    size_t offset = size_t(from - folio_pos(f));
    u64 iblock;
    buffer_head *bh = folio_buffer_at(f, offset, blocksize, &iblock);
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(inode, iblock, bh, 0);
        // A hole stays a hole: nothing to zero.
        if (err || !buffer_mapped(bh))
            goto unlock;
    }
    if (folio_test_uptodate(f))
        set_buffer_uptodate(bh);
    // Just the tail is cleared, so the bytes before it must be read from the disk first. A delayed
    // or unwritten block has nothing there to read.
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        err = bh_read(bh, 0);
        if (err < 0)
            goto unlock;
        err = 0;
    }
    folio_zero_segments(f, offset, offset + length, 0, 0);
    mark_buffer_dirty(bh);
unlock:
    folio_unlock(f);
    folio_put(f);
    return err;
}

// Prepares a folio for the first write through a mapping, allocating its blocks now so that lack
// of space shows as a fault and not at writeback. On success it returns with the folio still
// locked.
int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_t get_block)
{
    folio *f = page_folio(vmf->page);
    inode *inode = vma->file->f_mapping->host;
    folio_lock(f);
    loff_t size = i_size_read(inode);
    if (folio_file_mapping(f) != inode->i_mapping || folio_pos(f) >= size) {
        // Truncated away under the fault.
        folio_unlock(f);
        return -EFAULT;
    }
    // Blocks wholly past the end of the file are not allocated: for a size of 5000 the folio at
    // 4096 is prepared up to byte 904.
    size_t end = folio_bytes(f);
    if (folio_pos(f) + loff_t(end) > size)
        end = size_t(size - folio_pos(f));
    int ret = __block_write_begin(f, 0, unsigned(end), get_block);
    if (ret) {
        folio_unlock(f);
        return ret;
    }
    block_commit_write(f, 0, end);
    folio_mark_dirty(f);
    // Waits until writeback no longer needs the contents to stay unchanged, before the process may
    // modify them.
    folio_wait_stable(f);
    return 0;
}

// The buffers are dirtied before the folio. In the other order try_to_free_buffers could find
// clean buffers on a dirty folio, cancel the dirty state and lose the data. True means that this
// call made the folio dirty.
bool block_dirty_folio(address_space *mapping, folio *f)
{
    bool newly_dirty;
    {
        // The mapping's private lock: the ring is complete while it is dirtied.
        preempt_guard g;
        buffer_head *head = folio_buffers(f);
        if (head) {
            buffer_head *bh = head;
            do {
                set_buffer_dirty(bh);
                bh = bh->b_this_page;
            } while (bh != head);
        }
        newly_dirty = !folio_test_set_dirty(f);
    }
    if (newly_dirty) {
        __folio_mark_dirty(f, mapping, 1);
        __mark_inode_dirty(mapping->host, int(IST_DIRTY_PAGES));
    }
    return newly_dirty;
}

static void discard_buffer(buffer_head *bh)
{
    // Waits for I/O under way on the buffer, so that the disk block is no longer being accessed
    // when the caller goes on to free it.
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_bdev = nullptr;
    constexpr unsigned long mask = (1ul << bh_mapped) | (1ul << bh_req) | (1ul << bh_new) | (1ul << bh_delay) |
                                   (1ul << bh_unwritten);
    unsigned long old = READ_ONCE(bh->b_state);
    // Other state bits can change at the same time, so the mask is applied with an exchange that
    // is retried; on failure old holds the current value.
    while (!try_cmpxchg(&bh->b_state, &old, old & ~mask))
        ;
    unlock_buffer(bh);
}

// Discards the buffers that lie wholly within the range and leaves partly covered ones mapped.
// With 1024-byte blocks, offset 1500 and length 2596, the buffers at 2048 and 3072 go and the one
// at 1024 stays.
void block_invalidate_folio(folio *f, size_t offset, size_t length)
{
    BUG_ON(!folio_test_locked(f));
    size_t stop = offset + length;
    // The second test catches an offset and length whose sum wrapped around.
    BUG_ON(stop > folio_bytes(f) || stop < length);
    buffer_head *head = folio_buffers(f);
    if (head) {
        buffer_head *bh = head;
        size_t curr_off = 0;
        do {
            size_t next_off = curr_off + bh->b_size;
            buffer_head *next = bh->b_this_page;
            if (next_off > stop)
                goto out;
            if (offset <= curr_off)
                discard_buffer(bh);
            curr_off = next_off;
            bh = next;
        } while (bh != head);
        // The whole folio is invalidated: its buffers go too.
        if (length == folio_bytes(f))
            filemap_release_folio(f, 0);
    }
out:
    folio_clear_mappedtodisk(f);
}

// Tells whether a read can be served from a folio that is not up to date as a whole. With
// 1024-byte blocks, 1000 bytes at 1500 need the second and third buffers to be valid.
bool block_is_partially_uptodate(folio *f, size_t from, size_t count)
{
    buffer_head *head = folio_buffers(f);
    if (!head)
        return false;
    size_t fsize = folio_bytes(f);
    if (from >= fsize)
        return false;
    unsigned blocksize = head->b_size;
    // The count is cut off at the folio's end by comparing it with the space left, so that the sum
    // can't overflow.
    size_t to = from + (count < fsize - from ? count : fsize - from);
    // A range over the first and the last block is a whole-folio read.
    if (from < blocksize && to > fsize - blocksize)
        return false;
    buffer_head *bh = head;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh))
                return false;
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return true;
}

// Reports buffer state that the folio's own flags may not show: a locked buffer counts as under
// writeback, since its lock is held during I/O. A folio without buffers reports false for both.
void buffer_check_dirty_writeback(folio *f, bool *dirty, bool *writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!folio_test_locked(f));
    buffer_head *head = folio_buffers(f);
    if (!head)
        return;
    if (folio_test_writeback(f))
        *writeback = true;
    buffer_head *bh = head;
    do {
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
        bh = bh->b_this_page;
    } while (bh != head);
}

u64 generic_block_bmap(address_space *mapping, u64 block, get_block_t get_block)
{
    inode *inode = mapping->host;
    // A temporary head on the stack receives the mapping. It starts zeroed and the result of
    // get_block is not examined, so a block that get_block leaves unmapped and unnumbered is
    // reported as 0.
    buffer_head tmp = {};
    tmp.b_size = 1u << inode->i_blkbits;
    INIT_LIST_HEAD(&tmp.b_assoc_buffers);
    get_block(inode, block, &tmp, 0);
    return tmp.b_blocknr;
}

} // namespace vorel
