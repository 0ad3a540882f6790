// The resource tree: claims, insertion, release, space finding, the walks and queries over the
// memory tree, the boot reservations and the /proc/iomem and /proc/ioports texts.  Every change
// takes the lock exclusively; walks, lookups and the /proc texts take it shared.  Walk
// callbacks run without the lock on copies of the pieces.
#define pr_fmt(fmt) "resource: " fmt

#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/cmdline.h>
#include <vorel/init.h>
#include <vorel/ioport.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/wait.h>

namespace vorel {

constinit resource ioport_resource = {0, 0xffffffff, "PCI IO", IORESOURCE_IO, IORES_DESC_NONE, nullptr, nullptr,
                                      nullptr};
constinit resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, IORES_DESC_NONE, nullptr, nullptr,
                                     nullptr};
constinit resource soft_reserve_resource = {0,       0xffffffff, "Soft Reserved", IORESOURCE_MEM,
                                            IORES_DESC_SOFT_RESERVED, nullptr, nullptr, nullptr};

namespace {

DEFINE_RWLOCK(resource_lock);
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// Strict exclusivity checking ("iomem=").
bool strict_iomem_checks;

// Depth first below root: a node, then its children, then its siblings (climbing back up as
// needed), never leaving root.
resource *next_resource_in(resource *root, resource *p, bool skip_children)
{
    if (!skip_children && p->child)
        return p->child;
    while (!p->sibling && p->parent != root) {
        if (!p->parent)
            return nullptr;
        p = p->parent;
    }
    return p->sibling;
}

resource *alloc_resource(gfp_t flags) { return static_cast<resource *>(kzalloc(sizeof(resource), flags)); }

// Nodes created at boot in static memory are left alone; only slab objects are freed.
void free_resource(resource *res)
{
    if (!res)
        return;
    unsigned long pfn = __pa(res) >> PAGE_SHIFT;
    if (!pfn_valid(pfn) || !page_type_is(compound_head(pfn_page(pfn)), PGTY_slab))
        return;
    kfree(res);
}

resource *__request_resource(resource *root, resource *newr)
{
    resource_size_t start = newr->start, end = newr->end;
    if (end < start || start < root->start || end > root->end)
        return root;
    resource **p = &root->child;
    for (;;) {
        resource *tmp = *p;
        if (!tmp || tmp->start > end) {
            newr->sibling = tmp;
            *p = newr;
            newr->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

int __release_resource(resource *old, bool release_child)
{
    if (!old->parent)
        return -EINVAL;
    resource **p = &old->parent->child;
    for (;;) {
        resource *tmp = *p;
        if (!tmp)
            break;
        if (tmp == old) {
            if (release_child || !tmp->child) {
                *p = tmp->sibling;
            } else {
                resource *chd;
                for (chd = tmp->child;; chd = chd->sibling) {
                    chd->parent = tmp->parent;
                    if (!chd->sibling)
                        break;
                }
                *p = tmp->child;
                chd->sibling = tmp->sibling;
                old->child = nullptr;
            }
            old->parent = nullptr;
            return 0;
        }
        p = &tmp->sibling;
    }
    return -EINVAL;
}

void __release_child_resources(resource *r)
{
    resource *p = r->child;
    r->child = nullptr;
    while (p) {
        resource *tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

resource *__insert_resource(resource *parent, resource *newr)
{
    resource *first, *next;
    for (;; parent = first) {
        first = __request_resource(parent, newr);
        if (!first)
            return first;
        if (first == parent)
            return first;
        if (WARN_ON(first == newr)) // already inserted
            return first;
        if (first->start > newr->start || first->end < newr->end)
            break;
        if (first->start == newr->start && first->end == newr->end)
            break;
    }
    // newr covers first (or overlaps it in part): adopt the run of siblings inside newr.
    for (next = first;; next = next->sibling) {
        if (next->start < newr->start || next->end > newr->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > newr->end)
            break;
    }
    newr->parent = parent;
    newr->sibling = next->sibling;
    newr->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = newr;
    if (parent->child == first) {
        parent->child = newr;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = newr;
    }
    return nullptr;
}

void resource_clip(resource *res, resource_size_t min, resource_size_t max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

resource_size_t simple_align_resource(void *, const resource *avail, resource_size_t, resource_size_t)
{
    return avail->start;
}

// Finds space for newr of size in root's gaps; old (when re-allocating) counts as free.
int __find_resource_space(resource *root, resource *old, resource *newr, resource_size_t size,
                          resource_constraint *constraint)
{
    resource *cur = root->child;
    resource tmp = *newr, avail, alloc;
    resource_size_t align = constraint->align ? constraint->align : 1;
    tmp.start = root->start;
    // Skip past a first child that starts at the root's start.
    if (cur && cur->start == root->start) {
        tmp.start = cur == old ? old->start : cur->end + 1;
        cur = cur->sibling;
    }
    for (;;) {
        tmp.end = cur ? (cur == old ? cur->end : cur->start - 1) : root->end;
        if (tmp.end >= tmp.start) {
            resource_clip(&tmp, constraint->min, constraint->max);
            avail.start = (tmp.start + align - 1) & ~(align - 1);
            avail.end = tmp.end;
            avail.flags = newr->flags & ~IORESOURCE_UNSET;
            if (avail.start >= tmp.start) {
                alloc.flags = avail.flags;
                alloc.start = constraint->alignf
                                  ? constraint->alignf(constraint->alignf_data, &avail, size, align)
                                  : avail.start;
                alloc.end = alloc.start + size - 1;
                if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
                    newr->start = alloc.start;
                    newr->end = alloc.end;
                    return 0;
                }
            }
        }
        if (!cur || cur->end == root->end)
            break;
        if (cur != old)
            tmp.start = cur->end + 1;
        cur = cur->sibling;
    }
    return -EBUSY;
}

int reallocate_resource(resource *root, resource *old, resource_size_t newsize, resource_constraint *constraint)
{
    resource newr = *old;
    int err = __find_resource_space(root, old, &newr, newsize, constraint);
    if (err)
        return err;
    if (resource_contains(&newr, old)) {
        old->start = newr.start;
        old->end = newr.end;
        return 0;
    }
    if (old->child)
        return -EBUSY;
    if (resource_contains(old, &newr)) {
        old->start = newr.start;
        old->end = newr.end;
    } else {
        __release_resource(old, true);
        *old = newr;
        resource *conflict = __request_resource(root, old);
        BUG_ON(conflict);
    }
    return 0;
}

// The first node of root's tree in depth-first order overlapping [start, end] with all of flags
// and the description (any when desc is none), clipped into *res.
int find_next_res(resource *root, u64 start, u64 end, unsigned long flags, unsigned long desc, resource *res)
{
    if (start >= end)
        return -EINVAL;
    resource *p;
    bool skip_children = false;
    read_lock(&resource_lock);
    for (p = root->child; p; p = next_resource_in(root, p, skip_children)) {
        if (p->start > end) {
            p = nullptr;
            break;
        }
        // Nodes wholly before the window are passed without descending.
        skip_children = p->end < start;
        if (skip_children)
            continue;
        if ((p->flags & flags) != flags)
            continue;
        if (desc != IORES_DESC_NONE && desc != p->desc)
            continue;
        break;
    }
    if (p) {
        *res = {resource_size_t(start > p->start ? start : p->start), resource_size_t(end < p->end ? end : p->end),
                p->name, p->flags, p->desc, p->parent, nullptr, nullptr};
    }
    read_unlock(&resource_lock);
    return p ? 0 : -ENODEV;
}

int find_next_iomem_res(u64 start, u64 end, unsigned long flags, unsigned long desc, resource *res)
{
    return find_next_res(&iomem_resource, start, end, flags, desc, res);
}

int __walk_res_desc(resource *root, u64 start, u64 end, unsigned long flags, unsigned long desc, void *arg,
                    int (*func)(resource *, void *))
{
    resource res;
    int ret = -EINVAL;
    while (start < end && !find_next_res(root, start, end, flags, desc, &res)) {
        ret = func(&res, arg);
        if (ret)
            break;
        start = u64(res.end) + 1;
    }
    return ret;
}

int __walk_iomem_res_desc(u64 start, u64 end, unsigned long flags, unsigned long desc, void *arg,
                          int (*func)(resource *, void *))
{
    return __walk_res_desc(&iomem_resource, start, end, flags, desc, arg, func);
}

int is_ram_range(unsigned long, unsigned long, void *) { return 1; }

bool matches(const resource *p, unsigned long flags, unsigned long desc)
{
    return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
}

int __region_intersects(resource *parent, phys_addr_t start, size_t size, unsigned long flags, unsigned long desc)
{
    if (!size)
        return REGION_DISJOINT;
    resource_size_t first = start, last = resource_size_t(u64(start) + size - 1);
    if (u64(start) + size - 1 > 0xffffffffull)
        last = 0xffffffff;
    int type = 0, other = 0;
    for (resource *p = parent->child; p; p = p->sibling) {
        if (p->end < first || p->start > last)
            continue;
        if (matches(p, flags, desc)) {
            type++;
            continue;
        }
        // Does a matching descendant cover the child's overlap with the range?
        resource_size_t ostart = first > p->start ? first : p->start;
        resource_size_t oend = last < p->end ? last : p->end;
        bool covered = false;
        for (resource *dp = p->child; dp; dp = next_resource_in(p, dp, false)) {
            if (dp->end < first || dp->start > last)
                continue;
            if (!matches(dp, flags, desc))
                continue;
            type++;
            if (dp->start > ostart)
                break;
            if (dp->end >= oend) {
                covered = true;
                break;
            }
            ostart = dp->end + 1 > ostart ? dp->end + 1 : ostart;
        }
        if (!covered)
            other++;
    }
    if (type == 0)
        return REGION_DISJOINT;
    if (other == 0)
        return REGION_INTERSECTS;
    return REGION_MIXED;
}

} // namespace

namespace {

// Runs one change of the tree under the exclusive lock.
template <typename F> auto under_write_lock(F change)
{
    write_lock(&resource_lock);
    auto r = change();
    write_unlock(&resource_lock);
    return r;
}

} // namespace

resource *request_resource_conflict(resource *root, resource *newr)
{
    return under_write_lock([&] { return __request_resource(root, newr); });
}

int request_resource(resource *root, resource *newr)
{
    return request_resource_conflict(root, newr) ? -EBUSY : 0;
}

int release_resource(resource *old)
{
    return under_write_lock([&] { return __release_resource(old, true); });
}

int remove_resource(resource *old)
{
    return under_write_lock([&] { return __release_resource(old, false); });
}

void release_child_resources(resource *r)
{
    write_lock(&resource_lock);
    __release_child_resources(r);
    write_unlock(&resource_lock);
}

resource *insert_resource_conflict(resource *parent, resource *newr)
{
    return under_write_lock([&] { return __insert_resource(parent, newr); });
}

int insert_resource(resource *parent, resource *newr)
{
    return insert_resource_conflict(parent, newr) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource *root, resource *newr)
{
    if (newr->parent)
        return;
    write_lock(&resource_lock);
    for (;;) {
        resource *conflict = __insert_resource(root, newr);
        if (!conflict || conflict == root)
            break;
        if (conflict->start < newr->start)
            newr->start = conflict->start;
        if (conflict->end > newr->end)
            newr->end = conflict->end;
        pr_info("Expanded resource %s due to conflict with %s\n", newr->name, conflict->name);
    }
    write_unlock(&resource_lock);
}

resource *lookup_resource(resource *root, resource_size_t start)
{
    read_lock(&resource_lock);
    resource *res;
    for (res = root->child; res; res = res->sibling)
        if (res->start == start)
            break;
    read_unlock(&resource_lock);
    return res;
}

resource_size_t resource_alignment(resource *res)
{
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN: return resource_size(res);
    case IORESOURCE_STARTALIGN: return res->start;
    default: return 0;
    }
}

int adjust_resource(resource *res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    int result = -EBUSY;
    if (end < start) // a size of 0, or a range past the top
        return result;
    write_lock(&resource_lock);
    resource *parent = res->parent, *tmp;
    if (parent) {
        if (start < parent->start || end > parent->end)
            goto out;
        if (res->sibling && res->sibling->start <= end)
            goto out;
        tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                goto out;
        }
    }
    for (tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            goto out;
    res->start = start;
    res->end = end;
    result = 0;
out:
    write_unlock(&resource_lock);
    return result;
}

int find_resource_space(resource *root, resource *newr, resource_size_t size, resource_constraint *constraint)
{
    return __find_resource_space(root, nullptr, newr, size, constraint);
}

int allocate_resource(resource *root, resource *newr, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data)
{
    resource_constraint constraint = {min, max, align, alignf ? alignf : simple_align_resource, alignf_data};
    write_lock(&resource_lock);
    int err;
    if (newr->parent) {
        err = reallocate_resource(root, newr, size, &constraint);
    } else {
        err = find_resource_space(root, newr, size, &constraint);
        if (err >= 0 && __request_resource(root, newr))
            err = -EBUSY;
    }
    write_unlock(&resource_lock);
    return err;
}

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name, int flags)
{
    resource *res = alloc_resource(GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    write_lock(&resource_lock);
    for (;;) {
        res->flags = resource_type(parent) | (parent->flags & IORESOURCE_SYSRAM);
        res->flags |= IORESOURCE_BUSY | unsigned(flags);
        res->desc = parent->desc;
        resource *conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
            pr_warn("Unaddressable device %s %pR conflicts with %pR\n", conflict->name, conflict, res);
        if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
            parent = conflict;
            continue;
        }
        if (conflict->flags & unsigned(flags) & IORESOURCE_MUXED) {
            // Shared region: wait for its holder to release it, then try again.
            DEFINE_WAIT(wait);
            prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
            write_unlock(&resource_lock);
            schedule();
            finish_wait(&muxed_resource_wait, &wait);
            write_lock(&resource_lock);
            continue;
        }
        free_resource(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}

void __release_region(resource *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    write_lock(&resource_lock);
    resource **p = &parent->child;
    for (;;) {
        resource *res = *p;
        if (!res)
            break;
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            write_unlock(&resource_lock);
            if (res->flags & IORESOURCE_MUXED)
                wake_up_all(&muxed_resource_wait);
            free_resource(res);
            return;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_lock);
    phys_addr_t s = start, e = end;
    pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &s, &e);
}

void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name)
{
    write_lock(&resource_lock);
    if (start < root->start || end > root->end) {
        pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
               (unsigned long long)end, root);
        if (start > root->end || end < root->start) {
            write_unlock(&resource_lock);
            dump_stack();
            return;
        }
        if (end > root->end)
            end = root->end;
        if (start < root->start)
            start = root->start;
        pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start, (unsigned long long)end);
        dump_stack();
    }
    const unsigned long flags = resource_type(root) | IORESOURCE_BUSY;
    resource *res = alloc_resource(GFP_ATOMIC), *next_res = nullptr;
    if (res)
        *res = {start, end, name, flags, IORES_DESC_NONE, nullptr, nullptr, nullptr};
    while (res) {
        resource *conflict = __request_resource(root, res);
        if (!conflict) {
            res = next_res;
            next_res = nullptr;
            continue;
        }
        if (conflict->start <= res->start && conflict->end >= res->end) {
            // Wholly taken: this piece is dropped, a pending second piece is still tried.
            free_resource(res);
            res = next_res;
            next_res = nullptr;
            continue;
        }
        if (conflict->start > res->start) {
            // Cut the piece before the conflict; what lies beyond it is the next piece.
            resource_size_t old_end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < old_end) {
                free_resource(next_res);
                next_res = alloc_resource(GFP_ATOMIC);
                if (!next_res) {
                    free_resource(res);
                    break;
                }
                *next_res = {conflict->end + 1, old_end, name, flags, IORES_DESC_NONE, nullptr, nullptr, nullptr};
            }
        } else {
            res->start = conflict->end + 1;
        }
    }
    write_unlock(&resource_lock);
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, IORESOURCE_MEM | IORESOURCE_BUSY, IORES_DESC_NONE, arg, func);
}

