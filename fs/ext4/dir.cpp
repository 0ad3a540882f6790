// Reading ext4 directories: the check of an entry before it is trusted, the leaf checksum,
// readdir in block order or, for hash-listable directories, in hash order through a sorted
// cache of names kept with the open file, and the seek that goes with the hash positions.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Listing starts in ext4_readdir, which sends hash-listable directories to ext4_dx_readdir and
// walks the others block by block; an index reported as bad drops back to the block walk. The hash
// path keeps names in a red-black tree built by ext4_htree_store_dirent and hands them out through
// call_filldir, with positions made from the hashes. Both paths share the ext4_dir_cursor in
// private_data, which open allocates and release frees; its cookie is the directory version that
// the cached state belongs to. The block path verifies a block's checksum and then checks an entry
// before passing its name on.
le16 ext4_rec_len_to_disk(unsigned len, unsigned blocksize)
{
    BUG_ON(len > blocksize);
    // The stored field has 16 bits, and the two low bits that a multiple of 4 leaves free carry
    // bits 16 and 17, so 2^18 is the largest block that can be described.
    BUG_ON(blocksize > (1u << 18));
    BUG_ON(len & 3);
    if (len < 65536)
        return cpu_to_le16(u16(len));
    // A record filling a whole block of 64K or more does not fit the plain form and gets a
    // reserved value: EXT4_MAX_REC_LEN for 64K blocks, 0 for larger ones.
    if (len == blocksize) {
        if (blocksize == 65536)
            return cpu_to_le16(EXT4_MAX_REC_LEN);
        return cpu_to_le16(0);
    }
    // Bits 16 and 17 move into the two low bits. In a 128K block, 65540 (0x10004) gives 4 from the
    // low part and 1 from the high part, so 5 is stored.
    return cpu_to_le16(u16((len & 65532) | ((len >> 16) & 3)));
}

// Says whether a listing goes in hash order, which is wider than having an index: a directory of
// exactly one block and an inline one qualify without the index flag. ext4_readdir and
// ext4_dir_llseek must agree on this answer, because it decides whether a position is a hash or a
// byte offset.
bool is_dx_dir(inode *inode)
{
    super_block *sb = inode->i_sb;
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX))
        return false;
    u32 flags = EXT4_I(inode)->i_flags;
    return (flags & EXT4_INDEX_FL) || inode->i_size == s64(sb->s_blocksize) || (flags & EXT4_INLINE_DATA_FL);
}

// The type for a reader: the file_type codes in order of the reported types.
static constexpr unsigned char ext4_filetype_table[EXT4_FT_MAX] = {0, 8, 4, 2, 6, 1, 12, 10};

// Without the filetype feature the byte on disk carries no type, so the reader gets 0, unknown, as
// it does for codes past the table. Code 2 gives 4, a directory, and code 7 gives 10, a symbolic
// link.
unsigned char get_dtype(super_block *sb, int filetype)
{
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FILETYPE) || filetype >= EXT4_FT_MAX)
        return 0;
    return ext4_filetype_table[filetype];
}

// room: the bytes of the area from the entry's start on.
static bool is_fake_dir_entry(const ext4_dir_entry_2 *de, unsigned room)
{
    // "." and "..": the second byte of "." is its terminating NUL.  The two name bytes are
    // looked at only where the area has them.
    if ((de->name_len == 1 || de->name_len == 2) && room >= 10 && de->name[0] == '.' &&
        (de->name[1] == '.' || de->name[1] == '\0'))
        return true;
    // A checksum tail poses as a directory entry and is known by its type code alone.
    return de->file_type == EXT4_FT_DIR_CSUM;
}

