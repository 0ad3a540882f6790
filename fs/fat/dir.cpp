// FAT directories: walking the 32-byte entries by byte position, finding short entries,
// adding a run of entries (growing the directory) and removing one, the first cluster of a new
// directory; assembling long names from their slots, the display form of short names, listing
// (getdents and the two listing ioctls) and the search by name.
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/msdos_fs.h>
#include <vorel/filelock.h>
#include <vorel/errno.h>
#include <vorel/libfs_dir.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

#include "fat.h"

namespace vorel {

// ---- Walking ----------------------------------------------------------------------------------

namespace {

// Reads the cluster ahead when a walk reaches its first block.
void fat_dir_readahead(inode *dir, u64 iblock, u64 phys)
{
    // A cluster of one block gains nothing from reading ahead, and a block that isn't the first of
    // its cluster was covered when the walk passed the first one.
    super_block *sb = dir->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    if ((iblock & (sbi->sectors_per_cluster - 1)) || sbi->sectors_per_cluster == 1)
        return;
    // The FAT12/16 root is not made of clusters.
    if (!is_fat32(sbi) && dir->i_ino == MSDOS_ROOT_INO)
        return;
    // The state of the cluster's first block stands for the whole cluster: if it is already up to
    // date in the buffer cache, no reads are queued, so repeated walks over a cached directory
    // cost one lookup per cluster.
    buffer_head *bh = __find_get_block(sb->s_bdev, phys, unsigned(sb->s_blocksize));
    if (!bh || !buffer_uptodate(bh)) {
        for (unsigned i = 0; i < sbi->sectors_per_cluster; i++)
            sb_breadahead(sb, phys + i);
    }
    brelse(bh);
}

// The slow step: finds the entry at *pos through the cluster chain, after giving up the buffer
// held so far. With 512-byte blocks, *pos 1056 gives block 2 and offset 32, and *pos comes back as
// 1088, just past the entry returned. On success the caller owns a reference in *bh; on -1 *bh is
// null and *pos stays at the end it reached.
int fat__get_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de)
{
    super_block *sb = dir->i_sb;
    for (;;) {
        brelse(*bh);
        *bh = nullptr;
        u64 iblock = u64(*pos) >> sb->s_blocksize_bits;
        u64 phys;
        unsigned long mapped;
        // A mapping error and the end of the directory both come back as -1, so callers can't tell
        // them apart. With create 0 the end is judged by i_size, which is why fat_add_entries must
        // raise i_size when it grows a directory.
        if (fat_bmap(dir, iblock, &phys, &mapped, 0, false) || !phys)
            return -1;
        fat_dir_readahead(dir, iblock, phys);
        *bh = sb_bread(sb, phys);
        if (*bh == nullptr) {
            fat_msg_ratelimit(sb, KERN_ERR, "Directory bread(block %llu) failed", static_cast<unsigned long long>(phys));
            // The unreadable block is skipped.
            *pos = loff_t((iblock + 1) << sb->s_blocksize_bits);
            continue;
        }
        unsigned offset = unsigned(*pos & loff_t(sb->s_blocksize - 1));
        *pos += sizeof(msdos_dir_entry);
        *de = reinterpret_cast<msdos_dir_entry *>((*bh)->b_data + offset);
        return 0;
    }
}

} // namespace

// Steps to the next entry; *pos moves with *de, so it is the byte position just past the entry
// returned. *bh must be null or a held buffer on entry, since the slow step releases it. With 16
// entries per block, indices 0 to 14 advance in place and index 15 goes to fat__get_entry for the
// next block.
int fat_get_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de)
{
    // Inside the held block: the next entry in place.
    if (*bh && *de &&
        (*de - reinterpret_cast<msdos_dir_entry *>((*bh)->b_data)) < FAT_SB(dir->i_sb)->dir_entries_per_block - 1) {
        *pos += sizeof(msdos_dir_entry);
        (*de)++;
        return 0;
    }
    return fat__get_entry(dir, pos, bh, de);
}

// On success *pos lies just past the short entry, which fat_fill_location relies on, and *bh is
// held. On -ENOENT the walk has already released the buffer and set *bh to null.
int fat_get_short_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de)
{
    while (fat_get_entry(dir, pos, bh, de) >= 0) {
        // Free entries, volume labels and long-name slots are passed over.
        if (!fat_is_free((*de)->name) && !((*de)->attr & ATTR_VOLUME))
            return 0;
    }
    return -ENOENT;
}

// Starts at position 0 with a null *de, so the first step looks the block up afresh even when the
// caller passes a held buffer. The name is compared in its raw stored form. On success the caller
// must release *bh.
int fat_get_dotdot_entry(inode *dir, buffer_head **bh, msdos_dir_entry **de)
{
    loff_t offset = 0;
    *de = nullptr;
    while (fat_get_short_entry(dir, &offset, bh, de) >= 0) {
        if (!memcmp((*de)->name, MSDOS_DOTDOT, MSDOS_NAME))
            return 0;
    }
    return -ENOENT;
}

// Gives 0 when the short entries found are just "." and "..", else -ENOTEMPTY. Long-name slots
// left without their short entry don't count, because fat_get_short_entry passes over them.
int fat_dir_empty(inode *dir)
{
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    loff_t cpos = 0;
    int result = 0;
    while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0) {
        if (memcmp(de->name, MSDOS_DOT, MSDOS_NAME) && memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
            result = -ENOTEMPTY;
            break;
        }
    }
    // After an early break the buffer of the entry found is still held here; after a full walk bh
    // is null.
    brelse(bh);
    return result;
}

// Counts entries with the directory attribute, "." and ".." included: a directory fresh from
// fat_alloc_new_dir gives 2.
int fat_subdirs(inode *dir)
{
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    loff_t cpos = 0;
    int count = 0;
    while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0) {
        if (de->attr & ATTR_DIR)
            count++;
    }
    brelse(bh);
    return count;
}

namespace {

// Describes a run of entries that ends with the short entry de. pos must be the position just past
// de: with pos 160 and 3 slots the run starts at 160 - 96 = 64. The reference on bh passes to loc
// without a new one being taken, so the caller must not release it as well.
void fat_fill_location(inode *dir, loff_t pos, buffer_head *bh, msdos_dir_entry *de, int slots,
                       dir_entry_location *loc)
{
    loc->slot_count = slots;
    loc->first_slot_pos = pos - loff_t(slots) * loff_t(sizeof(msdos_dir_entry));
    loc->entry = de;
    loc->buf = bh;
    loc->i_pos = fat_make_i_pos(dir->i_sb, bh, de);
}

} // namespace

