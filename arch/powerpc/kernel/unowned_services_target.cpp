// Console-only services whose owners (kernel-message dumpers) have their hosted counterparts
// in the hosted layer: no dump handler can register, so nothing takes the log.
#include <vorel/kmsg_dump.h>

namespace vorel {

void kmsg_dump_desc(kmsg_dump_reason, const char *) {}

} // namespace vorel
