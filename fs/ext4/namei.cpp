// Finding names in ext4 directories: the reader of directory blocks that tells index blocks
// from leaves and checks their checksums, the hashed index (the probe from the root to the
// leaf of a hash, the step to the next leaf, the collection of names in hash order for
// readdir), the search of a directory by its index or block by block, the lookup operation,
// the parent of a directory and the test whether a directory is empty.
#include "acl.h"
#include "ext4.h"
#include "xattr.h"

#include <vorel/crc.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/exportfs.h>
#include <vorel/file.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/pagemap.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {

// Upper bound on the directory blocks __ext4_find_entry requests in one batch. It also sizes that
// function's bh_use array, so ra_max is cut to this value before the batch is read.
constexpr int NAMEI_RA_SIZE = 8;
// The hash that makes the step to the next leaf go on whatever the leaf's first hash.
constexpr u32 HASH_NB_ALWAYS = 1;

// The block number is the low 28 bits of the field. The top four bits are masked off, so a value
// such as 0x10000005 reads as block 5.
inline u32 dx_get_block(const dx_entry *entry) { return le32_to_cpu(entry->block) & 0x0FFFFFFF; }
inline u32 dx_get_hash(const dx_entry *entry) { return le32_to_cpu(entry->hash); }
// Count and limit are two 16-bit values laid over the hash field of the first entry of an index
// block. Entry 0 therefore has no usable hash of its own, which is why the search in dx_probe
// starts at entry 1.
inline unsigned dx_get_count(dx_entry *entries) { return le16_to_cpu(reinterpret_cast<dx_countlimit *>(entries)->count); }
inline unsigned dx_get_limit(dx_entry *entries) { return le16_to_cpu(reinterpret_cast<dx_countlimit *>(entries)->limit); }

// Shared by the index and the leaf paths: it reports a block whose layout leaves no place for the
// checksum tail. It only warns; the caller decides whether that is a failure (verifying) or a
// block written without a new checksum (setting).
void warn_no_space_for_csum(inode *inode)
{
    ext4_warning_inode(inode, "No space for directory leaf checksum. Please run e2fsck -D.");
}

// The count/limit header of an index block and its offset, or null for a block that is
// neither a root nor a node.
dx_countlimit *get_dx_countlimit(inode *inode, ext4_dir_entry_2 *dirent, int *offset)
{
    // The first record's length tells the block's kind. One record over the whole block is an
    // index node, whose header follows the 8 bytes of that empty record. A record of 12 bytes is
    // the "." of a possible root.
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    unsigned count_offset;
    unsigned rlen = ext4_rec_len_from_disk(dirent->rec_len, blocksize);
    if (rlen == blocksize) {
        count_offset = 8;
    } else if (rlen == 12) {
        // In a root the ".." record starts at byte 12 and claims the rest of the block, so that
        // code reading plain records sees nothing behind it. In a 4096-byte block its length must
        // be 4084.
        auto *dp = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(dirent) + 12);
        if (ext4_rec_len_from_disk(dp->rec_len, blocksize) != blocksize - 12)
            return nullptr;
        auto *root = reinterpret_cast<dx_root_info *>(reinterpret_cast<char *>(dp) + 12);
        // The root info follows the 12 bytes of "..". Its zero field and its length are checked so
        // that an ordinary block 0 with "." and ".." is not taken for a root.
        if (root->reserved_zero || root->info_length != sizeof(dx_root_info))
            return nullptr;
        // 12 bytes for ".", 12 for ".." and 8 for the root info put the count/limit header at byte
        // 32.
        count_offset = 32;
    } else {
        return nullptr;
    }
    // The offset is written only when a header was found. Callers must test the returned pointer
    // before they use it.
    if (offset)
        *offset = int(count_offset);
    return reinterpret_cast<dx_countlimit *>(reinterpret_cast<char *>(dirent) + count_offset);
}

// The sum runs over the head of the block and the count entries in use, then over the tail.
// Entries between count and limit are left out, so a change of count alone already changes the
// sum.
u32 ext4_dx_csum(inode *inode, ext4_dir_entry_2 *dirent, int count_offset, int count, dx_tail *t)
{
    u32 csum = crc32c(EXT4_I(inode)->i_csum_seed, reinterpret_cast<const u8 *>(dirent),
                      size_t(count_offset) + size_t(count) * sizeof(dx_entry));
    // The tail's reserved word is included, and four zero bytes then stand in for the checksum
    // field itself, so that the result does not depend on the value stored there.
    csum = crc32c(csum, reinterpret_cast<const u8 *>(&t->dt_reserved), 4);
    static constexpr u8 dummy_csum[4] = {};
    return crc32c(csum, dummy_csum, 4);
}

// An index block of an indexed directory: block 0, or a block that is one empty record.
bool is_dx_internal_node(inode *dir, u32 block, ext4_dir_entry_2 *de)
{
    super_block *sb = dir->i_sb;
    // Without the index flag each block is an ordinary leaf, including block 0.
    if (!is_dx(dir))
        return false;
    if (block == 0)
        return true;
    // With checksums on, a leaf's records end before its tail, so a record as long as the whole
    // block marks an index node. __ext4_find_entry uses this to avoid checking a node with the
    // leaf checksum.
    return le32_to_cpu(de->inode) == 0 && ext4_rec_len_from_disk(de->rec_len, unsigned(sb->s_blocksize)) == sb->s_blocksize;
}

bool ext4_match(const ext4_lookup_name *fname, const ext4_dir_entry_2 *de)
{
    // Inode 0 marks an unused record, whose name bytes mean nothing. The length is compared before
    // the bytes, so memcmp runs over no more than the record's own name.
    if (!de->inode)
        return false;
    return de->name_len == fname->len && !memcmp(de->name, fname->name, fname->len);
}

// Accepts the root inode and the numbers from the first non-reserved one up to the volume's inode
// count. The other reserved inodes and 0 are refused, so a damaged entry cannot lead a lookup to
// an internal inode.
bool ext4_valid_inum(super_block *sb, u32 ino)
{
    return ino == EXT4_ROOT_INO ||
           (ino >= u32(EXT4_SB(sb)->s_first_ino) && ino <= le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count));
}

// The lookup name borrows the caller's string and does not copy it, so the name must outlive
// fname. The hash part is zeroed here and filled later by dx_probe or make_indexed_dir, once the
// hash version of the directory is known.
void ext4_fname_prepare_lookup(const hashed_name *name, ext4_lookup_name *fname)
{
    memset(fname, 0, sizeof(*fname));
    fname->usr_fname = name;
    fname->name = name->name;
    fname->len = name->len;
}

} // namespace

// Both the volume feature and the inode flag are required. A flag left on a directory of a volume
// without the feature is ignored here and cleared by ext4_update_dx_flag at the next change.
bool is_dx(inode *dir)
{
    return ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && (EXT4_I(dir)->i_flags & EXT4_INDEX_FL);
}

// Verifies an index root or node. The limit is checked against the block before the tail is
// located with it, and the count against the limit before the sum runs over the entries, because
// both values come from the disk and are not yet proven.
bool ext4_dx_csum_verify(inode *inode, ext4_dir_entry_2 *dirent)
{
    // Without metadata checksums there is nothing to compare, and the block passes.
    if (!ext4_has_metadata_csum(inode->i_sb))
        return true;
    int count_offset;
    dx_countlimit *c = get_dx_countlimit(inode, dirent, &count_offset);
    if (!c) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "dir seems corrupt?  Run e2fsck -D.");
        return false;
    }
    unsigned limit = le16_to_cpu(c->limit);
    unsigned count = le16_to_cpu(c->count);
    // The tail must fit behind limit entries. In a 4096-byte root 32 + 507 * 8 = 4088, which
    // leaves exactly the 8 bytes of the tail; a limit of 508 has no room for it and fails.
    if (count_offset + limit * sizeof(dx_entry) > inode->i_sb->s_blocksize - sizeof(dx_tail)) {
        warn_no_space_for_csum(inode);
        return false;
    }
    // A count above the limit would take the sum past the entries, and past the block.
    if (count > limit)
        return false;
    // The tail sits behind the limit, not behind the entries in use, so its place stays the same
    // while entries are added.
    auto *t = reinterpret_cast<dx_tail *>(reinterpret_cast<dx_entry *>(c) + limit);
    return le32_to_cpu(t->dt_checksum) == ext4_dx_csum(inode, dirent, count_offset, int(count), t);
}