// Looks for a name in its raw stored form, MSDOS_NAME bytes, with no case folding or code page.
// The location covers the short entry alone (one slot), even if long-name slots precede it. On
// success loc->buf is held for the caller; on -ENOENT it is null.
int fat_scan(inode *dir, const u8 *name, dir_entry_location *loc)
{
    loff_t pos = 0;
    msdos_dir_entry *de = nullptr;
    loc->buf = nullptr;
    while (fat_get_short_entry(dir, &pos, &loc->buf, &de) >= 0) {
        if (!memcmp(de->name, name, MSDOS_NAME)) {
            fat_fill_location(dir, pos, loc->buf, de, 1, loc);
            return 0;
        }
    }
    return -ENOENT;
}

// Works like fat_scan but matches the first cluster stored in the entry; the first match in
// directory order wins, and again the location covers one slot.
int fat_scan_logstart(inode *dir, int cluster, dir_entry_location *loc)
{
    fat_sb_info *sbi = FAT_SB(dir->i_sb);
    loff_t pos = 0;
    msdos_dir_entry *de = nullptr;
    loc->buf = nullptr;
    while (fat_get_short_entry(dir, &pos, &loc->buf, &de) >= 0) {
        if (int(fat_get_start(sbi, de)) == cluster) {
            fat_fill_location(dir, pos, loc->buf, de, 1, loc);
            return 0;
        }
    }
    return -ENOENT;
}

// ---- Removing ---------------------------------------------------------------------------------

namespace {

void fat_dir_buffer_dirty(inode *dir, buffer_head *bh) { mmb_mark_buffer_dirty(bh, &FAT_I(dir)->i_metadata_bhs); }

// Deletes nr_slots entries from pos on, block by block.
int __fat_remove_entries(inode *dir, loff_t pos, int nr_slots)
{
    // Both the undo of a failed fat_add_entries and the removal of slots in earlier blocks come
    // through here. The inode's times and version are left to the callers.
    super_block *sb = dir->i_sb;
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    int err = 0;
    while (nr_slots) {
        if (fat_get_entry(dir, &pos, &bh, &de) < 0) {
            err = -EIO;
            break;
        }
        // The count before this block serves to move pos past what was deleted. With 512-byte
        // blocks, pos 448 and 5 slots: fat_get_entry returns entry 14 and pos 480, entries 14 and
        // 15 are deleted, 3 slots remain, and pos grows by (5 - 3 - 1) * 32 to 512, the next
        // block.
        int orig_slots = nr_slots;
        auto *endp = reinterpret_cast<msdos_dir_entry *>(bh->b_data + sb->s_blocksize);
        while (nr_slots && de < endp) {
            de->name[0] = DELETED_FLAG;
            de++;
            nr_slots--;
        }
        fat_dir_buffer_dirty(dir, bh);
        if (fat_dirsync(dir))
            err = sync_dirty_buffer(bh);
        brelse(bh);
        // A null bh sends the next fat_get_entry through the full lookup at pos; otherwise it
        // would step on from de, which now points past the block.
        bh = nullptr;
        if (err)
            break;
        // fat_get_entry already stepped over the first entry.
        pos += loff_t(orig_slots - nr_slots - 1) * loff_t(sizeof(msdos_dir_entry));
    }
    return err;
}

// With synchronous directory updates the inode is written at once and the result is dropped, since
// the entries themselves have already changed; otherwise it is just marked dirty.
void fat_update_dir_after_change(inode *dir, int flags)
{
    fat_truncate_time(dir, nullptr, flags);
    if (fat_dirsync(dir))
        (void)fat_sync_inode(dir);
    else
        __mark_inode_dirty(dir, int(IST_DIRTY_SYNC));
}

} // namespace

// Consumes loc: its buffer is released and cleared whatever the outcome. Deleting the short entry
// is what removes the file name, so an error is returned only if writing that block fails; trouble
// with slots in earlier blocks is logged and the result is still 0.
int fat_remove_entries(inode *dir, dir_entry_location *loc)
{
    super_block *sb = dir->i_sb;
    msdos_dir_entry *de = loc->entry;
    buffer_head *bh = loc->buf;
    int nr_slots = loc->slot_count;
    int err = 0;

    // The short entry first, then its slots in the same block walking backwards.
    while (nr_slots && de >= reinterpret_cast<msdos_dir_entry *>(bh->b_data)) {
        // Stepping below the start of the block ends the loop. With 4 slots and the short entry at
        // index 1, entries 1 and 0 are deleted here and 2 slots are left for the earlier block.
        de->name[0] = DELETED_FLAG;
        de--;
        nr_slots--;
    }
    fat_dir_buffer_dirty(dir, bh);
    if (fat_dirsync(dir))
        err = sync_dirty_buffer(bh);
    brelse(bh);
    loc->buf = nullptr;
    if (err)
        return err;
    inode_maybe_inc_iversion(dir, true);

    // The walk above went backwards from the end of the run, so what remains is its first nr_slots
    // entries, and deleting forwards from first_slot_pos hits exactly those.
    if (nr_slots) {
        // Slots in earlier blocks: a failure leaves orphaned slots that readers ignore.
        err = __fat_remove_entries(dir, loc->first_slot_pos, nr_slots);
        if (err)
            fat_msg(sb, KERN_WARNING, "Couldn't remove the long name slots");
    }
    fat_update_dir_after_change(dir, FAT_UPDATE_ATIME | FAT_UPDATE_CMTIME);
    return 0;
}

// ---- Adding -----------------------------------------------------------------------------------

