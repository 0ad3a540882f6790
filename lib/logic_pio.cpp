// The registry of logical port-I/O ranges and the translations between port tokens and bus
// addresses.  Memory-mapped ranges take consecutive tokens from 0 in registration order and
// may not overlap in bus addresses; this build sets aside no token space for indirect ranges,
// so it refuses them (their tokens would wrap onto the memory-mapped ones).
#include <vorel/errno.h>
#include <vorel/logic_pio.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>

namespace vorel {

namespace {

LIST_HEAD(io_range_list);
DEFINE_MUTEX(io_range_mutex);

} // namespace

int logic_pio_register_range(logic_pio_hwaddr *new_range)
{
    if (!new_range || !new_range->fwnode || !new_range->size ||
        (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
        return -EINVAL;
    // Indirect ranges would start at 0xFFFFFFFF plus the earlier indirect sizes: modulo 2^32
    // those are the memory-mapped ranges' tokens.  No token space is set aside for them.
    if (new_range->flags != LOGIC_PIO_CPU_MMIO)
        return -EINVAL;
    resource_size_t start = new_range->hw_start;
    resource_size_t end = new_range->hw_start + new_range->size;
    resource_size_t mmio_end = 0;
    mutex_guard g(io_range_mutex);
    for (auto *range : list_entries(&io_range_list, &logic_pio_hwaddr::list)) {
        if (range->fwnode == new_range->fwnode)
            return -EEXIST;
        if (range->flags == LOGIC_PIO_CPU_MMIO) {
            if (start >= range->hw_start + range->size || end < range->hw_start)
                mmio_end = range->io_start + range->size;
            else
                return -EFAULT;
        }
    }
    new_range->io_start = mmio_end;
    list_add_tail_rcu(&new_range->list, &io_range_list);
    return 0;
}

void logic_pio_unregister_range(logic_pio_hwaddr *range)
{
    {
        mutex_guard g(io_range_mutex);
        list_del_rcu(&range->list);
    }
    synchronize_rcu();
}

logic_pio_hwaddr *find_io_range_by_fwnode(fwnode_handle *fwnode)
{
    rcu_read_guard g;
    for (auto *range : list_entries_rcu(&io_range_list, &logic_pio_hwaddr::list))
        if (range->fwnode == fwnode)
            return range;
    return nullptr;
}

resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
    {
        rcu_read_guard g;
        for (auto *range : list_entries_rcu(&io_range_list, &logic_pio_hwaddr::list))
            if (pio >= range->io_start && pio - range->io_start < range->size)
                return range->hw_start + (pio - range->io_start);
    }
    pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
    return resource_size_t(LOGIC_PIO_BAD);
}

unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, resource_size_t addr, resource_size_t size)
{
    rcu_read_guard g;
    logic_pio_hwaddr *range = nullptr;
    for (auto *r : list_entries_rcu(&io_range_list, &logic_pio_hwaddr::list)) {
        if (r->fwnode == fwnode) {
            range = r;
            break;
        }
    }
    if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
        pr_err("LOGIC PIO: IO range not found or invalid\n");
        return LOGIC_PIO_BAD;
    }
    if (range->size < size) {
        pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
        return LOGIC_PIO_BAD;
    }
    return addr - range->hw_start + range->io_start;
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
    {
        rcu_read_guard g;
        for (auto *range : list_entries_rcu(&io_range_list, &logic_pio_hwaddr::list))
            if (range->flags == LOGIC_PIO_CPU_MMIO && addr >= range->hw_start && addr - range->hw_start < range->size)
                return addr - range->hw_start + range->io_start;
    }
    pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", &addr);
    return LOGIC_PIO_BAD;
}

} // namespace vorel
