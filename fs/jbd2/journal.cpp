// The journal object: the shared caches, creation from a journal device or a journal file, the
// superblock checks, load, superblock writes, features and limits, /proc/fs/jbd2/<name>/info,
// journal heads, the commit thread and commit requests, fast-commit blocks, aborting and the
// recorded error, and teardown.
#include <vorel/jbd2.h>

#include <vorel/bio.h>
#include <vorel/blk_plug.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kdev_t.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

// The page order of an allocation of size bytes.
unsigned jbd2_page_order(size_t size)
{
    // The order doubles from one page until size fits, so anything up to PAGE_SIZE gives 0; with
    // 4096-byte pages, 8192 gives 1 and 12288 gives 2. jbd2_alloc and jbd2_free both derive the
    // order here, so they agree as long as they get the same size.
    unsigned order = 0;
    while ((size_t(PAGE_SIZE) << order) < size)
        order++;
    return order;
}

kmem_cache *jbd2_journal_head_cache;
kmem_cache *jbd2_handle_cache;
// Stays null if the directory could not be made at boot; jbd2_stats_proc_init then gives journals
// no statistics entry and they work without one.
proc_dir_entry *proc_jbd2_stats;

// Slot i holds buffers of 1024 << i bytes, so eight slots reach from 1 KiB to 128 KiB. The names
// below must stay in that order, because one index picks both.
constexpr int JBD2_MAX_SLABS = 8;
kmem_cache *jbd2_slab[JBD2_MAX_SLABS];
const char *const jbd2_slab_names[JBD2_MAX_SLABS] = {"jbd2_1k", "jbd2_2k", "jbd2_4k", "jbd2_8k",
                                                     "jbd2_16k", "jbd2_32k", "jbd2_64k", "jbd2_128k"};
// Serialises creation of the slabs, so two journals with the same block size that load together
// end up sharing one cache.
DEFINE_MUTEX(jbd2_slab_create_mutex);

// The size class of a frozen-copy buffer: order of size − 10, at least 0.
int jbd2_slab_index(size_t size)
{
    // For example, 1024 gives order 10 and index 0, 4096 gives order 12 and index 2, and 512 gives
    // order 9, which the clamp turns from -1 into 0. A size of 262144 gives 8, one past the table,
    // which jbd2_journal_create_slab refuses.
    int order = 0;
    while ((size_t(1) << order) < size)
        order++;
    int i = order - 10;
    return i < 0 ? 0 : i;
}

// Makes the shared cache for one block size, or finds that it exists. It must succeed before
// jbd2_alloc is asked for a buffer smaller than a page, since jbd2_alloc uses the slot without
// testing it.
int jbd2_journal_create_slab(size_t size)
{
    int i = jbd2_slab_index(size);
    // Page-sized buffers come straight from the page allocator in jbd2_alloc, so they need no
    // cache.
    if (size == PAGE_SIZE)
        return 0;
    if (i >= JBD2_MAX_SLABS)
        return -EINVAL;
    mutex_lock(&jbd2_slab_create_mutex);
    // An earlier journal already made this cache. Caches are shared by size and stay until
    // jbd2_journal_destroy_slabs, so unmounting one journal does not take them from another.
    if (jbd2_slab[i]) {
        mutex_unlock(&jbd2_slab_create_mutex);
        return 0;
    }
    size_t slab_size = size_t(1) << (i + 10);
    // The alignment equals the object size, so a buffer starts on a multiple of its own size and,
    // being smaller than a page when it is used, does not straddle two pages.
    jbd2_slab[i] = kmem_cache_create(jbd2_slab_names[i], unsigned(slab_size), unsigned(slab_size), 0, nullptr);
    mutex_unlock(&jbd2_slab_create_mutex);
    if (!jbd2_slab[i]) {
        printk(KERN_EMERG "JBD2: no memory for jbd2_slab cache\n");
        return -ENOMEM;
    }
    return 0;
}

// Clearing each slot lets jbd2_journal_create_slab build the cache again later; kmem_cache_destroy
// ignores the slots that are null.
void jbd2_journal_destroy_slabs()
{
    for (int i = 0; i < JBD2_MAX_SLABS; i++) {
        kmem_cache_destroy(jbd2_slab[i]);
        jbd2_slab[i] = nullptr;
    }
}

} // namespace

void *jbd2_alloc(size_t size, gfp_t flags)
{
    // The size must be a power of two: 4096 & 4095 is 0, whereas 3000 & 2999 is not and stops the
    // kernel. The slab index and the page order both round up, so an odd size would silently
    // occupy a larger buffer.
    BUG_ON(size & (size - 1));
    if (size < PAGE_SIZE)
        return kmem_cache_alloc(jbd2_slab[jbd2_slab_index(size)], flags);
    return reinterpret_cast<void *>(__get_free_pages(flags, jbd2_page_order(size)));
}

// The size must be the one given to jbd2_alloc. It alone decides whether the memory goes back to a
// slab or to the page allocator, and to which order; nothing is recorded in the buffer itself.
void jbd2_free(void *ptr, size_t size)
{
    BUG_ON(size & (size - 1));
    if (size < PAGE_SIZE)
        kmem_cache_free(jbd2_slab[jbd2_slab_index(size)], ptr);
    else
        free_pages(reinterpret_cast<unsigned long>(ptr), jbd2_page_order(size));
}

void jbd2_free_handle(handle_t *handle) { kmem_cache_free(jbd2_handle_cache, handle); }

// The handle comes back zeroed, so a caller needs to set just the fields that differ from zero;
// null means the allocation failed.
handle_t *jbd2_alloc_handle(gfp_t gfp) { return static_cast<handle_t *>(kmem_cache_zalloc(jbd2_handle_cache, gfp)); }

// ---- Checksums ----------------------------------------------------------------------------------

u32 jbd2_chksum(u32 crc, const void *address, unsigned length)
{
    // The crc argument chains calls: pass 0xFFFFFFFF to start, or an earlier result to continue
    // over more data. No final inversion is applied here, so results can be fed back in directly.
    return crc32c(crc, static_cast<const u8 *>(address), length);
}

// The checksum field lies inside the range it covers, so the sum is taken with that field as zero.
// Working on a copy leaves the live superblock buffer untouched, which lets the verify path run
// without changing it.
u32 jbd2_superblock_csum(const journal_superblock_t *sb)
{
    journal_superblock_t copy;
    memcpy(&copy, sb, sizeof copy);
    copy.s_checksum = cpu_to_be32(0);
    return jbd2_chksum(0xFFFFFFFFu, &copy, sizeof copy);
}

namespace {

bool jbd2_superblock_csum_verify(const journal_superblock_t *sb)
{
    return be32_to_cpu(sb->s_checksum) == jbd2_superblock_csum(sb);
}

// Does nothing unless checksum version 2 or 3 is on. It must come after the last change to the
// superblock and before the write, or the next load fails with -EBADMSG.
void jbd2_superblock_csum_set(jbd2_journal *j)
{
    if (jbd2_journal_has_csum_v2or3(j))
        j->j_superblock->s_checksum = cpu_to_be32(jbd2_superblock_csum(j->j_superblock));
}

// The seed depends on the journal's UUID alone, so it is computed at load and when version 3 is
// first turned on, not on each superblock change.
void jbd2_compute_csum_seed(jbd2_journal *j)
{
    j->j_csum_seed = jbd2_chksum(0xFFFFFFFFu, j->j_superblock->s_uuid, sizeof j->j_superblock->s_uuid);
}

// ---- Journal-block mapping ----------------------------------------------------------------------

} // namespace

// Turns a block number within the journal into a device block. The j_bmap hook wins if it is set,
// then the journal inode's block map; a journal with neither gets the number back unchanged. On
// failure *retp is not written.
int jbd2_journal_bmap(jbd2_journal *journal, unsigned long blocknr, u64 *retp)
{
    if (journal->j_bmap) {
        u64 b = blocknr;
        int err = journal->j_bmap(journal, &b);
        if (!err)
            *retp = b;
        return err;
    }
    if (journal->j_inode) {
        sector_t block = blocknr;
        int err = bmap(journal->j_inode, &block);
        // A mapping of 0 means a hole in the journal file. A journal with holes cannot be written,
        // so the whole journal is aborted, with -EUCLEAN if bmap itself gave no error. The abort
        // takes j_state_lock for writing, so the caller must not hold that lock.
        if (err || !block) {
            printk(KERN_ALERT "%s: journal block not found at offset %lu on %s\n", "jbd2_journal_bmap", blocknr,
                   journal->j_devname);
            jbd2_journal_abort(journal, err ? err : -EUCLEAN);
            return -EIO;
        }
        *retp = block;
        return 0;
    }
    *retp = blocknr;
    return 0;
}

// The log is a ring over [j_first, j_last): with j_first 1 and j_last 1024, the head goes from
// 1023 back to 1. The caller must hold j_state_lock for writing, so that the head and the free
// count change together.
void jbd2_log_advance_head(jbd2_journal *journal)
{
    journal->j_head++;
    journal->j_free--;
    if (journal->j_head == journal->j_last)
        journal->j_head = journal->j_first;
}

int jbd2_journal_next_log_block(jbd2_journal *journal, u64 *retp)
{
    write_lock(&journal->j_state_lock);
    // Callers must have reserved the space beforehand. Taking a block when one or none is left
    // would let the head meet the tail, and a full log would then look like an empty one.
    BUG_ON(journal->j_free <= 1);
    unsigned long blocknr = journal->j_head;
    jbd2_log_advance_head(journal);
    // The lock is dropped before the mapping, because jbd2_journal_bmap can sleep and, on a bad
    // block, aborts the journal, which takes this same lock.
    write_unlock(&journal->j_state_lock);
    return jbd2_journal_bmap(journal, blocknr, retp);
}

// ---- Limits -------------------------------------------------------------------------------------

int journal_tag_bytes(jbd2_journal *journal)
{
    // The size of one block tag in a descriptor block. Version 3 has its own layout with a fixed
    // size. Otherwise version 2 adds 16 bits for a checksum, and a journal without 64-bit block
    // numbers leaves out the 32-bit high half.
    if (jbd2_has_feature_csum3(journal))
        return sizeof(journal_block_tag3_t);
    size_t sz = sizeof(journal_block_tag_t);
    if (jbd2_has_feature_csum2(journal))
        sz += sizeof(u16);
    if (jbd2_has_feature_64bit(journal))
        return int(sz);
    return int(sz - sizeof(u32));
}

