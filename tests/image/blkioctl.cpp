// Block-device ioctls on the console: a memory disk of 8192 sectors (imgdisk.h) with an MS-DOS
// table written here (one partition at sector 2048 of 2048 sectors), opened for reading and
// writing and asked the generic requests with their results in user pages of the routine's
// own: sizes, block sizes, the read-only state, readahead, the disk sequence, rescans (refused
// on a partition and while one is open), partitions added, resized and deleted as
// /proc/partitions shows them, zeroing checked in the disk's pages, and discard on a disk
// without a discard limit.  Each step prints one line for the system test.
#include "image_test.h"
#include "imgdisk.h"
#include "user_space.h"
#include "wq_online.h"

#include <vorel/blkdev.h>
#include <vorel/blkioctl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/string.h>
#include <vorel/task_work.h>

namespace vorel {

using namespace image;

namespace {

constexpr u64 SECTORS = 8192;
constexpr unsigned long UA = 0x20000000; // two user pages: results at UA, records at UA + 0x1000
constexpr unsigned long REC = UA + 0x1000;
constexpr u64 ZERO_AT = 5000 * 512;      // a page of the disk's memory, filled before the zeroing

user_pages *up;

unsigned long ua(unsigned long a) { return a; }
long ioc(struct file *f, unsigned cmd, unsigned long arg) { return blkdev_ioctl(f, cmd, arg); }
u32 rd32(unsigned long a)
{
    u32 v;
    memcpy(&v, &up->at(a), 4);
    return v;
}
u64 rd64(unsigned long a)
{
    u64 v;
    memcpy(&v, &up->at(a), 8);
    return v;
}
void wr(unsigned long a, const void *src, size_t n) { memcpy(&up->at(a), src, n); }
long set_int(struct file *f, unsigned cmd, int v)
{
    wr(REC, &v, 4);
    return ioc(f, cmd, ua(REC));
}
long getter32(struct file *f, unsigned cmd, u32 *out)
{
    long r = ioc(f, cmd, ua(UA));
    *out = rd32(UA);
    return r;
}

long blkpg(struct file *f, int op, int pno, s64 start, s64 length)
{
    blkpg_partition p = {};
    p.start = start;
    p.length = length;
    p.pno = pno;
    wr(REC + 0x100, &p, sizeof(p));
    blkpg_ioctl_arg a = {op, 0, 0, u32(REC + 0x100)};
    wr(REC, &a, sizeof(a));
    return ioc(f, BLKPG, ua(REC));
}

void put_le32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = u8(v >> (8 * i));
}

// The partition's line of /proc/partitions (its blocks and name), or "(none)".
const char *part_line(vfsmount *proc, const char *name)
{
    static char line[96];
    const char *text = proc_read(proc, "partitions");
    size_t nl = strlen(name);
    for (const char *p = text; *p;) {
        size_t len = strcspn(p, "\n");
        if (len > nl && !strncmp(p + len - nl, name, nl) && p[len - nl - 1] == ' ') {
            size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
            memcpy(line, p, n);
            line[n] = 0;
            return line;
        }
        p += len + (p[len] ? 1 : 0);
    }
    return "(none)";
}

int blkioctl_body()
{
    vfsmount *proc = imgdisk_block_online();
    IMAGE_CHECK(proc);
    imgdisk *d = imgdisk_alloc("ioctldisk", 0, 0, SECTORS);
    IMAGE_CHECK(d);
    static u8 sector0[512];
    u8 *e = sector0 + 446;
    e[4] = 0x83;
    put_le32(e + 8, 2048);
    put_le32(e + 12, 2048);
    sector0[510] = 0x55;
    sector0[511] = 0xaa;
    static u8 fill[2 * PAGE_SIZE];
    memset(fill, 0x77, sizeof(fill));
    IMAGE_CHECK(imgdisk_write(d, 0, sector0, 512) && imgdisk_write(d, ZERO_AT, fill, sizeof(fill)));
    IMAGE_CHECK(imgdisk_add(d) == 0);
    task_work_run();
    printk(KERN_INFO "image-test: blkioctl: table: %s\n", part_line(proc, "ioctldisk1"));

    user_pages u;
    static constexpr u32 prot[2] = {PTE_DATA, PTE_DATA};
    IMAGE_CHECK(u.make(UA, 2, prot));
    up = &u;
    struct file *f = bdev_file_open_by_dev(disk_devt(d->disk), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
    IMAGE_CHECK(!IS_ERR(f));

    long r64 = ioc(f, BLKGETSIZE64, ua(UA));
    u64 bytes = rd64(UA);
    u32 sectors, ssz, pbsz;
    long rs = getter32(f, BLKGETSIZE, &sectors);
    long rss = getter32(f, BLKSSZGET, &ssz);
    long rpb = getter32(f, BLKPBSZGET, &pbsz);
    printk(KERN_INFO "image-test: blkioctl: BLKGETSIZE64 %ld %llu, BLKGETSIZE %ld %u, BLKSSZGET %ld %u, BLKPBSZGET %ld %u\n",
           r64, (unsigned long long)bytes, rs, sectors, rss, ssz, rpb, pbsz);
    IMAGE_CHECK(!r64 && bytes == SECTORS * 512 && !rs && sectors == SECTORS && !rss && ssz == 512 && !rpb && pbsz == 512);

    u32 bsz0, bsz1;
    long rb0 = getter32(f, BLKBSZGET, &bsz0);
    long rset = set_int(f, BLKBSZSET, 1024);
    long rb1 = getter32(f, BLKBSZGET, &bsz1);
    long rbad = set_int(f, BLKBSZSET, 3000);
    long rback = set_int(f, BLKBSZSET, int(bsz0));
    printk(KERN_INFO "image-test: blkioctl: BLKBSZGET %ld %u, BLKBSZSET 1024 %ld, BLKBSZGET %ld %u, BLKBSZSET 3000 %ld\n",
           rb0, bsz0, rset, rb1, bsz1, rbad);
    IMAGE_CHECK(!rb0 && !rset && !rb1 && bsz1 == 1024 && rbad == -EINVAL && !rback);

    u32 ro1, ro0;
    long rro1 = set_int(f, BLKROSET, 1);
    long rg1 = getter32(f, BLKROGET, &ro1);
    long rro0 = set_int(f, BLKROSET, 0);
    long rg0 = getter32(f, BLKROGET, &ro0);
    printk(KERN_INFO "image-test: blkioctl: BLKROSET 1 %ld, BLKROGET %ld %u, BLKROSET 0 %ld, BLKROGET %ld %u\n", rro1, rg1,
           ro1, rro0, rg0, ro0);
    IMAGE_CHECK(!rro1 && !rg1 && ro1 == 1 && !rro0 && !rg0 && ro0 == 0);

    long rra = ioc(f, BLKRASET, 512);
    long rrag = ioc(f, BLKRAGET, ua(UA));
    u32 ra = rd32(UA);
    long rseq = ioc(f, BLKGETDISKSEQ, ua(UA));
    u64 seq = rd64(UA);
    printk(KERN_INFO "image-test: blkioctl: BLKRASET 512 %ld, BLKRAGET %ld %u, BLKGETDISKSEQ %ld %s\n", rra, rrag, ra,
           rseq, seq == d->disk->diskseq && seq ? "matches" : "differs");
    IMAGE_CHECK(!rra && !rrag && ra == 512 && !rseq && seq == d->disk->diskseq);

    // Rescans: a partition is not a disk; an open partition keeps the table.
    struct file *pf = bdev_file_open_by_dev(part_devt(d->disk, 1), BLK_OPEN_READ, nullptr, nullptr);
    IMAGE_CHECK(!IS_ERR(pf));
    long rpart = ioc(pf, BLKRRPART, 0);
    long rbusy = ioc(f, BLKRRPART, 0);
    bdev_fput(pf);
    task_work_run();
    long rscan = ioc(f, BLKRRPART, 0);
    printk(KERN_INFO "image-test: blkioctl: BLKRRPART on the partition %ld, with it open %ld, closed %ld\n", rpart, rbusy,
           rscan);
    IMAGE_CHECK(rpart == -EINVAL && rbusy == -EBUSY && rscan == 0);

    long radd = blkpg(f, BLKPG_ADD_PARTITION, 2, 6144 * 512ll, 1024 * 512ll);
    printk(KERN_INFO "image-test: blkioctl: BLKPG add %ld: %s\n", radd, part_line(proc, "ioctldisk2"));
    long rres = blkpg(f, BLKPG_RESIZE_PARTITION, 2, 6144 * 512ll, 2048 * 512ll);
    printk(KERN_INFO "image-test: blkioctl: BLKPG resize %ld: %s\n", rres, part_line(proc, "ioctldisk2"));
    long rdel = blkpg(f, BLKPG_DEL_PARTITION, 2, 0, 0);
    printk(KERN_INFO "image-test: blkioctl: BLKPG delete %ld: %s\n", rdel, part_line(proc, "ioctldisk2"));
    IMAGE_CHECK(!radd && !rres && !rdel);

    u64 range[2] = {ZERO_AT, PAGE_SIZE};
    wr(REC, range, sizeof(range));
    long rz = ioc(f, BLKZEROOUT, ua(REC));
    page *zp = d->pages[ZERO_AT / PAGE_SIZE], *next = d->pages[ZERO_AT / PAGE_SIZE + 1];
    bool zeroed = zp && !memchr_inv(page_address(zp), 0, PAGE_SIZE);
    bool kept = next && !memchr_inv(page_address(next), 0x77, PAGE_SIZE);
    long rdisc = ioc(f, BLKDISCARD, ua(REC));
    printk(KERN_INFO "image-test: blkioctl: BLKZEROOUT %ld: range %s, next page %s; BLKDISCARD %ld\n", rz,
           zeroed ? "zero" : "not zero", kept ? "kept" : "changed", rdisc);
    IMAGE_CHECK(!rz && zeroed && kept && rdisc == -EOPNOTSUPP);

    bdev_fput(f);
    task_work_run();
    imgdisk_destroy(d);
    kern_unmount(proc);
    printk(KERN_INFO "image-test: blkioctl: ok\n");
    return 0;
}

} // namespace

IMAGE_TEST(blkioctl) { return image_run_with_workqueues(blkioctl_body); }

} // namespace vorel
