// The early scan of the boot device tree's "/reserved-memory" node, before any allocation:
// children with "reg" are reserved (or, with "no-map", taken out of the linear map) where they
// say; children with only "size" are placed by the boot allocator, within their
// "alloc-ranges" when given, and recorded in the region table, where the region type matching
// the node's compatible strings makes it ready.  At unflattening the late scan moves
// the table to boot memory sized by the early count, records the static regions and reports
// overlaps; drivers then look regions up by node and turn them into resources.
#define pr_fmt(fmt) "OF: reserved mem: " fmt

#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/ioport.h>
#include <vorel/memblock.h>
#include <vorel/libfdt.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/printk.h>
#include <vorel/sort.h>
#include <vorel/string.h>


namespace vorel {

extern u32 root_addr_cells, root_size_cells;

static constinit reserved_mem reserved_mem_array[MAX_RESERVED_REGIONS] = {};
constinit reserved_mem *reserved_mem_table = reserved_mem_array;
constinit int reserved_mem_count = 0;
constinit int reserved_mem_limit = MAX_RESERVED_REGIONS;

namespace {

// The first answer other than -ENODEV of a type slot over the types the node matches, or
// -ENODEV when no type handles it.
template <typename Call> int for_node_types(int node, Call call, const reserved_mem_type **which = nullptr)
{
    for (const reserved_mem_type *p = __start_reserved_mem_types; p < __stop_reserved_mem_types; p++) {
        const reserved_mem_type &t = *p;
        if (!of_flat_dt_is_compatible(static_cast<unsigned long>(node), t.compatible))
            continue;
        int ret = call(*t.ops);
        if (ret != -ENODEV) {
            if (which)
                *which = &t;
            return ret;
        }
    }
    return -ENODEV;
}

int rmem_validate(int node, phys_addr_t *align)
{
    return for_node_types(node, [&](const reserved_mem_ops &o) {
        return o.node_validate ? o.node_validate(static_cast<unsigned long>(node), align) : -ENODEV;
    });
}

void rmem_fixup(int node, phys_addr_t base, phys_addr_t size)
{
    for_node_types(node, [&](const reserved_mem_ops &o) {
        return o.node_fixup ? o.node_fixup(static_cast<unsigned long>(node), base, size) : -ENODEV;
    });
}

bool has_prop(int node, const char *name) { return fdt_getprop(boot_fdt, node, name, nullptr) != nullptr; }

// A cell count property of the node, or -1 when absent.
int cells_prop(int node, const char *name)
{
    int len;
    const void *p = fdt_getprop(boot_fdt, node, name, &len);
    return p && len >= 4 ? int(get_unaligned_be32(p)) : -1;
}

// The physical address in the record's width: 32 bits on this machine.  The scan reads wider
// cells, so the value is narrowed before %pa prints it.
phys_addr_t pa(u64 v) { return phys_addr_t(v); }

// "/reserved-memory" has the root's cell counts and a "ranges".
bool reserved_mem_root_ok(int parent)
{
    if (cells_prop(parent, "#size-cells") != int(root_size_cells) ||
        cells_prop(parent, "#address-cells") != int(root_addr_cells) || !has_prop(parent, "ranges")) {
        pr_err("Reserved memory: unsupported node format, ignoring\n");
        return false;
    }
    return true;
}

// A static range: with no-map it must not already be reserved, and leaves the linear map;
// otherwise it is reserved.
int early_init_dt_reserve_memory(u64 base, u64 size, bool nomap)
{
    if (nomap) {
        if (memblock_overlaps_region(&memblock.memory, pa(base), pa(size)) &&
            memblock_is_region_reserved(pa(base), pa(size)))
            return -EBUSY;
        return memblock_mark_nomap(pa(base), pa(size));
    }
    return memblock_reserve(pa(base), pa(size));
}

int __reserved_mem_reserve_reg(int node, const char *uname)
{
    int t_len = int((root_addr_cells + root_size_cells) * 4);
    int len;
    const u32 *prop = static_cast<const u32 *>(fdt_getprop(boot_fdt, node, "reg", &len));
    if (!prop)
        return -ENOENT;
    if (len && len % t_len != 0)
        return -EINVAL; // not a well-formed "reg": the child is skipped
    phys_addr_t align = 0;
    int err = rmem_validate(node, &align);
    if (err == -ENOENT)
        return -ENOENT; // the type treats the child as having no "reg"
    if (err && err != -ENODEV)
        return err;
    bool nomap = has_prop(node, "no-map");
    while (len >= t_len) {
        u64 base = dt_mem_next_cell(int(root_addr_cells), &prop);
        u64 size = dt_mem_next_cell(int(root_size_cells), &prop);
        phys_addr_t b = pa(base);
        if (size && early_init_dt_reserve_memory(base, size, nomap) == 0)
            rmem_fixup(node, b, pa(size));
        else
            pr_err("Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n", uname, &b,
                   (unsigned long)(size >> 20));
        len -= t_len;
    }
    return 0;
}

// Records a region in the table; the first region type that takes the node makes it ready.
void fdt_init_reserved_mem_node(int node, const char *uname, phys_addr_t base, phys_addr_t size)
{
    if (reserved_mem_count == reserved_mem_limit) {
        pr_err("not enough space for all defined regions.\n");
        return;
    }
    reserved_mem *rmem = &reserved_mem_table[reserved_mem_count];
    *rmem = {uname, nullptr, base, size, nullptr};
    bool nomap = has_prop(node, "no-map");
    const reserved_mem_type *type = nullptr;
    int err = for_node_types(
        node, [&](const reserved_mem_ops &o) { return o.node_init ? o.node_init(static_cast<unsigned long>(node), rmem) : -ENODEV; },
        &type);
    if (!err) {
        rmem->ops = type->ops;
        pr_info("initialized node %s, compatible id %s\n", uname, type->compatible);
    } else if (err != -ENODEV) {
        pr_info("node %s compatible matching fail\n", uname);
        rmem->name = nullptr;
        if (nomap)
            memblock_clear_nomap(base, size);
        else
            memblock_phys_free(base, size);
        return;
    }
    bool reusable = has_prop(node, "reusable");
    phys_addr_t end = base + size - 1;
    pr_info("%pa..%pa (%lu KiB) %s %s %s\n", &rmem->base, &end, (unsigned long)(size / 1024),
            nomap ? "nomap" : "map", reusable ? "reusable" : "non-reusable", uname ? uname : "unknown");
    reserved_mem_count++;
}

int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                             phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
    phys_addr_t base = memblock_phys_alloc_range(size, align ? align : 32, start, end ? end : MEMBLOCK_ALLOC_ANYWHERE);
    if (!base)
        return -ENOMEM;
    if (nomap && memblock_mark_nomap(base, size)) {
        memblock_phys_free(base, size);
        return -ENOMEM;
    }
    *res_base = base;
    return 0;
}

// Where a range meets a recorded region: allocation then grows away from that region.
bool meets_recorded_region(phys_addr_t addr)
{
    for (int i = 0; i < reserved_mem_count; i++) {
        const reserved_mem &r = reserved_mem_table[i];
        if (addr >= r.base && addr <= r.base + r.size)
            return true;
    }
    return false;
}

int __reserved_mem_alloc_size(int node, const char *uname)
{
    int t_len = int(root_size_cells * 4);
    int len;
    const u32 *prop = static_cast<const u32 *>(fdt_getprop(boot_fdt, node, "size", &len));
    if (!prop)
        return -EINVAL;
    if (len != t_len) {
        pr_err("invalid size property in '%s' node.\n", uname);
        return -EINVAL;
    }
    phys_addr_t size = pa(dt_mem_next_cell(int(root_size_cells), &prop));
    phys_addr_t align = 0;
    prop = static_cast<const u32 *>(fdt_getprop(boot_fdt, node, "alignment", &len));
    if (prop) {
        if (len != int(root_addr_cells * 4)) {
            pr_err("invalid alignment property in '%s' node.\n", uname);
            return -EINVAL;
        }
        align = pa(dt_mem_next_cell(int(root_addr_cells), &prop));
    }
    bool nomap = has_prop(node, "no-map");
    int err = rmem_validate(node, &align);
    if (err && err != -ENODEV)
        return err;

    phys_addr_t base = 0;
    int ret = -ENOMEM;
    prop = static_cast<const u32 *>(fdt_getprop(boot_fdt, node, "alloc-ranges", &len));
    if (prop) {
        int r_len = int((root_addr_cells + root_size_cells) * 4);
        for (; len >= r_len && ret; len -= r_len) {
            phys_addr_t start = pa(dt_mem_next_cell(int(root_addr_cells), &prop));
            phys_addr_t rsize = pa(dt_mem_next_cell(int(root_size_cells), &prop));
            phys_addr_t end = start + rsize;
            bool up = meets_recorded_region(start), down = meets_recorded_region(end);
            bool saved = memblock_bottom_up();
            if (up != down)
                memblock_set_bottom_up(up);
            ret = early_init_dt_alloc_reserved_memory_arch(size, align, start, end, nomap, &base);
            memblock_set_bottom_up(saved);
        }
    } else {
        ret = early_init_dt_alloc_reserved_memory_arch(size, align, 0, 0, nomap, &base);
    }
    if (ret) {
        pr_err("failed to allocate memory for node '%s': size %lu MiB\n", uname, (unsigned long)(size >> 20));
        return -ENOMEM;
    }
    rmem_fixup(node, base, size);
    fdt_init_reserved_mem_node(node, uname, base, size);
    return 0;
}

} // namespace

