// Stack traces: the collector's size and skip rules, the printers, the cut at the interrupt
// entry, and the reliable walk over synthetic stacks laid out as the console's (back chain in
// word 0, return address in word 1, the exception marker in word 2).
#include "sched_env.h"

#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tests/shared/printk_capture.h>
#include <vorel/stacktrace.h>

using namespace vorel;
using namespace sched_test;

namespace {

TEST(stack_trace, save_with_no_room_or_a_skip_past_the_depth_stores_nothing)
{
    test_kernel::boot();
    unsigned long store[8] = {};
    EXPECT_EQ(stack_trace_save(store, 0, 0), 0u);
    EXPECT_EQ(stack_trace_save(store, 8, 100000), 0u);
    EXPECT_EQ(store[0], 0u);
}

TEST(stack_trace, print_indents_by_spaces_plus_one_and_snprint_cuts_at_the_buffer)
{
    test_kernel::boot();
    unsigned long entries[2] = {0x1234, 0x5678};
    test_log::clear();
    stack_trace_print(entries, 2, 2);
    EXPECT_EQ(test_log::plain(), "   0x1234\n   0x5678\n");
    char buf[64];
    EXPECT_EQ(stack_trace_snprint(buf, sizeof(buf), entries, 2, 0), 16);
    EXPECT_STREQ(buf, " 0x1234\n 0x5678\n");
    // Room for the first line only: the second is cut, the total still counts it.
    char small[10];
    EXPECT_EQ(stack_trace_snprint(small, sizeof(small), entries, 2, 0), 16);
    EXPECT_STREQ(small, " 0x1234\n ");
    EXPECT_EQ(stack_trace_snprint(buf, sizeof(buf), nullptr, 2, 0), 0);
}

TEST(stack_trace, filter_irq_stacks_ends_at_the_interrupt_entry)
{
    auto entry = reinterpret_cast<unsigned long>(&do_IRQ);
    unsigned long trace[] = {0x1000, 0x2000, entry + 4, 0x3000, 0x4000};
    EXPECT_EQ(filter_irq_stacks(trace, 5), 3u);
    unsigned long plain[] = {0x1000, 0x2000};
    EXPECT_EQ(filter_irq_stacks(plain, 2), 2u);
}

// A sleeping kernel thread's stack rewritten with three frames ending exactly at the top frame
// (16 bytes below the stack's top), then spoiled one way per case.
struct reliable_case {
    const char *name;
    void (*spoil)(unsigned long *s, unsigned long base, unsigned long &ksp);
    int want;
};

constexpr unsigned long F0 = 0x1000, F1 = 0x1800, F2 = 0x1f00, END = 0x2000 - 16;

unsigned long text_addr() { return reinterpret_cast<unsigned long>(&schedule) + 8; }

void lay_out(unsigned long *s, unsigned long base)
{
    s[F0 / 4] = base + F1;
    s[F0 / 4 + 1] = text_addr();
    s[F1 / 4] = base + F2;
    s[F1 / 4 + 1] = text_addr();
    s[F1 / 4 + 2] = 0;
    s[F2 / 4] = base + END;
    s[F2 / 4 + 1] = text_addr();
}

const reliable_case reliable_cases[] = {
    {"clean", [](unsigned long *, unsigned long, unsigned long &) {}, 2},
    {"misaligned frame", [](unsigned long *s, unsigned long base, unsigned long &) {
         s[F0 / 4] = base + F1 + 4;
         s[(F1 + 4) / 4] = base + F2;
     }, -EINVAL},
    {"back chain not above", [](unsigned long *s, unsigned long base, unsigned long &) { s[F1 / 4] = base + F0; }, -EINVAL},
    {"back chain past the top frame", [](unsigned long *s, unsigned long base, unsigned long &) { s[F2 / 4] = base + END - 8; }, -EINVAL},
    {"exception marker", [](unsigned long *s, unsigned long, unsigned long &) { s[F1 / 4 + 2] = STACK_FRAME_REGS_MARKER; }, -EINVAL},
    {"return address outside text", [](unsigned long *s, unsigned long, unsigned long &) { s[F2 / 4 + 1] = 0x1234; }, -EINVAL},
    {"start below the reserved area", [](unsigned long *s, unsigned long base, unsigned long &ksp) {
         ksp = base + 448 - 16;
         s[(448 - 16) / 4] = base + F1;
     }, -EINVAL},
    {"start above the top frame", [](unsigned long *, unsigned long base, unsigned long &ksp) { ksp = base + END - 8; }, -EINVAL},
};

TEST_F(sched_env, reliable_walks_accept_only_clean_stacks)
{
    // Never woken: its stack is only what these cases write.
    task_struct *t = make_task([](void *) -> int { park_for_good(); }, nullptr, 0, false);
    ASSERT_NE(t, nullptr);
    auto *s = static_cast<unsigned long *>(t->stack);
    unsigned long base = reinterpret_cast<unsigned long>(s);
    unsigned long saved_ksp = t->thread.ksp;
    std::vector<unsigned long> saved(s, s + THREAD_SIZE / 4);
    for (const reliable_case &c : reliable_cases) {
        SCOPED_TRACE(c.name);
        lay_out(s, base);
        unsigned long ksp = base + F0;
        c.spoil(s, base, ksp);
        t->thread.ksp = ksp;
        unsigned long store[8] = {};
        EXPECT_EQ(stack_trace_save_tsk_reliable(t, store, 8), c.want);
        if (c.want > 0)
            EXPECT_EQ(store[0], text_addr());
    }
    std::copy(saved.begin(), saved.end(), s);
    t->thread.ksp = saved_ksp;
}

} // namespace
