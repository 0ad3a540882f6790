// A subsystem's per-namespace data: the slot its pernet_operations record was given at
// registration, in the namespace's data array (read under RCU or with the namespace held).
#pragma once

#include <vorel/net_namespace.h>
#include <vorel/rcupdate.h>

namespace vorel {

inline void *net_generic(const net *net, unsigned int id)
{
    rcu_read_lock();
    pernet_data *ng = rcu_dereference(net->data_slots);
    void *ptr = pernet_slots(ng)[id];
    rcu_read_unlock();
    return ptr;
}

} // namespace vorel
