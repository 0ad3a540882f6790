// The disc drive driver "hlwd-di" on wiisim's disc interface and drive model (sim/hw/di.*), the
// Hollywood control block's reset line and the GPIO block's eject line, wired as on the console
// through both interrupt controllers: probe and sizing, reads through the block layer against
// the image's bytes, the refusals, DVD-R sizing, discs that are not registered, the cover poll
// with its media-change events, eject, and a drive that ejects mid-read or hangs.
#include "tests/block/block_env.h"
#include "tests/gpio/hlwd_env.h"

#include <hosted/bus.h>
#include <hosted/host_clock.h>
#include <sim/hw/control.h>
#include <sim/hw/di.h>

#include "tests/shared/hosted_dma.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/delay.h>
#include <vorel/fs.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/moduleparam.h>
#include <vorel/platform_device.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vorel {
extern platform_driver hlwd_di_driver;
int hlwd_di_init();
} // namespace vorel

using namespace vorel;
using gpio_test::bound_gpio;
using gpio_test::hlwd_machine;
using hosted_test::hosted_dma;

namespace {

constexpr u32 CONTROL_BASE = 0x0d000100, DI_BASE = 0x0d006000;
constexpr unsigned DI_LINE = 2, EJECT_GPIO = 9, SPIN_GPIO = 4;
constexpr unsigned SECTOR = 2048;
constexpr unsigned CDROMEJECT = 0x5309, CDROMEJECT_SW = 0x530F, CDROM_LOCKDOOR = 0x5329;

bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

// A disc image file of `sectors` 2048-byte sectors: each byte a function of its offset unless
// `fill` is 0x00 or 0xff (then every byte is that); `pvd` writes an ISO 9660 primary volume
// descriptor at 32768 giving that many 2048-byte blocks.
struct disc_file {
    std::string path;
    std::vector<u8> bytes;
    std::shared_ptr<sim::disc_image> image;
    explicit disc_file(unsigned sectors, int fill = -1, u32 pvd = 0)
    {
        char name[] = "/tmp/vorel-disc-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        bytes.resize(size_t(sectors) * SECTOR);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = fill >= 0 ? u8(fill) : u8(i * 7 + (i >> 11) * 13 + 1);
        if (pvd) {
            u8 *d = &bytes[32768];
            d[0] = 1;
            std::memcpy(d + 1, "CD001", 5);
            d[6] = 1;
            for (int b = 0; b < 4; b++) {
                d[80 + b] = u8(pvd >> (8 * b));      // little-endian half
                d[84 + 3 - b] = u8(pvd >> (8 * b));  // big-endian half
            }
        }
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), long(bytes.size()));
        ::close(fd);
        std::string error;
        image = sim::disc_image::open(path, error);
        EXPECT_TRUE(image) << error;
    }
    ~disc_file()
    {
        image.reset();
        ::unlink(path.c_str());
    }
};

std::vector<char> di_tree()
{
    fdt_test::blob_writer w;
    fdt_test::begin_hollywood_with_pics(w, gpio_test::FLIPPER_PHANDLE, gpio_test::HLWD_PHANDLE);
    gpio_test::write_hlwd_gpio(w, {});
    w.begin("control@d000100");
    w.str("compatible", "nintendo,hollywood-control");
    w.cells("reg", {CONTROL_BASE, sim::hollywood_control::block_size});
    w.end();
    w.begin("di@d006000");
    w.str("compatible", "nintendo,hollywood-di");
    w.cells("reg", {DI_BASE, sim::hollywood_di::block_size});
    w.u32("interrupts", DI_LINE);
    w.u32("interrupt-parent", gpio_test::FLIPPER_PHANDLE);
    w.cells("eject-gpios", {gpio_test::GPIO_PHANDLE, EJECT_GPIO, 0});
    w.cells("di-spin-gpios", {gpio_test::GPIO_PHANDLE, SPIN_GPIO, 0});
    w.end();
    w.end();
    w.end();
    return w.finish();
}

