// PowerPC module relocations on the booted kernel.  A target object (fixtures/reloc.S, every
// relocation type a module uses) is placed at addresses of this process, its symbols made
// absolute as the loader makes them and its relocations applied; ld.lld, run as a black box on
// the same object with the same section addresses and symbol values, gives the words to
// compare with.  Then the call stubs: their sizing, their words, sharing and the reach of a
// branch, and the refusals (unknown type, an entry outside its symbol table or section, a full
// stub section).
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/moduleloader.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vorel;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

u32 be(const void *p) { return get_unaligned_be32(p); }

// An object file's sections by name, read with the ELF records the loader uses.
struct object {
    std::vector<u32> words; // the file, 4-byte aligned
    elf32_hdr *hdr = nullptr;
    elf32_shdr *sh = nullptr;
    const char *names = nullptr;

    explicit object(const std::string &bytes)
    {
        words.assign(bytes.size() / 4 + 1, 0);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        hdr = reinterpret_cast<elf32_hdr *>(words.data());
        sh = reinterpret_cast<elf32_shdr *>(reinterpret_cast<char *>(hdr) + hdr->e_shoff.to_cpu());
        names = reinterpret_cast<char *>(hdr) + sh[hdr->e_shstrndx.to_cpu()].sh_offset.to_cpu();
    }
    unsigned shnum() const { return hdr->e_shnum.to_cpu(); }
    unsigned index(const char *name) const
    {
        for (unsigned i = 1; i < shnum(); i++)
            if (!std::strcmp(names + sh[i].sh_name.to_cpu(), name))
                return i;
        return 0;
    }
    char *contents(unsigned i) { return reinterpret_cast<char *>(hdr) + sh[i].sh_offset.to_cpu(); }
};

// Places of the sections in this process: text at the start of a buffer, data 0x1000 on, and
// the values the outside symbols get.
struct placed {
    alignas(4096) static inline char area[0x3000];
    object obj;
    module mod{};
    unsigned symtab = 0;
    u32 text = 0, data = 0;

    placed(u32 ext, u32 near) : obj(slurp(MODULE_RELOC_OBJ))
    {
        std::memset(area, 0, sizeof(area));
        text = u32(uintptr_t(area));
        data = text + 0x1000;
        for (unsigned i = 0; i < obj.shnum(); i++) {
            elf32_shdr &s = obj.sh[i];
            const char *n = obj.names + s.sh_name.to_cpu();
            u32 at = u32(uintptr_t(obj.contents(i)));
            if (!std::strcmp(n, ".text"))
                at = text;
            else if (!std::strcmp(n, ".data"))
                at = data;
            if (at == text || at == data)
                std::memcpy(reinterpret_cast<void *>(uintptr_t(at)), obj.contents(i), s.sh_size.to_cpu());
            s.sh_addr = cpu_to_be32(at);
            if (s.sh_type.to_cpu() == SHT_SYMTAB)
                symtab = i;
        }
        std::strcpy(mod.name, "reloc");
        mod.mem[MOD_TEXT].base = area;
        mod.mem[MOD_TEXT].size = 0x1000;
        // The symbols made absolute: defined ones by their section's address, outside ones
        // by the values given.
        auto *syms = reinterpret_cast<elf32_sym *>(obj.contents(symtab));
        const char *strtab = obj.contents(obj.sh[symtab].sh_link.to_cpu());
        for (unsigned i = 1; i < obj.sh[symtab].sh_size.to_cpu() / 16; i++) {
            unsigned shndx = syms[i].st_shndx.to_cpu();
            const char *n = strtab + syms[i].st_name.to_cpu();
            if (shndx == 0)
                syms[i].st_value = cpu_to_be32(!std::strcmp(n, "ext") ? ext : near);
            else if (shndx < 0xff00)
                syms[i].st_value = cpu_to_be32(syms[i].st_value.to_cpu() + obj.sh[shndx].sh_addr.to_cpu());
        }
    }
    int relocate(const char *relname)
    {
        unsigned r = obj.index(relname);
        return apply_relocate_add(obj.sh, obj.contents(obj.sh[symtab].sh_link.to_cpu()), symtab, r, &mod);
    }
    u32 word(u32 addr) const { return be(reinterpret_cast<const void *>(uintptr_t(addr))); }
};

