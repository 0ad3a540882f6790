// Block-device files on the console: a memory disk of 4096 sectors (imgdisk.h) opened through
// a node the routine makes, with kernel file calls.  A sequential read of 1 MiB through the
// page cache reaches the driver in fewer bios than folios.  Reads are cut at the device end, a write
// at the end has no space and a read-only disk refuses writes; buffered writes reach the
// disk's memory after an fsync; direct reads and writes of 512-byte multiples match the
// memory, also beyond 256 pages (more than one bio), and misaligned ones are refused;
// fallocate's punch-hole needs keep-size and, over the last block and past the end, zeroes up
// to the end; fsync on a disk without a volatile cache succeeds.  Each step prints one line.
#include "image_test.h"
#include "imgdisk.h"
#include "wq_online.h"

#include <uapi/vorel/fcntl.h>
#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init_syscalls.h>
#include <vorel/kdev_t.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task_work.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

constexpr u64 SECTORS = 4096; // 2 MiB
constexpr loff_t SIZE = loff_t(SECTORS) * 512;
constexpr size_t BIG = 260 * PAGE_SIZE; // more than one bio of 256 pages

u8 pattern(u64 off) { return u8((off * 11 + off / 512) & 0xff); }

// The disk's bytes at a byte offset.
void disk_read(imgdisk *d, u64 pos, u8 *out, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        page *pg = d->pages[(pos + i) / PAGE_SIZE];
        out[i] = pg ? static_cast<u8 *>(page_address(pg))[(pos + i) % PAGE_SIZE] : 0;
    }
}

bool disk_matches(imgdisk *d, u64 pos, const u8 *want, size_t len)
{
    static u8 chunk[512];
    for (size_t done = 0; done < len; done += sizeof chunk) {
        size_t n = len - done < sizeof chunk ? len - done : sizeof chunk;
        disk_read(d, pos + done, chunk, n);
        if (memcmp(chunk, want + done, n))
            return false;
    }
    return true;
}

// The reads the disk's driver has completed (the first field of its stat file).
unsigned long reads_of(const char *dev)
{
    const char *p = blockdev_attr(dev, "stat");
    while (*p == ' ')
        p++;
    unsigned long n = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + unsigned(*p - '0');
    return n;
}

