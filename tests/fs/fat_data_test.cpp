// FAT file data and handles on volumes made by mkfs.fat: the zero fill of writes past the
// size, the direct write completed buffered, truncation, fallocate, FAT's permission model,
// the attribute ioctls, the export operations and reconnection of a deep directory; broken
// chains, the size limit, a full volume and bad handles.  After each writing test fsck.fat -n
// finds the volume clean and mtools reads the bytes written.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <tests/shared/signal_queue.h>
#include <tests/shared/user_memory.h>
#include <uapi/vorel/msdos_fs.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/exportfs.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/ioctl.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/shmem_fs.h>
#include <vorel/slab.h>
#include <vorel/task_work.h>
#include <vorel/vmalloc.h>

#include "fat_env.h"

using namespace fat_test;

namespace {

struct fat_data_suite : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr const char *MNT = "/fatdmnt";

std::string p(const std::string &rel) { return std::string(MNT) + "/" + rel; }

void close_now(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

struct mounted {
    fat_disk disk;
    int err;
    mounted(const bytes &img, const std::string &opts, unsigned flags = 0) : disk(img)
    {
        int e = init_mkdir(MNT, 0755);
        EXPECT_TRUE(e == 0 || e == -EEXIST) << e;
        static char page[4096];
        std::memset(page, 0, sizeof(page));
        std::memcpy(page, opts.data(), opts.size());
        err = init_mount("/dev/fatd", MNT, "vfat", flags, opts.empty() ? nullptr : page);
    }
    bytes done()
    {
        // Files the kernel opened itself (the name search of a reconnection) close first.
        task_work_run();
        flush_delayed_fput();
        {
            // The last reference to a mount dropped by a kernel thread is put by delayed work;
            // a task's is put by its task work, run here: the volume is shut down, and its
            // metadata written, before the disk is read.
            as_user_task u;
            EXPECT_EQ(init_umount(MNT, 0), 0);
            task_work_run();
        }
        flush_delayed_fput();
        rcu_barrier();
        return disk.image();
    }
};

// The bytes of a file of the image as mtype reads them.
std::string mtype(const bytes &img, const std::string &name)
{
    std::string path = scratch("mtype");
    write_file(path, img);
    int st;
    std::string out = run_tool("MTOOLS_SKIP_CHECK=1 mtype -i " + path + " ::" + name + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0) << name;
    std::remove(path.c_str());
    return out;
}

struct file *open_file(const std::string &path, int flags)
{
    struct file *f = filp_open(path.c_str(), flags, 0644);
    EXPECT_FALSE(IS_ERR(f)) << path << " " << PTR_ERR(f);
    return IS_ERR(f) ? nullptr : f;
}

vorel::ssize_t write_at(struct file *f, const std::string &data, loff_t pos)
{
    return kernel_write(f, data.data(), data.size(), &pos);
}

std::string read_at(struct file *f, size_t len, loff_t pos, vorel::ssize_t *ret = nullptr)
{
    std::string s(len, '\0');
    vorel::ssize_t n = kernel_read(f, s.data(), len, &pos);
    if (ret)
        *ret = n;
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
}

// Writes the file whole (created or cut to nothing first).
void put_file(const std::string &path, const std::string &data)
{
    struct file *f = open_file(path, O_CREAT | O_TRUNC | O_WRONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_at(f, data, 0), vorel::ssize_t(data.size()));
    close_now(f);
}

int truncate_to(const std::string &path, loff_t len)
{
    ::vorel::path pth;
    int err = kern_path(path.c_str(), 0, &pth);
    if (err)
        return err;
    err = int(vfs_truncate(&pth, len));
    path_put(&pth);
    return err;
}

inode *inode_of(const std::string &path, ::vorel::path *out)
{
    if (kern_path(path.c_str(), 0, out))
        return nullptr;
    return d_inode(out->dentry);
}

long ioctl_u32(const std::string &path, unsigned cmd, u32 *value)
{
    struct file *f = open_file(path, O_RDONLY);
    if (!f)
        return -EBADF;
    void *ua = test_user::place(value, sizeof(*value));
    long r = vfs_ioctl(f, cmd, reinterpret_cast<unsigned long>(ua));
    std::string back = test_user::read(ua, sizeof(*value));
    std::memcpy(value, back.data(), sizeof(*value));
    close_now(f);
    return r;
}

int chmod_to(const std::string &path, umode_t mode)
{
    ::vorel::path pth;
    int err = kern_path(path.c_str(), 0, &pth);
    if (err)
        return err;
    err = chmod_common(&pth, mode);
    path_put(&pth);
    return err;
}

// The clusters fsck.fat counts as used.
unsigned used_clusters(const bytes &img)
{
    fsck_report r = fsck(img);
    EXPECT_TRUE(r.clean) << r.text;
    return r.used;
}

} // namespace

// A write at 1 MiB into an empty file zero-fills everything below it through the page cache;
// the bytes read back and as mtype reads them are zeros, then the written ones.
TEST_F(fat_data_suite, a_write_past_the_size_zero_fills_below_it)
{
    run([] {
        const std::pair<const char *, unsigned> volumes[] = {{"-F 12 -s 8", 8192}, {"-F 16 -s 4", 16384}, {"-F 32 -s 1", 40960}};
        for (const auto &[args, kib] : volumes) {
            SCOPED_TRACE(args);
            auto held = std::make_unique<mounted>(mkfs(args, kib), "");
            ASSERT_EQ(held->err, 0) << log();
            struct file *f = open_file(p("hole.bin"), O_CREAT | O_RDWR);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(write_at(f, "END", 1 << 20), 3);
            EXPECT_EQ(i_size_read(f->f_inode), (1 << 20) + 3);
            // Allocated in whole blocks.
            EXPECT_EQ(FAT_I(f->f_inode)->allocated_size, (1 << 20) + 512);
            EXPECT_EQ(read_at(f, 1 << 20, 0), std::string(1 << 20, '\0'));
            EXPECT_EQ(read_at(f, 10, 1 << 20), "END");
            EXPECT_EQ(vfs_fsync(f, 0), 0);
            close_now(f);
            bytes img = held->done();
            held.reset();
            used_clusters(img);
            EXPECT_EQ(mtype(img, "hole.bin"), std::string(1 << 20, '\0') + "END");
        }
    });
}

// A direct write that ends past the allocated size is completed by the buffered path and read
// back by mtype.
TEST_F(fat_data_suite, a_direct_write_past_the_allocated_size_completes_buffered)
{
    run([] {
        auto held = std::make_unique<mounted>(mkfs("-F 16 -s 4", 16384), "");
        ASSERT_EQ(held->err, 0) << log();
        struct file *f = open_file(p("direct.bin"), O_CREAT | O_RDWR | O_DIRECT_IO);
        ASSERT_NE(f, nullptr);
        // The direct slot itself declines: nothing is allocated for it yet.
        std::string a(8192, 'a');
        EXPECT_EQ(write_at(f, a, 0), 8192);
        EXPECT_EQ(FAT_I(f->f_inode)->allocated_size, 8192);
        close_now(f);
        bytes img = held->done();
        held.reset();
        used_clusters(img);
        EXPECT_EQ(mtype(img, "direct.bin"), a);
    });
}

// Direct reads into kernel memory (as a kernel reader such as the loop device makes them):
// buffers from kmalloc, slab-sized and larger than a page, and from vmalloc, each at an
// offset aligned to the sectors, read the file's bytes as the buffered path does.
TEST_F(fat_data_suite, a_direct_read_into_kernel_memory_reads_the_file)
{
    run([] {
        auto held = std::make_unique<mounted>(mkfs("-F 16 -s 4", 16384), "");
        ASSERT_EQ(held->err, 0) << log();
        std::string data(65536, '\0');
        for (size_t k = 0; k < data.size(); k++)
            data[k] = char('a' + (k * 7 + k / 512) % 26);
        put_file(p("kread.bin"), data);
        struct file *f = open_file(p("kread.bin"), O_RDONLY | O_DIRECT_IO);
        ASSERT_NE(f, nullptr);
        struct kbuf_case {
            const char *what;
            size_t len;
            loff_t pos;
            bool vm;
        };
        const kbuf_case cases[] = {
            {"kmalloc, 512 bytes", 512, 1024, false},
            {"kmalloc, 2048 bytes", 2048, 4096, false},
            {"kmalloc, 16 KiB", 16384, 8192, false},
            {"vmalloc, 20 KiB", 20480, 2048, true},
            {"kmalloc, 8 KiB past the size", 8192, 61440, false},
        };
        for (const kbuf_case &c : cases) {
            SCOPED_TRACE(c.what);
            char *buf = static_cast<char *>(c.vm ? vmalloc(c.len) : kmalloc(c.len, GFP_KERNEL));
            ASSERT_NE(buf, nullptr);
            std::memset(buf, 0, c.len);
            loff_t pos = c.pos;
            vorel::ssize_t n = kernel_read(f, buf, c.len, &pos);
            size_t want = std::min(c.len, data.size() - size_t(c.pos));
            EXPECT_EQ(n, vorel::ssize_t(want));
            if (n == vorel::ssize_t(want))
                EXPECT_TRUE(std::string(buf, want) == data.substr(size_t(c.pos), want));
            EXPECT_EQ(pos, c.pos + loff_t(want));
            if (c.vm)
                vfree(buf);
            else
                kfree(buf);
        }
        close_now(f);
        bytes img = held->done();
        held.reset();
        used_clusters(img);
    });
}

// Truncating to 1 byte keeps one cluster with end of chain in its entry; to 0 the entry names
// no cluster and the chain is free; growing by truncate zero-fills.
TEST_F(fat_data_suite, truncation_keeps_the_clusters_of_the_new_size)
{
    run([] {
        bytes base;
        {
            auto held = std::make_unique<mounted>(mkfs("-F 16 -s 4", 16384), "");
            ASSERT_EQ(held->err, 0) << log();
            base = held->done();
        }
        unsigned before = used_clusters(base);
        auto held = std::make_unique<mounted>(base, "");
        std::string data(3 * 2048 + 5, 'q');
        put_file(p("one.bin"), data);
        put_file(p("zero.bin"), data);
        put_file(p("grow.bin"), "g");
        EXPECT_EQ(truncate_to(p("one.bin"), 1), 0);
        EXPECT_EQ(truncate_to(p("zero.bin"), 0), 0);
        EXPECT_EQ(truncate_to(p("grow.bin"), 5000), 0);
        ::vorel::path pth;
        inode *z = inode_of(p("zero.bin"), &pth);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(FAT_I(z)->i_start, 0);
        EXPECT_EQ(z->i_blocks, 0u);
        path_put(&pth);
        inode *o = inode_of(p("one.bin"), &pth);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->i_blocks, 2048u / 512);
        path_put(&pth);
        bytes img = held->done();
        held.reset();
        // one cluster for one.bin, three for grow.bin's 5000 bytes.
        EXPECT_EQ(used_clusters(img), before + 1 + 3);
        EXPECT_EQ(mtype(img, "one.bin"), "q");
        EXPECT_EQ(mtype(img, "zero.bin"), "");
        EXPECT_EQ(mtype(img, "grow.bin"), "g" + std::string(4999, '\0'));
    });
}

