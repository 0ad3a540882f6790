// The FIB notifier chain: listeners (offload drivers) follow every routing-table change of a
// namespace.  Each address family registers its replay and sequence operations; a listener's
// registration replays the current tables to it and retries when they changed meanwhile.
#pragma once

#include <vorel/list.h>
#include <vorel/notifier.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct module;
struct netlink_extack;

// Events.
enum fib_event_type : unsigned long {
    FIB_EVENT_ENTRY_REPLACE = 0,
    FIB_EVENT_ENTRY_APPEND = 1,
    FIB_EVENT_ENTRY_ADD = 2,
    FIB_EVENT_ENTRY_DEL = 3,
    FIB_EVENT_RULE_ADD = 4,
    FIB_EVENT_RULE_DEL = 5,
    FIB_EVENT_NH_ADD = 6,
    FIB_EVENT_NH_DEL = 7,
};

// What every event carries first.
struct fib_notifier_info {
    int family;
    netlink_extack *extack;
};

// A family's operations (copied from its template at registration).
struct fib_notifier_ops {
    int family;
    list_head list;
    unsigned int (*fib_seq_read)(const net *net);
    int (*fib_dump)(net *net, notifier_block *nb, netlink_extack *extack);
    module *owner;
    rcu_head rcu;
};

// The per-namespace state: the registered families and the listener chain.
struct fib_notifier_net {
    list_head fib_notifier_ops;
    atomic_notifier_head fib_chain;
};
fib_notifier_net *fib_notifier_pernet(const net *net);

// Calls one listener / the namespace's chain: the listener's result as an error number.
int call_fib_notifier(notifier_block *nb, unsigned long event, fib_notifier_info *info);
int call_fib_notifiers(net *net, unsigned long event, fib_notifier_info *info);
// Replays the tables to nb and adds it to the chain: 0, a replay error, or -EBUSY when the
// tables kept changing during 5 attempts (cb, when given, is called with nb after each failed
// attempt so that it can drop what the replay made).
int register_fib_notifier(net *net, notifier_block *nb, void (*cb)(notifier_block *nb), netlink_extack *extack);
int unregister_fib_notifier(net *net, notifier_block *nb);
// Registers a family's operations in the namespace: the new record, or an error pointer
// (-ENOMEM, -EEXIST when the family already has one there).
fib_notifier_ops *fib_notifier_ops_register(const fib_notifier_ops *tmpl, net *net);
void fib_notifier_ops_unregister(fib_notifier_ops *ops);
// The sum of all families' change counters.
unsigned int fib_seq_sum(net *net);
// The per-namespace state's registration (an initcall).
int fib_notifier_init();

} // namespace vorel
