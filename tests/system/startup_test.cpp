// The start-up of the kernel image as wiisim runs it: the set-up lines in their order with the
// figures of the machine table and of the image's own sections, the log buffer's resize, the
// inode hash table's size, bad command lines that never stop the boot, and the console test
// image's memory routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "sim/machine/machine_table.h"
#include "tests/system/memory_map.h"
#include "tests/system/elf_image.h"
#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace sim;
using namespace systest;

namespace {

std::string hex(uint64_t v, int width)
{
    char b[32];
    snprintf(b, sizeof b, "0x%0*llx", width, (unsigned long long)v);
    return b;
}

// The memory report's sizes of the image, in KiB: from the first to the last section of each
// group; the boot-only area is page aligned at both ends.
struct image_sizes {
    uint32_t text, rwdata, rodata, init, bss;
};

image_sizes image_sizes_of(const std::string &path)
{
    std::vector<elf_section> secs = read_elf_image(path).sections;
    auto span = [&](std::initializer_list<const char *> names, uint32_t align_end) {
        uint32_t lo = ~0u, hi = 0;
        for (const char *n : names)
            for (auto &s : secs)
                if (s.name == n && s.size) {
                    lo = std::min(lo, s.addr);
                    hi = std::max(hi, s.addr + s.size);
                }
        if (hi && align_end)
            hi = (hi + align_end - 1) & ~(align_end - 1);
        return hi ? (hi - lo) >> 10 : 0u;
    };
    return {span({".head.text", ".text"}, 0), span({".data"}, 0), span({".rodata", "__ex_table", "__bug_table", "data_once", ".notes"}, 0),
            span({".init.text", ".init.data", ".init.bss"}, 4096), span({".bss"}, 0)};
}

// Where each of the lines first appears, in order; -1 for a missing one.
std::vector<long> positions(const std::string &out, const std::vector<std::string> &lines)
{
    std::vector<long> at;
    for (auto &l : lines) {
        size_t p = out.find(l);
        at.push_back(p == std::string::npos ? -1 : long(p));
    }
    return at;
}

// Every line is in the output, each after the one before it.
void expect_in_order(const std::string &out, const std::vector<std::string> &lines, const std::string &what = "")
{
    std::vector<long> at = positions(out, lines);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_GE(at[i], 0) << what << " missing: " << lines[i] << "\n" << out;
        if (i)
            EXPECT_GT(at[i], at[i - 1]) << what << " out of order: " << lines[i];
    }
}

// The product image with the command line and "panic=-1": the built-in /init runs and powers
// the console off (the run ends "power-off"); a panic restarts at once, and the machine's
// restart resets the console (the run ends "restarted").
constexpr int POWER_OFF = 3, RESTARTED = 4;
result boot_product(const std::string &cmdline)
{
    return boot({"--cmdline", cmdline.empty() ? "panic=-1" : cmdline + " panic=-1", "--max-instructions", "1500000000"});
}

// The same boot with no first program in the initial root ("rdinit=" names a missing one), so
// process 1 mounts the root.
result boot_to_root_mount(const std::string &cmdline)
{
    return boot_product(cmdline.empty() ? "rdinit=/none" : "rdinit=/none " + cmdline);
}

} // namespace

