// NVMEM run by the console test image in wiisim: the "nvmem" buses, an array-backed provider
// whose lookup cells a consumer reads and writes (a bit field keeping the bits around it),
// its raw file and "cells" directory, a read past its size refused; then the OTP memory at
// the machine table's address, made a platform device by the Wii's machine initcall and bound
// by the "nintendo-otp" driver as wii-otp0, its words read through the framework and its
// root-only raw file, both equal to the OTP model's contents, its "of_node" link naming its
// node; gone when the driver goes.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/hw/otp.h"
#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

std::string hex(const std::vector<uint8_t> &b, size_t from, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = from; i < from + n; i++) {
        std::snprintf(t, sizeof(t), i == from ? "%02x" : " %02x", b[i]);
        s += t;
    }
    return s;
}

// The OTP node's platform device: named by its translated address and node name.
std::string otp_device()
{
    char t[32];
    std::snprintf(t, sizeof(t), "%x.%s", sim::window("otp").base, sim::window("otp").node);
    return t;
}

// The OTP node's path in the device tree, and the platform device of its bus.
std::string otp_node()
{
    char t[64];
    std::snprintf(t, sizeof(t), "/hollywood@%x/%s@%x", sim::reg_blocks[0].base, sim::window("otp").node,
                  sim::window("otp").base);
    return t;
}

std::string bus_device()
{
    char t[32];
    std::snprintf(t, sizeof(t), "hollywood@%x", sim::reg_blocks[0].base);
    return t;
}

std::string otp_window()
{
    for (auto &w : sim::device_windows)
        if (std::string(w.compatible) == "nintendo,hollywood-otp") {
            char t[64];
            std::snprintf(t, sizeof(t), "[mem 0x%08x-0x%08x]", w.base, w.base + w.size - 1);
            return t;
        }
    return "";
}

} // namespace

TEST(test_image, nvmem_providers_cells_and_the_otp_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=nvmem printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"nvmem"});
    // The bit field: bits 3-12 of 0xe7b5 are 0x0f6; writing 0x2a5 keeps bits 0-2 (101) and 13-15 (111).
    std::vector<uint8_t> otp = sim::hollywood_otp::default_contents(sim::otp_banks);
    for (const std::string line : {
             std::string("image-test: nvmem: /sys/bus/nvmem and /sys/bus/nvmem-layout present\r\n"),
             std::string("image-test: nvmem: imgnv0 registered, serial 17161514, flags 0f6\r\n"),
             std::string("image-test: nvmem: flags written 2a5, bytes 8-9 now 2d f5\r\n"),
             std::string("image-test: nvmem: raw file mode 644 size 32, cell file flags@8,3 reads a5 02\r\n"),
             std::string("image-test: nvmem: read past the size refused\r\n"),
             "image-test: nvmem: " + otp_device() + " bound to nintendo-otp, otp registers " + otp_window() +
                 ", provider wii-otp0, size 128\r\n",
             "image-test: nvmem: otp bytes 0-7 " + hex(otp, 0, 8) + ", 124-127 " + hex(otp, 124, 4) + "\r\n",
             "image-test: nvmem: devices/platform/" + bus_device() + "/" + otp_device() +
                 "/of_node -> /firmware/devicetree/base" + otp_node() + " (node " + otp_node() + ")\r\n",
             std::string("image-test: nvmem: wii-otp0 raw file mode 400 size 128, 128 bytes as read, offset 6 -22, "
                         "force_ro absent\r\n"),
             std::string("image-test: nvmem: wii-otp0 gone with its driver\r\n"),
         })
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The product image: a user program (user/tests/otp_node.cpp as /init) follows the OTP device's
// "of_node" link to its node under /sys/firmware/devicetree and reads the node's "compatible".
TEST(nvmem, the_otp_devices_of_node_resolves_on_the_product_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/otp_node.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "otp_node: /sys/devices/platform/" + bus_device() + "/" + otp_device() +
                                           "/of_node -> ../../../../firmware/devicetree/base" + otp_node() + "\r\n",
                                       "otp_node: the node's compatible is nintendo,hollywood-otp\r\n",
                                       "otp_node: 5 passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
