// Id translation through the maps of a user namespace (inline and sorted forms against a plain
// model, ranges, unmapped and munged ids), the initial namespace's record, the per-user counts
// up the namespace chain and the release of a namespace's last reference.
#include "cred_env.h"

#include <vorel/sysctl.h>


using namespace vorel;
using namespace cred_test;

namespace {

// The model: the first extent holding [id, id + count - 1] whole, in either space.
u32 model_map(const std::vector<uid_gid_extent> &ext, bool up, u32 id, u32 count)
{
    for (auto &e : ext) {
        u64 first = up ? e.lower_first : e.first;
        u64 last = first + e.count - 1;
        if (id >= first && u64(id) + count - 1 <= last)
            return u32(id - first + (up ? e.first : e.lower_first));
    }
    return u32(-1);
}

// A map of the extents: inline for up to 5, else the two sorted arrays.
void fill_map(uid_gid_map *m, const std::vector<uid_gid_extent> &ext)
{
    if (ext.size() <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        for (size_t i = 0; i < ext.size(); i++)
            m->extent[i] = ext[i];
    } else {
        size_t bytes = ext.size() * sizeof(uid_gid_extent);
        m->forward = static_cast<uid_gid_extent *>(kmalloc(bytes, GFP_KERNEL));
        m->reverse = static_cast<uid_gid_extent *>(kmalloc(bytes, GFP_KERNEL));
        // Sorted by selection, by the inside id and by the kernel id.
        auto sorted = [&](bool by_lower) {
            std::vector<uid_gid_extent> left = ext, out;
            while (!left.empty()) {
                size_t best = 0;
                for (size_t i = 1; i < left.size(); i++)
                    if ((by_lower ? left[i].lower_first : left[i].first) <
                        (by_lower ? left[best].lower_first : left[best].first))
                        best = i;
                out.push_back(left[best]);
                left.erase(left.begin() + long(best));
            }
            return out;
        };
        std::vector<uid_gid_extent> fwd = sorted(false), rev = sorted(true);
        memcpy(m->forward, fwd.data(), bytes);
        memcpy(m->reverse, rev.data(), bytes);
    }
    m->nr_extents = u32(ext.size());
}

// Five extents given out of order, apart in both spaces; the sixth lies between two of them
// inside and below them all outside.
const std::vector<uid_gid_extent> five = {
    {5000, 100000, 100}, {0, 1000, 10}, {20, 2000, 5}, {100, 50000, 1000}, {4000000000u, 3000000000u, 294967295u},
};
const uid_gid_extent sixth = {10, 500, 10};

} // namespace

TEST(userns, maps_of_five_inline_and_six_sorted_extents_translate_as_the_model)
{
    test_kernel::boot();
    uid_gid_map m5{}, m6{};
    fill_map(&m5, five);
    std::vector<uid_gid_extent> six = five;
    six.push_back(sixth);
    fill_map(&m6, six);
    std::vector<u32> ids = {0, 5, 9, 10, 15, 19, 20, 24, 25, 99, 100, 1099, 1100, 4999, 5000, 5099, 5100,
                            499, 500, 509, 510, 999, 1000, 1009, 1010, 2000, 2004, 2005, 50000, 50999, 51000,
                            100000, 100099, 100100, 2999999999u, 3000000000u, 3294967294u, 3294967295u,
                            3999999999u, 4000000000u, 4294967294u, 4294967295u};
    for (u32 count : {1u, 2u, 5u, 10u}) {
        for (u32 id : ids) {
            for (bool up : {false, true}) {
                u32 got5 = up ? map_id_range_up(&m5, id, count) : map_id_range_down(&m5, id, count);
                u32 got6 = up ? map_id_range_up(&m6, id, count) : map_id_range_down(&m6, id, count);
                EXPECT_EQ(got5, model_map(five, up, id, count)) << id << "+" << count << (up ? " up" : " down");
                EXPECT_EQ(got6, model_map(six, up, id, count)) << id << "+" << count << (up ? " up" : " down");
                // Where the five map an id, the six map it the same way.
                if (got5 != u32(-1))
                    EXPECT_EQ(got6, got5) << id;
            }
        }
    }
    // A range running past an extent's end matches nothing, even with the next one adjacent.
    EXPECT_EQ(map_id_range_down(&m6, 8, 3), u32(-1));
    EXPECT_EQ(map_id_range_down(&m6, 8, 2), 1008u);
    EXPECT_EQ(map_id_range_down(&m6, 18, 3), u32(-1));
    EXPECT_EQ(map_id_range_up(&m6, 1009, 2), u32(-1));
    EXPECT_EQ(map_id_down(&m6, 12), 502u);
    EXPECT_EQ(map_id_up(&m6, 502), 12u);
    kfree(m6.forward);
    kfree(m6.reverse);
}