// Returns the block with a reference the caller must drop, an error pointer, or null for a hole.
// Null is possible only for a block other than 0 read as DIRENT or EITHER, so callers that pass
// those types must test for it. The func and line arguments name the calling place in the
// messages.
buffer_head *__ext4_read_dirblock(inode *inode, u32 block, dirblock_type type, const char *func, unsigned int line)
{
    super_block *sb = inode->i_sb;
    // The size in blocks is the limit: a directory of 8192 bytes with 4096-byte blocks has blocks
    // 0 and 1. A larger number, for instance from a damaged index entry, is reported as corruption
    // before anything is read.
    if (block >= u64(inode->i_size) >> sb->s_blocksize_bits) {
        ext4_error_inode(inode, func, line, block,
                         "Attempting to read directory block (%u) that is past i_size (%llu)", block,
                         (unsigned long long)inode->i_size);
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    buffer_head *bh = ext4_bread(nullptr, inode, block, 0);
    if (IS_ERR(bh)) {
        __ext4_warning(sb, func, line, "inode #%llu: lblock %lu: comm %s: error %ld reading directory block",
                       (unsigned long long)inode->i_ino, (unsigned long)block, current->comm, PTR_ERR(bh));
        return bh;
    }
    // The index points only at blocks that exist, and block 0 holds "." and "..". A hole at such a
    // place is corruption; elsewhere in a directory read block by block it is passed to the caller
    // as null.
    if (!bh && (type == INDEX || type == DIRENT_HTREE || block == 0)) {
        ext4_error_inode(inode, func, line, block, "Directory hole found for htree %s block %u",
                         type == INDEX ? "index" : "leaf", block);
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    if (!bh)
        return nullptr;
    auto *dirent = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
    bool is_dx_block = false;
    // The kind is judged from the block itself: block 0 of an indexed directory, or a record as
    // long as the block. The type argument only says what the caller expects.
    if (is_dx(inode)) {
        if (block == 0)
            is_dx_block = true;
        else if (ext4_rec_len_from_disk(dirent->rec_len, unsigned(sb->s_blocksize)) == sb->s_blocksize)
            is_dx_block = true;
    }
    // A leaf reached where a node was expected would have its names read as index entries, so it
    // is refused here, before the caller looks at the content.
    if (!is_dx_block && type == INDEX) {
        ext4_error_inode(inode, func, line, block, "directory leaf block found instead of index block");
        brelse(bh);
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    // The verified mark stays with the buffer, so a block that remains cached is summed once and
    // not at each read.
    if (!ext4_has_metadata_csum(sb) || buffer_verified(bh))
        return bh;

    // An index block keeps its checksum in a dx_tail and a leaf in an entry tail, hence the two
    // checks. The index form is checked when the caller asked for an index block; the mark is set
    // only after a match.
    if (is_dx_block && type == INDEX) {
        if (ext4_dx_csum_verify(inode, dirent)) {
            set_buffer_verified(bh);
        } else {
            ext4_error_inode_err(inode, func, line, block, EFSBADCRC, "Directory index failed checksum");
            brelse(bh);
            return ERR_PTR<buffer_head>(-EFSBADCRC);
        }
    }
    // A leaf is checked whichever type was asked for; INDEX cannot arrive here, as that
    // combination was refused above.
    if (!is_dx_block) {
        if (ext4_dirblock_csum_verify(inode, bh)) {
            set_buffer_verified(bh);
        } else {
            ext4_error_inode_err(inode, func, line, block, EFSBADCRC, "Directory block failed checksum");
            brelse(bh);
            return ERR_PTR<buffer_head>(-EFSBADCRC);
        }
    }
    return bh;
}

// Entries that fit into a root behind ".", ".." and the root info. For 4096 bytes and an info of 8
// that is 4096 - 12 - 12 - 8 = 4064 bytes or 508 entries, and 507 when a checksum tail takes 8 of
// the bytes. dx_probe demands exactly this value on disk.
unsigned dx_root_limit(inode *dir, unsigned infosize)
{
    unsigned entry_space = unsigned(dir->i_sb->s_blocksize) - ext4_dir_rec_len(1, nullptr) -
                           ext4_dir_rec_len(2, nullptr) - infosize;
    if (ext4_has_metadata_csum(dir->i_sb))
        entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

// Entries that fit into a node behind its one empty record. With an 8-byte record head a 4096-byte
// block holds 4088 / 8 = 511 entries, or 510 with a checksum tail. A node holds more than a root,
// so a root's entries fit into a new node when the tree grows.
unsigned dx_node_limit(inode *dir)
{
    unsigned entry_space = unsigned(dir->i_sb->s_blocksize) - ext4_dir_rec_len(0, dir);
    if (ext4_has_metadata_csum(dir->i_sb))
        entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

// ---- The probe --------------------------------------------------------------------------------

dx_frame *dx_probe(ext4_lookup_name *fname, inode *dir, dx_hash_request *hinfo, dx_frame *frame_in)
{
    // Walks from the root to the entry covering the hash and fills one frame per level; the result
    // is the frame of the lowest index level, whose at names the leaf. On success the caller owns
    // the buffers in the frames and gives them back with dx_release. On an error they are already
    // released. ERR_BAD_DX_DIR means a malformed index and lets callers fall back to a plain scan.
    super_block *sb = dir->i_sb;
    dx_frame *frame = frame_in;
    // The default result for the format checks below, which just jump to fail. A read or hash
    // failure replaces it with its own error, so that callers do not mistake it for a bad index.
    dx_frame *ret_err = ERR_PTR<dx_frame>(ERR_BAD_DX_DIR);
    u32 blocks[EXT4_HTREE_LEVEL];
    dx_root *root;
    dx_entry *entries;
    unsigned indirect, level, hash_version;
    u32 hash;

    // Unused levels must have a null buffer: dx_release stops at the first null, and it may look
    // one level deeper than the probe went when the root has just gained a level.
    memset(frame_in, 0, EXT4_HTREE_LEVEL * sizeof(frame_in[0]));
    frame->bh = ext4_read_dirblock(dir, 0, INDEX);
    if (IS_ERR(frame->bh)) {
        ret_err = ERR_CAST<dx_frame>(frame->bh);
        // The field holds an error pointer at this point and is cleared so that nobody releases it
        // as a buffer.
        frame->bh = nullptr;
        return ret_err;
    }

    root = reinterpret_cast<dx_root *>(frame->bh->b_data);
    hash_version = root->info.hash_version;
    // An unknown hash version cannot be computed, so the order of the index would be meaningless.
    // The directory then counts as badly indexed.
    if (hash_version != DX_HASH_TEA && hash_version != DX_HASH_HALF_MD4 && hash_version != DX_HASH_LEGACY &&
        hash_version != DX_HASH_SIPHASH) {
        ext4_warning_inode(dir, "Unrecognised inode hash code %u", hash_version);
        goto fail;
    }
    // The hash kept inside the entries and the SIPHASH version go together. A root that has one
    // without the other is refused, since the leaves would be read with hashes of another kind.
    if (ext4_hash_in_dirent(dir)) {
        if (hash_version != DX_HASH_SIPHASH) {
            ext4_warning_inode(dir, "Hash in dirent, but hash is not SIPHASH");
            goto fail;
        }
    } else if (hash_version == DX_HASH_SIPHASH) {
        ext4_warning_inode(dir, "Hash code is SIPHASH, but hash not in dirent");
        goto fail;
    }
    // A name search hashes into the name's own hash record, where ext4_dx_find_entry and do_split
    // read it afterwards. Without a name the caller's record is used, with the hash already set,
    // as ext4_htree_fill_tree does.
    if (fname)
        hinfo = &fname->hinfo;
    hinfo->hash_version = int(hash_version);
    // The three oldest hash versions have a signed and an unsigned char form. The volume's setting
    // is added to pick the form, which keeps hashes equal to those on disk on machines with either
    // kind of char.
    if (hinfo->hash_version <= DX_HASH_TEA)
        hinfo->hash_version += EXT4_SB(sb)->s_hash_unsigned;
    hinfo->seed = EXT4_SB(sb)->s_hash_seed;
    // When the hash is kept in the entries it is not computed here; hinfo->hash is then taken as
    // it stands.
    if (fname && fname->name && !ext4_hash_in_dirent(dir)) {
        int ret = ext4fs_dirhash(dir, reinterpret_cast<const char *>(fname->name), int(fname->len), hinfo);
        if (ret < 0) {
            ret_err = ERR_PTR<dx_frame>(ret);
            goto fail;
        }
    }
    hash = hinfo->hash;

    // The lowest flag bit announces a hash scheme this code does not implement, so the index is
    // not used.
    if (root->info.unused_flags & 1) {
        ext4_warning_inode(dir, "Unimplemented hash flags: %#06x", root->info.unused_flags);
        goto fail;
    }

    // The depth comes from the disk and bounds the walk below. It must be under the number of
    // levels the volume allows, which keeps level inside blocks and the frame pointer inside the
    // caller's array.
    indirect = root->info.indirect_levels;
    if (indirect >= ext4_dir_htree_level(sb)) {
        ext4_warning(sb, "Directory (ino: %llu) htree depth %#06x exceedsupported value",
                     (unsigned long long)dir->i_ino, ext4_dir_htree_level(sb));
        if (ext4_dir_htree_level(sb) < EXT4_HTREE_LEVEL)
            ext4_warning(sb, "Enable large directory feature to access it");
        goto fail;
    }

    // The entries start behind the info, whose stored length is used. The limit must then equal
    // the one computed from that length, which catches a root whose info length does not suit the
    // block.
    entries = reinterpret_cast<dx_entry *>(reinterpret_cast<char *>(&root->info) + root->info.info_length);
    if (dx_get_limit(entries) != dx_root_limit(dir, root->info.info_length)) {
        ext4_warning_inode(dir, "dx entry: limit %u != root limit %u", dx_get_limit(entries),
                           dx_root_limit(dir, root->info.info_length));
        goto fail;
    }

    // blocks remembers the path from the root down. Block 0 is the root itself, so an entry
    // pointing back to it is found as a cycle as well.
    level = 0;
    blocks[0] = 0;
    for (;;) {
        unsigned count = dx_get_count(entries);
        // Each index block has at least one entry, and the search below depends on it: a count of
        // 0 would put q before the array. A count above the limit would read past the entries.
        if (!count || count > dx_get_limit(entries)) {
            ext4_warning_inode(dir, "dx entry: count %u beyond limit %u", count, dx_get_limit(entries));
            goto fail;
        }

        // The last entry whose hash is at or below the target; entry 0 covers everything below
        // entry 1.
        dx_entry *p = entries + 1;
        // Example with three entries where entry 1 has hash 0x20 and entry 2 has 0x40, target
        // 0x30: the middle is entry 1, not above the target, so p becomes 2; entry 2 is above it,
        // so q becomes 1. The loop ends and p - 1 is entry 1. A target of 0x10 ends with p at 1
        // and picks entry 0.
        dx_entry *q = entries + count - 1;
        while (p <= q) {
            dx_entry *m = p + (q - p) / 2;
            if (dx_get_hash(m) > hash)
                q = m - 1;
            else
                p = m + 1;
        }
        dx_entry *at = p - 1;
        // Both pointers lead into the block's buffer and stay usable only while the frame holds
        // it.
        frame->entries = entries;
        frame->at = at;

        // The child must not be one of the blocks above it. Without this test a damaged tree could
        // lead the walk to an ancestor, and the same buffer would be held and changed in two
        // frames.
        u32 block = dx_get_block(at);
        for (unsigned i = 0; i <= level; i++) {
            if (blocks[i] == block) {
                ext4_warning_inode(dir, "dx entry: tree cycle block %u points back to block %u", blocks[level],
                                   block);
                goto fail;
            }
        }
        // With indirect 0 the root's entry already names a leaf and the walk ends after one round.
        // Otherwise one more level is read for each step of depth.
        if (++level > indirect)
            return frame;
        blocks[level] = block;
        // The frame is advanced before the read, so on failure the loop at fail starts at this
        // level and finds a null buffer there.
        frame++;
        frame->bh = ext4_read_dirblock(dir, block, INDEX);
        if (IS_ERR(frame->bh)) {
            ret_err = ERR_CAST<dx_frame>(frame->bh);
            frame->bh = nullptr;
            goto fail;
        }
        entries = reinterpret_cast<dx_node *>(frame->bh->b_data)->entries;
        // A node's limit is fixed by the block size and the checksum feature. Another value means
        // the block is not a node of this volume.
        if (dx_get_limit(entries) != dx_node_limit(dir)) {
            ext4_warning_inode(dir, "dx entry: limit %u != node limit %u", dx_get_limit(entries), dx_node_limit(dir));
            goto fail;
        }
    }
// Releases from the deepest level reached back to the root, so the caller must not call dx_release
// after an error.
fail:
    while (frame >= frame_in) {
        brelse(frame->bh);
        frame->bh = nullptr;
        frame--;
    }
    // The advice to run the checker is printed for malformed indexes and not for read errors,
    // which have been reported where they arose.
    if (ret_err == ERR_PTR<dx_frame>(ERR_BAD_DX_DIR))
        ext4_warning_inode(dir, "Corrupt directory, running e2fsck is recommended");
    return ret_err;
}

// Releases the buffers of a successful probe. A second call does nothing, since the first frame's
// buffer is null by then.
void dx_release(dx_frame *frames)
{
    if (!frames[0].bh)
        return;
    // The depth is read while the root's buffer is still held; after the first brelse its data may
    // no longer be looked at. The depth may have grown by one since the probe, when
    // ext4_dx_add_entry pushed the root down; the null buffer of the extra level ends the loop.
    unsigned levels = reinterpret_cast<dx_root *>(frames[0].bh->b_data)->info.indirect_levels;
    for (unsigned i = 0; i <= levels && i < EXT4_HTREE_LEVEL; i++) {
        if (!frames[i].bh)
            break;
        brelse(frames[i].bh);
        frames[i].bh = nullptr;
    }
}

// Moves the frames to the next leaf in hash order: 1 when there is one to read, 0 at the end of
// the index or when the hash does not go on, or an error. After 0 the entry pointers have already
// moved, so the caller must stop and release the frames. start_hash, when given, receives the
// first hash of the next leaf.
int ext4_htree_next_block(inode *dir, u32 hash, dx_frame *frame, dx_frame *frames, u32 *start_hash)
{
    dx_frame *p = frame;
    int num_frames = 0;

    // Climb while the entry of a level was its last.
    for (;;) {
        // If the step stays inside the block this level has its new entry. If not, the level above
        // is stepped, and num_frames counts the levels to be refilled below it.
        if (++(p->at) < p->entries + dx_get_count(p->entries))
            break;
        // The root has run out as well, so the last leaf has been passed. start_hash is left
        // untouched, which is why ext4_htree_fill_tree presets it to the highest value.
        if (p == frames)
            return 0;
        num_frames++;
        p--;
    }

    // The lowest bit of an index hash is set by do_split when names of equal hash lie on both
    // sides of the cut. Searching 0x4000 with a next entry of 0x4001 goes on, as 0x4001 without
    // the bit is 0x4000; a next entry of 0x4002 ends the search.
    u32 bhash = dx_get_hash(p->at);
    if (start_hash)
        *start_hash = bhash;
    // A looked-up hash goes on only to a leaf that continues its run of names.
    if ((hash & 1) == 0 && (bhash & ~1u) != hash)
        return 0;

    // Goes down again along the first entry of each block, since the next leaf is the leftmost one
    // under the new entry.
    while (num_frames--) {
        buffer_head *bh = ext4_read_dirblock(dir, dx_get_block(p->at), INDEX);
        if (IS_ERR(bh))
            return int(PTR_ERR(bh));
        p++;
        // The old buffer is dropped only after the new one was read. When the read fails the frame
        // still holds a buffer that dx_release can give back.
        brelse(p->bh);
        p->bh = bh;
        p->at = p->entries = reinterpret_cast<dx_node *>(bh->b_data)->entries;
        // The probe checked the nodes on its way down; this one is checked here, before its
        // entries are walked.
        unsigned count = dx_get_count(p->entries);
        if (dx_get_limit(p->entries) != dx_node_limit(dir) || !count || count > dx_get_limit(p->entries)) {
            ext4_warning_inode(dir, "dx entry: count %u beyond limit %u", count, dx_get_limit(p->entries));
            return -EFSCORRUPTED;
        }
    }
    return 1;
}

// Caches the names of one leaf whose pair is at or above the start.
static int htree_dirblock_to_tree(struct file *dir_file, inode *dir, u32 block, dx_hash_request *hinfo,
                                  u32 start_hash, u32 start_minor_hash)
{
    // Returns the number of names stored, or an error. Names below the start pair are skipped, so
    // readdir can resume in the middle of a leaf without giving out names twice.
    super_block *sb = dir->i_sb;
    unsigned blocksize = unsigned(sb->s_blocksize);
    int count = 0;
    int err;

    buffer_head *bh = ext4_read_dirblock(dir, block, DIRENT_HTREE);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) {
        brelse(bh);
        return -EOPNOTSUPP;
    }

    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
    // No record starts in the last bytes of the block that would not even hold an empty entry;
    // with checksums that is where the tail lies.
    char *top = bh->b_data + blocksize - ext4_dir_rec_len(0, ext4_has_metadata_csum(sb) ? nullptr : dir);
    for (; reinterpret_cast<char *>(de) < top; de = ext4_next_entry(de, blocksize)) {
        unsigned off = unsigned(reinterpret_cast<char *>(de) - bh->b_data);
        // A damaged record ends the walk of this block, but the names gathered before it are kept
        // and counted. The listing goes on with the next leaf.
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, int(bh->b_size), block * blocksize + off))
            break;
        if (ext4_hash_in_dirent(dir)) {
            if (de->name_len && de->inode) {
                // With the hash kept in the entry, the pair lies behind the name, rounded up to
                // four bytes: a name of 5 bytes ends at 13 and its hash starts at byte 16. Unused
                // records get the pair 0, 0.
                auto *h = reinterpret_cast<ext4_dir_entry_hash *>(
                    reinterpret_cast<char *>(de) + ((8 + de->name_len + EXT4_DIR_ROUND) & ~EXT4_DIR_ROUND));
                hinfo->hash = le32_to_cpu(h->hash);
                hinfo->minor_hash = le32_to_cpu(h->minor_hash);
            } else {
                hinfo->hash = 0;
                hinfo->minor_hash = 0;
            }
        } else {
            // The major hash selects the leaf and the minor one orders names whose major hashes
            // are equal; both are needed to compare with the start.
            err = ext4fs_dirhash(dir, de->name, de->name_len, hinfo);
            if (err < 0) {
                count = err;
                goto errout;
            }
        }
        // The hash filter and the test for an unused record come before the store, so count covers
        // just the names handed over. ext4_htree_fill_tree relies on that to see whether a leaf
        // gave anything.
        if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
            continue;
        if (le32_to_cpu(de->inode) == 0)
            continue;
        err = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de, de->name, de->name_len);
        if (err != 0) {
            count = err;
            goto errout;
        }
        count++;
    }
errout:
    brelse(bh);
    return count;
}

// Gathers the names of at least one leaf that yields any, starting at the given pair, and stops at
// a leaf border where no run of equal hashes is cut. next_hash tells the reader where to go on;
// the highest value means the end. The result is the count of names or an error.
int ext4_htree_fill_tree(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash)
{
    inode *dir = dir_file->f_inode;
    super_block *sb = dir->i_sb;
    dx_hash_request hinfo = {};
    dx_frame frames[EXT4_HTREE_LEVEL], *frame;
    ext4_dir_entry_2 *de;
    u32 hashval;
    int count = 0;
    int ret, err;

    // The flag alone is tested here, not the volume feature as in is_dx.
    if (!(EXT4_I(dir)->i_flags & EXT4_INDEX_FL)) {
        // A directory of one block, hashed with the volume's default function.
        if (ext4_hash_in_dirent(dir))
            hinfo.hash_version = DX_HASH_SIPHASH;
        else
            hinfo.hash_version = EXT4_SB(sb)->s_def_hash_version;
        if (hinfo.hash_version <= DX_HASH_TEA)
            hinfo.hash_version += EXT4_SB(sb)->s_hash_unsigned;
        hinfo.seed = EXT4_SB(sb)->s_hash_seed;
        // A directory whose entries lie in its inode is read from there. When the helper clears
        // has_inline the directory is not stored that way any more, and block 0 is read instead.
        if (ext4_has_inline_data(dir)) {
            int has_inline = 1;
            count = ext4_inlinedir_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash, &has_inline);
            if (has_inline) {
                *next_hash = ~0u;
                return count;
            }
        }
        count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0u;
        return count;
    }
    // A probe without a name needs the hash set beforehand. The minor hash does not take part in
    // the index; htree_dirblock_to_tree filters by it.
    hinfo.hash = start_hash;
    hinfo.minor_hash = 0;
    frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (IS_ERR(frame))
        return int(PTR_ERR(frame));

    // "." and ".." sort first: the root holds them outside the leaves.
    de = reinterpret_cast<ext4_dir_entry_2 *>(frames[0].bh->b_data);
    // "." is stored with the pair 0, 0, so it is given only to a listing that starts at the very
    // beginning.
    if (!start_hash && !start_minor_hash) {
        err = ext4_htree_store_dirent(dir_file, 0, 0, de, ".", 1);
        if (err != 0)
            goto errout;
        count++;
    }
    // ".." is stored with the pair 2, 0 and is given when the start is at or below it. A listing
    // resumed right after "." therefore still gets "..", while one resumed behind ".." does not
    // get it twice. Its record is the second in the root, at byte 12.
    if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
        de = reinterpret_cast<ext4_dir_entry_2 *>(frames[0].bh->b_data + 12);
        err = ext4_htree_store_dirent(dir_file, 2, 0, de, "..", 2);
        if (err != 0)
            goto errout;
        count++;
    }

    for (;;) {
        // A large directory can keep this loop busy for long, so a killed process leaves it and
        // other tasks get the processor between leaves.
        if (fatal_signal_pending(current)) {
            err = -ERESTARTSYS;
            goto errout;
        }
        cond_resched();
        u32 block = dx_get_block(frame->at);
        ret = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
        if (ret < 0) {
            err = ret;
            goto errout;
        }
        count += ret;
        // Preset for the end of the index, where the step to the next leaf does not write a hash.
        hashval = ~0u;
        ret = ext4_htree_next_block(dir, HASH_NB_ALWAYS, frame, frames, &hashval);
        *next_hash = hashval;
        if (ret < 0) {
            err = ret;
            goto errout;
        }
        // Stop after a leaf when the next one starts a new hash.
        if (ret == 0 || (count && (hashval & 1) == 0))
            break;
    }
    dx_release(frames);
    return count;
// Names stored before the failure are not counted; the caller gets the error alone.
errout:
    dx_release(frames);
    return err;
}

// ---- Finding a name ---------------------------------------------------------------------------

int ext4_search_dir(buffer_head *bh, char *search_buf, int buf_size, inode *dir, ext4_lookup_name *fname,
                    unsigned int offset, ext4_dir_entry_2 **res_dir)
{
    // Searches one area of records, a whole block or another buffer, for the name: 1 with the
    // entry in res_dir, 0 when absent, or -EFSCORRUPTED. The offset is used for the checks and
    // their messages and does not influence the search.
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(search_buf);
    char *dlimit = search_buf + buf_size;
    // An entry is read only when its header and one name byte lie inside the area.
    while (dlimit - reinterpret_cast<char *>(de) > 9) {
        // The full check of a record is made only for a match, which keeps the scan of other
        // entries short. The name's end is tested against the area first, so the comparison does
        // not read past it.
        if (reinterpret_cast<char *>(de) + 8 + de->name_len <= dlimit && ext4_match(fname, de)) {
            if (ext4_check_dir_entry(dir, nullptr, de, bh, search_buf, buf_size, offset))
                return -EFSCORRUPTED;
            *res_dir = de;
            return 1;
        }
        int de_len = int(ext4_rec_len_from_disk(de->rec_len, unsigned(dir->i_sb->s_blocksize)));
        // A record length of 0 would leave the loop on the same entry for ever.
        if (de_len <= 0)
            return -EFSCORRUPTED;
        offset += unsigned(de_len);
        // The step is compared with the bytes left before the pointer is formed, so the pointer
        // never leaves the area. A record that reaches the end is the last one.
        if (de_len >= dlimit - reinterpret_cast<char *>(de))
            break;
        de = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(de) + de_len);
    }
    return 0;
}

static buffer_head *ext4_dx_find_entry(inode *dir, ext4_lookup_name *fname, ext4_dir_entry_2 **res_dir)
{
    super_block *sb = dir->i_sb;
    dx_frame frames[EXT4_HTREE_LEVEL], *frame;
    buffer_head *bh;
    int retval;

    // The probe fills fname's hash, which the step between leaves needs below. Its errors,
    // ERR_BAD_DX_DIR among them, go straight to the caller.
    frame = dx_probe(fname, dir, nullptr, frames);
    if (IS_ERR(frame))
        return ERR_CAST<buffer_head>(frame);
    // More than one leaf is read only when names with the same hash continue in the next one.
    do {
        u32 block = dx_get_block(frame->at);
        bh = ext4_read_dirblock(dir, block, DIRENT_HTREE);
        if (IS_ERR(bh))
            goto errout;
        retval = ext4_search_dir(bh, bh->b_data, int(sb->s_blocksize), dir, fname, block << sb->s_blocksize_bits,
                                 res_dir);
        // The leaf's buffer is returned with its reference, since res_dir points into it. The
        // index buffers are released in either case.
        if (retval == 1)
            goto success;
        brelse(bh);
        if (retval < 0) {
            // A damaged leaf is reported like a damaged index, which makes __ext4_find_entry
            // search the directory block by block.
            bh = ERR_PTR<buffer_head>(ERR_BAD_DX_DIR);
            goto errout;
        }
        retval = ext4_htree_next_block(dir, fname->hinfo.hash, frame, frames, nullptr);
        if (retval < 0) {
            ext4_warning_inode(dir, "error %d reading directory index block", retval);
            bh = ERR_PTR<buffer_head>(retval);
            goto errout;
        }
    } while (retval == 1);
    // Absent names give null, as opposed to an error pointer. Both labels lead to the same release
    // of the frames.
    bh = nullptr;
errout:
success:
    dx_release(frames);
    return bh;
}

