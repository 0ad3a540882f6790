// The flattened device tree in place: the blob the boot found, and the flat accessors that
// read nodes and properties from it without unflattening.
#include <vorel/byteorder.h>
#include <vorel/libfdt.h>
#include <vorel/of_address.h>
#include <vorel/of_fdt.h>
#include <vorel/printk.h>
#include <vorel/string.h>


namespace vorel {

constinit void *boot_fdt = nullptr;

u64 dt_mem_next_cell(int s, const u32 **cellp)
{
    const u32 *p = *cellp;
    u64 v = 0;
    for (int i = 0; i < s; i++)
        v = (v << 32) | get_unaligned_be32(p + i);
    *cellp = p + s;
    return v;
}

int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data)
{
    if (!boot_fdt)
        return 0;
    int depth = 0, rc = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(boot_fdt, off, &depth)) {
        const char *name = fdt_get_name(boot_fdt, off, nullptr);
        rc = it(unsigned(off), name ? name : "", depth, data);
        if (rc)
            break;
    }
    return rc;
}


const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
    return fdt_getprop(boot_fdt, int(node), name, size);
}

int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat)
{
    int len;
    const char *cp = static_cast<const char *>(fdt_getprop(blob, int(node), "compatible", &len));
    if (!cp || len <= 0)
        return 0;
    // A last string without its terminator ends at the property's end.
    int score = 1;
    for (const char *p = cp, *end = cp + len; p < end; score++) {
        size_t l = strnlen(p, size_t(end - p));
        if (l < size_t(end - p) && !strcasecmp(p, compat))
            return score;
        p += l + 1;
    }
    return 0;
}

int of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
    return of_fdt_is_compatible(boot_fdt, node, compat);
}

int of_scan_flat_dt_subnodes(unsigned long parent, int (*it)(unsigned long node, const char *uname, void *data),
                             void *data)
{
    if (!boot_fdt)
        return 0;
    for (int node = fdt_first_subnode(boot_fdt, int(parent)); node >= 0; node = fdt_next_subnode(boot_fdt, node)) {
        const char *name = fdt_get_name(boot_fdt, node, nullptr);
        if (int rc = it(unsigned(node), name ? name : "", data))
            return rc;
    }
    return 0;
}

int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname)
{
    return fdt_subnode_offset(boot_fdt, int(node), uname);
}

u32 of_get_flat_dt_phandle(unsigned long node) { return fdt_get_phandle(boot_fdt, int(node)); }

// The first string of a root property, when it is a terminated string.
static const char *root_string(const char *name)
{
    int len;
    const char *s = static_cast<const char *>(fdt_getprop(boot_fdt, 0, name, &len));
    if (!s || len <= 0 || !memchr(s, 0, size_t(len)))
        return nullptr;
    return s;
}

const char *of_flat_dt_get_machine_name()
{
    const char *name = root_string("model");
    return name ? name : root_string("compatible");
}

const void *of_flat_dt_match_machine(const void *default_match, const void *(*next_compat)(const char *const **))
{
    const void *data = nullptr, *best_data = default_match;
    const char *const *compat;
    unsigned int best_score = ~0u - 1;
    while ((data = next_compat(&compat))) {
        if (!compat)
            continue;
        for (unsigned int score; *compat; compat++) {
            score = unsigned(of_flat_dt_is_compatible(0, *compat));
            if (score > 0 && score < best_score) {
                best_data = data;
                best_score = score;
            }
        }
    }
    if (!best_data) {
        printk(KERN_ERR "OF: fdt: \n unrecognized device tree list:\n[ ");
        int len;
        const char *p = static_cast<const char *>(fdt_getprop(boot_fdt, 0, "compatible", &len));
        for (const char *end = p ? p + len : nullptr; p && p < end; p += strnlen(p, size_t(end - p)) + 1)
            printk(KERN_ERR "OF: fdt: '%.*s' ", int(strnlen(p, size_t(end - p))), p);
        printk(KERN_ERR "OF: fdt: ]\n\n");
        return nullptr;
    }
    printk(KERN_INFO "OF: fdt: Machine model: %s\n", of_flat_dt_get_machine_name());
    return best_data;
}

// Cells of one (address, size) entry at the root; 0 when the counts make entries malformed
// (summing to 0, or a number wider than 4 cells).
static int root_entry_cells()
{
    if (root_addr_cells > 4 || root_size_cells > 4 || root_addr_cells + root_size_cells == 0)
        return 0;
    return int(root_addr_cells + root_size_cells);
}

