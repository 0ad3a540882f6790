// The Hollywood OTP provider on the hosted OTP model at the machine table's address (and the
// eight-bank Latte variant at a second window): the wii-otp0 raw file's mode, size and bytes,
// the stride and word-size refusals, the command words sent, writes refused, and two
// concurrent readers whose command/data pairs the model sees unbroken.
#include <asm/current.h>
#include <hosted/bus.h>

#include "sim/hw/otp.h"
#include "sim/machine/machine_table.h"
#include "tests/base/console_tree.h"
#include "tests/nvmem/nvmem_env.h"

#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/io.h>
#include <vorel/kthread.h>
#include <vorel/nvmem-nintendo-otp.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>

using namespace vorel;
using namespace nvmem_test;

namespace {

// The model with its accesses recorded in order, each tagged with the reading thread; with
// sleep_after_command, a command write sleeps before returning, so that another reader runs
// between the command and its data read unless the driver keeps them together.
struct recording_otp : sim::hollywood_otp {
    // One register access in the order the model saw it. For a read, value is what the model
    // returned; for a write, what the driver sent. The thread pointer serves only as an identity
    // to compare.
    struct access {
        char op;
        uint32_t offset, value;
        const void *thread;
    };
    std::vector<access> log;
    bool sleep_after_command = false;
    using hollywood_otp::hollywood_otp;
    uint32_t read(uint32_t offset, unsigned width) override
    {
        // The model answers first, so the entry can record the value the caller really gets.
        uint32_t v = hollywood_otp::read(offset, width);
        log.push_back({'r', offset, v, vorel::get_current()});
        return v;
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        hollywood_otp::write(offset, width, value);
        log.push_back({'w', offset, value, vorel::get_current()});
        // The sleep comes after the command has reached the model and the log. A second reader
        // that is not held off can then issue its own command before this thread's data read, and
        // the log shows the broken pair.
        if (sleep_after_command)
            msleep(1);
    }
    // Values of the logged writes, oldest first. Reads are skipped and offsets are not looked at,
    // so a test clears the log before the access it wants to examine.
    std::vector<uint32_t> commands() const
    {
        std::vector<uint32_t> c;
        for (auto &a : log)
            if (a.op == 'w')
                c.push_back(a.value);
        return c;
    }
};

constexpr uint32_t latte_base = 0x0d0011ec;

// Takes the window's address from the machine table, so the tests follow it if it moves; 0 means
// that no entry matched.
uint32_t hollywood_base()
{
    for (auto &w : sim::device_windows)
        if (!std::strcmp(w.compatible, "nintendo,hollywood-otp"))
            return w.base;
    return 0;
}

// Shared by the tests and never freed, since the attached windows keep using them. Log entries
// therefore carry over from one test to the next until cleared.
recording_otp *wii_model, *wiiu_model;

void attach_models()
{
    // Every test calls this, but the windows are attached only once; wii_model stands as the guard
    // for both models.
    if (wii_model)
        return;
    wii_model = new recording_otp(sim::otp_banks);
    wiiu_model = new recording_otp(8);
    ASSERT_TRUE(hosted_attach_device(hollywood_base(), sim::hollywood_otp::block_size, wii_model));
    ASSERT_TRUE(hosted_attach_device(latte_base, sim::hollywood_otp::block_size, wiiu_model));
}

const nintendo_otp_devtype_data *variant(const char *compatible)
{
    // The table ends at an entry whose compatible string is empty. An unknown name gives nullptr,
    // which callers do not check for.
    for (const of_device_id *id = nintendo_otp_of_table; id->compatible[0]; id++)
        if (!std::strcmp(id->compatible, compatible))
            return static_cast<const nintendo_otp_devtype_data *>(id->data);
    return nullptr;
}

// A device holding an OTP provider registered on a mapping of the model's window.
struct otp_device {
    parent_device parent;
    void *regs;
    nvmem_device *nv;
    // The checks are EXPECT because a fatal ASSERT returns from its function, which a constructor
    // does not allow.
    otp_device(const char *compatible, uint32_t base) : parent("otp")
    {
        regs = ioremap(base, sim::hollywood_otp::block_size);
        EXPECT_TRUE(regs);
        nv = nintendo_otp_register(parent.dev, variant(compatible), regs);
        EXPECT_FALSE(IS_ERR(nv)) << PTR_ERR(nv);
    }
    ~otp_device()
    {
        // Managed resources go first, while the mapping they may still use exists; unmapping
        // before this would leave the provider with a dead regs pointer.
        devres_release_all(parent.dev);
        iounmap(regs);
    }
};

// Expected contents are generated afresh from the bank count, not read through the registers: a
// 1024-byte model gives 1024 / 128 = 8 banks.
std::string model_bytes(const recording_otp &m) { return bytes(sim::hollywood_otp::default_contents(m.size() / 128).data(), m.size()); }

} // namespace