bool driver_registered;

// The console's controllers, GPIO block, control block and disc interface, the GPIO driver
// bound; `bind` adds the disc node's device, which "hlwd-di" probes.
struct di_machine : hlwd_machine {
    hosted_dma dma;
    sim::hollywood_control control{hosted_model_run_end()};
    sim::hollywood_di di{hosted_event_clock(), HOSTED_TB_FREQUENCY, &dma};
    std::unique_ptr<bound_gpio> gpio_drv;
    platform_device *pdev = nullptr;
    di_machine() : hlwd_machine(di_tree())
    {
        EXPECT_TRUE(hosted_attach_device(CONTROL_BASE, sim::hollywood_control::block_size, &control));
        EXPECT_TRUE(hosted_attach_device(DI_BASE, sim::hollywood_di::block_size, &di));
        di.irq.connect(pi.input(DI_LINE));
        control.on_di_reset = [this](bool running) { di.set_reset(!running); };
        gpio.watch([this](uint32_t levels) { di.eject_line(levels >> EJECT_GPIO & 1); });
        di.eject_line(gpio.levels() >> EJECT_GPIO & 1);
        gpio_drv = std::make_unique<bound_gpio>(*this);
        if (!driver_registered) {
            EXPECT_EQ(hlwd_di_init(), 0);
            driver_registered = true;
        }
    }
    // Binds the driver to the node; the probe's result (0 when the driver took the device).
    int bind()
    {
        pdev = of_platform_device_create(tree.node("/hollywood/di@d006000"), nullptr, nullptr);
        EXPECT_TRUE(pdev);
        return pdev && pdev->dev.driver == &hlwd_di_driver.driver ? 0 : -ENODEV;
    }
    gendisk *disk() { return class_find_disk("hlwddi"); }
    ~di_machine()
    {
        if (pdev)
            platform_device_unregister(pdev);
        gpio_drv.reset();
    }
    // The gendisk named name among the class "block" devices, or nullptr.
    static gendisk *class_find_disk(const char *name)
    {
        block_device *bdev = nullptr;
        dev_t devt = blk_lookup_devt(name, 0);
        if (devt)
            bdev = blkdev_get_no_open(devt, false);
        if (!bdev)
            return nullptr;
        gendisk *disk = bdev->bd_disk;
        blkdev_put_no_open(bdev);
        return disk;
    }
};

dev_t di_devt() { return blk_lookup_devt("hlwddi", 0); }

file *open_disc(blk_mode_t mode = BLK_OPEN_READ)
{
    return bdev_file_open_by_dev(di_devt(), mode, nullptr, nullptr);
}

// One read bio of `bytes` at 512-byte sector `sector` of the disc, waited for: its status.
blk_status_t read_bio(block_device *bdev, sector_t sector, unsigned bytes, std::vector<u8> *out = nullptr)
{
    unsigned pages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    bio *b = bio_alloc(bdev, static_cast<unsigned short>(pages), REQ_OP_READ, GFP_KERNEL);
    std::vector<page *> held;
    for (unsigned left = bytes; left;) {
        page *pg = alloc_page(GFP_KERNEL);
        unsigned n = left < PAGE_SIZE ? left : unsigned(PAGE_SIZE);
        EXPECT_EQ(bio_add_page(b, pg, n, 0), int(n));
        held.push_back(pg);
        left -= n;
    }
    b->iter.sector = sector;
    int ret = submit_bio_wait(b);
    blk_status_t st = b->status;
    if (out && !ret)
        for (page *pg : held)
            out->insert(out->end(), static_cast<u8 *>(page_address(pg)), static_cast<u8 *>(page_address(pg)) + PAGE_SIZE);
    bio_put(b);
    for (page *pg : held)
        __free_page(pg);
    return ret ? st : BLK_STS_OK;
}

// Waits (virtual time) up to 3 s for the disk's capacity to become `sectors`.
bool wait_capacity(gendisk *disk, sector_t sectors)
{
    for (unsigned t = 0; t < 3000; t += 10) {
        if (get_capacity(disk) == sectors)
            return true;
        msleep(10);
    }
    return false;
}

