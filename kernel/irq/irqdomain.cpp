// Interrupt domains: creation and naming, the global list and its lookup by firmware node,
// mapping hardware numbers to interrupt numbers (linear reverse map below revmap_size, the
// radix tree above it), firmware-specifier translation and delivery through a domain.
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/irqdomain.h>
#include <vorel/kasprintf.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "internals.h"

namespace vorel {

// Creation fills in a domain, runs its init hook and only then links it into the global list,
// which firmware lookups walk under irq_domain_mutex. Mapping a specifier picks a domain, turns
// the cells into a hardware number and trigger type, and then, under the root domain's mutex,
// reuses an existing mapping or allocates and associates a descriptor. Association fills the
// reverse map, which the delivery functions read under RCU without taking that mutex. Disposal
// undoes the association and frees the descriptor; it has to come before removal of the domain,
// whose memory holds the linear map.
static LIST_HEAD(irq_domain_list);
// Guards membership of irq_domain_list, and the bus token and name when
// irq_domain_update_bus_token changes them. Mappings are under each root domain's own mutex_
// instead.
static DEFINE_MUTEX(irq_domain_mutex);
// Fallback for a null domain argument and for specifiers without a firmware node;
// irq_domain_remove clears it when that domain goes away.
static constinit irq_domain *irq_default_domain = nullptr;
static constinit atomic_t unknown_domains = ATOMIC_INIT(0);

static const char *irqchip_fwnode_get_name(const fwnode_handle *fwnode)
{
    // Valid only for a node embedded in an irqchip_fwid, so irqchip_fwnode_ops must not be
    // installed on any other kind of node.
    return container_of(const_cast<fwnode_handle *>(fwnode), irqchip_fwid, fwnode)->name;
}

constinit const fwnode_operations irqchip_fwnode_ops = {.get_name = irqchip_fwnode_get_name};

// Returns the node embedded in a new irqchip_fwid, or null if either allocation fails. The name is
// a private copy, but pa is kept as a pointer, so what it points to must stay valid as long as the
// node does. Release the node with irq_domain_free_fwnode.
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
    auto *fwid = static_cast<irqchip_fwid *>(kzalloc(sizeof(irqchip_fwid), GFP_KERNEL));
    if (!fwid)
        return nullptr;
    char *n;
    switch (type) {
    case IRQCHIP_FWNODE_NAMED:
        n = kasprintf(GFP_KERNEL, "%s", name);
        break;
    case IRQCHIP_FWNODE_NAMED_ID:
        n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
        break;
    default:
        // The %pa format takes the address of a phys_addr_t, which is why pa is passed without
        // being dereferenced.
        n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
        break;
    }
    if (!n) {
        kfree(fwid);
        return nullptr;
    }
    fwid->type = type;
    fwid->name = n;
    fwid->pa = pa;
    fwid->fwnode.ops = &irqchip_fwnode_ops;
    // A zeroed list head is not an empty list; each must point to itself before anything walks or
    // adds to it.
    INIT_LIST_HEAD(&fwid->fwnode.suppliers);
    INIT_LIST_HEAD(&fwid->fwnode.consumers);
    return &fwid->fwnode;
}

// Call this only after the domains built on the node are gone: a domain may borrow fwid->name, and
// irq_domain_free still writes to the node's flags.
void irq_domain_free_fwnode(fwnode_handle *fwnode)
{
    if (!fwnode || WARN_ON(!is_fwnode_irqchip(fwnode)))
        return;
    irqchip_fwid *fwid = container_of(fwnode, irqchip_fwid, fwnode);
    kfree(fwid->name);
    kfree(fwid);
}