namespace {

// Zeroes blocks [blknr, last_blknr) of a new cluster; the nr_held buffers already filled are
// written and released with them.  On error every buffer is forgotten.
int fat_zeroed_cluster(inode *dir, u64 blknr, u64 last_blknr, buffer_head **bhs, int nr_held)
{
    super_block *sb = dir->i_sb;
    int n = nr_held, err = 0;
    bool sync = fat_dirsync(dir);
    while (blknr < last_blknr) {
        // sb_getblk gets the buffer without reading the disk, which is enough because the whole
        // block is overwritten; that is also why it can be marked up to date by hand. The buffer
        // is locked while its contents change.
        bhs[n] = sb_getblk(sb, blknr);
        if (!bhs[n]) {
            err = -ENOMEM;
            goto error;
        }
        lock_buffer(bhs[n]);
        memset(bhs[n]->b_data, 0, sb->s_blocksize);
        set_buffer_uptodate(bhs[n]);
        unlock_buffer(bhs[n]);
        fat_dir_buffer_dirty(dir, bhs[n]);
        n++;
        blknr++;
        // bhs holds MAX_BUF_PER_PAGE buffers, so a cluster with more blocks is zeroed in batches.
        // A full batch is written if the directory is synchronous, then released, and filling
        // restarts at index 0.
        if (n == MAX_BUF_PER_PAGE) {
            if (sync) {
                err = fat_sync_bhs(bhs, n);
                if (err)
                    goto error;
            }
            for (int i = 0; i < n; i++)
                brelse(bhs[i]);
            n = 0;
        }
    }
    if (sync) {
        err = fat_sync_bhs(bhs, n);
        if (err)
            goto error;
    }
    for (int i = 0; i < n; i++)
        brelse(bhs[i]);
    return 0;
error:
    // bforget drops the buffers without leaving them to be written later; the callers free the
    // cluster after an error, and its blocks may then belong to something else.
    for (int i = 0; i < n; i++)
        bforget(bhs[i]);
    return err;
}

// Puts the remaining records into nr_cluster new clusters: the short entry's buffer (held)
// and position come back.
int fat_add_new_entries(inode *dir, const u8 *slots, int nr_slots, int *nr_cluster, msdos_dir_entry **de,
                        buffer_head **bh, s64 *i_pos, int *clusters)
{
    // The cluster count is rounded up: 21 records are 672 bytes, which with 512-byte clusters is
    // (672 + 511) >> 9 = 2. More than 2 must stop here, as the caller's clusters array has just
    // two places.
    super_block *sb = dir->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    int size = nr_slots * int(sizeof(msdos_dir_entry));
    int err, n = 0, copy = 0;
    u64 blknr = 0, last_blknr = 0;

    *nr_cluster = (size + int(sbi->cluster_size) - 1) >> sbi->cluster_bits;
    BUG_ON(*nr_cluster > 2);
    err = fat_alloc_clusters(dir, clusters, *nr_cluster);
    if (err)
        return err;

    for (int i = 0; i < *nr_cluster && size; i++) {
        // bhs is reused from index 0 for the next cluster, so the buffers of the full one must be
        // settled first. After a failed write, those not yet released are let go before the
        // clusters are freed.
        if (i && n) {
            // The earlier cluster is full: its buffers are done.
            for (int k = 0; k < n; k++) {
                if (fat_dirsync(dir) && (err = sync_dirty_buffer(bhs[k])) != 0) {
                    for (int m = k; m < n; m++)
                        brelse(bhs[m]);
                    n = 0;
                    goto error;
                }
                brelse(bhs[k]);
            }
            n = 0;
        }
        blknr = fat_clus_to_blknr(sbi, clusters[i]);
        last_blknr = blknr + sbi->sectors_per_cluster;
        while (blknr < last_blknr && size) {
            bhs[n] = sb_getblk(sb, blknr);
            if (!bhs[n]) {
                err = -ENOMEM;
                for (int k = 0; k < n; k++)
                    bforget(bhs[k]);
                goto error;
            }
            // The part of the block behind the records is zeroed. With 672 bytes and 512-byte
            // blocks, the first copy is 512 bytes and the second 160, followed by 352 zero bytes.
            // The last value of copy is needed after the loop to find the short entry.
            copy = size < int(sb->s_blocksize) ? size : int(sb->s_blocksize);
            lock_buffer(bhs[n]);
            memcpy(bhs[n]->b_data, slots, size_t(copy));
            memset(bhs[n]->b_data + copy, 0, sb->s_blocksize - size_t(copy));
            set_buffer_uptodate(bhs[n]);
            unlock_buffer(bhs[n]);
            fat_dir_buffer_dirty(dir, bhs[n]);
            slots += copy;
            size -= copy;
            n++;
            blknr++;
        }
    }

    // The short entry is the last record copied, at copy - 32 in the last buffer: offset 128 for a
    // copy of 160. The extra reference is for the caller, since fat_zeroed_cluster releases or
    // forgets its own reference on each buffer handed to it.
    get_bh(bhs[n - 1]);
    *bh = bhs[n - 1];
    *de = reinterpret_cast<msdos_dir_entry *>((*bh)->b_data + copy - int(sizeof(msdos_dir_entry)));
    *i_pos = fat_make_i_pos(sb, *bh, *de);

    // The rest of the last cluster reads as zeroes.
    err = fat_zeroed_cluster(dir, blknr, last_blknr, bhs, n);
    if (err) {
        brelse(*bh);
        *bh = nullptr;
        goto error;
    }
    return 0;

error:
    // The new clusters form one chain.
    fat_free_clusters(dir, clusters[0]);
    return err;
}

} // namespace

