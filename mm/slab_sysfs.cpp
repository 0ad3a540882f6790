// /sys/kernel/slab: one directory per cache with its geometry and a few tuning files.  A cache
// that may be merged is shown under an identifier made of its flags and slot size, and every
// name it was created under is a link to that directory; names given before sysfs is up wait
// on a list and are linked at slab_sysfs_init.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/sysfs.h>

#include "slab.h"

namespace vorel {

// Turns reads and writes of a cache's sysfs files into calls on its kmem_cache. An access enters
// through slab_attr_show or slab_attr_store, which recover the slab_attribute and the cache from
// the embedded members they are handed and call the attribute's own function. slab_sysfs_init
// creates slab_kset, moves slab_boot_stage to STAGE_FULL, adds the listed caches and then replays
// pending_aliases, holding cache_list_mutex throughout. Adding a directory or link needs slab_kset
// to exist first. The kobject's release hook leads to slab_kmem_cache_release, so the last
// reference to the directory decides when the cache goes.
constinit kset *slab_kset = nullptr;

// Names that share a cache before sysfs exists, newest first; replayed when sysfs comes up.
struct pending_alias {
    kmem_cache *cache;
    // Kept as the caller's pointer, so the string must stay valid until slab_sysfs_init has made
    // the link.
    const char *name;
    pending_alias *next;
};
static constinit pending_alias *pending_aliases = nullptr;

// ---- Attributes -----------------------------------------------------------------------------

struct slab_attribute {
    // Embedded so that the dispatchers can get back from this member to the whole slab_attribute
    // with container_of.
    sysfs_attribute attr;
    ssize_t (*show)(kmem_cache *s, char *buf);
    // Null for a read-only file; slab_attr_store then answers -EIO.
    ssize_t (*store)(kmem_cache *s, const char *buf, size_t length);
};

static kmem_cache *to_cache(kobject *kobj) { return container_of(kobj, kmem_cache, kobj); }

static ssize_t slab_size_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->size); }
static ssize_t object_size_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->object_size); }
static ssize_t objs_per_slab_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%u\n", oo_objects(s->order_objects));
}
static ssize_t sheaf_capacity_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->sheaf_capacity); }
static ssize_t order_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", oo_order(s->order_objects)); }
static ssize_t min_partial_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%lu\n", (unsigned long)s->min_partial); }
static ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length)
{
    unsigned long min;
    int err = kstrtoul(buf, 10, &min);
    if (err)
        return err;
    s->min_partial = unsigned(min);
    return ssize_t(length);
}
static ssize_t cpu_partial_show(kmem_cache *, char *buf) { return sysfs_emit(buf, "%u\n", 0u); }
// There are no per-CPU partial slabs: only 0 is a value the cache can take.
static ssize_t cpu_partial_store(kmem_cache *, const char *buf, size_t length)
{
    unsigned int objects;
    int err = kstrtouint(buf, 10, &objects);
    if (err)
        return err;
    if (objects)
        return -EINVAL;
    return ssize_t(length);
}
// Sums the objects in use over the partial slabs. The list lock is held for the walk because
// allocations and frees move slabs on and off this list. Slabs that are full are not on it and add
// nothing: partial slabs with 3 and 5 objects in use give 8.
static ssize_t objects_partial_show(kmem_cache *s, char *buf)
{
    unsigned long x = 0;
    kmem_cache_node *n = s->node;
    if (n) {
        unsigned long flags;
        spin_lock_irqsave(&n->list_lock, flags);
        for (slab *sl : list_entries(&n->partial, &slab::link))
            x += slab_inuse(sl->counts);
        spin_unlock_irqrestore(&n->list_lock, flags);
    }
    int len = sysfs_emit(buf, "%lu", x);
    return len + sysfs_emit_at(buf, len, "\n");
}
static ssize_t partial_show(kmem_cache *s, char *buf)
{
    int len = sysfs_emit(buf, "%lu", s->node ? s->node->nr_partial : 0ul);
    return len + sysfs_emit_at(buf, len, "\n");
}
static ssize_t cpu_slabs_show(kmem_cache *, char *buf)
{
    int len = sysfs_emit(buf, "%lu", 0ul);
    return len + sysfs_emit_at(buf, len, "\n");
}
static ssize_t ctor_show(kmem_cache *s, char *buf)
{
    if (!s->ctor)
        return 0;
    return sysfs_emit(buf, "%pS\n", reinterpret_cast<void *>(s->ctor));
}
// The cache's first user is not an alias, hence the minus one: a refcount of 3 prints 2. A
// negative refcount prints 0.
static ssize_t aliases_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1);
}
static ssize_t align_show(kmem_cache *s, char *buf) { return sysfs_emit(buf, "%u\n", s->align); }
static ssize_t hwcache_align_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(s->flags & SLABF_HWCACHE_ALIGN));
}
static ssize_t reclaim_account_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(s->flags & SLABF_RECLAIM_ACCOUNT));
}
static ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(s->flags & SLABF_TYPESAFE_BY_RCU));
}
static ssize_t shrink_show(kmem_cache *, char *) { return 0; }
// Looks at the first byte alone, so the trailing newline that a shell's echo adds does no harm.
static ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length)
{
    if (buf[0] != '1')
        return -EINVAL;
    kmem_cache_shrink(s);
    return ssize_t(length);
}
static ssize_t slabs_cpu_partial_show(kmem_cache *, char *buf) { return sysfs_emit(buf, "0(0)\n"); }