// Derives the per-transaction limits from the features and sizes, so it has to run again after any
// change to the features, j_total_len or j_fc_wbufsize.
void jbd2_journal_init_transaction_limits(jbd2_journal *journal)
{
    int csum = jbd2_journal_has_csum_v2or3(journal) ? 4 : 0;
    int record = jbd2_has_feature_64bit(journal) ? 8 : 4;
    // With 4096-byte blocks, checksums and 64-bit numbers this is (4096 - 16 - 4) / 8 = 509
    // records; without either feature it is 4080 / 4 = 1020.
    journal->j_revoke_records_per_block = (journal->j_blocksize - 16 - csum) / record;
    // One transaction may fill at most a third of the log, not counting the fast-commit blocks.
    // For 8192 blocks with 256 of them for fast commits, that is 7936 / 3 = 2645.
    journal->j_max_transaction_buffers = int((journal->j_total_len - unsigned(journal->j_fc_wbufsize)) / 3);
    int tags_per_block = (journal->j_blocksize - 12 - 16 - csum - 16) / journal_tag_bytes(journal);
    // One block plus enough descriptor blocks to tag a transaction of the largest size, rounded
    // up. With 2730 buffers and 253 tags per block this is 1 + (2730 + 252) / 253 = 12.
    journal->j_transaction_overhead_buffers =
        1 + (journal->j_max_transaction_buffers + tags_per_block - 1) / tags_per_block;
}

unsigned long jbd2_log_space_left(jbd2_journal *journal)
{
    // The sum is signed because both subtractions can take it below zero, which is reported as no
    // space. With 1000 blocks free and 300 credits outstanding in the committing transaction the
    // result is 668; with 20 free it is 0.
    long free = long(journal->j_free) - 32;
    if (journal->j_committing_transaction)
        free -= atomic_read(&journal->j_committing_transaction->t_outstanding_credits);
    return free < 0 ? 0 : (unsigned long)(free);
}

// ---- Superblock writes --------------------------------------------------------------------------

