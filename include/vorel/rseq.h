// Restartable sequences: the event the scheduler and the membarrier call raise for a thread
// with a registered area (kernel/rseq.cpp).
#pragma once

namespace vorel {

// When the current thread has a registered area: sets its event bytes (update needed, and the
// scheduling byte with it) and its notify-resume flag, so that the next return to user space
// rewrites the area.
void rseq_force_update();

} // namespace vorel
