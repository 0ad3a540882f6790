// The kernel log's front door: the printk family, the log levels and their prefixes, and the
// global console log-level settings.  A message may start with level prefixes (KERN_*): the
// byte 0x01 followed by '0'-'7' (a level) or 'c' (continuation of the caller's open line).
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'

#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

constexpr int LOGLEVEL_SCHED = -2;   // scheduler context: never print to consoles directly
constexpr int LOGLEVEL_DEFAULT = -1; // take the level from the prefix or the default
constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_ALERT = 1;
constexpr int LOGLEVEL_CRIT = 2;
constexpr int LOGLEVEL_ERR = 3;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_NOTICE = 5;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;

constexpr int CONSOLE_LOGLEVEL_DEFAULT = 7;
constexpr int CONSOLE_LOGLEVEL_MIN = 1;
constexpr int CONSOLE_LOGLEVEL_QUIET = 4;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15; // above every message level
constexpr int MESSAGE_LOGLEVEL_DEFAULT = 4;

// The largest record text, terminator included; longer messages are cut.
constexpr unsigned PRINTKRB_RECORD_MAX = 1024;

// The four global log levels (the "printk" sysctl vector).
extern int console_printk[4];
#define console_level (::vorel::console_printk[0])
#define default_msg_level (::vorel::console_printk[1])
#define minimum_console_level (::vorel::console_printk[2])
#define default_console_level (::vorel::console_printk[3])

// Device metadata of a record: subsystem and device identifier, NUL-padded.
struct dev_printk_info {
    char subsystem[16];
    char device[48];
};
static_assert(sizeof(dev_printk_info) == 64);

// Parameters of the log (printk.time, printk.ignore_loglevel, printk.console_no_auto_verbose).
extern bool printk_time;
extern bool ignore_loglevel;
extern bool console_no_auto_verbose;
extern int printk_delay_ms;
extern bool printk_suppressed;

__printf(1, 2) int _printk(const char *fmt, ...);
__printf(1, 2) int printk(const char *fmt, ...); // the same as _printk
int vprintk(const char *fmt, va_list args);
int vprintk_default(const char *fmt, va_list args);
int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt, va_list args);
int vprintk_store(int facility, int level, const dev_printk_info *dev_info, const char *fmt, va_list args);
__printf(1, 2) int _printk_deferred(const char *fmt, ...);
int vprintk_deferred(const char *fmt, va_list args);
u16 printk_parse_prefix(const char *text, int *level, u8 *flags);
__printf(5, 0) u16 printk_sprint(char *text, u16 size, int facility, u8 *flags, const char *fmt, va_list args);
__printf(1, 2) void early_printk(const char *fmt, ...);

int __printk_ratelimit(const char *func);
#define printk_ratelimit() ::vorel::__printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

void printk_force_console_enter();
void printk_force_console_exit();
bool is_printk_force_console();
void __printk_safe_enter();
void __printk_safe_exit();
void __printk_deferred_enter();
void __printk_deferred_exit();
bool is_printk_legacy_deferred();

void wake_up_klogd();
void defer_console_output();
void printk_trigger_flush();
void console_verbose();
int ignore_loglevel_setup(char *str); // the early option "ignore_loglevel"
bool printk_percpu_data_ready();

// The log's data area (the static one until a larger buffer replaces it at boot).
char *log_buf_addr_get();
u32 log_buf_len_get();
int log_buf_len_setup(char *str); // the early option "log_buf_len"
void setup_log_buf(int early);

#define printk_deferred(fmt, ...) ::vorel::_printk_deferred(fmt, ##__VA_ARGS__)
// Checks the format of a message that is not printed.
__printf(1, 2) inline int no_printk(const char *, ...) { return 0; }

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) ::vorel::printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::vorel::printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::vorel::printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) ::vorel::printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::vorel::printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::vorel::printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) ::vorel::printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::vorel::printk(KERN_CONT fmt, ##__VA_ARGS__)
#ifdef DEBUG
#define pr_debug(fmt, ...) ::vorel::printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...) ::vorel::no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#endif

// Once per boot for each call site.
#define printk_once(fmt, ...)                                                                      \
    ({                                                                                             \
        static bool __print_once __section("data_once");                                           \
        bool __ret_print_once = !__print_once;                                                     \
        if (!__print_once) {                                                                       \
            __print_once = true;                                                                   \
            ::vorel::printk(fmt, ##__VA_ARGS__);                                                   \
        }                                                                                          \
        unlikely(__ret_print_once);                                                                \
    })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

} // namespace vorel
