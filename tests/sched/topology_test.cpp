// Root domains, the CPU priority map, the deadline heap and scheduling domains: the priority
// levels as a table, the map's vectors and its search, the heap's moves on hand-built heaps,
// the one-CPU domain build with its verbose lines, partition rebuilds with root-domain
// replacement and freeing, degenerate-domain removal on hand-built chains, and the boot
// options.
#include "sched_env.h"

#include <tests/shared/sched_policy.h>
#include <asm/alloc_fault.h>
#include <vorel/slab.h>

using namespace vorel;
using namespace sched_test;

TEST(cpupri, convert_prio_maps_task_priorities_to_levels)
{
    struct prio_case {
        int prio, level;
    };
    // Levels follow 99 - prio: 94 gives 5 and 99 gives 0. Two inputs fall outside the formula: -1
    // stays -1, the mark of a CPU that is not in the map, and 100 gives the top level 100, for a
    // deadline task.
    const prio_case cases[] = {{-1, -1}, {0, 99}, {1, 98}, {49, 50}, {94, 5}, {98, 1}, {99, 0}, {100, 100}};
    for (const auto &c : cases)
        EXPECT_EQ(convert_prio(c.prio), c.level) << c.prio;
    for (int prio = 0; prio <= 98; prio++)
        EXPECT_EQ(convert_prio(prio), 99 - prio);
}

struct cpupri_fixture : sched_env {
    // A map of the test's own, apart from those inside the root domains, so the scheduler's own
    // updates do not disturb the counts.
    cpupri cp{};
    void SetUp() override
    {
        sched_env::SetUp();
        ASSERT_EQ(cpupri_init(&cp), 0);
    }
    void TearDown() override { cpupri_cleanup(&cp); }
    // A vector counts as used when either its count or its mask is non-zero, so a move that
    // cleared one and forgot the other is still noticed.
    int nonzero_vectors()
    {
        int n = 0;
        for (auto &v : cp.pri_to_cpu)
            n += atomic_read(&v.count) != 0 || v.mask.bits != 0;
        return n;
    }
};

TEST_F(cpupri_fixture, a_level_change_moves_the_cpu_between_vectors_and_a_repeat_changes_nothing)
{
    EXPECT_EQ(cp.cpu_to_pri[0], -1);
    EXPECT_EQ(nonzero_vectors(), 0);
    cpupri_set(&cp, 0, 94); // level 5
    // The repeat must change nothing. A second increment would make the count 2, and a later move,
    // which takes off one, would leave the CPU counted in a level it has left.
    cpupri_set(&cp, 0, 94);
    EXPECT_EQ(cp.cpu_to_pri[0], 5);
    EXPECT_EQ(atomic_read(&cp.pri_to_cpu[5].count), 1);
    EXPECT_EQ(cp.pri_to_cpu[5].mask.bits, 1u);
    EXPECT_EQ(nonzero_vectors(), 1);

    cpupri_set(&cp, 0, MAX_RT_PRIO - 1); // level 0: no real-time task
    EXPECT_EQ(cp.cpu_to_pri[0], 0);
    EXPECT_EQ(atomic_read(&cp.pri_to_cpu[5].count), 0);
    EXPECT_EQ(cp.pri_to_cpu[5].mask.bits, 0u);
    EXPECT_EQ(atomic_read(&cp.pri_to_cpu[0].count), 1);
    EXPECT_EQ(cp.pri_to_cpu[0].mask.bits, 1u);
    EXPECT_EQ(nonzero_vectors(), 1);

    cpupri_set(&cp, 0, MAX_RT_PRIO); // a deadline task
    // MAX_RT_PRIO maps to level 100, above level 99 of the most urgent real-time task, so no
    // real-time task can find this CPU.
    EXPECT_EQ(cp.cpu_to_pri[0], 100);
    EXPECT_EQ(atomic_read(&cp.pri_to_cpu[100].count), 1);
    cpupri_set(&cp, 0, -1); // offline
    EXPECT_EQ(cp.cpu_to_pri[0], -1);
    EXPECT_EQ(nonzero_vectors(), 0);
}