// Stores nr_slots records, long-name slots first and the short entry last, as one unbroken run.
// The first free run that is long enough is used; failing that, free entries at the directory's
// end are filled and the rest goes into new clusters. On success loc describes the run and holds
// the short entry's buffer; on an error after writing began, the entries already filled are marked
// deleted again.
int fat_add_entries(inode *dir, void *slots_arg, int nr_slots, dir_entry_location *loc)
{
    super_block *sb = dir->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    auto *slots = static_cast<const u8 *>(slots_arg);
    // Three places suffice for a run of 21 records even with 512-byte blocks: starting at the last
    // entry of a block it takes 1 + 16 + 4 entries in three blocks.
    buffer_head *bh = nullptr, *prev = nullptr, *bhs[3];
    msdos_dir_entry *de = nullptr;
    int err, free_slots = 0, nr_bhs = 0, remaining;
    loff_t pos = 0, start;
    int clusters[2];

    loc->buf = nullptr;
    // A run of free entries long enough, holding each distinct buffer of the run.
    for (;;) {
        if (pos >= FAT_MAX_DIR_SIZE)
            goto no_space;
        if (fat_get_entry(dir, &pos, &bh, &de) < 0)
            break;
        if (fat_is_free(de->name)) {
            // A block is recorded once, at the first free entry of the run in it. The run needs
            // its own reference because fat_get_entry releases the walk's buffer on moving to the
            // next block.
            if (prev != bh) {
                get_bh(bh);
                bhs[nr_bhs++] = prev = bh;
            }
            free_slots++;
            if (free_slots == nr_slots)
                goto found;
        } else {
            // An entry in use breaks the run, so its buffers are released and counting restarts
            // with the next free entry.
            for (int i = 0; i < nr_bhs; i++)
                brelse(bhs[i]);
            prev = nullptr;
            free_slots = nr_bhs = 0;
        }
    }
    // The directory ended before the run was long enough, so it must grow. The FAT12/16 root has a
    // fixed area and can't; another directory without a first cluster is corrupt. Otherwise
    // control falls through to found with the free entries, possibly none, that lie at the very
    // end.
    if (dir->i_ino == MSDOS_ROOT_INO) {
        if (!is_fat32(sbi))
            goto no_space;
    } else if (FAT_I(dir)->i_start == 0) {
        fat_msg(sb, KERN_ERR, "Corrupted directory (i_pos %lld)", static_cast<long long>(FAT_I(dir)->i_pos));
        err = -EIO;
        goto error;
    }

found:
    err = 0;
    // pos is just past the last free entry. If a 2048-byte directory ends in 2 free entries and 4
    // are needed, start is 2048 - 64 = 1984 and remaining is 2; a new cluster linked behind the
    // last one continues the run without a gap.
    start = pos - loff_t(free_slots) * loff_t(sizeof(msdos_dir_entry));
    remaining = nr_slots - free_slots;
    if (free_slots) {
        // The first buffer is filled from offset, later ones from 0. With 512-byte blocks, start
        // 448 and 4 entries, 64 bytes go to the end of bhs[0] and 64 to the beginning of bhs[1].
        // If entries remain for a new cluster, the short entry isn't in these buffers and all of
        // them count as long-name buffers.
        int size = free_slots * int(sizeof(msdos_dir_entry));
        int offset = int(start & loff_t(sb->s_blocksize - 1));
        // Buffers holding only long-name slots are written before the short entry's.
        int long_bhs = nr_bhs - (remaining == 0);
        int i;
        const u8 *src = slots;
        for (i = 0; i < long_bhs; i++) {
            int copy = int(sb->s_blocksize) - offset < size ? int(sb->s_blocksize) - offset : size;
            memcpy(bhs[i]->b_data + offset, src, size_t(copy));
            fat_dir_buffer_dirty(dir, bhs[i]);
            offset = 0;
            src += copy;
            size -= copy;
        }
        if (long_bhs && fat_dirsync(dir))
            err = fat_sync_bhs(bhs, long_bhs);
        // i equals long_bhs here, so this runs when the short entry is in the last buffer. Its
        // block goes last because the short entry makes the name real: slots written without it
        // are ignored by readers, while the reverse order could show the file without its long
        // name.
        if (!err && i < nr_bhs) {
            int copy = int(sb->s_blocksize) - offset < size ? int(sb->s_blocksize) - offset : size;
            memcpy(bhs[i]->b_data + offset, src, size_t(copy));
            fat_dir_buffer_dirty(dir, bhs[i]);
            if (fat_dirsync(dir))
                err = sync_dirty_buffer(bhs[i]);
        }
        for (i = 0; i < nr_bhs; i++)
            brelse(bhs[i]);
        nr_bhs = 0;
        if (err)
            goto error_remove;
    }

    if (remaining) {
        int nr_cluster;
        s64 i_pos;
        brelse(bh);
        bh = nullptr;
        // The source skips the free_slots records already stored. The new clusters are filled and
        // zeroed before fat_chain_add links them, so a walk along the chain never meets their old
        // contents.
        err = fat_add_new_entries(dir, slots + free_slots * int(sizeof(msdos_dir_entry)), remaining, &nr_cluster,
                                  &de, &bh, &i_pos, clusters);
        if (err) {
            bh = nullptr;
            goto error_remove;
        }
        err = fat_chain_add(dir, clusters[0], nr_cluster);
        if (err) {
            brelse(bh);
            bh = nullptr;
            fat_free_clusters(dir, clusters[0]);
            goto error_remove;
        }
        // New clusters start at a cluster boundary, so i_size must be one before they are added. A
        // size of 5000 with 4096-byte clusters is raised to 8192.
        if (dir->i_size & s64(sbi->cluster_size - 1)) {
            fat_fs_error(sb, "Odd directory size");
            dir->i_size = (dir->i_size + s64(sbi->cluster_size) - 1) & ~s64(sbi->cluster_size - 1);
        }
        // Both sizes grow together: lookups through fat_bmap stop at i_size, so without this the
        // new entries would never be found, and allocated_size records the space the chain holds.
        dir->i_size += s64(nr_cluster) << sbi->cluster_bits;
        FAT_I(dir)->allocated_size += s64(nr_cluster) << sbi->cluster_bits;
        loc->entry = de;
        loc->buf = bh;
        loc->i_pos = i_pos;
        bh = nullptr;
    } else {
        // The short entry is the run's last.
        loff_t p = start + loff_t(nr_slots - 1) * loff_t(sizeof(msdos_dir_entry));
        // With bh and de cleared, fat_get_entry looks up position p itself instead of stepping on
        // from the entry the walk stopped at.
        brelse(bh);
        bh = nullptr;
        de = nullptr;
        if (fat_get_entry(dir, &p, &bh, &de) < 0) {
            err = -EIO;
            goto error_remove;
        }
        loc->entry = de;
        loc->buf = bh;
        loc->i_pos = fat_make_i_pos(sb, bh, de);
        bh = nullptr;
    }
    // The run may span old blocks and a new cluster; its start and its length, short entry
    // included, are what fat_remove_entries needs to delete it later.
    loc->first_slot_pos = start;
    loc->slot_count = nr_slots;
    return 0;

// New clusters have been freed by the time control gets here, so just the part of the run in the
// old blocks is undone. The result of that is ignored in favour of the first error.
error_remove:
    brelse(bh);
    if (free_slots)
        __fat_remove_entries(dir, start, free_slots);
    return err;

no_space:
    err = -ENOSPC;
error:
    for (int i = 0; i < nr_bhs; i++)
        brelse(bhs[i]);
    brelse(bh);
    return err;
}

