// Message storage and emission: the printk family formats a message, takes the level and the
// continuation mark out of its prefix, stamps it with time and caller, and stores it in the log
// ring buffer (extending the caller's open line for continuations); then it feeds the consoles
// directly or through deferred work, and wakes the log readers.  Storing never sleeps, never
// allocates and runs with local interrupts disabled; at most four printk calls nest.
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <vorel/sched.h>
#include <vorel/sched_clock.h>

#include <asm/delay.h>
#include <vorel/moduleparam.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/cmdline.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/ratelimit.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/vmcore_info.h>

namespace vorel {

constinit int console_printk[4] = {CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT, CONSOLE_LOGLEVEL_MIN,
                                   CONSOLE_LOGLEVEL_DEFAULT};
constinit bool printk_time = true;
constinit bool ignore_loglevel = false;
constinit bool console_no_auto_verbose = false;
module_param_named("printk.", time, printk_time, bool, 0644);
module_param_named("printk.", ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_named("printk.", console_no_auto_verbose, console_no_auto_verbose, bool, 0644);
constinit int printk_delay_ms = 0;
constinit bool printk_suppressed = false;
constinit bool __printk_percpu_data_ready = false;
constinit u64 syslog_seq = 0;
constinit DECLARE_WAIT_QUEUE_HEAD(log_wait);
constinit console *early_console = nullptr; // set by the early debug console

constinit ratelimit_state printk_rate_state = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

constinit u32 log_buf_len = 1U << PRB_STATIC_SIZE_BITS;
constinit char *log_buf = nullptr; // the static data area until setup_log_buf replaces it

constinit u32 new_log_buf_len = 0;

namespace {

constexpr u32 LOG_BUF_LEN_MAX = 1U << 31;

void log_buf_len_update(u64 size)
{
    if (size > LOG_BUF_LEN_MAX) {
        size = LOG_BUF_LEN_MAX;
        pr_err("log_buf over 2G is not supported.\n");
    }
    if (size)
        size = roundup_pow_of_two(static_cast<unsigned long>(size));
    if (size > log_buf_len)
        new_log_buf_len = static_cast<u32>(size);
}

} // namespace

int log_buf_len_setup(char *str)
{
    if (!str)
        return -EINVAL;
    log_buf_len_update(memparse(str, &str));
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

char *log_buf_addr_get() { return log_buf ? log_buf : printk_rb_static.text_data_ring.data; }
u32 log_buf_len_get() { return log_buf_len; }

// The ring buffer's layout for the crash-information note: where the buffers are and where
// each field lies, so a dump analyser can read the log out of a memory image.
void log_buf_vmcoreinfo_setup()
{
    VMCOREINFO_SYMBOL(prb);
    VMCOREINFO_SYMBOL(printk_rb_static);

    VMCOREINFO_STRUCT_SIZE(printk_ringbuffer);
    VMCOREINFO_OFFSET(printk_ringbuffer, desc_ring);
    VMCOREINFO_OFFSET(printk_ringbuffer, text_data_ring);
    VMCOREINFO_OFFSET(printk_ringbuffer, fail);

    VMCOREINFO_STRUCT_SIZE(prb_desc_ring);
    VMCOREINFO_OFFSET(prb_desc_ring, count_bits);
    VMCOREINFO_OFFSET(prb_desc_ring, descs);
    VMCOREINFO_OFFSET(prb_desc_ring, infos);
    VMCOREINFO_OFFSET(prb_desc_ring, head_id);
    VMCOREINFO_OFFSET(prb_desc_ring, tail_id);

    VMCOREINFO_STRUCT_SIZE(prb_desc);
    VMCOREINFO_OFFSET(prb_desc, state_var);
    VMCOREINFO_OFFSET(prb_desc, text_blk_lpos);

    VMCOREINFO_STRUCT_SIZE(prb_data_blk_lpos);
    VMCOREINFO_OFFSET(prb_data_blk_lpos, begin);
    VMCOREINFO_OFFSET(prb_data_blk_lpos, next);

    VMCOREINFO_STRUCT_SIZE(printk_info);
    VMCOREINFO_OFFSET(printk_info, seq);
    VMCOREINFO_OFFSET(printk_info, ts_nsec);
    VMCOREINFO_OFFSET(printk_info, text_len);
    VMCOREINFO_OFFSET(printk_info, caller_id);
    VMCOREINFO_OFFSET(printk_info, dev_info);

    VMCOREINFO_STRUCT_SIZE(dev_printk_info);
    VMCOREINFO_OFFSET(dev_printk_info, subsystem);
    VMCOREINFO_LENGTH(printk_info_subsystem, sizeof(dev_printk_info::subsystem));
    VMCOREINFO_OFFSET(dev_printk_info, device);
    VMCOREINFO_LENGTH(printk_info_device, sizeof(dev_printk_info::device));

    VMCOREINFO_STRUCT_SIZE(prb_data_ring);
    VMCOREINFO_OFFSET(prb_data_ring, size_bits);
    VMCOREINFO_OFFSET(prb_data_ring, data);
    VMCOREINFO_OFFSET(prb_data_ring, head_lpos);
    VMCOREINFO_OFFSET(prb_data_ring, tail_lpos);

    VMCOREINFO_SIZE(atomic_long_t);
    VMCOREINFO_OFFSET(atomic_long_t, counter);
}

bool printk_percpu_data_ready() { return __printk_percpu_data_ready; }

u64 printk_clock() { return sched_clock(); }

namespace {

// Recursion counters: the processor's once per-CPU data is ready, the early one before.
constinit u8 printk_count;
constinit u8 printk_count_early;

u8 *printk_recursion_counter() { return printk_percpu_data_ready() ? &printk_count : &printk_count_early; }

// Enters the store path with interrupts disabled, unless four printk calls are already nested.
bool printk_enter_irqsave(u8 **counter, unsigned long *flags)
{
    local_irq_save(*flags);
    *counter = printk_recursion_counter();
    if (**counter >= PRINTK_MAX_RECURSION) {
        local_irq_restore(*flags);
        return false;
    }
    (**counter)++;
    barrier();
    return true;
}

void printk_exit_irqrestore(u8 *counter, unsigned long flags)
{
    barrier();
    (*counter)--;
    local_irq_restore(flags);
}

// The caller id: the current task's process id, or 2^31 + the CPU in interrupt context.
u32 printk_caller_id()
{
    if (in_nmi() || in_hardirq() || in_serving_softirq())
        return 0x80000000U; // CPU 0
    return u32(current->pid);
}

// Safe and deferred sections of this processor, and the global force-console count.
constinit int printk_context;
constinit atomic_t force_con = ATOMIC_INIT(0);

constexpr char trunc_msg[] = "<truncated>";
constexpr u16 TRUNC_MSG_LEN = sizeof(trunc_msg) - 1;

// The level character of a two-byte prefix at text, or 0 when text does not start with one.
char printk_get_level(const char *text)
{
    if (text[0] == KERN_SOH_ASCII && text[1]) {
        char c = text[1];
        if ((c >= '0' && c <= '7') || c == 'c')
            return c;
    }
    return 0;
}

void printk_delay(int level)
{
    (void)level;
    int m = READ_ONCE(printk_delay_ms);
    while (m-- > 0)
        udelay(1000);
}

} // namespace

void __printk_safe_enter() { printk_context++; }
void __printk_safe_exit() { printk_context--; }
void __printk_deferred_enter() { __printk_safe_enter(); }
void __printk_deferred_exit() { __printk_safe_exit(); }
bool is_printk_legacy_deferred() { return printk_context > 0 || in_nmi(); }

void printk_force_console_enter() { atomic_inc(&force_con); }
void printk_force_console_exit() { atomic_dec(&force_con); }
bool is_printk_force_console() { return atomic_read(&force_con) > 0; }

u16 printk_parse_prefix(const char *text, int *level, u8 *flags)
{
    u16 prefix_len = 0;
    while (*text) {
        char kern_level = printk_get_level(text);
        if (!kern_level)
            break;
        if (kern_level == 'c') {
            if (flags)
                *flags |= LOG_CONT;
        } else if (level && *level == LOGLEVEL_DEFAULT) {
            *level = kern_level - '0';
        }
        prefix_len += 2;
        text += 2;
    }
    return prefix_len;
}

u16 printk_sprint(char *text, u16 size, int facility, u8 *flags, const char *fmt, va_list args)
{
    u16 text_len = static_cast<u16>(vscnprintf(text, size, fmt, args));
    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        *flags |= LOG_NEWLINE;
    }
    // Messages of the kernel itself carry their prefix in the text; strip it.
    if (facility == 0) {
        u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);
        if (prefix_len) {
            text_len -= prefix_len;
            memmove(text, text + prefix_len, text_len);
        }
    }
    return text_len;
}

int vprintk_store(int facility, int level, const dev_printk_info *dev_info, const char *fmt, va_list args)
{
    u8 *recursion;
    unsigned long irqflags;
    if (!printk_enter_irqsave(&recursion, &irqflags))
        return 0;

    int ret = 0;
    u64 ts_nsec = printk_clock();
    u32 caller_id = printk_caller_id();
    u8 flags = 0;
    u16 trunc_msg_len = 0;
    prb_reserved_entry e;
    prb_record r;

    // Format once into a small buffer: the full length, and the prefix's first characters.
    char prefix_buf[8];
    va_list args2;
    va_copy(args2, args);
    int len = vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2);
    va_end(args2);
    u16 reserve_size = static_cast<u16>(min<unsigned>(static_cast<unsigned>(len) + 1, PRINTKRB_RECORD_MAX));

