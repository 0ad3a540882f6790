// The commit: locks the running transaction, waits for its handles, writes descriptor blocks
// with their tags and the log copies of its metadata buffers, then the commit block, moves the
// log tail when that frees enough, and hands the buffers to checkpointing.
#include <vorel/jbd2.h>

#include <vorel/blk_plug.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/crc.h>
#include <vorel/fs.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/wait_bit.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <asm/barrier.h>

namespace vorel {

namespace {

// Completion of every log write: the result in the up-to-date flag, the shadowed buffer whose
// page was written released to its writers.
void journal_end_buffer_io_sync(buffer_head *bh, int uptodate)
{
    buffer_head *orig_bh = static_cast<buffer_head *>(bh->b_private);
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    if (orig_bh) {
        clear_bit_unlock(bh_shadow, &orig_bh->b_state);
        smp_mb();
        wake_up_bit(&orig_bh->b_state, int(bh_shadow));
    }
    unlock_buffer(bh);
}

constexpr blk_opf_t JBD2_JOURNAL_REQ_FLAGS = REQ_META | REQ_SYNC | REQ_IDLE;

u32 jbd2_commit_block_csum(jbd2_journal *j, buffer_head *bh)
{
    commit_header *h = reinterpret_cast<commit_header *>(bh->b_data);
    u8 type = h->h_chksum_type, size = h->h_chksum_size;
    be32 word0 = h->h_chksum[0];
    h->h_chksum_type = 0;
    h->h_chksum_size = 0;
    h->h_chksum[0] = cpu_to_be32(0);
    u32 csum = jbd2_chksum(j->j_csum_seed, bh->b_data, unsigned(j->j_blocksize));
    h->h_chksum_type = type;
    h->h_chksum_size = size;
    h->h_chksum[0] = word0;
    return csum;
}

// Writes the commit block: 0 and *cbh the buffer to wait for, 1 when no descriptor buffer could
// be had; nothing on an aborted journal.
int journal_submit_commit_record(jbd2_journal *journal, jbd2_transaction *commit_transaction, buffer_head **cbh,
                                 u32 crc32_sum)
{
    *cbh = nullptr;
    if (is_journal_aborted(journal))
        return 0;
    buffer_head *bh = jbd2_journal_get_descriptor_buffer(commit_transaction, JBD2_COMMIT_BLOCK);
    if (!bh)
        return 1;
    commit_header *tmp = reinterpret_cast<commit_header *>(bh->b_data);
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    tmp->h_commit_sec = cpu_to_be64(u64(now.tv_sec));
    tmp->h_commit_nsec = cpu_to_be32(u32(now.tv_nsec));
    if (jbd2_has_feature_checksum(journal)) {
        tmp->h_chksum_type = JBD2_CRC32_CHKSUM;
        tmp->h_chksum_size = JBD2_CRC32_CHKSUM_SIZE;
        tmp->h_chksum[0] = cpu_to_be32(crc32_sum);
    }
    if (jbd2_journal_has_csum_v2or3(journal))
        tmp->h_chksum[0] = cpu_to_be32(jbd2_commit_block_csum(journal, bh));
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    set_buffer_uptodate(bh);
    bh->b_end_io = journal_end_buffer_io_sync;
    blk_opf_t write_flags = REQ_OP_WRITE | JBD2_JOURNAL_REQ_FLAGS;
    if ((journal->j_flags & JBD2_BARRIER) && !jbd2_has_feature_async_commit(journal))
        write_flags |= REQ_PREFLUSH | REQ_FUA;
    submit_bh(write_flags, bh);
    *cbh = bh;
    return 0;
}

int journal_wait_on_commit_record(buffer_head *bh)
{
    int ret = 0;
    clear_buffer_dirty(bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh))
        ret = -EIO;
    put_bh(bh);
    return ret;
}

u32 jbd2_checksum_data(u32 crc32_sum, buffer_head *bh)
{
    return crc32_be(crc32_sum, reinterpret_cast<const u8 *>(bh->b_data), bh->b_size);
}

void write_tag_block(jbd2_journal *j, journal_block_tag_t *tag, u64 block)
{
    tag->t_blocknr = cpu_to_be32(u32(block & 0xffffffffu));
    if (jbd2_has_feature_64bit(j))
        tag->t_blocknr_high = cpu_to_be32(u32((block >> 31) >> 1));
}

void jbd2_block_tag_csum_set(jbd2_journal *j, void *tag, buffer_head *bh, u32 sequence)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return;
    be32 seq = cpu_to_be32(sequence);
    u32 csum32 = jbd2_chksum(j->j_csum_seed, &seq, sizeof seq);
    csum32 = jbd2_chksum(csum32, bh->b_data, bh->b_size);
    if (jbd2_has_feature_csum3(j))
        static_cast<journal_block_tag3_t *>(tag)->t_checksum = cpu_to_be32(csum32);
    else
        static_cast<journal_block_tag_t *>(tag)->t_checksum = cpu_to_be16(u16(csum32));
}

