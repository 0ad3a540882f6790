// The library of in-memory file systems: names that live in the dentry cache alone and their
// link counts and time stamps, attributes and totals, a super block filled from a table of
// files, pinned internal mounts, reads served from a buffer in memory, the constant operations,
// page-cache-only files, file handles of 32-bit inode numbers, anonymous inodes, the size
// checks and the direct-write fallback, the default attribute change and the change counter.
#include <asm/cacheflush.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/blkdev.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/string.h>
#include <vorel/writeback.h>

namespace vorel {

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    memcpy(to, static_cast<const char *>(from) + pos, count);
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

// The longest name a directory of this library takes.
static constexpr u32 SIMPLE_NAME_MAX = 255;

// ---- Names and links ---------------------------------------------------------------------------

dentry *simple_lookup(inode *, dentry *dentry, unsigned int)
{
    if (dentry->d_name.len > SIMPLE_NAME_MAX)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    // A miss is never kept as a negative entry: the name is freed with its last reference.
    if (!dentry->d_op && !(READ_ONCE(dentry->d_flags) & DF_NO_CACHE)) {
        dentry_lock(dentry);
        dentry->d_flags |= DF_NO_CACHE;
        dentry_unlock(dentry);
    }
    d_add(dentry, nullptr);
    return nullptr;
}

bool simple_positive(const dentry *dentry) { return d_really_is_positive(dentry) && !d_unhashed(dentry); }

int simple_empty(dentry *dentry)
{
    int ret = 1;
    dentry_lock(dentry);
    for (struct dentry *child : hlist_entries(&dentry->d_children, &dentry::d_sib)) {
        dentry_lock(child);
        bool positive = simple_positive(child);
        dentry_unlock(child);
        if (positive) {
            ret = 0;
            break;
        }
    }
    dentry_unlock(dentry);
    return ret;
}

// The directory's change and modification times take the change time just given to a child.
static void dir_times_to(inode *dir, timespec64 ts)
{
    inode_set_ctime_to_ts(dir, ts);
    inode_set_mtime_to_ts(dir, ts);
}

int simple_link(dentry *old_dentry, inode *dir, dentry *dentry)
{
    inode *inode = d_inode(old_dentry);
    dir_times_to(dir, inode_set_ctime_current(inode));
    inc_nlink(inode);
    ihold(inode);
    d_make_persistent(dentry, inode);
    return 0;
}

int __simple_unlink(inode *dir, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    dir_times_to(dir, inode_set_ctime_current(inode));
    drop_nlink(inode);
    return 0;
}

int simple_unlink(inode *dir, dentry *dentry)
{
    __simple_unlink(dir, dentry);
    d_make_discardable(dentry);
    return 0;
}

int __simple_rmdir(inode *dir, dentry *dentry)
{
    drop_nlink(d_inode(dentry));
    __simple_unlink(dir, dentry);
    drop_nlink(dir); // the victim's ".."
    return 0;
}

int simple_rmdir(inode *dir, dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    __simple_rmdir(dir, dentry);
    d_make_discardable(dentry);
    return 0;
}

void simple_rename_timestamp(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    inode *newino = d_inode(new_dentry);
    inode_set_mtime_to_ts(old_dir, inode_set_ctime_current(old_dir));
    if (new_dir != old_dir)
        inode_set_mtime_to_ts(new_dir, inode_set_ctime_current(new_dir));
    inode_set_ctime_current(d_inode(old_dentry));
    if (newino)
        inode_set_ctime_current(newino);
}

int simple_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    bool old_is_dir = d_is_dir(old_dentry), new_is_dir = d_is_dir(new_dentry);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        // The directory of the two changes parent: its ".." link moves with it.
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

int simple_rename(mnt_idmap *, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                  unsigned int flags)
{
    if (flags & ~unsigned(RNF_NOREPLACE | RNF_EXCHANGE))
        return -EINVAL;
    if (flags & RNF_EXCHANGE)
        return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    bool they_are_dirs = d_is_dir(old_dentry);
    if (d_really_is_positive(new_dentry)) {
        inode *replaced = d_inode(new_dentry);
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(replaced);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

// ---- Attributes ----------------------------------------------------------------------------------

int simple_getattr(mnt_idmap *, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(path->dentry);
    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    stat->blocks = u64(READ_ONCE(inode->i_mapping->nr_cached_pages)) << (PAGE_SHIFT - 9);
    return 0;
}

int simple_statfs(dentry *dentry, kstatfs *buf)
{
    buf->f_type = u32(dentry->d_sb->s_magic);
    buf->f_bsize = s32(PAGE_SIZE);
    buf->f_namelen = SIMPLE_NAME_MAX;
    buf->f_fsid.val[0] = new_encode_dev(dentry->d_sb->s_dev);
    buf->f_fsid.val[1] = 0;
    return 0;
}

// ---- Super blocks and internal mounts ------------------------------------------------------------

const super_ops simple_super_operations = {.statfs = simple_statfs};

const inode_ops simple_dir_inode_operations = {.lookup = simple_lookup};

int simple_fill_super(super_block *s, unsigned long magic, const simple_file_entry *files)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    inode *root_inode = new_inode(s);
    if (!root_inode)
        return -ENOMEM;
    // Inode 1 is the root: the table's files are numbered by their index, so nothing else
    // takes its number.
    root_inode->i_ino = 1;
    root_inode->i_mode = S_IFDIR | 0755;
    simple_inode_init_ts(root_inode);
    root_inode->i_op = &simple_dir_inode_operations;
    root_inode->i_fop = &simple_dir_operations;
    set_nlink(root_inode, 2);
    dentry *root = d_make_root(root_inode);
    if (!root)
        return -ENOMEM;
    s->s_root = root;

    for (int i = 0;; files++, i++) {
        if (!files->name)
            continue;
        if (!*files->name)
            break;
        if (i == 1)
            pr_warn("%s: %s passed in a files array"
                    "with an index of 1!\n",
                    __func__, s->s_type->name);
        dentry *d = d_alloc_name(root, files->name);
        if (!d)
            return -ENOMEM;
        inode *inode = new_inode(s);
        if (!inode) {
            dput(d);
            return -ENOMEM;
        }
        inode->i_mode = umode_t(S_IFREG | files->mode);
        simple_inode_init_ts(inode);
        inode->i_fop = files->ops;
        inode->i_ino = u64(i);
        d_make_persistent(d, inode);
        dput(d);
    }
    return 0;
}

// Guards the mount slots and pin counts of every simple_pin_fs caller.
static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(struct fs_type *type, vfsmount **mount, int *count)
{
    vfsmount *mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (!*mount) {
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, int(SBF_KERNMOUNT), type->name, nullptr);
        if (IS_ERR(mnt))
            return int(PTR_ERR(mnt));
        spin_lock(&pin_fs_lock);
        if (!*mount)
            *mount = mnt;
    }
    // Each pin holds one reference on the mount in the slot.
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    // The reference the mount was made with: the last pin's release drops the mount, and a
    // mount made while another caller installed its own goes at once.
    mntput(mnt);
    return 0;
}

void simple_release_fs(vfsmount **mount, int *count)
{
    spin_lock(&pin_fs_lock);
    vfsmount *mnt = *mount;
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

// ---- Constant and trivial operations -------------------------------------------------------------

int simple_open(inode *inode, struct file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

ssize_t generic_read_dir(struct file *, char *, size_t, loff_t *) { return -EISDIR; }

int noop_fsync(struct file *, loff_t, loff_t, int) { return 0; }

int simple_fsync_noflush(struct file *file, loff_t start, loff_t end, int datasync)
{
    inode *inode = file->f_mapping->host;
    int ret = file_write_and_wait_range(file, start, end);
    // A data-only sync writes the metadata only when the data needs it.
    u32 state = READ_ONCE(inode->i_state);
    if ((state & IST_DIRTY_ALL) && (!datasync || (state & IST_DIRTY_DATASYNC))) {
        int err = sync_inode_metadata(inode, 1);
        if (!ret)
            ret = err;
    }
    int err = file_check_and_advance_wb_err(file);
    return ret ? ret : err;
}

int simple_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    int err = simple_fsync_noflush(file, start, end, datasync);
    if (err)
        return err;
    block_device *bdev = file->f_mapping->host->i_sb->s_bdev;
    return bdev ? blkdev_issue_flush(bdev) : 0;
}

ssize_t noop_direct_IO(kiocb *, iov_iter *) { return -EINVAL; }

int always_delete_dentry(const dentry *) { return 1; }

const char *simple_get_link(dentry *, inode *inode, delayed_call *) { return inode->i_link; }

const inode_ops simple_symlink_inode_operations = {.lookup = nullptr, .get_link = simple_get_link};

void kfree_link(void *p) { kfree(p); }

void generic_set_sb_d_ops(super_block *) {}

// ---- Page-cache-only files ------------------------------------------------------------------------

static void folio_zero_part(folio *f, size_t from, size_t to)
{
    if (to > from)
        memset(static_cast<char *>(page_address(&f->p)) + from, 0, to - from);
}

int simple_read_folio(struct file *, folio *folio)
{
    folio_zero_part(folio, 0, folio_bytes(folio));
    flush_dcache_page(&folio->p);
    folio_set_uptodate(folio);
    folio_unlock(folio);
    return 0;
}

int simple_write_begin(const kiocb *, address_space *mapping, loff_t pos, unsigned len, folio **foliop, void **)
{
    pgoff_t index = pgoff_t(u64(pos) >> PAGE_SHIFT);
    folio *folio = __filemap_get_folio_mpol(mapping, index, PCF_WRITE_BEGIN, mapping_gfp_mask(mapping), nullptr);
    if (IS_ERR(folio))
        return int(PTR_ERR(folio));
    *foliop = folio;
    size_t size = folio_bytes(folio);
    if (!folio_test_uptodate(folio) && len != size) {
        // Only the written range will hold data: the rest of a new folio reads as zeros.
        size_t from = size_t(u64(pos) & (size - 1));
        folio_zero_part(folio, 0, from);
        folio_zero_part(folio, from + len, size);
    }
    return 0;
}

int simple_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, folio *folio,
                     void *)
{
    inode *inode = mapping->host;
    loff_t last_pos = pos + loff_t(copied);
    if (!folio_test_uptodate(folio)) {
        // The bytes a short copy did not bring are zeros, not what the folio held before.
        if (copied < len) {
            size_t from = size_t(u64(pos) & (folio_bytes(folio) - 1));
            folio_zero_part(folio, from + copied, from + len);
        }
        folio_set_uptodate(folio);
    }
    // Only this writer changes the size: the inode is locked for the write.
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);
    folio_mark_dirty(folio);
    folio_unlock(folio);
    folio_put(folio);
    return int(copied);
}

