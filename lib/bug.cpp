// Bug reports: the decision and the text for a trap at a warning or bug site.  Each site has a
// 12-byte __bug_table entry; the only store to an entry is the "done" bit of a once-only
// warning, set without a lock (a lost race prints a warning twice at most).
#include <vorel/bug.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>

namespace vorel {

bug_entry *find_bug(unsigned long bugaddr)
{
    for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
        if (bug_addr(bug) == bugaddr)
            return bug;
    return nullptr;
}

void bug_get_file_line(const bug_entry *bug, const char **file, unsigned int *line)
{
    *file = bug->file_disp ? bug_file(bug) : nullptr;
    *line = bug->line;
}

static bug_trap_type __report_bug(bug_entry *bug, unsigned long bugaddr, pt_regs *regs)
{
    if (!bug) {
        if (!is_valid_bugaddr(bugaddr))
            return BUG_TRAP_TYPE_NONE;
        bug = find_bug(bugaddr);
        if (!bug)
            return BUG_TRAP_TYPE_NONE;
    } else {
        bugaddr = bug_addr(bug);
    }

    const char *file;
    unsigned int line;
    bug_get_file_line(bug, &file, &line);
    bool warning = bug->flags & BUGFLAG_WARNING;
    bool once = bug->flags & BUGFLAG_ONCE;
    bool done = bug->flags & BUGFLAG_DONE;
    bool no_cut_here = bug->flags & BUGFLAG_NO_CUT_HERE;

    if (warning && once) {
        if (done)
            return BUG_TRAP_TYPE_WARN;
        bug->flags |= BUGFLAG_DONE;
    }

    if (!no_cut_here)
        printk(KERN_DEFAULT "------------[ cut here ]------------\n");

    if (warning) {
        __warn(file, int(line), reinterpret_cast<void *>(bugaddr), BUG_GET_TAINT(bug), regs, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }

    if (file)
        pr_crit("kernel BUG at %s:%u!\n", file, line);
    else
        pr_crit("kernel BUG at %pB [verbose debug info unavailable]\n", reinterpret_cast<void *>(bugaddr));
    return BUG_TRAP_TYPE_BUG;
}

bug_trap_type report_bug_entry(bug_entry *bug, pt_regs *regs)
{
    preempt_disable();
    bug_trap_type ret = __report_bug(bug, 0, regs);
    preempt_enable();
    return ret;
}

bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs)
{
    preempt_disable();
    bug_trap_type ret = __report_bug(nullptr, bugaddr, regs);
    preempt_enable();
    return ret;
}

void generic_bug_clear_once()
{
    for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
        bug->flags &= u16(~BUGFLAG_DONE);
}

} // namespace vorel