// Runs body with the block layer and the GPIO bus up.
void di_run(std::function<void()> body)
{
    block_test::run([&] {
        gpio_test::ensure_gpio_bus();
        test_log::clear();
        body();
    });
}

// The parameter "hlwd_di.dvdr_size_bytes" set through the kernel's parameter table.
void set_dvdr_size(unsigned long long bytes)
{
    char line[96];
    std::snprintf(line, sizeof(line), "hlwd_di.dvdr_size_bytes=%llu", bytes);
    char *ret = parse_args("disc test", line, __start___param, unsigned(__stop___param - __start___param), -1, -1,
                           nullptr, nullptr);
    EXPECT_FALSE(IS_ERR(ret)) << line;
}

// ---- Probe, size and reads ---------------------------------------------------------------------

TEST(hlwd_di, a_disc_is_identified_sized_and_read_back_byte_for_byte)
{
    di_run([] {
        disc_file disc(96);
        di_machine m;
        ASSERT_TRUE(m.di.insert(disc.image, true));
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        EXPECT_TRUE(logged("drive date 20080714 (D3 or D3-2)")) << test_log::plain();
        // The model's physical format: first PSN 0x30000, one PSN per 2048 bytes.
        char fmt[96];
        std::snprintf(fmt, sizeof(fmt), "disc format first PSN=00030000 last PSN=%08x size=%u", 0x30000 + 96 - 1, 96 * SECTOR);
        EXPECT_TRUE(logged(fmt)) << test_log::plain();
        EXPECT_TRUE(logged("Hollywood DI block device registered")) << test_log::plain();
        gendisk *disk = m.disk();
        ASSERT_TRUE(disk);
        EXPECT_EQ(get_capacity(disk), sector_t(96 * SECTOR / 512));
        EXPECT_EQ(disk->queue->limits.logical_block_size, SECTOR);
        EXPECT_TRUE(get_disk_ro(disk));
        EXPECT_TRUE(disk->flags & DISK_FLAG_REMOVABLE);

        file *f = open_disc();
        ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        // Buffered reads at sector boundaries, inside a sector and across the bounce buffer's
        // 32 KiB, each against the image.
        struct {
            loff_t pos;
            size_t len;
        } reads[] = {{0, 2048}, {2048 * 5 + 100, 3000}, {30000, 70000}, {96 * 2048 - 10, 10}, {96 * 2048 - 10, 100}};
        for (auto &r : reads) {
            std::vector<u8> buf(r.len);
            loff_t pos = r.pos;
            long want = long(std::min<loff_t>(loff_t(r.len), 96 * 2048 - r.pos));
            EXPECT_EQ(kernel_read(f, buf.data(), r.len, &pos), want) << r.pos;
            EXPECT_EQ(std::memcmp(buf.data(), &disc.bytes[size_t(r.pos)], size_t(want)), 0) << r.pos;
        }
        loff_t end = 96 * 2048;
        u8 byte;
        EXPECT_EQ(kernel_read(f, &byte, 1, &end), 0);

        // Requests the drive cannot serve: 512-byte positions and lengths, past the end.
        block_device *bdev = file_bdev(f);
        std::vector<u8> got;
        EXPECT_EQ(read_bio(bdev, 4, 4096, &got), BLK_STS_OK);
        EXPECT_EQ(std::memcmp(got.data(), &disc.bytes[4 * 512], 4096), 0);
        EXPECT_NE(read_bio(bdev, 1, 2048), BLK_STS_OK);
        EXPECT_NE(read_bio(bdev, 0, 512), BLK_STS_OK);
        EXPECT_NE(read_bio(bdev, 96 * 4 - 4, 4096), BLK_STS_OK);
        fput_close_sync(f);
        EXPECT_FALSE(logged("WARNING")) << test_log::plain();
    });
}

