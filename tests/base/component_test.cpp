// The component framework on the real driver core and devres: an aggregate binds once its
// last component arrives, whatever the order, binding in match order; duplicates bind once;
// a component of one aggregate is never another's; removal takes the aggregate down and a
// replacement brings it back; failed binds release what they acquired and print only real
// errors; a typed component with subcomponent 0 is refused with a warning.
#include "tests/base/driver_core_env.h"

#include <vorel/component.h>
#include <vorel/err.h>

using namespace vorel;
using namespace dcore_test;

namespace {

// Devres action whose data pointer is the text to log. Releases therefore land in the same event
// list as binds and unbinds, and the tests can check their place in the order. The text is not
// copied when the action is registered, so callers pass string literals.
void log_release(void *what) { log_event(static_cast<const char *>(what)); }

// A nonzero value makes master_bind return it before any component is bound. These three settings
// outlive a test, so each test whose binds depend on them sets them first.
int master_result;
// Digit in the name of the component whose bind fails with failing_result; -1 lets all succeed.
int failing_component = -1;
int failing_result;

// Logs before it can fail, so a refused bind still appears as "bind c1", but with no matching
// "unbind c1" or release after it. The second character of the name serves as an index, so "c1"
// gives 1 and only c0 to c2 are valid names here.
int comp_bind(device *comp, device *master, void *data)
{
    log_event(std::string("bind ") + dev_name(comp));
    if (failing_component >= 0 && dev_name(comp)[1] - '0' == failing_component)
        return failing_result;
    // What a component acquires on its own device goes at its unbind.
    static const char *names[] = {"c0", "c1", "c2"};
    devm_add_action(comp, log_release, const_cast<char *>(names[dev_name(comp)[1] - '0']));
    return 0;
}

void comp_unbind(device *comp, device *, void *) { log_event(std::string("unbind ") + dev_name(comp)); }

constexpr component_ops comp_ops = {.bind = comp_bind, .unbind = comp_unbind};

int master_bind(device *master)
{
    log_event(std::string("master bind ") + dev_name(master));
    // Acquired before the early return below, so that even a master failing at once leaves
    // something the framework has to release.
    devm_add_action(master, log_release, const_cast<char *>("master resource"));
    if (master_result)
        return master_result;
    // Binds the components in match order; an error from one of them becomes the master's own
    // result.
    return component_bind_all(master, nullptr);
}

void master_unbind(device *master)
{
    log_event(std::string("master unbind ") + dev_name(master));
    // Unbinds in the reverse of match order, which is why the expected events run c2, c1, c0.
    component_unbind_all(master, nullptr);
}

constexpr component_master_ops master_ops = {.bind = master_bind, .unbind = master_unbind};

// Devices named c0.. and a master whose match list names them in the order given.
struct aggregate {
    device *master;
    std::vector<device *> comps;
    aggregate(const char *name, int ncomps) : master(new_device(name, nullptr))
    {
        for (int i = 0; i < ncomps; i++)
            comps.push_back(new_device(("c" + std::to_string(i)).c_str(), nullptr));
    }
    // Matching goes by device name, so the components need not exist yet and a later device of the
    // same name fits too. The result is 0 even when components are still missing.
    int add_master(std::initializer_list<const char *> names)
    {
        component_match *match = nullptr;
        for (const char *n : names)
            component_match_add(master, &match, component_compare_dev_name, const_cast<char *>(n));
        EXPECT_FALSE(IS_ERR_OR_NULL(match));
        return component_master_add_with_match(master, &master_ops, match);
    }
    // The master leaves the framework first, unbinding if still bound, while the component devices
    // are alive. Components are not unregistered here: a test must call component_del on those it
    // added before the aggregate goes out of scope.
    ~aggregate()
    {
        component_master_del(master, &master_ops);
        devres_release_all(master);
        put_device(master);
        for (device *c : comps) {
            devres_release_all(c);
            put_device(c);
        }
        // Drops what the teardown itself logged, so the next aggregate starts with an empty list.
        events.clear();
    }
};

size_t devres_count(device *dev) { return list_count_nodes(&dev->devres_head); }

} // namespace

