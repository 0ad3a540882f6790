// ext4 volumes on a memory disk: an image made by mke2fs (tests/system/ext4_images.h) copied
// into a registered memdisk with the node /dev/e4, mounted through the real mount context with
// the type and options the test names, and the kernel log of the attempt.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

// The kernel's headers come before the host's file-control names of ext4_images.h.
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/init_syscalls.h>
#include <vorel/mount.h>
#include <vorel/path.h>
#include <vorel/seq_file.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/task_work.h>

#include <tests/shared/printk_capture.h>
#include <tests/system/ext4_images.h>

#include "../../base/fs_context_env.h"
#include "../../block/block_env.h"
#include "../../../fs/ext4/ext4.h"
#include "../fs_env.h"

namespace ext4_test {

using namespace vorel;

// The three types, registered once as the start-up does it, with the journal's caches.
inline void register_types()
{
    ASSERT_EQ(journal_init(), 0);
    fs_type *t = get_fs_type("ext4");
    if (t) {
        put_filesystem(t);
        return;
    }
    ASSERT_EQ(ext4_init_fs(), 0);
}

// A memory disk holding an image, named "e4" (8:16), with the node /dev/e4; a second disk of
// a test takes another name and minor.
struct image_disk {
    memdisk::memdisk *md = nullptr;
    int major_ret = 0;
    std::vector<uint8_t> image;
    std::string node;

