// The system information files at the top of /proc on the booted kernel: the command line and
// its size, the permanent entries, the load averages, the memory report's layout and values,
// the interrupt line of "stat" with absent descriptors, the fixed layouts of "uptime",
// "version", "softirqs", "consoles" and "devices", and /proc/tty.  Each test mounts a proc
// instance as the root of a namespace of its own; the files' start-up routines run once.
#include "../fs/dirops_env.h"

#include <algorithm>
#include <tests/shared/printk_capture.h>

#include <regex>
#include <sstream>

#include <vorel/console.h>
#include <vorel/delayed_call.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/kernel_stat.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/percpu.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/stat.h>
#include <vorel/task.h>
#include <vorel/utsname.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>

#include "../../fs/proc/internal.h"

namespace vorel {
extern unsigned long avenrun[3];
int proc_cmdline_init();
int proc_consoles_init();
int proc_cpuinfo_init();
int proc_devices_init();
int proc_interrupts_init();
int proc_loadavg_init();
int proc_meminfo_init();
int proc_stat_init();
int proc_uptime_init();
int proc_version_init();
int proc_softirqs_init();
} // namespace vorel

using namespace vorel;
using namespace dirops_test;

namespace {

// The start-up routines of the files, once per test program (the hosted start-up runs no
// initcalls).
void make_info_files()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    for (int (*fn)() : {proc_cmdline_init, proc_consoles_init, proc_cpuinfo_init, proc_devices_init,
                        proc_interrupts_init, proc_loadavg_init, proc_meminfo_init, proc_stat_init, proc_uptime_init,
                        proc_version_init, proc_softirqs_init})
        EXPECT_EQ(fn(), 0);
}

struct proc_info : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        make_info_files();
    }
};

void close_file(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

// The whole text of a file, read in reads of chunk bytes.
std::string read_text(const char *path, size_t chunk = 4096)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return "open error " + std::to_string(PTR_ERR(f));
    std::string text;
    std::vector<char> buf(chunk);
    loff_t pos = 0;
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf.data(), chunk, &pos);
        if (n < 0) {
            text += "read error " + std::to_string(n);
            break;
        }
        if (n == 0)
            break;
        text.append(buf.data(), size_t(n));
    }
    close_file(f);
    return text;
}

s64 file_size(const char *p)
{
    path pt;
    if (kern_path(p, 0, &pt))
        return -1;
    stat_attrs st = {};
    EXPECT_EQ(vfs_getattr(&pt, &st, STATX_BASIC_STATS, 0), 0);
    path_put(&pt);
    return st.size;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

// The value of a meminfo label, in kB; -1 when absent.
long meminfo_value(const std::string &text, const std::string &label)
{
    for (auto &l : lines_of(text))
        if (l.compare(0, label.size(), label) == 0)
            return std::stol(l.substr(16, 8));
    return -1;
}

} // namespace

TEST_F(proc_info, cmdline_reads_the_command_line_and_permanent_entries_stay)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        std::string cmdline = saved_cmdline ? saved_cmdline : "";
        EXPECT_EQ(read_text("cmdline"), cmdline + "\n");
        EXPECT_EQ(read_text("cmdline", 1), cmdline + "\n") << "byte by byte";
        EXPECT_EQ(file_size("cmdline"), s64(cmdline.size()) + 1);

        // Permanent entries are refused with a warning and stay readable.
        for (const char *name : {"meminfo", "version", "cmdline", "loadavg", "uptime", "softirqs", "devices",
                                 "stat", "cpuinfo"}) {
            warn_capture w;
            test_log::clear();
            remove_proc_entry(name, nullptr);
            EXPECT_GE(w.traps, 1) << name;
            EXPECT_NE(test_log::plain().find(std::string("removing permanent /proc entry '") + name + "'"),
                      std::string::npos)
                << name;
            EXPECT_EQ(read_text(name).find("error"), std::string::npos) << name;
            EXPECT_GE(file_size(name), 0) << name;
        }
    });
}

TEST_F(proc_info, loadavg_prints_two_decimals_then_tasks_and_the_last_pid)
{
    struct loads_case {
        unsigned long fixed[3];
        const char *text;
    };
    // Fixed point with 11 fraction bits; the rounding offset is 10/2048.
    static constexpr loads_case cases[] = {
        {{2048, 2048, 2048}, "1.00 1.00 1.00"},
        {{0, 1024, 2047}, "0.00 0.50 1.00"},
        {{3000, 6144, 20}, "1.46 3.00 0.01"},
    };
    dirops_test::run([] {
        tree t(&proc_fs_type);
        unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
        for (auto &c : cases) {
            for (int i = 0; i < 3; i++)
                avenrun[i] = c.fixed[i];
            std::string text = read_text("loadavg");
            char rest[64];
            ::snprintf(rest, sizeof(rest), " %u/%d %d\n", nr_running(), nr_threads,
                     int(task_active_pid_ns(current)->idr.next_id) - 1);
            EXPECT_EQ(text, std::string(c.text) + rest);
        }
        for (int i = 0; i < 3; i++)
            avenrun[i] = saved[i];
    });
}

