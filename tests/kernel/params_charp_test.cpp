// The charp type: pointers into the command line before the allocator runs, heap copies after,
// and a replaced value freed only when it was one of those copies.
#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>

#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/moduleparam.h>
#include <vorel/slab.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>

using namespace vorel;

namespace {

char *v_charp;
const kernel_param charp_kp = {"p", nullptr, &param_ops_charp, 0644, -1, 0, &v_charp};

TEST(param_ops_charp, points_into_the_text_at_boot_and_copies_afterwards)
{
    // Before the slab allocator is up the value is the command line's own text.
    char boot_text[] = "early";
    ASSERT_FALSE(slab_is_available());
    EXPECT_EQ(param_ops_charp.set(boot_text, &charp_kp), 0);
    EXPECT_EQ(v_charp, boot_text);

    test_kernel::boot();
    long live = hosted_alloc_faults.live_kmalloc;
    char text[] = "abc";
    EXPECT_EQ(param_ops_charp.set(text, &charp_kp), 0); // the boot pointer is not ours to free
    EXPECT_NE(v_charp, text);
    EXPECT_STREQ(v_charp, "abc");
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live + 1);
    EXPECT_EQ(param_ops_charp.set("de", &charp_kp), 0); // the old copy is freed
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live + 1);
    char buf[KPARAM_GET_BUF];
    EXPECT_EQ(param_ops_charp.get(buf, &charp_kp), 3);
    EXPECT_STREQ(buf, "de\n");
    param_ops_charp.free(&v_charp);
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live);
    EXPECT_EQ(preempt_count(), 0);
}

TEST(param_ops_charp, refuses_more_than_1024_characters)
{
    test_kernel::boot();
    std::string max(1024, 'm'), over(1025, 'o');
    EXPECT_EQ(param_ops_charp.set(max.c_str(), &charp_kp), 0);
    EXPECT_EQ(strlen(v_charp), 1024u);
    test_log::clear();
    EXPECT_EQ(param_ops_charp.set(over.c_str(), &charp_kp), -ENOSPC);
    EXPECT_EQ(test_log::lines(), (std::vector<std::string>{KERN_ERR "p: string parameter too long\n"}));
    EXPECT_EQ(strlen(v_charp), 1024u);
    // A failed allocation leaves the variable null.
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(param_ops_charp.set("x", &charp_kp), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;
    EXPECT_EQ(v_charp, nullptr);
    EXPECT_EQ(param_ops_charp.set(nullptr, &charp_kp), -EINVAL);
}

} // namespace
