// Interrupt domains: the translation of one controller's hardware numbers into interrupt
// numbers, with a linear reverse map for the low numbers and a radix tree above it, the
// firmware specifiers that name an interrupt and the translation of their cells.  Domains are
// flat: no hierarchy.
#pragma once

#include <vorel/err.h>
#include <vorel/fwnode.h>
#include <vorel/irqdesc.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/radix-tree.h>
#include <vorel/types.h>

namespace vorel {

struct fwnode_handle;
struct device;

// Values for the type argument of __irq_domain_alloc_fwnode; irq_domain_alloc_named_fwnode below
// passes the second.
constexpr int IRQCHIP_FWNODE_REAL = 0;
constexpr int IRQCHIP_FWNODE_NAMED = 1;
constexpr int IRQCHIP_FWNODE_NAMED_ID = 2;

// The handle is embedded by value, so the fwnode pointer a domain or specifier carries leads back
// to this whole record. That step is valid only for handles that pass is_fwnode_irqchip.
struct irqchip_fwid {
    fwnode_handle fwnode;
    unsigned int type;
    char *name;
    phys_addr_t *pa;
};

extern const fwnode_operations irqchip_fwnode_ops;
// The address of the operations table is the type tag: a handle with an identical copy of the
// table would not match. A null handle gives false, so callers need no check of their own.
inline bool is_fwnode_irqchip(const fwnode_handle *fwnode) { return fwnode && fwnode->ops == &irqchip_fwnode_ops; }

constexpr int IRQ_DOMAIN_IRQ_SPEC_PARAMS = 16;

// One interrupt as the firmware describes it: the controller's node and the cells in that
// controller's own encoding. param has room for 16 cells, so param_count must stay within 0 to 16.
struct irq_fwspec {
    fwnode_handle *fwnode;
    int param_count;
    u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

enum irq_domain_bus_token : int { DOMAIN_BUS_ANY = 0, DOMAIN_BUS_WIRED = 1 };

// match sees just the node, while select sees the whole specifier and can tell apart domains that
// share a node. xlate turns cells into a hardware number and a trigger type, returned through the
// two out pointers; map and unmap receive the interrupt number that stands for it.
struct irq_domain_ops {
    int (*match)(irq_domain *d, fwnode_handle *node, int bus_token);
    int (*select)(irq_domain *d, irq_fwspec *fwspec, int bus_token);
    int (*map)(irq_domain *d, unsigned int virq, unsigned long hw);
    void (*unmap)(irq_domain *d, unsigned int virq);
    int (*xlate)(irq_domain *d, fwnode_handle *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
};

constexpr u32 IRQ_DOMAIN_NAME_ALLOCATED = 0x2;

struct irq_domain {
    list_head link;
    const char *name;
    const irq_domain_ops *ops;
    void *host_data;
    u32 flags;
    unsigned int mapcount;
    // The trailing underscore keeps the member from hiding the type mutex inside the struct.
    mutex mutex_;
    irq_domain *root;
    fwnode_handle *fwnode;
    int bus_token;
    void *unused0;
    device *dev;
    void *unused1;
    void (*exit)(irq_domain *d);
    unsigned long hwirq_max;
    // Number of entries in revmap, and the border between the two reverse maps: with 32, hardware
    // number 5 is at revmap[5] and 40 belongs in revmap_tree.
    unsigned int revmap_size;
    radix_tree_root revmap_tree;
    // The array has no size of its own, so sizeof(irq_domain) leaves it out and an allocation must
    // add revmap_size pointers. Entries point at the irq_data embedded in an irq_desc, so an entry
    // must be gone before its descriptor is freed.
    irq_data *revmap[];
};

// size sets the extent of the linear map and hwirq_max bounds the hardware numbers; the second may
// be larger, since the tree takes what lies above the linear part.
struct irq_domain_info {
    fwnode_handle *fwnode;
    unsigned int domain_flags;
    unsigned int size;
    unsigned long hwirq_max;
    int direct_max;
    unsigned int hwirq_base;
    unsigned int virq_base;
    int bus_token;
    const char *name_suffix;
    const irq_domain_ops *ops;
    void *host_data;
    device *dev;
    irq_domain *parent;
    int (*init)(irq_domain *d);
    void (*exit)(irq_domain *d);
};

irq_domain *irq_domain_instantiate(const irq_domain_info *info);
// The managed form: the domain is removed when the device's driver unbinds.
irq_domain *devm_irq_domain_instantiate(device *dev, const irq_domain_info *info);
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned int first_hwirq, const irq_domain_ops *ops, void *host_data);
void irq_domain_remove(irq_domain *domain);
inline irq_domain *irq_domain_create_linear(fwnode_handle *fwnode, unsigned int size, const irq_domain_ops *ops,
                                            void *host_data)
{
    // Interrupt 0 is never real, so a first_irq of 0 names no fixed range of interrupt numbers.
    return irq_domain_create_simple(fwnode, size, 0, ops, host_data);
}
void irq_domain_update_bus_token(irq_domain *domain, int bus_token);
irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, int bus_token);
void irq_set_default_domain(irq_domain *domain);
irq_domain *irq_get_default_domain();

// The result is unsigned, so a test for a negative error code can never succeed.
unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq, const irq_affinity_desc *affinity);
inline unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq)
{
    return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec);
// Device-tree specifiers: the firmware specifier of a controller node and its cells, the mapping of
// a parsed specifier, and the domain of a controller node for a bus token.
struct device_node;
struct of_phandle_args;
void of_phandle_args_to_fwspec(device_node *np, const u32 *args, unsigned int count, irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(of_phandle_args *irq_data);
irq_domain *irq_find_matching_host(device_node *node, int bus_token);
void irq_dispose_mapping(unsigned int virq);
// The interrupt number comes before the hardware number; both are integers, so swapped arguments
// still compile.
int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq);
inline unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq)
{
    unsigned int irq;
    // irq starts uninitialised and is read only when a descriptor came back, so
    // __irq_resolve_mapping must store the number whenever it returns non-null. The 0 for an
    // unmapped hardware number cannot be mistaken for an interrupt.
    return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                           const irq_affinity_desc *affinity);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, const irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(irq_data *irq_data);
// irqd_get_trigger_type reads the type back from the low four bits of the shared descriptor state,
// so bits above 0xf would not come back as part of it.
void irqd_set_trigger_type(irq_data *d, u32 type);

int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq);
// The bool result carries no error code, unlike the int of the calls around it.
bool generic_handle_demux_domain_irq(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq);

// The xlate functions have the exact signature of irq_domain_ops::xlate and can be put in an
// operations table directly.
int irq_domain_xlate_onecell(irq_domain *d, fwnode_handle *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, fwnode_handle *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, fwnode_handle *node, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twothreecell(irq_domain *d, fwnode_handle *node, const u32 *intspec, unsigned int intsize,
                                  unsigned long *out_hwirq, unsigned int *out_type);
// The translate functions take the cells packed in an irq_fwspec, a signature that fits no hook of
// irq_domain_ops.
int irq_domain_translate_onecell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type);
int irq_domain_translate_twocell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type);
int irq_domain_translate_twothreecell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                      unsigned int *out_type);

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
inline fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
    return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
void irq_domain_free_fwnode(fwnode_handle *fwnode);

} // namespace vorel
