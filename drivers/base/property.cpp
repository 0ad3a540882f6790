// The generic firmware-node calls: each dispatches through the node's operations table and,
// where a primary node cannot answer, falls back to the secondary node chained behind it.  The
// layer keeps no state; references and locking belong to the providers.
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/of.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The secondary of a valid node, or null when it has none (an error pointer counts as none).
const fwnode_handle *secondary_of(const fwnode_handle *fwnode)
{
    // An error pointer becomes null here, so the code that takes this result has one empty case to
    // handle instead of two.
    return fwnode_valid(fwnode->secondary) ? fwnode->secondary : nullptr;
}

// Answers for a single node, with no fallback. fwnode_property_present passes it the result of
// secondary_of, which can be null, so it depends on fwnode_has_op turning null down before
// fwnode->ops is read.
bool present_on(const fwnode_handle *fwnode, const char *propname)
{
    return fwnode_has_op(fwnode, &fwnode_operations::property_present) &&
           fwnode->ops->property_present(fwnode, propname);
}

// A node without the operation reads as false, which a caller cannot tell apart from a property
// that is absent.
bool read_bool_on(const fwnode_handle *fwnode, const char *propname)
{
    return fwnode_has_op(fwnode, &fwnode_operations::property_read_bool) &&
           fwnode->ops->property_read_bool(fwnode, propname);
}

// Keeps two failures apart: -EINVAL for an invalid node, -ENXIO for a valid node whose provider
// lacks the operation. fwnode_property_read_int_array moves on to the secondary on -EINVAL alone,
// so changing either code changes when the fallback happens.
int read_int_array_on(const fwnode_handle *fwnode, const char *propname, unsigned elem_size, void *val,
                      size_t nval)
{
    // The secondary pointer arrives here unfiltered and may be null or an error pointer, so this
    // test must come before the ops table is touched.
    if (!fwnode_valid(fwnode))
        return -EINVAL;
    if (!fwnode->ops || !fwnode->ops->property_read_int_array)
        return -ENXIO;
    return fwnode->ops->property_read_int_array(fwnode, propname, elem_size, val, nval);
}

// Follows the same error rule as read_int_array_on, and fwnode_property_read_string_array depends
// on it in the same way.
int read_string_array_on(const fwnode_handle *fwnode, const char *propname, const char **val, size_t nval)
{
    if (!fwnode_valid(fwnode))
        return -EINVAL;
    if (!fwnode->ops || !fwnode->ops->property_read_string_array)
        return -ENXIO;
    return fwnode->ops->property_read_string_array(fwnode, propname, val, nval);
}

// Does not check the node itself: fwnode_property_get_reference_args has validated both nodes
// before it calls, and a new caller must do the same.
int reference_args_on(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop, unsigned nargs,
                      unsigned index, fwnode_reference_args *args)
{
    if (!fwnode->ops || !fwnode->ops->get_reference_args)
        return -ENXIO;
    return fwnode->ops->get_reference_args(fwnode, prop, nargs_prop, nargs, index, args);
}

// The position in this table is the value fwnode_get_phy_mode returns, so the order is part of the
// interface: "mii" gives 2 and "rgmii-id" gives 10. Inserting a name in the middle would renumber
// the modes after it.
constexpr const char *const phy_modes[] = {
    "",          "internal",  "mii",        "gmii",       "sgmii",      "tbi",        "rev-mii",
    "rmii",      "rev-rmii",  "rgmii",      "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",
    "smii",      "xgmii",     "xlgmii",     "moca",       "psgmii",     "qsgmii",     "trgmii",
    "100base-x", "1000base-x", "2500base-x", "5gbase-r",  "rxaui",      "xaui",       "10gbase-r",
    "25gbase-r", "usxgmii",   "10gbase-kr", "qusgmii",    "1000base-kx", "10g-qxgmii", "50gbase-r",
    "laui",      "100gbase-p", "mii-lite",
};
// Stops the build when a name is added or dropped, but does not notice two names that have changed
// places.
static_assert(sizeof(phy_modes) / sizeof(phy_modes[0]) == 38);

} // namespace

