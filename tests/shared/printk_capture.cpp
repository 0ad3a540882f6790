// Included once by each host test program that needs the kernel-log stand-in.
#include <cstdarg>
#include <cstdio>

#include <hosted/standin.h>
#include <tests/shared/printk_capture.h>

namespace test_log {
std::vector<std::string> &lines()
{
    static std::vector<std::string> l;
    return l;
}
std::string text()
{
    std::string s;
    for (auto &l : lines())
        s += l;
    return s;
}
int record(const char *fmt, va_list ap)
{
    char buf[2048];
    int n = ::vsnprintf(buf, sizeof(buf), fmt, ap);
    lines().push_back(buf);
    return n;
}
} // namespace test_log

namespace vorel {
__attribute__((weak)) int vprintk(const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int n = test_log::record(fmt, ap);
    hosted_log_vprintf(fmt, ap2);
    va_end(ap2);
    return n;
}
__attribute__((weak)) int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = test_log::record(fmt, ap);
    va_end(ap);
    return n;
}
// The entry behind the printk macro: kept here and in the hosted layer's log.
__attribute__((weak)) int _printk(const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = test_log::record(fmt, ap);
    hosted_log_vprintf(fmt, ap2);
    va_end(ap2);
    va_end(ap);
    return n;
}
} // namespace vorel
