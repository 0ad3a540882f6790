// tmpfs on the console: a mounted instance with limits, a file of 512 big-endian records written
// and read back through the kernel's file calls, the file mapped private and shared into an
// address space whose user programs copy both maps word by word (the copies hold the file's
// bytes, and a user load of a record's id word gives the record's number), a user store into
// the shared map that a read then returns and one into the private map that it does not; and a
// shared anonymous map written by a parent and its child made by fork from user mode, each
// seeing the other's store.  Each step prints a "tmpfs: " line.
#include "image_test.h"
#include "user_space.h"

#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/statfs.h>
#include <vorel/string.h>
#include <vorel/task.h>

extern "C" {
extern const char image_user_code_start[], image_user_code_end[], image_user_store[], image_user_store_exit[],
    image_user_load[], image_user_load_exit[], image_user_copy_words[], image_user_copy_words_exit[],
    image_user_shared_fork[], image_user_shared_fork_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long RECORDS = 512, RECORD_BYTES = 16, FILE_BYTES = RECORDS * RECORD_BYTES;
constexpr unsigned long CODE = 0x31000000, PRIV_AT = 0x32000000, SHARED_AT = 0x33000000, COPY_AT = 0x34000000,
                        ANON_SHARED_AT = 0x35000000, STATUS_AT = 0x36000000;
constexpr unsigned long PROT_RW = 0x3, MAP_SHARED_FIXED = 0x11, MAP_PRIVATE_FIXED = 0x12;
constexpr unsigned long MAP_SHARED_ANON_FIXED = 0x31, MAP_ANON_FIXED = 0x32;

constinit char tf_options[] = "size=64k,nr_inodes=16";
constinit u8 tf_data[FILE_BYTES] = {};
constinit u8 tf_back[FILE_BYTES] = {};
constinit mm_struct *tf_mm = nullptr;

// Record i: a 32-bit id, a 16-bit kind, a 16-bit length and a 64-bit value, all big-endian.
void tf_put_be(u8 *p, u64 v, int bytes)
{
    for (int k = 0; k < bytes; k++)
        p[k] = u8(v >> (8 * (bytes - 1 - k)));
}
u64 tf_get_be(const u8 *p, int bytes)
{
    u64 v = 0;
    for (int k = 0; k < bytes; k++)
        v = v << 8 | p[k];
    return v;
}
void tf_make_records()
{
    for (unsigned long i = 0; i < RECORDS; i++) {
        u8 *r = tf_data + i * RECORD_BYTES;
        tf_put_be(r, i, 4);
        tf_put_be(r + 4, 0xa000 + i % 7, 2);
        tf_put_be(r + 6, RECORD_BYTES, 2);
        tf_put_be(r + 8, 0x0123456789abcdefull ^ (u64(i) << 40), 8);
    }
}
bool tf_records_intact(const u8 *buf)
{
    for (unsigned long i = 0; i < RECORDS; i++) {
        const u8 *r = buf + i * RECORD_BYTES;
        if (tf_get_be(r, 4) != i || tf_get_be(r + 4, 2) != 0xa000 + i % 7 || tf_get_be(r + 6, 2) != RECORD_BYTES ||
            tf_get_be(r + 8, 8) != (0x0123456789abcdefull ^ (u64(i) << 40)))
            return false;
    }
    return true;
}

// The program's copy in the code area of the address space.
unsigned long tf_code(const char *sym) { return CODE + static_cast<unsigned long>(sym - image_user_code_start); }

// Runs a program of the code area in a user task of tf_mm; true when it reached its end.
bool tf_run_prog(run *r, const char *prog, const char *exit, unsigned long a, unsigned long b, unsigned long n)
{
    const unsigned long args[3] = {a, b, n};
    return run_in_mm(tf_mm, tf_code(prog), tf_code(exit), args, r);
}

bool tf_map(struct file *f, unsigned long at, unsigned long len, unsigned long flags)
{
    return map_at_in(tf_mm, f, at, len, PROT_RW, flags);
}

u32 *tf_user_word(unsigned long va) { return reinterpret_cast<u32 *>(mm_user_byte(tf_mm, va)); }

// The user code in an anonymous area (its pages filled through the fault path), so that a fork
// from user mode copies it with the rest.
bool tf_code_area()
{
    unsigned long size = (static_cast<unsigned long>(image_user_code_end - image_user_code_start) + PAGE_SIZE - 1) & PAGE_MASK;
    vm_area_struct *vma =
        new_anon_area(tf_mm, CODE, size, VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC);
    if (!vma)
        return false;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        mmap_read_lock(tf_mm);
        vm_fault_t ret = handle_mm_fault(vma, CODE + off, FAULT_REQ_WRITE, nullptr);
        mmap_read_unlock(tf_mm);
        u32 *w = tf_user_word(CODE + off);
        if ((ret & VM_FAULT_ERROR_MASK) || !w)
            return false;
        memcpy(w, image_user_code_start + off, PAGE_SIZE);
        flush_icache_range(reinterpret_cast<unsigned long>(w), reinterpret_cast<unsigned long>(w) + PAGE_SIZE);
    }
    return true;
}

