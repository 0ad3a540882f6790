// The helpers that allocate or copy from user memory, over the stand-ins of those services:
// the user-copy caps of the kstrto forms, argument vectors, integer arrays, option copies,
// quotable copies and seq_buf_to_user.
#include <tests/shared/service_standins.h>
#include <vorel/cmdline.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/parser.h>
#include <vorel/seq_buf.h>
#include <vorel/slab.h>
#include <vorel/string_helpers.h>

using namespace vorel;

namespace {

template <typename T> using from_user_fn = int (*)(const char *, size_t, unsigned int, T *);

// cap zeros and a 7: the 7 is beyond the cap and cut off; one zero fewer and it is read.
template <typename T> void check_cap(from_user_fn<T> fn, size_t cap, const char *name)
{
    std::string cut = std::string(cap, '0') + "7";
    std::string kept = std::string(cap - 1, '0') + "7";
    T v = T(5);
    EXPECT_EQ(fn(cut.c_str(), cut.size(), 10, &v), 0) << name;
    EXPECT_EQ(v, T(0)) << name;
    EXPECT_EQ(fn(kept.c_str(), kept.size(), 10, &v), 0) << name;
    EXPECT_EQ(v, T(7)) << name;
    EXPECT_EQ(fn(standins::user_fault, 3, 10, &v), -EFAULT) << name;
    EXPECT_EQ(fn("12x", 2, 10, &v), 0) << name; // only count bytes are read
    EXPECT_EQ(v, T(12)) << name;
}

TEST(kstrtox_from_user, cuts_input_silently_at_the_cap_of_each_width)
{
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
    EXPECT_EQ(kstrtoul_from_user("1234567890123456789012345678901234567890", 40, 10, &ul), -ERANGE);
    bool b = false;
    EXPECT_EQ(kstrtobool_from_user("on\n", 3, &b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(kstrtobool_from_user("off", 3, &b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(kstrtobool_from_user(standins::user_fault, 1, &b), -EFAULT);
    EXPECT_EQ(kstrtobool_from_user("", 0, &b), -EINVAL);
}

TEST(argv_split, cuts_words_into_one_copy_and_frees_both)
{
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, "  ls -l\t/tmp \n", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "ls");
    EXPECT_STREQ(argv[1], "-l");
    EXPECT_STREQ(argv[2], "/tmp");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_EQ(standins::live_allocations, 2);
    argv_free(argv);
    EXPECT_EQ(standins::live_allocations, 0);

    argv = argv_split(GFP_KERNEL, "   ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);

    for (int n : {1, 2}) {
        standins::fail_allocs_after = n;
        EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr) << n;
        EXPECT_EQ(standins::live_allocations, 0) << n;
    }
}

TEST(parse_int_array, counts_then_fills_an_array_led_by_its_count)
{
    int *ints = nullptr;
    const char text[] = "1,3-6,8";
    ASSERT_EQ(parse_int_array(text, sizeof(text), &ints), 0);
    EXPECT_EQ(std::vector<int>(ints, ints + 7), (std::vector<int>{6, 1, 3, 4, 5, 6, 8}));
    kfree(ints);
    EXPECT_EQ(parse_int_array("", 1, &ints), -ENOENT);
    EXPECT_EQ(parse_int_array("x,1", 4, &ints), -ENOENT);
    standins::fail_allocs = true;
    EXPECT_EQ(parse_int_array("1,2", 4, &ints), -ENOMEM);
    standins::fail_allocs = false;

    ASSERT_EQ(parse_int_array_user("7,-1", 4, &ints), 0);
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{2, 7, -1}));
    kfree(ints);
    ASSERT_EQ(parse_int_array_user("5,6,7", 3, &ints), 0); // only count bytes are copied
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{2, 5, 6}));
    kfree(ints);
    EXPECT_EQ(parse_int_array_user(standins::user_fault, 3, &ints), -EFAULT);
    EXPECT_EQ(standins::live_allocations, 0);
}

TEST(match_strdup, copies_the_argument)
{
    char text[] = "name=value,rest";
    substring s = {text + 5, text + 10};
    char *copy = match_strdup(&s);
    EXPECT_STREQ(copy, "value");
    kfree(copy);
    standins::fail_allocs = true;
    EXPECT_EQ(match_strdup(&s), nullptr);
    standins::fail_allocs = false;
}

TEST(kstrdup_quotable, escapes_only_the_nine_quoted_bytes)
{
    char *q = kstrdup_quotable("a\tb\\\"c\x01\x1b\a\f\v\r\n", GFP_KERNEL);
    EXPECT_STREQ(q, "a\\x09b\\x5c\\x22c\x01\\x1b\\x07\\x0c\\x0b\\x0d\\x0a");
    kfree(q);
    EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
    standins::fail_allocs = true;
    EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
    standins::fail_allocs = false;
}

TEST(kstrdup_quotable, command_lines_and_file_paths)
{
    standins::task_cmdline = std::string("ls\0-l\0a\nb\0\0\0", 12);
    char *q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
    EXPECT_STREQ(q, "ls -l a\\x0ab");
    kfree(q);
    standins::task_cmdline = std::string(5000, 'x');
    q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
    EXPECT_EQ(strlen(q), 4095u);
    kfree(q);
    standins::fail_allocs = true;
    EXPECT_EQ(kstrdup_quotable_cmdline(nullptr, GFP_KERNEL), nullptr);
    standins::fail_allocs = false;

    auto *f = reinterpret_cast<file *>(0x1000);
    q = kstrdup_quotable_file(nullptr, GFP_KERNEL);
    EXPECT_STREQ(q, "<unknown>");
    kfree(q);
    standins::file_path_text = "/tmp/a\tb";
    q = kstrdup_quotable_file(f, GFP_KERNEL);
    EXPECT_STREQ(q, "/tmp/a\\x09b");
    kfree(q);
    standins::file_path_too_long = true;
    q = kstrdup_quotable_file(f, GFP_KERNEL);
    EXPECT_STREQ(q, "<too_long>");
    kfree(q);
    standins::file_path_too_long = false;
    standins::fail_allocs_after = 1; // the temporary
    q = kstrdup_quotable_file(f, GFP_KERNEL);
    EXPECT_STREQ(q, "<no_memory>");
    kfree(q);
    EXPECT_EQ(standins::live_allocations, 0);
}

TEST(seq_buf_to_user, copies_the_used_part_from_an_offset)
{
    char mem[16];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    seq_buf_puts(&s, "hello");
    char out[16] = {};
    EXPECT_EQ(seq_buf_to_user(&s, out, 0, 0), 0);
    EXPECT_EQ(seq_buf_to_user(&s, out, 1, 3), 3);
    EXPECT_EQ(std::string(out, 3), "ell");
    EXPECT_EQ(seq_buf_to_user(&s, out, 2, 100), 3);
    EXPECT_EQ(std::string(out, 3), "llo");
    EXPECT_EQ(seq_buf_to_user(&s, out, 5, 1), -EBUSY);
    EXPECT_EQ(seq_buf_to_user(&s, out, 9, 1), -EBUSY);
    EXPECT_EQ(seq_buf_to_user(&s, const_cast<char *>(standins::user_fault), 0, 2), -EFAULT);
    EXPECT_EQ(seq_buf_to_user(&s, out, 0, -1), -EINVAL);
}

} // namespace
