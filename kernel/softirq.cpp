// Ending bottom-half sections.  No softirq source is registered on this kernel yet, so none is
// ever pending when a section ends: enabling only gives back the counts and is a preemption
// point.
#include <vorel/bottom_half.h>

namespace vorel {

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    (void)ip;
    preempt_count_sub(s32(cnt) - 1);
    preempt_count_sub(1);
    preempt_check_resched();
}

} // namespace vorel
