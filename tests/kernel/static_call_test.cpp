// Static calls: calls before and after start-up, updates of the trampoline and of every
// site, the no-op update, the return-0 target, and the reserved-text query.
#include <hosted/patch.h>
#include <tests/shared/printk_capture.h>
#include <vorel/static_call.h>

using namespace vorel;

namespace {

int double_it(int x) { return 2 * x; }
int negate(int x) { return -x; }
int add_one(int x) { return x + 1; }

DEFINE_STATIC_CALL(sc_math, double_it);
DEFINE_STATIC_CALL(sc_other, add_one);

noinline int call_math_a(int x) { return static_call(sc_math)(x); }
noinline int call_math_b(int x) { return static_call(sc_math)(x) + 1000; }
noinline int call_other(int x) { return static_call(sc_other)(x); }

int sites_of(static_call_key *key)
{
    int n = 0;
    for (static_call_site *s = __start_static_call_sites; s < __stop_static_call_sites; s++) {
        auto k = (reinterpret_cast<unsigned long>(&s->key) + s->key) & ~3ul;
        n += k == reinterpret_cast<unsigned long>(key);
    }
    return n;
}

} // namespace

TEST(static_calls, before_start_up_calls_go_through_the_trampoline)
{
    if (static_call_initialized)
        GTEST_SKIP() << "start-up already ran in this process";
    EXPECT_EQ(call_math_a(5), 10);
    test_log::clear();
    int before = hosted_static_call_transforms;
    static_call_update(sc_other, negate);
    EXPECT_EQ(hosted_static_call_transforms, before + 1); // the trampoline only, with a warning
    EXPECT_NE(test_log::plain().find("WARNING: kernel/static_call.cpp:"), std::string::npos);
    EXPECT_EQ(call_other(5), -5);
    static_call_update(sc_other, add_one);
}

TEST(static_calls, start_up_patches_every_site_and_updates_follow)
{
    ASSERT_EQ(sites_of(&STATIC_CALL_KEY(sc_math)), 2);
    ASSERT_EQ(sites_of(&STATIC_CALL_KEY(sc_other)), 1);
    int before = hosted_static_call_transforms;
    static_call_init();
    EXPECT_EQ(static_call_initialized, 1);
    EXPECT_GE(hosted_static_call_transforms - before, 3);
    EXPECT_EQ(STATIC_CALL_KEY(sc_math).type & 1, 1ul); // linked to its first image site
    EXPECT_EQ(call_math_a(4), 8);
    EXPECT_EQ(call_math_b(4), 1008);

    test_log::clear();
    before = hosted_static_call_transforms;
    static_call_update(sc_math, negate);
    EXPECT_EQ(hosted_static_call_transforms - before, 3); // trampoline and both sites
    EXPECT_EQ(call_math_a(4), -4);
    EXPECT_EQ(call_math_b(4), 996);
    EXPECT_EQ(call_other(4), 5);
    EXPECT_EQ(static_call_query(sc_math), &negate);

    before = hosted_static_call_transforms;
    static_call_update(sc_math, negate); // already the target: nothing is patched
    EXPECT_EQ(hosted_static_call_transforms, before);

    __static_call_update(&STATIC_CALL_KEY(sc_math), STATIC_CALL_TRAMP_ADDR(sc_math),
                         reinterpret_cast<void *>(&__static_call_return0));
    EXPECT_EQ(call_math_a(4), 0);
    EXPECT_EQ(call_math_b(4), 1000);
    static_call_update(sc_math, double_it);
    EXPECT_EQ(call_math_a(3), 6);
    EXPECT_EQ(test_log::plain(), "");

    // A second start-up does nothing unless asked for.
    before = hosted_static_call_transforms;
    static_call_init();
    EXPECT_EQ(hosted_static_call_transforms, before);
    static_call_force_reinit();
    EXPECT_EQ(static_call_initialized, 2);
    static_call_init();
    EXPECT_EQ(static_call_initialized, 1);
    EXPECT_GE(hosted_static_call_transforms - before, 3);
    EXPECT_EQ(call_math_b(3), 1006);
}

TEST(static_calls, sites_reserve_their_text)
{
    static_call_init();
    static_call_site *s = __start_static_call_sites;
    ASSERT_LT(s, __stop_static_call_sites);
    auto *site = reinterpret_cast<char *>(reinterpret_cast<unsigned long>(&s->addr) + s->addr);
    EXPECT_EQ(static_call_text_reserved(site, site), 1);
    EXPECT_EQ(static_call_text_reserved(site - 3, site + 1), 1);
    static int data[4];
    EXPECT_EQ(static_call_text_reserved(&data[0], &data[3]), 0);
}
