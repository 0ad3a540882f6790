// Journal recovery: the log left by a crash is walked three times. The scan pass finds where the
// valid log ends and checks the checksums, the revoke pass collects the revoke records, and the
// replay pass copies every logged block of a committed transaction that no later transaction
// revoked to its home on the file-system device. Afterwards the fast-commit area is handed to
// the file system's replay callback. Skipping recovery (a wipe) uses the scan alone.
#include <vorel/jbd2.h>

#include <vorel/blkdev.h>
#include <vorel/crc.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// What the passes learn about the log.
struct recovery_info {
    tid_t start_transaction;
    tid_t end_transaction;
    bool end_known; // end_transaction was set by the scan
    unsigned long head_block;
    bool head_known;
    int nr_replays;
    int nr_revokes;
    int nr_revoke_hits;
};

// Buffers of this many journal blocks at most are read ahead at once.
constexpr unsigned MAX_READAHEAD_BYTES = 128 * 1024;
constexpr int READAHEAD_BATCH = 8;
// A replay with more revoke records than this gets a table of its own.
constexpr int REVOKE_TABLE_GROW_THRESHOLD = 4096;
constexpr int REVOKE_TABLE_MAX_BUCKETS = 1 << 20;

void journal_brelse_array(buffer_head *b[], int n)
{
    while (--n >= 0)
        brelse(b[n]);
}

// Starts read-ahead of the journal blocks from start on, up to 128 KiB or the journal's end.
int do_readahead(jbd2_journal *journal, unsigned start)
{
    unsigned max = start + MAX_READAHEAD_BYTES / unsigned(journal->j_blocksize);
    if (max > journal->j_total_len)
        max = journal->j_total_len;
    buffer_head *bufs[READAHEAD_BATCH];
    int nbufs = 0, err = 0;
    for (unsigned next = start; next < max; next++) {
        u64 blocknr;
        err = jbd2_journal_bmap(journal, next, &blocknr);
        if (err) {
            printk(KERN_ERR "JBD2: bad block at offset %u\n", next);
            break;
        }
        buffer_head *bh = bdev_getblk(journal->j_dev, blocknr, unsigned(journal->j_blocksize), JBD2_BUFFER_GFP);
        if (!bh) {
            err = -ENOMEM;
            break;
        }
        if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
            bufs[nbufs++] = bh;
            if (nbufs == READAHEAD_BATCH) {
                bh_readahead_batch(nbufs, bufs, 0);
                journal_brelse_array(bufs, nbufs);
                nbufs = 0;
            }
        } else {
            brelse(bh);
        }
    }
    if (nbufs) {
        bh_readahead_batch(nbufs, bufs, 0);
        journal_brelse_array(bufs, nbufs);
    }
    return err;
}

// The up-to-date buffer of journal block offset, or an error.
int jread(buffer_head **bhp, jbd2_journal *journal, unsigned offset)
{
    *bhp = nullptr;
    if (offset >= journal->j_total_len) {
        printk(KERN_ERR "JBD2: corrupted journal superblock\n");
        return -EUCLEAN;
    }
    u64 blocknr;
    int err = jbd2_journal_bmap(journal, offset, &blocknr);
    if (err) {
        printk(KERN_ERR "JBD2: bad block at offset %u\n", offset);
        return err;
    }
    buffer_head *bh = bdev_getblk(journal->j_dev, blocknr, unsigned(journal->j_blocksize), JBD2_BUFFER_GFP);
    if (!bh)
        return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        // The first read of a block starts read-ahead of the blocks after it, so that the three
        // passes read the log from the device once.
        bool requested = buffer_req(bh);
        bh_read_nowait(bh, 0);
        if (!requested)
            do_readahead(journal, offset);
        wait_on_buffer(bh);
    }
    if (!buffer_uptodate(bh)) {
        printk(KERN_ERR "JBD2: Failed to read block at offset %u\n", offset);
        brelse(bh);
        return -EIO;
    }
    *bhp = bh;
    return 0;
}

int tail_size(jbd2_journal *j) { return jbd2_journal_has_csum_v2or3(j) ? int(sizeof(jbd2_journal_block_tail)) : 0; }

u16 tag_flags(const char *tag) { return be16_to_cpu(reinterpret_cast<const journal_block_tag_t *>(tag)->t_flags); }

