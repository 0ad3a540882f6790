// The boot-option table, the boot command line and the initcall tables.  Options register with
// early_param (handled by the early pass, before memory is sized) or __setup (handled by the
// normal boot pass); the records land in the section "boot_options", whose bounds the linker
// provides.  Initcalls register by level: early, then pure (0), core (1), postcore (2), arch
// (3), subsys (4), fs (5), device (6) and late (7); each level's _sync form runs after the
// level's plain ones.  Within a table the order is the link order.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

// Code that only start-up runs: placed with the boot-only text, which is freed when start-up
// ends (the host build frees nothing).
#define __init_text __section(".init.text")

namespace vorel {

constexpr size_t COMMAND_LINE_SIZE = 2048;

struct boot_option_entry {
    const char *str;
    int (*setup_func)(char *val); // early options: non-zero means malformed
    int early;
};

extern "C" const boot_option_entry __start_boot_options[], __stop_boot_options[];

// The command line from the device tree's "bootargs".
extern char boot_cmdline[COMMAND_LINE_SIZE];
// The initial node name ("hostname=" sets it).
extern char init_nodename[];

void parse_early_param();
void parse_early_options(char *cmdline);

// What follows start_kernel's steps: the product image goes on with rest_init; the console
// test image runs the routines its command line names; the hosted boot returns to the test that
// started it.  Each program links its own definition.
[[noreturn]] void start_kernel_done();
// Starts process 1 (kernel_init) and kthreadd, then the boot task becomes the idle task.
[[noreturn]] void rest_init();
int kernel_init(void *unused);
// Prints the command line in lines of at most about 1000 characters, cut at blanks.
void print_kernel_cmdline(const char *cmdline);
// Cuts a boot-configuration block that checks out off the end of the RAM disk [start, end).
void get_boot_config_from_initrd(unsigned long *start, unsigned long *end);
bool cmdline_has_extra_options();
// The first program: run_init_process gives kernel_execve's result; try_to_run_init_process
// also reports a program that exists but does not run.
int run_init_process(const char *init_filename);
int try_to_run_init_process(const char *init_filename);
void console_on_rootfs();
void wait_for_initramfs();
// The root mount (the "root=", "rootfstype=", "rootflags=", "rootwait", "ro"/"rw" options).
void prepare_namespace();
void mount_root(char *root_device_name);
void mount_root_generic(const char *name, const char *pretty_name, unsigned long flags);
int do_mount_root(const char *name, const char *fs, unsigned long flags, const void *data);
int split_fs_names(char *page, size_t size);
void initrd_load();
void init_rootfs();
struct fs_context;
struct fs_type;
int rootfs_init_fs_context(fs_context *fc);
// "rootfs": the type of the in-memory root, registered when the mount tree is set up.
extern fs_type rootfs_fs_type;
extern char root_device_name[64];
extern char *root_fs_names;
extern unsigned long root_mount_flags;
extern int root_wait;
extern u32 root_dev;
extern int mount_initrd;
extern bool rootfs_is_tmpfs;
// Set by "initcall_debug": each initcall is traced.
extern bool initcall_debug;
extern "C" [[noreturn]] void start_kernel();

// The command line as the device tree gave it, and its length.
extern char *saved_cmdline;
extern size_t saved_cmdline_len;
// The first process's arguments and environment (options no handler took end up there).
extern const char *init_argv[];
extern const char *init_envp[];
// Set while interrupts must stay off in early start-up.
extern bool early_irqs_disabled;

typedef int (*initcall_t)();

// The bounds of each initcall table: the section initcall_early, and initcallN and initcallNs
// (the _sync forms) of each level N; the console's linker script lays them out in that order.
#define VOREL_INITCALL_TABLE(sec)                                                                  \
    extern "C" const initcall_t __start_##sec[], __stop_##sec[];
VOREL_INITCALL_TABLE(initcall_early)
VOREL_INITCALL_TABLE(initcall0)
VOREL_INITCALL_TABLE(initcall0s)
VOREL_INITCALL_TABLE(initcall1)
VOREL_INITCALL_TABLE(initcall1s)
VOREL_INITCALL_TABLE(initcall2)
VOREL_INITCALL_TABLE(initcall2s)
VOREL_INITCALL_TABLE(initcall3)
VOREL_INITCALL_TABLE(initcall3s)
VOREL_INITCALL_TABLE(initcall4)
VOREL_INITCALL_TABLE(initcall4s)
VOREL_INITCALL_TABLE(initcall5)
VOREL_INITCALL_TABLE(initcall5s)
VOREL_INITCALL_TABLE(initcall6)
VOREL_INITCALL_TABLE(initcall6s)
VOREL_INITCALL_TABLE(initcall7)
VOREL_INITCALL_TABLE(initcall7s)
#undef VOREL_INITCALL_TABLE

constexpr int INITCALL_LEVELS = 8;
// The level names, as the initcall trace prints them.
inline constexpr const char *initcall_level_names[INITCALL_LEVELS] = {"pure", "core", "postcore", "arch",
                                                                      "subsys", "fs", "device", "late"};

// Runs one initcall: its result, or -EPERM for one "initcall_blacklist=" names (not run).  An
// initcall that leaves preemption or interrupts off is warned about and repaired.
int do_one_initcall(initcall_t fn);

struct initcall_range {
    const initcall_t *start, *end;
};
// The plain (sync false) or _sync table of level 0..7, or the early table (level -1).
initcall_range initcall_table(int level, bool sync);

} // namespace vorel

#define __setup_param(str, unique_id, fn, early)                                                   \
    static const ::vorel::boot_option_entry __setup_##unique_id __used                             \
        __section("boot_options") __aligned(4) = {str, fn, early}
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

#define ___define_initcall(fn, sec)                                                                \
    static const ::vorel::initcall_t __initcall_##sec##_##fn __used __section(#sec) __aligned(4) = fn
#define early_initcall(fn) ___define_initcall(fn, initcall_early)
#define pure_initcall(fn) ___define_initcall(fn, initcall0)
#define pure_initcall_sync(fn) ___define_initcall(fn, initcall0s)
#define core_initcall(fn) ___define_initcall(fn, initcall1)
#define core_initcall_sync(fn) ___define_initcall(fn, initcall1s)
#define postcore_initcall(fn) ___define_initcall(fn, initcall2)
#define postcore_initcall_sync(fn) ___define_initcall(fn, initcall2s)
#define arch_initcall(fn) ___define_initcall(fn, initcall3)
#define arch_initcall_sync(fn) ___define_initcall(fn, initcall3s)
#define subsys_initcall(fn) ___define_initcall(fn, initcall4)
#define subsys_initcall_sync(fn) ___define_initcall(fn, initcall4s)
#define fs_initcall(fn) ___define_initcall(fn, initcall5)
#define fs_initcall_sync(fn) ___define_initcall(fn, initcall5s)
#define device_initcall(fn) ___define_initcall(fn, initcall6)
#define device_initcall_sync(fn) ___define_initcall(fn, initcall6s)
#define late_initcall(fn) ___define_initcall(fn, initcall7)
#define late_initcall_sync(fn) ___define_initcall(fn, initcall7s)
