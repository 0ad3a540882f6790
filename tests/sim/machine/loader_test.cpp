// The boot loader: ELF checks, placement of the image, the tree and the initrd, and the
// processor state at entry.  Expected figures come from the machine table.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libfdt.h>
}

#include "sim/machine/loader.h"
#include "tests/sim/machine/elf_builder.h"

using namespace sim;
using simtest::make_elf;
using simtest::segment;

namespace {

constexpr uint32_t link_base = 0xc0000000;

// One segment at link_base: text bytes in the file, then bss bytes that exist only in memory,
// 0x5000 in all by default. The pattern starts 1, 8, 15 and repeats every 256 bytes, so a test can
// tell loaded text from cleared memory.
std::vector<uint8_t> image(uint32_t text = 0x3000, uint32_t bss = 0x2000)
{
    std::vector<uint8_t> code(text);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = uint8_t(i * 7 + 1);
    return make_elf(link_base, {{link_base, code, text + bss}});
}

// Half-open ranges: two that only touch do not overlap. The 64-bit parameters keep a sum such as a
// + alen from wrapping at 4 GiB.
bool overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }

// The physical range a BAT pair maps the effective address to, or false.
bool bat_maps(const uint32_t bat[2], uint32_t ea, uint32_t &pa)
{
    uint32_t upper = bat[0], lower = bat[1];
    // The supervisor valid bit; a pair without it maps nothing for the kernel.
    if (!(upper & 2))
        return false;
    // The 11-bit length mask counts 128 KiB blocks less one: 0 gives 128 KiB, 0x7ff gives 0x800 <<
    // 17 = 256 MiB.
    uint32_t size = (((upper >> 2) & 0x7ff) + 1) << 17;
    uint32_t bepi = upper & 0xfffe0000;
    // The unsigned difference also rejects an address just below the block: 0x0fffffff -
    // 0x10000000 wraps to 0xffffffff.
    if (ea - bepi >= size)
        return false;
    pa = (lower & 0xfffe0000) + (ea - bepi);
    return true;
}

} // namespace

TEST(loader_elf, malformed_files_are_refused_with_a_reason)
{
    std::vector<uint8_t> good = image();
    struct bad {
        const char *what;
        std::vector<uint8_t> file;
    };
    std::vector<bad> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 40)});
    // Each case is a fresh copy of the good file with one field overwritten, so a refusal can be
    // traced to that field. The offsets are those make_elf writes; 52 is the start of the first
    // program header.
    auto patch = [&](const char *what, size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> f = good;
        for (size_t i = 0; i < bytes.size(); i++)
            f[at + i] = bytes[i];
        cases.push_back({what, f});
    };
    patch("bad magic", 1, {'X'});
    patch("64-bit class", 4, {2});
    patch("little-endian", 5, {1});
    patch("relocatable object", 16, {0, 1});
    patch("x86 machine", 18, {0, 3});
    // The table offset becomes 0x10000, while the whole file is 84 + 0x3000 = 12372 bytes.
    patch("program headers beyond the end", 28, {0, 1, 0, 0});
    patch("no program headers", 44, {0, 0});
    patch("segment beyond the end", 52 + 4, {0, 1, 0, 0});
    // One byte of memory for 0x3000 bytes of file.
    patch("file size above memory size", 52 + 20, {0, 0, 0, 1});
    // Entry 0x10000000 lies below the segment, which starts at 0xc0000000.
    patch("entry outside the image", 24, {0x10, 0, 0, 0});
    // A well-formed header whose only segment has neither file bytes nor memory.
    cases.push_back({"nothing loadable", make_elf(link_base, {{link_base, {}, 0}})});
    for (auto &c : cases) {
        elf_image img;
        EXPECT_FALSE(parse_elf(c.file, img).empty()) << c.what;
        machine m;
        boot_info bi;
        EXPECT_FALSE(boot_load(m, c.file, {}, bi).empty()) << c.what;
    }
    // The unpatched file must parse, or the refusals above would prove nothing.
    elf_image img;
    EXPECT_EQ(parse_elf(good, img), "");
}

