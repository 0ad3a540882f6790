// The out-of-memory killer on the console (the test image's oom routine): user processes store
// to their anonymous pages until the allocator cannot go on.  The process with the largest score
// is killed each time: first one that sleeps uninterruptibly, whose memory the "oom_reaper"
// thread reaps two seconds later, then the process that kept allocating.  The process with
// oom_score_adj -1000 holds the most memory and survives, the small one keeps counting, and the
// report carries the task table.  The product image starts the reaper at boot and serves the
// killer's switches and process_mrelease to its first program.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

namespace {

// The pid the routine printed for the process.
std::string pid_of(const std::string &out, const std::string &name)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex("oom-test: " + name + " runs as pid ([0-9]+)")))
        return m[1];
    return "?";
}

} // namespace

TEST(oom, the_largest_process_is_killed_a_stuck_victim_is_reaped_and_adj_minus_1000_survives)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "12000000000", "--cmdline", "image_test=oom"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::string sleeper = pid_of(r.out, "oom-sleeper"), grower = pid_of(r.out, "oom-grower"),
                keeper = pid_of(r.out, "oom-keeper");
    ASSERT_NE(sleeper, "?") << r.out;
    ASSERT_NE(grower, "?") << r.out;
    ASSERT_TRUE(lines_in_order(r.out, {
        "oom-test: oom_reaper runs as pid ",
        "oom-grower invoked oom-killer: gfp_mask=",
        "Tasks state (memory values in pages):\r\n",
        "[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes swapents oom_score_adj name\r\n",
        "oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=oom-sleeper,pid=" + sleeper + ",uid=0\r\n",
        "Out of memory: Killed process " + sleeper + " (oom-sleeper) total-vm:",
        "oom_reaper: reaped process " + sleeper + " (oom-sleeper), now anon-rss:0kB, file-rss:",
        "oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=oom-grower,pid=" + grower + ",uid=0\r\n",
        "Out of memory: Killed process " + grower + " (oom-grower) total-vm:",
        "oom-test: the grower ended; 2 processes killed\r\n",
        "oom-test: the sleeper (pid " + sleeper + ") sleeps with SIGKILL pending, 0 anonymous pages left\r\n",
        "oom-test: the counter counts on",
        "oom-test: every process ended, no victim left\r\n",
        "image-test: oom: ok\r\n",
        "image-test: 1 passed, 0 failed",
    })) << r.out;
    // The keeper is in the task table with its -1000, and is never killed; the grower exits on
    // its own after its kill, so it is never reaped.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[ *" + keeper + "\\] +0 +" + keeper + " .* -1000 oom-keeper\r\n")))
        << r.out;
    EXPECT_EQ(r.out.find("Killed process " + keeper + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("reaped process " + grower + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unable to reap"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Kernel panic"), std::string::npos) << r.out;
}

// The product image: its start-up runs the killer's initcall, so the reaper thread is there when
// the first program looks, the switches are under /proc/sys/vm and process_mrelease answers.
TEST(oom, the_product_image_starts_the_reaper_and_serves_the_switches_and_process_mrelease)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/oom.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(lines_in_order(r.out, {"Run /init as init process", "oom: oom_reaper runs as pid ",
                                       "oom: 14 passed, 0 failed\r\n", "reboot: Power down"}))
        << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("oom: oom_reaper runs as pid ([0-9]+)"))) << r.out;
    EXPECT_GT(std::stoi(m[1]), 2);
}

// The kernel library and the product image define the killer's services.
TEST(oom, the_kernel_library_and_the_image_define_the_killers_services)
{
    std::string elf = VOREL_ELF;
    std::string lib = elf.substr(0, elf.rfind('/')) + "/libvorel_kernel.a";
    for (const std::string &file : {lib, elf}) {
        std::string text = command_output("llvm-nm-14 -C --defined-only " + file + " 2>/dev/null");
        for (const char *name : {" T vorel::oom_badness(", " T vorel::oom_kill_process(", " T vorel::oom_reaper(",
                                 " T vorel::__oom_reap_task_mm(", " T vorel::sys_process_mrelease(",
                                 " T vorel::oom_init("})
            EXPECT_NE(text.find(name), std::string::npos) << file << ": " << name;
    }
}
