// Check bookkeeping and the failure lines; everything goes to descriptor 1 through the printer,
// so failures and the summary keep their order with the program's own output.
#include <rt/check.h>
#include <rt/string.h>

namespace {

// Totals for the whole run: check_case changes the label but leaves both counts alone.
unsigned long passed, failed;
// An empty string means no label, and the failure line then omits the brackets.
char case_label[96];

// Counts the failure and prints the line's start without a newline. Each caller must finish the
// line, and that newline is also what makes the printer write it out.
void fail_prefix(const char *file, int line, const char *expr)
{
    failed++;
    if (case_label[0])
        printf("%s:%d: [%s] %s failed", file, line, case_label, expr);
    else
        printf("%s:%d: %s failed", file, line, expr);
}

} // namespace

extern "C" {

void check_case(const char *fmt, ...)
{
    if (!fmt) {
        case_label[0] = 0;
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // A longer label is cut to 95 bytes plus the NUL.
    vsnprintf(case_label, sizeof(case_label), fmt, ap);
    va_end(ap);
}

void check_pass()
{
    passed++;
}

void check_fail(const char *file, int line, const char *expr)
{
    fail_prefix(file, line, expr);
    printf("\n");
}

void check_fail_signed(const char *file, int line, const char *expr, long long got, long long want,
                       unsigned bytes)
{
    // The mask cuts sign extension to the operand's size: a 4-byte -1 shows as 0xffffffff, not
    // sixteen f digits. Eight bytes take the separate branch because shifting a 64-bit value by 64
    // is undefined.
    unsigned long long mask = bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
    fail_prefix(file, line, expr);
    printf(": got %lld (0x%llx), want %lld (0x%llx)\n", got, (unsigned long long)got & mask, want,
           (unsigned long long)want & mask);
}

void check_fail_unsigned(const char *file, int line, const char *expr, unsigned long long got,
                         unsigned long long want, unsigned bytes)
{
    fail_prefix(file, line, expr);
    printf(": got %llu (0x%llx), want %llu (0x%llx)\n", got, got, want, want);
}

void check_fail_string(const char *file, int line, const char *expr, const char *got,
                       const char *want)
{
    fail_prefix(file, line, expr);
    printf(": got \"%s\", want \"%s\"\n", got ? got : "(null)", want ? want : "(null)");
}

int check_strcmp(const char *a, const char *b)
{
    // Null equals only null, so strcmp gets two real strings.
    if (!a || !b)
        return a == b ? 0 : 1;
    return strcmp(a, b);
}

int check_summary(const char *name)
{
    printf("%s: %lu passed, %lu failed\n", name, passed, failed);
    return failed ? 1 : 0;
}

} // extern "C"