TEST_F(proc_info, meminfo_lines_are_label_value_kb_with_the_memory_core_values)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        std::string text = read_text("meminfo");
        auto lines = lines_of(text);
        static const char *const labels[] = {
            "MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:", "SwapCached:", "Active:", "Inactive:",
            "Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):", "Unevictable:", "Mlocked:",
            "SwapTotal:", "SwapFree:", "Dirty:", "Writeback:", "AnonPages:", "Mapped:", "Shmem:", "KReclaimable:",
            "Slab:", "SReclaimable:", "SUnreclaim:", "KernelStack:", "PageTables:", "SecPageTables:",
            "NFS_Unstable:", "Bounce:", "WritebackTmp:", "CommitLimit:", "Committed_AS:", "VmallocTotal:",
            "VmallocUsed:", "VmallocChunk:", "Percpu:", "Balloon:", "GPUActive:", "GPUReclaim:"};
        ASSERT_EQ(lines.size(), std::size(labels)) << text;
        for (size_t i = 0; i < lines.size(); i++) {
            std::string label = labels[i];
            EXPECT_EQ(lines[i], label + std::string(16 - label.size(), ' ') + lines[i].substr(16)) << lines[i];
            EXPECT_TRUE(std::regex_match(lines[i].substr(16), std::regex(" *[0-9]+ kB"))) << lines[i];
            EXPECT_EQ(lines[i].size(), 16u + 8u + 3u) << lines[i];
        }
        // Values that stay put while the file is read, against the counters read here.
        EXPECT_EQ(meminfo_value(text, "MemTotal:"), long(totalram_pages() * 4));
        EXPECT_EQ(meminfo_value(text, "SwapTotal:"), long(total_swap_pages * 4));
        EXPECT_EQ(meminfo_value(text, "VmallocTotal:"), long((VMALLOC_END - VMALLOC_START) / 1024));
        EXPECT_EQ(meminfo_value(text, "CommitLimit:"), long(vm_commit_limit() * 4));
        EXPECT_EQ(meminfo_value(text, "Percpu:"), long(pcpu_nr_pages() * 4));
        EXPECT_EQ(meminfo_value(text, "Mlocked:"), long(global_zone_page_state(NR_MLOCK) * 4));
        EXPECT_EQ(meminfo_value(text, "NFS_Unstable:"), 0);
        EXPECT_EQ(meminfo_value(text, "Slab:"),
                  meminfo_value(text, "SReclaimable:") + meminfo_value(text, "SUnreclaim:"));
        EXPECT_EQ(meminfo_value(text, "Active:"),
                  meminfo_value(text, "Active(anon):") + meminfo_value(text, "Active(file):"));

        // More swap-cache pages than file pages would make "Cached:" negative: it shows 0.
        long file_pages = long(global_node_page_state(NR_FILE_PAGES));
        node_page_state_add(file_pages + 100, &contig_page_data, NR_SWAPCACHE);
        std::string skewed = read_text("meminfo");
        node_page_state_add(-(file_pages + 100), &contig_page_data, NR_SWAPCACHE);
        EXPECT_EQ(meminfo_value(skewed, "Cached:"), 0) << skewed;
        EXPECT_EQ(meminfo_value(skewed, "SwapCached:"), (file_pages + 100) * 4);
    });
}

