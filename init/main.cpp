// start_kernel and what follows it: the start-up steps in their order, the command lines and
// both option passes, the first process's arguments and environment, the boot-configuration
// trailer of the RAM disk, rest_init (process 1, kthreadd and the idle loop), kernel_init with
// the initcall levels, and the choice of the first program.
#include <asm/code_patching.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <vorel/cgroup.h>
#include <vorel/async.h>
#include <vorel/binfmts.h>
#include <vorel/bug.h>
#include <vorel/completion.h>
#include <vorel/clockchips.h>
#include <vorel/cmdline.h>
#include <vorel/cpuhotplug.h>
#include <vorel/cpumask.h>
#include <vorel/device.h>
#include <vorel/crash_services.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/key.h>
#include <vorel/init_syscalls.h>
#include <vorel/initramfs.h>
#include <vorel/kthread.h>
#include <vorel/list.h>
#include <vorel/cpu.h>
#include <vorel/of_fdt.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/rcutree.h>
#include <vorel/srcu.h>
#include <vorel/sched_clock.h>
#include <vorel/slab.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/jump_label.h>
#include <vorel/kasprintf.h>
#include <vorel/kobject.h>
#include <vorel/maple_tree.h>
#include <vorel/memblock.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/moduleparam.h>
#include <vorel/net_namespace.h>
#include <vorel/pagemap.h>
#include <vorel/percpu.h>
#include <vorel/pfn.h>
#include <vorel/pid.h>
#include <vorel/pidfs.h>
#include <vorel/proc_ns.h>
#include <vorel/proc_fs.h>
#include <vorel/vmstat.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/kernel.h>
#include <vorel/radix-tree.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/reboot.h>
#include <vorel/rmap.h>
#include <vorel/seq_file.h>
#include <vorel/static_call_types.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/taskstats.h>
#include <vorel/system_state.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/timer.h>
#include <vorel/vdso_datapage.h>
#include <vorel/utsname.h>
#include <vorel/vt.h>
#include <vorel/workqueue.h>

