// Stack and register dumps of the current context, with the identifying header line.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

struct pt_regs;
struct task_struct;

void dump_stack();
void dump_stack_lvl(const char *log_lvl);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
// The hardware description shown in the header ("Hardware name: ..."), at most 127 characters.
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);

// The processor layer's dumps: the register block of a trap and the stack walk of a task
// (the current one when task is null, from sp or the task's own stack pointer).
void show_regs(pt_regs *regs);
void show_stack(task_struct *task, unsigned long *sp, const char *log_lvl);

} // namespace vorel
