// The first user process on the console: the product image boots to its built-in /init, which
// checks its console and pid, runs /bin/child through a pipe, reaps it and powers off; the
// first program's choices and their failures ("rdinit=", a RAM disk whose /init is broken in
// some way, the fall-back programs, no console node); the same boot under wiisim's translation
// stress; and the suite archive (build/wii/user/suite.cpio.lz4) in one boot, on a tmpfs root
// and on a ramfs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/system/elf_image.h"
#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;
const std::string source_root = VOREL_SOURCE_ROOT;

// What the first program and its child print, in this order.
const std::vector<std::string> init_lines = {
    "init: pid 1, console 5:1 on 0 1 2\r\n",
    "child: argv /bin/child|alpha|beta gamma env VOREL_CHILD=1\r\n",
    "init: 65537 bytes from the child, checksum ok\r\n",
    "init: child exited with status 7\r\n",
    "init: powering off\r\n",
};

const std::string no_init_panic = "Kernel panic - not syncing: No working init found.  Try passing init= option to "
                                  "kernel. See Vorel Documentation/admin-guide/init.rst for guidance.\r\n";

// The console's text without the log's time stamps ("[    0.012345] ").
std::string without_times(const std::string &out)
{
    return std::regex_replace(out, std::regex("\\[ *[0-9]+\\.[0-9]+\\] "), "");
}

// The text with interrupt numbers left out: the SD host maps its interrupt from its own probing
// thread, so which of it and the next driver gets the lower number depends on timing.
std::string without_irq_numbers(const std::string &out)
{
    return std::regex_replace(out, std::regex("irq [0-9]+"), "irq N");
}

// The text split into lines, and those lines without the ones of the SD host, whose driver
// probes asynchronously: its lines fall between the boot thread's wherever its thread runs, which
// moves when the stress modes change how many instructions the boot takes.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    for (size_t at = 0; at < text.size();) {
        size_t e = text.find('\n', at);
        e = e == std::string::npos ? text.size() : e + 1;
        v.push_back(text.substr(at, e - at));
        at = e;
    }
    return v;
}
std::vector<std::string> boot_thread_lines(const std::string &text)
{
    std::vector<std::string> v;
    for (auto &l : lines_of(text))
        if (l.rfind("mmc0: ", 0) != 0)
            v.push_back(l);
    return v;
}
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> v = lines_of(text);
    std::sort(v.begin(), v.end());
    return v;
}

// A scratch directory for the test's files, removed at the end.
struct scratch {
    std::string dir;
    scratch()
    {
        char t[] = "/tmp/wiisim-init-XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { (void)!system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const
    {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // An archive made by scripts/mkinitramfs from the list (sources relative to base).
    std::string archive(const std::string &name, const std::string &list, const std::string &base,
                        const std::string &opts = "") const
    {
        write(name + ".list", list);
        std::string cmd = source_root + "/scripts/mkinitramfs " + opts + " -C " + base + " -o " + path(name) + " " +
                          path(name + ".list");
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return path(name);
    }
};

result boot_initrd(const std::string &archive, const std::string &cmdline = "panic=-1")
{
    return boot({"--initrd", archive, "--cmdline", cmdline});
}

} // namespace

// `make run`'s boot (panic=-1) and the image with no options at all: the five lines, then the
// power-off (exit code 3).
TEST(first_process, the_product_image_boots_to_init_and_powers_off)
{
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--cmdline", "panic=-1"}}) {
        result r = boot(args);
        std::vector<std::string> want = {"Run /init as init process\r\n"};
        want.insert(want.end(), init_lines.begin(), init_lines.end());
        want.push_back("reboot: Power down\r\n");
        EXPECT_TRUE(lines_in_order(r.out, want));
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(end_line(r.err).rfind("wiisim: power-off after ", 0), 0u) << r.err;
        EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
        EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
        EXPECT_FALSE(has(r.out, "Warning: unable to open an initial console")) << r.out;
    }
}

