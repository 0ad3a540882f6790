// Device-tree address translation: a node's "reg" addresses are in its parent bus's space;
// each bus's "ranges" maps them one level up until the root gives the processor address.
#include <vorel/dma-mapping.h>
#include <vorel/byteorder.h>
#include <vorel/err.h>
#include <vorel/io.h>
#include <vorel/errno.h>
#include <vorel/ioport.h>
#include <vorel/logic_pio.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

u64 of_read_number(const u32 *cell, int size)
{
    u64 r = 0;
    for (int i = 0; i < size; i++)
        r = (r << 32) | get_unaligned_be32(cell + i);
    return r;
}

namespace {

constexpr int OF_MAX_ADDR_CELLS = 4;

bool of_check_counts(int na, int ns) { return na > 0 && na <= OF_MAX_ADDR_CELLS && ns > 0; }

int bus_n_cells(const device_node *np, const char *name)
{
    for (; np; np = np->parent) {
        u32 cells;
        if (!of_property_read_u32(np, name, &cells))
            return int(cells);
    }
    return 1;
}

// The buses, searched in order: "isa" (two address cells and one size cell whatever the node
// says, bit 0 of the first cell selects I/O), "default-flags" (three address cells, the first of
// them flags) and "default".
struct of_bus {
    const char *name;
    int flag_cells;
    bool (*match)(const device_node *parent);
    int fixed_na, fixed_ns;     // 0: from the node
    u32 flag_mask;              // the bits of the first cells that must agree in a range entry
    unsigned (*get_flags)(const u32 *addr);
};

bool match_isa(const device_node *np) { return np->name && !strcmp(np->name, "isa"); }
unsigned isa_flags(const u32 *addr) { return (get_unaligned_be32(addr) & 1) ? IORESOURCE_IO : IORESOURCE_MEM; }
unsigned default_flags_flags(const u32 *addr) { return get_unaligned_be32(addr); }
unsigned default_flags(const u32 *) { return IORESOURCE_MEM; }

bool has_addr_cells(const device_node *np) { return of_find_property(np, "#address-cells", nullptr); }
bool match_default_flags(const device_node *np)
{
    u32 na;
    return !of_property_read_u32(np, "#address-cells", &na) && na == 3;
}
bool match_default(const device_node *np) { return has_addr_cells(np) || !np->parent; }

const of_bus of_busses[] = {
    {"isa", 1, match_isa, 2, 1, 1, isa_flags},
    {"default-flags", 1, match_default_flags, 0, 0, ~0u, default_flags_flags},
    {"default", 0, match_default, 0, 0, 0, default_flags},
};

int bus_na(const of_bus *bus, const device_node *np)
{
    return bus->fixed_na ? bus->fixed_na : bus_n_cells(np, "#address-cells");
}
int bus_ns(const of_bus *bus, const device_node *np)
{
    return bus->fixed_ns ? bus->fixed_ns : bus_n_cells(np, "#size-cells");
}

const of_bus *of_match_bus(const device_node *np)
{
    for (const of_bus &b : of_busses)
        if (b.match(np))
            return &b;
    return nullptr;
}

void bus_translate(u32 *addr, u64 offset, int na)
{
    u64 a = of_read_number(addr, na) + offset;
    memset(addr, 0, size_t(na) * 4);
    put_unaligned_be32(u32(a), addr + na - 1);
    if (na > 1)
        put_unaligned_be32(u32(a >> 32), addr + na - 2);
}

bool translate_one(const device_node *parent, const of_bus *bus, const of_bus *pbus, u32 *addr, int na, int ns,
                   int pna, const char *rprop)
{
    int rlen;
    const u32 *ranges = static_cast<const u32 *>(of_get_property(parent, rprop, &rlen));
    u64 offset = OF_BAD_ADDR;
    if (!ranges && strcmp(rprop, "dma-ranges"))
        return false;
    if (!ranges || rlen == 0) {
        offset = of_read_number(addr + bus->flag_cells, na - bus->flag_cells);
        u32 flags = pbus->flag_cells ? get_unaligned_be32(addr) : 0;
        memset(addr, 0, size_t(pna) * 4);
        if (pbus->flag_cells)
            put_unaligned_be32(flags, addr);
    } else {
        int rone = na + pna + ns;
        int f = bus->flag_cells;
        u64 da = of_read_number(addr + f, na - f);
        for (int left = rlen / 4; left >= rone; left -= rone, ranges += rone) {
            if (f && ((get_unaligned_be32(addr) ^ get_unaligned_be32(ranges)) & bus->flag_mask))
                continue;
            u64 cp = of_read_number(ranges + f, na - f);
            u64 s = of_read_number(ranges + na + pna, ns);
            if (da < cp || da - cp >= s)
                continue;
            offset = da - cp;
            memcpy(addr, ranges + na, size_t(pna) * 4);
            break;
        }
        if (offset == OF_BAD_ADDR)
            return false;
    }
    int pf = pbus->flag_cells;
    bus_translate(addr + pf, offset, pna - pf);
    return true;
}

} // namespace