int count_tags(jbd2_journal *journal, buffer_head *bh)
{
    int tag_bytes = journal_tag_bytes(journal);
    int size = journal->j_blocksize - tail_size(journal);
    int nr = 0;
    for (int off = int(sizeof(journal_header_t)); off + tag_bytes <= size;) {
        u16 flags = tag_flags(bh->b_data + off);
        nr++;
        off += tag_bytes;
        if (!(flags & JBD2_FLAG_SAME_UUID))
            off += 16;
        if (flags & JBD2_FLAG_LAST_TAG)
            break;
    }
    return nr;
}

unsigned long wrap(jbd2_journal *j, unsigned long block)
{
    if (block >= j->j_last)
        block -= j->j_last - j->j_first;
    return block;
}

u64 read_tag_block(jbd2_journal *journal, const char *tag)
{
    const auto *t = reinterpret_cast<const journal_block_tag_t *>(tag);
    u64 block = be32_to_cpu(t->t_blocknr);
    if (jbd2_has_feature_64bit(journal))
        block |= u64(be32_to_cpu(t->t_blocknr_high)) << 32;
    return block;
}

// The version 1 checksum of a descriptor and its data blocks, continued from *crc32_sum; a data
// block that cannot be read ends the sum (the commit block then decides).
int calc_chksums(jbd2_journal *journal, buffer_head *bh, unsigned long *next_log_block, u32 *crc32_sum)
{
    int num_blks = count_tags(journal, bh);
    *crc32_sum = crc32_be(*crc32_sum, reinterpret_cast<const u8 *>(bh->b_data), bh->b_size);
    for (int i = 0; i < num_blks; i++) {
        unsigned long io_block = *next_log_block;
        *next_log_block = wrap(journal, *next_log_block + 1);
        buffer_head *obh;
        int err = jread(&obh, journal, unsigned(io_block));
        if (err) {
            printk(KERN_ERR "JBD2: IO error %d recovering block %lu in log\n", err, io_block);
            // The remaining data blocks of the descriptor are skipped unread.
            *next_log_block = wrap(journal, *next_log_block + (num_blks - i - 1));
            return -EIO;
        }
        *crc32_sum = crc32_be(*crc32_sum, reinterpret_cast<const u8 *>(obh->b_data), obh->b_size);
        brelse(obh);
    }
    return 0;
}

bool jbd2_commit_block_csum_verify(jbd2_journal *j, void *buf)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return true;
    auto *h = static_cast<commit_header *>(buf);
    be32 provided = h->h_chksum[0];
    h->h_chksum[0] = cpu_to_be32(0);
    u32 calculated = jbd2_chksum(j->j_csum_seed, buf, unsigned(j->j_blocksize));
    h->h_chksum[0] = provided;
    return provided == cpu_to_be32(calculated);
}

bool jbd2_block_tag_csum_verify(jbd2_journal *j, const char *tag, const void *buf, tid_t sequence)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return true;
    be32 seq = cpu_to_be32(sequence);
    u32 csum32 = jbd2_chksum(j->j_csum_seed, &seq, sizeof seq);
    csum32 = jbd2_chksum(csum32, buf, unsigned(j->j_blocksize));
    if (jbd2_has_feature_csum3(j))
        return reinterpret_cast<const journal_block_tag3_t *>(tag)->t_checksum == cpu_to_be32(csum32);
    return reinterpret_cast<const journal_block_tag_t *>(tag)->t_checksum == cpu_to_be16(u16(csum32));
}

// The commit block's checksum over its first 64 bytes with the rest taken as zero: a commit
// whose header reached the disk while the rest of the block did not.
bool incomplete_commit_matches(jbd2_journal *journal, const buffer_head *bh)
{
    void *buf = kzalloc(size_t(journal->j_blocksize), GFP_NOFS);
    if (!buf)
        return false;
    memcpy(buf, bh->b_data, 64);
    bool ok = jbd2_commit_block_csum_verify(journal, buf);
    kfree(buf);
    return ok;
}

// The revoke records of one revoke block: -EINVAL for an impossible byte count.
int scan_revoke_records(jbd2_journal *journal, buffer_head *bh, tid_t sequence, recovery_info *info, int pass)
{
    auto *header = reinterpret_cast<const be32 *>(bh->b_data);
    u32 rcount = be32_to_cpu(header[3]);
    u32 csum_size = u32(tail_size(journal));
    if (rcount > u32(journal->j_blocksize) - csum_size)
        return -EINVAL;
    u32 record_len = jbd2_has_feature_64bit(journal) ? 8 : 4;
    if (pass == 0) {
        if (rcount > 16)
            info->nr_revokes += int((rcount - 16) / record_len);
        return 0;
    }
    for (u32 offset = 16; offset + record_len <= rcount; offset += record_len) {
        const u8 *p = reinterpret_cast<const u8 *>(bh->b_data) + offset;
        u64 blocknr = u64(p[0]) << 24 | u64(p[1]) << 16 | u64(p[2]) << 8 | p[3];
        if (record_len == 8)
            blocknr = blocknr << 32 | (u64(p[4]) << 24 | u64(p[5]) << 16 | u64(p[6]) << 8 | p[7]);
        int err = jbd2_journal_set_revoke(journal, blocknr, sequence);
        if (err)
            return err;
    }
    return 0;
}

