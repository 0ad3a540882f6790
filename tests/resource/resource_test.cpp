// The resource tree: requests and insertion with their conflicts, release and removal, region
// claims and releases (the muxed wait included), space finding and adjustment, the walks and
// queries over the memory tree, the boot options and the /proc texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <tests/kthread/kthread_env.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/seq_read.h>
#include <tests/shared/warn_capture.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/ioport.h>
#include <vorel/kthread.h>
#include <vorel/pfn.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/task.h>

using namespace vorel;

namespace {

// Builds small trees of resource nodes by hand, runs the resource calls on them and compares
// return codes, links, flags and log text with what the rules give. Some cases work on the
// fixture's private root; others use the global iomem, ioport and soft-reserve trees, which they
// expect to find empty after boot. Nodes come from mk and stay owned by the fixture, while the
// trees hold bare pointers to them. The shape helper turns a tree into one string, and collect and
// collect_pfn record what the walks hand out. The rows of a table often share one tree, so their
// order matters where a row succeeds.
struct res_fixture : testing::Test {
    resource root = {0, 0xffffffff, "root", IORESOURCE_MEM, IORES_DESC_NONE, nullptr, nullptr, nullptr};
    // Owns the nodes that mk returns. Linking a node into a tree or releasing it does not change
    // who frees it.
    std::vector<resource *> made;
    void SetUp() override { test_kernel::boot(); }
    void TearDown() override
    {
        // The nodes are deleted while they may still be linked, so nothing may follow a tree's
        // child pointers after this point.
        for (resource *r : made)
            delete r;
    }
    // Both ends are inclusive: mk(0x1000, 0x1fff) is 0x1000 bytes long. The node comes back
    // unlinked, and the test decides which tree it enters.
    resource *mk(resource_size_t s, resource_size_t e, const char *name = "r", unsigned long flags = IORESOURCE_MEM,
                 unsigned long desc = IORES_DESC_NONE)
    {
        auto *r = new resource{s, e, name, flags, desc, nullptr, nullptr, nullptr};
        made.push_back(r);
        return r;
    }
};

// The tree below root as "name[start-end](children)" for comparing shapes.
std::string shape(const resource *root)
{
    // Walks depth first with siblings in list order, so the string also shows whether the list is
    // sorted by address.
    std::string s;
    char b[64];
    for (const resource *p = root->child; p; p = p->sibling) {
        // Checked at each node on the way, so comparing two strings also proves the parent links,
        // which the text itself does not show.
        EXPECT_EQ(p->parent, root);
        std::snprintf(b, sizeof b, "%s[%x-%x]", p->name, p->start, p->end);
        s += b;
        // The recursion passes p as the new root, against which the next level's parent pointers
        // are then checked.
        if (p->child)
            s += "(" + shape(p) + ")";
        // The blank goes between siblings and not after the last, so two children read "a[0-f]
        // b[10-1f]".
        if (p->sibling)
            s += " ";
    }
    return s;
}

// What the formatter prints for a record with %pR / %pa, so that expected messages hold
// whatever the formatter's support for those forms.
std::string fmt_r(const resource *r)
{
    char b[96];
    // The kernel's own formatter is needed here, because %pR is its extension and the standard
    // snprintf would not print a resource for it.
    vorel::snprintf(b, sizeof b, "%pR", r);
    return b;
}
std::string fmt_pa(phys_addr_t a)
{
    char b[32];
    // %pa takes a pointer to the address and not its value, hence the & on the parameter.
    vorel::snprintf(b, sizeof b, "%pa", &a);
    return b;
}

} // namespace

