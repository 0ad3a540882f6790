// wiisim's boot loader: the ELF image, the placement of the tree and initrd, the entry state.
#include "sim/machine/loader.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The cast keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

std::string hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

constexpr uint32_t PT_LOAD = 1;
constexpr uint16_t ET_EXEC = 2, EM_PPC = 20;

// The identity BATs of --mmu-on-entry: one block per bank, one for both register blocks.
constexpr uint32_t bat_mem1 = 32 * MiB, bat_mem2 = 64 * MiB, bat_io = 32 * MiB;
// A BAT maps a block aligned to its own size. These asserts stop the build if a bank or the
// register blocks no longer fit the fixed blocks.
static_assert(mem_banks[MEM1].base == 0 && mem_banks[MEM1].size <= bat_mem1);
static_assert(mem_banks[MEM2].base % bat_mem2 == 0 && mem_banks[MEM2].size <= bat_mem2);
static_assert(reg_blocks[0].base % bat_io == 0 && reg_blocks[1].base + reg_blocks[1].size <= reg_blocks[0].base + bat_io);

// a must be a power of two. With a = 0x1000, 0x1001 becomes 0x2000 and 0x2000 stays.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Half-open: end is the first address after the range, so ranges that merely touch do not overlap.
struct range {
    uint64_t start, end;
};

// First address >= from, aligned, in the bank, below limit, such that [a, a + size) meets no
// busy range; UINT64_MAX when there is none.
uint64_t find_place(uint64_t size, uint64_t from, const mem_bank &bank, uint64_t limit, const std::vector<range> &busy)
{
    uint64_t a = align_up(std::max<uint64_t>(from, bank.base), page_size);
    uint64_t end = std::min<uint64_t>(uint64_t(bank.base) + bank.size, limit);
    // The busy list is unsorted, so a jump past one range can land in one already passed over; the
    // scan repeats until a whole pass moves nothing. With 0x1000 pages, a size of 0x1000 and busy
    // 0x3000-0x4000 then 0-0x3000, a goes 0, 0x3000, 0x4000. It ends because a only grows.
    for (bool moved = true; moved;) {
        moved = false;
        for (auto &r : busy)
            if (a < r.end && r.start < a + size) {
                a = align_up(r.end, page_size);
                moved = true;
            }
    }
    // The bank's end and the limit are tested only here, once the address has settled.
    return a + size <= end ? a : UINT64_MAX;
}

} // namespace

