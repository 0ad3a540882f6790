// The helpers that allocate or copy from user memory, over the kernel's allocator (booted through
// its start-up) and user memory mapped in the current task: the user-copy caps of the kstrto
// forms, argument vectors, integer arrays, option copies, quotable copies and seq_buf_to_user.
#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_memory.h>
#include <vorel/cmdline.h>
#include <vorel/sched.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/parser.h>
#include <vorel/seq_buf.h>
#include <vorel/slab.h>
#include <vorel/string_helpers.h>

#include "../fs/mount_env.h"

using namespace vorel;

namespace {

// The allocator is up, no fault is set, and kmalloc blocks are counted from here.
struct helpers : testing::Test {
    // The number of live blocks when the case starts. live() subtracts it, so 0 means that the
    // case has freed what it allocated.
    long live0 = 0;
    void SetUp() override
    {
        test_kernel::boot();
        // The reset comes before the baseline is read, since it replaces the whole structure, the
        // live counter included.
        hosted_alloc_faults = {};
        live0 = hosted_alloc_faults.live_kmalloc;
    }
    // Disarms a fault that a failed assertion left set, so that it cannot reach the next case.
    void TearDown() override { hosted_alloc_faults = {}; }
    long live() const { return hosted_alloc_faults.live_kmalloc - live0; }
};

// Text in user memory.
const char *user_text(const std::string &s) { return static_cast<const char *>(test_user::place(s)); }
const char *user_fault() { return static_cast<const char *>(test_user::unmapped()); }

// The signature shared by the integer conversions, which lets one template check each width.
template <typename T> using from_user_fn = int (*)(const char *, size_t, unsigned int, T *);

// cap zeros and a 7: the 7 is beyond the cap and cut off; one zero fewer and it is read.
template <typename T> void check_cap(from_user_fn<T> fn, size_t cap, const char *name)
{
    // With a cap of 10 this is ten zeros and a 7. The first ten bytes are parsed, giving 0 and no
    // error, while nine zeros and a 7 fit and give 7.
    std::string cut = std::string(cap, '0') + "7";
    std::string kept = std::string(cap - 1, '0') + "7";
    // Starts at a value that none of the conversions below yields, so a call that reports success
    // without storing is noticed.
    T v = T(5);
    EXPECT_EQ(fn(user_text(cut), cut.size(), 10, &v), 0) << name;
    EXPECT_EQ(v, T(0)) << name;
    EXPECT_EQ(fn(user_text(kept), kept.size(), 10, &v), 0) << name;
    EXPECT_EQ(v, T(7)) << name;
    EXPECT_EQ(fn(user_fault(), 3, 10, &v), -EFAULT) << name;
    // Only count bytes are read: the two digits end a user page.
    auto *digits = static_cast<const char *>(test_user::place("12", 2, true));
    EXPECT_EQ(fn(digits, 2, 10, &v), 0) << name;
    EXPECT_EQ(v, T(12)) << name;
}

TEST_F(helpers, kstrtox_from_user_cuts_input_silently_at_the_cap_of_each_width)
{
    // The cap is the width in bits plus two: 64 + 2, 32 + 2, 16 + 2 and 8 + 2. That leaves room
    // for a sign, a full binary number and a newline. The long forms use 34, as long has 32 bits
    // here.
    check_cap<unsigned long long>(kstrtoull_from_user, 66, "ull");
    check_cap<long long>(kstrtoll_from_user, 66, "ll");
    check_cap<unsigned long>(kstrtoul_from_user, 34, "ul");
    check_cap<long>(kstrtol_from_user, 34, "l");
    check_cap<unsigned int>(kstrtouint_from_user, 34, "uint");
    check_cap<int>(kstrtoint_from_user, 34, "int");
    check_cap<u16>(kstrtou16_from_user, 18, "u16");
    check_cap<s16>(kstrtos16_from_user, 18, "s16");
    check_cap<u8>(kstrtou8_from_user, 10, "u8");
    check_cap<s8>(kstrtos8_from_user, 10, "s8");
    // 40 digits: only the first 34 are parsed, which overflow 32 bits.
    unsigned long ul;
    EXPECT_EQ(kstrtoul_from_user(user_text("1234567890123456789012345678901234567890"), 40, 10, &ul), -ERANGE);
    bool b = false;
    EXPECT_EQ(kstrtobool_from_user(user_text("on\n"), 3, &b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(kstrtobool_from_user(user_text("off"), 3, &b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(kstrtobool_from_user(user_fault(), 1, &b), -EFAULT);
    EXPECT_EQ(kstrtobool_from_user(user_text(""), 0, &b), -EINVAL);
}

TEST_F(helpers, argv_split_cuts_words_into_one_copy_and_frees_both)
{
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, "  ls -l\t/tmp \n", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "ls");
    EXPECT_STREQ(argv[1], "-l");
    EXPECT_STREQ(argv[2], "/tmp");
    EXPECT_EQ(argv[3], nullptr);
    // One block is the copy of the text, with the words cut inside it, and the other the array of
    // pointers into it. argv_free must therefore be given the array as returned.
    EXPECT_EQ(live(), 2);
    argv_free(argv);
    EXPECT_EQ(live(), 0);

    // Blanks alone are not an error: the result is an array holding just its null end, and it
    // still has to be freed.
    argv = argv_split(GFP_KERNEL, "   ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);

    for (int n : {1, 2}) {
        // 1 fails the first allocation and 2 the second. In the second case one block already
        // exists, and the count of 0 shows that it is given back.
        hosted_alloc_faults.fail_kmalloc_after = n;
        EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr) << n;
        EXPECT_EQ(live(), 0) << n;
    }
}

TEST_F(helpers, parse_int_array_counts_then_fills_an_array_led_by_its_count)
{
    int *ints = nullptr;
    const char text[] = "1,3-6,8";
    ASSERT_EQ(parse_int_array(text, sizeof(text), &ints), 0);
    // The range 3-6 expands to four numbers, so with 1 and 8 there are six. Element 0 holds that
    // count and the array has seven elements.
    EXPECT_EQ(std::vector<int>(ints, ints + 7), (std::vector<int>{6, 1, 3, 4, 5, 6, 8}));
    kfree(ints);
    EXPECT_EQ(parse_int_array("", 1, &ints), -ENOENT);
    // Parsing stops at the first character that is not a number, so the 1 after the comma is not
    // reached and nothing was found.
    EXPECT_EQ(parse_int_array("x,1", 4, &ints), -ENOENT);
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(parse_int_array("1,2", 4, &ints), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;

    ASSERT_EQ(parse_int_array_user(user_text("7,-1"), 4, &ints), 0);
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{2, 7, -1}));
    kfree(ints);
    // The three bytes are "5,6", so the list ends there although more text follows in user memory.
    ASSERT_EQ(parse_int_array_user(user_text("5,6,7"), 3, &ints), 0); // only count bytes are copied
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{2, 5, 6}));
    kfree(ints);
    EXPECT_EQ(parse_int_array_user(user_fault(), 3, &ints), -EFAULT);
    EXPECT_EQ(live(), 0);
}

TEST_F(helpers, match_strdup_copies_the_argument)
{
    char text[] = "name=value,rest";
    // The end pointer is exclusive: offsets 5 to 9 are the word, and offset 10 is the comma.
    substring s = {text + 5, text + 10};
    char *copy = match_strdup(&s);
    EXPECT_STREQ(copy, "value");
    kfree(copy);
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(match_strdup(&s), nullptr);
    hosted_alloc_faults.fail_kmalloc = false;
}

TEST_F(helpers, kstrdup_quotable_escapes_only_the_nine_quoted_bytes)
{
    char *q = kstrdup_quotable("a\tb\\\"c\x01\x1b\a\f\v\r\n", GFP_KERNEL);
    // An escaped byte becomes four characters, a tab for example \x09. The byte 1 is not among the
    // quoted ones and passes through unchanged.
    EXPECT_STREQ(q, "a\\x09b\\x5c\\x22c\x01\\x1b\\x07\\x0c\\x0b\\x0d\\x0a");
    kfree(q);
    EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
    hosted_alloc_faults.fail_kmalloc = false;
}

// A kernel thread has no argument area: its copy is empty.  A file's copy is its path,
// quoted; a path longer than the buffer is "<too_long>"; no file is "<unknown>".
TEST_F(helpers, kstrdup_quotable_command_lines_and_file_paths)
{
    char *q = kstrdup_quotable_cmdline(current, GFP_KERNEL);
    EXPECT_STREQ(q, "");
    kfree(q);
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(kstrdup_quotable_cmdline(current, GFP_KERNEL), nullptr);
    hosted_alloc_faults.fail_kmalloc = false;
    q = kstrdup_quotable_file(nullptr, GFP_KERNEL);
    EXPECT_STREQ(q, "<unknown>");
    kfree(q);
    EXPECT_EQ(live(), 0);

    fs_test::run([] {
        fs_test::mount_ref m = fs_test::mount(&fs_test::testfs_type);
        vorel::mount *mnt = mount_test::new_mount(m.sb);
        // Holds the dentry references in order of creation, parents before children, so that the
        // release below can go backwards.
        std::vector<dentry *> held;
        held.push_back(dcache_test::child(m.sb->s_root, "dir", S_IFDIR | 0755));
        held.push_back(dcache_test::child(held.back(), "a\tb", S_IFREG | 0644));
        file f{};
        f.f_path = {&mnt->mnt, held.back()};
        char *q = kstrdup_quotable_file(&f, GFP_KERNEL);
        EXPECT_STREQ(q, "/dir/a\\x09b");
        kfree(q);
        // The path buffer fails to allocate, but the allocation after it works, so the caller gets
        // a marker string of its own and has to free it.
        hosted_alloc_faults.fail_kmalloc_after = 1; // the temporary
        q = kstrdup_quotable_file(&f, GFP_KERNEL);
        EXPECT_STREQ(q, "<no_memory>");
        kfree(q);
        // 17 components of 250 bytes do not fit the 4107-byte buffer.
        dentry *deep = m.sb->s_root;
        // Each component takes 251 bytes with its slash, and 17 * 251 = 4267 is more than 4107.
        for (int i = 0; i < 17; i++)
            held.push_back(deep = dcache_test::child(deep, std::string(250, char('a' + i)), S_IFDIR | 0755));
        f.f_path.dentry = deep;
        q = kstrdup_quotable_file(&f, GFP_KERNEL);
        EXPECT_STREQ(q, "<too_long>");
        kfree(q);
        // Children go before their parents, from the deepest directory up.
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            dput(*it);
        mntput(&mnt->mnt);
        mount_test::drain();
        fs_test::unmount(m);
    });
}

TEST_F(helpers, seq_buf_to_user_copies_the_used_part_from_an_offset)
{
    char mem[16];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    seq_buf_puts(&s, "hello");
    auto *out = static_cast<char *>(test_user::place(nullptr, 16));
    EXPECT_EQ(seq_buf_to_user(&s, out, 0, 0), 0);
    // Offset 1 and length 3 select "ell" out of the five bytes used.
    EXPECT_EQ(seq_buf_to_user(&s, out, 1, 3), 3);
    EXPECT_EQ(test_user::read(out, 3), "ell");
    // The length is cut to what is left: from offset 2 that is 3 bytes, whatever more was asked
    // for.
    EXPECT_EQ(seq_buf_to_user(&s, out, 2, 100), 3);
    EXPECT_EQ(test_user::read(out, 3), "llo");
    // Offset 5 is just past the last used byte. Having nothing left is reported as -EBUSY and not
    // as 0, which is the answer to a length of zero.
    EXPECT_EQ(seq_buf_to_user(&s, out, 5, 1), -EBUSY);
    EXPECT_EQ(seq_buf_to_user(&s, out, 9, 1), -EBUSY);
    EXPECT_EQ(seq_buf_to_user(&s, static_cast<char *>(test_user::unmapped()), 0, 2), -EFAULT);
    EXPECT_EQ(seq_buf_to_user(&s, out, 0, -1), -EINVAL);
}

} // namespace