int fdt_scan_reserved_mem()
{
    int parent = fdt_path_offset(boot_fdt, "/reserved-memory");
    if (parent < 0)
        return -ENODEV;
    if (!reserved_mem_root_ok(parent))
        return -EINVAL;

    int dynamic[MAX_RESERVED_REGIONS];
    int dynamic_count = 0, count = 0;
    for (int child = fdt_first_subnode(boot_fdt, parent); child >= 0; child = fdt_next_subnode(boot_fdt, child)) {
        if (!of_fdt_device_is_available(boot_fdt, unsigned(child)))
            continue;
        const char *uname = fdt_get_name(boot_fdt, child, nullptr);
        int err = __reserved_mem_reserve_reg(child, uname);
        if (!err) {
            count++;
        } else if (err == -ENOENT && has_prop(child, "size")) {
            if (dynamic_count < MAX_RESERVED_REGIONS)
                dynamic[dynamic_count++] = child;
            else
                pr_err("not enough space for all defined regions.\n");
        }
    }
    for (int i = 0; i < dynamic_count; i++) {
        int child = dynamic[i];
        if (__reserved_mem_alloc_size(child, fdt_get_name(boot_fdt, child, nullptr)) == 0)
            count++;
    }
    reserved_mem_limit = count;
    return 0;
}

