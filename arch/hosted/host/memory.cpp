// Physical memory and the kernel window of a hosted kernel program (see hosted/memory.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <map>
#include <unistd.h>

#include <asm/page.h>
#include <hosted/memory.h>
#include <hosted/window.h>

extern "C" {
#include <libfdt.h>
}

namespace vorel {

// Backs the machine's RAM with one memory file in which a byte's offset is its physical address.
// Banks are shared mappings of that file at PAGE_OFFSET plus their base, and single pages can be
// mapped again at module or vmalloc addresses, so both addresses reach the same bytes. The rest of
// the window stays reserved without access. hosted_memory_init must come first; after it, a new
// memory map or a reset goes through map_banks, which rebuilds the mappings and empties RAM.
constinit u32 hosted_linear_end = PAGE_OFFSET;

namespace {

constexpr u32 MAX_RAM_END = 0x30000000; // 768 MiB: the linear map ends by 0xf0000000

struct memory_state {
    int fd = -1;
    hosted_bank banks[HOSTED_MAX_BANKS] = {};
    unsigned nbanks = 0;
    u32 window_top = 0; // the kernel window is reserved up to here
    u32 image_next = HOSTED_IMAGE_START;
    // True while banks holds the console's own map, which lets a reset skip copying it again.
    bool console_map = false;
};

memory_state mem;

// Kernel pages mapped at their kernel address outside the linear map: address -> RAM page.
std::map<u32, u32> kernel_pages;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "hosted: %s\n", what);
    abort();
}

void *map_at(u32 va, u32 size, int prot, int flags, int fd, u32 off)
{
    // MAP_FIXED replaces whatever is mapped in the range, so callers change a mapping in one step
    // without unmapping first.
    return mmap(reinterpret_cast<void *>(uintptr_t(va)), size, prot, flags | MAP_FIXED, fd, off);
}

// Everything of the window that is not RAM: inaccessible, reserved so the host places nothing
// there.
void reserve(u32 va, u32 size)
{
    // mmap rejects a length of zero, so an empty range is skipped rather than treated as a
    // failure.
    if (size && map_at(va, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED)
        die("cannot reserve the kernel window");
}

void map_banks()
{
    // The file's contents are RAM: shrinking it to 0 and back zeroes every page.
    if (ftruncate(mem.fd, 0) != 0 || ftruncate(mem.fd, off_t(hosted_ram_end())) != 0)
        die("cannot size the RAM file");
    // The task-stack area at the top of the window keeps its stacks across resets.
    reserve(PAGE_OFFSET, hosted_stack_area_lo() - PAGE_OFFSET);
    reserve(MODULES_VADDR, MODULES_END - MODULES_VADDR);
    // The two reservations above have already replaced these pages' mappings, so the records must
    // go too.
    kernel_pages.clear();
    for (unsigned i = 0; i < mem.nbanks; i++) {
        const hosted_bank &b = mem.banks[i];
        if (map_at(PAGE_OFFSET + b.base, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd, b.base) == MAP_FAILED)
            die("cannot map RAM at its kernel address");
    }
    // This is the end of the last bank, so holes between banks count as part of the linear range.
    hosted_linear_end = PAGE_OFFSET + hosted_ram_end();
}

bool refuse(const char *why)
{
    fprintf(stderr, "hosted: memory map refused: %s\n", why);
    return false;
}

bool valid_map(const hosted_bank *banks, unsigned n)
{
    if (n == 0)
        return refuse("no memory bank");
    if (n > HOSTED_MAX_BANKS)
        return refuse("too many memory banks");
    // Requiring each base to be at or above the previous end gives both sorting and separation;
    // hosted_ram_end relies on it when it takes the last bank as the highest.
    u32 end = 0;
    for (unsigned i = 0; i < n; i++) {
        if ((banks[i].base | banks[i].size) & (PAGE_SIZE - 1))
            return refuse("a bank is not page-aligned");
        if (banks[i].size == 0)
            return refuse("a bank is empty");
        if (banks[i].base < end)
            return refuse("banks overlap or are out of order");
        // The sum is 64-bit so that a huge size cannot wrap below the limit; past this check the
        // 32-bit sum fits.
        if (u64(banks[i].base) + banks[i].size > MAX_RAM_END)
            return refuse("a bank ends above 768 MiB");
        end = banks[i].base + banks[i].size;
    }
    if (banks[0].base != 0 || banks[0].size < HOSTED_IMAGE_END)
        return refuse("the kernel needs RAM from physical address 0");
    return true;
}

} // namespace

