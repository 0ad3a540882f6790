// Included once by each host test program that needs the kernel-log stand-in.
#include <cstdarg>
#include <cstdio>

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
static int record(const char *fmt, va_list ap)
{
    char buf[2048];
    int n = ::vsnprintf(buf, sizeof(buf), fmt, ap);
    lines().push_back(buf);
    return n;
}
} // namespace test_log

namespace vorel {
__attribute__((weak)) int vprintk(const char *fmt, va_list ap) { return test_log::record(fmt, ap); }
__attribute__((weak)) int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = test_log::record(fmt, ap);
    va_end(ap);
    return n;
}
} // namespace vorel
