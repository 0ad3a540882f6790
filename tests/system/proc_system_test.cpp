// The /proc system information files and the kernel log's readers in wiisim: the product image
// runs user/tests/proc_system.cpp as /init from a RAM disk; the program mounts proc, prints the
// files line by line, reads the log through syslog and /proc/kmsg and checks the permissions of
// an unprivileged child.  The test checks the texts against the files' formats.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The lines printed as "proc_system: TAG|LINE", in order.
std::vector<std::string> lines_of(const std::string &out, const std::string &tag)
{
    return tagged_lines(out, "proc_system: " + tag + "|");
}

// The text after "proc_system: PREFIX" up to the end of its line.
std::string after(const std::string &out, const std::string &prefix)
{
    size_t a = out.find("proc_system: " + prefix);
    if (a == std::string::npos)
        return "";
    a += 13 + prefix.size();
    return out.substr(a, out.find("\r\n", a) - a);
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

} // namespace

TEST(proc_system, a_user_program_reads_the_information_files_and_the_log)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/proc_system.cpio", "--cmdline",
                     "panic=-1 printk.time=0", "--max-instructions", "900000000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // power-off
    EXPECT_TRUE(std::regex_search(r.out, std::regex("proc_system: [0-9]+ passed, 0 failed"))) << r.out;

    // meminfo: a 16-column label, an 8-column value and " kB" on every line.
    auto mem = lines_of(r.out, "/proc/meminfo");
    ASSERT_EQ(mem.size(), 40u) << r.out;
    EXPECT_EQ(mem[0].compare(0, 16, "MemTotal:       "), 0) << mem[0];
    for (auto &l : mem)
        EXPECT_TRUE(std::regex_match(l, std::regex(R"([A-Za-z_()]+: *[ 0-9]{8} kB)"))) << l;
    for (auto &l : mem)
        EXPECT_EQ(l.size(), 27u) << l;

    // stat: the two CPU lines with ten values, the interrupt line, the counters, the soft
    // interrupts with their total.
    auto st = lines_of(r.out, "/proc/stat");
    ASSERT_EQ(st.size(), 9u) << r.out;
    EXPECT_EQ(st[0].compare(0, 5, "cpu  "), 0);
    EXPECT_EQ(words(st[0]).size(), 11u);
    EXPECT_EQ(st[1].compare(0, 5, "cpu0 "), 0);
    EXPECT_EQ(words(st[1]).size(), 11u);
    EXPECT_EQ(st[2].compare(0, 5, "intr "), 0);
    static const char *const keys[] = {"ctxt ", "btime ", "processes ", "procs_running ", "procs_blocked "};
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(std::regex_match(st[3 + i], std::regex(std::string(keys[i]) + "[0-9]+"))) << st[3 + i];
    auto soft = words(st[8]);
    ASSERT_EQ(soft.size(), 12u) << st[8];
    EXPECT_EQ(soft[0], "softirq");
    unsigned long sum = 0;
    for (size_t i = 2; i < soft.size(); i++)
        sum += std::stoul(soft[i]);
    EXPECT_EQ(std::to_string(sum), soft[1]);

    auto up = lines_of(r.out, "/proc/uptime");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_TRUE(std::regex_match(up[0], std::regex(R"([0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2})"))) << up[0];
    auto ver = lines_of(r.out, "/proc/version");
    ASSERT_EQ(ver.size(), 1u);
    EXPECT_TRUE(std::regex_match(ver[0], std::regex(R"(Vorel version \S+ \(\S+@\S+\) \(.*\) .*)"))) << ver[0];
    auto cpu = lines_of(r.out, "/proc/cpuinfo");
    ASSERT_FALSE(cpu.empty());
    EXPECT_EQ(cpu[0], "processor\t: 0");
    auto irq = lines_of(r.out, "/proc/interrupts");
    ASSERT_FALSE(irq.empty());
    EXPECT_TRUE(std::regex_match(irq[0], std::regex(R"( +CPU0 *)"))) << irq[0];
    auto load = lines_of(r.out, "/proc/loadavg");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_TRUE(std::regex_match(load[0], std::regex(R"([0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2} [0-9]+/[0-9]+ [0-9]+)")))
        << load[0];
    auto sirq = lines_of(r.out, "/proc/softirqs");
    ASSERT_EQ(sirq.size(), 11u);
    EXPECT_EQ(sirq[0], std::string(20, ' ') + "CPU0       ");
    EXPECT_TRUE(std::regex_match(sirq[2], std::regex(R"(       TIMER: +[0-9]+)"))) << sirq[2];
    auto dev = lines_of(r.out, "/proc/devices");
    std::vector<std::string> want_dev = {"Character devices:", "  1 mem",         "  4 /dev/vc/0",  "  4 tty",
                                         "  4 usbgeckocon",    "  5 /dev/tty",     "  5 /dev/console", "  5 /dev/ptmx",
                                         "  7 vcs",            " 10 misc",         " 13 input",      " 21 sg",        " 29 fb",
                                         " 89 i2c",            "128 ptm",          "136 pts",        "180 usb",        "189 usb_device",
                                         "249 rpmb",       "250 ptp",
                                         "251 pps",            "252 hidraw",
                                         "253 rtc",            "254 gpiochip",     "",               "Block devices:",
                                         "  7 loop",           "  8 sd",           " 65 sd",         " 66 sd",
                                         " 67 sd",             " 68 sd",           " 69 sd",         " 70 sd",
                                         " 71 sd",             "128 sd",           "129 sd",         "130 sd",
                                         "131 sd",             "132 sd",           "133 sd",         "134 sd",
                                         "135 sd",             "179 mmc",          "254 hlwd-di",    "259 blkext"};
    EXPECT_EQ(dev, want_dev);
    // The USB Gecko line backs /dev/console; the virtual console prints the log too.
    auto con = lines_of(r.out, "/proc/consoles");
    ASSERT_EQ(con.size(), 2u);
    EXPECT_EQ(con[0], "usbgecko0            RW- (EC     )    4:64");
    EXPECT_EQ(con[1], "tty0                 -W- (E   p  )    4:1");
    auto cmd = lines_of(r.out, "/proc/cmdline");
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0], "panic=-1 printk.time=0");
    auto tty = lines_of(r.out, "/proc/tty/drivers");
    ASSERT_GE(tty.size(), 4u);
    EXPECT_EQ(tty[0], "/dev/tty             /dev/tty        5       0 system:/dev/tty");

    // The log: its size, the first record in the syslog form through both readers, the drained
    // /proc/kmsg, and the next message readable with poll's 0x41.
    EXPECT_EQ(after(r.out, "syslog 10: "), "65536");
    EXPECT_EQ(after(r.out, "syslog 9: "), "positive");
    EXPECT_EQ(after(r.out, "syslog 3 first: "), "<6>printk: legacy bootconsole [udbg0] enabled");
    EXPECT_EQ(after(r.out, "kmsg first: "), "<6>printk: legacy bootconsole [udbg0] enabled");
    EXPECT_EQ(after(r.out, "kmsg drained: "), "-11");
    EXPECT_EQ(after(r.out, "kmsg poll empty: "), "0 revents 0");
    EXPECT_EQ(after(r.out, "kmsg poll after: "), "1 revents 41");
    auto kmsg = lines_of(r.out, "kmsg after");
    ASSERT_EQ(kmsg.size(), 1u) << r.out;
    EXPECT_EQ(kmsg[0], "<4>VFS: Warning: init using old stat() call. Recompile your binary.");
    EXPECT_EQ(after(r.out, "unprivileged bad "), "0");
    EXPECT_EQ(after(r.out, "unprivileged open kcore: "), "-13") << "0400 root's: the mode refuses it first";

    // The page-frame files' argument checks.
    EXPECT_EQ(after(r.out, "kpageflags at 4: "), "-22");
    EXPECT_EQ(after(r.out, "kpageflags count 4: "), "-22");
    EXPECT_EQ(after(r.out, "kpageflags past the end: "), "0");
    EXPECT_EQ(after(r.out, "kpageflags frame 0: "), "8");
}

