// Revoke records: a freed metadata block that an earlier transaction logged is revoked in the
// running transaction, so that a replay never writes the stale logged copy over what the block
// holds next. The records of a transaction collect in the journal's current hash table; the
// commit switches to the other table and writes the records of the previous one into revoke
// blocks of the log. Recovery keeps the newest revoking transaction of every block in the same
// table and asks it whether a logged copy is stale.
#include <vorel/jbd2.h>

#include <vorel/blkdev.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Cache for the single hash records; insert_revoke_hash allocates from it, and cancelling, writing
// out or clearing a record returns it here.
kmem_cache *jbd2_revoke_record_cache;
kmem_cache *jbd2_revoke_table_cache;

constexpr u32 REVOKE_HASH_MULT = 0x61C88647u;

// The bucket of a block: a multiplicative hash of both halves of its number.
unsigned hash(jbd2_journal *journal, u64 block)
{
    u32 low = u32(block), high = u32(block >> 32);
    int shift = journal->j_revoke->hash_shift;
    // A table with one bucket has shift 0. The general formula would then shift a 32-bit value by
    // 32, which is undefined.
    if (shift == 0)
        return 0;
    return ((low ^ (high * REVOKE_HASH_MULT)) * REVOKE_HASH_MULT) >> (32 - shift);
}

// Adds a record to the current table without looking for an existing one of the same block.
// jbd2_journal_revoke checks the buffer's revoked flag first, and jbd2_journal_set_revoke searches
// the table first.
int insert_revoke_hash(jbd2_journal *journal, u64 blocknr, tid_t seq)
{
    // Allocated before the spinlock is taken because the allocation can sleep. GFP_NOFS keeps
    // memory reclaim from calling back into a filesystem that already has a handle open.
    auto *record = static_cast<jbd2_revoke_record_s *>(kmem_cache_alloc(jbd2_revoke_record_cache,
                                                                         GFP_NOFS | __GFP_NOFAIL));
    if (!record)
        return -ENOMEM;
    record->sequence = seq;
    record->blocknr = blocknr;
    list_head *hash_list = &journal->j_revoke->hash_table[hash(journal, blocknr)];
    spin_lock(&journal->j_revoke_lock);
    list_add(&record->hash, hash_list);
    spin_unlock(&journal->j_revoke_lock);
    return 0;
}

// Searches the block's bucket in the current table and returns null if there is no record. The
// lock is dropped before the return, so the caller has to be sure that nobody frees the record
// while it uses the pointer.
jbd2_revoke_record_s *find_revoke_record(jbd2_journal *journal, u64 blocknr)
{
    list_head *hash_list = &journal->j_revoke->hash_table[hash(journal, blocknr)];
    spin_lock(&journal->j_revoke_lock);
    for (list_head *p = hash_list->next; p != hash_list; p = p->next) {
        auto *record = container_of(p, jbd2_revoke_record_s, hash);
        if (record->blocknr == blocknr) {
            spin_unlock(&journal->j_revoke_lock);
            return record;
        }
    }
    spin_unlock(&journal->j_revoke_lock);
    return nullptr;
}

// The open revoke block of a write-out: its buffer and the offset of the next record.
struct revoke_block_writer {
    jbd2_transaction *transaction;
    list_head *log_bufs;
    buffer_head *descriptor;
    int offset;
};

// Completes a revoke block and submits it. The byte count and checksum go in before the buffer is
// marked dirty and written. After an abort nothing is submitted, but the buffer stays on the log
// list.
void flush_descriptor(jbd2_journal *journal, buffer_head *descriptor, int offset)
{
    if (is_journal_aborted(journal))
        return;
    auto *header = reinterpret_cast<jbd2_journal_revoke_header_t *>(descriptor->b_data);
    // r_count is in bytes and includes the header, because offset starts at the header size: a
    // 16-byte header with three 8-byte records gives 40.
    header->r_count = cpu_to_be32(u32(offset));
    jbd2_descriptor_block_csum_set(journal, descriptor);
    set_buffer_jwrite(descriptor);
    set_buffer_dirty(descriptor);
    write_dirty_buffer(descriptor, REQ_SYNC | REQ_META | REQ_IDLE);
}

