// Raw IPv4 sockets: the transport record.  No raw sock exists yet, so the record is not
// registered and counts no sock in use.
#include <vorel/raw.h>
#include <vorel/inet_sock.h>

namespace vorel {

constinit proto raw_prot = {
    .inuse_idx = PROTO_INUSE_NR,
    .name = "RAW",
};

} // namespace vorel
