// The block journal on the console's SD card: p1 is a journal device made by mke2fs -O journal_dev
// -b 4096, p2 the file-system device.  The routine brings up the SD host, the MMC core and its
// block driver as their initcalls would, opens both partitions, creates and loads the journal
// and runs eight transactions: transaction i is one handle that journals the file-system blocks
// 100 + 10i .. 100 + 10i + i - 1, each filled with the byte (S + i) mod 256 (S from
// "jbd2.seed="), the first block of the eighth beginning with the journal's magic number; it
// waits for each commit and prints "jbd2: committed 8"; a ninth transaction revokes blocks 110,
// 120 and 121 ("jbd2: revoked 3 in 10").  Nothing is checkpointed, so that the host reads the
// journal back from the card with debugfs.
#include "image_test.h"
#include "imgdisk.h"
#include "wq_online.h"

#include "drivers/mmc/core/core.h"
#include "drivers/mmc/core/queue.h"
#include "drivers/mmc/host/sdhci.h"

#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/jbd2.h>
#include <vorel/of_platform.h>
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

const of_device_id hollywood_bus[] = {{.compatible = "nintendo,hollywood"}, {}};

// The SD host, the MMC core and its block driver, as the start-up's initcalls bring them up;
// the card's partitions are scanned when its disk is added.
bool sd_online()
{
    return blk_mq_init() == 0 && mmc_core_init() == 0 && mmc_blk_init() == 0 &&
           platform_driver_register(&sdhci_hlwd_driver) == 0 &&
           of_platform_populate(nullptr, hollywood_bus, nullptr, nullptr) == 0;
}

// Partition partno of mmcblk0, opened for reading and writing with 4 KiB blocks, once the card
// has come up and its partitions are scanned (five seconds of the console's time at most).
struct file *open_partition(int partno)
{
    struct file *f = static_cast<struct file *>(ERR_PTR(-ENODEV));
    for (int t = 0; t < 500; t++) {
        if (u32 devt = blk_lookup_devt("mmcblk0", partno)) {
            f = bdev_file_open_by_dev(devt, BLK_OPEN_READ | BLK_OPEN_WRITE, &jbd2_holder, nullptr);
            if (!IS_ERR(f))
                break;
        }
        msleep(10);
    }
    if (IS_ERR(f))
        return f;
    if (set_blocksize(f, 4096)) {
        bdev_fput(f);
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    }
    return f;
}

int jbd2_body()
{
    vfsmount *proc = imgdisk_block_online();
    IMAGE_CHECK(proc);
    IMAGE_CHECK(journal_init() == 0);
    IMAGE_CHECK(sd_online());
    struct file *jf = open_partition(1);
    IMAGE_CHECK(!IS_ERR(jf));
    struct file *ff = open_partition(2);
    IMAGE_CHECK(!IS_ERR(ff));
    block_device *jbdev = file_bdev(jf), *fsbdev = file_bdev(ff);

    // The journal superblock is device block 1; the journal is the whole device.
    loff_t size = bdev_nr_bytes(jbdev);
    IMAGE_CHECK(size >= 1025 * 4096 && bdev_nr_bytes(fsbdev) >= (16 << 20));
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

    // A ninth transaction revokes the blocks of the first two: one revoke block and its commit.
    handle_t *h = jbd2__journal_start(j, 1, 0, 3, GFP_NOFS, 0, 0);
    IMAGE_CHECK(!IS_ERR(h));
    tid_t tid = h->h_transaction->t_tid;
    static const u64 revoked[] = {110, 120, 121};
    for (u64 b : revoked)
        IMAGE_CHECK(jbd2_journal_revoke(h, b, nullptr) == 0);
    IMAGE_CHECK(jbd2_journal_stop(h) == 0);
    IMAGE_CHECK(jbd2_log_start_commit(j, tid) == 1);
    IMAGE_CHECK(jbd2_log_wait_commit(j, tid) == 0);
    printk(KERN_INFO "jbd2: revoked 3 in %u\n", tid);
    return 0;
}

} // namespace

IMAGE_TEST(jbd2) { return image_run_with_workqueues(jbd2_body); }

} // namespace vorel
