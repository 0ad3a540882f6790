// Device-tree address translation: a node's "reg" addresses are in its parent bus's space;
// each bus's "ranges" maps them one level up until the root gives the processor address.
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/ioport.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr int OF_MAX_ADDR_CELLS = 4;

bool of_check_counts(int na, int ns) { return na > 0 && na <= OF_MAX_ADDR_CELLS && ns > 0; }

u64 of_read_number(const u32 *cell, int size)
{
    u64 r = 0;
    for (int i = 0; i < size; i++)
        r = (r << 32) | get_unaligned_be32(cell + i);
    return r;
}

int bus_n_cells(const device_node *np, const char *name)
{
    for (; np; np = np->parent) {
        u32 cells;
        if (!of_property_read_u32(np, name, &cells))
            return int(cells);
    }
    return 1;
}

// The buses: "default-flags" (three address cells, the first of them flags) and "default".
struct of_bus {
    const char *name;
    int flag_cells;
    bool (*match)(const device_node *parent);
};

bool has_addr_cells(const device_node *np) { return of_find_property(np, "#address-cells", nullptr); }
bool match_default_flags(const device_node *np)
{
    u32 na;
    return !of_property_read_u32(np, "#address-cells", &na) && na == 3;
}
bool match_default(const device_node *np) { return has_addr_cells(np) || !np->parent; }

const of_bus of_busses[] = {
    {"default-flags", 1, match_default_flags},
    {"default", 0, match_default},
};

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
            if (f && get_unaligned_be32(addr) != get_unaligned_be32(ranges))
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

u64 of_translate_address(const device_node *dev, const u32 *in_addr)
{
    const device_node *parent = dev ? dev->parent : nullptr;
    if (!parent)
        return OF_BAD_ADDR;
    const of_bus *bus = of_match_bus(parent);
    if (!bus)
        return OF_BAD_ADDR;
    int na = bus_n_cells(parent, "#address-cells"), ns = bus_n_cells(parent, "#size-cells");
    if (!of_check_counts(na, ns))
        return OF_BAD_ADDR;
    u32 addr[OF_MAX_ADDR_CELLS];
    memcpy(addr, in_addr, size_t(na) * 4);
    const device_node *cur = dev;
    for (;;) {
        cur = parent;
        parent = cur->parent;
        if (!parent)
            return of_read_number(addr, na);
        const of_bus *pbus = of_match_bus(parent);
        if (!pbus)
            return OF_BAD_ADDR;
        int pna = bus_n_cells(parent, "#address-cells"), pns = bus_n_cells(parent, "#size-cells");
        if (!of_check_counts(pna, pns)) {
            char path[128];
            of_node_path(cur, path, sizeof path);
            printk(KERN_ERR "OF: Bad cell count for %s\n", path);
            return OF_BAD_ADDR;
        }
        if (!translate_one(cur, bus, pbus, addr, na, ns, pna, "ranges"))
            return OF_BAD_ADDR;
        na = pna;
        ns = pns;
        bus = pbus;
    }
}

const u32 *__of_get_address(const device_node *dev, int index, int bar_no, u64 *size, unsigned *flags)
{
    const device_node *parent = dev ? dev->parent : nullptr;
    if (!parent || bar_no >= 0 || index < 0)
        return nullptr;
    const of_bus *bus = of_match_bus(parent);
    if (!bus)
        return nullptr;
    int na = bus_n_cells(parent, "#address-cells"), ns = bus_n_cells(parent, "#size-cells");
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
        *flags = bus->flag_cells ? get_unaligned_be32(p) : IORESOURCE_MEM;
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

} // namespace vorel