// ---- Nodes.

fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode)
{
    // Without a get operation the same pointer is handed back, so callers can use the result
    // without asking whether the provider counts references.
    if (!fwnode_has_op(fwnode, &fwnode_operations::get))
        return fwnode;
    return fwnode->ops->get(fwnode);
}

// Does nothing when there is no put operation. Callers here also pass null, as endpoint_counts
// does for an endpoint without a remote device, and so rely on fwnode_has_op turning null down.
void fwnode_handle_put(fwnode_handle *fwnode)
{
    if (fwnode_has_op(fwnode, &fwnode_operations::put))
        fwnode->ops->put(fwnode);
}

// Null means either that the provider has no such operation or that it returned null itself;
// fwnode_name_eq treats both as no match.
const char *fwnode_get_name(const fwnode_handle *fwnode)
{
    return fwnode_has_op(fwnode, &fwnode_operations::get_name) ? fwnode->ops->get_name(fwnode) : nullptr;
}

const char *fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
    return fwnode_has_op(fwnode, &fwnode_operations::get_name_prefix) ? fwnode->ops->get_name_prefix(fwnode)
                                                                       : nullptr;
}

// The node's name compared with name up to its unit-address separator '@'.
bool fwnode_name_eq(const fwnode_handle *fwnode, const char *name)
{
    const char *node_name = fwnode_get_name(fwnode);
    if (!node_name)
        return false;
    // strchrnul points at the terminating zero when there is no '@', so the whole name is compared
    // then. For a node named "port@1" len is 4: "port" matches, while "por" and "port@1" fail the
    // length test.
    size_t len = size_t(strchrnul(node_name, '@') - node_name);
    return strlen(name) == len && !strncmp(node_name, name, len);
}

// The callers in this layer treat the parent as carrying a reference and drop it with
// fwnode_handle_put or fwnode_get_next_parent.
fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode)
{
    return fwnode_has_op(fwnode, &fwnode_operations::get_parent) ? fwnode->ops->get_parent(fwnode) : nullptr;
}

// Moves one step up and gives up the caller's reference on the starting node, so a loop built on
// it holds one reference at a time.
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode)
{
    fwnode_handle *parent = fwnode_get_parent(fwnode);
    // The put must follow the lookup, since dropping the last reference first could free the node
    // whose parent is being read.
    fwnode_handle_put(fwnode);
    return parent;
}

unsigned int fwnode_count_parents(const fwnode_handle *fwnode)
{
    unsigned int count = 0;
    // The first step uses fwnode_get_parent, which leaves the caller's reference on fwnode alone;
    // later steps consume the reference on p. A node without a parent gives 0.
    for (fwnode_handle *p = fwnode_get_parent(fwnode); p; p = fwnode_get_next_parent(p))
        count++;
    return count;
}

fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth)
{
    // The extra reference is the one the first fwnode_get_next_parent consumes, so the caller
    // keeps its own. Depth 0 returns the node itself with this new reference, and depth 2 returns
    // the grandparent.
    fwnode_handle *p = fwnode_handle_get(fwnode);
    // Asking for more levels than exist ends the loop with p null, which is then the result.
    while (depth-- && p)
        p = fwnode_get_next_parent(p);
    return p;
}

// Walks the children of the primary, then those of the secondary; a null child starts the walk.
// The same child goes to whichever node is asked, so a provider can be handed a child that belongs
// to the other node.
fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    if (!fwnode_valid(fwnode))
        return nullptr;
    if (fwnode->ops && fwnode->ops->get_next_child_node) {
        fwnode_handle *next = fwnode->ops->get_next_child_node(fwnode, child);
        if (next)
            return next;
    }
    const fwnode_handle *sec = secondary_of(fwnode);
    if (sec && sec->ops && sec->ops->get_next_child_node)
        return sec->ops->get_next_child_node(sec, child);
    return nullptr;
}