int walk_soft_reserve_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    return __walk_res_desc(&soft_reserve_resource, start, end, IORESOURCE_MEM, IORES_DESC_SOFT_RESERVED, arg, func);
}

int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    constexpr int step = 16;
    resource *rams = nullptr;
    int rams_size = 0, i = 0, ret = -1;
    resource res;
    const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
        if (i >= rams_size) {
            auto *grown = static_cast<resource *>(krealloc(rams, (rams_size + step) * sizeof(resource), GFP_KERNEL));
            if (!grown)
                goto out;
            rams = grown;
            rams_size += step;
        }
        rams[i++] = res;
        start = u64(res.end) + 1;
    }
    for (i--; i >= 0; i--) {
        ret = func(&rams[i], arg);
        if (ret)
            break;
    }
out:
    kfree(rams);
    return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    u64 start = u64(start_pfn) << PAGE_SHIFT;
    u64 end = (u64(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
    const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    resource res;
    int ret = -EINVAL;
    while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
        unsigned long pfn = PFN_UP(u64(res.start));
        unsigned long end_pfn = PFN_DOWN(u64(res.end) + 1);
        if (end_pfn > pfn)
            ret = func(pfn, end_pfn - pfn, arg);
        if (ret)
            break;
        start = u64(res.end) + 1;
    }
    return ret;
}

