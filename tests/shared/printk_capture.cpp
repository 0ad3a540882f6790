// Included once by each host test program that needs the kernel-log stand-in.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tests/shared/printk_capture.h>
#include <vorel/sprintf.h>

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
std::string plain()
{
    std::string s;
    for (auto &l : lines()) {
        size_t i = 0;
        bool cont = false;
        while (i + 1 < l.size() && l[i] == '\001') {
            cont |= l[i + 1] == 'c';
            i += 2;
        }
        if (!cont && !s.empty() && s.back() != '\n')
            s += '\n';
        s += l.substr(i);
    }
    return s;
}
static int record(const char *fmt, va_list ap)
{
    char buf[2048];
    // The kernel's own formatter, so that messages read as the kernel prints them.
    int n = vorel::vsnprintf(buf, sizeof(buf), fmt, ap);
    lines().push_back(buf);
    // Shown too (without level prefixes, one line per message), so that death tests can
    // match what a dying context logged.
    const char *t = buf;
    bool cont = false;
    while (t[0] == '\001' && t[1]) {
        cont |= t[1] == 'c';
        t += 2;
    }
    static bool open_line;
    if (!cont && open_line)
        fputc('\n', stderr);
    fputs(t, stderr);
    if (*t)
        open_line = t[strlen(t) - 1] != '\n';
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
