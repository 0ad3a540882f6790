// Generic ioctls, attribute flags, clone and dedupe, file handles and cache dropping on the
// booted kernel: the bodies run as the test's process over a tmpfs instance mounted as its
// root (tests/splice/splice_env.h), with "fixture" tables for the files that need a file
// system's own slots: tmpfs's file and inode tables with an extent map of three 4096-byte
// extents, attribute slots that keep a record per inode, and a remap_file_range that runs the
// common preparation (or only records its call) and reports the prepared length as remapped.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <uapi/vorel/fs.h>
#include <vorel/fiemap.h>
#include <vorel/fileattr.h>
#include <vorel/ioctl.h>

#include "../splice/splice_env.h"

namespace ioctl_test {

using namespace vorel;
using splice_test::close_fd;
using splice_test::file_of;
using splice_test::open_fd;
using splice_test::pattern;
using splice_test::sc;
using splice_test::ua;
using splice_test::write_fd;

// What the fixture slots do and saw.
struct fixture_state {
    // The extent map: three extents of 4096 bytes at 0, 4096 and 8192, the last one marked;
    // the flags of each, the request flags supported and the range fiemap_prep left.
    u32 extent_flags[3];
    u32 supported;
    int fiemap_calls;
    u64 prepared_len;
    // Attribute records by inode, and the calls of the set slot.
    std::map<const inode *, file_kattr> attrs;
    int fileattr_set_calls;
    // The remap slot: with prep, the common preparation runs first.
    bool prep;
    int remap_calls;
    loff_t remap_len; // the length it was asked for
    unsigned int remap_flags;
    loff_t remap_prepared; // the length after the preparation
    int prep_result;
};
inline fixture_state fix;

inline int fix_fiemap(inode *inode, fiemap_extent_info *fi, u64 start, u64 len)
{
    fix.fiemap_calls++;
    int ret = fiemap_prep(inode, fi, start, &len, fix.supported);
    fix.prepared_len = len;
    if (ret)
        return ret;
    for (int i = 0; i < 3; i++) {
        u32 flags = fix.extent_flags[i] | (i == 2 ? EXTENT_LAST : 0);
        ret = fiemap_fill_next_extent(fi, u64(i) * 4096, 0x100000 + u64(i) * 4096, 4096, flags);
        if (ret)
            return ret < 0 ? ret : 0;
    }
    return 0;
}

inline int fix_fileattr_get(dentry *d, file_kattr *fa)
{
    const file_kattr &st = fix.attrs[d->d_inode];
    fileattr_fill_xflags(fa, st.fsx_xflags);
    fa->flags |= st.flags & FS_FLAG_OTHER_MASK;
    fa->fsx_extsize = st.fsx_extsize;
    fa->fsx_nextents = st.fsx_nextents;
    fa->fsx_projid = st.fsx_projid;
    fa->fsx_cowextsize = st.fsx_cowextsize;
    return 0;
}

inline int fix_fileattr_set(struct mnt_idmap *, dentry *d, file_kattr *fa)
{
    fix.fileattr_set_calls++;
    fix.attrs[d->d_inode] = *fa;
    return 0;
}

inline loff_t fix_remap(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t len,
                        unsigned int flags)
{
    fix.remap_calls++;
    fix.remap_len = len;
    fix.remap_flags = flags;
    if (fix.prep) {
        fix.prep_result = generic_remap_file_range_prep(in, pos_in, out, pos_out, &len, flags);
        if (fix.prep_result < 0)
            return fix.prep_result;
    }
    fix.remap_prepared = len;
    return len;
}

inline file_ops fix_fops;
inline inode_ops fix_file_iops, fix_dir_iops;

// Gives the file (and its inode) the fixture tables.
inline void fixturize(struct file *f)
{
    inode *i = f->f_inode;
    if (S_ISDIR(i->i_mode)) {
        fix_dir_iops = shmem_dir_inode_operations;
        fix_dir_iops.fileattr_get = fix_fileattr_get;
        fix_dir_iops.fileattr_set = fix_fileattr_set;
        i->i_op = &fix_dir_iops;
        return;
    }
    fix_fops = shmem_file_operations;
    fix_fops.remap_file_range = fix_remap;
    fix_file_iops = shmem_inode_operations;
    fix_file_iops.fiemap = fix_fiemap;
    fix_file_iops.fileattr_get = fix_fileattr_get;
    fix_file_iops.fileattr_set = fix_fileattr_set;
    i->i_op = &fix_file_iops;
    i->i_fop = &fix_fops;
    f->f_op = &fix_fops;
}
// Back to tmpfs's own tables before the file goes.
inline void unfixturize(struct file *f)
{
    inode *i = f->f_inode;
    if (S_ISDIR(i->i_mode)) {
        i->i_op = &shmem_dir_inode_operations;
        return;
    }
    i->i_op = &shmem_inode_operations;
    i->i_fop = &shmem_file_operations;
    f->f_op = &shmem_file_operations;
}

// Runs body over a tmpfs root with the fixture cleared.
inline void run(std::function<void(dirops_test::tree &)> body)
{
    splice_test::run([&](dirops_test::tree &t) {
        fix = {};
        fix.prep = true;
        fix.supported = EXTENT_MAP_FLAG_SYNC;
        body(t);
        fix.attrs.clear();
    });
}

inline long ioctl_call(int fd, unsigned int cmd, unsigned long arg) { return sc(sys_ioctl, unsigned(fd), cmd, arg); }
inline long ioctl_ptr(int fd, unsigned int cmd, const void *arg) { return ioctl_call(fd, cmd, ua(arg)); }

// A record in user memory and back.
template <typename T> inline T *user_rec(const T &v, size_t extra = 0)
{
    return static_cast<T *>(test_user::place(&v, sizeof v + extra));
}
template <typename T> inline T read_rec(const T *u)
{
    T v;
    std::memcpy(&v, test_user::read(u, sizeof v).data(), sizeof v);
    return v;
}
inline int *user_int(int v) { return user_rec(v); }
inline int read_int(const int *u) { return read_rec(u); }

} // namespace ioctl_test