TEST(hlwd_di, writes_are_refused_and_ioctls_other_than_the_three_are_not_supported)
{
    di_run([] {
        disc_file disc(32);
        di_machine m;
        ASSERT_TRUE(m.di.insert(disc.image, true));
        ASSERT_EQ(m.bind(), 0);
        file *w = open_disc(BLK_OPEN_READ | BLK_OPEN_WRITE);
        ASSERT_TRUE(IS_ERR(w));
        EXPECT_EQ(PTR_ERR(w), -EROFS);
        gendisk *disk = m.disk();
        file *f = open_disc();
        ASSERT_FALSE(IS_ERR(f));
        block_device *bdev = file_bdev(f);
        EXPECT_EQ(disk->fops->ioctl(bdev, BLK_OPEN_READ, CDROMEJECT_SW, 0), 0);
        EXPECT_EQ(disk->fops->ioctl(bdev, BLK_OPEN_READ, CDROM_LOCKDOOR, 0), 0);
        EXPECT_EQ(disk->fops->ioctl(bdev, BLK_OPEN_READ, 0x5310, 0), -ENOSYS);
        EXPECT_TRUE(m.di.disc_in());
        fput_close_sync(f);
    });
}

// ---- Media that size or register differently ---------------------------------------------------

TEST(hlwd_di, dvdr_sizes_from_the_volume_descriptor_the_parameter_or_the_physical_format)
{
    struct row {
        const char *what;
        u32 pvd;                    // ISO 9660 volume space, 0 for no descriptor
        unsigned long long param;   // hlwd_di.dvdr_size_bytes
        unsigned long long size;    // the disk's size in bytes
        const char *line;           // a line of the log
    } rows[] = {
        {"descriptor", 40, 0, 40ull * 2048, "DVD-R ISO9660 volume space: 40 blocks, size=81920"},
        {"descriptor past the medium", 500, 0, 64ull * 2048, "ISO9660 size 1024000 exceeds physical size 131072, capping"},
        {"no CD001", 0, 0, 64ull * 2048, "DVD-R ISO9660 sizing failed (-22), using physical size: 131072 bytes"},
        {"parameter", 40, 10ull * 2048 + 5, 10ull * 2048, "using DVD-R override size: 20480 bytes"},
        {"parameter past the medium", 0, 1ull << 30, 64ull * 2048,
         "DVD-R override size 1073741824 exceeds physical size 131072, capping"},
    };
    for (const row &r : rows)
        di_run([&] {
            set_dvdr_size(r.param);
            disc_file disc(64, -1, r.pvd);
            di_machine m;
            m.di.set_dvdr(true);
            ASSERT_TRUE(m.di.insert(disc.image, true));
            ASSERT_EQ(m.bind(), 0) << r.what;
            EXPECT_TRUE(logged("DVD-R read commands required")) << r.what;
            EXPECT_TRUE(logged(r.line)) << r.what << "\n" << test_log::plain();
            EXPECT_EQ(get_capacity(m.disk()) * 512, r.size) << r.what;
            // DVD-R reads go through the drive's DVD read command; bytes as in the image.
            file *f = open_disc();
            ASSERT_FALSE(IS_ERR(f)) << r.what;
            std::vector<u8> buf(5000);
            loff_t pos = 6000;
            EXPECT_EQ(kernel_read(f, buf.data(), buf.size(), &pos), long(buf.size())) << r.what;
            EXPECT_EQ(std::memcmp(buf.data(), &disc.bytes[6000], buf.size()), 0) << r.what;
            fput_close_sync(f);
            set_dvdr_size(0);
        });
}

TEST(hlwd_di, a_dvdr_override_under_one_sector_leaves_the_disc_unregistered)
{
    di_run([] {
        set_dvdr_size(2047);
        disc_file disc(64, -1, 40);
        di_machine m;
        m.di.set_dvdr(true);
        ASSERT_TRUE(m.di.insert(disc.image, true));
        ASSERT_EQ(m.bind(), 0);
        EXPECT_EQ(get_capacity(m.disk()), 0u);
        // The open probes again and answers the registration's error.
        file *f = open_disc();
        ASSERT_TRUE(IS_ERR(f));
        EXPECT_EQ(PTR_ERR(f), -EIO);
        set_dvdr_size(0);
    });
}

