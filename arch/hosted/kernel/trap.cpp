// Trap delivery for warning and bug sites in the hosted build.  A site calls hosted_trap with
// its address (asm/bug.h); an installed handler decides first (a handler that takes a bug site
// must not return).  Otherwise the trap goes where the program check takes it on the console:
// report_bug prints the report, a warning returns to its site, and a bug ends the test
// process, as the context that hit it dies.
#include <hosted/hostio.h>
#include <hosted/print.h>
#include <hosted/trap.h>
#include <vorel/bug.h>

namespace vorel {

hosted_trap_handler_t hosted_trap_handler;

const bug_entry *hosted_find_bug(unsigned long addr) { return find_bug(addr); }

// Every address of the hosted program may hold a site.
bool is_valid_bugaddr(unsigned long) { return true; }

void hosted_trap(unsigned long addr)
{
    const bug_entry *bug = hosted_find_bug(addr);
    bool warning = bug && (bug->flags & BUGFLAG_WARNING);
    if (hosted_trap_handler && hosted_trap_handler(addr, bug) && warning)
        return;
    if (report_bug(addr, nullptr) == BUG_TRAP_TYPE_WARN)
        return;
    hosted_puts("hosted: bug trap at ");
    if (bug) {
        hosted_puts(bug_file(bug));
        hosted_puts(":");
        hosted_putdec(bug->line);
    } else {
        hosted_puts("an address with no bug-table entry");
    }
    hosted_puts("\n");
    hosted_abort();
}

} // namespace vorel
