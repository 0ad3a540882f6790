// Panic ownership: the processor that panics owns the panic for the rest of the run.
// Also the rest of the fatal-error services: panic itself, the warning path, the bracketing
// of oops reports, and the taint mask that every later report shows.
#pragma once

#include <stdarg.h>
#include <vorel/atomic.h>
#include <vorel/compiler.h>

namespace vorel {

struct pt_regs;

constexpr int PANIC_CPU_INVALID = -1;
extern atomic_t panic_cpu;

bool panic_try_start();
void panic_reset();
bool panic_in_progress();
bool panic_on_this_cpu();
bool panic_on_other_cpu();

[[noreturn]] __printf(1, 2) void panic(const char *fmt, ...);
[[noreturn]] __printf(1, 0) void vpanic(const char *fmt, va_list args);
void nmi_panic(pt_regs *regs, const char *msg);
[[noreturn]] void panic_smp_self_stop();
[[noreturn]] void nmi_panic_self_stop(pt_regs *regs);

// Settings (parameters and sysctls of the "kernel" directory).
extern int panic_timeout;         // "panic": seconds before the restart; 0 waits forever, <0 at once
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern int pause_on_oops;
extern unsigned long panic_print; // system information to print, PANIC_PRINT_* bits
extern bool panic_console_replay;
extern bool crash_kexec_post_notifiers;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
// The platform's panic blinker: called with an alternating state, returns the milliseconds it
// used.  None installed: a blinker that does nothing is used.
extern long (*panic_blink)(int state);

constexpr unsigned long PANIC_PRINT_TASK_INFO = 0x01;
constexpr unsigned long PANIC_PRINT_MEM_INFO = 0x02;
constexpr unsigned long PANIC_PRINT_TIMER_INFO = 0x04;
constexpr unsigned long PANIC_PRINT_LOCK_INFO = 0x08;
constexpr unsigned long PANIC_PRINT_FTRACE_INFO = 0x10;
constexpr unsigned long PANIC_PRINT_ALL_PRINTK_MSG = 0x20;
constexpr unsigned long PANIC_PRINT_ALL_CPU_BT = 0x40;
constexpr unsigned long PANIC_PRINT_BLOCKED_TASKS = 0x80;

// Taint flags (bit numbers).
constexpr unsigned TAINT_PROPRIETARY_MODULE = 0;
constexpr unsigned TAINT_FORCED_MODULE = 1;
constexpr unsigned TAINT_CPU_OUT_OF_SPEC = 2;
constexpr unsigned TAINT_FORCED_RMMOD = 3;
constexpr unsigned TAINT_MACHINE_CHECK = 4;
constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr unsigned TAINT_USER = 6;
constexpr unsigned TAINT_DIE = 7;
constexpr unsigned TAINT_OVERRIDDEN_ACPI_TABLE = 8;
// TAINT_WARN (9) is in bug.h, where warning sites record it.
constexpr unsigned TAINT_CRAP = 10;
constexpr unsigned TAINT_FIRMWARE_WORKAROUND = 11;
constexpr unsigned TAINT_OOT_MODULE = 12;
constexpr unsigned TAINT_UNSIGNED_MODULE = 13;
constexpr unsigned TAINT_SOFTLOCKUP = 14;
constexpr unsigned TAINT_LIVEPATCH = 15;
constexpr unsigned TAINT_AUX = 16;
constexpr unsigned TAINT_RANDSTRUCT = 17;
constexpr unsigned TAINT_TEST = 18;
constexpr unsigned TAINT_FWCTL = 19;
constexpr unsigned TAINT_FLAGS_COUNT = 20;
constexpr unsigned long TAINT_FLAGS_MAX = (1ul << TAINT_FLAGS_COUNT) - 1;

// Second argument of add_taint: whether lock debugging stays trustworthy.
constexpr int LOCKDEP_STILL_OK = 0;
constexpr int LOCKDEP_NOW_UNRELIABLE = 1;

void add_taint(unsigned flag, int lockdep_ok);
// The letter of a set taint flag (for module flags texts).
char taint_flag_letter(unsigned flag);
bool test_taint(unsigned flag);
unsigned long get_taint();
const char *print_tainted();
const char *print_tainted_verbose();
// Writing the "tainted" sysctl (capability already checked): 0 or -EINVAL.
int proc_taint_write(unsigned long value);
// Boot options "panic_on_taint" and "oops": 0 or -EINVAL.
int panic_on_taint_setup(char *s);
int oops_setup(char *s);
// Post-core start-up: the taint text buffer for the verbose form.
int alloc_taint_buf();

extern atomic_t warn_count;

// The formatted message part of a warning.
struct warn_args {
    const char *fmt;
    va_list args;
};

void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs, warn_args *args);
void check_panic_on_warn(const char *origin);

void oops_enter();
void oops_exit();
bool oops_may_print();

} // namespace vorel