TEST_F(res_fixture, request_places_children_in_order_and_reports_conflicts)
{
    // The three are requested out of address order (a, b, then c at 0), so the sorted shape below
    // shows that the place comes from the address.
    resource *a = mk(0x1000, 0x1fff, "a"), *b = mk(0x2000, 0x2fff, "b"), *c = mk(0x0, 0xfff, "c");
    EXPECT_EQ(request_resource(&root, a), 0);
    EXPECT_EQ(request_resource(&root, b), 0); // adjacent ranges do not overlap
    EXPECT_EQ(request_resource(&root, c), 0);
    EXPECT_EQ(shape(&root), "c[0-fff] a[1000-1fff] b[2000-2fff]");
    // The field want is the node the request collides with, or nullptr when it was placed. The
    // placing row stands last because it changes the tree for whatever follows it.
    struct {
        resource_size_t s, e;
        const resource *want;
    } cases[] = {
        {0x1000, 0x0fff, &root}, // end before start
        {0x1800, 0x1800, a},
        {0x1fff, 0x2000, a}, // the first overlapping child
        {0x2fff, 0x3000, b},
        {0x3000, 0x3fff, nullptr},
    };
    for (auto &k : cases) {
        resource *n = mk(k.s, k.e);
        // The _conflict form names the node in the way, while request_resource reduces the same
        // outcome to -EBUSY.
        EXPECT_EQ(request_resource_conflict(&root, n), k.want) << std::hex << k.s;
    }
    resource small = {0x100, 0x1ff, "small", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource sub = {0x80, 0x10f, "sub", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    // The range 0x80 to 0x10f overlaps small but starts before 0x100. A child has to lie wholly
    // inside its parent.
    EXPECT_EQ(request_resource(&small, &sub), -EBUSY); // below the root's start
    EXPECT_EQ(lookup_resource(&root, 0x2000), b);
    // 0x2001 lies inside b, yet the lookup compares start addresses and does not search for the
    // node that contains one.
    EXPECT_EQ(lookup_resource(&root, 0x2001), nullptr);
}

TEST_F(res_fixture, insert_adopts_covered_children_and_refuses_partial_overlap)
{
    resource *a = mk(0x1000, 0x1fff, "a"), *b = mk(0x2000, 0x2fff, "b"), *z = mk(0x5000, 0x5fff, "z");
    ASSERT_EQ(insert_resource(&root, a), 0);
    ASSERT_EQ(insert_resource(&root, b), 0);
    ASSERT_EQ(insert_resource(&root, z), 0);
    // The range 0x1800 to 0x27ff cuts into both a and b and contains neither, so no nesting is
    // possible. The first of the two is reported and the tree stays as it was.
    EXPECT_EQ(insert_resource_conflict(&root, mk(0x1800, 0x27ff, "p")), a);
    // Covers a and b completely and ends below z at 0x5000, so it can take the place of the first
    // two and leave z beside it.
    resource *big = mk(0x1000, 0x3fff, "big");
    EXPECT_EQ(insert_resource(&root, big), 0);
    EXPECT_EQ(shape(&root), "big[1000-3fff](a[1000-1fff] b[2000-2fff]) z[5000-5fff]");
    // Inside a child: descends; equal to a child: the new node becomes its parent.
    resource *in = mk(0x2100, 0x21ff, "in"), *eq = mk(0x5000, 0x5fff, "eq");
    EXPECT_EQ(insert_resource(&root, in), 0);
    EXPECT_EQ(insert_resource(&root, eq), 0);
    EXPECT_EQ(shape(&root), "big[1000-3fff](a[1000-1fff] b[2000-2fff](in[2100-21ff])) eq[5000-5fff](z[5000-5fff])");
    warn_capture w;
    // The node meets itself at its own place in the tree and comes back as the conflict. The
    // misuse also raises one warning, which w counts.
    EXPECT_EQ(insert_resource_conflict(&root, in), in); // already inserted
    EXPECT_EQ(w.traps, 1);
}

TEST_F(res_fixture, expand_to_fit_widens_over_conflicts)
{
    ASSERT_EQ(insert_resource(&root, mk(0x1000, 0x1fff, "a")), 0);
    ASSERT_EQ(insert_resource(&root, mk(0x2000, 0x2fff, "b")), 0);
    resource *n = mk(0x1800, 0x27ff, "n");
    test_log::clear();
    // The first conflict, with a, lowers the start from 0x1800 to 0x1000. The next, with b, raises
    // the end from 0x27ff to 0x2fff. Now n covers both nodes whole and can adopt them. The call
    // returns nothing, so the shape and the log are the evidence.
    insert_resource_expand_to_fit(&root, n);
    EXPECT_EQ(shape(&root), "n[1000-2fff](a[1000-1fff] b[2000-2fff])");
    EXPECT_NE(test_log::plain().find("resource: Expanded resource n due to conflict with a\n"), std::string::npos)
        << test_log::plain();
}

TEST_F(res_fixture, release_keeps_the_subtree_and_remove_promotes_children)
{
    resource *p = mk(0x1000, 0x3fff, "p"), *a = mk(0x1000, 0x1fff, "a"), *b = mk(0x2000, 0x2fff, "b");
    resource *q = mk(0x4000, 0x4fff, "q");
    ASSERT_EQ(insert_resource(&root, a), 0);
    ASSERT_EQ(insert_resource(&root, b), 0);
    ASSERT_EQ(insert_resource(&root, q), 0);
    // p goes in last and therefore adopts a and b, which are already there, while q beyond 0x3fff
    // stays its sibling.
    ASSERT_EQ(insert_resource(&root, p), 0);
    // Removal puts a and b into the list at the place p had, ahead of q, and clears p's links so
    // that the same node can be inserted again below.
    EXPECT_EQ(remove_resource(p), 0);
    EXPECT_EQ(shape(&root), "a[1000-1fff] b[2000-2fff] q[4000-4fff]");
    EXPECT_EQ(p->child, nullptr);
    EXPECT_EQ(p->parent, nullptr);
    ASSERT_EQ(insert_resource(&root, p), 0);
    EXPECT_EQ(release_resource(p), 0);
    EXPECT_EQ(shape(&root), "q[4000-4fff]");
    EXPECT_EQ(p->child, a); // the subtree goes with it
    // p is no longer in a tree, so there is nothing to unlink, and the second release reports that
    // and leaves p's own children alone.
    EXPECT_EQ(release_resource(p), -EINVAL);
    // Releasing the children moves each to start 0 with its size.
    test_log::clear();
    // For b the size is 0x2fff - 0x2000 + 1 = 0x1000, so it ends up as 0 to 0xfff, unlinked but
    // still with its size.
    release_child_resources(p);
    EXPECT_EQ(p->child, nullptr);
    EXPECT_EQ(a->parent, nullptr);
    EXPECT_EQ(b->start, 0u);
    EXPECT_EQ(b->end, 0xfffu);
    // Each is reported with the range it had.
    EXPECT_NE(test_log::text().find("release child resource [mem 0x00002000-0x00002fff]\n"), std::string::npos)
        << test_log::text();
}

TEST_F(res_fixture, region_claims_descend_through_free_nodes_and_stop_at_busy_ones)
{
    resource *bus = mk(0x10000, 0x1ffff, "bus");
    ASSERT_EQ(request_resource(&iomem_resource, bus), 0);
    // The claim is given as start and size: 0x10000 with 0x200 bytes ends at 0x101ff. The bus node
    // is not busy, so the claim goes beneath it and does not conflict.
    resource *r = request_mem_region(0x10000, 0x200, "dev");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->parent, bus);
    // The claimed node takes its memory type from the node above it and adds the busy bit, which
    // is what blocks the next claim.
    EXPECT_EQ(r->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
    EXPECT_EQ(request_mem_region(0x10100, 0x10, "again"), nullptr); // inside a busy node
    // Releasing less than the busy node fails with the warning; the exact range succeeds.
    test_log::clear();
    // This range ends at 0x100ff while the claim ends at 0x101ff. A release has to name the claim
    // exactly, so nothing is freed.
    release_mem_region(0x10000, 0x100);
    EXPECT_NE(test_log::plain().find("resource: Trying to free nonexistent resource <" + fmt_pa(0x10000) + "-" +
                                     fmt_pa(0x100ff) + ">\n"),
              std::string::npos)
        << test_log::plain();
    // The release returns no code, so the child still hanging below the bus is the proof that the
    // failed call changed nothing.
    EXPECT_EQ(bus->child, r);
    release_mem_region(0x10000, 0x200);
    EXPECT_EQ(bus->child, nullptr);
    // I/O ports, and the System-RAM bit inherited from a parent.
    resource *ram = mk(0x100000, 0x1fffff, "System RAM", IORESOURCE_SYSTEM_RAM);
    ASSERT_EQ(request_resource(&iomem_resource, ram), 0);
    resource *k = request_mem_region(0x100000, 0x1000, "kernel");
    ASSERT_NE(k, nullptr);
    // The flags differ from those of the earlier claim under bus because the parent here carries
    // the System RAM bit.
    EXPECT_EQ(k->flags, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    // Eight ports from 0x60 end at 0x67. Port claims live in a tree of their own, so they cannot
    // collide with the memory nodes above.
    resource *io = request_region(0x60, 8, "kbd");
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->flags, IORESOURCE_IO | IORESOURCE_BUSY);
    release_region(0x60, 8);
    EXPECT_EQ(ioport_resource.child, nullptr);
}

TEST_F(res_fixture, a_second_muxed_request_sleeps_until_the_first_is_released)
{
    // Lives on this test's stack and is written by the thread, so the test waits for got before it
    // lets the struct go.
    struct shared {
        resource *second = nullptr;
        bool got = false;
    } sh;
    preempt_count_set(1); // the boot task's standing count, as at the end of start-up
    local_irq_enable();
    kthread_test::run_as_process1([&] {
        resource *first = request_muxed_region(0x2e, 2, "first");
        ASSERT_NE(first, nullptr);
        // Without the muxed flag a conflict fails at once.
        EXPECT_EQ(request_region(0x2e, 2, "plain"), nullptr);
        // The thread does not run until wake_up_process. It receives sh through its argument
        // because a lambda passed as a plain function pointer cannot capture.
        task_struct *t = kthread_create(
            [](void *arg) -> int {
                auto *s = static_cast<shared *>(arg);
                // Sleeps here until the first claim is gone, then tries again and takes the ports.
                s->second = request_muxed_region(0x2e, 2, "second");
                // Set after second is stored, so got means that the outcome is there, even if it
                // is a null pointer.
                s->got = true;
                return 0;
            },
            &sh, "muxed");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        // Gives the thread several turns to reach its wait, so that the two checks below do not
        // merely see a thread that has not started.
        for (int i = 0; i < 5; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_FALSE(sh.got);
        // Tells a thread asleep in the request from one that is runnable and simply late.
        EXPECT_EQ(READ_ONCE(t->state), TASK_UNINTERRUPTIBLE);
        release_region(0x2e, 2);
        // The wait is bounded, so a wakeup that never comes fails the expectation below and does
        // not hang the test.
        for (int i = 0; i < 50 && !sh.got; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(sh.got);
        ASSERT_NE(sh.second, nullptr);
        EXPECT_STREQ(ioport_resource.child->name, "second");
        release_region(0x2e, 2);
    }, 100);
}

TEST_F(res_fixture, space_finding_honours_bounds_alignment_and_reallocation)
{
    ASSERT_EQ(request_resource(&root, mk(0x0, 0xfff, "lo")), 0);
    // Leaves two gaps: 0x1000 to 0x10ff, which is 0x100 bytes, and everything from 0x2000 up.
    ASSERT_EQ(request_resource(&root, mk(0x1100, 0x1fff, "mid")), 0);
    // Each row asks for size bytes within min to max at the given alignment. For instance 0x3000
    // to 0x30fe holds only 0xff bytes, so 0x100 does not fit. For a failing row want_start is a
    // filler that is not compared.
    struct {
        resource_size_t size, min, max, align, want_start;
        int want;
    } cases[] = {
        {0x100, 0, 0xffffffff, 1, 0x1000, 0},          // the first gap fits exactly
        {0x101, 0, 0xffffffff, 1, 0x2000, 0},          // too big for it: the next gap
        {0x100, 0, 0xffffffff, 0x2000, 0x2000, 0},     // the first gap's start is not aligned
        {0x100, 0x3000, 0x30ff, 1, 0x3000, 0},         // bounded
        {0x100, 0x3000, 0x30fe, 1, 0, -EBUSY},         // bounds too tight
        {0x100, 0, 0xffffffff, 0x80000000, 0x80000000, 0},
    };
    for (auto &k : cases) {
        resource *n = mk(0, 0);
        EXPECT_EQ(allocate_resource(&root, n, k.size, k.min, k.max, k.align, nullptr, nullptr), k.want)
            << std::hex << k.size << " " << k.align;
        if (k.want == 0) {
            EXPECT_EQ(n->start, k.want_start);
            EXPECT_EQ(n->end, k.want_start + k.size - 1);
            // Gives the space back so that the next row meets the same two gaps.
            release_resource(n);
        }
    }
    // An alignment function picks the start inside the window it is offered.
    auto alignf = [](void *, const resource *avail, resource_size_t, resource_size_t) -> resource_size_t {
        // The window starts at 0x1000, so the answer is 0x1010, and the 0x10 bytes end at 0x101f,
        // still inside the first gap.
        return avail->start + 0x10;
    };
    resource *n = mk(0, 0);
    EXPECT_EQ(allocate_resource(&root, n, 0x10, 0, 0xffffffff, 1, alignf, nullptr), 0);
    EXPECT_EQ(n->start, 0x1010u);
    // Re-allocation: growing where the old range counts as free, in place.
    EXPECT_EQ(allocate_resource(&root, n, 0xf0, 0x1010, 0xffffffff, 1, nullptr, nullptr), 0);
    EXPECT_EQ(n->start, 0x1010u);
    // 0x1010 + 0xf0 - 1 = 0x10ff, the last byte before mid. It fits only because n's own 0x1010 to
    // 0x101f does not count as taken.
    EXPECT_EQ(n->end, 0x10ffu);
    EXPECT_EQ(n->parent, &root);
    // Too big for its gap: moved.
    EXPECT_EQ(allocate_resource(&root, n, 0x200, 0, 0xffffffff, 1, nullptr, nullptr), 0);
    EXPECT_EQ(n->start, 0x2000u);
    // A single r shows that the move took n out of its old place and did not leave it listed
    // twice.
    EXPECT_EQ(shape(&root), "lo[0-fff] mid[1100-1fff] r[2000-21ff]");
    // Size alignment yields the length, 0x1fff - 0x1000 + 1 = 0x1000. The start happens to have
    // the same value.
    resource sz = {0x1000, 0x1fff, "s", IORESOURCE_MEM | IORESOURCE_SIZEALIGN, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(resource_alignment(&sz), 0x1000u);
    sz.flags = IORESOURCE_MEM | IORESOURCE_STARTALIGN;
    EXPECT_EQ(resource_alignment(&sz), 0x1000u);
    // Start and size were equal so far. Moving the start shows that start alignment follows the
    // start and not the size.
    sz.start = 0x3000;
    EXPECT_EQ(resource_alignment(&sz), 0x3000u);
    sz.flags = IORESOURCE_MEM;
    EXPECT_EQ(resource_alignment(&sz), 0u);
}

TEST_F(res_fixture, adjust_stays_within_parent_siblings_and_around_children)
{
    resource *a = mk(0x1000, 0x1fff, "a"), *b = mk(0x3000, 0x3fff, "b"), *c = mk(0x3100, 0x31ff, "c");
    ASSERT_EQ(insert_resource(&root, a), 0);
    ASSERT_EQ(insert_resource(&root, b), 0);
    ASSERT_EQ(insert_resource(&root, c), 0);
    // The rows build on each other: the first lets a grow to 0x2fff, which is what the third runs
    // into, and the fifth shrinks b to 0x3100 to 0x31ff, which then bounds c.
    struct {
        resource *r;
        resource_size_t start, size;
        int want;
    } cases[] = {
        {a, 0x1000, 0x2000, 0},       // up to b's start
        {a, 0x1000, 0x2001, -EBUSY},  // into b
        {b, 0x2fff, 0x100, -EBUSY},   // into a (now ending at 0x2fff)
        {b, 0x3200, 0x100, -EBUSY},   // would leave c outside
        {b, 0x3100, 0x100, 0},        // exactly around c
        {c, 0x3100, 0x101, -EBUSY},   // beyond its parent
        {c, 0x3100, 0, -EBUSY},       // size 0
    };
    for (auto &k : cases)
        EXPECT_EQ(adjust_resource(k.r, k.start, k.size), k.want) << k.r->name << std::hex << " " << k.start;
    // Only the two successful rows left a trace, so a refused adjustment keeps the old range.
    EXPECT_EQ(shape(&root), "a[1000-2fff] b[3100-31ff](c[3100-31ff])");
}

namespace {

// Holds copies, because the walks report clipped ranges that differ from the nodes' own start and
// end.
struct piece {
    u32 start, end;
    unsigned long flags;
    bool operator==(const piece &o) const { return start == o.start && end == o.end && flags == o.flags; }
};
// Returning 0 tells the walk to go on. The argument must point to a vector of piece, since the
// cast is not checked.
int collect(resource *r, void *arg)
{
    static_cast<std::vector<piece> *>(arg)->push_back({r->start, r->end, r->flags});
    return 0;
}
// The first page frame number and the count of pages, so {2, 4} stands for pages 2, 3, 4 and 5.
struct frames {
    unsigned long pfn, n;
    bool operator==(const frames &o) const { return pfn == o.pfn && n == o.n; }
};
int collect_pfn(unsigned long pfn, unsigned long n, void *arg)
{
    static_cast<std::vector<frames> *>(arg)->push_back({pfn, n});
    return 0;
}

// The System RAM walks want both bits, which is why the node named idle, without the busy bit, is
// passed over.
constexpr unsigned long RAM = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;

} // namespace

TEST_F(res_fixture, walks_clip_pieces_and_turn_them_into_whole_pages)
{
    // RAM [0x1800, 0x5fff], a non-busy RAM node [0x8000, 0x8fff], a device [0x9000, 0x9fff]
    // with a busy RAM node inside it.
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x1800, 0x5fff, "ram", RAM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x8000, 0x8fff, "idle", IORESOURCE_SYSTEM_RAM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x9000, 0x9fff, "dev", IORESOURCE_MEM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x9000, 0x97ff, "inner", RAM)), 0);
    std::vector<piece> got;
    // The first piece starts at 0x2000 because the request does, though the node starts at 0x1800.
    // The walk reaches inner although its parent dev does not match.
    EXPECT_EQ(walk_system_ram_res(0x2000, 0x9fff, &got, collect), 0);
    EXPECT_EQ(got, (std::vector<piece>{{0x2000, 0x5fff, RAM}, {0x9000, 0x97ff, RAM}}));
    got.clear();
    // Here idle and dev drop out because neither is busy, while ram comes back unclipped.
    EXPECT_EQ(walk_mem_res(0x0, 0xffffffff, &got, collect), 0);
    EXPECT_EQ(got, (std::vector<piece>{{0x1800, 0x5fff, RAM}, {0x9000, 0x97ff, RAM}}));
    got.clear();
    // Asking for the plain memory type matches idle as well, since System RAM includes that bit.
    // inner is not reported on its own: it lies in the stretch already handed out for dev.
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_MEM, 0x8800, 0x9100, &got, collect), 0);
    EXPECT_EQ(got, (std::vector<piece>{{0x8800, 0x8fff, IORESOURCE_SYSTEM_RAM}, {0x9000, 0x9100, IORESOURCE_MEM}}));
    EXPECT_EQ(walk_system_ram_res(0x6000, 0x7fff, &got, collect), -EINVAL); // nothing there
    EXPECT_EQ(walk_system_ram_res(0x3000, 0x3000, &got, collect), -EINVAL); // start not below end
    // A non-zero result stops the walk and is returned.
    EXPECT_EQ(walk_system_ram_res(0, 0xffffffff, nullptr, [](resource *, void *) { return 7; }), 7);
    // Whole pages: [0x1800, 0x5fff] holds pages 2..5, [0x9000, 0x97ff] none.
    std::vector<frames> f;
    // The start 0x1800 rounds up to page 2 and the end 0x6000 down to page 6, exclusive, which
    // makes 6 - 2 = 4 pages. For inner both bounds round to page 9, so it gives none.
    EXPECT_EQ(walk_system_ram_range(0, 0x10, &f, collect_pfn), 0);
    EXPECT_EQ(f, (std::vector<frames>{{2, 4}}));
    EXPECT_FALSE(page_is_ram(1));
    EXPECT_TRUE(page_is_ram(2));
    EXPECT_TRUE(page_is_ram(5));
    EXPECT_FALSE(page_is_ram(8)); // non-busy System RAM only
    EXPECT_FALSE(page_is_ram(9));
}