TEST_F(cpupri_fixture, find_looks_only_below_the_task_level_and_among_its_cpus)
{
    struct find_case {
        const char *name;
        int cpu_prio;  // what CPU 0 runs (-1: not in the map)
        int task_prio;
        unsigned long allowed;
        int found;
    };
    // The search covers levels strictly below the task's. Prio 50 is level 49: a CPU at 60 is
    // level 39 and is found, one at 50 is level 49 and is not. The least urgent task is at level
    // 0, with nothing below it.
    const find_case cases[] = {
        {"no real-time task runs", MAX_RT_PRIO - 1, 50, 1, 1},
        {"a less urgent one runs", 60, 50, 1, 1},
        {"as urgent", 50, 50, 1, 0},
        {"more urgent", 40, 50, 1, 0},
        {"a deadline task runs", MAX_RT_PRIO, 0, 1, 0},
        {"not allowed there", MAX_RT_PRIO - 1, 50, 0, 0},
        {"not in the map", -1, 0, 1, 0},
        {"the least urgent task finds nothing", MAX_RT_PRIO - 1, MAX_RT_PRIO - 1, 1, 0},
    };
    task_struct p{};
    // The allowed CPUs are read through this pointer, which is null in a zeroed record, so it has
    // to be aimed at the task's own mask.
    p.cpus_ptr = &p.cpus_mask;
    for (const auto &c : cases) {
        // The rows share one map: each call moves CPU 0 on from the level of the row before, and
        // -1 takes it out.
        cpupri_set(&cp, 0, c.cpu_prio);
        p.prio = c.task_prio;
        p.cpus_mask.bits = c.allowed;
        EXPECT_EQ(cpupri_find(&cp, &p, nullptr), c.found) << c.name;
        // Starting from all ones shows that a hit overwrites the mask and does not merely add bits
        // to it.
        cpumask lowest{~0ul};
        EXPECT_EQ(cpupri_find(&cp, &p, &lowest), c.found) << c.name;
        if (c.found)
            EXPECT_EQ(lowest.bits, 1u) << c.name;
    }
    // A fitness function that refuses every CPU falls back to the search without one.
    cpupri_set(&cp, 0, MAX_RT_PRIO - 1);
    p.prio = 50;
    p.cpus_mask.bits = 1;
    cpumask lowest{0};
    // The function turns down CPU 0, the sole candidate, and the result is still 1: fitness is a
    // preference, not a condition.
    EXPECT_EQ(cpupri_find_fitness(&cp, &p, &lowest, [](task_struct *, int) { return false; }), 1);
    EXPECT_EQ(lowest.bits, 1u);
}

struct cpudl_fixture : sched_env {
    cpudl cp{};
    void SetUp() override
    {
        sched_env::SetUp();
        ASSERT_EQ(cpudl_init(&cp), 0);
    }
    void TearDown() override { cpudl_cleanup(&cp); }
};

TEST_F(cpudl_fixture, set_of_a_present_cpu_only_moves_it_and_clear_of_an_absent_one_only_updates_free_cpus)
{
    EXPECT_EQ(cp.size, 0);
    // idx is the CPU's position in the heap, and -1 means that it has none.
    EXPECT_EQ(cp.elements[0].idx, -1);
    cpudl_clear(&cp, 0, true); // absent: only free_cpus
    EXPECT_EQ(cp.size, 0);
    EXPECT_EQ(cp.free_cpus.bits, 1u);
    // The last argument tells whether the CPU is online: true marks it free, false takes it out of
    // the mask so that it is not offered to tasks.
    cpudl_clear(&cp, 0, false);
    EXPECT_EQ(cp.size, 0);
    EXPECT_EQ(cp.free_cpus.bits, 0u);
    // Sets the bit again, so that the cpudl_set below has something to clear.
    cpudl_clear(&cp, 0, true);

    cpudl_set(&cp, 0, 1000);
    EXPECT_EQ(cp.size, 1);
    EXPECT_EQ(cp.elements[0].idx, 0);
    EXPECT_EQ(cp.elements[0].dl, 1000u);
    EXPECT_EQ(cp.free_cpus.bits, 0u) << "a CPU with a deadline task is not free";
    cp.free_cpus.bits = 1; // marked free by hand: a move must leave the mask alone
    cpudl_set(&cp, 0, 500);
    EXPECT_EQ(cp.size, 1) << "present: moved, not added";
    EXPECT_EQ(cp.elements[0].dl, 500u);
    EXPECT_EQ(cp.free_cpus.bits, 1u);
    cp.free_cpus.bits = 0;

    task_struct p{};
    p.cpus_ptr = &p.cpus_mask;
    p.cpus_mask.bits = 1;
    // The root holds the latest deadline, 500 by now. A task due at 400 comes before it and could
    // take that CPU; one due at 600 could not.
    p.dl.deadline = 400;
    cpumask later{0};
    EXPECT_EQ(cpudl_find(&cp, &p, &later), 1) << "an earlier deadline fits under the root";
    EXPECT_EQ(later.bits, 1u);
    p.dl.deadline = 600;
    // Cleared by hand, so that the 1 left by the search before cannot be taken for a result of
    // this one.
    later.bits = 0;
    EXPECT_EQ(cpudl_find(&cp, &p, &later), 0);
    EXPECT_EQ(later.bits, 0u);

    cpudl_clear(&cp, 0, true);
    EXPECT_EQ(cp.size, 0);
    EXPECT_EQ(cp.elements[0].idx, -1);
    EXPECT_EQ(cp.free_cpus.bits, 1u);
    EXPECT_EQ(cpudl_find(&cp, &p, &later), 1) << "a free CPU takes any deadline";

    warn_capture w;
    // With one CPU, number 1 is already out of range, just as -1 is. Each call traps once and
    // leaves the heap alone.
    cpudl_set(&cp, 1, 5);
    cpudl_clear(&cp, -1, true);
    EXPECT_EQ(w.traps, 2) << "invalid CPUs";
    EXPECT_EQ(cp.size, 0);
}

