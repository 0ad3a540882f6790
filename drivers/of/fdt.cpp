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
#include <vorel/of_fdt.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/random.h>
#include <vorel/printk.h>
#include <vorel/string.h>

// The libfdt calls used here (compiled from its own sources).
extern "C" {
int fdt_check_header(const void *fdt);
int fdt_path_offset(const void *fdt, const char *path);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
int fdt_next_node(const void *fdt, int offset, int *depth);
int fdt_first_subnode(const void *fdt, int offset);
int fdt_next_subnode(const void *fdt, int offset);
const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp);
int fdt_nop_property(void *fdt, int nodeoffset, const char *name);
int fdt_get_mem_rsv(const void *fdt, int n, vorel::u64 *address, vorel::u64 *size);
}

namespace vorel {

constinit u64 boot_fdt_phys = 0;
constinit u32 boot_fdt_crc = 0;
constinit u32 root_addr_cells = 1, root_size_cells = 1;
constinit int chosen_offset = -1;
constinit unsigned long initrd_start = 0, initrd_end = 0;
constinit bool initrd_below_start_ok = false;
constinit u64 phys_initrd_start = 0, phys_initrd_size = 0;

u32 fdt_total_size(const void *blob) { return get_unaligned_be32(static_cast<const u8 *>(blob) + 4); }

static u32 fdt_crc(const void *blob)
{
    return crc32_be(0xffffffff, static_cast<const u8 *>(blob), fdt_total_size(blob));
}

bool early_init_dt_verify(void *blob, u64 phys)
{
    if (!blob || fdt_check_header(blob) != 0)
        return false;
    boot_fdt = blob;
    boot_fdt_phys = phys;
    boot_fdt_crc = fdt_crc(blob);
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
            boot_fdt_crc = fdt_crc(boot_fdt);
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
    int cells = int(root_addr_cells + root_size_cells);
    for (int node = fdt_first_subnode(boot_fdt, 0); node >= 0; node = fdt_next_subnode(boot_fdt, node)) {
        int len;
        const char *type = static_cast<const char *>(fdt_getprop(boot_fdt, node, "device_type", &len));
        if (!type || strcmp(type, "memory") || !of_fdt_device_is_available(boot_fdt, unsigned(node)))
            continue;
        const u32 *reg = static_cast<const u32 *>(fdt_getprop(boot_fdt, node, "vorel,usable-memory", &len));
        if (!reg || len % (cells * 4) || !len)
            reg = static_cast<const u32 *>(fdt_getprop(boot_fdt, node, "reg", &len));
        if (!reg || !cells || len % (cells * 4) || !len)
            continue;
        bool hotplug = fdt_getprop(boot_fdt, node, "hotpluggable", nullptr) != nullptr;
        for (int n = len / (cells * 4); n > 0; n--) {
            u64 base = dt_mem_next_cell(int(root_addr_cells), &reg);
            u64 size = dt_mem_next_cell(int(root_size_cells), &reg);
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