TEST_F(res_fixture, reverse_walk_grows_its_array_and_calls_from_the_last_piece)
{
    // The nodes are 0x1000 bytes long and 0x2000 apart, so the gaps keep them forty separate
    // pieces.
    for (u32 i = 0; i < 40; i++)
        ASSERT_EQ(insert_resource(&iomem_resource, mk(0x100000 + i * 0x2000, 0x100fff + i * 0x2000, "ram", RAM)), 0);
    std::vector<piece> got;
    EXPECT_EQ(walk_system_ram_res_rev(0, 0xffffffff, &got, collect), 0);
    ASSERT_EQ(got.size(), 40u);
    for (u32 i = 0; i < 40; i++)
        EXPECT_EQ(got[i].start, 0x100000 + (39 - i) * 0x2000);
    // The range ends one byte below the first node. An empty result is -1 here, unlike the -EINVAL
    // of the forward walks.
    EXPECT_EQ(walk_system_ram_res_rev(0, 0xfffff, &got, collect), -1); // none found
}

TEST_F(res_fixture, region_intersects_counts_matches_and_others)
{
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x0, 0xffff, "System RAM", RAM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x10000, 0x1ffff, "dev", IORESOURCE_MEM)), 0);
    // A bus whose RAM descendants cover [0x20000, 0x2ffff] in two pieces, and one with a gap.
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x20000, 0x2ffff, "bus", IORESOURCE_MEM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x20000, 0x27fff, "r1", RAM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x28000, 0x2ffff, "r2", RAM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x30000, 0x3ffff, "gappy", IORESOURCE_MEM)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x34000, 0x3ffff, "r3", RAM)), 0);
    // The size counts from start, so 0xf000 with 0x2000 ends at 0x10fff, half in System RAM and
    // half in dev. The range at 0x30000 is mixed because r3 begins only at 0x34000, while r1 and
    // r2 meet without a gap.
    struct {
        phys_addr_t start;
        size_t size;
        int want;
    } cases[] = {
        {0x1000, 0x1000, REGION_INTERSECTS},
        {0xf000, 0x2000, REGION_MIXED}, // half RAM, half an unrelated node
        {0x10000, 0x1000, REGION_DISJOINT},
        {0x50000, 0x1000, REGION_DISJOINT}, // nothing there
        {0xf000, 0x2000 + 0x40000, REGION_MIXED},
        {0x20000, 0x10000, REGION_INTERSECTS}, // covered by descendants
        {0x30000, 0x10000, REGION_MIXED},      // a descendant starts after the overlap's start
        {0x34000, 0x1000, REGION_INTERSECTS},
        {0x1000, 0, REGION_DISJOINT},
    };
    for (auto &k : cases)
        EXPECT_EQ(region_intersects(k.start, k.size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), k.want)
            << std::hex << k.start << "+" << k.size;
    // Soft reserved memory has its own tree.
    EXPECT_EQ(region_intersects_soft_reserve(0x1000, 0x1000), REGION_DISJOINT);
    ASSERT_EQ(insert_resource(&soft_reserve_resource,
                              mk(0x0, 0xffff, "Soft Reserved", IORESOURCE_MEM, IORES_DESC_SOFT_RESERVED)),
              0);
    EXPECT_EQ(region_intersects_soft_reserve(0x1000, 0x1000), REGION_INTERSECTS);
    std::vector<piece> got;
    EXPECT_EQ(walk_soft_reserve_res(0x8000, 0x1ffff, &got, collect), 0);
    // The start comes from the request and the end from the node, which stops at 0xffff.
    EXPECT_EQ(got, (std::vector<piece>{{0x8000, 0xffff, IORESOURCE_MEM}}));
}

