// ramfs on the console: an internal mount of ramfs, a directory, a file and a second link to
// it made through the kernel's file calls, 8 KiB written and read back, the directory listed
// and the mount released, each step printed as a "ramfs: " line.  ramfs_bench counts the
// guest instructions of a create, a 4 KiB write and an unlink of a ramfs file.
#include "image_test.h"
#include "wq_online.h"

#include <asm/time.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/ramfs.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>

#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

// Small helpers each make one change in a directory and return 0 or a negative error, so the two
// test bodies read as a list of steps. A helper gets the child dentry from a start call, hands it
// to the matching vfs call and closes the operation with end_dirop. The bodies open files by path
// from the root of their own kernel mount, and must put them and flush the delayed puts before
// they release it.
constexpr size_t RAMFS_DATA = 8192;
constinit char ramfs_buf[RAMFS_DATA] = {};
constinit char ramfs_back[RAMFS_DATA] = {};

// Keeps the caller's pointer and does not copy the text, so n must outlive the result.
hashed_name ramfs_name(const char *n) { return {u32(strlen(n)), 0, reinterpret_cast<const unsigned char *>(n)}; }

int ramfs_mkdir_at(dentry *parent, const char *n)
{
    hashed_name q = ramfs_name(n);
    dentry *d = start_creating_noperm(parent, &q);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    // The dentry returned replaces the one passed in. After a failure d holds an error code and
    // not a dentry, so that path has nothing to give to end_dirop.
    d = vfs_mkdir(&nop_mnt_idmap, parent->d_inode, d, 0755, nullptr);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    end_dirop(d);
    return 0;
}

int ramfs_link_at(dentry *parent, dentry *old, const char *n)
{
    hashed_name q = ramfs_name(n);
    dentry *d = start_creating_noperm(parent, &q);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int err = vfs_link(old, &nop_mnt_idmap, parent->d_inode, d, nullptr);
    end_dirop(d);
    return err;
}

int ramfs_unlink_at(dentry *parent, const char *n)
{
    hashed_name q = ramfs_name(n);
    dentry *d = start_removing_noperm(parent, &q);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int err = vfs_unlink(&nop_mnt_idmap, parent->d_inode, d, nullptr);
    end_dirop(d);
    return err;
}

struct ramfs_lister {
    dir_context ctx;
    int entries;
};
bool ramfs_list_actor(dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned type)
{
    auto *l = container_of(ctx, ramfs_lister, ctx);
    l->entries++;
    printk(KERN_INFO "ramfs: entry %.*s type %u\n", len, name, type);
    // True asks iterate_dir for the next entry; false would end the listing early.
    return true;
}

int ramfs_body()
{
    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    printk(KERN_INFO "ramfs: mounted, root mode %o, magic %lx\n", unsigned(mnt->mnt_root->d_inode->i_mode),
           mnt->mnt_sb->s_magic);
    path root = {mnt, mnt->mnt_root};
    int err = ramfs_mkdir_at(mnt->mnt_root, "dir");
    printk(KERN_INFO "ramfs: mkdir dir: %d\n", err);
    IMAGE_CHECK(!err);
    struct file *f = file_open_root(&root, "dir/file", O_CREAT | O_EXCL | O_RDWR, 0644);
    IMAGE_CHECK(!IS_ERR(f));
    // The pattern's period of 23 does not divide the page size: byte 0 is 'a' but byte 4096 is 'c'
    // (4096 % 23 = 2), so two swapped pages would fail the compare.
    for (size_t i = 0; i < RAMFS_DATA; i++)
        ramfs_buf[i] = char('a' + i % 23);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, ramfs_buf, RAMFS_DATA, &pos);
    printk(KERN_INFO "ramfs: wrote %d bytes, size %lld\n", int(n), i_size_read(f->f_inode));
    IMAGE_CHECK(n == ssize_t(RAMFS_DATA));
    // The write moved pos to 8192; a read from there would find the end of the file.
    pos = 0;
    n = kernel_read(f, ramfs_back, RAMFS_DATA, &pos);
    bool same = n == ssize_t(RAMFS_DATA) && !memcmp(ramfs_buf, ramfs_back, RAMFS_DATA);
    printk(KERN_INFO "ramfs: read %d bytes back: %s\n", int(n), same ? "same" : "different");
    IMAGE_CHECK(same);
    // No reference is taken on the parent: the open file pins it, so the link is made before
    // fput(f).
    dentry *dir = f->f_path.dentry->d_parent;
    err = ramfs_link_at(dir, f->f_path.dentry, "link");
    printk(KERN_INFO "ramfs: link dir/link: %d, links %u\n", err, inode_nlink(f->f_inode));
    IMAGE_CHECK(!err && inode_nlink(f->f_inode) == 2);
    fput(f);

    struct file *d = file_open_root(&root, "dir", O_RDONLY | O_DIRECTORY, 0);
    IMAGE_CHECK(!IS_ERR(d));
    ramfs_lister l = {{ramfs_list_actor, 0, 0, 0}, 0};
    err = iterate_dir(d, &l.ctx);
    printk(KERN_INFO "ramfs: listed %d entries: %d\n", l.entries, err);
    // The four are ".", "..", "file" and "link".
    IMAGE_CHECK(!err && l.entries == 4);
    fput(d);
    // The last fput of a file can be deferred, and until it runs the file still holds the mount.
    flush_delayed_fput();
    kern_unmount(mnt);
    printk(KERN_INFO "ramfs: unmounted\n");
    return 0;
}

// One round: create, write 4 KiB, close, unlink; the instructions per round.
constexpr unsigned BENCH_ROUNDS = 200;

int ramfs_bench_body()
{
    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    path root = {mnt, mnt->mnt_root};
    u64 t0 = get_tb();
    for (unsigned i = 0; i < BENCH_ROUNDS; i++) {
        struct file *f = file_open_root(&root, "f", O_CREAT | O_EXCL | O_RDWR, 0644);
        IMAGE_CHECK(!IS_ERR(f));
        loff_t pos = 0;
        IMAGE_CHECK(kernel_write(f, ramfs_buf, 4096, &pos) == 4096);
        fput(f);
        // Finishes the close inside the round, so its cost is counted and the unlink meets a
        // closed file.
        flush_delayed_fput();
        IMAGE_CHECK(ramfs_unlink_at(mnt->mnt_root, "f") == 0);
    }
    u64 ticks = get_tb() - t0;
    // Hundredths of an instruction, multiplied before the division to keep two decimals: 1000
    // ticks at 3 instructions each would give 1000 * 3 * 100 / 200 = 1500, printed as 15.00.
    u64 per100 = ticks * sim::cpu_table.instructions_per_tick * 100 / BENCH_ROUNDS;
    printk(KERN_INFO "bench: ramfs create, 4 KiB write and unlink: %lu.%02lu guest instructions per file\n",
           static_cast<unsigned long>(per100 / 100), static_cast<unsigned long>(per100 % 100));
    kern_unmount(mnt);
    return 0;
}

} // namespace

IMAGE_TEST(ramfs) { return image_run_with_workqueues(ramfs_body); }
IMAGE_TEST(ramfs_bench) { return image_run_with_workqueues(ramfs_bench_body); }

} // namespace vorel