TEST(nintendo_otp, the_variants_in_match_order)
{
    ASSERT_STREQ(nintendo_otp_of_table[0].compatible, "nintendo,hollywood-otp");
    ASSERT_STREQ(nintendo_otp_of_table[1].compatible, "nintendo,latte-otp");
    EXPECT_FALSE(nintendo_otp_of_table[2].compatible[0]);
    EXPECT_STREQ(variant("nintendo,hollywood-otp")->name, "wii-otp");
    EXPECT_EQ(variant("nintendo,hollywood-otp")->num_banks, 1u);
    EXPECT_STREQ(variant("nintendo,latte-otp")->name, "wiiu-otp");
    EXPECT_EQ(variant("nintendo,latte-otp")->num_banks, 8u);
}

TEST(nintendo_otp, wii_otp0_raw_file_holds_the_models_bytes_for_root_only)
{
    nvmem_run([] {
        attach_models();
        otp_device otp("nintendo,hollywood-otp", hollywood_base());
        EXPECT_STREQ(nvmem_dev_name(otp.nv), "wii-otp0");
        EXPECT_TRUE(in_sysfs("bus/nvmem/devices/wii-otp0"));
        file_info fi = stat_file("devices/otp/wii-otp0/nvmem");
        EXPECT_EQ(fi.mode, 0400);
        EXPECT_EQ(fi.size, 128);
        std::string s;
        EXPECT_EQ(read_file("devices/otp/wii-otp0/type", &s), 8);
        EXPECT_EQ(s, "Unknown\n");

        wii_model->log.clear();
        ASSERT_EQ(pread_file("devices/otp/wii-otp0/nvmem", &s, 128, 0), 128);
        EXPECT_EQ(s, model_bytes(*wii_model)) << "each word's big-endian bytes in order";
        std::vector<uint32_t> expect;
        // One command per four-byte word, with the top bit set and the word index below it: 128
        // bytes take 32 commands, 0x80000000 to 0x8000001f.
        for (uint32_t w = 0; w < 32; w++)
            expect.push_back(0x80000000 | w);
        EXPECT_EQ(wii_model->commands(), expect);

        // Offset 6 is not a multiple of 4 and is refused outright, whereas a length of 6 at a good
        // offset is rounded down to one whole word.
        EXPECT_EQ(pread_file("devices/otp/wii-otp0/nvmem", &s, 4, 6), -EINVAL) << "stride 4";
        EXPECT_EQ(pread_file("devices/otp/wii-otp0/nvmem", &s, 6, 0), 4) << "word size 4";
        EXPECT_EQ(s, model_bytes(*wii_model).substr(0, 4));
        wii_model->log.clear();
        // The last word of the bank: 124 / 4 = 31, or 0x1f.
        EXPECT_EQ(pread_file("devices/otp/wii-otp0/nvmem", &s, 4, 124), 4);
        EXPECT_EQ(wii_model->commands(), std::vector<uint32_t>{0x8000001f});
        EXPECT_EQ(s, model_bytes(*wii_model).substr(124, 4));

        wii_model->log.clear();
        EXPECT_EQ(pwrite_file("devices/otp/wii-otp0/nvmem", "abcd", 0), -EACCES) << "no write bit in 0400";
        EXPECT_TRUE(wii_model->log.empty());
        EXPECT_FALSE(in_sysfs("devices/otp/wii-otp0/force_ro")) << "no write function";
        u8 buf[4] = {};
        EXPECT_EQ(nvmem_device_write(otp.nv, 0, 4, buf), -EINVAL) << "no write function";
        // Offset 128 is the first byte beyond the bank. The log has not been cleared since before
        // the file write, so the check below covers all three refused calls.
        EXPECT_EQ(nvmem_device_read(otp.nv, 128, 4, buf), -EINVAL) << "past the one bank";
        EXPECT_TRUE(wii_model->log.empty());
    });
}