TEST_F(res_fixture, sanity_check_and_exclusivity)
{
    resource *bus = mk(0x10000, 0x17fff, "bus");
    ASSERT_EQ(insert_resource(&iomem_resource, bus), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x20000, 0x2ffff, "ram", RAM | IORESOURCE_EXCLUSIVE)), 0);
    ASSERT_EQ(request_resource(&iomem_resource, mk(0x30000, 0x30fff, "busy", IORESOURCE_MEM | IORESOURCE_BUSY |
                                                                                  IORESOURCE_EXCLUSIVE)),
              0);
    // 0x10000 + 0x8000 - 1 = 0x17fff, exactly the end of bus, so a mapping may fill a node
    // completely.
    EXPECT_EQ(iomem_map_sanity_check(0x10000, 0x8000), 0);
    EXPECT_EQ(iomem_map_sanity_check(0x10800, 0x100), 0);
    test_log::clear();
    // This one runs from 0x17000 to 0x18fff and crosses the end of bus at 0x17fff.
    EXPECT_EQ(iomem_map_sanity_check(0x17000, 0x2000), -1);
    EXPECT_NE(test_log::plain().find("resource: resource sanity check: requesting [mem " + fmt_pa(0x17000) + "-" +
                                     fmt_pa(0x18fff) + "], which spans more than bus " + fmt_r(bus) + "\n"),
              std::string::npos)
        << test_log::plain();
    // This node is busy and exclusive too. It counts without the strict option because it is
    // System RAM, unlike the node at 0x30000.
    EXPECT_TRUE(iomem_is_exclusive(0x20800));
    EXPECT_FALSE(iomem_is_exclusive(0x10000));
    EXPECT_FALSE(iomem_is_exclusive(0x30000)); // busy and exclusive counts only when strict
}