TEST_F(cred_env, unmapped_ids_are_invalid_and_munged_ones_the_overflow_ids)
{
    as_process1([] {
        user_namespace *ns = make_userns(&init_user_ns, 0, {0, 1000, 10});
        EXPECT_EQ(make_kuid(ns, 3), 1003u);
        EXPECT_EQ(make_kgid(ns, 9), 1009u);
        EXPECT_EQ(make_kprojid(ns, 0), 1000u);
        EXPECT_EQ(make_kuid(ns, 10), INVALID_UID);
        EXPECT_EQ(make_kgid(ns, 4294967295u), INVALID_GID);
        EXPECT_EQ(from_kuid(ns, 1005), 5u);
        EXPECT_EQ(from_kuid(ns, 999), u32(-1));
        EXPECT_EQ(from_kgid(ns, 1010), u32(-1));
        EXPECT_EQ(from_kprojid(ns, 0), u32(-1));
        EXPECT_EQ(from_kuid_munged(ns, 999), 65534u);
        EXPECT_EQ(from_kgid_munged(ns, 999), 65534u);
        EXPECT_EQ(from_kprojid_munged(ns, 999), 65534u);
        EXPECT_EQ(from_kuid_munged(ns, 1001), 1u);
        EXPECT_FALSE(kuid_has_mapping(ns, 0));
        EXPECT_TRUE(kgid_has_mapping(ns, 1000));
        // The overflow ids are settings of their own; the project id's is fixed.
        int saved_uid = overflowuid, saved_gid = overflowgid;
        overflowuid = 99;
        overflowgid = 98;
        EXPECT_EQ(from_kuid_munged(ns, 0), 99u);
        EXPECT_EQ(from_kgid_munged(ns, 0), 98u);
        EXPECT_EQ(from_kprojid_munged(ns, 0), 65534u);
        overflowuid = saved_uid;
        overflowgid = saved_gid;
        // The initial namespace maps every id but the invalid one to itself.
        EXPECT_EQ(make_kuid(&init_user_ns, 0), 0u);
        EXPECT_EQ(make_kuid(&init_user_ns, 4294967294u), 4294967294u);
        EXPECT_EQ(make_kuid(&init_user_ns, 4294967295u), INVALID_UID);
        EXPECT_EQ(from_kgid(&init_user_ns, 123456), 123456u);
        put_user_ns(ns);
        flush_workqueue(system_wq);
    });
}

