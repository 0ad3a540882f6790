// Diagnostic output of the hosted layer.
#include <hosted/hostio.h>
#include <hosted/print.h>

namespace vorel {

void hosted_puts(const char *s)
{
    unsigned long n = 0;
    while (s[n])
        n++;
    hosted_write_stderr(s, n);
}

void hosted_puthex(unsigned long v)
{
    char buf[11] = "0x";
    // Highest nibble first, at fixed width: 0x1f prints as 0x0000001f.
    for (int i = 0; i < 8; i++)
        buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
    buf[10] = 0;
    hosted_puts(buf);
}

void hosted_putdec(unsigned long v)
{
    char buf[12];
    int i = sizeof(buf);
    buf[--i] = 0;
    // Digits come lowest first, so the buffer fills backwards from its end; testing after the
    // division lets 0 still print one digit.
    do {
        buf[--i] = char('0' + v % 10);
        v /= 10;
    } while (v);
    hosted_puts(buf + i);
}

void hosted_fatal(const char *what, unsigned long value, bool show_value)
{
    hosted_puts("hosted: ");
    hosted_puts(what);
    if (show_value) {
        hosted_puts(" ");
        hosted_puthex(value);
    }
    hosted_puts("\n");
    hosted_abort();
}

// Ends a line the caller has already begun with hosted_puts, hence no "hosted: " prefix here,
// unlike hosted_fatal.
void hosted_fatal_tail(const char *tail)
{
    hosted_puts(tail);
    hosted_puts("\n");
    hosted_abort();
}

} // namespace vorel
