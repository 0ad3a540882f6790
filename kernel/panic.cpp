// Panic, warnings, oopses and taint.
//
// Panic ownership: the owner goes from "none" to the panicking processor once and never back,
// except through panic_reset (a crash handler's).  There is one processor, number 0.
//
// A panic never returns: it prints, notifies, dumps the log, flushes the consoles and then
// restarts the machine or waits forever, as the "panic" setting says.  Taint bits are only
// ever set; the warning counter only grows.
#include <stdarg.h>

#include <asm/delay.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/bitops.h>
#include <vorel/console.h>
#include <vorel/crash_services.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/kmsg_dump.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/sched.h>
#include <vorel/seq_buf.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>


namespace vorel {

// Holds PANIC_CPU_INVALID while nobody is panicking, otherwise the number of the processor that
// owns the panic. It is claimed and released by compare-and-exchange, so of several contenders
// exactly one sees its claim succeed.
constinit atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);

static constexpr int this_cpu = 0;

// True only for the call that moves the owner from none to this processor. A second call by the
// owner returns false as well, so a false result alone doesn't mean another processor is
// panicking; vpanic and nmi_panic also ask panic_on_other_cpu.
bool panic_try_start() { return atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu) == PANIC_CPU_INVALID; }
// The exchange expects this_cpu as the old value, so the call does nothing when there is no owner
// or the owner is someone else.
void panic_reset() { atomic_cmpxchg(&panic_cpu, this_cpu, PANIC_CPU_INVALID); }
bool panic_in_progress() { return atomic_read(&panic_cpu) != PANIC_CPU_INVALID; }
bool panic_on_this_cpu() { return atomic_read(&panic_cpu) == this_cpu; }
bool panic_on_other_cpu() { return panic_in_progress() && !panic_on_this_cpu(); }

// Settings.
constinit int panic_timeout = 10;
constinit int panic_on_oops = 1;
constinit int panic_on_warn = 0;
// Number of warnings at which check_panic_on_warn panics; 0 turns the limit off.
constinit unsigned int warn_limit = 0;
// Seconds for which do_oops_enter_exit stalls after an oops; 0 skips the stalling altogether.
constinit int pause_on_oops = 0;
constinit unsigned long panic_print = 0;
constinit bool panic_console_replay = false;
constinit bool crash_kexec_post_notifiers = false;
// Mask of taint bits that make add_taint panic; 0 means none. add_taint clears it just before it
// panics.
constinit unsigned long panic_on_taint = 0;
constinit bool panic_on_taint_nousertaint = false;
// Called with a state that alternates 1, 0, 1, and so on, starting at 1. It must return the
// milliseconds it spent, since panic_wait adds the result to its elapsed time.
long (*panic_blink)(int state) = nullptr;

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

// Setting panic_print, by parameter or sysctl, logs the deprecation note once.
static void panic_print_deprecated()
{
    pr_info_once("Kernel: The 'panic_print' parameter is now deprecated. Please use 'panic_sys_info' and "
                 "'panic_console_replay' instead.\n");
}

static int panic_print_set(const char *val, const kernel_param *kp)
{
    panic_print_deprecated();
    return param_set_ulong(val, kp);
}

// Reads and the actual parsing use the stock unsigned long helpers; the set operation is replaced
// only so that a write also logs the note.
static constexpr kernel_param_ops panic_print_ops = {0, panic_print_set, param_get_ulong, nullptr};

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_console_replay, panic_console_replay, bool, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);
module_param_cb("", panic_print, &panic_print_ops, &panic_print, 0644);

constinit atomic_t warn_count = ATOMIC_INIT(0);

static constinit unsigned long tainted_mask = 0;

static constexpr int PANIC_TIMER_STEP = 100; // ms between blink checks
static constexpr int PANIC_BLINK_INTERVAL = 200;
static constexpr unsigned PANIC_BUF_SIZE = 1024;

// Static, so that formatting the message takes no large stack buffer and no allocation. A panic
// that re-enters on the owner overwrites the earlier text.
static char panic_buf[PANIC_BUF_SIZE];
static bool panic_cpus_stopped; // the crash-kernel way of stopping the others was taken

