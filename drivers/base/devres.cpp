// Managed device resources: nodes on a device's resource list, released newest first when a
// probe fails, when the driver unbinds and when the device goes away.  Groups bracket runs of
// nodes with an opening and a closing marker so that part of a driver can release only what
// it acquired.  The list is in acquisition order; only its links are guarded by the lock, and
// release functions run after the lock is dropped.
#include "base.h"

#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/kasprintf.h>
#include <vorel/percpu.h>
#include <vorel/sections.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Tracks what a driver acquires so that it can be given back later. Resources, group markers and
// actions all embed a devres_node in the one list of the device, and the node's release pointer
// tells them apart. Allocation hands out a pointer to the data behind the header, and devres_add
// links it; lookups search from the newest end under devres_lock. Bulk release moves nodes to a
// private list under the lock, then runs their release functions without it. The memory, page and
// per-CPU helpers further down are built on these calls.
struct devres {
    devres_node node;
    dr_release_t release;
    // The data, aligned for any type.
    alignas(8) u8 data[];
};

// One allocation holds both markers: node[0] opens the group and node[1] closes it. An unlinked
// node[1] means the group is still open.
struct devres_group {
    devres_node node[2];
    // The caller's key, or the group's own address if none was given.
    void *id;
    // Scratch counter for remove_nodes: how many of the group's markers lie in the range being
    // released.
    int color;
};

// The self-linked entry is what "not on a list" looks like to the later list_empty checks. release
// undoes the resource and free_node, if not null, frees the memory around the node.
void devres_node_init(devres_node *node, dr_node_release_t release, dr_node_free_t free_node)
{
    INIT_LIST_HEAD(&node->entry);
    node->release = release;
    node->free_node = free_node;
}

void devres_set_node_dbginfo(devres_node *node, const char *name, size_t size)
{
    node->name = name;
    node->size = size;
}

// The caller holds devres_lock. Adding at the tail keeps the newest node last; a node that is
// already linked is a fatal error.
static void add_dr(device *dev, devres_node *node)
{
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

// The new node takes the exact position of the old one, whose links are left stale; it must not be
// unlinked again.
static void replace_dr(device *, devres_node *old, devres_node *new_node)
{
    BUG_ON(!list_empty(&new_node->entry));
    list_replace(&old->entry, &new_node->entry);
}

void devres_node_add(device *dev, devres_node *node)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// Returns true if this call took the node off the list, which makes it the caller's to free. False
// means it was no longer there, for example because a release got to it first.
bool devres_node_remove(device *dev, devres_node *node)
{
    unsigned long flags;
    bool ret = false;
    spin_lock_irqsave(&dev->devres_lock, flags);
    for (devres_node *n : list_entries(&dev->devres_head, &devres_node::entry))
        if (n == node) {
            list_del_init(&node->entry);
            ret = true;
            break;
        }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return ret;
}

// Resources.

static void dr_node_release(device *dev, devres_node *node)
{
    devres *dr = container_of(node, devres, node);
    dr->release(dev, dr->data);
}

// Frees header and data together, since they are one block.
static void dr_node_free(devres_node *node) { kfree(container_of(node, devres, node)); }

static bool check_dr_size(size_t size, size_t *tot_size)
{
    // Rejects a size that would wrap around once the header is added, which would give a block far
    // too small.
    if (size > size_t(-1) - sizeof(devres))
        return false;
    *tot_size = kmalloc_size_roundup(sizeof(devres) + size);
    return *tot_size != 0;
}

// The result is on no list yet. nid is the preferred memory node; the callers here that pass -1
// ask for none in particular.
static devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
    size_t tot_size;
    if (!check_dr_size(size, &tot_size))
        return nullptr;
    auto *dr = static_cast<devres *>(__kmalloc_node_noprof(tot_size, gfp, nid));
    if (!dr)
        return nullptr;
    // The data is the caller's to fill unless it asked for zeroed memory; the header is ours.
    if (!(gfp & __GFP_ZERO))
        memset(dr, 0, sizeof(devres));
    devres_node_init(&dr->node, dr_node_release, dr_node_free);
    dr->release = release;
    return dr;
}

