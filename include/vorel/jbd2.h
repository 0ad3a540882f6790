// The block journal (fs/jbd2): a circular log of whole metadata blocks on a journal device or in
// a file, with its big-endian superblock, transactions and the handles that join them, journal
// heads on metadata buffers, the commit that writes descriptor, data and commit blocks, the
// checkpoint that writes logged buffers home and frees log space, and the commit thread.
#pragma once

#include <vorel/atomic.h>
#include <vorel/buffer_head.h>
#include <vorel/byteorder.h>
#include <vorel/errseq.h>
#include <vorel/mutex.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct block_device;
struct inode;
struct folio;
struct task_struct;
struct shrinker;
struct proc_dir_entry;
struct jbd2_journal;
struct jbd2_transaction;

// ---- On-disk formats (big-endian) ---------------------------------------------------------------

constexpr u32 JBD2_MAGIC_NUMBER = 0xC03B3998u;

constexpr u32 JBD2_DESCRIPTOR_BLOCK = 1;
constexpr u32 JBD2_COMMIT_BLOCK = 2;
constexpr u32 JBD2_SUPERBLOCK_V1 = 3;
constexpr u32 JBD2_SUPERBLOCK_V2 = 4;
constexpr u32 JBD2_REVOKE_BLOCK = 5;

struct journal_header_t {
    be32 h_magic;
    be32 h_blocktype;
    be32 h_sequence;
};

constexpr unsigned JBD2_USERS_MAX = 48;
constexpr u8 JBD2_CRC32C_CHKSUM = 4;
constexpr u8 JBD2_CRC32_CHKSUM = 1;
constexpr u8 JBD2_CRC32_CHKSUM_SIZE = 4;
constexpr unsigned JBD2_CHECKSUM_BYTES = 32 / sizeof(u32);
constexpr unsigned JBD2_DEFAULT_FAST_COMMIT_BLOCKS = 256;
constexpr unsigned JBD2_MIN_JOURNAL_BLOCKS = 1024;
constexpr unsigned JBD2_MIN_FC_BLOCKS = 256;

struct journal_superblock_t {
    journal_header_t s_header; // 0x000
    be32 s_blocksize;          // 0x00C
    be32 s_maxlen;             // 0x010
    be32 s_first;              // 0x014
    be32 s_sequence;           // 0x018
    be32 s_start;              // 0x01C
    be32 s_errno;              // 0x020
    be32 s_feature_compat;     // 0x024
    be32 s_feature_incompat;   // 0x028
    be32 s_feature_ro_compat;  // 0x02C
    u8 s_uuid[16];             // 0x030
    be32 s_nr_users;           // 0x040
    be32 s_dynsuper;           // 0x044
    be32 s_max_transaction;    // 0x048
    be32 s_max_trans_data;     // 0x04C
    u8 s_checksum_type;        // 0x050
    u8 s_padding2[3];
    be32 s_num_fc_blks;        // 0x054
    be32 s_head;               // 0x058
    be32 s_padding[40];        // 0x05C
    be32 s_checksum;           // 0x0FC
    u8 s_users[16 * JBD2_USERS_MAX]; // 0x100
};
static_assert(sizeof(journal_superblock_t) == 1024);

constexpr u32 JBD2_FEATURE_COMPAT_CHECKSUM = 0x1;
constexpr u32 JBD2_FEATURE_INCOMPAT_REVOKE = 0x1;
constexpr u32 JBD2_FEATURE_INCOMPAT_64BIT = 0x2;
constexpr u32 JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT = 0x4;
constexpr u32 JBD2_FEATURE_INCOMPAT_CSUM_V2 = 0x8;
constexpr u32 JBD2_FEATURE_INCOMPAT_CSUM_V3 = 0x10;
constexpr u32 JBD2_FEATURE_INCOMPAT_FAST_COMMIT = 0x20;

// Allocation flags of the journal's own block buffers (descriptor, commit, fast-commit and
// superblock blocks, and the blocks read and written by recovery): the allocator may reclaim
// and wait for memory, but never through the file system, whose reclaim can wait on this
// journal.  Where a buffer must not fail, __GFP_NOFAIL is added to these.
constexpr gfp_t JBD2_BUFFER_GFP = GFP_NOFS | __GFP_MOVABLE;
constexpr u32 JBD2_KNOWN_COMPAT_FEATURES = 0x1;
constexpr u32 JBD2_KNOWN_ROCOMPAT_FEATURES = 0;
constexpr u32 JBD2_KNOWN_INCOMPAT_FEATURES = 0x3F;