// Finds a name by the inline data, the index or a scan of the blocks. A found entry is returned as
// its buffer, which the caller must release, with res_dir pointing into it; null means absent.
// inlined, when asked for, tells that the entry lies in the inode, where it must be written back
// with the inode and not as a directory block.
buffer_head *__ext4_find_entry(inode *dir, ext4_lookup_name *fname, ext4_dir_entry_2 **res_dir, int *inlined)
{
    super_block *sb = dir->i_sb;
    buffer_head *bh_use[NAMEI_RA_SIZE];
    buffer_head *bh, *ret = nullptr;
    u32 start, block;
    u32 nblocks;
    int ra_max = 0, ra_ptr = 0;

    *res_dir = nullptr;
    if (inlined)
        *inlined = 0;
    // No entry can hold such a name, so it is simply absent here; ext4_lookup reports the length
    // as an error beforehand.
    if (fname->len > EXT4_NAME_LEN)
        return nullptr;
    if (ext4_has_inline_data(dir)) {
        int has_inline = 1;
        bh = ext4_find_inline_entry(dir, fname, res_dir, &has_inline);
        // has_inline is cleared by the helper when the directory was converted to blocks in the
        // meantime. The search then goes on below.
        if (has_inline) {
            if (inlined)
                *inlined = 1;
            return bh;
        }
    }

    if (fname->len <= 2 && fname->name[0] == '.' && (fname->len == 1 || fname->name[1] == '.')) {
        // "." and ".." are in block 0 and the index is no help for them.
        start = 0;
        nblocks = 1;
        block = 0;
        goto restart;
    }
    if (is_dx(dir)) {
        ret = ext4_dx_find_entry(dir, fname, res_dir);
        // Found, absent and real errors are final; a malformed index falls back to reading
        // every block.
        if (!IS_ERR(ret) || PTR_ERR(ret) != ERR_BAD_DX_DIR)
            goto cleanup_and_exit;
        ret = nullptr;
    }
    nblocks = u32(u64(dir->i_size) >> sb->s_blocksize_bits);
    if (nblocks == 0) {
        ret = nullptr;
        goto cleanup_and_exit;
    }
    // The scan begins at the block of the last hit, since names looked up one after another tend
    // to lie close together, and wraps around at the end. The remembered number may lie past the
    // end of a directory, and 0 is then used.
    start = EXT4_I(dir)->i_dir_start_lookup;
    if (start >= nblocks)
        start = 0;
    block = start;
restart:
    do {
        // A batch of up to eight blocks read together, stopping at the start or the end.
        if (ra_ptr >= ra_max) {
            ra_ptr = 0;
            // After the wrap the batch must not reach beyond the start. With 20 blocks and start
            // 15 the batches are 15 to 19, then 0 to 7 and 8 to 14.
            if (block < start)
                ra_max = int(start - block);
            else
                ra_max = int(nblocks - block);
            if (ra_max > NAMEI_RA_SIZE)
                ra_max = NAMEI_RA_SIZE;
            int retval = ext4_bread_batch(dir, block, ra_max, false, bh_use);
            if (retval) {
                ret = ERR_PTR<buffer_head>(retval);
                // Nothing in bh_use may be released after a failed batch, so the release loop at
                // the end is made empty.
                ra_max = 0;
                goto cleanup_and_exit;
            }
        }
        // A null slot is a hole in the directory and is skipped. The reads were started together
        // and each block is waited for only when its turn comes, so a hit in an early block need
        // not wait for the later ones.
        bh = bh_use[ra_ptr++];
        if (bh) {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) {
                ext4_error_inode_err(dir, __func__, __LINE__, block, EIO, "reading directory lblock %lu",
                                     (unsigned long)block);
                brelse(bh);
                ret = ERR_PTR<buffer_head>(-EIO);
                goto cleanup_and_exit;
            }
            // An index node is not checked with the leaf checksum, since its checksum is of the
            // other form. Its single empty record yields no match in the search below.
            if (!buffer_verified(bh) &&
                !is_dx_internal_node(dir, block, reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data)) &&
                !ext4_dirblock_csum_verify(dir, bh)) {
                ext4_error_inode_err(dir, __func__, __LINE__, block, EFSBADCRC, "checksumming directory block %lu",
                                     (unsigned long)block);
                brelse(bh);
                ret = ERR_PTR<buffer_head>(-EFSBADCRC);
                goto cleanup_and_exit;
            }
            set_buffer_verified(bh);
            int i = ext4_search_dir(bh, bh->b_data, int(sb->s_blocksize), dir, fname, block << sb->s_blocksize_bits,
                                    res_dir);
            if (i == 1) {
                // Remembered for the next scan. The hit's reference passes to the caller; the rest
                // of the batch is released at the end.
                EXT4_I(dir)->i_dir_start_lookup = block;
                ret = bh;
                goto cleanup_and_exit;
            }
            brelse(bh);
            if (i < 0) {
                ret = ERR_PTR<buffer_head>(i);
                goto cleanup_and_exit;
            }
        }
        if (++block >= nblocks)
            block = 0;
    } while (block != start);

    // The directory grew meanwhile, or only block 0 was searched: the blocks past the old end.
    block = nblocks;
    nblocks = u32(u64(dir->i_size) >> sb->s_blocksize_bits);
    if (block < nblocks) {
        start = 0;
        goto restart;
    }

cleanup_and_exit:
    // Blocks read ahead but not looked at still hold references. ra_ptr is already past the block
    // in hand, so that one is not released twice.
    for (; ra_ptr < ra_max; ra_ptr++)
        brelse(bh_use[ra_ptr]);
    return ret;
}

// Turns a name into an inode and attaches it to the dentry. An absent name passes a null inode on
// to d_splice_alias, which makes the miss a result of its own and not an error.
dentry *ext4_lookup(inode *dir, dentry *dentry, unsigned int)
{
    if (dentry->d_name.len > EXT4_NAME_LEN)
        return ERR_PTR<struct dentry>(-ENAMETOOLONG);
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(&dentry->d_name, &fname);
    ext4_dir_entry_2 *de;
    buffer_head *bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh))
        return ERR_CAST<struct dentry>(bh);
    inode *inode = nullptr;
    if (bh) {
        // The number is copied before brelse, because de points into the buffer.
        u32 ino = le32_to_cpu(de->inode);
        brelse(bh);
        super_block *sb = dir->i_sb;
        if (!ext4_valid_inum(sb, ino)) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "bad inode number: %u", ino);
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
        // A name that leads to the directory it stands in would make a loop in the tree, so the
        // entry is treated as corruption.
        if (ino == dir->i_ino) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "'%.*s' linked to parent dir", int(dentry->d_name.len),
                             reinterpret_cast<const char *>(dentry->d_name.name));
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
        inode = ext4_iget(sb, ino, EXT4_IGET_NORMAL);
        // A stale inode behind an existing name means the directory still refers to a deleted
        // file. It is reported as corruption of this directory. Other errors from ext4_iget are
        // passed on through d_splice_alias.
        if (inode == ERR_PTR<struct inode>(-ESTALE)) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "deleted inode referenced: %u", ino);
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
        // A directory or link read as unencrypted must not appear under an encrypted directory.
        // The inode's reference is dropped here, since it is not handed to the dentry.
        if (!IS_ERR(inode) && (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) &&
            (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode))) {
            ext4_warning(inode->i_sb, "Inconsistent encryption contexts: %llu/%llu",
                         (unsigned long long)dir->i_ino, (unsigned long long)inode->i_ino);
            iput(inode);
            return ERR_PTR<struct dentry>(-EPERM);
        }
    }
    return d_splice_alias(inode, dentry);
}

// Finds the parent through the ".." entry, for a directory reached without a path from the root.
// The static name has length 2 and hash 0; the lookup does not use that hash.
dentry *ext4_get_parent(dentry *child)
{
    static const hashed_name dotdot_name = {2, 0, reinterpret_cast<const unsigned char *>("..")};
    inode *dir = d_inode(child);
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(&dotdot_name, &fname);
    ext4_dir_entry_2 *de;
    buffer_head *bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh))
        return ERR_CAST<dentry>(bh);
    if (!bh)
        return ERR_PTR<dentry>(-ENOENT);
    u32 ino = le32_to_cpu(de->inode);
    brelse(bh);
    if (!ext4_valid_inum(dir->i_sb, ino)) {
        ext4_error_inode(dir, __func__, __LINE__, 0, "bad parent inode number: %u", ino);
        return ERR_PTR<dentry>(-EFSCORRUPTED);
    }
    // An error from ext4_iget is passed to d_obtain_alias together with the good case, so it needs
    // no branch here.
    return d_obtain_alias(ext4_iget(dir->i_sb, ino, EXT4_IGET_NORMAL));
}

// ---- Emptiness --------------------------------------------------------------------------------

bool ext4_empty_dir(inode *inode)
{
    // True only when block 0 starts with a proper "." and ".." and no live entry follows. Read
    // errors and damaged records give false, so ext4_rmdir and ext4_rename refuse to remove a
    // directory whose content could not be fully read.
    super_block *sb = inode->i_sb;
    unsigned blocksize = unsigned(sb->s_blocksize);
    if (ext4_has_inline_data(inode)) {
        int has_inline = 1;
        bool empty = empty_inline_dir(inode, &has_inline);
        if (has_inline)
            return empty;
    }
    // The two smallest records take 12 bytes each, so a directory of less than 24 bytes cannot be
    // valid.
    if (inode->i_size < s64(ext4_dir_rec_len(1, nullptr) + ext4_dir_rec_len(2, nullptr))) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "invalid size");
        return false;
    }
    buffer_head *bh = ext4_read_dirblock(inode, 0, EITHER);
    if (IS_ERR(bh))
        return false;

    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
    if (ext4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, int(bh->b_size), 0) ||
        le32_to_cpu(de->inode) != inode->i_ino || de->name_len != 1 || de->name[0] != '.') {
        ext4_warning_inode(inode, "directory missing '.'");
        brelse(bh);
        return false;
    }
    unsigned offset = ext4_rec_len_from_disk(de->rec_len, blocksize);
    de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + offset);
    if (ext4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, int(bh->b_size), offset) || !de->inode ||
        de->name_len != 2 || de->name[0] != '.' || de->name[1] != '.') {
        ext4_warning_inode(inode, "directory missing '..'");
        brelse(bh);
        return false;
    }
    // From here offset counts bytes in the whole directory, not in the block. When ".." takes the
    // rest of block 0, offset is the block size and the loop starts with block 1.
    offset += ext4_rec_len_from_disk(de->rec_len, blocksize);
    while (s64(offset) < inode->i_size) {
        // At a block border the old buffer is dropped and the next block read. A hole has no
        // entries: offset moves a full block on, and the next round, again at a border, releases
        // the null buffer without effect.
        if (!(offset & (blocksize - 1))) {
            brelse(bh);
            u32 lblock = offset >> sb->s_blocksize_bits;
            bh = ext4_read_dirblock(inode, lblock, EITHER);
            if (bh == nullptr) {
                offset += blocksize;
                continue;
            }
            if (IS_ERR(bh))
                return false;
        }
        unsigned in_block = offset & (blocksize - 1);
        de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + in_block);
        // One live entry settles the question. An index node's empty record has inode 0 and spans
        // its block, so it is stepped over like an unused leaf.
        if (ext4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, int(bh->b_size), offset) || le32_to_cpu(de->inode)) {
            brelse(bh);
            return false;
        }
        offset += ext4_rec_len_from_disk(de->rec_len, blocksize);
    }
    brelse(bh);
    return true;
}

// ---- Adding and removing entries ----------------------------------------------------------------

namespace {

// The tail is taken from the end of a block, so record walks and the last record's length must
// stop this many bytes earlier.
unsigned dir_csum_size(super_block *sb) { return ext4_has_metadata_csum(sb) ? sizeof(ext4_dir_entry_tail) : 0; }

// The file-type byte of an entry for an inode of the mode.
u8 ext4_type_by_mode(super_block *sb, umode_t mode)
{
    static constexpr u8 by_mode[16] = {0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0};
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FILETYPE))
        return 0;
    // The file type is the top four bits of the mode, so the index lies between 0 and 15 and stays
    // inside the table. Without the filetype feature the byte is 0.
    return by_mode[(mode >> 12) & 15];
}

// The writing side of ext4_dx_csum_verify, with the same header and tail places. It must run after
// the last change of the entries, since count and the entries in use are part of the sum. If the
// header or the room for a tail is missing it reports that and leaves the block as it is.
void ext4_dx_csum_set(inode *inode, ext4_dir_entry_2 *dirent)
{
    if (!ext4_has_metadata_csum(inode->i_sb))
        return;
    int count_offset;
    dx_countlimit *c = get_dx_countlimit(inode, dirent, &count_offset);
    if (!c) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "dir seems corrupt?  Run e2fsck -D.");
        return;
    }
    unsigned limit = le16_to_cpu(c->limit);
    unsigned count = le16_to_cpu(c->count);
    if (count_offset + limit * sizeof(dx_entry) > inode->i_sb->s_blocksize - sizeof(dx_tail)) {
        warn_no_space_for_csum(inode);
        return;
    }
    auto *t = reinterpret_cast<dx_tail *>(reinterpret_cast<dx_entry *>(c) + limit);
    t->dt_checksum = cpu_to_le32(ext4_dx_csum(inode, dirent, count_offset, int(count), t));
}

// Index roots and nodes go to the journal through here, leaves through ext4_handle_dirty_dirblock.
// The two write different checksums into different tails, so using the wrong one makes the next
// read fail its check.
int ext4_handle_dirty_dx_node(ext4_handle *handle, inode *inode, buffer_head *bh)
{
    ext4_dx_csum_set(inode, reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data));
    return ext4_handle_dirty_metadata(handle, inode, bh);
}

// Writes the whole 32-bit field, including the top four bits that dx_get_block masks off.
inline void dx_set_block(dx_entry *entry, u32 value) { entry->block = cpu_to_le32(value); }
inline void dx_set_hash(dx_entry *entry, u32 value) { entry->hash = cpu_to_le32(value); }
// Overwrites half of the first entry's hash field. When entries are copied into a new block, count
// and limit must therefore be set after the copy.
inline void dx_set_count(dx_entry *entries, unsigned value)
{
    reinterpret_cast<dx_countlimit *>(entries)->count = cpu_to_le16(u16(value));
}
inline void dx_set_limit(dx_entry *entries, unsigned value)
{
    reinterpret_cast<dx_countlimit *>(entries)->limit = cpu_to_le16(u16(value));
}

} // namespace

// Sums the leaf from its start up to the tail, then marks it dirty. A leaf without a tail is still
// written, after a warning, so the change itself is not lost. Write access to the buffer must have
// been taken before the change.
int ext4_handle_dirty_dirblock(ext4_handle *handle, inode *dir, buffer_head *bh)
{
    if (ext4_has_metadata_csum(dir->i_sb)) {
        ext4_dir_entry_tail *t = get_dirent_tail(dir, bh);
        if (!t) {
            warn_no_space_for_csum(dir);
        } else {
            int size = int(reinterpret_cast<char *>(t) - bh->b_data);
            t->det_checksum = cpu_to_le32(crc32c(EXT4_I(dir)->i_csum_seed, reinterpret_cast<const u8 *>(bh->b_data),
                                                 size_t(size)));
        }
    }
    return ext4_handle_dirty_metadata(handle, dir, bh);
}

// Run after directory changes: once the volume has no index feature, a change of the entries would
// leave an old index wrong, so the flag goes. The caller marks the inode dirty afterwards.
void ext4_update_dx_flag(inode *dir)
{
    if (!ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && (EXT4_I(dir)->i_flags & EXT4_INDEX_FL)) {
        WARN_ON_ONCE(ext4_has_metadata_csum(dir->i_sb));
        EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
    }
}

// Adds one block at the end of the directory and returns its buffer, with journal write access
// already taken, and its number in block. make_indexed_dir and do_split fill the new block without
// taking that access again. The content is up to the caller.
buffer_head *ext4_append(ext4_handle *handle, inode *dir, u32 *block)
{
    super_block *sb = dir->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    // A limit of 0 means none. Sizes are compared in KiB: with a limit of 64 a directory of 65536
    // bytes may not grow.
    if (sbi->s_max_dir_size_kb && (u64(dir->i_size) >> 10) >= sbi->s_max_dir_size_kb)
        return ERR_PTR<buffer_head>(-ENOSPC);
    *block = u32(u64(dir->i_size) >> sb->s_blocksize_bits);
    ext4_map_record map = {};
    map.m_lblk = *block;
    map.m_len = 1;
    // The block past the end must be a hole: a mapped one belongs to something else.
    int err = ext4_map_blocks(nullptr, dir, &map, 0);
    if (err < 0)
        return ERR_PTR<buffer_head>(err);
    if (err) {
        ext4_error_inode(dir, __func__, __LINE__, map.m_pblk, "Logical block already allocated");
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    buffer_head *bh = ext4_bread(handle, dir, *block, EXT4_GET_BLOCKS_CREATE);
    if (IS_ERR(bh))
        return bh;
    if (!bh)
        return ERR_PTR<buffer_head>(-EIO);
    // The size on disk follows the size in memory at once, in the same handle that allocated the
    // block, so block and size are committed together.
    dir->i_size += sb->s_blocksize;
    EXT4_I(dir)->i_disksize = dir->i_size;
    err = ext4_mark_inode_dirty(handle, dir);
    if (!err)
        err = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
    if (err) {
        brelse(bh);
        ext4_std_error(sb, err);
        return ERR_PTR<buffer_head>(err);
    }
    return bh;
}

int ext4_find_dest_de(inode *dir, buffer_head *bh, char *buf, int buf_size, ext4_lookup_name *fname,
                      ext4_dir_entry_2 **dest_de)
{
    // Finds the first record with room for the name: 0 with the record in dest_de, -ENOSPC when
    // none has room, -EEXIST when an equal name was met on the way. Records behind the first fit
    // are not compared.
    unsigned reclen = ext4_dir_rec_len(fname->len, dir);
    unsigned offset = 0;
    // The last place at which a record of the needed length could start; a walk beyond it cannot
    // succeed.
    char *top = buf + buf_size - reclen;
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(buf);
    while (reinterpret_cast<char *>(de) <= top) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, buf, buf_size, offset))
            return -EFSCORRUPTED;
        if (ext4_match(fname, de))
            return -EEXIST;
        // A live entry gives up the space behind its own least length, an unused one its whole
        // record. A 3-byte name needs 12 bytes; if its record is 40 long, 28 are free, which is
        // enough for a 5-byte name that needs 16.
        unsigned nlen = de->inode ? ext4_dir_rec_len(de->name_len, dir) : 0;
        unsigned rlen = ext4_rec_len_from_disk(de->rec_len, unsigned(buf_size));
        if (rlen - nlen >= reclen) {
            *dest_de = de;
            return 0;
        }
        de = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(de) + rlen);
        offset += rlen;
    }
    return -ENOSPC;
}