// Picks the name from the node kind: an irqchip node's own name, another node's get_name result,
// or a numbered "unknown" name. IRQ_DOMAIN_NAME_ALLOCATED is set exactly when the string was
// allocated here, so irq_domain_free knows whether to free it.
static int irq_domain_set_name(irq_domain *domain, const irq_domain_info *info)
{
    fwnode_handle *fwnode = info->fwnode;
    int bus_token = info->bus_token;
    const char *suffix = info->name_suffix;
    if (is_fwnode_irqchip(fwnode)) {
        irqchip_fwid *fwid = container_of(fwnode, irqchip_fwid, fwnode);
        if (suffix)
            return -EINVAL;
        // Named nodes get a private copy of the name, as does any node with a nonzero bus token,
        // which is appended. Otherwise the string is borrowed from the node and the allocated flag
        // stays clear.
        if (fwid->type == IRQCHIP_FWNODE_NAMED || fwid->type == IRQCHIP_FWNODE_NAMED_ID || bus_token) {
            char *n = bus_token ? kasprintf(GFP_KERNEL, "%s-%d", fwid->name, bus_token)
                                : kasprintf(GFP_KERNEL, "%s", fwid->name);
            if (!n)
                return -ENOMEM;
            domain->name = n;
            domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
        } else {
            domain->name = fwid->name;
        }
        return 0;
    }
    if (fwnode && fwnode->ops && fwnode->ops->get_name) {
        // A device-tree or software node: its name, with "/" as ":" (it names a directory).
        const char *base = fwnode->ops->get_name(fwnode);
        // For example, base "/soc/intc" with suffix "msi" and bus token 3 becomes
        // ":soc:intc-msi-3" after the slash replacement below; without suffix and token it is
        // ":soc:intc".
        const char *sep = suffix ? "-" : "";
        const char *suf = suffix ? suffix : "";
        char *n = bus_token ? kasprintf(GFP_KERNEL, "%s%s%s-%d", base, sep, suf, bus_token)
                            : kasprintf(GFP_KERNEL, "%s%s%s", base, sep, suf);
        if (!n)
            return -ENOMEM;
        for (char *c = n; *c; c++)
            if (*c == '/')
                *c = ':';
        domain->name = n;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
        return 0;
    }
    if (fwnode)
        pr_err("irq: Invalid fwnode type for irqdomain\n");
    // The atomic counter keeps these names distinct even when domains are created in parallel. The
    // first is "unknown-1", or "unknown-1-4" with bus token 4.
    int id = atomic_inc_return(&unknown_domains);
    char *n = bus_token ? kasprintf(GFP_KERNEL, "unknown-%d-%d", id, bus_token) : kasprintf(GFP_KERNEL, "unknown-%d", id);
    if (!n)
        return -ENOMEM;
    domain->name = n;
    domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    return 0;
}

// Final release, shared by removal and the late failure paths of creation. The domain must not be
// on the global list here, since nothing unlinks it.
static void irq_domain_free(irq_domain *domain)
{
    if (domain->fwnode) {
        domain->fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
    }
    if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
        kfree(domain->name);
    kfree(domain);
}

