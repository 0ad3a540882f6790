// The vDSO in wiisim: the kernel's image runs in user mode over the live data pages (the test
// image's "vdso" routine), its clocks agreeing with the kernel's, its other entry points giving
// the pages' values and its cache flush taking the fix-up the 750CL needs.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, vdso_runs_in_user_mode_over_the_live_data_pages)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vdso"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: vdso: clocks 0 1 4 5 6 7 11 read in user mode agree with the kernel\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: time-base frequency 60750000, map of 472 system calls\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: gettimeofday and the getrandom query, fault and fallbacks\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: sync_dicache runs its line loop\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: a read in mid-update waits for the writer\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: image runs over the live data pages\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The entry points over data pages filled by hand (tests/vdso/vdso_user.cpp) as a user program
// under `wiisim --user`: it exits with the number of failed checks.
TEST(wiisim_user, vdso_entry_points_over_hand_filled_pages)
{
    std::string test_elf = VOREL_TEST_ELF;
    std::string elf = test_elf.substr(0, test_elf.rfind('/')) + "/tests/vdso/vdso_user.elf";
    ASSERT_EQ(access(elf.c_str(), R_OK), 0) << elf << ": build the wii preset first";
    std::string cmd = std::string(WIISIM_PATH) + " --user " + elf + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_TRUE(lines_in_order(out, {"vdso: clocks 0 1 4 5 6 7 11 from hand-filled pages\n",
                                     "vdso: other clocks make system calls 246 403 247 406\n",
                                     "vdso: resolutions 1000000 coarse, 1 for 16-23, the page's for the others\n",
                                     "vdso: a namespace page reads the real page and adds its offsets\n",
                                     "vdso: tbfreq 60750000, system-call map of 472, cpu 0\n",
                                     "vdso: getrandom from the state's key, a new generation goes to the kernel\n",
                                     "target test: ok, "}));
    EXPECT_FALSE(has(out, "FAIL")) << out;
}

// The vDSO as exec maps it: arch_setup_additional_pages in an address space of the
// virtual-memory layer, the image and data pages faulted in as user code calls the image.
TEST(test_image, vdso_mapped_by_arch_setup_additional_pages_runs_through_faulted_in_pages)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vdso,vdso_exec"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: vdso_exec: [vvar] at 48000000, [vdso] at 48004000; clock_gettime and "
                           "get_tbfreq run through the faulted-in pages\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso_exec: unmapping the image cleared the process's vDSO address\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 2 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