// ld.lld's link of the object with .text and .data at the given addresses: the output's
// contents of the two sections.
std::pair<std::string, std::string> lld_link(u32 text, u32 data, u32 ext, u32 near)
{
    char out[] = "/tmp/module-reloc-XXXXXX";
    int fd = mkstemp(out);
    EXPECT_GE(fd, 0);
    close(fd);
    char cmd[1024];
    std::snprintf(cmd, sizeof(cmd),
                  "%s -m elf32ppc -e 0 --section-start=.text=0x%x --section-start=.data=0x%x --defsym=ext=0x%x "
                  "--defsym=near=0x%x -o %s %s 2>&1",
                  LD_LLD, text, data, ext, near, out, MODULE_RELOC_OBJ);
    EXPECT_EQ(std::system(cmd), 0) << cmd;
    object linked(slurp(out));
    std::remove(out);
    unsigned t = linked.index(".text"), d = linked.index(".data");
    EXPECT_EQ(linked.sh[t].sh_addr.to_cpu(), text);
    EXPECT_EQ(linked.sh[d].sh_addr.to_cpu(), data);
    return {std::string(linked.contents(t), linked.sh[t].sh_size.to_cpu()),
            std::string(linked.contents(d), linked.sh[d].sh_size.to_cpu())};
}

struct module_reloc : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

} // namespace

// Types 1, 4, 5, 6, 26 and a near 10: the relocated words are those ld.lld writes, for outside
// values whose low half is below and above 0x8000.
TEST_F(module_reloc, relocated_words_equal_the_linkers)
{
    for (u32 ext : {0x12345678u, 0xc0ff9abcu, 0x00008000u}) {
        placed p(ext, 0);
        u32 near = p.text + 0x800;
        placed q(ext, near);
        ASSERT_EQ(q.relocate(".rela.text"), 0);
        ASSERT_EQ(q.relocate(".rela.data"), 0);
        auto [ltext, ldata] = lld_link(q.text, q.data, ext, near);
        for (size_t i = 0; i < ltext.size(); i += 4)
            EXPECT_EQ(q.word(q.text + u32(i)), be(&ltext[i])) << std::hex << "ext " << ext << " text +" << i;
        for (size_t i = 0; i < ldata.size(); i += 4)
            EXPECT_EQ(q.word(q.data + u32(i)), be(&ldata[i])) << std::hex << "ext " << ext << " data +" << i;
    }
}

namespace {

// A relocation section made by hand for the object's .text: entries (offset, symbol, type,
// addend), written over the object's own ".rela.text" entries.
struct rela_row {
    u32 offset, sym, type;
    s32 addend;
};

void set_relas(placed &p, const std::vector<rela_row> &rows)
{
    unsigned r = p.obj.index(".rela.text");
    auto *rela = reinterpret_cast<elf32_rela *>(p.obj.contents(r));
    for (size_t i = 0; i < rows.size(); i++) {
        rela[i].r_offset = cpu_to_be32(rows[i].offset);
        rela[i].r_info = cpu_to_be32(rows[i].sym << 8 | rows[i].type);
        rela[i].r_addend = cpu_to_be32(u32(rows[i].addend));
    }
    p.obj.sh[r].sh_size = cpu_to_be32(u32(rows.size() * sizeof(elf32_rela)));
}

// The object's symbol indexes: 1 "f", 2 "ext", 3 "near" (as llvm-readelf lists them).
constexpr u32 SYM_EXT = 2, SYM_NEAR = 3;
constexpr u32 BL1 = 0x18, BL2 = 0x1c; // the two "bl" words of .text

// The core stub section with room for slots stubs: the data section stands in for ".plt" (its
// bytes cleared); calls from the text, a core region, never reach ".init.plt".
void add_stubs(placed &p, u32 slots)
{
    p.mod.arch.core_plt_section = p.obj.index(".data");
    p.mod.arch.init_plt_section = p.obj.index(".strtab");
    std::memset(reinterpret_cast<void *>(uintptr_t(p.data)), 0, 0x1000);
    p.obj.sh[p.mod.arch.core_plt_section].sh_size = cpu_to_be32(16 * slots);
}

} // namespace