TEST(kernel_startup, prints_the_set_up_lines_in_order_with_the_machines_figures)
{
    result r = boot_product("");
    ASSERT_EQ(r.status, POWER_OFF) << r.err;
    const mem_bank &first = mem_banks[0], &last = mem_banks[std::size(mem_banks) - 1];
    uint64_t top = uint64_t(last.base) + last.size, total = 0;
    for (auto &b : mem_banks)
        total += b.size;

    std::vector<std::string> lines = {
        "Vorel version ",
        "Top of RAM: " + hex(top, 0) + ", Total RAM: " + hex(total, 0) + "\r\n",
        "Memory hole size: " + std::to_string((top - total) >> 20) + "MB\r\n",
        "Zone ranges:\r\n",
        "  Normal   [mem " + hex(first.base, 16) + "-" + hex(top - 1, 16) + "]\r\n",
        "Early memory node ranges\r\n",
    };
    // One range per bank, except that a no-map region (MINI's area), kept out of the linear
    // map, is a range of its own cut from the bank that holds it.
    for (const span &r : memory_ranges())
        lines.push_back("  node   0: [mem " + hex(r.start, 16) + "-" + hex(r.end - 1, 16) + "]\r\n");
    for (const char *l : {"Initmem setup node 0 [mem ", "pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\r\n",
                          "Kernel command line: ", "Built 1 zonelists, mobility grouping on.  Total pages: ",
                          "mem auto-init: stack:off, heap alloc:off, heap free:off\r\n",
                          "SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\r\n",
                          "time_init: decrementer frequency = ", "pid_max: default: 32768 minimum: 301\r\n",
                          "Memory: ", "Run /init as init process\r\n", "init: powering off\r\n",
                          "reboot: Power down\r\n"})
        lines.push_back(l);
    expect_in_order(r.out, lines);
    EXPECT_TRUE(has(r.out, "Total pages: " + std::to_string(total >> 12) + "\r\n")) << r.out;

    // The memory report: present memory from the banks, the image's sizes from its sections.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("Memory: (\\d+)K/(\\d+)K available \\((\\d+)K kernel code, (\\d+)K rwdata, "
                                             "(\\d+)K rodata, (\\d+)K init, (\\d+)K bss, (\\d+)K reserved, 0K "
                                             "cma-reserved\\)\r\n")))
        << r.out;
    auto k = [&](int i) { return std::stoul(m[i].str()); };
    image_sizes img = image_sizes_of(VOREL_ELF);
    EXPECT_EQ(k(2), total >> 10);
    EXPECT_EQ(k(3), img.text);
    EXPECT_EQ(k(4), img.rwdata);
    EXPECT_EQ(k(5), img.rodata);
    EXPECT_EQ(k(6), img.init);
    EXPECT_EQ(k(7), img.bss);
    // Reserved: at least the image and the hash table; what the allocators hold after the
    // hand-over is the little that is neither free nor reserved.
    uint32_t image_k = img.text + img.rodata + img.init + img.rwdata + img.bss;
    EXPECT_GE(k(8), image_k + 1024);
    EXPECT_LE(k(1) + k(8), total >> 10);
    EXPECT_GT(k(1) + k(8), (total >> 10) - 1024);
}

