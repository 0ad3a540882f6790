// The SCSI disk driver "sd" on the test adapter and the logical-unit model: probe and names,
// revalidation (spin-up, capacity, caching, provisioning), the CDBs built for block requests
// (checked byte for byte against the SBC layouts), completion, time-out policy, attributes,
// reservations, cache flushing, the SCSI ioctls and geometry.  Expected values come from the
// model's configuration, the standards' layouts and sfdisk.
#include <gtest/gtest.h>

#include <tests/block/part_images.h>
#include <tests/shared/printk_capture.h>
#include <tests/uaccess/user_space.h>
#include <vorel/bio.h>
#include <vorel/blkioctl.h>
#include <vorel/blk-map.h>
#include <vorel/cred.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/task_work.h>
#include <vorel/pr.h>
#include <vorel/scsi/scsi_ioctl.h>
#include <vorel/string.h>

#include "drivers/scsi/sd.h"
#include "scsi_env.h"
#include "scsi_user_env.h"

using namespace vorel;
using scsi_test::test_host;
using scsi_test::user_mem;

namespace {

using cdb_t = std::vector<uint8_t>;

size_t count_of(const std::string &t, const std::string &what)
{
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
        n++;
    return n;
}

// Runs body with the driver registered (and unregistered afterwards).
void with_sd(std::function<void()> body)
{
    scsi_test::run([&] {
        ASSERT_EQ(init_sd(), 0);
        body();
        exit_sd();
    });
}

scsi_disk *disk_of(scsi_device *sdev)
{
    wait_for_device_probe();
    return sdev ? static_cast<scsi_disk *>(dev_get_drvdata(&sdev->sdev_gendev)) : nullptr;
}

// A host whose unit the callback shapes, then LUN 0 scanned and bound.
struct disk_env {
    test_host *th = nullptr;
    scsi_device *sdev = nullptr;
    scsi_disk *sdkp = nullptr;
    disk_env(uint64_t image_blocks, std::function<void(sim::scsi_lun &)> shape = nullptr,
             std::function<void(scsi_device *)> configure = nullptr)
    {
        th = scsi_test::make_host(image_blocks);
        th->lun->knob().removable = false; // a fixed disk unless the test says otherwise
        th->shost->max_cmd_len = 16;        // 16-byte commands reach the unit
        if (shape)
            shape(*th->lun);
        th->configure = configure;
        sdev = scsi_test::add_lun0(th);
        sdkp = disk_of(sdev);
    }
    ~disk_env()
    {
        if (sdev)
            scsi_device_put(sdev);
        scsi_test::remove_host(th);
    }
    std::string sysfs(const std::string &attr)
    {
        return block_test::sysfs_read("/class/scsi_disk/" + std::string(dev_name(&sdev->sdev_gendev)) + "/" + attr);
    }
    vorel::ssize_t sysfs_write(const std::string &attr, const std::string &text)
    {
        return block_test::sysfs_write(
            "/class/scsi_disk/" + std::string(dev_name(&sdev->sdev_gendev)) + "/" + attr, text);
    }
    // The CDBs sent since the mark with this operation code.
    std::vector<cdb_t> sent(uint8_t op, size_t from = 0)
    {
        std::vector<cdb_t> r;
        for (size_t i = from; i < th->cdbs.size(); i++)
            if (th->cdbs[i][0] == op)
                r.push_back(th->cdbs[i]);
        return r;
    }
};

// A bio of `bytes` at `sector` on the whole disk, run to its end: 0 or the error.
int disk_io(gendisk *gd, blk_opf_t op, u64 sector, std::vector<uint8_t> &data)
{
    struct file *f = bdev_file_open_by_dev(disk_devt(gd), op_is_write(op) ? BLK_OPEN_READ | BLK_OPEN_WRITE
                                                                            : BLK_OPEN_READ,
                                           nullptr, nullptr);
    EXPECT_FALSE(IS_ERR(f));
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    bool no_data = (op & REQ_OP_MASK) == REQ_OP_DISCARD || (op & REQ_OP_MASK) == REQ_OP_WRITE_ZEROES;
    size_t pages = no_data ? 0 : (data.size() + PAGE_SIZE - 1) / PAGE_SIZE;
    bio *b = bio_alloc(file_bdev(f), unsigned(pages ? pages : 1), op, GFP_KERNEL);
    b->iter.sector = sector;
    std::vector<page *> pg;
    for (size_t i = 0; i < pages; i++) {
        pg.push_back(alloc_page(GFP_KERNEL));
        size_t n = std::min<size_t>(PAGE_SIZE, data.size() - i * PAGE_SIZE);
        if (op_is_write(op))
            std::memcpy(page_address(pg[i]), data.data() + i * PAGE_SIZE, n);
        bio_add_page(b, pg[i], unsigned(n), 0);
    }
    if (no_data)
        b->iter.size = unsigned(data.size());
    int ret = submit_bio_wait(b);
    for (size_t i = 0; i < pages; i++) {
        if (!op_is_write(op))
            std::memcpy(data.data() + i * PAGE_SIZE, page_address(pg[i]),
                        std::min<size_t>(PAGE_SIZE, data.size() - i * PAGE_SIZE));
        __free_page(pg[i]);
    }
    bio_put(b);
    bdev_fput(f);
    // The final put of a block-device file runs as task work: run it now, so that the disk is
    // closed before the test goes on (and before its removal).
    task_work_run();
    flush_delayed_fput();
    return ret;
}

cdb_t bytes(std::initializer_list<int> l)
{
    cdb_t v;
    for (int x : l)
        v.push_back(uint8_t(x));
    return v;
}

// A VPD page: its code, the 4-byte header with the length, the payload.
std::vector<uint8_t> vpd(uint8_t code, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> p = {0, code, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}
void put32(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[at + i] = uint8_t(v >> (24 - 8 * i));
}
// The unit's VPD pages: the supported-pages list and the pages given.
void set_vpd(sim::scsi_lun &u, std::map<uint8_t, std::vector<uint8_t>> pages)
{
    std::vector<uint8_t> list = {0};
    for (auto &p : pages)
        list.push_back(p.first);
    u.knob().vpd_pages[0] = vpd(0, list);
    for (auto &p : pages)
        u.knob().vpd_pages[p.first] = p.second;
}

// The disk's geometry operation (HDIO_GETGEO's) gives these heads, sectors and cylinders.
void expect_geometry(gendisk *gd, unsigned heads, unsigned sectors, unsigned cylinders)
{
    hd_geometry geo = {};
    ASSERT_EQ(gd->fops->getgeo(gd, &geo), 0);
    EXPECT_EQ(unsigned(geo.heads), heads);
    EXPECT_EQ(unsigned(geo.sectors), sectors);
    EXPECT_EQ(unsigned(geo.cylinders), cylinders);
}

} // namespace

TEST(sd_probe, names_and_device_numbers_of_an_index)
{
    struct row {
        u32 index;
        const char *name;
        int major, minor;
    };
    // Names in bijective base 26; major index (i >> 4) & 15 over 8, 65-71, 128-135.
    const row rows[] = {
        {0, "sda", 8, 0},     {25, "sdz", 65, 144},  {26, "sdaa", 65, 160}, {27, "sdab", 65, 176},
        {701, "sdzz", 131, 720}, {702, "sdaaa", 131, 736}, {16, "sdq", 65, 0}, {256, "sdiw", 8, 256},
    };
    for (const row &r : rows) {
        char name[32];
        int major = 0, minor = 0;
        ASSERT_EQ(sd_index_name(r.index, name, sizeof name, &major, &minor), 0) << r.index;
        EXPECT_STREQ(name, r.name) << r.index;
        EXPECT_EQ(major, r.major) << r.index;
        EXPECT_EQ(minor, r.minor) << r.index;
    }
    // 29 letters fit the 32-byte buffer after "sd"; a name of 30 does not.
    char name[32];
    int major, minor;
    u32 big = 0xffffffff;
    EXPECT_EQ(sd_index_name(big, name, sizeof name, &major, &minor), 0) << "seven letters";
    EXPECT_EQ(sd_index_name(big, name, 8, &major, &minor), -EINVAL) << "a buffer too small for the name";
}

TEST(sd_probe, a_disk_with_partitions_reads_and_writes_the_model_image)
{
    with_sd([] {
        // Two partitions made by sfdisk, loaded into the unit's image.
        part_images::made m = part_images::sfdisk_image(4096, "label: dos\nstart=2048, size=1024, type=83\n"
                                                              "start=3072, size=1024, type=c\n");
        ASSERT_EQ(m.parts.size(), 2u);
        test_log::clear();
        disk_env e(4096, [&](sim::scsi_lun &u) { ASSERT_TRUE(u.image().write(0, m.img.data(), m.img.size())); });
        ASSERT_NE(e.sdkp, nullptr);
        gendisk *gd = e.sdkp->disk;
        EXPECT_STREQ(gd->disk_name, "sda");
        EXPECT_EQ(gd->major, 8);
        EXPECT_EQ(gd->minors, 16);
        EXPECT_EQ(e.sdkp->capacity, 4096u) << "the model's blocks";
        EXPECT_EQ(get_capacity(gd), 4096u);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("[sda] 4096 512-byte logical blocks: (2.10 MB/2.00 MiB)\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Attached SCSI disk\n"), std::string::npos) << log;
        EXPECT_EQ(block_test::sysfs_read("/block/sda/sda1/start"), std::to_string(m.parts[0].start) + "\n");
        EXPECT_EQ(block_test::sysfs_read("/block/sda/sda2/size"), std::to_string(m.parts[1].size) + "\n");
        EXPECT_EQ(block_test::sysfs_read("/bus/scsi/drivers/sd/" + std::string(dev_name(&e.sdev->sdev_gendev)) +
                                         "/type"),
                  "0\n");

        // A read through the block layer returns the image's bytes; a write lands in it.
        std::vector<uint8_t> buf(8192);
        ASSERT_EQ(disk_io(gd, REQ_OP_READ, 2048, buf), 0);
        EXPECT_EQ(buf, e.th->image->bytes(2048 * 512, 8192));
        std::vector<uint8_t> w(4096);
        for (size_t i = 0; i < w.size(); i++)
            w[i] = uint8_t(i * 13 + 5);
        ASSERT_EQ(disk_io(gd, REQ_OP_WRITE, 3000, w), 0);
        EXPECT_EQ(e.th->image->bytes(3000 * 512, 4096), w);
        // The model's write-capable unit is bound with 10-byte commands (the scan's choice).
        auto reads = e.sent(READ_10);
        ASSERT_FALSE(reads.empty());
    });
}

