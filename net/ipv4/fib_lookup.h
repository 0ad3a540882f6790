// What the IPv4 FIB files share: route entries, the trie node and the table internals.
#pragma once

#include <vorel/ip_fib.h>
#include <vorel/route.h>
#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

// One route entry in a leaf's list.
struct fib_alias {
    hlist_node fa_list;
    fib_info *fa_info;
    u8 fa_dscp;
    u8 fa_type;
    u8 fa_state;
    u8 fa_slen;
    u32 tb_id;
    s16 fa_default;
    u8 offload;
    u8 trap;
    u8 offload_failed;
    rcu_head rcu;
};
constexpr u8 FA_S_ACCESSED = 0x01;

// The leaf list's entries in order.
inline auto fib_alias_entries(hlist_head *h) { return hlist_entries(h, &fib_alias::fa_list); }

// The address generation of the namespace.
int fib_net_genid(net *net);

// A metric record's slot (type - 1).
u32 fib_info_metric(const fib_info *fi, int type);

} // namespace vorel