TEST(userns, the_initial_namespace_record_and_the_overflow_settings)
{
    test_kernel::boot();
    EXPECT_EQ(init_user_ns.ns.ns_id, 3u);
    EXPECT_EQ(init_user_ns.ns.inum, 0xeffffffdu);
    EXPECT_EQ(init_user_ns.ns.ns_type, 0x10000000u);
    EXPECT_EQ(init_user_ns.level, 0);
    EXPECT_EQ(init_user_ns.parent, nullptr);
    EXPECT_EQ(init_user_ns.flags & USERNS_SETGROUPS_ALLOWED, 1u);
    for (uid_gid_map *m : {&init_user_ns.uid_map, &init_user_ns.gid_map, &init_user_ns.projid_map}) {
        EXPECT_EQ(m->nr_extents, 1u);
        EXPECT_EQ(m->extent[0].first, 0u);
        EXPECT_EQ(m->extent[0].lower_first, 0u);
        EXPECT_EQ(m->extent[0].count, 4294967295u);
    }
    // References on the initial namespace are not counted.
    unsigned count = refcount_read(&init_user_ns.ns.count);
    get_user_ns(&init_user_ns);
    put_user_ns(&init_user_ns);
    put_user_ns(&init_user_ns);
    EXPECT_EQ(refcount_read(&init_user_ns.ns.count), count);
    EXPECT_EQ(init_ucounts.ns, &init_user_ns);
    EXPECT_EQ(init_ucounts.uid, 0u);
    EXPECT_EQ(alloc_ucounts(&init_user_ns, 0), &init_ucounts) << "the built-in record is in the table";
    put_ucounts(&init_ucounts);
    // "overflowuid" and "overflowgid": 0 to 65535.
    ASSERT_EQ(overflow_sysctl_table_size, 2u);
    for (unsigned i = 0; i < overflow_sysctl_table_size; i++) {
        const ctl_table *t = &overflow_sysctl_table[i];
        EXPECT_EQ(t->mode, 0644) << t->procname;
        int *v = static_cast<int *>(t->data);
        int saved = *v;
        struct {
            const char *text;
            int ret, value;
        } writes[] = {{"65535", 0, 65535}, {"65536", -EINVAL, 65535}, {"-1", -EINVAL, 65535}, {"0", 0, 0}};
        for (auto &w : writes) {
            char buf[16];
            strcpy(buf, w.text);
            size_t len = strlen(buf);
            loff_t pos = 0;
            EXPECT_EQ(t->proc_handler(t, 1, buf, &len, &pos), w.ret) << t->procname << " " << w.text;
            EXPECT_EQ(*v, w.value) << t->procname << " " << w.text;
        }
        *v = saved;
        char out[16] = {};
        size_t len = sizeof(out);
        loff_t pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, out, &len, &pos), 0);
        EXPECT_STREQ(out, "65534\n") << t->procname;
    }
    EXPECT_STREQ(overflow_sysctl_table[0].procname, "overflowuid");
    EXPECT_STREQ(overflow_sysctl_table[1].procname, "overflowgid");
}

TEST_F(cred_env, counts_go_up_to_each_levels_limit_and_a_refusal_leaves_nothing_counted)
{
    as_process1([] {
        // init <- child (made by uid 1000, at most 1 mount namespace) <- grandchild (made by
        // uid 7 of the child, at most 3).
        user_namespace *child = make_userns(&init_user_ns, 1000);
        child->ucounts = inc_ucount(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES);
        child->ucount_max[UCOUNT_MNT_NAMESPACES] = 1;
        user_namespace *grand = make_userns(child, 7);
        grand->ucounts = inc_ucount(child, 7, UCOUNT_USER_NAMESPACES);
        grand->ucount_max[UCOUNT_MNT_NAMESPACES] = 3;
        auto counts = [&](ucounts *bottom) {
            return std::vector<long>{atomic_long_read(&bottom->ucount[UCOUNT_MNT_NAMESPACES]),
                                     atomic_long_read(&grand->ucounts->ucount[UCOUNT_MNT_NAMESPACES]),
                                     atomic_long_read(&child->ucounts->ucount[UCOUNT_MNT_NAMESPACES])};
        };
        ucounts *a = inc_ucount(grand, 42, UCOUNT_MNT_NAMESPACES);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ns, grand);
        EXPECT_EQ(a->uid, 42u);
        EXPECT_EQ(counts(a), (std::vector<long>{1, 1, 1}));
        // The child level is full now: the grandchild level is undone and nothing is held.
        EXPECT_EQ(inc_ucount(grand, 42, UCOUNT_MNT_NAMESPACES), nullptr);
        EXPECT_EQ(counts(a), (std::vector<long>{1, 1, 1}));
        EXPECT_EQ(rcuref_read(&a->count), 1u) << "the refused count's reference was dropped";
        dec_ucount(a, UCOUNT_MNT_NAMESPACES);
        // Up to the grandchild's own limit of 3 once the child allows more.
        child->ucount_max[UCOUNT_MNT_NAMESPACES] = 100;
        ucounts *held[3];
        for (ucounts *&h : held)
            ASSERT_NE(h = inc_ucount(grand, 42, UCOUNT_MNT_NAMESPACES), nullptr);
        EXPECT_EQ(inc_ucount(grand, 42, UCOUNT_MNT_NAMESPACES), nullptr);
        EXPECT_EQ(counts(held[0]), (std::vector<long>{3, 3, 3}));
        EXPECT_EQ(rcuref_read(&held[0]->count), 3u);
        for (ucounts *h : held)
            dec_ucount(h, UCOUNT_MNT_NAMESPACES); // the last drops the record
        put_user_ns(grand);
        put_user_ns(child);
        flush_workqueue(system_wq);
    });
}