// Writes the name into a record that ext4_find_dest_de found or that the caller knows to have
// room; nothing is checked here. The caller holds journal write access and marks the block dirty
// afterwards.
void ext4_insert_dentry(inode *dir, inode *inode, ext4_dir_entry_2 *de, int buf_size, ext4_lookup_name *fname)
{
    unsigned nlen = ext4_dir_rec_len(de->name_len, dir);
    unsigned rlen = ext4_rec_len_from_disk(de->rec_len, unsigned(buf_size));
    // A live record is cut at its least length and the rest becomes the new record: 40 bytes with
    // a 3-byte name become 12 and 28. An unused record is taken over with its length unchanged.
    // Either way the lengths in the block add up as before.
    if (de->inode) {
        auto *de1 = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(de) + nlen);
        de1->rec_len = ext4_rec_len_to_disk(rlen - nlen, unsigned(buf_size));
        de->rec_len = ext4_rec_len_to_disk(nlen, unsigned(buf_size));
        de = de1;
    }
    de->file_type = EXT4_FT_UNKNOWN;
    de->inode = cpu_to_le32(u32(inode->i_ino));
    de->file_type = ext4_type_by_mode(inode->i_sb, inode->i_mode);
    de->name_len = u8(fname->len);
    memcpy(de->name, fname->name, fname->len);
    // The hash pair is stored behind the name, rounded up to four bytes. The readers in this file
    // compute the same place from the name's length.
    if (ext4_hash_in_dirent(dir)) {
        auto *h = reinterpret_cast<ext4_dir_entry_hash *>(reinterpret_cast<char *>(de) +
                                                          ((8 + fname->len + EXT4_DIR_ROUND) & ~EXT4_DIR_ROUND));
        h->hash = cpu_to_le32(fname->hinfo.hash);
        h->minor_hash = cpu_to_le32(fname->hinfo.minor_hash);
    }
}

// Places the name into the block: after de when given, else at the first place with room.
static int add_dirent_to_buf(ext4_handle *handle, ext4_lookup_name *fname, inode *dir, inode *inode,
                             ext4_dir_entry_2 *de, buffer_head *bh)
{
    // The buffer is not released here, on any result; callers do that. -ENOSPC comes from the
    // search for room, before the journal or the block was touched, so the caller may go on to
    // another block or split this one.
    unsigned blocksize = unsigned(dir->i_sb->s_blocksize);
    int err;
    if (!de) {
        // The area searched stops before the checksum tail, so that the tail is not taken for a
        // free record.
        err = ext4_find_dest_de(dir, bh, bh->b_data, int(blocksize - dir_csum_size(dir->i_sb)), fname, &de);
        if (err)
            return err;
    }
    err = ext4_journal_get_write_access(handle, dir->i_sb, bh, EXT4_JTR_NONE);
    if (err) {
        ext4_std_error(dir->i_sb, err);
        return err;
    }
    ext4_insert_dentry(dir, inode, de, int(blocksize), fname);
    // Times, index flag and version are changed before the inode is marked dirty, so one marking
    // covers them.
    inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
    ext4_update_dx_flag(dir);
    inode_maybe_inc_iversion(dir, false);
    int err2 = ext4_mark_inode_dirty(handle, dir);
    err = ext4_handle_dirty_dirblock(handle, dir, bh);
    if (err)
        ext4_std_error(dir->i_sb, err);
    // The block's error comes first; the inode's is returned if the block went well.
    return err ? err : err2;
}

// ---- Indexed directories: creation, leaf splits and index growth --------------------------------

namespace {

// One live entry of a leaf to be split. Sorting these 8-byte elements by hash replaces moving the
// names themselves until the split point is known.
struct dx_map_entry {
    u32 hash;
    // Offset in units of four bytes, as records are aligned to four. Byte 4092 is kept as 1023,
    // and 16 bits reach far beyond the largest block.
    u16 offs;
    // The record's present length on disk, free space included, used to find where half the block
    // is reached.
    u16 size;
};

// The live entries of a leaf with their hashes, written downwards from map_tail; the count, or
// an error.
int dx_make_map(inode *dir, buffer_head *bh, dx_hash_request *hinfo, dx_map_entry *map_tail)
{
    // The map grows downwards, so after the walk the first element lies count places before
    // map_tail and holds the last entry of the block. do_split steps its pointer back by count for
    // that reason.
    unsigned blocksize = unsigned(dir->i_sb->s_blocksize);
    char *base = bh->b_data;
    int count = 0;
    char *top = base + blocksize - dir_csum_size(dir->i_sb);
    // A copy takes the results of hashing, so the hash of the name being added, which lies in the
    // caller's record, is not overwritten.
    dx_hash_request h = *hinfo;
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(base);
    while (reinterpret_cast<char *>(de) < top) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, base, int(top - base),
                                 unsigned(reinterpret_cast<char *>(de) - base)))
            return -EFSCORRUPTED;
        // Unused records are left out, so count may be small even in a block without room for a
        // long name.
        if (de->name_len && de->inode) {
            if (ext4_hash_in_dirent(dir)) {
                auto *hp = reinterpret_cast<ext4_dir_entry_hash *>(
                    reinterpret_cast<char *>(de) + ((8 + de->name_len + EXT4_DIR_ROUND) & ~EXT4_DIR_ROUND));
                // The map needs the major hash alone, as the index does not know the minor one.
                h.hash = le32_to_cpu(hp->hash);
            } else {
                int err = ext4fs_dirhash(dir, de->name, de->name_len, &h);
                if (err < 0)
                    return err;
            }
            map_tail--;
            map_tail->hash = h.hash;
            map_tail->offs = u16((reinterpret_cast<char *>(de) - base) >> 2);
            map_tail->size = u16(ext4_rec_len_from_disk(de->rec_len, blocksize));
            count++;
            cond_resched();
        }
        de = ext4_next_entry(de, blocksize);
    }
    return count;
}

// Sorts the map by hash: comb sort while the gap is large, then bubble passes.
void dx_sort_map(dx_map_entry *map, unsigned count)
{
    // Sorts in place without extra memory. The order among equal hashes does not matter, since
    // do_split marks a cut through equal hashes in the index.
    dx_map_entry *p, *q, *top = map + count - 1;
    while (count > 2) {
        // The gap shrinks by 10/13 per pass, for instance 100, 76, 58, 44. Gaps of 9 and 10 are
        // replaced by 11, a known improvement of comb sort. The loop ends once the gap is 2 or
        // less.
        count = count * 10 / 13;
        if (count == 9 || count == 10)
            count = 11;
        for (p = top, q = p - count; q >= map; p--, q--) {
            if (p->hash < q->hash) {
                dx_map_entry t = *p;
                *p = *q;
                *q = t;
            }
        }
    }
    bool more;
    // The passes repeat until one makes no exchange, so the order is complete whatever the comb
    // passes left behind.
    do {
        more = false;
        q = top;
        while (q-- > map) {
            if (q[1].hash >= q[0].hash)
                continue;
            dx_map_entry t = q[1];
            q[1] = q[0];
            q[0] = t;
            more = true;
        }
    } while (more);
}

// Inserts an index entry directly behind the frame's current one. The place is right because the
// new block takes the upper part of the range which the current entry covered. The caller needs
// write access to the frame's block and must have made room; a full block stops the kernel here,
// as going on would write past the entries.
void dx_insert_block(dx_frame *frame, u32 hash, u32 block)
{
    dx_entry *entries = frame->entries;
    dx_entry *old = frame->at, *new_entry = old + 1;
    unsigned count = dx_get_count(entries);
    if (count >= dx_get_limit(entries)) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
               "count < dx_get_limit(entries)");
        BUG();
    }
    if (old >= entries + count) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
               "old < entries + count");
        BUG();
    }
    // Entries behind the place move up by one. With 5 entries and at on entry 2, entries 3 and 4
    // move to 4 and 5; when at is the last entry nothing moves.
    memmove(new_entry + 1, new_entry, size_t(reinterpret_cast<char *>(entries + count) - reinterpret_cast<char *>(new_entry)));
    dx_set_hash(new_entry, hash);
    dx_set_block(new_entry, block);
    dx_set_count(entries, count + 1);
}

// Moves the mapped entries to the start of to, each at its least length; the last one.
ext4_dir_entry_2 *dx_move_dirents(inode *dir, char *from, char *to, dx_map_entry *map, int count, unsigned blocksize)
{
    // count must be at least 1 for the returned pointer to be a record. do_split guarantees it by
    // moving at least one entry.
    unsigned rec_len = 0;
    while (count--) {
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(from + (map->offs << 2));
        rec_len = ext4_dir_rec_len(de->name_len, dir);
        memcpy(to, de, rec_len);
        reinterpret_cast<ext4_dir_entry_2 *>(to)->rec_len = ext4_rec_len_to_disk(rec_len, blocksize);
        // The old place keeps only its record length.
        de->inode = cpu_to_le32(0);
        // Clears from the name length, at byte 6, to the record's end. With inode and name length
        // 0 the place counts as unused, so dx_pack_dirents drops it, while the kept record length
        // still leads to the next record.
        memset(&de->name_len, 0, ext4_rec_len_from_disk(de->rec_len, blocksize) - 6);
        map++;
        to += rec_len;
    }
    // to has gone one record too far, so it is stepped back by the last length. The caller
    // stretches this record to the end of the block.
    return reinterpret_cast<ext4_dir_entry_2 *>(to - rec_len);
}

// Packs the live entries of a block to its start at their least lengths; the last one.
ext4_dir_entry_2 *dx_pack_dirents(inode *dir, char *base, unsigned blocksize)
{
    // Moves the survivors of a split towards the start in their present order. The last one keeps
    // its least length until do_split stretches it over the free space.
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(base);
    ext4_dir_entry_2 *to = de, *prev = de;
    while (reinterpret_cast<char *>(de) < base + blocksize) {
        // The next record is found before the move, since the move may overwrite the header of the
        // current one.
        ext4_dir_entry_2 *next = ext4_next_entry(de, blocksize);
        if (de->inode && de->name_len) {
            unsigned rec_len = ext4_dir_rec_len(de->name_len, dir);
            // Source and target may overlap when the gap is shorter than the record, hence
            // memmove. An entry already in place only has its length cut.
            if (de > to)
                memmove(to, de, rec_len);
            to->rec_len = ext4_rec_len_to_disk(rec_len, blocksize);
            prev = to;
            to = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(to) + rec_len);
        }
        de = next;
    }
    return prev;
}

// Splits a full leaf by hash into it and a new block; the entry after which the name goes, in
// the block left in *bh.
ext4_dir_entry_2 *do_split(ext4_handle *handle, inode *dir, buffer_head **bh, dx_frame *frame,
                           dx_hash_request *hinfo)
{
    // Takes over the reference in *bh. On success *bh is the block for the name, with a reference
    // the caller drops, and the other one was released. On failure both are released and *bh is
    // null. The frame's block must have room for one more entry.
    unsigned blocksize = unsigned(dir->i_sb->s_blocksize);
    unsigned csum_size = dir_csum_size(dir->i_sb);
    u32 newblock;
    int err;
    buffer_head *bh2 = ext4_append(handle, dir, &newblock);
    if (IS_ERR(bh2)) {
        brelse(*bh);
        *bh = nullptr;
        return ERR_CAST<ext4_dir_entry_2>(bh2);
    }
    // The old leaf and the index block need write access before they are changed; the new block
    // got it in ext4_append. All three change in the same handle.
    err = ext4_journal_get_write_access(handle, dir->i_sb, *bh, EXT4_JTR_NONE);
    if (!err)
        err = ext4_journal_get_write_access(handle, dir->i_sb, frame->bh, EXT4_JTR_NONE);
    if (err)
        goto journal_error;
    {
        char *data1 = (*bh)->b_data, *data2 = bh2->b_data;
        // The map is built at the end of the new block's own buffer, so no memory has to be
        // allocated. Its 8 bytes per entry fit, as a record takes at least 12.
        auto *map = reinterpret_cast<dx_map_entry *>(data2 + blocksize);
        int count = dx_make_map(dir, *bh, hinfo, map);
        if (count < 0) {
            err = count;
            goto journal_error;
        }
        map -= count;
        dx_sort_map(map, unsigned(count));
        // The upper entries by hash that fill about half a block move.
        unsigned size = 0;
        int move = 0, i;
        for (i = count - 1; i >= 0; i--) {
            // Adds entries from the highest hash down, and one still counts when its middle lies
            // within the half. With records of 16 bytes in a 4096-byte block, 128 move: at 2048
            // bytes the next one would give 2056, which is more than 2048.
            if (size + map[i].size / 2 > blocksize / 2)
                break;
            size += map[i].size;
            move++;
        }
        // When the loop ran through all entries, the live ones together fill no more than about
        // half a block and count - move would be 0. The split is then made by number, so 5 entries
        // become 2 and 3.
        int split = i >= 0 ? count - move : count / 2;
        // A split of 0 would leave the old leaf empty and would read the map before its start
        // below. It arises when the leaf has fewer than two live entries, which for a leaf without
        // room points to damage.
        if (WARN_ON_ONCE(split == 0)) {
            ext4_error_inode(dir, __func__, __LINE__, (*bh)->b_blocknr,
                             "bad indexed directory? hash=%08x:%08x count=%d move=%u", hinfo->hash,
                             hinfo->minor_hash, count, unsigned(move));
            err = -EFSCORRUPTED;
            goto out;
        }
        // Both hashes are read before the entries move, because the map shares the new block's
        // buffer and the moved entries may overwrite its lower part. With 340 entries of 12 bytes
        // the map starts at byte 1376, while the moved half reaches beyond 2000.
        u32 hash2 = map[split].hash;
        u32 continued = hash2 == map[split - 1].hash;
        // Order matters: the move marks the old places as unused, and the packing then closes
        // those gaps.
        ext4_dir_entry_2 *de = dx_move_dirents(dir, data1, data2, map + split, count - split, blocksize);
        ext4_dir_entry_2 *de2 = dx_pack_dirents(dir, data1, blocksize);
        // Each block's last record is stretched to the block's end, less the tail, so that the
        // records cover the block without a gap and the free space can be found behind the last
        // name.
        de->rec_len = ext4_rec_len_to_disk(unsigned(data2 + (blocksize - csum_size) - reinterpret_cast<char *>(de)),
                                           blocksize);
        de2->rec_len = ext4_rec_len_to_disk(unsigned(data1 + (blocksize - csum_size) - reinterpret_cast<char *>(de2)),
                                            blocksize);
        if (csum_size) {
            ext4_initialize_dirent_tail(*bh, blocksize);
            ext4_initialize_dirent_tail(bh2, blocksize);
        }
        // The name goes where its hash now belongs: a hash equal to the split's goes up.
        ext4_dir_entry_2 *ret = de2;
        // The two buffers change roles, so that *bh is the block the name goes into and bh2 the
        // other. The name's block is not marked dirty here: add_dirent_to_buf does that after the
        // insertion.
        if (hinfo->hash >= hash2) {
            buffer_head *t = *bh;
            *bh = bh2;
            bh2 = t;
            ret = de;
        }
        // Adding 1 sets the lowest bit when names of the split's hash remain in the lower block. A
        // search for 0x4000 then picks the lower block, as 0x4001 is above it, and
        // ext4_htree_next_block carries it on to the upper one.
        dx_insert_block(frame, hash2 + continued, newblock);
        err = ext4_handle_dirty_dirblock(handle, dir, bh2);
        if (err)
            goto journal_error;
        err = ext4_handle_dirty_dx_node(handle, dir, frame->bh);
        if (err)
            goto journal_error;
        brelse(bh2);
        return ret;
    }
journal_error:
    // Journal and mapping errors are reported for the volume here. The damaged-leaf case jumps
    // past this, having made its own report.
    ext4_std_error(dir->i_sb, err);
out:
    brelse(*bh);
    brelse(bh2);
    *bh = nullptr;
    return ERR_PTR<ext4_dir_entry_2>(err);
}

