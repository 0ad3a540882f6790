// Finding names in ext4 directories: the reader of directory blocks that tells index blocks
// from leaves and checks their checksums, the hashed index (the probe from the root to the
// leaf of a hash, the step to the next leaf, the collection of names in hash order for
// readdir), the search of a directory by its index or block by block, the lookup operation,
// the parent of a directory and the test whether a directory is empty.
#include "ext4.h"

#include <vorel/crc.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/exportfs.h>
#include <vorel/file.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr int NAMEI_RA_SIZE = 8;
// The hash that makes the step to the next leaf go on whatever the leaf's first hash.
constexpr u32 HASH_NB_ALWAYS = 1;

inline u32 dx_get_block(const dx_entry *entry) { return le32_to_cpu(entry->block) & 0x0FFFFFFF; }
inline u32 dx_get_hash(const dx_entry *entry) { return le32_to_cpu(entry->hash); }
inline unsigned dx_get_count(dx_entry *entries) { return le16_to_cpu(reinterpret_cast<dx_countlimit *>(entries)->count); }
inline unsigned dx_get_limit(dx_entry *entries) { return le16_to_cpu(reinterpret_cast<dx_countlimit *>(entries)->limit); }

void warn_no_space_for_csum(inode *inode)
{
    ext4_warning_inode(inode, "No space for directory leaf checksum. Please run e2fsck -D.");
}

// The count/limit header of an index block and its offset, or null for a block that is
// neither a root nor a node.
dx_countlimit *get_dx_countlimit(inode *inode, ext4_dir_entry_2 *dirent, int *offset)
{
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    unsigned count_offset;
    unsigned rlen = ext4_rec_len_from_disk(dirent->rec_len, blocksize);
    if (rlen == blocksize) {
        count_offset = 8;
    } else if (rlen == 12) {
        auto *dp = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(dirent) + 12);
        if (ext4_rec_len_from_disk(dp->rec_len, blocksize) != blocksize - 12)
            return nullptr;
        auto *root = reinterpret_cast<dx_root_info *>(reinterpret_cast<char *>(dp) + 12);
        if (root->reserved_zero || root->info_length != sizeof(dx_root_info))
            return nullptr;
        count_offset = 32;
    } else {
        return nullptr;
    }
    if (offset)
        *offset = int(count_offset);
    return reinterpret_cast<dx_countlimit *>(reinterpret_cast<char *>(dirent) + count_offset);
}

u32 ext4_dx_csum(inode *inode, ext4_dir_entry_2 *dirent, int count_offset, int count, dx_tail *t)
{
    u32 csum = crc32c(EXT4_I(inode)->i_csum_seed, reinterpret_cast<const u8 *>(dirent),
                      size_t(count_offset) + size_t(count) * sizeof(dx_entry));
    csum = crc32c(csum, reinterpret_cast<const u8 *>(&t->dt_reserved), 4);
    static constexpr u8 dummy_csum[4] = {};
    return crc32c(csum, dummy_csum, 4);
}

// An index block of an indexed directory: block 0, or a block that is one empty record.
bool is_dx_internal_node(inode *dir, u32 block, ext4_dir_entry_2 *de)
{
    super_block *sb = dir->i_sb;
    if (!is_dx(dir))
        return false;
    if (block == 0)
        return true;
    return le32_to_cpu(de->inode) == 0 && ext4_rec_len_from_disk(de->rec_len, unsigned(sb->s_blocksize)) == sb->s_blocksize;
}

bool ext4_match(const ext4_lookup_name *fname, const ext4_dir_entry_2 *de)
{
    if (!de->inode)
        return false;
    return de->name_len == fname->len && !memcmp(de->name, fname->name, fname->len);
}

bool ext4_valid_inum(super_block *sb, u32 ino)
{
    return ino == EXT4_ROOT_INO ||
           (ino >= u32(EXT4_SB(sb)->s_first_ino) && ino <= le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count));
}

void ext4_fname_prepare_lookup(const hashed_name *name, ext4_lookup_name *fname)
{
    memset(fname, 0, sizeof(*fname));
    fname->usr_fname = name;
    fname->name = name->name;
    fname->len = name->len;
}

} // namespace

