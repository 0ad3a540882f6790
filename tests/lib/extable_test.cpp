// Exception tables: the relative-field sort, the binary search, the image's table with the
// hosted layer's registered fault site, and the kernel-text checks.
#include <tests/shared/printk_capture.h>
#include <hosted/uaccess.h>
#include <vorel/bsearch.h>
#include <vorel/extable.h>
#include <vorel/sections.h>
#include <vorel/system_state.h>

using namespace vorel;

namespace {

// A table whose entries name addresses inside a block of "code".
struct table_fixture {
    // Only addresses inside this block matter: nothing reads, writes or runs it. Keeping it in the
    // same object as the table makes each distance small enough for an s32.
    char code[256];
    exception_table_entry table[6];

    void set(int i, int insn_off, int fixup_off)
    {
        // Each field holds the distance from its own address to the target, not the target itself.
        // A field lying 256 bytes past the start of code stores offset 80 as -176. An entry copied
        // elsewhere byte for byte would therefore name a different address.
        table[i].insn = s32(reinterpret_cast<long>(code + insn_off) - reinterpret_cast<long>(&table[i].insn));
        table[i].fixup = s32(reinterpret_cast<long>(code + fixup_off) - reinterpret_cast<long>(&table[i].fixup));
    }
    unsigned long at(int off) { return reinterpret_cast<unsigned long>(code + off); }
};

} // namespace

TEST(extable, sorting_keeps_each_pair_and_orders_by_instruction)
{
    table_fixture f;
    // Out of order on purpose. Each fixup is its instruction plus 1, so a pair split by the sort
    // shows up without remembering where it started.
    int insns[6] = {80, 8, 200, 40, 16, 120};
    for (int i = 0; i < 6; i++)
        f.set(i, insns[i], insns[i] + 1);
    sort_extable(f.table, f.table + 6);
    for (int i = 0; i < 6; i++) {
        if (i)
            EXPECT_LT(ex_to_insn(&f.table[i - 1]), ex_to_insn(&f.table[i]));
        EXPECT_EQ(ex_to_fixup(&f.table[i]), ex_to_insn(&f.table[i]) + 1);
    }
    for (int off : insns) {
        const exception_table_entry *e = search_extable(f.table, 6, f.at(off));
        ASSERT_NE(e, nullptr) << off;
        EXPECT_EQ(ex_to_fixup(e), f.at(off + 1));
    }
    // The misses lie below the first entry (0), between entries (9, 199) and past the last (201,
    // 255). 9 and 201 are also fixup addresses, which must not match as instructions.
    for (int off : {0, 9, 199, 201, 255})
        EXPECT_EQ(search_extable(f.table, 6, f.at(off)), nullptr) << off;
}

TEST(extable, an_empty_table_finds_nothing)
{
    table_fixture f;
    // With a count of 0 the entries are still unset, so the result may not depend on what they
    // hold.
    EXPECT_EQ(search_extable(f.table, 0, f.at(0)), nullptr);
    f.set(0, 4, 5);
    EXPECT_EQ(search_extable(f.table, 1, f.at(4)), &f.table[0]);
    EXPECT_EQ(search_extable(f.table, 1, f.at(3)), nullptr);
}

TEST(extable, the_swap_moves_both_fields_by_the_distance)
{
    table_fixture f;
    f.set(0, 100, 101);
    f.set(3, 10, 11);
    // The entries are three apart, so both fields need correcting by that distance as they move. A
    // plain byte swap would leave every address off by three entry sizes.
    swap_ex(&f.table[0], &f.table[3], sizeof(exception_table_entry));
    EXPECT_EQ(ex_to_insn(&f.table[0]), f.at(10));
    EXPECT_EQ(ex_to_fixup(&f.table[0]), f.at(11));
    EXPECT_EQ(ex_to_insn(&f.table[3]), f.at(100));
    EXPECT_EQ(ex_to_fixup(&f.table[3]), f.at(101));
    EXPECT_GT(cmp_ex_sort(&f.table[3], &f.table[0]), 0);
    EXPECT_EQ(cmp_ex_sort(&f.table[0], &f.table[0]), 0);
}

TEST(extable, the_image_table_is_sorted_once_and_gives_the_registered_fixup)
{
    test_log::clear();
    sort_main_extable();
    // The flag is 0 after a sort in this call and after an earlier one alike; only the missing log
    // line tells that the work was done before this test.
    if (main_extable_sort_needed == 0 && test_log::plain().empty())
        GTEST_SKIP() << "already sorted in this process";
    EXPECT_EQ(test_log::plain(), "Sorting __ex_table...\n");
    EXPECT_EQ(main_extable_sort_needed, 0u);
    test_log::clear();
    sort_main_extable();
    EXPECT_EQ(test_log::plain(), "");

    auto insn = reinterpret_cast<unsigned long>(hosted_uaccess_insn);
    // The lookup follows the sort because a binary search needs ordered entries. It matches the
    // exact address only, so insn + 1 below finds nothing.
    const exception_table_entry *e = search_exception_tables(insn);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ex_to_fixup(e), reinterpret_cast<unsigned long>(hosted_uaccess_fixup));
    EXPECT_EQ(search_kernel_exception_table(insn), e);
    EXPECT_EQ(search_exception_tables(insn + 1), nullptr);
}

TEST(extable, bsearch_finds_every_element_and_nothing_else)
{
    cmp_func_t cmp = [](const void *a, const void *b) {
        int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
        return x < y ? -1 : x > y;
    };
    for (size_t n = 0; n <= 9; n++) {
        std::vector<int> v;
        // The elements are the odd numbers 1, 3, ... 2n - 1, so an odd key k sits at index k / 2
        // (5 at index 2) and the even keys probe each gap and both ends. With n = 0 there are only
        // misses.
        for (size_t i = 0; i < n; i++)
            v.push_back(int(2 * i + 1));
        for (int k = 0; k <= int(2 * n); k++) {
            void *r = vorel::bsearch(&k, v.data(), n, sizeof(int), cmp);
            if (k % 2)
                EXPECT_EQ(r, &v[size_t(k / 2)]) << n << " " << k;
            else
                EXPECT_EQ(r, nullptr) << n << " " << k;
        }
        int past = int(2 * n + 1);
        EXPECT_EQ(vorel::bsearch(&past, v.data(), n, sizeof(int), cmp), nullptr);
    }
}

TEST(kernel_text, the_image_text_ends_at_its_end)
{
    auto fn = reinterpret_cast<unsigned long>(&search_extable);
    EXPECT_TRUE(core_kernel_text(fn));
    EXPECT_TRUE(kernel_text_address(fn));
    EXPECT_TRUE(__kernel_text_address(fn));
    EXPECT_TRUE(func_ptr_is_kernel_text(reinterpret_cast<void *>(&search_extable)));
    static int data;
    EXPECT_FALSE(core_kernel_text(reinterpret_cast<unsigned long>(&data)));
    // The text range is half open: _etext itself is outside and the byte before it is the last one
    // inside.
    EXPECT_FALSE(core_kernel_text(reinterpret_cast<unsigned long>(_etext)));
    EXPECT_TRUE(core_kernel_text(reinterpret_cast<unsigned long>(_etext) - 1));
    EXPECT_FALSE(core_kernel_text(reinterpret_cast<unsigned long>(_stext) - 1));
}