fwnode_handle *fwnode_get_next_available_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    fwnode_handle *next = child;
    // A skipped child is fed back as the position for the next step, so the search goes on behind
    // it instead of starting over.
    while ((next = fwnode_get_next_child_node(fwnode, next)))
        if (fwnode_device_is_available(next))
            return next;
    return nullptr;
}

// Asks the given node alone; unlike the child walk, this lookup does not go on to the secondary.
fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    return fwnode_has_op(fwnode, &fwnode_operations::get_named_child_node)
               ? fwnode->ops->get_named_child_node(fwnode, childname)
               : nullptr;
}

// Includes the secondary's children, because the walk does, and unavailable ones as well. An
// invalid node gives 0.
unsigned int fwnode_get_child_node_count(const fwnode_handle *fwnode)
{
    unsigned int count = 0;
    for (fwnode_handle *c = fwnode_get_next_child_node(fwnode, nullptr); c; c = fwnode_get_next_child_node(fwnode, c))
        count++;
    return count;
}

unsigned int fwnode_get_named_child_node_count(const fwnode_handle *fwnode, const char *name)
{
    unsigned int count = 0;
    // The comparison leaves out the unit address, so children "led@0" and "led@1" both count for
    // the name "led".
    for (fwnode_handle *c = fwnode_get_next_child_node(fwnode, nullptr); c; c = fwnode_get_next_child_node(fwnode, c))
        if (fwnode_name_eq(c, name))
            count++;
    return count;
}

bool fwnode_device_is_available(const fwnode_handle *fwnode)
{
    if (!fwnode_valid(fwnode))
        return false;
    // A provider that cannot judge availability counts as available, while an invalid node does
    // not. graph_matches relies on the second rule to skip endpoints that lead to no remote
    // device.
    if (!fwnode->ops || !fwnode->ops->device_is_available)
        return true;
    return fwnode->ops->device_is_available(fwnode);
}

int fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index)
{
    if (!fwnode_valid(fwnode))
        return -EINVAL;
    if (!fwnode->ops || !fwnode->ops->irq_get)
        return -ENXIO;
    int ret = fwnode->ops->irq_get(fwnode, index);
    // Zero from the provider becomes -EINVAL, so a caller never sees 0 and can take a negative
    // result as the failure case.
    return ret ? ret : -EINVAL;
}

int fwnode_irq_get_byname(const fwnode_handle *fwnode, const char *name)
{
    if (!name)
        return -EINVAL;
    // The position of the name in "interrupt-names" serves as the interrupt index: with "rx", "tx"
    // listed, "tx" asks for interrupt 1. A name that is not listed gives -ENODATA.
    int index = fwnode_property_match_string(fwnode, "interrupt-names", name);
    if (index < 0)
        return index;
    return fwnode_irq_get(fwnode, unsigned(index));
}

// A missing operation is reported as null rather than as an error pointer, so the caller learns no
// reason.
void *fwnode_iomap(fwnode_handle *fwnode, int index)
{
    return fwnode_has_op(fwnode, &fwnode_operations::iomap) ? fwnode->ops->iomap(fwnode, index) : nullptr;
}

// ---- Properties.

bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname)
{
    if (!fwnode_valid(fwnode))
        return false;
    // The secondary is asked whenever the primary says no, which includes a primary without the
    // operation.
    return present_on(fwnode, propname) || present_on(secondary_of(fwnode), propname);
}

bool fwnode_property_read_bool(const fwnode_handle *fwnode, const char *propname)
{
    if (!fwnode_valid(fwnode))
        return false;
    // Either node can make the answer true, so a false on the primary does not hide a true on the
    // secondary.
    return read_bool_on(fwnode, propname) || read_bool_on(secondary_of(fwnode), propname);
}

int fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
                                   void *val, size_t nval)
{
    int ret = read_int_array_on(fwnode, propname, elem_size, val, nval);
    // Only -EINVAL moves on to the secondary; success and other errors stand, so -ENXIO from a
    // primary without the operation ends the call. Validity is tested again because the helper
    // also returns -EINVAL for an invalid node, whose secondary field must not be read.
    if (ret != -EINVAL || !fwnode_valid(fwnode))
        return ret;
    // With no secondary the helper returns -EINVAL again, so the primary's result is preserved.
    return read_int_array_on(fwnode->secondary, propname, elem_size, val, nval);
}

int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
    // The element size is in bytes and has to agree with the type of val, because the void pointer
    // hides a mismatch from the compiler.
    return fwnode_property_read_int_array(fwnode, propname, 1, val, nval);
}

int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, 2, val, nval);
}

int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, 4, val, nval);
}

int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, 8, val, nval);
}

int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval)
{
    // A null val with nval 0 asks for the number of strings, as fwnode_property_match_string does.
    // The fallback rule is that of the integer read.
    int ret = read_string_array_on(fwnode, propname, val, nval);
    if (ret != -EINVAL || !fwnode_valid(fwnode))
        return ret;
    return read_string_array_on(fwnode->secondary, propname, val, nval);
}

int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val)
{
    int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
    // Folds a non-negative result, which may be a count, to 0, so callers can treat nonzero as an
    // error.
    return ret < 0 ? ret : 0;
}

// Reads the property twice, first for the number of strings and then for the strings, and returns
// the zero-based index of the first equal one: looking for "b" in "a", "b", "b" gives 1. An empty
// property and a failed search both give -ENODATA.
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string)
{
    int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
    if (nval < 0)
        return nval;
    if (nval == 0)
        return -ENODATA;
    // Rejects a count whose array size in bytes would not fit in size_t.
    if (size_t(nval) > SIZE_MAX / sizeof(const char *))
        return -ENOMEM;
    // kcalloc zeroes the array, so entries the second read leaves unfilled stay null and are
    // skipped below. GFP_KERNEL may sleep, so this call does not belong in atomic context.
    auto **values = static_cast<const char **>(kcalloc(size_t(nval), sizeof(const char *), GFP_KERNEL));
    if (!values)
        return -ENOMEM;
    int ret = fwnode_property_read_string_array(fwnode, propname, values, size_t(nval));
    if (ret >= 0) {
        ret = -ENODATA;
        for (int i = 0; i < nval; i++)
            if (values[i] && !strcmp(values[i], string)) {
                ret = i;
                break;
            }
    }
    // Reached on a failed second read too. It releases just the array of pointers; the strings are
    // not freed here.
    kfree(values);
    return ret;
}

// The reverse of fwnode_property_match_string: the property supplies one string and the caller's
// array the candidates. Null entries are skipped but keep their index, and no match gives -ENOENT.
int fwnode_property_match_property_string(const fwnode_handle *fwnode, const char *propname,
                                          const char *const *array, size_t n)
{
    const char *string;
    int ret = fwnode_property_read_string(fwnode, propname, &string);
    if (ret)
        return ret;
    for (size_t i = 0; i < n; i++)
        if (array[i] && !strcmp(array[i], string))
            return int(i);
    return -ENOENT;
}

int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args *args)
{
    if (!fwnode_valid(fwnode))
        return -ENOENT;
    int ret = reference_args_on(fwnode, prop, nargs_prop, nargs, index, args);
    // Here any failure of the primary leads on to the secondary, not just -EINVAL. When there is a
    // secondary, its result replaces the primary's error.
    if (ret == 0)
        return 0;
    const fwnode_handle *sec = secondary_of(fwnode);
    return sec ? reference_args_on(sec, prop, nargs_prop, nargs, index, args) : ret;
}

// Failure comes back as an error pointer, so callers must test with IS_ERR, as reference_matches
// does, and not for null. On success the caller is the one to drop the node.
fwnode_handle *fwnode_find_reference(const fwnode_handle *fwnode, const char *name, unsigned int index)
{
    fwnode_reference_args args;
    int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
    return ret ? static_cast<fwnode_handle *>(ERR_PTR(ret)) : args.fwnode;
}

