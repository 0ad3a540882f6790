// Program execution on the booted kernel: the string space of bprm_stack_limits as a table,
// the strings pushed onto a real new address space's first stack area (chunks across page
// boundaries, read back through get_arg_page) and remove_arg_zero across a page, and
// kernel_execve's refusals (a kernel thread, an empty argument list).
#include "../files/files_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/binfmts.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>
#include <vorel/task.h>

using namespace files_test;

namespace {

struct exec_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr unsigned long TOP = 0xafc00000;
constexpr unsigned long POS0 = TOP - 4; // the first string position of a new stack

struct limits_case {
    const char *what;
    u32 rlim_cur;
    int argc, envc;
    unsigned long pos;
    int ret;
    unsigned long floor; // expected stack_floor when ret is 0
};

constexpr unsigned long MiB = 1024 * 1024, KiB = 1024;

// The share is a quarter of the limit within [128 KiB, 6 MiB], less 4 bytes per pointer (at
// least one argument pointer), below pos.
const limits_case limits_cases[] = {
    {"8 MiB limit: 2 MiB less one pointer", 8 * MiB, 1, 0, POS0, 0, POS0 - (2 * MiB - 4)},
    {"an empty argv counts one pointer", 8 * MiB, 0, 0, POS0, 0, POS0 - (2 * MiB - 4)},
    {"arguments and environment", 8 * MiB, 3, 5, POS0, 0, POS0 - (2 * MiB - 32)},
    {"256 KiB limit: the 128 KiB floor", 256 * KiB, 1, 1, POS0, 0, POS0 - (128 * KiB - 8)},
    {"no limit at all: the 128 KiB floor", 0, 1, 0, POS0, 0, POS0 - (128 * KiB - 4)},
    {"64 MiB limit: the 6 MiB cap", 64 * MiB, 2, 0, POS0, 0, POS0 - (6 * MiB - 8)},
    {"unlimited: the 6 MiB cap", 0xffffffff, 2, 0, POS0, 0, POS0 - (6 * MiB - 8)},
    {"pointers fill the share", 8 * MiB, int(2 * MiB / 4), 0, POS0, -E2BIG, 0},
    {"pointers one short of the share", 8 * MiB, int(2 * MiB / 4) - 1, 0, POS0, 0, POS0 - 4},
    {"negative argc", 8 * MiB, -1, 0, POS0, -E2BIG, 0},
    {"negative envc", 8 * MiB, 1, -5, POS0, -E2BIG, 0},
    {"the pointer space overflows", 8 * MiB, 0x7fffffff, 0x7fffffff, POS0, -E2BIG, 0},
    {"the share does not fit below pos", 8 * MiB, 1, 0, 0x100000, -E2BIG, 0},
};

TEST_F(exec_t, bprm_stack_limits_table)
{
    for (const limits_case &c : limits_cases) {
        SCOPED_TRACE(c.what);
        binprm b{};
        b.stack_limit = {c.rlim_cur, 0xffffffff};
        b.argc = c.argc;
        b.envc = c.envc;
        b.pos = c.pos;
        EXPECT_EQ(bprm_stack_limits(&b), c.ret);
        if (c.ret == 0)
            EXPECT_EQ(b.stack_floor, c.floor);
    }
}

// A record with a new address space and its first stack area, as alloc_bprm makes it (no file).
binprm *stack_bprm(u32 rlim_cur)
{
    auto *b = static_cast<binprm *>(kzalloc(sizeof(binprm), GFP_KERNEL));
    b->stack_limit = {rlim_cur, 0xffffffff};
    b->new_mm = mm_alloc();
    EXPECT_NE(b->new_mm, nullptr);
    EXPECT_EQ(create_init_stack_vma(b->new_mm, &b->stack_vma, &b->pos), 0);
    return b;
}

// The bytes of the new stack in [from, to), page by page through get_arg_page.
std::string stack_bytes(binprm *b, unsigned long from, unsigned long to)
{
    std::string out;
    for (unsigned long a = from; a < to;) {
        page *pg = get_arg_page(b, a, 0);
        EXPECT_NE(pg, nullptr) << std::hex << a;
        if (!pg)
            break;
        unsigned long end = std::min(to, (a & PAGE_MASK) + PAGE_SIZE);
        out.append(static_cast<const char *>(page_address(pg)) + (a & ~PAGE_MASK), end - a);
        put_page(pg);
        a = end;
    }
    return out;
}

std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (seed + i) % 26);
    return s;
}

} // namespace