// Modes FAT can hold: with fmask 0022 (showexec: a .txt file is 0644), 0444 sets the
// read-only attribute, 0644 clears it, 0640 is dropped silently; owner changes fail with
// -EPERM, or change nothing quietly with "quiet".
TEST_F(fat_data_suite, modes_and_owners_follow_the_fat_permission_model)
{
    run([] {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(quiet);
            auto held = std::make_unique<mounted>(mkfs("-F 16 -s 4", 16384),
                                                  quiet ? "fmask=0022,showexec,quiet" : "fmask=0022,showexec");
            ASSERT_EQ(held->err, 0) << log();
            put_file(p("m.txt"), "m");
            struct case_row {
                umode_t mode;
                umode_t want;
                u32 want_attr;
            } rows[] = {
                {0444, 0444, 0x21},
                {0644, 0644, 0x20},
                {0640, 0644, 0x20},
            };
            for (const case_row &c : rows) {
                SCOPED_TRACE(c.mode);
                EXPECT_EQ(chmod_to(p("m.txt"), c.mode), 0);
                stat_attrs st;
                ASSERT_EQ(init_stat(p("m.txt").c_str(), &st, 0), 0);
                EXPECT_EQ(st.mode & 0777, c.want);
                u32 attr = 0;
                EXPECT_EQ(ioctl_u32(p("m.txt"), FAT_IOCTL_GET_ATTRIBUTES, &attr), 0);
                EXPECT_EQ(attr, c.want_attr);
            }
            ::vorel::path pth;
            ASSERT_EQ(kern_path(p("m.txt").c_str(), 0, &pth), 0);
            EXPECT_EQ(chown_common(&pth, 1000, u32(-1)), quiet ? 0 : -EPERM);
            EXPECT_EQ(d_inode(pth.dentry)->i_uid, 0u);
            path_put(&pth);
            bytes img = held->done();
            held.reset();
            used_clusters(img);
        }
    });
}