namespace {

// Writes the superblock and waits for it. The caller must have locked j_sb_buffer and must not
// unlock it afterwards: the end-of-write handler does that, and the unmapped path below unlocks it
// by hand.
int jbd2_write_superblock(jbd2_journal *journal, blk_opf_t write_flags)
{
    buffer_head *bh = journal->j_sb_buffer;
    if (!buffer_mapped(bh)) {
        unlock_buffer(bh);
        return -EIO;
    }
    blk_opf_t opf = REQ_OP_WRITE | REQ_SYNC | REQ_META | REQ_IDLE | write_flags;
    // Without barriers the flush and FUA bits that the caller asked for are dropped, so durability
    // then rests on the device's own ordering.
    if (!(journal->j_flags & JBD2_BARRIER))
        opf &= ~(REQ_PREFLUSH | REQ_FUA);
    // The mark of an earlier failed write is cleared, and the buffer is called up to date again,
    // so that the test after the wait reflects this write alone. The memory copy is the good one;
    // it is the disk that may be stale.
    if (buffer_write_io_error(bh)) {
        printk(KERN_ERR "JBD2: previous I/O error detected for journal superblock update for %s.\n",
               journal->j_devname);
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
    }
    // While the fast-commit area may hold records that a full commit covers, the superblock
    // reaches the disk without the fast-commit feature: the repair tool then ignores the area
    // (and refuses a journal whose area names a transaction that is already committed).  The
    // feature stays set in memory, where it says that the area is carved out of the log.
    journal_superblock_t *sb = journal->j_superblock;
    bool hidden = (READ_ONCE(journal->j_flags) & JBD2_FC_SB_CLEARED) && jbd2_has_feature_fast_commit(journal);
    if (hidden)
        sb->s_feature_incompat &= cpu_to_be32(~JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    // The sum is taken after the feature bit may have been masked out, because it must match the
    // bytes that reach the disk.
    jbd2_superblock_csum_set(journal);
    // The extra reference belongs to the write; end_buffer_write_sync drops it and unlocks the
    // buffer, which is what wait_on_buffer waits for.
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    submit_bh(opf, bh);
    wait_on_buffer(bh);
    if (hidden) {
        // The buffer is locked again so that the bit comes back without racing another superblock
        // change. The stored checksum still matches the masked form, and the next write through
        // here computes it anew.
        lock_buffer(bh);
        sb->s_feature_incompat |= cpu_to_be32(JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
        unlock_buffer(bh);
    }
    if (buffer_write_io_error(bh) || !buffer_uptodate(bh)) {
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
        printk(KERN_ERR "JBD2: I/O error when updating journal superblock for %s.\n", journal->j_devname);
        // The abort path itself ends in this function to record the error, with j_abort_mutex
        // held. By then the abort flag is set, so this test keeps a failing write there from
        // calling the abort again and deadlocking on that mutex.
        if (!is_journal_aborted(journal))
            jbd2_journal_abort(journal, -EIO);
        return -EIO;
    }
    return 0;
}

} // namespace

// Moves the on-disk start of the log. Blocks before the new tail may be reused afterwards, so this
// is the point at which older transactions stop being replayable. Needs j_checkpoint_mutex, and
// fails with -EIO on an aborted journal.
int jbd2_journal_update_sb_log_tail(jbd2_journal *journal, tid_t tail_tid, unsigned long tail_block,
                                    blk_opf_t write_flags)
{
    journal_superblock_t *sb = journal->j_superblock;
    if (is_journal_aborted(journal))
        return -EIO;
    if (journal->j_fs_dev) {
        // Looks for writeback errors on the file system's device since j_fs_dev_wb_err was
        // sampled. If one occurred, checkpointed blocks may not be on disk and the log may hold
        // their last good copy, so the tail stays where it is and the journal is aborted.
        int err = errseq_check(&journal->j_fs_dev->bd_mapping->wb_error, journal->j_fs_dev_wb_err);
        if (err) {
            jbd2_journal_abort(journal, err);
            return -EIO;
        }
    }
    BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
    // The lock is passed on to jbd2_write_superblock, which sees to its release on success and on
    // failure.
    lock_buffer(journal->j_sb_buffer);
    sb->s_sequence = cpu_to_be32(tail_tid);
    sb->s_start = cpu_to_be32(u32(tail_block));
    int ret = jbd2_write_superblock(journal, write_flags);
    if (ret)
        return ret;
    write_lock(&journal->j_state_lock);
    // The superblock now names a real start, so the log no longer counts as empty on disk.
    journal->j_flags &= ~JBD2_FLUSHED;
    write_unlock(&journal->j_state_lock);
    return 0;
}

// Copies j_errno into the superblock and writes it. The buffer lock is taken first and
// j_state_lock inside it; the reverse order would mean sleeping for a buffer under a spinning
// lock.
void jbd2_journal_update_sb_errno(jbd2_journal *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    lock_buffer(journal->j_sb_buffer);
    read_lock(&journal->j_state_lock);
    int errcode = journal->j_errno;
    read_unlock(&journal->j_state_lock);
    // A deliberate shutdown is not corruption, so the disk gets 0 and the next mount finds no
    // recorded error.
    if (errcode == -ESHUTDOWN)
        errcode = 0;
    // The negative code is stored as its 32-bit pattern: -5 becomes 0xFFFFFFFB, and
    // journal_load_superblock casts it back to a signed value.
    sb->s_errno = cpu_to_be32(u32(errcode));
    jbd2_write_superblock(journal, REQ_FUA);
}

// An s_start of 0 marks a log with nothing to replay. Call it once all transactions in the log
// have been checkpointed or are to be discarded, with j_checkpoint_mutex held.
void jbd2_mark_journal_empty(jbd2_journal *journal, blk_opf_t write_flags)
{
    journal_superblock_t *sb = journal->j_superblock;
    BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
    lock_buffer(journal->j_sb_buffer);
    // The disk already says empty, so no write is needed. This path has to unlock the buffer
    // itself, because jbd2_write_superblock does not run.
    if (!sb->s_start) {
        unlock_buffer(journal->j_sb_buffer);
        return;
    }
    // The sequence and the head are kept even for an empty log, so that a later load can continue
    // the numbering and see where the log stopped.
    sb->s_sequence = cpu_to_be32(journal->j_tail_sequence);
    sb->s_start = cpu_to_be32(0);
    sb->s_head = cpu_to_be32(u32(journal->j_head));
    // An empty log goes without the fast-commit feature, until a full commit has cleared the
    // area again.
    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_FC_SB_CLEARED;
    write_unlock(&journal->j_state_lock);
    jbd2_write_superblock(journal, write_flags);
    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_FLUSHED;
    write_unlock(&journal->j_state_lock);
}

// ---- Features -----------------------------------------------------------------------------------

int jbd2_journal_check_used_features(jbd2_journal *j, unsigned long compat, unsigned long ro,
                                     unsigned long incompat)
{
    // Asking for no features counts as having them all. Otherwise the answer is 1 just when each
    // requested bit is set: a request for 0x3 against a superblock with 0x1 gives 0.
    if (!compat && !ro && !incompat)
        return 1;
    journal_superblock_t *sb = j->j_superblock;
    // A version 1 superblock has no feature fields, so those bytes must not be read as features.
    if (be32_to_cpu(sb->s_header.h_blocktype) == JBD2_SUPERBLOCK_V1)
        return 0;
    return (be32_to_cpu(sb->s_feature_compat) & compat) == compat &&
           (be32_to_cpu(sb->s_feature_ro_compat) & ro) == ro &&
           (be32_to_cpu(sb->s_feature_incompat) & incompat) == incompat;
}

int jbd2_journal_check_available_features(jbd2_journal *, unsigned long compat, unsigned long ro,
                                          unsigned long incompat)
{
    // Tests the request against what this code knows how to handle, not against the journal, which
    // is why the journal argument is unnamed.
    return (compat & JBD2_KNOWN_COMPAT_FEATURES) == compat && (ro & JBD2_KNOWN_ROCOMPAT_FEATURES) == ro &&
           (incompat & JBD2_KNOWN_INCOMPAT_FEATURES) == incompat;
}

namespace {

// Carves the fast-commit area out of the end of the log: 0, or -ENOSPC when the log would be
// shorter than its minimum or -ENOMEM.
int jbd2_journal_initialize_fast_commit(jbd2_journal *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    unsigned long num_fc_blks = unsigned(jbd2_journal_get_num_fc_blks(sb));
    // The first comparison guards the subtraction in the second, which is unsigned and would wrap
    // to a huge number if the area were larger than the log.
    if (num_fc_blks > journal->j_last || journal->j_last - num_fc_blks < JBD2_MIN_JOURNAL_BLOCKS)
        return -ENOSPC;
    WARN_ON(journal->j_fc_wbuf);
    // Slots start as null, which jbd2_fc_release_bufs relies on to tell where the live buffers
    // end. The array is allocated before any field changes, so a failure leaves the log at its
    // full size.
    journal->j_fc_wbuf = static_cast<buffer_head **>(kmalloc_array(num_fc_blks, sizeof(buffer_head *), GFP_KERNEL | __GFP_ZERO));
    if (!journal->j_fc_wbuf)
        return -ENOMEM;
    journal->j_fc_wbufsize = int(num_fc_blks);
    journal->j_fc_last = journal->j_last;
    // With j_last 8192 and 256 blocks, the log ends before block 7936 and the area runs from 7937
    // up to but not including 8192, which is 255 usable blocks. Block 7936 belongs to neither.
    journal->j_last = journal->j_fc_last - num_fc_blks;
    journal->j_fc_first = journal->j_last + 1;
    journal->j_fc_off = 0;
    journal->j_fc_used = journal->j_fc_last - journal->j_fc_first;
    // The free count is set as for an empty log, so the area has to be carved out before anything
    // is logged.
    journal->j_free = journal->j_last - journal->j_first;
    return 0;
}

} // namespace

// Turns features on in memory and returns 1, or returns 0 if they are unknown or cannot be
// enabled. Nothing is written to disk here; the bits go out with the next superblock write.
int jbd2_journal_set_features(jbd2_journal *j, unsigned long compat, unsigned long ro, unsigned long incompat)
{
    if (jbd2_journal_check_used_features(j, compat, ro, incompat))
        return 1;
    if (!jbd2_journal_check_available_features(j, compat, ro, incompat))
        return 0;
    journal_superblock_t *sb = j->j_superblock;
    if (be32_to_cpu(sb->s_header.h_blocktype) == JBD2_SUPERBLOCK_V1)
        return 0;
    // A request for checksum version 2 becomes version 3; version 3 drops version 1.
    if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2) {
        incompat &= ~JBD2_FEATURE_INCOMPAT_CSUM_V2;
        incompat |= JBD2_FEATURE_INCOMPAT_CSUM_V3;
    }
    if ((incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) && (compat & JBD2_FEATURE_COMPAT_CHECKSUM))
        compat &= ~JBD2_FEATURE_COMPAT_CHECKSUM;
    if ((incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) && !jbd2_has_feature_fast_commit(j)) {
        // Done before the superblock is touched, so a failed carve-out returns with the feature
        // bits unchanged, and outside the buffer lock, as it allocates memory.
        if (jbd2_journal_initialize_fast_commit(j)) {
            printk(KERN_ERR "JBD2: Cannot enable fast commits.\n");
            return 0;
        }
    }
    lock_buffer(j->j_sb_buffer);
    // Turning version 3 on for the first time also needs the checksum type and the seed. Both must
    // be in place before jbd2_superblock_csum_set runs below.
    if ((incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) && !jbd2_has_feature_csum3(j)) {
        sb->s_checksum_type = JBD2_CRC32C_CHKSUM;
        sb->s_feature_compat &= cpu_to_be32(~JBD2_FEATURE_COMPAT_CHECKSUM);
        jbd2_compute_csum_seed(j);
    }
    // Version 1 excludes versions 2 and 3, so asking for it removes them; journal_check_superblock
    // would refuse a journal that carried both kinds.
    if ((compat & JBD2_FEATURE_COMPAT_CHECKSUM) && !jbd2_has_feature_checksum(j))
        sb->s_feature_incompat &= cpu_to_be32(~(JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3));
    sb->s_feature_compat |= cpu_to_be32(u32(compat));
    sb->s_feature_ro_compat |= cpu_to_be32(u32(ro));
    sb->s_feature_incompat |= cpu_to_be32(u32(incompat));
    jbd2_superblock_csum_set(j);
    unlock_buffer(j->j_sb_buffer);
    // The tag size, the checksum bytes and the fast-commit area may all have changed, so the
    // limits are worked out again at the end.
    jbd2_journal_init_transaction_limits(j);
    return 1;
}

// The reverse of jbd2_journal_set_features, again in memory alone. It leaves the fast-commit
// fields and j_last as they are; journal_reset sets j_last itself before it calls this.
void jbd2_journal_clear_features(jbd2_journal *j, unsigned long compat, unsigned long ro, unsigned long incompat)
{
    journal_superblock_t *sb = j->j_superblock;
    lock_buffer(j->j_sb_buffer);
    sb->s_feature_compat &= cpu_to_be32(~u32(compat));
    sb->s_feature_ro_compat &= cpu_to_be32(~u32(ro));
    sb->s_feature_incompat &= cpu_to_be32(~u32(incompat));
    jbd2_superblock_csum_set(j);
    unlock_buffer(j->j_sb_buffer);
    jbd2_journal_init_transaction_limits(j);
}

// With 4096-byte pages and 1024-byte blocks the shift is 12 - 10, giving 4 blocks; when block and
// page sizes are equal it gives 1.
int jbd2_journal_blocks_per_folio(inode *inode) { return 1 << (PAGE_SHIFT - inode->i_sb->s_blocksize_bits); }

// ---- Creation -----------------------------------------------------------------------------------

namespace {

// Decides whether the superblock may be used at all. The magic number and the block size come
// first, since the other fields mean nothing unless those match.
int journal_check_superblock(jbd2_journal *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    if (sb->s_header.h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER) ||
        sb->s_blocksize != cpu_to_be32(u32(journal->j_blocksize))) {
        printk(KERN_WARNING "JBD2: no valid journal superblock found\n");
        return -EINVAL;
    }
    u32 type = be32_to_cpu(sb->s_header.h_blocktype);
    if (type != JBD2_SUPERBLOCK_V1 && type != JBD2_SUPERBLOCK_V2) {
        printk(KERN_WARNING "JBD2: unrecognised superblock format ID\n");
        return -EINVAL;
    }
    // The superblock claims more blocks than the device or file offers, so parts of the log would
    // lie outside it. The opposite case is accepted, and journal_load_superblock then shortens
    // j_total_len.
    if (be32_to_cpu(sb->s_maxlen) > journal->j_total_len) {
        printk(KERN_WARNING "JBD2: journal file too short\n");
        return -EINVAL;
    }
    u32 first = be32_to_cpu(sb->s_first);
    // Block 0 of the journal holds the superblock, so the log cannot start there, and a start at
    // or past the end would leave no log.
    if (first == 0 || first >= journal->j_total_len) {
        printk(KERN_WARNING "JBD2: Invalid start block of journal: %u\n", first);
        return -EINVAL;
    }
    // A version 1 superblock has no features and no further checks.
    if (type == JBD2_SUPERBLOCK_V1)
        return 0;
    // Refuses any read-only-compatible bit and any incompatible bit from 0x40 upwards: an
    // incompatible value of 0x3f passes, 0x40 does not. Unknown compatible bits are let through.
    if (sb->s_feature_ro_compat || be32_to_cpu(sb->s_feature_incompat) >= 0x40) {
        printk(KERN_WARNING "JBD2: Unrecognised features on journal\n");
        return -EINVAL;
    }
    u32 maxlen = be32_to_cpu(sb->s_maxlen);
    int num_fc_blks = jbd2_has_feature_fast_commit(journal) ? jbd2_journal_get_num_fc_blks(sb) : 0;
    // The minimum must remain after the fast-commit area is taken away. The first test keeps the
    // unsigned subtraction in the second from wrapping.
    if (maxlen < JBD2_MIN_JOURNAL_BLOCKS || maxlen - JBD2_MIN_JOURNAL_BLOCKS < u32(num_fc_blks)) {
        printk(KERN_ERR "JBD2: journal file too short %u,%d\n", maxlen, num_fc_blks);
        return -EINVAL;
    }
    // The two versions use different tag sizes, so with both set the descriptor blocks could not
    // be parsed.
    if (jbd2_has_feature_csum2(journal) && jbd2_has_feature_csum3(journal)) {
        printk(KERN_ERR "JBD2: Can't enable checksumming v2 and v3 at the same time!\n");
        return -EINVAL;
    }
    if (jbd2_journal_has_csum_v2or3(journal)) {
        if (jbd2_has_feature_checksum(journal)) {
            printk(KERN_ERR "JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n");
            return -EINVAL;
        }
        if (sb->s_checksum_type != JBD2_CRC32C_CHKSUM) {
            printk(KERN_ERR "JBD2: Unknown checksum type\n");
            return -EINVAL;
        }
        // A bad sum is reported as -EBADMSG, which lets the caller tell it from the -EINVAL of the
        // other checks. It is tested after the checksum type, since the sum has meaning just for a
        // known type.
        if (!jbd2_superblock_csum_verify(sb)) {
            printk(KERN_ERR "JBD2: journal checksum error\n");
            return -EBADMSG;
        }
    }
    return 0;
}

int journal_load_superblock(jbd2_journal *journal)
{
    buffer_head *bh = bdev_getblk(journal->j_dev, journal->j_blk_offset, unsigned(journal->j_blocksize),
                                  JBD2_BUFFER_GFP | __GFP_NOFAIL);
    if (!bh)
        return -ENOMEM;
    // Stored before the read, so that journal_free_common releases the buffer when the read or the
    // checks fail.
    journal->j_sb_buffer = bh;
    if (bh_read(bh, 0) < 0) {
        printk(KERN_ERR "%s: Cannot read journal superblock\n", "journal_load_superblock");
        return -EIO;
    }
    journal_superblock_t *sb = reinterpret_cast<journal_superblock_t *>(bh->b_data);
    // j_superblock points into the buffer's data, so changes made through it are what the next
    // superblock write sends out, and it is valid only as long as j_sb_buffer is held.
    journal->j_superblock = sb;
    int err = journal_check_superblock(journal);
    if (err)
        return err;
    // These fields are copied after the checks have passed. j_tail is 0 for an empty log, which
    // jbd2_journal_wipe uses to see that there is nothing to clear.
    journal->j_tail_sequence = be32_to_cpu(sb->s_sequence);
    journal->j_tail = be32_to_cpu(sb->s_start);
    journal->j_first = be32_to_cpu(sb->s_first);
    journal->j_errno = s32(be32_to_cpu(sb->s_errno));
    journal->j_last = be32_to_cpu(sb->s_maxlen);
    // A device or file larger than the recorded length is used up to that length. This comes
    // before the limits are computed, because they depend on j_total_len.
    if (be32_to_cpu(sb->s_maxlen) < journal->j_total_len)
        journal->j_total_len = be32_to_cpu(sb->s_maxlen);
    if (jbd2_journal_has_csum_v2or3(journal))
        jbd2_compute_csum_seed(journal);
    jbd2_journal_init_transaction_limits(journal);
    if (jbd2_has_feature_fast_commit(journal)) {
        journal->j_fc_last = be32_to_cpu(sb->s_maxlen);
        // The same split as in jbd2_journal_initialize_fast_commit, but without the buffer array.
        // It holds until journal_reset puts j_last back to the full length.
        journal->j_last = journal->j_fc_last - unsigned(jbd2_journal_get_num_fc_blks(sb));
        journal->j_fc_first = journal->j_last + 1;
        journal->j_fc_off = 0;
        // What an earlier mount left in the area is unknown: all of it is cleared once.
        journal->j_fc_used = journal->j_fc_last - journal->j_fc_first;
    }
    return 0;
}

unsigned long jbd2_journal_shrink_count(shrinker *s, shrink_control *)
{
    jbd2_journal *journal = static_cast<jbd2_journal *>(s->private_data);
    // The counter is read without a lock, so it may be momentarily off; a negative reading is
    // reported as 0 instead of a huge unsigned count.
    s64 n = atomic64_read(&journal->j_checkpoint_jh_count);
    return n < 0 ? 0 : (unsigned long)(n);
}

unsigned long jbd2_journal_shrink_scan(shrinker *s, shrink_control *sc)
{
    jbd2_journal *journal = static_cast<jbd2_journal *>(s->private_data);
    // The callee gets the address of a local copy, so whatever it does to the number leaves the
    // shrinker's own control block unchanged.
    unsigned long nr_to_scan = sc->nr_to_scan;
    return jbd2_journal_shrink_checkpoint_list(journal, &nr_to_scan);
}

// Frees what a journal holds, from journal_init_common at several stages of failure and from
// jbd2_journal_destroy. The journal was allocated zeroed, so pointers not yet set are null, which
// brelse and kfree accept.
void journal_free_common(jbd2_journal *journal)
{
    brelse(journal->j_sb_buffer);
    // The shrinker goes before the journal is freed, since its callbacks reach the journal through
    // private_data.
    if (journal->j_shrinker)
        shrinker_free(journal->j_shrinker);
    jbd2_journal_destroy_revoke(journal);
    kfree(journal->j_fc_wbuf);
    kfree(journal->j_wbuf);
    kfree(journal);
}

// Builds a journal whose superblock is read and checked but whose log is not yet usable;
// jbd2_journal_load finishes the job. Errors come back as ERR_PTR values, with everything
// allocated so far released.
jbd2_journal *journal_init_common(block_device *bdev, block_device *fs_dev, u64 start, int len, int blocksize)
{
    jbd2_journal *journal = static_cast<jbd2_journal *>(kzalloc(sizeof(jbd2_journal), GFP_KERNEL));
    if (!journal)
        return static_cast<jbd2_journal *>(ERR_PTR(-ENOMEM));
    journal->j_dev = bdev;
    journal->j_fs_dev = fs_dev;
    journal->j_blk_offset = start;
    journal->j_total_len = unsigned(len);
    journal->j_blocksize = blocksize;
    // The starting point for later errseq_check calls: a writeback error on the file system's
    // device after this moment will stop the log's tail from moving.
    if (fs_dev)
        journal->j_fs_dev_wb_err = errseq_sample(&fs_dev->bd_mapping->wb_error);
    int err = journal_load_superblock(journal);
    if (err) {
        journal_free_common(journal);
        return static_cast<jbd2_journal *>(ERR_PTR(err));
    }
    init_waitqueue_head(&journal->j_wait_transaction_locked);
    init_waitqueue_head(&journal->j_wait_done_commit);
    init_waitqueue_head(&journal->j_wait_commit);
    init_waitqueue_head(&journal->j_wait_updates);
    init_waitqueue_head(&journal->j_wait_reserved);
    init_waitqueue_head(&journal->j_fc_wait);
    mutex_init(&journal->j_abort_mutex);
    mutex_init(&journal->j_barrier);
    mutex_init(&journal->j_checkpoint_mutex);
    spin_lock_init(&journal->j_revoke_lock);
    spin_lock_init(&journal->j_list_lock);
    spin_lock_init(&journal->j_history_lock);
    rwlock_init(&journal->j_state_lock);
    journal->j_commit_interval = HZ * JBD2_DEFAULT_MAX_COMMIT_AGE;
    journal->j_min_batch_time = 0;
    journal->j_max_batch_time = JBD2_DEFAULT_MAX_BATCH_TIME;
    atomic_set(&journal->j_reserved_credits, 0);
    // The journal starts out aborted, so nothing can be logged until jbd2_journal_load has
    // recovered it and clears the flag.
    journal->j_flags = JBD2_ABORT;
    if (jbd2_journal_init_revoke(journal, JOURNAL_REVOKE_DEFAULT_HASH)) {
        journal_free_common(journal);
        return static_cast<jbd2_journal *>(ERR_PTR(-ENOMEM));
    }
    // One slot for every 8 bytes of a block, so 4096-byte blocks give 512 buffer pointers.
    journal->j_wbufsize = blocksize / int(sizeof(long long));
    journal->j_wbuf = static_cast<buffer_head **>(kmalloc_array(unsigned(journal->j_wbufsize), sizeof(buffer_head *), GFP_KERNEL));
    journal->j_shrinker = shrinker_alloc(0, "jbd2-journal:(%u:%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    // Both results are tested together; journal_free_common copes with either one missing.
    if (!journal->j_wbuf || !journal->j_shrinker) {
        journal_free_common(journal);
        return static_cast<jbd2_journal *>(ERR_PTR(-ENOMEM));
    }
    journal->j_shrinker->count_objects = jbd2_journal_shrink_count;
    journal->j_shrinker->scan_objects = jbd2_journal_shrink_scan;
    journal->j_shrinker->private_data = journal;
    // Registered last, once the callbacks and private_data are set, because memory reclaim may
    // call them from here on.
    shrinker_register(journal->j_shrinker);
    return journal;
}

// The directory is named after j_devname, which must already be filled in and free of slashes. A
// failure here is ignored: the journal works without its statistics.
void jbd2_stats_proc_init(jbd2_journal *journal)
{
    if (!proc_jbd2_stats)
        return;
    journal->j_proc_entry = proc_mkdir(journal->j_devname, proc_jbd2_stats);
    if (journal->j_proc_entry)
        proc_create_single_data("info", 0444, journal->j_proc_entry, jbd2_seq_info_show, journal);
}

void jbd2_stats_proc_exit(jbd2_journal *journal)
{
    if (!journal->j_proc_entry)
        return;
    // The file goes before the directory that holds it. The directory is found again by j_devname,
    // so that name must not change while the entry exists; with no entry the function returns at
    // once.
    remove_proc_entry("info", journal->j_proc_entry);
    remove_proc_entry(journal->j_devname, proc_jbd2_stats);
    journal->j_proc_entry = nullptr;
}

void jbd2_name_fixup(char *name)
{
    // A slash would split the name into path parts under /proc, so a/b becomes a!b. The string is
    // changed in place and keeps its length.
    for (char *p = name; *p; p++)
        if (*p == '/')
            *p = '!';
}

} // namespace

int jbd2_seq_info_show(seq_file *m, void *)
{
    jbd2_journal *journal = static_cast<jbd2_journal *>(m->private_);
    transaction_stats_s s;
    // The statistics are copied under the lock so that totals and counts belong together; the
    // printing then runs without it.
    spin_lock(&journal->j_history_lock);
    s = journal->j_stats;
    spin_unlock(&journal->j_history_lock);
    seq_printf(m, "%lu transactions (%lu requested), each up to %u blocks\n", s.ts_tid, s.ts_requested,
               unsigned(journal->j_max_transaction_buffers));
    // With no committed transactions every average below would divide by zero, so the output stops
    // after the first line.
    if (s.ts_tid == 0)
        return 0;
    seq_printf(m, "average: \n  %ums waiting for transaction\n", jiffies_to_msecs(s.run.rs_wait / s.ts_tid));
    // This delay is averaged over the transactions that were requested explicitly, not over all of
    // them, and so needs its own test for zero.
    seq_printf(m, "  %ums request delay\n",
               s.ts_requested == 0 ? 0 : jiffies_to_msecs(s.run.rs_request_delay / s.ts_requested));
    seq_printf(m, "  %ums running transaction\n", jiffies_to_msecs(s.run.rs_running / s.ts_tid));
    seq_printf(m, "  %ums transaction was being locked\n", jiffies_to_msecs(s.run.rs_locked / s.ts_tid));
    seq_printf(m, "  %ums flushing data (in ordered mode)\n", jiffies_to_msecs(s.run.rs_flushing / s.ts_tid));
    seq_printf(m, "  %ums logging transaction\n", jiffies_to_msecs(s.run.rs_logging / s.ts_tid));
    // The stored average is in nanoseconds and is divided by 1000 for microseconds.
    seq_printf(m, "  %lluus average transaction commit time\n",
               (unsigned long long)(journal->j_average_commit_time / 1000));
    seq_printf(m, "  %lu handles per transaction\n", (unsigned long)(s.run.rs_handle_count / s.ts_tid));
    seq_printf(m, "  %lu blocks per transaction\n", (unsigned long)(s.run.rs_blocks / s.ts_tid));
    seq_printf(m, "  %lu logged blocks per transaction\n", (unsigned long)(s.run.rs_blocks_logged / s.ts_tid));
    return 0;
}

// For a journal on a block device, where fs_dev is the device of the file system and may be
// another one. The name comes from the device, and the proc entry is made once the name is final.
jbd2_journal *jbd2_journal_init_dev(block_device *bdev, block_device *fs_dev, u64 start, int len, int blocksize)
{
    jbd2_journal *journal = journal_init_common(bdev, fs_dev, start, len, blocksize);
    if (IS_ERR(journal))
        return journal;
    snprintf(journal->j_devname, sizeof journal->j_devname, "%pg", journal->j_dev);
    jbd2_name_fixup(journal->j_devname);
    jbd2_stats_proc_init(journal);
    return journal;
}

// For a journal kept in a file of the file system, so both devices are the same. On success the
// journal takes over the caller's inode reference, which jbd2_journal_destroy drops; on failure
// the reference is left with the caller.
jbd2_journal *jbd2_journal_init_inode(inode *inode)
{
    sector_t blocknr = 0;
    int err = bmap(inode, &blocknr);
    // The file's first block holds the superblock, so without a mapping for it there is no journal
    // to open. A mapping of 0 is a hole and becomes -EINVAL.
    if (err || !blocknr) {
        printk(KERN_ERR "%s: Cannot locate journal superblock\n", "jbd2_journal_init_inode");
        return static_cast<jbd2_journal *>(ERR_PTR(err ? err : -EINVAL));
    }
    block_device *dev = inode->i_sb->s_bdev;
    // The length is in blocks: a 32 MiB file with 4096-byte blocks gives 33554432 >> 12 = 8192.
    jbd2_journal *journal = journal_init_common(dev, dev, blocknr, int(inode->i_size >> inode->i_blkbits),
                                                int(inode->i_sb->s_blocksize));
    if (IS_ERR(journal))
        return journal;
    journal->j_inode = inode;
    snprintf(journal->j_devname, sizeof journal->j_devname, "%pg-%llu", dev, (unsigned long long)inode->i_ino);
    jbd2_name_fixup(journal->j_devname);
    jbd2_stats_proc_init(journal);
    return journal;
}

// ---- Loading ------------------------------------------------------------------------------------

namespace {

int journal_reset(jbd2_journal *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    unsigned long first = be32_to_cpu(sb->s_first);
    unsigned long last = be32_to_cpu(sb->s_maxlen);
    // Sums are taken in 64 bits so that values near the 32-bit limit cannot wrap past the test.
    if (u64(first) + JBD2_MIN_JOURNAL_BLOCKS > u64(last) + 1) {
        printk(KERN_ERR "JBD2: Journal too short (blocks %llu-%llu).\n", (unsigned long long)first,
               (unsigned long long)last);
        return -EINVAL;
    }
    journal->j_first = first;
    journal->j_last = last;
    // With the cycle-record flag and a known head, logging goes on from there and not from the
    // first block, provided the head lies within [first, last). Otherwise it restarts at j_first.
    if (journal->j_head != 0 && (journal->j_flags & JBD2_CYCLE_RECORD)) {
        if (journal->j_head < first || journal->j_head >= last) {
            printk(KERN_WARNING "JBD2: Incorrect Journal head block %lu, disable journal_cycle_record\n",
                   journal->j_head);
            journal->j_head = journal->j_first;
        }
    } else {
        journal->j_head = journal->j_first;
    }
    // The head equals the tail, so the log is empty in memory and its whole length, short of the
    // fast-commit area carved out later, is free.
    journal->j_tail = journal->j_head;
    journal->j_free = journal->j_last - journal->j_first;
    journal->j_tail_sequence = journal->j_transaction_sequence;
    // If the next transaction is 42, the last commit counts as 41 and so does the last request. As
    // the two are equal, the commit thread finds no work when it starts.
    journal->j_commit_sequence = journal->j_transaction_sequence - 1;
    journal->j_commit_request = journal->j_commit_sequence;
    // The file system sets the fast-commit feature again, which carves out the area; the disk
    // gets it with the first full commit, which clears whatever an earlier mount left there.
    jbd2_journal_clear_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    journal->j_flags |= JBD2_FC_SB_CLEARED;
    // An empty log on disk needs no write. Otherwise the disk still names the old start, so it is
    // moved to the new tail before new transactions overwrite those blocks.
    if (!sb->s_start) {
        journal->j_flags |= JBD2_FLUSHED;
    } else {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, REQ_FUA);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    // The thread starts last, because it reads the sequence numbers and flags set above.
    return jbd2_journal_start_thread(journal);
}

} // namespace

// Takes a journal from one of the init functions to a usable state: the slab, recovery, reset with
// the commit thread, then the loaded flag. Any error returns before that flag is set.
int jbd2_journal_load(jbd2_journal *journal)
{
    int err = jbd2_journal_create_slab(size_t(be32_to_cpu(journal->j_superblock->s_blocksize)));
    if (err)
        return err;
    err = jbd2_journal_recover(journal);
    if (err) {
        printk(KERN_WARNING "JBD2: journal recovery failed\n");
        return err;
    }
    // Recovery itself succeeded but recorded a transaction that is corrupt; using the journal as
    // if it had been fully replayed could hide lost updates.
    if (journal->j_failed_commit) {
        printk(KERN_ERR "JBD2: journal transaction %u on %s is corrupt.\n", journal->j_failed_commit,
               journal->j_devname);
        return -EUCLEAN;
    }
    // Cleared before the reset, since jbd2_journal_update_sb_log_tail gives up with -EIO on an
    // aborted journal.
    journal->j_flags &= ~JBD2_ABORT;
    err = journal_reset(journal);
    if (err) {
        printk(KERN_WARNING "JBD2: journal reset failed\n");
        // A journal that did not load stays aborted: nothing may be journalled into it.
        journal->j_flags |= JBD2_ABORT;
        return err;
    }
    journal->j_flags |= JBD2_LOADED;
    return 0;
}

// ---- Journal heads ------------------------------------------------------------------------------

namespace {

// A spinlock made from one bit of the buffer's state. It guards the link between the buffer and
// its journal head as well as b_jcount, and since waiters spin, the holder must not sleep.
void jbd_lock_bh_journal_head(buffer_head *bh)
{
    while (test_and_set_bit_lock(bh_journal_head, &bh->b_state))
        cpu_relax();
}
void jbd_unlock_bh_journal_head(buffer_head *bh) { clear_bit_unlock(bh_journal_head, &bh->b_state); }

jbd2_journal_head *journal_alloc_journal_head()
{
    // The first attempt may fail under memory pressure and is reported at a limited rate; the
    // second is told not to fail. GFP_NOFS keeps reclaim from entering the file system, which may
    // be waiting on this journal.
    auto *jh = static_cast<jbd2_journal_head *>(kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS));
    if (!jh) {
        printk_ratelimited(KERN_NOTICE "ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
        jh = static_cast<jbd2_journal_head *>(kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS | __GFP_NOFAIL));
    }
    if (jh)
        spin_lock_init(&jh->b_state_lock);
    return jh;
}

} // namespace

