// The block layer's start-up on the product image: with initcall_debug the boot shows init_bio,
// genhd_device_init and the request layer's blk_mq_init returning 0 at the subsystem level, and user/tests/blockslab.cpp as
// /init lists the caches they made in /sys/kernel/slab: the four vector caches of 16, 64, 128
// and 256 twelve-byte vectors, the bio cache of the default set (an 80-byte bio and four
// inline vectors: "bio-128"), the one of the block-device files' direct-I/O set (the same with
// its 16-byte record in front: "bio-144"), the one of iomap's I/O end records (their 52 bytes
// of fields in front, rounded up to the bio's 8-byte alignment: "bio-184"), the one of the
// disks' split set (a bare bio: "bio-80", made with the disc drive's disk) and the queue cache.
#include <gtest/gtest.h>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}
} // namespace

TEST(block_image, the_start_up_makes_the_bio_and_queue_caches_seen_in_sys_kernel_slab)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/blockslab.cpio",
                     "--cmdline", "initcall_debug panic=-1"});
    EXPECT_EQ(traced(r.out, "init_bio"), "subsys 0") << r.out;
    EXPECT_EQ(traced(r.out, "genhd_device_init"), "subsys 0") << r.out;
    EXPECT_EQ(traced(r.out, "blk_mq_init"), "subsys 0") << r.out;
    for (const char *line : {"blockslab: biovec-16 object_size 192\r\n", "blockslab: biovec-64 object_size 768\r\n",
                             "blockslab: biovec-128 object_size 1536\r\n", "blockslab: biovec-max object_size 3072\r\n",
                             "blockslab: bio-128 object_size 128\r\n", "blockslab: bio-144 object_size 144\r\n",
                             "blockslab: bio-184 object_size 184\r\n", "blockslab: bio-80 object_size 80\r\n",
                             "blockslab: request_queue object_size "})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    EXPECT_EQ(count(r.out, "blockslab: bio-"), 4u) << r.out;
    EXPECT_TRUE(has(r.out, "blockslab: 11 block caches\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The request layer is linked into the product image: its submission entry, the tag-set
// allocation drivers call, the completion entry and the block softirq handler; the flush
// sequencing, requeue and time-out scan, buffer and segment mapping, range operations and QoS
// chain that drivers and file systems call.
TEST(block_image, the_request_layer_is_in_the_image)
{
    auto syms = all_symbols(VOREL_ELF);
    for (const char *fn : {"vorel::blk_mq_submit_bio(", "vorel::blk_mq_alloc_tag_set(", "vorel::blk_mq_complete_request(",
                           "vorel::blk_done_softirq(", "vorel::blk_mq_init(", "vorel::blkdev_issue_flush(",
                           "vorel::blk_rq_map_kern(", "vorel::blk_mq_requeue_request(", "vorel::blk_mq_timeout_work(",
                           "vorel::__blk_rq_map_sg(", "vorel::blk_insert_flush(", "vorel::blkdev_issue_zeroout(",
                           "vorel::rq_qos_add("}) {
        bool found = false;
        for (auto &[name, addr] : syms)
            found |= name.rfind(fn, 0) == 0;
        EXPECT_TRUE(found) << fn;
    }
}

// The disk machinery on the product image, read by user/tests/blockdisks.cpp as /init: the
// block section of /proc/devices lists the loop major, the disc drive's dynamic one and the
// extended-number major, /sys/block and /sys/class/block hold only the disc drive "hlwddi",
// /proc/partitions has no disk of non-zero size (the drive is empty) and /proc/diskstats the drive's line,
// an unparsable "bdev_allow_write_mounted=" is reported and the media-event polling default set
// on the command line reads back.
TEST(block_image, the_disk_tables_and_directories_are_there_with_only_the_empty_disc_drive)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/blockdisks.cpio",
                     "--cmdline", "bdev_allow_write_mounted=maybe block.events_dfl_poll_msecs=1234 panic=-1"});
    EXPECT_TRUE(has(r.out, "blockdisks: devices: Block devices:\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blockdisks: devices: 259 blkext\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blockdisks: devices:   7 loop\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " hlwd-di\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blockdisks: /sys/block entry hlwddi\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blockdisks: /sys/block has 1 entries\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blockdisks: /sys/class/block has 1 entries\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blockdisks: /proc/partitions reads 28 bytes\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " hlwddi 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Invalid option string for bdev_allow_write_mounted: 'maybe'\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blockdisks: events_dfl_poll_msecs 1234\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

// Block-device nodes with no disk behind them, opened by user/tests/blockfile.cpp as /init:
// every access mode of a node for a number no disk has is ENXIO (the node's file operations
// look the device up), and a node on a tmpfs mounted nodev is EACCES; nothing warns or oopses.
// One boot of the program serves both tests.
const result &blockfile_boot()
{
    static const result r = boot({"--max-instructions", "3000000000", "--initrd",
                                  wii_build + "/user/tests/blockfile.cpio", "--cmdline", "panic=-1"});
    return r;
}

TEST(block_image, block_nodes_without_a_disk_open_with_enxio_and_on_nodev_mounts_with_eacces)
{
    const result &r = blockfile_boot();
    for (const char *num : {"259:0", "259:3", "259:300", "259:70000", "250:1"})
        for (const char *mode : {"read", "write", "read-write"})
            EXPECT_TRUE(has(r.out, std::string("blockfile: ") + num + " " + mode + ": -6\r\n")) << num << mode << r.out;
    for (const char *mode : {"read", "write", "read-write"})
        EXPECT_TRUE(has(r.out, std::string("blockfile: nodev ") + mode + ": -13\r\n")) << mode << r.out;
    EXPECT_TRUE(has(r.out, "blockfile: 62 passed, 0 failed")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

// The same program then takes a loop device over a 64 KiB file on tmpfs as its disk.  Seeks:
// from the end by the device size, past the end, before 0 and with a whence past SEEK_END
// EINVAL.  Writes at unaligned positions and lengths read back through the device and reach
// the file with fsync; the end reads 0 and refuses writes with ENOSPC, a read across it is
// cut to what is left; direct reads of 512-byte multiples give the file's bytes, misaligned
// positions and lengths EINVAL; a shared mapping reads the file's bytes and its stores reach
// the file after msync.
TEST(block_image, a_loop_device_node_round_trips_data_seeks_syncs_and_maps)
{
    const result &r = blockfile_boot();
    struct seek_row {
        const char *args;
        long want;
    } seeks[] = {{"0 2", 65536}, {"-512 2", 65024}, {"1000 0", 1000}, {"24 1", 1024}, {"-1 0", -22},
                 {"65537 0", -22}, {"1 2", -22},     {"0 3", -22},     {"0 7", -22}};
    for (const seek_row &s : seeks)
        EXPECT_TRUE(has(r.out, std::string("blockfile: lseek ") + s.args + ": " + std::to_string(s.want) + "\r\n"))
            << s.args << r.out;
    for (const char *trip : {"0+512: wrote 512", "777+3000: wrote 3000", "4095+2: wrote 2", "65436+100: wrote 100",
                             "12345+8192: wrote 8192"})
        EXPECT_TRUE(has(r.out, std::string("blockfile: round trip ") + trip +
                                   ", read the same, fsync 0, file has them\r\n"))
            << trip << r.out;
    for (const char *line : {"blockfile: loop read at the end: 0\r\n", "blockfile: loop write at the end: -28\r\n",
                             "blockfile: loop read across the end: 512\r\n",
                             "blockfile: direct read 4096 at 8192: 4096, the file's bytes\r\n",
                             "blockfile: direct read at 100: -22\r\n", "blockfile: direct read of 100 bytes: -22\r\n",
                             "blockfile: direct write 1024 at 2048: 1024, file has them\r\n",
                             "blockfile: mapping reads the file's bytes, msync 0, file has the stores\r\n"})
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
}

// The I/O schedulers at start-up: the I/O-context cache at the subsystem level, mq-deadline
// registering at the device level with its line in the log, and the retired "elevator=" option
// answering with its warning.
TEST(block_image, the_start_up_registers_mq_deadline_and_warns_about_elevator_option)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/blockslab.cpio",
                     "--cmdline", "initcall_debug elevator=deadline panic=-1"});
    EXPECT_EQ(traced(r.out, "blk_ioc_init"), "subsys 0") << r.out;
    EXPECT_EQ(traced(r.out, "deadline_init"), "device 0") << r.out;
    EXPECT_TRUE(has(r.out, "io scheduler mq-deadline registered\r\n")) << r.out;
    size_t first = r.out.find("Kernel parameter elevator= does not have any effect anymore.\r\n");
    size_t second = r.out.find("Please use sysfs to set IO scheduler for individual devices.\r\n");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second) << r.out;
}