// A keep-size fallocate one byte past the clusters adds one cluster and keeps the size; the
// cluster goes back to the volume when the inode is evicted.
TEST_F(fat_data_suite, keep_size_fallocate_is_released_at_eviction)
{
    run([] {
        auto held = std::make_unique<mounted>(mkfs("-F 16 -s 4", 16384), "");
        ASSERT_EQ(held->err, 0) << log();
        put_file(p("fa.bin"), std::string(100, 'f'));
        bytes mid = held->done();
        held.reset();
        unsigned before = used_clusters(mid);
        held = std::make_unique<mounted>(mid, "");
        struct file *f = open_file(p("fa.bin"), O_RDWR);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 2048, 1), 0);
        EXPECT_EQ(f->f_inode->i_blocks, 2u * 2048 / 512);
        EXPECT_EQ(i_size_read(f->f_inode), 100);
        // Normal mode grows the size with zeros.
        EXPECT_EQ(vfs_fallocate(f, 0, 0, 50), 0);
        EXPECT_EQ(i_size_read(f->f_inode), 100);
        EXPECT_EQ(vfs_fallocate(f, 3, 0, 50), -EOPNOTSUPP);
        close_now(f);
        bytes img = held->done();
        held.reset();
        EXPECT_EQ(used_clusters(img), before);
        EXPECT_EQ(mtype(img, "fa.bin"), std::string(100, 'f'));
    });
}

