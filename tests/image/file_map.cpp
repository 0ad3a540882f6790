// File mappings on the console: a 40 KiB file of a small file system of the routine's own,
// whose read operation fills folios from a pattern, mapped private and shared by do_mmap
// through generic_file_mmap.  A user program copies each map into an anonymous area word by
// word, and the copies hold the file's bytes; a user store into the private map leaves the
// file's cached folio as it was, while a store into the shared map is what filemap_read then
// returns.  The same then holds for a ramfs file, whose table maps through the preparation
// slot (generic_file_mmap_prepare).  file_map_bench times the faults of a user program that touches every page of a
// fresh map of the cached file (fault-around maps the neighbours of each fault).
#include "image_test.h"
#include "user_space.h"

#include "../shared/fs_root.h"
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/ramfs.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/sprintf.h>
#include <vorel/task.h>
#include <vorel/uio.h>
#include <vorel/vmstat.h>

extern "C" {
extern const char image_user_store[], image_user_store_exit[], image_user_load[], image_user_load_exit[],
    image_user_copy_words[], image_user_copy_words_exit[], image_user_touch_pages[], image_user_touch_pages_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long FILE_BYTES = 40 * 1024;
constexpr unsigned long PRIV_AT = 0x30000000, SHARED_AT = 0x31000000, COPY_AT = 0x32000000, BENCH_AT = 0x33000000;
constexpr unsigned long PROT_RW = 0x3, MAP_SHARED_FIXED = 0x11, MAP_PRIVATE_FIXED = 0x12, MAP_ANON_FIXED = 0x32;

u8 fm_byte(u64 pos) { return u8(pos * 5 + (pos >> 12) * 17 + 3); }

constinit int fm_reads = 0;

int fm_read_folio(struct file *, folio *f)
{
    fm_reads++;
    u8 *p = static_cast<u8 *>(page_address(&f->p));
    for (size_t i = 0; i < folio_bytes(f); i++) {
        u64 pos = u64(folio_pos(f)) + i;
        p[i] = pos < FILE_BYTES ? fm_byte(pos) : 0;
    }
    folio_end_read(f, true);
    return 0;
}

constexpr address_space_ops fm_aops = [] {
    address_space_ops a{};
    a.read_folio = fm_read_folio;
    return a;
}();

constexpr file_ops fm_fops = [] {
    file_ops f{};
    f.read_iter = generic_file_read_iter;
    f.mmap = generic_file_mmap;
    return f;
}();

constinit fs_type fm_fs_type = {"filemaptest", 0, fixture_root_init_fs_context, nullptr, kill_anon_super,
                                nullptr, nullptr, {}};

constinit mm_struct *fm_mm = nullptr;

struct fm_run {
    const char *prog, *exit;
    unsigned long args[3];
    run r;
    bool returned;
    u64 ticks;
};

// Runs the program in a task of its own in fm_mm; true when it reached its end.
bool fm_run_child(fm_run *c)
{
    c->returned = run_in_mm(fm_mm, user_addr(c->prog), user_addr(c->exit), c->args, &c->r, &c->ticks);
    return c->returned;
}

bool fm_map(struct file *f, unsigned long at, unsigned long flags)
{
    return map_at_in(fm_mm, f, at, FILE_BYTES, PROT_RW, flags);
}

// The kernel's view of a byte of fm_mm (null when it is not mapped).
u8 *fm_user_byte(unsigned long va) { return mm_user_byte(fm_mm, va); }

// Whether the copy area holds the file's bytes.
bool copy_matches()
{
    for (unsigned long off = 0; off < FILE_BYTES; off++) {
        u8 *b = fm_user_byte(COPY_AT + off);
        if (!b || *b != fm_byte(off))
            return false;
    }
    return true;
}

// A word of the file read by filemap_read at pos.
bool read_word(struct file *f, loff_t pos, u32 *word)
{
    kiocb k{};
    k.ki_filp = f;
    k.ki_pos = pos;
    kvec v = {word, sizeof *word};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof *word);
    return filemap_read(&k, &it, 0) == ssize_t(sizeof *word);
}