// Appends one block number to the open revoke block, first closing a full one and opening a new
// one as needed. The record itself is left alone; the caller unlinks and frees it in either case.
void write_one_revoke_record(revoke_block_writer *w, jbd2_revoke_record_s *record)
{
    jbd2_journal *journal = w->transaction->t_journal;
    if (is_journal_aborted(journal))
        return;
    int sz = jbd2_has_feature_64bit(journal) ? 8 : 4;
    int csum_size = jbd2_journal_has_csum_v2or3(journal) ? int(sizeof(jbd2_journal_block_tail)) : 0;
    // The checksum tail at the end of the block must stay free. With 4096-byte blocks, a 16-byte
    // header, a 4-byte tail and 8-byte records, 509 records end at 4088; the next would reach
    // 4096, past the limit of 4092, so the block is flushed.
    if (w->descriptor && w->offset + sz > journal->j_blocksize - csum_size) {
        flush_descriptor(journal, w->descriptor, w->offset);
        w->descriptor = nullptr;
    }
    if (!w->descriptor) {
        buffer_head *descriptor = jbd2_journal_get_descriptor_buffer(w->transaction, JBD2_REVOKE_BLOCK);
        if (!descriptor)
            return;
        // The commit waits for it on the log list and releases it there.
        list_add_tail(&descriptor->b_assoc_buffers, w->log_bufs);
        w->descriptor = descriptor;
        w->offset = int(sizeof(jbd2_journal_revoke_header_t));
    }
    if (sz == 8)
        *reinterpret_cast<be64 *>(w->descriptor->b_data + w->offset) = cpu_to_be64(record->blocknr);
    else
        *reinterpret_cast<be32 *>(w->descriptor->b_data + w->offset) = cpu_to_be32(u32(record->blocknr));
    w->offset += sz;
}

} // namespace

// ---- Caches -------------------------------------------------------------------------------------

int jbd2_journal_init_revoke_record_cache()
{
    // A second init without a destroy in between would leak the first cache. The destroy function
    // resets the pointer so that a later init passes this check.
    BUG_ON(jbd2_revoke_record_cache);
    jbd2_revoke_record_cache = kmem_cache_create("jbd2_revoke_record_s", sizeof(jbd2_revoke_record_s), 0,
                                                 SLABF_HWCACHE_ALIGN, nullptr);
    if (!jbd2_revoke_record_cache) {
        printk(KERN_EMERG "JBD2: failed to create revoke_record cache\n");
        return -ENOMEM;
    }
    return 0;
}

int jbd2_journal_init_revoke_table_cache()
{
    BUG_ON(jbd2_revoke_table_cache);
    jbd2_revoke_table_cache = kmem_cache_create("jbd2_revoke_table_s", sizeof(jbd2_revoke_table_s), 0, 0, nullptr);
    if (!jbd2_revoke_table_cache) {
        printk(KERN_EMERG "JBD2: failed to create revoke_table cache\n");
        return -ENOMEM;
    }
    return 0;
}

void jbd2_journal_destroy_revoke_record_cache()
{
    kmem_cache_destroy(jbd2_revoke_record_cache);
    jbd2_revoke_record_cache = nullptr;
}

void jbd2_journal_destroy_revoke_table_cache()
{
    kmem_cache_destroy(jbd2_revoke_table_cache);
    jbd2_revoke_table_cache = nullptr;
}

// ---- Tables -------------------------------------------------------------------------------------

jbd2_revoke_table_s *jbd2_journal_init_revoke_table(int hash_size)
{
    auto *table = static_cast<jbd2_revoke_table_s *>(kmem_cache_alloc(jbd2_revoke_table_cache, GFP_KERNEL));
    if (!table)
        return nullptr;
    table->hash_size = hash_size;
    table->hash_shift = ilog2(u64(hash_size));
    // A bucket array may be too large for contiguous pages, so kvmalloc can fall back to virtual
    // mappings; the array therefore has to be released with kvfree.
    table->hash_table = static_cast<list_head *>(kvmalloc(size_t(hash_size) * sizeof(list_head), GFP_KERNEL));
    if (!table->hash_table) {
        kmem_cache_free(jbd2_revoke_table_cache, table);
        return nullptr;
    }
    for (int i = 0; i < hash_size; i++)
        INIT_LIST_HEAD(&table->hash_table[i]);
    return table;
}

void jbd2_journal_destroy_revoke_table(jbd2_revoke_table_s *table)
{
    // Records are not freed here. Every bucket must have been drained before, by writing the
    // records out, cancelling them or clearing the table.
    for (int i = 0; i < table->hash_size; i++)
        BUG_ON(!list_empty(&table->hash_table[i]));
    kvfree(table->hash_table);
    kmem_cache_free(jbd2_revoke_table_cache, table);
}

