// The unflattened device tree: nodes and properties built from the boot blob, the lookups by
// path, name, type, phandle and compatible string, match tables and their scores, node
// availability, aliases, and the typed property readers and phandle-with-arguments lists.
#pragma once

#include <vorel/bitops.h>
#include <vorel/irqdomain.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/sysfs.h>
#include <vorel/types.h>

namespace vorel {

// Properties of a node form a singly linked list through next. The value is an untyped run of
// length bytes, so numbers in it are stored as big-endian cells and need converting before use; a
// property of two u32 cells has length 8.
struct property {
    const char *name;
    int length;
    void *value;
    property *next;
    unsigned long flags;
    sysfs_bin_attribute attr; // the file of the sysfs view
};

// The tree is threaded through three links: child leads to one child, sibling chains the remaining
// children of the same parent, and parent leads back up. A node with many children therefore still
// holds a single child pointer, and visiting them means following sibling until it is null.
struct device_node {
    const char *name;
    u32 phandle;
    const char *full_name;
    // Embedded by value, since to_of_node gets back to the node by subtracting this member's
    // offset. Its ops must point to of_fwnode_ops, or that conversion yields null.
    fwnode_handle fwnode;
    property *properties;
    property *deadprops;
    device_node *parent;
    device_node *child;
    device_node *sibling;
    unsigned long flags;
    void *data;
    kobject kobj; // the directory of the sysfs view
};

// These are bit numbers, not masks: the flag helpers below shift 1 by them, so OF_POPULATED (3)
// stands for the mask 0x8. Or-ing the constants straight into flags would set the wrong bits.
constexpr unsigned OF_DETACHED = 2;
constexpr unsigned OF_POPULATED = 3;
constexpr unsigned OF_POPULATED_BUS = 4;

// The strings are stored inline, so a compatible string has room for 127 characters and its
// terminator. Match functions receive a table as a bare pointer without a count, so its end has to
// be marked by an entry in the table itself.
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

constexpr int MAX_PHANDLE_ARGS = 16;

// The argument array has a fixed size, so a specifier can carry at most MAX_PHANDLE_ARGS cells
// after its phandle. Read only the first args_count entries of args.
struct of_phandle_args {
    device_node *np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

// State of one walk over a phandle list. The cursor and the end marks are raw pointers rather than
// offsets, so the list they point into must stay in place while the walk runs.
struct of_phandle_iterator {
    const char *cells_name;
    int cell_count;
    const device_node *parent;
    const u32 *list_end;
    const u32 *phandle_end;
    const u32 *cur;
    u32 cur_count;
    u32 phandle;
    device_node *node;
};

// The stem's text sits directly behind the record in the same allocation, so stem must remain the
// last member and sizeof does not count the text. A record for the stem "serial" needs
// sizeof(alias_prop) + 7 bytes, terminator included.
struct alias_prop {
    list_head link;
    const char *alias;
    device_node *np;
    int id;
    char stem[];
};

extern device_node *of_root;
extern device_node *of_chosen;
extern device_node *of_aliases;
extern device_node *of_stdout;
extern const char *of_stdout_options;
extern list_head aliases_lookup;
extern const fwnode_operations of_fwnode_ops;
// Serialises changes of the tree's properties and the alias list's readers.
extern mutex of_mutex;

// Unflattening (drivers/of/fdt.cpp).
void unflatten_device_tree();
void unflatten_and_copy_device_tree();
void *copy_device_tree(const void *blob);
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);
// The allocator is a parameter so that the caller decides where the nodes live.
// early_init_dt_alloc_memory_arch has the matching signature, and of_alias_scan takes an allocator
// of the same form.
void *__unflatten_device_tree(const void *blob, device_node *dad, device_node **mynodes,
                              void *(*dt_alloc)(u64 size, u64 align), bool detached);
void *of_fdt_unflatten_tree(const unsigned long *blob, device_node *dad, device_node **mynodes);
extern const unsigned char dtb_empty_root[];
// The array above is declared without a bound, so sizeof cannot be applied to it here and the size
// has to be exported separately.
extern const unsigned dtb_empty_root_size;

// Nodes (drivers/of/base.cpp).  Nodes are not counted: get returns the node, put does nothing.
inline device_node *of_node_get(device_node *np) { return np; }
// As nothing is counted, a forgotten put leaks nothing, but holding a node through of_node_get
// does not keep it alive either.
inline void of_node_put(device_node *) {}
// This is a plain read, so the answer may be out of date by the time the caller acts on it. Code
// that must claim a flag exactly once needs of_node_test_and_set_flag instead.
inline bool of_node_check_flag(const device_node *n, unsigned flag) { return n->flags & (1ul << flag); }
inline void of_node_set_flag(device_node *n, unsigned flag) { set_bit(flag, &n->flags); }
inline void of_node_clear_flag(device_node *n, unsigned flag) { clear_bit(flag, &n->flags); }
// Returns the bit's earlier value: false tells the caller that it was the one to set the flag,
// true that the flag was already set.
inline bool of_node_test_and_set_flag(device_node *n, unsigned flag) { return test_and_set_bit(flag, &n->flags); }
inline device_node *to_of_node(const fwnode_handle *fw)
{
    // Comparing ops is the type check: a null handle or one of another firmware kind gives null
    // instead of a bogus node. The cast to char * makes the subtraction count bytes. With 8-byte
    // pointers fwnode lies at offset 24, so a handle at 0x1018 belongs to the node at 0x1000.
    return fw && fw->ops == &of_fwnode_ops
               ? reinterpret_cast<device_node *>(reinterpret_cast<char *>(const_cast<fwnode_handle *>(fw)) -
                                                 __builtin_offsetof(device_node, fwnode))
               : nullptr;
}
// Without the null test, a null node would turn into a small non-null address, the offset of
// fwnode, and later null checks on the handle would miss it.
inline fwnode_handle *of_fwnode_handle(device_node *np) { return np ? &np->fwnode : nullptr; }
const char *kbasename(const char *path);

device_node *of_get_parent(const device_node *node);
device_node *of_get_next_parent(device_node *node);
device_node *of_get_next_child(const device_node *node, device_node *prev);
device_node *of_get_next_child_with_prefix(const device_node *node, device_node *prev, const char *prefix);
device_node *of_get_next_available_child(const device_node *node, device_node *prev);
device_node *of_get_next_reserved_child(const device_node *node, device_node *prev);
device_node *of_get_child_by_name(const device_node *node, const char *name);
device_node *of_get_available_child_by_name(const device_node *node, const char *name);
device_node *of_get_compatible_child(const device_node *parent, const char *compatible);
device_node *of_find_all_nodes(device_node *prev);
device_node *of_find_node_by_name(device_node *from, const char *name);
device_node *of_find_node_by_type(device_node *from, const char *type);
device_node *of_find_compatible_node(device_node *from, const char *type, const char *compat);
device_node *of_find_node_with_property(device_node *from, const char *prop_name);
device_node *of_find_matching_node_and_match(device_node *from, const of_device_id *matches,
                                             const of_device_id **match);
device_node *of_find_node_opts_by_path(const char *path, const char **opts);
// Passes null for opts, so of_find_node_opts_by_path has to keep accepting a caller that does not
// want the options.
inline device_node *of_find_node_by_path(const char *path) { return of_find_node_opts_by_path(path, nullptr); }
device_node *of_find_node_by_phandle(u32 handle);
// __of_phandle_cache_fill writes only to an empty slot, so a stale entry stays in the cache until
// it is cleared here.
void __of_phandle_cache_inv_entry(u32 handle);
int of_count_nodes();
// The node's path from the root ("/" for the root) into buf; the length it needs.
size_t of_node_path(const device_node *np, char *buf, size_t len);

property *of_find_property(const device_node *np, const char *name, int *lenp);
property *__of_find_property(const device_node *np, const char *name, int *lenp);
const void *of_get_property(const device_node *np, const char *name, int *lenp);
const void *__of_get_property(const device_node *np, const char *name, int *lenp);
// The list link is inside the property, so one property object can be on only one list at a time;
// adding the same data to two nodes takes two objects.
int of_add_property(device_node *np, property *prop);
int of_remove_property(device_node *np, property *prop);
int of_update_property(device_node *np, property *newprop);

bool of_node_name_eq(const device_node *np, const char *name);
bool of_node_name_prefix(const device_node *np, const char *prefix);
bool __of_node_is_type(const device_node *np, const char *type);
int __of_device_is_compatible(const device_node *device, const char *compat, const char *type, const char *name);
int of_device_is_compatible(const device_node *device, const char *compat);
int of_device_compatible_match(const device_node *device, const char *const *compat);
const of_device_id *of_match_node(const of_device_id *matches, const device_node *node);
// The match of the device's node (none for a reused node), and its bound driver's match data.
const of_device_id *of_match_device(const of_device_id *matches, const device *dev);
const void *of_device_get_match_data(const device *dev);
bool of_machine_compatible_match(const char *const *compats);
const of_device_id *of_machine_get_match(const of_device_id *matches);
const void *of_machine_get_match_data(const of_device_id *matches);
int of_machine_read_compatible(const char **compatible, unsigned index);
int of_machine_read_model(const char **model);
int of_alias_from_compatible(const device_node *node, char *alias, int len);
bool of_device_is_big_endian(const device_node *device);
bool of_device_is_available(const device_node *device);
bool __of_device_is_available(const device_node *device);
bool __of_device_is_fail(const device_node *device);

// CPU and cache nodes (drivers/of/device.cpp).
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
bool arch_find_n_match_cpu_physical_id(device_node *cpun, int cpu, unsigned int *thread);
device_node *of_get_next_cpu_node(device_node *prev);
device_node *of_get_cpu_node(int cpu, unsigned int *thread);
device_node *of_cpu_device_node_get(int cpu);
int of_cpu_node_to_id(device_node *cpu_node);
u64 of_get_cpu_hwid(device_node *cpun, unsigned int thread);
device_node *of_get_cpu_state_node(const device_node *cpu_node, int index);
device_node *of_find_next_cache_node(const device_node *np);
int of_find_last_cache_level(unsigned int cpu);

// The sysfs view /sys/firmware/devicetree/base (drivers/of/kobj.cpp): a directory per node, a
// read-only file per property.  Nothing happens before of_core_init made the set.
extern kset *of_kset;
void of_core_init();
// Reports the presence of the sysfs directory, not membership of the tree: before of_core_init has
// run, a node reachable from of_root still gives false.
inline bool of_node_is_attached(const device_node *np) { return np->kobj.in_sysfs; }
int __of_attach_node_sysfs(device_node *np);
void __of_detach_node_sysfs(device_node *np);
int __of_add_property_sysfs(device_node *np, property *pp);
void __of_remove_property_sysfs(device_node *np, property *prop);
void __of_update_property_sysfs(device_node *np, property *newprop, property *oldprop);
// Fills the node's phandle-cache slot when it is empty (drivers/of/base.cpp).
void __of_phandle_cache_fill(device_node *np);

void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align));
int of_alias_get_id(const device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);

