// The vDSO image as the kernel holds it (the same shared object the console build links in):
// its ELF form, entry points, notes and feature fix-up; its ChaCha20 block against RFC 8439's
// vector; the system-call map of the architecture page.
#include <gtest/gtest.h>

#include <asm/syscalls.h>
#include <vorel/syscalls.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

#include <functional>
#include <set>
#include <vector>
#include <string>

#include "arch/powerpc/vdso/chacha20.h"

using namespace vorel;

namespace {

// Assembles the value byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p.
u32 be32_at(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 be16_at(const u8 *p) { return u16(p[0] << 8 | p[1]); }
const u8 *image() { return reinterpret_cast<const u8 *>(vdso32_start); }

} // namespace

TEST(vdso_image, is_a_32_bit_big_endian_powerpc_shared_object_of_16_kib)
{
    // Four pages of 4096 bytes; the start must be page-aligned because the image is mapped page by
    // page.
    EXPECT_EQ(vdso_image_size(), 16384u);
    EXPECT_EQ(reinterpret_cast<unsigned long>(vdso32_start) % 4096, 0u);
    const u8 *eh = image();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(eh), 4), "\x7f" "ELF");
    EXPECT_EQ(eh[4], 1) << "32-bit";
    EXPECT_EQ(eh[5], 2) << "big-endian";
    EXPECT_EQ(be16_at(eh + 16), 3) << "type DYN";
    EXPECT_EQ(be16_at(eh + 18), 20) << "PowerPC";
    // Program headers: one loadable segment from offset 0, then dynamic, note, unwind header.
    u32 phoff = be32_at(eh + 28);
    u16 phnum = be16_at(eh + 44);
    // Must hold before the loop, which indexes the four-element types array by header number.
    ASSERT_EQ(phnum, 4);
    const u32 types[] = {1, 2, 4, 0x6474e550};
    // Program headers are 32 bytes each and begin with their type, so header 2's type is at phoff
    // + 64.
    for (unsigned i = 0; i < phnum; i++)
        EXPECT_EQ(be32_at(eh + phoff + 32 * i), types[i]) << i;
    EXPECT_EQ(be32_at(eh + phoff + 4), 0u) << "the loadable segment starts at offset 0";
    // Flags 4 (read) and 1 (execute) add up to 5; the write flag, 2, must be absent.
    EXPECT_EQ(be32_at(eh + phoff + 24), 5u) << "read and execute";
}

TEST(vdso_image, exports_exactly_the_entry_points)
{
    u8 *sym, *sym_end, *str, *str_end;
    ASSERT_TRUE(vdso_find_section(".dynsym", &sym, &sym_end));
    ASSERT_TRUE(vdso_find_section(".dynstr", &str, &str_end));
    std::set<std::string> names;
    // Symbols are 16 bytes and start with their name's offset in .dynstr. Entry 0 is the reserved
    // null symbol, so the walk begins at the second.
    for (u8 *p = sym + 16; p + 16 <= sym_end; p += 16)
        names.insert(reinterpret_cast<char *>(str + be32_at(p)));
    std::set<std::string> want = {"__kernel_sigtramp32", "__kernel_sigtramp_rt32", "__kernel_gettimeofday",
                                  "__kernel_clock_gettime", "__kernel_clock_gettime64", "__kernel_clock_getres",
                                  "__kernel_clock_getres_time64", "__kernel_time", "__kernel_get_syscall_map",
                                  "__kernel_get_tbfreq", "__kernel_sync_dicache", "__kernel_getcpu",
                                  "__kernel_getrandom"};
    // Comparing whole sets catches an extra export as well as a missing one.
    EXPECT_EQ(names, want);
    // Every one carries version index 2, the one definition besides the base.
    u8 *ver, *ver_end;
    ASSERT_TRUE(vdso_find_section(".gnu.version", &ver, &ver_end));
    // This table runs parallel to .dynsym with two bytes per symbol, so the null symbol's entry is
    // skipped here too.
    for (u8 *p = ver + 2; p < ver_end; p += 2)
        EXPECT_EQ(be16_at(p), 2);
    // Built from an explicit length because the table is full of NUL bytes, which would otherwise
    // end the string at once.
    std::string strings(reinterpret_cast<char *>(str), str_end - str);
    // The lengths 13 and 18 include the terminating NUL, so a longer name that merely begins this
    // way does not match.
    EXPECT_NE(strings.find(std::string("VOREL_2.6.15\0", 13)), std::string::npos);
    EXPECT_NE(strings.find(std::string("vorel-vdso32.so.1\0", 18)), std::string::npos);
}

