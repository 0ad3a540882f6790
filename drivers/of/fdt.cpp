// The early device-tree scan: the blob is read in place (libfdt) before any allocator exists.
// It adopts the boot loader's blob, reads the root's cell counts, "/chosen" (command line and
// initial RAM disk) and the memory banks, and reserves the blob and the regions it lists.
#include <vorel/memblock.h>
#include <vorel/byteorder.h>
#include <vorel/crc.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/libfdt.h>
#include <vorel/of_fdt.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/random.h>
#include <vorel/printk.h>
#include <vorel/string.h>


namespace vorel {

constinit u64 boot_fdt_phys = 0;
constinit u32 boot_fdt_crc = 0;
constinit u32 root_addr_cells = 1, root_size_cells = 1;
constinit int chosen_offset = -1;
constinit unsigned long initrd_start = 0, initrd_end = 0;
constinit bool initrd_below_start_ok = false;
constinit u64 phys_initrd_start = 0, phys_initrd_size = 0;

u32 fdt_total_size(const void *blob) { return get_unaligned_be32(static_cast<const u8 *>(blob) + 4); }

u32 of_fdt_crc(const void *blob)
{
    return crc32_be(0xffffffff, static_cast<const u8 *>(blob), fdt_total_size(blob));
}

bool early_init_dt_verify(void *blob, u64 phys)
{
    if (!blob || fdt_check_header(blob) != 0)
        return false;
    boot_fdt = blob;
    boot_fdt_phys = phys;
    boot_fdt_crc = of_fdt_crc(blob);
    early_init_dt_scan_root();
    return true;
}

static u32 first_cell(const void *p) { return get_unaligned_be32(p); }

int early_init_dt_scan_root()
{
    int node = fdt_path_offset(boot_fdt, "/");
    if (node < 0)
        return -ENODEV;
    root_size_cells = root_addr_cells = 1;
    int len;
    const void *p = fdt_getprop(boot_fdt, node, "#size-cells", &len);
    if (p && len >= 4)
        root_size_cells = first_cell(p);
    else
        printk(KERN_WARNING "No '#size-cells' in root node\n");
    p = fdt_getprop(boot_fdt, node, "#address-cells", &len);
    if (p && len >= 4)
        root_addr_cells = first_cell(p);
    else
        printk(KERN_WARNING "No '#address-cells' in root node\n");
    return 0;
}


static u64 read_number(const void *p, int cells)
{
    const u32 *c = static_cast<const u32 *>(p);
    return dt_mem_next_cell(cells, &c);
}

int early_init_dt_scan_chosen(char *cmdline)
{
    int node = fdt_path_offset(boot_fdt, "/chosen");
    if (node < 0)
        node = fdt_path_offset(boot_fdt, "/chosen@0");
    if (node >= 0) {
        chosen_offset = node;
        int len, elen;
        const void *s = fdt_getprop(boot_fdt, node, "vorel,initrd-start", &len);
        const void *e = s ? fdt_getprop(boot_fdt, node, "vorel,initrd-end", &elen) : nullptr;
        if (s && e) {
            u64 start = read_number(s, len / 4), end = read_number(e, elen / 4);
            if (start <= end) {
                initrd_start = static_cast<unsigned long>(start + 0xc0000000);
                initrd_end = static_cast<unsigned long>(end + 0xc0000000);
                initrd_below_start_ok = true;
                phys_initrd_start = start;
                phys_initrd_size = end - start;
            }
        }
        const void *seed = fdt_getprop(boot_fdt, node, "rng-seed", &len);
        if (seed && len > 0) {
            add_bootloader_randomness(seed, size_t(len));
            fdt_nop_property(boot_fdt, node, "rng-seed");
            boot_fdt_crc = of_fdt_crc(boot_fdt);
        }
        const void *args = fdt_getprop(boot_fdt, node, "bootargs", &len);
        if (args && len > 0)
            sized_strscpy(cmdline, static_cast<const char *>(args), size_t(min(len, int(COMMAND_LINE_SIZE))));
    }
    // The built-in default command line is empty in this build.
    return 0;
}

bool of_fdt_device_is_available(const void *blob, unsigned long node)
{
    int len;
    const char *status = static_cast<const char *>(fdt_getprop(blob, int(node), "status", &len));
    if (!status)
        return true;
    return !strcmp(status, "okay") || !strcmp(status, "ok");
}

bool early_init_dt_scan_memory()
{
    bool found = false;
    for (int node = fdt_first_subnode(boot_fdt, 0); node >= 0; node = fdt_next_subnode(boot_fdt, node)) {
        int len;
        const char *type = static_cast<const char *>(fdt_getprop(boot_fdt, node, "device_type", &len));
        if (!type || strcmp(type, "memory") || !of_fdt_device_is_available(boot_fdt, unsigned(node)))
            continue;
        // Malformed entries (root cell counts summing to 0 or wider than a number included)
        // read as absent.
        int entries;
        const u32 *reg = of_flat_dt_get_addr_size_prop(unsigned(node), "vorel,usable-memory", &entries);
        if (!entries)
            reg = of_flat_dt_get_addr_size_prop(unsigned(node), "reg", &entries);
        if (!entries)
            continue;
        bool hotplug = fdt_getprop(boot_fdt, node, "hotpluggable", nullptr) != nullptr;
        for (int i = 0; i < entries; i++) {
            u64 base, size;
            of_flat_dt_read_addr_size(reg, i, &base, &size);
            if (!size)
                continue;
            early_init_dt_add_memory_arch(base, size);
            found = true;
            if (hotplug && memblock_mark_hotplug(base, size))
                printk(KERN_WARNING "OF: fdt: failed to mark hotplug range 0x%llx - 0x%llx\n",
                       (unsigned long long)base, (unsigned long long)(base + size));
        }
    }
    return found;
}

void early_init_dt_check_for_usable_mem_range()
{
    if (chosen_offset < 0)
        return;
    int entries;
    const u32 *prop = of_flat_dt_get_addr_size_prop(unsigned(chosen_offset), "vorel,usable-memory-range", &entries);
    if (!prop || !entries)
        return;
    u64 base[2], size[2] = {0, 0};
    for (int i = 0; i < min(entries, 2); i++)
        of_flat_dt_read_addr_size(prop, i, &base[i], &size[i]);
    memblock_cap_memory_range(phys_addr_t(base[0]), phys_addr_t(size[0]));
    if (entries > 1 && size[1])
        memblock_add(phys_addr_t(base[1]), phys_addr_t(size[1]));
}

void early_init_dt_scan_nodes()
{
    if (early_init_dt_scan_chosen(boot_cmdline))
        printk(KERN_WARNING "OF: fdt: No chosen node found, continuing without\n");
    early_init_dt_scan_memory();
    early_init_dt_check_for_usable_mem_range();
}

bool early_init_dt_scan(void *blob, u64 phys)
{
    if (!early_init_dt_verify(blob, phys))
        return false;
    early_init_dt_scan_nodes();
    return true;
}

unsigned long of_get_flat_dt_root() { return 0; }



void early_init_fdt_reserve_self()
{
    if (boot_fdt)
        memblock_reserve(boot_fdt_phys, fdt_total_size(boot_fdt));
}

void early_init_fdt_scan_reserved_mem()
{
    if (!boot_fdt)
        return;
    fdt_scan_reserved_mem();
    for (int n = 0;; n++) {
        u64 base, size;
        if (fdt_get_mem_rsv(boot_fdt, n, &base, &size) < 0) {
            printk(KERN_ERR "OF: fdt: Invalid memory reservation block index %d\n", n);
            break;
        }
        if (!size)
            break;
        memblock_reserve(base, size);
    }
}

} // namespace vorel