// Allocates and fills the first cluster of a new directory and returns its number, or a negative
// error. Nothing refers to the cluster yet: the caller must store the number in an entry or free
// the cluster.
int fat_alloc_new_dir(inode *dir, timespec64 *ts)
{
    super_block *sb = dir->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    le16 time, date;
    u8 time_cs;
    int cluster, err;

    err = fat_alloc_clusters(dir, &cluster, 1);
    if (err)
        return err;
    u64 blknr = fat_clus_to_blknr(sbi, cluster);
    bhs[0] = sb_getblk(sb, blknr);
    if (!bhs[0]) {
        err = -ENOMEM;
        goto error_free;
    }
    fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);
    {
        auto *de = reinterpret_cast<msdos_dir_entry *>(bhs[0]->b_data);
        lock_buffer(bhs[0]);
        // The whole block is cleared before the two entries are set, so fields not assigned below
        // are zero and the entries behind them read as unused.
        memset(bhs[0]->b_data, 0, sb->s_blocksize);
        memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
        memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
        for (int i = 0; i < 2; i++) {
            de[i].attr = ATTR_DIR;
            de[i].time = time;
            de[i].date = date;
            if (sbi->options.vfat_names) {
                de[i].ctime = time;
                de[i].ctime_cs = time_cs;
                de[i].cdate = date;
                de[i].adate = date;
            }
        }
        // "." points to the new cluster itself, ".." to the parent's logical_start rather than its
        // i_start.
        fat_set_start(sbi, &de[0], cluster);
        fat_set_start(sbi, &de[1], FAT_I(dir)->logical_start);
        set_buffer_uptodate(bhs[0]);
        unlock_buffer(bhs[0]);
    }
    fat_dir_buffer_dirty(dir, bhs[0]);
    // The first block is passed as one held buffer, so it is written and released, or forgotten on
    // error, along with the rest; the error path then has just the cluster to free.
    err = fat_zeroed_cluster(dir, blknr + 1, blknr + sbi->sectors_per_cluster, bhs, 1);
    if (err)
        goto error_free;
    return cluster;

error_free:
    fat_free_clusters(dir, cluster);
    return err;
}

// ---- Names ------------------------------------------------------------------------------------

namespace {

// Positive, so that callers can tell them from negative errors and from 0, a usable entry.
// PARSE_INVALID: go on with the next entry. PARSE_NOT_LONGNAME: *de already holds an entry not yet
// examined, so it must be parsed without reading another. PARSE_EOF: the directory ended within
// the name.
enum { PARSE_INVALID = 1, PARSE_NOT_LONGNAME = 2, PARSE_EOF = 3 };

// Builds each character from two bytes, low byte first, so neither the host's byte order nor the
// alignment of the slot's fields matters: bytes 0x41 0x00 give 0x0041.
void fat16_towchar(wchar_t16 *dst, const u8 *src, int n)
{
    for (int i = 0; i < n; i++)
        dst[i] = wchar_t16(src[2 * i] | (src[2 * i + 1] << 8));
}

// A long name from its slots; on entry *de is the first slot.
int fat_parse_long(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de, wchar_t16 **unicode,
                   int *nr_slots)
{
    // The buffer is allocated at the first long name and reused for later ones; the caller frees
    // it when its walk ends.
    if (!*unicode) {
        *unicode = static_cast<wchar_t16 *>(kmalloc(FAT_NAME_BUF, GFP_KERNEL));
        if (!*unicode) {
            brelse(*bh);
            *bh = nullptr;
            return -ENOMEM;
        }
    }
parse_long:
    {
        // Slots lie on disk in descending order, the first marked with 0x40. An id of 0x42 means
        // two slots: this one holds characters 13 to 25 and the next, with id 1, holds 0 to 12. A
        // run that doesn't begin with the mark has lost its start and is rejected.
        auto *ds = reinterpret_cast<msdos_dir_slot *>(*de);
        u8 id = ds->id;
        if (!(id & 0x40))
            return PARSE_INVALID;
        int slots = id & ~0x40;
        if (slots > FAT_MAX_SLOTS || !slots)
            return PARSE_INVALID;
        *nr_slots = slots;
        u8 alias_checksum = ds->alias_checksum;

        int slot = slots;
        for (;;) {
            slot--;
            int offset = slot * 13;
            fat16_towchar(*unicode + offset, ds->name0_4, 5);
            fat16_towchar(*unicode + offset + 5, ds->name5_10, 6);
            fat16_towchar(*unicode + offset + 11, ds->name11_12, 2);
            // Ends a name that fills its last slot completely and so has no terminator of its own.
            if (ds->id & 0x40)
                (*unicode)[offset + 13] = 0;
            if (fat_get_entry(dir, pos, bh, de) < 0)
                return PARSE_EOF;
            // After slot 0 the entry just read is the one behind the run, which should be the
            // short entry.
            if (slot == 0)
                break;
            ds = reinterpret_cast<msdos_dir_slot *>(*de);
            if (ds->attr != ATTR_EXT)
                return PARSE_NOT_LONGNAME;
            // slot was already lowered, so it is the id expected next. A slot out of order or with
            // another checksum may begin a different name, so parsing restarts from it instead of
            // dropping it.
            if ((ds->id & ~0x40) != slot || ds->alias_checksum != alias_checksum)
                goto parse_long;
        }
        if ((*de)->name[0] == DELETED_FLAG)
            return PARSE_INVALID;
        if ((*de)->attr == ATTR_EXT)
            goto parse_long;
        if (fat_is_free((*de)->name) || ((*de)->attr & ATTR_VOLUME))
            return PARSE_INVALID;
        // The checksum ties the slots to their short name. If it differs, the slots belong to some
        // other entry: the result is still 0, but with nr_slots 0 the caller uses the short name
        // alone.
        if (fat_checksum((*de)->name) != alias_checksum)
            *nr_slots = 0;
        return 0;
    }
}

// Converts one character and returns the bytes it took. A byte that can't be converted becomes "?"
// and counts as one, so the caller's loop moves on.
int fat_short2uni(nls_table *t, const u8 *c, int clen, wchar_t16 *uni)
{
    int charlen = t->char2uni(c, clen, uni);
    if (charlen < 0) {
        *uni = 0x003f;
        charlen = 1;
    }
    return charlen;
}

int fat_short2lower_uni(nls_table *t, const u8 *c, int clen, wchar_t16 *uni)
{
    wchar_t16 wc;
    int charlen = t->char2uni(c, clen, &wc);
    if (charlen < 0) {
        *uni = 0x003f;
        // Only single-byte characters are lowered, through the code page's table; a zero in the
        // table means no mapping and keeps the byte. Longer characters pass unchanged.
        charlen = 1;
    } else if (charlen <= 1) {
        u8 nc = t->lower_table[*c];
        if (!nc)
            nc = *c;
        charlen = t->char2uni(&nc, 1, uni);
        if (charlen < 0) {
            *uni = 0x003f;
            charlen = 1;
        }
    } else {
        *uni = wc;
    }
    return charlen;
}

// The options are tested in this order: DISPLAY_LOWER lowers each name, DISPLAY_WIN95 shows it as
// stored, DISPLAY_WINNT follows the case flag kept in the entry, passed in as lower. With none set
// the name is shown as stored.
int fat_shortname2uni(nls_table *nls, const u8 *buf, int buf_size, wchar_t16 *uni, u16 opt, bool lower)
{
    if (opt & VFAT_SFN_DISPLAY_LOWER)
        return fat_short2lower_uni(nls, buf, buf_size, uni);
    if (opt & VFAT_SFN_DISPLAY_WIN95)
        return fat_short2uni(nls, buf, buf_size, uni);
    if (opt & VFAT_SFN_DISPLAY_WINNT)
        return lower ? fat_short2lower_uni(nls, buf, buf_size, uni) : fat_short2uni(nls, buf, buf_size, uni);
    return fat_short2uni(nls, buf, buf_size, uni);
}

// The most bytes one character may take in the output; fat_uni_to_x8 stops while this much is
// still free, which leaves room for the terminator.
constexpr int NLS_MAX_CHARSET_SIZE = 6;

} // namespace

