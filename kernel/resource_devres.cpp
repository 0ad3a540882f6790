// Managed forms of the resource tree: resources and busy regions tied to a device's binding,
// released with its other managed resources when the driver unbinds.  Apart from the tree
// itself so that only their users pull in the driver core.
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/ioport.h>

namespace vorel {

namespace {

// The managed block stores only a pointer to the caller's resource, so release unlinks that
// resource from the tree and leaves its storage to the caller.
void devm_resource_release(device *, void *ptr) { release_resource(*static_cast<resource **>(ptr)); }

// res is the managed block, hence the extra dereference. Entries match by the resource's address,
// not by its range.
int devm_resource_match(device *, void *res, void *data) { return *static_cast<resource **>(res) == data; }

struct region_devres {
    resource *parent;
    resource_size_t start;
    resource_size_t n;
};

void devm_region_release(device *, void *res)
{
    auto *this_ = static_cast<region_devres *>(res);
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device *, void *res, void *match_data)
{
    auto *this_ = static_cast<region_devres *>(res), *match = static_cast<region_devres *>(match_data);
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

} // namespace

// The tracking block is allocated before the tree is touched, so running out of memory leaves
// nothing to undo. newr must stay valid until it is released, since only its address is kept.
int devm_request_resource(device *dev, resource *root, resource *newr)
{
    auto **ptr = static_cast<resource **>(
        __devres_alloc_node(devm_resource_release, sizeof(resource *), GFP_KERNEL, -1, "devm_resource_release"));
    if (!ptr)
        return -ENOMEM;
    *ptr = newr;
    resource *conflict = request_resource_conflict(root, newr);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", newr, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    // Added only once the claim has succeeded; an earlier add could let unbinding release a
    // resource that was never inserted.
    devres_add(dev, ptr);
    return 0;
}

void devm_release_resource(device *dev, resource *newr)
{
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, newr));
}

resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name)
{
    auto *dr = static_cast<region_devres *>(
        __devres_alloc_node(devm_region_release, sizeof(region_devres), GFP_KERNEL, -1, "devm_region_release"));
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    // A null result covers both a failed allocation above and a refused region, so callers cannot
    // tell them apart.
    resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n)
{
    // All three values must equal those requested: a region taken with start 0x1000 and n 0x100 is
    // not found with n 0x80, and the warning fires.
    region_devres match_data = {parent, start, n};
    WARN_ON(devres_release(dev, devm_region_release, devm_region_match, &match_data));
}

} // namespace vorel