// The reason an entry is not sound, or null; rlen and fake as the report gives them.
static const char *dir_entry_fault(inode *dir, const ext4_dir_entry_2 *de, unsigned de_off, unsigned size,
                                   unsigned *rlen, bool *fake)
{
    // A record whose header would end past the area is not read at all.
    if (de_off + 8 > size)
        return "directory entry overrun";
    *rlen = ext4_rec_len_from_disk(de->rec_len, unsigned(dir->i_sb->s_blocksize));
    // The checks below run in a fixed order: the length is compared with the minimum first, then
    // its alignment, then the name, and only then is the end compared with the area.
    unsigned next_offset = de_off + *rlen;
    *fake = is_fake_dir_entry(de, size - de_off);
    bool has_csum = ext4_has_metadata_csum(dir->i_sb);
    // Entries of some directories carry extra bytes after the name, which ext4_dir_rec_len adds
    // when given the directory. Dot entries and the checksum tail do not have them, so they are
    // measured with a null directory.
    inode *hashdir = *fake ? nullptr : dir;

    if (*rlen < ext4_dir_rec_len(1, hashdir))
        return "rec_len is smaller than minimal";
    if (*rlen % 4 != 0)
        return "rec_len % 4 != 0";
    if (*rlen < ext4_dir_rec_len(de->name_len, hashdir))
        return "rec_len is too small for name_len";
    if (next_offset > size)
        return "directory entry overrun";
    // An entry must end exactly at the area's end or leave room for one more smallest record. With
    // a 4096-byte area and a smallest record of 12, an end at 4084 or 4096 passes, while 4088
    // would strand 8 bytes and is refused.
    if (next_offset > size - ext4_dir_rec_len(1, has_csum ? nullptr : dir) && next_offset != size)
        return "directory entry too close to block end";
    if (le32_to_cpu(de->inode) > le32_to_cpu(EXT4_SB(dir->i_sb)->s_es->s_inodes_count))
        return "inode out of bounds";
    // The ".." entry has to follow ".", so a "." that reaches the end of the block leaves no place
    // for it.
    if (next_offset == size && de->name_len == 1 && de->name[0] == '.')
        return "'.' directory cannot be the last in data block";
    return nullptr;
}

// Returns 0 for a sound entry and 1 for a bad one, after reporting it. The offset argument only
// goes into the message; the checks use the distance of de from buf. With a file at hand the
// report can name its path, otherwise only the inode.
int __ext4_check_dir_entry(const char *function, unsigned int line, inode *dir, struct file *filp,
                           ext4_dir_entry_2 *de, buffer_head *bh, char *buf, int size, unsigned int offset)
{
    unsigned de_off = unsigned(reinterpret_cast<char *>(de) - buf);
    unsigned rlen = 0;
    bool fake = false;
    const char *error_msg = dir_entry_fault(dir, de, de_off, unsigned(size), &rlen, &fake);
    if (!error_msg)
        return 0;
    // The fault may be that the header itself runs past the area, so the inode number is read only
    // when its four bytes lie inside, and reported as 0 otherwise.
    u32 ino = de_off + 4 <= unsigned(size) ? le32_to_cpu(de->inode) : 0;
    if (filp)
        ext4_error_file(filp, function, line, bh->b_blocknr,
                        "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d", error_msg,
                        offset, ino, int(rlen), size, int(fake));
    else
        ext4_error_inode(dir, function, line, bh->b_blocknr,
                         "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d", error_msg,
                         offset, ino, int(rlen), size, int(fake));
    return 1;
}

// Walks the records from the start of the buffer to its end and returns -EFSCORRUPTED at the first
// bad one. Each entry is checked before its length is used for the step to the next.
int ext4_check_all_de(inode *dir, buffer_head *bh, void *buf, int buf_size)
{
    char *start = static_cast<char *>(buf);
    char *top = start + buf_size;
    ext4_dir_entry_2 *de = static_cast<ext4_dir_entry_2 *>(buf);
    while (reinterpret_cast<char *>(de) < top) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, start, buf_size, unsigned(reinterpret_cast<char *>(de) - start)))
            return -EFSCORRUPTED;
        unsigned rlen = ext4_rec_len_from_disk(de->rec_len, unsigned(buf_size));
        de = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(de) + rlen);
    }
    // The records have to tile the buffer exactly; a walk that ends anywhere but at the top is
    // corruption too.
    if (reinterpret_cast<char *>(de) != top)
        return -EFSCORRUPTED;
    return 0;
}