TEST(component, a_master_binds_when_its_last_component_arrives_in_match_order)
{
    const std::vector<int> orders[] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    run([&] {
        master_result = 0;
        failing_component = -1;
        for (auto &order : orders) {
            aggregate a("mst0", 3);
            ASSERT_EQ(a.add_master({"c0", "c1", "c2"}), 0);
            EXPECT_FALSE(component_master_is_bound(a.master, &master_ops));
            for (size_t i = 0; i < order.size(); i++) {
                ASSERT_EQ(component_add(a.comps[size_t(order[i])], &comp_ops), 0);
                // With three components this expects false, false, true.
                EXPECT_EQ(component_master_is_bound(a.master, &master_ops), i + 1 == order.size());
            }
            EXPECT_EQ(take_events(), "master bind mst0,bind c0,bind c1,bind c2");
            EXPECT_NE(test_log::plain().find("mst0: bound c1 (ops "), std::string::npos) << test_log::plain();
            for (device *c : a.comps)
                component_del(c, &comp_ops);
            // The first component_del already takes everything down; the other two find nothing
            // bound. Each component's own resource goes right after its unbind, and the master's
            // goes last.
            EXPECT_EQ(take_events(), "master unbind mst0,unbind c2,c2,unbind c1,c1,unbind c0,c0,master resource");
            test_log::clear();
        }
    });
}

TEST(component, a_component_matched_twice_binds_once_and_belongs_to_one_aggregate)
{
    run([] {
        master_result = 0;
        failing_component = -1;
        aggregate a("mst1", 2);
        ASSERT_EQ(a.add_master({"c0", "c0", "c1"}), 0);
        ASSERT_EQ(component_add(a.comps[0], &comp_ops), 0);
        ASSERT_EQ(component_add(a.comps[1], &comp_ops), 0);
        EXPECT_EQ(take_events(), "master bind mst1,bind c0,bind c1") << "the duplicate entry is skipped";
        // Only the master goes; c0 and c1 stay registered and are free for the masters below.
        component_master_del(a.master, &master_ops);
        EXPECT_EQ(take_events(), "master unbind mst1,unbind c1,c1,unbind c0,c0,master resource");

        // A master that took c0 keeps it from another that needs c0 and the free c1.
        aggregate first("mst3", 0), second("mst2", 0);
        // c0 is already registered, so this add binds at once.
        ASSERT_EQ(first.add_master({"c0"}), 0);
        EXPECT_TRUE(component_master_is_bound(first.master, &master_ops));
        ASSERT_EQ(second.add_master({"c0", "c1"}), 0);
        EXPECT_FALSE(component_master_is_bound(second.master, &master_ops));
        // No "master bind mst2" appears: the master's bind is not called while a match entry lacks
        // a free component.
        EXPECT_EQ(take_events(), "master bind mst3,bind c0");
        component_del(a.comps[1], &comp_ops);
        component_del(a.comps[0], &comp_ops);
    });
}

TEST(component, removing_a_component_unbinds_the_aggregate_and_a_replacement_rebinds_it)
{
    run([] {
        master_result = 0;
        failing_component = -1;
        aggregate a("mst4", 3);
        ASSERT_EQ(a.add_master({"c0", "c1", "c2"}), 0);
        for (device *c : a.comps)
            ASSERT_EQ(component_add(c, &comp_ops), 0);
        events.clear();
        component_del(a.comps[1], &comp_ops);
        EXPECT_FALSE(component_master_is_bound(a.master, &master_ops));
        EXPECT_EQ(take_events(), "master unbind mst4,unbind c2,c2,unbind c1,c1,unbind c0,c0,master resource");

        // A different device under the old name, which is all the match compares. It is not in
        // a.comps, so the test releases it itself at the end.
        device *replacement = new_device("c1", nullptr);
        ASSERT_EQ(component_add(replacement, &comp_ops), 0);
        EXPECT_TRUE(component_master_is_bound(a.master, &master_ops));
        EXPECT_EQ(take_events(), "master bind mst4,bind c0,bind c1,bind c2");
        component_del(replacement, &comp_ops);
        component_del(a.comps[0], &comp_ops);
        component_del(a.comps[2], &comp_ops);
        devres_release_all(replacement);
        put_device(replacement);
    });
}