// Block tags of descriptor blocks.
struct journal_block_tag3_t {
    be32 t_blocknr;
    be32 t_flags;
    be32 t_blocknr_high;
    be32 t_checksum;
};
struct journal_block_tag_t {
    be32 t_blocknr;
    be16 t_checksum;
    be16 t_flags;
    be32 t_blocknr_high;
};
constexpr u16 JBD2_FLAG_ESCAPE = 0x1;
constexpr u16 JBD2_FLAG_SAME_UUID = 0x2;
constexpr u16 JBD2_FLAG_DELETED = 0x4;
constexpr u16 JBD2_FLAG_LAST_TAG = 0x8;

// The header of a revoke block: r_count is the bytes in use, this header included.
struct jbd2_journal_revoke_header_t {
    journal_header_t r_header;
    be32 r_count;
};
static_assert(sizeof(jbd2_journal_revoke_header_t) == 16);

struct jbd2_journal_block_tail {
    be32 t_checksum;
};

struct commit_header {
    be32 h_magic;
    be32 h_blocktype;
    be32 h_sequence;
    u8 h_chksum_type;
    u8 h_chksum_size;
    u8 h_padding[2];
    be32 h_chksum[JBD2_CHECKSUM_BYTES];
    be64 h_commit_sec;
    be32 h_commit_nsec;
};
static_assert(offsetof(commit_header, h_commit_nsec) == 0x38);

// ---- Buffer state bits of the journal -----------------------------------------------------------

constexpr unsigned bh_jbd = 17;          // b_private is the journal head
constexpr unsigned bh_jwrite = 18;       // a log write of it is in flight
constexpr unsigned bh_freed = 19;        // freed while a commit held it
constexpr unsigned bh_revoked = 20;
constexpr unsigned bh_revokevalid = 21;
constexpr unsigned bh_jbddirty = 22;     // journalled metadata not yet written home
constexpr unsigned bh_journal_head = 23; // the lock bit of attaching journal heads
constexpr unsigned bh_shadow = 24;       // the commit writes its page to the log

#define VOREL_JBD_BUFFER_FNS(name, bit)                                                            \
    inline bool buffer_##name(const buffer_head *bh) { return test_bit(bit, &bh->b_state); }        \
    inline void set_buffer_##name(buffer_head *bh) { set_bit(bit, &bh->b_state); }                  \
    inline void clear_buffer_##name(buffer_head *bh) { clear_bit(bit, &bh->b_state); }              \
    inline bool test_set_buffer_##name(buffer_head *bh) { return test_and_set_bit(bit, &bh->b_state); } \
    inline bool test_clear_buffer_##name(buffer_head *bh) { return test_and_clear_bit(bit, &bh->b_state); }
VOREL_JBD_BUFFER_FNS(jbd, bh_jbd)
VOREL_JBD_BUFFER_FNS(jwrite, bh_jwrite)
VOREL_JBD_BUFFER_FNS(freed, bh_freed)
VOREL_JBD_BUFFER_FNS(revoked, bh_revoked)
VOREL_JBD_BUFFER_FNS(revokevalid, bh_revokevalid)
VOREL_JBD_BUFFER_FNS(jbddirty, bh_jbddirty)
VOREL_JBD_BUFFER_FNS(shadow, bh_shadow)
#undef VOREL_JBD_BUFFER_FNS

// ---- Journal heads ------------------------------------------------------------------------------

struct jbd2_buffer_trigger_type {
    // Called on the exact data about to be frozen or logged.
    void (*t_frozen)(jbd2_buffer_trigger_type *type, buffer_head *bh, void *mapped_data, size_t size);
    // Called when an aborted commit drops the buffer.
    void (*t_abort)(jbd2_buffer_trigger_type *type, buffer_head *bh);
};

// The lists of a transaction that hold journal heads (b_jlist).
constexpr unsigned BJ_None = 0;
constexpr unsigned BJ_Metadata = 1;
constexpr unsigned BJ_Forget = 2;
constexpr unsigned BJ_Shadow = 3;
constexpr unsigned BJ_Reserved = 4;
constexpr unsigned BJ_Types = 5;

struct jbd2_journal_head {
    buffer_head *b_bh;
    spinlock_t b_state_lock;
    int b_jcount;
    unsigned b_jlist;
    unsigned b_modified;
    char *b_frozen_data;
    char *b_committed_data;
    jbd2_transaction *b_transaction;
    jbd2_transaction *b_next_transaction;
    jbd2_journal_head *b_tnext, *b_tprev;
    jbd2_transaction *b_cp_transaction;
    jbd2_journal_head *b_cpnext, *b_cpprev;
    jbd2_buffer_trigger_type *b_triggers;
    jbd2_buffer_trigger_type *b_frozen_triggers;
};

inline jbd2_journal_head *bh2jh(buffer_head *bh) { return static_cast<jbd2_journal_head *>(bh->b_private); }
inline buffer_head *jh2bh(jbd2_journal_head *jh) { return jh->b_bh; }