// ---- The leaf checksum --------------------------------------------------------------------------

ext4_dir_entry_tail *get_dirent_tail(inode *inode, buffer_head *bh)
{
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    auto *t = reinterpret_cast<ext4_dir_entry_tail *>(bh->b_data + blocksize - sizeof(ext4_dir_entry_tail));
    // The tail is laid out as an unused entry: zero where the inode number and name length would
    // be, its own size as record length and a type code of its own. If any of these differs, the
    // block has no tail and the result is null.
    if (t->det_reserved_zero1 || ext4_rec_len_from_disk(t->det_rec_len, blocksize) != sizeof(ext4_dir_entry_tail) ||
        t->det_reserved_zero2 || t->det_reserved_ft != EXT4_FT_DIR_CSUM)
        return nullptr;
    return t;
}

// The seed comes from the inode, so the same bytes in another directory's block give a different
// sum.
static u32 ext4_dirblock_csum(inode *inode, const void *dirent, int size)
{
    return crc32c(EXT4_I(inode)->i_csum_seed, static_cast<const u8 *>(dirent), size_t(size));
}

// Passes everything when the file system has no metadata checksums. When it has them, a block
// without a tail fails just as one with a wrong sum does.
bool ext4_dirblock_csum_verify(inode *inode, buffer_head *bh)
{
    if (!ext4_has_metadata_csum(inode->i_sb))
        return true;
    ext4_dir_entry_tail *t = get_dirent_tail(inode, bh);
    if (!t)
        return false;
    // The sum covers what lies before the tail, not the tail itself: 4084 bytes for a 4096-byte
    // block with a 12-byte tail.
    int size = int(reinterpret_cast<char *>(t) - bh->b_data);
    return le32_to_cpu(t->det_checksum) == ext4_dirblock_csum(inode, bh->b_data, size);
}

// Writes the tail's fixed fields so that get_dirent_tail recognizes it. The checksum stays zero
// here and has to be set once the block's contents are final.
void ext4_initialize_dirent_tail(buffer_head *bh, unsigned int blocksize)
{
    auto *t = reinterpret_cast<ext4_dir_entry_tail *>(bh->b_data + blocksize - sizeof(ext4_dir_entry_tail));
    memset(t, 0, sizeof(*t));
    t->det_rec_len = ext4_rec_len_to_disk(sizeof(*t), blocksize);
    t->det_reserved_ft = EXT4_FT_DIR_CSUM;
}

// ---- Positions ----------------------------------------------------------------------------------

// 32-bit positions unless the file asked for 64-bit ones.
static bool is_32bit_api(struct file *file)
{
    return (file->f_mode & FMODE_32BITHASH) || !(file->f_mode & FMODE_64BITHASH);
}

// The lowest bit of the major hash is dropped so that the position stays non-negative. In the
// 64-bit form, major 0x10 and minor 5 give 0x800000005; in the 32-bit form the minor hash is lost
// and the position is 8.
static loff_t hash2pos(struct file *filp, u32 major, u32 minor)
{
    if (is_32bit_api(filp))
        return loff_t(major >> 1);
    return loff_t(((u64(major) >> 1) << 32) | minor);
}

// Undoes hash2pos except for the dropped bit, which returns as 0: major 9 becomes position 4 in
// the 32-bit form and comes back as 8. The restart point is therefore never after the hash that
// was stored.
static u32 pos2maj_hash(struct file *filp, loff_t pos)
{
    if (is_32bit_api(filp))
        return u32(u64(pos) << 1);
    return u32((u64(pos) >> 32) << 1);
}

static u32 pos2min_hash(struct file *filp, loff_t pos)
{
    if (is_32bit_api(filp))
        return 0;
    return u32(u64(pos) & 0xFFFFFFFF);
}

