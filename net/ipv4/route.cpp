// IPv4 routing of packets: the namespace's route generation, which every cached route is
// checked against.
#include <vorel/route.h>

namespace vorel {

void rt_cache_flush(net *n) { atomic_inc(&n->ipv4.rt_genid); }

} // namespace vorel