int fwnode_get_phy_mode(const fwnode_handle *fwnode)
{
    const char *pm;
    int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
    // The second property is tried after any error on the first; if both fail, the second error is
    // the one returned.
    if (err < 0)
        err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    // The comparison ignores case, so "RGMII" finds "rgmii" at index 9. A string outside the table
    // gives -ENODEV, which differs from the read error of a missing property.
    for (unsigned i = 0; i < sizeof(phy_modes) / sizeof(phy_modes[0]); i++)
        if (!strcasecmp(pm, phy_modes[i]))
            return int(i);
    return -ENODEV;
}

// ---- Graph.

fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev)
{
    // With prev set, the walk resumes on the device that owns prev, which may be the secondary
    // rather than fwnode. Both branches take a reference, so the one put below balances either.
    fwnode_handle *parent = prev ? fwnode_graph_get_port_parent(prev) : fwnode_handle_get(const_cast<fwnode_handle *>(fwnode));
    if (!fwnode_valid(parent))
        return nullptr;
    fwnode_handle *ep = fwnode_has_op(parent, &fwnode_operations::graph_get_next_endpoint)
                            ? parent->ops->graph_get_next_endpoint(parent, prev)
                            : nullptr;
    if (!ep) {
        const fwnode_handle *sec = secondary_of(parent);
        // The secondary is started with null because prev belongs to the parent's own endpoints
        // and marks no position in the secondary's.
        if (sec && sec->ops && sec->ops->graph_get_next_endpoint)
            ep = sec->ops->graph_get_next_endpoint(sec, nullptr);
    }
    // The parent is held until here because both it and the secondary reached through it are used
    // in the lookup.
    fwnode_handle_put(parent);
    return ep;
}

fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint)
{
    fwnode_handle *port = fwnode_get_parent(endpoint);
    if (!port)
        return nullptr;
    // The step above the port is left to the port's provider, so the owner need not be the port's
    // direct parent.
    fwnode_handle *parent = fwnode_has_op(port, &fwnode_operations::graph_get_port_parent)
                                ? port->ops->graph_get_port_parent(port)
                                : nullptr;
    fwnode_handle_put(port);
    return parent;
}

fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    return fwnode_has_op(fwnode, &fwnode_operations::graph_get_remote_endpoint)
               ? fwnode->ops->graph_get_remote_endpoint(fwnode)
               : nullptr;
}

// Crosses to the other end of the link and climbs to the device there. The intermediate endpoint
// is released on the way, and null comes back if a step finds nothing.
fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode)
{
    fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
    if (!endpoint)
        return nullptr;
    fwnode_handle *parent = fwnode_graph_get_port_parent(endpoint);
    fwnode_handle_put(endpoint);
    return parent;
}

fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode)
{
    // fwnode_get_next_parent consumes the reference on the remote endpoint, leaving the caller
    // just the port's. Without a remote endpoint, null passes through both the parent lookup and
    // the put.
    return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    // Cleared before the checks, so the structure holds zeros even when -EINVAL or -ENXIO is
    // returned.
    memset(endpoint, 0, sizeof(*endpoint));
    if (!fwnode_valid(fwnode))
        return -EINVAL;
    if (!fwnode->ops || !fwnode->ops->graph_parse_endpoint)
        return -ENXIO;
    return fwnode->ops->graph_parse_endpoint(fwnode, endpoint);
}

namespace {

// Whether an endpoint counts in a walk: its remote device is available, or the caller asked
// for disabled ones too.
bool endpoint_counts(const fwnode_handle *ep, unsigned long flags)
{
    // Tested first, so with the flag set the remote side is not looked up and an endpoint that
    // leads nowhere counts as well.
    if (flags & FWNODE_GRAPH_DEVICE_DISABLED)
        return true;
    fwnode_handle *remote = fwnode_graph_get_remote_port_parent(ep);
    bool available = fwnode_device_is_available(remote);
    fwnode_handle_put(remote);
    return available;
}

} // namespace