// The first bytes of /proc/kcore as the program printed them, read by llvm-readelf-14.
TEST(proc_system, kcore_headers_and_notes_read_as_an_elf_core_file)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/proc_system.cpio", "--cmdline",
                     "panic=-1 printk.time=0", "--max-instructions", "900000000"});
    ASSERT_EQ(r.status, 3) << r.out << r.err;
    std::string bytes;
    const std::string key = "proc_system: kcore hex ";
    for (size_t p = 0; (p = r.out.find(key, p)) != std::string::npos;) {
        p += key.size();
        size_t e = r.out.find("\r\n", p);
        std::string hex = r.out.substr(p, e - p);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        p = e;
    }
    ASSERT_GE(bytes.size(), 52u) << r.out;
    unsigned phnum = 0, notes_end = 0, data_offset = 0;
    unsigned long size = 0;
    ASSERT_EQ(sscanf(after(r.out, "kcore phnum ").c_str(), "%u notes end %u data offset %u", &phnum, &notes_end,
                     &data_offset), 3);
    ASSERT_EQ(sscanf(after(r.out, "kcore size ").c_str(), "%lu", &size), 1);
    EXPECT_EQ(bytes.size(), notes_end);

    char path[] = "/tmp/kcore-headXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    std::string cmd = std::string("llvm-readelf-14 -h -l -n ") + path + " 2>&1";
    std::string text;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof(line), f))
            text += line;
        pclose(f);
    }
    unlink(path);
    EXPECT_TRUE(std::regex_search(text, std::regex("Class: +ELF32"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Data: +2's complement, big endian"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Type: +CORE"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Machine: +PowerPC"))) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Number of program headers: +([0-9]+)"))) << text;
    EXPECT_EQ(std::stoul(m[1]), phnum);
    // The note header first, then one loadable header per memory record.
    size_t note_at = text.find("  NOTE "), load_at = text.find("  LOAD ");
    ASSERT_NE(note_at, std::string::npos) << text;
    ASSERT_NE(load_at, std::string::npos) << text;
    EXPECT_LT(note_at, load_at);
    size_t loads = 0;
    for (size_t p = 0; (p = text.find("  LOAD ", p)) != std::string::npos; p++)
        loads++;
    EXPECT_EQ(loads + 1, phnum);
    // The notes: "CORE" types 1, 3 and 4 and "VMCOREINFO".
    EXPECT_TRUE(std::regex_search(text, std::regex("CORE +0x0000010c\\s+NT_PRSTATUS"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("CORE +0x00000080\\s+NT_PRPSINFO"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("CORE +0x00000800\\s+NT_TASKSTRUCT"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("VMCOREINFO +0x[0-9a-f]+\\s+Unknown note type"))) << text;
    // The process-info record: state letter 'R' at byte 1, file name "vmvorel" at 32.
    EXPECT_NE(text.find("00 52 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                        "76 6d 76 6f 72 65 6c 00"),
              std::string::npos)
        << text;
    // A RAM record's bytes: a function's first instructions at the file offset of its address,
    // against the same bytes of the image file.
    unsigned long fn = std::stoul(after(r.out, "do_syslog at "), nullptr, 16);
    ASSERT_GE(fn, 0xc0000000ul) << r.out;
    std::ifstream elf(VOREL_ELF, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(elf)), std::istreambuf_iterator<char>());
    auto be = [&](size_t at, int n) {
        unsigned long v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | (unsigned char)image[at + size_t(i)];
        return v;
    };
    std::string want;
    for (unsigned i = 0, phoff = unsigned(be(28, 4)); i < be(44, 2); i++) {
        size_t ph = phoff + 32 * i;
        unsigned long off = be(ph + 4, 4), vaddr = be(ph + 8, 4), filesz = be(ph + 16, 4);
        if (be(ph, 4) == 1 && fn >= vaddr && fn + 16 <= vaddr + filesz) {
            char hex[3];
            for (unsigned long k = 0; k < 16; k++) {
                snprintf(hex, sizeof(hex), "%02x", (unsigned char)image[off + (fn - vaddr) + k]);
                want += hex;
            }
        }
    }
    ASSERT_EQ(want.size(), 32u);
    EXPECT_EQ(after(r.out, "kcore do_syslog read "), "16: " + want) << r.out;
    // Size: the data offset + the highest record end - 0xC0000000 (the virtual area's end here).
    EXPECT_EQ(data_offset % 4096, 0u);
    EXPECT_GT(size, data_offset);
}

TEST(proc_system, the_boot_logs_a_bad_kmsg_policy_and_runs_the_file_routines)
{
    result r = boot({"--cmdline", "initcall_debug printk.devkmsg=bogus panic=-1", "--max-instructions", "600000000"});
    EXPECT_TRUE(has(r.out, "printk: printk.devkmsg: bad option string 'bogus'")) << r.out;
    for (const char *fn : {"proc_cmdline_init", "proc_meminfo_init", "proc_stat_init", "proc_interrupts_init",
                           "proc_kmsg_init", "proc_consoles_init", "proc_cpuinfo_init", "proc_devices_init",
                           "proc_loadavg_init", "proc_uptime_init", "proc_version_init", "proc_softirqs_init",
                           "proc_kcore_init", "proc_page_init"})
        EXPECT_EQ(traced(r.out, fn), "fs 0") << fn;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