void set_tag_flags(jbd2_journal *j, void *tag, u16 flags)
{
    if (jbd2_has_feature_csum3(j))
        static_cast<journal_block_tag3_t *>(tag)->t_flags = cpu_to_be32(flags);
    else
        static_cast<journal_block_tag_t *>(tag)->t_flags = cpu_to_be16(flags);
}

void or_tag_flags(jbd2_journal *j, void *tag, u16 flags)
{
    if (jbd2_has_feature_csum3(j)) {
        auto *t = static_cast<journal_block_tag3_t *>(tag);
        t->t_flags = cpu_to_be32(be32_to_cpu(t->t_flags) | flags);
    } else {
        auto *t = static_cast<journal_block_tag_t *>(tag);
        t->t_flags = cpu_to_be16(u16(be16_to_cpu(t->t_flags) | flags));
    }
}

// A buffer list threaded through b_assoc_buffers: the I/O and log lists of the commit.
void list_add_bh(buffer_head *bh, list_head *list) { list_add_tail(&bh->b_assoc_buffers, list); }

// Calls the file system's data routine for every inode of the transaction that has the flag,
// with the commit-running flag set around the call: 0 or the first error.
int journal_call_inode_data(jbd2_journal *journal, jbd2_transaction *commit_transaction, unsigned long flag,
                            int (*routine)(jbd2_inode *))
{
    int ret = 0;
    for (jbd2_inode *jinode : list_entries(&commit_transaction->t_inode_list, &jbd2_inode::i_list)) {
        if (!(jinode->i_flags & flag))
            continue;
        jinode->i_flags |= JI_COMMIT_RUNNING;
        spin_unlock(&journal->j_list_lock);
        if (routine) {
            int err = routine(jinode);
            if (!ret)
                ret = err;
        }
        spin_lock(&journal->j_list_lock);
        BUG_ON(jinode->i_transaction != commit_transaction);
        jinode->i_flags &= ~JI_COMMIT_RUNNING;
        smp_mb();
        wake_up_bit(&jinode->i_flags, int(__JI_COMMIT_RUNNING));
    }
    return ret;
}

// Starts write-back of the ordered data of every inode of the transaction that asks for it.
int journal_submit_data_buffers(jbd2_journal *journal, jbd2_transaction *commit_transaction)
{
    spin_lock(&journal->j_list_lock);
    int ret = journal_call_inode_data(journal, commit_transaction, JI_WRITE_DATA, journal->j_submit_inode_data_buffers);
    spin_unlock(&journal->j_list_lock);
    return ret;
}

// Waits for the ordered data of the transaction's inodes, then hands each inode to the
// transaction that filed it meanwhile or detaches it: 0 or the first wait error.
int journal_finish_inode_data_buffers(jbd2_journal *journal, jbd2_transaction *commit_transaction)
{
    spin_lock(&journal->j_list_lock);
    int ret = journal_call_inode_data(journal, commit_transaction, JI_WAIT_DATA, journal->j_finish_inode_data_buffers);
    for (jbd2_inode *jinode : list_entries_safe(&commit_transaction->t_inode_list, &jbd2_inode::i_list)) {
        list_del(&jinode->i_list);
        if (jinode->i_next_transaction) {
            jinode->i_transaction = jinode->i_next_transaction;
            jinode->i_next_transaction = nullptr;
            list_add(&jinode->i_list, &jinode->i_transaction->t_inode_list);
        } else {
            jinode->i_transaction = nullptr;
            jinode->i_dirty_start = 0;
            jinode->i_dirty_end = 0;
        }
    }
    spin_unlock(&journal->j_list_lock);
    return ret;
}

// On a journal with fast commits, every block a full commit logs is also written in place as
// soon as the commit is on the disk, before a fast commit can follow it.  A fast-commit log is
// then always replayed over blocks that hold the last full commit: the repair tool replays it
// over the blocks as it found them on the disk, not as its replay of the journal left them, and
// would otherwise apply it to older inodes, directories and group descriptors.  The copy is the
// block as logged, taken while the buffer is shadowed, with an escaped magic number restored.
buffer_head *jbd2_inplace_copy(buffer_head *log_bh, buffer_head *orig, bool escaped)
{
    char *data = static_cast<char *>(jbd2_alloc(log_bh->b_size, GFP_NOFS | __GFP_NOFAIL));
    memcpy(data, log_bh->b_data, log_bh->b_size);
    if (escaped)
        *reinterpret_cast<be32 *>(data) = cpu_to_be32(JBD2_MAGIC_NUMBER);
    buffer_head *bh = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL);
    atomic_set(&bh->b_count, 1);
    folio *f = page_folio(virt_to_page(data));
    folio_set_bh(bh, f, size_t(data - static_cast<char *>(page_address(&f->p))));
    bh->b_size = log_bh->b_size;
    bh->b_bdev = orig->b_bdev;
    bh->b_blocknr = orig->b_blocknr;
    set_buffer_mapped(bh);
    set_buffer_uptodate(bh);
    return bh;
}