// The name is used three times: as the file name, as the prefix of the show function and as that
// of the variable. Mode 0400 lets the owner read; SLAB_ATTR's 0600 adds writing and needs a
// matching store function.
#define SLAB_ATTR_RO(n) static slab_attribute n##_attr = {{#n, 0400}, n##_show, nullptr}
#define SLAB_ATTR(n) static slab_attribute n##_attr = {{#n, 0600}, n##_show, n##_store}
SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR_RO(sheaf_capacity);
SLAB_ATTR_RO(order);
SLAB_ATTR(min_partial);
SLAB_ATTR(cpu_partial);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR_RO(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR(shrink);
SLAB_ATTR_RO(slabs_cpu_partial);
#undef SLAB_ATTR_RO
#undef SLAB_ATTR

// The closing null ends the list, so a new attribute has to go before it.
static sysfs_attribute *slab_attrs[] = {
    &slab_size_attr.attr,       &object_size_attr.attr,     &objs_per_slab_attr.attr, &sheaf_capacity_attr.attr,
    &order_attr.attr,           &min_partial_attr.attr,     &cpu_partial_attr.attr,   &objects_partial_attr.attr,
    &partial_attr.attr,         &cpu_slabs_attr.attr,       &ctor_attr.attr,          &aliases_attr.attr,
    &align_attr.attr,           &hwcache_align_attr.attr,   &reclaim_account_attr.attr, &destroy_by_rcu_attr.attr,
    &shrink_attr.attr,          &slabs_cpu_partial_attr.attr, nullptr,
};
static const attribute_group slab_attr_group = {.attrs = slab_attrs};
static const attribute_group *slab_groups[] = {&slab_attr_group, nullptr};

static ssize_t slab_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *a = container_of(attr, slab_attribute, attr);
    if (!a->show)
        return -EIO;
    return a->show(to_cache(kobj), buf);
}

static ssize_t slab_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t len)
{
    auto *a = container_of(attr, slab_attribute, attr);
    if (!a->store)
        return -EIO;
    return a->store(to_cache(kobj), buf, len);
}

static void kmem_cache_release(kobject *k) { slab_kmem_cache_release(to_cache(k)); }

static const sysfs_ops slab_sysfs_ops = {.show = slab_attr_show, .store = slab_attr_store};
static const kobj_type slab_ktype = {.release = kmem_cache_release, .sysfs_ops = &slab_sysfs_ops, .default_groups = slab_groups};

// ---- Directories and links ------------------------------------------------------------------