// Kyber registers at the device level after mq-deadline, so "scheduler" lists it second.
TEST(block_image, the_start_up_registers_kyber_after_mq_deadline)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/blockslab.cpio",
                     "--cmdline", "initcall_debug panic=-1"});
    EXPECT_EQ(traced(r.out, "kyber_init"), "device 0") << r.out;
    size_t deadline = r.out.find("io scheduler mq-deadline registered\r\n");
    size_t kyber = r.out.find("io scheduler kyber registered\r\n");
    EXPECT_NE(deadline, std::string::npos) << r.out;
    EXPECT_NE(kyber, std::string::npos) << r.out;
    EXPECT_LT(deadline, kyber) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// bfq registers at the device level after kyber, with its queue cache and its per-task record
// cache in /sys/kernel/slab.
TEST(block_image, the_start_up_registers_bfq_after_kyber_with_its_two_caches)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/blockslab.cpio",
                     "--cmdline", "initcall_debug panic=-1"});
    EXPECT_EQ(traced(r.out, "bfq_init"), "device 0") << r.out;
    size_t kyber = r.out.find("io scheduler kyber registered\r\n");
    size_t bfq = r.out.find("io scheduler bfq registered\r\n");
    EXPECT_NE(kyber, std::string::npos) << r.out;
    EXPECT_NE(bfq, std::string::npos) << r.out;
    EXPECT_LT(kyber, bfq) << r.out;
    for (const char *line : {"blockslab: bfq_queue object_size ", "blockslab: bfq_io_cq object_size "})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
