// devtmpfs and the firmware loader on the console.  The product image makes the instance
// before any initcall prints, mounts it on the new root's "dev" after a root mount (an empty
// tmpfs root has no "dev": -ENOENT) unless "devtmpfs.mount=0"; a RAM disk made by
// scripts/mkinitramfs runs user/tests/devtmpfs.cpp as the first program, which mounts devtmpfs
// on /dev and /mnt and lists the nodes with stat64.  The console test image's "firmware_load"
// routine reads /lib/firmware/test.bin from its RAM disk synchronously and with the nowait
// form, and fails for a missing name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

// The console's text from the first line holding what on (empty when it is missing).
std::string from(const std::string &out, const std::string &what)
{
    size_t at = out.find(what);
    return at == std::string::npos ? "" : out.substr(at);
}

} // namespace

// The instance is made first in the driver core's start-up, before the initcall levels: its
// line comes before the USB Gecko driver's (a device initcall) and before the first core
// initcall's (the jiffies clock source).
TEST(devtmpfs_boot, initialized_before_the_initcalls_print)
{
    result r = boot({"--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"devtmpfs: initialized\r\n", "clocksource: jiffies: ",
                                       "Console and TTY driver for the USB Gecko adapter", "Run /init as init process"}));
    EXPECT_FALSE(has(r.out, "devtmpfs: unable")) << r.out;
    // The built-in /init keeps its own /dev: nothing is mounted without a root mount.
    EXPECT_FALSE(has(r.out, "devtmpfs: mounted")) << r.out;
    EXPECT_FALSE(has(r.out, "devtmpfs: error mounting")) << r.out;
}

// A root mount: the boot-time mount of devtmpfs on the new root's "dev" follows it, and the
// empty tmpfs root has no "dev"; "devtmpfs.mount=0" leaves it out.
TEST(devtmpfs_boot, the_boot_mount_follows_the_root_mount_unless_disabled)
{
    result r = boot({"--cmdline", "panic=-1 rdinit=/missing root=none rootfstype=tmpfs"});
    EXPECT_TRUE(lines_in_order(r.out, {"devtmpfs: initialized\r\n", "VFS: Mounted root (tmpfs filesystem)",
                                       "devtmpfs: error mounting -2\r\n", "VFS: Pivoted into new rootfs\r\n"}));
    EXPECT_FALSE(has(r.out, "devtmpfs: mounted")) << r.out;

    result off = boot({"--cmdline", "panic=-1 rdinit=/missing root=none rootfstype=tmpfs devtmpfs.mount=0"});
    std::string after = from(off.out, "VFS: Mounted root (tmpfs filesystem)");
    ASSERT_FALSE(after.empty()) << off.out;
    EXPECT_TRUE(has(after, "VFS: Pivoted into new rootfs\r\n")) << off.out;
    EXPECT_FALSE(has(after, "devtmpfs")) << off.out;
}

// The nodes of the devices with numbers, as stat64 sees them through two mounts of the one
// instance; no node for the OTP memory (no number).
TEST(devtmpfs_dev, a_user_program_lists_the_kernel_made_nodes)
{
    // The virtual consoles' 70 nodes take the listing past the default instruction limit.
    result r = boot({"--initrd", wii_build + "/user/tests/devtmpfs.cpio", "--cmdline", "panic=-1 rdinit=/bin/devtmpfs",
                     "--max-instructions", "220000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/devtmpfs as init process",
                                       "devtmpfs: /dev/console c 5:1 0600 0:0\r\n",
                                       "devtmpfs: /dev/ptmx c 5:2 0666 0:0\r\n",
                                       "devtmpfs: /dev/tty c 5:0 0666 0:0\r\n",
                                       "devtmpfs: /dev/usbgeckocon0 c 4:64 0600 0:0\r\n",
                                       "devtmpfs: /mnt/console c 5:1 0600 0:0\r\n",
                                       "devtmpfs: /mnt/ptmx c 5:2 0666 0:0\r\n",
                                       "devtmpfs: /mnt/tty c 5:0 0666 0:0\r\n",
                                       "devtmpfs: /mnt/usbgeckocon0 c 4:64 0600 0:0\r\n", " passed, 0 failed\r\n",
                                       "Attempted to kill init! exitcode=0x00000000"}));
    EXPECT_FALSE(has(r.out, "otp")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

namespace {

unsigned fnv1a(const std::string &bytes)
{
    unsigned h = 2166136261u;
    for (unsigned char c : bytes)
        h = (h ^ c) * 16777619u;
    return h;
}

} // namespace

// test.bin, 10000 bytes of a pattern, read once by each form; missing.bin fails with the
// loader's warning for the test device.
TEST(firmware_image, the_routine_loads_a_file_of_its_ram_disk)
{
    char tmpl[] = "/tmp/wiisim-firmware-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string bytes;
    for (int i = 0; i < 10000; i++)
        bytes += char((i * 7 + i / 251) & 0xff);
    std::ofstream(dir + "/test.bin", std::ios::binary) << bytes;
    std::ofstream(dir + "/fw.list") << "dir lib 0755 0 0 1700000000\n"
                                       "dir lib/firmware 0755 0 0 1700000000\n"
                                       "file lib/firmware/test.bin 0644 0 0 1700000000 test.bin\n";
    std::string archive = dir + "/fw.cpio";
    std::string cmd = std::string(VOREL_SOURCE_ROOT) + "/scripts/mkinitramfs -C " + dir + " -o " + archive + " " + dir +
                      "/fw.list";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

    result r = run_image(VOREL_TEST_ELF, {"--initrd", archive, "--cmdline", "image_test=firmware_load"});
    char sum[64];
    snprintf(sum, sizeof sum, "%zu %08x\r\n", bytes.size(), fnv1a(bytes));
    EXPECT_TRUE(lines_in_order(r.out, {std::string("firmware: sync ") + sum, std::string("firmware: nowait ") + sum,
                                       "faux_driver fw-test: Direct firmware load for missing.bin failed with error -2\r\n"}));
    expect_routines_passed(r, {"firmware_load"});
    (void)!system(("rm -rf " + dir).c_str());
}