// Writes the copies in place (when write is set) and frees them; false when a write failed.
// A copy is freed as soon as its write is seen unlocked, so the write holds no reference of its
// own: its completion (the one of the log writes) unlocks the buffer as the last thing it does
// with it.  A completion that dropped a reference after unlocking could run that drop after the
// buffer head was freed and reused for another block, taking that block's reference.
bool jbd2_inplace_write(list_head *copies, bool write)
{
    bool ok = true;
    list_head *pos;
    if (write) {
        for (pos = copies->next; pos != copies; pos = pos->next) {
            buffer_head *bh = container_of(pos, buffer_head, b_assoc_buffers);
            lock_buffer(bh);
            bh->b_private = nullptr;
            bh->b_end_io = journal_end_buffer_io_sync;
            submit_bh(REQ_OP_WRITE | REQ_SYNC | REQ_META, bh);
        }
    }
    while (!list_empty(copies)) {
        buffer_head *bh = container_of(copies->next, buffer_head, b_assoc_buffers);
        list_del_init(&bh->b_assoc_buffers);
        if (write) {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                ok = false;
        }
        char *data = bh->b_data;
        size_t size = bh->b_size;
        __brelse(bh);
        BUG_ON(atomic_read(&bh->b_count) != 0);
        free_buffer_head(bh);
        jbd2_free(data, size);
    }
    return ok;
}

// Where a full commit that covers fast commits writes its log: one block after the log's end,
// so that the log as the disk's superblock describes it ends before the commit whatever that
// block holds (an older transaction's block), and contiguous, because the superblock names
// it without the fast-commit feature for a moment (then the whole journal is taken as log).  A
// commit that does not fit before the area starts one block after the log's first block; the
// superblock first names that block as the start of an empty log of this transaction, which
// holds because every earlier transaction is home (written in place and flushed).  The commit
// writes at most its outstanding credits less the reserved ones, which move on to the next
// transaction (they are subtracted just after this; with the transaction switching, no handle
// joins it or takes a reservation meanwhile, and a reservation given back leaves both counts).
void jbd2_fc_place_log(jbd2_journal *journal, jbd2_transaction *commit_transaction)
{
    write_lock(&journal->j_state_lock);
    int credits = atomic_read(&commit_transaction->t_outstanding_credits) - atomic_read(&journal->j_reserved_credits);
    unsigned long need = credits > 0 ? unsigned(credits) : 0;
    jbd2_log_advance_head(journal);
    bool fits = journal->j_head + need <= journal->j_last;
    write_unlock(&journal->j_state_lock);
    if (fits)
        return;
    // The tail as any move of it goes (the superblock, then the journal's record), then the head
    // and the free count of the empty log.  Nothing reads the count in between: handles wait for
    // the switching transaction, fast commits for the full one, and checkpoints for the mutex.
    mutex_lock(&journal->j_checkpoint_mutex);
    if (!__jbd2_update_log_tail(journal, commit_transaction->t_tid, journal->j_first, REQ_PREFLUSH | REQ_FUA)) {
        write_lock(&journal->j_state_lock);
        journal->j_head = journal->j_first + 1;
        journal->j_free = journal->j_last - journal->j_first - 1;
        write_unlock(&journal->j_state_lock);
    }
    mutex_unlock(&journal->j_checkpoint_mutex);
}

} // namespace

buffer_head *jbd2_journal_get_descriptor_buffer(jbd2_transaction *transaction, int type)
{
    jbd2_journal *journal = transaction->t_journal;
    u64 blocknr;
    if (jbd2_journal_next_log_block(journal, &blocknr))
        return nullptr;
    buffer_head *bh = bdev_getblk(journal->j_dev, blocknr, unsigned(journal->j_blocksize),
                                  JBD2_BUFFER_GFP | __GFP_NOFAIL);
    if (!bh)
        return nullptr;
    atomic_dec(&transaction->t_outstanding_credits);
    lock_buffer(bh);
    memset(bh->b_data, 0, size_t(journal->j_blocksize));
    journal_header_t *header = reinterpret_cast<journal_header_t *>(bh->b_data);
    header->h_magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
    header->h_blocktype = cpu_to_be32(u32(type));
    header->h_sequence = cpu_to_be32(transaction->t_tid);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    return bh;
}