TEST(sd_probe, device_types_bound_and_refused)
{
    with_sd([] {
        struct row {
            uint8_t type;
            bool bound;
            const char *message;
        };
        const row rows[] = {{0, true, nullptr},
                            {7, true, nullptr},
                            {14, true, nullptr},
                            {5, false, nullptr},
                            {20, false, "Unsupported ZBC host-managed device.\n"}};
        for (const row &r : rows) {
            test_log::clear();
            disk_env e(64, [&](sim::scsi_lun &u) { u.knob().peripheral_type = r.type; });
            EXPECT_EQ(e.sdkp != nullptr, r.bound) << int(r.type);
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << int(r.type);
        }
    });
}

TEST(sd_revalidate, capacity_rules)
{
    with_sd([] {
        struct row {
            const char *what;
            int64_t last_lba;
            int64_t block_size; // reported (-1: the model's own)
            bool rc16;           // READ CAPACITY(16) known
            std::function<void(scsi_device *)> flags;
            uint64_t capacity;
            unsigned sector_size;
            const char *message;
        };
        const row rows[] = {
            {"last LBA 0xffffffff, no READ CAPACITY(16)", 0xffffffff, 512, false, nullptr, 1ull << 32, 512,
             "Using 0xffffffff as device size\n"},
            {"last LBA 0xffffffff, READ CAPACITY(16) answers", 0x1ffffffffll, 512, true,
             [](scsi_device *s) { s->try_rc_10_first = 1; }, 0x200000000ull, 512,
             "Very big device. Trying to use READ CAPACITY(16).\n"},
            {"block size 520", -1, 520, true, nullptr, 0, 512, "Unsupported sector size 520.\n"},
            {"block size 8192", -1, 8192, true, nullptr, 0, 512, "Unsupported sector size 8192.\n"},
            {"a block size far out of range", -1, 0x40000000u, true, nullptr, 0, 512, "Unsupported sector size 1073741824.\n"},
            {"block size 0", 99, 0, true, nullptr, 100, 512, "Sector size 0 reported, assuming 512.\n"},
            {"a capacity whose 512-byte sectors overflow 64 bits", 0x4000000000000000ll, 4096, true, nullptr, 0, 4096,
             "Very big device. Trying to use READ CAPACITY(16).\n"},
            {"guess_capacity, odd", 100, 512, true, [](scsi_device *s) { s->guess_capacity = 1; }, 100, 512,
             "Adjusting the sector count from its reported value: 101\n"},
            {"guess_capacity, even", 99, 512, true, [](scsi_device *s) { s->guess_capacity = 1; }, 100, 512, nullptr},
            {"fix_capacity", 99, 512, true, [](scsi_device *s) { s->fix_capacity = 1; }, 99, 512,
             "Adjusting the sector count from its reported value: 100\n"},
            {"no_read_capacity_16 reader with 0xffffffff", 0xffffffff, 512, true,
             [](scsi_device *s) { s->no_read_capacity_16 = 1; }, 0, 512, nullptr},
        };
        for (const row &r : rows) {
            test_log::clear();
            disk_env e(
                64,
                [&](sim::scsi_lun &u) {
                    u.knob().last_lba = r.last_lba;
                    u.knob().reported_block_size = r.block_size;
                    u.knob().read_capacity_16 = r.rc16;
                },
                r.flags);
            ASSERT_NE(e.sdkp, nullptr) << r.what;
            EXPECT_EQ(e.sdkp->capacity, r.capacity) << r.what;
            EXPECT_EQ(e.sdev->sector_size, r.sector_size) << r.what;
            EXPECT_EQ(e.sdev->request_queue->limits.logical_block_size, r.sector_size) << r.what;
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << r.what << "\n" << test_log::plain();
        }
    });
}