bool page_is_ram(unsigned long pfn) { return walk_system_ram_range(pfn, 1, nullptr, is_ram_range) == 1; }

int region_intersects(phys_addr_t start, size_t size, unsigned long flags, unsigned long desc)
{
    read_lock(&resource_lock);
    int ret = __region_intersects(&iomem_resource, start, size, flags, desc);
    read_unlock(&resource_lock);
    return ret;
}

int region_intersects_soft_reserve(phys_addr_t start, size_t size)
{
    read_lock(&resource_lock);
    int ret = __region_intersects(&soft_reserve_resource, start, size, IORESOURCE_MEM, IORES_DESC_SOFT_RESERVED);
    read_unlock(&resource_lock);
    return ret;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
    resource_size_t end = addr + size - 1;
    int err = 0;
    read_lock(&resource_lock);
    for (resource *p = iomem_resource.child; p; p = next_resource_in(&iomem_resource, p, false)) {
        if (p->start > end || p->end < addr)
            continue;
        if (PFN_DOWN(u64(p->start)) <= PFN_DOWN(u64(addr)) && PFN_DOWN(u64(p->end)) >= PFN_DOWN(u64(end)))
            continue;
        if (p->flags & IORESOURCE_BUSY)
            continue;
        phys_addr_t s = addr, e = end;
        pr_warn("resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n", &s, &e, p->name,
                p);
        err = -1;
        break;
    }
    read_unlock(&resource_lock);
    return err;
}