    explicit image_disk(const std::vector<uint8_t> &img, unsigned logical_block_size = 512, const char *name = "e4",
                        int minor = 16)
        : image(img), node(std::string("/dev/") + name)
    {
        dcore_test::give_fs_contexts();
        block_test::online();
        major_ret = register_blkdev(8, "sd");
        memdisk::disk_config cfg;
        cfg.name = name;
        cfg.major = 8;
        cfg.first_minor = minor;
        cfg.minors = 1;
        cfg.nr_sectors = (img.size() + 511) / 512;
        cfg.logical_block_size = logical_block_size;
        md = memdisk::create_disk(cfg);
        memdisk::write_bytes(md, 0, img.data(), img.size());
        int err = init_mkdir("/dev", 0755);
        EXPECT_TRUE(err == 0 || err == -EEXIST) << err;
        init_unlink(node.c_str());
        EXPECT_EQ(init_mknod(node.c_str(), S_IFBLK | 0600, new_encode_dev(MKDEV(8, unsigned(minor)))), 0);
    }
    ~image_disk()
    {
        init_unlink(node.c_str());
        // Whatever the mount cached of the device goes before the disk does.
        memdisk::destroy_disk(md);
        if (!major_ret)
            unregister_blkdev(8, "sd");
    }
    // The disk's bytes now.
    std::vector<uint8_t> bytes()
    {
        std::vector<uint8_t> b(image.size());
        memdisk::read_bytes(md, 0, b.data(), b.size());
        return b;
    }
    // Writes the disk's bytes now into the image file at path (for the tools).
    bool save(const std::string &path)
    {
        std::vector<uint8_t> b = bytes();
        return ext4_images::write_file(path, 0, b.data(), b.size());
    }
    // How many bios wrote to the disk since it was made.
    size_t writes() const
    {
        size_t n = 0;
        for (const memdisk::seen_bio &s : md->seen)
            if ((s.opf & REQ_OP_MASK) == REQ_OP_WRITE)
                n++;
        return n;
    }
};

// A mount of /dev/e4 with the type and "key=value" or "key" options; the log of the attempt.
struct ext4_mount {
    fs_test::mount_ref m;
    std::string log;
    super_block *sb() const { return m.sb; }
    int err() const { return m.err; }
};

inline ext4_mount mount_volume(const char *type, const std::vector<std::string> &options = {},
                               unsigned sb_flags = SBF_RDONLY, const char *source = "/dev/e4")
{
    register_types();
    ext4_mount r;
    test_log::clear();
    fs_type *t = get_fs_type(type);
    EXPECT_NE(t, nullptr);
    fs_context *fc = fs_context_for_mount(t, sb_flags);
    put_filesystem(t);
    if (IS_ERR(fc)) {
        r.m.err = int(PTR_ERR(fc));
        return r;
    }
    fc->source = kstrdup(source, GFP_KERNEL);
    for (const std::string &o : options) {
        size_t eq = o.find('=');
        int err;
        if (eq == std::string::npos)
            err = vfs_parse_fs_string(fc, o.c_str(), nullptr);
        else
            err = vfs_parse_fs_string(fc, o.substr(0, eq).c_str(), o.substr(eq + 1).c_str());
        if (err) {
            r.m.err = err;
            put_fs_context(fc);
            r.log = test_log::plain();
            return r;
        }
    }
    r.m.fc = fc;
    r.m.err = vfs_get_tree(fc);
    if (r.m.err) {
        put_fs_context(fc);
        r.m.fc = nullptr;
    } else {
        r.m.sb = fc->root->d_sb;
        up_write(&r.m.sb->s_umount);
    }
    r.log = test_log::plain();
    return r;
}

// The options the mount table shows for the volume.
inline std::string show_options(super_block *sb)
{
    char buf[512] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf - 1;
    sb->s_op->show_options(&m, sb->s_root);
    return std::string(buf, m.count);
}

// A remount with the read-only flag as given, and one option (or none); the result.
inline int remount(ext4_mount &m, unsigned flags, const char *key = nullptr, const char *value = nullptr)
{
    fs_context *fc = fs_context_for_reconfigure(m.sb()->s_root, flags, SBF_RDONLY);
    EXPECT_FALSE(IS_ERR(fc));
    int err = key ? vfs_parse_fs_string(fc, key, value) : 0;
    if (!err) {
        down_write(&m.sb()->s_umount);
        err = reconfigure_super(fc);
        up_write(&m.sb()->s_umount);
    }
    put_fs_context(fc);
    return err;
}

inline void unmount_volume(ext4_mount &m)
{
    fs_test::unmount(m.m);
    task_work_run();
}

// An open file of the inode on the mounted volume (no names needed: the inode by number).
struct open_inode {
    vfsmount *mnt = nullptr;
    struct file *f = nullptr;
    int err = 0;
    open_inode(ext4_mount &m, unsigned ino, int flags = O_RDONLY)
    {
        mnt = vfs_create_mount(m.m.fc);
        if (IS_ERR(mnt)) {
            err = int(PTR_ERR(mnt));
            mnt = nullptr;
            return;
        }
        // An internal mount is torn down at once by its last put, in any task.
        mnt->mnt_flags |= MNT_INTERNAL;
        inode *i = ext4_iget(m.sb(), ino, EXT4_IGET_NORMAL);
        if (IS_ERR(i)) {
            err = int(PTR_ERR(i));
            return;
        }
        dentry *d = d_obtain_alias(i);
        if (IS_ERR(d)) {
            err = int(PTR_ERR(d));
            return;
        }
        path p = {mnt, d};
        f = dentry_open(&p, flags, current_cred());
        dput(d);
        if (IS_ERR(f)) {
            err = int(PTR_ERR(f));
            f = nullptr;
        }
    }
    ~open_inode() { close(); }
    // Closes the file and drops the mount reference (before an unmount).
    void close()
    {
        if (f)
            __fput_sync(f);
        if (mnt)
            mntput(mnt);
        f = nullptr;
        mnt = nullptr;
    }
    // The whole file read in pieces of the given size; on an error, the error.
    int read_all(size_t piece, std::vector<uint8_t> *out)
    {
        out->clear();
        loff_t pos = 0;
        std::vector<uint8_t> buf(piece);
        for (;;) {
            vorel::ssize_t n = kernel_read(f, buf.data(), piece, &pos);
            if (n < 0)
                return int(n);
            if (n == 0)
                return 0;
            out->insert(out->end(), buf.begin(), buf.begin() + n);
        }
    }
};

// The image of a fresh volume: a temporary file made by mke2fs from a small source tree.
inline std::vector<uint8_t> volume(unsigned size_kib, const std::string &options, std::string *path_out = nullptr)
{
    std::string dir = ext4_images::temp_dir();
    ext4_images::write_source_tree(dir + "/src");
    std::string path = ext4_images::make_volume(dir + "/vol.img", size_kib, options, dir + "/src");
    EXPECT_NE(path, "") << options;
    if (path_out)
        *path_out = path;
    return ext4_images::read_file(path);
}

// The usual volumes: 4 KiB blocks with 64-bit descriptors and metadata checksums, and 1 KiB
// blocks with 32-byte descriptors carrying CRC-16 checksums and block-mapped files.
inline const char *csum64_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal -E root_owner=1234:5678";
inline const char *crc16_options = "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,uninit_bg,^has_journal";

// ---- Helpers of the write and truncation tests -------------------------------------------------

// The pattern bytes of a write: never zero, different for every call.
inline std::vector<uint8_t> pattern(size_t n, unsigned seed) { return ext4_images::seeded_bytes(n, seed, 0); }

// Applies a write to the host copy as the file system should.
inline void host_write(std::vector<uint8_t> &f, uint64_t pos, const std::vector<uint8_t> &data)
{
    ext4_images::put_bytes(f, pos, data);
}

// Writes the disk's bytes to a file in the volume record's directory, for the tools.
template <typename V> std::string save_disk(image_disk &disk, const V &v, const char *name)
{
    std::string path = v.dir + "/" + name;
    std::vector<uint8_t> b = disk.bytes();
    EXPECT_TRUE(ext4_images::write_file(path, 0, b.data(), b.size()));
    return path;
}

inline std::string e2fsck_output(const std::string &image)
{
    return ext4_images::command_output("e2fsck -fn " + image + " 2>&1");
}

// Every file of a volume record (dir, files by name, ino by name) dumped by debugfs equals the host's copy; stat's size matches.
template <typename V> void expect_files(const std::string &image, const V &v)
{
    for (const auto &[name, bytes] : v.files) {
        std::string out = v.dir + "/dump." + name;
        unlink(out.c_str());
        ext4_images::command_output("debugfs -R 'dump /" + name + " " + out + "' " + image);
        std::vector<uint8_t> got = ext4_images::read_file(out);
        EXPECT_EQ(got.size(), bytes.size()) << name;
        EXPECT_TRUE(got == bytes) << name;
        ext4_images::inode_facts st = ext4_images::debugfs_stat(image, v.ino.at(name));
        EXPECT_EQ(st.size, bytes.size()) << name;
    }
}

// The blocks debugfs counts for a file's data and tree: its "stat" block count in 512-byte units.
inline uint64_t blockcount(const std::string &image, unsigned ino) { return ext4_images::debugfs_stat(image, ino).blockcount; }

inline vorel::ssize_t write_at(struct file *f, uint64_t pos, const std::vector<uint8_t> &data)
{
    loff_t p = loff_t(pos);
    return kernel_write(f, data.data(), data.size(), &p);
}

struct extent_shape {
    u32 lblk;
    unsigned len;
    bool unwritten;
};

// The root's extents (a tree of depth 0) are the shape.
inline void expect_shape(inode *i, const std::vector<extent_shape> &want)
{
    ext4_extent_header *eh = ext_inode_hdr(i);
    ASSERT_EQ(le16_to_cpu(eh->eh_depth), 0);
    std::string got;
    for (unsigned k = 0; k < le16_to_cpu(eh->eh_entries); k++) {
        ext4_extent *ex = EXT_FIRST_EXTENT(eh) + k;
        got += " " + std::to_string(le32_to_cpu(ex->ee_block)) + "+" + std::to_string(ext4_ext_get_actual_len(ex)) +
               (ext4_ext_is_unwritten(ex) ? "u" : "");
    }
    ASSERT_EQ(le16_to_cpu(eh->eh_entries), want.size()) << got;
    for (size_t k = 0; k < want.size(); k++) {
        ext4_extent *ex = EXT_FIRST_EXTENT(eh) + k;
        EXPECT_EQ(le32_to_cpu(ex->ee_block), want[k].lblk) << k;
        EXPECT_EQ(ext4_ext_get_actual_len(ex), want[k].len) << k;
        EXPECT_EQ(ext4_ext_is_unwritten(ex), want[k].unwritten) << k;
    }
}

// ---- Volumes made from a tree the test describes ----------------------------------------------

// A file of the source tree: data runs (byte offset, length) and the size.
struct tree_file {
    std::string name;
    std::vector<std::pair<uint64_t, size_t>> runs;
    uint64_t size;
};

// The volume: its directory and image, and the test's model of every file with its inode.
struct tree_volume {
    std::string dir, image;
    unsigned block = 0;
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, unsigned> ino;
    std::vector<uint8_t> bytes;
};

inline tree_volume make_tree_volume(unsigned block, unsigned size_kib, const char *options, const std::vector<tree_file> &tree)
{
    tree_volume v;
    v.block = block;
    v.dir = ext4_images::temp_dir();
    std::string src = v.dir + "/src";
    EXPECT_EQ(system(("mkdir -p " + src).c_str()), 0);
    unsigned seed = 1;
    for (const tree_file &t : tree) {
        std::vector<uint8_t> model(t.size, 0);
        for (auto [off, len] : t.runs) {
            std::vector<uint8_t> d = pattern(len, seed++);
            EXPECT_TRUE(ext4_images::write_file(src + "/" + t.name, off, d.data(), d.size()));
            std::memcpy(model.data() + off, d.data(), len);
        }
        EXPECT_EQ(truncate((src + "/" + t.name).c_str(), off_t(t.size)), 0);
        v.files[t.name] = model;
    }
    v.image = ext4_images::make_volume(v.dir + "/vol.img", size_kib, options, src);
    EXPECT_NE(v.image, "");
    for (const tree_file &t : tree)
        v.ino[t.name] = ext4_images::inode_of(v.image, "/" + t.name);
    v.bytes = ext4_images::read_file(v.image);
    return v;
}

// Runs fn on a read-write mount of the volume, then checks it after the unmount: e2fsck clean and
// every file as the model says.  The saved image's path.
template <typename F> std::string on_volume(tree_volume &v, const std::vector<std::string> &opts, F fn)
{
    std::string img;
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", opts, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        fn(m);
        unmount_volume(m);
        img = save_disk(disk, v, "after.img");
    });
    return img;
}

} // namespace ext4_test