// The root accepts only the directory bit; attributes set by ioctl: the volume and directory
// bits never, the others as given; a read-only volume refuses; the volume id as mkfs.fat set it.
TEST_F(fat_data_suite, attribute_ioctls_on_files_and_the_root)
{
    run([] {
        auto held = std::make_unique<mounted>(mkfs("-F 32 -s 1 -i 1234abcd", 40960), "");
        ASSERT_EQ(held->err, 0) << log();
        put_file(p("a.txt"), "a");
        struct row {
            const char *path;
            u32 set;
            long ret;
            u32 get;
        } rows[] = {
            {"", 0x16, -EINVAL, 0x10},
            {"", 0x10, 0, 0x10},
            {"a.txt", 0x22, 0, 0x22},
            {"a.txt", 0x3f, 0, 0x27}, // volume and directory bits dropped
            {"a.txt", 0x120, 0, 0x20}, // bits above the byte are not attributes
        };
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.set));
            u32 v = r.set;
            EXPECT_EQ(ioctl_u32(p(r.path), FAT_IOCTL_SET_ATTRIBUTES, &v), r.ret);
            v = 0;
            EXPECT_EQ(ioctl_u32(p(r.path), FAT_IOCTL_GET_ATTRIBUTES, &v), 0);
            EXPECT_EQ(v, r.get);
        }
        u32 id = 0;
        EXPECT_EQ(ioctl_u32(p(""), FAT_IOCTL_GET_VOLUME_ID, &id), 0);
        EXPECT_EQ(id, 0x1234abcdu);
        EXPECT_EQ(ioctl_u32(p("a.txt"), 0x40047299, &id), -ENOTTY);
        {
            // Without ownership of the file (a user without capabilities).
            cred *c = prepare_creds();
            c->euid = c->fsuid = 1000;
            c->egid = c->fsgid = 1000;
            c->cap_effective = c->cap_permitted = kernel_cap_t{};
            const cred *old = override_creds(c);
            u32 v = 0x21;
            EXPECT_EQ(ioctl_u32(p("a.txt"), FAT_IOCTL_SET_ATTRIBUTES, &v), -EPERM);
            revert_creds(old);
            put_cred(c);
        }
        bytes img = held->done();
        held.reset();
        used_clusters(img);

        mounted ro(img, "", 0x1); // the read-only mount flag
        ASSERT_EQ(ro.err, 0);
        u32 v = 0x20;
        EXPECT_EQ(ioctl_u32(p("a.txt"), FAT_IOCTL_SET_ATTRIBUTES, &v), -EROFS);
        ro.done();
    });
}