// Returns the buffer's journal head, attaching a new one if there is none, and takes a reference
// that must be given back with jbd2_journal_put_journal_head.
jbd2_journal_head *jbd2_journal_add_journal_head(buffer_head *bh)
{
    jbd2_journal_head *jh, *new_jh = nullptr;
repeat:
    // The allocation can sleep, so it happens before the bit lock is taken. This unlocked test is
    // just a hint and is repeated under the lock.
    if (!buffer_jbd(bh))
        new_jh = journal_alloc_journal_head();
    jbd_lock_bh_journal_head(bh);
    if (buffer_jbd(bh)) {
        jh = bh2jh(bh);
    } else {
        // The caller must keep the buffer alive, either by a reference or through a folio that is
        // still attached to a mapping; otherwise it could be freed during the attachment.
        BUG_ON(atomic_read(&bh->b_count) <= 0 && !(bh->b_folio && bh->b_folio->p.mapping));
        // The buffer had a head at the unlocked test but lost it before the lock was taken, so
        // nothing was allocated. The lock is dropped and the whole sequence starts over.
        if (!new_jh) {
            jbd_unlock_bh_journal_head(bh);
            goto repeat;
        }
        jh = new_jh;
        new_jh = nullptr;
        set_buffer_jbd(bh);
        bh->b_private = jh;
        jh->b_bh = bh;
        // The journal head as a whole holds one reference on the buffer, however large b_jcount
        // grows; the last put drops it.
        get_bh(bh);
    }
    jh->b_jcount++;
    jbd_unlock_bh_journal_head(bh);
    // Another thread attached a head between the allocation and the lock, so the spare one is
    // returned.
    if (new_jh)
        kmem_cache_free(jbd2_journal_head_cache, new_jh);
    return bh2jh(bh);
}