TEST_F(cred_env, resource_counts_hold_a_reference_while_they_are_non_zero)
{
    as_process1([] {
        user_namespace *child = make_userns(&init_user_ns, 1000);
        child->ucounts = inc_ucount(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES);
        ucounts *uc = alloc_ucounts(child, 9);
        ucounts *up = child->ucounts;
        EXPECT_EQ(rcuref_read(&uc->count), 1u);
        EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 1);
        EXPECT_EQ(rcuref_read(&uc->count), 2u) << "0 -> 1 takes a reference";
        EXPECT_EQ(rcuref_read(&up->count), 2u) << "at every level";
        EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 2);
        EXPECT_EQ(rcuref_read(&uc->count), 2u) << "1 -> 2 does not";
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
        EXPECT_EQ(rcuref_read(&uc->count), 2u);
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
        EXPECT_EQ(rcuref_read(&uc->count), 1u) << "back to 0 drops it";
        EXPECT_EQ(rcuref_read(&up->count), 1u);
        EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_SIGPENDING), 0);

        // The child level is charged against the child's limit: over it, the whole call is
        // undone; with override only an overflow counts.
        child->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = 1;
        EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 1);
        EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 0);
        EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_SIGPENDING), 1);
        EXPECT_EQ(get_rlimit_value(up, UCOUNT_RLIMIT_SIGPENDING), 1);
        EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, true), 2);
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
        EXPECT_EQ(rcuref_read(&uc->count), 1u);

        // The plain forms: a higher level over its limit reports 2147483647.
        EXPECT_EQ(inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1), 1);
        child->rlimit_max[UCOUNT_RLIMIT_NPROC] = 1;
        EXPECT_FALSE(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, 1));
        EXPECT_TRUE(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, 0));
        EXPECT_FALSE(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, -1)) << "no limit";
        EXPECT_EQ(inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1), UCOUNT_LIMIT_MAX);
        EXPECT_TRUE(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, -1)) << "the parent level is over";
        EXPECT_FALSE(dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1));
        EXPECT_TRUE(dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1)) << "the bottom count reached 0";
        EXPECT_EQ(get_rlimit_value(up, UCOUNT_RLIMIT_NPROC), 0);
        put_ucounts(uc);
        put_user_ns(child);
        flush_workqueue(system_wq);
    });
}

TEST_F(cred_env, lookups_skip_a_record_whose_count_reached_zero_and_share_a_live_one)
{
    as_process1([] {
        ucounts *a = alloc_ucounts(&init_user_ns, 5555);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(alloc_ucounts(&init_user_ns, 5555), a) << "one record per (namespace, uid)";
        EXPECT_EQ(rcuref_read(&a->count), 2u);
        put_ucounts(a);
        // Its count falls to zero while it is still in the table (the moment between the last
        // put and the unlinking): a lookup makes a new record instead.
        ASSERT_TRUE(rcuref_put(&a->count));
        ucounts *b = alloc_ucounts(&init_user_ns, 5555);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b, a);
        EXPECT_EQ(get_ucounts(a), nullptr);
        EXPECT_EQ(alloc_ucounts(&init_user_ns, 5555), b);
        put_ucounts(b);
        put_ucounts(b);
    });
}

TEST_F(cred_env, the_last_reference_of_a_namespace_frees_it_and_returns_its_creators_count)
{
    as_process1([] {
        ucounts *creator = inc_ucount(&init_user_ns, 1000, UCOUNT_USER_NAMESPACES);
        ASSERT_NE(creator, nullptr);
        get_ucounts(creator); // kept past the namespace's free, to read its count
        long before = atomic_long_read(&creator->ucount[UCOUNT_USER_NAMESPACES]);
        user_namespace *child = make_userns(&init_user_ns, 1000);
        child->ucounts = creator;
        user_namespace *grand = make_userns(child, 1000);
        put_user_ns(child); // the grandchild still holds it
        flush_workqueue(system_wq);
        EXPECT_EQ(atomic_long_read(&creator->ucount[UCOUNT_USER_NAMESPACES]), before);
        put_user_ns(grand); // frees both, up the chain
        flush_workqueue(system_wq);
        rcu_barrier();
        kvfree_rcu_barrier();
        // The child's free, the last step of the chain, gave its creator's count back.
        EXPECT_EQ(atomic_long_read(&creator->ucount[UCOUNT_USER_NAMESPACES]), before - 1);
        put_ucounts(creator);
    });
}