// The size limit: no byte at or past 2^32 - 1 bytes, no seek past it, nothing allocated.
TEST_F(fat_data_suite, the_size_limit_refuses_with_efbig)
{
    run([] {
        auto held = std::make_unique<mounted>(mkfs("-F 32 -s 1", 40960), "");
        ASSERT_EQ(held->err, 0) << log();
        struct file *f = open_file(p("big.bin"), O_CREAT | O_RDWR | O_LARGE_FILE);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(write_at(f, "x", 0xffffffffll), -EFBIG);
        // A seek may reach the largest size but not pass it, as for every file of a limited size.
        EXPECT_EQ(vfs_llseek(f, 0xffffffffll, SEEK_SET), 0xffffffffll);
        EXPECT_EQ(vfs_llseek(f, 0x100000000ll, SEEK_SET), -EINVAL);
        EXPECT_EQ(vfs_fallocate(f, 0, 0xfffffff0ll, 0x100), -EFBIG);
        EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 0xfffffff0ll, 0x100), -EFBIG);
        EXPECT_EQ(do_ftruncate(f, 0x100000000ll, 1), -EFBIG);
        EXPECT_EQ(f->f_inode->i_blocks, 0u);
        EXPECT_EQ(i_size_read(f->f_inode), 0);
        close_now(f);
        bytes img = held->done();
        held.reset();
        used_clusters(img);
    });
}

// A volume that fills during a write: the bytes that fit are written, the next write gets
// -ENOSPC, and the size and the chain agree (fsck.fat clean).
TEST_F(fat_data_suite, a_full_volume_ends_the_write_with_the_bytes_written)
{
    run([] {
        auto held = std::make_unique<mounted>(mkfs("-F 12 -s 1", 1024), "");
        ASSERT_EQ(held->err, 0) << log();
        struct file *f = open_file(p("fill.bin"), O_CREAT | O_RDWR);
        ASSERT_NE(f, nullptr);
        std::string chunk(64 << 10, 'z');
        loff_t total = 0;
        vorel::ssize_t n;
        while ((n = write_at(f, chunk, total)) == vorel::ssize_t(chunk.size()))
            total += n;
        ASSERT_GE(n, 0) << "the short write reports its bytes";
        total += n;
        EXPECT_EQ(write_at(f, chunk, total), -ENOSPC);
        EXPECT_EQ(i_size_read(f->f_inode), total);
        // A hole fill past the end fails whole.
        EXPECT_EQ(write_at(f, "y", total + (256 << 10)), -ENOSPC);
        EXPECT_EQ(i_size_read(f->f_inode), total);
        close_now(f);
        bytes img = held->done();
        held.reset();
        used_clusters(img);
        EXPECT_EQ(mtype(img, "fill.bin").size(), size_t(total));
    });
}

// A chain shorter than the size ends reads with -EIO at the missing cluster, a chain looping
// back inside the size with -EIO where the loop is seen; neither returns another file's bytes.
TEST_F(fat_data_suite, broken_chains_end_reads_with_eio)
{
    run([] {
        for (const char *kind : {"short", "loop"}) {
            SCOPED_TRACE(kind);
            bytes img;
            {
                auto held = std::make_unique<mounted>(mkfs("-F 16 -s 1", 8192), "");
                ASSERT_EQ(held->err, 0) << log();
                put_file(p("victim.bin"), std::string(4 * 512, 'v'));
                put_file(p("other.bin"), std::string(4 * 512, 'o'));
                img = held->done();
            }
            // victim's first cluster: the entry's start field; its FAT16 entry in the first FAT.
            unsigned reserved = get16(img, 14), bps = get16(img, 11);
            unsigned root = (reserved + img[16] * get16(img, 22)) * bps;
            long ent = -1;
            for (unsigned i = 0; i < 512; i++)
                if (!std::memcmp(&img[root + i * 32], "VICTIM  BIN", 11))
                    ent = long(root + i * 32);
            ASSERT_GE(ent, 0);
            unsigned first = get16(img, size_t(ent) + 26);
            size_t fat = size_t(reserved) * bps;
            if (!std::strcmp(kind, "short"))
                put16(img, fat + (first + 1) * 2, 0xffff); // ends after two clusters
            else
                put16(img, fat + (first + 1) * 2, first); // the second cluster leads back to the first
            mounted mnt(img, "errors=continue");
            ASSERT_EQ(mnt.err, 0);
            struct file *f = open_file(p("victim.bin"), O_RDONLY);
            ASSERT_NE(f, nullptr);
            vorel::ssize_t ret;
            std::string got = read_at(f, 4 * 512, 0, &ret);
            if (!std::strcmp(kind, "short")) {
                // The two clusters of the chain, then the end of the chain where a third
                // should be.
                EXPECT_TRUE(ret == -EIO || ret == 2 * 512) << ret;
                EXPECT_EQ(got.find_first_not_of('v'), std::string::npos);
                read_at(f, 512, 3 * 512, &ret);
                EXPECT_EQ(ret, -EIO);
            } else {
                // The link back to the first cluster is where the loop is seen: the two
                // clusters of the chain, then -EIO.
                EXPECT_TRUE(ret == -EIO || ret == 2 * 512) << ret;
                EXPECT_EQ(got.find_first_not_of('v'), std::string::npos);
                read_at(f, 512, 2 * 512, &ret);
                EXPECT_EQ(ret, -EIO);
                EXPECT_NE(log().find("detected the cluster chain loop"), std::string::npos);
            }
            EXPECT_EQ(got.find('o'), std::string::npos);
            close_now(f);
            mnt.done();
        }
    });
}