namespace vorel {

// The first process and its arguments (the normal option pass fills them).
constexpr unsigned MAX_INIT_ARGS = 32;
constinit const char *init_argv[MAX_INIT_ARGS + 2] = {"init"};
constinit const char *init_envp[MAX_INIT_ARGS + 2] = {"HOME=/", "TERM=vorel"};
constinit char *init_command = nullptr;
constinit const char *rdinit_command = "/init";
constinit bool rdinit_given = false;
constinit bool reset_devices = false;

// The command line as the device tree gave it (plus any extra init arguments), and the
// architecture's copy that the normal option pass cuts up in place.
constinit char *saved_cmdline = nullptr;
constinit size_t saved_cmdline_len = 0;
static constinit char *static_cmdline = nullptr;
// Further arguments for the first process; nothing fills it in this build.
static constinit char *extra_init_args = nullptr;

constinit bool early_irqs_disabled = false;

// A table of the first process's arguments or environment overflowed: the kind ("init" or
// "env") and the parameter, reported once the console is up.
static constinit const char *deferred_panic_kind = nullptr;
static constinit const char *deferred_panic_param = nullptr;

static int init_setup(char *str)
{
    init_command = str;
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
    return 1;
}
__setup("init=", init_setup);

static int rdinit_setup(char *str)
{
    rdinit_command = str;
    rdinit_given = true;
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
    return 1;
}
__setup("rdinit=", rdinit_setup);

static int set_reset_devices(char *)
{
    reset_devices = true;
    return 1;
}
__setup("reset_devices", set_reset_devices);

static int warn_bootconfig(char *)
{
    printk(KERN_WARNING "WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
    return 0;
}
early_param("bootconfig", warn_bootconfig);

static int loglevel(char *str)
{
    int newlevel;
    if (get_option(&str, &newlevel)) {
        console_level = newlevel;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

static int quiet_kernel(char *)
{
    console_level = CONSOLE_LOGLEVEL_QUIET;
    return 0;
}
early_param("quiet", quiet_kernel);

static int debug_kernel(char *)
{
    console_level = CONSOLE_LOGLEVEL_DEBUG;
    return 0;
}
early_param("debug", debug_kernel);



// Both copies come from boot memory, 32-byte aligned; failing to get them is fatal.
static void setup_command_line(char *command_line)
{
    size_t xlen = 0, len;
    if (extra_init_args) {
        extra_init_args = strim(extra_init_args);
        xlen = strlen(extra_init_args);
    }
    len = strlen(boot_cmdline) + (xlen ? xlen + 4 : 0) + 1;
    saved_cmdline = static_cast<char *>(__memblock_alloc_or_panic(len, 32, "setup_command_line"));
    len = strlen(command_line) + 1;
    static_cmdline = static_cast<char *>(__memblock_alloc_or_panic(len, 32, "setup_command_line"));
    strcpy(saved_cmdline, boot_cmdline);
    strcpy(static_cmdline, command_line);
    if (xlen) {
        len = strlen(saved_cmdline);
        strcpy(saved_cmdline + len, " -- ");
        strcpy(saved_cmdline + len + 4, extra_init_args);
    }
    saved_cmdline_len = strlen(saved_cmdline);
}

// The parser cut name=value by writing a terminator: write the '=' back, so param is again the
// whole text (a value that started after a quote moves one byte left over the quote).
static void repair_env_string(char *param, char *val)
{
    if (!val)
        return;
    if (val == param + strlen(param) + 1) {
        val[-1] = '=';
    } else if (val == param + strlen(param) + 2) {
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    } else {
        BUG();
    }
}

// Options that no named parameter took: the boot-option table first, then the first process's
// environment (name=value) or arguments (bare words).
static bool obsolete_checksetup(char *line)
{
    bool had_early_param = false;
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
    }
    return had_early_param;
}

// ---- Sysctl settings from the command line ------------------------------------------------------
//
// Parameters beginning with "sysctl." or "sysctl/", and the aliases below, are written to their
// /proc/sys files at the end of start-up through a proc mount of the pass's own.

struct sysctl_alias {
    const char *kernel_param;
    const char *sysctl_param;
};

// Boot parameters that are also sysctls.
static const sysctl_alias sysctl_aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

static const char *sysctl_find_alias(const char *param)
{
    for (const sysctl_alias &alias : sysctl_aliases)
        if (!strcmp(alias.kernel_param, param))
            return alias.sysctl_param;
    return nullptr;
}

bool sysctl_is_alias(const char *param) { return sysctl_find_alias(param) != nullptr; }

// The temporary proc mount of the command-line pass.
static vfsmount *sysctl_proc_mnt;

static int process_sysctl_arg(char *param, char *val, const char *, void *)
{
    if (!strncmp(param, "sysctl", sizeof("sysctl") - 1)) {
        param += sizeof("sysctl") - 1;
        if (param[0] != '/' && param[0] != '.')
            return 0;
        param++;
    } else {
        param = const_cast<char *>(sysctl_find_alias(param));
        if (!param)
            return 0;
    }
    if (!val)
        return -EINVAL;
    size_t len = strlen(val);
    if (len == 0)
        return -EINVAL;

    // The proc mount is made on first use.
    if (!sysctl_proc_mnt) {
        fs_type *proc_type = get_fs_type("proc");
        if (!proc_type) {
            pr_err("Failed to find procfs to set sysctl from command line\n");
            return 0;
        }
        vfsmount *mnt = kern_mount(proc_type);
        put_filesystem(proc_type);
        if (IS_ERR(mnt)) {
            pr_err("Failed to mount procfs to set sysctl from command line\n");
            return 0;
        }
        sysctl_proc_mnt = mnt;
    }

    char *path = kasprintf(GFP_KERNEL, "sys/%s", param);
    if (!path)
        panic("%s: Failed to allocate path for %s\n", __func__, param);
    strreplace(path, '.', '/');

    // The walk starts at the mount's root and may not leave it: ".." at the root stays there.
    struct path root = {sysctl_proc_mnt, sysctl_proc_mnt->mnt_root};
    struct file *file = file_open_root(&root, path, O_WRONLY, 0);
    if (IS_ERR(file)) {
        long err = PTR_ERR(file);
        if (err == -ENOENT)
            pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
        else if (err == -EACCES)
            pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", param, val);
        else
            pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file, param, val);
        goto out;
    }
    {
        loff_t pos = 0;
        ssize_t wret = kernel_write(file, val, len, &pos);
        if (wret < 0) {
            if (wret == -EINVAL)
                pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
            else
                pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR<void>(wret),
                       param, val);
        } else if (size_t(wret) != len) {
            pr_err("Wrote only %ld bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", long(wret),
                   int(len), path, param, val);
        }
        int cerr = filp_close(file, nullptr);
        if (cerr)
            pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR<void>(cerr), param, val);
    }
out:
    kfree(path);
    return 0;
}