TEST_F(proc_info, stat_lists_absent_interrupts_as_zeros_and_every_counter_line)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        unsigned int saved_nr = irq_get_nr_irqs();
        // Numbers 16 and 18 get descriptors with known counts; 17 and 19 have none.
        ASSERT_EQ(irq_alloc_descs(16, 16, 1, -1), 16);
        ASSERT_EQ(irq_alloc_descs(18, 18, 1, -1), 18);
        for (int i = 0; i < 5; i++)
            kstat_incr_irq_this_cpu(16);
        for (int i = 0; i < 7; i++)
            kstat_incr_irq_this_cpu(18);
        irq_set_nr_irqs(20);
        std::string text = read_text("stat");
        irq_free_descs(16, 1);
        irq_free_descs(18, 1);
        irq_set_nr_irqs(saved_nr);

        auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 9u) << text;
        EXPECT_EQ(lines[0].compare(0, 5, "cpu  "), 0) << lines[0];
        EXPECT_EQ(words(lines[0]).size(), 11u) << lines[0];
        EXPECT_EQ(lines[1].compare(0, 5, "cpu0 "), 0) << lines[1];
        EXPECT_EQ(words(lines[1]).size(), 11u) << lines[1];
        EXPECT_EQ(words(lines[0]), [&] { auto w = words(lines[1]); w[0] = "cpu"; return w; }()) << "one CPU";

        auto intr = words(lines[2]);
        ASSERT_EQ(intr.size(), 2u + 20u) << lines[2];
        EXPECT_EQ(intr[0], "intr");
        std::vector<std::string> counts(intr.begin() + 2, intr.end());
        std::vector<std::string> want(16, "0");
        want.insert(want.end(), {"5", "0", "7", "0"});
        EXPECT_EQ(counts, want) << lines[2];
        EXPECT_EQ(lines[2].back(), '0') << "no space after the last count";

        static const char *const keys[] = {"ctxt", "btime", "processes", "procs_running", "procs_blocked"};
        for (size_t i = 0; i < std::size(keys); i++) {
            auto w = words(lines[3 + i]);
            ASSERT_EQ(w.size(), 2u) << lines[3 + i];
            EXPECT_EQ(w[0], keys[i]);
            EXPECT_TRUE(std::regex_match(w[1], std::regex("[0-9]+"))) << lines[3 + i];
        }
        EXPECT_EQ(words(lines[5])[1], std::to_string(total_forks));

        auto soft = words(lines[8]);
        ASSERT_EQ(soft.size(), 12u) << lines[8];
        EXPECT_EQ(soft[0], "softirq");
        unsigned long sum = 0;
        for (size_t i = 2; i < soft.size(); i++)
            sum += std::stoul(soft[i]);
        EXPECT_EQ(std::to_string(sum), soft[1]);
        EXPECT_EQ(lines.size(), 9u) << text;
    });
}

TEST_F(proc_info, fixed_layouts_of_uptime_version_softirqs_and_devices)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        // The idle counter in seconds and hundredths: 12.345678901 s shows as "12.34".
        u64 saved_idle = kcpustat_cpu(0).cpustat[CPUTIME_IDLE];
        kcpustat_cpu(0).cpustat[CPUTIME_IDLE] = 12345678901ull;
        std::string up = read_text("uptime");
        kcpustat_cpu(0).cpustat[CPUTIME_IDLE] = saved_idle;
        EXPECT_TRUE(std::regex_match(up, std::regex("[0-9]+\\.[0-9]{2} 12\\.34\n"))) << up;

        const new_utsname *uts = &current->nsproxy->uts_ns->name;
        std::string version = read_text("version");
        EXPECT_EQ(version.compare(0, 14, "Vorel version "), 0) << version;
        EXPECT_EQ(version.compare(14, ::strlen(uts->release), uts->release), 0) << version;
        EXPECT_EQ(version.substr(version.size() - ::strlen(uts->version) - 1), std::string(uts->version) + "\n");

        // softirqs: the header, then each kind right-aligned in 12 columns and a 10-column count.
        unsigned int saved = softirq_counts[TIMER_SOFTIRQ];
        softirq_counts[TIMER_SOFTIRQ] = 1234;
        std::string soft = read_text("softirqs");
        softirq_counts[TIMER_SOFTIRQ] = saved;
        auto lines = lines_of(soft);
        ASSERT_EQ(lines.size(), 11u) << soft;
        EXPECT_EQ(lines[0], std::string(20, ' ') + "CPU0       ");
        static const char *const names[] = {"HI",      "TIMER", "NET_TX", "NET_RX",  "BLOCK",
                                            "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};
        for (unsigned i = 0; i < 10; i++) {
            std::string n = names[i];
            std::string count = i == TIMER_SOFTIRQ ? "1234" : std::to_string(softirq_counts[i]);
            EXPECT_EQ(lines[1 + i], std::string(12 - n.size(), ' ') + n + ": " + std::string(10 - count.size(), ' ') + count)
                << lines[1 + i];
        }

        // devices: the character majors in increasing order, each "%3d %s".
        std::string dev = read_text("devices");
        auto d = lines_of(dev);
        ASSERT_GE(d.size(), 3u) << dev;
        EXPECT_EQ(d[0], "Character devices:");
        size_t i = 1;
        int last = -1;
        for (; i < d.size() && !d[i].empty(); i++) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(d[i], m, std::regex("([ 0-9]{3}) (\\S.*)"))) << d[i];
            int major = std::stoi(m[1]);
            EXPECT_GE(major, last) << dev;
            last = major;
        }
        ASSERT_LT(i + 1, d.size()) << dev;
        EXPECT_EQ(d[i], "");
        EXPECT_EQ(d[i + 1], "Block devices:");
        EXPECT_EQ(dev.substr(dev.size() - 16), "\nBlock devices:\n") << "no block major is registered";
        EXPECT_EQ(read_text("devices", 7), dev) << "in short reads";
    });
}