namespace {

int accept_any(void *, dentry *) { return 1; }

// The handle of the path, by the volume's encoder.
int encode(const std::string &path, u32 *fh, int *len, bool connectable)
{
    ::vorel::path pth;
    int err = kern_path(path.c_str(), 0, &pth);
    if (err)
        return err;
    int type = exportfs_encode_fh(pth.dentry, reinterpret_cast<fid *>(fh), len,
                                  connectable ? EXPORT_FH_CONNECTABLE : 0);
    path_put(&pth);
    return type;
}

// Drops the volume's unused dentries and inodes.
void drop_dentries_and_inodes(super_block *sb)
{
    down_read(&sb->s_umount);
    EXPECT_EQ(sync_filesystem(sb), 0);
    up_read(&sb->s_umount);
    shrink_dcache_sb(sb);
    evict_inodes(sb);
}

vfsmount *mount_of(const std::string &path)
{
    ::vorel::path pth;
    if (kern_path(path.c_str(), 0, &pth))
        return nullptr;
    vfsmount *m = pth.mnt;
    path_put(&pth);
    return m;
}

} // namespace

// The position handles of nfs=nostale_ro: the sizes asked for, a file found again after its
// inode was evicted, a deleted file, wrong types and short handles; the default mode's handle
// is stale once the inode is gone; a type with bit 16 set is refused first.
TEST_F(fat_data_suite, handles_in_both_export_modes)
{
    run([] {
        bytes img;
        {
            auto held = std::make_unique<mounted>(mkfs("-F 32 -s 1", 40960), "");
            ASSERT_EQ(held->err, 0) << log();
            ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
            put_file(p("d/kept.txt"), "kept\n");
            put_file(p("d/gone.txt"), "gone\n");
            // The default mode: the handle of an evicted inode names nothing.
            u32 fh[8] = {};
            int len = 8;
            int type = encode(p("d/kept.txt"), fh, &len, false);
            EXPECT_EQ(type, FILEID_INO32_GEN);
            vfsmount *m = mount_of(p(""));
            dentry *d = exportfs_decode_fh_raw(m, reinterpret_cast<fid *>(fh), len, type, 0, accept_any, nullptr);
            ASSERT_FALSE(IS_ERR_OR_NULL(d));
            dput(d);
            drop_dentries_and_inodes(m->mnt_sb);
            d = exportfs_decode_fh(m, reinterpret_cast<fid *>(fh), len, type, accept_any, nullptr);
            EXPECT_EQ(d, ERR_PTR<dentry>(-ESTALE));
            d = exportfs_decode_fh_raw(m, reinterpret_cast<fid *>(fh), len, type | 0x10000, 0, accept_any, nullptr);
            EXPECT_EQ(d, ERR_PTR<dentry>(-EINVAL));
            img = held->done();
        }

        u32 gone[8] = {}, kept[8] = {};
        int gone_len = 8, kept_len = 8;
        {
            mounted ro(img, "nfs=nostale_ro");
            ASSERT_EQ(ro.err, 0) << log();
            u32 fh[8] = {};
            int len = 2;
            EXPECT_EQ(encode(p("d/kept.txt"), fh, &len, false), FILEID_INVALID);
            EXPECT_EQ(len, 3);
            len = 2;
            EXPECT_EQ(encode(p("d/kept.txt"), fh, &len, true), FILEID_INVALID);
            EXPECT_EQ(len, 5);
            EXPECT_EQ(encode(p("d/kept.txt"), kept, &kept_len, true), 0x72);
            EXPECT_EQ(kept_len, 5);
            EXPECT_EQ(encode(p("d/gone.txt"), gone, &gone_len, false), 0x71);
            EXPECT_EQ(gone_len, 3);
            vfsmount *m = mount_of(p(""));
            drop_dentries_and_inodes(m->mnt_sb);
            dentry *d = exportfs_decode_fh(m, reinterpret_cast<fid *>(kept), kept_len, 0x72, accept_any, nullptr);
            ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
            struct path fp = {m, d};
            struct file *f = dentry_open(&fp, O_RDONLY, current_cred());
            ASSERT_FALSE(IS_ERR(f));
            EXPECT_EQ(read_at(f, 20, 0), "kept\n");
            close_now(f);
            dput(d);
            struct bad {
                int type, len;
            } bads[] = {{0x73, 3}, {0x71, 2}, {0x72, 4}, {0x81, 3}};
            for (const bad &b : bads) {
                SCOPED_TRACE(b.type);
                d = exportfs_decode_fh(m, reinterpret_cast<fid *>(kept), b.len, b.type, accept_any, nullptr);
                EXPECT_EQ(d, ERR_PTR<dentry>(-ESTALE));
            }
            img = ro.done();
        }
        {
            mounted rw(img, "");
            ASSERT_EQ(rw.err, 0);
            EXPECT_EQ(init_unlink(p("d/gone.txt").c_str()), 0);
            img = rw.done();
        }
        used_clusters(img);
        mounted ro(img, "nfs=nostale_ro");
        ASSERT_EQ(ro.err, 0);
        vfsmount *m = mount_of(p(""));
        dentry *d = exportfs_decode_fh(m, reinterpret_cast<fid *>(gone), gone_len, 0x71, accept_any, nullptr);
        EXPECT_EQ(d, ERR_PTR<dentry>(-ESTALE));
        ro.done();
    });
}