// The root candidate of a one-block directory: "." and ".." where an index root needs them.
bool ext4_check_dx_root(inode *dir, dx_root *root)
{
    // Checked before block 0 is rewritten as a root, because the root form overlays these two
    // records: a "." of another shape would make the later fields land in the wrong place.
    const char *msg;
    unsigned blocksize = unsigned(dir->i_sb->s_blocksize);
    auto *fde = &root->dot;
    if (fde->name_len != 1) {
        msg = "invalid name_len for '.'";
        goto fail;
    }
    if (strncmp(root->dot_name, ".", fde->name_len)) {
        msg = "invalid name for '.'";
        goto fail;
    }
    if (ext4_rec_len_from_disk(fde->rec_len, blocksize) >= blocksize) {
        msg = "invalid rec_len for '.'";
        goto fail;
    }
    fde = &root->dotdot;
    if (fde->name_len != 2) {
        msg = "invalid name_len for '..'";
        goto fail;
    }
    if (strncmp(root->dotdot_name, "..", fde->name_len)) {
        msg = "invalid name for '..'";
        goto fail;
    }
    // 12 bytes of "." plus the length of ".." must leave room in the block. If ".." reached the
    // end there would be no entries to move to a leaf.
    if (12 + ext4_rec_len_from_disk(fde->rec_len, blocksize) >= blocksize) {
        msg = "invalid rec_len for '..'";
        goto fail;
    }
    return true;
fail:
    ext4_error_inode(dir, __func__, __LINE__, 0, "Corrupt dir, %s, running e2fsck is recommended", msg);
    return false;
}

// Turns a full one-block directory into an index root over one leaf, then splits that leaf and
// places the name.
int make_indexed_dir(ext4_handle *handle, ext4_lookup_name *fname, inode *dir, inode *inode, buffer_head *bh)
{
    // Called when block 0 is the directory's single block and is full. It takes over the reference
    // to bh: each path releases it, directly or through dx_release, so __ext4_add_entry forgets
    // its pointer.
    unsigned blocksize = unsigned(dir->i_sb->s_blocksize);
    unsigned csum_size = dir_csum_size(dir->i_sb);
    dx_frame frames[EXT4_HTREE_LEVEL] = {}, *frame;
    buffer_head *bh2;
    u32 block;
    int retval;

    retval = ext4_journal_get_write_access(handle, dir->i_sb, bh, EXT4_JTR_NONE);
    if (retval) {
        ext4_std_error(dir->i_sb, retval);
        brelse(bh);
        return retval;
    }
    auto *root = reinterpret_cast<dx_root *>(bh->b_data);
    if (!ext4_check_dx_root(dir, root)) {
        brelse(bh);
        return -EFSCORRUPTED;
    }
    // Everything after ".." moves to a new block.
    auto *fde = &root->dotdot;
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(fde) +
                                                    ext4_rec_len_from_disk(fde->rec_len, blocksize));
    // From the record behind ".." up to the tail. The old tail is not copied, as the new block
    // gets its own below.
    unsigned len = unsigned((bh->b_data + (blocksize - csum_size)) - reinterpret_cast<char *>(de));
    bh2 = ext4_append(handle, dir, &block);
    if (IS_ERR(bh2)) {
        brelse(bh);
        return int(PTR_ERR(bh2));
    }
    EXT4_I(dir)->i_flags |= EXT4_INDEX_FL;
    char *data2 = bh2->b_data;
    // The bytes are cleared at the old place after the copy, so the root does not carry remains of
    // names between its entries and its end.
    memcpy(data2, de, len);
    memset(de, 0, len);
    de = reinterpret_cast<ext4_dir_entry_2 *>(data2);
    char *top = data2 + len;
    // Walks to the last record, checking the ones before it. Only the last one has to be changed.
    for (;;) {
        ext4_dir_entry_2 *de2 = ext4_next_entry(de, blocksize);
        if (reinterpret_cast<char *>(de2) >= top)
            break;
        if (ext4_check_dir_entry(dir, nullptr, de, bh2, data2, int(len),
                                 unsigned(reinterpret_cast<char *>(de) - data2))) {
            brelse(bh2);
            brelse(bh);
            return -EFSCORRUPTED;
        }
        de = de2;
    }
    // The records moved down by the size of "." and "..", 24 bytes when both are at their least
    // length, so the last one is stretched over the space gained at the end.
    de->rec_len = ext4_rec_len_to_disk(unsigned(data2 + (blocksize - csum_size) - reinterpret_cast<char *>(de)),
                                       blocksize);
    if (csum_size)
        ext4_initialize_dirent_tail(bh2, blocksize);

    // Block 0 becomes the root.
    fde->rec_len = ext4_rec_len_to_disk(blocksize - 12, blocksize);
    memset(&root->info, 0, sizeof(root->info));
    root->info.info_length = sizeof(root->info);
    if (ext4_hash_in_dirent(dir))
        root->info.hash_version = DX_HASH_SIPHASH;
    else
        root->info.hash_version = u8(EXT4_SB(dir->i_sb)->s_def_hash_version);
    dx_entry *entries = root->entries;
    // The directory had one block, so the block just appended is number 1. The first entry covers
    // all hashes and needs none of its own.
    dx_set_block(entries, 1);
    dx_set_count(entries, 1);
    dx_set_limit(entries, dx_root_limit(dir, sizeof(root->info)));

    // The frame is what dx_probe would have returned for this new tree. The others are zeroed, so
    // dx_release handles the array as usual.
    frame = frames;
    frame->entries = entries;
    frame->at = entries;
    frame->bh = bh;

    // The name was searched without an index before, so its hash is computed now, with the version
    // just written into the root. do_split compares it with the entries' hashes.
    fname->hinfo.hash_version = root->info.hash_version;
    if (fname->hinfo.hash_version <= DX_HASH_TEA)
        fname->hinfo.hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
    fname->hinfo.seed = EXT4_SB(dir->i_sb)->s_hash_seed;
    if (!ext4_hash_in_dirent(dir)) {
        retval = ext4fs_dirhash(dir, reinterpret_cast<const char *>(fname->name), int(fname->len), &fname->hinfo);
        if (retval < 0)
            goto out_frames;
    }
    // Root and leaf are summed and marked dirty as they stand before the split, each in its own
    // checksum form. The split changes and marks them again.
    retval = ext4_handle_dirty_dx_node(handle, dir, frame->bh);
    if (retval)
        goto out_frames;
    retval = ext4_handle_dirty_dirblock(handle, dir, bh2);
    if (retval)
        goto out_frames;
    // do_split replaces bh2 with the block for the name, or with null when it fails, so the one
    // brelse at the end suits both cases.
    de = do_split(handle, dir, &bh2, frame, &fname->hinfo);
    if (IS_ERR(de)) {
        retval = int(PTR_ERR(de));
        goto out_frames;
    }
    retval = add_dirent_to_buf(handle, fname, dir, inode, de, bh2);
out_frames:
    // What was changed so far reaches the disk consistently with the inode.
    if (retval)
        ext4_mark_inode_dirty(handle, dir);
    dx_release(frames);
    brelse(bh2);
    return retval;
}

// Adds the name through the index, splitting its leaf, an index node, or adding a level.
int ext4_dx_add_entry(ext4_handle *handle, ext4_lookup_name *fname, inode *dir, inode *inode)
{
    // Returns 0, an error, or ERR_BAD_DX_DIR from the probe, which __ext4_add_entry answers by
    // giving up the index. One round changes at most one index block or level and then probes
    // again, until the lowest index block has room for the leaf's split.
    dx_frame frames[EXT4_HTREE_LEVEL], *frame;
    super_block *sb = dir->i_sb;
    unsigned blocksize = unsigned(sb->s_blocksize);
    buffer_head *bh;
    ext4_dir_entry_2 *de;
    int err;
    bool restart;

again:
    restart = false;
    frame = dx_probe(fname, dir, nullptr, frames);
    if (IS_ERR(frame))
        return int(PTR_ERR(frame));
    {
        dx_entry *entries = frame->entries;
        dx_entry *at = frame->at;
        bh = ext4_read_dirblock(dir, dx_get_block(at), DIRENT_HTREE);
        if (IS_ERR(bh)) {
            err = int(PTR_ERR(bh));
            bh = nullptr;
            goto cleanup;
        }
        err = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
        if (err)
            goto journal_error;
        // Tried first in the leaf as it is. Results other than -ENOSPC are final, among them
        // success and -EEXIST.
        err = add_dirent_to_buf(handle, fname, dir, inode, nullptr, bh);
        if (err != -ENOSPC)
            goto cleanup;
        err = 0;
        // The leaf is full: split it when its index block has room, else grow the index.
        if (dx_get_count(entries) == dx_get_limit(entries)) {
            unsigned levels = unsigned(frame - frames) + 1;
            dx_frame *f = frame;
            // Climbs to the highest full block whose parent has room, or to the root. If the
            // lowest node and its parent are both full and the root is not, f ends on that parent,
            // which is split first; restart then brings the probe back for the lowest node.
            while (f > frames) {
                if (dx_get_count((f - 1)->entries) < dx_get_limit((f - 1)->entries))
                    break;
                f--;
                restart = true;
            }
            // The root is full and the tree has its greatest depth, so neither a split nor a new
            // level is possible. The name cannot be added, although single leaves may still have
            // room.
            if (f == frames && levels == ext4_dir_htree_level(sb)) {
                ext4_warning(sb, "Directory (ino: %llu) index full, reach max htree level :%d",
                             (unsigned long long)dir->i_ino, int(levels));
                if (ext4_dir_htree_level(sb) < EXT4_HTREE_LEVEL)
                    ext4_warning(sb, "Large directory feature is not enabled on this filesystem");
                err = -ENOSPC;
                goto cleanup;
            }
            // f is the full block to split, or the root to push down.
            dx_entry *fentries = f->entries;
            unsigned icount = dx_get_count(fentries);
            u32 newblock;
            buffer_head *bh2 = ext4_append(handle, dir, &newblock);
            if (IS_ERR(bh2)) {
                err = int(PTR_ERR(bh2));
                goto cleanup;
            }
            auto *node2 = reinterpret_cast<dx_node *>(bh2->b_data);
            dx_entry *entries2 = node2->entries;
            // A node starts with an empty record over the whole block: inode 0 and the block size
            // as length. Plain readers see an unused block, and get_dx_countlimit recognises the
            // node by it.
            memset(&node2->fake, 0, sizeof(node2->fake));
            node2->fake.rec_len = ext4_rec_len_to_disk(blocksize, blocksize);
            err = ext4_journal_get_write_access(handle, sb, f->bh, EXT4_JTR_NONE);
            if (err) {
                brelse(bh2);
                goto journal_error;
            }
            if (f > frames) {
                // Split an index node into two, half the entries each.
                unsigned icount1 = icount / 2, icount2 = icount - icount1;
                // The first hash of the upper half becomes the parent's key for the new node. In
                // the new node itself that entry is number 0, whose hash field is overwritten by
                // count and limit.
                u32 hash2 = dx_get_hash(fentries + icount1);
                dx_frame *parent = f - 1;
                err = ext4_journal_get_write_access(handle, sb, parent->bh, EXT4_JTR_NONE);
                if (err) {
                    brelse(bh2);
                    goto journal_error;
                }
                memcpy(entries2, fentries + icount1, icount2 * sizeof(dx_entry));
                // Counts and limit are set after the copy, since the copied first entry would
                // overwrite them. 511 entries become 255 in the old node and 256 in the new one.
                dx_set_count(fentries, icount1);
                dx_set_count(entries2, icount2);
                dx_set_limit(entries2, dx_node_limit(dir));
                // The chosen entry moved with the upper half.
                if (unsigned(f->at - fentries) >= icount1) {
                    // With 255 entries kept, entry 300 becomes entry 45 of the new node. The
                    // buffers are exchanged as well, so the frame holds the node it points into
                    // and bh2 the other one; both are marked dirty below.
                    f->at = entries2 + (f->at - fentries) - icount1;
                    f->entries = entries2;
                    buffer_head *t = f->bh;
                    f->bh = bh2;
                    bh2 = t;
                }
                // The parent has room, as the climb stopped below a block that was not full.
                dx_insert_block(parent, hash2, newblock);
                err = ext4_handle_dirty_dx_node(handle, dir, bh2);
                if (!err)
                    err = ext4_handle_dirty_dx_node(handle, dir, parent->bh);
                if (!err)
                    err = ext4_handle_dirty_dx_node(handle, dir, f->bh);
                brelse(bh2);
                if (err)
                    goto journal_error;
                // When the split was higher up, the lowest node is still full and the frames below
                // no longer match the tree, so the path is searched again. Otherwise the code goes
                // on to split the leaf with the frame just adjusted.
                if (restart || f != frame)
                    goto cleanup;
                entries = f->entries;
            } else {
                // Push the root's entries into a new node under it.
                memcpy(entries2, fentries, icount * sizeof(dx_entry));
                dx_set_limit(entries2, dx_node_limit(dir));
                // The root keeps its one entry 0, which covers all hashes and now names the new
                // node. The tree is one level deeper and the root has room again.
                dx_set_count(fentries, 1);
                dx_set_block(fentries, newblock);
                reinterpret_cast<dx_root *>(frames[0].bh->b_data)->info.indirect_levels += 1;
                err = ext4_handle_dirty_dx_node(handle, dir, f->bh);
                if (!err)
                    err = ext4_handle_dirty_dx_node(handle, dir, bh2);
                brelse(bh2);
                restart = true;
                // err may be 0 here: the label reports only a real error and then falls through to
                // the cleanup, where restart leads to a new probe.
                goto journal_error;
            }
        }
        // bh is replaced by the half for the name, or set to null on failure, so the release in
        // the cleanup stays right.
        de = do_split(handle, dir, &bh, frame, &fname->hinfo);
        if (IS_ERR(de)) {
            err = int(PTR_ERR(de));
            goto cleanup;
        }
        err = add_dirent_to_buf(handle, fname, dir, inode, de, bh);
        goto cleanup;
    }
journal_error:
    if (err)
        ext4_std_error(sb, err);
cleanup:
    brelse(bh);
    dx_release(frames);
    // The tree changed shape: find the name's place again.
    if (restart && err == 0)
        goto again;
    return err;
}

} // namespace

// Adds a name for inode and leaves the link count to the caller. It tries the inline area, then
// the index, then the blocks in order, and appends a block last. The caller must have a running
// handle with enough credits and should have made sure that the name is absent.
int __ext4_add_entry(ext4_handle *handle, inode *dir, ext4_lookup_name *fname, inode *inode)
{
    super_block *sb = dir->i_sb;
    unsigned blocksize = unsigned(sb->s_blocksize);
    unsigned csum_size = dir_csum_size(sb);
    buffer_head *bh = nullptr;
    ext4_dir_entry_2 *de;
    bool dx_fallback = false;
    int retval;
    u32 block, blocks;

    if (ext4_has_inline_data(dir)) {
        // A negative result is an error and 1 means the name was added. Other values mean the
        // entry did not go into the inode, and the code goes on with directory blocks.
        retval = ext4_try_add_inline_entry(handle, fname, dir, inode);
        if (retval < 0)
            return retval;
        if (retval == 1)
            return 0;
    }
    if (is_dx(dir)) {
        retval = ext4_dx_add_entry(handle, fname, dir, inode);
        if (!retval || retval != ERR_BAD_DX_DIR)
            goto out;
        // With checksums a malformed index is an error. Without them the flag is dropped, and the
        // directory is used as a plain one from now on.
        if (ext4_has_metadata_csum(sb)) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "Directory has corrupted htree index.");
            retval = -EFSCORRUPTED;
            goto out;
        }
        EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
        // Keeps the loop from building a new index at once out of block 0, which may still have
        // the form of a broken root.
        dx_fallback = true;
        retval = ext4_mark_inode_dirty(handle, dir);
        if (unlikely(retval))
            goto out;
    }
    blocks = u32(u64(dir->i_size) >> sb->s_blocksize_bits);
    for (block = 0; block < blocks; block++) {
        bh = ext4_read_dirblock(dir, block, DIRENT);
        if (!bh) {
            // A hole in the directory becomes a fresh block.
            bh = ext4_bread(handle, dir, block, EXT4_GET_BLOCKS_CREATE);
            if (IS_ERR(bh)) {
                retval = int(PTR_ERR(bh));
                bh = nullptr;
                goto out;
            }
            if (!bh) {
                retval = -EIO;
                goto out;
            }
            retval = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
            if (retval)
                goto out;
            // A block filling a hole has no content yet and takes the same path as an appended
            // one.
            goto add_to_new_block;
        }
        if (IS_ERR(bh)) {
            retval = int(PTR_ERR(bh));
            bh = nullptr;
            goto out;
        }
        retval = add_dirent_to_buf(handle, fname, dir, inode, nullptr, bh);
        if (retval != -ENOSPC)
            goto out;
        // An index is made when the single block is full, so small directories stay plain. A plain
        // directory that already has more blocks is not converted.
        if (blocks == 1 && !dx_fallback && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) {
            retval = make_indexed_dir(handle, fname, dir, inode, bh);
            bh = nullptr; // consumed
            goto out;
        }
        brelse(bh);
    }
    bh = ext4_append(handle, dir, &block);
    if (IS_ERR(bh)) {
        retval = int(PTR_ERR(bh));
        bh = nullptr;
        goto out;
    }
add_to_new_block:
    // The new leaf starts as one unused record up to the tail, so the insertion takes it whole.
    // Passing de skips the search for room.
    de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
    memset(bh->b_data, 0, blocksize);
    de->inode = cpu_to_le32(0);
    de->rec_len = ext4_rec_len_to_disk(blocksize - csum_size, blocksize);
    if (csum_size)
        ext4_initialize_dirent_tail(bh, blocksize);
    retval = add_dirent_to_buf(handle, fname, dir, inode, de, bh);