static loff_t ext4_get_htree_eof(struct file *filp)
{
    if (is_32bit_api(filp))
        return loff_t(EXT4_HTREE_EOF_32BIT);
    return loff_t(EXT4_HTREE_EOF_64BIT);
}

// The low bit of i_version is a flag that says the value was queried, not part of the count, so it
// is shifted out before comparing.
static bool dir_version_is(inode *inode, u64 cookie) { return (u64(atomic64_read(&inode->i_version)) >> 1) == cookie; }

// ---- The name cache -------------------------------------------------------------------------------

void free_rb_tree_fname(rbtree_root *root)
{
    // Postorder visits children before their parent, so a node can be freed once its successor has
    // been fetched; nothing later reads it.
    rbtree_node *n = rb_first_postorder(root);
    while (n) {
        rbtree_node *next = rb_next_postorder(n);
        ext4_hashed_name *fname = container_of(n, ext4_hashed_name, rb_hash);
        while (fname) {
            ext4_hashed_name *old = fname;
            fname = fname->next;
            kfree(old);
        }
        n = next;
    }
    // The root must end up empty, because ext4_dx_readdir goes on to refill the same tree.
    root->node = nullptr;
}

void ext4_htree_free_dir_info(ext4_dir_cursor *p)
{
    free_rb_tree_fname(&p->root);
    kfree(p);
}

// Copies one name into the cache of the open file; the tree owns the copy until
// free_rb_tree_fname. It returns -ENOMEM when there is no memory and 0 otherwise.
int ext4_htree_store_dirent(struct file *dir_file, u32 hash, u32 minor_hash, ext4_dir_entry_2 *dirent,
                            const char *name, unsigned len)
{
    auto *info = static_cast<ext4_dir_cursor *>(dir_file->private_data);
    // The extra byte stays zero from the allocation and ends the name, since memcpy copies only
    // len bytes.
    auto *new_fn = static_cast<ext4_hashed_name *>(kzalloc(sizeof(ext4_hashed_name) + len + 1, GFP_KERNEL));
    if (!new_fn)
        return -ENOMEM;
    new_fn->hash = hash;
    new_fn->minor_hash = minor_hash;
    new_fn->inode = le32_to_cpu(dirent->inode);
    new_fn->name_len = u8(len);
    new_fn->file_type = dirent->file_type;
    memcpy(new_fn->name, name, len);

    rbtree_node **p = &info->root.node, *parent = nullptr;
    while (*p) {
        parent = *p;
        ext4_hashed_name *fname = container_of(parent, ext4_hashed_name, rb_hash);
        // An equal pair chains behind the name in the tree, keeping the order of arrival
        // after it.
        if (new_fn->hash == fname->hash && new_fn->minor_hash == fname->minor_hash) {
            // The new name goes directly behind the head of the chain: if A, B and C arrive with
            // equal hashes, the chain reads A, C, B. Only the head is linked into the tree.
            new_fn->next = fname->next;
            fname->next = new_fn;
            return 0;
        }
        // The tree is ordered by major hash and then by minor hash, the same order as the 64-bit
        // positions.
        if (new_fn->hash < fname->hash || (new_fn->hash == fname->hash && new_fn->minor_hash < fname->minor_hash))
            p = &(*p)->left;
        else
            p = &(*p)->right;
    }
    rb_link_node(&new_fn->rb_hash, parent, p);
    rb_insert_color(&new_fn->rb_hash, &info->root);
    return 0;
}

// Emits a chain of names that share one position; false when the reader refused one (it is
// kept to be emitted first next time).
static int call_filldir(struct file *file, dir_context *ctx, ext4_hashed_name *fname)
{
    auto *info = static_cast<ext4_dir_cursor *>(file->private_data);
    inode *inode = file->f_inode;
    super_block *sb = inode->i_sb;
    if (!fname) {
        printk(KERN_ERR "%s:%d: inode #%llu: comm %s: called with null fname?!?\n", __func__, __LINE__,
               (unsigned long long)inode->i_ino, current->comm);
        return 0;
    }
    // The whole chain shares one position, set before the first name goes out. If the reader
    // refuses a name, the position still points at this chain and extra_fname remembers where in
    // it to resume.
    ctx->pos = hash2pos(file, fname->hash, fname->minor_hash);
    while (fname) {
        if (!dir_emit(ctx, fname->name, fname->name_len, fname->inode,
                      get_dtype(sb, fname->file_type) & (ctx->dt_flags_mask | 0xf))) {
            info->extra_fname = fname;
            return 1;
        }
        fname = fname->next;
    }
    return 0;
}