static void panic_mdelay(unsigned ms)
{
    // Delays in one-millisecond slices by busy waiting, so it needs neither the scheduler nor
    // timer interrupts and works with interrupts off.
    while (ms--)
        udelay(1000);
}

static long no_blink(int) { return 0; }

void panic_smp_self_stop()
{
    for (;;)
        cpu_relax();
}

void nmi_panic_self_stop(pt_regs *) { panic_smp_self_stop(); }

// Returns without doing anything when this processor already owns the panic, so an NMI that lands
// in the middle of vpanic lets the interrupted panic carry on.
void nmi_panic(pt_regs *regs, const char *msg)
{
    // The claim is made here, so the claim inside vpanic then fails; vpanic goes on because the
    // owner is still this processor.
    if (panic_try_start())
        panic("%s", msg);
    else if (panic_on_other_cpu())
        nmi_panic_self_stop(regs);
}

// Waits "panic" seconds (or forever with forever set), calling the blinker every 200 ms of
// elapsed time; the blinker's own time counts as elapsed.
static void panic_wait(long (*blink)(int), bool forever)
{
    int state = 0;
    long next_blink = 0;
    // Widened to long before multiplying, so a large timeout in seconds can't overflow int as
    // milliseconds.
    long limit = long(panic_timeout) * 1000;
    for (long i = 0; forever || i < limit; i += PANIC_TIMER_STEP) {
        if (i >= next_blink) {
            state ^= 1;
            // With a blinker returning 50, the first call moves i from 0 to 50 and sets next_blink
            // to 250. The steps then give i = 150 and i = 250, where the second call is made. With
            // no_blink the calls fall at 0, 200, 400 and so on.
            i += blink(state);
            next_blink = i + PANIC_BLINK_INTERVAL;
        }
        panic_mdelay(PANIC_TIMER_STEP);
    }
}

void vpanic(const char *fmt, va_list args)
{
    bool post_notifiers = crash_kexec_post_notifiers;
    // A warning during the panic must not panic again.
    if (panic_on_warn)
        panic_on_warn = 0;
    // Nothing may interrupt or reschedule the sequence from here. Interrupts come back only before
    // the endless wait at the bottom.
    local_irq_disable();
    preempt_disable();

    // Only one processor panics; the owner may re-enter and repeats the sequence.
    if (!panic_try_start() && panic_on_other_cpu())
        panic_smp_self_stop();

    console_verbose();
    bust_spinlocks(1);

    vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
    // A message longer than 1023 characters has been cut by vsnprintf. One trailing newline is
    // dropped because the lines that print panic_buf add their own text or newline after it.
    size_t len = strlen(panic_buf);
    if (len && panic_buf[len - 1] == '\n')
        panic_buf[len - 1] = '\0';

    pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

    // The stack is printed only if TAINT_DIE is not set and oops_in_progress is at most 1.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

    if (post_notifiers)
        panic_cpus_stopped = true;

    printk_legacy_allow_panic_sync();

    atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);

    sys_info(panic_print);

    kmsg_dump_desc(KMSG_DUMP_PANIC, panic_buf);

    console_unblank();
    debug_locks_off();
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    if ((panic_print & PANIC_PRINT_ALL_PRINTK_MSG) || panic_console_replay)
        console_flush_on_panic(CONSOLE_REPLAY_ALL);

    // Both waits use this local pointer, so they keep one blinker even if panic_blink is changed
    // meanwhile.
    long (*blink)(int) = panic_blink ? panic_blink : no_blink;
    if (!panic_blink)
        panic_blink = no_blink;

    // A positive timeout waits and then restarts, a negative one restarts at once, and 0 skips
    // both blocks and goes straight to the endless wait.
    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
        panic_wait(blink, false);
    }
    if (panic_timeout != 0) {
        // REBOOT_UNDEFINED means no special mode was chosen for panics, and the ordinary
        // reboot_mode stays in force.
        if (panic_reboot_mode != REBOOT_UNDEFINED)
            reboot_mode = panic_reboot_mode;
        emergency_restart();
    }

    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
    // Set after the closing line has been logged and before the last flush, so the end marker is
    // already in the log when this takes effect.
    printk_suppressed = true;
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    nbcon_atomic_flush_unsafe();
    local_irq_enable();
    // With forever set the loop has no exit, which is what makes the unreachable mark after it
    // valid.
    panic_wait(blink, true);
    __builtin_unreachable();
}

