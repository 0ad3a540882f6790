// Stack traces: arrays of return addresses from the current task, another task or an
// interrupted context, filled by the processor layer's walk of the stack frames, and printed
// through the symbol table.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct pt_regs;

// Called with each address found; false stops the walk.
using stack_trace_consume_fn = bool (*)(void *cookie, unsigned long addr);

// The processor layer's walkers.  The reliable one gives 0 or -EINVAL for a stack it cannot
// vouch for (misaligned or wandering frames, an exception frame, a return address outside text).
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, task_struct *task, pt_regs *regs);
int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie, task_struct *task);

unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
unsigned int stack_trace_save_tsk(task_struct *task, unsigned long *store, unsigned int size, unsigned int skipnr);
unsigned int stack_trace_save_regs(pt_regs *regs, unsigned long *store, unsigned int size, unsigned int skipnr);
int stack_trace_save_tsk_reliable(task_struct *tsk, unsigned long *store, unsigned int size);

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces);
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);

} // namespace vorel
