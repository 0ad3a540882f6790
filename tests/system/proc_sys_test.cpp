// /proc/sys in wiisim: the product registers every subsystem's table at its start-up and
// applies "sysctl." settings and aliases from the command line at the end of start-up; the
// console test image's proc_sys routine lists, writes and reads /proc/sys from user mode and
// makes a devpts instance.  A user program on the product reads and writes the panic code's
// entries as the command line set them.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The text after "proc_sys: PREFIX" up to the end of its line, or "" when absent.
std::string after(const std::string &out, const std::string &prefix)
{
    size_t a = out.find("proc_sys: " + prefix);
    if (a == std::string::npos)
        return "";
    a += 10 + prefix.size();
    size_t b = out.find("\r\n", a);
    return out.substr(a, b - a);
}

// Every name a listing printed for the directory.
std::set<std::string> listed(const std::string &out, const std::string &dir)
{
    std::set<std::string> names;
    std::regex re("proc_sys: " + dir + ":((?: [^ \r]+)+)\r\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
        std::string rest = (*it)[1];
        for (size_t i = 0; i < rest.size();) {
            size_t j = rest.find(' ', i + 1);
            names.insert(rest.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1));
            i = j == std::string::npos ? rest.size() : j;
        }
    }
    return names;
}

// One writable entry of each table the product registers, as "directory.name".
const char *const one_per_table[] = {
    "kernel.sysctl_writes_strict", "kernel.sched_rr_timeslice_ms", "kernel.sched_deadline_period_max_us",
    "kernel.panic_on_rcu_stall", "kernel.max_lock_depth", "kernel.randomize_va_space", "kernel.threads-max",
    "kernel.print-fatal-signals", "kernel.cad_pid", "kernel.oops_limit", "kernel.overflowuid", "kernel.pty.max",
    "vm.min_free_kbytes", "vm.panic_on_oom", "vm.swappiness", "vm.overcommit_memory", "vm.max_map_count",
    "vm.page_lock_unfairness", "vm.compaction_proactiveness", "vm.page-cluster", "vm.dirty_background_ratio",
    "vm.vfs_cache_pressure", "vm.dirtytime_expire_seconds", "fs.file-max", "fs.dentry-negative",
    "fs.pipe-max-size", "fs.overflowgid", "fs.mount-max", "fs.nr_open", "kernel.ctrl-alt-del",
    "dev.tty.ldisc_autoload", "dev.tty.legacy_tiocsti", "fs.suid_dumpable", "vm.memfd_noexec",
    "kernel.powersave-nap", "fs.protected_symlinks", "kernel.panic", "kernel.tainted",
};

} // namespace

