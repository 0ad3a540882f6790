// Included once by each host test program that needs the kernel-log stand-in.
#include <cstdarg>
#include <cstdio>

#include <tests/shared/printk_capture.h>
#include <vorel/printk.h>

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
// Records each message as given (level prefixes included) and passes it on to the layer's
// log, which other tests of the same program read.
__attribute__((weak)) int _printk(const char *fmt, ...)
{
    va_list ap, copy;
    va_start(ap, fmt);
    va_copy(copy, ap);
    test_log::record(fmt, copy);
    va_end(copy);
    int n = ::vorel::vprintk(fmt, ap);
    va_end(ap);
    return n;
}
} // namespace vorel
