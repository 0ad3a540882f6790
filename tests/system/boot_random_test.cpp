// Boots of the product image differ in their random numbers: wiisim's loader gives each run a
// fresh 32-byte "rng-seed" in /chosen (its default, "--rng-seed random"), which the kernel
// mixes in (and credits) while it reads the device tree, so the generator is ready before the
// first program and two boots of the same image give different getrandom and /dev/urandom
// bytes and boot ids.  The same seed given twice repeats the numbers (virtual time makes the
// rest of a boot repeat); without a seed the generator is not ready when the first program
// starts.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

struct numbers {
    std::string ready, getrandom, urandom, boot_id;
};

numbers boot_numbers(std::vector<std::string> extra)
{
    std::vector<std::string> args = {"--initrd", std::string(VOREL_WII_USER_DIR) + "/boot_random.cpio", "--cmdline",
                                      "panic=-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    result r = boot(args);
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "boot_random: ready at start ",
                                       "boot_random: getrandom ", "boot_random: urandom ", "boot_random: boot_id ",
                                       "boot_random: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    auto one = [&](const char *key) {
        std::vector<std::string> v = tagged_lines(r.out, key);
        return v.size() == 1 ? v[0] : std::string();
    };
    numbers n = {one("boot_random: ready at start "), one("boot_random: getrandom "), one("boot_random: urandom "),
                 one("boot_random: boot_id ")};
    EXPECT_EQ(n.getrandom.size(), 32u) << r.out;
    EXPECT_EQ(n.urandom.size(), 32u) << r.out;
    EXPECT_EQ(n.boot_id.size(), 36u) << r.out;
    return n;
}

} // namespace

TEST(boot_random, two_boots_give_different_numbers_and_one_seed_repeats_them)
{
    // wiisim's default; the test harness asks for no seed unless told.
    numbers a = boot_numbers({"--rng-seed", "random"}), b = boot_numbers({"--rng-seed", "random"});
    EXPECT_EQ(a.ready, "yes");
    EXPECT_EQ(b.ready, "yes");
    EXPECT_NE(a.getrandom, b.getrandom);
    EXPECT_NE(a.urandom, b.urandom);
    EXPECT_NE(a.boot_id, b.boot_id);

    const std::string seed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    numbers c = boot_numbers({"--rng-seed", seed}), d = boot_numbers({"--rng-seed", seed});
    EXPECT_EQ(c.ready, "yes");
    EXPECT_EQ(c.getrandom, d.getrandom);
    EXPECT_EQ(c.urandom, d.urandom);
    EXPECT_EQ(c.boot_id, d.boot_id);
    EXPECT_NE(c.getrandom, a.getrandom);

    // The first blocking getrandom waits for the jitter collector.
    numbers e = boot_numbers({"--rng-seed", "none", "--max-instructions", "1500000000"});
    EXPECT_EQ(e.ready, "no");
}