void do_sysctl_args()
{
    char *command_line = kstrdup(saved_cmdline, GFP_KERNEL);
    if (!command_line)
        panic("%s: Failed to allocate copy of command line\n", __func__);
    parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, nullptr, process_sysctl_arg);
    if (sysctl_proc_mnt) {
        kern_unmount(sysctl_proc_mnt);
        sysctl_proc_mnt = nullptr;
    }
    kfree(command_line);
}

static int unknown_bootoption(char *param, char *val, const char *, void *)
{
    // Aliases of sysctls are applied by do_sysctl_args.
    if (sysctl_is_alias(param))
        return 0;
    size_t len = strlen(param);
    repair_env_string(param, val);
    if (!strncmp(param, "BOOT_IMAGE=", 11) || !strncmp(param, "kexec", 5))
        return 0;
    if (obsolete_checksetup(param))
        return 0;
    // A parameter of a module that is not loaded.
    if (strnchr(param, len, '.'))
        return 0;
    if (deferred_panic_kind)
        return 0;
    if (val) {
        // An entry of the same name is replaced; reaching entry 32 overflows the table.
        unsigned i;
        for (i = 0; i < MAX_INIT_ARGS && init_envp[i]; i++)
            if (!strncmp(param, init_envp[i], len + 1))
                break;
        if (i == MAX_INIT_ARGS) {
            deferred_panic_kind = "env";
            deferred_panic_param = param;
            return 0;
        }
        init_envp[i] = param;
    } else {
        unsigned i;
        for (i = 0; i < MAX_INIT_ARGS && init_argv[i]; i++)
            ;
        if (i == MAX_INIT_ARGS) {
            deferred_panic_kind = "init";
            deferred_panic_param = param;
            return 0;
        }
        init_argv[i] = param;
    }
    return 0;
}

// Arguments after "--": they go to the first process as they stand.
static int set_init_arg(char *param, char *val, const char *, void *)
{
    if (deferred_panic_kind)
        return 0;
    repair_env_string(param, val);
    // Entries 0..32 may take it; entry 33 stays the terminator.
    unsigned i;
    for (i = 0; i <= MAX_INIT_ARGS && init_argv[i]; i++)
        ;
    if (i > MAX_INIT_ARGS) {
        deferred_panic_kind = "init";
        deferred_panic_param = param;
        return 0;
    }
    init_argv[i] = param;
    return 0;
}

// The options no handler took, in one notice, so the user sees what the first process gets.
static void print_unknown_bootoptions()
{
    if (!init_argv[1] && !init_envp[2])
        return;
    size_t len = 1;
    for (const char *const *p = &init_argv[1]; *p; p++)
        len += strlen(*p) + 1;
    for (const char *const *p = &init_envp[2]; *p; p++)
        len += strlen(*p) + 1;
    char *unknown_options = static_cast<char *>(memblock_alloc(len, 32));
    if (!unknown_options) {
        pr_err("%s: Failed to allocate %zu bytes\n", __func__, len);
        return;
    }
    char *end = unknown_options;
    for (const char *const *p = &init_argv[1]; *p; p++)
        end += sprintf(end, " %s", *p);
    for (const char *const *p = &init_envp[2]; *p; p++)
        end += sprintf(end, " %s", *p);
    pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
              &unknown_options[1]);
    memblock_free(unknown_options, len);
}

bool cmdline_has_extra_options() { return extra_init_args != nullptr; }

