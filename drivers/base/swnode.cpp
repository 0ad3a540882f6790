// Software nodes: descriptions written in code, registered as firmware nodes with kobjects
// under /sys/kernel/software_nodes, usually attached to a device as its secondary node so the
// generic property calls find their properties after the device tree's.
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Wraps each registered description in a kobject that carries a firmware node handle, so generic
// code reaches it through software_node_ops. Registration finds the parent by walking swnode_kset,
// takes an id from the parent or the root allocator, and links the new node into the parent's
// children. Property reads go straight to the description's table; child, reference and graph
// lookups return handles with a reference taken. Nodes live by their kobject count: dropping the
// last reference runs software_node_release, which undoes the registration. software_node_init
// must create the kset first, since lookups by description find nothing until then.
struct swnode {
    kobject kobj;
    fwnode_handle fwnode;
    // The description is also the lookup key, compared by address. It must outlive the node unless
    // allocated is set, in which case the node frees it.
    const software_node *node;
    // Unique among siblings only; it comes from the parent's child_ids, or from swnode_root_ids
    // when there is no parent.
    int id;
    ida child_ids;
    // Link in the parent's children list. A root's entry stays linked to itself.
    list_head entry;
    list_head children;
    // Null for a root. Besides giving the tree its shape, this tells the release which allocator
    // the id goes back to.
    swnode *parent;
    // The description and its property table are heap copies owned by this node and freed on
    // release.
    unsigned int allocated : 1;
    // The node was created for one device, so software_node_notify_remove also detaches it and
    // drops the creation reference.
    unsigned int managed : 1;
};

kset *swnode_kset;
DEFINE_IDA(swnode_root_ids);

// Declared ahead of its definition because the table's address is what marks a handle as a
// software node.
extern const fwnode_operations software_node_ops;

swnode *kobj_to_swnode(kobject *kobj) { return container_of(kobj, swnode, kobj); }

// Gives null for an invalid handle or one with another operations table. The check must come
// before container_of, which would otherwise compute a pointer into a foreign structure.
swnode *to_swnode(const fwnode_handle *fwnode)
{
    if (!fwnode_valid(fwnode) || fwnode->ops != &software_node_ops)
        return nullptr;
    return container_of(const_cast<fwnode_handle *>(fwnode), swnode, fwnode);
}

// The registered node of a description: a walk of the kset's members under its lock.
swnode *software_node_to_swnode(const software_node *node)
{
    // Without a kset nothing can be found, so a lookup before software_node_init gives null.
    if (!node || !swnode_kset)
        return nullptr;
    swnode *found = nullptr;
    spin_lock(&swnode_kset->members_lock);
    for (kobject *k : list_entries(&swnode_kset->members, &kobject::kset_links)) {
        swnode *sw = kobj_to_swnode(k);
        // Identity is the description's address, not its name: two descriptions with equal names
        // are two different nodes.
        if (sw->node == node) {
            found = sw;
            break;
        }
    }
    spin_unlock(&swnode_kset->members_lock);
    // The lock is released and no reference is taken, so a caller that keeps the node must get one
    // itself.
    return found;
}

// ---- Property tables.

const property_entry *property_entry_get(const property_entry *prop, const char *name)
{
    if (!prop)
        return nullptr;
    // The table ends at the first entry without a name; with duplicate names the first one wins.
    for (; prop->name; prop++)
        if (!strcmp(name, prop->name))
            return prop;
    return nullptr;
}

// Hides where the data is kept: inside the entry itself or in a separate buffer. A zero length
// gives null even for an inline entry, which is how a property that is merely present, with no
// value, looks to readers.
const void *property_get_pointer(const property_entry *prop)
{
    if (!prop->length)
        return nullptr;
    return prop->is_inline ? static_cast<const void *>(&prop->value) : prop->pointer;
}

// Tells three failures apart: -EINVAL for no such property, -ENODATA for one without data,
// -EOVERFLOW when more bytes are asked for than it holds. Asking for less is fine: 4 bytes of an
// 8-byte property returns a pointer to its start.
const void *property_entry_find(const property_entry *props, const char *propname, size_t length)
{
    const property_entry *prop = property_entry_get(props, propname);
    if (!prop)
        return ERR_PTR(-EINVAL);
    const void *pointer = property_get_pointer(prop);
    if (!pointer)
        return ERR_PTR(-ENODATA);
    if (length > prop->length)
        return ERR_PTR(-EOVERFLOW);
    return pointer;
}

