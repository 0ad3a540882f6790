// Quality-of-service constraints: the frequency pair's targets and notifications, default and
// unchanged values, misuse, flags requests, and random request sequences against a sorted
// multiset.
#include <set>
#include <random>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/pm_qos.h>

using namespace vorel;

namespace {

// Exercises frequency constraint pairs through a fixture that gives each test a freshly
// initialised pair with one listening recorder per side. A request call may move a side's target;
// the callback then appends the new target to that side's recorder, so tests check the return
// value, the target read back and the recorded events against each other. Requests are locals
// linked into the pair's lists, so a test takes its active ones out before it returns. Two tests
// bypass the pair and drive a bare constraint and a flags set directly. The last one replays
// random calls against a model.
struct recorder {
    notifier_block nb;
    std::vector<long> events;
};

int record_event(notifier_block *nb, unsigned long event, void *data)
{
    EXPECT_EQ(data, nullptr);
    // Only the embedded block is passed in, so the enclosing recorder is found from the address of
    // its nb member. This works only for blocks that live inside a recorder.
    container_of(nb, recorder, nb)->events.push_back(static_cast<long>(event));
    return notifier_ok;
}

class qos : public testing::Test {
protected:
    void SetUp() override
    {
        test_kernel::boot();
        freq_constraints_init(&fc);
        ASSERT_EQ(freq_qos_add_notifier(&fc, FREQ_QOS_MIN, &min_rec.nb), 0);
        ASSERT_EQ(freq_qos_add_notifier(&fc, FREQ_QOS_MAX, &max_rec.nb), 0);
    }
    void TearDown() override
    {
        // The chains refer to blocks inside this fixture, so both are taken out before the
        // recorders are destroyed.
        freq_qos_remove_notifier(&fc, FREQ_QOS_MIN, &min_rec.nb);
        freq_qos_remove_notifier(&fc, FREQ_QOS_MAX, &max_rec.nb);
    }
    freq_constraints fc;
    recorder min_rec{{record_event, nullptr, 0}, {}};
    recorder max_rec{{record_event, nullptr, 0}, {}};
};

} // namespace

TEST_F(qos, initial_targets_are_the_pairs_defaults)
{
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MIN), 0);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 2147483647);
    // Type 1 takes the largest request and type 2 the smallest, so the minimum side uses 1 and the
    // maximum side 2.
    EXPECT_EQ(fc.min_freq.type, 1);
    EXPECT_EQ(fc.max_freq.type, 2);
    // A missing or error record reads the defaults.
    EXPECT_EQ(freq_qos_read_value(nullptr, FREQ_QOS_MIN), 0);
    EXPECT_EQ(freq_qos_read_value(static_cast<freq_constraints *>(ERR_PTR(-ENODEV)), FREQ_QOS_MAX), 2147483647);
    warn_capture w;
    // A type outside the pair yields 0 with one warning, even though 3 is close to the valid
    // values.
    EXPECT_EQ(freq_qos_read_value(&fc, static_cast<freq_qos_req_type>(3)), 0);
    EXPECT_EQ(w.traps, 1);
}

TEST_F(qos, maximum_constraint_follows_the_smallest_request)
{
    freq_qos_request a{}, b{};
    // A return of 1 means the target moved: here 2147483647 to 800, then 800 to 600 with the next
    // call.
    EXPECT_EQ(freq_qos_add_request(&fc, &a, FREQ_QOS_MAX, 800), 1);
    EXPECT_EQ(freq_qos_add_request(&fc, &b, FREQ_QOS_MAX, 600), 1);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 600);
    // Drops the 800 and 600 recorded by the two adds, so the later checks see only what the
    // removals cause.
    max_rec.events.clear();
    EXPECT_EQ(freq_qos_remove_request(&b), 1);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 800);
    EXPECT_EQ(max_rec.events, (std::vector<long>{800}));
    EXPECT_EQ(freq_qos_remove_request(&a), 1);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 2147483647);
    EXPECT_EQ(max_rec.events, (std::vector<long>{800, 2147483647}));
    EXPECT_TRUE(min_rec.events.empty());
    // Removal resets the request, which marks it inactive again; the random test relies on this to
    // add the same object repeatedly.
    EXPECT_EQ(a.qos, nullptr);
    EXPECT_EQ(a.type, 0);
}

