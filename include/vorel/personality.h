// Execution domains: the kernel has one, its own ABI, so a task's personality word only
// records what the task asked for (its flags, ADDR_NO_RANDOMIZE among them, steer exec).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct seq_file;

// The caller's personality before the call; it becomes personality unless that is all ones.
long sys_personality(unsigned int personality);
long sys_personality(const pt_regs *regs);

// The text of /proc/execdomains: the one domain's line.
int execdomains_proc_show(seq_file *m, void *v);

} // namespace vorel