// Frees what one copied entry owns, not the entry itself. Use it only on entries filled by
// property_entry_copy_data, since it frees the strings, the buffer and the name as heap memory.
void property_entry_free_data(const property_entry *p)
{
    const void *pointer = property_get_pointer(p);
    // The strings go first, because the array that points to them may be the buffer freed next.
    if (p->type == DEV_PROP_STRING && pointer) {
        auto *src = static_cast<const char *const *>(pointer);
        for (size_t i = 0; i < p->length / sizeof(const char *); i++)
            kfree(src[i]);
    }
    // Inline data is part of the entry and has no buffer of its own.
    if (!p->is_inline)
        kfree(p->pointer);
    kfree(p->name);
}

// Copies every string or none. A null source string stays null in the copy and does not count as a
// failure.
bool property_copy_string_array(const char **dst, const char *const *src, size_t nval)
{
    for (size_t i = 0; i < nval; i++) {
        dst[i] = kstrdup(src[i], GFP_KERNEL);
        if (!dst[i] && src[i]) {
            // Unwinds the copies already made: if the string at index 2 fails, those at 1 and 0
            // are freed.
            while (i--)
                kfree(dst[i]);
            return false;
        }
    }
    return true;
}

// Deep-copies one entry into dst, which must be zeroed beforehand. On failure it frees what it
// allocated itself, so the caller has only earlier entries to undo.
int property_entry_copy_data(property_entry *dst, const property_entry *src)
{
    const void *pointer = property_get_pointer(src);
    // An entry with neither inline storage nor a length is refused; an inline one of zero length
    // passes and is copied as a property without a value.
    if (!src->is_inline && !src->length)
        return -ENODATA;
    // References are records of their own and are never stored inline.
    if (src->type == DEV_PROP_REF && src->is_inline)
        return -EINVAL;
    void *dst_ptr;
    // Storage is chosen by size, not by how the source kept its data, so a short external array
    // becomes inline in the copy. Code that reads a copy must therefore go through
    // property_get_pointer or check is_inline.
    if (src->length <= sizeof(dst->value)) {
        dst_ptr = &dst->value;
        dst->is_inline = true;
    } else {
        dst_ptr = kmalloc(src->length, GFP_KERNEL);
        if (!dst_ptr)
            return -ENOMEM;
        // is_inline is not written on this path; it is false because property_entries_dup
        // allocates zeroed entries.
        dst->pointer = dst_ptr;
    }
    if (src->type == DEV_PROP_STRING) {
        if (!property_copy_string_array(static_cast<const char **>(dst_ptr),
                                        static_cast<const char *const *>(pointer),
                                        src->length / sizeof(const char *))) {
            if (!dst->is_inline)
                kfree(dst_ptr);
            return -ENOMEM;
        }
    } else if (src->length) {
        memcpy(dst_ptr, pointer, src->length);
    }
    // Length and type are set before the name is duplicated, because property_entry_free_data
    // needs them to find the strings if that fails. The null name is then harmless to kfree.
    dst->length = src->length;
    dst->type = src->type;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    if (!dst->name) {
        property_entry_free_data(dst);
        return -ENOMEM;
    }
    return 0;
}

// ---- The kobject and registration.

void software_node_release(kobject *kobj)
{
    swnode *sw = kobj_to_swnode(kobj);
    if (sw->parent) {
        ida_free(&sw->parent->child_ids, unsigned(sw->id));
        // Works for a child that never reached its parent's list too, since swnode_register
        // initialises entry to point at itself.
        list_del(&sw->entry);
    } else {
        ida_free(&swnode_root_ids, unsigned(sw->id));
    }
    if (sw->allocated) {
        // The table is reached through the description, so it has to be freed before it.
        property_entries_free(sw->node->properties);
        kfree(sw->node);
    }
    ida_destroy(&sw->child_ids);
    kfree(sw);
}

