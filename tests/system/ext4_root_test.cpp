// The root file system on the SD card: an image made by scripts/mkrootimg with /sbin/init
// (user/tests/rootinit.cpp), /etc and an empty /var, booted with "rdinit=/none
// root=/dev/mmcblk0p1 rootwait".  The kernel mounts partition 1 as ext4 and runs /sbin/init,
// which writes /var/boot.log and 100 files under /var/spool (some renamed, some deleted) and
// powers off with the root still mounted; afterwards e2fsck finds the partition clean once its
// journal is replayed and debugfs shows exactly what init wrote.  A second boot of the same card
// sees the first boot's files.  A missing root partition ends the boot after the waits with
// "VFS: Unable to mount root fs", and a root without any init with "No working init found.",
// the card's tree unchanged.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

constexpr unsigned PART_MIB = 32;
constexpr uint64_t PART_START = 2048; // sectors: mkrootimg's partition starts at 1 MiB

// The bytes of spool file i for a seed, as rootinit makes them.
std::string file_bytes(unsigned seed, unsigned i)
{
    unsigned long n = 1 + (i * 397u + seed) % 3000;
    unsigned x = (seed * 40503u) ^ (i * 2654435761u);
    std::string out(n, '\0');
    for (unsigned long k = 0; k < n; k++) {
        x = x * 1103515245u + 12345;
        out[k] = char((x >> 16) | 1);
    }
    return out;
}

// What /var/spool holds after the boots with these seeds: name -> contents.
std::map<std::string, std::string> spool_model(const std::vector<unsigned> &seeds)
{
    std::map<std::string, std::string> m;
    for (unsigned seed : seeds)
        for (unsigned i = 0; i < 100; i++) {
            if (i % 10 == 7)
                continue;
            std::string name = (i % 10 == 3 ? "r" : "f") + std::to_string(seed) + "-" + std::to_string(i);
            m[name] = file_bytes(seed, i);
        }
    return m;
}

// The card's root image from an entry list: "" when mkrootimg failed.
std::string make_card(const std::string &dir, bool with_init)
{
    std::string list = dir + "/root.list";
    std::string text = "dir sbin 0755 0 0 1700000000\n";
    if (with_init)
        text += "file sbin/init 0755 0 0 1700000000 " + std::string(VOREL_WII_BUILD) + "/user/tests/rootinit.elf\n";
    text += "dir etc 0755 0 0 1700000000\n"
            "file etc/hostname 0644 0 0 1700000000 hostname\n"
            "dir var 0755 0 0 1700000000\n"
            "dir dev 0755 0 0 1700000000\n"
            "dir proc 0555 0 0 1700000000\n"
            "dir sys 0555 0 0 1700000000\n";
    if (!ei::write_file(list, 0, text.data(), text.size()) || !ei::write_file(dir + "/hostname", 0, "wii\n", 4))
        return "";
    std::string disk = dir + "/sd.img";
    std::string cmd = std::string(VOREL_SOURCE_ROOT) + "/scripts/mkrootimg -C " + dir + " -s " +
                      std::to_string(PART_MIB) + " -O '-t ext4 -b 4096' -o " + disk + " " + list + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0 ? disk : "";
}

// The card's partition 1 as a volume file, its journal replayed by e2fsck when it needs it.
std::string replayed_partition(const std::string &disk, const std::string &out)
{
    if (!ei::extract_partition(disk, PART_START, uint64_t(PART_MIB) << 20, out))
        return "";
    int st = 0;
    ei::command_output("e2fsck -E journal_only -y " + out, &st);
    // 0: nothing to do, 1: the journal was replayed.
    return WIFEXITED(st) && WEXITSTATUS(st) <= 1 ? out : "";
}