// Lines of at most about 1000 characters, cut at blanks; every line but the last ends " \".
void print_kernel_cmdline(const char *cmdline)
{
    static const char prefix[] = "Kernel command line: ";
    constexpr size_t max_line = 1000, cut_limit = max_line - 2;
    size_t len = strlen(cmdline);
    while (len > max_line) {
        const char *cut = nullptr;
        for (const char *p = cmdline; p <= cmdline + cut_limit; p++)
            if (*p == ' ')
                cut = p;
        if (!cut)
            cut = strchr(cmdline + cut_limit + 1, ' ');
        if (!cut)
            break;
        const char *next = cut;
        while (*next == ' ')
            next++;
        // Only blanks follow: this is the last line.
        if (!*next)
            break;
        const char *piece_end = cut;
        while (piece_end > cmdline && piece_end[-1] == ' ')
            piece_end--;
        printk(KERN_NOTICE "%s%.*s%s\n", prefix, int(piece_end - cmdline), cmdline, " \\");
        len -= size_t(next - cmdline);
        cmdline = next;
    }
    if (len)
        printk(KERN_NOTICE "%s%s\n", prefix, cmdline);
}

// A boot-configuration block appended to the RAM disk: "#BOOTCONFIG\n" ends at the RAM disk's
// end or up to 3 bytes before it, preceded by the block's size and checksum (little-endian).
// A block that checks out is cut off the RAM disk so it is not unpacked; the size comes from
// the RAM disk, so it is compared without overflow.
void get_boot_config_from_initrd(unsigned long *start, unsigned long *end)
{
    static const char magic[] = "#BOOTCONFIG\n";
    constexpr size_t magic_len = sizeof(magic) - 1;
    if (!*start || *end <= *start)
        return;
    unsigned long length = *end - *start;
    for (unsigned back = 0; back < 4; back++) {
        if (length < magic_len + 8 + back)
            return;
        const u8 *m = reinterpret_cast<const u8 *>(*end - back - magic_len);
        if (memcmp(m, magic, magic_len))
            continue;
        const u8 *hdr = m - 8;
        u32 size = u32(hdr[0]) | u32(hdr[1]) << 8 | u32(hdr[2]) << 16 | u32(hdr[3]) << 24;
        u32 csum = u32(hdr[4]) | u32(hdr[5]) << 8 | u32(hdr[6]) << 16 | u32(hdr[7]) << 24;
        unsigned long room = reinterpret_cast<unsigned long>(hdr) - *start;
        if (size > room) {
            pr_err("bootconfig size %d is greater than initrd size %ld\n", int(size), long(length));
            return;
        }
        const u8 *data = hdr - size;
        u32 sum = 0;
        for (u32 k = 0; k < size; k++)
            sum += data[k];
        if (sum != csum) {
            pr_err("bootconfig checksum failed\n");
            return;
        }
        *end = reinterpret_cast<unsigned long>(data);
        return;
    }
}

// ---- initcalls ------------------------------------------------------------------------------

static int ignore_unknown_bootoption(char *, char *, const char *, void *) { return 0; }

static void do_initcall_level(int level, char *command_line)
{
    strcpy(command_line, saved_cmdline);
    parse_args(initcall_level_names[level], command_line, __start___param,
               unsigned(__stop___param - __start___param), level, level, nullptr, &ignore_unknown_bootoption);
    if (initcall_debug)
        printk(KERN_DEBUG "entering initcall level: %s\n", initcall_level_names[level]);
    for (int sync = 0; sync < 2; sync++) {
        initcall_range r = initcall_table(level, sync);
        for (const initcall_t *fn = r.start; fn < r.end; fn++)
            do_one_initcall(*fn);
    }
}

static void do_initcalls()
{
    size_t len = saved_cmdline_len + 1;
    char *command_line = static_cast<char *>(kzalloc(len, GFP_KERNEL));
    if (!command_line)
        panic("%s: Failed to allocate %zu bytes\n", __func__, len);
    for (int level = 0; level < INITCALL_LEVELS; level++)
        do_initcall_level(level, command_line);
    kfree(command_line);
}

static void do_pre_smp_initcalls()
{
    if (initcall_debug)
        printk(KERN_DEBUG "entering initcall level: %s\n", "early");
    initcall_range r = initcall_table(-1, false);
    for (const initcall_t *fn = r.start; fn < r.end; fn++)
        do_one_initcall(*fn);
}