// Converts a zero-terminated name to the mount's character set and returns its length without the
// terminator that it adds. size counts the terminator, hence size - 1 for UTF-8.
int fat_uni_to_x8(super_block *sb, const wchar_t16 *uni, u8 *buf, int size)
{
    fat_sb_info *sbi = FAT_SB(sb);
    if (sbi->options.utf8) {
        int len = utf16s_to_utf8s(uni, FAT_MAX_UNI_CHARS, UTF16_HOST_ENDIAN, buf, size - 1);
        buf[len] = 0;
        return len;
    }
    nls_table *nls = sbi->io_charset_table;
    const wchar_t16 *ip = uni;
    u8 *op = buf;
    int len = size;
    while (*ip && len - NLS_MAX_CHARSET_SIZE > 0) {
        wchar_t16 ec = *ip++;
        int charlen = nls->uni2char(ec, op, NLS_MAX_CHARSET_SIZE);
        if (charlen > 0) {
            op += charlen;
            len -= charlen;
        } else if (sbi->options.uni_xlate) {
            // A character the set lacks is written as a colon and four hex digits, five bytes in
            // all: 0x20ac becomes ":20ac".
            static const char hex[] = "0123456789abcdef";
            *op++ = ':';
            for (int shift = 12; shift >= 0; shift -= 4)
                *op++ = u8(hex[(ec >> shift) & 0xf]);
            len -= 5;
        } else {
            *op++ = '?';
            len--;
        }
    }
    if (*ip)
        fat_msg_ratelimit(sb, KERN_WARNING, "filename was truncated while converting.");
    *op = 0;
    return int(op - buf);
}

// Builds the display form of the 11-byte name and returns its length, or 0 for a blank name, which
// callers skip or don't match. name needs room for FAT_MAX_SHORT_SIZE bytes.
int fat_parse_short(super_block *sb, const msdos_dir_entry *de, u8 *name)
{
    fat_sb_info *sbi = FAT_SB(sb);
    nls_table *nls = sbi->codepage_table;
    u16 opt = sbi->options.shortname;
    wchar_t16 uni_name[14];
    u8 work[MSDOS_NAME];
    int uni_len = 0, i, j;

    memcpy(work, de->name, MSDOS_NAME);
    // 0xe5 as first byte marks a deleted entry, so a name that really begins with it is stored
    // with 0x05 and turned back here, in a copy, leaving the buffer alone.
    if (work[0] == 0x05)
        work[0] = 0xe5;

    // The base: trailing spaces drop.
    for (i = 0, j = 0; i < 8;) {
        u8 c = work[i];
        if (!c)
            break;
        int chl = fat_shortname2uni(nls, &work[i], 8 - i, &uni_name[j++], opt, de->lcase & CASE_LOWER_BASE);
        if (chl <= 1) {
            // uni_len moves up at non-space characters only, so spaces inside the name stay and
            // those at its end are cut.
            if (c != ' ')
                uni_len = j;
            i++;
        } else {
            uni_len = j;
            i += chl < 8 - i ? chl : 8 - i;
        }
    }

    // The dot, counted only when an extension character follows.
    {
        u8 dot = '.';
        if (nls->char2uni(&dot, 1, &uni_name[uni_len]) < 0)
            uni_name[uni_len] = '.';
    }
    for (i = 8, j = uni_len + 1; i < MSDOS_NAME;) {
        u8 c = work[i];
        if (!c)
            break;
        int chl = fat_shortname2uni(nls, &work[i], MSDOS_NAME - i, &uni_name[j++], opt, de->lcase & CASE_LOWER_EXT);
        if (chl <= 1) {
            if (c != ' ')
                uni_len = j;
            i++;
        } else {
            uni_len = j;
            i += chl < MSDOS_NAME - i ? chl : MSDOS_NAME - i;
        }
    }
    if (!uni_len)
        return 0;
    // For "README  TXT" the base ends at 6, the dot goes to index 6 and the extension to 7 through
    // 9, so uni_len is 10. With a blank extension uni_len stays 6 and this terminator overwrites
    // the dot.
    uni_name[uni_len] = 0;
    return fat_uni_to_x8(sb, uni_name, name, FAT_MAX_SHORT_SIZE);
}

namespace {

// With the check option 's' the bytes must be equal; otherwise both sides are folded byte by byte
// through the lower-case table, where 0 means no mapping. Folding keeps the length, so different
// lengths can be refused first.
bool fat_name_match(fat_sb_info *sbi, const u8 *a, int alen, const u8 *b, int blen)
{
    if (alen != blen)
        return false;
    if (sbi->options.check == 's')
        return !memcmp(a, b, size_t(alen));
    const u8 *lower = sbi->io_charset_table->lower_table;
    for (int i = 0; i < alen; i++) {
        u8 ca = lower[a[i]] ? lower[a[i]] : a[i];
        u8 cb = lower[b[i]] ? lower[b[i]] : b[i];
        if (ca != cb)
            return false;
    }
    return true;
}

} // namespace

