// The processor on the machine's bus: a load outside every block is a machine check (or a
// checkstop with MSR[ME] clear); a load of an undecoded register of a block is open bus.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/cpu/cpu.h"
#include "sim/machine/machine.h"

using namespace sim;

namespace {

constexpr uint32_t B_SELF = 0x48000000;

// lis r4,hi; lwz r5,lo(r4); b .   at 0, and b . at the machine-check vector.
void load_program(machine &m, uint32_t pa)
{
    uint32_t words[] = {0x3c800000 | ((pa + 0x8000) >> 16), 0x80a40000 | (pa & 0xffff), B_SELF};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            m.ram(i * 4)[j] = uint8_t(words[i] >> (24 - 8 * j));
    for (int j = 0; j < 4; j++)
        m.ram(VEC_MACHINE_CHECK)[j] = uint8_t(B_SELF >> (24 - 8 * j));
}

struct rig {
    FILE *log = fopen("/dev/null", "w");
    machine m{config()};
    cpu c{m, m.clock(), cpu_config{}};
    machine_config config()
    {
        machine_config cfg;
        cfg.log = log;
        return cfg;
    }
    ~rig() { fclose(log); }
};

} // namespace

TEST(cpu_on_bus, bus_error_is_a_machine_check_after_the_access)
{
    for (uint32_t pa : {0x0e000000u, mem_banks[MEM1].base + mem_banks[MEM1].size, 0xfff00000u}) {
        rig r;
        load_program(r.m, pa);
        r.c.state().pc = 0;
        r.c.state().msr = 0x1000; // ME
        EXPECT_EQ(r.c.run(1000), stop_reason::halted) << std::hex << pa;
        EXPECT_EQ(r.c.state().pc, VEC_MACHINE_CHECK) << std::hex << pa;
        EXPECT_EQ(r.c.state().srr0, 8u) << "the instruction after the load";
    }
    rig r;
    load_program(r.m, 0x0e000000);
    r.c.state().pc = 0;
    r.c.state().msr = 0;
    EXPECT_EQ(r.c.run(1000), stop_reason::checkstop);
}

TEST(cpu_on_bus, undecoded_register_reads_all_ones_without_an_exception)
{
    rig r;
    const device_window &e = window("exi");
    load_program(r.m, e.base + e.size);
    r.c.state().pc = 0;
    r.c.state().msr = 0x1000;
    r.c.state().gpr[5] = 0;
    EXPECT_EQ(r.c.run(1000), stop_reason::halted);
    EXPECT_EQ(r.c.state().pc, 8u);
    EXPECT_EQ(r.c.state().gpr[5], 0xffffffffu);
}

TEST(cpu_on_bus, instruction_fetch_outside_every_block_is_a_machine_check_or_a_checkstop)
{
    {
        rig r;
        for (int j = 0; j < 4; j++)
            r.m.ram(VEC_MACHINE_CHECK)[j] = uint8_t(B_SELF >> (24 - 8 * j));
        r.c.state().pc = 0x0e000000;
        r.c.state().msr = 0x1000; // ME
        EXPECT_EQ(r.c.run(1000), stop_reason::halted);
        EXPECT_EQ(r.c.state().pc, VEC_MACHINE_CHECK);
    }
    // With MSR[ME] clear the processor stops instead of retrying the fetch.
    rig r;
    r.c.state().pc = 0x0e000000;
    r.c.state().msr = 0;
    EXPECT_EQ(r.c.run(1000), stop_reason::checkstop);
}