// The same boot with every translation dropped after each instruction, with every hashed
// page-table search missing once, and with both (every access then searches and misses
// first: a larger instruction budget): the same console text, the asynchronously probed SD
// host's lines wherever its thread printed them.
TEST(first_process, translation_stress_gives_the_same_console_text)
{
    // The consoles stay off the framebuffer ("fbcon=map:1" names one that does not exist):
    // drawing the log under both stress modes would take several times the budget.
    result plain = boot({"--cmdline", "panic=-1 fbcon=map:1"});
    ASSERT_EQ(plain.status, 3) << plain.err;
    struct {
        std::vector<std::string> args;
        const char *limit, *modes; // the load summary's "stress modes ..."
    } cases[] = {
        {{"--stress-tlb"}, "90000000", "--stress-tlb"},
        {{"--stress-htab-miss", "1"}, "90000000", "--stress-htab-miss 1"},
        {{"--stress-tlb", "--stress-htab-miss", "1"}, "2000000000", "--stress-tlb --stress-htab-miss 1"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"--cmdline", "panic=-1 fbcon=map:1", "--max-instructions", c.limit};
        args.insert(args.end(), c.args.begin(), c.args.end());
        result r = boot(args);
        std::string what = c.modes;
        EXPECT_EQ(r.status, 3) << what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "stress modes " + what + "\n")) << r.err;
        std::string got = without_irq_numbers(without_times(r.out)), want = without_irq_numbers(without_times(plain.out));
        EXPECT_EQ(boot_thread_lines(got), boot_thread_lines(want)) << what;
        EXPECT_EQ(sorted_lines(got), sorted_lines(want)) << what;
    }
}

// "rdinit=" naming the child: it runs as process 1 with the kernel's arguments and environment
// and no descriptor 3, and its exit ends in the panic; a missing one goes on to the root mount.
TEST(first_process, rdinit_picks_the_first_program)
{
    result r = boot({"--cmdline", "panic=-1 rdinit=/bin/child"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/child as init process\r\n",
                                       "child: argv /bin/child env HOME=/|TERM=vorel\r\n",
                                       "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000700\r\n"}));
    EXPECT_FALSE(has(r.out, "init: pid 1")) << r.out;
    EXPECT_EQ(r.status, 4) << r.err;

    result m = boot({"--cmdline", "panic=-1 rdinit=/missing"});
    EXPECT_TRUE(lines_in_order(m.out, {"check access for rdinit=/missing failed: -2, ignoring\r\n",
                                       "List of all bdev filesystems:\r\n",
                                       "Kernel panic - not syncing: VFS: Unable to mount root fs on "}));
    EXPECT_FALSE(has(m.out, "Run /init as init process")) << m.out;
    EXPECT_FALSE(has(m.out, "init: pid 1")) << m.out;
    EXPECT_EQ(m.status, 4) << m.err;
}

// An image whose built-in archive has no /dev/console: the product image with its archive
// replaced (between __initramfs_start and __initramfs_end, zero padded) by one made from the
// built-in list without the node.  The console is not opened, and /init, finding descriptors
// 0-2 closed, ends with EBADF (9) as its status.
TEST(first_process, without_a_console_node_init_finds_its_descriptors_closed)
{
    scratch s;
    std::string list;
    std::ifstream in(source_root + "/init/initramfs.list");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("node dev/console ", 0) != 0)
            list += line + "\n";
    ASSERT_TRUE(has(list, "file init ")) << list;
    std::string bytes = slurp(s.archive("noconsole.cpio.lz4", list, wii_build, "-c lz4"));

    elf_image img = read_elf_image(VOREL_ELF);
    auto syms = all_symbols(VOREL_ELF);
    uint32_t start = syms.at("__initramfs_start"), end = syms.at("__initramfs_end");
    ASSERT_LE(bytes.size(), end - start);
    const elf_section *sec = img.section_of(start, end - start);
    ASSERT_NE(sec, nullptr);
    size_t off = sec->offset + (start - sec->addr);
    std::fill(img.bytes.begin() + off, img.bytes.begin() + off + (end - start), 0);
    std::copy(bytes.begin(), bytes.end(), img.bytes.begin() + off);
    s.write("vorel-noconsole.elf", std::string(img.bytes.begin(), img.bytes.end()));

    result r = run_image(s.path("vorel-noconsole.elf"), {"--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Warning: unable to open an initial console.\r\n",
                                       "Run /init as init process\r\n",
                                       "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000900\r\n"}));
    EXPECT_FALSE(has(r.out, "init: pid 1")) << r.out;
    EXPECT_EQ(r.status, 4) << r.err;
}