void hosted_memory_init(u32 window_top)
{
    mem.fd = memfd_create("vorel-ram", 0);
    if (mem.fd < 0)
        die("cannot create the RAM file");
    // Must be set before hosted_stack_area_lo is used below, since that is computed from it.
    mem.window_top = window_top;
    if (window_top < PAGE_OFFSET + 0x20000000 + HOSTED_STACK_AREA_SIZE)
        die("the kernel window is too small for RAM, the vmalloc area and the task stacks");
    reserve(MODULES_VADDR, MODULES_END - MODULES_VADDR);
    // The stack area is reserved only here; map_banks leaves it alone so that live task stacks
    // survive.
    reserve(hosted_stack_area_lo(), window_top - hosted_stack_area_lo());
    hosted_memory_reset();
}

u32 hosted_window_top() { return mem.window_top; }
u32 hosted_stack_area_lo() { return (mem.window_top - HOSTED_STACK_AREA_SIZE) & PAGE_MASK; }

unsigned hosted_memory_banks(const hosted_bank **banks)
{
    *banks = mem.banks;
    return mem.nbanks;
}

u32 hosted_ram_end() { return mem.nbanks ? mem.banks[mem.nbanks - 1].base + mem.banks[mem.nbanks - 1].size : 0; }

// Rounds down after adding 16 MiB, which leaves a gap above RAM: an end of 0x01800000 gives
// 0xc2000000, 8 MiB past it, and an end already on a 16 MiB boundary gets the full 16 MiB.
u32 hosted_vmalloc_start() { return (PAGE_OFFSET + hosted_ram_end() + 0x1000000) & ~0xffffffu; }
u32 hosted_vmalloc_end() { return hosted_stack_area_lo(); }

// The range must lie within a single bank; one that runs across two adjoining banks is not
// accepted.
bool hosted_phys_is_ram(u32 pa, u32 len)
{
    for (unsigned i = 0; i < mem.nbanks; i++)
        if (pa >= mem.banks[i].base && u64(pa) + len <= u64(mem.banks[i].base) + mem.banks[i].size)
            return true;
    return false;
}

int hosted_set_memory(const hosted_bank *banks, unsigned n)
{
    // A refused map returns before anything is changed, so the present RAM and its contents
    // remain.
    if (!valid_map(banks, n))
        return -EINVAL;
    memcpy(mem.banks, banks, n * sizeof(*banks));
    mem.nbanks = n;
    mem.console_map = false;
    mem.image_next = HOSTED_IMAGE_START;
    map_banks();
    return 0;
}