const address_space_ops ram_aops = {
    .read_folio = simple_read_folio,
    .writepages = nullptr,
    .dirty_folio = noop_dirty_folio,
    .readahead = nullptr,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// ---- File handles of 32-bit inode numbers --------------------------------------------------------

int generic_encode_ino32_fh(inode *inode, u32 *fh, int *max_len, struct inode *parent)
{
    fid *fid = reinterpret_cast<struct fid *>(fh);
    int len = *max_len;
    int type = FILEID_INO32_GEN;
    if (parent && len < 4) {
        *max_len = 4;
        return FILEID_INVALID;
    }
    if (len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    len = 2;
    fid->i32.ino = u32(inode->i_ino);
    fid->i32.gen = inode->i_generation;
    if (parent) {
        fid->i32.parent_ino = u32(parent->i_ino);
        fid->i32.parent_gen = parent->i_generation;
        len = 4;
        type = FILEID_INO32_GEN_PARENT;
    }
    *max_len = len;
    return type;
}

dentry *generic_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
    if (fh_len < 2)
        return nullptr;
    inode *inode = nullptr;
    if (fh_type == FILEID_INO32_GEN || fh_type == FILEID_INO32_GEN_PARENT)
        inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
    return d_obtain_alias(inode);
}

dentry *generic_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
    if (fh_len <= 2)
        return nullptr;
    inode *inode = nullptr;
    if (fh_type == FILEID_INO32_GEN_PARENT)
        inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
    return d_obtain_alias(inode);
}