out:
    brelse(bh);
    if (retval == 0)
        set_bit(EXT4_STATE_NEWENTRY, &EXT4_I(inode)->i_state_flags);
    return retval;
}

static int ext4_add_entry(ext4_handle *handle, dentry *dentry, inode *inode)
{
    struct inode *dir = d_inode(dentry->d_parent);
    // The length is tested before the name is prepared, because the entry stores it in one byte.
    if (dentry->d_name.len > EXT4_NAME_LEN)
        return -ENAMETOOLONG;
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(&dentry->d_name, &fname);
    return __ext4_add_entry(handle, dir, &fname, inode);
}

int ext4_generic_delete_entry(inode *dir, ext4_dir_entry_2 *de_del, buffer_head *bh, void *entry_buf, int buf_size,
                              int csum_size)
{
    // Removes the record at the given address, not by name, and gives -ENOENT when the walk does
    // not meet that address. The buffer may be a block or an inline area, hence the separate size
    // and tail arguments. The caller journals the block.
    unsigned blocksize = unsigned(dir->i_sb->s_blocksize);
    ext4_dir_entry_2 *pde = nullptr;
    auto *de = static_cast<ext4_dir_entry_2 *>(entry_buf);
    int i = 0;
    while (i < buf_size - csum_size) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, static_cast<char *>(entry_buf), buf_size, unsigned(i)))
            return -EFSCORRUPTED;
        if (de == de_del) {
            if (pde) {
                // The record before it takes over the space: lengths 16 and 24 become one of 40.
                // The removed bytes are zeroed, so an old pointer to them reads inode 0 and not a
                // live entry.
                pde->rec_len = ext4_rec_len_to_disk(ext4_rec_len_from_disk(pde->rec_len, blocksize) +
                                                        ext4_rec_len_from_disk(de->rec_len, blocksize),
                                                    blocksize);
                memset(de, 0, ext4_rec_len_from_disk(de->rec_len, blocksize));
            } else {
                // The first record of a block stays, empty, over the same bytes.
                de->inode = cpu_to_le32(0);
                // Everything from the name length, at byte 6, is cleared; the record length before
                // it has to stay, as it leads to the next record.
                memset(&de->name_len, 0, ext4_rec_len_from_disk(de->rec_len, blocksize) - 6);
            }
            inode_maybe_inc_iversion(dir, false);
            return 0;
        }
        i += int(ext4_rec_len_from_disk(de->rec_len, blocksize));
        pde = de;
        de = ext4_next_entry(de, blocksize);
    }
    return -ENOENT;
}

int ext4_delete_entry(ext4_handle *handle, inode *dir, ext4_dir_entry_2 *de_del, buffer_head *bh)
{
    int err;
    // When the helper clears has_inline the entry is not in the inode and is removed from its
    // block below.
    if (ext4_has_inline_data(dir)) {
        int has_inline = 1;
        err = ext4_delete_inline_entry(handle, dir, de_del, bh, &has_inline);
        if (has_inline)
            return err;
    }
    unsigned csum_size = dir_csum_size(dir->i_sb);
    err = ext4_journal_get_write_access(handle, dir->i_sb, bh, EXT4_JTR_NONE);
    if (unlikely(err))
        goto out;
    err = ext4_generic_delete_entry(dir, de_del, bh, bh->b_data, int(dir->i_sb->s_blocksize), int(csum_size));
    if (err)
        goto out;
    err = ext4_handle_dirty_dirblock(handle, dir, bh);
    if (unlikely(err))
        goto out;
    return 0;
out:
    // -ENOENT only says that the entry is not at the remembered address, which ext4_rename_delete
    // answers with a new search, so it is not reported as a volume error.
    if (err != -ENOENT)
        ext4_std_error(dir->i_sb, err);
    return err;
}

// Deletes by name with a fresh search, for callers whose remembered entry may have moved.
static int ext4_find_delete_entry(ext4_handle *handle, inode *dir, const hashed_name *d_name)
{
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(d_name, &fname);
    ext4_dir_entry_2 *de;
    buffer_head *bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    if (!bh)
        return -ENOENT;
    int retval = ext4_delete_entry(handle, dir, de, bh);
    brelse(bh);
    return retval;
}

// Writes the first block of a directory: "." and "..", followed by former inline entries when
// inline_buf is given. The buffer must be new, with write access taken, as after ext4_append.
int ext4_init_dirblock(ext4_handle *handle, inode *inode, buffer_head *bh, unsigned parent_ino,
                       const void *inline_buf, unsigned inline_size)
{
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    unsigned csum_size = dir_csum_size(inode->i_sb);
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
    u8 dir_type = ext4_type_by_mode(inode->i_sb, S_IFDIR);
    de->inode = cpu_to_le32(u32(inode->i_ino));
    de->name_len = 1;
    // "." gets its least length of 12 bytes at once, since the next record's address is computed
    // from it. The copies of 2 and 3 bytes below include the terminating zero, which still lies
    // inside the records.
    de->rec_len = ext4_rec_len_to_disk(ext4_dir_rec_len(de->name_len, nullptr), blocksize);
    memcpy(de->name, ".", 2);
    de->file_type = dir_type;
    de = ext4_next_entry(de, blocksize);
    de->inode = cpu_to_le32(parent_ino);
    de->name_len = 2;
    // ".." takes the rest of the block before the tail. In 4096 bytes with a 12-byte tail that is
    // 4096 - 24 = 4072.
    de->rec_len = ext4_rec_len_to_disk(blocksize - (csum_size + ext4_dir_rec_len(1, nullptr)), blocksize);
    memcpy(de->name, "..", 3);
    de->file_type = dir_type;
    if (inline_buf) {
        // The entries of the inline contents follow "..", the last one reaching the block's end.
        unsigned start = ext4_dir_rec_len(1, nullptr) + ext4_dir_rec_len(2, nullptr);
        // ".." is cut to 12 bytes and the old entries follow at byte 24. Their record lengths are
        // relative, so they stay right at the new place, except the last one.
        de->rec_len = ext4_rec_len_to_disk(ext4_dir_rec_len(2, nullptr), blocksize);
        memcpy(bh->b_data + start, inline_buf, inline_size);
        unsigned limit = blocksize - csum_size, off = start;
        ext4_dir_entry_2 *last = de;
        while (off < start + inline_size) {
            last = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + off);
            unsigned rec_len = ext4_rec_len_from_disk(last->rec_len, blocksize);
            // A length of 0 would keep the loop in place for ever.
            if (!rec_len)
                break;
            off += rec_len;
        }
        last->rec_len = ext4_rec_len_to_disk(limit - unsigned(reinterpret_cast<char *>(last) - bh->b_data), blocksize);
    }
    if (csum_size)
        ext4_initialize_dirent_tail(bh, blocksize);
    // The block was filled here and not read, so it is marked up to date and verified; the next
    // reader need not check a checksum that is set just below.
    set_buffer_uptodate(bh);
    set_buffer_verified(bh);
    return ext4_handle_dirty_dirblock(handle, inode, bh);
}

// ---- Link counts --------------------------------------------------------------------------------

namespace {

// The link count at which links and subdirectories are refused, unless a directory has the
// overflow form with count 1.
constexpr unsigned EXT4_LINK_MAX = 65000;

// Credits of one directory change: D with extents, less without.
int dir_credits(super_block *sb) { return ext4_has_feature_extents(sb) ? 24 : 12; }

bool is_dx_dir_for_nlink(inode *inode)
{
    return ext4_has_compat(inode->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && is_dx(inode);
}

// After the increment a count of 2 can only come from 1, the mark for too many, so it is set back
// to 1. A count going from 65000 to 65001 becomes 1 as well. Other inodes are counted plainly.
void ext4_inc_count(inode *inode)
{
    inc_nlink(inode);
    // An indexed directory past the limit counts as 1: too many to count.
    if (is_dx_dir_for_nlink(inode) && (inode_nlink(inode) > EXT4_LINK_MAX || inode_nlink(inode) == 2))
        set_nlink(inode, 1);
}

// A directory keeps at least 2, and a count of 1 stays 1, because the real number is not known any
// more. Other inodes are always counted down.
void ext4_dec_count(inode *inode)
{
    if (!S_ISDIR(inode->i_mode) || inode_nlink(inode) > 2)
        drop_nlink(inode);
}

// An indexed directory on a volume with the dir_nlink feature has no limit, since ext4_inc_count
// can switch it to count 1. A volume without the feature stops at the maximum.
bool ext4_dir_link_max(inode *dir)
{
    return inode_nlink(dir) >= EXT4_LINK_MAX &&
           !(ext4_has_ro_compat(dir->i_sb, EXT4_FEATURE_RO_COMPAT_DIR_NLINK) && is_dx(dir));
}

// An empty directory has 2 links, from its parent's entry and its own "."; 1 is accepted for a
// directory whose count once overflowed.
bool ext4_empty_linked(inode *inode) { return inode_nlink(inode) == 1 || inode_nlink(inode) == 2; }

// Links a new inode that is not a directory under the dentry's name.
int ext4_add_nondir(ext4_handle *handle, dentry *dentry, inode **inodep)
{
    // On success the reference passes to the dentry and *inodep becomes null, so the caller's iput
    // is skipped. On failure *inodep stays set and the caller must drop it.
    inode *inode = *inodep;
    int err = ext4_add_entry(handle, dentry, inode);
    if (!err) {
        err = ext4_mark_inode_dirty(handle, inode);
        if (ext4_inode_dirsync(d_inode(dentry->d_parent)))
            ext4_handle_sync(handle);
        d_instantiate_new(dentry, inode);
        ext4_fc_track_create(handle, dentry);
        *inodep = nullptr;
        return err;
    }
    // The new inode has no name. Its link is taken back and it goes on the orphan list, so that
    // its space is freed even after a crash, and it is unlocked since nothing else will do that.
    drop_nlink(inode);
    ext4_mark_inode_dirty(handle, inode);
    ext4_orphan_add(handle, inode);
    unlock_new_inode(inode);
    return err;
}

} // namespace

const inode_ops ext4_special_inode_operations = {
    .get_acl = ext4_get_acl,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
    .set_acl = ext4_set_acl,
};

// ---- Creating names -----------------------------------------------------------------------------

// A regular file (special false) or a device, FIFO or socket node (special true) under dir,
// retried while the allocator says freed blocks may still come back.
static int ext4_create_nondir(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, u32 rdev, bool special)
{
    // All attempts share these credits. ext4_new_inode_start_handle starts the handle itself, so
    // it is fetched afterwards with ext4_journal_current_handle and has to be stopped here, also
    // when no inode was made.
    int credits = dir_credits(dir->i_sb) + 12 + 3;
    int retries = 0, err;
retry:
    {
        inode *inode = ext4_new_inode_start_handle(idmap, dir, mode, &dentry->d_name, 0, nullptr, EXT4_HT_DIR,
                                                   credits);
        ext4_handle *handle = ext4_journal_current_handle();
        err = int(PTR_ERR(inode));
        if (!IS_ERR(inode)) {
            if (special) {
                init_special_inode(inode, inode->i_mode, rdev);
                inode->i_op = &ext4_special_inode_operations;
            } else {
                inode->i_op = &ext4_file_inode_operations;
                inode->i_fop = &ext4_file_operations;
                ext4_set_aops(inode);
            }
            // err held the converted pointer until now and is meaningful from here on. The helper
            // clears inode when the dentry took it over.
            err = ext4_add_nondir(handle, dentry, &inode);
        }
        if (handle)
            ext4_journal_stop(handle);
        // The handle is stopped before the last reference is dropped, so the removal of a failed
        // inode does not run inside this transaction.
        if (!IS_ERR_OR_NULL(inode))
            iput(inode);
    }
    // The retry starts with a new inode and a new handle; the counter is kept by
    // ext4_should_retry_alloc across the rounds.
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
}

static int ext4_create(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, bool)
{
    return ext4_create_nondir(idmap, dir, dentry, mode, 0, false);
}

static int ext4_mknod(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, u32 rdev)
{
    return ext4_create_nondir(idmap, dir, dentry, mode, rdev, true);
}

static int ext4_tmpfile(mnt_idmap *idmap, inode *dir, struct file *file, umode_t mode)
{
    int retries = 0, err;
retry:
    {
        // No name is passed, since the file has none; the directory only serves for placement and
        // inherited settings.
        inode *inode = ext4_new_inode_start_handle(idmap, dir, mode, nullptr, 0, nullptr, EXT4_HT_DIR, 10);
        ext4_handle *handle = ext4_journal_current_handle();
        if (IS_ERR(inode)) {
            err = int(PTR_ERR(inode));
            if (handle)
                ext4_journal_stop(handle);
        } else {
            inode->i_op = &ext4_file_inode_operations;
            inode->i_fop = &ext4_file_operations;
            ext4_set_aops(inode);
            d_tmpfile(file, inode);
            // The nameless file is an orphan until it is linked or its last reference goes.
            err = ext4_orphan_add(handle, inode);
            if (err) {
                if (handle)
                    ext4_journal_stop(handle);
                unlock_new_inode(inode);
                // The inode is already attached to the file through d_tmpfile, so it is not
                // released here.
                return err;
            }
            err = ext4_mark_inode_dirty(handle, inode);
            unlock_new_inode(inode);
            if (handle)
                ext4_journal_stop(handle);
            // Opening is finished after the handle was stopped. An error from marking the inode
            // falls through to the retry test.
            if (!err)
                return finish_open(file, file->f_path.dentry, nullptr);
        }
    }
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
}

static int ext4_init_new_dir(ext4_handle *handle, inode *dir, inode *inode)
{
    u32 block = 0;
    // A small directory may live inside its inode. Only -ENOSPC, no room there, leads on to a real
    // block; success and other errors end here.
    if (test_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags)) {
        int err = ext4_try_create_inline_dir(handle, dir, inode);
        if (err != -ENOSPC)
            return err;
    }
    // Two links: the name in the parent and ".". The sizes are zeroed because ext4_append places
    // the block at the current size, which must give block 0.
    set_nlink(inode, 2);
    inode->i_size = 0;
    EXT4_I(inode)->i_disksize = 0;
    buffer_head *dir_block = ext4_append(handle, inode, &block);
    if (IS_ERR(dir_block))
        return int(PTR_ERR(dir_block));
    int err = ext4_init_dirblock(handle, inode, dir_block, unsigned(dir->i_ino));
    brelse(dir_block);
    return err;
}

static dentry *ext4_mkdir(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode)
{
    // The new directory's ".." adds a link to dir, so the limit is tested before anything is
    // created.
    if (ext4_dir_link_max(dir))
        return ERR_PTR<struct dentry>(-EMLINK);
    int credits = dir_credits(dir->i_sb) + 12 + 3;
    int retries = 0, err, err2;
retry:
    {
        inode *inode = ext4_new_inode_start_handle(idmap, dir, umode_t(S_IFDIR | mode), &dentry->d_name, 0, nullptr,
                                                   EXT4_HT_DIR, credits);
        ext4_handle *handle = ext4_journal_current_handle();
        err = int(PTR_ERR(inode));
        if (IS_ERR(inode))
            goto out_stop;
        inode->i_op = &ext4_dir_inode_operations;
        inode->i_fop = &ext4_dir_operations;
        // The directory gets its content before its name, so the parent never shows a directory
        // without "." and "..".
        err = ext4_init_new_dir(handle, dir, inode);
        if (err)
            goto out_clear_inode;
        err = ext4_mark_inode_dirty(handle, inode);
        if (!err)
            err = ext4_add_entry(handle, dentry, inode);
        if (err) {
        out_clear_inode:
            // No link remains and the inode goes on the orphan list, then the handle is stopped
            // and the reference dropped. This path stops the handle itself and therefore jumps
            // past out_stop.
            clear_nlink(inode);
            ext4_orphan_add(handle, inode);
            unlock_new_inode(inode);
            err2 = ext4_mark_inode_dirty(handle, inode);
            if (unlikely(err2))
                err = err2;
            ext4_journal_stop(handle);
            iput(inode);
            goto out_retry;
        }
        // The parent is counted up only after the name was added, so earlier failures have nothing
        // to undo there.
        ext4_inc_count(dir);
        ext4_update_dx_flag(dir);
        err = ext4_mark_inode_dirty(handle, dir);
        if (err)
            goto out_clear_inode;
        d_instantiate_new(dentry, inode);
        ext4_fc_mark_ineligible(dir->i_sb, EXT4_FC_REASON_MKDIR, handle);
        if (ext4_inode_dirsync(dir))
            ext4_handle_sync(handle);
    // Reached by success and by a failed inode creation. In both cases the handle, if there is
    // one, is the only thing left to release.
    out_stop:
        if (handle)
            ext4_journal_stop(handle);
    }
out_retry:
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return ERR_PTR<struct dentry>(err);
}

