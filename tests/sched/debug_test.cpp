// The scheduler's text: /proc/<pid>/sched for a fair and a deadline task on a sequence file and on
// the console, the console dump of a known run-queue state line for line, and the resched-latency
// warning's text and its once-an-hour limit.  Expected lines are formatted here with the host's
// printf from the task and queue fields.
#include "sched_env.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <tests/shared/process1.h>
#include <tests/shared/sched_policy.h>
#include <tests/shared/seq_read.h>
#include <vorel/crash_services.h>
#include <vorel/fs.h>
#include <vorel/pid.h>
#include <vorel/sched_debug.h>
#include <vorel/seq_file.h>
#include <vorel/timekeeping.h>

using namespace vorel;
using namespace sched_test;

namespace {

// Formats into a fixed buffer: vsnprintf cuts anything past 511 characters and still ends the
// string, so no expected line may be longer than that. The widest here, a row of the task table,
// stays well below it. The attribute has the compiler check each call's arguments against its
// format, which matters with so many hand-written widths and length modifiers.
__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    ::vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

// Split nanoseconds as the text shows them: the high part truncates towards zero (so -0.5 ms shows
// as "0.500000"), the low part is the magnitude's last six digits.
struct split {
    long long hi;
    long lo;
};
// The magnitude is taken in unsigned arithmetic, so the smallest long long negates without
// overflow. For -1500000 it is 1500000, giving hi -1 and lo 500000; for -1 it gives hi 0 and lo 1,
// and the sign is lost from the text.
split ns(long long v)
{
    unsigned long long mag = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    return {v < 0 ? -(long long)(mag / 1000000) : (long long)(mag / 1000000), long(mag % 1000000)};
}

// The two value forms share one right edge: 14 digits, the point and 6 digits take the same 21
// columns as the plain number of p(). The zero padding of the low part is needed, as 999 must show
// as 0.000999.
std::string pn(const char *name, long long v) { return fmt("%-45s:%14lld.%06ld\n", name, ns(v).hi, ns(v).lo); }
std::string p(const char *name, long long v) { return fmt("%-45s:%21lld\n", name, v); }

// getline drops the newline and the loop puts one back, so blank lines survive as a lone newline
// and a final newline adds no empty element. A last line that lacks its newline would compare
// equal to one that has it.
std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l + "\n");
    return out;
}

// The state is set before schedule(), since a task still marked running would stay on the queue.
// The loop puts the task back to sleep after any wake-up, so the thread function never returns.
int sleep_forever(void *)
{
    for (;;) {
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        schedule();
    }
}

// The show callback of the sequence file: the task arrives through m->private_, where
// single_open() stored the pointer that read_sched_file() passed.
int show_task(seq_file *m, void *)
{
    proc_sched_show_task(static_cast<task_struct *>(m->private_), &init_pid_ns, m);
    return 0;
}

// Opens, reads and releases the file afresh on each call, so the text reflects the task's fields
// at that moment. The open is checked with EXPECT because ASSERT can only be used in a function
// returning void.
std::string read_sched_file(task_struct *t)
{
    file f{};
    f.f_mode = FMODE_READ;
    EXPECT_EQ(single_open(&f, show_task, t), 0);
    loff_t pos = 0;
    std::string text = test_seq::pread(&f, 8192, &pos);
    single_release(nullptr, &f);
    return text;
}

// The lines every task shows, up to "prio".
std::vector<std::string> common_lines(task_struct *t)
{
    // The values are read when this is called, so a test must set the task's fields first. The
    // order is fixed: the test below picks lines by index, with se.vruntime at 3, nr_switches at 6
    // and se.avg.util_est at 17. The mask on util_est drops its top bit, which the text does not
    // show.
    return {fmt("%s (%d, #threads: 1)\n", t->comm, t->pid),
            std::string(67, '-') + "\n",
            pn("se.exec_start", (long long)t->se.exec_start),
            pn("se.vruntime", (long long)t->se.vruntime),
            pn("se.sum_exec_runtime", (long long)t->se.sum_exec_runtime),
            p("se.nr_migrations", (long long)t->se.nr_migrations),
            p("nr_switches", (long long)(t->voluntary_switches + t->involuntary_switches)),
            p("nr_voluntary_switches", (long long)t->voluntary_switches),
            p("nr_involuntary_switches", (long long)t->involuntary_switches),
            p("se.load.weight", t->se.load.weight),
            p("se.avg.load_sum", (long long)t->se.avg.load_sum),
            p("se.avg.runnable_sum", (long long)t->se.avg.runnable_sum),
            p("se.avg.util_sum", t->se.avg.util_sum),
            p("se.avg.load_avg", (long long)t->se.avg.load_avg),
            p("se.avg.runnable_avg", (long long)t->se.avg.runnable_avg),
            p("se.avg.util_avg", (long long)t->se.avg.util_avg),
            p("se.avg.last_update_time", (long long)t->se.avg.last_update_time),
            p("se.avg.util_est", t->se.avg.util_est & 0x7FFFFFFF),
            p("policy", t->policy),
            p("prio", t->prio)};
}

} // namespace