namespace {

// Accepts only dentries connected to the root of the mount.
int accept_connected(void *ctx, dentry *d)
{
    auto *root = static_cast<dentry *>(ctx);
    for (dentry *e = d;; e = e->d_parent) {
        if (e == root)
            return 1;
        if (IS_ROOT(e))
            return 0;
    }
}

} // namespace

// A directory deep in the tree whose parents are not in the dentry cache is reconnected by
// climbing through the ".." entries and finding each name in its parent, up to the root.
TEST_F(fat_data_suite, a_deep_directory_is_reconnected_up_to_the_root)
{
    run([] {
        bytes img;
        {
            auto held = std::make_unique<mounted>(mkfs("-F 16 -s 4", 16384), "");
            ASSERT_EQ(held->err, 0) << log();
            ASSERT_EQ(init_mkdir(p("a").c_str(), 0755), 0);
            ASSERT_EQ(init_mkdir(p("a/Bee dir").c_str(), 0755), 0);
            ASSERT_EQ(init_mkdir(p("a/Bee dir/c").c_str(), 0755), 0);
            ASSERT_EQ(init_mkdir(p("a/Bee dir/c/deepest").c_str(), 0755), 0);
            put_file(p("a/Bee dir/c/deepest/f.txt"), "f\n");
            img = held->done();
        }
        {
            mounted mnt(img, "nfs=nostale_ro");
            ASSERT_EQ(mnt.err, 0) << log();
            u32 fh[8] = {};
            int len = 8;
            int type = encode(p("a/Bee dir/c/deepest"), fh, &len, false);
            ASSERT_EQ(type, 0x71);
            vfsmount *m = mount_of(p(""));
            drop_dentries_and_inodes(m->mnt_sb);
            dentry *d = exportfs_decode_fh(m, reinterpret_cast<fid *>(fh), len, type, accept_connected, m->mnt_root);
            ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d) << log();
            EXPECT_FALSE(d->d_flags & DF_DISCONNECTED);
            char buf[256];
            char *at = dentry_path_raw(d, buf, sizeof(buf));
            ASSERT_FALSE(IS_ERR(at));
            EXPECT_STREQ(at, "/a/Bee dir/c/deepest");
            dput(d);
            mnt.done();
        }
    });
}