// A replay with many revoke records gets a table sized for about 8 records a bucket.
void grow_revoke_table(jbd2_journal *journal, recovery_info *info)
{
    if (info->nr_revokes <= REVOKE_TABLE_GROW_THRESHOLD)
        return;
    int want = info->nr_revokes / 8;
    int size = 1;
    while (size < want && size < REVOKE_TABLE_MAX_BUCKETS)
        size <<= 1;
    jbd2_revoke_table_s *table = jbd2_journal_init_revoke_table(size);
    if (!table) {
        printk(KERN_ERR "JBD2: failed to allocate revoke table for replay with %u entries. "
                        "Journal replay may be slow.\n",
               unsigned(size));
        journal->j_revoke = journal->j_revoke_table[1];
        return;
    }
    journal->j_revoke = table;
}

// Copies the data blocks of one descriptor home (replay pass); *next_log_block advances past
// them. A negative result ends the pass; *success collects the errors that do not.
int replay_descriptor(jbd2_journal *journal, buffer_head *bh, unsigned long *next_log_block, tid_t next_commit_ID,
                      recovery_info *info, int *success)
{
    int tag_bytes = journal_tag_bytes(journal);
    int size = journal->j_blocksize - tail_size(journal);
    u64 fs_blocks = u64(bdev_nr_bytes(journal->j_fs_dev)) / u64(journal->j_blocksize);
    for (int off = int(sizeof(journal_header_t)); off + tag_bytes <= size;) {
        const char *tag = bh->b_data + off;
        u16 flags = tag_flags(tag);
        unsigned long io_block = *next_log_block;
        *next_log_block = wrap(journal, *next_log_block + 1);
        buffer_head *obh;
        int err = jread(&obh, journal, unsigned(io_block));
        if (err) {
            *success = err;
            printk(KERN_ERR "JBD2: IO error %d recovering block %lu in log\n", err, io_block);
        } else {
            u64 blocknr = read_tag_block(journal, tag);
            if (jbd2_journal_test_revoke(journal, blocknr, next_commit_ID)) {
                ++info->nr_revoke_hits;
            } else if (!jbd2_block_tag_csum_verify(journal, tag, obh->b_data, next_commit_ID)) {
                printk(KERN_ERR "JBD2: Invalid checksum recovering data block %llu in journal block %lu\n",
                       (unsigned long long)blocknr, io_block);
                *success = -EBADMSG;
            } else if (blocknr >= fs_blocks) {
                // A tag naming a block outside the file-system device: nothing is written there.
                printk(KERN_ERR "JBD2: block %llu beyond the end of %pg recovering journal block %lu\n",
                       (unsigned long long)blocknr, journal->j_fs_dev, io_block);
                *success = -EIO;
            } else {
                buffer_head *nbh = bdev_getblk(journal->j_fs_dev, blocknr, unsigned(journal->j_blocksize),
                                               JBD2_BUFFER_GFP);
                if (!nbh) {
                    printk(KERN_ERR "JBD2: Out of memory during recovery.\n");
                    brelse(obh);
                    return -ENOMEM;
                }
                lock_buffer(nbh);
                memcpy(nbh->b_data, obh->b_data, size_t(journal->j_blocksize));
                if (flags & JBD2_FLAG_ESCAPE)
                    *reinterpret_cast<be32 *>(nbh->b_data) = cpu_to_be32(JBD2_MAGIC_NUMBER);
                set_buffer_uptodate(nbh);
                mark_buffer_dirty(nbh);
                ++info->nr_replays;
                unlock_buffer(nbh);
                brelse(nbh);
            }
            brelse(obh);
        }
        off += tag_bytes;
        if (!(flags & JBD2_FLAG_SAME_UUID))
            off += 16;
        if (flags & JBD2_FLAG_LAST_TAG)
            break;
    }
    return 0;
}

