// Bottom-half sections: while one is open (softirq count non-zero in the preemption counter)
// softirqs do not run on this processor.  Disabling adds SOFTIRQ_DISABLE_OFFSET; enabling drops
// it again, runs softirqs that became pending while they were held off, and ends with a
// preemption point.
#pragma once

#include <vorel/preempt.h>

namespace vorel {

__always_inline void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
    (void)ip;
    preempt_count_add(s32(cnt));
}

// Drops cnt from the preemption count: cnt - 1 first (the bottom-half part), then the last
// preemption disable with its preemption point.  cnt is SOFTIRQ_DISABLE_OFFSET for a plain
// section and SOFTIRQ_DISABLE_OFFSET + 1 for the end of a bottom-half spin-lock section.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
// Drops SOFTIRQ_DISABLE_OFFSET without running pending softirqs; drops cnt only.
void _local_bh_enable();
void __local_bh_enable(unsigned int cnt);

#define _RET_IP_ reinterpret_cast<unsigned long>(__builtin_return_address(0))

__always_inline void local_bh_disable() { __local_bh_disable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET); }
__always_inline void local_bh_enable() { __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET); }

} // namespace vorel