// A branch whose target lies 0x2000000 or more away goes through a stub of the four words;
// 0x1fffffc ahead is reached directly; equal (symbol, addend) pairs share a stub.
TEST_F(module_reloc, far_calls_go_through_shared_stubs)
{
    placed p(0, 0);
    u32 near = p.text + BL1 + 0x1fffffc;
    placed q(0, near);
    set_relas(q, {{BL1, SYM_NEAR, R_PPC_REL24, 0}});
    add_stubs(q, 2);
    ASSERT_EQ(q.relocate(".rela.text"), 0);
    EXPECT_EQ(q.word(q.text + BL1), 0x48000001u | 0x01fffffc);
    EXPECT_EQ(q.word(q.data), 0u); // no stub

    // Exactly 0x2000000 ahead: through a stub.
    u32 edge = p.text + BL1 + 0x2000000;
    placed e(edge, edge);
    set_relas(e, {{BL1, SYM_EXT, R_PPC_REL24, 0}});
    add_stubs(e, 1);
    ASSERT_EQ(e.relocate(".rela.text"), 0);
    EXPECT_EQ(e.word(e.data), 0x3d800000u | (((edge + 0x8000) >> 16) & 0xffff));
    EXPECT_EQ(e.word(e.text + BL1), 0x48000001u | ((e.data - (e.text + BL1)) & 0x03fffffc));

    // Two calls to one far target share a stub.
    u32 far = p.text + 0x3000000 + 0x9000;
    placed r(far, far);
    set_relas(r, {{BL1, SYM_EXT, R_PPC_REL24, 0}, {BL2, SYM_EXT, R_PPC_REL24, 0}});
    add_stubs(r, 2);
    ASSERT_EQ(r.relocate(".rela.text"), 0);
    const u32 stub[4] = {0x3d800000u | (((far + 0x8000) >> 16) & 0xffff), 0x398c0000u | (far & 0xffff), 0x7d8903a6u,
                         0x4e800420u};
    for (int w = 0; w < 4; w++)
        EXPECT_EQ(r.word(r.data + 4 * u32(w)), stub[w]) << w;
    EXPECT_EQ(r.word(r.data + 16), 0u); // shared: the second slot stays free
    EXPECT_EQ(r.word(r.text + BL1), 0x48000001u | ((r.data - (r.text + BL1)) & 0x03fffffc));
    EXPECT_EQ(r.word(r.text + BL2), 0x48000001u | ((r.data - (r.text + BL2)) & 0x03fffffc));

    // Different addends: two stubs.
    placed d(far, far);
    set_relas(d, {{BL1, SYM_EXT, R_PPC_REL24, 0}, {BL2, SYM_EXT, R_PPC_REL24, 8}});
    add_stubs(d, 2);
    ASSERT_EQ(d.relocate(".rela.text"), 0);
    EXPECT_EQ(d.word(d.data + 16 + 4), 0x398c0000u | ((far + 8) & 0xffff));
    EXPECT_EQ(d.word(d.text + BL2), 0x48000001u | ((d.data + 16 - (d.text + BL2)) & 0x03fffffc));

    // No room left: refused, nothing written past the section.
    placed f(far, far);
    set_relas(f, {{BL1, SYM_EXT, R_PPC_REL24, 0}, {BL2, SYM_EXT, R_PPC_REL24, 8}});
    add_stubs(f, 1);
    test_log::clear();
    EXPECT_EQ(f.relocate(".rela.text"), -ENOEXEC);
    EXPECT_EQ(f.word(f.data + 16), 0u);
    EXPECT_NE(test_log::plain().find("module_32: reloc: no room for a call stub"), std::string::npos);
}

// Entries the section cannot take: an unknown type (0 included), a symbol index past the
// table, a word past the target's end.  Nothing of the section is stored.
TEST_F(module_reloc, bad_entries_are_refused_before_any_store)
{
    struct row {
        const char *what;
        rela_row bad;
        const char *message;
    } rows[] = {
        {"type 0", {0, SYM_EXT, R_PPC_NONE, 0}, "module_32: reloc: unknown ADD relocation: 0"},
        {"type 3", {0, SYM_EXT, 3, 0}, "module_32: reloc: unknown ADD relocation: 3"},
        {"symbol past the table", {0, 4, R_PPC_ADDR32, 0}, "module_32: reloc: relocation 1 out of range"},
        {"word past the end", {0x21, SYM_EXT, R_PPC_ADDR32, 0}, "module_32: reloc: relocation 1 out of range"},
        {"offset far past the end", {0xfffffffc, SYM_EXT, R_PPC_ADDR32, 0}, "module_32: reloc: relocation 1 out of range"},
    };
    for (const row &r : rows) {
        placed p(0x11223344, 0);
        // An unknown type is found when it is reached: put it first.
        bool late = r.bad.type == R_PPC_ADDR32;
        if (late)
            set_relas(p, {{0, SYM_EXT, R_PPC_ADDR32, 0}, r.bad});
        else
            set_relas(p, {r.bad});
        u32 before = p.word(p.text);
        test_log::clear();
        EXPECT_EQ(p.relocate(".rela.text"), -ENOEXEC) << r.what;
        EXPECT_EQ(p.word(p.text), before) << r.what;
        EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << r.what << "\n" << test_log::plain();
    }
}

