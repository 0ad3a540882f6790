// The machine's physical address space: RAM banks, device routing, open bus, bus errors and
// the wiisim control register, all from the machine table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/machine/machine.h"

using namespace sim;

namespace {

// Collects what a machine logs in a heap buffer that open_memstream grows. The stream brings buf
// and len up to date only on a flush or close, so tests read them through text().
struct captured_log {
    char *buf = nullptr;
    size_t len = 0;
    // Has to stay below buf and len: members are initialised in declaration order, and their
    // nullptr and 0 would otherwise overwrite what open_memstream stored.
    FILE *f = open_memstream(&buf, &len);
    ~captured_log()
    {
        // Closing comes first because it can still write to the buffer; only afterwards does the
        // buffer belong to the caller to free.
        fclose(f);
        free(buf);
    }
    std::string text()
    {
        fflush(f);
        return std::string(buf, len);
    }
};

bool in_any_block(uint32_t pa)
{
    // One unsigned comparison tests both ends: an address below the base wraps to a huge offset.
    // With base 0x1000, pa 0xffc gives 0xfffffffc, which is not below the size.
    for (auto &b : mem_banks)
        if (pa - b.base < b.size)
            return true;
    for (auto &b : reg_blocks)
        if (pa - b.base < b.size)
            return true;
    return false;
}

} // namespace

TEST(machine_bus, ram_banks_reach_host_memory_at_both_ends)
{
    machine m;
    for (auto &b : mem_banks) {
        ASSERT_NE(m.ram(b.base), nullptr) << b.name;
        ASSERT_NE(m.ram(b.base + b.size - 1), nullptr) << b.name;
        EXPECT_EQ(m.ram(b.base + b.size - 1), m.ram(b.base) + b.size - 1) << b.name;
        // Another block may start right where this bank ends, so null is expected only if nothing
        // does.
        if (!in_any_block(b.base + b.size))
            EXPECT_EQ(m.ram(b.base + b.size), nullptr) << b.name;
    }
}

TEST(machine_bus, accesses_outside_every_block_are_bus_errors)
{
    machine m;
    uint32_t v;
    std::vector<uint32_t> outside = {0xffffffff, 0x0e000000, 0xfff00000};
    outside.push_back(mem_banks[MEM1].base + mem_banks[MEM1].size);
    outside.push_back(mem_banks[MEM2].base + mem_banks[MEM2].size);
    for (auto &b : reg_blocks) {
        // The words just below and just past each block. This needs gaps between the blocks; the
        // assertion in the loop below fails if the table ever makes two of them touch.
        outside.push_back(b.base - 4);
        outside.push_back(b.base + b.size);
    }
    for (uint32_t pa : outside) {
        ASSERT_FALSE(in_any_block(pa)) << std::hex << pa;
        EXPECT_FALSE(m.mmio_read(pa, 4, v)) << std::hex << pa;
        EXPECT_FALSE(m.mmio_write(pa, 1, 0)) << std::hex << pa;
    }
}

TEST(machine_bus, ram_through_the_register_path_is_big_endian)
{
    machine m;
    uint32_t pa = mem_banks[MEM2].base + 0x100;
    ASSERT_TRUE(m.mmio_write(pa, 4, 0x11223344));
    // Narrow values sit in the low bits of the argument: 0xaabb stores 0xaa at pa + 4 and 0xbb at
    // pa + 5.
    ASSERT_TRUE(m.mmio_write(pa + 4, 2, 0xaabb));
    const uint8_t *p = m.ram(pa);
    EXPECT_EQ(p[0], 0x11);
    EXPECT_EQ(p[3], 0x44);
    EXPECT_EQ(p[4], 0xaa);
    EXPECT_EQ(p[5], 0xbb);
    uint32_t v;
    ASSERT_TRUE(m.mmio_read(pa + 2, 2, v));
    EXPECT_EQ(v, 0x3344u);
    ASSERT_TRUE(m.mmio_read(pa + 3, 1, v));
    EXPECT_EQ(v, 0x44u);
}

TEST(machine_bus, undecoded_register_is_open_bus_logged_once_per_offset)
{
    // Declared before the machine so that it is destroyed after it, and the stream outlives its
    // user.
    captured_log log;
    machine_config cfg;
    cfg.log = log.f;
    machine m(cfg);
    // Two addresses of the Hollywood block that no model decodes: just past the EXI channels.
    const device_window &e = window("exi");
    uint32_t a = e.base + e.size, b = a + 4;
    uint32_t v = 0;
    ASSERT_TRUE(m.mmio_read(a, 4, v));
    EXPECT_EQ(v, 0xffffffffu);
    ASSERT_TRUE(m.mmio_read(a, 2, v));
    EXPECT_EQ(v, 0xffffu);
    ASSERT_TRUE(m.mmio_read(a, 1, v));
    EXPECT_EQ(v, 0xffu);
    EXPECT_TRUE(m.mmio_write(a, 4, 0));
    ASSERT_TRUE(m.mmio_read(b, 4, v));
    // Read after four accesses to a, of three widths and both directions, so a second line for any
    // of them would show up in the search from first + 1.
    std::string text = log.text();
    char want_a[16], want_b[16];
    snprintf(want_a, sizeof want_a, "0x%08x", a);
    snprintf(want_b, sizeof want_b, "0x%08x", b);
    size_t first = text.find(want_a);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(want_a, first + 1), std::string::npos) << text;
    EXPECT_NE(text.find(want_b), std::string::npos) << text;
    // So is the processor-interface block outside the PI's window.
    ASSERT_TRUE(m.mmio_read(reg_blocks[0].base, 4, v));
    EXPECT_EQ(v, 0xffffffffu);
}

TEST(machine_bus, control_register_ends_the_run)
{
    struct {
        uint32_t value;
        end_status want;
    } cases[] = {{SIM_CONTROL_POWER_OFF, end_status::power_off}, {SIM_CONTROL_RESTART, end_status::restarted}};
    uint32_t pa = window("sim_control").base;
    for (auto &c : cases) {
        // A new machine for each value, since the end requested by one case would still stand in
        // the next.
        machine m;
        int told = 0;
        m.on_end = [&] { told++; };
        uint32_t v;
        ASSERT_TRUE(m.mmio_read(pa, 4, v));
        EXPECT_EQ(v, SIM_CONTROL_ID);
        ASSERT_TRUE(m.mmio_write(pa, 4, 0x1234)); // ignored
        EXPECT_EQ(m.end_requested(), end_status::none);
        EXPECT_EQ(told, 0);
        ASSERT_TRUE(m.mmio_write(pa, 4, c.value));
        EXPECT_EQ(m.end_requested(), c.want);
        EXPECT_EQ(told, 1);
    }
}

TEST(machine_bus, host_copies_stay_inside_one_bank)
{
    machine m;
    const mem_bank &b = mem_banks[MEM1];
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // These eight bytes finish exactly at the bank's end; starting four bytes later, the copy
    // would run four bytes over and is refused.
    EXPECT_TRUE(m.copy_in(b.base + b.size - 8, buf, 8));
    EXPECT_FALSE(m.copy_in(b.base + b.size - 4, buf, 8));
    EXPECT_FALSE(m.copy_out(0x0c000000, buf, 4));
    EXPECT_EQ(machine::bank_of(mem_banks[MEM2].base + 5, 4), MEM2);
    // The range begins two bytes below MEM2 and ends two bytes inside it, so no single bank holds
    // it.
    EXPECT_EQ(machine::bank_of(mem_banks[MEM2].base - 2, 4), -1);
}