const kobj_type software_node_type = {
    .release = software_node_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

// Builds the node and publishes it, returning the embedded handle or an error pointer. The
// reference from kobject initialisation belongs to whoever registered the node and is dropped by
// fwnode_remove_software_node.
fwnode_handle *swnode_register(const software_node *node, swnode *parent, bool allocated)
{
    auto *sw = static_cast<swnode *>(kzalloc(sizeof(swnode), GFP_KERNEL));
    if (!sw)
        return static_cast<fwnode_handle *>(ERR_PTR(-ENOMEM));
    int ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
    if (ret < 0) {
        // The kobject is not initialised yet, so plain kfree is right here; after
        // kobject_init_and_add only kobject_put may free the node.
        kfree(sw);
        return static_cast<fwnode_handle *>(ERR_PTR(ret));
    }
    sw->id = ret;
    sw->node = node;
    sw->parent = parent;
    sw->kobj.kset = swnode_kset;
    fwnode_init(&sw->fwnode, &software_node_ops);
    // The allocator and both list heads are set up before the kobject is added, because a failure
    // there already runs the release, which uses them.
    ida_init(&sw->child_ids);
    INIT_LIST_HEAD(&sw->entry);
    INIT_LIST_HEAD(&sw->children);
    // Unnamed nodes are named after their id, which named siblings use up as well: if a named
    // first child takes 0, an unnamed second one becomes "node1".
    if (node->name)
        ret = kobject_init_and_add(&sw->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "%s",
                                   node->name);
    else
        ret = kobject_init_and_add(&sw->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "node%d",
                                   sw->id);
    if (ret) {
        // Ends in software_node_release, which returns the id and frees sw.
        kobject_put(&sw->kobj);
        return static_cast<fwnode_handle *>(ERR_PTR(ret));
    }
    // Only a registered node frees its description: a failure above leaves the caller's alone.
    sw->allocated = allocated;
    if (parent)
        list_add_tail(&sw->entry, &parent->children);
    kobject_uevent(&sw->kobj, KOBJ_ADD);
    return &sw->fwnode;
}

// ---- The operations table.

fwnode_handle *software_node_get(fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    if (sw)
        kobject_get(&sw->kobj);
    return fwnode;
}

void software_node_put(fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    if (sw)
        kobject_put(&sw->kobj);
}

bool software_node_property_present(const fwnode_handle *fwnode, const char *propname)
{
    return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

int software_node_read_int_array(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
                                 void *val, size_t nval)
{
    const property_entry *props = to_swnode(fwnode)->node->properties;
    // A null buffer asks for the element count: 8 bytes read as 4-byte elements gives 2.
    if (!val) {
        const property_entry *prop = property_entry_get(props, propname);
        return prop ? int(prop->length / elem_size) : -EINVAL;
    }
    // Only sizes 1, 2, 4 and 8 pass. For 4, 4 & 3 is 0; for 6, 6 & 5 is 4 and the call is refused.
    if (elem_size == 0 || elem_size > 8 || (elem_size & (elem_size - 1)))
        return -ENXIO;
    // The request must fit as a whole: three 4-byte elements from an 8-byte property give
    // -EOVERFLOW, not two elements.
    const void *pointer = property_entry_find(props, propname, elem_size * nval);
    if (IS_ERR(pointer))
        return int(PTR_ERR(pointer));
    memcpy(val, pointer, elem_size * nval);
    return 0;
}

int software_node_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                    size_t nval)
{
    const property_entry *prop = property_entry_get(to_swnode(fwnode)->node->properties, propname);
    if (!prop)
        return -EINVAL;
    size_t count = prop->length / sizeof(const char *);
    if (!val)
        return int(count);
    // Unlike the integer read, this one shortens the request and returns how many it stored. With
    // three strings, asking for 5 stores 3 and asking for 2 stores 2.
    size_t n = nval < count ? nval : count;
    const void *pointer = property_entry_find(to_swnode(fwnode)->node->properties, propname,
                                              n * sizeof(const char *));
    if (IS_ERR(pointer))
        return int(PTR_ERR(pointer));
    // Only the pointers are copied; the strings still belong to the property table.
    memcpy(val, pointer, n * sizeof(const char *));
    return int(n);
}

const char *software_node_get_name(const fwnode_handle *fwnode) { return kobject_name(&to_swnode(fwnode)->kobj); }

// Nothing for a top node; else the prefix of the first ancestor that is no software node, or "/".
const char *software_node_get_name_prefix(const fwnode_handle *fwnode)
{
    fwnode_handle *parent = fwnode_get_parent(fwnode);
    if (!parent)
        return "";
    // fwnode_get_next_parent gives up the handle passed in, so just the last parent is left to put
    // below.
    while (is_software_node(parent))
        parent = fwnode_get_next_parent(parent);
    const char *prefix = parent ? fwnode_get_name_prefix(parent) : nullptr;
    fwnode_handle_put(parent);
    return prefix ? prefix : "/";
}

fwnode_handle *software_node_get_parent(const fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    if (!sw || !sw->parent)
        return nullptr;
    return fwnode_handle_get(&sw->parent->fwnode);
}

// One step of an iteration: consumes the reference on child, on the final call as well, and
// returns the next child with its own reference. A null child starts at the first.
fwnode_handle *software_node_get_next_child(const fwnode_handle *fwnode, fwnode_handle *child)
{
    swnode *p = to_swnode(fwnode);
    swnode *c = to_swnode(child);
    if (!p || list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children))) {
        fwnode_handle_put(child);
        return nullptr;
    }
    // The next node is picked before child is put, because child's list entry is needed to find
    // it.
    swnode *next = c ? list_next_entry(c, &swnode::entry) : list_first_entry(&p->children, &swnode::entry);
    fwnode_handle_put(child);
    return fwnode_handle_get(&next->fwnode);
}