int jbd2_journal_init_revoke(jbd2_journal *journal, int hash_size)
{
    BUG_ON(journal->j_revoke_table[0]);
    // A power of two shares no bit with its predecessor: 256 & 255 is 0, while 192 & 191 is 128
    // and stops here. Zero would pass the bit test, hence the separate check for it.
    BUG_ON(hash_size <= 0 || (hash_size & (hash_size - 1)));
    journal->j_revoke_table[0] = jbd2_journal_init_revoke_table(hash_size);
    if (!journal->j_revoke_table[0])
        return -ENOMEM;
    journal->j_revoke_table[1] = jbd2_journal_init_revoke_table(hash_size);
    if (!journal->j_revoke_table[1]) {
        jbd2_journal_destroy_revoke_table(journal->j_revoke_table[0]);
        // Reset so that a retry of the init does not trip over the first check.
        journal->j_revoke_table[0] = nullptr;
        return -ENOMEM;
    }
    journal->j_revoke = journal->j_revoke_table[1];
    return 0;
}

// Accepts a journal whose tables were never set up, and can be called twice, because each pointer
// is tested and then cleared.
void jbd2_journal_destroy_revoke(jbd2_journal *journal)
{
    journal->j_revoke = nullptr;
    for (int i = 0; i < 2; i++) {
        if (journal->j_revoke_table[i])
            jbd2_journal_destroy_revoke_table(journal->j_revoke_table[i]);
        journal->j_revoke_table[i] = nullptr;
    }
}

// ---- Revoking and cancelling --------------------------------------------------------------------

int jbd2_journal_revoke(handle_t *handle, u64 blocknr, buffer_head *bh_in)
{
    jbd2_journal *journal = handle->h_transaction->t_journal;
    // A version 1 superblock cannot carry the feature; the revoke still protects this mount.
    jbd2_journal_set_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE);

    block_device *bdev = journal->j_fs_dev;
    buffer_head *bh = bh_in;
    if (!bh)
        bh = __find_get_block(bdev, blocknr, unsigned(journal->j_blocksize));

    if (WARN_ON_ONCE(handle->h_revoke_credits <= 0)) {
        if (!bh_in)
            brelse(bh);
        return -EIO;
    }
    if (bh) {
        // A set flag means the block was already revoked and not journalled since. A second revoke
        // would put a duplicate record into the table.
        if (buffer_revoked(bh)) {
            printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_revoke", "!buffer_revoked(bh)");
            printk(KERN_ERR "inconsistent data on disk\n");
            if (!bh_in)
                brelse(bh);
            return -EIO;
        }
        set_buffer_revoked(bh);
        set_buffer_revokevalid(bh);
        if (bh_in)
            jbd2_journal_forget(handle, bh_in);
        else
            __brelse(bh);
    }
    handle->h_revoke_credits--;
    return insert_revoke_hash(journal, blocknr, handle->h_transaction->t_tid);
}

// Runs whenever a handle gets write or create access to a block, and removes a revoke of that
// block from the current table.
void jbd2_journal_cancel_revoke(handle_t *handle, jbd2_journal_head *jh)
{
    jbd2_journal *journal = handle->h_transaction->t_journal;
    buffer_head *bh = jh2bh(jh);
    bool need_cancel;
    // Once revoke-valid is set the revoked flag alone tells whether a record is pending.
    if (test_set_buffer_revokevalid(bh)) {
        need_cancel = test_clear_buffer_revoked(bh);
    } else {
        // Without revoke-valid the revoked flag says nothing, so the table has to be searched. The
        // test above has now set revoke-valid, which lets later calls skip the search.
        need_cancel = true;
        clear_buffer_revoked(bh);
    }
    if (!need_cancel)
        return;
    jbd2_revoke_record_s *record = find_revoke_record(journal, bh->b_blocknr);
    if (record) {
        spin_lock(&journal->j_revoke_lock);
        list_del(&record->hash);
        spin_unlock(&journal->j_revoke_lock);
        kmem_cache_free(jbd2_revoke_record_cache, record);
    }
    // A buffer of a file's page cache: the block device's own buffer of the block may carry the
    // revoked flag too.
    if (bh->b_folio && folio_mapping(bh->b_folio) != bh->b_bdev->bd_mapping) {
        buffer_head *bh2 = __find_get_block(bh->b_bdev, bh->b_blocknr, bh->b_size);
        if (bh2) {
            if (WARN_ON_ONCE(bh2 == bh)) {
                __brelse(bh2);
                return;
            }
            clear_buffer_revoked(bh2);
            __brelse(bh2);
        }
    }
}

