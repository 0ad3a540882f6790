// The space map of a mounted volume: what occupies each block, in device and physical order.
// Free space comes from the allocator's walk of each group's bitmap, the fixed metadata
// (superblocks, descriptors, reserved descriptors, bitmaps, inode tables) from the group
// geometry, an external journal is its own device, and every other block in use is reported
// with the unknown owner.  A caller resumes a query by passing the last record as the low key.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/list_sort.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>

namespace vorel {

void ext4_fsmap_from_internal(super_block *sb, fsmap_record *dest, const ext4_fsmap_rec *src)
{
    dest->fmr_device = src->fmr_device;
    dest->fmr_flags = src->fmr_flags;
    dest->fmr_physical = src->fmr_physical << sb->s_blocksize_bits;
    dest->fmr_owner = src->fmr_owner;
    dest->fmr_offset = 0;
    dest->fmr_length = src->fmr_length << sb->s_blocksize_bits;
    dest->fmr_reserved[0] = 0;
    dest->fmr_reserved[1] = 0;
    dest->fmr_reserved[2] = 0;
}

void ext4_fsmap_to_internal(super_block *sb, ext4_fsmap_rec *dest, const fsmap_record *src)
{
    dest->fmr_device = src->fmr_device;
    dest->fmr_flags = src->fmr_flags;
    dest->fmr_physical = src->fmr_physical >> sb->s_blocksize_bits;
    dest->fmr_owner = src->fmr_owner;
    dest->fmr_length = src->fmr_length >> sb->s_blocksize_bits;
}

namespace {

// The state of one query.
struct ext4_getfsmap_info {
    ext4_fsmap_query *gfi_head;
    ext4_fsmap_format_t gfi_formatter;
    void *gfi_format_arg;
    u64 gfi_next_fsblk; // the next block a record should start at; before it is reported
    u32 gfi_dev;
    u32 gfi_agno;
    ext4_fsmap_rec gfi_low;
    ext4_fsmap_rec gfi_high;
    ext4_fsmap_rec gfi_lastfree; // a free run ending at a group's end, held to merge
    list_head gfi_meta_list;     // the fixed metadata, sorted and merged
    bool gfi_last;               // the closing record: report the gap before it only
};

struct ext4_getfsmap_dev {
    int (*gfd_fn)(super_block *sb, ext4_fsmap_rec *keys, ext4_getfsmap_info *info);
    u32 gfd_dev;
};

// The journal's device when it is not the volume's own.
block_device *external_journal_bdev(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (sbi->s_journal && sbi->s_journal_bdev && sbi->s_journal_bdev != sb->s_bdev)
        return sbi->s_journal_bdev;
    return nullptr;
}

// Reports one mapping, preceded by the in-use gap since the last one; 1 when the caller's
// buffer is full.
int ext4_getfsmap_helper(super_block *, ext4_getfsmap_info *info, ext4_fsmap_rec *rec)
{
    u64 rec_fsblk = rec->fmr_physical;
    u64 rec_end = rec_fsblk + rec->fmr_length;
    if (fatal_signal_pending(current))
        return -EINTR;
    // Before the low key: only the position moves.
    if (rec_end <= info->gfi_low.fmr_physical) {
        if (info->gfi_next_fsblk < rec_end)
            info->gfi_next_fsblk = rec_end;
        return 0;
    }
    ext4_fsmap_query *head = info->gfi_head;
    if (head->fmh_count == 0) {
        if (head->fmh_entries == 0xFFFFFFFFu)
            return 1;
        if (rec_fsblk > info->gfi_next_fsblk)
            head->fmh_entries++;
        if (!info->gfi_last)
            head->fmh_entries++;
        if (info->gfi_next_fsblk < rec_end)
            info->gfi_next_fsblk = rec_end;
        return 0;
    }
    if (rec_fsblk > info->gfi_next_fsblk) {
        if (head->fmh_entries >= head->fmh_count)
            return 1;
        ext4_fsmap_rec gap = {};
        gap.fmr_device = info->gfi_dev;
        gap.fmr_physical = info->gfi_next_fsblk;
        gap.fmr_owner = FMR_OWN_UNKNOWN;
        gap.fmr_length = rec_fsblk - info->gfi_next_fsblk;
        gap.fmr_flags = FMR_OF_SPECIAL_OWNER;
        int error = info->gfi_formatter(&gap, info->gfi_format_arg);
        if (error)
            return error;
        head->fmh_entries++;
    }
    if (!info->gfi_last) {
        if (head->fmh_entries >= head->fmh_count)
            return 1;
        ext4_fsmap_rec out = {};
        out.fmr_device = info->gfi_dev;
        out.fmr_physical = rec_fsblk;
        out.fmr_owner = rec->fmr_owner;
        out.fmr_length = rec->fmr_length;
        out.fmr_flags = FMR_OF_SPECIAL_OWNER;
        int error = info->gfi_formatter(&out, info->gfi_format_arg);
        if (error)
            return error;
        head->fmh_entries++;
    }
    if (info->gfi_next_fsblk < rec_end)
        info->gfi_next_fsblk = rec_end;
    return 0;
}

void drop_meta(ext4_fsmap_rec *p)
{
    list_del(&p->fmr_list);
    kfree(p);
}

// The held-back free run, reported and dropped.
int flush_lastfree(super_block *sb, ext4_getfsmap_info *info)
{
    if (!info->gfi_lastfree.fmr_owner)
        return 0;
    int error = ext4_getfsmap_helper(sb, info, &info->gfi_lastfree);
    info->gfi_lastfree.fmr_owner = 0;
    return error;
}

// A free run of the group, from the allocator's walk (also the closing record of the device).
int ext4_getfsmap_datadev_helper(super_block *sb, u32 agno, s32 start, s32 len, void *priv)
{
    ext4_getfsmap_info *info = static_cast<ext4_getfsmap_info *>(priv);
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 fsb = ext4_group_first_block_no(sb, agno) + EXT4_C2B(sbi, u64(start));
    u64 fslen = EXT4_C2B(sbi, u64(len));
    if (info->gfi_lastfree.fmr_owner) {
        if (!info->gfi_last && info->gfi_lastfree.fmr_physical + info->gfi_lastfree.fmr_length == fsb) {
            info->gfi_lastfree.fmr_length += fslen;
            return 0;
        }
        int error = flush_lastfree(sb, info);
        if (error)
            return error;
    }
    // The fixed metadata before the run, reported in full even before the closing record.
    bool last = info->gfi_last;
    info->gfi_last = false;
    for (ext4_fsmap_rec *p : list_entries_safe(&info->gfi_meta_list, &ext4_fsmap_rec::fmr_list)) {
        if (p->fmr_physical + p->fmr_length <= info->gfi_next_fsblk) {
            drop_meta(p);
            continue;
        }
        if (p->fmr_physical < fsb) {
            int error = ext4_getfsmap_helper(sb, info, p);
            if (error) {
                info->gfi_last = last;
                return error;
            }
            drop_meta(p);
        }
    }
    info->gfi_last = last;
    ext4_fsmap_rec irec = {};
    irec.fmr_device = info->gfi_dev;
    irec.fmr_physical = fsb;
    irec.fmr_length = fslen;
    irec.fmr_owner = FMR_OWN_FREE;
    // A run reaching the group's end may go on in the next group: held back to merge.
    if (!info->gfi_last && agno + 1 < sbi->s_groups_count && fsb + fslen == ext4_group_first_block_no(sb, agno + 1)) {
        info->gfi_lastfree = irec;
        return 0;
    }
    return ext4_getfsmap_helper(sb, info, &irec);
}

// The in-use area at the start of a group (before its first free cluster): the fixed metadata
// inside it is reported; the rest stays a gap, reported as unknown before the next record.
int ext4_getfsmap_meta_helper(super_block *sb, u32 agno, s32 start, s32 len, void *priv)
{
    ext4_getfsmap_info *info = static_cast<ext4_getfsmap_info *>(priv);
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 fsb = ext4_group_first_block_no(sb, agno) + EXT4_C2B(sbi, u64(start));
    u64 end = fsb + EXT4_C2B(sbi, u64(len));
    for (ext4_fsmap_rec *p : list_entries_safe(&info->gfi_meta_list, &ext4_fsmap_rec::fmr_list)) {
        if (p->fmr_physical + p->fmr_length <= info->gfi_next_fsblk) {
            drop_meta(p);
            continue;
        }
        if (p->fmr_physical < end && p->fmr_physical + p->fmr_length > fsb) {
            int error = flush_lastfree(sb, info);
            if (error)
                return error;
            error = ext4_getfsmap_helper(sb, info, p);
            if (error)
                return error;
            drop_meta(p);
        }
    }
    return 0;
}

int ext4_getfsmap_compare(void *, const list_head *a, const list_head *b)
{
    const ext4_fsmap_rec *fa = list_entry(const_cast<list_head *>(a), &ext4_fsmap_rec::fmr_list);
    const ext4_fsmap_rec *fb = list_entry(const_cast<list_head *>(b), &ext4_fsmap_rec::fmr_list);
    if (fa->fmr_physical < fb->fmr_physical)
        return -1;
    if (fa->fmr_physical > fb->fmr_physical)
        return 1;
    return 0;
}

void ext4_getfsmap_free_fixed_metadata(list_head *meta_list)
{
    for (ext4_fsmap_rec *p : list_entries_safe(meta_list, &ext4_fsmap_rec::fmr_list))
        drop_meta(p);
}

int ext4_getfsmap_fill(list_head *meta_list, u64 fsb, u64 len, u64 owner)
{
    ext4_fsmap_rec *fsm = static_cast<ext4_fsmap_rec *>(kmalloc(sizeof *fsm, GFP_NOFS));
    if (!fsm)
        return -ENOMEM;
    fsm->fmr_device = 0;
    fsm->fmr_flags = 0;
    fsm->fmr_physical = fsb;
    fsm->fmr_owner = owner;
    fsm->fmr_length = len;
    list_add_tail(&fsm->fmr_list, meta_list);
    return 0;
}

// Every group's superblock copy, descriptors, reserved descriptors, bitmaps and inode table,
// sorted, with touching neighbours of one owner merged.
int ext4_getfsmap_find_fixed_metadata(super_block *sb, list_head *meta_list)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 first_meta_bg = le32_to_cpu(sbi->s_es->s_first_meta_bg);
    u64 reserved = le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
    int error = 0;
    for (u32 agno = 0; agno < sbi->s_groups_count; agno++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, agno, nullptr);
        if (!gdp) {
            error = -EFSCORRUPTED;
            goto err;
        }
        u64 fsb = ext4_group_first_block_no(sb, agno);
        bool has_super = ext4_bg_has_super(sb, agno);
        if (has_super) {
            error = ext4_getfsmap_fill(meta_list, fsb, 1, FMR_OWN_FS);
            if (error)
                goto err;
            fsb++;
        }
        u64 len = ext4_bg_num_gdb(sb, agno);
        if (len) {
            error = ext4_getfsmap_fill(meta_list, fsb, len, EXT4_FMR_OWN_GDT);
            if (error)
                goto err;
            fsb += len;
        }
        if (has_super && reserved && (!ext4_has_feature_meta_bg(sb) || agno / EXT4_DESC_PER_BLOCK(sb) < first_meta_bg)) {
            error = ext4_getfsmap_fill(meta_list, fsb, reserved, EXT4_FMR_OWN_RESV_GDT);
            if (error)
                goto err;
        }
        error = ext4_getfsmap_fill(meta_list, ext4_block_bitmap(sb, gdp), 1, EXT4_FMR_OWN_BLKBM);
        if (!error)
            error = ext4_getfsmap_fill(meta_list, ext4_inode_bitmap(sb, gdp), 1, EXT4_FMR_OWN_INOBM);
        if (!error)
            error = ext4_getfsmap_fill(meta_list, ext4_inode_table(sb, gdp), sbi->s_itb_per_group, FMR_OWN_INODES);
        if (error)
            goto err;
    }
    list_sort(nullptr, meta_list, ext4_getfsmap_compare);
    {
        ext4_fsmap_rec *prev = nullptr;
        for (ext4_fsmap_rec *p : list_entries_safe(meta_list, &ext4_fsmap_rec::fmr_list)) {
            if (prev && prev->fmr_owner == p->fmr_owner && prev->fmr_physical + prev->fmr_length == p->fmr_physical) {
                prev->fmr_length += p->fmr_length;
                drop_meta(p);
                continue;
            }
            prev = p;
        }
    }
    return 0;
err:
    ext4_getfsmap_free_fixed_metadata(meta_list);
    return error;
}