fwnode_handle *software_node_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    swnode *sw = to_swnode(fwnode);
    if (!sw)
        return nullptr;
    for (swnode *c : list_entries(&sw->children, &swnode::entry))
        if (!strcmp(childname, kobject_name(&c->kobj)))
            return fwnode_handle_get(&c->fwnode);
    return nullptr;
}

// Resolves entry number index of a reference property to a node and its integer arguments. The
// checks run even when args is null, so a caller can test whether a reference resolves without
// receiving it.
int software_node_get_reference_args(const fwnode_handle *fwnode, const char *propname, const char *nargs_prop,
                                     unsigned int nargs, unsigned int index, fwnode_reference_args *args)
{
    const property_entry *prop = property_entry_get(to_swnode(fwnode)->node->properties, propname);
    if (!prop)
        return -ENOENT;
    if (prop->type != DEV_PROP_REF || prop->is_inline)
        return -EINVAL;
    // With two records stored, index 0 and 1 pass and 2 gives -ENOENT, which lets a caller loop
    // until the end.
    if (index >= prop->length / sizeof(software_node_ref_args))
        return -ENOENT;
    const auto *ref = &static_cast<const software_node_ref_args *>(prop->pointer)[index];
    fwnode_handle *refnode;
    if (ref->swnode) {
        // A description is resolved at each call, so the reference starts to work once its target
        // is registered; until then the answer is -ENOTCONN.
        refnode = software_node_fwnode(ref->swnode);
        if (!refnode)
            return -ENOTCONN;
    } else if (ref->fwnode) {
        refnode = ref->fwnode;
    } else {
        return -EINVAL;
    }
    // The count named by nargs_prop is read from the target node and replaces the caller's nargs.
    // If the target says 2, args[0] and args[1] are filled.
    if (nargs_prop) {
        u32 nargs_prop_val;
        int error = fwnode_property_read_u32(refnode, nargs_prop, &nargs_prop_val);
        if (error)
            return error;
        nargs = nargs_prop_val;
    }
    // Keeps the copy loop within the fixed argument array.
    if (nargs > NR_FWNODE_REFERENCE_ARGS)
        return -EINVAL;
    if (!args)
        return 0;
    args->fwnode = fwnode_handle_get(refnode);
    args->nargs = nargs;
    for (unsigned i = 0; i < nargs; i++)
        args->args[i] = ref->args[i];
    return 0;
}

// Graph: ports are children whose description name begins with "port@", directly under the
// device node or under its "ports" child; endpoints are the ports' children.
bool is_port(const swnode *sw) { return sw->node->name && !strncmp(sw->node->name, "port@", 5); }

// Returns the next port after the given one with a reference, skipping children that are not
// ports. The caller's reference to port is kept.
swnode *next_port(swnode *parent, swnode *port)
{
    // The extra reference is for software_node_get_next_child to consume.
    fwnode_handle *c = port ? fwnode_handle_get(&port->fwnode) : nullptr;
    while ((c = software_node_get_next_child(&parent->fwnode, c))) {
        if (is_port(to_swnode(c)))
            return to_swnode(c);
    }
    return nullptr;
}