void panic(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vpanic(fmt, args);
}

// Taint.

struct taint_flag {
    char c_true;
    char c_false;
    const char *desc;
};

// The index is the taint bit number, so the order must follow the TAINT_ constants. A count larger
// than the list would leave null names, and taint_buf_size could then no longer be evaluated at
// compile time.
static constexpr taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {'P', 'G', "PROPRIETARY_MODULE"},
    {'F', ' ', "FORCED_MODULE"},
    {'S', ' ', "CPU_OUT_OF_SPEC"},
    {'R', ' ', "FORCED_RMMOD"},
    {'M', ' ', "MACHINE_CHECK"},
    {'B', ' ', "BAD_PAGE"},
    {'U', ' ', "USER"},
    {'D', ' ', "DIE"},
    {'A', ' ', "OVERRIDDEN_ACPI_TABLE"},
    {'W', ' ', "WARN"},
    {'C', ' ', "CRAP"},
    {'I', ' ', "FIRMWARE_WORKAROUND"},
    {'O', ' ', "OOT_MODULE"},
    {'E', ' ', "UNSIGNED_MODULE"},
    {'L', ' ', "SOFTLOCKUP"},
    {'K', ' ', "LIVEPATCH"},
    {'X', ' ', "AUX"},
    {'T', ' ', "RANDSTRUCT"},
    {'N', ' ', "TEST"},
    {'J', ' ', "FWCTL"},
};

char taint_flag_letter(unsigned flag) { return flag < TAINT_FLAGS_COUNT ? taint_flags[flag].c_true : '?'; }

static constexpr char TAINT_PREFIX[] = "Tainted: ";

// Room for the prefix and, per flag, "[x]=", the separator and the name, and the terminator.
static constexpr unsigned taint_buf_size()
{
    unsigned n = sizeof(TAINT_PREFIX) - 1;
    for (auto &t : taint_flags) {
        unsigned l = 0;
        while (t.desc[l])
            l++;
        // Six is four for "[x]=" and two for ", ". For this table the total is 9 for the prefix,
        // 20 times 6, 200 for the names and 1 for the terminator: 330 bytes. The first flag
        // printed has no separator, which leaves two bytes spare.
        n += 6 + l;
    }
    return n + 1;
}

static constexpr unsigned TAINT_BOOT_BUF_SIZE = 350;
static char taint_boot_buf[TAINT_BOOT_BUF_SIZE];
static char taint_full_buf[taint_buf_size()];
static constinit char *taint_buf = taint_boot_buf;
static constinit unsigned taint_buf_len = TAINT_BOOT_BUF_SIZE;

int alloc_taint_buf()
{
    // The pointer and the length describe one buffer and must be changed together.
    taint_buf = taint_full_buf;
    taint_buf_len = sizeof(taint_full_buf);
    return 0;
}

// The text lives in the shared taint buffer, so the next call overwrites what an earlier one
// returned.
static const char *tainted_text(bool verbose)
{
    seq_buf sb;
    seq_buf_init(&sb, taint_buf, taint_buf_len);
    // Read once, so the zero test and the loop work on the same value even if a bit is added
    // meanwhile.
    unsigned long mask = READ_ONCE(tainted_mask);
    if (!mask) {
        seq_buf_puts(&sb, "Not tainted");
        return seq_buf_str(&sb);
    }
    seq_buf_puts(&sb, TAINT_PREFIX);
    bool first = true;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++) {
        const taint_flag &t = taint_flags[i];
        bool set = mask & (1ul << i);
        // For mask 0x201 the short form is P, eight spaces, W and then spaces, one column per
        // flag; with bit 0 clear the first column shows G. The verbose form is "Tainted:
        // [P]=PROPRIETARY_MODULE, [W]=WARN".
        if (!verbose) {
            seq_buf_putc(&sb, set ? t.c_true : t.c_false);
        } else if (set) {
            seq_buf_printf(&sb, "%s[%c]=%s", first ? "" : ", ", t.c_true, t.desc);
            first = false;
        }
    }
    return seq_buf_str(&sb);
}

