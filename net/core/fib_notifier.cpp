// The FIB notifier chain: per namespace, the registered families' operations and an atomic
// chain of listeners.  A listener's registration replays every family's tables to it before it
// joins the chain; the families' change counters, summed before and after, show whether a change
// slipped in meanwhile, in which case the attempt is undone and repeated.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fib_notifier.h>
#include <vorel/init.h>
#include <vorel/module.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/slab.h>

namespace vorel {

static constinit unsigned int fib_notifier_net_id;

fib_notifier_net *fib_notifier_pernet(const net *n)
{
    return static_cast<fib_notifier_net *>(net_generic(n, fib_notifier_net_id));
}

// A notifier result as an error number: the stop bit is dropped and results above "ok" carry
// the error 1 - result.
static int fib_result_to_errno(int ret)
{
    ret &= ~notifier_stop_bit;
    return ret > notifier_ok ? notifier_ok - ret : 0;
}

int call_fib_notifier(notifier_block *nb, unsigned long event, fib_notifier_info *info)
{
    return fib_result_to_errno(nb->callback(nb, event, info));
}

int call_fib_notifiers(net *n, unsigned long event, fib_notifier_info *info)
{
    fib_notifier_net *fn = fib_notifier_pernet(n);
    return fib_result_to_errno(atomic_notifier_call_chain(&fn->fib_chain, event, info));
}

unsigned int fib_seq_sum(net *n)
{
    fib_notifier_net *fn = fib_notifier_pernet(n);
    unsigned int sum = 0;
    rcu_read_lock();
    for (fib_notifier_ops *ops : list_entries_rcu(&fn->fib_notifier_ops, &fib_notifier_ops::list)) {
        if (!try_module_get(ops->owner))
            continue;
        sum += ops->fib_seq_read(n);
        module_put(ops->owner);
    }
    rcu_read_unlock();
    return sum;
}

// Every family's replay to nb; the first error ends it.
static int fib_net_dump(net *n, notifier_block *nb, netlink_extack *extack)
{
    fib_notifier_net *fn = fib_notifier_pernet(n);
    int err = 0;
    rcu_read_lock();
    for (fib_notifier_ops *ops : list_entries_rcu(&fn->fib_notifier_ops, &fib_notifier_ops::list)) {
        if (!try_module_get(ops->owner))
            continue;
        err = ops->fib_dump(n, nb, extack);
        module_put(ops->owner);
        if (err)
            break;
    }
    rcu_read_unlock();
    return err;
}

constexpr int FIB_DUMP_MAX_RETRIES = 5;

int register_fib_notifier(net *n, notifier_block *nb, void (*cb)(notifier_block *nb), netlink_extack *extack)
{
    fib_notifier_net *fn = fib_notifier_pernet(n);
    for (int retries = 0; retries < FIB_DUMP_MAX_RETRIES; retries++) {
        unsigned int seq = fib_seq_sum(n);
        int err = fib_net_dump(n, nb, extack);
        if (err)
            return err;
        err = atomic_notifier_chain_register(&fn->fib_chain, nb);
        if (err)
            return err;
        if (seq == fib_seq_sum(n))
            return 0;
        atomic_notifier_chain_unregister(&fn->fib_chain, nb);
        if (cb)
            cb(nb);
    }
    return -EBUSY;
}

int unregister_fib_notifier(net *n, notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&fib_notifier_pernet(n)->fib_chain, nb);
}

fib_notifier_ops *fib_notifier_ops_register(const fib_notifier_ops *tmpl, net *n)
{
    auto *ops = static_cast<fib_notifier_ops *>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
    if (!ops)
        return ERR_PTR<fib_notifier_ops>(-ENOMEM);
    fib_notifier_net *fn = fib_notifier_pernet(n);
    for (fib_notifier_ops *o : list_entries(&fn->fib_notifier_ops, &fib_notifier_ops::list)) {
        if (o->family == ops->family) {
            kfree(ops);
            return ERR_PTR<fib_notifier_ops>(-EEXIST);
        }
    }
    list_add_tail_rcu(&ops->list, &fn->fib_notifier_ops);
    return ops;
}

void fib_notifier_ops_unregister(fib_notifier_ops *ops)
{
    list_del_rcu(&ops->list);
    kfree_rcu(ops, &fib_notifier_ops::rcu);
}

static int fib_notifier_net_init(net *n)
{
    fib_notifier_net *fn = fib_notifier_pernet(n);
    INIT_LIST_HEAD(&fn->fib_notifier_ops);
    spin_lock_init(&fn->fib_chain.lock);
    fn->fib_chain.head = nullptr;
    return 0;
}

static void fib_notifier_net_exit(net *n)
{
    WARN_ON_ONCE(!list_empty(&fib_notifier_pernet(n)->fib_notifier_ops));
}

static constinit pernet_operations fib_notifier_net_ops = {
    .list = {},
    .init = fib_notifier_net_init,
    .pre_exit = nullptr,
    .exit = fib_notifier_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &fib_notifier_net_id,
    .size = sizeof(fib_notifier_net),
};

int fib_notifier_init()
{
    // The families' start-up asks for the state too: registered once, by whoever comes first.
    static bool registered;
    if (registered)
        return 0;
    int err = register_pernet_subsys(&fib_notifier_net_ops);
    registered = !err;
    return err;
}
subsys_initcall(fib_notifier_init);

} // namespace vorel
