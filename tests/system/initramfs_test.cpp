// The initial root file system in wiisim.  The product image: the mount tree's line, the
// built-in archive's /dev (the root device's node is made without an error), a RAM disk given
// with --initrd unpacked and freed (kept with "retain_initrd"), its /init chosen as the first
// program, a non-executable "rdinit=" refused, a corrupt RAM disk reported while the boot goes
// on, and "initramfs_async=0" unpacking before the device initcalls.  The console test image's
// "rootfs_list" routine lists the root after unpacking a staging tree of every entry kind, as
// the archive's list describes it; "rootfs_initrd" reads the kept region back from sysfs.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

std::string scratch_dir()
{
    char t[] = "/tmp/wiisim-initramfs-XXXXXX";
    return mkdtemp(t);
}

// An archive scripts/mkinitramfs makes from the list in dir (file sources relative to dir).
std::string make_archive(const std::string &dir, const std::string &name, const std::string &list,
                         const std::string &opts = "")
{
    std::ofstream(dir + "/" + name + ".list") << list;
    std::string out = dir + "/" + name;
    std::string cmd = std::string(VOREL_SOURCE_ROOT) + "/scripts/mkinitramfs " + opts + " -C " + dir + " -o " + out +
                      " " + dir + "/" + name + ".list";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return out;
}

struct ramdisks {
    std::string dir, good, corrupt;
    ramdisks()
    {
        dir = scratch_dir();
        std::ofstream(dir + "/prog") << "#!/bin/sh\necho init\n";
        good = make_archive(dir, "good.cpio.lz4",
                            "file init 0755 0 0 1700000000 prog\n"
                            "file plain 0644 0 0 1700000000 prog\n",
                            "-c lz4");
        std::string bytes = slurp(good);
        bytes.resize(bytes.size() / 2);
        corrupt = dir + "/corrupt";
        std::ofstream(corrupt, std::ios::binary) << bytes;
    }
    ~ramdisks() { (void)!system(("rm -rf " + dir).c_str()); }
};

result product(const std::vector<std::string> &args) { return run_image(VOREL_ELF, args); }

} // namespace

TEST(initramfs_product, a_ram_disk_is_unpacked_freed_and_its_init_chosen)
{
    ramdisks rd;
    result r = product({"--initrd", rd.good, "--cmdline", "panic=-1 rdinit=/init"});
    EXPECT_TRUE(lines_in_order(r.out, {"VFS: Finished mounting rootfs on nullfs\r\n",
                                       "Trying to unpack rootfs image as initramfs...\r\n", "Freeing initrd memory: ",
                                       "Run /init as init process\r\n"}));
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Freeing initrd memory: [1-9][0-9]*K\r\n"))) << r.out;
    EXPECT_FALSE(has(r.out, "wait_for_initramfs() called before rootfs_initcalls")) << r.out;
    EXPECT_FALSE(has(r.out, "Failed to create /dev/root")) << r.out;
    EXPECT_FALSE(has(r.out, "Initramfs unpacking failed")) << r.out;
    EXPECT_FALSE(has(r.out, "check access for rdinit")) << r.out;
}

TEST(initramfs_product, the_options_keep_refuse_and_order_the_unpacking)
{
    ramdisks rd;
    struct option_case {
        const char *what;
        std::string ramdisk, cmdline;
        std::vector<std::string> lines; // in this order
        std::vector<std::string> absent;
    } cases[] = {
        {"retain_initrd keeps the region", rd.good, "retain_initrd rdinit=/init",
         {"Trying to unpack rootfs image as initramfs...\r\n", "Run /init as init process\r\n"},
         {"Freeing initrd memory"}},
        // Given a value the option is not taken: the region is freed, and the text goes to the
        // first program's environment.
        {"retain_initrd=1 is not accepted", rd.good, "retain_initrd=1 rdinit=/init debug",
         {"Freeing initrd memory: ", "Run /init as init process\r\n", "  with environment:\r\n",
          "    retain_initrd=1\r\n"},
         {}},
        {"rdinit= naming a file without execute permission", rd.good, "rdinit=/plain",
         {"Freeing initrd memory: ", "check access for rdinit=/plain failed: -13, ignoring\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs"},
         {"Run /plain"}},
        // The built-in archive's /init is left as it was, and runs.
        {"a corrupt RAM disk is reported and the boot goes on", rd.corrupt, "rdinit=/init",
         {"Trying to unpack rootfs image as initramfs...\r\n",
          "Initramfs unpacking failed: junk at the end of compressed archive\r\n", "Freeing initrd memory: ",
          "Run /init as init process\r\n", "init: pid 1, console 5:1 on 0 1 2\r\n", "reboot: Power down\r\n"},
         {}},
        {"initramfs_async=0 finishes before the device initcalls", rd.good,
         "initramfs_async=0 initcall_debug rdinit=/init",
         {"entering initcall level: fs\r\n", "calling  populate_rootfs", "Freeing initrd memory: ",
          "entering initcall level: device\r\n", "Run /init as init process\r\n"},
         {}},
    };
    for (auto &c : cases) {
        // initcall_debug's lines go out through the usbgecko console: that boot needs more than
        // the default instruction limit.
        result r = product({"--initrd", c.ramdisk, "--cmdline", c.cmdline + " panic=-1", "--max-instructions",
                            "400000000"});
        EXPECT_TRUE(lines_in_order(r.out, c.lines)) << c.what;
        for (const std::string &a : c.absent)
            EXPECT_FALSE(has(r.out, a)) << c.what << ": " << a << "\n" << r.out;
    }
}

