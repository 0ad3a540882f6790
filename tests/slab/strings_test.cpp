// Heap copies of strings and buffers, and formatting into fresh allocations.
#include <vorel/kasprintf.h>

#include "slab_support.h"

using namespace vorel;
using slabtest::fixture;

namespace {

// Checks the string and buffer copy helpers and the formatted allocators on the slab layer that
// the fixture boots for each test. Copies are checked by content and then released, while the
// constant-string cases compare pointers to tell sharing from copying. Page failure is switched on
// through hosted_alloc_faults around single calls, so that the other allocations still succeed.
static char writable[] = "in data";

TEST_F(fixture, string_copies)
{
    char *a = kstrdup("hello", GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "hello");
    // "hello" needs 6 bytes with its terminator; ksize reports the whole 32-byte object behind it.
    EXPECT_EQ(ksize(a), 32u);
    EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
    char *b = kstrndup("abcdef", 3, GFP_KERNEL);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(kstrndup(nullptr, 3, GFP_KERNEL), nullptr);
    char *c = kmemdup_nul("xy\0z", 4, GFP_KERNEL);
    EXPECT_EQ(memcmp(c, "xy\0z\0", 5), 0);
    int ints[3] = {1, 2, 3};
    auto *d = static_cast<int *>(kmemdup_array(ints, 3, sizeof(int), GFP_KERNEL));
    EXPECT_EQ(d[2], 3);
    // 0x40000000 * 8 is 2^33, which wraps to 0 in a 32-bit size_t, so an unchecked product would
    // ask for an empty copy.
    EXPECT_EQ(kmemdup_array(ints, 0x40000000, 8, GFP_KERNEL), nullptr) << "the product overflows";
    void *e = kvmemdup(ints, sizeof(ints), GFP_KERNEL);
    EXPECT_EQ(memcmp(e, ints, sizeof(ints)), 0);
    hosted_alloc_faults.fail_pages = true;
    // 20000 bytes is beyond the largest kmalloc cache, so the request goes to the page allocator
    // and meets the fault.
    void *big = kmemdup(ints, 20000, GFP_KERNEL);
    hosted_alloc_faults.fail_pages = false;
    EXPECT_EQ(big, nullptr);
    for (void *p : {static_cast<void *>(a), static_cast<void *>(b), static_cast<void *>(c), static_cast<void *>(d), e})
        kvfree(p);
}

TEST_F(fixture, constant_strings_are_shared)
{
    const char *lit = "a literal";
    EXPECT_EQ(kstrdup_const(lit, GFP_KERNEL), lit);
    kfree_const(lit); // nothing to free
    // The array is writable, so its contents could change later and the pointer cannot be shared.
    const char *copy = kstrdup_const(writable, GFP_KERNEL);
    ASSERT_NE(copy, writable);
    EXPECT_STREQ(copy, "in data");
    EXPECT_NE(virt_to_slab(copy), nullptr);
    kfree_const(copy);
}

const char *vconst(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *r = kvasprintf_const(GFP_KERNEL, fmt, ap);
    va_end(ap);
    return r;
}

TEST_F(fixture, formatted_allocations)
{
    char *s = kasprintf(GFP_KERNEL, "%s-%d", "cpu", 7);
    EXPECT_STREQ(s, "cpu-7");
    kfree(s);
    const char *lit = "constant";
    EXPECT_EQ(vconst("no percent"), std::string("no percent"));
    EXPECT_EQ(vconst("%s", lit), lit) << "the one string argument itself";
    const char *f = vconst("%d", 42);
    EXPECT_STREQ(f, "42");
    kfree_const(f);
    hosted_alloc_faults.fail_pages = true;
    EXPECT_EQ(kasprintf(GFP_KERNEL, "%s", std::string(9000, 'x').c_str()), nullptr);
    hosted_alloc_faults.fail_pages = false;

    char *r = kstrdup_and_replace("a/b/c", '/', '!', GFP_KERNEL);
    EXPECT_STREQ(r, "a!b!c");
    kfree(r);

    char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 3);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "gpio-0");
    EXPECT_STREQ(names[2], "gpio-2");
    // Three names take four slots, the last a null end mark.
    EXPECT_EQ(names[3], nullptr);
    kfree_strarray(names, 3);
    kfree_strarray(nullptr, 3);
    EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", SIZE_MAX), nullptr);
}

} // namespace