TEST(nintendo_otp, latte_variant_has_eight_banks)
{
    nvmem_run([] {
        attach_models();
        otp_device otp("nintendo,latte-otp", latte_base);
        EXPECT_STREQ(nvmem_dev_name(otp.nv), "wiiu-otp0");
        EXPECT_EQ(stat_file("devices/otp/wiiu-otp0/nvmem").size, 1024);
        wiiu_model->log.clear();
        std::string s;
        ASSERT_EQ(pread_file("devices/otp/wiiu-otp0/nvmem", &s, 8, 128), 8);
        // Byte 128 is word 0 of bank 1. The bank number sits from bit 8 up, so the command is
        // 0x80000100, not the running word index 32 (0x80000020).
        EXPECT_EQ(wiiu_model->commands(), (std::vector<uint32_t>{0x80000100, 0x80000101}));
        EXPECT_EQ(s, model_bytes(*wiiu_model).substr(128, 8));
        ASSERT_EQ(pread_file("devices/otp/wiiu-otp0/nvmem", &s, 1024, 0), 1024);
        EXPECT_EQ(s, model_bytes(*wiiu_model));
    });
}

namespace {
struct reader {
    nvmem_device *nv;
    std::string got;
    int rc = 0;
    completion done;
};
// Reads the whole bank twice, stopping after a first read that fails; got keeps the latest bytes.
int reader_fn(void *data)
{
    auto *r = static_cast<reader *>(data);
    u8 buf[128];
    for (int i = 0; i < 2 && !r->rc; i++) {
        int n = nvmem_device_read(r->nv, 0, 128, buf);
        r->rc = n == 128 ? 0 : n;
        r->got = bytes(buf, 128);
    }
    // Signalled last, because the waiting test then reads rc and got, and owns the reader on its
    // stack.
    complete(&r->done);
    return 0;
}
} // namespace