// Walks the endpoints of all ports in list order: the rest of the current port first, then each
// later one. The caller keeps its reference to endpoint and receives one on the result.
fwnode_handle *software_node_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *endpoint)
{
    swnode *parent = to_swnode(fwnode);
    if (!parent)
        return nullptr;
    fwnode_handle *ports = software_node_get_named_child_node(fwnode, "ports");
    if (ports)
        parent = to_swnode(ports);
    swnode *port;
    if (endpoint) {
        port = to_swnode(endpoint)->parent;
        // Matches the reference next_port returns in the other branch, so the loop can put port
        // the same way in both cases.
        kobject_get(&port->kobj);
    } else {
        port = next_port(parent, nullptr);
    }
    fwnode_handle *ep = nullptr;
    while (port) {
        ep = software_node_get_next_child(&port->fwnode, fwnode_handle_get(endpoint));
        if (ep)
            break;
        // The old endpoint belongs to the port just finished; the next port has to start at its
        // first child.
        endpoint = nullptr;
        swnode *next = next_port(parent, port);
        kobject_put(&port->kobj);
        port = next;
    }
    if (port)
        kobject_put(&port->kobj);
    // Held until here because parent may point at this node throughout the loop.
    fwnode_handle_put(ports);
    return ep;
}

fwnode_handle *software_node_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    const property_entry *prop = property_entry_get(to_swnode(fwnode)->node->properties, "remote-endpoint");
    // The length check guarantees one complete record; only the first is used.
    if (!prop || prop->type != DEV_PROP_REF || prop->is_inline || prop->length < sizeof(software_node_ref_args))
        return nullptr;
    const auto *ref = static_cast<const software_node_ref_args *>(prop->pointer);
    fwnode_handle *remote = ref->swnode ? software_node_fwnode(ref->swnode) : ref->fwnode;
    return remote ? fwnode_handle_get(remote) : nullptr;
}

// Takes a port and returns the device node above it, stepping over a "ports" node in between if
// there is one.
fwnode_handle *software_node_graph_get_port_parent(fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode)->parent;
    if (!sw)
        return nullptr;
    if (sw->node->name && !strcmp(sw->node->name, "ports"))
        sw = sw->parent;
    return sw ? fwnode_handle_get(&sw->fwnode) : nullptr;
}

int software_node_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    swnode *sw = to_swnode(fwnode);
    const char *parent_name = sw->parent ? sw->parent->node->name : nullptr;
    // Requires at least one character after the prefix: "port@" has length 5 and is refused,
    // "port@1" has 6 and is parsed from offset 5 as port 1.
    if (!parent_name || strlen(parent_name) <= 5 || strncmp(parent_name, "port@", 5))
        return -EINVAL;
    unsigned int port;
    int ret = kstrtouint(parent_name + 5, 10, &port);
    if (ret)
        return ret;
    endpoint->port = port;
    // The endpoint id is the node's id among its siblings, not a number taken from its name.
    endpoint->id = u32(sw->id);
    endpoint->local_fwnode = fwnode;
    return 0;
}

constinit const fwnode_operations software_node_ops = {
    .get = software_node_get,
    .put = software_node_put,
    .property_present = software_node_property_present,
    .property_read_bool = software_node_property_present,
    .property_read_int_array = software_node_read_int_array,
    .property_read_string_array = software_node_read_string_array,
    .get_name = software_node_get_name,
    .get_name_prefix = software_node_get_name_prefix,
    .get_parent = software_node_get_parent,
    .get_next_child_node = software_node_get_next_child,
    .get_named_child_node = software_node_get_named_child_node,
    .get_reference_args = software_node_get_reference_args,
    .graph_get_next_endpoint = software_node_graph_get_next_endpoint,
    .graph_get_remote_endpoint = software_node_graph_get_remote_endpoint,
    .graph_get_port_parent = software_node_graph_get_port_parent,
    .graph_parse_endpoint = software_node_graph_parse_endpoint,
};

} // namespace

// ---- Property lists.