// ---- Transactions and handles -------------------------------------------------------------------

using tid_t = u32;

// The jiffies between start and end; a count that wrapped gives end + (0x3FFFFFFE − start).
inline unsigned long jbd2_time_diff(unsigned long start, unsigned long end)
{
    if (end >= start)
        return end - start;
    return end + (0x3FFFFFFEul - start);
}

inline bool tid_gt(tid_t x, tid_t y) { return s32(x - y) > 0; }
inline bool tid_geq(tid_t x, tid_t y) { return s32(x - y) >= 0; }

enum jbd2_transaction_state : int {
    T_RUNNING,
    T_LOCKED,
    T_SWITCH,
    T_FLUSH,
    T_COMMIT,
    T_COMMIT_DFLUSH,
    T_COMMIT_JFLUSH,
    T_COMMIT_CALLBACK,
    T_FINISHED,
};

struct jbd2_transaction {
    jbd2_journal *t_journal;
    tid_t t_tid;
    jbd2_transaction_state t_state;
    unsigned long t_log_start;
    int t_nr_buffers;
    jbd2_journal_head *t_reserved_list;
    jbd2_journal_head *t_buffers;
    jbd2_journal_head *t_forget;
    jbd2_journal_head *t_checkpoint_list;
    jbd2_journal_head *t_shadow_list;
    list_head t_inode_list;
    unsigned long t_max_wait;
    unsigned long t_start;
    unsigned long t_requested;
    // Checkpoint statistics.
    unsigned long cs_chp_time;
    u32 cs_forced_to_close;
    u32 cs_written;
    u32 cs_dropped;
    atomic_t t_updates;
    atomic_t t_outstanding_credits;
    atomic_t t_outstanding_revokes;
    atomic_t t_handle_count;
    jbd2_transaction *t_cpnext, *t_cpprev;
    unsigned long t_expires;
    u64 t_start_time;
    unsigned t_need_data_flush;
};

struct jbd2_journal_handle {
    union {
        jbd2_transaction *h_transaction;
        jbd2_journal *h_journal; // a reserved handle not yet started
    };
    jbd2_journal_handle *h_rsv_handle;
    int h_total_credits;
    int h_revoke_credits;
    int h_revoke_credits_requested;
    int h_ref;
    int h_err;
    unsigned h_sync : 1;
    unsigned h_reserved : 1;
    unsigned h_aborted : 1;
    unsigned h_type : 8;
    unsigned h_line_no : 16;
    unsigned long h_start_jiffies;
    unsigned h_requested_credits;
    unsigned saved_alloc_context;
};
using handle_t = jbd2_journal_handle;

// ---- Ordered-data inodes ------------------------------------------------------------------------

// Flag bits of a jbd2_inode.
constexpr unsigned __JI_COMMIT_RUNNING = 0; // the commit is calling the data routines for it
constexpr unsigned __JI_WRITE_DATA = 1;     // the commit must start write-back of the range
constexpr unsigned __JI_WAIT_DATA = 2;      // the commit must wait for write-back of the range
constexpr unsigned long JI_COMMIT_RUNNING = 1ul << __JI_COMMIT_RUNNING;
constexpr unsigned long JI_WRITE_DATA = 1ul << __JI_WRITE_DATA;
constexpr unsigned long JI_WAIT_DATA = 1ul << __JI_WAIT_DATA;

// One per file-system inode whose data a transaction orders: the byte range the commit writes
// and waits for before its commit block, in 4096-byte pages [i_dirty_start, i_dirty_end).
struct jbd2_inode {
    jbd2_transaction *i_transaction;
    jbd2_transaction *i_next_transaction;
    list_head i_list;
    inode *i_vfs_inode;
    unsigned long i_flags;
    u32 i_dirty_start;
    u32 i_dirty_end;
};

// ---- Revoke tables ------------------------------------------------------------------------------

struct jbd2_revoke_record_s {
    list_head hash;
    tid_t sequence;
    u64 blocknr;
};

struct jbd2_revoke_table_s {
    int hash_size;  // a power of two
    int hash_shift; // its base-2 logarithm
    list_head *hash_table;
};

constexpr int JOURNAL_REVOKE_DEFAULT_HASH = 256;

// ---- The journal --------------------------------------------------------------------------------

