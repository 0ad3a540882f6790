// Per-CPU reference counts and the object pointer formats on the console: the test image's
// percpu_ref routine kills a ref and switches one to atomic mode with RCU running, then prints
// the pointer formats of times, %pK and the device-tree nodes, checked here line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

TEST(percpu_ref, a_killed_ref_releases_once_and_the_pointer_formats_print_their_text_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=percpu_ref", "--max-instructions", "400000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    char node[64];
    snprintf(node, sizeof node, "/hollywood@%x/gpio@d0000c0", sim::reg_blocks[0].base);
    std::string pof = std::string("pointer-format: pOF: ") + node + " gpio nintendo,hollywood-gpio gpio@d0000c0 " +
                      node + "\r\n";
    const std::string lines[] = {
        "percpu_ref-test: killed ref switched to atomic after a grace period; release ran 1 time\r\n",
        "percpu_ref-test: sync switch returned after its confirmation; count 2 folded\r\n",
        "pointer-format: ptT: 2009-02-13T23:31:30 2009-02-13 23:31:30 2009-02-13 23:31:30\r\n",
        "pointer-format: ptR: 2026-01-02T03:04:05 0126-00-02T03:04:05 1970-01-01T00:00:01.500000000 1.500000000\r\n",
        "pointer-format: question marks: (%pt?) (%pO?) (%pf?) (null) (efault)\r\n",
        "pointer-format: pK 2: 00000000\r\n",
        pof,
        "pointer-format: sys_info 0x83: tasks,mem,blocked_tasks\r\n",
        "image-test: percpu_ref: ok\r\n",
    };
    size_t at = 0;
    for (const std::string &l : lines) {
        size_t found = r.out.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << r.out;
        at = found + l.size();
    }
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

    // The symbol forms against the image file's own symbols, 4 bytes into the function: the
    // return-address form looks one byte back but names the same offset.
    unsigned addr = 0;
    size_t s = r.out.find("pointer-format: symbols at ");
    ASSERT_NE(s, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + s, "pointer-format: symbols at %x", &addr), 1);
    text_symbols syms = read_text_symbols(VOREL_TEST_ELF);
    ASSERT_TRUE(syms.at.count(addr)) << std::hex << addr;
    EXPECT_TRUE(names_any("percpu_ref_kill_and_confirm", syms.at[addr]));
    char want[256];
    unsigned size = syms.end_of(addr) - addr;
    snprintf(want, sizeof want,
             "pointer-format: pS: percpu_ref_kill_and_confirm+0x4/0x%x percpu_ref_kill_and_confirm "
             "percpu_ref_kill_and_confirm+0x4/0x%x percpu_ref_kill_and_confirm+0x4/0x%x "
             "percpu_ref_kill_and_confirm+0x4/0x%x\r\n",
             size, size, size, size);
    EXPECT_TRUE(has(r.out, want)) << want << r.out;
}