int of_n_addr_cells(const device_node *np) { return bus_n_cells(np->parent ? np->parent : np, "#address-cells"); }
int of_n_size_cells(const device_node *np) { return bus_n_cells(np->parent ? np->parent : np, "#size-cells"); }

namespace {

const device_node *plain_parent(const device_node *np) { return np->parent; }

// The processor address of in_addr, or OF_BAD_ADDR.  *host is set to a bus that reaches its
// addresses through an indirect port-I/O range (registered for its node): the walk ends there,
// with the address on that bus.
u64 __of_translate_address(const device_node *dev, const device_node *(*parent_of)(const device_node *),
                           const u32 *in_addr, const char *rprop, const device_node **host)
{
    *host = nullptr;
    const device_node *parent = dev ? parent_of(dev) : nullptr;
    if (!parent)
        return OF_BAD_ADDR;
    const of_bus *bus = of_match_bus(parent);
    if (!bus)
        return OF_BAD_ADDR;
    int na = bus_na(bus, parent), ns = bus_ns(bus, parent);
    if (!of_check_counts(na, ns))
        return OF_BAD_ADDR;
    u32 addr[OF_MAX_ADDR_CELLS];
    memcpy(addr, in_addr, size_t(na) * 4);
    const device_node *cur = dev;
    // A parent chain through "interconnects" may loop: no walk is longer than the tree.
    for (int steps = of_count_nodes();; steps--) {
        if (steps < 0)
            return OF_BAD_ADDR;
        cur = parent;
        parent = parent_of(cur);
        if (!parent)
            return of_read_number(addr, na);
        // An indirect I/O host has no ranges: its addresses are the "reg" cells after the flags.
        logic_pio_hwaddr *iorange = find_io_range_by_fwnode(const_cast<fwnode_handle *>(&cur->fwnode));
        if (iorange && iorange->flags != LOGIC_PIO_CPU_MMIO) {
            *host = cur;
            return of_read_number(addr + 1, na - 1);
        }
        const of_bus *pbus = of_match_bus(parent);
        if (!pbus)
            return OF_BAD_ADDR;
        int pna = bus_na(pbus, parent), pns = bus_ns(pbus, parent);
        if (!of_check_counts(pna, pns)) {
            printk(KERN_ERR "OF: Bad cell count for %pOF\n", cur);
            return OF_BAD_ADDR;
        }
        if (!translate_one(cur, bus, pbus, addr, na, ns, pna, rprop))
            return OF_BAD_ADDR;
        na = pna;
        ns = pns;
        bus = pbus;
    }
}

} // namespace

u64 of_translate_address(const device_node *dev, const u32 *in_addr)
{
    const device_node *host;
    u64 ret = __of_translate_address(dev, plain_parent, in_addr, "ranges", &host);
    return host ? OF_BAD_ADDR : ret;
}

device_node *__of_get_dma_parent(const device_node *np)
{
    of_phandle_args args;
    int index = of_property_match_string(np, "interconnect-names", "dma-mem");
    if (index < 0)
        return of_get_parent(np);
    if (of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args))
        return of_get_parent(np);
    return args.np;
}

// The first "dma-coherent" or "dma-noncoherent" on the way up through the DMA parents; the
// console's caches are not snooped by the devices, so DMA is non-coherent by default.  DMA
// parents may name each other: the walk visits at most the tree's node count.
bool of_dma_is_coherent(const device_node *np)
{
    int steps = of_count_nodes();
    for (const device_node *node = np; node && steps >= 0; node = __of_get_dma_parent(node), steps--) {
        if (of_property_read_bool(node, "dma-coherent"))
            return true;
        if (of_property_read_bool(node, "dma-noncoherent"))
            return false;
    }
    return false;
}

u64 of_translate_dma_address(const device_node *dev, const u32 *in_addr)
{
    const device_node *host;
    u64 ret = __of_translate_address(
        dev, [](const device_node *np) -> const device_node * { return __of_get_dma_parent(np); }, in_addr,
        "dma-ranges", &host);
    return host ? OF_BAD_ADDR : ret;
}