const char *print_tainted() { return tainted_text(false); }
const char *print_tainted_verbose() { return tainted_text(true); }

// The range test comes first because shifting by the width of the type or more is undefined.
bool test_taint(unsigned flag) { return flag < TAINT_FLAGS_COUNT && (READ_ONCE(tainted_mask) & (1ul << flag)); }

unsigned long get_taint() { return READ_ONCE(tainted_mask); }

// The flag is not range-checked here, so callers must pass one below TAINT_FLAGS_COUNT.
void add_taint(unsigned flag, int lockdep_ok)
{
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");
    set_bit(flag, &tainted_mask);
    // Tests the whole mask rather than just the new flag, so a bit set earlier counts too.
    if (tainted_mask & panic_on_taint) {
        // Cleared before panicking, so a taint added while the panic runs doesn't start another.
        panic_on_taint = 0;
        panic("panic_on_taint set ...");
    }
}

int proc_taint_write(unsigned long value)
{
    // Checked before any bit is set, so a refused write adds nothing.
    if (panic_on_taint_nousertaint && (value & panic_on_taint))
        return -EINVAL;
    // Goes through add_taint bit by bit, so a write here can trigger panic_on_taint too. Bits at
    // or above TAINT_FLAGS_COUNT are ignored.
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
        if (value & (1ul << i))
            add_taint(i, LOCKDEP_STILL_OK);
    return 0;
}

// The "tainted" sysctl: reads show the mask; a write, by an administrator only, adds the bits of
// an unsigned long and never clears one.
static int proc_taint(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long tmp = get_taint();
    // The copied entry points at a local, so the generic handler never stores into tainted_mask; a
    // plain store there could clear bits.
    ctl_table t = *table;
    t.data = &tmp;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0 || !write)
        return err;
    return proc_taint_write(tmp);
}

// Writing "panic_print" logs the same deprecation note as the parameter.
static int sysctl_panic_print_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write)
        panic_print_deprecated();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// "panic_print" and "panic_sys_info" share one variable, so a write to either shows in both.
// "tainted" has no data pointer because proc_taint supplies its own. "panic_on_warn" is bounded to
// 0 and 1 here.
static const ctl_table kern_panic_table[] = {
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "warn_limit", .data = &warn_limit, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_douintvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "panic_print", .data = &panic_print, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = sysctl_panic_print_handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "panic_sys_info", .data = &panic_print, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = sysctl_sys_info_handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "tainted", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_taint, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

static int kernel_panic_sysctls_init()
{
    register_sysctl_init("kernel", kern_panic_table);
    return 0;
}
late_initcall(kernel_panic_sysctls_init);

// "panic_on_taint=<hex mask>[,nousertaint]"
int panic_on_taint_setup(char *s)
{
    if (!s)
        return -EINVAL;
    char field[24];
    size_t len = strcspn(s, ",");
    // Leaves room for the terminator, so at most 23 characters of mask are accepted.
    if (len >= sizeof(field))
        return -EINVAL;
    memcpy(field, s, len);
    field[len] = '\0';
    unsigned long mask;
    if (kstrtoul(field, 16, &mask))
        return -EINVAL;
    // Unknown bits are dropped first, so a mask made up only of those is refused like 0. For
    // "200,nousertaint", len is 3 and the mask is 0x200, which is the W flag.
    mask &= TAINT_FLAGS_MAX;
    if (!mask)
        return -EINVAL;
    panic_on_taint = mask;
    // An unrecognised suffix is ignored and the mask still applies.
    if (s[len] == ',' && strcmp(s + len + 1, "nousertaint") == 0)
        panic_on_taint_nousertaint = true;
    pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
            panic_on_taint_nousertaint ? "enabled" : "disabled");
    return 0;
}