namespace {

// The table moves from the built-in array to boot memory sized by the early scan's count.
void alloc_reserved_mem_array()
{
    u64 bytes = u64(unsigned(reserved_mem_limit)) * sizeof(reserved_mem);
    if (bytes > 0xffffffffull) {
        pr_err("Failed to allocate memory for reserved_mem array with err: %d", -EOVERFLOW);
        return;
    }
    if (!bytes)
        return;
    auto *array = static_cast<reserved_mem *>(memblock_alloc(phys_addr_t(bytes), 32));
    if (!array) {
        pr_err("Failed to allocate memory for reserved_mem array with err: %d", -ENOMEM);
        return;
    }
    if (reserved_mem_count > reserved_mem_limit) {
        // More records than the count allows: keep the built-in array.
        memblock_free(array, phys_addr_t(bytes));
        reserved_mem_limit = MAX_RESERVED_REGIONS;
        pr_err("Failed to allocate memory for reserved_mem array with err: %d", -EOVERFLOW);
        return;
    }
    memset(array, 0, size_t(bytes));
    memcpy(array, reserved_mem_table, size_t(reserved_mem_count) * sizeof(reserved_mem));
    reserved_mem_table = array;
}

int rmem_cmp(const void *a, const void *b)
{
    auto *ra = static_cast<const reserved_mem *>(a), *rb = static_cast<const reserved_mem *>(b);
    if (ra->base != rb->base)
        return ra->base < rb->base ? -1 : 1;
    // Smaller regions first.
    if (ra->size != rb->size)
        return ra->size < rb->size ? -1 : 1;
    return 0;
}

void __rmem_check_for_overlap()
{
    if (reserved_mem_count < 2)
        return;
    sort(reserved_mem_table, size_t(reserved_mem_count), sizeof(reserved_mem), rmem_cmp, nullptr);
    for (int i = 0; i < reserved_mem_count - 1; i++) {
        reserved_mem *this_ = &reserved_mem_table[i], *next = &reserved_mem_table[i + 1];
        if (this_->base + this_->size > next->base) {
            phys_addr_t this_end = this_->base + this_->size, next_end = next->base + next->size;
            pr_err("OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n", this_->name, &this_->base,
                   &this_end, next->name, &next->base, &next_end);
        }
    }
}

} // namespace