TEST(sd_revalidate, a_stopped_unit_is_spun_up_once_with_its_dots)
{
    with_sd([] {
        test_log::clear();
        disk_env e(64, [](sim::scsi_lun &u) { u.stop(); });
        ASSERT_NE(e.sdkp, nullptr);
        // NOT READY 04/02: one START STOP UNIT with IMMED and START, then polling until ready.
        auto ssu = e.sent(START_STOP);
        ASSERT_EQ(ssu.size(), 1u);
        EXPECT_EQ(ssu[0], bytes({0x1b, 0x01, 0, 0, 0x01, 0}));
        std::string log = test_log::plain();
        size_t at = log.find("Spinning up disk...");
        ASSERT_NE(at, std::string::npos) << log;
        // One dot per second of polling, then the end of the line.
        EXPECT_NE(log.find(".ready\n", at), std::string::npos) << log;
        EXPECT_EQ(e.sdkp->capacity, 64u) << "the capacity is read after the spin-up";
    });
}

TEST(sd_revalidate, caching_write_protection_and_provisioning)
{
    with_sd([] {
        // WCE on a write-protected medium is dropped.
        {
            disk_env e(64, [](sim::scsi_lun &u) {
                u.knob().wce = true;
                u.knob().write_protect = true;
            });
            ASSERT_NE(e.sdkp, nullptr);
            EXPECT_EQ(e.sdkp->write_prot, 1);
            EXPECT_EQ(e.sdkp->WCE, 0u);
            EXPECT_EQ(e.sysfs("cache_type"), "write through\n");
            EXPECT_TRUE(bdev_read_only(e.sdkp->disk->part0));
        }
        // Write back with FUA: the queue's flush features follow.
        {
            disk_env e(64, [](sim::scsi_lun &u) {
                u.knob().wce = true;
                u.knob().dpofua = true;
            });
            ASSERT_NE(e.sdkp, nullptr);
            EXPECT_EQ(e.sysfs("cache_type"), "write back\n");
            EXPECT_EQ(e.sysfs("FUA"), "1\n");
            EXPECT_TRUE(e.sdev->request_queue->limits.features & BLK_FEAT_WRITE_CACHE);
            EXPECT_TRUE(e.sdev->request_queue->limits.features & BLK_FEAT_FUA);
        }
        // No caching page: write through, said on the first scan only.
        {
            test_log::clear();
            disk_env e(64, [](sim::scsi_lun &u) { u.knob().caching_page = false; });
            ASSERT_NE(e.sdkp, nullptr);
            EXPECT_EQ(e.sdkp->WCE, 0u);
            sd_revalidate_disk(e.sdkp->disk);
            EXPECT_EQ(count_of(test_log::plain(), "Assuming drive cache: write through\n"), 1u) << test_log::plain();
        }
        // Provisioning without the provisioning page and a maximum UNMAP count of 0: WRITE SAME(16).
        {
            std::vector<uint8_t> b0(60, 0); // 64 bytes with the header
            disk_env e(64, [&](sim::scsi_lun &u) {
                u.knob().version = 5; // SPC-3: READ CAPACITY(16) first
                u.knob().lbpme = true;
                set_vpd(u, {{0xb0, vpd(0xb0, b0)}});
            });
            ASSERT_NE(e.sdkp, nullptr);
            EXPECT_EQ(e.sysfs("thin_provisioning"), "1\n");
            EXPECT_EQ(e.sysfs("provisioning_mode"), "writesame_16\n");
        }
        // An optimal transfer length of one 512-byte block is below the page size.
        {
            std::vector<uint8_t> b0(60, 0);
            put32(b0, 8, 1); // OPTIMAL TRANSFER LENGTH (page byte 12)
            test_log::clear();
            disk_env e(64, [&](sim::scsi_lun &u) { set_vpd(u, {{0xb0, vpd(0xb0, b0)}}); });
            ASSERT_NE(e.sdkp, nullptr);
            EXPECT_NE(test_log::plain().find("Optimal transfer size 512 bytes < PAGE_SIZE (4096 bytes)\n"),
                      std::string::npos)
                << test_log::plain();
            EXPECT_EQ(e.sdev->request_queue->limits.io_opt, 0u) << "the host's optimal size stays";
        }
        // 4096-byte physical blocks over 512-byte logical ones: WRITE SAME lengths in whole
        // physical blocks.
        {
            std::vector<uint8_t> b0(60, 0);
            put32(b0, 36, 0x7fffff); // MAXIMUM WRITE SAME LENGTH, low word (page bytes 40-43)
            disk_env e(64, [&](sim::scsi_lun &u) {
                u.knob().version = 5;
                u.knob().physical_exponent = 3;
                set_vpd(u, {{0xb0, vpd(0xb0, b0)}});
            });
            ASSERT_NE(e.sdkp, nullptr);
            EXPECT_EQ(e.sdkp->physical_block_size, 4096u);
            EXPECT_EQ(e.sdkp->max_ws_blocks, 0x7ffff8u);
            EXPECT_EQ(e.sysfs("max_write_same_blocks"), "8388600\n");
        }
    });
}