const u32 *of_flat_dt_get_addr_size_prop(unsigned long node, const char *name, int *entries)
{
    *entries = 0;
    int cells = root_entry_cells(), len;
    const u32 *prop = static_cast<const u32 *>(fdt_getprop(boot_fdt, int(node), name, &len));
    if (!prop || !cells || len % (cells * 4))
        return nullptr;
    *entries = len / (cells * 4);
    return prop;
}

bool of_flat_dt_get_addr_size(unsigned long node, const char *name, u64 *addr, u64 *size)
{
    int entries;
    const u32 *prop = of_flat_dt_get_addr_size_prop(node, name, &entries);
    if (!prop || entries != 1)
        return false;
    of_flat_dt_read_addr_size(prop, 0, addr, size);
    return true;
}

void of_flat_dt_read_addr_size(const u32 *prop, int index, u64 *addr, u64 *size)
{
    const u32 *p = prop + index * root_entry_cells();
    *addr = dt_mem_next_cell(int(root_addr_cells), &p);
    *size = dt_mem_next_cell(int(root_size_cells), &p);
}

void of_fdt_limit_memory(int limit)
{
    int memory = fdt_path_offset(boot_fdt, "/memory");
    if (memory <= 0 || limit < 0)
        return;
    int cells = root_entry_cells(), len;
    const void *val = fdt_getprop(boot_fdt, memory, "reg", &len);
    if (!val || !cells || len <= limit * cells * 4)
        return;
    printk(KERN_DEBUG "OF: fdt: Limiting number of entries to %d\n", limit);
    // Shrinking a property moves nothing before it: the value stays where it was.
    fdt_setprop(boot_fdt, memory, "reg", val, limit * cells * 4);
}

// A cell count of a flat node's own; false when it is missing.
static bool own_cells(int node, const char *name, u32 *out)
{
    int len;
    const void *p = fdt_getprop(boot_fdt, node, name, &len);
    if (!p || len < 4)
        return false;
    *out = get_unaligned_be32(p);
    return true;
}

static bool flat_bus_cells(int parent, const char *child_name, u32 *na, u32 *ns)
{
    if (own_cells(parent, "#address-cells", na) && own_cells(parent, "#size-cells", ns) && *na >= 1 &&
        *na <= 4 && *ns > 0 && *ns <= 4)
        return true;
    printk(KERN_ERR "OF: fdt: Bad cell count for %s\n", child_name);
    return false;
}

u64 of_flat_dt_translate_address(unsigned long node)
{
    const void *blob = boot_fdt;
    int cur = int(node), len;
    const char *name = fdt_get_name(blob, cur, nullptr);
    name = name ? name : "";
    const u32 *reg = static_cast<const u32 *>(fdt_getprop(blob, cur, "reg", &len));
    if (!reg) {
        printk(KERN_ERR "OF: fdt: warning: device tree node '%s' has no address.\n", name);
        return OF_BAD_ADDR;
    }
    int parent = fdt_parent_offset(blob, cur);
    u32 na, ns;
    if (parent < 0)
        return OF_BAD_ADDR;
    if (!flat_bus_cells(parent, name, &na, &ns) || len < int(na * 4))
        return OF_BAD_ADDR;
    const u32 *p = reg;
    u64 addr = dt_mem_next_cell(int(na), &p);
    // Each level moves the address into its parent's space; the walk ends at the root, and a
    // blob's depth bounds it.
    for (;;) {
        cur = parent;
        parent = fdt_parent_offset(blob, cur);
        if (parent < 0)
            return addr;
        const char *cname = fdt_get_name(blob, cur, nullptr);
        u32 pna, pns;
        if (!flat_bus_cells(parent, cname ? cname : "", &pna, &pns))
            return OF_BAD_ADDR;
        const u32 *ranges = static_cast<const u32 *>(fdt_getprop(blob, cur, "ranges", &len));
        if (!ranges)
            return OF_BAD_ADDR;
        u64 paddr = 0, offset = addr;
        if (len > 0) {
            int rone = int(na + pna + ns);
            bool found = false;
            for (int left = len / 4; left >= rone && !found; left -= rone, ranges += rone) {
                const u32 *e = ranges;
                u64 cp = dt_mem_next_cell(int(na), &e);
                u64 pa = dt_mem_next_cell(int(pna), &e);
                u64 s = dt_mem_next_cell(int(ns), &e);
                if (addr >= cp && addr - cp < s) {
                    offset = addr - cp;
                    paddr = pa;
                    found = true;
                }
            }
            if (!found)
                return OF_BAD_ADDR;
        }
        addr = paddr + offset;
        na = pna;
        ns = pns;
    }
}

} // namespace vorel
