// The initial root's unpacker on the booted kernel: archives made by scripts/mkinitramfs (the
// host's cpio, lz4 and zstd under it) or written here byte by byte from the newc layout,
// unpacked into a tmpfs or ramfs instance that is the test process's root, and the tree that
// results read back through the kernel's own calls (names, types, modes, owners, sizes,
// contents, link counts, targets, device numbers, times).
#pragma once

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/blkdev.h>
#include <vorel/delayed_call.h>
#include <vorel/file.h>
#include <vorel/init_syscalls.h>
#include <vorel/initramfs.h>
#include <vorel/namei.h>
#include <vorel/ramfs.h>
#include <vorel/shmem_fs.h>
#include <vorel/stat.h>

#include "../fs/dirops_env.h"

namespace initramfs_test {

using namespace vorel;

// ---- Host side -----------------------------------------------------------------------------------

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch directory for one test, removed with it.
struct scratch {
    std::string dir;
    scratch()
    {
        char t[] = "/tmp/vorel-initramfs-XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

// Runs a shell command; its exit status.
inline int shell(const std::string &cmd) { return system(cmd.c_str()); }

// The archive scripts/mkinitramfs makes from list (files named relative to base): format newc
// or crc, compression "", lz4 or zstd.
inline std::string mkinitramfs(const scratch &s, const std::string &list, const std::string &base,
                               const std::string &format, const std::string &compress)
{
    std::string l = s.at("list-" + format + compress), out = s.at("archive-" + format + compress);
    write_file(l, list);
    std::string cmd = std::string(VOREL_SOURCE_ROOT) + "/scripts/mkinitramfs -H " + format +
                      (compress.empty() ? "" : " -c " + compress) + " -C '" + base + "' -o '" + out + "' '" + l + "'";
    EXPECT_EQ(shell(cmd), 0) << cmd;
    return read_file(out);
}

// Bytes through a host compressor (lz4 in legacy frames, or zstd).
inline std::string compress(const scratch &s, const std::string &bytes, const std::string &how)
{
    std::string in = s.at("raw"), out = s.at("packed");
    write_file(in, bytes);
    std::string cmd = how == "lz4" ? "lz4 -q -l -9 -c '" + in + "' >'" + out + "'"
                                   : "zstd -q -19 -c '" + in + "' >'" + out + "'";
    EXPECT_EQ(shell(cmd), 0) << cmd;
    return read_file(out);
}

// Zero bytes up to the next multiple of 4, and four more: the padding between joined archives.
inline std::string padded(const std::string &bytes) { return bytes + std::string((4 - bytes.size() % 4) % 4 + 4, '\0'); }

// ---- Archives written by hand --------------------------------------------------------------------

struct newc_entry {
    std::string name; // without the NUL
    unsigned mode;
    std::string body;
    unsigned ino = 0, uid = 0, gid = 0, nlink = 1, mtime = 0, rmajor = 0, rminor = 0;
    // Overrides of the written fields (when set).
    long long namesize = -1;   // the name length field
    long long filesize = -1;   // the body length field
    const char *magic = "070701";
    long long checksum = -1;   // the checksum field; -1: the body's sum
    bool name_nul = true;      // whether the name is written with its NUL
};

inline std::string hex8(unsigned long v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08lX", v & 0xffffffffUL);
    return b;
}

// The entry's bytes at the archive offset at (a multiple of 4): header, name, padding, body,
// padding to 4.
inline std::string newc(const newc_entry &e)
{
    unsigned long sum = 0;
    for (unsigned char c : e.body)
        sum += c;
    std::string name = e.name + (e.name_nul ? std::string(1, '\0') : std::string());
    std::string h = e.magic;
    for (unsigned long f : {(unsigned long)e.ino, (unsigned long)e.mode, (unsigned long)e.uid, (unsigned long)e.gid,
                            (unsigned long)e.nlink, (unsigned long)e.mtime,
                            (unsigned long)(e.filesize >= 0 ? e.filesize : (long long)e.body.size()), 0ul, 0ul,
                            (unsigned long)e.rmajor, (unsigned long)e.rminor,
                            (unsigned long)(e.namesize >= 0 ? e.namesize : (long long)name.size()),
                            (unsigned long)(e.checksum >= 0 ? e.checksum : (long long)sum)})
        h += hex8(f);
    std::string out = h + name;
    out += std::string((4 - out.size() % 4) % 4, '\0');
    out += e.body;
    out += std::string((4 - out.size() % 4) % 4, '\0');
    return out;
}

inline std::string trailer() { return newc({"TRAILER!!!", 0, ""}); }

// An archive of the entries and the trailer.
inline std::string archive(const std::vector<newc_entry> &entries)
{
    std::string a;
    for (const newc_entry &e : entries)
        a += newc(e);
    return a + trailer();
}

// ---- Kernel side ---------------------------------------------------------------------------------

// One entry of a tree as a walk sees it.
struct seen {
    char type;
    unsigned mode, uid, gid, nlink;
    long long size, mtime;
    std::string extra; // contents of a file, target of a link, "MAJOR:MINOR" of a device
    bool operator==(const seen &) const = default;
};

inline std::ostream &operator<<(std::ostream &o, const seen &s)
{
    std::string x = s.extra.size() > 40 ? s.extra.substr(0, 40) + "...(" + std::to_string(s.extra.size()) + ")" : s.extra;
    return o << s.type << " " << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid << " n" << s.nlink
             << " size " << s.size << " mtime " << s.mtime << " [" << x << "]";
}

inline char type_of(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '-';
    }
}

inline std::string kernel_contents(const std::string &path)
{
    struct file *f = filp_open(path.c_str(), O_RDONLY | 0x10000, 0);
    if (IS_ERR(f))
        return "<open " + std::to_string(PTR_ERR(f)) + ">";
    std::string out;
    std::vector<char> buf(65536);
    loff_t pos = 0;
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf.data(), buf.size(), &pos);
        if (n <= 0)
            break;
        out.append(buf.data(), size_t(n));
    }
    fput(f);
    return out;
}

