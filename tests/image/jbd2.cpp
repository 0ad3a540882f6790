// The block journal on the console: the initial RAM disk holds a journal device made by mke2fs
// -O journal_dev -b 4096, copied into a memory disk; a second memory disk of 16 MiB is the
// file-system device.  The routine creates and loads the journal and runs eight transactions:
// transaction i is one handle that journals the file-system blocks 100 + 10i .. 100 + 10i + i - 1,
// each filled with the byte (S + i) mod 256 (S from "jbd2.seed="), the first block of the
// eighth beginning with the journal's magic number; it waits for each commit, prints
// "jbd2: committed 8" and, without checkpointing, shows the journal device's written blocks:
// the superblock and every block that carries the magic in full ("jbd2: hex"), every block's
// CRC32 ("jbd2: block"), so that the host rebuilds the journal and reads it with debugfs.
#include "image_test.h"
#include "imgdisk.h"
#include "wq_online.h"

#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/jbd2.h>
#include <vorel/mmzone.h>
#include <vorel/of_fdt.h>
#include <vorel/string.h>
#include <vorel/task_work.h>

namespace vorel {

namespace {

unsigned jbd2_seed;

int jbd2_seed_setup(char *str)
{
    unsigned v = 0;
    for (; *str >= '0' && *str <= '9'; str++)
        v = v * 10 + unsigned(*str - '0');
    jbd2_seed = v;
    return 1;
}
__setup("jbd2.seed=", jbd2_seed_setup);

int jbd2_holder;

struct file *open_disk(imgdisk *d)
{
    struct file *f = bdev_file_open_by_dev(disk_devt(d->disk), BLK_OPEN_READ | BLK_OPEN_WRITE, &jbd2_holder, nullptr);
    if (IS_ERR(f))
        return f;
    if (set_blocksize(f, 4096)) {
        bdev_fput(f);
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    }
    return f;
}

// One line per 32 bytes of the block up to its last non-zero byte.
void show_block(u64 nr, const u8 *p)
{
    size_t end = 4096;
    while (end && !p[end - 1])
        end--;
    for (size_t off = 0; off < end; off += 32) {
        char line[80];
        for (size_t i = 0; i < 32; i++)
            snprintf(line + 2 * i, 3, "%02x", p[off + i]);
        printk(KERN_INFO "jbd2: hex %llu %zu %s\n", (unsigned long long)nr, off, line);
    }
}

int jbd2_body()
{
    vfsmount *proc = imgdisk_block_online();
    IMAGE_CHECK(proc);
    if (!max_buffer_heads)
        buffer_init();
    IMAGE_CHECK(journal_init() == 0);
    size_t size = initrd_end - initrd_start;
    IMAGE_CHECK(initrd_start && size >= 1025 * 4096 && size % 4096 == 0);
    imgdisk *jd = imgdisk_alloc("jbd2dev", 0, 0, size / 512);
    IMAGE_CHECK(jd);
    IMAGE_CHECK(imgdisk_write(jd, 0, reinterpret_cast<const void *>(initrd_start), size));
    IMAGE_CHECK(imgdisk_add(jd) == 0);
    imgdisk *fsd = imgdisk_create("jbd2fs", 0, 0, (16u << 20) / 512);
    IMAGE_CHECK(fsd);
    struct file *jf = open_disk(jd);
    IMAGE_CHECK(!IS_ERR(jf));
    struct file *ff = open_disk(fsd);
    IMAGE_CHECK(!IS_ERR(ff));
    block_device *jbdev = file_bdev(jf), *fsbdev = file_bdev(ff);

    // The journal superblock is device block 1; the journal is the whole device.
    jbd2_journal *j = jbd2_journal_init_dev(jbdev, fsbdev, 1, int(size / 4096), 4096);
    IMAGE_CHECK(!IS_ERR(j));
    IMAGE_CHECK(jbd2_journal_load(j) == 0);
    printk(KERN_INFO "jbd2: loaded %s, transaction %u at block %lu\n", j->j_devname, j->j_transaction_sequence,
           j->j_head);

    static const u8 magic[4] = {0xC0, 0x3B, 0x39, 0x98};
    unsigned committed = 0;
    for (unsigned i = 1; i <= 8; i++) {
        handle_t *h = jbd2_journal_start(j, int(i));
        IMAGE_CHECK(!IS_ERR(h));
        tid_t tid = h->h_transaction->t_tid;
        for (unsigned k = 0; k < i; k++) {
            buffer_head *bh = bdev_getblk(fsbdev, 100 + 10 * i + k, 4096, __GFP_MOVABLE);
            IMAGE_CHECK(bh);
            lock_buffer(bh);
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
            IMAGE_CHECK(jbd2_journal_get_write_access(h, bh) == 0);
            memset(bh->b_data, int((jbd2_seed + i) & 0xff), 4096);
            if (i == 8 && k == 0)
                memcpy(bh->b_data, magic, 4);
            IMAGE_CHECK(jbd2_journal_dirty_metadata(h, bh) == 0);
            brelse(bh);
        }
        IMAGE_CHECK(jbd2_journal_stop(h) == 0);
        IMAGE_CHECK(jbd2_log_start_commit(j, tid) == 1);
        IMAGE_CHECK(jbd2_log_wait_commit(j, tid) == 0);
        printk(KERN_INFO "jbd2: transaction %u committed as %u\n", i, tid);
        committed++;
    }
    printk(KERN_INFO "jbd2: committed %u\n", committed);

    // The written part of the journal device, as the disk holds it.
    unsigned long end = j->j_head;
    static const u8 zero[4096] = {};
    for (u64 b = 1; b < end; b++) {
        page *pg = jd->pages[b];
        const u8 *p = pg ? static_cast<const u8 *>(page_address(pg)) : zero;
        printk(KERN_INFO "jbd2: block %llu crc %08x\n", (unsigned long long)b, crc32_le(~0u, p, 4096) ^ ~0u);
        if (b == 1 || !memcmp(p, magic, 4))
            show_block(b, p);
    }
    printk(KERN_INFO "jbd2: shown %lu\n", end);
    return 0;
}

} // namespace

IMAGE_TEST(jbd2) { return image_run_with_workqueues(jbd2_body); }

} // namespace vorel