// Stub sizing: one slot per distinct (symbol, addend) pair of 24-bit branches; a relocation
// section counts for ".init.plt" exactly when its target's name starts with ".init", whatever
// its own name says.  Both stub sections must exist.
TEST_F(module_reloc, stub_sections_are_sized_by_the_placement_rule)
{
    // Sections: 1 ".text", 2 ".init.text", 3 ".rela.text.init_x" (for .text), 4 ".rela.init.text",
    // 5 ".plt", 6 ".init.plt", 7 ".shstrtab".
    const char names[] = "\0.text\0.init.text\0.rela.text.init_x\0.rela.init.text\0.plt\0.init.plt\0.shstrtab";
    const u32 name_at[] = {0, 1, 7, 18, 36, 52, 57, 67};
    std::vector<elf32_rela> core_rel, init_rel;
    auto rel = [](u32 sym, u32 type, s32 addend) {
        return elf32_rela{cpu_to_be32(0), cpu_to_be32(sym << 8 | type), cpu_to_be32(u32(addend))};
    };
    core_rel = {rel(2, R_PPC_REL24, 0), rel(3, R_PPC_REL24, 0), rel(2, R_PPC_REL24, 0), rel(2, R_PPC_REL24, 4),
                rel(2, R_PPC_ADDR32, 0)};
    init_rel = {rel(5, R_PPC_REL24, 0), rel(5, R_PPC_REL24, 0)};
    elf32_hdr hdr{};
    hdr.e_shnum = cpu_to_be16(8);
    elf32_shdr sh[8]{};
    for (int i = 1; i < 8; i++)
        sh[i].sh_name = cpu_to_be32(name_at[i]);
    sh[1].sh_type = sh[2].sh_type = cpu_to_be32(SHT_PROGBITS);
    sh[3].sh_type = sh[4].sh_type = cpu_to_be32(SHT_RELA);
    sh[3].sh_info = cpu_to_be32(1);
    sh[3].sh_addr = cpu_to_be32(u32(uintptr_t(core_rel.data())));
    sh[3].sh_size = cpu_to_be32(u32(core_rel.size() * 12));
    sh[4].sh_info = cpu_to_be32(2);
    sh[4].sh_addr = cpu_to_be32(u32(uintptr_t(init_rel.data())));
    sh[4].sh_size = cpu_to_be32(u32(init_rel.size() * 12));
    // A linker may leave ".plt" with contents of size 0 in the file: it becomes no-bits, so the
    // grown size is never copied from the file.
    sh[5].sh_type = cpu_to_be32(SHT_PROGBITS);
    sh[6].sh_type = cpu_to_be32(SHT_NOBITS);
    module mod{};
    ASSERT_EQ(module_frob_arch_sections(&hdr, sh, names, &mod), 0);
    EXPECT_EQ(mod.arch.core_plt_section, 5u);
    EXPECT_EQ(mod.arch.init_plt_section, 6u);
    EXPECT_EQ(sh[5].sh_size.to_cpu(), 3u * 16); // (3,0), (2,4), (2,0)
    EXPECT_EQ(sh[6].sh_size.to_cpu(), 1u * 16);
    EXPECT_EQ(sh[5].sh_type.to_cpu(), SHT_NOBITS);
    EXPECT_EQ(sh[6].sh_type.to_cpu(), SHT_NOBITS);

    // Without ".init.plt" (even with no init code) the module is refused.
    sh[6].sh_name = cpu_to_be32(name_at[2] + 5); // "text"
    test_log::clear();
    EXPECT_EQ(module_frob_arch_sections(&hdr, sh, names, &mod), -ENOEXEC);
    EXPECT_NE(test_log::plain().find("module_32: Module doesn't contain .plt or .init.plt sections.\n"),
              std::string::npos);
}