// Hand-built heaps of five elements (element i names CPU i), one deadline changed in place
// and the position re-heapified; the expected arrangements are worked out by hand.
TEST(cpudl_heap, reheapify_moves_an_element_up_or_down_to_its_place)
{
    struct heap_case {
        const char *name;
        u64 dl[5];
        int at;
        u64 new_dl;
        u64 want_dl[5];
        int want_cpu[5];
    };
    // The latest deadline is on top and the children of position i are 2i + 1 and 2i + 2. In the
    // first row 60 at position 4 passes 40 at 1 and 50 at 0, giving {60, 50, 30, 20, 40}. In the
    // third, 5 at the root changes places with 40, the later of 40 and 30, then with 20, and stops
    // at position 3.
    const heap_case cases[] = {
        {"later than every parent rises to the root", {50, 40, 30, 20, 10}, 4, 60, {60, 50, 30, 20, 40}, {4, 0, 2, 3, 1}},
        {"later than its parent only", {50, 40, 30, 20, 10}, 4, 45, {50, 45, 30, 20, 40}, {0, 4, 2, 3, 1}},
        {"an earlier root sinks along the later child", {50, 40, 30, 20, 10}, 0, 5, {40, 20, 30, 5, 10}, {1, 3, 2, 0, 4}},
        {"sinks one level", {50, 40, 30, 20, 10}, 0, 35, {40, 35, 30, 20, 10}, {1, 0, 2, 3, 4}},
        {"equal to its parent stays", {50, 40, 30, 20, 10}, 3, 40, {50, 40, 30, 40, 10}, {0, 1, 2, 3, 4}},
        {"earlier leaf stays", {50, 40, 30, 20, 10}, 4, 1, {50, 40, 30, 20, 1}, {0, 1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        // The array is the test's own and stands in for the one cpudl_init would set up, so the
        // heap can hold more entries than there are CPUs.
        cpudl_item items[5];
        cpudl cp{};
        cp.size = 5;
        cp.elements = items;
        // dl and cpu belong to a position in the heap, while idx is looked up by CPU number. At
        // the start both numbers are i.
        for (int i = 0; i < 5; i++)
            items[i] = {c.dl[i], i, i};
        items[c.at].dl = c.new_dl;
        cpudl_heapify(&cp, c.at);
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(items[i].dl, c.want_dl[i]) << c.name << " position " << i;
            EXPECT_EQ(items[i].cpu, c.want_cpu[i]) << c.name << " position " << i;
            // Each swap has to update idx for the CPUs it moves; with a stale idx a later set or
            // clear would work on another CPU's entry.
            EXPECT_EQ(items[items[i].cpu].idx, i) << c.name << ": each CPU knows its position";
        }
    }
}

// ---- domains ---------------------------------------------------------------------------------

namespace {

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping occurrences count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST_F(sched_env, one_cpu_builds_a_degenerate_domain_and_keeps_a_root_domain_spanning_cpu_0)
{
    // The variable hides the type of the same name for the rest of the function.
    rq *rq = &runqueue;
    EXPECT_EQ(rq->rd, &def_root_domain) << "before the domains are built";
    sched_debug_verbose = true;
    test_log::clear();
    sched_init_smp();
    std::string log = test_log::plain();
    EXPECT_EQ(count_of(log, "CPU0 attaching NULL sched-domain.\n"), 1) << log;
    EXPECT_EQ(count_of(log, "root domain span: 0\n"), 1) << log;
    EXPECT_EQ(rq->sd, nullptr);
    root_domain *rd = rq->rd;
    ASSERT_NE(rd, &def_root_domain);
    EXPECT_EQ(rd->span.bits, 1u);
    EXPECT_EQ(rd->online.bits, 1u);
    EXPECT_EQ(atomic_read(&rd->refcount), 1);
    EXPECT_EQ(atomic_read(&def_root_domain.refcount), 1) << "the queue left the default root domain";
    EXPECT_EQ(def_root_domain.span.bits, 0u);
    EXPECT_EQ(rd->cpupri.cpu_to_pri[0], 0) << "online: the queue's level is published";
    EXPECT_EQ(def_root_domain.cpupri.cpu_to_pri[0], -1);
    ASSERT_EQ(ndoms_cur, 1);
    EXPECT_EQ(doms_cur[0].bits, 1u);

    // The same partition again: nothing is destroyed or built.
    test_log::clear();
    // Null masks stand for the default partition, which is the one in use. An empty log and an
    // unchanged rq->rd show that nothing was torn down or built.
    partition_sched_domains(1, nullptr, nullptr);
    EXPECT_EQ(test_log::plain(), "");
    EXPECT_EQ(rq->rd, rd);
    // The array is handed over with the call below. The test does not free it, even though the
    // partition turns out to be unchanged.
    cpumask *doms = alloc_sched_domains(1);
    ASSERT_NE(doms, nullptr);
    doms[0].bits = 1;
    partition_sched_domains(1, doms, nullptr);
    EXPECT_EQ(test_log::plain(), "");
    EXPECT_EQ(rq->rd, rd);

    // A new partition (other attributes): the old one is torn down to the default root domain,
    // the new one gets a new root domain, and the old root domain is freed after a grace period.
    sched_get_rd(rd); // held by the test, to see the queue's reference go
    doms = alloc_sched_domains(1);
    doms[0].bits = 1;
    // Allocated and not on the stack, because the scheduler keeps the array: dattr_cur points to
    // it after the call.
    auto *attr = static_cast<sched_domain_attr *>(kmalloc(sizeof(sched_domain_attr), GFP_KERNEL));
    // The current partition has no attributes, which compares as level -1. Level 0 differs, so the
    // same CPU mask counts as a new partition.
    attr->relax_domain_level = 0;
    partition_sched_domains(1, doms, attr);
    log = test_log::plain();
    EXPECT_EQ(count_of(log, "CPU0 attaching NULL sched-domain.\n"), 2) << "torn down, then built: " << log;
    EXPECT_EQ(count_of(log, "root domain span: 0\n"), 1) << log;
    root_domain *rd2 = rq->rd;
    EXPECT_NE(rd2, rd);
    EXPECT_NE(rd2, &def_root_domain);
    EXPECT_EQ(atomic_read(&rd->refcount), 1) << "only the test's reference is left";
    // The queue takes its CPU out of the span when it leaves, so the mask agrees with the count
    // although the test still holds the record.
    EXPECT_EQ(rd->span.bits, 0u);
    EXPECT_EQ(atomic_read(&def_root_domain.refcount), 1);
    EXPECT_EQ(dattr_cur, attr);
    sched_put_rd(rd); // the last reference: freed after a grace period
    rcu_barrier();
    EXPECT_EQ(rq->rd, rd2);
    EXPECT_EQ(rd2->span.bits, 1u);
    // The flag is global and would otherwise go on adding lines to the log after this test.
    sched_debug_verbose = false;
}

TEST_F(sched_env, a_root_domain_that_loses_its_last_queue_is_freed_after_a_grace_period)
{
    rq *rq = &runqueue;
    sched_init_smp();
    root_domain *built = rq->rd;
    ASSERT_NE(built, &def_root_domain);
    // Back to the default root domain: the built one has no reference left.
    cpu_attach_domain(nullptr, &def_root_domain, 0);
    EXPECT_EQ(rq->rd, &def_root_domain);
    // The count is 0, but the record can still be read here because its freeing waits for a grace
    // period. This check must stay ahead of the barrier below.
    EXPECT_EQ(atomic_read(&built->refcount), 0);
    EXPECT_EQ(def_root_domain.span.bits, 1u);
    EXPECT_EQ(def_root_domain.online.bits, 1u);
    rcu_barrier(); // its freeing ran; ASan reports any later use of it
}

namespace {

// A hand-built domain record with its groups: span and flags, and groups of the given spans.
sched_domain *hand_domain(unsigned long span, int flags, std::initializer_list<unsigned long> groups, int level)
{
    // Heap records, because destroy_sched_domain and the attach code free them later. Being
    // zeroed, parent and child are null until link() sets them.
    auto *sd = static_cast<sched_domain *>(kzalloc(sizeof(sched_domain), GFP_KERNEL));
    sd->span.bits = span;
    sd->span_weight = cpumask_weight(&sd->span);
    sd->flags = flags;
    sd->level = level;
    sd->name = "TEST";
    sched_group *first = nullptr, *last = nullptr;
    for (unsigned long g : groups) {
        auto *sg = static_cast<sched_group *>(kzalloc(sizeof(sched_group), GFP_KERNEL));
        sg->sgc = static_cast<sched_group_capacity *>(kzalloc(sizeof(sched_group_capacity), GFP_KERNEL));
        // The group and its capacity record are counted separately; each starts with the one
        // reference that destroying the domain gives up.
        atomic_set(&sg->ref, 1);
        atomic_set(&sg->sgc->ref, 1);
        sg->span.bits = g;
        sg->sgc->balance_mask.bits = g;
        // 1024 for each CPU, so a group of span 0x3 gets 2048, the cap=2048 of the verbose
        // listing.
        sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(&sg->span);
        sched_group_ring_add(first, last, sg);
    }
    // The groups form a closed ring in the order given, and the domain points at the first. The
    // listing and the group checks start there.
    sd->groups = first;
    return sd;
}

// Both directions are needed: the attach code walks up through parent, and the consistency checks
// look down through child.
void link(sched_domain *child, sched_domain *parent)
{
    child->parent = parent;
    parent->child = child;
}

} // namespace

TEST_F(sched_env, degenerate_domains_by_span_flags_and_groups)
{
    struct degenerate_case {
        const char *name;
        unsigned long span;
        int flags;
        std::initializer_list<unsigned long> groups;
        bool degenerate;
    };
    // One CPU leaves nothing to balance, whatever the flags. Balancing flags count only when there
    // are two groups to move tasks between, while wake-affine works within one group and so keeps
    // the domain.
    const degenerate_case cases[] = {
        {"one CPU", 0x1, 0x1017, {0x1}, true},
        {"balancing flags with two groups", 0x3, SD_BALANCE_NEWIDLE, {0x1, 0x2}, false},
        {"balancing flags with one group", 0x3, SD_BALANCE_NEWIDLE | SD_SHARE_LLC, {0x3}, true},
        {"wake-affine with one group", 0x3, SD_WAKE_AFFINE, {0x3}, false},
        {"no flags with two groups", 0x3, 0, {0x1, 0x2}, true},
        {"prefer-sibling with two groups", 0x3, SD_PREFER_SIBLING, {0x1, 0x2}, false},
    };
    for (const auto &c : cases) {
        sched_domain *sd = hand_domain(c.span, c.flags, c.groups, 0);
        EXPECT_EQ(sd_degenerate(sd), c.degenerate) << c.name;
        // The domain was not attached to a queue, so the test frees it together with its groups.
        destroy_sched_domain(sd);
    }

    struct parent_case {
        const char *name;
        unsigned long child_span, parent_span;
        int child_flags, parent_flags;
        std::initializer_list<unsigned long> parent_groups;
        bool degenerate;
    };
    // A parent with the child's span is worth keeping only for a flag the child lacks. With a
    // single group, the flags that need several are left out of the comparison: an added
    // SD_SERIALIZE does not save the parent, an added wake-affine does.
    const parent_case pcases[] = {
        {"degenerate itself", 0x3, 0x1, 0x1017, 0x1017, {0x1}, true},
        {"wider span", 0x3, 0x7, 0x1017, 0x1017, {0x3, 0x4}, false},
        {"same span and flags", 0x3, 0x3, 0x1017, 0x1017, {0x1, 0x2}, true},
        {"same span, adds a flag", 0x3, 0x3, 0x1017, 0x1017 | SD_SERIALIZE, {0x1, 0x2}, false},
        {"same span, adds a flag but has one group", 0x3, 0x3, SD_WAKE_AFFINE, SD_WAKE_AFFINE | SD_SERIALIZE, {0x3}, true},
        {"same span, adds wake-affine with one group", 0x3, 0x3, SD_BALANCE_NEWIDLE, SD_WAKE_AFFINE, {0x3}, false},
    };
    for (const auto &c : pcases) {
        // The two are passed to the check without being linked, so each can be destroyed by
        // itself.
        sched_domain *child = hand_domain(c.child_span, c.child_flags, {0x1, 0x2}, 0);
        sched_domain *parent = hand_domain(c.parent_span, c.parent_flags, c.parent_groups, 1);
        EXPECT_EQ(sd_parent_degenerate(child, parent), c.degenerate) << c.name;
        destroy_sched_domain(child);
        destroy_sched_domain(parent);
    }
}

TEST_F(sched_env, attaching_a_chain_removes_degenerate_parents_and_lists_what_remains)
{
    rq *rq = &runqueue;
    // Attaching with the root domain the queue already has keeps that part unchanged, so the test
    // sees the chain alone.
    root_domain *rd = rq->rd;
    // A over CPUs 0-1; B the same span and flags (removed); C wider with a flag more, with
    // the prefer-sibling hint carried down from B.
    sched_domain *a = hand_domain(0x3, 0x0017, {0x1, 0x2}, 0);
    // Its one group gives it nothing to balance between, and the flag it has beyond A's, 0x1017
    // against 0x0017, is the prefer-sibling hint.
    sched_domain *b = hand_domain(0x3, 0x1017, {0x3}, 1);
    sched_domain *c = hand_domain(0x7, 0x0417, {0x3, 0x4}, 2);
    link(a, b);
    link(b, c);
    sched_debug_verbose = true;
    test_log::clear();
    // The queue owns the chain from here on. The removed level is freed by the attach, so b must
    // not be used afterwards.
    cpu_attach_domain(a, rd, 0);
    EXPECT_EQ(rq->sd, a);
    EXPECT_EQ(a->parent, c);
    EXPECT_EQ(c->child, a);
    EXPECT_EQ(a->flags, 0x1017) << "the removed level's prefer-sibling hint moves down";
    EXPECT_EQ(c->groups->flags, 0x0017) << "the grandparent's groups take the child's flags, before the hint";
    EXPECT_EQ(c->groups->next->flags, 0x0017);
    std::string log = test_log::plain();
    EXPECT_NE(log.find("CPU0 attaching sched-domain(s):\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" domain-0: span=0-1 level=TEST\n"), std::string::npos) << log;
    // Groups with the default capacity of 1024 are listed without it; the two-CPU group further
    // down shows its 2048.
    EXPECT_NE(log.find("  groups: 0:{ span=0 } 1:{ span=1 }\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  domain-1: span=0-2 level=TEST\n"), std::string::npos) << log;
    EXPECT_NE(log.find("   groups: 0:{ span=0-1 cap=2048 } 1:{ span=2 }\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    // The chain goes; a lone degenerate domain is dropped on attach.
    test_log::clear();
    sched_domain *lone = hand_domain(0x1, 0x1017, {0x1}, 0);
    // The domain has one CPU and no parent that could take its place, so the queue ends with none,
    // and the earlier chain is released.
    cpu_attach_domain(lone, rd, 0);
    EXPECT_EQ(rq->sd, nullptr);
    EXPECT_EQ(test_log::plain(), "CPU0 attaching NULL sched-domain.\n");
    rcu_barrier(); // the old chain is freed after a grace period
    sched_debug_verbose = false;
}

TEST_F(sched_env, the_verbose_listing_reports_inconsistent_domains)
{
    rq *rq = &runqueue;
    // Groups that repeat a CPU, miss the domain's span, and a child flag missing below.
    sched_domain *a = hand_domain(0x3, SD_BALANCE_NEWIDLE, {0x1, 0x2}, 0);
    // This level covers CPUs 1 and 2, so it lacks CPU 0 and does not contain the 0-1 below. Both
    // its groups hold CPU 1, and neither is the child's span 0x3. Since its span differs from the
    // child's, it is not removed as degenerate before the listing.
    sched_domain *b = hand_domain(0x6, SD_BALANCE_NEWIDLE | SD_SHARE_LLC, {0x2, 0x6}, 1);
    link(a, b);
    sched_debug_verbose = true;
    test_log::clear();
    cpu_attach_domain(a, rq->rd, 0);
    std::string log = test_log::plain();
    // The faults are reported as text and the attach still goes ahead. Each line is looked up by
    // itself, so their order does not matter.
    for (const char *want : {"ERROR: domain->span does not contain CPU0\n", "ERROR: domain->groups does not contain CPU0\n",
                             "ERROR: flag SD_SHARE_LLC set here but not in child\n", "ERROR: repeated CPUs\n",
                             "ERROR: groups don't span domain->span\n",
                             "ERROR: parent span is not a superset of domain->span\n",
                             "ERROR: domain->groups does not match domain->child\n"})
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
    // Takes the inconsistent chain off the queue, so that nothing works with it after the test.
    cpu_attach_domain(nullptr, rq->rd, 0);
    rcu_barrier();
    sched_debug_verbose = false;
}

namespace {
const cpumask *test_mask(int) { return cpu_online_mask; }
int bad_flags() { return SD_BALANCE_FORK; }
// The table ends at the entry whose mask function is null; a walk over the levels stops there.
sched_domain_topology_level bad_topology[] = {
    {test_mask, bad_flags, {}, "BAD"},
    {nullptr, nullptr, {}, nullptr},
};
} // namespace

TEST_F(sched_env, topology_flags_outside_the_allowed_set_are_dropped_with_one_warning)
{
    warn_capture w;
    set_sched_topology(bad_topology);
    EXPECT_EQ(build_sched_domains(cpu_active_mask, nullptr), 0);
    // The second build meets the same flag in the same table, but adds neither a trap nor a log
    // line.
    EXPECT_EQ(build_sched_domains(cpu_active_mask, nullptr), 0);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(count_of(test_log::plain(), "wrong sd_flags in topology description\n"), 1) << test_log::plain();
    EXPECT_EQ(runqueue.sd, nullptr);
    rcu_barrier();

    // Once the scheduler's set-up ran, the table can no longer be replaced.
    sched_init_smp();
    sched_domain_topology_level *now = sched_domain_topology;
    // A null table would leave later builds without levels. It is refused with one more trap, the
    // second, and the old pointer stays.
    set_sched_topology(nullptr);
    EXPECT_EQ(sched_domain_topology, now);
    EXPECT_EQ(w.traps, 2);
}

TEST_F(sched_env, a_cpu_map_without_cpu_0_builds_nothing)
{
    warn_capture w;
    root_domain *rd = runqueue.rd;
    cpumask none{0};
    // The error is -ENOMEM although no allocation was made to fail; the warning is what marks the
    // empty map as the cause.
    EXPECT_EQ(build_sched_domains(&none, nullptr), -ENOMEM);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(runqueue.rd, rd);
}

TEST_F(sched_env, partition_attributes_compare_with_a_missing_array_as_relax_level_minus_1)
{
    // The numbers in the calls are indexes. a[0] is -1, the level a missing array stands for,
    // while a[1] and b[0] are 2, so a at 1 equals b at 0 and null does not.
    sched_domain_attr a[2] = {{-1}, {2}}, b[1] = {{2}};
    EXPECT_TRUE(dattrs_equal(nullptr, 0, nullptr, 0));
    EXPECT_TRUE(dattrs_equal(a, 0, nullptr, 0));
    EXPECT_FALSE(dattrs_equal(a, 1, nullptr, 0));
    EXPECT_TRUE(dattrs_equal(a, 1, b, 0));
    EXPECT_FALSE(dattrs_equal(nullptr, 0, b, 0));
    // 2^30 masks of 4 bytes make 2^32 bytes, which wraps to 0 in a 32-bit size. The call has to
    // fail and not return an array that is far too small.
    EXPECT_EQ(alloc_sched_domains(1u << 30), nullptr);
}

TEST_F(sched_env, relax_domain_level_and_sched_verbose_boot_options)
{
    const boot_option_entry *relax = find_boot_option("relax_domain_level=");
    const boot_option_entry *verbose = find_boot_option("sched_verbose");
    ASSERT_NE(relax, nullptr);
    ASSERT_NE(verbose, nullptr);
    EXPECT_TRUE(verbose->early);
    EXPECT_EQ(default_relax_domain_level, -1);
    struct relax_case {
        const char *text;
        bool logs;
        int level;
    };
    // The rows build on each other. Three refused texts leave the default -1, then 2 is stored,
    // and -1 shows that a negative number is parsed and replaces it. "2x" shows that a trailing
    // character refuses the whole text.
    const relax_case cases[] = {{"x", true, -1}, {"", true, -1}, {"2x", true, -1}, {"2", false, 2}, {"-1", false, -1}};
    for (const auto &c : cases) {
        test_log::clear();
        char buf[8];
        vorel::snprintf(buf, sizeof(buf), "%s", c.text);
        // 1 says that the option was recognised, even when its value is refused; the refusal shows
        // only in the log.
        EXPECT_EQ(relax->setup_func(buf), 1) << c.text;
        EXPECT_EQ(test_log::plain() == "Unable to set relax_domain_level\n", c.logs) << c.text << test_log::plain();
        EXPECT_EQ(default_relax_domain_level, c.level) << c.text;
    }
    char empty[1] = "";
    // An early option reports success as 0, unlike the handler above.
    EXPECT_EQ(verbose->setup_func(empty), 0);
    EXPECT_TRUE(sched_debug_verbose);
    sched_debug_verbose = false;
}

TEST_F(sched_env, a_failed_allocation_builds_nothing_and_leaves_the_queue_where_it_was)
{
    rq *rq = &runqueue;
    sched_init_smp();
    // Frees still waiting for a grace period would lower the count later, so they have to run
    // before the baseline is taken.
    rcu_barrier();
    const long live = hosted_alloc_faults.live_kmalloc;
    int failed = 0;
    // Round n makes the n-th allocation of a build fail, until a build finishes with the fault
    // unused. If a build made 8 allocations, rounds 1 to 8 would fail and round 9 would succeed.
    for (int n = 1;; n++) {
        root_domain *before = rq->rd;
        hosted_alloc_faults.fail_kmalloc_after = n;
        int ret = build_sched_domains(cpu_active_mask, nullptr);
        // A counter at 0 means that the failure was delivered; any other value means that the
        // build needed fewer than n allocations. It has to be read before the next line disarms
        // it.
        bool hit = hosted_alloc_faults.fail_kmalloc_after == 0;
        hosted_alloc_faults.fail_kmalloc_after = 0;
        // Records the build gave up are freed only after a grace period; without the barrier they
        // would still be counted as live.
        rcu_barrier();
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << "nothing kept or lost, allocation " << n;
        if (!hit) {
            EXPECT_EQ(ret, 0);
            EXPECT_NE(rq->rd, before) << "built: a new root domain, the old one freed";
            break;
        }
        // An assertion, so that an unexpected result ends the test and not just this round.
        ASSERT_EQ(ret, -ENOMEM) << "allocation " << n;
        EXPECT_EQ(rq->rd, before) << "allocation " << n;
        // The queue's own reference is the only one; a failed build that took another and did not
        // return it would leave 2.
        EXPECT_EQ(atomic_read(&before->refcount), 1) << "allocation " << n;
        failed++;
    }
    EXPECT_GE(failed, 6) << "the build storage, the chain head and the root domain's two arrays";
    EXPECT_EQ(rq->sd, nullptr);
    EXPECT_EQ(rq->rd->span.bits, 1u);
}

TEST_F(sched_env, the_default_root_domain_is_never_freed)
{
    rq *rq = &runqueue;
    ASSERT_EQ(rq->rd, &def_root_domain);
    // As after a second boot of the same kernel: the default record re-initialised with one
    // reference while the queue still points at it.
    atomic_set(&def_root_domain.refcount, 1);
    // The old and the new root domain are the same record, so one reference is dropped and one is
    // taken, and the count ends where it began. On the way it may reach 0, which for a built root
    // domain would mean freeing it.
    rq_attach_root(rq, &def_root_domain);
    rcu_barrier(); // a free of the static record would abort here
    EXPECT_EQ(rq->rd, &def_root_domain);
    EXPECT_EQ(atomic_read(&def_root_domain.refcount), 1);
    EXPECT_EQ(def_root_domain.span.bits, 1u);
}