TEST(kernel_startup, a_larger_log_buffer_takes_over)
{
    result r = boot_product("log_buf_len=256K");
    ASSERT_EQ(r.status, POWER_OFF) << r.err;
    // 262144 bytes of text and one 12-byte descriptor and 88-byte record per 32 bytes.
    EXPECT_TRUE(has(r.out, "printk: log buffer data + meta data: 262144 + 819200 = 1081344 bytes\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "printk: early log buf free: ")) << r.out;
    EXPECT_TRUE(has(r.out, "reboot: Power down")) << r.out;
    // The static buffer's own size is not larger: no resize.
    result same = boot({"--cmdline", "log_buf_len=64K"});
    EXPECT_TRUE(has(same.out, "printk: log buffer data + meta data: 65536 + 204800 = 270336 bytes\r\n")) << same.out;
    EXPECT_FALSE(has(same.out, "early log buf free")) << same.out;
}

TEST(kernel_startup, long_and_malformed_command_lines_never_stop_the_boot)
{
    std::string longest(2047, 'x');
    for (size_t i = 100; i < longest.size(); i += 101)
        longest[i] = ' ';
    // The longest line the loader passes: 2047 characters and its terminator.
    longest.resize(2047 - 9); // and " panic=-1"
    result l = boot_product(longest);
    EXPECT_EQ(l.status, POWER_OFF) << l.err;
    EXPECT_TRUE(has(l.out, "Kernel command line: " + longest.substr(0, 40))) << l.out.substr(0, 2000);
    EXPECT_TRUE(has(l.out, "reboot: Power down"));
    result r = boot_product("kernelcore=zz movablecore=150% init_on_free=maybe");
    EXPECT_EQ(r.status, POWER_OFF) << r.err;
    EXPECT_TRUE(has(r.out, "Malformed early option 'kernelcore'\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Malformed early option 'init_on_free'\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Percentage value out of range (0-100): 150\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "heap free:off")) << r.out;
    EXPECT_TRUE(has(r.out, "SLUB: HWalign=32")) << r.out;
    EXPECT_TRUE(has(r.out, "reboot: Power down"));
}

namespace {

// The large-hash rule for 4-byte buckets at a scale above the page shift: a bucket per 2^scale
// bytes of the low-memory pages (their count rounded up to 256), a power of two, at least a page
// of buckets.
unsigned long large_hash_entries(unsigned long pages, int scale)
{
    unsigned long n = ((pages + 255) & ~255ul) >> (scale - 12), p = 1;
    while (p < n)
        p <<= 1;
    return std::max(p, 1024ul);
}

struct hash_line {
    unsigned long entries = 0, order = 0, bytes = 0;
    std::string kind;
};

hash_line table_hash_line(const std::string &out, const std::string &table)
{
    std::smatch m;
    hash_line h;
    if (std::regex_search(out, m, std::regex(table + " hash table entries: (\\d+) \\(order: (\\d+), (\\d+) bytes, (\\w+)\\)\r\n"))) {
        h.entries = std::stoul(m[1].str());
        h.order = std::stoul(m[2].str());
        h.bytes = std::stoul(m[3].str());
        h.kind = m[4].str();
    }
    return h;
}

hash_line inode_hash_line(const std::string &out) { return table_hash_line(out, "Inode-cache"); }

unsigned long page_order(unsigned long bytes)
{
    unsigned long order = 0;
    while ((4096ul << order) < bytes)
        order++;
    return order;
}

} // namespace

namespace {

// A table sized at early boot from the free low-memory pages, which lie between what the memory
// report finally calls available and the total page count, by the rule at its scale.
hash_line expect_sized_from_memory(const result &r, const std::string &table, int scale)
{
    std::smatch m;
    hash_line h = table_hash_line(r.out, table);
    if (!std::regex_search(r.out, m, std::regex("Total pages: (\\d+)\r\n"))) {
        ADD_FAILURE() << r.out;
        return h;
    }
    unsigned long total = std::stoul(m[1].str());
    if (!std::regex_search(r.out, m, std::regex("Memory: (\\d+)K/"))) {
        ADD_FAILURE() << r.out;
        return h;
    }
    unsigned long available = std::stoul(m[1].str()) / 4;
    EXPECT_GE(h.entries, large_hash_entries(available, scale)) << table << r.out;
    EXPECT_LE(h.entries, large_hash_entries(total, scale)) << table << r.out;
    EXPECT_EQ(large_hash_entries(available, scale), large_hash_entries(total, scale)) << "the rounding leaves one size";
    EXPECT_EQ(h.bytes, h.entries * 4);
    EXPECT_EQ(h.order, page_order(h.bytes));
    EXPECT_EQ(h.kind, "linear");
    return h;
}

} // namespace

// The inode hash table at scale 14; ihash_entries= sets the size, and a value that does not
// parse is not taken.
TEST(kernel_startup, the_inode_hash_table_is_sized_from_memory_or_by_ihash_entries)
{
    result r = boot_product("");
    ASSERT_EQ(r.status, POWER_OFF) << r.err;
    expect_in_order(r.out, {"Kernel command line: ", "Inode-cache hash table entries: ", "Built 1 zonelists"});
    hash_line h = expect_sized_from_memory(r, "Inode-cache", 14);

    hash_line given = inode_hash_line(boot_product("ihash_entries=0x100").out);
    EXPECT_EQ(given.entries, 256u);
    EXPECT_EQ(given.bytes, 1024u);
    EXPECT_EQ(given.order, 0u);
    hash_line bad = inode_hash_line(boot_product("ihash_entries=many").out);
    EXPECT_EQ(bad.entries, h.entries) << "not taken: the computed size";
}

// The dentry hash table at scale 13, before the inode table; dhash_entries= sets the size (a
// power of two at least).
TEST(kernel_startup, the_dentry_hash_table_is_sized_from_memory_or_by_dhash_entries)
{
    result r = boot_product("");
    ASSERT_EQ(r.status, POWER_OFF) << r.err;
    expect_in_order(r.out, {"Kernel command line: ", "Dentry cache hash table entries: ", "Inode-cache hash table entries: "});
    expect_sized_from_memory(r, "Dentry cache", 13);

    hash_line given = table_hash_line(boot_product("dhash_entries=1000").out, "Dentry cache");
    EXPECT_EQ(given.entries, 1024u);
    EXPECT_EQ(given.bytes, 4096u);
    EXPECT_EQ(given.order, 0u);
    hash_line hex = table_hash_line(boot_product("dhash_entries=0x4000").out, "Dentry cache");
    EXPECT_EQ(hex.entries, 16384u);
}

// The POSIX timers' hash: exactly 512 buckets, made at the device initcalls with the timer
// cache, whatever the memory.
TEST(kernel_startup, the_posix_timer_hash_has_512_buckets)
{
    result r = boot_product("");
    ASSERT_EQ(r.status, POWER_OFF) << r.err;
    hash_line h = table_hash_line(r.out, "posixtimers");
    EXPECT_EQ(h.entries, 512u) << r.out;
    EXPECT_EQ(h.bytes, 2048u);
    EXPECT_EQ(h.order, 0u);
    EXPECT_EQ(h.kind, "linear");
    expect_in_order(r.out, {"Mount-cache hash table entries: ", "posixtimers hash table entries: "});
}

// The mount hash and the mount-point hash at scale 19, after the inode table; mhash_entries= and
// mphash_entries= set their sizes.
TEST(kernel_startup, the_mount_hash_tables_are_sized_from_memory_or_by_their_options)
{
    result r = boot_product("");
    ASSERT_EQ(r.status, POWER_OFF) << r.err;
    expect_in_order(r.out, {"Inode-cache hash table entries: ", "Mount-cache hash table entries: ",
                            "Mountpoint-cache hash table entries: "});
    expect_sized_from_memory(r, "Mount-cache", 19);
    expect_sized_from_memory(r, "Mountpoint-cache", 19);
    EXPECT_FALSE(has(r.out, "kobj create error")) << r.out;

    result given = boot_product("mhash_entries=2048 mphash_entries=4096");
    hash_line m = table_hash_line(given.out, "Mount-cache"), mp = table_hash_line(given.out, "Mountpoint-cache");
    EXPECT_EQ(m.entries, 2048u) << given.out;
    EXPECT_EQ(m.bytes, 8192u);
    EXPECT_EQ(mp.entries, 4096u) << given.out;
    EXPECT_EQ(mp.order, 2u);
}

TEST(test_image, the_memory_routine_allocates_and_frees_pages_and_objects)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=alloc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: alloc: start\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: alloc: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    result none = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=nosuch"});
    EXPECT_TRUE(has(none.out, "image-test: nosuch: no such routine\r\n")) << none.out;
    EXPECT_TRUE(has(none.out, "image-test: 0 passed, 1 failed\r\n")) << none.out;
}

// Queued interrupt work leaves the decrementer alone: with interrupts enabled the image goes on.
TEST(test_image, queued_interrupt_work_leaves_no_decrementer_pending)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=irq_work"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: irq_work: ok\r\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}

// The product's whole start-up: every initcall level in its order, each initcall traced, then
// process 1, with "rdinit=" naming no program of the initial root, finds no root file system
// and panics.
TEST(kernel_startup, process_1_runs_the_initcall_levels_then_the_root_mount_fails)
{
    result r = boot_to_root_mount("initcall_debug debug");
    ASSERT_EQ(r.status, RESTARTED) << r.err;
    std::vector<std::string> lines = {"Kernel command line: rdinit=/none initcall_debug debug panic=-1\r\n", "pid_max: default: ",
                                      "entering initcall level: early\r\n", "calling  ", "Memory: "};
    lines.insert(lines.begin() + 2, "VFS: Finished mounting rootfs on nullfs\r\n");
    for (const char *level : {"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late"})
        lines.push_back(std::string("entering initcall level: ") + level + "\r\n");
    // The disk types are in the kernel: each is refused for want of a device.
    for (const char *l : {"VFS: Cannot open root device \"\" or unknown-block(0,0): error -6\r\n",
                          "List of all bdev filesystems:\r\n", " ext3 ext2 ext4 vfat\r\n",
                          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n",
                          "CPU: 0 UID: 0 PID: 1 Comm: swapper/0 "})
        lines.push_back(l);
    expect_in_order(r.out, lines);
    // The unpacking was scheduled before process 1 waited for it, and the built-in archive's
    // /dev holds the root device's node.
    EXPECT_FALSE(has(r.out, "wait_for_initramfs() called before rootfs_initcalls")) << r.out;
    EXPECT_FALSE(has(r.out, "Failed to create /dev/root")) << r.out;
    // Each traced initcall is called from process 1 and returns.
    std::regex calling("calling  \\S+ @ 1\r\n"), returned("initcall \\S+ returned -?\\d+ after \\d+ usecs\r\n");
    auto count = [&](const std::regex &re) {
        return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), re), std::sregex_iterator());
    };
    EXPECT_GT(count(calling), 0) << r.out;
    EXPECT_EQ(count(calling), count(returned)) << r.out;
    // initcall_debug is a named parameter: the first process does not get it.
    EXPECT_FALSE(has(r.out, "Unknown kernel command line parameters")) << r.out;

    // Without initcall_debug nothing is traced.
    result quiet = boot_to_root_mount("debug");
    EXPECT_FALSE(has(quiet.out, "calling  ")) << quiet.out;
    EXPECT_TRUE(has(quiet.out, "VFS: Unable to mount root fs on")) << quiet.out;
}