TEST(vdso_image, carries_the_two_notes_and_one_fixup_over_sync_dicache)
{
    u8 *n, *n_end;
    ASSERT_TRUE(vdso_find_section(".note", &n, &n_end));
    // Each note is name size, descriptor size and type, then the name padded from 6 to 8 bytes,
    // then the descriptor: 12 + 8 + 4 = 24 bytes, 48 for both.
    const u8 want[] = {0, 0, 0, 6, 0, 0, 0, 4, 0, 0, 0, 0, 'V', 'o', 'r', 'e', 'l', 0, 0, 0, 0x00, 0x07, 0x01, 0x03,
                       0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 1, 0, 'V', 'o', 'r', 'e', 'l', 0, 0, 0, 0, 0, 0, 0};
    // The comparison below reads sizeof(want) bytes, so the sizes must agree first.
    ASSERT_EQ(size_t(n_end - n), sizeof(want));
    EXPECT_EQ(memcmp(n, want, sizeof(want)), 0);

    u8 *f, *f_end, *sym, *sym_end, *str, *str_end;
    ASSERT_TRUE(vdso_find_section("__ftr_fixup", &f, &f_end));
    // One entry of six 32-bit words; a second entry would make it 48.
    ASSERT_EQ(f_end - f, 24);
    EXPECT_EQ(be32_at(f), 1u);
    EXPECT_EQ(be32_at(f + 4), 1u);
    ASSERT_TRUE(vdso_find_section(".dynsym", &sym, &sym_end));
    ASSERT_TRUE(vdso_find_section(".dynstr", &str, &str_end));
    // Holds the entry point's symbol value, the second word of its symbol; it stays 0 if the name
    // is absent.
    u32 sync = 0;
    for (u8 *p = sym + 16; p + 16 <= sym_end; p += 16)
        if (!strcmp(reinterpret_cast<char *>(str + be32_at(p)), "__kernel_sync_dicache"))
            sync = be32_at(p + 4);
    // The section: the first instruction of the entry point, and nothing to put in its place.
    auto self = u32(f - image());
    // The entry stores offsets relative to its own start. The 32-bit sum wraps, so a target before
    // the entry works: 0x1000 + 0xfffff800 gives 0x800.
    EXPECT_EQ(self + be32_at(f + 8), sync);
    EXPECT_EQ(self + be32_at(f + 12), sync + 4);
    // Equal start and end make the replacement empty.
    EXPECT_EQ(be32_at(f + 16), be32_at(f + 20));
}

// RFC 8439 section 2.3.2: key 00..1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
TEST(vdso_chacha20, block_matches_rfc8439_and_carries_the_64_bit_counter)
{
    u32 key[8];
    // Key bytes are packed little-endian, as the cipher reads them: key[0] is 0x03020100.
    for (int i = 0; i < 8; i++)
        key[i] = u32(4 * i) | u32(4 * i + 1) << 8 | u32(4 * i + 2) << 16 | u32(4 * i + 3) << 24;
    // The RFC's counter is one word and its nonce three; here the nonce's first word, 0x09000000,
    // sits in the counter's high half. Stepping 1 to 2 does not carry, so the vector still
    // applies.
    u32 words[4] = {1, 0x09000000, 0x4a000000, 0};
    u8 out[64];
    vdso::chacha20_block(key, words, out);
    const u8 want[64] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
                         0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
                         0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
                         0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
    EXPECT_EQ(memcmp(out, want, 64), 0);
    EXPECT_EQ(words[0], 2u);
    // The low word is at its maximum, so the step wraps it to 0 and must carry 7 to 8 in the high
    // word.
    u32 carry[4] = {0xffffffff, 7, 0, 0};
    vdso::chacha20_block(key, carry, out);
    EXPECT_EQ(carry[0], 0u);
    EXPECT_EQ(carry[1], 8u);
}

TEST(vdso_data, syscall_map_has_call_0_at_the_top_and_clears_unimplemented_numbers)
{
    u32 map[VDSO_SYSCALL_WORDS];
    // Starting from all ones shows that the fill clears bits as well as setting them; over zeros,
    // a bit never written would look right.
    memset(map, 0xff, sizeof(map));
    vdso_fill_syscall_map(map);
    for (unsigned long nr = 0; nr < NR_syscalls; nr++) {
        // Call 0 is the top bit of word 0. Call 90 is in word 2 at position 26, mask 0x20.
        bool set = map[nr / 32] & (0x80000000u >> (nr % 32));
        EXPECT_EQ(set, syscall_table_entry(nr) != &sys_ni_syscall) << nr;
    }
    EXPECT_TRUE(map[90 / 32] & (0x80000000u >> (90 % 32))) << "mmap has a handler";
    EXPECT_FALSE(map[187 / 32] & (0x80000000u >> (187 % 32))) << "an unassigned number has no handler";
    EXPECT_TRUE(map[51 / 32] & (0x80000000u >> (51 % 32))) << "acct has an entry of its own";
    // Word 14 covers 448-479, so its low byte is 472-479. The loop above checks only numbers below
    // NR_syscalls.
    EXPECT_EQ(map[14] & 0xff, 0u) << "numbers 472-479 do not exist";
}