const u32 *of_translate_dma_region(const device_node *dev, const u32 *prop, phys_addr_t *start, size_t *length)
{
    device_node *parent = __of_get_dma_parent(dev);
    if (!parent)
        return nullptr;
    int na = of_bus_n_addr_cells(parent), ns = of_bus_n_size_cells(parent);
    u64 address = of_translate_dma_address(parent, prop);
    if (address == OF_BAD_ADDR)
        return nullptr;
    u64 size = of_read_number(prop + na, ns);
    if (start)
        *start = phys_addr_t(address);
    if (length)
        *length = size_t(size);
    return prop + na + ns;
}

int of_bus_n_addr_cells(const device_node *np) { return bus_n_cells(np, "#address-cells"); }
int of_bus_n_size_cells(const device_node *np) { return bus_n_cells(np, "#size-cells"); }

const u32 *__of_get_address(const device_node *dev, int index, int bar_no, u64 *size, unsigned *flags)
{
    const device_node *parent = dev ? dev->parent : nullptr;
    if (!parent || bar_no >= 0 || index < 0)
        return nullptr;
    const of_bus *bus = of_match_bus(parent);
    if (!bus)
        return nullptr;
    int na = bus_na(bus, parent), ns = bus_ns(bus, parent);
    if (na < 1 || na > OF_MAX_ADDR_CELLS || ns < 0)
        return nullptr;
    int psize;
    const u32 *prop = static_cast<const u32 *>(of_get_property(dev, "reg", &psize));
    if (!prop)
        return nullptr;
    int onesize = na + ns;
    int entries = (psize / 4) / onesize;
    if (index >= entries)
        return nullptr;
    const u32 *p = prop + index * onesize;
    if (size)
        *size = of_read_number(p + na, ns);
    if (flags)
        *flags = bus->get_flags(p);
    return p;
}

int of_property_read_reg(const device_node *np, int idx, u64 *addr, u64 *size)
{
    const u32 *prop = __of_get_address(np, idx, -1, size, nullptr);
    if (!prop)
        return -EINVAL;
    *addr = of_read_number(prop, of_n_addr_cells(np));
    return 0;
}

namespace {

// The bounds of a resource from a translated start and a size: the end wraps to start - 1 for a
// size of 0; anything past the 32-bit range overflows.
int fill_bounds(resource *r, u64 taddr, u64 size)
{
    if (taddr > 0xffffffffull)
        return -EOVERFLOW;
    r->start = resource_size_t(taddr);
    if (size == 0) {
        r->end = r->start - 1;
        return 0;
    }
    if (taddr + size - 1 > 0xffffffffull)
        return -EOVERFLOW;
    r->end = resource_size_t(taddr + size - 1);
    return 0;
}

// A port's logical number: through the indirect host the walk ended at.  A port on a
// memory-mapped bus has no logical number on this machine (no PCI I/O space maps them).
u64 of_translate_ioport(const device_node *dev, const u32 *in_addr, u64 size)
{
    const device_node *host;
    u64 taddr = __of_translate_address(dev, plain_parent, in_addr, "ranges", &host);
    if (!host)
        return OF_BAD_ADDR;
    unsigned long port = logic_pio_trans_hwaddr(const_cast<fwnode_handle *>(&host->fwnode),
                                                resource_size_t(taddr), resource_size_t(size));
    return port == LOGIC_PIO_BAD ? OF_BAD_ADDR : u64(port);
}

} // namespace

int of_address_to_resource(const device_node *dev, int index, resource *r)
{
    u64 size;
    unsigned flags;
    const u32 *addrp = __of_get_address(dev, index, -1, &size, &flags);
    if (!addrp)
        return -EINVAL;
    const char *name = nullptr;
    of_property_read_string_index(dev, "reg-names", index, &name);
    u64 taddr;
    if (flags & IORESOURCE_MEM)
        taddr = of_translate_address(dev, addrp);
    else if (flags & IORESOURCE_IO)
        taddr = of_translate_ioport(dev, addrp, size);
    else
        return -EINVAL;
    if (taddr == OF_BAD_ADDR)
        return -EINVAL;
    memset(r, 0, sizeof(*r));
    if (of_property_read_bool(dev, "nonposted-mmio") || (dev->parent && of_property_read_bool(dev->parent, "nonposted-mmio")))
        flags |= IORESOURCE_MEM_NONPOSTED;
    r->flags = flags;
    r->name = name ? name : dev->full_name;
    return fill_bounds(r, taddr, size);
}