// Clears the revoked flag of cached buffers whose blocks are in the current table, so it has to
// run before the table switch. A flag left set would make a revoke of the same block in the next
// transaction fail with -EIO.
void jbd2_clear_buffer_revoked_flags(jbd2_journal *journal)
{
    jbd2_revoke_table_s *revoke = journal->j_revoke;
    for (int i = 0; i < revoke->hash_size; i++) {
        list_head *hash_list = &revoke->hash_table[i];
        for (list_head *p = hash_list->next; p != hash_list; p = p->next) {
            auto *record = container_of(p, jbd2_revoke_record_s, hash);
            buffer_head *bh = __find_get_block(journal->j_fs_dev, record->blocknr, unsigned(journal->j_blocksize));
            if (bh) {
                clear_buffer_revoked(bh);
                __brelse(bh);
            }
        }
    }
}

void jbd2_journal_switch_revoke_table(jbd2_journal *journal)
{
    journal->j_revoke = journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1]
                                                                         : journal->j_revoke_table[0];
    // Reinitialising a bucket forgets whatever it holds, so the table switched to must already
    // have been emptied by jbd2_journal_write_revoke_records.
    for (int i = 0; i < journal->j_revoke->hash_size; i++)
        INIT_LIST_HEAD(&journal->j_revoke->hash_table[i]);
}

// Has to follow jbd2_journal_switch_revoke_table, since it takes the table that is not current.
// Each record is freed once handled, which leaves the table empty for the next switch. An empty
// table opens no revoke block.
void jbd2_journal_write_revoke_records(jbd2_transaction *transaction, list_head *log_bufs)
{
    jbd2_journal *journal = transaction->t_journal;
    // The table the commit switched away from; no one else uses it until the next switch.
    jbd2_revoke_table_s *revoke = journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1]
                                                                                   : journal->j_revoke_table[0];
    revoke_block_writer w{transaction, log_bufs, nullptr, 0};
    for (int i = 0; i < revoke->hash_size; i++) {
        list_head *hash_list = &revoke->hash_table[i];
        while (!list_empty(hash_list)) {
            auto *record = container_of(hash_list->next, jbd2_revoke_record_s, hash);
            write_one_revoke_record(&w, record);
            list_del(&record->hash);
            kmem_cache_free(jbd2_revoke_record_cache, record);
        }
    }
    // The last block is usually only partly filled, so the loop never flushed it.
    if (w.descriptor)
        flush_descriptor(journal, w.descriptor, w.offset);
}

// ---- Recovery -----------------------------------------------------------------------------------

int jbd2_journal_set_revoke(jbd2_journal *journal, u64 blocknr, tid_t sequence)
{
    jbd2_revoke_record_s *record = find_revoke_record(journal, blocknr);
    if (record) {
        // Tids are compared with tid_gt because they wrap around. Revokes seen with tids 7, 9 and
        // 8 leave 9 in the record.
        if (tid_gt(sequence, record->sequence))
            record->sequence = sequence;
        return 0;
    }
    return insert_revoke_hash(journal, blocknr, sequence);
}

bool jbd2_journal_test_revoke(jbd2_journal *journal, u64 blocknr, tid_t sequence)
{
    jbd2_revoke_record_s *record = find_revoke_record(journal, blocknr);
    if (!record)
        return false;
    // A revoke covers copies logged in its own transaction or earlier. With a revoke in
    // transaction 9, copies from 8 and 9 are stale, and a copy from 10 is replayed.
    return !tid_gt(sequence, record->sequence);
}

// Frees the records of the current table without taking j_revoke_lock, so nobody else may use the
// table meanwhile. The table can only be destroyed once it is empty.
void jbd2_journal_clear_revoke(jbd2_journal *journal)
{
    jbd2_revoke_table_s *revoke = journal->j_revoke;
    for (int i = 0; i < revoke->hash_size; i++) {
        list_head *hash_list = &revoke->hash_table[i];
        while (!list_empty(hash_list)) {
            auto *record = container_of(hash_list->next, jbd2_revoke_record_s, hash);
            list_del(&record->hash);
            kmem_cache_free(jbd2_revoke_record_cache, record);
        }
    }
}

} // namespace vorel