TEST(proc_sys, the_product_registers_the_tables_and_applies_the_command_line)
{
    std::string cmdline = "initcall_debug panic=-1 rdinit=/none root=/dev/nfs sysctl.kernel.no_such_entry=1 "
                          "hung_task_panic=1 sysctl/fs/inode-nr=5 sysctl.kernel.ostype=x "
                          "sysctl.kernel.kernel_sys_info=tasks sysctl.fs.protected_regular=3";
    for (const char *name : one_per_table)
        cmdline += std::string(" sysctl.") + name + "=abc";
    result r = boot({"--cmdline", cmdline, "--max-instructions", "2000000000"});
    EXPECT_EQ(traced(r.out, "init_devpts_fs"), "device 0") << r.out;
    EXPECT_TRUE(has(r.out, "Failed to set sysctl parameter 'kernel.no_such_entry=1': parameter not found\r\n"))
        << r.out;
    // No table of this kernel has the alias's entry.
    EXPECT_TRUE(has(r.out, "Failed to set sysctl parameter 'kernel.hung_task_panic=1': parameter not found\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Failed to set sysctl parameter 'fs/inode-nr=5': permission denied (read-only?)\r\n"))
        << r.out;
    // The UTS names are read-only but for the host and domain names.
    EXPECT_TRUE(has(r.out, "Failed to set sysctl parameter 'kernel.ostype=x': permission denied (read-only?)\r\n"))
        << r.out;
    for (const char *name : one_per_table)
        EXPECT_TRUE(has(r.out, std::string("Failed to set sysctl parameter '") + name + "=abc': invalid value\r\n"))
            << name;
    // The system-information mask takes report names; protected_regular goes up to 2.
    EXPECT_FALSE(has(r.out, "'kernel.kernel_sys_info=tasks'")) << r.out;
    EXPECT_TRUE(has(r.out, "Failed to set sysctl parameter 'fs.protected_regular=3': invalid value\r\n")) << r.out;
    // The pass runs after start-up, before the first program.
    EXPECT_TRUE(lines_in_order(r.out, {"Failed to set sysctl parameter 'kernel.no_such_entry=1'",
                                       "Run /sbin/init as init process\r\n"}));
    EXPECT_FALSE(has(r.out, "sysctl table check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "sysctl duplicate entry")) << r.out;
    EXPECT_FALSE(has(r.out, "failed when register_sysctl_sz")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    // An alias is the sysctl's: it is not handed to the first program.
    EXPECT_FALSE(has(r.out, "hung_task_panic=1\r\n  with environment")) << r.out;
}

TEST(proc_sys, a_user_program_lists_writes_and_reads_proc_sys_and_makes_a_devpts_instance)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=proc_sys printk.time=0"});
    expect_routines_passed(r, {"proc_sys"});
    auto top = listed(r.out, "/sys");
    for (const char *dir : {".", "..", "kernel", "vm"})
        EXPECT_TRUE(top.count(dir)) << dir << "\n" << r.out;
    auto kernel = listed(r.out, "/sys/kernel");
    for (const char *name : {"sysctl_writes_strict", "ngroups_max", "cap_last_cap", "pty"})
        EXPECT_TRUE(kernel.count(name)) << name << "\n" << r.out;
    auto vm = listed(r.out, "/sys/vm");
    for (const char *name : {"max_map_count", "legacy_va_layout", "mmap_rnd_bits", "page_lock_unfairness",
                             "dirty_ratio", "dirty_writeback_centisecs"})
        EXPECT_TRUE(vm.count(name)) << name << "\n" << r.out;
    EXPECT_EQ(listed(r.out, "/sys/kernel/pty"), (std::set<std::string>{".", "..", "max", "nr", "reserve"}));

    EXPECT_EQ(after(r.out, "/sys/kernel/pty/max: was 4096, "), "write \"5000\" gives 4, now 5000");
    EXPECT_EQ(after(r.out, "/sys/vm/page_lock_unfairness: was 5, "), "write \"7\" gives 1, now 7");
    EXPECT_EQ(after(r.out, "/sys/vm/page_lock_unfairness: was 7, "), "write \"abc\" gives -22, now 7");
    EXPECT_EQ(after(r.out, "/sys/kernel/pty/nr: "), "was 0, write \"1\" gives -13, now 0");
    EXPECT_EQ(after(r.out, "/sys/kernel/pty/max: was 5000, "), "write \"4096\" gives 4, now 4096");

    EXPECT_EQ(after(r.out, "fsopen devpts: "), "ok");
    EXPECT_EQ(after(r.out, "fsconfig max=1048577: "), "-22");
    EXPECT_EQ(after(r.out, "fsconfig ptmxmode=666: "), "0");
    EXPECT_EQ(after(r.out, "fsconfig create: "), "0");
    EXPECT_EQ(after(r.out, "fsmount: "), "ok");
    EXPECT_EQ(after(r.out, "statx ptmx: "), "0 mode 20666 ino 2 rdev 5:2");
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The panic code's entries: "sysctl.kernel.panic=7" and "sysctl.kernel.tainted=512" take effect
// at the end of start-up (the restart wait, and the WARN bit 9); user/tests/panic_sysctl.cpp, as
// /init, then writes them.  The taint mask only gains bits; bad values give -EINVAL (-22), and
// panic_on_warn goes up to 1 only.
TEST(proc_sys, the_panic_entries_take_the_command_line_and_user_writes)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/panic_sysctl.cpio", "--cmdline",
                     "sysctl.kernel.panic=7 sysctl.kernel.tainted=512"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
        "panic_sysctl: panic: was 7, write \"-1\" gives 2, now -1\r\n",
        "panic_sysctl: panic: was -1, write \"abc\" gives -22, now -1\r\n",
        "panic_sysctl: tainted: was 512, write \"1\" gives 1, now 513\r\n",
        "panic_sysctl: tainted: was 513, write \"0\" gives 1, now 513\r\n",
        "panic_sysctl: tainted: was 513, write \"abc\" gives -22, now 513\r\n",
        "panic_sysctl: tainted: was 513, write \"4096\" gives 4, now 4609\r\n",
        "panic_sysctl: panic_on_warn: was 0, write \"2\" gives -22, now 0\r\n",
        "panic_sysctl: warn_limit: was 0, write \"3\" gives 1, now 3\r\n",
        "panic_sysctl: 1 passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "Failed to set sysctl parameter")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
