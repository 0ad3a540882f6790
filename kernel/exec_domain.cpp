// The one execution domain and the personality call.
#include <vorel/personality.h>

#include <asm/ptrace.h>
#include <vorel/init.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>

namespace vorel {

// Publishes a fixed line in /proc and lets a task read or replace its personality; the register
// form of the call only unpacks its argument.
int execdomains_proc_show(seq_file *m, void *)
{
    seq_puts(m, "0-0\tVorel           \t[kernel]\n");
    return 0;
}

// /proc/execdomains, readable by all.
static int proc_execdomains_init()
{
    proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
    return 0;
}
device_initcall(proc_execdomains_init);

long sys_personality(unsigned int personality)
{
    unsigned int old = current->personality;
    // 0xffffffff only queries: nothing is stored and the current value is returned.
    if (personality != 0xffffffff)
        current->personality = personality;
    return long(int(old));
}

long sys_personality(const pt_regs *regs) { return sys_personality(static_cast<unsigned int>(regs->gpr[3])); }

} // namespace vorel