TEST(loader_elf, an_image_that_does_not_fit_is_refused)
{
    machine m;
    boot_info bi;
    const mem_bank &mem1 = mem_banks[MEM1];
    // Text and bss together are 0x1000 bytes larger than the whole bank.
    std::string e = boot_load(m, image(0x1000, mem1.size), {}, bi);
    EXPECT_NE(e.find("does not fit"), std::string::npos) << e;
    // It fits below the boot loader's picture, but leaves no room for the tree.
    e = boot_load(m, image(0x1000, xfb_base - 0x1000), {}, bi);
    EXPECT_NE(e.find("device tree"), std::string::npos) << e;
    // It fits in MEM1, but over the picture's reserved region; relocated, over MINI's.
    e = boot_load(m, image(0x1000, mem1.size - 0x1000), {}, bi);
    EXPECT_NE(e.find("overlaps the reserved region \"xfb\""), std::string::npos) << e;
    boot_options o;
    o.relocate = true;
    // The default image needs 0x5000 bytes and only 0x2000 are left here, so it would run 0x3000
    // past the end of MEM2.
    o.relocate_to = mem_banks[MEM2].base + mem_banks[MEM2].size - 0x2000;
    e = boot_load(m, image(), o, bi);
    EXPECT_NE(e.find("does not fit"), std::string::npos) << e;
}

TEST(loader, loads_at_zero_and_enters_in_real_mode_with_the_tree_in_r3)
{
    machine m;
    m.fill(0x3000, 0xee, 0x2000); // the bss must be cleared
    boot_info bi;
    ASSERT_EQ(boot_load(m, image(), {}, bi), "");
    // The entry point is reported as a physical address: link_base corresponds to the load
    // address, here 0.
    EXPECT_EQ(bi.entry, 0u);
    EXPECT_EQ(bi.image_size, 0x5000u);
    EXPECT_EQ(m.ram(0)[0], 1);
    // The last byte of the text, 0xfa by the pattern; the next address is the first of the bss and
    // must read 0.
    EXPECT_EQ(m.ram(0x2fff)[0], uint8_t(0x2fff * 7 + 1));
    EXPECT_EQ(m.ram(0x3000)[0], 0);
    EXPECT_EQ(m.ram(0x4fff)[0], 0);
    // Besides translation, the external interrupt enable (0x8000) and the exception prefix (0x40)
    // must be off.
    EXPECT_EQ(bi.msr & (ENTRY_MSR_IR | ENTRY_MSR_DR | 0x8000 | 0x40), 0u);
    EXPECT_EQ(bi.r3, bi.tree);
    EXPECT_EQ(bi.r5, 0u);
    // The tree: in MEM1, above the image, page-aligned, below 256 MiB, valid.
    EXPECT_GE(bi.tree, bi.image_size);
    EXPECT_EQ(bi.tree % page_size, 0u);
    EXPECT_LE(bi.tree + bi.tree_size, tree_limit);
    EXPECT_EQ(machine::bank_of(bi.tree, bi.tree_size), MEM1);
    EXPECT_EQ(fdt_check_header(m.ram(bi.tree)), 0);
    EXPECT_EQ(fdt_totalsize(m.ram(bi.tree)), bi.tree_size);
}

TEST(loader, relocated_image_keeps_source_and_destination_clear_of_the_tree)
{
    // The default image in memory: 0x3000 of text and 0x2000 of bss.
    const uint32_t span = 0x5000;
    // 0x6000 is a tight case: the image at its destination ends at 0x5000, one page below.
    uint32_t places[] = {0x00400000, 0x00006000, mem_banks[MEM2].base + 0x200000};
    for (uint32_t at : places) {
        machine m;
        boot_options o;
        o.relocate = true;
        o.relocate_to = at;
        boot_info bi;
        ASSERT_EQ(boot_load(m, image(), o, bi), "") << std::hex << at;
        EXPECT_EQ(bi.load_base, at);
        EXPECT_EQ(bi.entry, at);
        EXPECT_EQ(m.ram(at)[1], uint8_t(7 + 1));
        // Byte 1 of the pattern is 8, so a 0 here shows that the image went only to its load
        // address.
        EXPECT_EQ(m.ram(0)[1], 0) << "nothing is loaded at the destination";
        // The tree must avoid the range at 0 as well, although nothing is there yet, because that
        // is where the relocated image is to end up.
        EXPECT_FALSE(overlaps(bi.tree, bi.tree_size, 0, span));
        EXPECT_FALSE(overlaps(bi.tree, bi.tree_size, at, span));
        if (machine::bank_of(at) == MEM1)
            EXPECT_GE(bi.tree, at + span);
        EXPECT_EQ(machine::bank_of(bi.tree, bi.tree_size), MEM1);
    }
    // The image is 0x5000 long: at 0x4000 it cuts into its own destination, at 0x017fc000 it would
    // end at 0x01801000, and one page below xfb_base all but its first page lies in the picture.
    struct {
        uint32_t at;
        const char *why;
    } bad[] = {{0x4000, "overlaps"},
               {0x400100, "page-aligned"},
               {0x01000000 + 0x7fc000, "does not fit"},
               {xfb_base - 0x1000, "overlaps the reserved region \"xfb\""},
               {mini_base + 0x1000, "overlaps the reserved region \"mini\""}};
    for (auto &b : bad) {
        machine m;
        boot_options o;
        o.relocate = true;
        o.relocate_to = b.at;
        boot_info bi;
        std::string e = boot_load(m, image(), o, bi);
        EXPECT_NE(e.find(b.why), std::string::npos) << std::hex << b.at << ": " << e;
    }
}

