// Firmware nodes: the handle embedded in each hardware-description node (device-tree nodes,
// software nodes, interrupt-controller names) and the operations table each provider fills.
// The generic calls that dispatch through the table live in drivers/base/property.cpp.
#pragma once

#include <vorel/err.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct fwnode_handle;
struct device;

constexpr unsigned NR_FWNODE_REFERENCE_ARGS = 16;

// The result of a reference lookup: the referenced node (referenced) and its arguments.
struct fwnode_reference_args {
    fwnode_handle *fwnode;
    u32 nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// The result of parsing a graph endpoint.
struct fwnode_endpoint {
    u32 port;
    u32 id;
    const fwnode_handle *local_fwnode;
};

// Graph walk flags: also take the next higher endpoint number; include endpoints whose
// remote device is not available.
constexpr unsigned long FWNODE_GRAPH_ENDPOINT_NEXT = 1;
constexpr unsigned long FWNODE_GRAPH_DEVICE_DISABLED = 2;

enum dev_dma_attr : int { DEV_DMA_NOT_SUPPORTED = 0, DEV_DMA_NON_COHERENT = 1, DEV_DMA_COHERENT = 2 };

// One table per provider; a missing slot means "not supported".
struct fwnode_operations {
    fwnode_handle *(*get)(fwnode_handle *fwnode);
    void (*put)(fwnode_handle *fwnode);
    bool (*device_is_available)(const fwnode_handle *fwnode);
    const void *(*device_get_match_data)(const fwnode_handle *fwnode, const device *dev);
    bool (*device_dma_supported)(const fwnode_handle *fwnode);
    dev_dma_attr (*device_get_dma_attr)(const fwnode_handle *fwnode);
    bool (*property_present)(const fwnode_handle *fwnode, const char *propname);
    bool (*property_read_bool)(const fwnode_handle *fwnode, const char *propname);
    int (*property_read_int_array)(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
                                   void *val, size_t nval);
    int (*property_read_string_array)(const fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
    const char *(*get_name)(const fwnode_handle *fwnode);
    const char *(*get_name_prefix)(const fwnode_handle *fwnode);
    fwnode_handle *(*get_parent)(const fwnode_handle *fwnode);
    fwnode_handle *(*get_next_child_node)(const fwnode_handle *fwnode, fwnode_handle *child);
    fwnode_handle *(*get_named_child_node)(const fwnode_handle *fwnode, const char *name);
    int (*get_reference_args)(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                              unsigned int nargs, unsigned int index, fwnode_reference_args *args);
    fwnode_handle *(*graph_get_next_endpoint)(const fwnode_handle *fwnode, fwnode_handle *prev);
    fwnode_handle *(*graph_get_remote_endpoint)(const fwnode_handle *fwnode);
    fwnode_handle *(*graph_get_port_parent)(fwnode_handle *fwnode);
    int (*graph_parse_endpoint)(const fwnode_handle *fwnode, fwnode_endpoint *endpoint);
    void *(*iomap)(fwnode_handle *fwnode, int index);
    int (*irq_get)(const fwnode_handle *fwnode, unsigned int index);
    int (*add_links)(fwnode_handle *fwnode);
};

constexpr u8 FWNODE_FLAG_LINKS_ADDED = 0x1;
constexpr u8 FWNODE_FLAG_NOT_DEVICE = 0x2;
constexpr u8 FWNODE_FLAG_INITIALIZED = 0x4;
constexpr u8 FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD = 0x8;
constexpr u8 FWNODE_FLAG_BEST_EFFORT = 0x10;
constexpr u8 FWNODE_FLAG_VISITED = 0x20;

struct fwnode_handle {
    fwnode_handle *secondary; // a second node, or ERR_PTR(-ENODEV) when this one is a secondary
    const fwnode_operations *ops;
    device *dev; // the device made for the node
    list_head suppliers;
    list_head consumers;
    u8 flags;
};

inline void fwnode_init(fwnode_handle *fwnode, const fwnode_operations *ops)
{
    fwnode->secondary = nullptr;
    fwnode->ops = ops;
    fwnode->dev = nullptr;
    INIT_LIST_HEAD(&fwnode->consumers);
    INIT_LIST_HEAD(&fwnode->suppliers);
    fwnode->flags = 0;
}

// A handle is valid when it is neither absent nor an error pointer.
inline bool fwnode_valid(const fwnode_handle *fwnode) { return fwnode && !IS_ERR(fwnode); }
inline bool fwnode_has_op(const fwnode_handle *fwnode, auto fwnode_operations::*op)
{
    return fwnode_valid(fwnode) && fwnode->ops && fwnode->ops->*op;
}

// Nodes.
fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode);
void fwnode_handle_put(fwnode_handle *fwnode);
const char *fwnode_get_name(const fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const fwnode_handle *fwnode);
bool fwnode_name_eq(const fwnode_handle *fwnode, const char *name);
fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode);
unsigned int fwnode_count_parents(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth);
fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child);
fwnode_handle *fwnode_get_next_available_child_node(const fwnode_handle *fwnode, fwnode_handle *child);
fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname);
unsigned int fwnode_get_child_node_count(const fwnode_handle *fwnode);
unsigned int fwnode_get_named_child_node_count(const fwnode_handle *fwnode, const char *name);
bool fwnode_device_is_available(const fwnode_handle *fwnode);
int fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index);
int fwnode_irq_get_byname(const fwnode_handle *fwnode, const char *name);
void *fwnode_iomap(fwnode_handle *fwnode, int index);

