// The Wii platform drivers on the console (the test image's routines): the MINI IPC link
// probes at the machine table's window and passes its self-test against wiisim's firmware
// model; the reset switch's press prints the cause and restarts the console through the
// Ctrl-Alt-Del work.
#include <gtest/gtest.h>

#include "sim/hw/ipc.h"
#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

#include <cstdio>

using namespace systest;

TEST(wii_drivers, ipc_probes_and_passes_the_self_test)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=wii_ipc"});
    expect_routines_passed(r, {"wii_ipc"});
    char addr[64], vers[80];
    snprintf(addr, sizeof addr, "hlwd-ipc: got address: 0x%08x, size %u, IRQ ", sim::window("ipc").base,
             sim::window("ipc").size);
    snprintf(vers, sizeof vers, "hlwd-ipc-mini:  * getvers: 0 (version: 0x%08x)\r\n", sim::mini_default_version);
    EXPECT_TRUE(lines_in_order(r.out, {"Nintendo Wii \"Hollywood\" IPC support loading\r\n", addr,
                                       "hlwd-ipc-mini: initial in tail: 0, out head: 0\r\n",
                                       "hlwd-ipc-mini: running trivial tests:\r\n",
                                       "hlwd-ipc-mini:  * fast ping: 0\r\n", "hlwd-ipc-mini:  * slow ping: 0\r\n",
                                       vers, "Hollywood IPC (MINI) char driver version 0.1\r\n",
                                       "wii-test: ipc: getvers tag 4 version 0x00010000\r\n"}));
}

TEST(wii_drivers, reset_button_press_restarts_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=wii_reset_switch", "--reset-button", "100ms:2s",
                                          "--max-instructions", "1500000000"});
    EXPECT_EQ(r.status, 4) << r.err;
    // Bit 16 of the cause reads 0 while the button is held: the press, then the restart.
    EXPECT_TRUE(lines_in_order(r.out, {"gcn-rsw: Nintendo GameCube/Wii Reset SWitch (RSW) driver - version 1.1t\r\n",
                                       "wii-test: rsw: waiting for the reset button\r\n", "gcn-rsw: ",
                                       "reboot: Restarting system\r\n"}))
        << r.out;
    size_t at = r.out.find("] gcn-rsw: ", r.out.find("waiting for the reset button"));
    ASSERT_NE(at, std::string::npos) << r.out;
    unsigned cause = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "] gcn-rsw: %x", &cause), 1);
    EXPECT_EQ(cause & 0x10000, 0u) << "pressed";
    EXPECT_FALSE(has(r.out, "no restart")) << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: restarted after")) << r.err;
}

// The product image: MINI's area is a no-map reserved region, so its queues are not System RAM
// and the link comes up at boot, before the first program powers the console off.
TEST(wii_drivers, the_product_image_brings_the_link_up_at_boot)
{
    result r = boot({"--cmdline", "panic=-1", "--max-instructions", "1500000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    char region[128], addr[64], vers[80];
    snprintf(region, sizeof region, "OF: reserved mem: 0x%08x..0x%08x (%u KiB) nomap non-reusable mini@%x\r\n",
             sim::mini_base, sim::mini_base + sim::mini_size - 1, sim::mini_size / 1024, sim::mini_base);
    snprintf(addr, sizeof addr, "hlwd-ipc: got address: 0x%08x, size %u, IRQ ", sim::window("ipc").base,
             sim::window("ipc").size);
    snprintf(vers, sizeof vers, "hlwd-ipc-mini:  * getvers: 0 (version: 0x%08x)\r\n", sim::mini_default_version);
    EXPECT_TRUE(lines_in_order(r.out, {region, "Nintendo Wii \"Hollywood\" IPC support loading\r\n", addr,
                                       "hlwd-ipc-mini: running trivial tests:\r\n", "hlwd-ipc-mini:  * fast ping: 0\r\n",
                                       "hlwd-ipc-mini:  * slow ping: 0\r\n", vers,
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "is RAM")) << r.out;
    EXPECT_FALSE(has(r.out, "failed to map")) << r.out;
}