// The identifier of a mergeable cache: its kind letters and slot size, ":a-0000096".
static char *create_unique_id(kmem_cache *s)
{
    // The caller owns the returned buffer and frees it. Failures come back as an ERR_PTR, so the
    // result must be tested with IS_ERR and not against null.
    auto *name = static_cast<char *>(kmalloc(32, GFP_KERNEL));
    if (!name)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    char *p = name;
    *p++ = ':';
    if (s->flags & SLABF_CACHE_DMA)
        *p++ = 'd';
    if (s->flags & SLABF_CACHE_DMA32)
        *p++ = 'D';
    if (s->flags & SLABF_RECLAIM_ACCOUNT)
        *p++ = 'a';
    if (s->flags & SLABF_CONSISTENCY_CHECKS)
        *p++ = 'F';
    // The dash appears only after at least one letter: a 96-byte slot with no such flags gives
    // ":0000096", with SLABF_RECLAIM_ACCOUNT ":a-0000096".
    if (p != name + 1)
        *p++ = '-';
    p += snprintf(p, 32 - size_t(p - name), "%07u", s->size);
    // snprintf returns the length it wanted to write, so p can pass the end of the buffer even
    // though nothing was written there; the test catches a name that was cut short.
    if (WARN_ON(p > name + 31)) {
        kfree(name);
        return static_cast<char *>(ERR_PTR(-EINVAL));
    }
    return name;
}

int sysfs_slab_alias(kmem_cache *s, const char *name)
{
    if (slab_boot_stage == STAGE_FULL) {
        // Drops a link left under this name by an earlier cache, which would make the creation
        // fail.
        sysfs_remove_link(&slab_kset->kobj, name);
        return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
    }
    auto *al = static_cast<pending_alias *>(kmalloc(sizeof(pending_alias), GFP_KERNEL));
    if (!al)
        return -ENOMEM;
    al->cache = s;
    al->name = name;
    al->next = pending_aliases;
    pending_aliases = al;
    return 0;
}

int sysfs_slab_add(kmem_cache *s)
{
    bool unmergeable = slab_unmergeable(s);
    const char *name;
    if (unmergeable) {
        // An unmergeable cache uses its own name for the directory, so a link still holding that
        // name has to go first.
        sysfs_remove_link(&slab_kset->kobj, s->name);
        name = s->name;
    } else {
        char *id = create_unique_id(s);
        if (IS_ERR(id))
            return int(PTR_ERR(id));
        name = id;
    }
    // Set before the kobject is added, since the set is what places the directory under "slab"
    // when no parent is given.
    s->kobj.kset = slab_kset;
    int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
    // A mergeable cache's directory carries the identifier, so its real name is made a link to it.
    // For an unmergeable cache the directory already has that name.
    if (!err && !unmergeable)
        err = sysfs_slab_alias(s, s->name);
    if (!unmergeable)
        kfree(name);
    return err;
}

void sysfs_slab_unlink(kmem_cache *s)
{
    // A cache whose directory was not added, or is already gone, is left alone.
    if (s->kobj.in_sysfs)
        kobject_del(&s->kobj);
}

// Drops a reference; when it is the last one, kmem_cache_release frees the cache, so s must not be
// used afterwards.
void sysfs_slab_release(kmem_cache *s) { kobject_put(&s->kobj); }

int slab_sysfs_init()
{
    mutex_lock(&cache_list_mutex);
    slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
    if (!slab_kset) {
        mutex_unlock(&cache_list_mutex);
        pr_err("Cannot register slab subsystem.\n");
        return -ENOMEM;
    }
    // Has to precede both loops: with an earlier stage sysfs_slab_alias would queue each name
    // again instead of linking it, and the second loop would not end.
    slab_boot_stage = STAGE_FULL;
    for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
        if (sysfs_slab_add(s))
            pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
    // Runs after the directories are added, because each link points at its cache's kobject. A
    // failure is logged and the entry is freed all the same.
    while (pending_aliases) {
        pending_alias *al = pending_aliases;
        pending_aliases = al->next;
        if (sysfs_slab_alias(al->cache, al->name))
            pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree(al);
    }
    mutex_unlock(&cache_list_mutex);
    return 0;
}
late_initcall(slab_sysfs_init);

} // namespace vorel