TEST(sd_cmd, read_write_cdbs_byte_for_byte)
{
    with_sd([] {
        // A 4096-byte-block unit with 6-byte commands.
        disk_env e(
            1024, [](sim::scsi_lun &u) { u.knob().block_size = 4096; },
            [](scsi_device *s) { s->use_10_for_rw = 0; });
        ASSERT_NE(e.sdkp, nullptr);
        ASSERT_EQ(e.sdev->sector_size, 4096u);
        gendisk *gd = e.sdkp->disk;
        size_t mark = e.th->cdbs.size();
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(disk_io(gd, REQ_OP_READ, 8, buf), 0);
        auto r6 = e.sent(READ_6, mark);
        ASSERT_EQ(r6.size(), 1u);
        EXPECT_EQ(r6[0], bytes({0x08, 0, 0, 1, 1, 0})) << "sector 8 is LBA 1, one block";
        EXPECT_EQ(buf, e.th->image->bytes(4096, 4096));
        // Sector 4 is inside a logical block: refused, nothing sent.
        mark = e.th->cdbs.size();
        EXPECT_NE(disk_io(gd, REQ_OP_READ, 4, buf), 0);
        EXPECT_TRUE(e.sent(READ_6, mark).empty());
        EXPECT_TRUE(e.sent(READ_10, mark).empty());
    });
    with_sd([] {
        // 512-byte blocks; the unit claims 0x300000 blocks so that high LBAs are built (the
        // model refuses them past its image, after the CDB was seen).
        disk_env e(
            4096, [](sim::scsi_lun &u) { u.knob().last_lba = 0x2fffff; },
            [](scsi_device *s) { s->use_10_for_rw = 0; });
        ASSERT_NE(e.sdkp, nullptr);
        gendisk *gd = e.sdkp->disk;
        struct row {
            u64 lba;
            size_t blocks;
            cdb_t cdb;
        };
        const row rows[] = {
            {0x1fffff, 8, bytes({0x08, 0x1f, 0xff, 0xff, 8, 0})},
            {0x200000, 8, bytes({0x28, 0, 0, 0x20, 0, 0, 0, 0, 8, 0})},
            {16, 256, bytes({0x28, 0, 0, 0, 0, 16, 0, 1, 0, 0})},
            {5, 255, bytes({0x08, 0, 0, 5, 255, 0})},
        };
        for (const row &r : rows) {
            size_t mark = e.th->cdbs.size();
            std::vector<uint8_t> buf(r.blocks * 512);
            disk_io(gd, REQ_OP_READ, r.lba, buf);
            ASSERT_GT(e.th->cdbs.size(), mark);
            EXPECT_EQ(e.th->cdbs[mark], r.cdb) << r.lba;
        }
        // 16-byte commands when the device uses them.
        e.sdev->use_16_for_rw = 1;
        size_t mark = e.th->cdbs.size();
        std::vector<uint8_t> buf(4 * 512);
        ASSERT_EQ(disk_io(gd, REQ_OP_WRITE, 100, buf), 0);
        EXPECT_EQ(e.th->cdbs[mark], bytes({0x8a, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 4, 0, 0}));
        e.sdev->use_16_for_rw = 0;

        // A FUA write on a device with 6-byte commands is refused with its message.
        queue_limits lim = queue_limits_start_update(e.sdev->request_queue);
        lim.features |= BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA;
        ASSERT_EQ(queue_limits_commit_update_frozen(e.sdev->request_queue, &lim), 0);
        test_log::clear();
        mark = e.th->cdbs.size();
        EXPECT_NE(disk_io(gd, REQ_OP_WRITE | REQ_FUA, 100, buf), 0);
        EXPECT_NE(test_log::plain().find("FUA write on READ/WRITE(6) drive\n"), std::string::npos) << test_log::plain();
        EXPECT_TRUE(e.sent(WRITE_6, mark).empty());
    });
}

TEST(sd_cmd, last_sector_bug_cuts_the_transfer)
{
    with_sd([] {
        disk_env e(1000, nullptr, [](scsi_device *s) { s->last_sector_bug = 1; });
        ASSERT_NE(e.sdkp, nullptr);
        struct row {
            u64 lba;
            size_t blocks;
            unsigned first_count;
        };
        // Capacity 1000: the last 8 blocks go one by one.
        const row rows[] = {{984, 16, 8}, {995, 5, 1}, {900, 8, 8}};
        for (const row &r : rows) {
            size_t mark = e.th->cdbs.size();
            std::vector<uint8_t> buf(r.blocks * 512);
            ASSERT_EQ(disk_io(e.sdkp->disk, REQ_OP_READ, r.lba, buf), 0) << r.lba;
            auto reads = e.sent(READ_10, mark);
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads[0][2] << 24 | reads[0][3] << 16 | reads[0][4] << 8 | reads[0][5], int(r.lba));
            EXPECT_EQ(unsigned(reads[0][7] << 8 | reads[0][8]), r.first_count) << r.lba;
            EXPECT_EQ(buf, e.th->image->bytes(r.lba * 512, buf.size())) << "the rest follows in further commands";
        }
    });
}

TEST(sd_cmd, discard_modes_and_the_switch_after_a_refused_unmap)
{
    with_sd([] {
        std::vector<uint8_t> b0(60, 0);
        put32(b0, 16, 64); // MAXIMUM UNMAP LBA COUNT (page byte 20)
        put32(b0, 20, 1);  // MAXIMUM UNMAP BLOCK DESCRIPTOR COUNT
        std::vector<uint8_t> b2(4, 0);
        b2[1] = 0x80; // LBPU
        disk_env e(256, [&](sim::scsi_lun &u) {
            u.knob().version = 5;
            u.knob().lbpme = true;
            set_vpd(u, {{0xb0, vpd(0xb0, b0)}, {0xb2, vpd(0xb2, b2)}});
        });
        ASSERT_NE(e.sdkp, nullptr);
        ASSERT_EQ(e.sysfs("provisioning_mode"), "unmap\n");
        std::vector<uint8_t> range(16 * 512);
        size_t mark = e.th->cdbs.size();
        ASSERT_EQ(disk_io(e.sdkp->disk, REQ_OP_DISCARD, 32, range), 0);
        auto un = e.sent(0x42, mark);
        ASSERT_EQ(un.size(), 1u);
        EXPECT_EQ(un[0], bytes({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}));
        EXPECT_EQ(e.th->image->bytes(32 * 512, 16 * 512), std::vector<uint8_t>(16 * 512, 0)) << "the range reads zeros";

        // An UNMAP refused with 05/20/00 switches the disk to "disabled"; discards then fail
        // without a command.
        e.th->lun->knob().fail_count = 1;
        e.th->lun->knob().fail_opcode = 0x42;
        e.th->lun->knob().fail_key = 0x05;
        e.th->lun->knob().fail_asc = 0x20;
        EXPECT_NE(disk_io(e.sdkp->disk, REQ_OP_DISCARD, 64, range), 0);
        EXPECT_EQ(e.sysfs("provisioning_mode"), "disabled\n");
        mark = e.th->cdbs.size();
        EXPECT_NE(disk_io(e.sdkp->disk, REQ_OP_DISCARD, 64, range), 0);
        EXPECT_EQ(e.th->cdbs.size(), mark);
    });
}

TEST(sd_cmd, medium_error_completes_the_bytes_before_the_bad_block)
{
    with_sd([] {
        disk_env e(2048, [](sim::scsi_lun &u) { u.knob().bad_block = 1005; });
        ASSERT_NE(e.sdkp, nullptr);
        // The completion of a 16-block READ(10) at LBA 1000 failing at 1005 with residual 0.
        request *rq = blk_mq_alloc_request(e.sdev->request_queue, REQ_OP_READ, 0);
        ASSERT_FALSE(IS_ERR(rq));
        scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
        rq->sector = 1000;
        rq->data_len = 16 * 512;
        cmd->device = e.sdev;
        cmd->sdb.length = 16 * 512;
        cmd->resid_len = 0;
        cmd->result = SAM_STAT_CHECK_CONDITION;
        std::memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
        scsi_build_sense_buffer(0, cmd->sense_buffer, MEDIUM_ERROR, 0x11, 0);
        scsi_set_sense_information(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, 1005);
        EXPECT_EQ(sd_done(cmd), 5 * 512);
        // Outside the transfer, or without an information field: nothing completed.
        scsi_set_sense_information(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, 1016);
        EXPECT_EQ(sd_done(cmd), 0);
        cmd->result = 0;
        EXPECT_EQ(sd_done(cmd), 16 * 512);
        blk_mq_free_request(rq);

        // Through the block layer: the bad block fails the read; the blocks before it and the
        // blocks after it read as the image.
        std::vector<uint8_t> buf(16 * 512);
        EXPECT_NE(disk_io(e.sdkp->disk, REQ_OP_READ, 1000, buf), 0);
        std::vector<uint8_t> head(5 * 512);
        ASSERT_EQ(disk_io(e.sdkp->disk, REQ_OP_READ, 1000, head), 0);
        EXPECT_EQ(head, e.th->image->bytes(1000 * 512, 5 * 512));
    });
}