// Journal flags.
constexpr unsigned long JBD2_UNMOUNT = 0x001;
constexpr unsigned long JBD2_ABORT = 0x002;
constexpr unsigned long JBD2_ACK_ERR = 0x004;
constexpr unsigned long JBD2_FLUSHED = 0x008;
constexpr unsigned long JBD2_LOADED = 0x010;
constexpr unsigned long JBD2_BARRIER = 0x020;
constexpr unsigned long JBD2_CYCLE_RECORD = 0x040;
constexpr unsigned long JBD2_FAST_COMMIT_ONGOING = 0x080;
constexpr unsigned long JBD2_FULL_COMMIT_ONGOING = 0x100;
// The journal superblock on the disk is written without the fast-commit feature: the
// fast-commit area may still hold records that a full commit covers (after a load, a flush, or
// between a full commit's commit block and the clearing of the area).  No fast commit is
// written while it is set; the full commit that clears the area writes the feature again.
constexpr unsigned long JBD2_FC_SB_CLEARED = 0x200;

constexpr unsigned JBD2_NR_BATCH = 64;
constexpr unsigned long JBD2_DEFAULT_MAX_COMMIT_AGE = 5; // seconds
constexpr unsigned JBD2_DEFAULT_MAX_BATCH_TIME = 15000;  // microseconds

// The statistics summed over all commits (jiffies, counts).
struct transaction_run_stats_s {
    unsigned long rs_wait;
    unsigned long rs_request_delay;
    unsigned long rs_running;
    unsigned long rs_locked;
    unsigned long rs_flushing;
    unsigned long rs_logging;
    u32 rs_handle_count;
    u32 rs_blocks;
    u32 rs_blocks_logged;
};

struct transaction_stats_s {
    unsigned long ts_tid;
    unsigned long ts_requested;
    transaction_run_stats_s run;
};

struct jbd2_journal {
    unsigned long j_flags;
    int j_errno;
    mutex j_abort_mutex;
    buffer_head *j_sb_buffer;
    journal_superblock_t *j_superblock;
    atomic_t j_barrier_count;
    mutex j_barrier;
    jbd2_transaction *j_running_transaction;
    jbd2_transaction *j_committing_transaction;
    jbd2_transaction *j_checkpoint_transactions;
    wait_queue_head j_wait_transaction_locked;
    wait_queue_head j_wait_done_commit;
    wait_queue_head j_wait_commit;
    wait_queue_head j_wait_updates;
    wait_queue_head j_wait_reserved;
    wait_queue_head j_fc_wait;
    mutex j_checkpoint_mutex;
    buffer_head *j_chkpt_bhs[JBD2_NR_BATCH];
    shrinker *j_shrinker;
    atomic64_t j_checkpoint_jh_count;
    jbd2_transaction *j_shrink_transaction;
    unsigned long j_head;
    unsigned long j_tail;
    unsigned long j_free;
    unsigned long j_first;
    unsigned long j_last;
    unsigned long j_fc_first;
    unsigned long j_fc_off;
    unsigned long j_fc_last;
    // Blocks from j_fc_first that may still hold records of fast commits older than the last
    // full commit (all of the area after a load): cleared after the next full commit.
    unsigned long j_fc_used;
    block_device *j_dev;
    int j_blocksize;
    u64 j_blk_offset;
    char j_devname[56];
    block_device *j_fs_dev;
    errseq_t j_fs_dev_wb_err;
    unsigned j_total_len;
    atomic_t j_reserved_credits;
    rwlock_t j_state_lock;
    spinlock_t j_list_lock;
    inode *j_inode;
    tid_t j_tail_sequence;
    tid_t j_transaction_sequence;
    tid_t j_commit_sequence;
    tid_t j_commit_request;
    u8 j_uuid[16];
    task_struct *j_task;
    int j_max_transaction_buffers;
    int j_revoke_records_per_block;
    int j_transaction_overhead_buffers;
    unsigned long j_commit_interval;
    timer_list j_commit_timer;
    spinlock_t j_revoke_lock;
    buffer_head **j_wbuf;
    int j_wbufsize;
    buffer_head **j_fc_wbuf;
    int j_fc_wbufsize;
    int j_last_sync_writer;
    u64 j_average_commit_time;
    u32 j_min_batch_time;
    u32 j_max_batch_time;
    void (*j_commit_callback)(jbd2_journal *journal, jbd2_transaction *transaction);
    spinlock_t j_history_lock;
    proc_dir_entry *j_proc_entry;
    transaction_stats_s j_stats;
    unsigned j_failed_commit;
    void *j_private;
    u32 j_csum_seed;
    void (*j_fc_cleanup_callback)(jbd2_journal *journal, int full, tid_t tid);
    int (*j_bmap)(jbd2_journal *journal, u64 *block);
    // The revoke tables: the current one collects the running transaction's revokes, the other
    // is written out by the commit that switched them.
    jbd2_revoke_table_s *j_revoke;
    jbd2_revoke_table_s *j_revoke_table[2];
    // The file system's ordered-data routines, called by the commit for each jbd2_inode: start
    // write-back of its range, and wait for it (0 or the write-back error).
    int (*j_submit_inode_data_buffers)(jbd2_inode *jinode);
    int (*j_finish_inode_data_buffers)(jbd2_inode *jinode);
    // The file system's replay of the fast-commit area after recovery, called for each block
    // with the pass (0 scan, 2 replay), the block's index in the area and the end transaction:
    // positive for the next block, 0 to stop, or a negative error. Null: the area is not read.
    int (*j_fc_replay_callback)(jbd2_journal *journal, buffer_head *bh, int pass, int off, tid_t expected_tid);
};

