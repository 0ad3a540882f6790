// Saving and printing stack traces: a collector that stores the addresses the processor
// layer's walk offers (skipping the requested number first, optionally leaving out the
// scheduler's own functions), and the printers that name each address.
#include <asm/stacktrace.h>
#include <vorel/kallsyms.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sections.h>
#include <vorel/sprintf.h>
#include <vorel/stacktrace.h>

namespace vorel {

namespace {

// Collects stack addresses into a caller's array, then trims or formats the finished array. Each
// save function keeps a cookie on its own stack and passes it with a consume callback to the
// architecture's walk, which offers one address at a time; a false return means no more are
// wanted. The cookie carries the skips still due and the number stored, which becomes the result.
struct stacktrace_cookie {
    unsigned long *store;
    unsigned int size;
    unsigned int skip;
    unsigned int len;
};

// With size 2 and skip 1, the first address is dropped, the second stored, and the third stored
// with a false return, as the array is now full. With size 0 nothing is written.
bool stack_trace_consume_entry(void *cookie, unsigned long addr)
{
    auto *c = static_cast<stacktrace_cookie *>(cookie);
    if (c->len >= c->size)
        return false;
    if (c->skip > 0) {
        c->skip--;
        return true;
    }
    c->store[c->len++] = addr;
    return c->len < c->size;
}

// Scheduler addresses are dropped before the skip count is looked at, so they don't use it up.
bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr)
{
    if (in_sched_functions(addr))
        return true;
    return stack_trace_consume_entry(cookie, addr);
}

bool in_irqentry_text(unsigned long ptr) { return addr_in(ptr, __start_irqentry_text, __stop_irqentry_text); }

} // namespace

noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr)
{
    // The extra skip drops this function's own frame, which noinline guarantees exists.
    stacktrace_cookie c = {store, size, skipnr + 1, 0};
    arch_stack_walk(stack_trace_consume_entry, &c, current, nullptr);
    return c.len;
}

noinline unsigned int stack_trace_save_tsk(task_struct *tsk, unsigned long *store, unsigned int size,
                                           unsigned int skipnr)
{
    // Only the current task's stack holds this function's frame: skipnr 2 becomes 3 for it and
    // stays 2 for another task.
    stacktrace_cookie c = {store, size, skipnr + (current == tsk), 0};
    // The stack is pinned for the whole walk; if that fails, the trace is empty.
    if (!try_get_task_stack(tsk))
        return 0;
    arch_stack_walk(stack_trace_consume_entry_nosched, &c, tsk, nullptr);
    put_task_stack(tsk);
    return c.len;
}

unsigned int stack_trace_save_regs(pt_regs *regs, unsigned long *store, unsigned int size, unsigned int skipnr)
{
    stacktrace_cookie c = {store, size, skipnr, 0};
    arch_stack_walk(stack_trace_consume_entry, &c, current, regs);
    return c.len;
}

int stack_trace_save_tsk_reliable(task_struct *tsk, unsigned long *store, unsigned int size)
{
    stacktrace_cookie c = {store, size, 0, 0};
    if (!try_get_task_stack(tsk))
        return 0;
    int ret = arch_stack_walk_reliable(stack_trace_consume_entry, &c, tsk);
    put_task_stack(tsk);
    // A nonzero walk result replaces the length, so the stored entries count only when the walk
    // returned 0.
    return ret ? ret : int(c.len);
}

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
    if (!entries)
        return;
    for (unsigned int i = 0; i < nr_entries; i++)
        printk("%*c%pS\n", 1 + spaces, ' ', reinterpret_cast<void *>(entries[i]));
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces)
{
    if (!entries)
        return 0;
    int total = 0;
    for (unsigned int i = 0; i < nr_entries && size; i++) {
        int generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', reinterpret_cast<void *>(entries[i]));
        // Adds the full length of the line even when it was cut. With size 10 and two 8-character
        // lines, the second is truncated and the total is 16; a total not below the original size
        // thus signals truncation. Later entries are not counted.
        total += generated;
        if (size_t(generated) >= size) {
            buf += size;
            size = 0;
        } else {
            buf += generated;
            size -= size_t(generated);
        }
    }
    return total;
}

// Keeps entries up to and including the first in the interrupt entry text: a match at index 2
// gives 3. The array itself is unchanged.
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
    for (unsigned int i = 0; i < nr_entries; i++)
        if (in_irqentry_text(entries[i]))
            return i + 1;
    return nr_entries;
}

} // namespace vorel