unsigned int fwnode_graph_get_endpoint_count(const fwnode_handle *fwnode, unsigned long flags)
{
    unsigned int count = 0;
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(fwnode, ep))
        if (endpoint_counts(ep, flags))
            count++;
    return count;
}

// Looks for an exact id on the port or, with FWNODE_GRAPH_ENDPOINT_NEXT, the lowest id above it.
// With ids 0, 3, 2 and a request for 1, 0 is too low, 3 becomes best, 2 replaces it and is
// returned.
fwnode_handle *fwnode_graph_get_endpoint_by_id(const fwnode_handle *fwnode, u32 port, u32 endpoint,
                                               unsigned long flags)
{
    fwnode_handle *best = nullptr;
    u32 best_id = 0;
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
        if (!endpoint_counts(ep, flags))
            continue;
        fwnode_endpoint fwnode_ep;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0 || fwnode_ep.port != port)
            continue;
        if (fwnode_ep.id == endpoint) {
            // An exact match ends the walk, so the reference on ep passes to the caller and the
            // earlier candidate is released.
            fwnode_handle_put(best);
            return ep;
        }
        if (!(flags & FWNODE_GRAPH_ENDPOINT_NEXT) || fwnode_ep.id < endpoint)
            continue;
        if (best && fwnode_ep.id >= best_id)
            continue;
        fwnode_handle_put(best);
        // ep goes back into the walk as its position, so the candidate needs a reference of its
        // own to outlast the next step.
        best = fwnode_handle_get(ep);
        best_id = fwnode_ep.id;
    }
    return best;
}

namespace {

// Drops the candidate node and, when it matched, records the result (if there is room to
// keep results) and counts it.
void add_match(void *ret, fwnode_handle *node, void **matches, unsigned &count)
{
    // The node is released before ret is stored, so a match function whose result depends on the
    // node must keep it alive by itself.
    fwnode_handle_put(node);
    if (ret) {
        // There is no bounds check here; both callers compare count with matches_len before they
        // get this far.
        if (matches)
            matches[count] = ret;
        count++;
    }
}

unsigned graph_matches(const fwnode_handle *fwnode, const char *con_id, void *data, devcon_match_fn_t match,
                       void **matches, unsigned matches_len)
{
    unsigned count = 0;
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
        // A null matches means count only: matches_len is ignored and the walk runs to its end.
        if (matches && count >= matches_len) {
            // Leaving early means no further step takes ep as its previous endpoint, so its
            // reference is dropped by hand.
            fwnode_handle_put(ep);
            break;
        }
        fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
        if (!fwnode_device_is_available(node)) {
            fwnode_handle_put(node);
            continue;
        }
        add_match(match(node, con_id, data), node, matches, count);
    }
    return count;
}

unsigned reference_matches(const fwnode_handle *fwnode, const char *con_id, void *data, devcon_match_fn_t match,
                           void **matches, unsigned matches_len)
{
    unsigned count = 0;
    for (unsigned i = 0;; i++) {
        // Tested before the lookup, so there is no reference to drop on this exit.
        if (matches && count >= matches_len)
            break;
        // The index has no upper limit of its own; the first one that gives an error pointer ends
        // the search.
        fwnode_handle *node = fwnode_find_reference(fwnode, con_id, i);
        if (IS_ERR(node))
            break;
        // The match function receives null as the id here, whereas graph_matches passes con_id, so
        // it must accept both.
        add_match(match(node, nullptr, data), node, matches, count);
    }
    return count;
}

} // namespace

void *fwnode_connection_find_match(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match)
{
    if (!fwnode || !match)
        return nullptr;
    void *res = nullptr;
    // Graph links take precedence, and references are searched when no endpoint matched. The limit
    // of 1 makes each search stop at its first match.
    if (graph_matches(fwnode, con_id, data, match, &res, 1))
        return res;
    return reference_matches(fwnode, con_id, data, match, &res, 1) ? res : nullptr;
}