initcall_range initcall_table(int level, bool sync)
{
    static const initcall_range tables[INITCALL_LEVELS][2] = {
        {{__start_initcall0, __stop_initcall0}, {__start_initcall0s, __stop_initcall0s}},
        {{__start_initcall1, __stop_initcall1}, {__start_initcall1s, __stop_initcall1s}},
        {{__start_initcall2, __stop_initcall2}, {__start_initcall2s, __stop_initcall2s}},
        {{__start_initcall3, __stop_initcall3}, {__start_initcall3s, __stop_initcall3s}},
        {{__start_initcall4, __stop_initcall4}, {__start_initcall4s, __stop_initcall4s}},
        {{__start_initcall5, __stop_initcall5}, {__start_initcall5s, __stop_initcall5s}},
        {{__start_initcall6, __stop_initcall6}, {__start_initcall6s, __stop_initcall6s}},
        {{__start_initcall7, __stop_initcall7}, {__start_initcall7s, __stop_initcall7s}},
    };
    if (level < 0)
        return sync ? initcall_range{nullptr, nullptr} : initcall_range{__start_initcall_early, __stop_initcall_early};
    if (level >= INITCALL_LEVELS)
        return {nullptr, nullptr};
    return tables[level][sync];
}

// ---- process 1 ----------------------------------------------------------------------------

static DECLARE_COMPLETION(kthreadd_ready);

int run_init_process(const char *init_filename)
{
    init_argv[0] = init_filename;
    pr_info("Run %s as init process\n", init_filename);
    printk(KERN_DEBUG "  with arguments:\n");
    for (const char *const *p = init_argv; *p; p++)
        printk(KERN_DEBUG "    %s\n", *p);
    printk(KERN_DEBUG "  with environment:\n");
    for (const char *const *p = init_envp; *p; p++)
        printk(KERN_DEBUG "    %s\n", *p);
    return kernel_execve(init_filename, init_argv, init_envp);
}

int try_to_run_init_process(const char *init_filename)
{
    int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret;
}

void console_on_rootfs()
{
    file *f = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(f)) {
        pr_err("Warning: unable to open an initial console.\n");
        return;
    }
    // Descriptors 0, 1 and 2, each with a reference of its own; the open's is dropped.
    init_dup(f);
    init_dup(f);
    init_dup(f);
    fput(f);
}

static void kernel_init_freeable()
{
    // Every allocation flag is allowed from here on.
    gfp_allow_all();
    // The process that gets Ctrl-Alt-Del.
    cad_pid = get_task_pid(current, PIDKIND_PID);
    workqueue_init();
    init_mm_internals();

    do_pre_smp_initcalls();

    sched_init_smp();
    workqueue_init_topology();
    async_init();
    page_alloc_init_late();
    // The kernel kobject, /sys/kernel, before any driver code hangs directories on it.
    ksysfs_init();
    driver_init();
    init_irq_proc();

    do_initcalls();

    wait_for_initramfs();
    console_on_rootfs();

    // Without a runnable program in the initial root, mount the real one.
    if (rdinit_command) {
        int ret = init_eaccess(rdinit_command);
        if (ret) {
            if (rdinit_given)
                pr_warn("check access for rdinit=%s failed: %i, ignoring\n", rdinit_command, ret);
            rdinit_command = nullptr;
            prepare_namespace();
        }
    }
}