// Builds and publishes a domain, returning an ERR_PTR code rather than null on failure. With
// cond_alloc_descs, a nonzero virq_base makes it allocate descriptors and associate them at once;
// force_associate associates even when virq_base is zero and expects the descriptors to exist
// already.
static irq_domain *__irq_domain_instantiate(const irq_domain_info *info, bool cond_alloc_descs, bool force_associate)
{
    if (WARN_ON(info->direct_max))
        return static_cast<irq_domain *>(ERR_PTR(-EINVAL));
    // The linear reverse map sits directly behind the structure, one pointer per hardware number
    // below info->size. Zeroing it marks every slot as unmapped.
    auto *domain = static_cast<irq_domain *>(kzalloc(sizeof(irq_domain) + sizeof(irq_data *) * info->size, GFP_KERNEL));
    if (!domain)
        return static_cast<irq_domain *>(ERR_PTR(-ENOMEM));
    int err = irq_domain_set_name(domain, info);
    if (err) {
        // Only the bare structure exists at this point: no name was stored and the node's flag was
        // not yet set.
        kfree(domain);
        return static_cast<irq_domain *>(ERR_PTR(err));
    }
    domain->fwnode = info->fwnode;
    if (domain->fwnode)
        domain->fwnode->flags |= FWNODE_FLAG_INITIALIZED;
    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    domain->ops = info->ops;
    domain->host_data = info->host_data;
    domain->bus_token = info->bus_token;
    domain->hwirq_max = info->hwirq_max;
    domain->revmap_size = info->size;
    mutex_init(&domain->mutex_);
    // A domain created here is its own root, so locking root->mutex_ locks its own mutex.
    domain->root = domain;
    // Or-ed in, not assigned, so that the IRQ_DOMAIN_NAME_ALLOCATED bit set by irq_domain_set_name
    // survives; losing it would leak the name.
    domain->flags |= info->domain_flags;
    domain->exit = info->exit;
    domain->dev = info->dev;
    // Domains with a parent are refused. By now the name and the node flag are set, so
    // irq_domain_free has to undo both.
    if (info->parent) {
        irq_domain_free(domain);
        return static_cast<irq_domain *>(ERR_PTR(-EINVAL));
    }
    // The init hook runs before the domain is linked, so no lookup can find it half set up and a
    // failure needs no unlinking.
    if (info->init) {
        err = info->init(domain);
        if (err) {
            irq_domain_free(domain);
            return static_cast<irq_domain *>(ERR_PTR(err));
        }
    }
    mutex_lock(&irq_domain_mutex);
    list_add(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_mutex);
    if (cond_alloc_descs && info->virq_base) {
        // A failed allocation is not fatal: the descriptors may have been set up earlier, and
        // association below checks each number for one.
        if (irq_alloc_descs(int(info->virq_base), info->virq_base, info->size, -1) < 0)
            pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", info->virq_base);
    }
    // Hardware numbers from hwirq_base up to size - 1 are paired with consecutive interrupt
    // numbers starting at virq_base.
    if ((cond_alloc_descs && info->virq_base) || force_associate)
        irq_domain_associate_many(domain, info->virq_base, info->hwirq_base, int(info->size - info->hwirq_base));
    return domain;
}

irq_domain *irq_domain_instantiate(const irq_domain_info *info) { return __irq_domain_instantiate(info, false, false); }

// A flat domain of size numbers below hwirq_max, its first hardware number and first interrupt
// number; null on failure.
static irq_domain *irq_domain_create_flat(fwnode_handle *fwnode, unsigned int size, unsigned int hwirq_base,
                                          unsigned int first_irq, const irq_domain_ops *ops, void *host_data,
                                          bool alloc_descs, bool force_associate)
{
    // Zeroing leaves parent, direct_max, bus_token, name_suffix and the init and exit hooks unset,
    // so none of those paths in __irq_domain_instantiate is taken.
    irq_domain_info info = {};
    info.fwnode = fwnode;
    info.size = size;
    info.hwirq_max = size;
    info.hwirq_base = hwirq_base;
    info.virq_base = first_irq;
    info.ops = ops;
    info.host_data = host_data;
    irq_domain *d = __irq_domain_instantiate(&info, alloc_descs, force_associate);
    // Callers of the create functions test for null, so the error code is dropped here.
    return IS_ERR(d) ? nullptr : d;
}

// With first_irq zero nothing is associated up front and mappings are made on demand. With a
// nonzero first_irq, hardware numbers 0 to size - 1 are associated immediately.
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops *ops, void *host_data)
{
    return irq_domain_create_flat(fwnode, size, 0, first_irq, ops, host_data, true, false);
}

irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned int first_hwirq, const irq_domain_ops *ops, void *host_data)
{
    // The map must also cover the numbers below first_hwirq. With size 16, first_hwirq 32 and
    // first_irq 100 the map has 48 slots, and 48 - 32 = 16 associations pair hardware numbers 32
    // to 47 with interrupts 100 to 115.
    return irq_domain_create_flat(fwnode, first_hwirq + size, first_hwirq, first_irq, ops, host_data, false, true);
}