int fwnode_connection_find_matches(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
    if (!fwnode || !match)
        return -EINVAL;
    unsigned count = graph_matches(fwnode, con_id, data, match, matches, matches_len);
    // The second search fills the slots behind the first: with room for 4 and 3 graph matches, one
    // slot is left. The first search stops at matches_len, so the subtraction cannot wrap. A null
    // matches stays null, so both searches just count.
    if (matches) {
        matches += count;
        matches_len -= count;
    }
    return int(count + reference_matches(fwnode, con_id, data, match, matches, matches_len));
}

// ---- Device twins.

fwnode_handle *__dev_fwnode(device *dev) { return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode; }

// of_node takes precedence, and dev->fwnode is ignored when both are set. The device calls below
// choose their node by this rule, so dev itself must not be null.
const fwnode_handle *__dev_fwnode_const(const device *dev)
{
    return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

// A device with neither node gives null, which the fwnode call answers with false.
bool device_property_present(const device *dev, const char *propname)
{
    return fwnode_property_present(__dev_fwnode_const(dev), propname);
}

bool device_property_read_bool(const device *dev, const char *propname)
{
    return fwnode_property_read_bool(__dev_fwnode_const(dev), propname);
}

// For a device with no node the result is -EINVAL, the code read_int_array_on gives for an invalid
// node.
int device_property_read_u8_array(const device *dev, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_u8_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u16_array(const device *dev, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_u16_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u32_array(const device *dev, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_u32_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u64_array(const device *dev, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_u64_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_string_array(const device *dev, const char *propname, const char **val, size_t nval)
{
    return fwnode_property_read_string_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_string(const device *dev, const char *propname, const char **val)
{
    return fwnode_property_read_string(__dev_fwnode_const(dev), propname, val);
}

// May sleep, because the call behind it allocates with GFP_KERNEL.
int device_property_match_string(const device *dev, const char *propname, const char *string)
{
    return fwnode_property_match_string(__dev_fwnode_const(dev), propname, string);
}

fwnode_handle *device_get_next_child_node(const device *dev, fwnode_handle *child)
{
    return fwnode_get_next_child_node(__dev_fwnode_const(dev), child);
}

fwnode_handle *device_get_named_child_node(const device *dev, const char *childname)
{
    return fwnode_get_named_child_node(__dev_fwnode_const(dev), childname);
}

unsigned int device_get_child_node_count(const device *dev)
{
    return fwnode_get_child_node_count(__dev_fwnode_const(dev));
}

// Success is a position in phy_modes and can be above 0, so callers should test for a negative
// value, not for nonzero.
int device_get_phy_mode(device *dev) { return fwnode_get_phy_mode(__dev_fwnode(dev)); }

const void *device_get_match_data(const device *dev)
{
    const fwnode_handle *fwnode = __dev_fwnode_const(dev);
    // Null does not tell a provider without the operation from one that has no data for this
    // device.
    return fwnode_has_op(fwnode, &fwnode_operations::device_get_match_data)
               ? fwnode->ops->device_get_match_data(fwnode, dev)
               : nullptr;
}

bool device_dma_supported(const device *dev)
{
    const fwnode_handle *fwnode = __dev_fwnode_const(dev);
    return fwnode_has_op(fwnode, &fwnode_operations::device_dma_supported) &&
           fwnode->ops->device_dma_supported(fwnode);
}

// A missing operation gives DEV_DMA_NOT_SUPPORTED, in line with device_dma_supported, which
// returns false in that case.
dev_dma_attr device_get_dma_attr(const device *dev)
{
    const fwnode_handle *fwnode = __dev_fwnode_const(dev);
    return fwnode_has_op(fwnode, &fwnode_operations::device_get_dma_attr)
               ? fwnode->ops->device_get_dma_attr(fwnode)
               : DEV_DMA_NOT_SUPPORTED;
}

} // namespace vorel
