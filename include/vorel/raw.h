// Raw IPv4 sockets as the rest of IPv4 sees them: their transport record.
#pragma once

#include <vorel/sock.h>

namespace vorel {

extern proto raw_prot;

} // namespace vorel