u32 file_word(unsigned long off)
{
    return u32(fm_byte(off)) << 24 | u32(fm_byte(off + 1)) << 16 | u32(fm_byte(off + 2)) << 8 | fm_byte(off + 3);
}

struct fm_world {
    vfsmount *mnt = nullptr;
    struct file *f = nullptr;
};

bool fm_world_begin(fm_world *w)
{
    if (register_filesystem(&fm_fs_type))
        return false;
    w->mnt = kern_mount(&fm_fs_type);
    if (IS_ERR(w->mnt))
        return false;
    inode *ino = new_inode(w->mnt->mnt_sb);
    if (!ino)
        return false;
    ino->i_ino = 2;
    ino->i_mode = S_IFREG | 0644;
    ino->i_mapping->aops = &fm_aops;
    i_size_write(ino, FILE_BYTES);
    w->f = alloc_file_pseudo(ino, w->mnt, "file_map", O_RDWR, &fm_fops);
    if (IS_ERR(w->f)) {
        iput(ino);
        return false;
    }
    fm_mm = mm_space_create();
    if (!fm_mm)
        return false;
    map_new_page(fm_mm->pgd, USER_DATA, PTE_DATA);
    return true;
}

void fm_world_end(fm_world *w)
{
    if (fm_mm)
        mm_space_destroy(fm_mm);
    fm_mm = nullptr;
    // Released at once: the routines run before the workqueues that deferred releases use.
    if (w->f && !IS_ERR(w->f))
        __fput_sync(w->f);
    if (w->mnt && !IS_ERR(w->mnt))
        kern_unmount(w->mnt);
    unregister_filesystem(&fm_fs_type);
}


// Maps f (FILE_BYTES of fm_byte's pattern) private and shared in fm_mm; user mode copies
// each map into a fresh anonymous area, and the copies hold the file's bytes; a user store
// into the private map leaves the file as filemap_read returns it, a store into the shared map
// is what it then returns.  Each step prints a line headed "file-map: " and the prefix.
int fm_maps_behave(struct file *f, const char *prefix)
{
    IMAGE_CHECK(fm_map(f, PRIV_AT, MAP_PRIVATE_FIXED));
    IMAGE_CHECK(fm_map(f, SHARED_AT, MAP_SHARED_FIXED));
    int reads0 = fm_reads;
    const unsigned long maps[] = {PRIV_AT, SHARED_AT};
    for (unsigned long at : maps) {
        IMAGE_CHECK(fm_map(nullptr, COPY_AT, MAP_ANON_FIXED)); // zeroed for each copy
        fm_run copy = {image_user_copy_words, image_user_copy_words_exit, {at, COPY_AT, FILE_BYTES / 4}, {}, false, 0};
        IMAGE_CHECK(fm_run_child(&copy));
        IMAGE_CHECK(copy_matches());
    }
    char reads[32] = "";
    if (fm_reads != reads0)
        snprintf(reads, sizeof reads, " (%d folio reads)", fm_reads - reads0);
    printk(KERN_INFO "file-map: %sprivate and shared maps of %lu bytes read back from user mode%s\n", prefix,
           FILE_BYTES, reads);

    // A store into the private map: the user sees it, the file does not.
    constexpr unsigned long PRIV_OFF = 0x2010, SHARED_OFF = 0x7ff8;
    fm_run pstore = {image_user_store, image_user_store_exit, {PRIV_AT + PRIV_OFF, 0x600df11e, 0}, {}, false, 0};
    IMAGE_CHECK(fm_run_child(&pstore));
    fm_run pload = {image_user_load, image_user_load_exit, {PRIV_AT + PRIV_OFF, 0, 0}, {}, false, 0};
    IMAGE_CHECK(fm_run_child(&pload) && pload.r.exit_regs.gpr[4] == 0x600df11e);
    u32 word = 0;
    IMAGE_CHECK(read_word(f, PRIV_OFF, &word) && word == file_word(PRIV_OFF));
    printk(KERN_INFO "file-map: %sa store into the private map leaves the file unchanged\n", prefix);

    // A store into the shared map is the file's data.
    fm_run sstore = {image_user_store, image_user_store_exit, {SHARED_AT + SHARED_OFF, 0x5ca1ab1e, 0}, {}, false, 0};
    IMAGE_CHECK(fm_run_child(&sstore));
    IMAGE_CHECK(read_word(f, SHARED_OFF, &word) && word == 0x5ca1ab1e);
    printk(KERN_INFO "file-map: %sa store into the shared map is seen by filemap_read\n", prefix);
    return 0;
}