TEST(nintendo_otp, concurrent_readers_never_interleave_command_and_data)
{
    nvmem_run([] {
        attach_models();
        otp_device otp("nintendo,hollywood-otp", hollywood_base());
        reader a{otp.nv}, b{otp.nv};
        init_completion(&a.done);
        init_completion(&b.done);
        wii_model->log.clear();
        wii_model->sleep_after_command = true;
        // A created thread does not run until woken, so both are known to exist before either
        // starts.
        task_struct *ta = kthread_create(reader_fn, &a, "otp-reader-a");
        task_struct *tb = kthread_create(reader_fn, &b, "otp-reader-b");
        ASSERT_FALSE(IS_ERR(ta));
        ASSERT_FALSE(IS_ERR(tb));
        wake_up_process(ta);
        wake_up_process(tb);
        // Both waits must end before the results and log are read, and before a and b leave scope.
        wait_for_completion(&a.done);
        wait_for_completion(&b.done);
        wii_model->sleep_after_command = false;

        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(b.rc, 0);
        EXPECT_EQ(a.got, model_bytes(*wii_model));
        EXPECT_EQ(b.got, model_bytes(*wii_model));
        // Every command write is followed at once by the same thread's data read.
        auto &log = wii_model->log;
        // Two readers, two reads each, 32 words per read, two accesses per word: 256 entries. The
        // loop relies on this, taking even entries as commands and odd ones as data.
        ASSERT_EQ(log.size(), 2u * 2 * 2 * 32);
        bool both_ran_between = false;
        for (size_t i = 0; i + 1 < log.size(); i += 2) {
            EXPECT_EQ(log[i].op, 'w') << i;
            EXPECT_EQ(log[i].offset, sim::hollywood_otp::reg_command) << i;
            EXPECT_EQ(log[i + 1].op, 'r') << i;
            EXPECT_EQ(log[i + 1].offset, sim::hollywood_otp::reg_data) << i;
            EXPECT_EQ(log[i].thread, log[i + 1].thread) << "pair at " << i << " interleaved";
            // Compares with the previous pair's thread; the first pair has none before it.
            if (i && log[i].thread != log[i - 1].thread)
                both_ran_between = true;
        }
        EXPECT_TRUE(both_ran_between) << "the readers did run concurrently";
    });
}

// The "nintendo-otp" platform driver on the console's tree populated with the Hollywood bus
// table: the OTP node's device binds and carries wii-otp0 reading the model; a device of the
// driver's name without a matching node is refused with -ENODEV; unbinding removes the provider.
TEST(nintendo_otp, the_platform_driver_binds_the_populated_otp_node)
{
    nvmem_run([] {
        attach_models();
        console_swapped_tree t;
        static const of_device_id hollywood_bus[] = {{.compatible = "nintendo,hollywood"}, {}};
        ASSERT_EQ(of_platform_populate(t.root, hollywood_bus, nullptr, nullptr), 0);
        // The devices already exist here, so registering the driver is what binds the OTP node.
        ASSERT_EQ(nintendo_otp_driver_init(), 0);
        device_node *np = nullptr;
        // The search starts after the node it is given, so the body tests each node itself, the
        // root included.
        for (device_node *n = t.root; n && !np; n = of_find_compatible_node(n, nullptr, "nintendo,hollywood-otp"))
            if (of_device_is_compatible(n, "nintendo,hollywood-otp"))
                np = n;
        ASSERT_TRUE(np);
        // The lookup takes a reference on the device, which put_device drops at the end.
        platform_device *pdev = of_find_device_by_node(np);
        ASSERT_TRUE(pdev);
        EXPECT_EQ(pdev->dev.driver, &nintendo_otp_driver.driver);
        std::string path =
            std::string("devices/platform/") + dev_name(pdev->dev.parent) + "/" + dev_name(&pdev->dev) + "/wii-otp0/nvmem";
        std::string s;
        ASSERT_EQ(pread_file(path, &s, 128, 0), 128) << path;
        EXPECT_EQ(s, model_bytes(*wii_model));

        platform_device *bare = platform_device_alloc("nintendo-otp", PLATFORM_DEVID_NONE);
        ASSERT_TRUE(bare);
        test_log::clear();
        // Adding succeeds even though the probe is refused; the refusal shows only in the unset
        // driver pointer.
        ASSERT_EQ(platform_device_add(bare), 0);
        EXPECT_FALSE(bare->dev.driver) << "no node: no variant";
        platform_device_unregister(bare);

        // The driver goes while the devices still stand, so the provider's disappearance is due to
        // unbinding alone.
        platform_driver_unregister(&nintendo_otp_driver);
        EXPECT_FALSE(in_sysfs("bus/nvmem/devices/wii-otp0"));
        put_device(&pdev->dev);
        device_for_each_child_reverse(&platform_bus, nullptr, of_platform_device_destroy);
    });
}
