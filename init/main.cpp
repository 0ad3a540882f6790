// start_kernel: the boot task's stack marker, the banner, the architecture set-up, the command
// lines (with CPU 0's hotplug state) and both option passes, the random generator's first
// input, the log buffer, the exception table, the memory allocators, the scheduler, the
// interrupt set-up, the timekeeper, the time base and decrementer, the scheduler clock, the
// delay calibration, the pid allocator and the task-record cache, in that order; then the
// start-up ends (start_kernel_done).  Also the boot options of the first process and of
// start-up itself, and the initcall tables' bounds.
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <vorel/bug.h>
#include <vorel/cmdline.h>
#include <vorel/cpuhotplug.h>
#include <vorel/cpumask.h>
#include <vorel/crash_services.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/rcutree.h>
#include <vorel/interrupt.h>
#include <vorel/jump_label.h>
#include <vorel/maple_tree.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/moduleparam.h>
#include <vorel/percpu.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/radix-tree.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/reboot.h>
#include <vorel/seq_file.h>
#include <vorel/static_call_types.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/system_state.h>
#include <vorel/timekeeping.h>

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

static int unknown_bootoption(char *param, char *val, const char *, void *)
{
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
        unsigned i;
        for (i = 0; init_envp[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                deferred_panic_kind = "env";
                deferred_panic_param = param;
                return 0;
            }
            if (!strncmp(param, init_envp[i], len + 1))
                break;
        }
        init_envp[i] = param;
    } else {
        unsigned i;
        for (i = 0; init_argv[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                deferred_panic_kind = "init";
                deferred_panic_param = param;
                return 0;
            }
        }
        init_argv[i] = param;
    }
    return 0;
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

extern "C" [[noreturn]] void start_kernel()
{
    char *command_line;

    set_task_stack_end_magic(current);

    local_irq_disable();
    early_irqs_disabled = true;
    boot_cpu_init();

    printk(KERN_NOTICE "%s", vorel_banner);
    setup_arch(&command_line);
    mm_core_init_early();
    jump_label_init();
    static_call_init();

    setup_command_line(command_line);
    setup_per_cpu_areas();
    boot_cpu_hotplug_init();

    printk(KERN_NOTICE "Kernel command line: %s\n", saved_cmdline);
    parse_early_param();
    char *after_dashes = parse_args("Booting kernel", static_cmdline, __start___param,
                                    unsigned(__stop___param - __start___param), -1, -1, nullptr,
                                    &unknown_bootoption);
    (void)after_dashes; // the first process's own arguments are set once it is started

    random_init_early(command_line);
    setup_log_buf(0);
    sort_main_extable();
    mm_core_init();
    // Report the memory the allocators now manage and the image's share of it.
    mem_init_print_info();
    maple_tree_init();
    sched_init();
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();

    radix_tree_init();
    rcu_init();
    init_IRQ();
    timekeeping_init();
    time_init();
    sched_clock_init();
    calibrate_delay();
    pid_idr_init();
    fork_init();
    vfs_caches_init();
    seq_file_init();

    start_kernel_done();
}

} // namespace vorel