TEST(vdso_data, field_offsets_of_the_pages)
{
    vdso_time_data d = {};
    auto *base = reinterpret_cast<u8 *>(&d);
    // Clock 1 starts at 0xe0 and its base times 0x20 further; entry 4 adds 0x40 and nsec 8, giving
    // 0x148.
    EXPECT_EQ(reinterpret_cast<u8 *>(&d.clock_data[1].basetime[4].nsec) - base, 0xe0 + 0x20 + 4 * 16 + 8);
    EXPECT_EQ(reinterpret_cast<u8 *>(&d.clock_data[0].shift) - base, 0x1c);
    // Entry 11 starts at 0xd0 and takes 16 bytes, ending at 0xe0, exactly where clock 1 begins.
    EXPECT_EQ(reinterpret_cast<u8 *>(&d.clock_data[0].basetime[11].sec) - base, 0x20 + 11 * 16);
    EXPECT_EQ(reinterpret_cast<u8 *>(&d.hrtimer_res) - base, 0x8c8);
}

// The section lookup reads only inside the image it is given: a copy of the image with its
// name table, a section's name index or the section table moved out finds nothing.
TEST(vdso_image, the_section_lookup_stays_inside_a_malformed_copy)
{
    const unsigned long size = vdso_image_size();
    // The inverse of be32_at: stores x with its high byte first, as the image's headers hold it.
    auto put32 = [](std::vector<u8> &v, size_t off, u32 x) {
        for (int i = 0; i < 4; i++)
            v[off + size_t(i)] = u8(x >> (24 - 8 * i));
    };
    const std::vector<u8> good(image(), image() + size);
    const u32 shoff = be32_at(good.data() + 32);
    const u16 shnum = be16_at(good.data() + 48), shstrndx = be16_at(good.data() + 50);
    // Section headers are 40 bytes; the cases below change the name index at +0, the file offset
    // at +16 and the size at +20.
    auto shdr = [&](unsigned i) { return size_t(shoff) + 40 * i; };
    u8 *start, *end;
    {
        // The unaltered copy must succeed, so that each later failure is due to its row's change
        // alone.
        std::vector<u8> copy = good;
        ASSERT_TRUE(vdso_find_section_in(copy.data(), size, ".dynsym", &start, &end));
        EXPECT_GE(start, copy.data());
        EXPECT_LE(end, copy.data() + size);
    }
    // Each row breaks one header field. The last puts the section table at 16376, leaving 8 bytes
    // where a single header needs 40.
    struct row {
        const char *what;
        std::function<void(std::vector<u8> &)> m;
    } rows[] = {
        {"name table far out", [&](std::vector<u8> &v) { put32(v, shdr(shstrndx) + 16, 0x7ff00000); }},
        {"name table longer than the image", [&](std::vector<u8> &v) { put32(v, shdr(shstrndx) + 20, 0xfffffff0); }},
        {"name index that wraps",
         [&](std::vector<u8> &v) {
             // Every section gets the bad index, so no intact name is left to match. Added to an
             // offset in 32 bits, 0xfffffffe would wrap to just before it.
             for (unsigned i = 0; i < shnum; i++)
                 put32(v, shdr(i), 0xfffffffe);
         }},
        {"section table past the end", [&](std::vector<u8> &v) { put32(v, 32, u32(size) - 8); }},
    };
    for (const row &r : rows) {
        // A fresh copy for each row keeps the damage from adding up.
        std::vector<u8> copy = good;
        r.m(copy);
        EXPECT_FALSE(vdso_find_section_in(copy.data(), size, ".dynsym", &start, &end)) << r.what;
    }
    // A 32-bit ELF header is 52 bytes. These 40 still hold the section table's offset at 32 but
    // not its count at 48.
    std::vector<u8> tiny(good.begin(), good.begin() + 40);
    EXPECT_FALSE(vdso_find_section_in(tiny.data(), tiny.size(), ".dynsym", &start, &end)) << "shorter than a header";
}
