// The part every kind of namespace shares.  Namespaces are told apart by their 64-bit unique
// id, never by the record's address (a record may be freed and its memory used again).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct namespace_common {
    u64 ns_id;
};

} // namespace vorel