TEST(loader, initrd_lies_in_mem2_outside_mini_and_is_named_in_chosen)
{
    machine m;
    boot_options o;
    o.has_initrd = true;
    o.initrd.assign(10000, 0x5a);
    // A first byte unlike the rest lets the checks below notice a copy that starts at the wrong
    // place.
    o.initrd[0] = 0x07;
    boot_info bi;
    ASSERT_EQ(boot_load(m, image(), o, bi), "");
    EXPECT_EQ(machine::bank_of(bi.initrd_start, o.initrd.size()), MEM2);
    EXPECT_EQ(bi.initrd_end - bi.initrd_start, o.initrd.size());
    EXPECT_FALSE(overlaps(bi.initrd_start, o.initrd.size(), mini_base, mini_size));
    EXPECT_EQ(m.ram(bi.initrd_start)[0], 0x07);
    // initrd_end is exclusive, so the last byte is one below it.
    EXPECT_EQ(m.ram(bi.initrd_end - 1)[0], 0x5a);
    const void *fdt = m.ram(bi.tree);
    int chosen = fdt_path_offset(fdt, "/chosen");
    ASSERT_GE(chosen, 0);
    int len;
    auto *s = static_cast<const fdt32_t *>(fdt_getprop(fdt, chosen, "vorel,initrd-start", &len));
    // fdt_getprop returns null for a missing property, and the length is checked before the cell
    // is read. Cells are big-endian, hence fdt32_to_cpu.
    ASSERT_TRUE(s && len == 4);
    EXPECT_EQ(fdt32_to_cpu(*s), bi.initrd_start);
    auto *e = static_cast<const fdt32_t *>(fdt_getprop(fdt, chosen, "vorel,initrd-end", &len));
    ASSERT_TRUE(e && len == 4);
    EXPECT_EQ(fdt32_to_cpu(*e), bi.initrd_end);
    // An initrd in MEM2 does not collide with an image relocated there.
    machine m2;
    // o still carries the initrd, so both have to find room in MEM2.
    o.relocate = true;
    o.relocate_to = mem_banks[MEM2].base;
    ASSERT_EQ(boot_load(m2, image(), o, bi), "");
    EXPECT_FALSE(overlaps(bi.initrd_start, o.initrd.size(), o.relocate_to, 0x5000));
}

TEST(loader, translation_on_entry_maps_the_image_ram_and_registers_identically)
{
    machine m;
    boot_options o;
    o.mmu_on_entry = true;
    o.r5 = 0x1234;
    boot_info bi;
    ASSERT_EQ(boot_load(m, image(), o, bi), "");
    EXPECT_EQ(bi.msr & (ENTRY_MSR_IR | ENTRY_MSR_DR), ENTRY_MSR_IR | ENTRY_MSR_DR);
    EXPECT_EQ(bi.r5, 0x1234u);
    // The first pair that covers the address decides: if it maps it elsewhere the result is false,
    // even when a later pair would map it identically.
    auto mapped = [&](const uint32_t (*bats)[2], uint32_t ea) {
        for (int i = 0; i < 4; i++) {
            uint32_t pa;
            if (bat_maps(bats[i], ea, pa))
                return pa == ea;
        }
        return false;
    };
    for (auto &b : mem_banks) {
        // The first and the last word of each bank, so a block that stops short of the end is
        // noticed.
        for (uint32_t ea : {b.base, b.base + b.size - 4}) {
            EXPECT_TRUE(mapped(bi.ibat, ea)) << std::hex << ea;
            EXPECT_TRUE(mapped(bi.dbat, ea)) << std::hex << ea;
        }
    }
    // Registers are only read and written, never executed, so just the data BATs are checked.
    for (auto &d : device_windows)
        EXPECT_TRUE(mapped(bi.dbat, d.base)) << d.id;
    for (int i = 0; i < 4; i++) {
        uint32_t pa;
        if (bat_maps(bi.dbat[i], window("exi").base, pa))
            EXPECT_EQ(bi.dbat[i][1] & 0x28, 0x28u) << "I/O is cache-inhibited and guarded";
    }
}