TEST(sd_cmd, medium_access_timeouts_take_the_disk_offline)
{
    with_sd([] {
        disk_env e(64);
        ASSERT_NE(e.sdkp, nullptr);
        request *rq = blk_mq_alloc_request(e.sdev->request_queue, REQ_OP_READ, 0);
        ASSERT_FALSE(IS_ERR(rq));
        scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
        cmd->device = e.sdev;
        auto timed_out = [&](u8 op) {
            std::memset(cmd->cmnd, 0, sizeof cmd->cmnd);
            cmd->cmnd[0] = op;
            cmd->result = DID_TIME_OUT << 16;
        };
        // Pass 1: two timed-out reads count once.
        sd_eh_reset(cmd);
        timed_out(READ_10);
        EXPECT_EQ(sd_eh_action(cmd, SUCCESS), SUCCESS);
        EXPECT_EQ(sd_eh_action(cmd, SUCCESS), SUCCESS);
        EXPECT_EQ(e.sdkp->medium_access_timeouts, 1u);
        EXPECT_TRUE(scsi_device_online(e.sdev));
        // A completion in between restarts the count.
        cmd->result = 0;
        cmd->sdb.length = 0;
        rq->data_len = 0;
        sd_done(cmd);
        EXPECT_EQ(e.sdkp->medium_access_timeouts, 0u);
        // SYNCHRONIZE CACHE(16) and other commands are not medium access.
        sd_eh_reset(cmd);
        timed_out(0x91);
        EXPECT_EQ(sd_eh_action(cmd, SUCCESS), SUCCESS);
        EXPECT_EQ(e.sdkp->medium_access_timeouts, 0u);
        // Two passes in a row: offline.
        test_log::clear();
        sd_eh_reset(cmd);
        timed_out(READ_10);
        sd_eh_action(cmd, SUCCESS);
        EXPECT_TRUE(scsi_device_online(e.sdev));
        sd_eh_reset(cmd);
        timed_out(WRITE_10);
        EXPECT_EQ(sd_eh_action(cmd, SUCCESS), SUCCESS);
        EXPECT_FALSE(scsi_device_online(e.sdev));
        EXPECT_NE(test_log::plain().find("Medium access timeout failure. Offlining disk!\n"), std::string::npos);
        blk_mq_free_request(rq);
    });
}

TEST(sd_recovery, a_stopped_unit_is_started_by_recovery_when_restarts_are_allowed)
{
    with_sd([] {
        disk_env e(64);
        ASSERT_NE(e.sdkp, nullptr);
        ASSERT_EQ(e.sysfs_write("allow_restart", "1"), 1);
        EXPECT_EQ(e.sysfs("allow_restart"), "1\n");
        // The unit stops (NOT READY 04/02); the next read goes through recovery's START STOP
        // UNIT and is retried.
        e.th->lun->stop();
        size_t mark = e.th->cdbs.size();
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(disk_io(e.sdkp->disk, REQ_OP_READ, 8, buf), 0);
        EXPECT_EQ(buf, e.th->image->bytes(8 * 512, 4096));
        bool started = false;
        for (size_t i = mark; i < e.th->cdbs.size(); i++)
            if (e.th->cdbs[i][0] == START_STOP && (e.th->cdbs[i][4] & 1))
                started = true;
        EXPECT_TRUE(started);
    });
}

TEST(sd_attrs, writes_with_their_checks)
{
    with_sd([] {
        disk_env e(64);
        ASSERT_NE(e.sdkp, nullptr);
        struct row {
            const char *attr, *text;
            vorel::ssize_t result;
            const char *after;
        };
        const row rows[] = {
            {"max_retries", "-1", 2, "-1\n"},
            {"max_retries", "-2", -EINVAL, "-1\n"},
            {"max_retries", "6", -EINVAL, "-1\n"},
            {"max_retries", "3x", -EINVAL, "-1\n"},
            {"max_retries", "5", 1, "5\n"},
            {"max_write_same_blocks", "8388608", 7, "65535\n"},
            {"max_write_same_blocks", "0", 1, "0\n"},
            {"max_write_same_blocks", "abc", -EINVAL, "0\n"},
            {"protection_type", "4", -EINVAL, "0\n"},
            {"protection_type", "2", 1, "2\n"},
            {"protection_type", "0", 1, "0\n"},
            {"provisioning_mode", "unmap\n", 6, "unmap\n"},
            {"provisioning_mode", "bogus", -EINVAL, "unmap\n"},
            {"zeroing_mode", "writesame", 9, "writesame\n"},
            {"zeroing_mode", "write same", -EINVAL, "writesame\n"},
            {"allow_restart", "maybe", -EINVAL, "0\n"},
            {"manage_shutdown", "1", 1, "1\n"},
            {"max_medium_access_timeouts", "7", 1, "7\n"},
            {"max_medium_access_timeouts", "-1", -EINVAL, "7\n"},
            {"cache_type", "write back, no read", -EINVAL, "write through\n"},
        };
        for (const row &r : rows) {
            EXPECT_EQ(e.sysfs_write(r.attr, r.text), r.result) << r.attr << " " << r.text;
            EXPECT_EQ(e.sysfs(r.attr), r.after) << r.attr << " " << r.text;
        }
        // The write-same value in range is taken (the disk's 10-byte cap applies otherwise).
        ASSERT_EQ(e.sysfs_write("max_write_same_blocks", "100"), 3);
        EXPECT_EQ(e.sysfs("max_write_same_blocks"), "100\n");

        // "temporary " changes the mode without MODE SELECT; without it MODE SELECT is sent
        // and the disk revalidated from the unit.
        size_t mark = e.th->cdbs.size();
        ASSERT_EQ(e.sysfs_write("cache_type", "temporary write back"), 20);
        EXPECT_EQ(e.sysfs("cache_type"), "write back\n");
        EXPECT_TRUE(e.sent(MODE_SELECT, mark).empty() && e.sent(MODE_SELECT_10, mark).empty());
        EXPECT_FALSE(e.th->lun->knob().wce);
        ASSERT_EQ(e.sysfs_write("cache_type", "write back"), 10);
        EXPECT_TRUE(e.th->lun->knob().wce) << "the unit's caching page was written";
        EXPECT_EQ(e.sysfs("cache_type"), "write back\n");

        // Without the administrator capability: -EACCES, value unchanged.
        cred *n = prepare_creds();
        n->uid = n->euid = n->fsuid = kuid_t(1000);
        n->cap_effective = 0;
        const cred *old = override_creds(n);
        EXPECT_EQ(e.sysfs_write("protection_type", "1"), -EACCES);
        EXPECT_EQ(e.sysfs_write("provisioning_mode", "full"), -EACCES);
        revert_creds(old);
        put_cred(n);
        EXPECT_EQ(e.sysfs("protection_type"), "0\n");
        // The cache-mode change revalidated the disk: a unit without provisioning is "full".
        EXPECT_EQ(e.sysfs("provisioning_mode"), "full\n");
        EXPECT_EQ(e.sysfs("zoned_cap"), "none\n");
        EXPECT_EQ(e.sysfs("protection_mode"), "none\n");
    });
}

