// Softirq vectors: registration of each vector's handler and the pending bits that raising a
// vector sets.  The pending vectors run on interrupt exit and in the per-CPU softirq thread.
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

} // namespace vorel