// The volume's own device.
int ext4_getfsmap_datadev(super_block *sb, ext4_fsmap_rec *keys, ext4_getfsmap_info *info)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 start_fsb = keys[0].fmr_physical;
    u64 end_fsb = keys[1].fmr_physical;
    u64 bofs = le32_to_cpu(sbi->s_es->s_first_data_block);
    u64 eofs = ext4_blocks_count(sb);
    if (start_fsb >= eofs)
        return 0;
    if (start_fsb < bofs)
        start_fsb = bofs;
    if (end_fsb > eofs - 1)
        end_fsb = eofs - 1;
    if (end_fsb < start_fsb)
        return 0;
    // Blocks before the first data block belong to no group and are not reported.
    if (info->gfi_next_fsblk < start_fsb)
        info->gfi_next_fsblk = start_fsb;
    u32 start_ag, end_ag, first_cluster, last_cluster;
    ext4_get_group_no_and_offset(sb, start_fsb, &start_ag, &first_cluster);
    ext4_get_group_no_and_offset(sb, end_fsb, &end_ag, &last_cluster);

    // The walk's bounds inside the first and the last group, as block offsets in the group.
    info->gfi_low = keys[0];
    info->gfi_low.fmr_physical = EXT4_C2B(sbi, first_cluster);
    info->gfi_low.fmr_length = 0;
    memset(&info->gfi_high, 0xFF, sizeof info->gfi_high);

    int error = ext4_getfsmap_find_fixed_metadata(sb, &info->gfi_meta_list);
    if (error)
        return error;
    for (info->gfi_agno = start_ag; info->gfi_agno <= end_ag; info->gfi_agno++) {
        if (info->gfi_agno == end_ag) {
            info->gfi_high = keys[1];
            info->gfi_high.fmr_physical = EXT4_C2B(sbi, last_cluster);
            info->gfi_high.fmr_length = 0;
        }
        // An open high key ends the walk at the group's last cluster.
        u64 last = min(EXT4_B2C(sbi, info->gfi_high.fmr_physical), u64(sbi->s_clusters_per_group - 1));
        error = ext4_mballoc_query_range(sb, info->gfi_agno, s32(EXT4_B2C(sbi, info->gfi_low.fmr_physical)), s32(last),
                                         ext4_getfsmap_meta_helper, ext4_getfsmap_datadev_helper, info);
        if (error)
            goto err;
        if (info->gfi_agno == start_ag)
            memset(&info->gfi_low, 0, sizeof info->gfi_low);
    }
    error = flush_lastfree(sb, info);
    if (error)
        goto err;
    // The closing record: in-use space up to the end is reported as unknown.
    info->gfi_last = true;
    error = ext4_getfsmap_datadev_helper(sb, end_ag, s32(last_cluster) + 1, 0, info);
