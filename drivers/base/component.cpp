// Component framework.  Masters (aggregates, newest first) and components (in arrival order)
// sit on two global lists under component_mutex, which also guards every aggregate's and
// component's state; bind and unbind operations run with it held.  A component belongs to at
// most one aggregate.  Every bind step runs inside a managed-resource group, so a failed or
// undone step releases exactly what it acquired.
#include <vorel/bug.h>
#include <vorel/component.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

struct component;
struct aggregate_device;

struct component_match_array {
    void *data;
    int (*compare)(device *, void *);
    int (*compare_typed)(device *, int, void *);
    void (*release)(device *, void *);
    component *comp;
    bool duplicate;
};

struct component_match {
    size_t alloc;
    size_t num;
    component_match_array *compare;
};

struct aggregate_device {
    list_head node;
    bool bound;
    const component_master_ops *ops;
    device *parent;
    component_match *match;
};

struct component {
    list_head node;
    aggregate_device *adev;
    bool bound;
    const component_ops *ops;
    int subcomponent;
    device *dev;
};

static DEFINE_MUTEX(component_mutex);
static LIST_HEAD(component_list);
static LIST_HEAD(aggregate_devices);

int component_compare_dev(device *dev, void *data) { return dev == data; }

int component_compare_dev_name(device *dev, void *data) { return device_match_name(dev, data); }

int component_compare_of(device *dev, void *data) { return data && dev->of_node == data; }

void component_release_of(device *, void *data) { of_node_put(static_cast<device_node *>(data)); }

static aggregate_device *__aggregate_find(device *parent, const component_master_ops *ops)
{
    for (auto *m : list_entries(&aggregate_devices, &aggregate_device::node))
        if (m->parent == parent && (!ops || m->ops == ops))
            return m;
    return nullptr;
}

static component *find_component(aggregate_device *adev, component_match_array *mc)
{
    for (auto *c : list_entries(&component_list, &component::node)) {
        if (c->adev && c->adev != adev)
            continue;
        if (mc->compare && mc->compare(c->dev, mc->data))
            return c;
        if (mc->compare_typed && mc->compare_typed(c->dev, c->subcomponent, mc->data))
            return c;
    }
    return nullptr;
}

// Assigns a component to every entry; false while one is missing.
static bool find_components(aggregate_device *adev)
{
    component_match *match = adev->match;
    for (size_t i = 0; i < match->num; i++) {
        component_match_array *mc = &match->compare[i];
        if (match->compare[i].comp)
            continue;
        component *c = find_component(adev, mc);
        if (!c)
            return false;
        // An earlier entry of this list took the same component.
        match->compare[i].duplicate = c->adev != nullptr;
        match->compare[i].comp = c;
        c->adev = adev;
    }
    return true;
}

// Clears the component from its aggregate's match entries.
static void remove_component(aggregate_device *adev, component *c)
{
    for (size_t i = 0; i < adev->match->num; i++)
        if (adev->match->compare[i].comp == c)
            adev->match->compare[i].comp = nullptr;
}

static void take_down_aggregate_device(aggregate_device *adev)
{
    if (adev->bound) {
        adev->ops->unbind(adev->parent);
        devres_release_group(adev->parent, adev);
        adev->bound = false;
    }
}

// One bring-up attempt: 1 when the aggregate bound, 0 when it is incomplete (or the trigger
// is not one of its components), or the master's error.
static int try_to_bring_up_aggregate_device(aggregate_device *adev, component *component)
{
    if (!find_components(adev))
        return 0;
    if (component && component->adev != adev)
        return 0;
    if (!devres_open_group(adev->parent, adev, GFP_KERNEL))
        return -ENOMEM;
    int ret = adev->ops->bind(adev->parent);
    if (ret < 0) {
        devres_release_group(adev->parent, adev);
        if (ret != -EPROBE_DEFER)
            dev_info(adev->parent, "adev bind failed: %d\n", ret);
        return ret;
    }
    devres_close_group(adev->parent, adev);
    adev->bound = true;
    return 1;
}