TEST(hlwd_di, a_failed_physical_format_read_gives_the_single_layer_size)
{
    di_run([] {
        disc_file disc(32);
        di_machine m;
        m.di.set_refused(0xad);
        ASSERT_TRUE(m.di.insert(disc.image, true));
        ASSERT_EQ(m.bind(), 0);
        EXPECT_TRUE(logged("using fallback Wii single-layer size: 4699979776 bytes")) << test_log::plain();
        EXPECT_EQ(get_capacity(m.disk()) * 512, 4699979776ull);
    });
}

TEST(hlwd_di, discs_whose_first_sectors_are_blank_are_not_registered)
{
    for (int fill : {0x00, 0xff})
        di_run([&] {
            disc_file disc(32, fill);
            di_machine m;
            ASSERT_TRUE(m.di.insert(disc.image, true));
            ASSERT_EQ(m.bind(), 0) << fill;
            EXPECT_EQ(get_capacity(m.disk()), 0u) << fill;
            file *f = open_disc();
            ASSERT_TRUE(IS_ERR(f)) << fill;
            EXPECT_EQ(PTR_ERR(f), -EIO) << fill;
        });
}

// ---- The cover, eject and the media-change events ----------------------------------------------

TEST(hlwd_di, the_poll_logs_the_cover_and_a_disc_put_in_is_probed_and_sized)
{
    di_run([] {
        disc_file first(32), second(48);
        di_machine m;
        ASSERT_EQ(m.bind(), 0);
        // No disc reads as an open cover: nothing is probed.
        EXPECT_FALSE(logged("drive status")) << test_log::plain();
        gendisk *disk = m.disk();
        EXPECT_EQ(get_capacity(disk), 0u);
        // With no disc the cover reads open: the open succeeds without a probe, and there is
        // nothing to read.
        file *f = open_disc();
        ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        EXPECT_NE(read_bio(file_bdev(f), 0, 2048), BLK_STS_OK);
        fput_close_sync(f);

        test_log::clear();
        ASSERT_TRUE(m.di.insert(first.image));
        // The poll runs every 200 ms; the probe waits for the spin-up and the change report.
        EXPECT_TRUE(wait_capacity(disk, 32 * SECTOR / 512)) << test_log::plain();
        EXPECT_TRUE(logged("cover closed")) << test_log::plain();
        EXPECT_TRUE(disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE) & DISK_EVENT_MEDIA_CHANGE);
        EXPECT_EQ(disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE), 0u);

        test_log::clear();
        ASSERT_TRUE(m.di.eject());
        EXPECT_TRUE(wait_capacity(disk, 0));
        EXPECT_TRUE(logged("cover open")) << test_log::plain();
        // Looking without clearing leaves the event for the next caller.
        EXPECT_TRUE(disk->fops->check_events(disk, 0) & DISK_EVENT_MEDIA_CHANGE);
        EXPECT_TRUE(disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE) & DISK_EVENT_MEDIA_CHANGE);

        ASSERT_TRUE(m.di.insert(second.image));
        EXPECT_TRUE(wait_capacity(disk, 48 * SECTOR / 512)) << test_log::plain();
        f = open_disc();
        ASSERT_FALSE(IS_ERR(f));
        std::vector<u8> buf(4096);
        loff_t pos = 40 * 2048;
        EXPECT_EQ(kernel_read(f, buf.data(), buf.size(), &pos), 4096);
        EXPECT_EQ(std::memcmp(buf.data(), &second.bytes[40 * 2048], 4096), 0);
        fput_close_sync(f);
    });
}