// Strings land in order below the first position: each ends in its NUL, lengths that end on,
// start on and straddle page boundaries, and one longer than a page; remove_arg_zero steps
// over a first string that crosses a page.
TEST_F(exec_t, strings_across_page_boundaries_and_remove_arg_zero)
{
    files_test::run([] {
        struct row {
            const char *what;
            std::vector<size_t> lengths; // without the NUL, argument 0 first
        } rows[] = {
            {"short strings", {3, 0, 7}},
            {"the first ends on a page boundary", {4096 - 4 - 1, 10}},
            {"a chunk of exactly one page", {4091, 4095, 2}},
            {"longer than a page", {9000, 1}},
            {"argument 0 crosses a page", {5, 4090, 6000}},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            binprm *b = stack_bprm(8 * 1024 * 1024);
            b->argc = int(r.lengths.size());
            ASSERT_EQ(bprm_stack_limits(b), 0);
            std::vector<std::string> strs;
            std::string want;
            for (size_t i = 0; i < r.lengths.size(); i++) {
                strs.push_back(pattern(r.lengths[i], char(i)));
                want += strs.back();
                want += '\0';
            }
            std::vector<const char *> ptrs;
            for (auto &s : strs)
                ptrs.push_back(s.c_str());
            ASSERT_EQ(copy_strings_kernel(b->argc, ptrs.data(), b), 0);
            EXPECT_EQ(b->pos, POS0 - want.size());
            EXPECT_EQ(stack_bytes(b, b->pos, POS0), want);
            // Argument 0 goes; the rest stays where it was.
            unsigned long before = b->pos;
            ASSERT_EQ(remove_arg_zero(b), 0);
            EXPECT_EQ(b->argc, int(r.lengths.size()) - 1);
            EXPECT_EQ(b->pos, before + r.lengths[0] + 1);
            free_bprm(b);
        }
    });
}

// One string of 131072 bytes with its NUL fits, one byte more is too long; strings beyond the
// share of the limit are refused, and with it the whole copy.
TEST_F(exec_t, string_length_and_share_limits)
{
    files_test::run([] {
        binprm *b = stack_bprm(8 * 1024 * 1024);
        b->argc = 1;
        ASSERT_EQ(bprm_stack_limits(b), 0);
        std::string longest = pattern(MAX_ARG_STRLEN - 1, 0);
        EXPECT_EQ(copy_string_kernel(longest.c_str(), b), 0);
        EXPECT_EQ(b->pos, POS0 - MAX_ARG_STRLEN);
        std::string over = pattern(MAX_ARG_STRLEN, 0);
        EXPECT_EQ(copy_string_kernel(over.c_str(), b), -E2BIG);
        EXPECT_EQ(b->pos, POS0 - MAX_ARG_STRLEN) << "nothing of a refused string is pushed";
        free_bprm(b);

        // 256 KiB limit: 128 KiB less one pointer for the strings.
        b = stack_bprm(256 * 1024);
        b->argc = 1;
        ASSERT_EQ(bprm_stack_limits(b), 0);
        std::string part = pattern(64 * 1024 - 1, 3);
        EXPECT_EQ(copy_string_kernel(part.c_str(), b), 0);
        std::string rest = pattern(64 * 1024 - 4 - 1, 4); // exactly fills the share
        EXPECT_EQ(copy_string_kernel(rest.c_str(), b), 0);
        EXPECT_EQ(b->pos, b->stack_floor);
        EXPECT_EQ(copy_string_kernel("", b), -E2BIG) << "one byte more";
        free_bprm(b);
    });
}

// From a kernel thread kernel_execve warns and refuses before it looks at the file; from a
// user task an existing executable with an empty argument list is refused with a warning.
TEST_F(exec_t, kernel_execve_refusals)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "prog", S_IFREG | 0755);
        static const char *const argv[] = {"/prog", nullptr};
        static const char *const none[] = {nullptr};
        {
            static int kresult = 1, ktraps = 0;
            warn_capture w;
            task_struct *k = test_kthread(
                [](void *) -> int {
                    kresult = kernel_execve("/prog", argv, none);
                    ktraps = warn_capture::traps;
                    do_exit(0);
                },
                nullptr, true, "exec-kthread");
            ASSERT_NE(k, nullptr);
            while (kresult == 1)
                schedule_timeout_uninterruptible(1);
            EXPECT_EQ(kresult, -EINVAL);
            EXPECT_EQ(ktraps, 1);
            put_task_struct(k);
        }
        struct job {
            int result = 1;
            int traps = 0;
            int missing = 1;
        };
        static job j;
        j = {};
        warn_capture w;
        task_struct *t = test_kthread(
            [](void *) -> int {
                j.missing = kernel_execve("/missing", argv, none);
                j.traps = warn_capture::traps;
                j.result = kernel_execve("/prog", none, none);
                j.traps = warn_capture::traps - j.traps;
                do_exit(0);
            },
            nullptr, true, "exec-user", true);
        ASSERT_NE(t, nullptr);
        while (j.result == 1)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(j.missing, -ENOENT);
        EXPECT_EQ(j.result, -EINVAL);
        EXPECT_EQ(j.traps, 1) << "the empty argv warns";
        put_task_struct(t);
        files_test::settle_fput();
    });
}