void *of_iomap(const device_node *np, int index)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    if (res.flags & IORESOURCE_MEM_NONPOSTED)
        return nullptr; // this machine cannot map non-posted regions
    return ioremap(res.start, resource_size(&res));
}

void *of_io_request_and_map(const device_node *np, int index, const char *name)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return ERR_PTR(-EINVAL);
    if (!name)
        name = res.name;
    if (!request_mem_region(res.start, resource_size(&res), name))
        return ERR_PTR(-EBUSY);
    void *mem = (res.flags & IORESOURCE_MEM_NONPOSTED) ? nullptr : ioremap(res.start, resource_size(&res));
    if (!mem) {
        release_mem_region(res.start, resource_size(&res));
        return ERR_PTR(-ENOMEM);
    }
    return mem;
}

// ---- Range lists -----------------------------------------------------------------------------

namespace {

int parser_init(of_range_parser *parser, const device_node *node, const char *name)
{
    int rlen;
    parser->node = node;
    parser->bus = of_match_bus(node);
    parser->na = parser->bus ? bus_na(static_cast<const of_bus *>(parser->bus), node) : of_bus_n_addr_cells(node);
    parser->ns = parser->bus ? bus_ns(static_cast<const of_bus *>(parser->bus), node) : of_bus_n_size_cells(node);
    parser->pna = of_n_addr_cells(node);
    parser->dma = !strcmp(name, "dma-ranges");
    parser->range = static_cast<const u32 *>(of_get_property(node, name, &rlen));
    if (!parser->range)
        return -ENOENT;
    parser->end = parser->range + rlen / 4;
    return 0;
}

} // namespace

