// The memory, miscellaneous and random devices on the product image: a RAM disk runs
// user/tests/chardev.cpp as the first program.  No device interrupt fires in this boot, so the
// jitter collector seeds the generator during the first blocking getrandom, which returns
// after "random: crng init done".  Bytes from the generator are never expected: wiisim's
// virtual time makes a boot repeat.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

// The banner's address in the image, from llvm-readelf's symbol table.
std::string banner_address()
{
    std::string cmd = "llvm-readelf -s --wide " + wii_build + "/vorel.elf";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char line[512];
    std::string addr;
    while (fgets(line, sizeof line, p)) {
        std::string l = line;
        if (l.find(" _ZN5vorel12vorel_bannerE\n") != std::string::npos) {
            size_t colon = l.find(':');
            addr = "0x" + l.substr(colon + 2, 8);
        }
    }
    pclose(p);
    return addr;
}

} // namespace

TEST(chardev_image, the_first_program_checks_the_memory_misc_and_random_devices)
{
    std::string banner = banner_address();
    ASSERT_FALSE(banner.empty());
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/chardev.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/chardev " + banner});
    EXPECT_TRUE(lines_in_order(r.out, {
        "Hollywood IPC (MINI) char driver version 0.1\r\n",
        "Run /bin/chardev as init process",
        "chardev: /dev/mem c 1:1 0600\r\n",
        "chardev: /dev/null c 1:3 0666\r\n",
        "chardev: /dev/zero c 1:5 0666\r\n",
        "chardev: /dev/full c 1:7 0666\r\n",
        "chardev: /dev/random c 1:8 0666\r\n",
        "chardev: /dev/urandom c 1:9 0666\r\n",
        "chardev: /dev/kmsg c 1:11 0644\r\n",
        "chardev: /dev/hlwd-ipc-mini c 10:256 0600\r\n",
        "chardev: zero, full and null behave\r\n",
        "chardev: /dev/mem at 0x",
        "chardev: /dev/zero maps: private 0x0, shared 0x55\r\n",
        "chardev: /dev/mem mapped: \"Vorel version \"\r\n",
        "chardev: getrandom(16, GRND_NONBLOCK) before readiness: -11\r\n",
        "random: crng init done\r\n",
        "chardev: blocking getrandom returned 16, page ready 1\r\n",
        "chardev: /dev/urandom gave 4096 bytes, entropy count 256\r\n",
        "chardev: vdso getrandom 16 bytes, state generation ",
        "state follows: 1\r\n",
        "chardev: boot_id ",
        "chardev: echo reply 0x0 0x11111111 0x22222222 0xdeadbeef 0x1234567 0x89abcdef\r\n",
        "chardev: getvers 0x10000\r\n",
        " passed, 0 failed\r\n",
        "Attempted to kill init! exitcode=0x00000000",
    })) << r.out;
    EXPECT_TRUE(has(r.out, "chardev: /proc/misc: hlwd-ipc-mini 256\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