// A RAM disk whose /init is executable but not ELF: the fall-back programs in turn.
TEST(first_process, a_non_elf_init_falls_back_to_the_default_programs)
{
    scratch s;
    s.write("notelf", "not an executable\n");
    const std::string fallbacks[] = {"Run /sbin/init as init process\r\n", "Run /etc/init as init process\r\n",
                                     "Run /bin/init as init process\r\n", "Run /bin/sh as init process\r\n"};
    // An /etc/init that is not ELF is reported; /bin/sh, a link to /bin/child, runs.
    result r = boot_initrd(s.archive("sh.cpio", "file init 0755 0 0 0 notelf\n"
                                                "dir etc 0755 0 0 0\n"
                                                "file etc/init 0755 0 0 0 notelf\n"
                                                "dir bin 0755 0 0 0\n"
                                                "symlink bin/sh 0777 0 0 0 /bin/child\n",
                                     s.dir));
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process\r\n", "Failed to execute /init (error -8)\r\n", fallbacks[0], fallbacks[1],
                "Starting init: /etc/init exists but couldn't execute it (error -8)\r\n", fallbacks[2], fallbacks[3],
                "child: argv /bin/sh env HOME=/|TERM=vorel\r\n",
                "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000700\r\n"}));
    EXPECT_FALSE(has(r.out, "Starting init: /sbin/init")) << r.out; // missing: no report
    EXPECT_FALSE(has(r.out, "init: pid 1")) << r.out;

    // None of them: the panic.
    result n = boot_initrd(s.archive("none.cpio", "file init 0755 0 0 0 notelf\n", s.dir));
    EXPECT_TRUE(lines_in_order(n.out, {"Failed to execute /init (error -8)\r\n", fallbacks[0], fallbacks[1],
                                       fallbacks[2], fallbacks[3], no_init_panic}));
    EXPECT_FALSE(has(n.out, "Starting init:")) << n.out;
    EXPECT_EQ(n.status, 4) << n.err;
}

// A broken /init ends in the start-up's messages or a panic, never a hang (the instruction
// limit would end the run with exit code 6): not executable, an ELF header cut short, a
// program cut short after its headers (the missing text faults: SIGBUS), an entry point
// outside every mapping (SIGSEGV at the first instruction).
TEST(first_process, a_broken_init_ends_in_the_messages_or_a_panic)
{
    scratch s;
    std::string child = slurp(wii_build + "/user/child.elf");
    ASSERT_GT(child.size(), 4096u);
    s.write("header", child.substr(0, 40));
    s.write("text", child.substr(0, 300));
    std::string entry = child;
    entry.replace(24, 4, std::string("\x00\x00\x10\x00", 4)); // e_entry 0x1000
    s.write("entry", entry);
    s.write("plain", child);
    struct {
        const char *what, *list;
        std::vector<std::string> lines;
    } cases[] = {
        {"not executable", "file init 0644 0 0 0 plain\n",
         {"Kernel panic - not syncing: VFS: Unable to mount root fs on "}},
        {"a cut ELF header", "file init 0755 0 0 0 header\n",
         {"Failed to execute /init (error -8)\r\n", "Run /bin/sh as init process\r\n", no_init_panic}},
        {"text cut short", "file init 0755 0 0 0 text\n",
         {"Run /init as init process\r\n", "init[1]: bus error (7) at ",
          "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000007\r\n"}},
        {"entry outside the program", "file init 0755 0 0 0 entry\n",
         {"Run /init as init process\r\n", "init[1]: segfault (11) at 1000 nip 1000 ",
          "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b\r\n"}},
    };
    for (auto &c : cases) {
        result r = boot_initrd(s.archive("broken.cpio", c.list, s.dir));
        EXPECT_TRUE(lines_in_order(r.out, c.lines)) << c.what;
        EXPECT_FALSE(has(r.out, "init: pid 1")) << c.what;
        EXPECT_EQ(r.status, 4) << c.what << "\n" << r.err;
    }
}

// The suite archive in one boot: every program of user/tests/suite.programs passes, then
// "suite: done" and the power-off; on the default tmpfs root and on a ramfs root.
TEST(first_process, the_suite_passes_in_one_boot)
{
    std::vector<std::string> programs;
    std::ifstream in(source_root + "/user/tests/suite.programs");
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, std::regex("[A-Za-z0-9_]+")))
            programs.push_back(line);
    ASSERT_GE(programs.size(), 8u);
    for (std::string cmdline : {"panic=-1", "panic=-1 rootfstype=ramfs"}) {
        // The exec checks' argument-limit cases make this boot long.
        result r = boot({"--initrd", wii_build + "/user/suite.cpio.lz4", "--cmdline", cmdline, "--max-instructions",
                         "2000000000"});
        std::vector<std::string> want;
        for (auto &p : programs)
            want.push_back("\r\n" + p + ": ");
        want.push_back("\r\nsuite: done\r\n");
        EXPECT_TRUE(lines_in_order(r.out, want)) << cmdline;
        for (auto &p : programs)
            EXPECT_TRUE(std::regex_search(r.out, std::regex("\r\n" + p + ": [1-9][0-9]* passed, 0 failed\r\n")))
                << cmdline << ": " << p;
        EXPECT_FALSE(std::regex_search(r.out, std::regex("suite: \\w+: "))) << r.out;
        EXPECT_EQ(r.status, 3) << cmdline << "\n" << r.err;
        EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    }
}
