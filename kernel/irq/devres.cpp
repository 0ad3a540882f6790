// Managed interrupt calls: requests, descriptor ranges and domains tied to a device's
// binding, released with its other managed resources when the driver unbinds.
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>

namespace vorel {

namespace {

// The record behind one managed request. devm_request fills it, devm_irq_release reads it to free
// the line, and devm_irq_match compares it with a key, so both fields must hold the values the
// request was made with.
struct irq_devres {
    unsigned int irq;
    void *dev_id;
};

void devm_irq_release(device *, void *res)
{
    auto *dr = static_cast<irq_devres *>(res);
    free_irq(dr->irq, dr->dev_id);
}

// The number alone isn't enough: several requests can share one line, and the cookie tells them
// apart.
int devm_irq_match(device *, void *res, void *data)
{
    auto *this_ = static_cast<irq_devres *>(res), *match = static_cast<irq_devres *>(data);
    return this_->irq == match->irq && this_->dev_id == match->dev_id;
}

// One managed request: the plain request (any context when asked) with its resource, which
// records the line and cookie for the release; failures go to the device's probe-error log.
int devm_request(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                 unsigned long irqflags, const char *devname, void *dev_id, bool any_context)
{
    // Allocated before the request, so that running out of memory leaves nothing to undo; once the
    // line is requested, no later step can fail.
    auto *dr = static_cast<irq_devres *>(
        __devres_alloc_node(devm_irq_release, sizeof(irq_devres), GFP_KERNEL, -1, "devm_irq_release"));
    if (!dr)
        return -ENOMEM;
    if (!devname)
        devname = dev_name(dev);
    int rc = any_context ? request_any_context_irq(irq, handler, irqflags, devname, dev_id)
                         : request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
    // Only negative values are failures: the any-context request reports its chosen context as a
    // non-negative code, passed back through rc. The resource isn't on the device's list yet, so
    // devres_free drops it without running the release.
    if (rc < 0) {
        devres_free(dr);
        return dev_err_probe(dev, rc, "request_irq(%u) %ps %ps %s\n", irq, reinterpret_cast<void *>(handler),
                             reinterpret_cast<void *>(thread_fn), devname);
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return rc;
}

} // namespace

int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id)
{
    return devm_request(dev, irq, handler, thread_fn, irqflags, devname, dev_id, false);
}

int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id)
{
    return devm_request(dev, irq, handler, nullptr, irqflags, devname, dev_id, true);
}

// Frees a managed request early. devres_release unlinks the matching resource and runs
// devm_irq_release on it, so unbinding won't free the line again; a pair with no managed request
// triggers the warning.
void devm_free_irq(device *dev, unsigned int irq, void *dev_id)
{
    irq_devres match_data = {irq, dev_id};
    WARN_ON(devres_release(dev, devm_irq_release, devm_irq_match, &match_data));
}

namespace {

struct irq_desc_devres {
    unsigned int from;
    unsigned int cnt;
};

void devm_irq_desc_release(device *, void *res)
{
    auto *dr = static_cast<irq_desc_devres *>(res);
    irq_free_descs(dr->from, dr->cnt);
}

// The resource is only a slot holding the domain's pointer, hence the extra dereference.
void devm_irq_domain_remove(device *, void *res) { irq_domain_remove(*static_cast<irq_domain **>(res)); }

} // namespace

int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                           const irq_affinity_desc *affinity)
{
    auto *dr = static_cast<irq_desc_devres *>(
        __devres_alloc_node(devm_irq_desc_release, sizeof(irq_desc_devres), GFP_KERNEL, -1, "devm_irq_desc_release"));
    if (!dr)
        return -ENOMEM;
    int base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
    if (base < 0) {
        devres_free(dr);
        return base;
    }
    // The range found is recorded, not the one asked for: with irq negative, a search from 20 may
    // return 40, and with cnt 4 the release must then free 40 to 43.
    dr->from = unsigned(base);
    dr->cnt = cnt;
    devres_add(dev, dr);
    return base;
}

irq_domain *devm_irq_domain_instantiate(device *dev, const irq_domain_info *info)
{
    auto **dr = static_cast<irq_domain **>(
        __devres_alloc_node(devm_irq_domain_remove, sizeof(irq_domain *), GFP_KERNEL, -1, "devm_irq_domain_remove"));
    if (!dr)
        return static_cast<irq_domain *>(ERR_PTR(-ENOMEM));
    irq_domain *domain = irq_domain_instantiate(info);
    // Failure reaches the caller as an error pointer, so the result needs an IS_ERR check.
    if (IS_ERR(domain)) {
        devres_free(dr);
        return domain;
    }
    *dr = domain;
    devres_add(dev, dr);
    return domain;
}

} // namespace vorel