// The caller must have disposed of the mappings first. The exit hook runs while the domain is
// still listed and intact; unlinking comes before the free so that no list walk meets released
// memory.
void irq_domain_remove(irq_domain *domain)
{
    if (domain->exit)
        domain->exit(domain);
    mutex_lock(&irq_domain_mutex);
    void *first;
    // Asking for one entry from index 0 is a test for emptiness. It covers only the radix tree,
    // not mappings left in the linear part.
    WARN_ON(radix_tree_gang_lookup(&domain->revmap_tree, &first, 0, 1) != 0);
    list_del(&domain->link);
    if (irq_default_domain == domain)
        irq_default_domain = nullptr;
    mutex_unlock(&irq_domain_mutex);
    irq_domain_free(domain);
}

void irq_domain_update_bus_token(irq_domain *domain, int bus_token)
{
    if (domain->bus_token == bus_token)
        return;
    mutex_lock(&irq_domain_mutex);
    domain->bus_token = bus_token;
    // The token is appended to the current name, so "intc" given token 2 becomes "intc-2". The new
    // string is built before the old one is freed because it is formatted from it. If allocation
    // fails, the old name stays while the token change stands.
    char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
    if (name) {
        if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
            kfree(domain->name);
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    }
    mutex_unlock(&irq_domain_mutex);
}

// Returns the first match in list order; as list_add puts new domains at the head, the newest
// matching one wins. The result carries no reference, so the caller must ensure that the domain is
// not removed while in use.
irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, int bus_token)
{
    fwnode_handle *fwnode = fwspec->fwnode;
    irq_domain *found = nullptr;
    mutex_lock(&irq_domain_mutex);
    for (auto *h : list_entries(&irq_domain_list, &irq_domain::link)) {
        int rc;
        // The select hook sees the whole specifier but is consulted only for a specific bus token.
        // With DOMAIN_BUS_ANY the choice falls to match, or else to comparing nodes, where a null
        // node matches nothing.
        if (h->ops->select && bus_token != DOMAIN_BUS_ANY)
            rc = h->ops->select(h, fwspec, bus_token);
        else if (h->ops->match)
            rc = h->ops->match(h, fwnode, bus_token);
        else
            rc = fwnode && h->fwnode == fwnode && (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
        if (rc) {
            found = h;
            break;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    return found;
}

void irq_set_default_domain(irq_domain *domain) { irq_default_domain = domain; }
irq_domain *irq_get_default_domain() { return irq_default_domain; }

// Called with the root mutex held. WRITE_ONCE pairs with the READ_ONCE in __irq_resolve_mapping,
// which reads the slot without that mutex.
static void irq_domain_set_mapping(irq_domain *domain, unsigned long hwirq, irq_data *data)
{
    if (hwirq < domain->revmap_size)
        WRITE_ONCE(domain->revmap[hwirq], data);
    else
        radix_tree_insert(&domain->revmap_tree, hwirq, data);
}

// Must use the same size test as irq_domain_set_mapping, so that an entry is removed from the
// place it was stored in.
static void irq_domain_clear_mapping(irq_domain *domain, unsigned long hwirq)
{
    if (hwirq < domain->revmap_size)
        WRITE_ONCE(domain->revmap[hwirq], nullptr);
    else
        radix_tree_delete(&domain->revmap_tree, hwirq);
}

// Binds an already allocated descriptor to a hardware number; the caller holds the root mutex. It
// fails if the number is not below hwirq_max, the descriptor is missing, or it already belongs to
// a domain.
static int irq_domain_associate_locked(irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
    irq_data *irq_data = irq_get_irq_data(virq);
    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", unsigned(hwirq), domain->name))
        return -EINVAL;
    if (WARN(!irq_data, "error: virq%i is not allocated", virq))
        return -EINVAL;
    if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
        return -EINVAL;
    // Set before the map hook runs, so the hook can look up its own irq_data through the domain;
    // the failure path resets both fields.
    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret) {
            // A hook can refuse a number quietly by returning -EPERM; other errors are logged.
            if (ret != -EPERM)
                pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq, virq, ret);
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            return ret;
        }
    }
    domain->mapcount++;
    // The reverse map is filled only after the map hook succeeded, so delivery cannot find an
    // interrupt whose setup failed. Clearing IRQ_NOREQUEST last then lets drivers request it.
    irq_domain_set_mapping(domain, hwirq, irq_data);
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
    mutex_lock(&domain->root->mutex_);
    int ret = irq_domain_associate_locked(domain, virq, hwirq);
    mutex_unlock(&domain->root->mutex_);
    return ret;
}