    if (facility == 0)
        printk_parse_prefix(prefix_buf, &level, &flags);
    if (level == LOGLEVEL_DEFAULT)
        level = default_msg_level;
    if (dev_info)
        flags |= LOG_NEWLINE; // a device message always ends its line
    if (is_printk_force_console())
        flags |= LOG_FORCE_CON;

    if (flags & LOG_CONT) {
        prb_rec_init_wr(&r, reserve_size);
        if (prb_reserve_in_last(&e, prb, &r, caller_id, PRINTKRB_RECORD_MAX)) {
            u16 text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility, &flags, fmt, args);
            r.info->text_len = static_cast<u16>(r.info->text_len + text_len);
            if (flags & LOG_FORCE_CON)
                r.info->set_flags(r.info->flags() | LOG_FORCE_CON);
            if (flags & LOG_NEWLINE) {
                r.info->set_flags(r.info->flags() | LOG_NEWLINE);
                prb_final_commit(&e);
            } else {
                prb_commit(&e);
            }
            ret = text_len;
            goto out;
        }
    }

    prb_rec_init_wr(&r, reserve_size);
    if (!prb_reserve(&e, prb, &r)) {
        // No room for the whole message: cut it and mark the cut.
        reserve_size = static_cast<u16>(min<unsigned>(reserve_size, log_buf_len_get() / 4));
        if (reserve_size >= TRUNC_MSG_LEN) {
            reserve_size = static_cast<u16>(reserve_size - TRUNC_MSG_LEN);
            trunc_msg_len = TRUNC_MSG_LEN;
        }
        prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
        if (!prb_reserve(&e, prb, &r))
            goto out;
    }

    {
        u16 text_len = printk_sprint(r.text_buf, reserve_size, facility, &flags, fmt, args);
        if (trunc_msg_len)
            memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
        r.info->text_len = static_cast<u16>(text_len + trunc_msg_len);
        r.info->facility = static_cast<u8>(facility);
        r.info->set_level(static_cast<u8>(level & 7));
        r.info->set_flags(flags & 0x1f);
        r.info->ts_nsec = ts_nsec;
        r.info->caller_id = caller_id;
        if (dev_info)
            memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));

        // An unterminated line stays open for the caller's continuation.
        if (flags & LOG_NEWLINE)
            prb_final_commit(&e);
        else
            prb_commit(&e);
        ret = text_len + trunc_msg_len;
    }