static int try_to_bring_up_masters(component *component)
{
    int ret = 0;
    for (auto *adev : list_entries(&aggregate_devices, &aggregate_device::node)) {
        if (!adev->bound) {
            ret = try_to_bring_up_aggregate_device(adev, component);
            if (ret != 0)
                break;
        }
    }
    return ret;
}

static void devm_component_match_release(device *parent, void *res)
{
    auto *match = static_cast<component_match *>(res);
    for (size_t i = 0; i < match->num; i++) {
        component_match_array *mc = &match->compare[i];
        if (mc->release)
            mc->release(parent, mc->data);
    }
    kfree(match->compare);
}

static int component_match_realloc(component_match *match, size_t num)
{
    if (match->alloc == num)
        return 0;
    auto *n = static_cast<component_match_array *>(kmalloc_array(num, sizeof(component_match_array), GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    if (match->compare) {
        memcpy(n, match->compare, sizeof(*n) * min(match->num, num));
        kfree(match->compare);
    }
    match->compare = n;
    match->alloc = num;
    return 0;
}

static void __component_match_add(device *parent, component_match **matchptr, void (*release)(device *, void *),
                                  int (*compare)(device *, void *), int (*compare_typed)(device *, int, void *),
                                  void *compare_data)
{
    component_match *match = *matchptr;
    if (IS_ERR(match))
        return;
    if (!match) {
        match = static_cast<component_match *>(
            devres_alloc(devm_component_match_release, sizeof(component_match), GFP_KERNEL));
        if (!match) {
            *matchptr = ERR_PTR<component_match>(-ENOMEM);
            return;
        }
        devres_add(parent, match);
        *matchptr = match;
    }
    if (match->num == match->alloc) {
        size_t new_size = match->alloc + 16;
        if (component_match_realloc(match, new_size)) {
            *matchptr = ERR_PTR<component_match>(-ENOMEM);
            return;
        }
    }
    match->compare[match->num] = {compare_data, compare, compare_typed, release, nullptr, false};
    match->num++;
}

void component_match_add_release(device *parent, component_match **matchptr, void (*release)(device *, void *),
                                 int (*compare)(device *, void *), void *compare_data)
{
    __component_match_add(parent, matchptr, release, compare, nullptr, compare_data);
}

void component_match_add_typed(device *parent, component_match **matchptr, int (*compare_typed)(device *, int, void *),
                               void *compare_data)
{
    __component_match_add(parent, matchptr, nullptr, nullptr, compare_typed, compare_data);
}

static void free_aggregate_device(aggregate_device *adev)
{
    component_match *match = adev->match;
    list_del(&adev->node);
    if (match) {
        for (size_t i = 0; i < match->num; i++) {
            component *c = match->compare[i].comp;
            if (c)
                c->adev = nullptr;
        }
    }
    kfree(adev);
}

int component_master_add_with_match(device *parent, const component_master_ops *ops, component_match *match)
{
    int ret = component_match_realloc(match, match->num);
    if (ret)
        return ret;
    auto *adev = static_cast<aggregate_device *>(kzalloc(sizeof(aggregate_device), GFP_KERNEL));
    if (!adev)
        return -ENOMEM;
    adev->parent = parent;
    adev->ops = ops;
    adev->match = match;

    mutex_lock(&component_mutex);
    list_add(&adev->node, &aggregate_devices);
    ret = try_to_bring_up_aggregate_device(adev, nullptr);
    if (ret < 0)
        free_aggregate_device(adev);
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

void component_master_del(device *parent, const component_master_ops *ops)
{
    mutex_lock(&component_mutex);
    aggregate_device *adev = __aggregate_find(parent, ops);
    if (adev) {
        take_down_aggregate_device(adev);
        free_aggregate_device(adev);
    }
    mutex_unlock(&component_mutex);
}

bool component_master_is_bound(device *parent, const component_master_ops *ops)
{
    mutex_lock(&component_mutex);
    aggregate_device *adev = __aggregate_find(parent, ops);
    bool bound = adev && adev->bound;
    mutex_unlock(&component_mutex);
    return bound;
}

static void component_unbind(component *component, aggregate_device *adev, void *data)
{
    WARN_ON(!component->bound);
    if (component->ops && component->ops->unbind)
        component->ops->unbind(component->dev, adev->parent, data);
    component->bound = false;
    devres_release_group(component->dev, component);
}

void component_unbind_all(device *parent, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    aggregate_device *adev = __aggregate_find(parent, nullptr);
    if (!adev)
        return;
    for (size_t i = adev->match->num; i--;) {
        if (adev->match->compare[i].duplicate)
            continue;
        component *c = adev->match->compare[i].comp;
        if (c && c->bound)
            component_unbind(c, adev, data);
    }
}

static int component_bind(component *component, aggregate_device *adev, void *data)
{
    // The parent's group collects what the bind acquires on the parent; it is kept (ungrouped)
    // when the bind succeeds.
    if (!devres_open_group(adev->parent, nullptr, GFP_KERNEL))
        return -ENOMEM;
    if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
        devres_release_group(adev->parent, nullptr);
        return -ENOMEM;
    }
    int ret = component->ops->bind(component->dev, adev->parent, data);
    if (!ret) {
        component->bound = true;
        devres_close_group(component->dev, nullptr);
        devres_remove_group(adev->parent, nullptr);
        dev_info(adev->parent, "bound %s (ops %ps)\n", dev_name(component->dev), component->ops);
    } else {
        devres_release_group(component->dev, nullptr);
        devres_release_group(adev->parent, nullptr);
        if (ret != -EPROBE_DEFER)
            dev_err(adev->parent, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev), component->ops,
                    ret);
    }
    return ret;
}

int component_bind_all(device *parent, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    aggregate_device *adev = __aggregate_find(parent, nullptr);
    if (!adev)
        return -EINVAL;
    size_t i;
    int ret = 0;
    for (i = 0; i < adev->match->num; i++) {
        if (adev->match->compare[i].duplicate)
            continue;
        ret = component_bind(adev->match->compare[i].comp, adev, data);
        if (ret)
            break;
    }
    if (ret) {
        while (i--) {
            if (adev->match->compare[i].duplicate)
                continue;
            component_unbind(adev->match->compare[i].comp, adev, data);
        }
    }
    return ret;
}

static int __component_add(device *dev, const component_ops *ops, int subcomponent)
{
    auto *c = static_cast<component *>(kzalloc(sizeof(component), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    c->ops = ops;
    c->dev = dev;
    c->subcomponent = subcomponent;

    mutex_lock(&component_mutex);
    list_add_tail(&c->node, &component_list);
    int ret = try_to_bring_up_masters(c);
    if (ret < 0) {
        if (c->adev)
            remove_component(c->adev, c);
        list_del(&c->node);
        kfree(c);
    }
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

int component_add_typed(device *dev, const component_ops *ops, int subcomponent)
{
    if (WARN_ON(subcomponent == 0))
        return -EINVAL;
    return __component_add(dev, ops, subcomponent);
}

int component_add(device *dev, const component_ops *ops) { return __component_add(dev, ops, 0); }

void component_del(device *dev, const component_ops *ops)
{
    component *found = nullptr;
    mutex_lock(&component_mutex);
    for (auto *c : list_entries(&component_list, &component::node)) {
        if (c->dev == dev && c->ops == ops) {
            list_del(&c->node);
            found = c;
            break;
        }
    }
    if (found && found->adev) {
        take_down_aggregate_device(found->adev);
        remove_component(found->adev, found);
    }
    mutex_unlock(&component_mutex);
    WARN_ON(!found);
    kfree(found);
}

} // namespace vorel