int kernel_init(void *)
{
    // kthreadd must exist before anything here makes a kernel thread.
    wait_for_completion(&kthreadd_ready);
    kernel_init_freeable();
    // Every asynchronous start-up call has finished before the boot-only memory is released.
    async_synchronize_full();

    system_state = SYSTEM_FREEING_INITMEM;
    free_initmem();
    // Start-up is over: static keys in the read-only-after-init area keep no site list.
    jump_label_init_ro();
    pr_warn("Kernel memory protection not selected by kernel config.\n");
    system_state = SYSTEM_RUNNING;
    rcu_end_inkernel_boot();
    do_sysctl_args();

    if (rdinit_command) {
        int ret = run_init_process(rdinit_command);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", rdinit_command, ret);
    }
    if (init_command) {
        int ret = run_init_process(init_command);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", init_command, ret);
    }
    static const char *const default_inits[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
    for (const char *path : default_inits)
        if (!try_to_run_init_process(path))
            return 0;
    panic("No working init found.  Try passing init= option to kernel. See Vorel Documentation/admin-guide/init.rst for guidance.");
}

[[noreturn]] void rest_init()
{
    rcu_scheduler_starting();

    // Process 1, a user-mode thread (the first program runs in it), kept on the boot CPU.
    int pid = user_mode_thread(kernel_init, nullptr, CLONE_SHARE_FS);
    rcu_read_lock();
    task_struct *tsk = find_task_by_pid_ns(pid, &init_pid_ns);
    tsk->flags |= PF_NO_SETAFFINITY;
    set_cpus_allowed_ptr(tsk, cpumask_of(0));
    rcu_read_unlock();

    // Process 2, the maker of every other kernel thread.
    pid = kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_SHARE_FS | CLONE_SHARE_FILES);
    rcu_read_lock();
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    rcu_read_unlock();

    system_state = SYSTEM_SCHEDULING;
    complete(&kthreadd_ready);

    // The boot task becomes the idle task.
    schedule_preempt_disabled();
    cpu_startup_entry(CPUHP_ONLINE);
}

// ---- start_kernel ---------------------------------------------------------------------------

extern "C" [[noreturn]] void start_kernel()
{
    char *command_line;

    set_task_stack_end_magic(current);
    cgroup_init_early();

    local_irq_disable();
    early_irqs_disabled = true;
    boot_cpu_init();

    printk(KERN_NOTICE "%s", vorel_banner);
    setup_arch(&command_line);
    mm_core_init_early();
    jump_label_init();
    static_call_init();

    get_boot_config_from_initrd(&initrd_start, &initrd_end);

    setup_command_line(command_line);
    setup_per_cpu_areas();
    boot_cpu_hotplug_init();

    print_kernel_cmdline(saved_cmdline);
    parse_early_param();
    char *after_dashes = parse_args("Booting kernel", static_cmdline, __start___param,
                                    unsigned(__stop___param - __start___param), -1, -1, nullptr,
                                    &unknown_bootoption);
    if (!deferred_panic_kind)
        print_unknown_bootoptions();
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
    if (extra_init_args)
        parse_args("Setting extra init args", extra_init_args, nullptr, 0, -1, -1, nullptr, set_init_arg);

    random_init_early(command_line);
    setup_log_buf(0);
    vfs_caches_init_early();
    sort_main_extable();
    // trap_init: not in this kernel.
    mm_core_init();
    maple_tree_init();
    poking_init();
    sched_init();
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();

    radix_tree_init();
    workqueue_init_early();
    rcu_init();
    kvfree_rcu_init();
    early_irq_init();
    init_IRQ();
    tick_init();
    timers_init();
    srcu_init();
    hrtimers_init();
    softirq_init();
    vdso_setup_data_pages();
    timekeeping_init();
    time_init();
    random_init();

    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    early_irqs_disabled = false;
    local_irq_enable();

    kmem_cache_init_late();
    // The console initialisation: the virtual consoles, the only console of that stage.
    con_init();

    if (deferred_panic_kind)
        panic("Too many boot %s vars at `%s'", deferred_panic_kind, deferred_panic_param);

    if (initrd_start && !initrd_below_start_ok && PHYS_PFN(__pa(initrd_start)) < min_low_pfn) {
        pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", (unsigned long)PHYS_PFN(__pa(initrd_start)),
                min_low_pfn);
        initrd_start = 0;
    }

    setup_per_cpu_pageset();
    sched_clock_init();
    calibrate_delay();
    pid_idr_init();
    anon_vma_init();
    thread_stack_cache_init();
    cred_init();
    fork_init();
    proc_caches_init();
    uts_ns_init();
    // time_ns_init: time namespaces come from kmalloc, nothing to set up.
    key_init();
    net_ns_init();
    vfs_caches_init();
    pagecache_init();
    signals_init();
    seq_file_init();
    proc_root_init();
    nsfs_init();
    pidfs_init();
    cgroup_init();
    taskstats_init_early();

    // rest_init in the product image; the console test image and the hosted boot end here.
    start_kernel_done();
}

} // namespace vorel