// Hands out cached names in hash order and refills the tree whenever it runs out. curr_hash and
// curr_minor_hash name the next chain to emit, so a refill in the middle of a listing resumes
// there rather than at the beginning.
static int ext4_dx_readdir(struct file *file, dir_context *ctx)
{
    auto *info = static_cast<ext4_dir_cursor *>(file->private_data);
    inode *inode = file->f_inode;
    ext4_hashed_name *fname;
    int ret = 0;

    if (!info->initialized) {
        info->curr_hash = pos2maj_hash(file, ctx->pos);
        info->curr_minor_hash = pos2min_hash(file, ctx->pos);
        info->initialized = true;
    }
    if (ctx->pos == ext4_get_htree_eof(file))
        return 0;

    // Some seek moved the position: start over from the hash it names.
    if (info->last_pos != ctx->pos) {
        free_rb_tree_fname(&info->root);
        info->curr_node = nullptr;
        info->extra_fname = nullptr;
        info->curr_hash = pos2maj_hash(file, ctx->pos);
        info->curr_minor_hash = pos2min_hash(file, ctx->pos);
    }

    // A chain that a full reader cut short goes first.
    if (info->extra_fname) {
        // curr_node still points at the tree node that heads this chain, so after the rest of it
        // is out the loop is entered at next_node, which steps past that node.
        if (call_filldir(file, ctx, info->extra_fname))
            goto finished;
        info->extra_fname = nullptr;
        goto next_node;
    } else if (!info->curr_node) {
        info->curr_node = rb_first(&info->root);
    }

    for (;;) {
        // Fill the cache when it is used up or the directory changed since it was filled.
        if (!info->curr_node || !dir_version_is(inode, info->cookie)) {
            info->curr_node = nullptr;
            free_rb_tree_fname(&info->root);
            // The version is taken before the fill, so that a change made after this point shows
            // up as a mismatch and causes a refill.
            info->cookie = inode_query_iversion(inode);
            ret = ext4_htree_fill_tree(file, info->curr_hash, info->curr_minor_hash, &info->next_hash);
            if (ret < 0)
                goto finished;
            if (ret == 0) {
                ctx->pos = ext4_get_htree_eof(file);
                break;
            }
            info->curr_node = rb_first(&info->root);
        }

        fname = container_of(info->curr_node, ext4_hashed_name, rb_hash);
        // Recorded before emitting, so that a refill after a refused name starts at this chain and
        // not behind it.
        info->curr_hash = fname->hash;
        info->curr_minor_hash = fname->minor_hash;
        if (call_filldir(file, ctx, fname))
            break;
    next_node:
        info->curr_node = rb_next(info->curr_node);
        if (info->curr_node) {
            fname = container_of(info->curr_node, ext4_hashed_name, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
        } else {
            // An all-ones next_hash means that no hashes are left. Otherwise the null curr_node
            // makes the next round fill the tree from next_hash, starting at minor hash 0.
            if (info->next_hash == ~0u) {
                ctx->pos = ext4_get_htree_eof(file);
                break;
            }
            info->curr_hash = info->next_hash;
            info->curr_minor_hash = 0;
        }
    }
finished:
    // Remembering where this call ended is what lets the next one tell a plain continuation from a
    // seek.
    info->last_pos = ctx->pos;
    return ret < 0 ? ret : 0;
}

// Reads the block device's page of a directory block ahead unless the file's window has it.
static void ext4_dir_readahead(struct file *file, super_block *sb, u64 pblk)
{
    file_ra_state *ra = &file->f_ra;
    address_space *mapping = sb->s_bdev->bd_mapping;
    // Turns a file system block into a page of the device. With 4K pages and 1K blocks, block 10
    // starts at byte 10240 and lies in page 2.
    pgoff_t index = pgoff_t((pblk << sb->s_blocksize_bits) >> PAGE_SHIFT);
    if (index >= ra->start && index < ra->start + ra->size)
        return;
    readahead_control rac = {};
    rac.file = file;
    rac.mapping = mapping;
    rac.ra = ra;
    rac.index = index;
    unsigned long pages = (sb->s_blocksize + PAGE_SIZE - 1) >> PAGE_SHIFT;
    page_cache_sync_ra(&rac, pages);
    ra->prev_pos = loff_t(index) << PAGE_SHIFT;
}

int ext4_readdir(struct file *file, dir_context *ctx)
{
    inode *inode = file->f_inode;
    super_block *sb = inode->i_sb;
    auto *info = static_cast<ext4_dir_cursor *>(file->private_data);
    buffer_head *bh = nullptr;
    unsigned int offset;
    int err;

    if (EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL)
        return -EOPNOTSUPP;

    if (is_dx_dir(inode)) {
        err = ext4_dx_readdir(file, ctx);
        if (err != ERR_BAD_DX_DIR)
            return err;
        // Without checksums the index is forgotten for the life of the inode in memory; with
        // them it stays, and every listing falls back again.
        if (!ext4_has_metadata_csum(sb))
            EXT4_I(inode)->i_flags &= ~EXT4_INDEX_FL;
    }

    // The reader of inline data gets has_inline by pointer; if it comes back as zero, the data is
    // no longer inline and the listing goes on with blocks.
    if (ext4_has_inline_data(inode)) {
        int has_inline = 1;
        err = ext4_read_inline_dir(file, ctx, &has_inline);
        if (has_inline)
            return err;
    }

    offset = unsigned(ctx->pos & loff_t(sb->s_blocksize - 1));

    while (ctx->pos < inode->i_size) {
        if (fatal_signal_pending(current)) {
            err = -ERESTARTSYS;
            goto errout;
        }
        cond_resched();
        offset = unsigned(ctx->pos & loff_t(sb->s_blocksize - 1));
        ext4_map_record map = {};
        map.m_lblk = u32(ctx->pos >> sb->s_blocksize_bits);
        map.m_len = 1;
        err = ext4_map_blocks(nullptr, inode, &map, 0);
        if (err < 0)
            goto errout;
        if (err == 0) {
            // A hole: past it in one step.
            if (map.m_len == 0)
                map.m_len = 1;
            ctx->pos += loff_t(map.m_len) * loff_t(sb->s_blocksize);
            continue;
        }
        ext4_dir_readahead(file, sb, map.m_pblk);
        bh = ext4_bread(nullptr, inode, map.m_lblk, 0);
        if (IS_ERR(bh)) {
            err = int(PTR_ERR(bh));
            bh = nullptr;
            goto errout;
        }
        if (!bh) {
            // i_blocks counts 512-byte units. A missing block beyond the allocated size ends the
            // listing; one before it is skipped.
            if (ctx->pos > loff_t(inode->i_blocks << 9))
                break;
            ctx->pos += loff_t(sb->s_blocksize) - offset;
            continue;
        }

        if (!buffer_verified(bh) && !ext4_dirblock_csum_verify(inode, bh)) {
            ext4_error_file(file, __func__, __LINE__, map.m_lblk, "directory fails checksum at offset %llu",
                            (unsigned long long)ctx->pos);
            ctx->pos += loff_t(sb->s_blocksize) - offset;
            brelse(bh);
            bh = nullptr;
            continue;
        }
        set_buffer_verified(bh);

        // The directory changed since the position was given: find the first entry at or
        // after it by walking from the block start.
        if (!dir_version_is(inode, info->cookie)) {
            unsigned i;
            for (i = 0; i + 8 <= sb->s_blocksize && i < offset;) {
                auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + i);
                // A record too short to be one stops the walk rather than loop or overrun.
                if (ext4_rec_len_from_disk(de->rec_len, unsigned(sb->s_blocksize)) < ext4_dir_rec_len(1, inode))
                    break;
                i += ext4_rec_len_from_disk(de->rec_len, unsigned(sb->s_blocksize));
            }
            // If records start at 0, 12 and 24 and the old offset was 20, the walk stops at 24, so
            // reading resumes on a record boundary.
            offset = i;
            ctx->pos = (ctx->pos & ~loff_t(sb->s_blocksize - 1)) | offset;
            info->cookie = inode_query_iversion(inode);
        }

        while (ctx->pos < inode->i_size && offset < sb->s_blocksize) {
            auto *de = reinterpret_cast<ext4_dir_entry_2 *>(bh->b_data + offset);
            if (ext4_check_dir_entry(inode, file, de, bh, bh->b_data, int(bh->b_size), offset)) {
                // The rest of a block with a bad entry is not read.
                ctx->pos = (ctx->pos | loff_t(sb->s_blocksize - 1)) + 1;
                break;
            }
            unsigned rlen = ext4_rec_len_from_disk(de->rec_len, unsigned(sb->s_blocksize));
            offset += rlen;
            // An inode number of 0 marks an unused record: it is stepped over without being shown.
            if (le32_to_cpu(de->inode)) {
                if (!dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
                              get_dtype(sb, de->file_type) & (ctx->dt_flags_mask | 0xf)))
                    goto done;
            }
            // The position moves only after the reader took the entry, so a refused one is offered
            // again by the next call.
            ctx->pos += rlen;
        }
        if (ctx->pos < inode->i_size) {
            // Let writers in between blocks.
            inode_unlock_shared(inode);
            inode_lock_shared(inode);
            // The directory may have been removed while the lock was dropped. If it was merely
            // changed, the version check on the next block finds a valid offset again.
            if (inode->i_flags & INF_DEAD)
                goto done;
        }
        brelse(bh);
        bh = nullptr;
    }