bool iomem_is_exclusive(u64 addr)
{
    const unsigned long exclusive_system_ram = IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE;
    bool err = false, skip_children = false;
    u64 size = PAGE_SIZE;
    addr &= ~u64(PAGE_SIZE - 1);
    read_lock(&resource_lock);
    for (resource *p = iomem_resource.child; p; p = next_resource_in(&iomem_resource, p, skip_children)) {
        if (p->start > addr + size - 1)
            break;
        // Nodes wholly before the page are passed without descending.
        skip_children = p->end < addr;
        if (skip_children)
            continue;
        if ((p->flags & exclusive_system_ram) == exclusive_system_ram) {
            err = true;
            break;
        }
        if (strict_iomem_checks && (p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
            err = true;
            break;
        }
    }
    read_unlock(&resource_lock);
    return err;
}

resource_entry *resource_list_create_entry(resource *res, size_t extra_size)
{
    auto *entry = static_cast<resource_entry *>(kzalloc(sizeof(resource_entry) + extra_size, GFP_KERNEL));
    if (entry) {
        INIT_LIST_HEAD(&entry->node);
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}

void resource_list_free(list_head *head)
{
    for (auto *entry : list_entries_safe(head, &resource_entry::node)) {
        list_del(&entry->node);
        kfree(entry);
    }
}

// ---- The /proc texts ----------------------------------------------------------------------

namespace {

constexpr int MAX_IORES_LEVEL = 8;

struct resource_seq {
    resource *root;
    bool show_addresses;
};

void *r_start(seq_file *m, loff_t *pos)
{
    auto *rs = static_cast<resource_seq *>(m->private_);
    read_lock(&resource_lock);
    resource *p = rs->root->child;
    for (loff_t l = 0; p && l < *pos; l++)
        p = next_resource_in(rs->root, p, false);
    return p;
}

void *r_next(seq_file *m, void *v, loff_t *pos)
{
    auto *rs = static_cast<resource_seq *>(m->private_);
    (*pos)++;
    return next_resource_in(rs->root, static_cast<resource *>(v), false);
}

void r_stop(seq_file *, void *) { read_unlock(&resource_lock); }

int r_show(seq_file *m, void *v)
{
    auto *rs = static_cast<resource_seq *>(m->private_);
    resource *root = rs->root, *r = static_cast<resource *>(v), *p;
    int width = root->end < 0x10000 ? 4 : 8;
    int depth;
    for (depth = 0, p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
        if (p->parent == root)
            break;
    unsigned long long start = 0, end = 0;
    if (rs->show_addresses) {
        start = r->start;
        end = r->end;
    }
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end, r->name ? r->name : "<BAD>");
    return 0;
}

} // namespace

constinit const seq_operations resource_op = {r_start, r_stop, r_next, r_show};

int resource_seq_open(file *file, resource *root)
{
    auto *rs = static_cast<resource_seq *>(__seq_open_private(file, &resource_op, sizeof(resource_seq)));
    if (!rs)
        return -ENOMEM;
    rs->root = root;
    rs->show_addresses = cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE) == 0;
    return 0;
}

int resource_seq_release(inode *inode, file *file) { return seq_release_private(inode, file); }

static int ioports_open(inode *, file *file) { return resource_seq_open(file, &ioport_resource); }
static int iomem_open(inode *, file *file) { return resource_seq_open(file, &iomem_resource); }

static constinit const proc_ops ioports_proc_ops = {
    .flags = 0,
    .open = ioports_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = resource_seq_release,
};

static constinit const proc_ops iomem_proc_ops = {
    .flags = 0,
    .open = iomem_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = resource_seq_release,
};

// /proc/ioports and /proc/iomem, readable by all.
int ioresources_init()
{
    proc_create("ioports", 0, nullptr, &ioports_proc_ops);
    proc_create("iomem", 0, nullptr, &iomem_proc_ops);
    return 0;
}
device_initcall(ioresources_init);

// ---- Boot options ---------------------------------------------------------------------------

namespace {

constexpr int MAXRESERVE = 4;
resource reserve[MAXRESERVE];

// "reserve=start,size[,start,size...]": busy "reserved" nodes, I/O ports below 0x10000.
int reserve_setup(char *str)
{
    static int reserved;
    for (;;) {
        int io_start, io_num;
        if (get_option(&str, &io_start) != GET_OPTION_COMMA)
            break;
        if (get_option(&str, &io_num) == GET_OPTION_NONE)
            break;
        if (reserved < MAXRESERVE) {
            resource *res = reserve + reserved;
            resource *parent = u32(io_start) < 0x10000 ? &ioport_resource : &iomem_resource;
            res->name = "reserved";
            res->start = resource_size_t(io_start);
            res->end = resource_size_t(io_start) + resource_size_t(io_num) - 1;
            res->flags = IORESOURCE_BUSY | resource_type(parent);
            res->desc = IORES_DESC_NONE;
            res->child = nullptr;
            if (request_resource(parent, res) == 0)
                reserved++;
        }
    }
    return 1;
}
__setup("reserve=", reserve_setup);

int strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = false;
    if (strstr(str, "strict"))
        strict_iomem_checks = true;
    return 1;
}
__setup("iomem=", strict_iomem);

} // namespace

} // namespace vorel