void fdt_scan_reserved_mem_late()
{
    if (!boot_fdt)
        return;
    int parent = fdt_path_offset(boot_fdt, "/reserved-memory");
    if (parent < 0) {
        pr_info("Reserved memory: No reserved-memory node in the DT\n");
        return;
    }
    alloc_reserved_mem_array();
    if (!reserved_mem_root_ok(parent))
        return;
    int t_len = int((root_addr_cells + root_size_cells) * 4);
    for (int child = fdt_first_subnode(boot_fdt, parent); child >= 0; child = fdt_next_subnode(boot_fdt, child)) {
        if (!of_fdt_device_is_available(boot_fdt, unsigned(child)))
            continue;
        int len;
        const u32 *prop = static_cast<const u32 *>(fdt_getprop(boot_fdt, child, "reg", &len));
        // Only a region of exactly one (address, size) entry is recorded.
        if (!prop || !t_len || len != t_len)
            continue;
        phys_addr_t align = 0;
        int err = rmem_validate(child, &align);
        if (err && err != -ENODEV)
            continue;
        u64 base = dt_mem_next_cell(int(root_addr_cells), &prop);
        u64 size = dt_mem_next_cell(int(root_size_cells), &prop);
        if (size)
            fdt_init_reserved_mem_node(child, fdt_get_name(boot_fdt, child, nullptr), pa(base), pa(size));
    }
    __rmem_check_for_overlap();
}

reserved_mem *of_reserved_mem_lookup(const device_node *np)
{
    if (!np || !np->full_name)
        return nullptr;
    const char *name = kbasename(np->full_name);
    for (int i = 0; i < reserved_mem_count; i++)
        if (reserved_mem_table[i].name && !strcmp(reserved_mem_table[i].name, name))
            return &reserved_mem_table[i];
    return nullptr;
}

int of_reserved_mem_region_to_resource(const device_node *np, unsigned int idx, resource *res)
{
    if (!np)
        return -EINVAL;
    device_node *target = of_parse_phandle(np, "memory-region", int(idx));
    if (!target || !of_device_is_available(target))
        return -ENODEV;
    reserved_mem *rmem = of_reserved_mem_lookup(target);
    if (!rmem)
        return -EINVAL;
    *res = {rmem->base, rmem->base + rmem->size - 1, rmem->name, IORESOURCE_MEM, IORES_DESC_NONE, nullptr, nullptr,
            nullptr};
    return 0;
}

int of_reserved_mem_region_to_resource_byname(const device_node *np, const char *name, resource *res)
{
    if (!name)
        return -EINVAL;
    int idx = of_property_match_string(np, "memory-region-names", name);
    if (idx < 0)
        return idx;
    return of_reserved_mem_region_to_resource(np, unsigned(idx), res);
}

int of_reserved_mem_region_count(const device_node *np)
{
    return of_count_phandle_with_args(np, "memory-region", nullptr);
}

} // namespace vorel