inline std::string kernel_link(const std::string &path)
{
    struct path p;
    if (kern_path(path.c_str(), 0, &p))
        return "<no path>";
    delayed_call done = {};
    const char *t = vfs_get_link(p.dentry, &done);
    std::string out = IS_ERR(t) ? "<error>" : std::string(t);
    do_delayed_call(&done);
    path_put(&p);
    return out;
}

struct name_list {
    dir_context ctx;
    std::vector<std::string> *names;
};
inline bool collect_name(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    auto *l = container_of(ctx, name_list, ctx);
    std::string n(name, size_t(len));
    if (n != "." && n != "..")
        l->names->push_back(n);
    return true;
}

inline std::vector<std::string> kernel_names(const std::string &dir)
{
    std::vector<std::string> names;
    struct file *f = filp_open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return names;
    name_list l = {{collect_name, 0, 0, 0}, &names};
    size_t before;
    do {
        before = names.size();
        if (iterate_dir(f, &l.ctx))
            break;
    } while (names.size() != before);
    fput(f);
    return names;
}

// The number of writers of the inode at the path (-1: no such path).
inline int writers(const std::string &p)
{
    struct path x;
    if (kern_path(p.c_str(), 0, &x))
        return -1;
    int n = atomic_read(&d_inode(x.dentry)->i_writecount);
    path_put(&x);
    return n;
}

// Everything below the root of the calling task, by path ("/a/b").
inline void walk(const std::string &dir, std::map<std::string, seen> &out)
{
    for (const std::string &n : kernel_names(dir)) {
        std::string p = dir + "/" + n;
        stat_attrs st;
        if (init_stat(p.c_str(), &st, AT_SYMLINK_NOFOLLOW)) {
            out[p] = {'?', 0, 0, 0, 0, 0, 0, ""};
            continue;
        }
        seen s = {type_of(st.mode), unsigned(st.mode & 07777), unsigned(st.uid), unsigned(st.gid), unsigned(st.nlink),
                  (long long)st.size, (long long)st.mtime.tv_sec, ""};
        if (s.type == '-')
            s.extra = kernel_contents(p);
        else if (s.type == 'l')
            s.extra = kernel_link(p);
        else if (s.type == 'c' || s.type == 'b')
            s.extra = std::to_string(MAJOR(st.rdev)) + ":" + std::to_string(MINOR(st.rdev));
        else if (s.type == 'd')
            s.size = 0; // a directory's size is the file system's own
        out[p] = s;
        if (s.type == 'd')
            walk(p, out);
    }
}

inline std::map<std::string, seen> walk_root()
{
    std::map<std::string, seen> out;
    walk("", out);
    return out;
}

// Unpacks bytes (a copy the parser may scribble on); the message, or "" for success.
inline std::string unpack(const std::string &bytes)
{
    std::vector<char> copy(bytes.begin(), bytes.end());
    const char *msg = unpack_to_rootfs(copy.data(), copy.size());
    task_work_run();
    flush_delayed_fput();
    return msg ? msg : "";
}

// The two file systems the in-memory root can be.
inline fs_type *root_types[] = {&shmem_fs_type, &ramfs_fs_type};

// Runs body once over a fresh tmpfs and once over a fresh ramfs as the process's root.
inline void on_each_root(std::function<void(fs_type *)> body)
{
    test_kernel::boot("", true);
    for (fs_type *t : root_types) {
        dirops_test::run([&] {
            dirops_test::tree tr(t);
            body(t);
        });
    }
}

} // namespace initramfs_test