void jbd2_descriptor_block_csum_set(jbd2_journal *j, buffer_head *bh)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return;
    auto *tail = reinterpret_cast<jbd2_journal_block_tail *>(bh->b_data + j->j_blocksize - sizeof(jbd2_journal_block_tail));
    tail->t_checksum = cpu_to_be32(0);
    tail->t_checksum = cpu_to_be32(jbd2_chksum(j->j_csum_seed, bh->b_data, unsigned(j->j_blocksize)));
}

int jbd2_journal_write_metadata_buffer(jbd2_transaction *transaction, jbd2_journal_head *jh_in,
                                       buffer_head **bh_out, u64 blocknr)
{
    buffer_head *bh_in = jh2bh(jh_in);
    jbd2_journal *journal = transaction->t_journal;
    int do_escape = 0;
    char *data;
    BUG_ON(!buffer_jbddirty(bh_in));
    buffer_head *new_bh = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL);
    atomic_set(&new_bh->b_count, 1);
    spin_lock(&jh_in->b_state_lock);
    if (jh_in->b_frozen_data) {
        data = jh_in->b_frozen_data;
        if (*reinterpret_cast<be32 *>(data) == cpu_to_be32(JBD2_MAGIC_NUMBER)) {
            memset(data, 0, 4);
            do_escape = 1;
        }
    } else {
        jbd2_buffer_frozen_trigger(jh_in, bh_in->b_data, jh_in->b_triggers);
        if (*reinterpret_cast<be32 *>(bh_in->b_data) != cpu_to_be32(JBD2_MAGIC_NUMBER)) {
            data = bh_in->b_data;
        } else {
            spin_unlock(&jh_in->b_state_lock);
            char *tmp = static_cast<char *>(jbd2_alloc(bh_in->b_size, GFP_NOFS | __GFP_NOFAIL));
            spin_lock(&jh_in->b_state_lock);
            if (jh_in->b_frozen_data) {
                jbd2_free(tmp, bh_in->b_size);
            } else {
                memcpy(tmp, bh_in->b_data, bh_in->b_size);
                jh_in->b_frozen_data = tmp;
                jh_in->b_frozen_triggers = jh_in->b_triggers;
            }
            data = jh_in->b_frozen_data;
            memset(data, 0, 4);
            do_escape = 1;
        }
    }
    // The log copy points at the data: a frozen copy or the buffer's own page.
    folio *f;
    size_t offset;
    if (data == bh_in->b_data) {
        f = bh_in->b_folio;
        offset = size_t(data - static_cast<char *>(page_address(&f->p)));
    } else {
        f = page_folio(virt_to_page(data));
        offset = size_t(data - static_cast<char *>(page_address(&f->p)));
    }
    folio_set_bh(new_bh, f, offset);
    new_bh->b_size = bh_in->b_size;
    new_bh->b_bdev = journal->j_dev;
    new_bh->b_blocknr = blocknr;
    new_bh->b_private = bh_in;
    set_buffer_mapped(new_bh);
    set_buffer_dirty(new_bh);
    *bh_out = new_bh;
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_file_buffer(jh_in, transaction, BJ_Shadow);
    spin_unlock(&journal->j_list_lock);
    set_buffer_shadow(bh_in);
    spin_unlock(&jh_in->b_state_lock);
    return do_escape;
}