// Feature tests on the superblock (a version 1 superblock has none).
inline bool jbd2_has_incompat(const jbd2_journal *j, u32 mask)
{
    return be32_to_cpu(j->j_superblock->s_header.h_blocktype) >= JBD2_SUPERBLOCK_V2 &&
           (be32_to_cpu(j->j_superblock->s_feature_incompat) & mask);
}
inline bool jbd2_has_compat(const jbd2_journal *j, u32 mask)
{
    return be32_to_cpu(j->j_superblock->s_header.h_blocktype) >= JBD2_SUPERBLOCK_V2 &&
           (be32_to_cpu(j->j_superblock->s_feature_compat) & mask);
}
inline bool jbd2_has_feature_checksum(const jbd2_journal *j) { return jbd2_has_compat(j, JBD2_FEATURE_COMPAT_CHECKSUM); }
inline bool jbd2_has_feature_revoke(const jbd2_journal *j) { return jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_REVOKE); }
inline bool jbd2_has_feature_64bit(const jbd2_journal *j) { return jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT); }
inline bool jbd2_has_feature_async_commit(const jbd2_journal *j) { return jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT); }
inline bool jbd2_has_feature_csum2(const jbd2_journal *j) { return jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V2); }
inline bool jbd2_has_feature_csum3(const jbd2_journal *j) { return jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3); }
inline bool jbd2_has_feature_fast_commit(const jbd2_journal *j) { return jbd2_has_incompat(j, JBD2_FEATURE_INCOMPAT_FAST_COMMIT); }
inline bool jbd2_journal_has_csum_v2or3(const jbd2_journal *j) { return jbd2_has_feature_csum2(j) || jbd2_has_feature_csum3(j); }
inline int jbd2_journal_get_num_fc_blks(const journal_superblock_t *sb)
{
    int n = int(be32_to_cpu(sb->s_num_fc_blks));
    return n ? n : int(JBD2_DEFAULT_FAST_COMMIT_BLOCKS);
}

// user maximum = maximum transaction buffers − transaction overhead buffers.
inline int jbd2_max_user_trans_buffers(const jbd2_journal *j)
{
    return j->j_max_transaction_buffers - j->j_transaction_overhead_buffers;
}
inline int jbd2_revoke_blocks(const jbd2_journal *j, int records)
{
    return (records + j->j_revoke_records_per_block - 1) / j->j_revoke_records_per_block;
}
// A handle's credits for buffers: its credits less the blocks its requested revokes need.
inline int jbd2_handle_buffer_credits(const handle_t *h)
{
    jbd2_journal *j = h->h_reserved ? h->h_journal : h->h_transaction->t_journal;
    return h->h_total_credits - jbd2_revoke_blocks(j, h->h_revoke_credits_requested);
}
// Log blocks free for new transactions: free − 32, less the committing transaction's credits.
unsigned long jbd2_log_space_left(jbd2_journal *journal);

inline bool is_journal_aborted(const jbd2_journal *j) { return j->j_flags & JBD2_ABORT; }
bool is_handle_aborted(handle_t *handle);
inline handle_t *journal_current_handle();

// ---- Journal object and superblock --------------------------------------------------------------

int journal_init();
void jbd2_journal_destroy_caches();
jbd2_journal *jbd2_journal_init_dev(block_device *bdev, block_device *fs_dev, u64 start, int len, int blocksize);
jbd2_journal *jbd2_journal_init_inode(inode *inode);
int jbd2_journal_load(jbd2_journal *journal);
int jbd2_journal_check_used_features(jbd2_journal *j, unsigned long compat, unsigned long ro, unsigned long incompat);
int jbd2_journal_check_available_features(jbd2_journal *j, unsigned long compat, unsigned long ro, unsigned long incompat);
int jbd2_journal_set_features(jbd2_journal *j, unsigned long compat, unsigned long ro, unsigned long incompat);
void jbd2_journal_clear_features(jbd2_journal *j, unsigned long compat, unsigned long ro, unsigned long incompat);
void jbd2_journal_update_sb_errno(jbd2_journal *journal);
int jbd2_journal_update_sb_log_tail(jbd2_journal *journal, tid_t tail_tid, unsigned long tail_block, blk_opf_t write_flags);
void jbd2_mark_journal_empty(jbd2_journal *journal, blk_opf_t write_flags);
int jbd2_journal_blocks_per_folio(inode *inode);
void *jbd2_alloc(size_t size, gfp_t flags);
void jbd2_free(void *ptr, size_t size);
void jbd2_journal_init_transaction_limits(jbd2_journal *journal);
int jbd2_journal_recover(jbd2_journal *journal);
u32 jbd2_chksum(u32 crc, const void *address, unsigned length);
u32 jbd2_superblock_csum(const journal_superblock_t *sb);
struct seq_file;
// The text of /proc/fs/jbd2/<name>/info; the file's private data is the journal.
int jbd2_seq_info_show(seq_file *m, void *v);