// Property readers and phandle lists (drivers/of/property.cpp).
const void *of_find_property_value_of_size(const device_node *np, const char *propname, u32 min, u32 max,
                                           size_t *len);
int of_property_read_u8_index(const device_node *np, const char *propname, u32 index, u8 *out);
int of_property_read_u16_index(const device_node *np, const char *propname, u32 index, u16 *out);
int of_property_read_u32_index(const device_node *np, const char *propname, u32 index, u32 *out);
int of_property_read_u64_index(const device_node *np, const char *propname, u32 index, u64 *out);
int of_property_read_u64(const device_node *np, const char *propname, u64 *out);
int of_property_read_variable_u8_array(const device_node *np, const char *propname, u8 *out, size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const device_node *np, const char *propname, u16 *out, size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const device_node *np, const char *propname, u32 *out, size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const device_node *np, const char *propname, u64 *out, size_t sz_min, size_t sz_max);
inline int of_property_read_u32_array(const device_node *np, const char *propname, u32 *out, size_t sz)
{
    // The caller's buffer holds sz elements, which go in as the minimum; the 0 maximum sets no
    // separate upper size. A successful read gives a count, so reading 3 cells may return 3, which
    // the next line folds into 0 while negative errors pass through.
    int ret = of_property_read_variable_u32_array(np, propname, out, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u32(const device_node *np, const char *propname, u32 *out)
{
    return of_property_read_u32_array(np, propname, out, 1);
}
bool of_property_read_bool(const device_node *np, const char *propname);
int of_property_count_elems_of_size(const device_node *np, const char *propname, int elem_size);
int of_property_read_string(const device_node *np, const char *propname, const char **out);
int of_property_read_string_helper(const device_node *np, const char *propname, const char **out_strs, size_t sz,
                                   int skip);
inline int of_property_count_strings(const device_node *np, const char *propname)
{
    // With no output array nothing is stored, and the helper's result is the number of strings
    // itself, or a negative error.
    return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}
inline int of_property_read_string_index(const device_node *np, const char *propname, int index, const char **out)
{
    // Skips index strings and stores one, so index 2 delivers the third string. The helper's
    // positive count is then reduced to 0, unlike in of_property_count_strings, where the count is
    // the answer.
    int rc = of_property_read_string_helper(np, propname, out, 1, index);
    return rc < 0 ? rc : 0;
}
int of_property_match_string(const device_node *np, const char *propname, const char *string);
const char *of_prop_next_string(const property *prop, const char *cur);
// The result is the cursor to pass back as cur, while the cell's value goes out through pu. A cell
// holding 0 is thus not mistaken for the end of the list.
const u32 *of_prop_next_u32(const property *prop, const u32 *cur, u32 *pu);

int of_phandle_iterator_init(of_phandle_iterator *it, const device_node *np, const char *list_name,
                             const char *cells_name, int cell_count);
// Needs an iterator set up by of_phandle_iterator_init, and has to succeed before
// of_phandle_iterator_args can deliver the arguments of the current entry.
int of_phandle_iterator_next(of_phandle_iterator *it);
int of_phandle_iterator_args(of_phandle_iterator *it, u32 *args, int size);
int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, of_phandle_args *out_args);
inline int of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                      int index, of_phandle_args *out_args)
{
    // A count of -1 means that each provider node states its own count in the property cells_name,
    // for example "#gpio-cells". Without a name the count is 0, and the list is read as bare
    // phandles.
    return __of_parse_phandle_with_args(np, list_name, cells_name, cells_name ? -1 : 0, index, out_args);
}
inline int of_parse_phandle_with_fixed_args(const device_node *np, const char *list_name, int cell_count,
                                            int index, of_phandle_args *out_args)
{
    // The null name makes cell_count apply to every entry whatever the provider says. With
    // cell_count 2 an entry takes 3 cells, phandle included, so index 1 starts at cell 3. The
    // count must not exceed MAX_PHANDLE_ARGS, the room in out_args.
    return __of_parse_phandle_with_args(np, list_name, nullptr, cell_count, index, out_args);
}
device_node *of_parse_phandle(const device_node *np, const char *phandle_name, int index);
int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name);
// Takes a bare stem such as "gpio", where of_parse_phandle_with_args takes the full property name
// "#gpio-cells"; the two arguments are not interchangeable.
int of_parse_phandle_with_args_map(const device_node *np, const char *list_name, const char *stem_name,
                                   int index, of_phandle_args *out_args);

} // namespace vorel