int of_range_parser_init(of_range_parser *parser, const device_node *node)
{
    return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(of_range_parser *parser, const device_node *node)
{
    return parser_init(parser, node, "dma-ranges");
}

of_range *of_pci_range_parser_one(of_range_parser *parser, of_range *range)
{
    int na = parser->na, ns = parser->ns, np = parser->pna + na + ns;
    if (!range || !parser->bus || na < 1 || na > OF_MAX_ADDR_CELLS || ns < 1)
        return nullptr;
    auto *bus = static_cast<const of_bus *>(parser->bus);
    int f = bus->flag_cells;
    if (parser->end - parser->range < np)
        return nullptr;
    // The parent address, translated from the parser's node up.
    auto translate = [&](const u32 *addr) {
        return parser->dma ? of_translate_dma_address(parser->node, addr) : of_translate_address(parser->node, addr);
    };
    range->flags = bus->get_flags(parser->range);
    range->bus_addr = of_read_number(parser->range + f, na - f);
    range->cpu_addr = translate(parser->range + na);
    range->parent_bus_addr = of_read_number(parser->range + na, parser->pna);
    range->size = of_read_number(parser->range + parser->pna + na, ns);
    parser->range += np;
    // Following entries that continue this one exactly are merged into it.
    while (parser->end - parser->range >= np) {
        u32 flags = bus->get_flags(parser->range);
        u64 bus_addr = of_read_number(parser->range + f, na - f);
        u64 cpu_addr = translate(parser->range + na);
        u64 size = of_read_number(parser->range + parser->pna + na, ns);
        if (flags != range->flags || bus_addr != range->bus_addr + range->size ||
            cpu_addr != range->cpu_addr + range->size)
            break;
        range->size += size;
        parser->range += np;
    }
    return range;
}

int of_pci_range_to_resource(const of_range *range, const device_node *np, resource *res)
{
    res->flags = range->flags;
    res->parent = res->child = res->sibling = nullptr;
    res->name = np->full_name;
    if (res->flags & IORESOURCE_IO) {
        // No I/O port space can be registered on this machine.
        res->start = res->end = ~resource_size_t(0);
        return -EINVAL;
    }
    int err = fill_bounds(res, range->cpu_addr, range->size);
    if (err)
        res->start = res->end = ~resource_size_t(0);
    return err;
}

int of_range_to_resource(const device_node *np, int index, resource *res)
{
    of_range_parser parser;
    of_range range;
    int ret = of_range_parser_init(&parser, np);
    if (ret)
        return ret;
    for (int i = 0; of_pci_range_parser_one(&parser, &range); i++)
        if (i == index)
            return of_pci_range_to_resource(&range, np, res);
    return -ENOENT;
}

int of_dma_get_range(const device_node *np, const dma_bus_range **map)
{
    const device_node *node = np;
    int len;
    const u32 *ranges = nullptr;
    bool found = false;
    for (int steps = of_count_nodes(); node && steps >= 0; steps--) {
        ranges = static_cast<const u32 *>(of_get_property(node, "dma-ranges", &len));
        // Ignore an empty "dma-ranges" and one missing on the starting node.
        if (ranges && len > 0) {
            found = true;
            break;
        }
        if (!ranges && node != np)
            break;
        node = __of_get_dma_parent(node);
    }
    if (!found)
        return -ENODEV;
    of_range_parser parser;
    of_range range;
    of_pci_dma_range_parser_init(&parser, node);
    int num_ranges = 0;
    while (of_pci_range_parser_one(&parser, &range)) {
        if (range.cpu_addr == OF_BAD_ADDR) {
            printk(KERN_ERR "OF: translation of DMA address(%llx) to CPU address failed node(%pOF)\n",
                   (unsigned long long)range.bus_addr, node);
            continue;
        }
        num_ranges++;
    }
    if (!num_ranges)
        return -EINVAL;
    auto *r = static_cast<dma_bus_range *>(kcalloc(size_t(num_ranges) + 1, sizeof(dma_bus_range), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    *map = r;
    of_pci_dma_range_parser_init(&parser, node);
    while (of_pci_range_parser_one(&parser, &range)) {
        if (range.cpu_addr == OF_BAD_ADDR)
            continue;
        r->cpu_base = u32(range.cpu_addr);
        r->bus_base = u32(range.bus_addr);
        r->length = range.size;
        r++;
    }
    return 0;
}

phys_addr_t of_dma_get_max_cpu_address(const device_node *np)
{
    phys_addr_t max_cpu_addr = ~phys_addr_t(0);
    if (!np)
        np = of_root;
    of_range_parser parser;
    of_range range;
    int len;
    if (of_get_property(np, "dma-ranges", &len) && len && !of_pci_dma_range_parser_init(&parser, np)) {
        while (of_pci_range_parser_one(&parser, &range)) {
            if (range.cpu_addr == OF_BAD_ADDR || !range.size)
                continue;
            u64 top = range.cpu_addr + range.size - 1;
            if (top < max_cpu_addr)
                max_cpu_addr = phys_addr_t(top);
        }
    }
    for (device_node *child = np->child; child; child = child->sibling) {
        if (!of_device_is_available(child))
            continue;
        phys_addr_t sub = of_dma_get_max_cpu_address(child);
        if (sub < max_cpu_addr)
            max_cpu_addr = sub;
    }
    return max_cpu_addr;
}

// ---- ID maps ---------------------------------------------------------------------------------

int of_map_id(const device_node *np, u32 id, const char *map_name, const char *map_mask_name, device_node **target,
              u32 *id_out)
{
    if (!np || !map_name || (!target && !id_out))
        return -EINVAL;
    int map_len;
    const u32 *map = static_cast<const u32 *>(of_get_property(np, map_name, &map_len));
    if (!map) {
        if (target)
            return -ENODEV;
        *id_out = id;
        return 0;
    }
    if (!map_len || map_len % (4 * sizeof(u32))) {
        printk(KERN_ERR "OF: %pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
        return -EINVAL;
    }
    u32 map_mask = ~0u;
    if (map_mask_name)
        of_property_read_u32(np, map_mask_name, &map_mask);
    u32 masked_id = map_mask & id;
    for (; map_len > 0; map_len -= 4 * int(sizeof(u32)), map += 4) {
        u32 id_base = get_unaligned_be32(map), phandle = get_unaligned_be32(map + 1);
        u32 out_base = get_unaligned_be32(map + 2), id_len = get_unaligned_be32(map + 3);
        if (id_base & ~map_mask) {
            printk(KERN_ERR "OF: %pOF: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n", np,
                   map_name, map_name, map_mask, id_base);
            return -EFAULT;
        }
        if (masked_id < id_base || u64(masked_id) >= u64(id_base) + id_len)
            continue;
        device_node *phandle_node = of_find_node_by_phandle(phandle);
        if (!phandle_node)
            return -ENODEV;
        if (target) {
            if (*target && *target != phandle_node)
                continue;
            if (!*target)
                *target = phandle_node;
        }
        if (id_out)
            *id_out = masked_id - id_base + out_base;
        return 0;
    }
    printk(KERN_INFO "OF: %pOF: no %s translation for id 0x%x on %pOF\n", np, map_name, id,
           target ? *target : nullptr);
    if (id_out)
        *id_out = id;
    return 0;
}

} // namespace vorel
