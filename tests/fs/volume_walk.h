// What the malformed-volume tests do with each volume: mount it (read-write unless asked),
// walk every directory, read every file and follow every link, create a file and write to it,
// and unmount; every loop is bounded, so a volume whose directories or files never end stops
// the walk with a note instead of a hang.  The result says how far it got.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <vorel/dcache.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/init_syscalls.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/path.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/task_work.h>

#include <tests/shared/signal_queue.h>

namespace volume_walk {

using namespace vorel;

struct result {
    int mount_err = 0;   // the mount's result
    int umount_err = 0;  // the unmount's (when mounted)
    unsigned dirs = 0, files = 0, links = 0, entries = 0;
    int create_err = 0;  // the new file's open; write_ret its write
    long write_ret = 0;
    std::string notes;   // walk errors, bounded loops that ran out
};

inline void close_now(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

struct lister {
    dir_context ctx;
    std::vector<std::string> names;
};

inline bool list_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    lister *l = container_of(ctx, lister, ctx);
    if (l->names.size() >= 4096)
        return false;
    l->names.push_back(std::string(name, size_t(len)));
    return true;
}

constexpr unsigned max_entries = 3000;
constexpr unsigned long mount_rdonly = 0x1; // the mount call's read-only flag
constexpr size_t max_read = 1 << 20; // bytes read from one file
constexpr size_t read_piece = 4096;

inline void read_file(const std::string &p, result &r)
{
    // Plain read-only: the caller found a regular file without following links.  (The host's
    // file-control names, which test code may see, differ from the kernel's.)
    struct file *f = filp_open(p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f)) {
        r.notes += " open " + p + ":" + std::to_string(PTR_ERR(f));
        return;
    }
    r.files++;
    // Kernel memory: reads may reach the buffer through its pages.
    char *buf = static_cast<char *>(kmalloc(read_piece, GFP_KERNEL));
    loff_t pos = 0;
    size_t total = 0;
    while (total < max_read) {
        vorel::ssize_t n = kernel_read(f, buf, read_piece, &pos);
        if (n < 0) {
            r.notes += " read " + p + ":" + std::to_string(n);
            break;
        }
        if (n == 0)
            break;
        total += size_t(n);
    }
    kfree(buf);
    close_now(f);
}

inline void walk_dir(const std::string &dir, unsigned depth, result &r)
{
    struct file *f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) {
        r.notes += " opendir " + dir + ":" + std::to_string(PTR_ERR(f));
        return;
    }
    r.dirs++;
    lister l{{list_actor, 0, 0, 0}, {}};
    for (unsigned guard = 0;; guard++) {
        if (guard == 10000) {
            r.notes += " listing " + dir + " never ends";
            break;
        }
        size_t before = l.names.size();
        int err = iterate_dir(f, &l.ctx);
        if (err < 0) {
            r.notes += " list " + dir + ":" + std::to_string(err);
            break;
        }
        if (l.names.size() == before || l.names.size() >= 4096)
            break;
    }
    close_now(f);
    for (const std::string &n : l.names) {
        if (n == "." || n == "..")
            continue;
        if (++r.entries > max_entries)
            return;
        std::string p = dir + "/" + n;
        vorel::path pth;
        int err = kern_path(p.c_str(), 0, &pth);
        if (err) {
            r.notes += " lookup " + p + ":" + std::to_string(err);
            continue;
        }
        umode_t mode = d_inode(pth.dentry) ? d_inode(pth.dentry)->i_mode : 0;
        path_put(&pth);
        if (S_ISDIR(mode)) {
            if (depth < 8)
                walk_dir(p, depth + 1, r);
        } else if (S_ISREG(mode)) {
            read_file(p, r);
        } else if (S_ISLNK(mode)) {
            r.links++;
            // Following the link reads its target.
            err = kern_path(p.c_str(), LK_FOLLOW, &pth);
            if (!err)
                path_put(&pth);
        }
    }
}

// Mounts dev at mnt as type with the options, and does the whole round (rw: the create and
// write as well).
inline result exercise(const char *dev, const char *mnt, const char *type, const std::string &opts, bool rw)
{
    result r;
    int e = init_mkdir(mnt, 0755);
    if (e && e != -EEXIST)
        r.notes += " mkdir:" + std::to_string(e);
    static char page[4096];
    std::memset(page, 0, sizeof page);
    std::memcpy(page, opts.data(), opts.size() < sizeof page - 1 ? opts.size() : sizeof page - 1);
    r.mount_err = init_mount(dev, mnt, type, rw ? 0 : mount_rdonly, opts.empty() ? nullptr : page);
    if (r.mount_err)
        return r;
    walk_dir(mnt, 0, r);
    if (rw) {
        std::string p = std::string(mnt) + "/new-file";
        struct file *f = filp_open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (IS_ERR(f)) {
            r.create_err = int(PTR_ERR(f));
        } else {
            constexpr size_t len = 6000;
            char *data = static_cast<char *>(kmalloc(len, GFP_KERNEL));
            std::memset(data, 'n', len);
            loff_t pos = 0;
            r.write_ret = long(kernel_write(f, data, len, &pos));
            kfree(data);
            close_now(f);
        }
        std::string d = std::string(mnt) + "/new-dir";
        init_mkdir(d.c_str(), 0755);
    }
    task_work_run();
    flush_delayed_fput();
    {
        as_user_task u;
        r.umount_err = init_umount(mnt, 0);
        task_work_run();
    }
    flush_delayed_fput();
    rcu_barrier();
    return r;
}

} // namespace volume_walk