TEST(component, failed_binds_release_what_they_acquired_and_print_only_real_errors)
{
    struct fail_case {
        int master, comp;
        const char *message; // null: no failure printed
        const char *events;
    };
    // In each case either the master or c1 fails. A failing master stops before any component
    // binds; a failing c1 comes after c0, which must then be unbound and its resource released.
    const fail_case cases[] = {
        {-EPROBE_DEFER, 0, nullptr, "master bind mst5,master resource"},
        {-EIO, 0, "mst5: adev bind failed: -5\n", "master bind mst5,master resource"},
        {0, -EPROBE_DEFER, nullptr, "master bind mst5,bind c0,bind c1,unbind c0,c0,master resource"},
        {0, -ENODEV, "mst5: failed to bind c1 (ops ",
         "master bind mst5,bind c0,bind c1,unbind c0,c0,master resource"},
    };
    run([&] {
        for (auto &k : cases) {
            aggregate a("mst5", 2);
            master_result = k.master;
            failing_component = k.comp ? 1 : -1;
            failing_result = k.comp;
            // c0 goes in before the master and c1 last, so the bind is attempted inside c1's
            // component_add and the error comes back from that call.
            ASSERT_EQ(component_add(a.comps[0], &comp_ops), 0);
            // Taken before add_master, whose match record accounts for the one extra entry
            // expected below.
            size_t before = devres_count(a.master);
            test_log::clear();
            events.clear();
            int err = k.master ? k.master : k.comp;
            EXPECT_EQ(a.add_master({"c0", "c1"}), 0) << "the master is kept for later";
            EXPECT_EQ(component_add(a.comps[1], &comp_ops), err);
            EXPECT_EQ(take_events(), k.events);
            EXPECT_FALSE(component_master_is_bound(a.master, &master_ops));
            EXPECT_EQ(devres_count(a.master), before + 1) << "only the match record stays";
            EXPECT_EQ(devres_count(a.comps[0]), 0u);
            EXPECT_EQ(devres_count(a.comps[1]), 0u);
            std::string log = test_log::plain();
            if (k.message)
                EXPECT_NE(log.find(k.message), std::string::npos) << log;
            else
                EXPECT_EQ(log.find("fail"), std::string::npos) << "a deferral prints nothing: " << log;
            // Only c0 needs removing: c1's failed add did not leave it registered.
            component_del(a.comps[0], &comp_ops);
        }
        master_result = 0;
        failing_component = -1;
    });
}

TEST(component, typed_component_with_subcomponent_zero_is_refused_with_a_warning)
{
    run([] {
        device *dev = new_device("c0", nullptr);
        warn_capture w;
        EXPECT_EQ(component_add_typed(dev, &comp_ops, 0), -EINVAL);
        EXPECT_EQ(w.traps, 1);
        EXPECT_EQ(component_add_typed(dev, &comp_ops, 2), 0);
        component_del(dev, &comp_ops);
        EXPECT_EQ(w.traps, 1);
        // The first deletion removed the entry for subcomponent 2. This one finds nothing, which
        // also shows that the refused add left no entry behind.
        component_del(dev, &comp_ops);
        EXPECT_EQ(w.traps, 2) << "deleting what is not there warns";
        put_device(dev);
    });
}