// ---- Anonymous inodes ------------------------------------------------------------------------------

// Pages of an anonymous inode are never written anywhere.
static const address_space_ops anon_aops = {.read_folio = nullptr, .writepages = nullptr, .dirty_folio = noop_dirty_folio};

inode *alloc_anon_inode(super_block *s)
{
    inode *inode = alloc_inode(s);
    if (!inode)
        return ERR_PTR<struct inode>(-ENOMEM);
    inode->i_ino = get_next_ino();
    inode->i_mapping->aops = &anon_aops;
    // Already dirty: write-back never queues it.
    inode->i_state = IST_DIRTY;
    inode->i_mode = 0600;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_flags |= INF_PRIVATE | INF_ANON_INODE;
    simple_inode_init_ts(inode);
    return inode;
}

// ---- Size checks and the direct-write fallback -----------------------------------------------------

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (blocksize_bits >= 64 || (num_blocks << blocksize_bits) >> blocksize_bits != num_blocks)
        return -EFBIG;
    if (!num_blocks)
        return 0;
    if (blocksize_bits < 9)
        return -EINVAL;
    u64 bytes = num_blocks << blocksize_bits;
    u64 last_fs_block = num_blocks - 1;
    // The index of the page that holds the last byte.
    u64 last_fs_page = (bytes - 1) >> PAGE_SHIFT;
    if (last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull)
        return -EFBIG;
    return 0;
}