// Finds a name by its short form or, failing that, its long one. On success loc covers the
// long-name slots as well as the short entry, ready for fat_remove_entries, and owns the buffer;
// on failure loc is not touched.
int fat_search_long(inode *dir, const u8 *name, int name_len, dir_entry_location *loc)
{
    super_block *sb = dir->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    wchar_t16 *unicode = nullptr;
    u8 bufname[FAT_MAX_SHORT_SIZE];
    loff_t cpos = 0;
    int nr_slots = 0, err = -ENOENT, len;

    for (;;) {
        if (fat_get_entry(dir, &cpos, &bh, &de) == -1)
            goto end_of_dir;
    parse_record:
        // Control may arrive here straight from a broken long name with an unexamined entry in de,
        // so the slot count of that name must be cleared.
        nr_slots = 0;
        if (de->name[0] == DELETED_FLAG)
            continue;
        if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME))
            continue;
        if (de->attr != ATTR_EXT && fat_is_free(de->name))
            continue;
        if (de->attr == ATTR_EXT) {
            int status = fat_parse_long(dir, &cpos, &bh, &de, &unicode, &nr_slots);
            if (status < 0) {
                err = status;
                goto end_of_dir;
            } else if (status == PARSE_INVALID) {
                continue;
            } else if (status == PARSE_NOT_LONGNAME) {
                goto parse_record;
            } else if (status == PARSE_EOF) {
                goto end_of_dir;
            }
        }
        len = fat_parse_short(sb, de, bufname);
        if (len && fat_name_match(sbi, name, name_len, bufname, len))
            break;
        if (nr_slots) {
            // One allocation serves both forms: the characters from the slots at the front and the
            // converted name behind FAT_MAX_UNI_CHARS of them.
            u8 *longname = reinterpret_cast<u8 *>(unicode + FAT_MAX_UNI_CHARS);
            len = fat_uni_to_x8(sb, unicode, longname, FAT_NAME_BUF - FAT_MAX_UNI_SIZE);
            if (fat_name_match(sbi, name, name_len, longname, len))
                break;
        }
    }
    fat_fill_location(dir, cpos, bh, de, nr_slots + 1, loc);
    // loc now owns the buffer, and clearing bh keeps the shared exit from releasing it.
    bh = nullptr;
    err = 0;
end_of_dir:
    brelse(bh);
    kfree(unicode);
    return err;
}

// ---- Listing ----------------------------------------------------------------------------------

namespace {

// The listing ioctls' consumer: one entry per call into the caller's two records.
struct fat_ioctl_filldir {
    // fat_ioctl_actor gets back from ctx to this structure. result stays 0 if the walk ends
    // without an entry, and the ioctl then returns 0.
    dir_context ctx;
    __fat_dirent *dirent;
    int result;   // 1: an entry was delivered; -EFAULT
    bool filled;
};

// Writes a name (cut to 255 bytes), its terminator and its length into a user record.
bool fat_put_record_name(__fat_dirent *d, const u8 *name, int len)
{
    // The record's d_reclen carries the length of the name, not that of the record.
    if (len > 255)
        len = 255;
    const u8 nul = 0;
    u16 reclen = u16(len);
    return !copy_to_user(d->d_name, name, unsigned(len)) && !copy_to_user(d->d_name + len, &nul, 1) &&
           !copy_to_user(&d->d_reclen, &reclen, sizeof(reclen));
}

// Refusing a second entry is how the walk is stopped: __fat_readdir leaves ctx->pos at the entry
// refused, so the next ioctl call begins there. The first record takes the short name, the second
// the long one.
bool fat_ioctl_fill(fat_ioctl_filldir *buf, const u8 *shortname, int short_len, const u8 *longname, int long_len,
                    loff_t offset, u64 ino)
{
    if (buf->filled)
        return false;
    __fat_dirent *d1 = buf->dirent, *d2 = d1 + 1;
    bool ok;
    // Without a long name the second record gets an empty name and length 0, so the caller doesn't
    // take old contents for one.
    if (!longname) {
        const u8 nul = 0;
        const u16 zero = 0;
        ok = fat_put_record_name(d1, shortname, short_len) && !copy_to_user(d2->d_name, &nul, 1) &&
             !copy_to_user(&d2->d_reclen, &zero, sizeof(zero));
    } else {
        s32 ino32 = s32(ino), off32 = s32(offset);
        ok = fat_put_record_name(d2, longname, long_len) && !copy_to_user(&d2->d_ino, &ino32, sizeof(ino32)) &&
             !copy_to_user(&d2->d_off, &off32, sizeof(off32)) && fat_put_record_name(d1, shortname, short_len);
    }
    if (!ok) {
        buf->result = -EFAULT;
        return false;
    }
    buf->filled = true;
    buf->result = 1;
    return true;
}

// The walk behind getdents and both ioctls, run under sb_lock. ctx->pos is a byte position in the
// directory, except that in the root 0 and 1 stand for the made-up dots and 2 for the first entry
// on disk. An entry that the consumer refuses is offered again at the next call.
int __fat_readdir(inode *dir, struct file *file, dir_context *ctx, bool short_only, fat_ioctl_filldir *ioctl_buf)
{
    super_block *sb = dir->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    wchar_t16 *unicode = nullptr;
    u8 nametmp[FAT_MAX_SHORT_SIZE];
    bool isvfat = sbi->options.vfat_names;
    bool fake_offset = false;
    int ret = 0, nr_slots = 0;
    loff_t cpos;

    mutex_lock(&sbi->sb_lock);
    cpos = ctx->pos;
    // The root has no "." and "..": they are made up at positions 0 and 1.
    if (dir->i_ino == MSDOS_ROOT_INO) {
        if (!dir_emit_dots(file, ctx))
            goto out;
        if (ctx->pos == 2) {
            fake_offset = true;
            cpos = 0;
        }
    }
    // Entries start at multiples of 32; a position set elsewhere, by a seek for example, is
    // refused.
    if (cpos & (sizeof(msdos_dir_entry) - 1)) {
        ret = -ENOENT;
        goto out;
    }

    for (;;) {
        const u8 *fill_name;
        int fill_len;
        const u8 *longname = nullptr;
        int long_len = 0, short_len;
        u64 inum;

        if (fat_get_entry(dir, &cpos, &bh, &de) == -1)
            goto end_of_dir;
    parse_record:
        nr_slots = 0;
        if (!short_only) {
            if (de->name[0] == DELETED_FLAG)
                goto record_end;
            if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME))
                goto record_end;
            if (de->attr != ATTR_EXT && fat_is_free(de->name))
                goto record_end;
        } else {
            if ((de->attr & ATTR_VOLUME) || fat_is_free(de->name))
                goto record_end;
        }