property_entry *property_entries_dup(const property_entry *properties)
{
    if (!properties)
        return nullptr;
    size_t n = 0;
    while (properties[n].name)
        n++;
    // One slot more than the entries, left zeroed, so three properties take four slots and the
    // null name in the last ends the copy.
    auto *p = static_cast<property_entry *>(kcalloc(n + 1, sizeof(property_entry), GFP_KERNEL));
    if (!p)
        return static_cast<property_entry *>(ERR_PTR(-ENOMEM));
    for (size_t i = 0; i < n; i++) {
        int ret = property_entry_copy_data(&p[i], &properties[i]);
        if (ret) {
            // The entry that failed has cleaned up after itself, so the unwinding starts at the
            // one before it.
            while (i--)
                property_entry_free_data(&p[i]);
            kfree(p);
            return static_cast<property_entry *>(ERR_PTR(ret));
        }
    }
    return p;
}

void property_entries_free(const property_entry *properties)
{
    if (!properties)
        return;
    for (const property_entry *p = properties; p->name; p++)
        property_entry_free_data(p);
    kfree(properties);
}

// ---- Lookups.

bool is_software_node(const fwnode_handle *fwnode) { return fwnode_valid(fwnode) && fwnode->ops == &software_node_ops; }

const software_node *to_software_node(const fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    return sw ? sw->node : nullptr;
}

// The handle comes without a reference; callers that hand it on take one.
fwnode_handle *software_node_fwnode(const software_node *node)
{
    swnode *sw = software_node_to_swnode(node);
    return sw ? &sw->fwnode : nullptr;
}

const software_node *software_node_find_by_name(const software_node *parent, const char *name)
{
    if (!name || !swnode_kset)
        return nullptr;
    const software_node *found = nullptr;
    spin_lock(&swnode_kset->members_lock);
    for (kobject *k : list_entries(&swnode_kset->members, &kobject::kset_links)) {
        swnode *sw = kobj_to_swnode(k);
        // The parent has to match exactly, so a null parent finds only top-level descriptions.
        if (parent == sw->node->parent && sw->node->name && !strcmp(name, sw->node->name)) {
            // The reference stays with the caller although only the description is returned.
            kobject_get(&sw->kobj);
            found = sw->node;
            break;
        }
    }
    spin_unlock(&swnode_kset->members_lock);
    return found;
}

// Looks at the device's primary handle first, then at its secondary one, and gives null if neither
// is a software node.
const software_node *dev_to_swnode(device *dev)
{
    fwnode_handle *fwnode = dev_fwnode(dev);
    if (!fwnode)
        return nullptr;
    if (is_software_node(fwnode))
        return to_software_node(fwnode);
    return is_software_node(fwnode->secondary) ? to_software_node(fwnode->secondary) : nullptr;
}

// ---- Registration.

int software_node_register(const software_node *node)
{
    swnode *parent = software_node_to_swnode(node->parent);
    if (software_node_to_swnode(node))
        return -EEXIST;
    // A parent must be registered before its children.
    if (node->parent && !parent)
        return -EINVAL;
    fwnode_handle *fwnode = swnode_register(node, parent, false);
    return IS_ERR(fwnode) ? int(PTR_ERR(fwnode)) : 0;
}

void software_node_unregister(const software_node *node)
{
    swnode *sw = software_node_to_swnode(node);
    if (sw)
        fwnode_remove_software_node(&sw->fwnode);
}

