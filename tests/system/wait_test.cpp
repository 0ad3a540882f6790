// Waiting on the console: the test image's wait_completion routine runs a waiter on a
// completion, a sleeper in a prepare_to_wait loop and a thread that completes and wakes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/system/run.h"

using namespace systest;

namespace {

// Start and size of the image's function symbol that holds addr (nm's view of the ELF).
bool containing_symbol(uint32_t addr, uint32_t *start, uint32_t *size)
{
    std::string cmd = std::string("nm -S --defined-only ") + VOREL_TEST_ELF;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (fgets(line, sizeof(line), f)) {
        unsigned s, n;
        char type;
        if (sscanf(line, "%x %x %c", &s, &n, &type) == 3 && (type == 't' || type == 'T') && addr >= s &&
            addr < s + n) {
            *start = s;
            *size = n;
            found = true;
        }
    }
    pclose(f);
    return found;
}

size_t at(const std::string &out, const std::string &what)
{
    size_t p = out.find(what);
    EXPECT_NE(p, std::string::npos) << what << "\n" << out;
    return p;
}

} // namespace

TEST(wait, a_completion_and_a_wait_queue_put_two_threads_to_sleep_until_a_third_wakes_them)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=wait_completion"});
    expect_routines_passed(r, {"wait_completion"});

    // Both sleep before the third thread runs; both wake after it.
    size_t waits = at(r.out, "wait-completion: waiter sleeps on the completion\r\n");
    size_t sleeps = at(r.out, "wait-completion: sleeper sleeps, flag clear\r\n");
    size_t states = at(r.out, "wait-completion: waiter D, sleeper S\r\n");
    size_t completes = at(r.out, "wait-completion: completer sets the flag and completes\r\n");
    size_t woke = at(r.out, "wait-completion: waiter woke, done 0\r\n");
    size_t saw = at(r.out, "wait-completion: sleeper saw the flag after 1 sleeps\r\n");
    EXPECT_LT(std::max(waits, sleeps), states);
    EXPECT_LT(states, completes);
    EXPECT_LT(completes, std::min(woke, saw));
    EXPECT_LT(std::max(woke, saw), at(r.out, "wait-completion: all three parked\r\n"));

    // The wait channel skipped the scheduler, the completion and the switch: it is the return
    // address into the waiter's own function.
    std::smatch m;
    std::regex wchan("waiter waits at ([0-9a-f]{8}), waiter function at ([0-9a-f]{8})\r\n");
    ASSERT_TRUE(std::regex_search(r.out, m, wchan)) << r.out;
    uint32_t ip = uint32_t(std::stoul(m[1].str(), nullptr, 16));
    uint32_t fn = uint32_t(std::stoul(m[2].str(), nullptr, 16));
    uint32_t start = 0, size = 0;
    ASSERT_TRUE(containing_symbol(ip, &start, &size)) << std::hex << ip;
    EXPECT_EQ(start, fn) << std::hex << ip << " lies in the function at " << start;
    EXPECT_GT(ip, fn);
}