        if (isvfat && de->attr == ATTR_EXT) {
            int status = fat_parse_long(dir, &cpos, &bh, &de, &unicode, &nr_slots);
            if (status < 0) {
                ret = status;
                goto end_of_dir;
            } else if (status == PARSE_INVALID) {
                goto record_end;
            } else if (status == PARSE_NOT_LONGNAME) {
                goto parse_record;
            } else if (status == PARSE_EOF) {
                goto end_of_dir;
            }
            if (nr_slots) {
                longname = reinterpret_cast<u8 *>(unicode + FAT_MAX_UNI_CHARS);
                long_len = fat_uni_to_x8(sb, unicode, const_cast<u8 *>(longname), FAT_NAME_BUF - FAT_MAX_UNI_SIZE);
            }
        }
        // getdents shows the long name in place of the short one. The ioctls need both, so there
        // the short name is built even when a long one exists.
        if (longname && !ioctl_buf) {
            fill_name = longname;
            fill_len = long_len;
            short_len = 0;
        } else {
            short_len = fat_parse_short(sb, de, nametmp);
            if (!short_len)
                goto record_end;
            fill_name = nametmp;
            fill_len = short_len;
        }

        // Before the entry is offered, the position goes back to its first slot, so that a refused
        // entry is read again with its long name. With cpos 160 and 2 slots it becomes 160 - 96 =
        // 64. In the root, position 0 would mean "." again, so 2 is used.
        ctx->pos = cpos - loff_t(nr_slots + 1) * loff_t(sizeof(msdos_dir_entry));
        if (fake_offset && ctx->pos < 2)
            ctx->pos = 2;
        if (!memcmp(de->name, MSDOS_DOT, MSDOS_NAME)) {
            inum = dir->i_ino;
        } else if (!memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
            inum = d_parent_ino(file->f_path.dentry);
        } else if (FAT_SB(sb)->options.nfs == FAT_NFS_NOSTALE_RO) {
            // The number stat reports in this mode: the entry's position.
            inum = u64(fat_make_i_pos(sb, bh, de));
        } else {
            // If fat_iget gives an inode for this position its number is used, and the reference
            // is dropped at once; otherwise iunique supplies a number.
            inode *tmp = fat_iget(sb, fat_make_i_pos(sb, bh, de));
            if (tmp) {
                inum = tmp->i_ino;
                iput(tmp);
            } else {
                inum = iunique(sb, MSDOS_ROOT_INO);
            }
        }
        if (ioctl_buf && longname) {
            if (!fat_ioctl_fill(ioctl_buf, nametmp, short_len, longname, long_len, ctx->pos, inum))
                goto fill_failed;
        } else if (!dir_emit(ctx, reinterpret_cast<const char *>(fill_name), fill_len, inum,
                             (de->attr & ATTR_DIR) ? DT_DIR : DT_REG)) {
            goto fill_failed;
        }
    record_end:
        // From here on cpos is at least 32, so it can no longer be confused with the positions of
        // the dots.
        fake_offset = false;
        ctx->pos = cpos;
    }
end_of_dir:
    // If nothing was read from the root, cpos is still 0; storing it would make the next call list
    // the dots again, so the position stays at 2.
    if (fake_offset && cpos < 2)
        ctx->pos = 2;
    else
        ctx->pos = cpos;
fill_failed:
    brelse(bh);
    kfree(unicode);
out:
    mutex_unlock(&sbi->sb_lock);
    return ret;
}

// Entries with one name ("." and ".." of the root among them) reach the ioctl's records here.
bool fat_ioctl_actor(dir_context *ctx, const char *name, int len, loff_t offset, u64 ino, unsigned)
{
    auto *buf = container_of(ctx, fat_ioctl_filldir, ctx);
    return fat_ioctl_fill(buf, reinterpret_cast<const u8 *>(name), len, nullptr, 0, offset, ino);
}

// Calls the walk from outside the usual directory iteration, so it takes the inode lock, checks
// for a removed directory and carries f_pos in and out itself. The result is 1 for an entry, 0 at
// the end, or a negative error; a failed copy to the user shows up through buf.result, not through
// the walk's own result.
long fat_ioctl_readdir(inode *dir, struct file *file, void *arg, bool short_only)
{
    fat_ioctl_filldir buf = {{fat_ioctl_actor, file->f_pos, 0, 0}, static_cast<__fat_dirent *>(arg), 0, false};
    int ret = -ENOENT;
    inode_lock_shared(dir);
    if (!(dir->i_flags & INF_DEAD)) {
        ret = __fat_readdir(dir, file, &buf.ctx, short_only, &buf);
        file->f_pos = buf.ctx.pos;
    }
    inode_unlock_shared(dir);
    if (ret >= 0)
        ret = buf.result;
    return ret;
}

} // namespace

int fat_readdir(struct file *file, dir_context *ctx)
{
    return __fat_readdir(file->f_inode, file, ctx, false, nullptr);
}

long fat_dir_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *d1 = reinterpret_cast<__fat_dirent *>(arg);
    switch (cmd) {
    case VFAT_IOCTL_READDIR_SHORT:
    case VFAT_IOCTL_READDIR_BOTH: {
        // Clearing the first length up front leaves an empty record at the end of the directory,
        // where no entry is stored, and reports a bad pointer before the walk starts.
        const u16 zero = 0;
        if (copy_to_user(&d1->d_reclen, &zero, sizeof(zero)))
            return -EFAULT;
        return fat_ioctl_readdir(file->f_inode, file, d1, cmd == VFAT_IOCTL_READDIR_SHORT);
    }
    default:
        return fat_generic_ioctl(file, cmd, arg);
    }
}

// Both iterate and ioctl lead to __fat_readdir, so a position left in the file by one is
// understood by the other.
const file_ops fat_dir_operations = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .write = nullptr,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = fat_readdir,
    .poll = nullptr,
    .ioctl = fat_dir_ioctl,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = fat_file_fsync,
    .fasync = nullptr,
    .lock = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = nullptr,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .setlease = generic_setlease,
    .fallocate = nullptr,
    .show_fdinfo = nullptr,
    .copy_file_range = nullptr,
    .remap_file_range = nullptr,
    .fadvise = nullptr,
    .uring_cmd = nullptr,
    .uring_cmd_iopoll = nullptr,
    .mmap_prepare = nullptr,
};

} // namespace vorel