// ---- Unflattening: the blob becomes the linked tree of nodes and properties, in two passes
// (size, then build) over one block that ends in a marker.

#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/slab.h>

namespace vorel {

constexpr u32 TREE_END_MARKER = 0xdeadbeef;
constexpr int FDT_MAX_DEPTH = 64;

// A blob of the root alone: "#address-cells" = 2, "#size-cells" = 2 (version 17, 131 bytes).
alignas(8) constinit const unsigned char dtb_empty_root[] = {
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x83, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x68,
    0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x1b, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x23, 0x61, 0x64, 0x64, 0x72, 0x65, 0x73, 0x73,
    0x2d, 0x63, 0x65, 0x6c, 0x6c, 0x73, 0x00, 0x23, 0x73, 0x69, 0x7a, 0x65, 0x2d, 0x63, 0x65, 0x6c,
    0x6c, 0x73, 0x00,
};
constinit const unsigned dtb_empty_root_size = sizeof dtb_empty_root;

device_node *of_root = nullptr;

static DEFINE_MUTEX(of_fdt_unflatten_mutex);

namespace {

uintptr_t align_up(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

void *fdt_place(uintptr_t *mem, size_t size, size_t align)
{
    *mem = align_up(*mem, align);
    void *res = reinterpret_cast<void *>(*mem);
    *mem += size;
    return res;
}

void populate_properties(const void *blob, int offset, uintptr_t *mem, device_node *np, const char *nodename,
                         bool dryrun)
{
    // The size pass places nothing: np and the records are positions only.
    property **pprev = dryrun ? nullptr : &np->properties;
    bool has_name = false;
    for (int cur = fdt_first_property_offset(blob, offset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
        const char *pname;
        int sz;
        const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
        if (!val) {
            printk(KERN_WARNING "OF: fdt: Cannot locate property at 0x%x\n", unsigned(cur));
            continue;
        }
        if (!pname) {
            printk(KERN_WARNING "OF: fdt: Cannot find property name at 0x%x\n", unsigned(cur));
            continue;
        }
        if (!strcmp(pname, "name"))
            has_name = true;
        auto *pp = static_cast<property *>(fdt_place(mem, sizeof(property), alignof(property)));
        if (dryrun)
            continue;
        if ((!strcmp(pname, "phandle") || !strcmp(pname, "vorel,phandle")) && sz >= 4) {
            if (!np->phandle)
                np->phandle = get_unaligned_be32(val);
        }
        if (!strcmp(pname, "ibm,phandle") && sz >= 4)
            np->phandle = get_unaligned_be32(val);
        pp->name = pname;
        pp->length = sz;
        pp->value = const_cast<void *>(val);
        *pprev = pp;
        pprev = &pp->next;
    }
    if (!has_name) {
        const char *p = nodename, *ps = p, *pa = nullptr;
        while (*p) {
            if (*p == '@')
                pa = p;
            else if (*p == '/')
                ps = p + 1, pa = nullptr;
            p++;
        }
        if (pa < ps)
            pa = p;
        size_t len = size_t(pa - ps) + 1;
        auto *pp = static_cast<property *>(fdt_place(mem, sizeof(property) + len, alignof(property)));
        if (!dryrun) {
            pp->name = "name";
            pp->length = int(len);
            pp->value = pp + 1;
            *pprev = pp;
            memcpy(pp->value, ps, len - 1);
            static_cast<char *>(pp->value)[len - 1] = 0;
        }
    }
}

int populate_node(const void *blob, int offset, uintptr_t *mem, device_node *dad, device_node **pnp, bool dryrun)
{
    int len;
    *pnp = nullptr;
    const char *pathp = fdt_get_name(blob, offset, &len);
    if (!pathp)
        return len;
    len++;
    auto *np = static_cast<device_node *>(fdt_place(mem, sizeof(device_node) + size_t(len), alignof(device_node)));
    if (!dryrun) {
        char *fn = reinterpret_cast<char *>(np + 1);
        np->full_name = fn;
        memcpy(fn, pathp, size_t(len));
        np->fwnode.ops = &of_fwnode_ops;
        INIT_LIST_HEAD(&np->fwnode.suppliers);
        INIT_LIST_HEAD(&np->fwnode.consumers);
        if (dad) {
            np->parent = dad;
            np->sibling = dad->child;
            dad->child = np;
        }
    }
    populate_properties(blob, offset, mem, np, pathp, dryrun);
    if (!dryrun) {
        np->name = static_cast<const char *>(__of_get_property(np, "name", nullptr));
        if (!np->name)
            np->name = "<NULL>";
    }
    *pnp = np;
    return 0;
}

void reverse_nodes(device_node *parent)
{
    // Depth first, without recursion: reverse each child list once, then walk into it.
    device_node *np = parent;
    while (np) {
        device_node *prev = nullptr, *child = np->child;
        while (child) {
            device_node *next = child->sibling;
            child->sibling = prev;
            prev = child;
            child = next;
        }
        np->child = prev;
        if (np->child) {
            np = np->child;
            continue;
        }
        while (np != parent && !np->sibling)
            np = np->parent;
        if (np == parent)
            break;
        np = np->sibling;
    }
}

int unflatten_dt_nodes(const void *blob, void *mem, device_node *dad, device_node **nodepp)
{
    device_node *root = nullptr, *nps[FDT_MAX_DEPTH];
    int depth, initial_depth, offset;
    bool dryrun = !mem;
    uintptr_t base = reinterpret_cast<uintptr_t>(mem), cur = base;
    static bool depth_warned = false;

    if (nodepp)
        *nodepp = nullptr;
    // With a parent the walk starts one level below it.
    depth = initial_depth = dad ? 1 : 0;
    root = dad;
    nps[depth] = dad;
    for (offset = 0; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        if (depth >= FDT_MAX_DEPTH - 1) {
            if (!depth_warned) {
                depth_warned = true;
                printk(KERN_WARNING "OF: fdt: node nesting of %d levels and more is skipped\n", FDT_MAX_DEPTH - 1);
            }
            continue;
        }
        int ret = populate_node(blob, offset, &cur, nps[depth], &nps[depth + 1], dryrun);
        if (ret < 0)
            return ret;
        if (!dryrun && nodepp && !*nodepp)
            *nodepp = nps[depth + 1];
        if (!dryrun && !root)
            root = nps[depth + 1];
    }
    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        printk(KERN_ERR "OF: fdt: Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    if (!dryrun)
        reverse_nodes(root);
    return int(cur - base);
}

void *kernel_tree_alloc(u64 size, u64 align)
{
    (void)align;
    return kzalloc(size_t(size), GFP_KERNEL);
}

} // namespace

void *__unflatten_device_tree(const void *blob, device_node *dad, device_node **mynodes,
                              void *(*dt_alloc)(u64 size, u64 align), bool detached)
{
    if (mynodes)
        *mynodes = nullptr;
    if (!blob)
        return nullptr;
    if (fdt_check_header(blob)) {
        printk(KERN_ERR "OF: fdt: Invalid device tree blob header\n");
        return nullptr;
    }
    int size = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
    if (size <= 0)
        return nullptr;
    size_t sz = align_up(size_t(size), 4);
    auto *mem = static_cast<u8 *>(dt_alloc(sz + 4, 4));
    if (!mem)
        return nullptr;
    memset(mem, 0, sz);
    put_unaligned_be32(TREE_END_MARKER, mem + sz);
    int built = unflatten_dt_nodes(blob, mem, dad, mynodes);
    if (get_unaligned_be32(mem + sz) != TREE_END_MARKER)
        printk(KERN_WARNING "OF: fdt: End of tree marker overwritten: %08x\n", get_unaligned_be32(mem + sz));
    if (built <= 0)
        return nullptr;
    if (detached && mynodes && *mynodes)
        (*mynodes)->flags |= 1ul << OF_DETACHED;
    return mem;
}

void *of_fdt_unflatten_tree(const unsigned long *blob, device_node *dad, device_node **mynodes)
{
    mutex_guard g(of_fdt_unflatten_mutex);
    return __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
}

void *early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
    return __memblock_alloc_or_panic(phys_addr_t(size), phys_addr_t(align), "early_init_dt_alloc_memory_arch");
}

void *copy_device_tree(const void *blob)
{
    u32 size = fdt_total_size(blob);
    void *dt = __memblock_alloc_or_panic(size, 64, "copy_device_tree");
    memcpy(dt, blob, size);
    return dt;
}

void unflatten_device_tree()
{
    // The static reserved regions are recorded first, and their overlaps reported.
    fdt_scan_reserved_mem_late();
    const void *blob = boot_fdt;
    if (!blob) {
        if (fdt_total_size(dtb_empty_root) > dtb_empty_root_size) {
            printk(KERN_ERR "OF: fdt: invalid size in dtb_empty_root\n");
            return;
        }
        boot_fdt_crc = of_fdt_crc(dtb_empty_root);
        blob = copy_device_tree(dtb_empty_root);
    }
    __unflatten_device_tree(blob, nullptr, &of_root, early_init_dt_alloc_memory_arch, false);
    of_alias_scan(early_init_dt_alloc_memory_arch);
}

void unflatten_and_copy_device_tree()
{
    if (boot_fdt)
        boot_fdt = copy_device_tree(boot_fdt);
    unflatten_device_tree();
}

} // namespace vorel
