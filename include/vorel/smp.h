// Cross-CPU calls, as code written for several processors uses them.  With one CPU (number 0)
// every call runs on the caller's processor, at once.
#pragma once

#include <vorel/cpumask.h>
#include <vorel/llist.h>

namespace vorel {

using smp_call_func_t = void (*)(void *info);
using smp_cond_func_t = bool (*)(int cpu, void *info);

// A call record for the asynchronous form.
struct __call_single_data {
    llist_node node;
    smp_call_func_t func;
    void *info;
};
using call_single_data_t = __call_single_data;

inline unsigned int smp_processor_id() { return 0; }

// 0, or -ENXIO for a CPU other than 0 (the function is not called).  It runs with external
// interrupts disabled; wait makes no difference.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// Runs the record's function with its info, interrupts disabled: 0.
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
// The function's result, run with interrupts enabled, or -ENXIO for a CPU other than 0.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
// func(info) with interrupts disabled when CPU 0 is in the mask and cond (if any) agrees.
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           const cpumask *mask);

inline void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    on_each_cpu_cond_mask(nullptr, func, info, wait != 0, cpu_online_mask);
}
inline void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}
inline void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait)
{
    on_each_cpu_cond_mask(cond_func, func, info, wait, cpu_online_mask);
}

} // namespace vorel