ssize_t direct_write_fallback(kiocb *iocb, iov_iter *, ssize_t direct_written, ssize_t buffered_written)
{
    if (buffered_written < 0)
        return direct_written ? direct_written : buffered_written;
    address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos - buffered_written;
    loff_t end = iocb->ki_pos - 1;
    int err = filemap_write_and_wait_range(mapping, pos, end);
    if (err < 0) {
        // The buffered bytes did not reach the store: report only what the direct write did.
        iocb->ki_pos -= buffered_written;
        return direct_written ? direct_written : err;
    }
    // The store now holds the bytes: the cached copies go, so direct reads and the cache agree.
    invalidate_mapping_pages(mapping, pgoff_t(u64(pos) >> PAGE_SHIFT), pgoff_t(u64(end) >> PAGE_SHIFT));
    return direct_written + buffered_written;
}

// ---- Time stamps and attribute changes -----------------------------------------------------------

timespec64 simple_inode_init_ts(inode *inode)
{
    timespec64 ts = inode_set_ctime_current(inode);
    inode_set_atime_to_ts(inode, ts);
    inode_set_mtime_to_ts(inode, ts);
    return ts;
}

int simple_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    int error = setattr_prepare(idmap, dentry, attr);
    if (error)
        return error;
    if (attr->ia_valid & IA_SIZE)
        truncate_setsize(inode, attr->ia_size);
    setattr_copy(idmap, inode, attr);
    __mark_inode_dirty(inode, int(IST_DIRTY));
    return 0;
}

bool inode_maybe_inc_iversion(inode *inode, bool force)
{
    s64 cur = atomic64_read(&inode->i_version);
    for (;;) {
        if (!force && !(cur & s64(I_VERSION_QUERIED)))
            return false;
        s64 next = (cur & ~s64(I_VERSION_QUERIED)) + 2;
        s64 seen = atomic64_cmpxchg(&inode->i_version, cur, next);
        if (seen == cur)
            return true;
        cur = seen;
    }
}

u64 inode_query_iversion(inode *inode)
{
    s64 cur = atomic64_read(&inode->i_version);
    for (;;) {
        if (cur & s64(I_VERSION_QUERIED))
            break;
        s64 seen = atomic64_cmpxchg(&inode->i_version, cur, cur | s64(I_VERSION_QUERIED));
        if (seen == cur)
            break;
        cur = seen;
    }
    return u64(cur) >> 1;
}

} // namespace vorel