namespace {

void test_con_write(console *, const char *, unsigned) {}
int test_con_read(console *, char *, unsigned) { return 0; }
void test_con_unblank() {}

} // namespace

TEST_F(proc_info, consoles_show_name_index_access_and_flag_letters)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        console a = {};
        ::strcpy(a.name, "tcona");
        a.write = test_con_write;
        a.read = test_con_read;
        a.unblank = test_con_unblank;
        a.index = 3;
        a.flags = CON_ENABLED | CON_PRINTBUFFER | CON_ANYTIME;
        console b = {};
        ::strcpy(b.name, "tconlongername");
        b.index = 12;
        b.flags = CON_BRL;

        // Both at the end of the list, as a registration would leave them.
        console_list_lock();
        console **tail = &console_list;
        while (*tail)
            tail = &(*tail)->next;
        *tail = &a;
        a.next = &b;
        console_list_unlock();
        std::string text = read_text("consoles");
        console_list_lock();
        *tail = nullptr;
        console_list_unlock();

        EXPECT_NE(text.find("tcona3               RWU (E   p a)\n"), std::string::npos) << text;
        EXPECT_NE(text.find("tconlongername12     --- (     b )\n"), std::string::npos) << text;
    });
}

TEST_F(proc_info, tty_directories_and_the_driver_list)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        EXPECT_GE(file_size("tty"), 0);
        std::string drivers = read_text("tty/drivers");
        auto lines = lines_of(drivers);
        if (!lines.empty()) {
            ASSERT_GE(lines.size(), 5u) << drivers;
            EXPECT_EQ(lines[0], "/dev/tty             /dev/tty        5       0 system:/dev/tty");
            EXPECT_EQ(lines[1], "/dev/console         /dev/console    5       1 system:console");
            EXPECT_EQ(lines[2], "/dev/ptmx            /dev/ptmx       5       2 system");
            EXPECT_EQ(lines[3], "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster");
        }
        path pt;
        ASSERT_EQ(kern_path("tty/driver", 0, &pt), 0);
        EXPECT_EQ(pt.dentry->d_inode->i_mode & 07777, 0500);
        path_put(&pt);
        ASSERT_EQ(kern_path("tty/ldisc", 0, &pt), 0);
        EXPECT_EQ(pt.dentry->d_inode->i_mode & 07777, 0555);
        path_put(&pt);
        EXPECT_EQ(read_text("tty/ldiscs").find("error"), std::string::npos);
    });
}

TEST_F(proc_info, net_links_to_the_process_view_whose_tree_holds_only_the_stat_directory)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        path pt;
        ASSERT_EQ(kern_path("net", 0, &pt), 0);
        DEFINE_DELAYED_CALL(done);
        const char *target = vfs_get_link(pt.dentry, &done);
        EXPECT_STREQ(IS_ERR(target) ? "error" : target, "self/net");
        do_delayed_call(&done);
        path_put(&pt);

        // The process's "net" is its network namespace's tree: a directory holding "stat" and
        // nothing networked.
        EXPECT_EQ(file_size("self/net") >= 0, true);
        ASSERT_EQ(kern_path("self/net", LK_FOLLOW, &pt), 0);
        EXPECT_TRUE(S_ISDIR(pt.dentry->d_inode->i_mode));
        EXPECT_EQ(pt.dentry->d_inode->i_mode & 07777, 0555);
        path_put(&pt);
        EXPECT_EQ(kern_path("self/net/dev", LK_FOLLOW, &pt), -ENOENT);
        EXPECT_EQ(kern_path("net/dev", LK_FOLLOW, &pt), -ENOENT);
        struct file *f = filp_open("self/net", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        static std::vector<std::string> names;
        names.clear();
        struct names_ctx {
            dir_context ctx;
        } c{{[](dir_context *, const char *name, int len, loff_t, u64, unsigned) {
                 names.emplace_back(name, size_t(len));
                 return true;
             },
             0, 1 << 20, 0}};
        EXPECT_GE(iterate_dir(f, &c.ctx), 0);
        close_file(f);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".", "..", "stat"}));
    });
}