// Each pair is associated on its own and its result is ignored, so a refused number leaves a gap
// without stopping the rest. A zero or negative count does nothing.
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + unsigned(i), hwirq_base + unsigned(i));
}

// A nonnegative virq asks for exactly that number; a negative one lets the allocator choose,
// searching from a hint derived from hwirq.
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                           const irq_affinity_desc *affinity)
{
    if (virq >= 0)
        return __irq_alloc_descs(virq, unsigned(virq), cnt, node, nullptr, affinity);
    // Keeps interrupt numbers close to hardware numbers where possible. With nr_irqs 1024, hwirq
    // 5000 gives hint 904, while 2048 gives 0 and is raised to 1, because 0 means "no interrupt"
    // here.
    unsigned int hint = unsigned(hwirq % nr_irqs);
    if (hint == 0)
        hint = 1;
    int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
    // The search from the hint may have missed free numbers below it, so it is repeated from 1. A
    // hint of 1 has already covered that range.
    if (ret <= 0 && hint > 1)
        ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
    return ret;
}

// The caller holds the root mutex and has checked that hwirq has no mapping yet. Returns 0 on
// failure, with the new descriptor freed again if association was refused.
static unsigned int irq_create_mapping_locked(irq_domain *domain, unsigned long hwirq,
                                              const irq_affinity_desc *affinity)
{
    int virq = irq_domain_alloc_descs(-1, 1, hwirq, -1, affinity);
    if (virq <= 0)
        return 0;
    if (irq_domain_associate_locked(domain, unsigned(virq), hwirq)) {
        irq_free_desc(unsigned(virq));
        return 0;
    }
    return unsigned(virq);
}

unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq, const irq_affinity_desc *affinity)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
        return 0;
    }
    // Lookup and creation share one critical section; otherwise two callers could both find
    // nothing and create two interrupts for the same hardware number.
    mutex_lock(&domain->root->mutex_);
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (!virq)
        virq = irq_create_mapping_locked(domain, hwirq, affinity);
    mutex_unlock(&domain->root->mutex_);
    return virq;
}

void irqd_set_trigger_type(irq_data *d, u32 type)
{
    // Replaces only the trigger bits and keeps the rest of the state word.
    // IRQD_DEFAULT_TRIGGER_SET records that a default was set, even when the type is none.
    d->common->state = (d->common->state & ~IRQD_TRIGGER_MASK) | (type & IRQD_TRIGGER_MASK) | IRQD_DEFAULT_TRIGGER_SET;
}