// The boot options: each case boots its own process.
TEST(res_boot, iomem_strict_makes_busy_exclusive_nodes_exclusive)
{
    // The option is a comma list, and strict comes second, so it takes effect only if the parsing
    // goes on past the first word.
    test_kernel::boot("iomem=relaxed,strict");
    resource busy = {0x30000, 0x30fff, "busy", IORESOURCE_MEM | IORESOURCE_BUSY | IORESOURCE_EXCLUSIVE, 0,
                     nullptr, nullptr, nullptr};
    ASSERT_EQ(request_resource(&iomem_resource, &busy), 0);
    EXPECT_TRUE(iomem_is_exclusive(0x30000));
    EXPECT_FALSE(iomem_is_exclusive(0x31000));
}

TEST(res_boot, reserve_claims_up_to_four_ranges_under_the_right_root)
{
    // The second pair overlaps the first and uses no slot; the sixth is beyond the fourth.
    test_kernel::boot("reserve=0x100,0x20,0x110,0x10,0x20000000,0x1000,0x30000000,0x10,0x40000000,0x10,"
                      "0x50000000,0x10");
    std::vector<std::string> io, mem;
    char b[64];
    // Reads the tree as boot left it. The flags are printed as well, because they differ between
    // the port and the memory claims.
    for (resource *p = ioport_resource.child; p; p = p->sibling) {
        std::snprintf(b, sizeof b, "%s %x-%x %lx", p->name, p->start, p->end, p->flags);
        io.push_back(b);
    }
    for (resource *p = iomem_resource.child; p; p = p->sibling) {
        std::snprintf(b, sizeof b, "%s %x-%x %lx", p->name, p->start, p->end, p->flags);
        mem.push_back(b);
    }
    EXPECT_EQ(io, (std::vector<std::string>{"reserved 100-11f 80000100"}));
    // Pairs one, three, four and five take the four slots, so the sixth, at 0x50000000, is
    // missing. The range 0x100 to 0x11f went to the port tree.
    EXPECT_EQ(mem, (std::vector<std::string>{"reserved 20000000-20000fff 80000200",
                                             "reserved 30000000-3000000f 80000200",
                                             "reserved 40000000-4000000f 80000200"}));
}