int hosted_memory_from_fdt(const void *fdt)
{
    if (fdt_check_header(fdt) != 0) {
        refuse("not a flattened device tree");
        return -EINVAL;
    }
    int root = fdt_path_offset(fdt, "/");
    int ac = fdt_address_cells(fdt, root), sc = fdt_size_cells(fdt, root);
    if (ac != 1 || sc != 1) {
        refuse("the root's #address-cells and #size-cells must be 1");
        return -EINVAL;
    }
    hosted_bank banks[HOSTED_MAX_BANKS + 1];
    unsigned n = 0;
    // The length 7 counts the terminating zero of "memory", which is part of the property value.
    for (int node = fdt_node_offset_by_prop_value(fdt, -1, "device_type", "memory", 7); node >= 0;
         node = fdt_node_offset_by_prop_value(fdt, node, "device_type", "memory", 7)) {
        int len;
        auto *reg = static_cast<const fdt32_t *>(fdt_getprop(fdt, node, "reg", &len));
        // Each bank takes two 32-bit cells, so 16 bytes of reg give two banks. One bank beyond the
        // maximum is collected on purpose, so that valid_map refuses the tree instead of the
        // excess being dropped.
        for (int i = 0; reg && i + 8 <= len && n <= HOSTED_MAX_BANKS; i += 8)
            banks[n++] = {fdt32_to_cpu(reg[i / 4]), fdt32_to_cpu(reg[i / 4 + 1])};
    }
    // The memory node may list the banks in any order.
    for (unsigned i = 1; i < n; i++)
        for (unsigned j = i; j > 0 && banks[j].base < banks[j - 1].base; j--) {
            hosted_bank t = banks[j];
            banks[j] = banks[j - 1];
            banks[j - 1] = t;
        }
    return hosted_set_memory(banks, n);
}

bool hosted_kernel_page_mappable(u32 va)
{
    // Holes between banks lie below hosted_linear_end and are therefore refused.
    return (va >= MODULES_VADDR && va < MODULES_END) || (va >= hosted_linear_end && va < hosted_stack_area_lo());
}

void hosted_map_kernel_page(u32 va, u32 pa)
{
    if (!hosted_kernel_page_mappable(va) || (va & (PAGE_SIZE - 1)))
        die("kernel page mapping outside the reserved window");
    if (!hosted_phys_is_ram(pa, PAGE_SIZE))
        die("kernel page mapping of a physical page that is not RAM");
    if (map_at(va, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd, pa) == MAP_FAILED)
        die("cannot map a kernel page");
    kernel_pages[va] = pa;
}

void hosted_unmap_kernel_page(u32 va)
{
    if (!hosted_kernel_page_mappable(va))
        die("kernel page unmapping outside the reserved window");
    // The page goes back to an inaccessible reservation instead of being unmapped, so the host
    // cannot place anything there and a late access faults.
    reserve(va & PAGE_MASK, PAGE_SIZE);
    kernel_pages.erase(va & PAGE_MASK);
}

bool hosted_kernel_page_mapped(u32 va) { return kernel_pages.count(va & PAGE_MASK) != 0; }

// Finds the lowest mapped page in [from, end). To walk a range, pass the returned address plus
// PAGE_SIZE as the next from; on false the outputs are untouched.
bool hosted_next_kernel_page(u32 from, u32 end, u32 *va, u32 *pa)
{
    auto it = kernel_pages.lower_bound(from);
    if (it == kernel_pages.end() || it->first >= end)
        return false;
    *va = it->first;
    *pa = it->second;
    return true;
}

u32 hosted_image_alloc(u32 size, u32 align)
{
    // Rounds up to align, which must be a power of two: 0x1234 with align 0x100 gives 0x1300.
    // Space is handed back only when a reset or a new memory map rewinds image_next.
    u32 pa = (mem.image_next + align - 1) & ~(align - 1);
    if (pa + size > HOSTED_IMAGE_END)
        die("the hosted image area is full");
    mem.image_next = pa + size;
    return pa;
}

u32 hosted_image_top() { return mem.image_next; }

void hosted_memory_reset()
{
    if (!mem.console_map) {
        memcpy(mem.banks, hosted_console_banks, sizeof(hosted_console_banks));
        mem.nbanks = sizeof(hosted_console_banks) / sizeof(hosted_console_banks[0]);
        mem.console_map = true;
    }
    mem.image_next = HOSTED_IMAGE_START;
    // Runs even when the console map was already in place, because this is what zeroes RAM and
    // drops the extra kernel pages.
    map_banks();
}

} // namespace vorel
