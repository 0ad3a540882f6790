// Bug reports: the decision and the text for a trap at a warning or bug site.  Each site has a
// 12-byte __bug_table entry; the only store to an entry is the "done" bit of a once-only
// warning, set without a lock (a lost race prints a warning twice at most).
#include <vorel/bug.h>
#include <vorel/list.h>
#include <vorel/module.h>
#include <vorel/moduleloader.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/string.h>

namespace vorel {

// The modules with a table, newest first.
static constinit LIST_HEAD(module_bug_list);

void module_bug_finalize(const elf32_hdr *hdr, const elf32_shdr *sechdrs, module *mod)
{
    mod->bug_table = nullptr;
    mod->num_bugs = 0;
    const char *secstrings = reinterpret_cast<const char *>(hdr) + sechdrs[hdr->e_shstrndx.to_cpu()].sh_offset.to_cpu();
    for (unsigned i = 1; i < hdr->e_shnum.to_cpu(); i++) {
        const elf32_shdr *s = &sechdrs[i];
        if (strcmp(secstrings + s->sh_name.to_cpu(), "__bug_table"))
            continue;
        // Only a section the module keeps has its final address here: another would point into
        // the file, which is freed once the module is loaded.
        if (s->sh_flags.to_cpu() & SHF_ALLOC) {
            mod->bug_table = reinterpret_cast<bug_entry *>(uintptr_t(s->sh_addr.to_cpu()));
            mod->num_bugs = s->sh_size.to_cpu() / sizeof(bug_entry);
        }
        break;
    }
    list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(module *mod) { list_del_rcu(&mod->bug_list); }

static bug_entry *module_find_bug(unsigned long bugaddr)
{
    bug_entry *found = nullptr;
    rcu_read_lock();
    for (module *mod : list_entries_rcu(&module_bug_list, &module::bug_list)) {
        for (u32 i = 0; i < mod->num_bugs; i++)
            if (bug_addr(&mod->bug_table[i]) == bugaddr) {
                found = &mod->bug_table[i];
                break;
            }
        if (found)
            break;
    }
    rcu_read_unlock();
    return found;
}

bug_entry *find_bug(unsigned long bugaddr)
{
    for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
        if (bug_addr(bug) == bugaddr)
            return bug;
    return module_find_bug(bugaddr);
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
    rcu_read_lock();
    for (module *mod : list_entries_rcu(&module_bug_list, &module::bug_list))
        for (u32 i = 0; i < mod->num_bugs; i++)
            mod->bug_table[i].flags &= u16(~BUGFLAG_DONE);
    rcu_read_unlock();
    for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
        bug->flags &= u16(~BUGFLAG_DONE);
}

} // namespace vorel