void jbd2_journal_commit_transaction(jbd2_journal *journal)
{
    jbd2_transaction *commit_transaction;
    jbd2_journal_head *jh;
    buffer_head *descriptor = nullptr;
    buffer_head *cbh = nullptr;
    int bufs = 0, flags = 0, err = 0;
    u64 blocknr;
    u64 start_time;
    char *tagp = nullptr;
    int space_left = 0;
    bool first_tag = false;
    int tag_flag;
    int tag_bytes = journal_tag_bytes(journal);
    u32 crc32_sum = 0xFFFFFFFFu;
    int csum_size = 0;
    blk_plug plug;
    bool update_tail;
    tid_t first_tid;
    unsigned long first_block;
    transaction_stats_s stats = {};
    list_head io_bufs, log_bufs, inplace_bufs;
    INIT_LIST_HEAD(&io_bufs);
    INIT_LIST_HEAD(&inplace_bufs);
    // The fast-commit area is carved out of the log on this mount (the superblock's feature bit
    // can be hidden for a moment while another task writes the superblock).
    bool inplace = journal->j_fc_wbufsize > 0;
    INIT_LIST_HEAD(&log_bufs);

    if (jbd2_journal_has_csum_v2or3(journal))
        csum_size = sizeof(jbd2_journal_block_tail);

    // A log marked empty is marked in use again before anything is written into it.
    if (journal->j_flags & JBD2_FLUSHED) {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, 0);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    BUG_ON(!journal->j_running_transaction);
    BUG_ON(journal->j_committing_transaction);

    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_FULL_COMMIT_ONGOING;
    while (journal->j_flags & JBD2_FAST_COMMIT_ONGOING) {
        DEFINE_WAIT(wait);
        prepare_to_wait(&journal->j_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
        write_unlock(&journal->j_state_lock);
        schedule();
        write_lock(&journal->j_state_lock);
        finish_wait(&journal->j_fc_wait, &wait);
    }
    write_unlock(&journal->j_state_lock);

    commit_transaction = journal->j_running_transaction;
    write_lock(&journal->j_state_lock);
    // Fast commits of this transaction: their log is covered by this commit once it is written.
    if (journal->j_fc_off > journal->j_fc_used)
        journal->j_fc_used = journal->j_fc_off;
    journal->j_fc_off = 0;
    BUG_ON(commit_transaction->t_state != T_RUNNING);
    commit_transaction->t_state = T_LOCKED;
    stats.run.rs_wait = commit_transaction->t_max_wait;
    stats.run.rs_request_delay = 0;
    unsigned long locked_at = jiffies;
    if (commit_transaction->t_requested)
        stats.run.rs_request_delay = jbd2_time_diff(commit_transaction->t_requested, locked_at);
    stats.run.rs_running = jbd2_time_diff(commit_transaction->t_start, locked_at);

    jbd2_journal_wait_updates(journal);
    commit_transaction->t_state = T_SWITCH;
    BUG_ON(atomic_read(&commit_transaction->t_outstanding_credits) > journal->j_max_transaction_buffers);

    // Buffers declared but never dirtied go back to the next transaction or leave.
    while (commit_transaction->t_reserved_list) {
        jh = commit_transaction->t_reserved_list;
        spin_lock(&jh->b_state_lock);
        if (jh->b_committed_data) {
            jbd2_free(jh->b_committed_data, jh2bh(jh)->b_size);
            jh->b_committed_data = nullptr;
        }
        spin_unlock(&jh->b_state_lock);
        jbd2_journal_refile_buffer(journal, jh);
    }
    write_unlock(&journal->j_state_lock);

    spin_lock(&journal->j_list_lock);
    __jbd2_journal_clean_checkpoint_list(journal, JBD2_SHRINK_BUSY_STOP);
    spin_unlock(&journal->j_list_lock);

    // A full commit that covers fast commits (or an area of unknown contents) is placed and
    // followed as jbd2_fc_retire_area says.
    bool retire_area = inplace && (journal->j_fc_used || (journal->j_flags & JBD2_FC_SB_CLEARED));
    if (retire_area)
        jbd2_fc_place_log(journal, commit_transaction);

    // Revokes from now on go to the other table; this one is written below.
    jbd2_clear_buffer_revoked_flags(journal);
    jbd2_journal_switch_revoke_table(journal);

    write_lock(&journal->j_state_lock);
    atomic_sub(atomic_read(&journal->j_reserved_credits), &commit_transaction->t_outstanding_credits);
    unsigned long flush_start = jiffies;
    stats.run.rs_locked = jbd2_time_diff(locked_at, flush_start);
    commit_transaction->t_state = T_FLUSH;
    journal->j_committing_transaction = commit_transaction;
    journal->j_running_transaction = nullptr;
    start_time = ktime_get_ns();
    commit_transaction->t_log_start = journal->j_head;
    wake_up_all(&journal->j_wait_transaction_locked);
    write_unlock(&journal->j_state_lock);

    err = journal_submit_data_buffers(journal, commit_transaction);
    if (err)
        jbd2_journal_abort(journal, err);

    blk_start_plug(&plug);
    jbd2_journal_write_revoke_records(commit_transaction, &log_bufs);

    write_lock(&journal->j_state_lock);
    commit_transaction->t_state = T_COMMIT;
    write_unlock(&journal->j_state_lock);
    unsigned long logging_start = jiffies;
    stats.run.rs_flushing = jbd2_time_diff(flush_start, logging_start);
    stats.run.rs_blocks = u32(commit_transaction->t_nr_buffers);
    stats.run.rs_blocks_logged = 0;
    BUG_ON(commit_transaction->t_nr_buffers > atomic_read(&commit_transaction->t_outstanding_credits));

    bufs = 0;
    descriptor = nullptr;
    while (commit_transaction->t_buffers) {
        jh = commit_transaction->t_buffers;
        if (is_journal_aborted(journal)) {
            clear_buffer_jbddirty(jh2bh(jh));
            jbd2_buffer_abort_trigger(jh, jh->b_frozen_data ? jh->b_frozen_triggers : jh->b_triggers);
            jbd2_journal_refile_buffer(journal, jh);
            if (!commit_transaction->t_buffers)
                goto start_journal_io;
            continue;
        }
        if (!descriptor) {
            BUG_ON(bufs);
            descriptor = jbd2_journal_get_descriptor_buffer(commit_transaction, JBD2_DESCRIPTOR_BLOCK);
            if (!descriptor) {
                jbd2_journal_abort(journal, -EIO);
                continue;
            }
            tagp = descriptor->b_data + sizeof(journal_header_t);
            space_left = journal->j_blocksize - int(sizeof(journal_header_t));
            first_tag = true;
            set_buffer_jwrite(descriptor);
            set_buffer_dirty(descriptor);
            journal->j_wbuf[bufs++] = descriptor;
            list_add_bh(descriptor, &log_bufs);
        }
        err = jbd2_journal_next_log_block(journal, &blocknr);
        if (err) {
            jbd2_journal_abort(journal, err);
            continue;
        }
        atomic_dec(&commit_transaction->t_outstanding_credits);
        get_bh(jh2bh(jh));
        set_bit(bh_jwrite, &jh2bh(jh)->b_state);
        flags = jbd2_journal_write_metadata_buffer(commit_transaction, jh, &journal->j_wbuf[bufs], blocknr);
        list_add_bh(journal->j_wbuf[bufs], &io_bufs);
        if (inplace)
            list_add_bh(jbd2_inplace_copy(journal->j_wbuf[bufs], jh2bh(jh), flags & 1), &inplace_bufs);

        tag_flag = 0;
        if (flags & 1)
            tag_flag |= JBD2_FLAG_ESCAPE;
        if (!first_tag)
            tag_flag |= JBD2_FLAG_SAME_UUID;
        {
            void *tag = tagp;
            memset(tag, 0, size_t(tag_bytes));
            write_tag_block(journal, static_cast<journal_block_tag_t *>(tag), jh2bh(jh)->b_blocknr);
            set_tag_flags(journal, tag, u16(tag_flag));
            jbd2_block_tag_csum_set(journal, tag, journal->j_wbuf[bufs], commit_transaction->t_tid);
            tagp += tag_bytes;
            space_left -= tag_bytes;
            bufs++;
            if (first_tag) {
                memcpy(tagp, journal->j_uuid, 16);
                tagp += 16;
                space_left -= 16;
                first_tag = false;
            }
            if (bufs == journal->j_wbufsize || !commit_transaction->t_buffers ||
                space_left < tag_bytes + 16 + csum_size) {
                or_tag_flags(journal, tag, JBD2_FLAG_LAST_TAG);
                goto start_journal_io;
            }
        }
        continue;
start_journal_io:
        if (descriptor)
            jbd2_descriptor_block_csum_set(journal, descriptor);
        for (int i = 0; i < bufs; i++) {
            buffer_head *bh = journal->j_wbuf[i];
            if (jbd2_has_feature_checksum(journal))
                crc32_sum = jbd2_checksum_data(crc32_sum, bh);
            lock_buffer(bh);
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
            bh->b_end_io = journal_end_buffer_io_sync;
            submit_bh(REQ_OP_WRITE | JBD2_JOURNAL_REQ_FLAGS, bh);
        }
        descriptor = nullptr;
        bufs = 0;
    }

    err = journal_finish_inode_data_buffers(journal, commit_transaction);
    if (err) {
        printk(KERN_WARNING "JBD2: Detected IO errors %d while flushing file data on %s\n", err,
               journal->j_devname);
        err = 0;
    }
    {
        tid_t ftid;
        unsigned long fblock;
        update_tail = jbd2_journal_get_log_tail(journal, &ftid, &fblock);
        first_tid = ftid;
        first_block = fblock;
    }
    write_lock(&journal->j_state_lock);
    if (update_tail) {
        if (long(jbd2_log_distance(journal, journal->j_tail, first_block)) <
            long(journal->j_max_transaction_buffers))
            update_tail = false;
    }
    BUG_ON(commit_transaction->t_state != T_COMMIT);
    commit_transaction->t_state = T_COMMIT_DFLUSH;
    write_unlock(&journal->j_state_lock);

    if ((commit_transaction->t_need_data_flush || update_tail) && journal->j_fs_dev &&
        journal->j_fs_dev != journal->j_dev && (journal->j_flags & JBD2_BARRIER))
        blkdev_issue_flush(journal->j_fs_dev);

    if (jbd2_has_feature_async_commit(journal)) {
        err = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
        if (err)
            jbd2_journal_abort(journal, err);
    }

    blk_finish_plug(&plug);

    // The log copies, last submitted first.
    while (!list_empty(&io_bufs)) {
        buffer_head *bh = container_of(io_bufs.prev, buffer_head, b_assoc_buffers);
        wait_on_buffer(bh);
        cond_resched();
        if (!buffer_uptodate(bh))
            err = -EIO;
        list_del_init(&bh->b_assoc_buffers);
        stats.run.rs_blocks_logged++;
        clear_buffer_jwrite(bh);
        __brelse(bh);
        BUG_ON(atomic_read(&bh->b_count) != 0);
        free_buffer_head(bh);

        jh = commit_transaction->t_shadow_list->b_tprev;
        buffer_head *orig = jh2bh(jh);
        clear_buffer_jwrite(orig);
        BUG_ON(!buffer_jbddirty(orig));
        BUG_ON(buffer_shadow(orig));
        jbd2_journal_file_buffer(jh, commit_transaction, BJ_Forget);
        __brelse(orig);
    }
    BUG_ON(commit_transaction->t_shadow_list);

    // The descriptor blocks.
    while (!list_empty(&log_bufs)) {
        buffer_head *bh = container_of(log_bufs.prev, buffer_head, b_assoc_buffers);
        wait_on_buffer(bh);
        cond_resched();
        if (!buffer_uptodate(bh))
            err = -EIO;
        clear_buffer_jwrite(bh);
        list_del_init(&bh->b_assoc_buffers);
        stats.run.rs_blocks_logged++;
        __brelse(bh);
    }
    if (err)
        jbd2_journal_abort(journal, err);

    write_lock(&journal->j_state_lock);
    BUG_ON(commit_transaction->t_state != T_COMMIT_DFLUSH);
    commit_transaction->t_state = T_COMMIT_JFLUSH;
    write_unlock(&journal->j_state_lock);

    if (!jbd2_has_feature_async_commit(journal)) {
        err = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
        if (err)
            jbd2_journal_abort(journal, err);
    }
    if (cbh)
        err = journal_wait_on_commit_record(cbh);
    // The area is retired (see jbd2_fc_retire_area) before the in-place writes; an asynchronous
    // commit block is flushed by its first superblock write.
    if (!err && retire_area &&
        jbd2_fc_retire_area(journal, commit_transaction->t_tid, commit_transaction->t_log_start,
                            jbd2_has_feature_async_commit(journal) ? REQ_PREFLUSH : 0))
        err = -EIO;
    // The next full commit's superblock names a log whose predecessors are home: a copy that
    // could not be written ends the journal.
    if (!jbd2_inplace_write(&inplace_bufs, !err && !is_journal_aborted(journal))) {
        printk(KERN_WARNING "JBD2: %s: writing logged blocks in place failed\n", journal->j_devname);
        if (!err)
            err = -EIO;
    }
    stats.run.rs_blocks_logged++;
    if (jbd2_has_feature_async_commit(journal) && (journal->j_flags & JBD2_BARRIER))
        blkdev_issue_flush(journal->j_dev);
    if (err)
        jbd2_journal_abort(journal, err);
    WARN_ON_ONCE(atomic_read(&commit_transaction->t_outstanding_credits) < 0);

    if (update_tail)
        jbd2_update_log_tail(journal, first_tid, first_block);

    BUG_ON(!list_empty(&commit_transaction->t_inode_list));
    BUG_ON(commit_transaction->t_buffers);
    BUG_ON(commit_transaction->t_checkpoint_list);
    BUG_ON(commit_transaction->t_shadow_list);

restart_loop:
    spin_lock(&journal->j_list_lock);
    while (commit_transaction->t_forget) {
        jh = commit_transaction->t_forget;
        spin_unlock(&journal->j_list_lock);
        buffer_head *bh = jh2bh(jh);
        get_bh(bh);
        spin_lock(&jh->b_state_lock);
        BUG_ON(jh->b_transaction != commit_transaction);
        if (jh->b_committed_data) {
            jbd2_free(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = nullptr;
            if (jh->b_frozen_data) {
                jh->b_committed_data = jh->b_frozen_data;
                jh->b_frozen_data = nullptr;
                jh->b_frozen_triggers = nullptr;
            }
        } else if (jh->b_frozen_data) {
            jbd2_free(jh->b_frozen_data, bh->b_size);
            jh->b_frozen_data = nullptr;
            jh->b_frozen_triggers = nullptr;
        }
        spin_lock(&journal->j_list_lock);
        jbd2_transaction *cp_transaction = jh->b_cp_transaction;
        if (cp_transaction) {
            cp_transaction->cs_dropped++;
            __jbd2_journal_remove_checkpoint(jh);
        }
        bool try_to_free = false;
        if (buffer_freed(bh) && !jh->b_next_transaction) {
            clear_buffer_freed(bh);
            clear_buffer_jbddirty(bh);
            address_space *mapping = static_cast<address_space *>(READ_ONCE(bh->b_folio->p.mapping));
            if (mapping && !(journal->j_fs_dev && mapping == journal->j_fs_dev->bd_mapping) &&
                !(mapping == journal->j_dev->bd_mapping)) {
                clear_buffer_mapped(bh);
                clear_buffer_new(bh);
                clear_buffer_req(bh);
                bh->b_bdev = nullptr;
            }
        }
        if (buffer_jbddirty(bh)) {
            __jbd2_journal_insert_checkpoint(jh, commit_transaction);
            if (is_journal_aborted(journal))
                clear_buffer_jbddirty(bh);
        } else {
            BUG_ON(buffer_dirty(bh));
            if (!jh->b_next_transaction)
                try_to_free = true;
        }
        bool drop = __jbd2_journal_refile_buffer(jh);
        spin_unlock(&jh->b_state_lock);
        if (drop)
            jbd2_journal_put_journal_head(jh);
        if (try_to_free && !buffer_dirty(bh) && atomic_read(&bh->b_count) == 1 && !bh->b_folio->p.mapping) {
            folio *f = bh->b_folio;
            if (folio_trylock(f)) {
                folio_get(f);
                __brelse(bh);
                try_to_free_buffers(f);
                folio_unlock(f);
                folio_put(f);
            } else {
                __brelse(bh);
            }
        } else {
            __brelse(bh);
        }
        __cond_resched_lock(&journal->j_list_lock);
    }
    spin_unlock(&journal->j_list_lock);

    write_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    if (commit_transaction->t_forget) {
        spin_unlock(&journal->j_list_lock);
        write_unlock(&journal->j_state_lock);
        goto restart_loop;
    }
    // At the end of the checkpoint ring.
    if (!journal->j_checkpoint_transactions) {
        journal->j_checkpoint_transactions = commit_transaction;
        commit_transaction->t_cpnext = commit_transaction;
        commit_transaction->t_cpprev = commit_transaction;
    } else {
        jbd2_transaction *first = journal->j_checkpoint_transactions;
        commit_transaction->t_cpnext = first;
        commit_transaction->t_cpprev = first->t_cpprev;
        first->t_cpprev->t_cpnext = commit_transaction;
        first->t_cpprev = commit_transaction;
    }
    spin_unlock(&journal->j_list_lock);

    BUG_ON(commit_transaction->t_state != T_COMMIT_JFLUSH);
    commit_transaction->t_start = jiffies;
    stats.run.rs_logging = jbd2_time_diff(logging_start, commit_transaction->t_start);
    stats.ts_tid = commit_transaction->t_tid;
    stats.run.rs_handle_count = u32(atomic_read(&commit_transaction->t_handle_count));
    commit_transaction->t_state = T_COMMIT_CALLBACK;
    BUG_ON(commit_transaction != journal->j_committing_transaction);
    WRITE_ONCE(journal->j_commit_sequence, commit_transaction->t_tid);
    journal->j_committing_transaction = nullptr;
    u64 commit_time = ktime_get_ns() - start_time;
    if (journal->j_average_commit_time)
        journal->j_average_commit_time = (commit_time + journal->j_average_commit_time * 3) / 4;
    else
        journal->j_average_commit_time = commit_time;
    write_unlock(&journal->j_state_lock);

    if (journal->j_commit_callback)
        journal->j_commit_callback(journal, commit_transaction);
    if (journal->j_fc_cleanup_callback)
        journal->j_fc_cleanup_callback(journal, 1, commit_transaction->t_tid);

    bool requested = commit_transaction->t_requested != 0;
    write_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    journal->j_flags &= ~(JBD2_FAST_COMMIT_ONGOING | JBD2_FULL_COMMIT_ONGOING);
    commit_transaction->t_state = T_FINISHED;
    if (!commit_transaction->t_checkpoint_list) {
        __jbd2_journal_drop_transaction(journal, commit_transaction);
        jbd2_journal_free_transaction(commit_transaction);
    }
    spin_unlock(&journal->j_list_lock);
    write_unlock(&journal->j_state_lock);
    wake_up(&journal->j_wait_done_commit);
    wake_up(&journal->j_fc_wait);

    spin_lock(&journal->j_history_lock);
    journal->j_stats.ts_tid++;
    if (requested)
        journal->j_stats.ts_requested++;
    journal->j_stats.run.rs_wait += stats.run.rs_wait;
    journal->j_stats.run.rs_request_delay += stats.run.rs_request_delay;
    journal->j_stats.run.rs_running += stats.run.rs_running;
    journal->j_stats.run.rs_locked += stats.run.rs_locked;
    journal->j_stats.run.rs_flushing += stats.run.rs_flushing;
    journal->j_stats.run.rs_logging += stats.run.rs_logging;
    journal->j_stats.run.rs_handle_count += stats.run.rs_handle_count;
    journal->j_stats.run.rs_blocks += stats.run.rs_blocks;
    journal->j_stats.run.rs_blocks_logged += stats.run.rs_blocks_logged;
    spin_unlock(&journal->j_history_lock);
}

} // namespace vorel
