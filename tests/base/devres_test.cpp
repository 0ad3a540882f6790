// Managed resources: release newest first, the group cases (open, nested, closed, removed),
// memory with its zero-size and reallocation rules, and actions.
#include "tests/base/driver_core_env.h"

using namespace vorel;
using namespace dcore_test;

namespace {

// Shared by the tests below and never reset on its own, so a test clears it just before the
// release whose order it checks.
std::vector<int> released;
// Copies the id out of the resource, so the record stays readable after the resource's memory is
// gone.
void note_release(device *, void *res) { released.push_back(*static_cast<int *>(res)); }

// Adds a managed int holding id at the end of dev's list. The id is written before devres_add, so
// a release finds it set.
int *acquire(device *dev, int id)
{
    auto *r = static_cast<int *>(devres_alloc(note_release, sizeof(int), GFP_KERNEL));
    *r = id;
    devres_add(dev, r);
    return r;
}

// A device that is initialised but never added, owning one reference that its destructor drops.
// Each test case gets a fresh, empty resource list this way.
struct bare_device {
    device *dev = new_device("bare", nullptr);
    ~bare_device() { put_device(dev); }
};

} // namespace

TEST(devres, groups_release_what_lies_inside_them_newest_first)
{
    struct group_case {
        const char *name;
        void (*steps)(device *dev, void **g1, void **g2);
        int which; // 1: release g1, 2: release g2, 0: remove g1's markers
        // Its size is also the count devres_release_group must return, so group markers are not
        // counted.
        std::vector<int> at_group;
        std::vector<int> at_end; // what devres_release_all releases afterwards
    };
    const group_case cases[] = {
        {"open outer with a closed inner group",
         [](device *dev, void **g1, void **g2) {
             // Taken before g1 opens, so it lies outside the group and is left for
             // devres_release_all.
             acquire(dev, 0);
             *g1 = devres_open_group(dev, nullptr, GFP_KERNEL);
             acquire(dev, 1);
             *g2 = devres_open_group(dev, nullptr, GFP_KERNEL);
             acquire(dev, 2);
             devres_close_group(dev, *g2);
             // g1 is never closed, so it reaches to the end of the list and takes in 3 as well:
             // releasing it gives 3, 2, 1 and returns 3.
             acquire(dev, 3);
         },
         1, {3, 2, 1}, {0}},
        {"a closed inner group alone",
         [](device *dev, void **g1, void **g2) {
             *g1 = devres_open_group(dev, nullptr, GFP_KERNEL);
             acquire(dev, 1);
             *g2 = devres_open_group(dev, nullptr, GFP_KERNEL);
             acquire(dev, 2);
             devres_close_group(dev, *g2);
             // Comes after g2's end but before g1's: releasing g2 takes 2 alone, and the final
             // release then gives 3, 1.
             acquire(dev, 3);
             devres_close_group(dev, *g1);
         },
         2, {2}, {3, 1}},
        {"removed markers keep the members",
         [](device *dev, void **g1, void **) {
             *g1 = devres_open_group(dev, nullptr, GFP_KERNEL);
             acquire(dev, 1);
             acquire(dev, 2);
             devres_close_group(dev, *g1);
         },
         0, {}, {2, 1}},
    };
    run([&] {
        for (auto &c : cases) {
            bare_device b;
            void *g1 = nullptr, *g2 = nullptr;
            c.steps(b.dev, &g1, &g2);
            // Drops what the previous case's final release recorded, such as the 0 of the first
            // case.
            released.clear();
            if (c.which == 0)
                devres_remove_group(b.dev, g1);
            else
                EXPECT_EQ(devres_release_group(b.dev, c.which == 1 ? g1 : g2), int(c.at_group.size())) << c.name;
            EXPECT_EQ(released, c.at_group) << c.name;
            released.clear();
            devres_release_all(b.dev);
            EXPECT_EQ(released, c.at_end) << c.name;
            // Markers sit on the same list as resources, so an empty list shows that they are gone
            // too.
            EXPECT_TRUE(list_empty(&b.dev->devres_head)) << c.name;
        }
        // Releasing a group of an empty list is silent; destroying what is not listed is -ENOENT.
        bare_device b;
        warn_capture w;
        // The address of b serves as an id that no group was opened with.
        EXPECT_EQ(devres_release_group(b.dev, &b), 0);
        EXPECT_EQ(w.traps, 0);
        EXPECT_EQ(devres_destroy(b.dev, note_release, nullptr, nullptr), -ENOENT);
        acquire(b.dev, 7);
        EXPECT_EQ(devres_release_group(b.dev, &b), 0);
        EXPECT_EQ(w.traps, 1) << "no such group on a non-empty list";
    });
}

