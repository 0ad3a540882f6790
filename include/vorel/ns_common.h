// The part every kind of namespace shares.  Namespaces are told apart by their 64-bit unique
// id, never by the record's address (a record may be freed and its memory used again).  The
// initial namespaces have the ids 1 to 8 and the inode numbers 0xeffffff8 to 0xefffffff; their
// counts are never changed and they are never freed.
#pragma once

#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

// The type values of the kinds (the clone flag that makes one).
constexpr u32 NS_TYPE_TIME = 0x00000080;
constexpr u32 NS_TYPE_MNT = 0x00020000;
constexpr u32 NS_TYPE_CGROUP = 0x02000000;
constexpr u32 NS_TYPE_UTS = 0x04000000;
constexpr u32 NS_TYPE_IPC = 0x08000000;
constexpr u32 NS_TYPE_USER = 0x10000000;
constexpr u32 NS_TYPE_PID = 0x20000000;
constexpr u32 NS_TYPE_NET = 0x40000000;

// The highest id of an initial namespace.
constexpr u64 NS_LAST_INIT_ID = 8;

struct namespace_common {
    u64 ns_id;
    refcount_t count; // references (1 at creation)
    u32 ns_type;      // the kind's type value
    u32 inum;         // inode number of the namespace file
    atomic_t active;  // active users (1 for an initial namespace)
};

// Whether the namespace is one of the eight initial ones (never counted, never freed).
inline bool is_initial_namespace(const namespace_common *ns) { return ns->ns_id && ns->ns_id <= NS_LAST_INIT_ID; }

} // namespace vorel