// The same on a ramfs file written through its write_iter, mapped through the table's
// preparation slot: the areas get the page-cache fault operations.
int fm_ramfs_maps_behave()
{
    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    path root = {mnt, mnt->mnt_root};
    struct file *f = file_open_root(&root, "mapped", O_CREAT | O_EXCL | O_RDWR, 0644);
    IMAGE_CHECK(!IS_ERR(f));
    IMAGE_CHECK(f->f_op->mmap_prepare && !f->f_op->mmap);
    static constinit u8 bytes[FILE_BYTES] = {};
    for (unsigned long i = 0; i < FILE_BYTES; i++)
        bytes[i] = fm_byte(i);
    loff_t pos = 0;
    IMAGE_CHECK(kernel_write(f, bytes, FILE_BYTES, &pos) == ssize_t(FILE_BYTES));
    int err = fm_maps_behave(f, "ramfs: ");
    if (!err) {
        mmap_read_lock(fm_mm);
        vm_area_struct *priv = vma_lookup(fm_mm, PRIV_AT), *shared = vma_lookup(fm_mm, SHARED_AT);
        bool ops = priv && shared && priv->ops == &filemap_vm_ops && shared->ops == &filemap_vm_ops &&
                   priv->file == f && shared->file == f;
        mmap_read_unlock(fm_mm);
        printk(KERN_INFO "file-map: ramfs: both areas prepared with the page-cache operations: %s\n",
               ops ? "yes" : "no");
        if (!ops)
            err = 1;
    }
    // The areas go with the address space; the file and the mount after them.
    mm_space_destroy(fm_mm);
    fm_mm = nullptr;
    __fput_sync(f);
    kern_unmount(mnt);
    return err;
}

} // namespace

IMAGE_TEST(file_map)
{
    fm_world w;
    IMAGE_CHECK(fm_world_begin(&w));
    int err = fm_maps_behave(w.f, "");
    if (!err)
        err = fm_ramfs_maps_behave();
    fm_world_end(&w);
    return err;
}

// Guest instructions per file read fault: a user program loads one word from every page of a
// fresh private map of the cached file; fault-around maps the neighbours of each fault, so the
// faults taken are counted and the cost given per fault and per page.  Not a test: make bench
// prints the figures.
IMAGE_TEST(file_map_bench)
{
    fm_world w;
    IMAGE_CHECK(fm_world_begin(&w));
    // The file's folios are cached first: the faults measured do no reads.
    IMAGE_CHECK(fm_map(w.f, PRIV_AT, MAP_PRIVATE_FIXED));
    fm_run warm = {image_user_touch_pages, image_user_touch_pages_exit, {PRIV_AT, FILE_BYTES / PAGE_SIZE, 0}, {}, false, 0};
    IMAGE_CHECK(fm_run_child(&warm));
    IMAGE_CHECK(fm_map(w.f, BENCH_AT, MAP_PRIVATE_FIXED));
    unsigned long pgfault0 = vm_event_states.event[PGFAULT];
    fm_run touch = {image_user_touch_pages, image_user_touch_pages_exit, {BENCH_AT, FILE_BYTES / PAGE_SIZE, 0}, {}, false, 0};
    IMAGE_CHECK(fm_run_child(&touch));
    unsigned long faults = vm_event_states.event[PGFAULT] - pgfault0;
    IMAGE_CHECK(faults > 0);
    printk(KERN_INFO "bench: file read faults with fault-around: %lu guest instructions per fault, %lu per page "
                     "(%lu faults for %lu pages)\n",
           instructions_per_op(touch.ticks, faults), instructions_per_op(touch.ticks, FILE_BYTES / PAGE_SIZE), faults,
           FILE_BYTES / PAGE_SIZE);
    fm_world_end(&w);
    return 0;
}

} // namespace vorel