TEST_F(qos, minimum_constraint_follows_the_largest_request_and_unchanged_targets_stay_quiet)
{
    freq_qos_request a{}, b{};
    EXPECT_EQ(freq_qos_add_request(&fc, &a, FREQ_QOS_MIN, 300), 1);
    EXPECT_EQ(freq_qos_add_request(&fc, &b, FREQ_QOS_MIN, 200), 0); // 300 still the largest
    // Raising b from 200 past a's 300 moves the target to 500. The earlier add of 200 moved
    // nothing, so it leaves no event between 300 and 500.
    EXPECT_EQ(freq_qos_update_request(&b, 500), 1);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MIN), 500);
    EXPECT_EQ(min_rec.events, (std::vector<long>{300, 500}));
    freq_qos_remove_request(&a);
    freq_qos_remove_request(&b);
}

TEST_F(qos, updating_to_the_current_value_returns_zero_without_touching_the_list)
{
    freq_qos_request a{}, b{};
    freq_qos_add_request(&fc, &a, FREQ_QOS_MAX, 700);
    freq_qos_add_request(&fc, &b, FREQ_QOS_MAX, 700);
    // a is first of its priority; an update that re-inserted it would put it behind b.
    plist_node *first = plist_first(&fc.max_freq.list);
    ASSERT_EQ(first, &a.pnode);
    max_rec.events.clear();
    EXPECT_EQ(freq_qos_update_request(&a, 700), 0);
    EXPECT_EQ(plist_first(&fc.max_freq.list), &a.pnode);
    EXPECT_TRUE(max_rec.events.empty());
    freq_qos_remove_request(&a);
    freq_qos_remove_request(&b);
}

TEST_F(qos, a_request_of_minus_one_takes_the_default)
{
    freq_qos_request a{}, b{};
    EXPECT_EQ(freq_qos_add_request(&fc, &a, FREQ_QOS_MAX, 100), 1);
    // The -1 is stored as 2147483647, which cannot beat a's 100 on the maximum side, so the target
    // stays and the result is 0.
    EXPECT_EQ(freq_qos_add_request(&fc, &b, FREQ_QOS_MAX, -1), 0);
    EXPECT_EQ(b.pnode.priority, 2147483647);
    // Only b's stored default remains, so the target goes from 100 to 2147483647 and counts as
    // changed although a request is still listed.
    EXPECT_EQ(freq_qos_remove_request(&a), 1);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 2147483647);
    EXPECT_EQ(freq_qos_update_request(&b, 50), 1);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 50);
    freq_qos_remove_request(&b);
}

