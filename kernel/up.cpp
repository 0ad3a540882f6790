// Cross-CPU calls on the one processor (see smp.h): each runs locally and at once.
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/smp.h>

namespace vorel {

// The unnamed last argument changes nothing: func has already returned when this does.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int)
{
    if (cpu != 0)
        return -ENXIO;
    irq_save_guard irqs;
    func(info);
    return 0;
}

int smp_call_function_single_async(int, call_single_data_t *csd)
{
    irq_save_guard irqs;
    csd->func(csd->info);
    return 0;
}

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool)
{
    if (cpu != 0)
        return -ENXIO;
    // Unlike the calls above, this leaves interrupts as the caller had them and passes back func's
    // own result.
    return func(par);
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool, const cpumask *mask)
{
    preempt_disable();
    // A null cond_func means no condition; otherwise it is called before the mask is tested, even
    // when the mask leaves out processor 0.
    if ((!cond_func || cond_func(0, info)) && cpumask_test_cpu(0, mask)) {
        irq_save_guard irqs;
        func(info);
    }
    preempt_enable();
}

} // namespace vorel