done:
    err = 0;
errout:
    brelse(bh);
    return err;
}

loff_t ext4_dir_llseek(struct file *file, loff_t offset, int whence)
{
    inode *inode = file->f_mapping->host;
    auto *info = static_cast<ext4_dir_cursor *>(file->private_data);
    loff_t ret;
    if (is_dx_dir(inode)) {
        loff_t htree_max = ext4_get_htree_eof(file);
        // Positions are hashes here, so the end-of-directory value serves both as the limit and as
        // the file size for seeks relative to the end.
        ret = generic_file_llseek_size(file, offset, whence, htree_max, htree_max);
    } else {
        ret = ext4_llseek(file, offset, whence);
    }
    // The next read checks its position again.
    info->cookie = (u64(atomic64_read(&inode->i_version)) >> 1) - 1;
    return ret;
}

int ext4_dir_open(inode *, struct file *file)
{
    // The zeroed cursor is a valid start: an empty tree, no pending name, a last position of 0 and
    // initialized false, so the first read takes its hashes from the position.
    auto *info = static_cast<ext4_dir_cursor *>(kzalloc(sizeof(ext4_dir_cursor), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    file->private_data = info;
    return 0;
}

int ext4_release_dir(inode *, struct file *filp)
{
    if (filp->private_data)
        ext4_htree_free_dir_info(static_cast<ext4_dir_cursor *>(filp->private_data));
    filp->private_data = nullptr;
    return 0;
}

const file_ops ext4_dir_operations = {
    .llseek = ext4_dir_llseek,
    .read = generic_read_dir,
    .iterate = ext4_readdir,
    .ioctl = ext4_ioctl,
    .open = ext4_dir_open,
    .release = ext4_release_dir,
    .fsync = ext4_sync_file,
    .setlease = generic_setlease,
    .fallocate = ext4_fallocate,
};

} // namespace vorel
