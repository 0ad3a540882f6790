// Power sequences: power and reset lines some cards need around power changes, provided by
// modules that register them and named by a host's "mmc-pwrseq" reference.
#include "core.h"

#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/list.h>

namespace vorel {

// Guards pwrseq_list, which providers change and hosts search at the same time.
static DEFINE_MUTEX(pwrseq_list_mutex);
static LIST_HEAD(pwrseq_list);

// The entry is linked in place, not copied, so it must stay valid until it is unregistered and
// must not be added twice.
int mmc_pwrseq_register(mmc_pwrseq *pwrseq)
{
    if (!pwrseq || !pwrseq->ops || !pwrseq->dev)
        return -EINVAL;
    mutex_lock(&pwrseq_list_mutex);
    list_add(&pwrseq->pwrseq_node, &pwrseq_list);
    mutex_unlock(&pwrseq_list_mutex);
    return 0;
}

void mmc_pwrseq_unregister(mmc_pwrseq *pwrseq)
{
    if (!pwrseq)
        return;
    mutex_lock(&pwrseq_list_mutex);
    list_del(&pwrseq->pwrseq_node);
    mutex_unlock(&pwrseq_list_mutex);
}

// Returns 0 with host->pwrseq unset when the host names no sequence. A named provider that is not
// found, or whose module cannot be pinned, gives -EPROBE_DEFER.
int mmc_pwrseq_alloc(mmc_host *host)
{
    device_node *np = host->parent ? host->parent->of_node : nullptr;
    if (!np)
        return 0;
    of_phandle_args args;
    if (of_parse_phandle_with_fixed_args(np, "mmc-pwrseq", 0, 0, &args))
        return 0;

    mmc_pwrseq *found = nullptr;
    mutex_lock(&pwrseq_list_mutex);
    for (mmc_pwrseq *p : list_entries(&pwrseq_list, &mmc_pwrseq::pwrseq_node)) {
        if (device_match_of_node(p->dev, args.np)) {
            // The module is pinned while the list is still locked, so the provider cannot
            // unregister between the match and the reference. mmc_pwrseq_free drops this
            // reference.
            if (!try_module_get(p->owner))
                dev_err(host->parent, "increasing module refcount failed\n");
            else
                found = p;
            break;
        }
    }
    mutex_unlock(&pwrseq_list_mutex);
    // Parsing took a reference on the node, which was needed only for the comparison.
    of_node_put(args.np);

    // The provider has not registered yet: the host waits for it.
    if (!found)
        return -EPROBE_DEFER;
    host->pwrseq = found;
    dev_info(host->parent, "allocated mmc-pwrseq\n");
    return 0;
}

// This hook and the three below are optional: a host without a sequence, or a provider without the
// callback, makes the call a no-op.
void mmc_pwrseq_pre_power_on(mmc_host *host)
{
    if (host->pwrseq && host->pwrseq->ops->pre_power_on)
        host->pwrseq->ops->pre_power_on(host);
}

void mmc_pwrseq_post_power_on(mmc_host *host)
{
    if (host->pwrseq && host->pwrseq->ops->post_power_on)
        host->pwrseq->ops->post_power_on(host);
}

void mmc_pwrseq_power_off(mmc_host *host)
{
    if (host->pwrseq && host->pwrseq->ops->power_off)
        host->pwrseq->ops->power_off(host);
}

void mmc_pwrseq_reset(mmc_host *host)
{
    if (host->pwrseq && host->pwrseq->ops->reset)
        host->pwrseq->ops->reset(host);
}

// Clearing the pointer makes a second call harmless and turns the hooks into no-ops.
void mmc_pwrseq_free(mmc_host *host)
{
    if (host->pwrseq) {
        module_put(host->pwrseq->owner);
        host->pwrseq = nullptr;
    }
}

} // namespace vorel
