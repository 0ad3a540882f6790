// Logical port I/O: the registry of port ranges, each a window of port tokens that stands for
// a range of bus addresses, reached either through memory-mapped CPU I/O or through a
// driver's access operations (indirect).  Translations run under RCU; registration and
// removal take the registry's mutex.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct fwnode_handle;

// Range kinds (pio_range.flags).
constexpr unsigned long LOGIC_PIO_INDIRECT = 0;
constexpr unsigned long LOGIC_PIO_CPU_MMIO = 1;

// The access operations of an indirect range (the registering driver's).
struct logic_pio_host_ops {
    u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
    void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
    u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
    void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

// A registered range, owned by the registering driver.
struct logic_pio_hwaddr {
    list_head list;
    fwnode_handle *fwnode;
    resource_size_t hw_start;
    resource_size_t io_start;
    resource_size_t size;
    unsigned long flags;
    void *hostdata;
    const logic_pio_host_ops *ops;
};
using pio_range = logic_pio_hwaddr;

// The all-ones value of a failed translation.
constexpr unsigned long LOGIC_PIO_BAD = ~0ul;

int logic_pio_register_range(logic_pio_hwaddr *new_range);
void logic_pio_unregister_range(logic_pio_hwaddr *range);
logic_pio_hwaddr *find_io_range_by_fwnode(fwnode_handle *fwnode);
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, resource_size_t addr, resource_size_t size);
unsigned long logic_pio_trans_cpuaddr(resource_size_t addr);

} // namespace vorel