TEST_F(qos, misuse_is_refused_and_changes_nothing)
{
    freq_qos_request a{}, idle{};
    // An error pointer is not null, so it checks a different refusal from the null record.
    auto *err_rec = static_cast<freq_constraints *>(ERR_PTR(-ENOMEM));
    EXPECT_EQ(freq_qos_add_request(nullptr, &a, FREQ_QOS_MAX, 1), -EINVAL);
    EXPECT_EQ(freq_qos_add_request(err_rec, &a, FREQ_QOS_MAX, 1), -EINVAL);
    EXPECT_EQ(freq_qos_add_request(&fc, nullptr, FREQ_QOS_MAX, 1), -EINVAL);
    // Of the negative values only -1 has a meaning, the default; -2 is refused.
    EXPECT_EQ(freq_qos_add_request(&fc, &a, FREQ_QOS_MAX, -2), -EINVAL);
    EXPECT_EQ(a.qos, nullptr);
    // An unknown type is refused and leaves the request inactive.
    EXPECT_EQ(freq_qos_add_request(&fc, &a, static_cast<freq_qos_req_type>(7), 5), -EINVAL);
    EXPECT_EQ(a.qos, nullptr);
    EXPECT_EQ(a.type, 0);

    // This add succeeds with the object refused above, which shows that the refusals left it
    // usable.
    ASSERT_EQ(freq_qos_add_request(&fc, &a, FREQ_QOS_MAX, 400), 1);
    {
        warn_capture w;
        // Had this 300 been accepted, the target would have dropped below 400, so the read after
        // the block shows that it was not.
        EXPECT_EQ(freq_qos_add_request(&fc, &a, FREQ_QOS_MAX, 300), -EINVAL);
        EXPECT_EQ(w.traps, 1);
        EXPECT_THAT(w.take(), testing::HasSubstr("freq_qos_add_request() called for active request"));
    }
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 400);
    {
        warn_capture w;
        // idle was never added, so both calls warn, one trap each.
        EXPECT_EQ(freq_qos_update_request(&idle, 10), -EINVAL);
        EXPECT_EQ(freq_qos_remove_request(&idle), -EINVAL);
        EXPECT_EQ(w.traps, 2);
        std::string msgs = w.take();
        EXPECT_THAT(msgs, testing::HasSubstr("freq_qos_update_request() called for unknown object"));
        EXPECT_THAT(msgs, testing::HasSubstr("freq_qos_remove_request() called for unknown object"));
    }
    EXPECT_EQ(freq_qos_update_request(nullptr, 10), -EINVAL);
    EXPECT_EQ(freq_qos_update_request(&a, -5), -EINVAL);
    EXPECT_EQ(freq_qos_remove_request(nullptr), -EINVAL);
    EXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 400);

    // No registration of r succeeds, so it needs no removal before it goes out of scope.
    recorder r{{record_event, nullptr, 0}, {}};
    EXPECT_EQ(freq_qos_add_notifier(nullptr, FREQ_QOS_MIN, &r.nb), -EINVAL);
    EXPECT_EQ(freq_qos_add_notifier(err_rec, FREQ_QOS_MIN, &r.nb), -EINVAL);
    EXPECT_EQ(freq_qos_add_notifier(&fc, FREQ_QOS_MIN, nullptr), -EINVAL);
    EXPECT_EQ(freq_qos_remove_notifier(&fc, FREQ_QOS_MIN, nullptr), -EINVAL);
    {
        warn_capture w;
        EXPECT_EQ(freq_qos_add_notifier(&fc, static_cast<freq_qos_req_type>(0), &r.nb), -EINVAL);
        EXPECT_EQ(freq_qos_remove_notifier(&fc, static_cast<freq_qos_req_type>(9), &r.nb), -EINVAL);
        EXPECT_EQ(w.traps, 2);
    }
    freq_qos_remove_request(&a);
    EXPECT_TRUE(r.events.empty());
}

TEST_F(qos, an_unknown_constraint_type_warns_and_targets_minus_one)
{
    // Zero initialisation leaves the type at 0, which is neither of the two known types.
    pm_qos_constraints c{};
    plist_head_init(&c.list);
    c.no_constraint_value = 9;
    plist_node n;
    warn_capture w;
    EXPECT_EQ(pm_qos_update_target(&c, &n, PM_QOS_ADD_REQ, 5), 1); // 9 (empty) -> -1
    EXPECT_EQ(pm_qos_read_value(&c), -1);
    EXPECT_THAT(w.take(), testing::HasSubstr("Unknown PM QoS type in pm_qos_get_value"));
    // With the list empty again the type no longer matters, and the target is the no-constraint
    // value 9.
    EXPECT_EQ(pm_qos_update_target(&c, &n, PM_QOS_REMOVE_REQ, -1), 1); // -1 -> 9
    EXPECT_EQ(pm_qos_read_value(&c), 9);
}

TEST_F(qos, flags_requests_or_together_and_recompute_on_removal)
{
    pm_qos_flags f{};
    INIT_LIST_HEAD(&f.list);
    pm_qos_flags_request a{}, b{}, c{};
    EXPECT_TRUE(pm_qos_update_flags(&f, &a, PM_QOS_ADD_REQ, 0x1));
    EXPECT_TRUE(pm_qos_update_flags(&f, &b, PM_QOS_ADD_REQ, 0x4));
    EXPECT_EQ(f.effective_flags, 0x5);
    // Bit 0x4 is already held by b, so the union stays 0x5 and the result is false.
    EXPECT_FALSE(pm_qos_update_flags(&f, &c, PM_QOS_ADD_REQ, 0x4));
    // The union is rebuilt from the remaining requests: b and c both hold 0x4, so 0x5 becomes 0x4.
    EXPECT_TRUE(pm_qos_update_flags(&f, &a, PM_QOS_REMOVE_REQ, 0));
    EXPECT_EQ(f.effective_flags, 0x4);
    EXPECT_FALSE(pm_qos_update_flags(&f, &b, PM_QOS_REMOVE_REQ, 0)); // c still holds 0x4
    // An update replaces the request's flags instead of adding to them, so c's 0x4 gives way to
    // 0x2.
    EXPECT_TRUE(pm_qos_update_flags(&f, &c, PM_QOS_UPDATE_REQ, 0x2));
    EXPECT_EQ(f.effective_flags, 0x2);
    EXPECT_TRUE(pm_qos_update_flags(&f, &c, PM_QOS_REMOVE_REQ, 0));
    EXPECT_TRUE(list_empty(&f.list));
    // An unknown action changes nothing.
    EXPECT_FALSE(pm_qos_update_flags(&f, &a, static_cast<pm_qos_req_action>(5), 0x8));
    EXPECT_TRUE(list_empty(&f.list));
}

