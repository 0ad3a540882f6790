// File-system types: registration refusals, unregistration and registering again, lookups of
// names with a subtype, module requests for missing types (the hosted request point stands for
// the helper), and the /proc/filesystems text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <vorel/module.h>
#include <vorel/seq_file.h>

#include "fs_env.h"

using namespace vorel;
using namespace fs_test;

namespace {

int fixture_init_fs_context(fs_context *) { return 0; }

// The tests share these records, and a registered one is linked into the list through its own next
// field. Each test that registers one therefore unregisters it before ending, or a later
// registration would get -EBUSY.
fs_type memfs_like = {"memfs", 0, fixture_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};
fs_type ext4_like = {"ext4", FS_REQUIRES_DEV, fixture_init_fs_context, nullptr, kill_block_super, nullptr, nullptr, {}};

// Renders the listing into a stack buffer through a seq_file that has just its buffer and size
// set. The string is built from m.count, so no terminating zero is needed.
std::string proc_filesystems()
{
    char buf[4096];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    filesystems_proc_show(&m, nullptr);
    return std::string(buf, m.count);
}

std::vector<std::string> requests;
int request_result = 0;
fs_type *register_on_request = nullptr;

// Stands in for the module helper. The optional registration happens before the return, so a
// caller that looks the type up again after a successful request can find it.
int record_request(const char *name, bool wait)
{
    EXPECT_TRUE(wait);
    requests.push_back(name);
    if (register_on_request)
        register_filesystem(register_on_request);
    return request_result;
}

// The request variables are globals that outlive a test, so SetUp resets them before installing
// the handler, and TearDown removes it for whatever runs next.
struct fs_types : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        requests.clear();
        request_result = 0;
        register_on_request = nullptr;
        hosted_request_module = record_request;
    }
    void TearDown() override { hosted_request_module = nullptr; }
};

} // namespace

TEST_F(fs_types, the_same_record_or_name_twice_is_refused_and_unregistering_lets_it_register_again)
{
    run([] {
        fs_type other_memfs = {"memfs", 0, fixture_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};
        ASSERT_EQ(register_filesystem(&memfs_like), 0);
        ASSERT_EQ(register_filesystem(&ext4_like), 0);
        // By now memfs_like's next points to ext4_like, while ext4_like's own next is null. The
        // two repeats thus exercise different refusals: one by the link, one by the name.
        EXPECT_EQ(register_filesystem(&memfs_like), -EBUSY) << "linked already";
        EXPECT_EQ(register_filesystem(&ext4_like), -EBUSY) << "the last record: its name matches";
        EXPECT_EQ(register_filesystem(&other_memfs), -EBUSY);
        EXPECT_EQ(other_memfs.next, nullptr);

        std::string listing = proc_filesystems();
        EXPECT_TRUE(has(listing, "nodev\tmemfs\n")) << listing;
        // The newline in front pins the start of the line, so a line reading "nodev", tab, "ext4"
        // would not match.
        EXPECT_TRUE(has(listing, "\n\text4\n")) << listing;
        EXPECT_LT(listing.find("memfs"), listing.find("ext4")) << "in registration order";

        EXPECT_EQ(unregister_filesystem(&memfs_like), 0);
        EXPECT_EQ(memfs_like.next, nullptr);
        EXPECT_FALSE(has(proc_filesystems(), "memfs")) << proc_filesystems();
        EXPECT_EQ(unregister_filesystem(&memfs_like), -EINVAL);
        // This lookup also goes through record_request, which returns 0 without registering
        // anything, so the type stays missing.
        EXPECT_EQ(get_fs_type("memfs"), nullptr);
        EXPECT_EQ(register_filesystem(&memfs_like), 0);
        EXPECT_TRUE(has(proc_filesystems(), "nodev\tmemfs\n"));
        EXPECT_EQ(unregister_filesystem(&memfs_like), 0);
        EXPECT_EQ(unregister_filesystem(&ext4_like), 0);
    });
}

TEST_F(fs_types, a_name_with_a_dot_stops_the_kernel)
{
    static fs_type dotted = {"bad.name", 0, fixture_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};
    // The statement runs in a child process, so the stop does not end the test run. The pattern
    // ends before the line number and so does not depend on it.
    EXPECT_DEATH(register_filesystem(&dotted), "kernel BUG at fs/filesystems.cpp:");
}

TEST_F(fs_types, a_subtype_finds_its_type_only_when_the_type_takes_subtypes)
{
    run([] {
        ASSERT_EQ(register_filesystem(&memfs_like), 0);
        EXPECT_EQ(get_fs_type("memfs"), &memfs_like);
        put_filesystem(&memfs_like);
        EXPECT_EQ(get_fs_type("memfs.x"), nullptr);
        EXPECT_TRUE(requests.empty()) << "the type part was found";
        // The flag is set on the shared record and must be cleared again below, since other tests
        // use it without subtypes.
        memfs_like.fs_flags |= FS_HAS_SUBTYPE;
        EXPECT_EQ(get_fs_type("memfs.x"), &memfs_like);
        put_filesystem(&memfs_like);
        memfs_like.fs_flags &= ~FS_HAS_SUBTYPE;
        EXPECT_EQ(get_fs_type("mem"), nullptr) << "names match whole";
        EXPECT_EQ(unregister_filesystem(&memfs_like), 0);
    });
}

TEST_F(fs_types, a_missing_type_is_requested_as_a_module_and_a_request_without_effect_is_logged_once)
{
    run([] {
        test_log::clear();
        // An earlier test's lookup may already have used up the once-only warning expected below.
        warn_capture w; // forgets the once-only marks
        EXPECT_EQ(get_fs_type("nosuch.sub"), nullptr);
        // Comparing the whole vector also proves that there was a single request, with ".sub" cut
        // off before "fs-" was put in front.
        EXPECT_EQ(requests, std::vector<std::string>{"fs-nosuch"});
        std::string msg = KERN_WARNING "request_module fs-nosuch succeeded, but still no fs?\n";
        EXPECT_TRUE(has(test_log::text(), msg)) << test_log::text();
        EXPECT_EQ(get_fs_type("other"), nullptr);
        EXPECT_EQ(test_log::text().find("request_module fs-other"), std::string::npos) << "once per boot";
        EXPECT_EQ(get_fs_type(""), nullptr);
        EXPECT_EQ(requests.back(), "fs-");

        // A failed request: nothing more is looked up or logged.
        test_log::clear();
        request_result = -ENOENT;
        EXPECT_EQ(get_fs_type("failing"), nullptr);
        EXPECT_EQ(requests.back(), "fs-failing");
        EXPECT_EQ(test_log::text(), "");

        // A request that makes the type appear.
        request_result = 0;
        register_on_request = &memfs_like;
        EXPECT_EQ(get_fs_type("memfs"), &memfs_like);
        EXPECT_EQ(requests.back(), "fs-memfs");
        put_filesystem(&memfs_like);
        EXPECT_EQ(unregister_filesystem(&memfs_like), 0);

        // Without a handler the request goes to the modprobe helper, which may not start
        // before the initial root is being unpacked.
        hosted_request_module = nullptr;
        EXPECT_EQ(request_module("fs-%s", "x"), -EBUSY);
        hosted_request_module = record_request;
        // The handler is back and would return 0, so this error comes from request_module itself,
        // for a name of 60 characters.
        EXPECT_EQ(request_module("%s", std::string(60, 'a').c_str()), -ENAMETOOLONG);
    });
}
