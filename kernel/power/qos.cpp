// Quality-of-service constraints.  A constraint keeps its requests on a priority-sorted list
// (the requested value is the node's priority), so the smallest request is the first node and
// the largest the last; the target is recomputed under the one global lock on every change
// and the chain is called only when it moved.
#include <vorel/bug.h>
#include <vorel/compiler.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/pm_qos.h>
#include <vorel/spinlock.h>

namespace vorel {

static DEFINE_SPINLOCK(pm_qos_lock);

static s32 pm_qos_get_value(pm_qos_constraints *c)
{
    if (plist_head_empty(&c->list))
        return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_first(&c->list)->priority;
    case PM_QOS_MAX:
        return plist_last(&c->list)->priority;
    default:
        WARN(1, "Unknown PM QoS type in %s\n", __func__);
        return PM_QOS_DEFAULT_VALUE;
    }
}

s32 pm_qos_read_value(pm_qos_constraints *c) { return READ_ONCE(c->target_value); }

int pm_qos_update_target(pm_qos_constraints *c, plist_node *node, pm_qos_req_action action, int value)
{
    s32 prev_value, curr_value, new_value;
    {
        spin_lock_irqsave_guard g(pm_qos_lock);
        prev_value = pm_qos_get_value(c);
        new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
        switch (action) {
        case PM_QOS_REMOVE_REQ:
            plist_del(node, &c->list);
            break;
        case PM_QOS_UPDATE_REQ:
            // The node's value changes, so it must be unlinked and put back in order.
            plist_del(node, &c->list);
            fallthrough;
        case PM_QOS_ADD_REQ:
            plist_node_init(node, new_value);
            plist_add(node, &c->list);
            break;
        default:
            break;
        }
        curr_value = pm_qos_get_value(c);
        WRITE_ONCE(c->target_value, curr_value);
    }
    if (prev_value == curr_value)
        return 0;
    if (c->notifiers)
        blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr_value), nullptr);
    return 1;
}

static void pm_qos_flags_remove_req(pm_qos_flags *pqf, pm_qos_flags_request *req)
{
    s32 val = 0;
    list_del(&req->node);
    for (auto *r : list_entries(&pqf->list, &pm_qos_flags_request::node))
        val |= r->flags;
    pqf->effective_flags = val;
}

bool pm_qos_update_flags(pm_qos_flags *pqf, pm_qos_flags_request *req, pm_qos_req_action action, s32 val)
{
    spin_lock_irqsave_guard g(pm_qos_lock);
    s32 prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    switch (action) {
    case PM_QOS_REMOVE_REQ:
        pm_qos_flags_remove_req(pqf, req);
        break;
    case PM_QOS_UPDATE_REQ:
        pm_qos_flags_remove_req(pqf, req);
        fallthrough;
    case PM_QOS_ADD_REQ:
        req->flags = val;
        INIT_LIST_HEAD(&req->node);
        list_add_tail(&req->node, &pqf->list);
        pqf->effective_flags |= val;
        break;
    default:
        break;
    }
    s32 curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    return prev_value != curr_value;
}

void freq_constraints_init(freq_constraints *qos)
{
    pm_qos_constraints *c = &qos->min_freq;
    plist_head_init(&c->list);
    c->target_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->default_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->no_constraint_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->type = PM_QOS_MAX;
    c->notifiers = &qos->min_freq_notifiers;
    qos->min_freq_notifiers = {};

    c = &qos->max_freq;
    plist_head_init(&c->list);
    c->target_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->default_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->no_constraint_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->type = PM_QOS_MIN;
    c->notifiers = &qos->max_freq_notifiers;
    qos->max_freq_notifiers = {};
}

s32 freq_qos_read_value(freq_constraints *qos, freq_qos_req_type type)
{
    switch (type) {
    case FREQ_QOS_MIN:
        return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MIN_DEFAULT_VALUE : pm_qos_read_value(&qos->min_freq);
    case FREQ_QOS_MAX:
        return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MAX_DEFAULT_VALUE : pm_qos_read_value(&qos->max_freq);
    default:
        WARN_ON(1);
        return 0;
    }
}

static bool freq_qos_request_active(freq_qos_request *req) { return !IS_ERR_OR_NULL(req->qos); }

static int freq_qos_apply(freq_qos_request *req, pm_qos_req_action action, s32 value)
{
    switch (req->type) {
    case FREQ_QOS_MIN:
        return pm_qos_update_target(&req->qos->min_freq, &req->pnode, action, value);
    case FREQ_QOS_MAX:
        return pm_qos_update_target(&req->qos->max_freq, &req->pnode, action, value);
    default:
        return -EINVAL;
    }
}

int freq_qos_add_request(freq_constraints *qos, freq_qos_request *req, freq_qos_req_type type, s32 value)
{
    if (IS_ERR_OR_NULL(qos) || !req || value < PM_QOS_DEFAULT_VALUE)
        return -EINVAL;
    if (WARN(freq_qos_request_active(req), "%s() called for active request\n", __func__))
        return -EINVAL;
    req->qos = qos;
    req->type = type;
    int ret = freq_qos_apply(req, PM_QOS_ADD_REQ, value);
    if (ret < 0) {
        req->qos = nullptr;
        req->type = 0;
    }
    return ret;
}

int freq_qos_update_request(freq_qos_request *req, s32 new_value)
{
    if (!req || new_value < PM_QOS_DEFAULT_VALUE)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    if (req->pnode.priority == new_value)
        return 0;
    return freq_qos_apply(req, PM_QOS_UPDATE_REQ, new_value);
}

int freq_qos_remove_request(freq_qos_request *req)
{
    if (!req)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    int ret = freq_qos_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    req->qos = nullptr;
    req->type = 0;
    return ret;
}

// The chain of the constraint of a type; null (with a warning) for another type.
static blocking_notifier_head *freq_qos_notifiers(freq_constraints *qos, freq_qos_req_type type)
{
    switch (type) {
    case FREQ_QOS_MIN:
        return qos->min_freq.notifiers;
    case FREQ_QOS_MAX:
        return qos->max_freq.notifiers;
    default:
        WARN_ON(1);
        return nullptr;
    }
}

int freq_qos_add_notifier(freq_constraints *qos, freq_qos_req_type type, notifier_block *notifier)
{
    if (IS_ERR_OR_NULL(qos) || !notifier)
        return -EINVAL;
    blocking_notifier_head *nh = freq_qos_notifiers(qos, type);
    return nh ? blocking_notifier_chain_register(nh, notifier) : -EINVAL;
}

int freq_qos_remove_notifier(freq_constraints *qos, freq_qos_req_type type, notifier_block *notifier)
{
    if (IS_ERR_OR_NULL(qos) || !notifier)
        return -EINVAL;
    blocking_notifier_head *nh = freq_qos_notifiers(qos, type);
    return nh ? blocking_notifier_chain_unregister(nh, notifier) : -EINVAL;
}

} // namespace vorel