// Returns the interrupt number, or 0 if no domain is found, translation fails, the mapping cannot
// be made, or the trigger type conflicts with the one already set.
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec)
{
    irq_domain *domain;
    if (fwspec->fwnode) {
        // A wired domain is preferred because several domains can share one firmware node; any bus
        // type is accepted only when there is none.
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = irq_default_domain;
    }
    if (!domain) {
        const char *name = "<no-node>";
        if (fwspec->fwnode && fwspec->fwnode->ops && fwspec->fwnode->ops->get_name)
            name = fwspec->fwnode->ops->get_name(fwspec->fwnode);
        pr_warn("irq: no irq domain found for %s !\n", name);
        return 0;
    }
    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (domain->ops->xlate) {
        if (domain->ops->xlate(domain, fwspec->fwnode, fwspec->param, unsigned(fwspec->param_count), &hwirq, &type))
            return 0;
    } else {
        // Without a translation hook the first cell is the hardware number and the type stays
        // IRQ_TYPE_NONE.
        hwirq = fwspec->param[0];
    }
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
        type &= IRQ_TYPE_SENSE_MASK;
    mutex_lock(&domain->root->mutex_);
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        irq_data *d = irq_get_irq_data(virq);
        // An existing mapping is reused if the request names no type or the same one. A type is
        // filled in if none was set, but a different one is refused, since a shared line cannot
        // follow two trigger modes.
        if (type != IRQ_TYPE_NONE && type != irqd_get_trigger_type(d)) {
            if (irqd_get_trigger_type(d) != IRQ_TYPE_NONE) {
                pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, domain->name);
                virq = 0;
            } else {
                irqd_set_trigger_type(d, type);
            }
        }
        mutex_unlock(&domain->root->mutex_);
        return virq;
    }
    virq = irq_create_mapping_locked(domain, hwirq, nullptr);
    if (virq)
        irqd_set_trigger_type(irq_get_irq_data(virq), type);
    mutex_unlock(&domain->root->mutex_);
    return virq;
}

// Undoes an association and frees the descriptor. Zero or a number without irq_data is ignored,
// and a descriptor without a domain only triggers a warning.
void irq_dispose_mapping(unsigned int virq)
{
    irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
    if (!irq_data)
        return;
    irq_domain *domain = irq_data->domain;
    if (WARN_ON(!domain))
        return;
    mutex_lock(&domain->root->mutex_);
    // The domain was read before the lock was taken, so it is checked again now that it can no
    // longer change under this mutex.
    if (irq_data->domain != domain) {
        WARN(1, "virq%i doesn't exist; cannot disassociate\n", virq);
    } else {
        unsigned long hwirq = irq_data->hwirq;
        // The order matters: new requests are blocked first, then chip and handler are detached,
        // then running handlers are waited for. Only after that may the unmap hook and the
        // clearing below take away state a handler could be using.
        irq_set_status_flags(virq, IRQ_NOREQUEST);
        irq_set_chip_and_handler(virq, nullptr, nullptr);
        synchronize_irq(virq);
        if (domain->ops->unmap)
            domain->ops->unmap(domain, virq);
        irq_data->domain = nullptr;
        irq_data->hwirq = 0;
        domain->mapcount--;
        irq_domain_clear_mapping(domain, hwirq);
    }
    mutex_unlock(&domain->root->mutex_);
    irq_free_desc(virq);
}

// Lookup for the delivery path, which can run in interrupt context and so must not sleep on the
// domain mutex; RCU protects the radix tree walk instead. Returns null when nothing is mapped, in
// which case *irq is left untouched.
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return nullptr;
    rcu_read_guard g;
    irq_data *data;
    if (hwirq < domain->revmap_size)
        data = READ_ONCE(domain->revmap[hwirq]);
    else
        data = static_cast<irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
    if (!data)
        return nullptr;
    if (irq)
        *irq = data->irq;
    return data->common;
}

irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq)
{
    irq_data *d = irq_get_irq_data(virq);
    // Returns null when the interrupt belongs to a different domain, so callers cannot change
    // another domain's data by mistake.
    return d && d->domain == domain ? d : nullptr;
}

void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, const irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
    irq_data *d = irq_domain_get_irq_data(domain, virq);
    if (!d)
        return;
    d->hwirq = hwirq;
    // no_irq_chip stands in for a null chip, so d->chip can be dereferenced without a check.
    d->chip = chip ? chip : &no_irq_chip;
    d->chip_data = chip_data;
    __irq_set_handler(virq, handler, 0, handler_name);
    irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(irq_data *irq_data)
{
    irq_data->hwirq = 0;
    irq_data->chip = &no_irq_chip;
    irq_data->chip_data = nullptr;
}

