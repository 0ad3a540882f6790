// Clone and dedupe: the common front of the file systems' remap_file_range slot.  The clone
// and dedupe ioctls' checks of the files, the ranges and the caller's rights, and the
// preparation a file system runs from its own remap_file_range: block alignment, the limits of
// the files, flushing of both ranges and, for dedupe, the byte comparison of the two ranges in
// the page cache.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <uapi/vorel/fs.h>

namespace vorel {

namespace {

// A negative position or length, or a range that wraps.
int remap_verify_area(loff_t pos, loff_t len)
{
    loff_t end;
    if (pos < 0 || len < 0 || __builtin_add_overflow(pos, len, &end))
        return -EINVAL;
    return 0;
}

// The limits of the two ranges (step 3 of the preparation).
int generic_remap_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                         loff_t *req_count, unsigned int remap_flags)
{
    inode *inode_in = file_in->f_mapping->host, *inode_out = file_out->f_mapping->host;
    u64 count = u64(*req_count);
    u64 bs = inode_out->i_sb->s_blocksize;
    if ((u64(pos_in) & (bs - 1)) || (u64(pos_out) & (bs - 1)))
        return -EINVAL;
    if (u64(pos_in) + count < u64(pos_in) || u64(pos_out) + count < u64(pos_out))
        return -EINVAL;
    u64 size_in = u64(i_size_read(inode_in)), size_out = u64(i_size_read(inode_out));
    bool dedup = remap_flags & REMAP_FILE_DEDUP;
    if (dedup && (u64(pos_in) >= size_in || u64(pos_in) + count > size_in || u64(pos_out) >= size_out ||
                  u64(pos_out) + count > size_out))
        return -EINVAL;
    if (u64(pos_in) >= size_in)
        return -EINVAL;
    count = min(count, size_in - u64(pos_in));
    loff_t lcount = loff_t(count);
    int ret = generic_write_check_limits(file_out, pos_out, &lcount);
    if (ret)
        return ret;
    count = u64(lcount);
    // A range reaching the source's end (and, for dedupe, the destination's) counts to the end
    // of its last block for the overlap test; any other length must be whole blocks.
    u64 bcount;
    if (u64(pos_in) + count == size_in && (!dedup || u64(pos_out) + count == size_out)) {
        bcount = ((size_in + bs - 1) & ~(bs - 1)) - u64(pos_in);
    } else {
        count &= ~(bs - 1);
        bcount = count;
    }
    if (inode_in == inode_out && u64(pos_out) + bcount > u64(pos_in) && u64(pos_out) < u64(pos_in) + bcount)
        return -EINVAL;
    if (u64(*req_count) != count && !(remap_flags & REMAP_FILE_CAN_SHORTEN))
        return -EINVAL;
    *req_count = loff_t(count);
    return 0;
}

// A length that ends inside a block before the destination's end is cut to whole blocks.
int generic_remap_check_len(inode *inode_in, inode *inode_out, loff_t pos_out, loff_t *len, unsigned int remap_flags)
{
    u64 blkmask = (u64(1) << inode_in->i_blkbits) - 1;
    loff_t new_len = *len;
    if ((u64(*len) & blkmask) == 0)
        return 0;
    if (pos_out + *len < i_size_read(inode_out))
        new_len = loff_t(u64(new_len) & ~blkmask);
    if (new_len == *len)
        return 0;
    if (remap_flags & REMAP_FILE_CAN_SHORTEN) {
        *len = new_len;
        return 0;
    }
    return (remap_flags & REMAP_FILE_DEDUP) ? -EBADE : -EINVAL;
}

folio *dedupe_get_folio(struct file *file, loff_t pos)
{
    return read_cache_folio(file->f_mapping, pgoff_t(pos >> PAGE_SHIFT), nullptr, file);
}

// The lower page index first; one folio is locked once.
void lock_two_folios(folio *a, folio *b)
{
    if (folio_index(a) > folio_index(b)) {
        folio *t = a;
        a = b;
        b = t;
    }
    folio_lock(a);
    if (a != b)
        folio_lock(b);
}
void unlock_two_folios(folio *a, folio *b)
{
    folio_unlock(a);
    if (a != b)
        folio_unlock(b);
}

const char *folio_bytes_at(folio *f, loff_t pos)
{
    return static_cast<const char *>(page_address(&f->p)) + (pos - folio_pos(f));
}

// Compares the two ranges step by step, no step crossing a page boundary on either side.
int dedupe_compare(struct file *src, loff_t srcoff, struct file *dest, loff_t dstoff, loff_t len, bool *is_same)
{
    bool same = true;
    while (len) {
        loff_t cmp_len = min<loff_t>(PAGE_SIZE - (srcoff & (PAGE_SIZE - 1)), PAGE_SIZE - (dstoff & (PAGE_SIZE - 1)));
        cmp_len = min(cmp_len, len);
        folio *src_folio = dedupe_get_folio(src, srcoff);
        if (IS_ERR(src_folio))
            return int(PTR_ERR(src_folio));
        folio *dst_folio = dedupe_get_folio(dest, dstoff);
        if (IS_ERR(dst_folio)) {
            folio_put(src_folio);
            return int(PTR_ERR(dst_folio));
        }
        lock_two_folios(src_folio, dst_folio);
        // A folio truncated or invalidated meanwhile no longer holds the file's bytes.
        if (!folio_test_uptodate(src_folio) || !folio_test_uptodate(dst_folio) ||
            folio_file_mapping(src_folio) != src->f_mapping || folio_file_mapping(dst_folio) != dest->f_mapping)
            same = false;
        else if (memcmp(folio_bytes_at(src_folio, srcoff), folio_bytes_at(dst_folio, dstoff), size_t(cmp_len)))
            same = false;
        unlock_two_folios(src_folio, dst_folio);
        folio_put(dst_folio);
        folio_put(src_folio);
        if (!same)
            break;
        srcoff += cmp_len;
        dstoff += cmp_len;
        len -= cmp_len;
    }
    *is_same = same;
    return 0;
}

bool may_dedupe_file(struct file *file)
{
    mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
    inode *inode = file->f_inode;
    if (capable(CAP_SYS_ADMIN))
        return true;
    if (file->f_mode & FMODE_WRITE)
        return true;
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid()))
        return true;
    return !inode_permission(idmap, inode, PERM_WRITE);
}

} // namespace

