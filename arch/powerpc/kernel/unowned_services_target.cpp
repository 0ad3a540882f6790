// Console-only services whose owners (the scheduler's preemption, kernel-message dumpers) have
// their hosted counterparts in the hosted layer: with only the boot task, a pending reschedule
// has no other task to run, and no dump handler can register, so nothing takes the log.
#include <vorel/kmsg_dump.h>
#include <vorel/preempt.h>

namespace vorel {

void preempt_schedule() {}

void kmsg_dump_desc(kmsg_dump_reason, const char *) {}

} // namespace vorel