int oops_setup(char *s)
{
    if (!s)
        return -EINVAL;
    // Only "panic" has an effect; other values are accepted and leave the setting alone.
    if (strcmp(s, "panic") == 0)
        panic_on_oops = 1;
    return 0;
}

early_param("panic_on_taint", panic_on_taint_setup);
early_param("oops", oops_setup);

// Warnings.

void check_panic_on_warn(const char *origin)
{
    if (panic_on_warn)
        panic("%s: panic_on_warn set ...\n", origin);
    // Counted before the comparison, so a warn_limit of 1 panics on the first warning and 3 on the
    // third.
    unsigned int count = unsigned(atomic_inc_return(&warn_count));
    if (warn_limit && count >= warn_limit)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin, int(warn_limit));
}

void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs, warn_args *args)
{
    nbcon_cpu_emergency_enter();
    if (file)
        pr_warn("WARNING: %s:%d at %pS, CPU#%d: %s/%d\n", file, line, caller, this_cpu, task_comm(current), task_pid_nr(current));
    else
        pr_warn("WARNING: at %pS, CPU#%d: %s/%d\n", caller, this_cpu, task_comm(current), task_pid_nr(current));
    if (args)
        vprintk(args->fmt, args->args);
    print_modules();
    if (regs)
        show_regs(regs);
    // If this panics, nothing below runs, and any stack trace is left to vpanic.
    check_panic_on_warn("kernel");
    // Stands in for show_regs, so a report has either the registers or a plain stack trace.
    if (!regs)
        dump_stack();
    pr_warn("---[ end trace %016llx ]---\n", 0ull);
    // Comes after the end marker, so the report is complete if this taint triggers panic_on_taint.
    add_taint(taint, LOCKDEP_STILL_OK);
    nbcon_cpu_emergency_exit();
}

// Oopses.  While one oops prints, others may be stalled for pause_on_oops seconds so that
// the first report stays readable.

static DEFINE_SPINLOCK(pause_on_oops_lock);
static bool pause_on_oops_printing;
static int pause_on_oops_countdown;

// Called on both entry and exit; the shared state decides the role. The first caller sets the
// printing flag and goes on. The next finds it set with no countdown running and becomes the
// timer: it waits pause_on_oops seconds and clears the flag. Callers arriving meanwhile wait for
// the count to reach 0. With a single oops, its own oops_exit is the timer.
static void do_oops_enter_exit()
{
    unsigned long flags;
    spin_lock_irqsave(&pause_on_oops_lock, flags);
    if (!pause_on_oops_printing) {
        pause_on_oops_printing = true;
    } else if (!pause_on_oops_countdown) {
        pause_on_oops_countdown = pause_on_oops;
        while (pause_on_oops_countdown) {
            // The lock is released for each second of delay, so later callers can get in and see
            // the countdown; the count itself changes only under the lock.
            spin_unlock_irqrestore(&pause_on_oops_lock, flags);
            panic_mdelay(1000);
            spin_lock_irqsave(&pause_on_oops_lock, flags);
            pause_on_oops_countdown--;
        }
        pause_on_oops_printing = false;
    } else {
        // Polls every millisecond and never changes the count, so several waiters don't shorten
        // the pause.
        while (pause_on_oops_countdown) {
            spin_unlock_irqrestore(&pause_on_oops_lock, flags);
            panic_mdelay(1);
            spin_lock_irqsave(&pause_on_oops_lock, flags);
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

bool oops_may_print() { return !pause_on_oops_printing; }

// Must be paired with oops_exit, which closes the emergency section opened here.
void oops_enter()
{
    nbcon_cpu_emergency_enter();
    debug_locks_off();
    if (pause_on_oops)
        do_oops_enter_exit();
}

void oops_exit()
{
    if (pause_on_oops)
        do_oops_enter_exit();
    pr_warn("---[ end trace %016llx ]---\n", 0ull);
    nbcon_cpu_emergency_exit();
    // Comes last, so the end marker is logged before the dump is taken.
    kmsg_dump(KMSG_DUMP_OOPS);
}

} // namespace vorel