// e2fsck -fn finds the volume clean (exit status 0) with nothing to fix but the superblock's
// free block and inode totals, which a journalled volume does not keep current while mounted
// (the group descriptors hold the counts; e2fsck does not count these as errors).
void expect_clean(const std::string &volume)
{
    int st = 0;
    std::string out = ei::command_output("e2fsck -fn " + volume + " 2>&1", &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    size_t fixes = 0;
    for (size_t p = 0; (p = out.find("Fix?", p)) != std::string::npos; p++)
        fixes++;
    size_t totals = 0;
    for (const char *t : {"Free blocks count wrong (", "Free inodes count wrong ("})
        totals += has(out, t) ? 1 : 0;
    EXPECT_EQ(fixes, totals) << out;
    EXPECT_FALSE(has(out, "Entry '") || has(out, "Inode ") || has(out, "Block bitmap differences")) << out;
}

// debugfs's listing of /var/spool: name -> size; and the files' contents through rdump.
void expect_spool(const std::string &volume, const std::string &dir, const std::map<std::string, std::string> &model)
{
    std::string ls = ei::command_output("debugfs -R 'ls -p /var/spool' " + volume);
    std::map<std::string, uint64_t> sizes;
    // "/ino/mode/uid/gid/name/size/" per entry.
    for (size_t p = 0; (p = ls.find('/', p)) != std::string::npos;) {
        size_t e = ls.find('\n', p);
        std::string line = ls.substr(p, e - p);
        std::vector<std::string> f;
        for (size_t a = 1, b; (b = line.find('/', a)) != std::string::npos; a = b + 1)
            f.push_back(line.substr(a, b - a));
        if (f.size() >= 6 && f[4] != "." && f[4] != "..")
            sizes[f[4]] = strtoull(f[5].c_str(), nullptr, 10);
        if (e == std::string::npos)
            break;
        p = e;
    }
    std::map<std::string, uint64_t> want;
    for (const auto &[name, bytes] : model)
        want[name] = bytes.size();
    EXPECT_EQ(sizes, want);
    std::string out = dir + "/rdump";
    ASSERT_EQ(system(("rm -rf " + out + " && mkdir -p " + out).c_str()), 0);
    ei::command_output("debugfs -R 'rdump /var/spool " + out + "' " + volume);
    for (const auto &[name, bytes] : model)
        EXPECT_TRUE(slurp(out + "/spool/" + name) == bytes) << name;
}

result root_boot(const std::string &disk, const std::string &cmdline)
{
    return boot({"--sd", disk, "--cmdline", cmdline + " panic=-1", "--max-instructions", "2000000000"});
}

// The lines the kernel and init print on a boot from the card.
void expect_root_boot(const result &r, const std::string &uuid, unsigned seed)
{
    EXPECT_TRUE(lines_in_order(r.out, {"EXT4-fs (mmcblk0p1): mounted filesystem " + uuid +
                                           " ro with ordered data mode. Quota mode: disabled.\r\n",
                                       "VFS: Mounted root (ext4 filesystem) readonly on device 179:1.\r\n",
                                       "Run /sbin/init as init process\r\n",
                                       "rootinit: pid 1 argv0 /sbin/init args 1 seed " + std::to_string(seed) + "\r\n",
                                       "rootinit: remount rw 0\r\n", "rootinit: mount proc 0\r\n",
                                       "rootinit: mount sysfs 0\r\n", "rootinit: mounts 0\r\n",
                                       "rootinit: lifetime 0\r\n", "rootinit: mkdir spool 0\r\n",
                                       "rootinit: created 100 fsynced 25\r\n", "rootinit: renamed 10 removed 10\r\n",
                                       "rootinit: fsync spool 0\r\n", "rootinit: sync 0\r\n",
                                       "rootinit: powering off"}))
        << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: power-off after")) << r.err;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "EXT4-fs error")) << r.out;
}

// The log as init echoed it, one "\n"-ended line each.
std::string echoed(const result &r, const std::string &key)
{
    std::string s;
    for (const std::string &l : tagged_lines(r.out, key))
        s += l + "\n";
    return s;
}

TEST(ext4_root, the_card_root_runs_init_and_keeps_its_writes)
{
    std::string dir = ei::temp_dir();
    std::string disk = make_card(dir, true);
    ASSERT_NE(disk, "");
    ASSERT_TRUE(ei::extract_partition(disk, PART_START, uint64_t(PART_MIB) << 20, dir + "/before.img"));
    ei::volume_facts f = ei::dumpe2fs(dir + "/before.img");
    ASSERT_TRUE(f.ok);
    expect_clean(dir + "/before.img");

    unsigned seed1 = 1000 + unsigned(getpid()) % 5000, seed2 = seed1 + 7;
    result r = root_boot(disk, "rdinit=/none root=/dev/mmcblk0p1 rootwait rootseed=" + std::to_string(seed1));
    expect_root_boot(r, f.uuid, seed1);
    EXPECT_TRUE(has(r.out, "rootinit: before none -2\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "rootinit: no old log\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "rootinit: after 90 files\r\n")) << r.out;

    std::string log = echoed(r, "rootinit: log|");
    EXPECT_EQ(log.rfind("pid 1\n", 0), 0u) << log;
    EXPECT_TRUE(has(log, "\n/dev/root / ext4 rw,relatime 0 0\n")) << log;
    // The kernel mounted devtmpfs on the new root's /dev.
    EXPECT_TRUE(has(log, "\ndevtmpfs /dev devtmpfs rw")) << log;
    EXPECT_TRUE(has(log, "\nproc /proc proc rw")) << log;
    EXPECT_TRUE(has(log, "\nsysfs /sys sysfs rw")) << log;
    size_t lw = log.find("\nlifetime_write_kbytes ");
    ASSERT_NE(lw, std::string::npos) << log;
    EXPECT_GT(strtoull(log.c_str() + lw + 23, nullptr, 10), 0u) << log;

    std::string vol = replayed_partition(disk, dir + "/after1.img");
    ASSERT_NE(vol, "");
    expect_clean(vol);
    EXPECT_EQ(ei::command_output("debugfs -R 'cat /var/boot.log' " + vol), log);
    expect_spool(vol, dir, spool_model({seed1}));

    // The second boot sees the first one's files and log.
    r = root_boot(disk, "rdinit=/none root=/dev/mmcblk0p1 rootwait rootseed=" + std::to_string(seed2));
    expect_root_boot(r, f.uuid, seed2);
    EXPECT_TRUE(has(r.out, "rootinit: before 90 files\r\n")) << r.out;
    EXPECT_EQ(echoed(r, "rootinit: old|"), log);
    EXPECT_TRUE(has(r.out, "rootinit: after 180 files\r\n")) << r.out;
    std::string log2 = echoed(r, "rootinit: log|");
    vol = replayed_partition(disk, dir + "/after2.img");
    ASSERT_NE(vol, "");
    expect_clean(vol);
    EXPECT_EQ(ei::command_output("debugfs -R 'cat /var/boot.log' " + vol), log2);
    expect_spool(vol, dir, spool_model({seed1, seed2}));
    EXPECT_EQ(ei::command_output("debugfs -R 'cat /etc/hostname' " + vol), "wii\n");
}

// The tree of the volume as debugfs lists it without times (mode, owner, name, size).
std::string tree(const std::string &volume)
{
    std::string s;
    for (const char *d : {"/", "/etc", "/var", "/sbin"})
        s += ei::command_output(std::string("debugfs -R 'ls -p ") + d + "' " + volume);
    return s;
}

TEST(ext4_root, a_missing_root_partition_or_init_ends_the_boot)
{
    std::string dir = ei::temp_dir();
    std::string disk = make_card(dir, false);
    ASSERT_NE(disk, "");
    std::vector<uint8_t> bytes = ei::read_file(disk);

    // No partition 9: the boot waits the delay and the root wait, then gives up.
    result r = root_boot(disk, "rdinit=/none root=/dev/mmcblk0p9 rootwait=2 rootdelay=1");
    EXPECT_TRUE(lines_in_order(r.out, {"Waiting 1 sec before mounting root device...\r\n",
                                       "Waiting for root device /dev/mmcblk0p9...\r\n",
                                       "Kernel panic - not syncing: VFS: Unable to mount root fs on "}))
        << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: restarted after")) << r.err;
    EXPECT_TRUE(ei::read_file(disk) == bytes) << "the card changed";

    // The root mounts, but it holds none of the init programs.
    ASSERT_TRUE(ei::extract_partition(disk, PART_START, uint64_t(PART_MIB) << 20, dir + "/before.img"));
    std::string before = tree(dir + "/before.img");
    r = root_boot(disk, "rdinit=/none root=/dev/mmcblk0p1 rootwait");
    EXPECT_TRUE(lines_in_order(r.out, {"VFS: Mounted root (ext4 filesystem) readonly on device 179:1.\r\n",
                                       "Run /sbin/init as init process\r\n", "Run /etc/init as init process\r\n",
                                       "Run /bin/init as init process\r\n", "Run /bin/sh as init process\r\n",
                                       "Kernel panic - not syncing: No working init found."}))
        << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: restarted after")) << r.err;
    std::string vol = replayed_partition(disk, dir + "/after.img");
    ASSERT_NE(vol, "");
    expect_clean(vol);
    EXPECT_EQ(tree(vol), before);
    // Outside the partition the card is as it was.
    std::vector<uint8_t> now = ei::read_file(disk);
    ASSERT_EQ(now.size(), bytes.size());
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + PART_START * 512, bytes.begin()));
}

} // namespace
