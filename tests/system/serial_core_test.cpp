// The serial core on the console: the product image registers the "serial-base" bus at its arch
// level; the test image's serial_core routine registers the test UART on a platform device, sees
// the core's report line, passes 64 bytes through the UART's loop-back and n_tty, and removes
// the port and the drivers.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(serial_core_image, the_product_registers_the_serial_base_bus)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    size_t at = r.out.find("initcall serial_base_init+");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
}

TEST(serial_core_image, the_test_uart_passes_bytes_through_loop_back_and_n_tty)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=serial_core"});
    expect_routines_passed(r, {"serial_core"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "serial: serial-base bus up\r\n",
        "serial: driver test-uart registered at 204:64\r\n",
        "test-uart.0: ttyTU0 at MMIO 0xd810000 (irq = ", ", base_baud = 115200) is a TESTUART\r\n",
        "serial: port ttyTU0 on test-uart.0:0.0, controller test-uart.0:0\r\n",
        "serial: opened ttyTU0\r\n",
        "serial: 64 bytes through loop-back and n_tty, tx 64 rx 64\r\n",
        "serial: port removed\r\n",
        "serial: driver removed\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