// Takes a reference just if a head is already there, and returns null otherwise. The bit lock
// keeps the last put from detaching the head between the test and the increment.
jbd2_journal_head *jbd2_journal_grab_journal_head(buffer_head *bh)
{
    jbd2_journal_head *jh = nullptr;
    jbd_lock_bh_journal_head(bh);
    if (buffer_jbd(bh)) {
        jh = bh2jh(bh);
        jh->b_jcount++;
    }
    jbd_unlock_bh_journal_head(bh);
    return jh;
}

// Drops one reference; the last one detaches the head from the buffer and frees it.
void jbd2_journal_put_journal_head(jbd2_journal_head *jh)
{
    buffer_head *bh = jh2bh(jh);
    jbd_lock_bh_journal_head(bh);
    BUG_ON(jh->b_jcount <= 0);
    if (--jh->b_jcount) {
        jbd_unlock_bh_journal_head(bh);
        return;
    }
    // A head that still belongs to a transaction or sits on a list must have a reference left, so
    // reaching zero here means the counting went wrong.
    BUG_ON(jh->b_transaction || jh->b_next_transaction || jh->b_cp_transaction || jh->b_jlist != BJ_None);
    bh->b_private = nullptr;
    jh->b_bh = nullptr;
    clear_buffer_jbd(bh);
    // Once the links are cut nobody can find the head through the buffer, so the freeing can go on
    // without the lock.
    jbd_unlock_bh_journal_head(bh);
    if (jh->b_frozen_data) {
        printk(KERN_WARNING "%s: freeing b_frozen_data\n", "journal_release_journal_head");
        jbd2_free(jh->b_frozen_data, bh->b_size);
    }
    if (jh->b_committed_data) {
        printk(KERN_WARNING "%s: freeing b_committed_data\n", "journal_release_journal_head");
        jbd2_free(jh->b_committed_data, bh->b_size);
    }
    kmem_cache_free(jbd2_journal_head_cache, jh);
    // The buffer reference goes last, because b_size is still needed above to free the copies.
    __brelse(bh);
}

// ---- Commit thread and commit requests ----------------------------------------------------------

namespace {

void commit_timeout(timer_list *t)
{
    jbd2_journal *journal = container_of(t, jbd2_journal, j_commit_timer);
    // The timer just wakes the thread; kjournald2 compares t_expires itself before it requests a
    // commit.
    wake_up_process(journal->j_task);
}

} // namespace

