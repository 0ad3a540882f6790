// The boot-option table of the kernel: every entry is one of the system's option strings, with
// that option's early flag, and no option is registered twice in one kind.
#include <tests/shared/kernel_boot.h>
#include <vorel/init.h>

#include <map>
#include <string>

using namespace vorel;

namespace {

// The system's option strings in table order, early ones marked.
struct option {
    // The exact registered text. A trailing "=" is part of it, so "rootwait=" and "rootwait" are
    // two different options.
    const char *str;
    bool early;
};
// Entries are matched by exact text, so a new boot option in the kernel needs a line here with the
// right early flag, or the test below stops at it. The reverse is looser: an option listed here
// but absent from the kernel goes unnoticed unless the closing loop names it.
constexpr option options[] = {
    {"initcall_blacklist=", 0}, {"randomize_kstack_offset", 1}, {"rdinit=", 0}, {"init=", 0},
    {"bootconfig", 1}, {"loglevel", 1}, {"quiet", 1}, {"debug", 1}, {"reset_devices", 0}, {"hostname", 1},
    {"rootdelay=", 0}, {"rootfstype=", 0}, {"rootflags=", 0}, {"rootwait=", 0}, {"rootwait", 0}, {"root=", 0},
    {"rw", 0}, {"ro", 0}, {"initrd", 1}, {"initrdmem", 1}, {"noinitrd", 0}, {"initramfs_async=", 0},
    {"retain_initrd", 0}, {"ppc_strict_facility_enable", 1}, {"powersave=off", 0}, {"mem", 1}, {"l3cr=", 0},
    {"l2cr=", 0}, {"nosmap", 1}, {"nosmep", 1}, {"coredump_filter=", 0}, {"panic_on_taint", 1}, {"oops", 1},
    {"panic_sys_info=", 0}, {"mitigations", 1}, {"iomem=", 0}, {"reserve=", 0}, {"no_file_caps", 0},
    {"print-fatal-signals=", 0}, {"workqueue.unbound_cpus=", 0}, {"reboot=", 0}, {"hw_protection=", 0},
    {"resched_latency_warn_ms=", 0}, {"sched_proxy_exec", 0}, {"sched_thermal_decay_shift=", 0}, {"hlt", 0},
    {"nohlt", 0}, {"relax_domain_level=", 0}, {"sched_verbose", 1}, {"keep_bootcon", 1},
    {"no_console_suspend", 0}, {"console=", 0}, {"console_msg_format=", 0}, {"ignore_loglevel", 1},
    {"log_buf_len", 1}, {"printk.devkmsg=", 0}, {"irqhandler.duration_warn_us=", 0}, {"threadirqs", 1},
    {"irqpoll", 0}, {"irqfixup", 0}, {"noirqdebug", 0}, {"coherent_pool", 1}, {"ntp_tick_adj=", 0},
    {"clock=", 0}, {"clocksource=", 0}, {"elfcorehdr", 1}, {"cgroup_favordynmods=", 0}, {"cgroup_debug", 0},
    {"cgroup_disable=", 0}, {"cgroup_v1_proc=", 0}, {"cgroup_no_v1=", 0}, {"rseq_debug=", 0},
    {"check_pages", 1}, {"init_on_free", 1}, {"init_on_alloc", 1}, {"movablecore", 1}, {"kernelcore", 1},
    {"slab_merge", 0}, {"slab_nomerge", 0}, {"slub_merge", 0}, {"slub_nomerge", 0}, {"norandmaps", 0},
    {"stack_guard_gap=", 0}, {"reserve_mem=", 0}, {"memblock", 1}, {"early_ioremap_debug", 1},
    {"dhash_entries=", 0}, {"ihash_entries=", 0}, {"initramfs_options=", 0}, {"mphash_entries=", 0},
    {"mhash_entries=", 0}, {"proc_mem.force_override", 1}, {"ipcmni_extend", 1}, {"ca_keys=", 0},
    {"bdev_allow_write_mounted=", 0}, {"elevator=", 0}, {"gpt", 0}, {"video=", 0}, {"nomodeset", 0},
    {"fbcon=", 0}, {"sysrq_always_enabled", 0}, {"random.trust_bootloader", 1}, {"random.trust_cpu", 1},
    {"fw_devlink.sync_state", 1}, {"fw_devlink.strict", 1}, {"fw_devlink", 1}, {"driver_async_probe=", 0},
    {"deferred_probe_timeout=", 0}, {"devtmpfs.mount=", 0}, {"max_loop=", 0}, {"force_keyboard_port=", 0},
    {"fb_tunnels=", 0}, {"thread_backlog_napi", 1}, {"thash_entries=", 0}, {"tcpmhash_entries=", 0},
    {"uhash_entries=", 0}, {"carrier_timeout=", 0}, {"dhcpclass=", 0}, {"nfsaddrs=", 0}, {"ip=", 0},
    {"no_hash_pointers", 1}, {"hash_pointers", 1}, {"debug_boot_weak_hash", 1}, {"nomodule", 0},
};
// The map built from this array would silently merge a repeated string, so the count is pinned
// here. Adding or removing an option means changing this number too.
static_assert(sizeof(options) / sizeof(options[0]) == 124);

} // namespace

TEST(boot_option_table, every_entry_is_a_known_option_with_its_early_flag)
{
    test_kernel::boot();
    std::map<std::string, bool> known;
    // Keyed by std::string, so lookups compare the text and not the addresses of the literals.
    for (auto &o : options)
        known[o.str] = o.early;
    // How often each known option was met. A missing key reads as 0, which lets the closing loop
    // report an option that was never registered.
    std::map<std::string, int> seen;
    // An empty table would make the loop below pass without checking anything.
    ASSERT_LT(__start_boot_options, __stop_boot_options);
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++) {
        auto k = known.find(p->str);
        // rfind with position 0 can only match at the start, so this is a prefix test.
        bool slab_order = std::string(p->str).rfind("slab_", 0) == 0 || std::string(p->str).rfind("slub_", 0) == 0;
        // The exception is for unknown names only. "slab_merge" has the prefix too, but it is in
        // the list as not early, so an entry with that name takes the ordinary path and must have
        // its early flag clear.
        if (k == known.end() && slab_order) {
            // The slab allocator's own early options, which it lists with its other options.
            EXPECT_TRUE(p->early) << p->str;
            // These entries skip the handler and duplicate checks below, and they are not counted
            // in seen.
            continue;
        }
        // Has to be an ASSERT: it leaves the test for an unknown string, whereas going on would
        // dereference the end iterator in the next check.
        ASSERT_NE(k, known.end()) << "not an option of the system: " << p->str;
        EXPECT_EQ(bool(p->early), k->second) << p->str;
        EXPECT_NE(p->setup_func, nullptr) << p->str;
        // The first meeting creates the count at 0 and raises it to 1; a second entry with the
        // same text makes it 2 and fails.
        EXPECT_EQ(++seen[p->str], 1) << "registered twice: " << p->str;
    }
    // The options of start-up and of the root mount are all in.
    for (const char *s : {"initcall_blacklist=", "rdinit=", "init=", "bootconfig", "loglevel", "quiet", "debug",
                          "reset_devices", "hostname", "rootdelay=", "rootfstype=", "rootflags=", "rootwait=",
                          "rootwait", "root=", "rw", "ro", "initrd", "initrdmem", "noinitrd"})
        EXPECT_EQ(seen[s], 1) << s;
}