out:
    printk_exit_irqrestore(recursion, irqflags);
    return ret;
}

namespace {

constexpr int PRINTK_PENDING_WAKEUP = 0x01;
constexpr int PRINTK_PENDING_OUTPUT = 0x02;
constinit int printk_pending;

void wake_up_klogd_work_func(irq_work *)
{
    int pending = xchg(&printk_pending, 0);
    if (pending & PRINTK_PENDING_OUTPUT) {
        if (console_trylock())
            console_unlock();
    }
    if (pending & PRINTK_PENDING_WAKEUP)
        wake_up_interruptible(&log_wait);
}

constinit irq_work wake_up_klogd_work = IRQ_WORK_INIT(wake_up_klogd_work_func);

void __wake_up_klogd(int val)
{
    if (!printk_percpu_data_ready())
        return;
    if (WARN_ON_ONCE(console_irqwork_blocked))
        return;
    preempt_disable();
    if (wq_has_sleeper(&log_wait) || (val & PRINTK_PENDING_OUTPUT)) {
        unsigned long flags;
        local_irq_save(flags);
        printk_pending |= val;
        local_irq_restore(flags);
        irq_work_queue(&wake_up_klogd_work);
    }
    preempt_enable();
}

} // namespace

void wake_up_klogd() { __wake_up_klogd(PRINTK_PENDING_WAKEUP); }
void defer_console_output() { __wake_up_klogd(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT); }

void printk_trigger_flush()
{
    console_flush_type ft;
    printk_get_console_flush_type(&ft);
    // No non-blocking console is ever registered here (see register_console), so the nbcon
    // methods never apply.
    if (ft.legacy_direct) {
        if (console_trylock())
            console_unlock();
    }
    if (ft.legacy_offload)
        defer_console_output();
}

int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt, va_list args)
{
    if (unlikely(READ_ONCE(printk_suppressed)) || panic_on_other_cpu())
        return 0;

    console_flush_type ft;
    printk_get_console_flush_type(&ft);

    // Scheduler context: never enter a console from here.
    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        ft.legacy_offload |= ft.legacy_direct && !console_irqwork_blocked;
        ft.legacy_direct = false;
    }

    printk_delay(level);

    int printed_len = vprintk_store(facility, level, dev_info, fmt, args);

    if (ft.legacy_direct) {
        preempt_disable();
        if (console_trylock_spinning())
            console_unlock();
        preempt_enable();
    }

    if (ft.legacy_offload)
        defer_console_output();
    else if (!console_irqwork_blocked)
        wake_up_klogd();

    return printed_len;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }

int vprintk_deferred(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args); }

int _printk_deferred(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_deferred(fmt, args);
    va_end(args);
    return r;
}

void early_printk(const char *fmt, ...)
{
    if (!early_console || !early_console->write)
        return;
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    early_console->write(early_console, buf, static_cast<unsigned>(n));
}

int ignore_loglevel_setup(char *)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

void console_verbose()
{
    if (console_level && !console_no_auto_verbose)
        console_level = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_rate_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long elapsed = jiffies - *caller_jiffies;
    if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
        return false;
    *caller_jiffies = jiffies;
    return true;
}

} // namespace vorel
