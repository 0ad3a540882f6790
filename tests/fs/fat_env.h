// FAT volumes on the booted kernel: images made by mkfs.fat (bytes edited by the tests) on a
// registered memory disk "fatd" (8:0, node /dev/fatd), mounted as "vfat" through the mount
// API, and checked afterwards by fsck.fat -n; both tools run as black boxes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <vorel/direct-io.h>
#include <vorel/init_syscalls.h>
#include <vorel/seq_file.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>

#include "../base/fs_context_env.h"
#include "../block/block_env.h"
#include "../../fs/fat/fat.h"
#include "fs_env.h"

namespace fat_test {

using namespace vorel;
using bytes = std::vector<u8>;

// A scratch file name of this process.
inline std::string scratch(const char *what)
{
    return std::string("/tmp/vorel-fat-") + std::to_string(getpid()) + "-" + what;
}

inline std::string run_tool(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// An image of kib KiB made by mkfs.fat with the arguments.
inline bytes mkfs(const std::string &args, unsigned kib)
{
    std::string path = scratch("mkfs");
    std::remove(path.c_str());
    int st;
    std::string out = run_tool("/usr/sbin/mkfs.fat -C " + args + " " + path + " " + std::to_string(kib), &st);
    EXPECT_EQ(st, 0) << out;
    bytes b = read_file(path);
    std::remove(path.c_str());
    return b;
}

// What fsck.fat -n -v says of the image, and whether it found nothing to mend.
struct fsck_report {
    bool clean;
    std::string text;
    unsigned data_clusters = 0; // "N data clusters"
    unsigned used = 0, total = 0; // "N files, U/T clusters"
};

inline fsck_report fsck(const bytes &img)
{
    std::string path = scratch("fsck");
    write_file(path, img);
    int st;
    fsck_report r;
    r.text = run_tool("/usr/sbin/fsck.fat -n -v " + path, &st);
    r.clean = st == 0;
    std::smatch m;
    if (std::regex_search(r.text, m, std::regex("([0-9]+) data clusters")))
        r.data_clusters = unsigned(std::stoul(m[1]));
    if (std::regex_search(r.text, m, std::regex("files, ([0-9]+)/([0-9]+) clusters"))) {
        r.used = unsigned(std::stoul(m[1]));
        r.total = unsigned(std::stoul(m[2]));
    }
    std::remove(path.c_str());
    return r;
}

inline void put16(bytes &b, size_t off, unsigned v)
{
    b[off] = u8(v);
    b[off + 1] = u8(v >> 8);
}
inline void put32(bytes &b, size_t off, u32 v)
{
    for (int i = 0; i < 4; i++)
        b[off + size_t(i)] = u8(v >> (8 * i));
}
inline unsigned get16(const bytes &b, size_t off) { return unsigned(b[off] | (b[off + 1] << 8)); }
inline u32 get32(const bytes &b, size_t off)
{
    return u32(b[off]) | u32(b[off + 1]) << 8 | u32(b[off + 2]) << 16 | u32(b[off + 3]) << 24;
}

// The FAT types, character sets and the block layer, brought up once.
inline void online()
{
    static bool done = false;
    dcore_test::give_fs_contexts();
    block_test::online();
    if (!done) {
        EXPECT_EQ(init_nls_cp437(), 0);
        EXPECT_EQ(init_nls_iso8859_1(), 0);
        EXPECT_EQ(init_fat_fs(), 0);
        EXPECT_EQ(init_vfat_fs(), 0);
        // The direct-I/O records' cache, which the console's start-up makes.
        EXPECT_EQ(dio_init(), 0);
        done = true;
    }
}

// The memory disk holding an image (padded to whole sectors; nr_sectors 0: the image's size).
struct fat_disk {
    memdisk::memdisk *md = nullptr;
    int major_ret = -1;

    explicit fat_disk(const bytes &img, unsigned logical_block_size = 512, u64 nr_sectors = 0)
    {
        online();
        major_ret = register_blkdev(8, "sd");
        memdisk::disk_config cfg;
        cfg.name = "fatd";
        cfg.major = 8;
        cfg.minors = 1;
        cfg.logical_block_size = logical_block_size;
        cfg.nr_sectors = nr_sectors ? nr_sectors : (img.size() + 511) / 512;
        cfg.add = false;
        md = memdisk::create_disk(cfg);
        memdisk::write_bytes(md, 0, img.data(), img.size());
        EXPECT_EQ(memdisk::add(md), 0);
        int err = init_mkdir("/dev", 0755);
        EXPECT_TRUE(err == 0 || err == -EEXIST) << err;
        EXPECT_EQ(init_mknod("/dev/fatd", S_IFBLK | 0600, new_encode_dev(MKDEV(8, 0))), 0);
    }
    ~fat_disk()
    {
        init_unlink("/dev/fatd");
        memdisk::destroy_disk(md);
        if (!major_ret)
            unregister_blkdev(8, "sd");
    }
    bytes image() const
    {
        bytes b(size_t(md->gd->part0->bd_nr_sectors) * 512);
        memdisk::read_bytes(md, 0, b.data(), b.size());
        return b;
    }
    u8 byte_at(u64 off) const
    {
        u8 v;
        memdisk::read_bytes(md, off, &v, 1);
        return v;
    }
    void poke(u64 off, const bytes &b) { memdisk::write_bytes(md, off, b.data(), b.size()); }
};

using option = std::pair<const char *, const char *>; // key, value (null: a flag)

struct fat_mount {
    fs_context *fc = nullptr;
    super_block *sb = nullptr;
    int err = 0;
    fat_sb_info *sbi() const { return FAT_SB(sb); }
};

// Mounts /dev/fatd with the options; err holds the first failure.
inline fat_mount mount(const std::vector<option> &opts = {}, unsigned sb_flags = 0)
{
    fat_mount m;
    m.fc = fs_context_for_mount(&vfat_fs_type, sb_flags);
    if (IS_ERR(m.fc)) {
        m.err = int(PTR_ERR(m.fc));
        m.fc = nullptr;
        return m;
    }
    for (const option &o : opts) {
        m.err = vfs_parse_fs_string(m.fc, o.first, o.second);
        if (m.err)
            break;
    }
    if (!m.err) {
        m.fc->source = kstrdup("/dev/fatd", GFP_KERNEL);
        m.err = vfs_get_tree(m.fc);
    }
    if (m.err) {
        put_fs_context(m.fc);
        m.fc = nullptr;
        return m;
    }
    m.sb = m.fc->root->d_sb;
    up_write(&m.sb->s_umount);
    return m;
}

inline void unmount(fat_mount &m)
{
    if (m.fc)
        put_fs_context(m.fc);
    m = {};
    rcu_barrier();
}

// The error of a mount that should fail (a mount that succeeds is unmounted again: 0).
inline int mount_error(const std::vector<option> &opts = {}, unsigned sb_flags = 0)
{
    fat_mount m = mount(opts, sb_flags);
    int err = m.err;
    unmount(m);
    return err;
}

// Remounts read-only or read-write, with options that must change nothing: 0 or the error.
inline int remount(fat_mount &m, bool rdonly, const std::vector<option> &opts = {})
{
    fs_context *fc = fs_context_for_reconfigure(m.sb->s_root, rdonly ? SBF_RDONLY : 0, MS_RMT_MASK);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    int err = 0;
    for (const option &o : opts) {
        err = vfs_parse_fs_string(fc, o.first, o.second);
        if (err)
            break;
    }
    if (!err) {
        down_write(&m.sb->s_umount);
        err = reconfigure_super(fc);
        up_write(&m.sb->s_umount);
    }
    put_fs_context(fc);
    return err;
}

inline kstatfs statfs(const fat_mount &m, int *err = nullptr)
{
    kstatfs st = {};
    int e = m.sb->s_op->statfs(m.sb->s_root, &st);
    if (err)
        *err = e;
    else
        EXPECT_EQ(e, 0);
    return st;
}

// What the mount listing shows after the type and device ("rw" or "ro" is the VFS's part).
inline std::string shown_options(super_block *sb)
{
    char buf[512] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(sb->s_op->show_options(&m, sb->s_root), 0);
    return std::string(buf, m.count);
}

// The kernel log since the last clear, without level prefixes.
inline std::string log() { return test_log::plain(); }
inline bool logged(const std::string &text) { return log().find(text) != std::string::npos; }

inline void run(std::function<void()> body) { fs_test::run(std::move(body)); }

} // namespace fat_test