int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                                  loff_t *len, unsigned int remap_flags)
{
    inode *inode_in = file_in->f_inode, *inode_out = file_out->f_inode;
    bool same_inode = inode_in == inode_out;
    if (inode_out->i_flags & INF_IMMUTABLE)
        return -EPERM;
    if ((inode_in->i_flags & INF_SWAPFILE) || (inode_out->i_flags & INF_SWAPFILE))
        return -ETXTBSY;
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;
    // Length 0: nothing for dedupe; a clone to the source's end.
    if (*len == 0) {
        loff_t isize = i_size_read(inode_in);
        if ((remap_flags & REMAP_FILE_DEDUP) || pos_in == isize)
            return 0;
        if (pos_in > isize)
            return -EINVAL;
        *len = isize - pos_in;
    }
    int ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (ret || *len == 0)
        return ret;
    inode_dio_wait(inode_in);
    if (!same_inode)
        inode_dio_wait(inode_out);
    ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
    if (ret)
        return ret;
    ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
    if (ret)
        return ret;
    if (remap_flags & REMAP_FILE_DEDUP) {
        bool is_same = false;
        ret = dedupe_compare(file_in, pos_in, file_out, pos_out, *len, &is_same);
        if (ret)
            return ret;
        if (!is_same)
            return -EBADE;
    }
    ret = generic_remap_check_len(inode_in, inode_out, pos_out, len, remap_flags);
    if (ret || *len == 0)
        return ret;
    if (!(remap_flags & REMAP_FILE_DEDUP))
        ret = file_modified(file_out);
    return ret;
}

loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
                            unsigned int remap_flags)
{
    WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);
    if (file_in->f_inode->i_sb != file_out->f_inode->i_sb)
        return -EXDEV;
    int err = generic_file_rw_checks(file_in, file_out);
    if (err)
        return err;
    if (!file_in->f_op->remap_file_range)
        return -EOPNOTSUPP;
    err = remap_verify_area(pos_in, len);
    if (!err)
        err = remap_verify_area(pos_out, len);
    if (err)
        return err;
    file_start_write(file_out);
    loff_t ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
    file_end_write(file_out);
    if (ret < 0)
        return ret;
    fsnotify_access(file_in);
    fsnotify_modify(file_out);
    return ret;
}

loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file, loff_t dst_pos,
                                 loff_t len, unsigned int remap_flags)
{
    WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
    int err = remap_verify_area(src_pos, len);
    if (!err)
        err = remap_verify_area(dst_pos, len);
    if (err)
        return err;
    err = mnt_want_write_file(dst_file);
    if (err)
        return err;
    loff_t ret;
    if (!may_dedupe_file(dst_file))
        ret = -EPERM;
    else if (src_file->f_inode->i_sb != dst_file->f_inode->i_sb)
        ret = -EXDEV;
    else if (S_ISDIR(dst_file->f_inode->i_mode))
        ret = -EISDIR;
    else if (!dst_file->f_op->remap_file_range)
        ret = -EINVAL;
    else if (len == 0)
        ret = 0;
    else
        ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
                                               remap_flags | REMAP_FILE_DEDUP);
    mnt_drop_write_file(dst_file);
    return ret;
}

int vfs_dedupe_file_range(struct file *file, dedupe_range_args *same)
{
    inode *src = file->f_inode;
    u16 count = same->dest_count;
    if (!(file->f_mode & FMODE_READ))
        return -EINVAL;
    if (same->reserved1 || same->reserved2)
        return -EINVAL;
    loff_t off = loff_t(same->src_offset);
    loff_t len = loff_t(same->src_length);
    if (S_ISDIR(src->i_mode))
        return -EISDIR;
    if (!S_ISREG(src->i_mode))
        return -EINVAL;
    if (!file->f_op->remap_file_range)
        return -EOPNOTSUPP;
    int ret = remap_verify_area(off, len);
    if (ret)
        return ret;
    if (off + len > i_size_read(src))
        return -EINVAL;
    len = min<loff_t>(len, loff_t(1) << 30);
    for (unsigned i = 0; i < count; i++) {
        same->info[i].bytes_deduped = 0;
        same->info[i].status = DEDUPE_RANGE_SAME;
    }
    for (unsigned i = 0; i < count; i++) {
        dedupe_range_dest *info = &same->info[i];
        fd dst = {0};
        if (info->dest_fd >= 0 && info->dest_fd <= 0x7fffffff)
            dst = fdget(unsigned(info->dest_fd));
        if (fd_empty(dst)) {
            info->status = -EBADF;
        } else {
            if (info->reserved) {
                info->status = -EINVAL;
            } else {
                loff_t deduped = vfs_dedupe_file_range_one(file, off, fd_file(dst), loff_t(info->dest_offset), len,
                                                           REMAP_FILE_CAN_SHORTEN);
                if (deduped == -EBADE)
                    info->status = DEDUPE_RANGE_DIFFERS;
                else if (deduped < 0)
                    info->status = s32(deduped);
                else
                    info->bytes_deduped = u64(len);
            }
            fdput(dst);
        }
        if (fatal_signal_pending(current))
            break;
    }
    return 0;
}

} // namespace vorel
