// The kernel log's printf-style entry points.  A message starts with KERN_SOH and a level
// character ('0' emergency ... '7' debug, 'c' continuation); without one it gets level 4.
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

namespace vorel {

__printf(1, 2) int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);

} // namespace vorel

#define pr_emerg(fmt, ...) ::vorel::printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::vorel::printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) ::vorel::printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::vorel::printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::vorel::printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) ::vorel::printk(KERN_INFO fmt, ##__VA_ARGS__)