err:
    ext4_getfsmap_free_fixed_metadata(&info->gfi_meta_list);
    return error;
}

// An external journal: one record of its blocks on its own device.
int ext4_getfsmap_logdev(super_block *sb, ext4_fsmap_rec *keys, ext4_getfsmap_info *info)
{
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    info->gfi_low = keys[0];
    info->gfi_low.fmr_length = 0;
    memset(&info->gfi_high, 0xFF, sizeof info->gfi_high);
    if (keys[0].fmr_physical > 0)
        return 0;
    ext4_fsmap_rec irec = {};
    irec.fmr_physical = journal->j_blk_offset;
    irec.fmr_length = journal->j_total_len;
    irec.fmr_owner = FMR_OWN_LOG;
    irec.fmr_flags = 0;
    return ext4_getfsmap_helper(sb, info, &irec);
}

bool ext4_getfsmap_is_valid_device(super_block *sb, const ext4_fsmap_rec *fm)
{
    if (fm->fmr_device == 0 || fm->fmr_device == 0xFFFFFFFFu || fm->fmr_device == new_encode_dev(sb->s_bdev->bd_dev))
        return true;
    block_device *log = external_journal_bdev(sb);
    return log && fm->fmr_device == new_encode_dev(log->bd_dev);
}

bool ext4_getfsmap_check_keys(const ext4_fsmap_rec *low, const ext4_fsmap_rec *high)
{
    if (low->fmr_device > high->fmr_device)
        return false;
    if (low->fmr_device < high->fmr_device)
        return true;
    if (low->fmr_physical > high->fmr_physical)
        return false;
    if (low->fmr_physical < high->fmr_physical)
        return true;
    return high->fmr_owner != 0;
}

} // namespace