int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq)
{
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq)
{
    // Handlers expect local interrupts to be off; disabling them here lets this variant be called
    // from any context. The saved flags restore the caller's previous state instead of enabling
    // interrupts unconditionally.
    unsigned long flags = arch_local_irq_save();
    int ret = handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
    arch_local_irq_restore(flags);
    return ret;
}

bool generic_handle_demux_domain_irq(irq_domain *domain, unsigned long hwirq)
{
    // Inverts the result: handle_irq_desc returns 0 on success, and callers of this variant want
    // true for "handled".
    return !handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq)
{
    WARN_ON_ONCE(!in_nmi());
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

// ---- translation of specifier cells ----

int irq_domain_xlate_onecell(irq_domain *, fwnode_handle *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

// Needs at least two cells and ignores extra ones. The type cell is masked because firmware may
// keep other flags in its higher bits.
int irq_domain_xlate_twocell(irq_domain *, fwnode_handle *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

// Accepts either form: {7} gives hardware number 7 with no type, while {7, 4} also takes the type
// from the second cell.
int irq_domain_xlate_onetwocell(irq_domain *, fwnode_handle *, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

// Takes the last two cells as number and type, so {23, 4} and {0, 23, 4} both yield hardware
// number 23. The leading cell of the longer form is ignored, and other counts are rejected without
// touching the outputs.
static int twothreecell(const u32 *cells, unsigned int count, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (count == 2) {
        *out_hwirq = cells[0];
        *out_type = cells[1] & IRQ_TYPE_SENSE_MASK;
        return 0;
    }
    if (count == 3) {
        *out_hwirq = cells[1];
        *out_type = cells[2] & IRQ_TYPE_SENSE_MASK;
        return 0;
    }
    return -EINVAL;
}

int irq_domain_xlate_twothreecell(irq_domain *, fwnode_handle *, const u32 *intspec, unsigned int intsize,
                                  unsigned long *out_hwirq, unsigned int *out_type)
{
    return twothreecell(intspec, intsize, out_hwirq, out_type);
}

// The translate variants take the whole specifier and unpack it for the xlate helpers, so both
// hook styles decode cells identically.
int irq_domain_translate_onecell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type)
{
    return irq_domain_xlate_onecell(d, fwspec->fwnode, fwspec->param, unsigned(fwspec->param_count), out_hwirq,
                                    out_type);
}

int irq_domain_translate_twocell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type)
{
    return irq_domain_xlate_twocell(d, fwspec->fwnode, fwspec->param, unsigned(fwspec->param_count), out_hwirq,
                                    out_type);
}

int irq_domain_translate_twothreecell(irq_domain *, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                      unsigned int *out_type)
{
    return twothreecell(fwspec->param, unsigned(fwspec->param_count), out_hwirq, out_type);
}

void of_phandle_args_to_fwspec(device_node *np, const u32 *args, unsigned int count, irq_fwspec *fwspec)
{
    fwspec->fwnode = of_fwnode_handle(np);
    fwspec->param_count = int(count);
    // The copy stops at the capacity of the param array, so longer argument lists do not overrun
    // it.
    for (unsigned int i = 0; i < count && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
        fwspec->param[i] = args[i];
}

unsigned int irq_create_of_mapping(of_phandle_args *irq_data)
{
    irq_fwspec fwspec;
    of_phandle_args_to_fwspec(irq_data->np, irq_data->args, unsigned(irq_data->args_count), &fwspec);
    return irq_create_fwspec_mapping(&fwspec);
}

irq_domain *irq_find_matching_host(device_node *node, int bus_token)
{
    // Zeroed because only the node matters here: a select hook sees a specifier with no cells.
    irq_fwspec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(node);
    return irq_find_matching_fwspec(&fwspec, bus_token);
}

} // namespace vorel