std::string parse_elf(std::span<const uint8_t> f, elf_image &img)
{
    // 52 bytes is the size of a 32-bit ELF header, so the fixed offsets read below stay inside the
    // file.
    if (f.size() < 52 || f[0] != 0x7f || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
        return "not an ELF file";
    if (f[4] != 1 || f[5] != 2)
        return "not a 32-bit big-endian ELF file";
    const uint8_t *h = f.data();
    if (be16(h + 16) != ET_EXEC)
        return "not an executable ELF file";
    if (be16(h + 18) != EM_PPC)
        return "not a PowerPC ELF file";
    uint32_t phoff = be32(h + 28);
    uint16_t phentsize = be16(h + 42), phnum = be16(h + 44);
    if (phnum == 0)
        return "ELF file has no program headers";
    // An entry needs at least 32 bytes, but the file's own entry size is the stride. The sum is
    // made in 64 bits so that a large offset cannot wrap round and pass.
    if (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > f.size())
        return "ELF program headers lie outside the file";
    img = {};
    img.entry = be32(h + 24);
    uint64_t low = UINT64_MAX, high = 0;
    for (unsigned i = 0; i < phnum; i++) {
        const uint8_t *p = h + phoff + i * phentsize;
        if (be32(p) != PT_LOAD)
            continue;
        // The virtual address is taken, not the physical one at offset 12; boot_load turns it into
        // an offset from the lowest segment.
        elf_segment s{be32(p + 8), be32(p + 4), be32(p + 16), be32(p + 20)};
        if (s.memsz == 0)
            continue;
        // Memory size beyond the file size is zero-filled by boot_load; the reverse would make
        // that fill length wrap.
        if (s.filesz > s.memsz)
            return "ELF segment " + std::to_string(i) + " has a file size above its memory size";
        if (uint64_t(s.offset) + s.filesz > f.size())
            return "ELF segment " + std::to_string(i) + " lies outside the file";
        // A segment may end exactly at 4 GiB, which is why low and high are 64 bits wide.
        if (uint64_t(s.vaddr) + s.memsz > 0x100000000ull)
            return "ELF segment " + std::to_string(i) + " wraps the address space";
        low = std::min<uint64_t>(low, s.vaddr);
        high = std::max<uint64_t>(high, uint64_t(s.vaddr) + s.memsz);
        img.segments.push_back(s);
    }
    if (img.segments.empty())
        return "ELF file has nothing to load";
    if (high - low > 0xffffffffull)
        return "ELF image too large";
    img.low = uint32_t(low);
    img.high = uint32_t(high - 1) + 1;
    // Compares offsets from the lowest address, using the 64-bit length. An entry point in a gap
    // between two segments is accepted.
    if (img.entry < img.low || img.entry - img.low >= high - low)
        return "ELF entry point " + hex(img.entry) + " is outside the loaded image";
    return {};
}

std::string boot_load(machine &m, std::span<const uint8_t> file, const boot_options &opt, boot_info &info)
{
    elf_image img;
    if (std::string e = parse_elf(file, img); !e.empty())
        return e;
    info = {};
    // The whole span from the lowest to the highest segment, gaps included, rounded up to pages.
    uint64_t span = align_up(uint64_t(img.high) - img.low, page_size);
    info.load_base = opt.relocate ? opt.relocate_to : 0;
    info.image_size = uint32_t(span);
    const mem_bank &mem1 = mem_banks[MEM1];
    if (span > mem1.size)
        return "image does not fit: " + hex(span) + " bytes, MEM1 holds " + hex(mem1.size);
    if (opt.relocate) {
        if (opt.relocate_to % page_size)
            return "--relocate address " + hex(opt.relocate_to) + " is not page-aligned";
        // The image will copy itself down to 0, so its source must start at or above the end of
        // that destination.
        if (opt.relocate_to < span)
            return "--relocate address " + hex(opt.relocate_to) + " overlaps the image's destination at 0 (" +
                   hex(span) + " bytes)";
        if (machine::bank_of(opt.relocate_to, span) < 0)
            return "image does not fit: " + hex(span) + " bytes at " + hex(opt.relocate_to) + " leave RAM";
    }
    // Neither where the image is loaded nor where it copies itself may be a reserved region
    // (the boot loader's picture, MINI's area).
    for (auto &r : reserved_regions)
        for (uint64_t at : {uint64_t(info.load_base), uint64_t(0)})
            if (at < uint64_t(r.base) + r.size && r.base < at + span)
                return "image at " + hex(at) + " (" + hex(span) + " bytes) overlaps the reserved region \"" +
                       r.id + "\" at " + hex(r.base);
    for (auto &s : img.segments) {
        // With a lowest address of 0xc0000000 and a load base of 0x1000000, a segment at
        // 0xc0001000 goes to 0x1001000.
        uint32_t pa = info.load_base + (s.vaddr - img.low);
        m.copy_in(pa, file.data() + s.offset, s.filesz);
        m.fill(pa + s.filesz, 0, s.memsz - s.filesz);
    }
    info.entry = info.load_base + (img.entry - img.low);

    // What the image occupies at its load address and at its destination; the reserved regions.
    std::vector<range> busy = {{info.load_base, info.load_base + span}, {0, span}};
    for (auto &r : reserved_regions)
        busy.push_back({r.base, uint64_t(r.base) + r.size});
    uint64_t image_end = info.load_base + span;

    // An empty initrd counts as none, leaving both addresses 0.
    if (opt.has_initrd && !opt.initrd.empty()) {
        uint64_t size = opt.initrd.size(), at = UINT64_MAX;
        // MEM2 is tried first, MEM1 only when nothing there is large enough.
        for (int b : {MEM2, MEM1}) {
            at = find_place(size, 0, mem_banks[b], UINT64_MAX, busy);
            if (at != UINT64_MAX)
                break;
        }
        if (at == UINT64_MAX)
            return "initrd does not fit: " + hex(size) + " bytes";
        m.copy_in(uint32_t(at), opt.initrd.data(), size);
        info.initrd_start = uint32_t(at);
        info.initrd_end = uint32_t(at + size);
        // The initrd may have ended up in MEM1, where the tree is about to be placed.
        busy.push_back({at, at + size});
    }

    std::vector<uint8_t> blob;
    // Built after the initrd is placed, because it records those addresses, and before its own
    // place is sought, because that needs its size.
    if (std::string e = build_device_tree(opt, info.initrd_start, info.initrd_end, m.mini().infohdr_address(), blob); !e.empty())
        return e;
    // The search starts above both the image and its destination at 0. An image that ends beyond
    // MEM1 does not count, so with a span of 0x600000 loaded in MEM2 the search begins at
    // 0x600000.
    uint64_t from = image_end > mem1.base + uint64_t(mem1.size) ? span : std::max<uint64_t>(image_end, span);
    uint64_t at = find_place(blob.size(), from, mem1, tree_limit, busy);
    if (at == UINT64_MAX)
        return "no room for the device tree in MEM1 above the image";
    m.copy_in(uint32_t(at), blob.data(), blob.size());
    info.tree = uint32_t(at);
    info.tree_size = uint32_t(blob.size());

    info.msr = ENTRY_MSR_ME;
    // The kernel expects the tree's physical address in r3.
    info.r3 = info.tree;
    info.r5 = opt.r5;
    if (opt.mmu_on_entry) {
        // Identity block translations: MEM1, MEM2, and the register blocks as
        // cache-inhibited, guarded I/O.
        auto upper = [](uint32_t base, uint32_t size) { return base | ((size >> 17) - 1) << 2 | 2; };
        // The upper word holds the block length in 128 KiB units less one, shifted left by two,
        // plus the supervisor-valid bit: 32 MiB is 256 units, so 255 << 2 | 2 = 0x3fe. In the
        // lower word, 0x28 is the cache-inhibited and guarded bits.
        constexpr uint32_t PP_RW = 2, WIMG_IG = 0x28;
        uint32_t mem2 = mem_banks[MEM2].base;
        info.ibat[0][0] = info.dbat[0][0] = upper(0, bat_mem1);
        info.ibat[0][1] = info.dbat[0][1] = 0 | PP_RW;
        info.ibat[1][0] = info.dbat[1][0] = upper(mem2, bat_mem2);
        info.ibat[1][1] = info.dbat[1][1] = mem2 | PP_RW;
        // Data side only: no instruction BAT covers the registers.
        info.dbat[2][0] = upper(reg_blocks[0].base, bat_io);
        info.dbat[2][1] = reg_blocks[0].base | WIMG_IG | PP_RW;
        // Translation is switched on at entry only together with the blocks above that map it.
        info.msr |= ENTRY_MSR_IR | ENTRY_MSR_DR;
    }
    return {};
}

} // namespace sim