int kjournald2(void *arg)
{
    jbd2_journal *journal = static_cast<jbd2_journal *>(arg);
    // The timer is set up before j_task is published, since jbd2_journal_start_thread returns to
    // its caller as soon as it sees j_task.
    timer_setup(&journal->j_commit_timer, commit_timeout, 0);
    journal->j_task = current;
    wake_up(&journal->j_wait_done_commit);
    // Memory allocations by this thread must not call back into the file system, which could wait
    // for the commit that this thread has to finish.
    current->flags |= PF_MEMALLOC_NOFS;
    write_lock(&journal->j_state_lock);
    for (;;) {
        if (journal->j_flags & JBD2_UNMOUNT)
            break;
        // A request is outstanding. The lock is dropped for the commit, which does I/O, and the
        // loop starts again to look at the flags and numbers afresh.
        if (journal->j_commit_sequence != journal->j_commit_request) {
            write_unlock(&journal->j_state_lock);
            timer_delete_sync(&journal->j_commit_timer);
            jbd2_journal_commit_transaction(journal);
            write_lock(&journal->j_state_lock);
            continue;
        }
        wake_up(&journal->j_wait_done_commit);
        DEFINE_WAIT(wait);
        // The thread queues itself before it releases j_state_lock. A commit request or an unmount
        // flag set after that finds it on the queue, so the wakeup cannot be lost between the test
        // and schedule.
        prepare_to_wait(&journal->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
        jbd2_transaction *t = journal->j_running_transaction;
        // Sleeps unless the running transaction has already reached its age limit; in that case it
        // goes straight on to request the commit.
        if (!t || time_before(jiffies, t->t_expires)) {
            write_unlock(&journal->j_state_lock);
            schedule();
            write_lock(&journal->j_state_lock);
        }
        finish_wait(&journal->j_wait_commit, &wait);
        // The lock was dropped during the sleep, so the running transaction may be another one by
        // now and is read again.
        t = journal->j_running_transaction;
        if (t && time_after_eq(jiffies, t->t_expires))
            journal->j_commit_request = t->t_tid;
    }
    // Any running timer callback has finished when this returns, so none can use j_task after it
    // is cleared. The callback does not take j_state_lock, so waiting for it with the lock held
    // cannot deadlock.
    timer_delete_sync(&journal->j_commit_timer);
    journal->j_task = nullptr;
    wake_up(&journal->j_wait_done_commit);
    write_unlock(&journal->j_state_lock);
    return 0;
}

int jbd2_journal_start_thread(jbd2_journal *journal)
{
    task_struct *t = kthread_create(kjournald2, journal, "jbd2/%s", journal->j_devname);
    if (IS_ERR(t))
        return int(PTR_ERR(t));
    wake_up_process(t);
    // Waits until the thread has announced itself. Otherwise jbd2_journal_kill_thread could find
    // j_task still null and return while the thread was only starting.
    wait_event(journal->j_wait_done_commit, journal->j_task != nullptr);
    return 0;
}

// Asks the commit thread to stop and waits for it. The thread looks at the flag at the top of its
// loop, ahead of commit requests, so a transaction still running is left for jbd2_journal_destroy
// to commit.
void jbd2_journal_kill_thread(jbd2_journal *journal)
{
    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_UNMOUNT;
    while (journal->j_task) {
        write_unlock(&journal->j_state_lock);
        wake_up(&journal->j_wait_commit);
        wait_event(journal->j_wait_done_commit, journal->j_task == nullptr);
        // Taking the lock again also waits for the thread to release it after it cleared j_task,
        // so the thread has stopped using the lock before the caller goes on to free the journal.
        write_lock(&journal->j_state_lock);
    }
    write_unlock(&journal->j_state_lock);
}

// Requests a commit with j_state_lock already held for writing. Returns 1 just when this call made
// a new request; 0 means it was requested before or that target is not the running transaction.
int __jbd2_log_start_commit(jbd2_journal *journal, tid_t target)
{
    if (journal->j_commit_request == target)
        return 0;
    jbd2_transaction *t = journal->j_running_transaction;
    if (t && t->t_tid == target) {
        journal->j_commit_request = target;
        t->t_requested = jiffies;
        wake_up(&journal->j_wait_commit);
        return 1;
    }
    // Asking for an older transaction is harmless, since its commit was already requested. A
    // target that is newer than the last request yet not running cannot be satisfied and is worth
    // a warning.
    if (!tid_geq(journal->j_commit_request, target))
        WARN_ONCE(1, "JBD2: bad log_start_commit: %u %u %u %u\n", journal->j_commit_request,
                  journal->j_commit_sequence, target, t ? t->t_tid : 0);
    return 0;
}

int jbd2_log_start_commit(jbd2_journal *journal, tid_t tid)
{
    write_lock(&journal->j_state_lock);
    int ret = __jbd2_log_start_commit(journal, tid);
    write_unlock(&journal->j_state_lock);
    return ret;
}

// Starts a commit of the running transaction, or else reports the one being committed. A result of
// 1 means there is a transaction to wait for and its number is in *ptid, if ptid was given; 0
// means the journal is idle.
int jbd2_journal_start_commit(jbd2_journal *journal, tid_t *ptid)
{
    int ret = 0;
    write_lock(&journal->j_state_lock);
    if (journal->j_running_transaction) {
        tid_t tid = journal->j_running_transaction->t_tid;
        __jbd2_log_start_commit(journal, tid);
        if (ptid)
            *ptid = tid;
        ret = 1;
    } else if (journal->j_committing_transaction) {
        if (ptid)
            *ptid = journal->j_committing_transaction->t_tid;
        ret = 1;
    }
    write_unlock(&journal->j_state_lock);
    return ret;
}

int jbd2_log_wait_commit(jbd2_journal *journal, tid_t tid)
{
    read_lock(&journal->j_state_lock);
    // If 10 is the last commit and tid is 12, this waits through 11 until 12 is done. The thread
    // is woken each time around in case it sleeps with work pending.
    while (tid_gt(tid, journal->j_commit_sequence)) {
        read_unlock(&journal->j_state_lock);
        wake_up(&journal->j_wait_commit);
        wait_event(journal->j_wait_done_commit, !tid_gt(tid, journal->j_commit_sequence));
        read_lock(&journal->j_state_lock);
    }
    read_unlock(&journal->j_state_lock);
    // The wait also ends when an aborted journal finishes its commits, so the abort flag is what
    // tells the caller whether the data is durable.
    return is_journal_aborted(journal) ? -EIO : 0;
}

// Makes sure that tid is committed, starting the commit if needed. If tid is neither running nor
// committing it is taken as finished, and 0 comes back without a wait.
int jbd2_complete_transaction(jbd2_journal *journal, tid_t tid)
{
    bool need_to_wait = true;
    read_lock(&journal->j_state_lock);
    if (journal->j_running_transaction && journal->j_running_transaction->t_tid == tid) {
        if (journal->j_commit_request != tid) {
            // jbd2_log_start_commit takes the same lock for writing, so the read lock has to go
            // first.
            read_unlock(&journal->j_state_lock);
            jbd2_log_start_commit(journal, tid);
            return jbd2_log_wait_commit(journal, tid);
        }
    } else if (!(journal->j_committing_transaction && journal->j_committing_transaction->t_tid == tid)) {
        need_to_wait = false;
    }
    read_unlock(&journal->j_state_lock);
    return need_to_wait ? jbd2_log_wait_commit(journal, tid) : 0;
}

bool jbd2_transaction_committed(jbd2_journal *journal, tid_t tid)
{
    // Reads the number without the lock. Commit numbers move forward, so a stale value can only
    // report a finished transaction as not yet committed.
    return tid_geq(READ_ONCE(journal->j_commit_sequence), tid);
}

// Commits what is pending and waits: 1 if there was something to wait for, 0 if there was nothing,
// or a negative error.
int __jbd2_journal_force_commit(jbd2_journal *journal)
{
    jbd2_transaction *transaction = nullptr;
    bool need_to_start = false;
    read_lock(&journal->j_state_lock);
    // A caller inside a handle is part of the running transaction, and waiting for that one to
    // commit would wait for the caller itself. Such a caller waits for the committing transaction,
    // if there is one.
    if (journal->j_running_transaction && !current->journal_info) {
        transaction = journal->j_running_transaction;
        if (!tid_geq(journal->j_commit_request, transaction->t_tid))
            need_to_start = true;
    } else if (journal->j_committing_transaction) {
        transaction = journal->j_committing_transaction;
    }
    if (!transaction) {
        read_unlock(&journal->j_state_lock);
        return 0;
    }
    tid_t tid = transaction->t_tid;
    read_unlock(&journal->j_state_lock);
    if (need_to_start)
        jbd2_log_start_commit(journal, tid);
    int ret = jbd2_log_wait_commit(journal, tid);
    return ret ? ret : 1;
}

bool jbd2_journal_force_commit_nested(jbd2_journal *journal) { return __jbd2_journal_force_commit(journal) > 0; }

int jbd2_journal_force_commit(jbd2_journal *journal)
{
    // The caller must not have a handle open here; jbd2_journal_force_commit_nested is the variant
    // that allows it. The 1 for a completed wait is turned into plain success.
    BUG_ON(current->journal_info);
    int ret = __jbd2_journal_force_commit(journal);
    return ret > 0 ? 0 : ret;
}

// Tells whether the commit of tid will still flush the file system's device, in which case the
// caller can leave out a flush of its own. False if barriers are off or the transaction is already
// committed.
bool jbd2_trans_will_send_data_barrier(jbd2_journal *journal, tid_t tid)
{
    bool ret = false;
    if (!(journal->j_flags & JBD2_BARRIER))
        return false;
    read_lock(&journal->j_state_lock);
    if (tid_geq(journal->j_commit_sequence, tid))
        goto out;
    {
        jbd2_transaction *commit_trans = journal->j_committing_transaction;
        if (!commit_trans || commit_trans->t_tid != tid) {
            jbd2_transaction *t = journal->j_running_transaction;
            if (WARN_ON_ONCE(!t || t->t_tid != tid))
                goto out;
            // The transaction is still running, so it can be marked to flush the data device when
            // it commits, and the answer is yes.
            t->t_need_data_flush = 1;
            ret = true;
            goto out;
        }
        // With a separate journal device the data device gets its own flush, which needs the mark
        // and is still to come just before T_COMMIT_DFLUSH. With one shared device the journal's
        // flush covers both, up to T_COMMIT_JFLUSH.
        if (journal->j_fs_dev != journal->j_dev) {
            if (!commit_trans->t_need_data_flush || commit_trans->t_state >= T_COMMIT_DFLUSH)
                goto out;
        } else if (commit_trans->t_state >= T_COMMIT_JFLUSH) {
            goto out;
        }
        ret = true;
    }
out:
    read_unlock(&journal->j_state_lock);
    return ret;
}

// ---- Fast commits -------------------------------------------------------------------------------

int jbd2_fc_begin_commit(jbd2_journal *journal, tid_t tid)
{
    // Claims the fast-commit area for one fast commit of tid. After 0 the caller must finish with
    // jbd2_fc_end_commit or the fallback variant. -EALREADY means that tid is committed or that
    // another commit was waited for, and -EINVAL that fast commits are not possible now.
    if (is_journal_aborted(journal))
        return -EIO;
    // No full commit has completed since the journal was opened, so there is no committed base for
    // a fast commit to build on.
    if (!journal->j_stats.ts_tid)
        return -EINVAL;
    write_lock(&journal->j_state_lock);
    if (tid_geq(journal->j_commit_sequence, tid)) {
        write_unlock(&journal->j_state_lock);
        return -EALREADY;
    }
    // The disk's superblock does not show the area yet: a fast commit would not be replayed.
    if (journal->j_flags & JBD2_FC_SB_CLEARED) {
        write_unlock(&journal->j_state_lock);
        return -EINVAL;
    }
    if (journal->j_flags & (JBD2_FULL_COMMIT_ONGOING | JBD2_FAST_COMMIT_ONGOING)) {
        DEFINE_WAIT(wait);
        // Queued before the lock is released, so the wakeup after the other commit clears its flag
        // is not missed. Afterwards the caller gets -EALREADY and must check for itself whether
        // its changes were covered.
        prepare_to_wait(&journal->j_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
        write_unlock(&journal->j_state_lock);
        schedule();
        finish_wait(&journal->j_fc_wait, &wait);
        return -EALREADY;
    }
    journal->j_flags |= JBD2_FAST_COMMIT_ONGOING;
    write_unlock(&journal->j_state_lock);
    return 0;
}

namespace {

int __jbd2_fc_end_commit(jbd2_journal *journal, tid_t tid, bool fallback)
{
    // The callback runs while the ongoing flag is still set, so no new fast commit can begin
    // during the cleanup.
    if (journal->j_fc_cleanup_callback)
        journal->j_fc_cleanup_callback(journal, 0, tid);
    write_lock(&journal->j_state_lock);
    journal->j_flags &= ~JBD2_FAST_COMMIT_ONGOING;
    // Both flags change under one hold of the lock, so a fast commit cannot slip in between the
    // end of this one and the full commit that replaces it.
    if (fallback)
        journal->j_flags |= JBD2_FULL_COMMIT_ONGOING;
    write_unlock(&journal->j_state_lock);
    wake_up(&journal->j_fc_wait);
    if (fallback)
        return jbd2_complete_transaction(journal, tid);
    return 0;
}

} // namespace

int jbd2_fc_end_commit(jbd2_journal *journal) { return __jbd2_fc_end_commit(journal, 0, false); }

int jbd2_fc_end_commit_fallback(jbd2_journal *journal)
{
    read_lock(&journal->j_state_lock);
    // The number is read under the lock and passed on by value, as the transaction may be gone by
    // the time it is used.
    tid_t tid = journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0;
    read_unlock(&journal->j_state_lock);
    return __jbd2_fc_end_commit(journal, tid, true);
}

int jbd2_fc_get_buf(jbd2_journal *journal, buffer_head **bh_out)
{
    unsigned long blocknr;
    u64 pblock;
    // With j_fc_first 7937 and j_fc_last 8192, the first call uses block 7937 and slot 0, and the
    // last one that succeeds uses block 8191 and slot 254. After that -EINVAL says that the area
    // is full.
    if (journal->j_fc_first + journal->j_fc_off < journal->j_fc_last) {
        blocknr = journal->j_fc_first + journal->j_fc_off;
        journal->j_fc_off++;
    } else {
        return -EINVAL;
    }
    int ret = jbd2_journal_bmap(journal, blocknr, &pblock);
    if (ret)
        return ret;
    buffer_head *bh = bdev_getblk(journal->j_dev, pblock, unsigned(journal->j_blocksize), JBD2_BUFFER_GFP);
    if (!bh)
        return -ENOMEM;
    // The slot and *bh_out share the one reference from bdev_getblk, which jbd2_fc_wait_bufs or
    // jbd2_fc_release_bufs drops.
    journal->j_fc_wbuf[journal->j_fc_off - 1] = bh;
    *bh_out = bh;
    return 0;
}

namespace {

// Clears the blocks of the fast-commit area that older fast commits used, once a full commit
// covers them.  A replay reads the area from its first block on until a block holds no record,
// so a log of the next transaction must never be followed by whole records of an older one: the
// repair tool takes such a log for a corrupt journal.  The blocks are written together and
// waited for before a new fast commit can begin.  True when every block was cleared.
bool jbd2_fc_clear_head(jbd2_journal *journal)
{
    unsigned long n = journal->j_fc_used;
    // Capped by the array, which also gives 0 when no area is set up: the array size is then 0 and
    // the null array is not touched.
    if (n > unsigned(journal->j_fc_wbufsize))
        n = unsigned(journal->j_fc_wbufsize);
    // With barriers on, the zeroes are written with FUA, so they are on stable storage before the
    // superblock shows the area again.
    blk_opf_t flags = REQ_SYNC | REQ_META | ((journal->j_flags & JBD2_BARRIER) ? REQ_FUA : 0);
    unsigned long submitted = 0;
    for (unsigned long i = 0; i < n; i++) {
        u64 pblock;
        if (jbd2_journal_bmap(journal, journal->j_fc_first + i, &pblock))
            break;
        buffer_head *bh =
            bdev_getblk(journal->j_dev, pblock, unsigned(journal->j_blocksize), JBD2_BUFFER_GFP | __GFP_NOFAIL);
        if (!bh)
            break;
        lock_buffer(bh);
        // The whole block is overwritten, so its old content need not be read. Marking it up to
        // date and not dirty keeps ordinary writeback from sending it a second time.
        memset(bh->b_data, 0, bh->b_size);
        set_buffer_uptodate(bh);
        clear_buffer_dirty(bh);
        get_bh(bh);
        bh->b_end_io = end_buffer_write_sync;
        submit_bh(REQ_OP_WRITE | flags, bh);
        // The fast-commit array doubles as the list of writes in flight; every slot used is null
        // again once its write has been waited for.
        journal->j_fc_wbuf[submitted++] = bh;
    }
    // Stopping early counts as failure, yet the writes already sent are still waited for, since
    // their buffers and slots must be released.
    bool ok = submitted == n;
    for (unsigned long i = 0; i < submitted; i++) {
        buffer_head *bh = journal->j_fc_wbuf[i];
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            ok = false;
        brelse(bh);
        journal->j_fc_wbuf[i] = nullptr;
    }
    // A block that could not be cleared is tried again after the next full commit.
    if (ok)
        journal->j_fc_used = 0;
    return ok;
}

} // namespace

// Retires the fast-commit area after the commit block of a full commit over fast commits: the
// superblock names the commit as the log's start with the fast-commit feature cleared and the
// log's tail moves there in memory too, then the area is cleared, then the superblock is written
// again with the feature.  The repair tool refuses a journal whose fast-commit head names an
// older transaction.
int jbd2_fc_retire_area(jbd2_journal *journal, tid_t tid, unsigned long log_start, blk_opf_t flags)
{
    mutex_lock(&journal->j_checkpoint_mutex);
    write_lock(&journal->j_state_lock);
    // Set before the first superblock write, so that write goes out without the feature and
    // jbd2_fc_begin_commit turns new fast commits away while the area is being cleared.
    journal->j_flags |= JBD2_FC_SB_CLEARED;
    write_unlock(&journal->j_state_lock);
    int err = __jbd2_update_log_tail(journal, tid, log_start, flags | REQ_FUA);
    if (!err && !jbd2_fc_clear_head(journal))
        err = -EIO;
    // If either step failed the flag stays set: the disk keeps hiding the area and fast commits
    // get -EINVAL until a later call succeeds.
    if (!err) {
        write_lock(&journal->j_state_lock);
        journal->j_flags &= ~JBD2_FC_SB_CLEARED;
        write_unlock(&journal->j_state_lock);
        // The flag has to be cleared first, or jbd2_write_superblock would mask the feature out of
        // this write too.
        err = jbd2_journal_update_sb_log_tail(journal, tid, log_start, REQ_FUA);
    }
    mutex_unlock(&journal->j_checkpoint_mutex);
    return err;
}

int jbd2_fc_wait_bufs(jbd2_journal *journal, int num_blks)
{
    int j_fc_off = int(journal->j_fc_off);
    // Waits for the newest num_blks buffers, last one first: with j_fc_off 5 and num_blks 2 it
    // takes slots 4 and 3.
    for (int i = j_fc_off - 1; i >= j_fc_off - num_blks; i--) {
        buffer_head *bh = journal->j_fc_wbuf[i];
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            // Lowers the offset to just past the failed slot, so jbd2_fc_release_bufs starts with
            // that buffer and not with the slots already emptied. If slot 3 fails, the offset
            // becomes 4.
            journal->j_fc_off = (unsigned long)(i + 1);
            return -EIO;
        }
        put_bh(bh);
        journal->j_fc_wbuf[i] = nullptr;
    }
    return 0;
}

int jbd2_fc_release_bufs(jbd2_journal *journal)
{
    // Drops buffers from the newest slot down without waiting for them, and stops at the first
    // empty slot.
    for (int i = int(journal->j_fc_off) - 1; i >= 0; i--) {
        buffer_head *bh = journal->j_fc_wbuf[i];
        if (!bh)
            break;
        put_bh(bh);
        journal->j_fc_wbuf[i] = nullptr;
    }
    return 0;
}

// ---- Aborting and the recorded error ------------------------------------------------------------

void jbd2_journal_abort(jbd2_journal *journal, int errnum)
{
    // The mutex covers both the state change and the superblock write, so two aborts cannot record
    // their errors out of order. The caller must not hold j_state_lock or the superblock buffer's
    // lock, as both are taken on the way.
    mutex_lock(&journal->j_abort_mutex);
    write_lock(&journal->j_state_lock);
    if (journal->j_flags & JBD2_ABORT) {
        int old_errno = journal->j_errno;
        write_unlock(&journal->j_state_lock);
        // The first error is kept, with one exception: a shutdown replaces it, and
        // jbd2_journal_update_sb_errno then writes 0 to the disk.
        if (old_errno != -ESHUTDOWN && errnum == -ESHUTDOWN) {
            write_lock(&journal->j_state_lock);
            journal->j_errno = errnum;
            write_unlock(&journal->j_state_lock);
            jbd2_journal_update_sb_errno(journal);
        }
        mutex_unlock(&journal->j_abort_mutex);
        return;
    }
    printk(KERN_ERR "Aborting journal on device %s.\n", journal->j_devname);
    journal->j_flags |= JBD2_ABORT;
    journal->j_errno = errnum;
    // The running transaction is sent to commit at once and not at its age limit, so those who
    // wait for it are released soon and see the abort.
    if (journal->j_running_transaction)
        __jbd2_log_start_commit(journal, journal->j_running_transaction->t_tid);
    // Released before the superblock update, which sleeps on the buffer lock and reads j_errno
    // under this same lock.
    write_unlock(&journal->j_state_lock);
    jbd2_journal_update_sb_errno(journal);
    mutex_unlock(&journal->j_abort_mutex);
}

int jbd2_journal_errno(jbd2_journal *journal)
{
    read_lock(&journal->j_state_lock);
    // An aborted journal reads as -EROFS whatever its cause; the recorded error is returned just
    // while the journal is still live, for example one loaded from the superblock.
    int err = (journal->j_flags & JBD2_ABORT) ? -EROFS : journal->j_errno;
    read_unlock(&journal->j_state_lock);
    return err;
}

// Forgets the recorded error in memory, which an aborted journal refuses with -EROFS. The
// superblock keeps its value until jbd2_journal_update_sb_errno writes it.
int jbd2_journal_clear_err(jbd2_journal *journal)
{
    int err = 0;
    write_lock(&journal->j_state_lock);
    if (journal->j_flags & JBD2_ABORT)
        err = -EROFS;
    else
        journal->j_errno = 0;
    write_unlock(&journal->j_state_lock);
    return err;
}

void jbd2_journal_ack_err(jbd2_journal *journal)
{
    write_lock(&journal->j_state_lock);
    // Notes that the recorded error has been seen; without an error the flag is left alone.
    if (journal->j_errno)
        journal->j_flags |= JBD2_ACK_ERR;
    write_unlock(&journal->j_state_lock);
}

// ---- Teardown -----------------------------------------------------------------------------------

int jbd2_journal_destroy(jbd2_journal *journal)
{
    int err = 0;
    // The thread stops first, so from here on nothing else commits, and the last running
    // transaction is committed directly by this call.
    jbd2_journal_kill_thread(journal);
    if (journal->j_running_transaction)
        jbd2_journal_commit_transaction(journal);
    spin_lock(&journal->j_list_lock);
    while (journal->j_checkpoint_transactions) {
        // The checkpoint sleeps and needs j_checkpoint_mutex, so the spinlock is released around
        // it and taken again before the list is looked at.
        spin_unlock(&journal->j_list_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        err = jbd2_log_do_checkpoint(journal);
        mutex_unlock(&journal->j_checkpoint_mutex);
        if (err) {
            // The remaining checkpoint transactions are dropped without being written back, which
            // empties the list so that the assertion below holds. Their blocks are still in the
            // log.
            jbd2_journal_destroy_checkpoint(journal);
            spin_lock(&journal->j_list_lock);
            break;
        }
        spin_lock(&journal->j_list_lock);
    }
    BUG_ON(journal->j_running_transaction || journal->j_committing_transaction ||
           journal->j_checkpoint_transactions);
    spin_unlock(&journal->j_list_lock);
    if (!is_journal_aborted(journal) && journal->j_fs_dev) {
        // A last look for failed writeback before the log is declared empty; if there was any, the
        // abort keeps the log's contents on disk for recovery.
        int wb = errseq_check(&journal->j_fs_dev->bd_mapping->wb_error, journal->j_fs_dev_wb_err);
        if (wb)
            jbd2_journal_abort(journal, wb);
    }
    if (journal->j_sb_buffer) {
        if (!is_journal_aborted(journal)) {
            mutex_lock(&journal->j_checkpoint_mutex);
            write_lock(&journal->j_state_lock);
            // The number moves one past the last one used, and jbd2_mark_journal_empty writes it
            // as s_sequence: if the counter stood at 57, the disk gets 58.
            journal->j_tail_sequence = ++journal->j_transaction_sequence;
            write_unlock(&journal->j_state_lock);
            // The preflush pushes the checkpointed blocks to stable storage before the superblock
            // says that the log is no longer needed.
            jbd2_mark_journal_empty(journal, REQ_PREFLUSH | REQ_FUA);
            mutex_unlock(&journal->j_checkpoint_mutex);
        } else {
            err = -EIO;
        }
        brelse(journal->j_sb_buffer);
        // Set to null so that journal_free_common does not release the buffer a second time.
        journal->j_sb_buffer = nullptr;
    }
    jbd2_stats_proc_exit(journal);
    // The inode is released late because the commit and the checkpoints above may still map
    // journal blocks through it.
    if (journal->j_inode)
        iput(journal->j_inode);
    journal_free_common(journal);
    return err;
}

namespace {

// Discards (JBD2_JOURNAL_FLUSH_DISCARD) or zeroes (JBD2_JOURNAL_FLUSH_ZEROOUT) every log block,
// one request per run of contiguous device blocks, then flushes the device's cache.
int jbd2_journal_erase_run(jbd2_journal *journal, unsigned flags, u64 start, u64 stop)
{
    // The range is [start, stop) in device blocks. With 4096-byte blocks, [100, 103) is byte
    // 409600 for 12288 bytes, which is sector 800 for 24 sectors.
    u64 bs = u64(journal->j_blocksize);
    u64 byte_start = start * bs, byte_count = (stop - start) * bs;
    // Cached pages of the range are dropped first, so that stale journal contents are not read
    // back or written over the wiped blocks. The end of this range is inclusive, hence the minus
    // one.
    truncate_inode_pages_range(journal->j_dev->bd_mapping, loff_t(byte_start), loff_t(byte_start + byte_count - 1));
    int err;
    if (flags == JBD2_JOURNAL_FLUSH_DISCARD)
        err = blkdev_issue_discard(journal->j_dev, byte_start / 512, byte_count / 512, GFP_NOFS);
    else
        err = blkdev_issue_zeroout(journal->j_dev, byte_start / 512, byte_count / 512, GFP_NOFS, 0);
    if (err)
        printk(KERN_ERR "JBD2: (error %d) unable to wipe journal at physical blocks [%llu, %llu)", err,
               (unsigned long long)start, (unsigned long long)stop);
    return err;
}

int __jbd2_journal_erase(jbd2_journal *journal, unsigned flags)
{
    // Exactly one of the two modes must be given; both together are refused as well.
    if (flags != JBD2_JOURNAL_FLUSH_DISCARD && flags != JBD2_JOURNAL_FLUSH_ZEROOUT)
        return -EINVAL;
    if (flags == JBD2_JOURNAL_FLUSH_DISCARD && !bdev_max_discard_sectors(journal->j_dev))
        return -EOPNOTSUPP;
    // Starts at the first log block, so the superblock is spared, and runs to the journal's full
    // length, which takes in the fast-commit area.
    unsigned long log_offset = be32_to_cpu(journal->j_superblock->s_first);
    bool in_run = false;
    u64 run_start = 0, run_stop = 0; // the device blocks [run_start, run_stop)
    for (unsigned long block = log_offset; block < journal->j_total_len; block++) {
        u64 phys_block;
        int err = jbd2_journal_bmap(journal, block, &phys_block);
        if (err) {
            printk(KERN_ERR "JBD2: bad block at offset %lu", block);
            return err;
        }
        // A block that directly follows the run extends it. Device blocks 100, 101, 102 and 500
        // become the two runs [100, 103) and [500, 501).
        if (in_run && phys_block == run_stop) {
            run_stop++;
            continue;
        }
        if (in_run) {
            err = jbd2_journal_erase_run(journal, flags, run_start, run_stop);
            if (err)
                return err;
        }
        in_run = true;
        run_start = phys_block;
        run_stop = phys_block + 1;
    }
    // The loop sends a run when the next one begins, so the last run is still open here.
    if (in_run) {
        int err = jbd2_journal_erase_run(journal, flags, run_start, run_stop);
        if (err)
            return err;
    }
    return blkdev_issue_flush(journal->j_dev);
}

} // namespace

// Commits and checkpoints everything, then marks the log empty and, if flags ask for it, wipes it.
// The caller must keep new transactions from starting meanwhile, or the assertions at the end
// fail.
int jbd2_journal_flush(jbd2_journal *journal, unsigned flags)
{
    int err = 0;
    jbd2_transaction *transaction = nullptr;
    write_lock(&journal->j_state_lock);
    if (journal->j_running_transaction) {
        transaction = journal->j_running_transaction;
        __jbd2_log_start_commit(journal, transaction->t_tid);
    } else if (journal->j_committing_transaction) {
        transaction = journal->j_committing_transaction;
    }
    // The number is saved under the lock, since the transaction may be freed once the lock is
    // released.
    tid_t tid = transaction ? transaction->t_tid : 0;
    write_unlock(&journal->j_state_lock);
    if (transaction)
        jbd2_log_wait_commit(journal, tid);

    spin_lock(&journal->j_list_lock);
    while (!err && journal->j_checkpoint_transactions) {
        spin_unlock(&journal->j_list_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        err = jbd2_log_do_checkpoint(journal);
        mutex_unlock(&journal->j_checkpoint_mutex);
        spin_lock(&journal->j_list_lock);
    }
    spin_unlock(&journal->j_list_lock);

    // The result of the commit wait was not looked at, so this is where a failed commit is
    // noticed, before the log is declared empty.
    if (is_journal_aborted(journal))
        return -EIO;

    mutex_lock(&journal->j_checkpoint_mutex);
    if (!err) {
        err = jbd2_cleanup_journal_tail(journal);
        if (err < 0) {
            mutex_unlock(&journal->j_checkpoint_mutex);
            return err;
        }
        // A positive result from the tail cleanup is no error and must not be returned to the
        // caller.
        err = 0;
    }
    jbd2_mark_journal_empty(journal, REQ_FUA);
    // Wiping comes after the superblock says that the log is empty. In the other order, a crash in
    // between would leave a log marked for replay with part of it gone.
    if (flags)
        err = __jbd2_journal_erase(journal, flags);
    mutex_unlock(&journal->j_checkpoint_mutex);

    write_lock(&journal->j_state_lock);
    BUG_ON(journal->j_running_transaction || journal->j_committing_transaction ||
           journal->j_checkpoint_transactions);
    // An empty log has its head at its tail, and its tail number is the one the next transaction
    // will get.
    BUG_ON(journal->j_head != journal->j_tail || journal->j_tail_sequence != journal->j_transaction_sequence);
    write_unlock(&journal->j_state_lock);
    return err;
}

// Discards the log's contents instead of replaying them, and so must come before
// jbd2_journal_load. If write is 0, the skipping happens in memory alone and the disk keeps its
// log.
int jbd2_journal_wipe(jbd2_journal *journal, int write)
{
    BUG_ON(journal->j_flags & JBD2_LOADED);
    if (!journal->j_tail)
        return 0;
    printk(KERN_WARNING "JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
    int err = jbd2_journal_skip_recovery(journal);
    if (write) {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_mark_journal_empty(journal, REQ_FUA);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    return err;
}

// ---- The caches, made at boot -------------------------------------------------------------------

namespace {

// Also runs after a partial set-up, where some caches are still null. The pointers are cleared
// because journal_init takes a non-null head cache to mean that everything is ready.
void jbd2_destroy_handle_and_head_caches()
{
    jbd2_journal_destroy_revoke_record_cache();
    jbd2_journal_destroy_revoke_table_cache();
    jbd2_journal_destroy_inode_cache();
    kmem_cache_destroy(jbd2_journal_head_cache);
    jbd2_journal_head_cache = nullptr;
    kmem_cache_destroy(jbd2_handle_cache);
    jbd2_handle_cache = nullptr;
}

} // namespace

void jbd2_journal_destroy_caches()
{
    jbd2_destroy_handle_and_head_caches();
    jbd2_journal_destroy_transaction_cache();
    jbd2_journal_destroy_slabs();
}

int journal_init()
{
    // Makes a second call harmless, which would otherwise create the caches twice.
    if (jbd2_journal_head_cache)
        return 0;
    int ret = jbd2_journal_init_revoke_record_cache();
    if (ret)
        goto fail;
    ret = jbd2_journal_init_revoke_table_cache();
    if (ret)
        goto fail;
    // Memory of this cache stays a journal head until an RCU grace period has passed, so a reader
    // under RCU may still look at a head that was just freed, though it may already have been
    // reused.
    jbd2_journal_head_cache = kmem_cache_create("jbd2_journal_head", sizeof(jbd2_journal_head), 0,
                                                SLABF_TYPESAFE_BY_RCU, nullptr);
    if (!jbd2_journal_head_cache) {
        printk(KERN_EMERG "JBD2: no memory for journal_head cache\n");
        ret = -ENOMEM;
        goto fail;
    }
    jbd2_handle_cache = kmem_cache_create("jbd2_journal_handle", sizeof(handle_t), 0, 0, nullptr);
    if (!jbd2_handle_cache) {
        printk(KERN_EMERG "JBD2: failed to create handle cache\n");
        ret = -ENOMEM;
        goto fail;
    }
    ret = jbd2_journal_init_inode_cache();
    if (ret)
        goto fail;
    ret = jbd2_journal_init_transaction_cache();
    if (ret)
        goto fail;
    // The result is not checked, since journals run without statistics if the directory is
    // missing.
    proc_jbd2_stats = proc_mkdir("fs/jbd2", nullptr);
    return 0;
fail:
    // One teardown serves every failure point, whichever caches had been made by then.
    jbd2_journal_destroy_caches();
    return ret;
}
fs_initcall(journal_init);

} // namespace vorel