int ext4_getfsmap(super_block *sb, ext4_fsmap_query *head, ext4_fsmap_format_t formatter, void *arg)
{
    if (head->fmh_iflags || !ext4_getfsmap_is_valid_device(sb, &head->fmh_keys[0]) ||
        !ext4_getfsmap_is_valid_device(sb, &head->fmh_keys[1]))
        return -EINVAL;
    head->fmh_entries = 0;

    ext4_getfsmap_dev handlers[2] = {};
    int nr = 0;
    handlers[nr++] = {ext4_getfsmap_datadev, new_encode_dev(sb->s_bdev->bd_dev)};
    if (block_device *log = external_journal_bdev(sb))
        handlers[nr++] = {ext4_getfsmap_logdev, new_encode_dev(log->bd_dev)};
    if (nr == 2 && handlers[1].gfd_dev < handlers[0].gfd_dev) {
        ext4_getfsmap_dev t = handlers[0];
        handlers[0] = handlers[1];
        handlers[1] = t;
    }

    // The device keys: the low key starts after the caller's last record; the high key is
    // open.  Both are checked in the order the caller gave them.
    ext4_fsmap_rec dkeys[2];
    dkeys[0] = head->fmh_keys[0];
    dkeys[0].fmr_physical += dkeys[0].fmr_length;
    dkeys[0].fmr_owner = 0;
    dkeys[0].fmr_length = 0;
    memset(&dkeys[1], 0xFF, sizeof dkeys[1]);
    if (!ext4_getfsmap_check_keys(dkeys, &head->fmh_keys[1]))
        return -EINVAL;

    ext4_getfsmap_info info = {};
    info.gfi_head = head;
    info.gfi_formatter = formatter;
    info.gfi_format_arg = arg;
    info.gfi_next_fsblk = head->fmh_keys[0].fmr_physical + head->fmh_keys[0].fmr_length;
    INIT_LIST_HEAD(&info.gfi_meta_list);

    int error = 0;
    for (int i = 0; i < nr; i++) {
        if (head->fmh_keys[0].fmr_device > handlers[i].gfd_dev)
            continue;
        if (head->fmh_keys[1].fmr_device < handlers[i].gfd_dev)
            break;
        // The caller's high key bounds its own device only; a later device starts at 0.
        if (handlers[i].gfd_dev == head->fmh_keys[1].fmr_device)
            dkeys[1] = head->fmh_keys[1];
        if (handlers[i].gfd_dev > head->fmh_keys[0].fmr_device)
            memset(&dkeys[0], 0, sizeof dkeys[0]);
        info.gfi_dev = handlers[i].gfd_dev;
        info.gfi_last = false;
        info.gfi_agno = ~0u;
        info.gfi_lastfree = {};
        error = handlers[i].gfd_fn(sb, dkeys, &info);
        if (error)
            break;
        info.gfi_next_fsblk = 0;
    }
    head->fmh_oflags = FMH_OF_DEV_T;
    return error;
}

} // namespace vorel
