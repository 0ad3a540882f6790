// MMU contexts of the 32-bit hashed MMU: each user address space gets a context number
// (1-32767; 0 is the kernel's), and segment s of its user range (0x00000000-0xafffffff) the
// VSID (context x 0x3810 + s x 0x111) & 0xffffff.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct mm_struct;
struct task_struct;

constexpr unsigned NO_CONTEXT = 32768;     // the map's size: context numbers 0..32767
constexpr u32 CONTEXT_VSID_STEP = 0x3810;  // a context's VSID distance
constexpr u32 SEGMENT_VSID_STEP = 0x111;   // a segment's VSID distance within a context
constexpr unsigned USER_SEGMENTS = 11;     // segments 0-10 hold user addresses

extern unsigned long context_map[NO_CONTEXT / (8 * sizeof(unsigned long))];
extern unsigned long next_mmu_context;

// Marks context 0 (the kernel's) used; the next candidate is 1.
void mmu_context_init();
// A free context number, marked used (the search starts at next_mmu_context and wraps).
unsigned long __init_new_context();
void __destroy_context(unsigned long ctx);
// Gives mm a context number and its segment-0 value; 0.
int init_new_context(task_struct *t, mm_struct *mm);
// Gives back mm's context number, if it has one.
void destroy_context(mm_struct *mm);
// The segment-0 value of a context, and the value loaded into segment register s.
constexpr u32 context_sr0(unsigned long ctx) { return u32(ctx * CONTEXT_VSID_STEP) & 0xfffff0; }
constexpr u32 segment_value(u32 sr0, unsigned s) { return (sr0 & ~0x0f000000u) + s * SEGMENT_VSID_STEP; }
// Loads the user segment registers with next's context; panics when it has none.
void switch_mmu_context(mm_struct *prev, mm_struct *next, task_struct *t);
// The address-space switch: next has run on this CPU, the task's directory word (read by the
// hash-miss path) is next's, and a different address space loads its segment registers.
void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *tsk);
void arch_exit_mmap(mm_struct *mm);

} // namespace vorel