bool tf_copy_matches()
{
    for (unsigned long off = 0; off < FILE_BYTES; off += 4) {
        u32 *w = tf_user_word(COPY_AT + off);
        if (!w || memcmp(w, tf_data + off, 4))
            return false;
    }
    return true;
}

} // namespace

IMAGE_TEST(tmpfs)
{
    // The type is registered and its sysfs directory made at start-up.
    fs_type *type = get_fs_type("tmpfs");
    IMAGE_CHECK(type == &shmem_fs_type);
    put_filesystem(type);
    IMAGE_CHECK(!IS_ERR(shm_mnt) && shm_mnt);
    printk(KERN_INFO "tmpfs: registered at start-up, internal instance magic %lx\n", shm_mnt->mnt_sb->s_magic);

    vfsmount *mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", tf_options);
    IMAGE_CHECK(!IS_ERR(mnt));
    kstatfs st = {};
    IMAGE_CHECK(mnt->mnt_sb->s_op->statfs(mnt->mnt_root, &st) == 0);
    printk(KERN_INFO "tmpfs: mounted with %s: %llu blocks, %llu inodes\n", "size=64k,nr_inodes=16", st.f_blocks,
           st.f_files);
    IMAGE_CHECK(st.f_blocks == 16 && st.f_files == 16);

    path root = {mnt, mnt->mnt_root};
    struct file *f = file_open_root(&root, "records", O_CREAT | O_EXCL | O_RDWR, 0644);
    IMAGE_CHECK(!IS_ERR(f));
    tf_make_records();
    loff_t pos = 0;
    ssize_t n = kernel_write(f, tf_data, FILE_BYTES, &pos);
    IMAGE_CHECK(n == ssize_t(FILE_BYTES));
    pos = 0;
    n = kernel_read(f, tf_back, FILE_BYTES, &pos);
    bool same = n == ssize_t(FILE_BYTES) && !memcmp(tf_data, tf_back, FILE_BYTES) && tf_records_intact(tf_back);
    printk(KERN_INFO "tmpfs: %lu records written and read back: %s\n", RECORDS, same ? "intact" : "different");
    IMAGE_CHECK(same);

    tf_mm = mm_space_create();
    IMAGE_CHECK(tf_mm);
    IMAGE_CHECK(tf_code_area());
    IMAGE_CHECK(tf_map(f, PRIV_AT, FILE_BYTES, MAP_PRIVATE_FIXED));
    IMAGE_CHECK(tf_map(f, SHARED_AT, FILE_BYTES, MAP_SHARED_FIXED));
    IMAGE_CHECK(tf_map(nullptr, COPY_AT, FILE_BYTES, MAP_ANON_FIXED));
    run r;
    const unsigned long maps[] = {PRIV_AT, SHARED_AT};
    for (unsigned long at : maps) {
        IMAGE_CHECK(tf_run_prog(&r, image_user_copy_words, image_user_copy_words_exit, at, COPY_AT, FILE_BYTES / 4));
        IMAGE_CHECK(tf_copy_matches());
    }
    // A user load of record 300's id word and of its value's high word.
    IMAGE_CHECK(tf_run_prog(&r, image_user_load, image_user_load_exit, SHARED_AT + 300 * RECORD_BYTES, 0, 0));
    u32 id = u32(r.exit_regs.gpr[4]);
    IMAGE_CHECK(tf_run_prog(&r, image_user_load, image_user_load_exit, PRIV_AT + 300 * RECORD_BYTES + 8, 0, 0));
    u32 high = u32(r.exit_regs.gpr[4]);
    printk(KERN_INFO "tmpfs: private and shared maps copied from user mode hold the file; record 300 loads id %u, "
                     "value high word %#x\n",
           id, high);
    IMAGE_CHECK(id == 300 && high == (0x01234567u ^ (300u << 8)));

    // Stores from user mode: the shared map's is the file's data, the private map's is not.
    constexpr unsigned long SHARED_OFF = 0x1ff8, PRIV_OFF = 0x0010;
    IMAGE_CHECK(tf_run_prog(&r, image_user_store, image_user_store_exit, SHARED_AT + SHARED_OFF, 0x5ca1ab1e, 0));
    IMAGE_CHECK(tf_run_prog(&r, image_user_store, image_user_store_exit, PRIV_AT + PRIV_OFF, 0x600df11e, 0));
    u8 word[4];
    pos = SHARED_OFF;
    IMAGE_CHECK(kernel_read(f, word, 4, &pos) == 4 && tf_get_be(word, 4) == 0x5ca1ab1e);
    pos = PRIV_OFF;
    IMAGE_CHECK(kernel_read(f, word, 4, &pos) == 4 && !memcmp(word, tf_data + PRIV_OFF, 4));
    printk(KERN_INFO "tmpfs: a user store into the shared map is read back from the file, one into the private "
                     "map is not\n");

    // Shared anonymous memory across a fork from user mode.
    IMAGE_CHECK(tf_map(nullptr, ANON_SHARED_AT, 2 * PAGE_SIZE, MAP_SHARED_ANON_FIXED));
    IMAGE_CHECK(tf_map(nullptr, STATUS_AT, PAGE_SIZE, MAP_ANON_FIXED));
    mmap_read_lock(tf_mm);
    vm_area_struct *vma = vma_lookup(tf_mm, ANON_SHARED_AT);
    bool anon_shmem = vma && vma->file && vma_is_anon_shmem(vma) &&
                      !strcmp(reinterpret_cast<const char *>(vma->file->f_path.dentry->d_name.name), "dev/zero");
    mmap_read_unlock(tf_mm);
    IMAGE_CHECK(anon_shmem);
    IMAGE_CHECK(tf_run_prog(&r, image_user_shared_fork, image_user_shared_fork_exit, ANON_SHARED_AT, STATUS_AT, 0));
    const pt_regs &out = r.exit_regs;
    long pid = static_cast<long>(out.gpr[28]);
    u32 *status = tf_user_word(STATUS_AT);
    printk(KERN_INFO "tmpfs: shared anonymous map across fork: child %s the parent's store, parent loaded %#lx\n",
           status && *status == 0x100 ? "saw" : "missed", static_cast<unsigned long>(out.gpr[29]));
    IMAGE_CHECK(pid > 0 && out.gpr[26] == out.gpr[28] && status && *status == 0x100 && out.gpr[29] == 0x5ca1ab1e);

    mm_space_destroy(tf_mm);
    tf_mm = nullptr;
    // Released at once: the routine runs before the workqueues that deferred releases use.
    __fput_sync(f);
    kern_unmount(mnt);
    printk(KERN_INFO "tmpfs: ok\n");
    return 0;
}

} // namespace vorel
