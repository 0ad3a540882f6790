// CPU masks of the one-processor kernel: one word, bit n for CPU n (only bit 0 can be a real
// CPU).  The global masks say which CPUs could exist (possible), are installed (present), run
// (online) and take tasks (active); boot_cpu_init puts CPU 0 in all four.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned NR_CPUS = 1;
constexpr unsigned nr_cpu_ids = 1;

struct cpumask {
    unsigned long bits;
};
using cpumask_t = cpumask;

inline bool cpumask_test_cpu(unsigned cpu, const cpumask *m) { return cpu < 32 && ((m->bits >> cpu) & 1); }
inline void cpumask_set_cpu(unsigned cpu, cpumask *m) { set_bit(cpu, &m->bits); }
inline void cpumask_clear_cpu(unsigned cpu, cpumask *m) { clear_bit(cpu, &m->bits); }
inline void cpumask_clear(cpumask *m) { m->bits = 0; }
inline void cpumask_copy(cpumask *d, const cpumask *s) { d->bits = s->bits; }
inline bool cpumask_equal(const cpumask *a, const cpumask *b) { return a->bits == b->bits; }
inline bool cpumask_empty(const cpumask *m) { return m->bits == 0; }
inline unsigned cpumask_weight(const cpumask *m) { return hweight32(u32(m->bits)); }
inline bool cpumask_subset(const cpumask *a, const cpumask *b) { return !(a->bits & ~b->bits); }
inline bool cpumask_intersects(const cpumask *a, const cpumask *b) { return (a->bits & b->bits) != 0; }
// Both return whether the result has a CPU.
inline bool cpumask_and(cpumask *d, const cpumask *a, const cpumask *b)
{
    d->bits = a->bits & b->bits;
    return d->bits != 0;
}
inline void cpumask_or(cpumask *d, const cpumask *a, const cpumask *b) { d->bits = a->bits | b->bits; }
// The CPUs of a that b lacks; whether there is one.
inline bool cpumask_andnot(cpumask *d, const cpumask *a, const cpumask *b)
{
    d->bits = a->bits & ~b->bits;
    return d->bits != 0;
}
// The first CPU of the mask, or nr_cpu_ids when it has none.
inline unsigned cpumask_first(const cpumask *m) { return m->bits & 1 ? 0 : nr_cpu_ids; }
inline unsigned cpumask_any_and(const cpumask *a, const cpumask *b) { return (a->bits & b->bits) & 1 ? 0 : nr_cpu_ids; }

extern cpumask __cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask;
extern unsigned int __num_possible_cpus;
extern atomic_t __num_online_cpus;
#define cpu_possible_mask (&::vorel::__cpu_possible_mask)
#define cpu_present_mask (&::vorel::__cpu_present_mask)
#define cpu_online_mask (&::vorel::__cpu_online_mask)
#define cpu_active_mask (&::vorel::__cpu_active_mask)
// Every CPU the mask can name.
extern const cpumask cpu_all_bits;
#define cpu_all_mask (&::vorel::cpu_all_bits)

inline bool cpu_online(unsigned cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_active(unsigned cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
inline bool cpu_possible(unsigned cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline unsigned num_online_cpus() { return unsigned(atomic_read(&__num_online_cpus)); }
inline unsigned num_possible_cpus() { return __num_possible_cpus; }

// The mask holding only the given CPU.
const cpumask *cpumask_of(unsigned cpu);

// Each returns the previous bit; the online and possible counts follow real changes only.
bool set_cpu_online(unsigned cpu, bool online);
bool set_cpu_possible(unsigned cpu, bool possible);
void set_cpu_active(unsigned cpu, bool active);
void set_cpu_present(unsigned cpu, bool present);
void init_cpu_present(const cpumask *src);
void init_cpu_possible(const cpumask *src);
// Start-up: CPU 0 becomes online (counted), active, present and possible.
void boot_cpu_init();

} // namespace vorel
