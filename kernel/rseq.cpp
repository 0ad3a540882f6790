// Restartable sequences: the update request of a thread with a registered area.
#include <vorel/rseq.h>

namespace vorel {

void rseq_force_update() { rseq_sched_switch_event(current); }

} // namespace vorel