// The data is zeroed whatever gfp says. The returned pointer is to the data, not the header, so it
// must go to devres_free or devres_add, not to kfree.
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
    devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO, nid);
    if (!dr)
        return nullptr;
    devres_set_node_dbginfo(&dr->node, name, size);
    return dr->data;
}

// Steps back from the data to its header; valid just for pointers that came from alloc_dr.
static devres *to_devres(void *res) { return container_of(static_cast<u8(*)[]>(res), devres, data); }

// Frees without calling release. Null is ignored, which devres_get relies on; a resource still on
// a list is a fatal error.
void devres_free(void *res)
{
    if (!res)
        return;
    devres *dr = to_devres(res);
    BUG_ON(!list_empty(&dr->node.entry));
    kfree(dr);
}

void devres_add(device *dev, void *res) { devres_node_add(dev, &to_devres(res)->node); }

// Whether node is a resource with this release that match accepts (any, without match).
static devres *dr_if_matches(device *dev, devres_node *node, dr_release_t release, dr_match_t match, void *match_data)
{
    // Groups and actions share the list and have other layouts, so the node's type must be checked
    // before the cast.
    if (node->release != dr_node_release)
        return nullptr;
    devres *dr = container_of(node, devres, node);
    if (dr->release != release || (match && !match(dev, dr->data, match_data)))
        return nullptr;
    return dr;
}

// The caller holds devres_lock, so match runs under it too and must not sleep. The newest match
// wins.
static devres *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    for (devres_node *node : list_entries_reverse(&dev->devres_head, &devres_node::entry))
        if (devres *dr = dr_if_matches(dev, node, release, match, match_data))
            return dr;
    return nullptr;
}

