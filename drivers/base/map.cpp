// The device-number map: 255 chains of ranges, each sorted by ascending range width (equal
// widths newest first) and ended by a base entry covering every number, so that a lookup
// finds the narrowest range containing the number and falls back to the owner's default.
#include <vorel/kobj_map.h>
#include <vorel/module.h>

#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/slab.h>

namespace vorel {

constexpr unsigned KOBJ_MAP_CHAINS = 255;

struct kobj_map {
    struct probe {
        probe *next;
        u32 dev;
        unsigned long range;
        module *owner;
        kobj_probe_t *get;
        int (*lock)(u32, void *);
        void *data;
    } *probes[KOBJ_MAP_CHAINS];
    mutex *lock;
};

// Modules are not loaded in this kernel: every owner is built into the image and stays.
// The owner's code is pinned while its probe runs: an owner that is going away is skipped.
static bool owner_get(module *owner) { return try_module_get(owner); }
static void owner_put(module *owner) { module_put(owner); }

int kobj_map(struct kobj_map *domain, u32 dev, unsigned long range, module *module, kobj_probe_t *probe,
             int (*lock)(u32, void *), void *data)
{
    unsigned n = MAJOR(dev + u32(range) - 1) - MAJOR(dev) + 1;
    unsigned index = MAJOR(dev);
    if (n > KOBJ_MAP_CHAINS)
        n = KOBJ_MAP_CHAINS;
    auto *p = static_cast<struct kobj_map::probe *>(kmalloc_array(n, sizeof(struct kobj_map::probe), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    mutex_guard m(*domain->lock);
    for (unsigned i = 0; i < n; i++, index++) {
        p[i] = {nullptr, dev, range, module, probe, lock, data};
        struct kobj_map::probe **s = &domain->probes[index % KOBJ_MAP_CHAINS];
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    return 0;
}

void kobj_unmap(struct kobj_map *domain, u32 dev, unsigned long range)
{
    unsigned n = MAJOR(dev + u32(range) - 1) - MAJOR(dev) + 1;
    unsigned index = MAJOR(dev);
    struct kobj_map::probe *found = nullptr;
    if (n > KOBJ_MAP_CHAINS)
        n = KOBJ_MAP_CHAINS;
    {
        mutex_guard m(*domain->lock);
        for (unsigned i = 0; i < n; i++, index++) {
            for (struct kobj_map::probe **s = &domain->probes[index % KOBJ_MAP_CHAINS]; *s; s = &(*s)->next) {
                struct kobj_map::probe *p = *s;
                if (p->dev == dev && p->range == range) {
                    *s = p->next;
                    if (!found)
                        found = p;
                    break;
                }
            }
        }
    }
    // The entries of one registration are one allocation; its first entry is the lowest.
    kfree(found);
}

kobject *kobj_lookup(struct kobj_map *domain, u32 dev, int *index)
{
    unsigned long best = ~0ul;
retry:
    mutex_lock(domain->lock);
    for (struct kobj_map::probe *p = domain->probes[MAJOR(dev) % KOBJ_MAP_CHAINS]; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        if (p->range - 1 >= best)
            break;
        if (!owner_get(p->owner))
            continue;
        module *owner = p->owner;
        kobj_probe_t *probe = p->get;
        void *data = p->data;
        best = p->range - 1;
        *index = int(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            owner_put(owner);
            continue;
        }
        mutex_unlock(domain->lock);
        kobject *kobj = probe(dev, index, data);
        // The object holds its own reference to the module now.
        owner_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock)
{
    auto *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
    auto *base = static_cast<struct kobj_map::probe *>(kzalloc(sizeof(struct kobj_map::probe), GFP_KERNEL));
    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0ul;
    base->get = base_probe;
    for (unsigned i = 0; i < KOBJ_MAP_CHAINS; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}

} // namespace vorel
