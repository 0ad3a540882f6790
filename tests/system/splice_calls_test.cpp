// Splice and the transfer calls on the console: the test image's splice routine makes pipes and
// moves bytes between them, two tmpfs files and a ramfs file from user mode through the calls' numbers with
// sc; this test checks what the console printed, the 64-bit offsets as their big-endian words
// in user memory among it.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

// The table checks what each call returned; the ordered lines after it check side effects, such as
// offsets written back and bytes that arrived.
TEST(splice_calls, user_mode_splices_tees_sends_gathers_and_copies)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=splice"});
    expect_routines_passed(r, {"splice"});
    // A failed PowerPC system call sets CR0.SO and leaves the positive error number in r3, so r3
    // 22 with SO set is EINVAL. Counts depend on earlier calls: 600 bytes enter pipe p and 200
    // move to q, so tee finds 400 of the 1000 asked for, and q then gives b 200 + 400 = 600.
    struct {
        const char *call, *result;
    } want[] = {
        {"splice(length 0, bad descriptors, flags 0xff)", "r3 0, CR0.SO clear"},
        {"splice(flags 0x10)", "r3 22, CR0.SO set"},
        {"splice(a pipe to itself)", "r3 22, CR0.SO set"},
        {"splice(offset on a pipe)", "r3 29, CR0.SO set"},
        {"splice(unmapped offset)", "r3 14, CR0.SO set"},
        {"splice(a at 100, pipe p, 600)", "r3 600, CR0.SO clear"},
        {"splice(pipe p, pipe q, 200)", "r3 200, CR0.SO clear"},
        {"tee(pipe p, pipe q, 1000)", "r3 400, CR0.SO clear"},
        {"splice(pipe q, b at 0, 1000)", "r3 600, CR0.SO clear"},
        {"readv(b, 2 segments)", "r3 600, CR0.SO clear"},
        {"sendfile(pipe p, a at 10, 300)", "r3 300, CR0.SO clear"},
        {"sendfile64(pipe p, a at 900, 300)", "r3 100, CR0.SO clear"},
        {"preadv(b, r6 5, r7 0)", "r3 16, CR0.SO clear"},
        {"preadv(b, r6 0, r7 1: 4 GiB)", "r3 0, CR0.SO clear"},
        {"writev(b, 2 segments)", "r3 7, CR0.SO clear"},
        {"preadv2(b, position -1)", "r3 16, CR0.SO clear"},
        {"lseek(b, 0, SEEK_CUR)", "r3 606, CR0.SO clear"},
        {"preadv2(b, position -2)", "r3 22, CR0.SO set"},
        {"pwritev2(b, flags 0x200)", "r3 95, CR0.SO set"},
        {"pwritev2(b, flags 0x30)", "r3 22, CR0.SO set"},
        {"copy_file_range(a at 0, b at 1000, 50)", "r3 50, CR0.SO clear"},
        {"copy_file_range(flags 1)", "r3 22, CR0.SO set"},
        {"copy_file_range(a at 0 onto a at 10)", "r3 22, CR0.SO set"},
        {"vmsplice(pipe p read end, 8 + 56, non-blocking)", "r3 20, CR0.SO clear"},
        {"vmsplice(pipe p read end, empty, non-blocking)", "r3 11, CR0.SO set"},
        {"vmsplice(a file)", "r3 9, CR0.SO set"},
        {"vmsplice(flags 0x10)", "r3 22, CR0.SO set"},
        {"vmsplice(1025 entries)", "r3 22, CR0.SO set"},
        {"splice(ramfs r at 200, pipe p, 1000)", "r3 824, CR0.SO clear"},
        {"splice(ramfs r at 1024, pipe p, 10)", "r3 0, CR0.SO clear"},
        {"read(pipe p, 1000)", "r3 824, CR0.SO clear"},
    };
    // Entries are searched for one by one, so the table's order is not checked. The prefix keeps
    // the vmsplice(flags 0x10) line, which contains the same text, from satisfying splice(flags
    // 0x10).
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, std::string("image-test: splice ") + w.call + ": " + w.result)) << w.call << "\n"
                                                                                               << r.out;
    // Offsets print high word first and advance by the bytes moved, not those asked for: 100 + 600
    // = 700 is 0x2bc, 900 + 100 = 1000 is 0x3e8, 200 + 824 = 1024 is 0x400.
    EXPECT_TRUE(lines_in_order(r.out, {
        "splice: in-offset after words 00000000 000002bc\r\n",
        "splice: out-offset after words 00000000 00000258\r\n",
        "splice: tee left the input: same bytes\r\n",
        "splice: b holds a[100..700): same bytes\r\n",
        "splice: sendfile offset after 310\r\n",
        "splice: sendfile64 offset after words 00000000 000003e8\r\n",
        "splice: copy in-offset after words 00000000 00000032\r\n",
        "splice: copy out-offset after words 00000000 0000041a\r\n",
        "splice: ramfs in-offset after words 00000000 00000400\r\n",
        "splice: the pipe holds page-cache buffers of the ramfs file: yes\r\n",
        "splice: read back r[200..1024): same bytes\r\n",
        "splice: released\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(splice_calls, the_benchmark_routine_reports_the_cost_of_moving_a_mib)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=splice_bench"});
    expect_routines_passed(r, {"splice_bench"});
    // Only the labels are matched; the measured figures after them are free to change.
    for (const char *what : {"cached tmpfs file to a pipe, read and write: ", "cached tmpfs file to a pipe, sendfile: ",
                             "pipe to pipe, read and write: ", "pipe to pipe, splice: "})
        EXPECT_TRUE(has(r.out, std::string("bench: splice: ") + what)) << what << "\n" << r.out;
}

TEST(splice_calls, the_product_makes_the_backing_aio_cache_at_boot)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    // The plus sign ends the symbol name, so an initcall whose name merely starts the same way
    // does not match.
    size_t at = r.out.find("initcall backing_aio_init+");
    // Must stop the test here: substr throws when its start is npos.
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cut to this one line, since other traced initcalls can print the same "returned 0" text.
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
}
