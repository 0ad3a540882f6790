// The CPU masks and their counts (see cpumask.h).  On this uniprocessor only CPU 0 ever joins
// them, at boot.
#include <vorel/cpumask.h>

namespace vorel {

constinit cpumask __cpu_possible_mask = {0};
constinit cpumask __cpu_present_mask = {0};
constinit cpumask __cpu_online_mask = {0};
constinit cpumask __cpu_active_mask = {0};
constinit unsigned int __num_possible_cpus = 0;
constinit atomic_t __num_online_cpus = ATOMIC_INIT(0);

static constexpr cpumask cpu_bit_masks[NR_CPUS] = {{1}};

const cpumask *cpumask_of(unsigned cpu) { return &cpu_bit_masks[cpu < NR_CPUS ? cpu : 0]; }

bool set_cpu_online(unsigned cpu, bool online)
{
    bool was = online ? test_and_set_bit(cpu, &__cpu_online_mask.bits) : test_and_clear_bit(cpu, &__cpu_online_mask.bits);
    if (was != online)
        atomic_add(online ? 1 : -1, &__num_online_cpus);
    return was;
}

bool set_cpu_possible(unsigned cpu, bool possible)
{
    bool was = cpumask_test_cpu(cpu, &__cpu_possible_mask);
    if (possible)
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_possible_mask);
    if (was != possible)
        __num_possible_cpus += possible ? 1 : -1u;
    return was;
}

void set_cpu_active(unsigned cpu, bool active)
{
    if (active)
        cpumask_set_cpu(cpu, &__cpu_active_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_active_mask);
}

void set_cpu_present(unsigned cpu, bool present)
{
    if (present)
        cpumask_set_cpu(cpu, &__cpu_present_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

void init_cpu_present(const cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }

void init_cpu_possible(const cpumask *src)
{
    cpumask_copy(&__cpu_possible_mask, src);
    __num_possible_cpus = cpumask_weight(src);
}

void boot_cpu_init()
{
    set_cpu_online(0, true);
    set_cpu_active(0, true);
    set_cpu_present(0, true);
    set_cpu_possible(0, true);
}

} // namespace vorel