bool is_dx(inode *dir)
{
    return ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && (EXT4_I(dir)->i_flags & EXT4_INDEX_FL);
}

bool ext4_dx_csum_verify(inode *inode, ext4_dir_entry_2 *dirent)
{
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
    if (count_offset + limit * sizeof(dx_entry) > inode->i_sb->s_blocksize - sizeof(dx_tail)) {
        warn_no_space_for_csum(inode);
        return false;
    }
    // A count above the limit would take the sum past the entries, and past the block.
    if (count > limit)
        return false;
    auto *t = reinterpret_cast<dx_tail *>(reinterpret_cast<dx_entry *>(c) + limit);
    return le32_to_cpu(t->dt_checksum) == ext4_dx_csum(inode, dirent, count_offset, int(count), t);
}

buffer_head *__ext4_read_dirblock(inode *inode, u32 block, dirblock_type type, const char *func, unsigned int line)
{
    super_block *sb = inode->i_sb;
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
    if (!bh && (type == INDEX || type == DIRENT_HTREE || block == 0)) {
        ext4_error_inode(inode, func, line, block, "Directory hole found for htree %s block %u",
                         type == INDEX ? "index" : "leaf", block);
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    if (!bh)
        return nullptr;
    auto *dirent = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data);
    bool is_dx_block = false;
    if (is_dx(inode)) {
        if (block == 0)
            is_dx_block = true;
        else if (ext4_rec_len_from_disk(dirent->rec_len, unsigned(sb->s_blocksize)) == sb->s_blocksize)
            is_dx_block = true;
    }
    if (!is_dx_block && type == INDEX) {
        ext4_error_inode(inode, func, line, block, "directory leaf block found instead of index block");
        brelse(bh);
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    if (!ext4_has_metadata_csum(sb) || buffer_verified(bh))
        return bh;

    if (is_dx_block && type == INDEX) {
        if (ext4_dx_csum_verify(inode, dirent)) {
            set_buffer_verified(bh);
        } else {
            ext4_error_inode_err(inode, func, line, block, EFSBADCRC, "Directory index failed checksum");
            brelse(bh);
            return ERR_PTR<buffer_head>(-EFSBADCRC);
        }
    }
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

unsigned dx_root_limit(inode *dir, unsigned infosize)
{
    unsigned entry_space = unsigned(dir->i_sb->s_blocksize) - ext4_dir_rec_len(1, nullptr) -
                           ext4_dir_rec_len(2, nullptr) - infosize;
    if (ext4_has_metadata_csum(dir->i_sb))
        entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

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
    super_block *sb = dir->i_sb;
    dx_frame *frame = frame_in;
    dx_frame *ret_err = ERR_PTR<dx_frame>(ERR_BAD_DX_DIR);
    u32 blocks[EXT4_HTREE_LEVEL];
    dx_root *root;
    dx_entry *entries;
    unsigned indirect, level, hash_version;
    u32 hash;

    memset(frame_in, 0, EXT4_HTREE_LEVEL * sizeof(frame_in[0]));
    frame->bh = ext4_read_dirblock(dir, 0, INDEX);
    if (IS_ERR(frame->bh)) {
        ret_err = ERR_CAST<dx_frame>(frame->bh);
        frame->bh = nullptr;
        return ret_err;
    }

    root = reinterpret_cast<dx_root *>(frame->bh->b_data);
    hash_version = root->info.hash_version;
    if (hash_version != DX_HASH_TEA && hash_version != DX_HASH_HALF_MD4 && hash_version != DX_HASH_LEGACY &&
        hash_version != DX_HASH_SIPHASH) {
        ext4_warning_inode(dir, "Unrecognised inode hash code %u", hash_version);
        goto fail;
    }
    if (ext4_hash_in_dirent(dir)) {
        if (hash_version != DX_HASH_SIPHASH) {
            ext4_warning_inode(dir, "Hash in dirent, but hash is not SIPHASH");
            goto fail;
        }
    } else if (hash_version == DX_HASH_SIPHASH) {
        ext4_warning_inode(dir, "Hash code is SIPHASH, but hash not in dirent");
        goto fail;
    }
    if (fname)
        hinfo = &fname->hinfo;
    hinfo->hash_version = int(hash_version);
    if (hinfo->hash_version <= DX_HASH_TEA)
        hinfo->hash_version += EXT4_SB(sb)->s_hash_unsigned;
    hinfo->seed = EXT4_SB(sb)->s_hash_seed;
    if (fname && fname->name && !ext4_hash_in_dirent(dir)) {
        int ret = ext4fs_dirhash(dir, reinterpret_cast<const char *>(fname->name), int(fname->len), hinfo);
        if (ret < 0) {
            ret_err = ERR_PTR<dx_frame>(ret);
            goto fail;
        }
    }
    hash = hinfo->hash;

    if (root->info.unused_flags & 1) {
        ext4_warning_inode(dir, "Unimplemented hash flags: %#06x", root->info.unused_flags);
        goto fail;
    }

    indirect = root->info.indirect_levels;
    if (indirect >= ext4_dir_htree_level(sb)) {
        ext4_warning(sb, "Directory (ino: %llu) htree depth %#06x exceedsupported value",
                     (unsigned long long)dir->i_ino, ext4_dir_htree_level(sb));
        if (ext4_dir_htree_level(sb) < EXT4_HTREE_LEVEL)
            ext4_warning(sb, "Enable large directory feature to access it");
        goto fail;
    }

    entries = reinterpret_cast<dx_entry *>(reinterpret_cast<char *>(&root->info) + root->info.info_length);
    if (dx_get_limit(entries) != dx_root_limit(dir, root->info.info_length)) {
        ext4_warning_inode(dir, "dx entry: limit %u != root limit %u", dx_get_limit(entries),
                           dx_root_limit(dir, root->info.info_length));
        goto fail;
    }

    level = 0;
    blocks[0] = 0;
    for (;;) {
        unsigned count = dx_get_count(entries);
        if (!count || count > dx_get_limit(entries)) {
            ext4_warning_inode(dir, "dx entry: count %u beyond limit %u", count, dx_get_limit(entries));
            goto fail;
        }

        // The last entry whose hash is at or below the target; entry 0 covers everything below
        // entry 1.
        dx_entry *p = entries + 1;
        dx_entry *q = entries + count - 1;
        while (p <= q) {
            dx_entry *m = p + (q - p) / 2;
            if (dx_get_hash(m) > hash)
                q = m - 1;
            else
                p = m + 1;
        }
        dx_entry *at = p - 1;
        frame->entries = entries;
        frame->at = at;

        u32 block = dx_get_block(at);
        for (unsigned i = 0; i <= level; i++) {
            if (blocks[i] == block) {
                ext4_warning_inode(dir, "dx entry: tree cycle block %u points back to block %u", blocks[level],
                                   block);
                goto fail;
            }
        }
        if (++level > indirect)
            return frame;
        blocks[level] = block;
        frame++;
        frame->bh = ext4_read_dirblock(dir, block, INDEX);
        if (IS_ERR(frame->bh)) {
            ret_err = ERR_CAST<dx_frame>(frame->bh);
            frame->bh = nullptr;
            goto fail;
        }
        entries = reinterpret_cast<dx_node *>(frame->bh->b_data)->entries;
        if (dx_get_limit(entries) != dx_node_limit(dir)) {
            ext4_warning_inode(dir, "dx entry: limit %u != node limit %u", dx_get_limit(entries), dx_node_limit(dir));
            goto fail;
        }
    }
fail:
    while (frame >= frame_in) {
        brelse(frame->bh);
        frame->bh = nullptr;
        frame--;
    }
    if (ret_err == ERR_PTR<dx_frame>(ERR_BAD_DX_DIR))
        ext4_warning_inode(dir, "Corrupt directory, running e2fsck is recommended");
    return ret_err;
}

void dx_release(dx_frame *frames)
{
    if (!frames[0].bh)
        return;
    unsigned levels = reinterpret_cast<dx_root *>(frames[0].bh->b_data)->info.indirect_levels;
    for (unsigned i = 0; i <= levels && i < EXT4_HTREE_LEVEL; i++) {
        if (!frames[i].bh)
            break;
        brelse(frames[i].bh);
        frames[i].bh = nullptr;
    }
}

int ext4_htree_next_block(inode *dir, u32 hash, dx_frame *frame, dx_frame *frames, u32 *start_hash)
{
    dx_frame *p = frame;
    int num_frames = 0;

    // Climb while the entry of a level was its last.
    for (;;) {
        if (++(p->at) < p->entries + dx_get_count(p->entries))
            break;
        if (p == frames)
            return 0;
        num_frames++;
        p--;
    }

    u32 bhash = dx_get_hash(p->at);
    if (start_hash)
        *start_hash = bhash;
    // A looked-up hash goes on only to a leaf that continues its run of names.
    if ((hash & 1) == 0 && (bhash & ~1u) != hash)
        return 0;

    while (num_frames--) {
        buffer_head *bh = ext4_read_dirblock(dir, dx_get_block(p->at), INDEX);
        if (IS_ERR(bh))
            return int(PTR_ERR(bh));
        p++;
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
    char *top = bh->b_data + blocksize - ext4_dir_rec_len(0, ext4_has_metadata_csum(sb) ? nullptr : dir);
    for (; reinterpret_cast<char *>(de) < top; de = ext4_next_entry(de, blocksize)) {
        unsigned off = unsigned(reinterpret_cast<char *>(de) - bh->b_data);
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, int(bh->b_size), block * blocksize + off))
            break;
        if (ext4_hash_in_dirent(dir)) {
            if (de->name_len && de->inode) {
                auto *h = reinterpret_cast<ext4_dir_entry_hash *>(
                    reinterpret_cast<char *>(de) + ((8 + de->name_len + EXT4_DIR_ROUND) & ~EXT4_DIR_ROUND));
                hinfo->hash = le32_to_cpu(h->hash);
                hinfo->minor_hash = le32_to_cpu(h->minor_hash);
            } else {
                hinfo->hash = 0;
                hinfo->minor_hash = 0;
            }
        } else {
            err = ext4fs_dirhash(dir, de->name, de->name_len, hinfo);
            if (err < 0) {
                count = err;
                goto errout;
            }
        }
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

    if (!(EXT4_I(dir)->i_flags & EXT4_INDEX_FL)) {
        // A directory of one block, hashed with the volume's default function.
        if (ext4_hash_in_dirent(dir))
            hinfo.hash_version = DX_HASH_SIPHASH;
        else
            hinfo.hash_version = EXT4_SB(sb)->s_def_hash_version;
        if (hinfo.hash_version <= DX_HASH_TEA)
            hinfo.hash_version += EXT4_SB(sb)->s_hash_unsigned;
        hinfo.seed = EXT4_SB(sb)->s_hash_seed;
        if (EXT4_I(dir)->i_flags & EXT4_INLINE_DATA_FL)
            return -EOPNOTSUPP;
        count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0u;
        return count;
    }
    hinfo.hash = start_hash;
    hinfo.minor_hash = 0;
    frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (IS_ERR(frame))
        return int(PTR_ERR(frame));

    // "." and ".." sort first: the root holds them outside the leaves.
    de = reinterpret_cast<ext4_dir_entry_2 *>(frames[0].bh->b_data);
    if (!start_hash && !start_minor_hash) {
        err = ext4_htree_store_dirent(dir_file, 0, 0, de, ".", 1);
        if (err != 0)
            goto errout;
        count++;
    }
    if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
        de = reinterpret_cast<ext4_dir_entry_2 *>(frames[0].bh->b_data + 12);
        err = ext4_htree_store_dirent(dir_file, 2, 0, de, "..", 2);
        if (err != 0)
            goto errout;
        count++;
    }

    for (;;) {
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
errout:
    dx_release(frames);
    return err;
}

// ---- Finding a name ---------------------------------------------------------------------------

int ext4_search_dir(buffer_head *bh, char *search_buf, int buf_size, inode *dir, ext4_lookup_name *fname,
                    unsigned int offset, ext4_dir_entry_2 **res_dir)
{
    auto *de = reinterpret_cast<ext4_dir_entry_2 *>(search_buf);
    char *dlimit = search_buf + buf_size;
    // An entry is read only when its header and one name byte lie inside the area.
    while (dlimit - reinterpret_cast<char *>(de) > 9) {
        if (reinterpret_cast<char *>(de) + 8 + de->name_len <= dlimit && ext4_match(fname, de)) {
            if (ext4_check_dir_entry(dir, nullptr, de, bh, search_buf, buf_size, offset))
                return -EFSCORRUPTED;
            *res_dir = de;
            return 1;
        }
        int de_len = int(ext4_rec_len_from_disk(de->rec_len, unsigned(dir->i_sb->s_blocksize)));
        if (de_len <= 0)
            return -EFSCORRUPTED;
        offset += unsigned(de_len);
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

    frame = dx_probe(fname, dir, nullptr, frames);
    if (IS_ERR(frame))
        return ERR_CAST<buffer_head>(frame);
    do {
        u32 block = dx_get_block(frame->at);
        bh = ext4_read_dirblock(dir, block, DIRENT_HTREE);
        if (IS_ERR(bh))
            goto errout;
        retval = ext4_search_dir(bh, bh->b_data, int(sb->s_blocksize), dir, fname, block << sb->s_blocksize_bits,
                                 res_dir);
        if (retval == 1)
            goto success;
        brelse(bh);
        if (retval < 0) {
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
    bh = nullptr;
errout:
success:
    dx_release(frames);
    return bh;
}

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
    if (fname->len > EXT4_NAME_LEN)
        return nullptr;
    // Entries kept inside the inode are a format this build does not read.
    if (EXT4_I(dir)->i_flags & EXT4_INLINE_DATA_FL)
        return ERR_PTR<buffer_head>(-EOPNOTSUPP);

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
    start = EXT4_I(dir)->i_dir_start_lookup;
    if (start >= nblocks)
        start = 0;
    block = start;
restart:
    do {
        // A batch of up to eight blocks read together, stopping at the start or the end.
        if (ra_ptr >= ra_max) {
            ra_ptr = 0;
            if (block < start)
                ra_max = int(start - block);
            else
                ra_max = int(nblocks - block);
            if (ra_max > NAMEI_RA_SIZE)
                ra_max = NAMEI_RA_SIZE;
            int retval = ext4_bread_batch(dir, block, ra_max, false, bh_use);
            if (retval) {
                ret = ERR_PTR<buffer_head>(retval);
                ra_max = 0;
                goto cleanup_and_exit;
            }
        }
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
    for (; ra_ptr < ra_max; ra_ptr++)
        brelse(bh_use[ra_ptr]);
    return ret;
}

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
        u32 ino = le32_to_cpu(de->inode);
        brelse(bh);
        super_block *sb = dir->i_sb;
        if (!ext4_valid_inum(sb, ino)) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "bad inode number: %u", ino);
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
        if (ino == dir->i_ino) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "'%.*s' linked to parent dir", int(dentry->d_name.len),
                             reinterpret_cast<const char *>(dentry->d_name.name));
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
        inode = ext4_iget(sb, ino, EXT4_IGET_NORMAL);
        if (inode == ERR_PTR<struct inode>(-ESTALE)) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "deleted inode referenced: %u", ino);
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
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
    return d_obtain_alias(ext4_iget(dir->i_sb, ino, EXT4_IGET_NORMAL));
}

// ---- Emptiness --------------------------------------------------------------------------------

bool ext4_empty_dir(inode *inode)
{
    super_block *sb = inode->i_sb;
    unsigned blocksize = unsigned(sb->s_blocksize);
    // Entries kept inside the inode are a format this build does not read: not known empty.
    if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL)
        return false;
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
    offset += ext4_rec_len_from_disk(de->rec_len, blocksize);
    while (s64(offset) < inode->i_size) {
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
        if (ext4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, int(bh->b_size), offset) || le32_to_cpu(de->inode)) {
            brelse(bh);
            return false;
        }
        offset += ext4_rec_len_from_disk(de->rec_len, blocksize);
    }
    brelse(bh);
    return true;
}

const inode_ops ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
};

} // namespace vorel