// Stops at the first failure and takes the group down again. The array ends with a null pointer
// and must list parents before their children.
int software_node_register_node_group(const software_node *const *node_group)
{
    if (!node_group)
        return 0;
    for (unsigned i = 0; node_group[i]; i++) {
        int ret = software_node_register(node_group[i]);
        if (ret) {
            software_node_unregister_node_group(node_group);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_node_group(const software_node *const *node_group)
{
    if (!node_group)
        return;
    unsigned n = 0;
    while (node_group[n])
        n++;
    // Goes backwards so that children are dropped before their parents. Descriptions that are not
    // registered are skipped by software_node_unregister.
    while (n--)
        software_node_unregister(node_group[n]);
}

// Creates a node without a static description: the properties are copied and a description is
// allocated, both owned by the node once registration succeeds. A parent, if given, must itself be
// a software node.
fwnode_handle *fwnode_create_software_node(const property_entry *properties, const fwnode_handle *parent)
{
    if (IS_ERR(parent))
        return const_cast<fwnode_handle *>(parent);
    swnode *p = nullptr;
    if (parent) {
        p = to_swnode(parent);
        if (!p)
            return static_cast<fwnode_handle *>(ERR_PTR(-EINVAL));
    }
    property_entry *props = property_entries_dup(properties);
    if (IS_ERR(props))
        return reinterpret_cast<fwnode_handle *>(props);
    auto *node = static_cast<software_node *>(kzalloc(sizeof(software_node), GFP_KERNEL));
    if (!node) {
        property_entries_free(props);
        return static_cast<fwnode_handle *>(ERR_PTR(-ENOMEM));
    }
    node->properties = props;
    node->parent = p ? p->node : nullptr;
    fwnode_handle *fwnode = swnode_register(node, p, true);
    // The node does not own these until registration has succeeded, so they are freed here.
    if (IS_ERR(fwnode)) {
        property_entries_free(props);
        kfree(node);
    }
    return fwnode;
}

// Drops one reference; the node disappears only when no one else holds it.
void fwnode_remove_software_node(fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    if (sw)
        kobject_put(&sw->kobj);
}

// ---- Devices.

namespace {

// Links device and node to each other in sysfs, leaving neither link behind if the second fails.
int swnode_link_device(device *dev, swnode *sw)
{
    int ret = sysfs_create_link(&dev->kobj, &sw->kobj, "software_node");
    if (ret)
        return ret;
    ret = sysfs_create_link(&sw->kobj, &dev->kobj, dev_name(dev));
    if (ret)
        sysfs_remove_link(&dev->kobj, "software_node");
    return ret;
}

} // namespace

// Attaches a shared description, registering it on first use. Either way one reference is held for
// the device, which device_remove_software_node drops.
int device_add_software_node(device *dev, const software_node *node)
{
    // A device carries one software node at a time.
    if (dev_to_swnode(dev))
        return -EBUSY;
    swnode *sw = software_node_to_swnode(node);
    if (sw) {
        kobject_get(&sw->kobj);
    } else {
        int ret = software_node_register(node);
        if (ret)
            return ret;
        sw = software_node_to_swnode(node);
    }
    set_secondary_fwnode(dev, &sw->fwnode);
    // For a device not yet registered the links are not made here.
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

void device_remove_software_node(device *dev)
{
    swnode *sw = software_node_to_swnode(dev_to_swnode(dev));
    if (!sw)
        return;
    // The links are removed while the node is still the secondary one, since
    // software_node_notify_remove finds it through the device.
    if (device_is_registered(dev))
        software_node_notify_remove(dev);
    set_secondary_fwnode(dev, nullptr);
    kobject_put(&sw->kobj);
}

int device_create_managed_software_node(device *dev, const property_entry *properties,
                                        const software_node *parent)
{
    fwnode_handle *p = software_node_fwnode(parent);
    if (parent && !p)
        return -EINVAL;
    fwnode_handle *fwnode = fwnode_create_software_node(properties, p);
    if (IS_ERR(fwnode))
        return int(PTR_ERR(fwnode));
    // Hands the creation reference over to the device: software_node_notify_remove drops it, so
    // the caller has nothing to free.
    to_swnode(fwnode)->managed = true;
    set_secondary_fwnode(dev, fwnode);
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

void software_node_notify(device *dev)
{
    swnode *sw = software_node_to_swnode(dev_to_swnode(dev));
    if (!sw)
        return;
    // Taken for the links; given back at once if they cannot be made, otherwise in
    // software_node_notify_remove.
    kobject_get(&sw->kobj);
    if (swnode_link_device(dev, sw))
        kobject_put(&sw->kobj);
}

void software_node_notify_remove(device *dev)
{
    swnode *sw = software_node_to_swnode(dev_to_swnode(dev));
    if (!sw)
        return;
    sysfs_remove_link(&sw->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "software_node");
    kobject_put(&sw->kobj);
    // For a managed node this second put drops the creation reference, after the device has
    // stopped pointing at the node.
    if (sw->managed) {
        set_secondary_fwnode(dev, nullptr);
        kobject_put(&sw->kobj);
    }
}

// Creates the directory and member list that all registrations and lookups use.
int software_node_init()
{
    swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
    if (!swnode_kset) {
        pr_err("failed to register software nodes\n");
        return -ENOMEM;
    }
    return 0;
}

} // namespace vorel
