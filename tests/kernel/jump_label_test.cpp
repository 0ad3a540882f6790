// Static keys: counts, nested enables, direct enable and disable, the warnings for misuse,
// and exactly when the sites are rewritten.
#include <hosted/patch.h>
#include <tests/shared/printk_capture.h>
#include <vorel/jump_label.h>

using namespace vorel;

namespace {

// Each noinline function below holds branch sites of one static key, and the tests change a key
// through the counting or the enable and disable calls, then compare the branch result, the count
// and the number of rewritten sites. The fixture runs jump_label_init() before its tests and
// remembers the global rewrite counter, so patched() tells how many sites changed since the test
// began. The keys are shared by the whole process, so the fixture's tests bring each key they
// change back to its starting state.
DEFINE_STATIC_KEY_FALSE(key_off);
DEFINE_STATIC_KEY_TRUE(key_on);
DEFINE_STATIC_KEY_FALSE(key_two_sites);
DEFINE_STATIC_KEY_FALSE(key_misuse);

// noinline keeps one compiled copy of each site. Inlined copies would add table entries, and the
// tests count on exactly two sites for key_off, one here and one in test_off_likely().
noinline bool test_off() { return static_branch_unlikely(&key_off); }
noinline bool test_off_likely() { return static_branch_likely(&key_off); }
noinline bool test_on() { return static_branch_likely(&key_on); }
noinline bool test_on_unlikely() { return static_branch_unlikely(&key_on); }
// The result tells which sites took their branch: 1 for the first, 2 for the second. With the key
// on, x = 1 gives 3, while x = 0 never reaches the second site and gives 1.
noinline int test_two_sites(int x)
{
    int r = 0;
    if (static_branch_unlikely(&key_two_sites))
        r += 1;
    if (x > 0 && static_branch_likely(&key_two_sites))
        r += 2;
    return r;
}
noinline bool test_misuse() { return static_branch_unlikely(&key_misuse); }

// The result follows table order. Once the table is sorted, that is ascending code address, so
// element 0 is the key's first site.
std::vector<jump_entry *> sites_of(static_key *key)
{
    std::vector<jump_entry *> v;
    for (jump_entry *e = __start___jump_table; e < __stop___jump_table; e++)
        if (jump_entry_key(e) == key)
            v.push_back(e);
    return v;
}

class static_keys : public testing::Test {
protected:
    void SetUp() override
    {
        jump_label_init();
        test_log::clear();
        // Taken last, so that rewrites made by jump_label_init() itself do not show up in
        // patched().
        transforms = hosted_jump_label_transforms;
    }
    int patched() { return hosted_jump_label_transforms - transforms; }
    int transforms = 0;
};

} // namespace

// A plain TEST outside the fixture, because SetUp() would run jump_label_init() first and the
// warning could not appear.
TEST(static_keys_start, use_before_start_up_warns)
{
    if (static_key_initialized)
        GTEST_SKIP() << "start-up already ran in this process";
    test_log::clear();
    static_key_slow_inc(&key_misuse.key);
    // The warning names the fast increment although the test called the slow one: the slow call
    // tries the fast path first. The text is matched in two pieces, leaving out what is printed
    // between the quotes.
    EXPECT_NE(test_log::plain().find("static_key_fast_inc_not_disabled(): static key '"),
              std::string::npos);
    EXPECT_NE(test_log::plain().find("' used before call to jump_label_init()"), std::string::npos);
    static_key_slow_dec(&key_misuse.key);
}

TEST_F(static_keys, start_up_sorts_the_table_and_links_each_key_to_its_first_site)
{
    for (jump_entry *e = __start___jump_table; e + 1 < __stop___jump_table; e++) {
        auto k0 = reinterpret_cast<unsigned long>(jump_entry_key(e)), k1 = reinterpret_cast<unsigned long>(jump_entry_key(e + 1));
        // The code addresses must differ strictly, so two entries of one key never describe the
        // same site.
        EXPECT_TRUE(k0 < k1 || (k0 == k1 && jump_entry_code(e) < jump_entry_code(e + 1)));
    }
    auto sites = sites_of(&key_two_sites.key);
    ASSERT_EQ(sites.size(), 2u);
    // The key's type word holds the address of its first entry with flags in the low bits; the
    // mask strips those before the comparison.
    EXPECT_EQ(key_two_sites.key.type & ~JUMP_TYPE_MASK, reinterpret_cast<unsigned long>(sites[0]));
    EXPECT_EQ(key_on.key.type & JUMP_TYPE_MASK, JUMP_TYPE_TRUE);
    // Sites keep their compiled branch sense after the moves of the sort.
    EXPECT_EQ(jump_label_init_type(sites_of(&key_off.key)[0]) + jump_label_init_type(sites_of(&key_off.key)[1]), 1);
    // A site of a key that starts true begins as a no-op if its branch sense is true, and as a
    // jump otherwise.
    for (jump_entry *e : sites_of(&key_on.key))
        EXPECT_EQ(jump_label_init_type(e), jump_entry_is_branch(e) ? JUMP_LABEL_NOP : JUMP_LABEL_JMP);
    EXPECT_FALSE(jump_entry_is_init(sites[0]));
}