TEST(sd_power, reservations_and_cache_flush)
{
    with_sd([] {
        disk_env e(64);
        ASSERT_NE(e.sdkp, nullptr);
        const pr_ops *ops = e.sdkp->disk->fops->pr_ops;
        block_device *bdev = e.sdkp->disk->part0;
        // READ RESERVATION: additional length 8 is too short; 0 is no reservation; 16 is one.
        struct row {
            uint32_t additional;
            int result;
        };
        for (row r : {row{8, -EINVAL}, row{0, 0}, row{16, 0}}) {
            std::vector<uint8_t> d(24, 0);
            put32(d, 0, 7);
            put32(d, 4, r.additional);
            d[15] = 0x42;
            d[21] = 0x03; // exclusive access
            e.th->lun->knob().pr_in = d;
            pr_held_reservation rsv = {};
            test_log::clear();
            EXPECT_EQ(ops->pr_read_reservation(bdev, &rsv), r.result) << r.additional;
            if (r.additional == 8)
                EXPECT_NE(test_log::plain().find("READ RESERVATION failed due to short return buffer of 8 bytes\n"),
                          std::string::npos);
            if (r.additional == 16) {
                EXPECT_EQ(rsv.generation, 7u);
                EXPECT_EQ(rsv.key, 0x42u);
                EXPECT_EQ(rsv.type, 2u) << "exclusive access";
            }
        }
        auto keys = static_cast<pr_keys *>(kzalloc(sizeof(pr_keys) + 8191 * 8, GFP_KERNEL));
        keys->num_keys = 8191;
        EXPECT_EQ(ops->pr_read_keys(bdev, keys), -EINVAL) << "65536 bytes";
        kfree(keys);
        EXPECT_EQ(ops->pr_register(bdev, 1, 2, 2), -EOPNOTSUPP);

        // SYNCHRONIZE CACHE at shutdown: refusals that mean nothing to flush count as success.
        struct srow {
            uint8_t key, asc, ascq;
            int result;
        };
        const srow rows[] = {{0x05, 0x20, 0, 0}, {0x02, 0x3a, 0, 0}, {0x02, 0x04, 0x04, 0}, {0x03, 0x11, 0, -EIO}};
        for (const srow &r : rows) {
            e.th->lun->knob().fail_count = 4; // every retry fails too
            e.th->lun->knob().fail_opcode = SYNCHRONIZE_CACHE;
            e.th->lun->knob().fail_key = r.key;
            e.th->lun->knob().fail_asc = r.asc;
            e.th->lun->knob().fail_ascq = r.ascq;
            EXPECT_EQ(sd_sync_cache(e.sdkp), r.result) << int(r.key) << "/" << int(r.asc);
            e.th->lun->knob().fail_count = 0;
        }
        EXPECT_EQ(sd_sync_cache(e.sdkp), 0);
    });
}

