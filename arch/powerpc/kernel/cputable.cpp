// The processor table and the selection of the boot processor's row.  identify_cpu runs before
// translation is on, at whatever address the image was loaded: every global it touches is
// reached through the relocation offset, and the copied row keeps link-time addresses.
#include <asm/cputable.h>

namespace vorel {

// Picks the row that describes the running processor by testing its PVR against a constant table
// from top to bottom, then copies that row into boot_cpu_record, points cur_cpu_spec at the copy
// and fills base_platform if it is still null. The first match wins, so the order of the rows is
// part of the data. A repeated call replaces the record, but can carry over the counter fields and
// keeps the first platform name.
constexpr u32 UF_32 = 0x80000000, UF_FPU = 0x08000000, UF_MMU = 0x04000000, UF_LE = 0x00000001;
// Comes to 0x8c000000. Rows that add UF_LE hold 0x8c000001; the 82xx, G2_LE and generic rows leave
// that bit out.
constexpr u32 UF_COMMON = UF_32 | UF_FPU | UF_MMU;

// The initialiser is positional, so its values must stay in the order in which cpu_spec declares
// its members. What the rows do not vary is written here once.
#define ROW(mask, value, name, features, user, mmu, pmcs, kind, setup, platform)                  \
    {mask, value, name, features, user, 0, mmu, 32, 32, nullptr, pmcs, kind, setup, nullptr,     \
     platform, machine_check_generic, nullptr}

// Rows with narrower masks must stand before the broader ones they overlap. PVR 0x00083214 also
// satisfies the 745/755 row (mask 0xfffff000) and the last 740/750 row (mask 0xffff0000), and gets
// its own 750CXe set-up because the exact row comes first. The all-zero mask must stay last, since
// a row after it could not be reached.
const cpu_spec cpu_specs[cpu_spec_count] = {
    ROW(0xffff0000, 0x00030000, "603", 0x04010108, UF_COMMON | UF_LE, 0, 0, 0, __setup_cpu_603, "ppc603"),
    ROW(0xffff0000, 0x00060000, "603e", 0x04010108, UF_COMMON | UF_LE, 0, 0, 0, __setup_cpu_603, "ppc603"),
    ROW(0xffff0000, 0x00070000, "603ev", 0x04010108, UF_COMMON | UF_LE, 0, 0, 0, __setup_cpu_603, "ppc603"),
    ROW(0x7fff0000, 0x00810000, "82xx", 0x00010100, UF_COMMON, 0, 0, 0, __setup_cpu_603, "ppc603"),
    ROW(0x7fff0000, 0x00820000, "G2_LE", 0x00010108, UF_COMMON, 0x00010000, 0, 0, __setup_cpu_603, "ppc603"),
    ROW(0xffff0000, 0x00040000, "604", 0x04000000, UF_COMMON | UF_LE, 1, 2, 0, __setup_cpu_604, "ppc604"),
    ROW(0xfffff000, 0x00090000, "604e", 0x04000000, UF_COMMON | UF_LE, 1, 4, 0, __setup_cpu_604, "ppc604"),
    ROW(0xffff0000, 0x00090000, "604r", 0x04000000, UF_COMMON | UF_LE, 1, 4, 0, __setup_cpu_604, "ppc604"),
    ROW(0xffff0000, 0x000a0000, "604ev", 0x04000000, UF_COMMON | UF_LE, 1, 4, 0, __setup_cpu_604, "ppc604"),
    ROW(0xffffffff, 0x00084202, "740/750", 0x04012008, UF_COMMON | UF_LE, 1, 4, 0, __setup_cpu_750, "ppc750"),
    ROW(0xfffffff0, 0x00080100, "750CX", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 0, __setup_cpu_750cx, "ppc750"),
    ROW(0xfffffff0, 0x00082200, "750CX", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_750cx, "ppc750"),
    ROW(0xfffffff0, 0x00082210, "750CXe", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_750cx, "ppc750"),
    ROW(0xffffffff, 0x00083214, "750CXe", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_gekko, "ppc750"),
    ROW(0xffffffff, 0x00083410, "750CXe", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_gekko, "ppc750"),
    ROW(0xfffff0e0, 0x00087000, "750CL", 0x8401a008, UF_COMMON | UF_LE, 0x00010001, 4, 1, __setup_cpu_750cl, "ppc750"),
    ROW(0xfffff000, 0x00083000, "745/755", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_750, "ppc750"),
    ROW(0xffffff00, 0x70000100, "750FX", 0x0461a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_750, "ppc750"),
    ROW(0xffffffff, 0x70000200, "750FX", 0x0441a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_750, "ppc750"),
    ROW(0xffff0000, 0x70000000, "750FX", 0x0421a008, UF_COMMON | UF_LE, 0x00010001, 4, 1, __setup_cpu_750fx, "ppc750"),
    ROW(0xffff0000, 0x70020000, "750GX", 0x0421a008, UF_COMMON | UF_LE, 0x00010001, 4, 1, __setup_cpu_750fx, "ppc750"),
    ROW(0xffff0000, 0x00080000, "740/750", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 1, __setup_cpu_750, "ppc750"),
    ROW(0xffffffff, 0x000c1101, "7400 (1.1)", 0x04012008, UF_COMMON | UF_LE, 1, 4, 3, __setup_cpu_7400, "ppc7400"),
    ROW(0xffff0000, 0x000c0000, "7400", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 3, __setup_cpu_7400, "ppc7400"),
    ROW(0xffff0000, 0x800c0000, "7410", 0x0401a008, UF_COMMON | UF_LE, 1, 4, 3, __setup_cpu_7410, "ppc7400"),
    ROW(0xffffffff, 0x80000200, "7450", 0x25046000, UF_COMMON | UF_LE, 1, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffffffff, 0x80000201, "7450", 0x251c6008, UF_COMMON | UF_LE, 1, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffff0000, 0x80000000, "7450", 0x25146008, UF_COMMON | UF_LE, 1, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffffff00, 0x80010100, "7455", 0x25046000, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffffffff, 0x80010200, "7455", 0x251c6008, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffff0000, 0x80010000, "7455", 0x25146008, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffffffff, 0x80020100, "7447/7457", 0x27146008, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffffffff, 0x80020101, "7447/7457", 0x27146008, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffff0000, 0x80020000, "7447/7457", 0x25146008, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffff0000, 0x80030000, "7447A", 0x25106008, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0xffff0000, 0x80040000, "7448", 0x24106008, UF_COMMON | UF_LE, 0x00010001, 6, 3, __setup_cpu_745x, "ppc7450"),
    ROW(0x00000000, 0x00000000, "(generic PPC)", 0, UF_COMMON, 1, 0, 0, nullptr, "ppc603"),
};
#undef ROW


// Two kinds of address are in play: pointers used here have offset applied, while pointers stored
// for later are link-time ones.
cpu_spec *identify_cpu(unsigned long offset, u32 pvr)
{
    const cpu_spec *rows = add_reloc_offset(&cpu_specs[0], offset);
    cpu_spec *rec = add_reloc_offset(&boot_cpu_record, offset);
    for (unsigned i = 0; i < cpu_spec_count; i++) {
        const cpu_spec *s = &rows[i];
        // Bits outside the mask are ignored: with mask 0x7fff0000, both 0x00810000 and 0x80810000
        // select the 82xx row.
        if ((pvr & s->pvr_mask) != s->pvr_value)
            continue;
        // Read before the copy below overwrites them. On the first call the record is still zero,
        // so nothing is carried over.
        u32 old_pmcs = rec->num_pmcs, old_kind = rec->pmc_type;
        *rec = *s;
        // If an earlier call recorded 4 counters of type 1 and the new row has none, as the
        // generic row does, the record keeps 4 and 1. Both fields move together so that the type
        // still belongs to the count.
        if (old_pmcs != 0 && s->num_pmcs == 0) {
            rec->num_pmcs = old_pmcs;
            rec->pmc_type = old_kind;
        }
        *add_reloc_offset(&cur_cpu_spec, offset) = &boot_cpu_record;
        // The pointer variable is reached through offset, but the string address stored in it
        // comes from the row and stays link-time. A later call finds it set and leaves it alone.
        const char **bp = add_reloc_offset(&base_platform, offset);
        if (!*bp)
            *bp = s->platform;
        // This is the record's address with offset applied, usable by the caller at once, unlike
        // the value just stored in cur_cpu_spec.
        return rec;
    }
    __builtin_trap(); // not reached: the last row matches every processor
}

} // namespace vorel