TEST(devres, memory_zero_size_and_reallocation)
{
    run([] {
        bare_device b;
        device *dev = b.dev;
        EXPECT_EQ(devm_kmalloc(dev, 0, GFP_KERNEL), ZERO_SIZE_PTR);
        // A zero-size request lists no node.
        EXPECT_TRUE(list_empty(&dev->devres_head));
        devm_kfree(dev, ZERO_SIZE_PTR);

        auto *p = static_cast<char *>(devm_kmalloc(dev, 10, GFP_KERNEL));
        ASSERT_NE(p, nullptr);
        vorel::strcpy(p, "managed");
        // Listed after p, so the list order can show whether reallocation keeps p's place or moves
        // it to the end.
        acquire(dev, 1);
        // What fits in the rounded allocation keeps the pointer.
        EXPECT_EQ(devm_krealloc(dev, p, 12, GFP_KERNEL), p);
        // Growing moves the data but keeps the node's place: before resource 1.
        auto *q = static_cast<char *>(devm_krealloc(dev, p, 3000, GFP_KERNEL));
        ASSERT_NE(q, nullptr);
        EXPECT_NE(q, p);
        EXPECT_STREQ(q, "managed");
        // The node's name tells the moved block from resource 1, whose release function is
        // note_release.
        devres_node *first = list_first_entry(&dev->devres_head, &devres_node::entry);
        EXPECT_STREQ(first->name, "devm_krealloc_release");
        released.clear();
        // Two nodes go, the 3000-byte block and resource 1, but only note_release writes to
        // released, hence the single 1 below.
        EXPECT_EQ(devres_release_all(dev), 2);
        EXPECT_EQ(released, std::vector<int>{1});

        // Strings, formats and copies.
        char *s = devm_kasprintf(dev, GFP_KERNEL, "%s-%d", "dev", 42);
        EXPECT_STREQ(s, "dev-42");
        EXPECT_EQ(devm_kstrdup(dev, nullptr, GFP_KERNEL), nullptr);
        static const char ro[] = "read-only";
        EXPECT_EQ(devm_kstrdup_const(dev, ro, GFP_KERNEL), ro);
        devm_kfree(dev, s);
        // Nothing is left to release: s was freed by hand, and neither the null string nor the
        // read-only one was given a node.
        EXPECT_EQ(devres_release_all(dev), 0);
    });
}

TEST(devres, actions_run_once_when_released_and_not_when_removed)
{
    run([] {
        bare_device b;
        device *dev = b.dev;
        events.clear();
        ASSERT_EQ(devm_add_action(dev, release_action, const_cast<char *>("a")), 0);
        ASSERT_EQ(devm_add_action(dev, release_action, const_cast<char *>("b")), 0);
        EXPECT_TRUE(devm_is_action_added(dev, release_action, const_cast<char *>("a")));
        EXPECT_EQ(devm_remove_action_nowarn(dev, release_action, const_cast<char *>("a")), 0);
        EXPECT_EQ(devm_remove_action_nowarn(dev, release_action, const_cast<char *>("a")), -ENOENT);
        devm_release_action(dev, release_action, const_cast<char *>("b"));
        // "a" was removed without running, so only "b" appears in the log.
        EXPECT_EQ(events, (std::vector<std::string>{"b"}));
        EXPECT_TRUE(list_empty(&dev->devres_head));
        warn_capture w;
        // "b" left the list when it ran, so a second release finds no such action and warns once.
        devm_release_action(dev, release_action, const_cast<char *>("b"));
        EXPECT_EQ(w.traps, 1);
    });
}