TEST(sd_ioctl, sg_io_send_command_and_geometry)
{
    with_sd([] {
        // Four cylinders of 255 heads and 63 sectors, one partition from sector 63 to the end.
        part_images::made m = part_images::sfdisk_image(64260, "label: dos\nstart=63, size=64197, type=83\n");
        disk_env e(64260, [&](sim::scsi_lun &u) {
            ASSERT_TRUE(u.image().write(0, m.img.data(), m.img.size()));
        });
        ASSERT_NE(e.sdkp, nullptr);
        scsi_device *sdev = e.sdev;
        user_mem um;

        // SG_IO of an INQUIRY returns the model's 36 bytes.
        u8 inq[6] = {INQUIRY, 0, 0, 0, 36, 0};
        void *ucdb = um.place(inq, sizeof inq);
        void *udata = um.place(nullptr, 36);
        void *usense = um.place(nullptr, 32);
        sg_io_hdr h = {};
        h.interface_id = 'S';
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.cmd_len = 6;
        h.mx_sb_len = 32;
        h.dxfer_len = 36;
        h.dxferp = udata;
        h.cmdp = static_cast<u8 *>(ucdb);
        h.sbp = usense;
        h.timeout = 1000;
        void *uh = um.place(&h, sizeof h);
        ASSERT_EQ(scsi_ioctl(sdev, false, SG_IO, uh), 0);
        std::string got = um.read(udata, 36);
        EXPECT_EQ(uint8_t(got[0]), 0x00);
        EXPECT_EQ(got.substr(8, 8), "wiisim  ");
        EXPECT_EQ(got.substr(16, 16), "USB disk        ");
        sg_io_hdr back;
        std::string hb = um.read(uh, sizeof back);
        std::memcpy(&back, hb.data(), sizeof back);
        EXPECT_EQ(back.status, 0);
        EXPECT_EQ(back.resid, 0);
        EXPECT_EQ(back.info, 0u);

        // A failing command: CHECK CONDITION with its sense copied back.
        u8 bad[6] = {0x01, 0, 0, 0, 0, 0}; // REZERO UNIT: unknown to the model
        h.cmdp = static_cast<u8 *>(um.place(bad, sizeof bad));
        h.dxfer_len = 0;
        uh = um.place(&h, sizeof h);
        ASSERT_EQ(scsi_ioctl(sdev, true, SG_IO, uh), 0);
        hb = um.read(uh, sizeof back);
        std::memcpy(&back, hb.data(), sizeof back);
        EXPECT_EQ(back.status, SAM_STAT_CHECK_CONDITION);
        EXPECT_EQ(back.driver_status, 0x08);
        EXPECT_EQ(back.info, 1u);
        EXPECT_EQ(back.sb_len_wr, 18);
        std::string sense = um.read(usense, 18);
        EXPECT_EQ(uint8_t(sense[2]), 0x05);
        EXPECT_EQ(uint8_t(sense[12]), 0x20);

        // Bad headers: nothing is sent, except for a read into unmapped memory: its data comes
        // through a bounce buffer whose copy back to the caller faults after the command ran.
        struct row {
            const char *what;
            std::function<void(sg_io_hdr &)> change;
            bool write_open;
            int result;
            bool sent = false;
        };
        u8 wr[10] = {WRITE_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        void *uwr = um.place(wr, sizeof wr);
        const row rows[] = {
            {"interface 'Z'", [](sg_io_hdr &x) { x.interface_id = 'Z'; }, false, -EINVAL},
            {"5-byte command", [](sg_io_hdr &x) { x.cmd_len = 5; }, false, -EMSGSIZE},
            {"33-byte command", [](sg_io_hdr &x) { x.cmd_len = 33; }, false, -EINVAL},
            {"transfer above the queue's limit", [](sg_io_hdr &x) { x.dxfer_len = 64u << 20; }, false, -EIO},
            {"direction none with data", [](sg_io_hdr &x) { x.dxfer_direction = SG_DXFER_NONE; }, false, -EINVAL},
            {"command pointer unmapped", [](sg_io_hdr &x) { x.cmdp = static_cast<u8 *>(user_mem::unmapped()); },
             false, -EFAULT},
            {"data pointer unmapped, to the device",
             [](sg_io_hdr &x) {
                 x.dxferp = user_mem::unmapped();
                 x.dxfer_direction = SG_DXFER_TO_DEV;
             },
             false, -EFAULT},
            {"data pointer unmapped, from the device", [](sg_io_hdr &x) { x.dxferp = user_mem::unmapped(); }, false,
             -EFAULT, true},
        };
        for (const row &r : rows) {
            sg_io_hdr x = {};
            x.interface_id = 'S';
            x.dxfer_direction = SG_DXFER_FROM_DEV;
            x.cmd_len = 6;
            x.dxfer_len = 36;
            x.dxferp = udata;
            x.cmdp = static_cast<u8 *>(ucdb);
            r.change(x);
            size_t mark = e.th->cdbs.size();
            EXPECT_EQ(scsi_ioctl(sdev, r.write_open, SG_IO, um.place(&x, sizeof x)), r.result) << r.what;
            EXPECT_EQ(e.th->cdbs.size(), mark + (r.sent ? 1 : 0)) << r.what;
        }
        EXPECT_EQ(scsi_ioctl(sdev, false, SG_IO, user_mem::unmapped()), -EFAULT);

        // A 17-byte command is a valid header but longer than this host takes: the mid layer
        // ends it with DID_ABORT before the adapter sees it.
        {
            u8 long_cdb[17] = {INQUIRY, 0, 0, 0, 36};
            sg_io_hdr x = {};
            x.interface_id = 'S';
            x.dxfer_direction = SG_DXFER_FROM_DEV;
            x.cmd_len = sizeof long_cdb;
            x.dxfer_len = 36;
            x.dxferp = udata;
            x.cmdp = static_cast<u8 *>(um.place(long_cdb, sizeof long_cdb));
            void *ux = um.place(&x, sizeof x);
            size_t mark = e.th->cdbs.size();
            ASSERT_EQ(scsi_ioctl(sdev, false, SG_IO, ux), 0);
            EXPECT_EQ(e.th->cdbs.size(), mark);
            std::memcpy(&x, um.read(ux, sizeof x).data(), sizeof x);
            EXPECT_EQ(x.host_status, DID_ABORT);
            EXPECT_EQ(x.info, 1u);
        }

        // The command filter: an unprivileged reader may INQUIRY but not WRITE(10).
        cred *n = prepare_creds();
        n->uid = n->euid = n->fsuid = kuid_t(1000);
        n->cap_effective = 0;
        const cred *old = override_creds(n);
        {
            sg_io_hdr x = {};
            x.interface_id = 'S';
            x.dxfer_direction = SG_DXFER_TO_DEV;
            x.cmd_len = 10;
            x.dxfer_len = 512;
            x.dxferp = um.place(nullptr, 512);
            x.cmdp = static_cast<u8 *>(uwr);
            size_t mark = e.th->cdbs.size();
            EXPECT_EQ(scsi_ioctl(sdev, false, SG_IO, um.place(&x, sizeof x)), -EPERM);
            EXPECT_EQ(e.th->cdbs.size(), mark);
            EXPECT_TRUE(scsi_cmd_allowed(inq, false));
            EXPECT_TRUE(scsi_cmd_allowed(wr, true));
            u8 rezero[6] = {0x01};
            EXPECT_FALSE(scsi_cmd_allowed(rezero, true));
        }
        revert_creds(old);
        put_cred(n);

        // READ CAPACITY(10) through the legacy send command.
        std::vector<uint8_t> blk(8 + 10, 0);
        uint32_t out_len = 8;
        std::memcpy(&blk[4], &out_len, 4);
        blk[8] = READ_CAPACITY;
        void *ublk = um.place(blk.data(), blk.size());
        EXPECT_EQ(scsi_ioctl(sdev, false, SCSI_IOCTL_SEND_COMMAND, ublk), 0);
        std::string rc = um.read(static_cast<u8 *>(ublk) + 8, 8);
        uint32_t last = uint32_t(uint8_t(rc[0])) << 24 | uint8_t(rc[1]) << 16 | uint8_t(rc[2]) << 8 | uint8_t(rc[3]);
        EXPECT_EQ(last, 64260u - 1);
        EXPECT_EQ(uint8_t(rc[6]), 0x02) << "512-byte blocks";

        // Legacy blocks whose command length comes from more than the opcode, or that end
        // where the caller's memory ends: each block is laid out so that its last byte is the
        // last of a mapped page, and the command's bytes are read only as far as its length.
        struct legacy_row {
            const char *what;
            std::vector<uint8_t> cdb; // the bytes of the block from byte 8
            int result;
            size_t sent_len; // 0: nothing reaches the adapter
        };
        std::vector<uint8_t> var16(16, 0), var_long(8, 0), var_max(8, 0), var32(32, 0);
        var16[0] = var_long[0] = var_max[0] = var32[0] = VARIABLE_LENGTH_CMD;
        var16[7] = 8;      // 8 + 8 bytes
        var16[9] = 0x09;   // service action READ(32), unknown to the model
        var_long[7] = 25;  // 33 bytes: more than a command holds
        var_max[7] = 0xff; // 263 bytes
        var32[7] = 0x18;   // READ(32): longer than this host takes
        const legacy_row legacy[] = {
            {"a 16-byte variable-length command", var16, SAM_STAT_CHECK_CONDITION, 16},
            {"a variable-length command of 33 bytes", var_long, -EINVAL, 0},
            {"a variable-length command of 263 bytes", var_max, -EINVAL, 0},
            {"a variable-length command whose length byte is past the mapping", {VARIABLE_LENGTH_CMD, 0, 0}, -EFAULT, 0},
            {"a 32-byte variable-length command the host cannot take", var32, 0, 0},
            {"a 6-byte command ending the mapping", {TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 6},
            {"a 10-byte command cut short by the mapping", {READ_CAPACITY, 0, 0, 0, 0}, -EFAULT, 0},
        };
        for (const legacy_row &r : legacy) {
            std::vector<uint8_t> b(8, 0);
            b.insert(b.end(), r.cdb.begin(), r.cdb.end());
            auto *page_start = static_cast<uint8_t *>(um.place(nullptr, 4096));
            void *ub = page_start + 4096 - b.size();
            um.us.fill(u32(uintptr_t(ub)), b.data(), u32(b.size()));
            size_t mark = e.th->cdbs.size();
            EXPECT_EQ(scsi_ioctl(sdev, true, SCSI_IOCTL_SEND_COMMAND, ub), r.result) << r.what;
            ASSERT_EQ(e.th->cdbs.size(), mark + (r.sent_len ? 1 : 0)) << r.what;
            if (r.sent_len)
                EXPECT_EQ(e.th->cdbs.back(), std::vector<uint8_t>(r.cdb.begin(), r.cdb.begin() + long(r.sent_len)))
                    << r.what;
        }

        // Identifiers.
        void *uid = um.place(nullptr, 8);
        ASSERT_EQ(scsi_ioctl(sdev, false, SCSI_IOCTL_GET_IDLUN, uid), 0);
        std::string id = um.read(uid, 8);
        uint32_t w;
        std::memcpy(&w, id.data(), 4);
        EXPECT_EQ(w, (e.th->shost->host_no & 0xff) << 24);
        void *ubus = um.place(nullptr, 4);
        ASSERT_EQ(scsi_ioctl(sdev, false, SCSI_IOCTL_GET_BUS_NUMBER, ubus), 0);
        int bus;
        std::memcpy(&bus, um.read(ubus, 4).data(), 4);
        EXPECT_EQ(unsigned(bus), e.th->shost->host_no);

        // Geometry from the sfdisk table: its one partition ends at cylinder 3, head 254,
        // sector 63 (sfdisk's 255-head, 63-sector geometry), so the disk reports that geometry.
        expect_geometry(e.sdkp->disk, 255, 63, 4);
    });
}

TEST(sd_ioctl, geometry_from_a_table_and_without_one)
{
    with_sd([] {
        disk_env e(4096);
        ASSERT_NE(e.sdkp, nullptr);
        block_device *bdev = e.sdkp->disk->part0;
        // No signature: the standard mapping of 2 097 152 sectors.
        int ip[3] = {64, 32, 1024};
        EXPECT_EQ(scsicam_bios_param(bdev, 2097152, ip), 0);
        EXPECT_EQ(ip[0], 34);
        EXPECT_EQ(ip[1], 61);
        EXPECT_EQ(ip[2], 1011);

        // A table whose one partition ends at cylinder 1023, head 254, sector 63 with a logical
        // end the extended computation matches: 255 heads, 63 sectors.
        std::vector<uint8_t> s0(512, 0);
        uint8_t *p = &s0[0x1be];
        p[4] = 0x83;
        p[5] = 254;
        p[6] = 0xff; // sector 63, cylinder bits 8-9 set
        p[7] = 0xff; // cylinder 1023
        uint32_t start = 63, count = 2000 * 255 * 63 - 63; // ends on cylinder 2000's boundary
        for (int i = 0; i < 4; i++) {
            p[8 + i] = uint8_t(start >> (8 * i));
            p[12 + i] = uint8_t(count >> (8 * i));
        }
        s0[510] = 0x55;
        s0[511] = 0xaa;
        ASSERT_EQ(disk_io(e.sdkp->disk, REQ_OP_WRITE, 0, s0), 0);
        invalidate_bdev(bdev);
        u64 cap = 2000ull * 255 * 63;
        EXPECT_EQ(scsicam_bios_param(bdev, cap, ip), 0);
        EXPECT_EQ(ip[0], 255);
        EXPECT_EQ(ip[1], 63);
        EXPECT_EQ(ip[2], 2000);

        // HDIO_GETGEO on the disk reaches the same routine.
        // The table is taken as it stands, whatever the disk's size: 4096 sectors make no
        // whole cylinder of 255 × 63.
        expect_geometry(e.sdkp->disk, 255, 63, 0);
    });
}

namespace {

// LUN 0 of a new host of 256 blocks bound as a disk, the disk held by a reference and opened
// whole; the device's own reference is dropped.
struct open_disk {
    test_host *th = scsi_test::make_host(256);
    scsi_device *sdev = scsi_test::add_lun0(th);
    gendisk *gd = nullptr;
    struct file *f = nullptr;
    explicit open_disk(blk_mode_t mode)
    {
        scsi_disk *sdkp = disk_of(sdev);
        EXPECT_NE(sdkp, nullptr);
        if (!sdkp)
            return;
        gd = sdkp->disk;
        get_device(disk_to_dev(gd));
        f = bdev_file_open_by_dev(disk_devt(gd), mode, nullptr, nullptr);
        EXPECT_FALSE(IS_ERR(f));
        scsi_device_put(sdev);
    }
    // The last close and the disk's reference, after the device went.
    void close()
    {
        bdev_fput(f);
        task_work_run();
        flush_delayed_fput();
        put_device(disk_to_dev(gd));
    }
};

// A one-page bio at the start of the open disk: 0 or its error.
int page_io(struct file *f, blk_opf_t op)
{
    bio *b = bio_alloc(file_bdev(f), 1, op, GFP_KERNEL);
    page *pg = alloc_page(GFP_KERNEL);
    bio_add_page(b, pg, 4096, 0);
    int ret = submit_bio_wait(b);
    bio_put(b);
    __free_page(pg);
    return ret;
}

} // namespace

TEST(sd_remove, a_removed_device_fails_io_and_the_last_close_is_safe)
{
    with_sd([] {
        open_disk d(BLK_OPEN_READ);
        ASSERT_TRUE(d.f && !IS_ERR(d.f));
        scsi_remove_device(d.sdev);
        EXPECT_NE(page_io(d.f, REQ_OP_READ), 0);
        d.close();
        scsi_test::remove_host(d.th);
    });
}

// The host goes while its disk is held open (a program keeps /dev/sda open, a stick is
// pulled): its removal ends without waiting for the close, the tag set freed; the open file's
// I/O then fails, and its last close after the host's removal is safe.
TEST(sd_remove, a_host_removed_while_its_disk_is_open_finishes_and_the_file_fails_its_io)
{
    with_sd([] {
        open_disk d(BLK_OPEN_READ | BLK_OPEN_WRITE);
        ASSERT_TRUE(d.f && !IS_ERR(d.f));
        scsi_remove_host(d.th->shost);
        // The tag set's tables are gone: its last reference went with the removal.
        EXPECT_EQ(d.th->shost->tag_set.tags, nullptr);
        EXPECT_EQ(d.sdev->sdev_state, SDEV_DEL);
        for (blk_opf_t op : {REQ_OP_READ, REQ_OP_WRITE})
            EXPECT_EQ(page_io(d.f, op), -EIO) << op;
        d.close();
        scsi_host_put(d.th->shost);
        delete d.th;
    });
}