// ---- Handles and transactions -------------------------------------------------------------------

handle_t *jbd2__journal_start(jbd2_journal *journal, int nblocks, int rsv_blocks, int revoke_records,
                              gfp_t gfp_mask, unsigned type, unsigned line_no);
handle_t *jbd2_journal_start(jbd2_journal *journal, int nblocks);
int jbd2_journal_extend(handle_t *handle, int nblocks, int revoke_records);
int jbd2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp_mask);
int jbd2_journal_restart(handle_t *handle, int nblocks);
int jbd2_journal_stop(handle_t *handle);
int jbd2_journal_start_reserved(handle_t *handle, unsigned type, unsigned line_no);
void jbd2_journal_free_reserved(handle_t *handle);
void jbd2_journal_lock_updates(jbd2_journal *journal);
void jbd2_journal_unlock_updates(jbd2_journal *journal);
void jbd2_journal_wait_updates(jbd2_journal *journal);
void jbd2_free_handle(handle_t *handle);
void jbd2_journal_free_transaction(jbd2_transaction *transaction);
int jbd2_journal_init_transaction_cache();
void jbd2_journal_destroy_transaction_cache();

// ---- Journal heads and buffer access ------------------------------------------------------------

jbd2_journal_head *jbd2_journal_add_journal_head(buffer_head *bh);
jbd2_journal_head *jbd2_journal_grab_journal_head(buffer_head *bh);
void jbd2_journal_put_journal_head(jbd2_journal_head *jh);
int jbd2_journal_get_write_access(handle_t *handle, buffer_head *bh);
int jbd2_journal_get_create_access(handle_t *handle, buffer_head *bh);
int jbd2_journal_get_undo_access(handle_t *handle, buffer_head *bh);
void jbd2_journal_set_triggers(buffer_head *bh, jbd2_buffer_trigger_type *type);
int jbd2_journal_dirty_metadata(handle_t *handle, buffer_head *bh);
int jbd2_journal_forget(handle_t *handle, buffer_head *bh);
void jbd2_journal_file_buffer(jbd2_journal_head *jh, jbd2_transaction *transaction, int jlist);
void __jbd2_journal_file_buffer(jbd2_journal_head *jh, jbd2_transaction *transaction, int jlist);
bool __jbd2_journal_refile_buffer(jbd2_journal_head *jh);
void jbd2_journal_refile_buffer(jbd2_journal *journal, jbd2_journal_head *jh);
void __jbd2_journal_unfile_buffer(jbd2_journal_head *jh);
void __jbd2_journal_temp_unlink_buffer(jbd2_journal_head *jh);
int jbd2_journal_invalidate_folio(jbd2_journal *journal, folio *f, size_t offset, size_t length);
bool jbd2_journal_try_to_free_buffers(jbd2_journal *journal, folio *f);
void jbd2_buffer_frozen_trigger(jbd2_journal_head *jh, void *mapped_data, jbd2_buffer_trigger_type *triggers);
void jbd2_buffer_abort_trigger(jbd2_journal_head *jh, jbd2_buffer_trigger_type *triggers);

// ---- Commit -------------------------------------------------------------------------------------

void jbd2_journal_commit_transaction(jbd2_journal *journal);
// Moves the log's head one block on, wrapping to the first block; j_state_lock held for writing.
void jbd2_log_advance_head(jbd2_journal *journal);
int jbd2_journal_next_log_block(jbd2_journal *journal, u64 *retp);
int jbd2_journal_bmap(jbd2_journal *journal, unsigned long blocknr, u64 *retp);
buffer_head *jbd2_journal_get_descriptor_buffer(jbd2_transaction *transaction, int type);
void jbd2_descriptor_block_csum_set(jbd2_journal *j, buffer_head *bh);
int journal_tag_bytes(jbd2_journal *journal);
int jbd2_journal_write_metadata_buffer(jbd2_transaction *transaction, jbd2_journal_head *jh_in,
                                       buffer_head **bh_out, u64 blocknr);

// ---- Checkpoint and log space -------------------------------------------------------------------