// The count is raised before the name is added and dropped again on failure, so a retry starts
// from the old value.
static int __ext4_link(inode *dir, inode *inode, dentry *dentry)
{
    ext4_handle *handle;
    int err, retries = 0;
retry:
    handle = ext4_journal_start(dir, EXT4_HT_DIR, dir_credits(dir->i_sb) + 12 + 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    if (ext4_inode_dirsync(dir))
        ext4_handle_sync(handle);
    inode_set_ctime_current(inode);
    ext4_inc_count(inode);
    err = ext4_add_entry(handle, dentry, inode);
    if (!err) {
        err = ext4_mark_inode_dirty(handle, inode);
        __ext4_fc_track_link(handle, inode, dentry);
        // A temporary file linked for the first time leaves the orphan list.
        if (inode_nlink(inode) == 1)
            ext4_orphan_del(handle, inode);
    } else {
        drop_nlink(inode);
    }
    ext4_journal_stop(handle);
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
}

static int ext4_link(dentry *old_dentry, inode *dir, dentry *dentry)
{
    inode *inode = d_inode(old_dentry);
    // The limit of other inodes than directories is fixed; there is no overflow form for them.
    if (inode_nlink(inode) >= EXT4_LINK_MAX)
        return -EMLINK;
    if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL)
        return -EOPNOTSUPP;
    // With inherited projects a link into a directory of another project would let one inode count
    // for two of them. -EXDEV makes tools copy the file instead.
    if ((EXT4_I(dir)->i_flags & EXT4_PROJINHERIT_FL) && EXT4_I(inode)->i_projid != EXT4_I(dir)->i_projid)
        return -EXDEV;
    int err = __ext4_link(dir, inode, dentry);
    if (!err) {
        // The dentry takes a reference of its own, in addition to the one held through the old
        // name.
        ihold(inode);
        d_instantiate(dentry, inode);
    }
    return err;
}

// Fast-commit replay: adds a logged name for inode unless the directory holds it already
// (-EEXIST), counting the link like a link operation.
int ext4_fc_replay_add_name(inode *dir, const hashed_name *name, inode *inode)
{
    // The existing name is looked for first, so replaying the same log again leaves the link count
    // alone.
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(name, &fname);
    ext4_dir_entry_2 *de;
    buffer_head *bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    if (bh) {
        brelse(bh);
        return -EEXIST;
    }
    ext4_handle *handle = ext4_journal_start(dir, EXT4_HT_DIR, dir_credits(dir->i_sb) + 12 + 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    // The name is prepared again, as the search may have filled in its hash part.
    ext4_fname_prepare_lookup(name, &fname);
    int err = __ext4_add_entry(handle, dir, &fname, inode);
    if (!err) {
        ext4_inc_count(inode);
        err = ext4_mark_inode_dirty(handle, inode);
    }
    ext4_journal_stop(handle);
    return err;
}

// Fast-commit replay: gives a created directory its "." and ".." entries.
int ext4_fc_replay_init_dir(inode *dir, inode *inode)
{
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_DIR, dir_credits(dir->i_sb) + 3);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    int err = ext4_init_new_dir(handle, dir, inode);
    if (!err)
        err = ext4_mark_inode_dirty(handle, inode);
    ext4_journal_stop(handle);
    return err;
}

// ---- Removing names -----------------------------------------------------------------------------

int __ext4_unlink(inode *dir, const hashed_name *d_name, inode *inode, dentry *dentry)
{
    // Shared by unlink and the fast-commit replay. The entry is removed first, then the link; when
    // dentry is null the change is not tracked for fast commit.
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(d_name, &fname);
    ext4_dir_entry_2 *de;
    buffer_head *bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    if (!bh)
        return -ENOENT;
    bool skip_remove_dentry = false;
    int retval;
    if (le32_to_cpu(de->inode) != inode->i_ino) {
        // During replay the name may already belong to another inode. The entry is then left
        // alone, but the link of the given inode is still dropped. In normal use such a name
        // counts as missing.
        if (EXT4_SB(inode->i_sb)->s_mount_state & EXT4_FC_REPLAY) {
            skip_remove_dentry = true;
        } else {
            brelse(bh);
            return -ENOENT;
        }
    }
    ext4_handle *handle = ext4_journal_start(dir, EXT4_HT_DIR, dir_credits(dir->i_sb));
    if (IS_ERR(handle)) {
        brelse(bh);
        return int(PTR_ERR(handle));
    }
    if (ext4_inode_dirsync(dir))
        ext4_handle_sync(handle);
    if (!skip_remove_dentry) {
        retval = ext4_delete_entry(handle, dir, de, bh);
        if (retval)
            goto out_handle;
        inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
        ext4_update_dx_flag(dir);
        retval = ext4_mark_inode_dirty(handle, dir);
        if (retval)
            goto out_handle;
    } else {
        retval = 0;
    }
    // A count of 0 is not decremented, since it would wrap around. The removal goes on after the
    // warning.
    if (inode_nlink(inode) == 0)
        ext4_warning_inode(inode, "Deleting file '%.*s' with no links", int(d_name->len),
                           reinterpret_cast<const char *>(d_name->name));
    else
        drop_nlink(inode);
    // The inode lives on while open: the orphan entry lets a crash finish its deletion.
    if (!inode_nlink(inode))
        ext4_orphan_add(handle, inode);
    inode_set_ctime_current(inode);
    retval = ext4_mark_inode_dirty(handle, inode);
    if (!retval && dentry)
        ext4_fc_track_unlink(handle, dentry);
out_handle:
    ext4_journal_stop(handle);
    brelse(bh);
    return retval;
}

static int ext4_unlink(inode *dir, dentry *dentry)
{
    // After a fatal volume error or a shutdown nothing may be changed, so this test comes before
    // the search.
    int retval = ext4_emergency_state(dir->i_sb);
    if (retval)
        return retval;
    return __ext4_unlink(dir, &dentry->d_name, d_inode(dentry), dentry);
}

static int ext4_rmdir(inode *dir, dentry *dentry)
{
    int retval = ext4_emergency_state(dir->i_sb);
    if (retval)
        return retval;
    inode *inode = d_inode(dentry);
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(&dentry->d_name, &fname);
    ext4_dir_entry_2 *de;
    buffer_head *bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    if (!bh)
        return -ENOENT;
    ext4_handle *handle = nullptr;
    // The tests run before the handle is started, so a refused removal costs no transaction.
    // handle stays null until then, which end_rmdir relies on.
    retval = -EFSCORRUPTED;
    if (le32_to_cpu(de->inode) != inode->i_ino)
        goto end_rmdir;
    // A directory that cannot be read also counts as not empty and is kept.
    retval = -ENOTEMPTY;
    if (!ext4_empty_dir(inode))
        goto end_rmdir;
    handle = ext4_journal_start(dir, EXT4_HT_DIR, dir_credits(dir->i_sb));
    if (IS_ERR(handle)) {
        retval = int(PTR_ERR(handle));
        handle = nullptr;
        goto end_rmdir;
    }
    if (ext4_inode_dirsync(dir))
        ext4_handle_sync(handle);
    // The name goes first. If that fails the directory keeps its links and stays usable.
    retval = ext4_delete_entry(handle, dir, de, bh);
    if (retval)
        goto end_rmdir;
    // A wrong count is only reported: the directory was proven empty, so the count is cleared
    // whatever it was.
    if (!ext4_empty_linked(inode))
        ext4_warning_inode(inode, "empty directory '%.*s' has too many links (%u)", int(dentry->d_name.len),
                           reinterpret_cast<const char *>(dentry->d_name.name), inode_nlink(inode));
    inode_maybe_inc_iversion(inode, false);
    clear_nlink(inode);
    // The on-disk size stays: the zero link count is what marks the directory as gone.
    inode->i_size = 0;
    ext4_orphan_add(handle, inode);
    inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
    inode_set_ctime_current(inode);
    retval = ext4_mark_inode_dirty(handle, inode);
    if (retval)
        goto end_rmdir;
    // The parent loses the link that the ".." of the removed directory gave it.
    ext4_dec_count(dir);
    ext4_update_dx_flag(dir);
    retval = ext4_mark_inode_dirty(handle, dir);
    if (!retval)
        ext4_fc_track_unlink(handle, dentry);
end_rmdir:
    brelse(bh);
    if (handle)
        ext4_journal_stop(handle);
    return retval;
}

// ---- Symbolic links -----------------------------------------------------------------------------

static int ext4_symlink(mnt_idmap *idmap, inode *dir, dentry *dentry, const char *symname)
{
    super_block *sb = dir->i_sb;
    int err = ext4_emergency_state(sb);
    if (err)
        return err;
    if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL)
        return -EOPNOTSUPP;
    // The terminating zero is stored too, so with 4096-byte blocks the longest target has 4095
    // characters.
    size_t disk_link_len = strlen(symname) + 1;
    if (disk_link_len > sb->s_blocksize)
        return -ENAMETOOLONG;
    int credits = dir_credits(sb) + 12 + 3;
    int retries = 0;
retry:
    {
        inode *inode = ext4_new_inode_start_handle(idmap, dir, umode_t(S_IFLNK | 0777), &dentry->d_name, 0,
                                                   nullptr, EXT4_HT_DIR, credits);
        ext4_handle *handle = ext4_journal_current_handle();
        if (IS_ERR(inode)) {
            if (handle)
                ext4_journal_stop(handle);
            err = int(PTR_ERR(inode));
            goto out_retry;
        }
        // The target is written before the name is added, so the name never leads to an empty
        // link.
        err = ext4_init_symlink(handle, inode, symname, disk_link_len);
        if (err) {
            clear_nlink(inode);
            ext4_orphan_add(handle, inode);
            ext4_mark_inode_dirty(handle, inode);
            unlock_new_inode(inode);
            if (handle)
                ext4_journal_stop(handle);
            // On this path the name helper has not run, so the inode is taken off the link count,
            // put on the orphan list and released here.
            iput(inode);
            goto out_retry;
        }
        err = ext4_add_nondir(handle, dentry, &inode);
        if (handle)
            ext4_journal_stop(handle);
        if (inode)
            iput(inode);
    }
out_retry:
    if (err == -ENOSPC && ext4_should_retry_alloc(sb, &retries))
        goto retry;
    return err;
}

// ---- Rename, whiteout and exchange --------------------------------------------------------------

namespace {

// One of the two names taking part in a rename or exchange. The find functions fill bh and de,
// ext4_rename_dir_prepare the dir_bh group. The buffers are released by the rename functions at
// their end, so null must mark the unused ones.
struct ext4_rename_side {
    struct inode *dir;
    struct dentry *dentry;
    // The inode the name stood for at the start, null when a rename's target does not exist.
    struct inode *inode;
    bool is_dir;
    // The change in links that dir sees from an exchange: -1, 0 or 1.
    int dir_nlink_delta;
    buffer_head *bh;
    // Points into bh. It may go stale when another name is added to the same directory, since a
    // split or conversion moves entries.
    ext4_dir_entry_2 *de;
    // The block with the moved directory's "..". It stays null when the parent does not change,
    // and ext4_rename_dir_finish then has nothing to do.
    buffer_head *dir_bh;
    ext4_dir_entry_2 *parent_de;
    int inlined;     // the name's entry lies inside the directory's inode
    int dir_inlined; // the moved directory's parent field lies inside its inode
};

constexpr unsigned RENAME_NOREPLACE_FLAG = RNF_NOREPLACE, RENAME_EXCHANGE_FLAG = RNF_EXCHANGE,
                   RENAME_WHITEOUT_FLAG = RNF_WHITEOUT;
// A whiteout: a character device 0 with no permission bits.
constexpr u32 WHITEOUT_DEV = 0;
constexpr umode_t WHITEOUT_MODE = 0;

// Block 0 of a directory with its ".." entry, checked.
buffer_head *ext4_get_first_dir_block(ext4_handle *, inode *inode, int *retval, ext4_dir_entry_2 **parent_de)
{
    // Returns the buffer with parent_de pointing into it, or null with the error in retval. "."
    // must name the directory itself, and ".." must follow it directly.
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    buffer_head *bh = ext4_read_dirblock(inode, 0, EITHER);
    if (IS_ERR(bh)) {
        *retval = int(PTR_ERR(bh));
        return nullptr;
    }
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
    if (ext4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, int(bh->b_size), 0) ||
        le32_to_cpu(de->inode) != inode->i_ino || de->name_len != 1 || de->name[0] != '.') {
        ext4_error_inode(inode, __func__, __LINE__, 0, "directory missing '.'");
        brelse(bh);
        *retval = -EFSCORRUPTED;
        return nullptr;
    }
    unsigned offset = ext4_rec_len_from_disk(de->rec_len, blocksize);
    de = ext4_next_entry(de, blocksize);
    if (ext4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, int(bh->b_size), offset) || !de->inode ||
        de->name_len != 2 || de->name[0] != '.' || de->name[1] != '.') {
        ext4_error_inode(inode, __func__, __LINE__, 0, "directory missing '..'");
        brelse(bh);
        *retval = -EFSCORRUPTED;
        return nullptr;
    }
    *parent_de = de;
    return bh;
}

// Marks the side as a directory and, when the parent changes, gets ".." ready for writing. This
// comes before the names change, so a damaged directory stops the rename while nothing has been
// written.
int ext4_rename_dir_prepare(ext4_handle *handle, ext4_rename_side *ent, bool is_cross)
{
    int retval;
    ent->is_dir = true;
    if (!is_cross)
        return 0;
    if (ext4_has_inline_data(ent->inode)) {
        ent->dir_bh = ext4_get_first_inline_block(ent->inode, &ent->parent_de, &retval);
        ent->dir_inlined = 1;
    } else {
        ent->dir_bh = ext4_get_first_dir_block(handle, ent->inode, &retval, &ent->parent_de);
    }
    if (!ent->dir_bh)
        return retval;
    // ".." must still name the parent it is moved out of; otherwise the tree is inconsistent and
    // the move would hide it.
    if (le32_to_cpu(ent->parent_de->inode) != ent->dir->i_ino)
        return -EFSCORRUPTED;
    return ext4_journal_get_write_access(handle, ent->dir->i_sb, ent->dir_bh, EXT4_JTR_NONE);
}

// Writes the new parent into ".." and sends the block out in the way it is stored: with the inode,
// as an index root with its own checksum, or as a leaf.
int ext4_rename_dir_finish(ext4_handle *handle, ext4_rename_side *ent, unsigned dir_ino)
{
    if (!ent->dir_bh)
        return 0;
    ent->parent_de->inode = cpu_to_le32(dir_ino);
    int retval;
    if (ent->dir_inlined)
        retval = ext4_mark_inode_dirty(handle, ent->inode);
    else if (is_dx(ent->inode))
        retval = ext4_handle_dirty_dx_node(handle, ent->inode, ent->dir_bh);
    else
        retval = ext4_handle_dirty_dirblock(handle, ent->inode, ent->dir_bh);
    if (retval) {
        ext4_std_error(ent->dir->i_sb, retval);
        return retval;
    }
    return 0;
}

// Replaces the inode number in an existing entry. The name and the record lengths stay, so no
// space is needed and this cannot fail for want of room.
int ext4_setent(ext4_handle *handle, ext4_rename_side *ent, unsigned ino, unsigned file_type)
{
    int retval = ext4_journal_get_write_access(handle, ent->dir->i_sb, ent->bh, EXT4_JTR_NONE);
    if (retval)
        return retval;
    ent->de->inode = cpu_to_le32(ino);
    if (ext4_has_incompat(ent->dir->i_sb, EXT4_FEATURE_INCOMPAT_FILETYPE))
        ent->de->file_type = u8(file_type);
    inode_maybe_inc_iversion(ent->dir, false);
    inode_set_mtime_to_ts(ent->dir, inode_set_ctime_current(ent->dir));
    retval = ext4_mark_inode_dirty(handle, ent->dir);
    // An entry inside the inode went out with the inode itself.
    int retval2 = ent->inlined ? 0 : ext4_handle_dirty_dirblock(handle, ent->dir, ent->bh);
    if (unlikely(retval2)) {
        ext4_std_error(ent->dir->i_sb, retval2);
        return retval2;
    }
    return retval;
}

// Points the side's name at ino again, finding the entry afresh: it may have moved.
void ext4_resetent(ext4_handle *handle, ext4_rename_side *ent, unsigned ino, unsigned file_type)
{
    // Works on a copy, so the caller's entry and buffer stay as they are and are released by the
    // caller. The fresh buffer is released here.
    ext4_rename_side old = *ent;
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(&ent->dentry->d_name, &fname);
    old.bh = __ext4_find_entry(ent->dir, &fname, &old.de, &old.inlined);
    int retval;
    if (IS_ERR(old.bh))
        retval = int(PTR_ERR(old.bh));
    else if (!old.bh)
        retval = -ENOENT;
    else
        retval = 0;
    if (retval) {
        // Without the entry the old name cannot be restored. There is no one to return the error
        // to, so it is recorded for the volume.
        ext4_std_error(old.dir->i_sb, retval);
        return;
    }
    ext4_setent(handle, &old, ino, file_type);
    brelse(old.bh);
}

int ext4_find_delete_entry_side(ext4_handle *handle, ext4_rename_side *ent)
{
    return ext4_find_delete_entry(handle, ent->dir, &ent->dentry->d_name);
}

void ext4_rename_delete(ext4_handle *handle, ext4_rename_side *ent, bool force_reread)
{
    int retval;
    // The remembered entry may have moved while the new name was added.
    if (le32_to_cpu(ent->de->inode) != ent->inode->i_ino || ent->de->name_len != ent->dentry->d_name.len ||
        strncmp(ent->de->name, reinterpret_cast<const char *>(ent->dentry->d_name.name), ent->de->name_len) ||
        force_reread) {
        retval = ext4_find_delete_entry_side(handle, ent);
    } else {
        retval = ext4_delete_entry(handle, ent->dir, ent->de, ent->bh);
        // The bytes may look right although the walk of the block no longer reaches that address.
        // A new search decides.
        if (retval == -ENOENT)
            retval = ext4_find_delete_entry_side(handle, ent);
    }
    // The new name exists already at this point, so a failure is only warned about and both names
    // remain.
    if (retval)
        ext4_warning_inode(ent->dir, "Deleting old file: nlink %d, error=%d", int(inode_nlink(ent->dir)), retval);
}