// The root options and the first program's choice, with no disk on the console (the disk types are
// in the kernel but no device answers).
TEST(kernel_startup, root_and_init_options_end_as_with_no_file_system)
{
    struct {
        std::string cmdline;
        std::vector<std::string> lines; // in this order
        std::string absent;
    } cases[] = {
        // The root device's node is made in the built-in archive's /dev; ext4 is in the kernel
        // (vfat is not), and no device answers.
        {"rootfstype=ext4,vfat",
         {"VFS: Cannot open root device \"\" or unknown-block(0,0): error -6\r\n",
          "Please append a correct \"root=\" boot option; here are the available partitions:\r\n",
          "List of all bdev filesystems:\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "No filesystem could mount root"},
        // A network root mounts nothing: the pivot fails, and no init program exists.
        {"root=/dev/nfs",
         {"VFS: Failed to pivot into new rootfs\r\n", "Run /sbin/init as init process\r\n",
          "Run /etc/init as init process\r\n", "Run /bin/init as init process\r\n", "Run /bin/sh as init process\r\n",
          "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel. See Vorel "
          "Documentation/admin-guide/init.rst for guidance.\r\n"},
         "List of all partitions"},
        {"root=/dev/nfs init=/x",
         {"Run /x as init process\r\n", "Kernel panic - not syncing: Requested init /x failed (error -2).\r\n"},
         "Run /sbin/init"},
        {"rdinit=/missing",
         {"check access for rdinit=/missing failed: -2, ignoring\r\n",
          "VFS: Cannot open root device \"\" or unknown-block(0,0): error -6\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "Run /missing"},
        {"root=/dev/sda1",
         {"VFS: Cannot open root device \"/dev/sda1\" or unknown-block(0,0): error -6\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "Disabling rootwait"},
        // An invalid name ends the wait that rootwait asked for.
        {"root=nonsense rootwait",
         {"Disabling rootwait; root= is invalid.\r\n",
          "VFS: Cannot open root device \"nonsense\" or unknown-block(0,0): error -6\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "Waiting for root device"},
        // A malformed partition offset is a syntax error of the name; so is a number with a
        // trailing character, which ends the wait.
        {"root=PARTUUID=0a0b0c0d-02/PARTNROFF=x",
         {"VFS: PARTUUID= is invalid.\r\n", "Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\r\n",
          "VFS: Cannot open root device \"PARTUUID=0a0b0c0d-02/PARTNROFF=x\" or unknown-block(0,0): error -6\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "Waiting for root device"},
        {"root=8:1x rootwait",
         {"Disabling rootwait; root= is invalid.\r\n",
          "VFS: Cannot open root device \"8:1x\" or unknown-block(0,0): error -6\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "Waiting for root device"},
        // A well-formed name of a device that is not there.
        {"root=/dev/mmcblk0p2",
         {"VFS: Cannot open root device \"/dev/mmcblk0p2\" or unknown-block(0,0): error -6\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "PARTUUID= is invalid"},
        {"root=PARTUUID=0a0b0c0d-02/PARTNROFF=1",
         {"VFS: Cannot open root device \"PARTUUID=0a0b0c0d-02/PARTNROFF=1\" or unknown-block(0,0): error -6\r\n",
          "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"},
         "PARTUUID= is invalid"},
        // A value that is not a number waits for ever.
        {"rootwait=x root=/dev/sda1",
         {"ignoring invalid rootwait value\r\n", "Waiting for root device /dev/sda1...\r\n"},
         "List of all partitions"},
        {"noinitrd", {"noinitrd option is deprecated and will be removed soon\r\n", "List of all bdev filesystems:\r\n"}, "Unknown"},
    };
    for (auto &c : cases) {
        result r = c.cmdline.rfind("rdinit=", 0) == 0 ? boot_product(c.cmdline) : boot_to_root_mount(c.cmdline);
        expect_in_order(r.out, c.lines, c.cmdline + ":");
        EXPECT_FALSE(has(r.out, c.absent)) << c.cmdline << "\n" << r.out;
    }
}

// "rootwait=1" gives the device one second of virtual time, then the mount is tried.
TEST(kernel_startup, a_bounded_root_wait_ends_after_its_time)
{
    result r = boot_to_root_mount("root=/dev/sda1 rootwait=1");
    ASSERT_EQ(r.status, RESTARTED) << r.err;
    std::smatch w, p;
    ASSERT_TRUE(std::regex_search(r.out, w, std::regex("\\[ *(\\d+\\.\\d+)\\] Waiting for root device /dev/sda1")))
        << r.out;
    ASSERT_TRUE(std::regex_search(r.out, p, std::regex("\\[ *(\\d+\\.\\d+)\\] VFS: Cannot open root device"))) << r.out;
    double waited = std::stod(p[1].str()) - std::stod(w[1].str());
    EXPECT_GE(waited, 1.0) << r.out;
    EXPECT_LT(waited, 1.1) << r.out;
}

// What no handler takes goes to the first process, and a table that overflows panics once the
// console is up.
TEST(kernel_startup, unknown_options_are_reported_and_too_many_panic)
{
    result r = boot_product("foo=bar mod.param=1 bare foo=baz BOOT_IMAGE=/vorel kexec_x");
    EXPECT_TRUE(has(r.out, "Unknown kernel command line parameters \"bare foo=baz\", will be passed to user space.\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "reboot: Power down")) << r.out;

    std::string words = "w1";
    for (int i = 2; i <= 40; i++)
        words += " w" + std::to_string(i);
    result a = boot_product(words);
    EXPECT_TRUE(has(a.out, "Kernel panic - not syncing: Too many boot init vars at `w32'\r\n")) << a.out;
    EXPECT_FALSE(has(a.out, "Unknown kernel command line parameters")) << a.out;
    EXPECT_LT(a.out.find("SLUB: HWalign"), a.out.find("Too many boot")) << a.out;

    std::string vars = "v1=1";
    for (int i = 2; i <= 40; i++)
        vars += " v" + std::to_string(i) + "=" + std::to_string(i);
    result e = boot_product(vars);
    EXPECT_TRUE(has(e.out, "Kernel panic - not syncing: Too many boot env vars at `v31=31'\r\n")) << e.out;
}

// Long command lines print in lines of at most 1000 characters cut at blanks.
TEST(kernel_startup, a_long_command_line_prints_in_pieces)
{
    // With " panic=-1": 1010 characters, blanks at 500 and 1001: cut at 500.
    std::string line = std::string(500, 'a') + " " + std::string(500, 'b');
    result r = boot_product(line);
    EXPECT_TRUE(has(r.out, "Kernel command line: " + std::string(500, 'a') + " \\\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Kernel command line: " + std::string(500, 'b') + " panic=-1\r\n")) << r.out;
    std::string thousand = std::string(991, 'c');
    result t = boot_product(thousand);
    EXPECT_TRUE(has(t.out, "Kernel command line: " + thousand + " panic=-1\r\n")) << t.out;
}

// A RAM disk whose boot-configuration trailer does not check out is reported and kept.
TEST(kernel_startup, a_bad_boot_configuration_trailer_is_reported)
{
    auto ramdisk = [](const std::string &path, uint32_t size, uint32_t csum) {
        std::string block = "key = value\n";
        std::string d = "payload before the block" + block;
        for (int i = 0; i < 4; i++)
            d += char((size >> (8 * i)) & 0xff);
        for (int i = 0; i < 4; i++)
            d += char((csum >> (8 * i)) & 0xff);
        d += "#BOOTCONFIG\n";
        std::ofstream(path, std::ios::binary) << d;
        return d.size();
    };
    uint32_t sum = 0;
    for (unsigned char c : std::string("key = value\n"))
        sum += c;
    std::string path = "/tmp/vorel-bootconfig-" + std::to_string(getpid());
    ramdisk(path, 12, sum + 1);
    result bad = boot({"--initrd", path, "--cmdline", "panic=-1"});
    EXPECT_TRUE(has(bad.out, "bootconfig checksum failed\r\n")) << bad.out;
    size_t len = ramdisk(path, 0xffffffff, sum);
    result huge = boot({"--initrd", path, "--cmdline", "panic=-1"});
    EXPECT_TRUE(has(huge.out, "bootconfig size -1 is greater than initrd size " + std::to_string(len) + "\r\n")) << huge.out;
    ramdisk(path, 12, sum);
    result good = boot({"--initrd", path, "--cmdline", "panic=-1"});
    EXPECT_FALSE(has(good.out, "bootconfig")) << good.out;
    EXPECT_TRUE(has(good.out, "reboot: Power down")) << good.out;
    unlink(path.c_str());
}

// Start-up services that only their place in the start-up reaches are in the product image
// (the link drops what nothing reaches); the managed mappings and name arrays are in the
// kernel library for the drivers that will call them.
TEST(startup, the_image_defines_the_services_its_start_up_runs)
{
    std::map<std::string, uint32_t> syms = all_symbols(VOREL_ELF);
    for (const char *name : {"vorel::init_per_zone_wmark_min()", "vorel::jump_label_init_ro()",
                             "vorel::check_features()", "__SCT__ppc_get_irq", "__start_ro_after_init",
                             "__end_ro_after_init"})
        EXPECT_TRUE(syms.count(name)) << name;
    bool check_cpu_features = false;
    for (auto &[name, addr] : syms)
        check_cpu_features |= name.rfind("vorel::check_cpu_features(", 0) == 0;
    EXPECT_TRUE(check_cpu_features);
    std::string lib = std::string(VOREL_ELF).substr(0, std::string(VOREL_ELF).rfind('/')) + "/libvorel_kernel.a";
    std::string text = command_output("llvm-nm-14 -C --defined-only " + lib + " 2>/dev/null");
    for (const char *name : {" T vorel::devm_memremap(", " T vorel::devm_kasprintf_strarray(", " T vorel::devm_memunmap(",
                             " T vorel::devm_kfree_strarray("})
        EXPECT_NE(text.find(name), std::string::npos) << name;
}
