// kexec on the product image: /init (user/tests/kexec.cpp) is refused bad loads, then loads
// the freestanding program of user/tests/kexec/ (its loadable segment and a data segment whose
// tail the kernel zero-fills) and starts it with the reboot call's execute command: the old
// kernel shuts down, the new program prints through the USB Gecko, checks its data and powers
// the console off.  A second archive has /init start the product image itself.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(kexec, load_refusals_then_execute_a_loaded_program)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/kexec.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "kexec: 17 segments: -22\r\n",
                                       "kexec: an unknown flag bit: -22\r\n",
                                       "kexec: architecture 3: -22\r\n",
                                       "kexec: an unaligned destination: -99\r\n",
                                       "kexec: an unaligned start: -99\r\n",
                                       "kexec: a wrapping destination: -99\r\n",
                                       "kexec: overlapping destinations: -22\r\n",
                                       "kexec: buffer_size > dest_size: -22\r\n",
                                       "kexec: more than half of RAM: -22\r\n",
                                       "kexec: the default architecture: 0\r\n",
                                       "kexec: a segment buffer that faults: -14, MemFree ",
                                       "kexec: unloaded by n = 0: loaded 0\r\n",
                                       "kexec: load of /hello.elf (entry 0x800000, 2 segments): 0\r\n",
                                       "kexec: a load past the limit: -1\r\n",
                                       "kexec: an unload with loading disabled: -1\r\n",
                                       "kexec: /sys/kernel/kexec/loaded 1\r\n",
                                       "kexec: /sys/kernel/kexec_loaded -> kexec/loaded\r\n",
                                       "kexec: ", " passed, 0 failed\r\n",
                                       "kexec_core: Starting new kernel\r\n",
                                       "Bye!\r\n",
                                       "kexec-hello: the loaded image runs\r\n",
                                       "kexec-hello: data segment: 256 bytes of the pattern, then 12032 zero bytes\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "kexec: the execute command returned")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    // wiisim's power-off status: the new program wrote the control register.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "power-off")) << r.err;
}

// The product image starting itself: /init loads the image's loadable segment, a copy of the
// device tree and the few instructions that enter it with the tree's address; the new kernel
// prints its banner and boots to its built-in first program (the RAM disk's memory went back
// to the old kernel), which powers the console off.
TEST(kexec, the_product_image_starts_itself)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/kexec_self.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "600000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"Vorel version ", "Run /init as init process",
                                       "kexec: /vorel.elf: ", " 1 loadable segments, entry 0x0; device tree ",
                                       "kexec: load of /vorel.elf: 0, loaded 1\r\n",
                                       "kexec_core: Starting new kernel\r\n", "Bye!\r\n",
                                       "Vorel version ", "Kernel command line: panic=-1\r\n",
                                       "Run /init as init process", "init: powering off\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "kexec: the execute command returned")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
