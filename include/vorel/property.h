// Software nodes (drivers/base/swnode.cpp): hardware descriptions written in code, a tree of
// named nodes with typed property tables, registered as firmware nodes and shown under
// /sys/kernel/software_nodes.
#pragma once

#include <vorel/fwnode.h>
#include <vorel/types.h>

namespace vorel {

enum dev_prop_type : u32 {
    DEV_PROP_U8 = 0,
    DEV_PROP_U16 = 1,
    DEV_PROP_U32 = 2,
    DEV_PROP_U64 = 3,
    DEV_PROP_STRING = 4,
    DEV_PROP_REF = 5,
};

struct software_node;

// One reference: a software node or a firmware node, and its arguments.
struct software_node_ref_args {
    const software_node *swnode;
    fwnode_handle *fwnode;
    u32 nargs;
    alignas(8) u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// One typed property; an array of them ends with an entry without a name.  Data of at most
// 8 bytes may be stored inline.
struct property_entry {
    const char *name;
    size_t length;
    bool is_inline;
    dev_prop_type type;
    union {
        const void *pointer;
        union {
            u8 u8_data[8];
            u16 u16_data[4];
            u32 u32_data[2];
            u64 u64_data[1];
            const char *str[8 / sizeof(const char *)];
        } value;
    };
};

constexpr property_entry property_entry_array(const char *name, dev_prop_type type, const void *data, size_t length)
{
    return {.name = name, .length = length, .is_inline = false, .type = type, .pointer = data};
}
constexpr property_entry property_entry_u32(const char *name, u32 v)
{
    return {.name = name, .length = sizeof(u32), .is_inline = true, .type = DEV_PROP_U32, .value = {.u32_data = {v, 0}}};
}
constexpr property_entry property_entry_string(const char *name, const char *s)
{
    return {.name = name, .length = sizeof(const char *), .is_inline = true, .type = DEV_PROP_STRING,
            .value = {.str = {s}}};
}
// A boolean property: present without data.
constexpr property_entry property_entry_bool(const char *name)
{
    return {.name = name, .length = 0, .is_inline = true, .type = DEV_PROP_U8, .value = {.u64_data = {0}}};
}

struct software_node {
    const char *name;
    const software_node *parent;
    const property_entry *properties;
};

// Registration.
int software_node_register(const software_node *node);
void software_node_unregister(const software_node *node);
int software_node_register_node_group(const software_node *const *node_group);
void software_node_unregister_node_group(const software_node *const *node_group);
fwnode_handle *fwnode_create_software_node(const property_entry *properties, const fwnode_handle *parent);
void fwnode_remove_software_node(fwnode_handle *fwnode);

// Devices.
int device_add_software_node(device *dev, const software_node *node);
void device_remove_software_node(device *dev);
int device_create_managed_software_node(device *dev, const property_entry *properties,
                                        const software_node *parent);
void software_node_notify(device *dev);
void software_node_notify_remove(device *dev);

// Lookups.
bool is_software_node(const fwnode_handle *fwnode);
const software_node *to_software_node(const fwnode_handle *fwnode);
fwnode_handle *software_node_fwnode(const software_node *node);
const software_node *software_node_find_by_name(const software_node *parent, const char *name);
const software_node *dev_to_swnode(device *dev);

// Property lists.
property_entry *property_entries_dup(const property_entry *properties);
void property_entries_free(const property_entry *properties);

// Start-up: the kset "software_nodes" under /sys/kernel.
int software_node_init();

} // namespace vorel