// Properties.
bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname);
bool fwnode_property_read_bool(const fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
                                   void *val, size_t nval);
int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
inline int fwnode_property_read_u32(const fwnode_handle *fwnode, const char *propname, u32 *val)
{
    return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string);
int fwnode_property_match_property_string(const fwnode_handle *fwnode, const char *propname,
                                          const char *const *array, size_t n);
int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args *args);
fwnode_handle *fwnode_find_reference(const fwnode_handle *fwnode, const char *name, unsigned int index);
int fwnode_get_phy_mode(const fwnode_handle *fwnode);

// Graph.
fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev);
fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint);
fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode);
int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint);
unsigned int fwnode_graph_get_endpoint_count(const fwnode_handle *fwnode, unsigned long flags);
fwnode_handle *fwnode_graph_get_endpoint_by_id(const fwnode_handle *fwnode, u32 port, u32 endpoint,
                                               unsigned long flags);
using devcon_match_fn_t = void *(*)(const fwnode_handle *fwnode, const char *id, void *data);
void *fwnode_connection_find_match(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match);
int fwnode_connection_find_matches(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match, void **matches, unsigned int matches_len);

// Device twins: the device's device-tree node when it has one, else its own node.
fwnode_handle *__dev_fwnode(device *dev);
const fwnode_handle *__dev_fwnode_const(const device *dev);
bool device_property_present(const device *dev, const char *propname);
bool device_property_read_bool(const device *dev, const char *propname);
int device_property_read_u8_array(const device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(const device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(const device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(const device *dev, const char *propname, u64 *val, size_t nval);
inline int device_property_read_u32(const device *dev, const char *propname, u32 *val)
{
    return device_property_read_u32_array(dev, propname, val, 1);
}
int device_property_read_string_array(const device *dev, const char *propname, const char **val, size_t nval);
int device_property_read_string(const device *dev, const char *propname, const char **val);
int device_property_match_string(const device *dev, const char *propname, const char *string);
fwnode_handle *device_get_next_child_node(const device *dev, fwnode_handle *child);
fwnode_handle *device_get_named_child_node(const device *dev, const char *childname);
unsigned int device_get_child_node_count(const device *dev);
int device_get_phy_mode(device *dev);
const void *device_get_match_data(const device *dev);
bool device_dma_supported(const device *dev);
dev_dma_attr device_get_dma_attr(const device *dev);

} // namespace vorel