enum jbd2_shrink_type { JBD2_SHRINK_DESTROY, JBD2_SHRINK_BUSY_STOP, JBD2_SHRINK_BUSY_SKIP };

int jbd2_log_do_checkpoint(jbd2_journal *journal);
void __jbd2_log_wait_for_space(jbd2_journal *journal);
int jbd2_cleanup_journal_tail(jbd2_journal *journal);
bool jbd2_journal_get_log_tail(jbd2_journal *journal, tid_t *tid, unsigned long *block);
// Blocks of the log from `from` on up to `to`, wrapping past the log's last block.
unsigned long jbd2_log_distance(const jbd2_journal *journal, unsigned long from, unsigned long to);
int __jbd2_update_log_tail(jbd2_journal *journal, tid_t tid, unsigned long block, blk_opf_t write_flags = REQ_FUA);
void jbd2_update_log_tail(jbd2_journal *journal, tid_t tid, unsigned long block);
void __jbd2_journal_insert_checkpoint(jbd2_journal_head *jh, jbd2_transaction *transaction);
int __jbd2_journal_remove_checkpoint(jbd2_journal_head *jh);
int jbd2_journal_try_remove_checkpoint(jbd2_journal_head *jh);
void __jbd2_journal_drop_transaction(jbd2_journal *journal, jbd2_transaction *transaction);
void __jbd2_journal_clean_checkpoint_list(jbd2_journal *journal, jbd2_shrink_type type);
unsigned long jbd2_journal_shrink_checkpoint_list(jbd2_journal *journal, unsigned long *nr_to_scan);
void jbd2_journal_destroy_checkpoint(jbd2_journal *journal);

// ---- Commit requests, the commit thread and fast commits ----------------------------------------

int __jbd2_log_start_commit(jbd2_journal *journal, tid_t target);
int jbd2_log_start_commit(jbd2_journal *journal, tid_t tid);
int jbd2_journal_start_commit(jbd2_journal *journal, tid_t *ptid);
int jbd2_log_wait_commit(jbd2_journal *journal, tid_t tid);
int jbd2_complete_transaction(jbd2_journal *journal, tid_t tid);
bool jbd2_transaction_committed(jbd2_journal *journal, tid_t tid);
int __jbd2_journal_force_commit(jbd2_journal *journal);
bool jbd2_journal_force_commit_nested(jbd2_journal *journal);
int jbd2_journal_force_commit(jbd2_journal *journal);
bool jbd2_trans_will_send_data_barrier(jbd2_journal *journal, tid_t tid);
int jbd2_fc_begin_commit(jbd2_journal *journal, tid_t tid);
int jbd2_fc_end_commit(jbd2_journal *journal);
int jbd2_fc_end_commit_fallback(jbd2_journal *journal);
int jbd2_fc_get_buf(jbd2_journal *journal, buffer_head **bh_out);
// After the commit block of a full commit of tid whose log starts at log_start: the journal
// superblock names that commit as the log's start with the fast-commit feature cleared, the
// area is cleared, and the superblock is written again with the feature.  0 or -EIO.
int jbd2_fc_retire_area(jbd2_journal *journal, tid_t tid, unsigned long log_start, blk_opf_t flags);
int jbd2_fc_wait_bufs(jbd2_journal *journal, int num_blks);
int jbd2_fc_release_bufs(jbd2_journal *journal);
int kjournald2(void *arg);
// Starts the commit thread "jbd2/<name>" and waits until it has recorded itself: 0 or the
// thread-creation error.
int jbd2_journal_start_thread(jbd2_journal *journal);
// Stops the commit thread: sets the unmounting flag and waits until the thread has exited.
void jbd2_journal_kill_thread(jbd2_journal *journal);

// ---- Revoke records -----------------------------------------------------------------------------

int jbd2_journal_init_revoke_record_cache();
int jbd2_journal_init_revoke_table_cache();
void jbd2_journal_destroy_revoke_record_cache();
void jbd2_journal_destroy_revoke_table_cache();
// Makes both tables of hash_size buckets (a power of two); the current one is table 1.
int jbd2_journal_init_revoke(jbd2_journal *journal, int hash_size);
jbd2_revoke_table_s *jbd2_journal_init_revoke_table(int hash_size);
void jbd2_journal_destroy_revoke_table(jbd2_revoke_table_s *table);
void jbd2_journal_destroy_revoke(jbd2_journal *journal);
// Revokes block blocknr in the handle's transaction; bh_in is its buffer, or null to look the
// cached one up. 0, or -EIO when the handle has no revoke credits or the block is revoked twice.
int jbd2_journal_revoke(handle_t *handle, u64 blocknr, buffer_head *bh_in);
// Cancels a pending revoke of the head's block (write or create access to it).
void jbd2_journal_cancel_revoke(handle_t *handle, jbd2_journal_head *jh);
void jbd2_clear_buffer_revoked_flags(jbd2_journal *journal);
void jbd2_journal_switch_revoke_table(jbd2_journal *journal);
// Writes the table that is not current into revoke blocks of the transaction, each put on
// log_bufs, and frees its records.
void jbd2_journal_write_revoke_records(jbd2_transaction *transaction, list_head *log_bufs);
// Recovery: records a revoke of blocknr by transaction sequence (keeping the newest).
int jbd2_journal_set_revoke(jbd2_journal *journal, u64 blocknr, tid_t sequence);
// Recovery: true when blocknr is revoked by transaction sequence or a later one.
bool jbd2_journal_test_revoke(jbd2_journal *journal, u64 blocknr, tid_t sequence);
// Recovery: frees every record of the current table.
void jbd2_journal_clear_revoke(jbd2_journal *journal);