TEST(hlwd_di, cdromeject_drives_the_eject_line_and_clears_the_medium)
{
    di_run([] {
        disc_file disc(32);
        di_machine m;
        ASSERT_TRUE(m.di.insert(disc.image, true));
        ASSERT_EQ(m.bind(), 0);
        gendisk *disk = m.disk();
        file *f = open_disc();
        ASSERT_FALSE(IS_ERR(f));
        disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE);
        EXPECT_EQ(disk->fops->ioctl(file_bdev(f), BLK_OPEN_READ, CDROMEJECT, 0), 0);
        // The rising edge of the GPIO line took the disc out; the line is low again.
        EXPECT_FALSE(m.di.disc_in());
        EXPECT_FALSE(m.gpio.levels() >> EJECT_GPIO & 1);
        EXPECT_EQ(get_capacity(disk), 0u);
        EXPECT_TRUE(disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE) & DISK_EVENT_MEDIA_CHANGE);
        EXPECT_NE(read_bio(file_bdev(f), 0, 2048), BLK_STS_OK);
        fput_close_sync(f);
    });
}

// ---- A drive that fails during a request -------------------------------------------------------

TEST(hlwd_di, a_disc_ejected_during_a_read_fails_the_request_and_leaves_the_interface_idle)
{
    di_run([] {
        disc_file disc(64);
        di_machine m;
        ASSERT_TRUE(m.di.insert(disc.image, true));
        ASSERT_EQ(m.bind(), 0);
        file *f = open_disc();
        ASSERT_FALSE(IS_ERR(f));
        block_device *bdev = file_bdev(f);
        // 32 KiB take the model about 12 ms: the disc goes 5 ms into the transfer.
        hosted_event_clock().schedule_in(HOSTED_TB_FREQUENCY / 200, [&] { m.di.eject(); });
        EXPECT_EQ(read_bio(bdev, 0, 32768), BLK_STS_IOERR);
        EXPECT_FALSE(m.di.busy());
        // A disc put back in is probed by the poll and read.
        EXPECT_TRUE(wait_capacity(m.disk(), 0));
        ASSERT_TRUE(m.di.insert(disc.image));
        EXPECT_TRUE(wait_capacity(m.disk(), 64 * SECTOR / 512)) << test_log::plain();
        std::vector<u8> got;
        ASSERT_EQ(read_bio(bdev, 8, 4096, &got), BLK_STS_OK) << test_log::plain();
        EXPECT_EQ(std::memcmp(got.data(), &disc.bytes[8 * 512], 4096), 0);
        fput_close_sync(f);
    });
}

TEST(hlwd_di, a_hung_drive_times_out_the_request_which_does_not_stay_queued)
{
    di_run([] {
        disc_file disc(32);
        di_machine m;
        ASSERT_TRUE(m.di.insert(disc.image, true));
        ASSERT_EQ(m.bind(), 0);
        file *f = open_disc();
        ASSERT_FALSE(IS_ERR(f));
        block_device *bdev = file_bdev(f);
        m.di.set_hung(true);
        EXPECT_EQ(read_bio(bdev, 0, 2048), BLK_STS_TIMEOUT);
        EXPECT_TRUE(logged("command a8000000 00000000 00000800 timed out")) << test_log::plain();
        // The next request finds the interface still busy and fails the same way, at once.
        EXPECT_EQ(read_bio(bdev, 4, 2048), BLK_STS_TIMEOUT);
        // Opening and closing the cover resets the interface: the drive serves again.
        m.di.set_hung(false);
        ASSERT_TRUE(m.di.eject());
        EXPECT_TRUE(wait_capacity(m.disk(), 0));
        ASSERT_TRUE(m.di.insert(disc.image));
        EXPECT_TRUE(wait_capacity(m.disk(), 32 * SECTOR / 512)) << test_log::plain();
        std::vector<u8> got;
        ASSERT_EQ(read_bio(bdev, 4, 2048, &got), BLK_STS_OK) << test_log::plain();
        EXPECT_EQ(std::memcmp(got.data(), &disc.bytes[4 * 512], 2048), 0);
        fput_close_sync(f);
    });
}

} // namespace
