// The link a resizable hash table's objects embed (rhashtable.h), for records that live in
// one without their headers needing the table's whole interface.
#pragma once

namespace vorel {

struct rhash_head {
    rhash_head *next; // an odd value ends the chain
};

} // namespace vorel