// ---- Ordered data -------------------------------------------------------------------------------

int jbd2_journal_init_inode_cache();
void jbd2_journal_destroy_inode_cache();
// A jbd2_inode from the "jbd2_inode" cache, or null; freed with jbd2_free_inode.
jbd2_inode *jbd2_alloc_inode(gfp_t gfp_flags);
void jbd2_free_inode(jbd2_inode *jinode);
void jbd2_journal_init_jbd_inode(jbd2_inode *jinode, inode *inode);
// Files bytes [start_byte, start_byte + length) of the inode on the handle's transaction for
// write-back and wait at commit: 0, -EROFS for an aborted handle, -EINVAL (journal aborted) when
// the record's transactions contradict each other.
int jbd2_journal_inode_ranged_write(handle_t *handle, jbd2_inode *jinode, s64 start_byte, s64 length);
// As above, for the wait only.
int jbd2_journal_inode_ranged_wait(handle_t *handle, jbd2_inode *jinode, s64 start_byte, s64 length);
// Before a truncate to new_size: starts write-back from new_size when the record belongs to the
// committing transaction. 0 or the write-back error.
int jbd2_journal_begin_ordered_truncate(jbd2_journal *journal, jbd2_inode *jinode, s64 new_size);
// Detaches the record from its transaction, waiting while the commit writes its data.
void jbd2_journal_release_jbd_inode(jbd2_journal *journal, jbd2_inode *jinode);
// The journal's submit routine for a record that asks for write, else 0.
int jbd2_submit_inode_data(jbd2_journal *journal, jbd2_inode *jinode);
// Waits for write-back of a record that asks for wait: 0, -EIO or -ENOSPC.
int jbd2_wait_inode_data(jbd2_journal *journal, jbd2_inode *jinode);
// Waits for write-back of the record's range: 0, -EIO or -ENOSPC.
int jbd2_journal_finish_inode_data_buffers(jbd2_inode *jinode);

// ---- Flushing and wiping ------------------------------------------------------------------------

// Erase flags of jbd2_journal_flush.
constexpr unsigned JBD2_JOURNAL_FLUSH_DISCARD = 0x1;
constexpr unsigned JBD2_JOURNAL_FLUSH_ZEROOUT = 0x2;
constexpr unsigned JBD2_JOURNAL_FLUSH_VALID = JBD2_JOURNAL_FLUSH_DISCARD | JBD2_JOURNAL_FLUSH_ZEROOUT;

// Commits, checkpoints and marks the log empty; then discards (1) or zeroes (2) the log.
int jbd2_journal_flush(jbd2_journal *journal, unsigned flags);
// Before load: drops (write != 0: also on disk) the recovery information of a log not empty.
int jbd2_journal_wipe(jbd2_journal *journal, int write);
// Scans the log without replaying it: the transaction sequence moves past it, the tail to 0.
int jbd2_journal_skip_recovery(jbd2_journal *journal);

// ---- Recovery -----------------------------------------------------------------------------------

// True when checksums v2 and v3 are off or the descriptor (or revoke) block's tail checksum
// matches its contents.
bool jbd2_descriptor_block_csum_verify(jbd2_journal *j, void *buf);

// ---- Aborting and the recorded error ------------------------------------------------------------

void jbd2_journal_abort(jbd2_journal *journal, int errnum);
int jbd2_journal_errno(jbd2_journal *journal);
int jbd2_journal_clear_err(jbd2_journal *journal);
void jbd2_journal_ack_err(jbd2_journal *journal);
// Stops the commit thread, commits and checkpoints everything, marks the log empty and frees
// the journal: 0, a checkpoint error, or -EIO for an aborted journal.
int jbd2_journal_destroy(jbd2_journal *journal);

} // namespace vorel

#include <vorel/sched.h>

namespace vorel {
inline handle_t *journal_current_handle() { return static_cast<handle_t *>(current->journal_info); }
} // namespace vorel