// Hands the fast-commit area to the file system: blocks fast-commit first up to last − 1.
int fc_do_one_pass(jbd2_journal *journal, recovery_info *info, int pass)
{
    if (!jbd2_has_feature_fast_commit(journal) || !journal->j_fc_replay_callback)
        return 0;
    for (unsigned long block = journal->j_fc_first; block < journal->j_fc_last; block++) {
        buffer_head *bh;
        int err = jread(&bh, journal, unsigned(block));
        if (err)
            return err;
        err = journal->j_fc_replay_callback(journal, bh, pass, int(block - journal->j_fc_first),
                                            info->end_transaction);
        brelse(bh);
        if (err <= 0)
            return err;
    }
    return 0;
}

} // namespace

bool jbd2_descriptor_block_csum_verify(jbd2_journal *j, void *buf)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return true;
    auto *tail = reinterpret_cast<jbd2_journal_block_tail *>(static_cast<char *>(buf) + j->j_blocksize -
                                                             sizeof(jbd2_journal_block_tail));
    be32 provided = tail->t_checksum;
    tail->t_checksum = cpu_to_be32(0);
    u32 calculated = jbd2_chksum(j->j_csum_seed, buf, unsigned(j->j_blocksize));
    tail->t_checksum = provided;
    return provided == cpu_to_be32(calculated);
}

namespace {

int do_one_pass(jbd2_journal *journal, recovery_info *info, int pass)
{
    journal_superblock_t *sb = journal->j_superblock;
    tid_t next_commit_ID = be32_to_cpu(sb->s_sequence);
    unsigned long next_log_block = be32_to_cpu(sb->s_start);
    unsigned long head_block = next_log_block;
    u32 crc32_sum = 0xFFFFFFFFu;
    u64 last_trans_commit_time = 0;
    bool block_error = false;
    int success = 0;
    int err = 0;

    if (pass == 0)
        info->start_transaction = next_commit_ID;
    else if (pass == 1)
        grow_revoke_table(journal, info);

    for (;;) {
        if (pass != 0 && tid_geq(next_commit_ID, info->end_transaction))
            break;
        buffer_head *bh;
        err = jread(&bh, journal, unsigned(next_log_block));
        if (err)
            return err;
        next_log_block = wrap(journal, next_log_block + 1);

        auto *tmp = reinterpret_cast<journal_header_t *>(bh->b_data);
        if (tmp->h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER) || be32_to_cpu(tmp->h_sequence) != next_commit_ID) {
            brelse(bh);
            break;
        }
        u32 blocktype = be32_to_cpu(tmp->h_blocktype);

        if (blocktype == JBD2_DESCRIPTOR_BLOCK) {
            if (!jbd2_descriptor_block_csum_verify(journal, bh->b_data)) {
                if (pass != 0) {
                    printk(KERN_ERR "JBD2: Invalid checksum recovering block %lu in log\n", next_log_block);
                    brelse(bh);
                    return -EBADMSG;
                }
                block_error = true;
            }
            if (pass != 2) {
                if (pass == 0 && jbd2_has_feature_checksum(journal) && !info->end_known)
                    calc_chksums(journal, bh, &next_log_block, &crc32_sum);
                else
                    next_log_block = wrap(journal, next_log_block + count_tags(journal, bh));
                brelse(bh);
                continue;
            }
            err = replay_descriptor(journal, bh, &next_log_block, next_commit_ID, info, &success);
            brelse(bh);
            if (err)
                return err;
            continue;
        }

        if (blocktype == JBD2_COMMIT_BLOCK) {
            if (pass != 0) {
                brelse(bh);
                next_commit_ID++;
                continue;
            }
            auto *cbh = reinterpret_cast<commit_header *>(bh->b_data);
            u64 commit_time = be64_to_cpu(cbh->h_commit_sec);
            if (block_error) {
                block_error = false;
                brelse(bh);
                if (commit_time >= last_trans_commit_time) {
                    printk(KERN_ERR "JBD2: Invalid checksum found in transaction %u\n", next_commit_ID);
                    return -EBADMSG;
                }
                // The blocks that failed are stale blocks of an older log.
                break;
            }
            bool accept = true;
            bool chksum_err = false;
            if (jbd2_has_feature_checksum(journal)) {
                if (info->end_known) {
                    // An earlier commit failed: the next block, of the next transaction, ends
                    // the log.
                    journal->j_failed_commit = info->end_transaction;
                    brelse(bh);
                    continue;
                }
                bool valid = (be32_to_cpu(cbh->h_chksum[0]) == crc32_sum && cbh->h_chksum_type == JBD2_CRC32_CHKSUM &&
                              cbh->h_chksum_size == JBD2_CRC32_CHKSUM_SIZE) ||
                             (cbh->h_chksum_type == 0 && cbh->h_chksum_size == 0 && be32_to_cpu(cbh->h_chksum[0]) == 0);
                if (valid)
                    crc32_sum = 0xFFFFFFFFu;
                else
                    chksum_err = true;
            } else if (!jbd2_commit_block_csum_verify(journal, bh->b_data)) {
                if (incomplete_commit_matches(journal, bh)) {
                    printk(KERN_NOTICE "JBD2: Find incomplete commit block in transaction %u block %lu\n",
                           next_commit_ID, next_log_block);
                } else {
                    chksum_err = true;
                }
            }
            if (chksum_err) {
                if (commit_time < last_trans_commit_time) {
                    brelse(bh);
                    break;
                }
                // A commit that fails its checksum may stand for torn home blocks, also under
                // asynchronous commit: the transactions before it are replayed, it is not, and
                // the load reports it as corrupt.
                info->end_transaction = next_commit_ID;
                info->end_known = true;
                info->head_block = head_block;
                info->head_known = true;
                journal->j_failed_commit = next_commit_ID;
                accept = false;
            }
            brelse(bh);
            if (!accept)
                continue;
            last_trans_commit_time = commit_time;
            head_block = next_log_block;
            next_commit_ID++;
            continue;
        }

        if (blocktype == JBD2_REVOKE_BLOCK) {
            if (pass == 2) {
                brelse(bh);
                continue;
            }
            if (pass == 0 && !jbd2_descriptor_block_csum_verify(journal, bh->b_data))
                block_error = true;
            err = scan_revoke_records(journal, bh, next_commit_ID, info, pass);
            brelse(bh);
            if (err)
                return err;
            continue;
        }

        brelse(bh);
        break;
    }

