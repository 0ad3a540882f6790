// The hosted layer's log-dump end point: no dump handler registers in this kernel, so the layer
// counts the dumps the kernel asks for, by reason, for the tests (see hosted/standin.h).
#include <hosted/standin.h>
#include <vorel/kmsg_dump.h>

namespace vorel {

int hosted_kmsg_dumps[6];

void kmsg_dump_desc(kmsg_dump_reason reason, const char *)
{
    if (unsigned(reason) < 6)
        hosted_kmsg_dumps[reason]++;
}

} // namespace vorel