// Applies the change computed by ext4_cross_rename through the counting helpers, which keep the
// special count of 1 for large directories.
void ext4_update_dir_count(ext4_handle *handle, ext4_rename_side *ent)
{
    if (ent->dir_nlink_delta) {
        if (ent->dir_nlink_delta == -1)
            ext4_dec_count(ent->dir);
        else
            ext4_inc_count(ent->dir);
        ext4_mark_inode_dirty(handle, ent->dir);
    }
}

// Finds the side's name: 0 with the entry in ent->bh (null when absent), or an error.
int find_side(ext4_rename_side *ent)
{
    ext4_lookup_name fname;
    ext4_fname_prepare_lookup(&ent->dentry->d_name, &fname);
    ent->bh = __ext4_find_entry(ent->dir, &fname, &ent->de, &ent->inlined);
    if (IS_ERR(ent->bh)) {
        // The error is taken out before bh is set to null; the caller releases bh on each path and
        // must not meet an error pointer there.
        int err = int(PTR_ERR(ent->bh));
        ent->bh = nullptr;
        return err;
    }
    return 0;
}

// Finds the side's name, which must still name the side's inode: 0, -ENOENT or an error.
int find_side_of_inode(ext4_rename_side *ent)
{
    // The directory may have changed between the VFS lookup and now. An entry naming another inode
    // is treated as if the name were gone. bh may then still be set and is released by the caller.
    int err = find_side(ent);
    if (err)
        return err;
    if (!ent->bh || le32_to_cpu(ent->de->inode) != ent->inode->i_ino)
        return -ENOENT;
    return 0;
}

// The whiteout inode for the old name: a character device 0 in a handle of its own.
inode *ext4_whiteout_for_rename(mnt_idmap *idmap, ext4_rename_side *ent, int credits, ext4_handle **h)
{
    umode_t mode = S_IFCHR | WHITEOUT_MODE;
    int retries = 0;
// The handle belongs to the creation of the inode, and the rest of the rename runs in it. On
// success it is given back through h; on failure it has been stopped here.
retry:
    inode *wh = ext4_new_inode_start_handle(idmap, ent->dir, mode, &ent->dentry->d_name, 0, nullptr, EXT4_HT_DIR,
                                            credits);
    ext4_handle *handle = ext4_journal_current_handle();
    if (IS_ERR(wh)) {
        if (handle)
            ext4_journal_stop(handle);
        if (PTR_ERR(wh) == -ENOSPC && ext4_should_retry_alloc(ent->dir->i_sb, &retries))
            goto retry;
    } else {
        *h = handle;
        init_special_inode(wh, wh->i_mode, WHITEOUT_DEV);
        wh->i_op = &ext4_special_inode_operations;
    }
    return wh;
}

int ext4_rename(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                unsigned int flags)
{
    // The order is: check both names, write the new one, remove the old one, then adjust parents
    // and counts. The file thus has at least one name at each step. handle and whiteout stay null
    // until they exist, as the labels at the end test them.
    ext4_handle *handle = nullptr;
    ext4_rename_side old = {old_dir, old_dentry, d_inode(old_dentry), false, 0, nullptr, nullptr, nullptr, nullptr, 0, 0};
    ext4_rename_side new_ = {new_dir, new_dentry, d_inode(new_dentry), false, 0, nullptr, nullptr, nullptr, nullptr, 0, 0};
    int retval;
    inode *whiteout = nullptr;
    int credits;
    u8 old_file_type;
    bool force_reread;

    if (new_.inode && !inode_nlink(new_.inode)) {
        ext4_error_inode(new_.inode, __func__, __LINE__, 0, "target of rename is already freed");
        return -EFSCORRUPTED;
    }
    // Moving a file into a directory with an inherited project must not change its project
    // silently; -EXDEV makes the caller copy it.
    if ((EXT4_I(new_dir)->i_flags & EXT4_PROJINHERIT_FL) && EXT4_I(old.inode)->i_projid != EXT4_I(new_dir)->i_projid)
        return -EXDEV;

    // The old name must still point at the inode the VFS holds.
    retval = find_side_of_inode(&old);
    if (retval)
        goto release_bh;

    retval = find_side(&new_);
    if (retval)
        goto release_bh;
    // The directory has the name but the VFS knows no inode for it. The buffer is dropped, and the
    // name is treated as absent, so ext4_add_entry decides.
    if (new_.bh && !new_.inode) {
        brelse(new_.bh);
        new_.bh = nullptr;
    }
    // Delayed blocks of a file that replaces another are placed now.
    if (new_.inode && !test_opt(new_dir->i_sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC))
        filemap_flush(old.inode->i_mapping);

    credits = 2 * dir_credits(old_dir->i_sb) + 12 + 2;
    if (!(flags & RENAME_WHITEOUT_FLAG)) {
        handle = ext4_journal_start(old.dir, EXT4_HT_DIR, credits);
        if (IS_ERR(handle)) {
            retval = int(PTR_ERR(handle));
            handle = nullptr;
            goto release_bh;
        }
    } else {
        // Creating the whiteout needs additional credits for its inode, and it starts the handle
        // that the whole rename then uses.
        whiteout = ext4_whiteout_for_rename(idmap, &old, credits + 10, &handle);
        if (IS_ERR(whiteout)) {
            retval = int(PTR_ERR(whiteout));
            whiteout = nullptr;
            handle = nullptr;
            goto release_bh;
        }
    }

    // Saved before the old entry is changed: the whiteout overwrites the type in it, and
    // ext4_resetent needs the old value to restore the name.
    old_file_type = old.de->file_type;
    if (ext4_inode_dirsync(old.dir) || ext4_inode_dirsync(new_.dir))
        ext4_handle_sync(handle);
    if (S_ISDIR(old.inode->i_mode)) {
        if (new_.inode) {
            // retval is set before each test and overwritten when the test passes. A directory may
            // replace only an empty one. Without a target, the new parent gains a link and must be
            // under its limit; within one parent the number of links stays the same.
            retval = -ENOTEMPTY;
            if (!ext4_empty_dir(new_.inode))
                goto end_rename;
        } else {
            retval = -EMLINK;
            if (new_.dir != old.dir && ext4_dir_link_max(new_.dir))
                goto end_rename;
        }
        retval = ext4_rename_dir_prepare(handle, &old, new_.dir != old.dir);
        if (retval)
            goto end_rename;
    }
    // Adding the new name can push the directory's entries out of its inode. The state is noted
    // before the change and compared after it: a flag that is gone by then means the old entry
    // must be searched again.
    force_reread = new_.dir == old.dir && (EXT4_I(new_.dir)->i_flags & EXT4_INLINE_DATA_FL);

    if (whiteout) {
        // The old name now shows the whiteout; the moved inode gets its new name below.
        retval = ext4_setent(handle, &old, unsigned(whiteout->i_ino), 3);
        if (retval)
            goto end_rename;
        retval = ext4_mark_inode_dirty(handle, whiteout);
        if (unlikely(retval))
            goto end_rename;
    }
    // Without an existing target the name is added and may split blocks. With one, the entry is
    // only pointed at the moved inode and takes over its file type, so nothing moves.
    if (!new_.bh) {
        retval = ext4_add_entry(handle, new_.dentry, old.inode);
        if (retval)
            goto end_rename;
    } else {
        retval = ext4_setent(handle, &new_, unsigned(old.inode->i_ino), old_file_type);
        if (retval)
            goto end_rename;
    }
    if (force_reread)
        force_reread = !(EXT4_I(new_.dir)->i_flags & EXT4_INLINE_DATA_FL);

    // A change of the moved inode's name changes it as well.
    inode_set_ctime_current(old.inode);
    retval = ext4_mark_inode_dirty(handle, old.inode);
    if (unlikely(retval))
        goto end_rename;

    // With a whiteout the old name is kept and already shows it.
    if (!whiteout)
        ext4_rename_delete(handle, &old, force_reread);

    if (new_.inode) {
        // The replaced inode loses the name that now belongs to the moved one. For an empty
        // directory this call leaves the count at 2, and it is cleared below.
        ext4_dec_count(new_.inode);
        inode_set_ctime_current(new_.inode);
    }
    inode_set_mtime_to_ts(old.dir, inode_set_ctime_current(old.dir));
    ext4_update_dx_flag(old.dir);
    if (old.is_dir) {
        // A moved directory's ".." now names its new parent (nothing to write within one).
        retval = ext4_rename_dir_finish(handle, &old, unsigned(new_.dir->i_ino));
        if (retval)
            goto end_rename;
        // The old parent loses the link of the moved "..". The new parent gains one, unless the
        // moved directory took the place of another, whose link it replaces.
        ext4_dec_count(old.dir);
        if (new_.inode) {
            // The target was an empty directory: it loses its "." too.
            clear_nlink(new_.inode);
        } else {
            ext4_inc_count(new_.dir);
            ext4_update_dx_flag(new_.dir);
            retval = ext4_mark_inode_dirty(handle, new_.dir);
            if (unlikely(retval))
                goto end_rename;
        }
    }
    retval = ext4_mark_inode_dirty(handle, old.dir);
    if (unlikely(retval))
        goto end_rename;
    if (new_.inode) {
        retval = ext4_mark_inode_dirty(handle, new_.inode);
        if (unlikely(retval))
            goto end_rename;
        // A replaced inode that lost its last name may still be open.
        if (!inode_nlink(new_.inode))
            ext4_orphan_add(handle, new_.inode);
    }
    if (old.is_dir) {
        // A moved directory's entries are not logged by name: the commit is a full one.
        ext4_fc_mark_ineligible(old.inode->i_sb, EXT4_FC_REASON_RENAME_DIR, handle);
    } else {
        super_block *sb = old.inode->i_sb;
        if (new_.inode)
            ext4_fc_track_unlink(handle, new_.dentry);
        // The inode is passed explicitly, because new_dentry still leads to the replaced inode or
        // to none at this point.
        if (!ext4_fc_disabled(sb) && !(EXT4_SB(sb)->s_mount_flags & EXT4_MF_FC_INELIGIBLE)) {
            __ext4_fc_track_link(handle, old.inode, new_.dentry);
            __ext4_fc_track_unlink(handle, old.inode, old.dentry);
            if (whiteout)
                __ext4_fc_track_create(handle, whiteout, old.dentry);
        }
    }
    retval = 0;

end_rename:
    // After a failure the old name is pointed back at its inode, which matters if the whiteout had
    // taken it. The unused whiteout loses its link and goes on the orphan list while the handle is
    // still running; its reference is dropped after the handle was stopped.
    if (whiteout) {
        if (retval) {
            ext4_resetent(handle, &old, unsigned(old.inode->i_ino), old_file_type);
            drop_nlink(whiteout);
            ext4_mark_inode_dirty(handle, whiteout);
            ext4_orphan_add(handle, whiteout);
        }
        unlock_new_inode(whiteout);
        ext4_journal_stop(handle);
        iput(whiteout);
    } else if (handle) {
        ext4_journal_stop(handle);
    }
release_bh:
    // The new side was never prepared as a moved directory, so it has no dir_bh to release.
    brelse(old.dir_bh);
    brelse(old.bh);
    brelse(new_.bh);
    return retval;
}

int ext4_cross_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    // Exchanges what two existing names stand for. Only inode numbers and types in the entries
    // change, so neither directory grows or loses a record, and remembered entries stay in place.
    ext4_handle *handle = nullptr;
    ext4_rename_side old = {old_dir, old_dentry, d_inode(old_dentry), false, 0, nullptr, nullptr, nullptr, nullptr, 0, 0};
    ext4_rename_side new_ = {new_dir, new_dentry, d_inode(new_dentry), false, 0, nullptr, nullptr, nullptr, nullptr, 0, 0};
    u8 new_file_type;
    int retval;

    // Each inode enters the other's directory, so the project rule is checked in both directions.
    if (((EXT4_I(new_dir)->i_flags & EXT4_PROJINHERIT_FL) &&
         EXT4_I(old.inode)->i_projid != EXT4_I(new_dir)->i_projid) ||
        ((EXT4_I(old_dir)->i_flags & EXT4_PROJINHERIT_FL) &&
         EXT4_I(new_.inode)->i_projid != EXT4_I(old_dir)->i_projid))
        return -EXDEV;

    retval = find_side_of_inode(&old);
    if (!retval)
        retval = find_side_of_inode(&new_);
    if (retval)
        goto end_rename;

    handle = ext4_journal_start(old.dir, EXT4_HT_DIR, 2 * dir_credits(old_dir->i_sb) + 24 + 2);
    if (IS_ERR(handle)) {
        retval = int(PTR_ERR(handle));
        handle = nullptr;
        goto end_rename;
    }
    if (ext4_inode_dirsync(old.dir) || ext4_inode_dirsync(new_.dir))
        ext4_handle_sync(handle);
    // Both sides may be directories, and for each one that changes its parent ".." is made ready
    // before the first name is written.
    if (S_ISDIR(old.inode->i_mode)) {
        retval = ext4_rename_dir_prepare(handle, &old, new_.dir != old.dir);
        if (retval)
            goto end_rename;
    }
    if (S_ISDIR(new_.inode->i_mode)) {
        retval = ext4_rename_dir_prepare(handle, &new_, new_.dir != old.dir);
        if (retval)
            goto end_rename;
    }
    // A directory that changes parent moves one link from one parent to the other.
    if (old.dir != new_.dir && old.is_dir != new_.is_dir) {
        old.dir_nlink_delta = old.is_dir ? -1 : 1;
        new_.dir_nlink_delta = -old.dir_nlink_delta;
        retval = -EMLINK;
        if ((old.dir_nlink_delta > 0 && ext4_dir_link_max(old.dir)) ||
            (new_.dir_nlink_delta > 0 && ext4_dir_link_max(new_.dir)))
            goto end_rename;
    }
    // Saved first, because the call below overwrites the type in the new side's entry, and the old
    // side needs it afterwards.
    new_file_type = new_.de->file_type;
    retval = ext4_setent(handle, &new_, unsigned(old.inode->i_ino), old.de->file_type);
    if (retval)
        goto end_rename;
    retval = ext4_setent(handle, &old, unsigned(new_.inode->i_ino), new_file_type);
    if (retval)
        goto end_rename;
    inode_set_ctime_current(old.inode);
    inode_set_ctime_current(new_.inode);
    retval = ext4_mark_inode_dirty(handle, old.inode);
    if (retval)
        goto end_rename;
    retval = ext4_mark_inode_dirty(handle, new_.inode);
    if (retval)
        goto end_rename;
    // dir_bh is set only for a directory that changes its parent. Each ".." then gets the number
    // of the other side's directory.
    if (old.dir_bh) {
        retval = ext4_rename_dir_finish(handle, &old, unsigned(new_.dir->i_ino));
        if (retval)
            goto end_rename;
    }
    if (new_.dir_bh) {
        retval = ext4_rename_dir_finish(handle, &new_, unsigned(old.dir->i_ino));
        if (retval)
            goto end_rename;
    }
    ext4_update_dir_count(handle, &old);
    ext4_update_dir_count(handle, &new_);
    // An exchange is not logged by name, so the next commit is a full one.
    ext4_fc_mark_ineligible(new_.inode->i_sb, EXT4_FC_REASON_CROSS_RENAME, handle);
    retval = 0;
end_rename:
    brelse(old.dir_bh);
    brelse(new_.dir_bh);
    brelse(old.bh);
    brelse(new_.bh);
    if (handle)
        ext4_journal_stop(handle);
    return retval;
}

int ext4_rename2(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                 unsigned int flags)
{
    // A volume in an emergency state is not changed, whichever kind of rename was asked for.
    int err = ext4_emergency_state(old_dir->i_sb);
    if (err)
        return err;
    // Flags not known here are refused, so that a caller does not take a plain rename for the
    // behaviour it asked for.
    if (flags & ~(RENAME_NOREPLACE_FLAG | RENAME_EXCHANGE_FLAG | RENAME_WHITEOUT_FLAG))
        return -EINVAL;
    if ((EXT4_I(old_dir)->i_flags & EXT4_ENCRYPT_FL) || (EXT4_I(new_dir)->i_flags & EXT4_ENCRYPT_FL))
        return -EOPNOTSUPP;
    // An exchange needs both names to exist and creates nothing, so it has a path of its own and
    // does not need the idmap.
    if (flags & RENAME_EXCHANGE_FLAG)
        return ext4_cross_rename(old_dir, old_dentry, new_dir, new_dentry);
    return ext4_rename(idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
}

} // namespace

// Connects the functions above to the VFS for directories; ext4_mkdir installs it on each new one.
// Both kinds of rename enter through ext4_rename2, which tells them apart by the flags.
const inode_ops ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .get_acl = ext4_get_acl,
    .create = ext4_create,
    .link = ext4_link,
    .unlink = ext4_unlink,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .rmdir = ext4_rmdir,
    .mknod = ext4_mknod,
    .rename = ext4_rename2,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
    .tmpfile = ext4_tmpfile,
    .set_acl = ext4_set_acl,
    .fileattr_set = ext4_fileattr_set,
    .fileattr_get = ext4_fileattr_get,
};

} // namespace vorel