// The resource stays on the list, so the pointer is valid until something releases it.
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres *dr = find_dr(dev, release, match, match_data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

// Finds a matching resource or adds the new one, in a single locked step so that two callers
// cannot both add. new_res is consumed either way and the caller continues with the returned
// pointer.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data)
{
    devres *new_dr = to_devres(new_res);
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres *dr = find_dr(dev, new_dr->release, match, match_data);
    if (!dr) {
        add_dr(dev, &new_dr->node);
        dr = new_dr;
        // The new resource is now on the list; the null keeps devres_free below from touching it.
        new_res = nullptr;
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    devres_free(new_res);
    return dr->data;
}

// Hands the resource over without running its release; the caller now owns it and has to free it
// with devres_free.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres *dr = find_dr(dev, release, match, match_data);
    if (dr)
        list_del_init(&dr->node.entry);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

// Drops the record but does not undo the resource; devres_release does both.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    // Runs after the lock is dropped, so release may sleep or use the devres calls.
    release(dev, res);
    devres_free(res);
    return 0;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data)
{
    if (!fn)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    // fn runs with the lock held and interrupts off, so it must not sleep or call functions that
    // take the lock. The walk goes newest first.
    for (devres_node *node : list_entries_reverse(&dev->devres_head, &devres_node::entry))
        if (devres *dr = dr_if_matches(dev, node, release, match, match_data))
            fn(dev, dr->data, data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// Groups.

static void group_open_release(device *, devres_node *) {}
// These two empty functions do nothing when run; their addresses are how node_to_group and
// find_group recognise the markers.
static void group_close_release(device *, devres_node *) {}
static void group_free(devres_node *node) { kfree(container_of(node, devres_group, node[0])); }

// Returns null for a node that is no marker, which is how remove_nodes sorts the two kinds.
static devres_group *node_to_group(devres_node *node)
{
    if (node->release == group_open_release)
        return container_of(node, devres_group, node[0]);
    if (node->release == group_close_release)
        return container_of(node, devres_group, node[1]);
    return nullptr;
}

void *devres_open_group(device *dev, void *id, gfp_t gfp)
{
    auto *grp = static_cast<devres_group *>(kmalloc(sizeof(devres_group), gfp));
    if (!grp)
        return nullptr;
    devres_node_init(&grp->node[0], group_open_release, group_free);
    // No free function: the group is freed once, through node[0]. The closing marker stays
    // unlinked until devres_close_group.
    devres_node_init(&grp->node[1], group_close_release, nullptr);
    devres_set_node_dbginfo(&grp->node[0], "grp<", 0);
    devres_set_node_dbginfo(&grp->node[1], "grp>", 0);
    // Without an id the group's address serves as one, so the returned value identifies this group
    // in later calls.
    grp->id = id ? id : grp;
    grp->color = 0;
    devres_node_add(dev, &grp->node[0]);
    return grp->id;
}

// With an id, the newest group of that id, open or closed. Without one, the newest group still
// open, which is the innermost. The caller holds devres_lock.
static devres_group *find_group(device *dev, void *id)
{
    for (devres_node *node : list_entries_reverse(&dev->devres_head, &devres_node::entry)) {
        if (node->release != group_open_release)
            continue;
        devres_group *grp = container_of(node, devres_group, node[0]);
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

void devres_close_group(device *dev, void *id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group *grp = find_group(dev, id);
    // Adding the marker at the tail puts everything acquired since the opening inside the group.
    if (grp)
        add_dr(dev, &grp->node[1]);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    WARN_ON(!grp);
}

// Dissolves the group and keeps its resources, which are then released with the rest of the
// device. Unlinking node[1] does no harm if the group was still open.
void devres_remove_group(device *dev, void *id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group *grp = find_group(dev, id);
    if (grp) {
        list_del_init(&grp->node[0].entry);
        list_del_init(&grp->node[1].entry);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    WARN_ON(!grp);
    kfree(grp);
}

// Removal of the nodes from first up to (not including) end onto the local list todo.
static int remove_nodes(device *dev, list_head *first, list_head *end, list_head *todo)
{
    // Two passes: the first moves the resources out and resets the groups, the second counts
    // markers. For the list G<, a, H<, b, H>, G> the first moves a and b; the second brings H and
    // G to 2 and moves their opening markers too. The result is 2, as markers are not counted.
    int cnt = 0, nr_groups = 0;
    list_head *cur = first;
    while (cur != end) {
        devres_node *node = container_of(cur, devres_node, entry);
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        if (grp) {
            grp->color = 0;
            nr_groups++;
        } else {
            // The second pass starts from first, so it has to advance when its node leaves the
            // list.
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;

    // Only markers are left in the range: a group whose color reaches 2 lies wholly inside.
    cur = first;
    while (cur != end) {
        devres_node *node = container_of(cur, devres_node, entry);
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        grp->color++;
        // An open group has no closing marker to meet, so its opening marker counts for both.
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            // The opening marker alone goes to the list, as freeing it frees the whole group. A
            // group with one marker outside the range stays as it is.
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

// Works from the tail, so the newest resource goes first and may still use older ones. The node is
// unlinked before its release runs and freed after it.
static void release_nodes(device *dev, list_head *todo)
{
    while (!list_empty(todo)) {
        devres_node *node = list_last_entry(todo, &devres_node::entry);
        list_del_init(&node->entry);
        node->release(dev, node);
        if (node->free_node)
            node->free_node(node);
    }
}

// Returns the number of resources released, not counting markers. An unknown id gives 0, with a
// warning if the device still has managed nodes.
int devres_release_group(device *dev, void *id)
{
    LIST_HEAD(todo);
    int cnt = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group *grp = find_group(dev, id);
    if (grp) {
        list_head *first = &grp->node[0].entry;
        list_head *end = &dev->devres_head;
        // For a closed group the range runs through its closing marker; for an open one it reaches
        // the end of the list.
        if (!list_empty(&grp->node[1].entry))
            end = grp->node[1].entry.next;
        cnt = remove_nodes(dev, first, end, &todo);
        // Dropped before the callbacks, which may sleep or take the lock themselves.
        spin_unlock_irqrestore(&dev->devres_lock, flags);
        release_nodes(dev, &todo);
    } else if (list_empty(&dev->devres_head)) {
        // Nothing is left to release: the group went with the rest.
        spin_unlock_irqrestore(&dev->devres_lock, flags);
    } else {
        WARN_ON(1);
        spin_unlock_irqrestore(&dev->devres_lock, flags);
    }
    return cnt;
}

int devres_release_all(device *dev)
{
    // A device whose list was never initialised has nothing managed.
    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    if (list_empty(&dev->devres_head))
        return 0;
    LIST_HEAD(todo);
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    // The range is the whole list, so the groups in it lie fully inside and are freed as well.
    int cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    release_nodes(dev, &todo);
    return cnt;
}

// Actions.

struct devm_action {
    devres_node node;
    void *data;
    void (*action)(void *);
};

static void devm_action_release(device *, devres_node *node)
{
    auto *a = container_of(node, devm_action, node);
    a->action(a->data);
}

static void devm_action_free(devres_node *node) { kfree(container_of(node, devm_action, node)); }

// On -ENOMEM the action is neither recorded nor run, so undoing the work is left to the caller.
int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name)
{
    auto *a = static_cast<devm_action *>(kzalloc(sizeof(devm_action), GFP_KERNEL));
    if (!a)
        return -ENOMEM;
    devres_node_init(&a->node, devm_action_release, devm_action_free);
    devres_set_node_dbginfo(&a->node, name, sizeof(*a));
    a->data = data;
    a->action = action;
    devres_node_add(dev, &a->node);
    return 0;
}

// Action and data must both match. Of identical pairs the newest is returned, so one added twice
// needs two removals. The caller holds devres_lock.
static devm_action *find_action(device *dev, void (*action)(void *), void *data)
{
    for (devres_node *node : list_entries_reverse(&dev->devres_head, &devres_node::entry)) {
        if (node->release != devm_action_release)
            continue;
        auto *a = container_of(node, devm_action, node);
        if (a->action == action && a->data == data)
            return a;
    }
    return nullptr;
}

bool devm_is_action_added(device *dev, void (*action)(void *), void *data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    bool found = find_action(dev, action, data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return found;
}

static devm_action *remove_action(device *dev, void (*action)(void *), void *data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devm_action *a = find_action(dev, action, data);
    if (a)
        list_del_init(&a->node.entry);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return a;
}

// Cancels the action: it is unlinked and freed without being run.
int devm_remove_action_nowarn(device *dev, void (*action)(void *), void *data)
{
    devm_action *a = remove_action(dev, action, data);
    if (!a)
        return -ENOENT;
    kfree(a);
    return 0;
}

// Runs the action now instead of at unbind. It is off the list by then, so a later bulk release
// does not run it a second time.
void devm_release_action(device *dev, void (*action)(void *), void *data)
{
    devm_action *a = remove_action(dev, action, data);
    if (WARN_ON(!a))
        return;
    a->action(a->data);
    kfree(a);
}

// Memory.

static void devm_kmalloc_release(device *, void *) {}

// Compares addresses, since the pointer handed to the driver is the address of the data itself.
static int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

static bool is_kernel_rodata(unsigned long addr)
{
    kernel_section_bounds b;
    arch_kernel_section_bounds(&b);
    // The end address is already outside the section.
    return addr >= b.rodata_start && addr < b.rodata_end;
}

// Size 0 gives ZERO_SIZE_PTR, which is not null and is not recorded anywhere. The contents are
// zeroed only if gfp asks for it.
void *devm_kmalloc(device *dev, size_t size, gfp_t gfp)
{
    if (!size)
        return ZERO_SIZE_PTR;
    devres *dr = alloc_dr(devm_kmalloc_release, size, gfp, -1);
    if (!dr)
        return nullptr;
    devres_set_node_dbginfo(&dr->node, "devm_kzalloc_release", size);
    devres_add(dev, dr->data);
    return dr->data;
}

void devm_kfree(device *dev, const void *p)
{
    // Read-only kernel data gets here through the _const duplicates, which hand out the original
    // pointer.
    if (!p || p == ZERO_SIZE_PTR || is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
        return;
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void *>(p));
    WARN_ON(rc);
}

// A null result leaves the old chunk untouched and still managed. On success after a move the old
// pointer is dead.
void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
    if (!new_size) {
        devm_kfree(dev, ptr);
        return ZERO_SIZE_PTR;
    }
    if (!ptr || ptr == ZERO_SIZE_PTR)
        return devm_kmalloc(dev, new_size, gfp);
    if (WARN_ON(is_kernel_rodata(reinterpret_cast<unsigned long>(ptr))))
        return nullptr;
    size_t total_new_size;
    if (!check_dr_size(new_size, &total_new_size))
        return nullptr;
    // Both totals include the header and the allocator's rounding, so a request that still fits
    // the block the old chunk occupies returns ptr unchanged.
    size_t total_old_size = ksize(to_devres(ptr));
    if (total_old_size == 0) {
        WARN(1, "Pointer doesn't point to dynamically allocated memory.");
        return nullptr;
    }
    if (total_new_size <= total_old_size)
        return ptr;

    // Allocated before taking the lock, because gfp may allow sleeping.
    devres *new_dr = alloc_dr(devm_kmalloc_release, new_size, gfp, -1);
    if (!new_dr)
        return nullptr;
    devres_set_node_dbginfo(&new_dr->node, "devm_krealloc_release", new_size);

    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    // Looked up under the lock, which also proves that the chunk belongs to this device.
    devres *old_dr = find_dr(dev, devm_kmalloc_release, devm_kmalloc_match, ptr);
    if (!old_dr) {
        spin_unlock_irqrestore(&dev->devres_lock, flags);
        kfree(new_dr);
        WARN(1, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    // The new chunk takes the old one's place, so its release position is kept.
    replace_dr(dev, &old_dr->node, &new_dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);

    // The old chunk is off the list, so it can be copied without the lock. The length is the old
    // block less its header, which fits because the new block is larger.
    memcpy(new_dr->data, old_dr->data, total_old_size - offsetof(devres, data));
    kfree(old_dr);
    return new_dr->data;
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp)
{
    void *p = devm_kmalloc(dev, len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    // The extra byte copies the terminating zero.
    return static_cast<char *>(devm_kmemdup(dev, s, strlen(s) + 1, gfp));
}

// Constant strings need no copy. The result may be one of those, so it must be freed with
// devm_kfree, which skips them, or left to the device.
const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp)
{
    if (is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
        return s;
    return devm_kstrdup(dev, s, gfp);
}

const void *devm_kmemdup_const(device *dev, const void *src, size_t len, gfp_t gfp)
{
    if (is_kernel_rodata(reinterpret_cast<unsigned long>(src)))
        return src;
    return devm_kmemdup(dev, src, len, gfp);
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    // The first pass only measures, on a copy, because formatting uses up the argument list.
    // "cpu%d" with 12 gives 5, so 6 bytes are allocated.
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    if (len < 0)
        return nullptr;
    auto *p = static_cast<char *>(devm_kmalloc(dev, size_t(len) + 1, gfp));
    if (!p)
        return nullptr;
    vsnprintf(p, size_t(len) + 1, fmt, ap);
    return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

// The record kept for a page allocation; free_pages needs the order as well as the address.
struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

static int devm_pages_match(device *, void *res, void *p)
{
    // The order is not compared, so devm_free_pages can search with the address alone.
    return static_cast<pages_devres *>(res)->addr == static_cast<pages_devres *>(p)->addr;
}

static void devm_pages_release(device *, void *res)
{
    auto *devres = static_cast<pages_devres *>(res);
    free_pages(devres->addr, devres->order);
}

unsigned long devm_get_free_pages(device *dev, gfp_t gfp_mask, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp_mask, order);
    if (!addr)
        return 0;
    auto *devres = static_cast<pages_devres *>(
        __devres_alloc_node(devm_pages_release, sizeof(pages_devres), GFP_KERNEL, -1, "devm_pages_release"));
    // Without a record the pages could not be released later, so they are given back at once.
    if (!devres) {
        free_pages(addr, order);
        return 0;
    }
    devres->addr = addr;
    devres->order = order;
    devres_add(dev, devres);
    return addr;
}

void devm_free_pages(device *dev, unsigned long addr)
{
    pages_devres devres = {.addr = addr};
    // The local record is just a search key; the release function gets the stored one, with the
    // right order. An address this device does not manage causes a warning.
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

// The resource's data is a single slot that holds the per-CPU pointer, hence the extra
// dereference.
static void devm_percpu_release(device *, void *pdata) { free_percpu(*static_cast<void **>(pdata)); }

void *__devm_alloc_percpu(device *dev, size_t size, size_t align)
{
    void *pcpu = __alloc_percpu(size, align);
    if (!pcpu)
        return nullptr;
    auto **p = static_cast<void **>(
        __devres_alloc_node(devm_percpu_release, sizeof(void *), GFP_KERNEL, -1, "devm_percpu_release"));
    if (!p) {
        free_percpu(pcpu);
        return nullptr;
    }
    *p = pcpu;
    // Linked after the slot is filled, so a release that finds the record has a valid pointer to
    // free.
    devres_add(dev, p);
    return pcpu;
}

} // namespace vorel
