// Softirq vectors and bottom-half sections: registration of each vector's handler, the pending
// bits that raising a vector sets, and the end of a bottom-half section.  No vector is raised
// yet where a section could end, so ending one only gives back the counts and is a preemption
// point.
#include <vorel/bottom_half.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>

namespace vorel {

constinit softirq_action softirq_vec[NR_SOFTIRQS] = {};
constinit u32 local_softirq_pending_word = 0;

void open_softirq(unsigned nr, void (*action)()) { softirq_vec[nr].action = action; }

void raise_softirq_irqoff(unsigned nr) { local_softirq_pending_word |= 1u << nr; }

void raise_softirq(unsigned nr)
{
    irq_save_guard g;
    raise_softirq_irqoff(nr);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    (void)ip;
    preempt_count_sub(s32(cnt) - 1);
    preempt_count_sub(1);
    preempt_check_resched();
}

} // namespace vorel
