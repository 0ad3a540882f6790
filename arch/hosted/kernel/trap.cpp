// Trap delivery for warning and bug sites in the hosted build.  A site calls hosted_trap with
// its address (asm/bug.h); an installed handler decides first, as the program-check path does on
// the console (a handler that takes a bug site must not return).  Without a handler, a warning prints its site and returns, a bug prints its site and
// ends the test process: a bug is fatal for the context that hit it.
#include <hosted/hostio.h>
#include <hosted/trap.h>
#include <vorel/bug.h>

namespace vorel {

hosted_trap_handler_t hosted_trap_handler;

const bug_entry *hosted_find_bug(unsigned long addr)
{
    for (bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
        if (bug_addr(b) == addr)
            return b;
    return nullptr;
}

static void trap_puts(const char *s)
{
    unsigned long n = 0;
    while (s[n])
        n++;
    hosted_write_stderr(s, n);
}

static void trap_putu(unsigned v)
{
    char buf[12];
    int i = sizeof(buf);
    buf[--i] = 0;
    do {
        buf[--i] = char('0' + v % 10);
        v /= 10;
    } while (v);
    trap_puts(buf + i);
}

void hosted_trap(unsigned long addr)
{
    const bug_entry *bug = hosted_find_bug(addr);
    bool warning = bug && (bug->flags & BUGFLAG_WARNING);
    if (hosted_trap_handler && hosted_trap_handler(addr, bug) && warning)
        return;
    trap_puts(warning ? "hosted: warning trap at " : "hosted: bug trap at ");
    if (bug) {
        trap_puts(bug_file(bug));
        trap_puts(":");
        trap_putu(bug->line);
    } else {
        trap_puts("an address with no bug-table entry");
    }
    trap_puts("\n");
    if (!warning)
        hosted_abort();
}

} // namespace vorel
