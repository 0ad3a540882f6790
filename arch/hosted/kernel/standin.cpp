// Weak stand-ins for services of other subsystems (see hosted/standin.h).
#include <stdarg.h>

#include <hosted/hostio.h>
#include <hosted/standin.h>
#include <vorel/console.h>
#include <vorel/crash_services.h>
#include <vorel/kmsg_dump.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

static char log_text[64 * 1024];
static unsigned log_len;

int hosted_kmsg_dumps[6];
int hosted_console_flushes[2];

const char *hosted_log_text() { return log_text; }

void hosted_log_clear()
{
    log_len = 0;
    log_text[0] = 0;
}

static void append_text(const char *text, unsigned len);

// Drops the level and continuation prefixes, then keeps and shows the text.
static int standin_log(const char *fmt, va_list args)
{
    char buf[1024];
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    const char *text = buf;
    bool cont = false;
    while (text[0] == KERN_SOH_ASCII && text[1]) {
        cont |= text[1] == 'c';
        text += 2;
    }
    // Each message is a record of its own unless it continues the open line.
    if (!cont && log_len && log_text[log_len - 1] != '\n')
        append_text("\n", 1);
    append_text(text, unsigned(strlen(text)));
    return n;
}

static void append_text(const char *text, unsigned len)
{
    hosted_write_stderr(text, len);
    if (log_len + len < sizeof(log_text)) {
        memcpy(log_text + log_len, text, len + 1);
        log_len += len;
    }
}

__weak int vprintk(const char *fmt, va_list args) { return standin_log(fmt, args); }

__weak int _printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = standin_log(fmt, args);
    va_end(args);
    return n;
}

__weak void __warn_printk(const char *fmt, ...)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    standin_log(fmt, args);
    va_end(args);
}

__weak bool printk_suppressed;
__weak int oops_in_progress;

__weak void console_verbose() {}
__weak void console_unblank() {}
__weak void console_flush_on_panic(con_flush_mode mode) { hosted_console_flushes[mode == CONSOLE_REPLAY_ALL]++; }
__weak void printk_legacy_allow_panic_sync() {}
__weak void nbcon_cpu_emergency_enter() {}
__weak void nbcon_cpu_emergency_exit() {}
__weak void nbcon_atomic_flush_unsafe() {}
__weak void kmsg_dump_desc(kmsg_dump_reason reason, const char *)
{
    if (unsigned(reason) < 6)
        hosted_kmsg_dumps[reason]++;
}

__weak void bust_spinlocks(int yes)
{
    if (yes)
        oops_in_progress++;
    else
        oops_in_progress--;
}
__weak int debug_locks_off() { return 0; }
__weak void print_modules() {}
__weak void sys_info(unsigned long) {}
__weak void print_worker_info(const char *, task_struct *) {}

__weak int task_pid_nr(task_struct *) { return 0; }
__weak const char *task_comm(task_struct *) { return "swapper"; }
__weak unsigned int task_euid(task_struct *) { return 0; }
__weak const char *kernel_release() { return "0.0.0-hosted"; }
__weak const char *kernel_version() { return "#1 hosted"; }
__weak const char *preempt_model_str() { return "PREEMPT"; }

} // namespace vorel