// The count goes 0, 1, 2, 1, 0. Only the steps 0 to 1 and 1 to 0 rewrite the two sites, so
// patched() reads 2, 2, 2, 4.
TEST_F(static_keys, counted_enables_patch_on_the_first_and_last_user_only)
{
    EXPECT_FALSE(test_off());
    EXPECT_FALSE(test_off_likely());
    EXPECT_TRUE(static_key_slow_inc(&key_off.key));
    EXPECT_EQ(patched(), 2); // both sites of the key
    EXPECT_TRUE(test_off());
    EXPECT_TRUE(test_off_likely());
    EXPECT_TRUE(static_key_slow_inc(&key_off.key));
    EXPECT_EQ(static_key_count(&key_off.key), 2);
    EXPECT_EQ(patched(), 2);
    static_key_slow_dec(&key_off.key);
    EXPECT_TRUE(test_off());
    EXPECT_EQ(patched(), 2);
    static_key_slow_dec(&key_off.key);
    EXPECT_EQ(patched(), 4);
    EXPECT_FALSE(test_off());
    EXPECT_FALSE(test_off_likely());
    EXPECT_EQ(static_key_count(&key_off.key), 0);
    EXPECT_EQ(test_log::plain(), "");
}

TEST_F(static_keys, a_true_key_falls_through_until_disabled)
{
    EXPECT_TRUE(test_on());
    EXPECT_TRUE(test_on_unlikely());
    static_key_disable(&key_on.key);
    EXPECT_EQ(patched(), 2);
    EXPECT_FALSE(test_on());
    EXPECT_FALSE(test_on_unlikely());
    static_key_disable(&key_on.key); // already off: nothing
    EXPECT_EQ(patched(), 2);
    static_key_enable(&key_on.key);
    EXPECT_EQ(patched(), 4);
    static_key_enable(&key_on.key); // stays on, no rewrite
    EXPECT_EQ(patched(), 4);
    EXPECT_TRUE(test_on());
    // Enabling twice still leaves a count of 1: enable sets the state and does not add a user.
    EXPECT_EQ(static_key_count(&key_on.key), 1);
    EXPECT_EQ(test_log::plain(), "");
}

TEST_F(static_keys, every_site_of_a_key_follows_it)
{
    EXPECT_EQ(test_two_sites(1), 0);
    static_branch_enable(&key_two_sites);
    EXPECT_EQ(patched(), 2);
    EXPECT_EQ(test_two_sites(1), 3);
    EXPECT_EQ(test_two_sites(0), 1);
    static_branch_disable(&key_two_sites);
    EXPECT_EQ(test_two_sites(1), 0);
}

TEST_F(static_keys, the_fast_increment_needs_an_enabled_key)
{
    // At count 0 the fast path must refuse, since going to 1 requires the sites to be rewritten.
    EXPECT_FALSE(static_key_fast_inc_not_disabled(&key_two_sites.key));
    EXPECT_EQ(static_key_count(&key_two_sites.key), 0);
    static_branch_inc(&key_two_sites);
    EXPECT_TRUE(static_key_fast_inc_not_disabled(&key_two_sites.key));
    EXPECT_EQ(static_key_count(&key_two_sites.key), 2);
    // The in-progress state counts as enabled but refuses the fast path.
    atomic_set(&key_two_sites.key.enabled, -1);
    EXPECT_EQ(static_key_count(&key_two_sites.key), 1);
    EXPECT_TRUE(static_key_enabled(&key_two_sites));
    EXPECT_FALSE(static_key_fast_inc_not_disabled(&key_two_sites.key));
    // Puts back the count that stood before -1 was forced in, so that the two decrements end at 0
    // and leave the key off.
    atomic_set(&key_two_sites.key.enabled, 2);
    static_branch_dec(&key_two_sites);
    static_branch_dec(&key_two_sites);
    EXPECT_FALSE(static_key_enabled(&key_two_sites));
}

TEST_F(static_keys, enabling_a_counted_key_warns_and_keeps_the_count)
{
    for (int i = 0; i < 3; i++)
        static_key_slow_inc(&key_misuse.key);
    // Read after the three increments, so the later comparison covers just the mismatched enable
    // and disable.
    int before = patched();
    static_key_enable(&key_misuse.key);
    EXPECT_EQ(static_key_count(&key_misuse.key), 3);
    EXPECT_NE(test_log::plain().find("WARNING: kernel/jump_label.cpp:"), std::string::npos);
    // Without this the search below would find the warning of the enable and prove nothing about
    // the disable.
    test_log::clear();
    static_key_disable(&key_misuse.key); // not 1: warns, nothing changes
    EXPECT_EQ(static_key_count(&key_misuse.key), 3);
    EXPECT_NE(test_log::plain().find("WARNING: kernel/jump_label.cpp:"), std::string::npos);
    EXPECT_EQ(patched(), before);
    for (int i = 0; i < 3; i++)
        static_key_slow_dec(&key_misuse.key);
    EXPECT_FALSE(test_misuse());
}

TEST_F(static_keys, a_decrement_at_zero_warns_and_leaves_zero)
{
    static_key_slow_dec(&key_misuse.key);
    EXPECT_EQ(static_key_count(&key_misuse.key), 0);
    EXPECT_NE(test_log::plain().find("WARNING: kernel/jump_label.cpp:"), std::string::npos);
    EXPECT_EQ(patched(), 0);
    EXPECT_FALSE(test_misuse());
}

TEST_F(static_keys, sites_reserve_their_text)
{
    // Both ends of the queried range are inclusive. The site covers four bytes: a range from site
    // + 3 still touches its last byte, one from site + 4 does not.
    jump_entry *e = sites_of(&key_two_sites.key)[0];
    auto *site = reinterpret_cast<char *>(jump_entry_code(e));
    EXPECT_EQ(jump_label_text_reserved(site, site), 1);
    EXPECT_EQ(jump_label_text_reserved(site - 8, site - 1), 0);
    EXPECT_EQ(jump_label_text_reserved(site - 8, site), 1);
    EXPECT_EQ(jump_label_text_reserved(site + 3, site + 9), 1);
    EXPECT_EQ(jump_label_text_reserved(site + 4, site + 9), 0);
}