TEST_F(sched_env, the_sched_file_of_a_fair_and_of_a_deadline_task_line_for_line)
{
    task_struct *fair = make_task(sleep_forever, nullptr, 5, false);
    task_struct *dl = make_task(sleep_forever, nullptr, 0, false);
    ASSERT_EQ(test_set_dl_policy(dl, 2000000, 10000000, 10000000), 0);
    // Known values, one negative (the high part of -1.5 ms is -1, the low part 500000).
    fair->se.exec_start = 1234567890;
    fair->se.vruntime = u64(-1500000);
    fair->se.sum_exec_runtime = 999;
    fair->voluntary_switches = 3;
    fair->involuntary_switches = 4;
    // The top bit is set on top of 77 so that the text proves the bit is masked out: the line must
    // show 77.
    fair->se.avg.util_est = 0x80000000u | 77;
    dl->dl.runtime = -250;
    dl->dl.deadline = 98765432;

    struct text_case {
        task_struct *t;
        std::vector<std::string> tail;
    };
    // The two classes differ only in the lines after "prio": a fair task shows its slice, a
    // deadline task its runtime and deadline. These are plain nanosecond counts, not split at the
    // millisecond, so -250 keeps its sign.
    const text_case cases[] = {
        {fair, {p("se.slice", (long long)fair->se.slice)}},
        {dl, {p("dl.runtime", -250), p("dl.deadline", 98765432)}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> want = common_lines(c.t);
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        std::vector<std::string> got = split_lines(read_sched_file(c.t));
        // The extra line is the closing clock-delta. This must be an ASSERT, because the loop
        // indexes got up to want.size() and back() needs a non-empty vector.
        ASSERT_EQ(got.size(), want.size() + 1) << c.t->comm;
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(got[i], want[i]) << c.t->comm << " line " << i + 1;
        // Only the label is compared: 46 characters are the name padded to 45 and the colon.
        EXPECT_EQ(got.back().substr(0, 46), fmt("%-45s:", "clock-delta")) << "the last line";
    }
    // Literal text here pins down the helpers themselves; the loop above could not notice a wrong
    // width or split if the helper and the printed text shared the mistake.
    EXPECT_EQ(common_lines(fair)[3], "se.vruntime                                  :            -1.500000\n");
    EXPECT_EQ(common_lines(fair)[6], "nr_switches                                  :                    7\n");
    EXPECT_EQ(common_lines(fair)[17], p("se.avg.util_est", 77)) << "the unchanged mark is left out";

    // A write changes nothing; without a file the same lines go to the console.
    std::string before = read_sched_file(fair);
    proc_sched_set_task(fair);
    EXPECT_EQ(read_sched_file(fair), before);
    test_log::clear();
    proc_sched_show_task(fair, &init_pid_ns, nullptr);
    std::string console = test_log::plain();
    // Both texts are cut at the offset where clock-delta starts in the file's text, so its value
    // plays no part in the comparison.
    EXPECT_EQ(console.substr(0, before.rfind("clock-delta")), before.substr(0, before.rfind("clock-delta")));
}

namespace {

// Run by a real-time thread, so that the fair sub-queue is empty and the dumper is the running
// task: the expected lines from the queue's fields, then the dump.
task_struct *dump_other;
void compare_dump()
{
    task_struct *t = dump_other;
    rq *rq = &runqueue;
    EXPECT_EQ(rq->cfs.nr_queued, 0u) << "a real-time task runs: no fair entity";

    // The clocks are read before the dump, so the expected lines hold only while virtual time
    // stands still until sysrq_sched_debug_show() reads them again. The same goes for jiffies and
    // the queue's fields below.
    u64 kt = u64(ktime_get()), clk = sched_clock();
    std::vector<std::string> want;
    auto add = [&](std::string s) { want.push_back(std::move(s)); };
    const char *version = kernel_version();
    // The precision stops the version at its first space: "#12 SMP" would give 3 and print "#12".
    // Without a space strcspn() returns the full length and the whole string is shown.
    add(fmt("Sched Debug Version: v0.11, %s %.*s\n", kernel_release(), int(strcspn(version, " ")), version));
    add(fmt("%-40s: %lld.%06ld\n", "ktime", ns((long long)kt).hi, ns((long long)kt).lo));
    add(fmt("%-40s: %lld.%06ld\n", "sched_clk", ns((long long)clk).hi, ns((long long)clk).lo));
    add(fmt("%-40s: %lld.%06ld\n", "cpu_clk", ns((long long)clk).hi, ns((long long)clk).lo));
    add(fmt("%-40s: %lld\n", "jiffies", (long long)jiffies));
    add("\n");
    add("sysctl_sched\n");
    add(fmt("  .%-40s: %lld.%06ld\n", "sysctl_sched_base_slice", 0ll, 700000l));
    add(fmt("  .%-40s: %lld\n", "sysctl_sched_features", 0ll));
    add(fmt("  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", 1, "logarithmic"));
    add("\n");
    add("cpu#0\n");
    add(fmt("  .%-30s: %d\n", "nr_running", int(rq->nr_running)));
    add(fmt("  .%-30s: %lld\n", "nr_switches", (long long)rq->nr_switches));
    add(fmt("  .%-30s: %d\n", "nr_uninterruptible", int(rq->nr_uninterruptible)));
    add(fmt("  .%-30s: %lld.%06ld\n", "next_balance", ns((long long)rq->next_balance).hi,
            ns((long long)rq->next_balance).lo));
    add(fmt("  .%-30s: %ld\n", "curr->pid", long(current->pid)));
    add(fmt("  .%-30s: %lld.%06ld\n", "clock", ns((long long)rq->clock).hi, ns((long long)rq->clock).lo));
    add(fmt("  .%-30s: %lld.%06ld\n", "clock_task", ns((long long)rq->clock_task).hi,
            ns((long long)rq->clock_task).lo));
    add(fmt("  .%-30s: %lld\n", "avg_idle", (long long)rq->avg_idle));
    add(fmt("  .%-30s: %lld\n", "max_idle_balance_cost", (long long)rq->max_idle_balance_cost));
    add("\n");
    add("cfs_rq[0]:\n");
    // No entity: the leftmost and rightmost values are -1, which splits as 0.000001.
    add(fmt("  .%-30s: %s\n", "left_deadline", "0.000001"));
    add(fmt("  .%-30s: %s\n", "left_vruntime", "0.000001"));
    long long zv = (long long)rq->cfs.zero_vruntime;
    add(fmt("  .%-30s: %lld.%06ld\n", "zero_vruntime", ns(zv).hi, ns(zv).lo));
    add(fmt("  .%-30s: %lld (%d bits)\n", "sum_w_vruntime", 0ll, -1));
    add(fmt("  .%-30s: %llu\n", "sum_weight", 0ull));
    add(fmt("  .%-30s: %u\n", "sum_shift", rq->cfs.sum_shift));
    // With no weight queued the average is the reference point itself, so this line repeats
    // zero_vruntime. Computing the average also stores it as the new reference, which here leaves
    // the value unchanged.
    add(fmt("  .%-30s: %lld.%06ld\n", "avg_vruntime", ns(zv).hi, ns(zv).lo));
    add(fmt("  .%-30s: %s\n", "right_vruntime", "0.000001"));
    // The spread is the rightmost value less the leftmost; both are -1 here, so it is 0.
    add(fmt("  .%-30s: %s\n", "spread", "0.000000"));
    for (const char *n : {"nr_queued", "h_nr_runnable", "h_nr_queued", "h_nr_idle"})
        add(fmt("  .%-30s: %d\n", n, 0));
    add(fmt("  .%-30s: %ld\n", "load", 0l));
    // The averages are taken from the queue rather than written as 0, since load from earlier
    // running decays gradually and can outlast the last queued entity.
    add(fmt("  .%-30s: %lu\n", "load_avg", rq->cfs.avg.load_avg));
    add(fmt("  .%-30s: %lu\n", "runnable_avg", rq->cfs.avg.runnable_avg));
    add(fmt("  .%-30s: %lu\n", "util_avg", rq->cfs.avg.util_avg));
    add(fmt("  .%-30s: %u\n", "util_est", rq->cfs.avg.util_est));
    for (const char *n : {"removed.load_avg", "removed.util_avg", "removed.runnable_avg"})
        add(fmt("  .%-30s: %ld\n", n, 0l));
    add("\n");
    add("rt_rq[0]:\n");
    add(fmt("  .%-30s: %lu\n", "rt_nr_running", (unsigned long)rq->rt.rt_nr_running));
    add("\n");
    add("dl_rq[0]:\n");
    add(fmt("  .%-30s: %lu\n", "dl_nr_running", 0ul));
    add(fmt("  .%-30s: %lld\n", "dl_bw->bw", (long long)def_root_domain.dl_bw.bw));
    add(fmt("  .%-30s: %lld\n", "dl_bw->total_bw", (long long)def_root_domain.dl_bw.total_bw));
    add("\n");
    add("runnable tasks:\n");
    add(" S            task   PID       vruntime   eligible    deadline          "
        "   slice          sum-exec      "
        "switches  prio         wait-time        sum-sleep       sum-block\n");
    add(std::string(163, '-') + "\n");
    // The state comes in as text because the running task is marked ">R" while the others have a
    // blank and their state letter. Eligibility is asked of the real queue: with nothing queued
    // both sides of its comparison are 0, so a row shows E whatever its virtual time.
    auto row = [&](task_struct *x, const char *state) {
        auto v = ns((long long)x->se.vruntime), d = ns((long long)x->se.deadline), s = ns((long long)x->se.slice),
             e = ns((long long)x->se.sum_exec_runtime);
        add(fmt("%s %15s %5d %9lld.%06ld   %c   %9lld.%06ld %c %9lld.%06ld "
                "%9lld.%06ld %9lld   %5d "
                "%9lld.%06ld %9lld.%06ld %9lld.%06ld\n",
                state, x->comm, x->pid, v.hi, v.lo, entity_eligible(&rq->cfs, &x->se) ? 'E' : 'N', d.hi, d.lo,
                x->se.custom_slice ? 'S' : ' ', s.hi, s.lo, e.hi, e.lo,
                (long long)(x->voluntary_switches + x->involuntary_switches), x->prio, 0ll, 0l, 0ll, 0l, 0ll, 0l));
    };
    // Every task but the idle task heading the list, in the list's order: process 1, started
    // first by the start-up, then the test's.
    EXPECT_NE(process1_task, nullptr);
    // The EXPECT above does not stop the function, so this test keeps a missing process 1 from
    // being dereferenced; the comparison then reports the difference.
    if (process1_task)
        row(process1_task, fmt(" %c", task_state_to_char(process1_task)).c_str());
    row(t, fmt(" %c", task_state_to_char(t)).c_str());
    row(current, ">R");
    add("\n");

    test_log::clear();
    sysrq_sched_debug_show();
    std::vector<std::string> got = split_lines(test_log::plain());
    EXPECT_EQ(got.size(), want.size());
    // Bounded by both sizes, so that a dump of the wrong length still shows the first line that
    // differs.
    for (size_t i = 0; i < want.size() && i < got.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    // lines() keeps each piece's level prefix, which the plain text compared above does not have.
    for (const std::string &l : test_log::lines())
        EXPECT_EQ(l.substr(0, 2), "\001c") << "every piece is a continuation";
}

// The expectations are gone before the thread parks for good.
int dump_and_compare(void *)
{
    compare_dump();
    park_for_good();
}

} // namespace

TEST_F(sched_env, the_console_dump_of_a_known_run_queue_state_line_for_line)
{
    // Created before the dumper, because the expected rows follow the task list and place this
    // task ahead of the running one. Its 2 voluntary and 1 involuntary switches make the switches
    // column show 3.
    dump_other = make_task(sleep_forever, nullptr, 0, false);
    dump_other->voluntary_switches = 2;
    dump_other->involuntary_switches = 1;
    task_struct *dumper = make_task(dump_and_compare, nullptr, 0, false);
    // The policy must change before the wake-up: a dumper still in the fair class would be a fair
    // entity itself, and the empty-queue values compare_dump() expects would not hold.
    test_set_policy(dumper, SCHED_FIFO, 10);
    wake_up_new_task(dumper);
    // Hands the processor to the dumper, so that compare_dump() has finished by the time this
    // returns.
    schedule_preempt_disabled();
    EXPECT_EQ(READ_ONCE(dumper->state), TASK_DEAD) << "the dumper ran and ended";

    // The full task dump ends with it; a filtered one does not.
    test_log::clear();
    show_state_filter(0);
    EXPECT_NE(test_log::plain().find("Sched Debug Version: v0.11"), std::string::npos);
    test_log::clear();
    show_state_filter(TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(test_log::plain().find("Sched Debug Version"), std::string::npos);
}

TEST_F(sched_env, the_cfs_rq_block_shows_the_leftmost_and_rightmost_entities_of_a_queue)
{
    // A hand-made sub-queue holding two entities: the tree's first is the earliest deadline, its
    // root carries the least vruntime, and its last is the rightmost.
    cfs_rq q;
    init_cfs_rq(&q);
    task_struct *a = make_task(sleep_forever, nullptr, 0, false), *b = make_task(sleep_forever, nullptr, 0, false);
    a->se.deadline = 5000000, a->se.vruntime = 1000000;
    b->se.deadline = 9000000, b->se.vruntime = 3000000;
    // The reference is set before the entities go in, because each enqueue adds weight times the
    // distance from it to the queue's sum; changing it afterwards would leave that sum wrong.
    q.zero_vruntime = 0;
    __enqueue_entity(&q, &a->se);
    __enqueue_entity(&q, &b->se);
    test_log::clear();
    print_cfs_rq(nullptr, 0, &q);
    std::vector<std::string> got = split_lines(test_log::plain());
    // Index 10 is the highest one read below. Index 0 is the blank line before the header, so the
    // spread, tenth in the block counting the header, sits at 10: 3.000000 - 1.000000 = 2.000000.
    ASSERT_GE(got.size(), 11u);
    EXPECT_EQ(got[1], "cfs_rq[0]:\n");
    EXPECT_EQ(got[2], fmt("  .%-30s: %s\n", "left_deadline", "5.000000"));
    EXPECT_EQ(got[3], fmt("  .%-30s: %s\n", "left_vruntime", "1.000000"));
    EXPECT_EQ(got[10], fmt("  .%-30s: %s\n", "spread", "2.000000"));
    EXPECT_EQ(got[9], fmt("  .%-30s: %s\n", "right_vruntime", "3.000000"));
    // The queue lives on this function's stack while the entities belong to tasks that do not, so
    // both are unlinked before it goes away.
    __dequeue_entity(&q, &a->se);
    __dequeue_entity(&q, &b->se);
}

TEST_F(sched_env, the_resched_latency_warning_shows_once_an_hour_of_virtual_time)
{
    runqueue.ticks_without_resched = 7;
    struct step {
        unsigned long advance; // jiffies before the call
        bool shown;
    };
    // Each test runs in a program of its own: the first call opens the limit's window.
    const step steps[] = {{0, true}, {1, false}, {3600 * HZ - 2, false}, {2, true}, {10, false}};
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        jiffies = jiffies + steps[i].advance;
        test_log::clear();
        // Adding i makes each step's message different, so a match can only come from this call.
        resched_latency_warn(0, 5000000 + i);
        std::string want = fmt("sched: CPU 0 need_resched set for > %llu ns (7 "
                               "ticks) without schedule\n",
                               5000000ull + i);
        auto &lines = test_log::lines();
        bool shown = std::find(lines.begin(), lines.end(), KERN_ERR + want) != lines.end();
        EXPECT_EQ(shown, steps[i].shown) << i;
        if (shown)
            EXPECT_GT(lines.size(), 1u) << "the stack follows";
    }
    runqueue.ticks_without_resched = 0;
}