// Random adds, updates and removes on both constraints of the pair; the model keeps each
// constraint's requested values in a sorted multiset and predicts target and notification.
TEST_F(qos, random_request_sequences_match_a_sorted_multiset)
{
    // A fixed seed makes each run repeat the same sequence, and the trace message names the
    // failing step.
    constexpr unsigned seed = 20261228;
    std::mt19937 rng(seed);
    constexpr int nreq = 12;
    freq_qos_request reqs[nreq] = {};
    // An entry is meaningful only while model_type for the same index is nonzero.
    s32 model_value[nreq];
    int model_type[nreq] = {};
    // Indexed directly by request type, 1 or 2; slot 0 stays empty because 0 marks an inactive
    // request.
    std::multiset<s32> model[3];
    auto target = [&](int type) -> s32 {
        if (model[type].empty())
            return type == FREQ_QOS_MIN ? 0 : 2147483647;
        // The multiset is sorted ascending, so for {10, 30} the minimum side gives 30 and the
        // maximum side 10.
        return type == FREQ_QOS_MIN ? *model[type].rbegin() : *model[type].begin();
    };
    for (int step = 0; step < 4000; step++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
        int i = int(rng() % nreq);
        // About one request in eight asks for the default; the rest fall in 0 to 49, a range small
        // enough for equal values to meet often.
        s32 value = rng() % 8 == 0 ? -1 : s32(rng() % 50);
        min_rec.events.clear();
        max_rec.events.clear();
        int ret, type;
        s32 before;
        if (!model_type[i]) {
            type = 1 + int(rng() % 2);
            // The old target has to be taken before the model changes, since the expected result
            // is the difference between the two.
            before = target(type);
            ret = freq_qos_add_request(&fc, &reqs[i], static_cast<freq_qos_req_type>(type), value);
            s32 v = value == -1 ? (type == FREQ_QOS_MIN ? 0 : 2147483647) : value;
            model[type].insert(v);
            model_type[i] = type;
            model_value[i] = v;
        } else if (rng() % 3 == 0) {
            type = model_type[i];
            before = target(type);
            ret = freq_qos_remove_request(&reqs[i]);
            // Erasing through an iterator drops one copy. Erasing by value would turn {7, 7} into
            // an empty set while another request still holds 7.
            model[type].erase(model[type].find(model_value[i]));
            model_type[i] = 0;
        } else {
            type = model_type[i];
            before = target(type);
            ret = freq_qos_update_request(&reqs[i], value);
            s32 v = value == -1 ? (type == FREQ_QOS_MIN ? 0 : 2147483647) : value;
            // A request of -1 stores the default, so only the stored value counts as unchanged.
            if (value != model_value[i]) {
                // A -1 sent to a request already holding the default also gets here, but the same
                // value is erased and inserted, so the model still predicts no change.
                model[type].erase(model[type].find(model_value[i]));
                model[type].insert(v);
                model_value[i] = v;
            }
        }
        s32 after = target(type);
        ASSERT_EQ(ret, after != before ? 1 : 0);
        // Both sides are read at each step, so a request that leaked into the other constraint
        // would show.
        ASSERT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MIN), target(FREQ_QOS_MIN));
        ASSERT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), target(FREQ_QOS_MAX));
        auto &changed = type == FREQ_QOS_MIN ? min_rec.events : max_rec.events;
        auto &other = type == FREQ_QOS_MIN ? max_rec.events : min_rec.events;
        // A moved target must give exactly one event carrying the new value, and an unmoved one
        // none.
        ASSERT_EQ(changed, after != before ? std::vector<long>{after} : std::vector<long>{});
        ASSERT_TRUE(other.empty());
    }
    // Requests still active after the last step have a nonzero type; they are unlinked here before
    // the array goes out of scope.
    for (auto &r : reqs)
        if (r.type)
            freq_qos_remove_request(&r);
}
