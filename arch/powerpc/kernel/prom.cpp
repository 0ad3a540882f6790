// The platform's early device-tree pass: the hardware description, the command line and
// memory limit, the memory banks, the boot-memory reservations (image, tree, reserved ranges,
// initial RAM disk, old-style reservation map), the memory limit, the tree's move when it lies
// in a bad place, and the boot CPU.
#include <vorel/jump_label.h>
#include <vorel/memblock.h>
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/prom.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/init.h>
#include <vorel/of_fdt.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/seq_buf.h>
#include <vorel/string.h>
#include <vorel/utility.h>

namespace vorel {

// Gathers what the kernel must know from the flat tree before normal allocation works.
// early_init_devtree runs the steps in order: scan callbacks fill globals such as memory_limit and
// hw_description, then the reservations go into memblock, and after that a new copy of the tree
// may be allocated. A callback that returns non-zero ends its walk, while zero moves on to the
// next node. The CPU scan comes last and reads the boot CPU's ID through boot_fdt, which by then
// points at the copy if one was made.
static constinit char hw_description_buf[128] = {};
constinit seq_buf hw_description = {hw_description_buf, sizeof(hw_description_buf), 0};
// Stays -1 until the CPU scan finds the boot CPU; early_init_devtree ends in BUG() if it is still
// negative.
constinit int boot_cpu_id = -1;
constinit int boot_cpu_hwid = -1;

extern "C" char _end[];

static int early_init_dt_scan_model(unsigned long node, const char *, int depth, void *)
{
    if (depth != 0)
        return 0;
    const char *model = static_cast<const char *>(of_get_flat_dt_prop(node, "model", nullptr));
    if (model)
        seq_buf_printf(&hw_description, "%s ", model);
    return 1; // the root only
}

static int early_init_dt_scan_chosen_ppc(unsigned long node, const char *uname, int depth, void *data)
{
    if (depth != 1 || (strcmp(uname, "chosen") && strcmp(uname, "chosen@0")))
        return 0;
    if (early_init_dt_scan_chosen(static_cast<char *>(data)) != 0)
        return 0;
    int len;
    const void *lim = of_get_flat_dt_prop(node, "vorel,memory-limit", &len);
    if (lim && len >= 4)
        memory_limit = get_unaligned_be32(lim);
    return 1;
}

// Offset 28 of the flat-tree header holds the boot CPU's physical ID, stored big-endian.
static u32 fdt_boot_cpuid_phys(const void *blob) { return get_unaligned_be32(static_cast<const u8 *>(blob) + 28); }

// The firmware's feature properties, which the Wii's tree does not carry.  The facilities
// they name map to the feature words this kernel tests.
namespace {

constexpr u32 UF_FPU = 0x08000000, UF_MMU = 0x04000000, UF_LE = 0x00000001;

// An entry starts with the byte and bit to test, bit 0 being the most significant, and the invert
// flag; then come the CPU, MMU and two user feature masks.
constexpr ibm_feature ibm_pa_features[] = {
    {0, 0, false, 0, 0, UF_MMU, 0},
    {0, 1, false, 0, 0, UF_FPU, 0},
    {0, 2, false, 0, MMU_FTR_HPTE_TABLE, 0, 0},
    {0, 3, false, 0, MMU_FTR_USE_HIGH_BATS, 0, 0},
    {0, 6, false, 0x00000001, 0, 0, 0}, // coherent instruction cache
    {1, 0, false, 0x00000008, 0, 0, 0}, // nap
    {1, 1, false, 0x00010000, 0, 0, 0}, // doze
    {1, 2, true, 0x00002000, 0, 0, 0},  // L2 cache control, gone when the bit is clear
    {2, 0, false, 0, 0, UF_LE, 0},
};
static_assert(ARRAY_SIZE(ibm_pa_features) == 9);

constexpr ibm_feature ibm_pi_features[] = {
    {0, 0, true, 0x80000000, 0, 0, 0}, // paired singles, gone when the bit is clear
    {0, 1, false, 0x00000080, 0, 0, 0}, // lightweight sync
};
static_assert(ARRAY_SIZE(ibm_pi_features) == 2);

} // namespace

void scan_features(const u8 *ftrs, int len, const ibm_feature *table, unsigned n)
{
    // The first block of type 0; one that runs past the property ends the search.
    for (;;) {
        if (len < 2)
            return;
        // The length byte leaves out the two header bytes: 6 means an 8-byte block.
        int block = 2 + ftrs[0];
        if (block > len)
            return;
        if (ftrs[1] == 0)
            break;
        ftrs += block;
        len -= block;
    }
    unsigned size = ftrs[0];
    for (const ibm_feature *f = table; f < table + n; f++) {
        // A block too short to hold the byte says nothing about the feature, so even an inverted
        // entry leaves it alone.
        if (f->byte >= size)
            continue;
        // For bit 2 the shift is 5, so a data byte of 0x20 gives 1. A plain entry can only add
        // features and an inverted one can only remove them.
        bool set = (ftrs[2 + f->byte] >> (7 - f->bit)) & 1;
        if (set && !f->invert) {
            cur_cpu_spec->cpu_features |= f->cpu_features;
            cur_cpu_spec->mmu_features |= f->mmu_features;
            cur_cpu_spec->cpu_user_features |= f->user_features;
            cur_cpu_spec->cpu_user_features2 |= f->user_features2;
        } else if (!set && f->invert) {
            cur_cpu_spec->cpu_features &= ~f->cpu_features;
            cur_cpu_spec->mmu_features &= ~f->mmu_features;
            cur_cpu_spec->cpu_user_features &= ~f->user_features;
            cur_cpu_spec->cpu_user_features2 &= ~f->user_features2;
        }
    }
}

noinline void check_cpu_features(unsigned long node, const char *name, const ibm_feature *table, unsigned n)
{
    int len;
    const u8 *prop = static_cast<const u8 *>(of_get_flat_dt_prop(node, name, &len));
    if (prop)
        scan_features(prop, len, table, n);
}

static int early_init_dt_scan_cpus(unsigned long node, const char *, int, void *)
{
    const char *type = static_cast<const char *>(of_get_flat_dt_prop(node, "device_type", nullptr));
    if (!type || strcmp(type, "cpu"))
        return 0;
    int len;
    const u32 *intserv = static_cast<const u32 *>(of_get_flat_dt_prop(node, "ibm,ppc-interrupt-server#s", &len));
    if (!intserv)
        intserv = static_cast<const u32 *>(of_get_flat_dt_prop(node, "reg", &len));
    if (!intserv)
        return 0;
    // One cell per hardware thread. A property under four bytes gives zero, and the search then
    // fails before nthreads is used as a divisor.
    int nthreads = len / 4;
    bool found = false;
    int idx = 0;
    for (int i = 0; i < nthreads; i++)
        if (get_unaligned_be32(intserv + i) == fdt_boot_cpuid_phys(boot_fdt)) {
            found = true;
            idx = i;
            break;
        }
    if (!found)
        return 0;
    constexpr int nr_cpu_ids = 1;
    boot_cpu_id = 0;
    if (nr_cpu_ids % nthreads) {
        WARN_ON((nthreads & (nthreads - 1)) != 0);
        printk(KERN_WARNING "nr_cpu_ids was not a multiple of threads_per_core, adjusted to %d\n", 1);
    }
    int hwid = int(get_unaligned_be32(intserv + idx));
    if (idx >= nr_cpu_ids) {
        printk(KERN_WARNING "Boot CPU %d (core hwid %d) >= nr_cpu_ids, adjusted boot CPU to %d\n", idx, hwid, idx);
    }
    boot_cpu_hwid = hwid;
    const u32 *ver = static_cast<const u32 *>(of_get_flat_dt_prop(node, "cpu-version", &len));
    u32 logical_pvr = 0;
    // Only a value whose top byte is 0x0f is taken as a logical PVR; otherwise logical_pvr stays 0
    // and is left out of the description.
    if (ver && len >= 4 && (get_unaligned_be32(ver) & 0xff000000) == 0x0f000000) {
        logical_pvr = get_unaligned_be32(ver);
        identify_cpu(0, logical_pvr);
    }
    // Both scans edit cur_cpu_spec in place, so the CPU must be identified before them.
    check_cpu_features(node, "ibm,pa-features", ibm_pa_features, ARRAY_SIZE(ibm_pa_features));
    check_cpu_features(node, "ibm,pi-features", ibm_pi_features, ARRAY_SIZE(ibm_pi_features));
    seq_buf_printf(&hw_description, "%s 0x%04lx ", cur_cpu_spec->cpu_name, (unsigned long)mfspr_pvr());
    if (logical_pvr)
        seq_buf_printf(&hw_description, "0x%04x ", logical_pvr);
    return 1;
}

static void reserve_ranges(const void *blob)
{
    int len;
    const u8 *p = static_cast<const u8 *>(of_get_flat_dt_prop(of_get_flat_dt_root(), "reserved-ranges", &len));
    if (!p)
        return;
    // An entry is a 64-bit base and a 64-bit size, of which the low words at offsets 4 and 12 are
    // used. An incomplete last entry is ignored.
    for (int i = 0; i + 16 <= len; i += 16) {
        u32 base = get_unaligned_be32(p + i + 4), size = get_unaligned_be32(p + i + 12);
        if (size)
            memblock_reserve(base, size);
    }
}

// A reservation map with a non-zero high word in its first entry is read as 32-bit pairs.
static void early_reserve_mem_old(const void *blob)
{
    // Header offset 16 holds the map's offset from the start of the blob.
    const u8 *map = static_cast<const u8 *>(blob) + get_unaligned_be32(static_cast<const u8 *>(blob) + 16);
    if (get_unaligned_be32(map) == 0)
        return;
    for (const u8 *p = map;; p += 8) {
        u32 base = get_unaligned_be32(p), size = get_unaligned_be32(p + 4);
        // A zero size ends the list, whatever the base.
        if (!size)
            break;
        memblock_reserve(base, size);
    }
}

bool fdt_needs_move(u64 limit, u64 start, u64 size, u64 initrd_lo, u64 initrd_hi, bool (*is_memory)(u64))
{
    // A limit of 0 means none. The end is exclusive: with limit 0x1000000, a tree of 0x1000 bytes
    // at 0xfff000 stays, and one byte more moves it.
    if (limit && (limit >> 32) == 0 && start + size > limit)
        return true;
    if (!is_memory(start + size - 1))
        return true;
    // Half-open ranges overlap when each starts before the other ends; an empty disk range is
    // skipped.
    if (initrd_hi > initrd_lo && start < initrd_hi && start + size > initrd_lo)
        return true;
    return false;
}

static bool memblock_is_memory_u64(u64 a) { return memblock_is_memory(a); }

static void move_device_tree()
{
    u64 start = boot_fdt_phys, size = fdt_total_size(boot_fdt);
    u64 lo = phys_initrd_start & ~u64(PAGE_SIZE - 1);
    u64 hi = (phys_initrd_start + phys_initrd_size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    // Rounding a zero-sized disk with an unaligned start would give a whole page, so the range is
    // emptied here.
    if (!phys_initrd_size)
        lo = hi = 0;
    if (!fdt_needs_move(memory_limit, start, size, lo, hi, memblock_is_memory_u64))
        return;
    void *p = memblock_alloc_try_nid_raw(size, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!p)
        panic("Failed to allocate %lu bytes to move device tree\n", (unsigned long)size);
    memcpy(p, boot_fdt, size_t(size));
    // The virtual and physical addresses must both follow the copy, since later readers go through
    // them.
    boot_fdt = p;
    boot_fdt_phys = reinterpret_cast<unsigned long>(p) - PAGE_OFFSET;
}

void early_init_devtree(void *params)
{
    unsigned long phys = reinterpret_cast<unsigned long>(params) - PAGE_OFFSET;
    if (!early_init_dt_verify(params, phys))
        panic("BUG: Failed verifying flat device tree, bad version?");
    of_scan_flat_dt(early_init_dt_scan_model, nullptr);
    of_scan_flat_dt(early_init_dt_scan_chosen_ppc, boot_cmdline);
    early_init_dt_scan_root();
    early_init_dt_scan_memory();
    // Early parameter handlers may flip static keys, so jump labels are set up first.
    jump_label_init();
    parse_early_param();
    if (memory_limit && memory_limit < first_block_size)
        first_block_size = memory_limit;
    setup_initial_memory_limit(memory_start, first_block_size);
    u64 image_end = (reinterpret_cast<unsigned long>(_end) - PAGE_OFFSET + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    memblock_reserve(0, image_end);
    early_init_fdt_reserve_self();
    early_init_fdt_scan_reserved_mem();
    reserve_ranges(boot_fdt);
    if (phys_initrd_start && phys_initrd_size) {
        // Partly used pages are reserved whole. With 4 KB pages, a disk of 0x1000 bytes at
        // 0x1000800 gives lo 0x1000000 and hi 0x1002000, which is two pages.
        u64 lo = phys_initrd_start & ~u64(PAGE_SIZE - 1);
        u64 hi = (phys_initrd_start + phys_initrd_size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
        memblock_reserve(lo, hi - lo);
    }
    early_reserve_mem_old(boot_fdt);
    u64 limit = memory_limit ? memory_limit : memblock_phys_mem_size();
    limit = (limit + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    memblock_enforce_memory_limit(limit);
    // From here memblock may allocate larger arrays for itself, so the ranges in use must already
    // be reserved.
    memblock_allow_resize();
    memblock_dump_all();
    // Needs the reservations and the enforced limit in place, so that the copy lands in free
    // memory below the limit.
    move_device_tree();
    of_scan_flat_dt(early_init_dt_scan_cpus, nullptr);
    if (boot_cpu_id < 0) {
        printk(KERN_ERR "Failed to identify boot CPU !\n");
        BUG();
    }
}

} // namespace vorel