TEST(res_boot, reserve_stops_at_the_first_malformed_pair)
{
    test_kernel::boot("reserve=0x100,0x10,junk,0x200,0x10");
    ASSERT_NE(ioport_resource.child, nullptr);
    EXPECT_EQ(ioport_resource.child->start, 0x100u);
    // The well-formed pair after junk is not claimed, while the one before it stays in place.
    EXPECT_EQ(ioport_resource.child->sibling, nullptr);
}

TEST_F(res_fixture, reserve_region_with_split_fills_around_what_is_there)
{
    ASSERT_EQ(request_resource(&root, mk(0x2000, 0x2fff, "x")), 0);
    ASSERT_EQ(request_resource(&root, mk(0x5000, 0x5fff, "y")), 0);
    // The request is cut at x and y into three separate nodes: 0x1000 to 0x1fff, 0x3000 to 0x4fff
    // and 0x6000 to 0x6fff.
    reserve_region_with_split(&root, 0x1000, 0x6fff, "rsv");
    EXPECT_EQ(shape(&root), "rsv[1000-1fff] x[2000-2fff] rsv[3000-4fff] y[5000-5fff] rsv[6000-6fff]");
    resource small = {0x1000, 0x1fff, "small", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    test_log::clear();
    // The request ends at 0x27ff, beyond the parent's 0x1fff. Its end is pulled in before the
    // reservation, and the change is logged.
    reserve_region_with_split(&small, 0x1800, 0x27ff, "clip");
    EXPECT_NE(test_log::plain().find("resource: fixing request to [0x1800-0x1fff]\n"), std::string::npos);
    EXPECT_EQ(shape(&small), "clip[1800-1fff]");
}

namespace {

// The whole text of a /proc tree view.
std::string proc_text(resource *root)
{
    file f = {};
    EXPECT_EQ(resource_seq_open(&f, root), 0);
    std::string all;
    loff_t pos = 0;
    for (;;) {
        // Reads in pieces of 100 bytes, with pos carrying the place along, so longer texts must
        // continue correctly from one read to the next.
        std::string s = test_seq::pread(&f, 100, &pos);
        if (s.empty())
            break;
        all += s;
    }
    resource_seq_release(nullptr, &f);
    return all;
}

} // namespace

TEST_F(res_fixture, proc_text_indents_by_depth_and_hides_addresses_without_the_capability)
{
    resource *ram = mk(0x0, 0x17fffff, "System RAM", RAM);
    ASSERT_EQ(insert_resource(&iomem_resource, ram), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x4000, 0x3fffff, "Kernel code", RAM)), 0);
    // A node without a name must still print, and its line shows a fixed marker in place of the
    // name.
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x0d000000, 0x0d7fffff, nullptr)), 0);
    ASSERT_EQ(insert_resource(&iomem_resource, mk(0x0d006400, 0x0d0064ff, "serial")), 0);
    // Ten levels: lines stop indenting at eight.
    resource_size_t s = 0x20000000;
    // Each round moves the start up by one and the end down by one, so each node lies strictly
    // inside the previous one and nests a level deeper.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(insert_resource(&iomem_resource, mk(s + i, s + 0x1000 - i, "deep")), 0);
    std::string want = "00000000-017fffff : System RAM\n"
                       "  00004000-003fffff : Kernel code\n"
                       "0d000000-0d7fffff : <BAD>\n"
                       "  0d006400-0d0064ff : serial\n";
    // The same lines, names and indentation as above, since only the addresses are withheld from
    // an unprivileged reader.
    std::string zeros = "00000000-00000000 : System RAM\n"
                        "  00000000-00000000 : Kernel code\n"
                        "00000000-00000000 : <BAD>\n"
                        "  00000000-00000000 : serial\n";
    char b[80];
    for (int i = 0; i < 10; i++) {
        // The last two of the ten nodes, i = 8 and i = 9, both get 16 blanks.
        int depth = i < 8 ? i : 8;
        std::snprintf(b, sizeof b, "%*s%08x-%08x : deep\n", depth * 2, "", s + i, s + 0x1000 - i);
        want += b;
        std::snprintf(b, sizeof b, "%*s00000000-00000000 : deep\n", depth * 2, "");
        zeros += b;
    }
    EXPECT_EQ(proc_text(&iomem_resource), want);
    // A copy of the current credentials with the effective capabilities cleared, so nothing else
    // about the reader changes.
    cred unprivileged = *current_cred();
    unprivileged.cap_effective = 0;
    const cred *saved = current->cred;
    current->cred = &unprivileged;
    EXPECT_EQ(proc_text(&iomem_resource), zeros);
    // Restored before the remaining reads, which expect real addresses, and before the local copy
    // goes out of scope.
    current->cred = saved;
    // A root ending below 0x10000 shows four digits.
    resource ports = {0, 0xffff, "ports", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(request_resource(&ports, mk(0x60, 0x6f, "kbd", IORESOURCE_IO)), 0);
    EXPECT_EQ(proc_text(&ports), "0060-006f : kbd\n");
    // An empty tree gives an empty text, because the root itself has no line.
    EXPECT_EQ(proc_text(&ioport_resource), "");
}

TEST_F(res_fixture, resource_list_entries_carry_their_own_or_a_given_resource)
{
    list_head head;
    INIT_LIST_HEAD(&head);
    resource_entry *own = resource_list_create_entry(nullptr, 16);
    // Sits on the stack, so freeing the list may free the entry that points to it but not this
    // resource.
    resource given = {};
    resource_entry *other = resource_list_create_entry(&given, 0);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(own->res, &own->__res);
    EXPECT_EQ(other->res, &given);
    EXPECT_EQ(own->__res.start, 0u);
    list_add_tail(&own->node, &head);
    list_add_tail(&other->node, &head);
    // Frees both entries, so own and other must not be used after this. Only the list head is
    // still valid.
    resource_list_free(&head);
    EXPECT_TRUE(list_empty(&head));
}