namespace {

// One "rootfs: " line of the listing: path -> the rest.
std::map<std::string, std::string> listing(const std::string &out)
{
    std::map<std::string, std::string> m;
    std::regex line("rootfs: (/\\S*) (.*)\r\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        m[(*it)[1]] = (*it)[2];
    return m;
}

// A directory's line without its size (the file system's own figure).
std::string without_size(const std::string &rest)
{
    std::smatch m;
    std::string s = rest;
    if (std::regex_match(s, m, std::regex("(d \\S+ \\S+ \\S+) \\S+ (.*)")))
        return m[1].str() + " " + m[2].str();
    return rest;
}

} // namespace

TEST(initramfs_image, rootfs_list_shows_the_built_in_archive_and_a_staging_tree)
{
    std::string dir = scratch_dir();
    std::ofstream(dir + "/four") << "four";
    std::ofstream(dir + "/big") << std::string(5000, 'b');
    std::string target(300, 't');
    std::string list = "dir etc 0755 1000 100 1700000001\n"
                       "file etc/four 0640 1000 100 1700000002 four\n"
                       "hardlink etc/four-again etc/four\n"
                       "file etc/big 04755 0 0 1700000003 big\n"
                       "dir etc/sub 01777 0 0 1700000004\n"
                       "symlink etc/sub/l 0777 1000 100 1700000005 /" + target + "\n"
                       "node etc/tty 0620 0 5 1700000006 c 4 64\n"
                       "node etc/disk 0660 0 6 1700000007 b 8 1\n"
                       "fifo etc/pipe 0600 0 0 1700000008\n";
    std::string archive = make_archive(dir, "tree.cpio.zst", list, "-H crc -c zstd");
    result r = run_image(VOREL_TEST_ELF, {"--initrd", archive, "--cmdline", "image_test=rootfs_list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    std::map<std::string, std::string> got = listing(r.out);
    for (auto &[p, rest] : got)
        if (rest[0] == 'd')
            rest = without_size(rest);
    std::map<std::string, std::string> expect = {
        {"/dev", "d 755 0 0 0"},
        {"/dev/console", "c 600 0 0 0 0 5:1"},
        {"/root", "d 700 0 0 0"},
        {"/bin", "d 755 0 0 0"},
        {"/init", "- 755 0 0 " + std::to_string(slurp(std::string(VOREL_WII_BUILD) + "/user/init.elf").size()) + " 0"},
        {"/bin/child", "- 755 0 0 " + std::to_string(slurp(std::string(VOREL_WII_BUILD) + "/user/child.elf").size()) + " 0"},
        {"/etc", "d 755 1000 100 1700000001"},
        {"/etc/four", "- 640 1000 100 4 1700000002"},
        {"/etc/four-again", "- 640 1000 100 4 1700000002"},
        {"/etc/big", "- 4755 0 0 5000 1700000003"},
        {"/etc/sub", "d 1777 0 0 1700000004"},
        {"/etc/sub/l", "l 777 1000 100 301 1700000005 -> /" + target},
        {"/etc/tty", "c 620 0 5 0 1700000006 4:64"},
        {"/etc/disk", "b 660 0 6 0 1700000007 8:1"},
        {"/etc/pipe", "p 600 0 0 0 1700000008"},
    };
    EXPECT_EQ(got, expect) << r.out;
    // Path order: each directory before what it holds, names sorted.
    std::vector<std::string> order;
    std::regex line("rootfs: (/\\S*) ");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
        order.push_back((*it)[1]);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << r.out;
    (void)!system(("rm -rf " + dir).c_str());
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

// With "retain_initrd" the region stays readable as /sys/firmware/initrd, 0440, byte for byte;
// without it there is no such file.
TEST(initramfs_image, retain_initrd_keeps_the_region_in_sysfs)
{
    ramdisks rd;
    std::string bytes = slurp(rd.good);
    char want[64];
    snprintf(want, sizeof want, "rootfs: initrd 440 %zu %zu %08x\r\n", bytes.size(), bytes.size(), fnv1a(bytes));
    result kept = run_image(VOREL_TEST_ELF, {"--initrd", rd.good, "--cmdline", "retain_initrd image_test=rootfs_initrd"});
    EXPECT_TRUE(has(kept.out, want)) << want << kept.out;
    EXPECT_FALSE(has(kept.out, "Freeing initrd memory")) << kept.out;
    EXPECT_TRUE(has(kept.out, "image-test: 1 passed, 0 failed\r\n")) << kept.out;
    result freed = run_image(VOREL_TEST_ELF, {"--initrd", rd.good, "--cmdline", "image_test=rootfs_initrd"});
    EXPECT_TRUE(has(freed.out, "rootfs: initrd absent\r\n")) << freed.out;
    EXPECT_TRUE(has(freed.out, "Freeing initrd memory: ")) << freed.out;
}