int blockfile_body()
{
    vfsmount *proc = imgdisk_block_online();
    IMAGE_CHECK(proc);
    imgdisk *d = imgdisk_alloc("bfdisk", 0, 0, SECTORS);
    IMAGE_CHECK(d);
    static u8 init[4096];
    for (u64 off = 0; off < u64(SIZE); off += sizeof init) {
        for (size_t i = 0; i < sizeof init; i++)
            init[i] = pattern(off + i);
        IMAGE_CHECK(imgdisk_write(d, off, init, sizeof init));
    }
    IMAGE_CHECK(imgdisk_add(d) == 0);
    u32 dev = disk_devt(d->disk);
    IMAGE_CHECK(init_mknod("/bfdisk", S_IFBLK | 0600, new_encode_dev(dev)) == 0);
    struct file *f = filp_open("/bfdisk", O_RDWR, 0);
    IMAGE_CHECK(!IS_ERR(f));
    IMAGE_CHECK(f->f_op == &def_blk_fops);

    // A sequential read of the disk's second MiB through the page cache: read ahead in runs of
    // folios, so the driver sees fewer bios (its count of reads) than there are folios.
    unsigned long reads_before = reads_of("bfdisk");
    static u8 seq[65536];
    loff_t seq_pos = SIZE / 2;
    ssize_t seq_total = 0;
    bool seq_ok = true;
    while (seq_total < SIZE / 2) {
        ssize_t n = kernel_read(f, seq, sizeof seq, &seq_pos);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            seq_ok &= seq[i] == pattern(u64(SIZE / 2 + seq_total + i));
        seq_total += n;
    }
    unsigned long seq_bios = reads_of("bfdisk") - reads_before;
    printk(KERN_INFO "image-test: blockfile: sequential read of 1 MiB %zd (%s), %s bios than its 256 folios\n",
           seq_total, seq_ok ? "matches" : "differs", seq_bios > 0 && seq_bios < 256 ? "fewer" : "not fewer");
    IMAGE_CHECK(seq_total == SIZE / 2 && seq_ok && seq_bios > 0 && seq_bios < 256);

    // The device end.
    static u8 buf[4096];
    loff_t pos = SIZE - 512;
    ssize_t tail = kernel_read(f, buf, 4096, &pos);
    ssize_t at_end = kernel_read(f, buf, 4096, &pos);
    pos = SIZE;
    ssize_t write_end = kernel_write(f, buf, 512, &pos);
    printk(KERN_INFO "image-test: blockfile: read 4096 at the last 512 bytes %zd, at the end %zd; write at the end %zd\n",
           tail, at_end, write_end);
    IMAGE_CHECK(tail == 512 && at_end == 0 && write_end == -ENOSPC);
    set_disk_ro(d->disk, true);
    pos = 0;
    ssize_t ro = kernel_write(f, buf, 512, &pos);
    set_disk_ro(d->disk, false);
    printk(KERN_INFO "image-test: blockfile: write to the read-only disk %zd\n", ro);
    IMAGE_CHECK(ro == -EPERM);

    // Buffered writes, then fsync: the bytes are in the disk's memory with their neighbours.
    static u8 data[6000];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = u8(0x3c ^ i);
    pos = 1000;
    ssize_t w1 = kernel_write(f, data, sizeof data, &pos);
    bool before = !disk_matches(d, 1000, data, sizeof data);
    int fs = vfs_fsync(f, 0);
    disk_read(d, 999, buf, 1);
    disk_read(d, 7000, buf + 1, 1);
    bool landed = disk_matches(d, 1000, data, sizeof data) && buf[0] == pattern(999) && buf[1] == pattern(7000);
    printk(KERN_INFO "image-test: blockfile: buffered write %zd, cached only until fsync %s, fsync %d, on the disk %s\n",
           w1, before ? "yes" : "no", fs, landed ? "yes" : "no");
    IMAGE_CHECK(w1 == ssize_t(sizeof data) && before && fs == 0 && landed);
    fput(f);
    task_work_run();

    // Direct I/O.
    f = filp_open("/bfdisk", O_RDWR | O_DIRECT_IO, 0);
    IMAGE_CHECK(!IS_ERR(f));
    u8 *big = static_cast<u8 *>(vmalloc(BIG));
    IMAGE_CHECK(big);
    pos = 64 * 1024;
    ssize_t dr = kernel_read(f, big, BIG, &pos);
    bool read_ok = dr == ssize_t(BIG);
    for (size_t i = 0; read_ok && i < BIG; i++)
        read_ok = big[i] == pattern(64 * 1024 + i);
    for (size_t i = 0; i < BIG; i++)
        big[i] = u8(i / 512 + 1);
    pos = SIZE - loff_t(BIG);
    ssize_t dw = kernel_write(f, big, BIG, &pos);
    bool write_ok = dw == ssize_t(BIG) && disk_matches(d, u64(SIZE) - BIG, big, BIG);
    pos = 1536;
    ssize_t small = kernel_write(f, big, 1024, &pos);
    bool small_ok = small == 1024 && disk_matches(d, 1536, big, 1024);
    printk(KERN_INFO "image-test: blockfile: direct read of 260 pages %zd (%s), write %zd (%s), 1024 bytes at 1536 %zd (%s)\n",
           dr, read_ok ? "matches" : "differs", dw, write_ok ? "matches" : "differs", small,
           small_ok ? "matches" : "differs");
    IMAGE_CHECK(read_ok && write_ok && small_ok);
    pos = 100;
    ssize_t mis_pos = kernel_read(f, big, 512, &pos);
    pos = 512;
    ssize_t mis_len = kernel_write(f, big, 700, &pos);
    printk(KERN_INFO "image-test: blockfile: direct read at 100 %zd, write of 700 bytes %zd\n", mis_pos, mis_len);
    IMAGE_CHECK(mis_pos == -EINVAL && mis_len == -EINVAL);
    vfree(big);

    // fallocate and fsync.
    long punch = vfs_fallocate(f, FALLOC_PUNCH_HOLE, 0, 512);
    long punch_keep = vfs_fallocate(f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, SIZE - 512, 4096);
    disk_read(d, u64(SIZE) - 513, buf, 513);
    bool zeroed = true;
    for (int i = 1; i < 513; i++)
        zeroed &= buf[i] == 0;
    // The byte before the last block holds what the direct write put there.
    bool kept = buf[0] == u8((BIG - 513) / 512 + 1);
    printk(KERN_INFO "image-test: blockfile: punch-hole alone %ld, with keep-size past the end %ld, last block %s\n", punch,
           punch_keep, zeroed && kept ? "zeroed up to the end" : "not zeroed");
    IMAGE_CHECK(punch == -EOPNOTSUPP && punch_keep == 0 && zeroed && kept);
    int sync = vfs_fsync(f, 0);
    printk(KERN_INFO "image-test: blockfile: fsync without a volatile cache %d\n", sync);
    IMAGE_CHECK(sync == 0);
    fput(f);
    task_work_run();
    init_unlink("/bfdisk");
    imgdisk_destroy(d);
    task_work_run();
    kern_unmount(proc);
    return 0;
}

} // namespace

IMAGE_TEST(blockfile) { return image_run_with_workqueues(blockfile_body); }

} // namespace vorel