    if (pass == 0) {
        if (!info->end_known) {
            info->end_transaction = next_commit_ID;
            info->end_known = true;
        }
        if (!info->head_known) {
            info->head_block = head_block;
            info->head_known = true;
        }
    } else if (next_commit_ID != info->end_transaction) {
        printk(KERN_ERR "JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_ID,
               info->end_transaction);
        if (!success)
            success = -EIO;
    }

    if (pass != 1) {
        err = fc_do_one_pass(journal, info, pass);
        if (err)
            success = err;
    }
    return success;
}

} // namespace

int jbd2_journal_recover(jbd2_journal *journal)
{
    journal_superblock_t *sb = journal->j_superblock;
    recovery_info info = {};
    if (!sb->s_start) {
        journal->j_transaction_sequence = be32_to_cpu(sb->s_sequence) + 1;
        journal->j_head = be32_to_cpu(sb->s_head);
        return 0;
    }
    int err = do_one_pass(journal, &info, 0);
    if (!err)
        err = do_one_pass(journal, &info, 1);
    if (!err)
        err = do_one_pass(journal, &info, 2);

    // Commit records of the old log become invalid: the log restarts after it.
    journal->j_transaction_sequence = info.end_transaction + 1;
    journal->j_head = info.head_block;

    jbd2_journal_clear_revoke(journal);
    if (journal->j_revoke != journal->j_revoke_table[0] && journal->j_revoke != journal->j_revoke_table[1]) {
        jbd2_journal_destroy_revoke_table(journal->j_revoke);
        journal->j_revoke = journal->j_revoke_table[1];
    }

    int err2 = sync_blockdev(journal->j_fs_dev);
    if (!err)
        err = err2;
    err2 = errseq_check(&journal->j_fs_dev->bd_mapping->wb_error, journal->j_fs_dev_wb_err);
    if (!err)
        err = err2;
    if (journal->j_flags & JBD2_BARRIER) {
        err2 = blkdev_issue_flush(journal->j_fs_dev);
        if (!err)
            err = err2;
    }
    return err;
}

int jbd2_journal_skip_recovery(jbd2_journal *journal)
{
    recovery_info info = {};
    int err = do_one_pass(journal, &info, 0);
    if (err) {
        printk(KERN_ERR "JBD2: error %d scanning journal\n", err);
        ++journal->j_transaction_sequence;
        journal->j_head = journal->j_first;
    } else {
        journal->j_transaction_sequence = info.end_transaction + 1;
        journal->j_head = info.head_block;
    }
    journal->j_tail = 0;
    return err;
}

} // namespace vorel
