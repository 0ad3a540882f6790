// sysfs files, directories and links read and written by path: the show page and its bad
// count, the retry of a seq_file buffer with less than a page of room, writes of any length
// reaching store NUL-terminated and at most a page long, the preallocated read path,
// binary attributes at their size, sysfs_emit's bounds, duplicates, kinds without
// operations, links and their renames, owners and removal from a store.
#include "tests/kernfs/sysfs_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

using namespace vorel;
using namespace kernfs_test;

// Drives sysfs attributes through open, read, write and close, and compares the results with the
// kernfs nodes and the kernel log behind them. The tests hang their files on the fixture's obj and
// reach them by a path that starts with name, while callbacks record what show and store were
// given. Log checks search the text gathered in test_log, and warn_capture counts the warnings
// raised while it is in scope. A node obtained by a lookup carries a reference that the test gives
// back with kernfs_put. The last two tests also depend on order: tasks must be parked, or workers
// drained, before counts are compared.
TEST_F(sysfs_env, a_show_of_a_whole_page_is_reported_and_cut_to_4095_bytes)
{
    // Filling all 4096 bytes and returning 4096 leaves no room for a terminating NUL, so the
    // largest good count is 4095. The read still succeeds and loses just the last byte.
    test_attribute full{{"full", 0444}, [](kobject *, char *buf) {
                            memset(buf, 'f', 4096);
                            return vorel::ssize_t(4096);
                        }};
    ASSERT_EQ(sysfs_create_file(&obj, &full.attr), 0);
    test_log::clear();
    EXPECT_EQ(read(name + "/full"), std::string(4095, 'f'));
    // The two halves of the message are searched separately, which leaves whatever is printed
    // between them unchecked.
    EXPECT_NE(test_log::plain().find("fill_read_buffer: "), std::string::npos) << test_log::plain();
    EXPECT_NE(test_log::plain().find(" returned bad count\n"), std::string::npos);
}

TEST_F(sysfs_env, the_show_page_is_zeroed_and_emitted_text_reads_back_at_any_offset)
{
    test_attribute a{{"value", 0644}, [](kobject *k, char *buf) {
                         // Comparing the whole page with zeros shows that no bytes of an earlier
                         // read are left in the buffer handed to show.
                         EXPECT_EQ(std::string(buf, 4096), std::string(4096, '\0'));
                         // The count returned by the first emit is the offset of the second, and
                         // the sum of both is the length reported to the reader.
                         int n = sysfs_emit(buf, "%s=", kobject_name(k));
                         return vorel::ssize_t(n + sysfs_emit_at(buf, n, "%d\n", 1234));
                     }};
    ASSERT_EQ(sysfs_create_file(&obj, &a.attr), 0);
    const std::string want = name + "=1234\n";
    // A chunk of 1 collects the text over many reads and 4096 takes it in one; the file position
    // has to carry over so that both give the same string.
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096)})
        EXPECT_EQ(read(name + "/value", chunk), want) << chunk;
    // Reads at any offset stay inside the text.
    struct file *f = sysfs_open((name + "/value").c_str(), O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    char buf[256];
    // The offsets cover the start, the middle, the final newline, the exact end and a point far
    // past it. The last two must give an empty result, not an error.
    for (loff_t at : {loff_t(0), loff_t(5), loff_t(want.size() - 1), loff_t(want.size()), loff_t(100000)}) {
        vorel::ssize_t n = sysfs_pread(f, buf, sizeof(buf), at);
        // Clamping at 0 keeps a negative error code from turning into a huge string length.
        EXPECT_EQ(std::string(buf, size_t(std::max<vorel::ssize_t>(n, 0))),
                  size_t(at) < want.size() ? want.substr(size_t(at)) : "")
            << at;
    }
    // A negative offset is an error, unlike an offset past the end, which reads as end of file.
    EXPECT_EQ(sysfs_pread(f, buf, sizeof(buf), -1), -EINVAL);
    sysfs_close(f);
}

TEST_F(sysfs_env, a_seq_file_buffer_with_less_than_a_page_of_room_is_retried_larger)
{
    int shows = 0;
    test_attribute a{{"big", 0444}, [&](kobject *, char *buf) {
                         shows++;
                         memset(buf, 'b', 3000);
                         return vorel::ssize_t(3000);
                     }};
    ASSERT_EQ(sysfs_create_file(&obj, &a.attr), 0);
    struct file *f = sysfs_open((name + "/big").c_str(), O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    // The open file's seq_file starts with a small buffer: show must not run on it.
    auto *m = static_cast<seq_file *>(f->private_data);
    // The buffer goes in before the first read, so that read finds 1024 bytes already set up. The
    // test does not free it: it belongs to the seq_file from here on.
    m->buf = static_cast<char *>(kvmalloc(1024, GFP_KERNEL));
    m->size = 1024;
    std::string out(5000, '\0');
    // The 3000 bytes do not fit in 1024, so show on the small buffer would have written past its
    // end. One read must enlarge the buffer and still deliver the whole text.
    EXPECT_EQ(sysfs_read(f, out.data(), out.size()), 3000) << "no short read";
    EXPECT_EQ(out.substr(0, 3000), std::string(3000, 'b'));
    // A retry that called show on both attempts would count 2 here.
    EXPECT_EQ(shows, 1) << "show runs only with a page of room";
    EXPECT_GE(m->size, 4096u);
    sysfs_close(f);
}

TEST_F(sysfs_env, writes_of_any_length_reach_store_nul_terminated_and_at_most_a_page_long)
{
    // Holds one entry per store call, with the length and a copy of the bytes, so a write split
    // over several calls would show up as extra entries.
    std::vector<std::pair<size_t, std::string>> stores;
    test_attribute a{{"sink", 0200}, nullptr, [&](kobject *, const char *buf, size_t n) {
                         // For a full page n is 4096, so this reads index 4096: the buffer given
                         // to store needs room for 4097 bytes.
                         EXPECT_EQ(buf[n], '\0') << "NUL after the written bytes";
                         stores.emplace_back(n, std::string(buf, n));
                         return vorel::ssize_t(n);
                     }};
    ASSERT_EQ(sysfs_create_file(&obj, &a.attr), 0);
    // The lengths lie on both sides of the page limit: 4095 and 4096 pass whole, while 4097 and
    // 10000 are cut to 4096.
    for (size_t len : {size_t(0), size_t(1), size_t(100), size_t(4095), size_t(4096), size_t(4097), size_t(10000)}) {
        SCOPED_TRACE(len);
        stores.clear();
        std::string data(len, '\0');
        // The pattern repeats after 23 bytes, which does not divide 4096, so data shifted by a
        // page would not compare equal.
        for (size_t i = 0; i < len; i++)
            data[i] = char('a' + i % 23);
        vorel::ssize_t n = write(name + "/sink", data);
        if (len == 0) {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(stores.empty()) << "a 0-byte write never calls store";
            continue;
        }
        // A longer write is a short write: 10000 bytes return 4096 after a single store call, and
        // the remainder is not passed on in a second one.
        size_t want = std::min<size_t>(len, 4096);
        EXPECT_EQ(n, vorel::ssize_t(want));
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0].first, want);
        EXPECT_EQ(stores[0].second, data.substr(0, want));
    }
    // Write-only and read-only files refuse the other direction at open.
    int err = 0;
    // The read helper turns a failed open into text holding the error, so the refusal can be
    // compared like file contents.
    EXPECT_EQ(read(name + "/sink", 100, nullptr), "<open " + std::to_string(-EACCES) + ">");
    test_attribute ro{{"ro", 0444}, [](kobject *, char *buf) { return vorel::ssize_t(sysfs_emit(buf, "x\n")); }};
    ASSERT_EQ(sysfs_create_file(&obj, &ro.attr), 0);
    EXPECT_EQ(write(name + "/ro", "1", &err), -EACCES);
}

TEST_F(sysfs_env, a_preallocated_attribute_reads_through_its_own_buffer)
{
    // SYSFS_PREALLOC travels in the mode argument but is no permission bit. It selects the
    // operations with prealloc set, and the node's mode below is left with 0644 and the file type.
    test_attribute a{{"pre", SYSFS_PREALLOC | 0644}, [](kobject *, char *buf) { return vorel::ssize_t(sysfs_emit(buf, "0123456789\n")); },
                     [](kobject *, const char *, size_t n) { return vorel::ssize_t(n); }};
    ASSERT_EQ(sysfs_create_file(&obj, &a.attr), 0);
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, (name + "/pre").c_str(), nullptr);
    ASSERT_NE(kn, nullptr);
    EXPECT_TRUE(kn->attr.ops->prealloc);
    // Without this flag reads bypass the seq_file path, so the buffer handling tested above does
    // not apply to this file.
    EXPECT_FALSE(kn->flags & KERNFS_HAS_SEQ_SHOW);
    EXPECT_EQ(kn->mode, S_IFREG | 0644);
    kernfs_put(kn);
    // Chunks of 4 split the 11 bytes into 4, 4 and 3, so the text must stay consistent across
    // several reads.
    EXPECT_EQ(read(name + "/pre", 4), "0123456789\n");
    EXPECT_EQ(write(name + "/pre", "abc"), 3);
}

TEST_F(sysfs_env, sysfs_emit_refuses_a_buffer_or_offset_outside_the_page)
{
    char *page = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    // The emit functions require the start of a page, so the cases below mean something only if
    // the allocation is aligned to 4096.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(page) & 4095, 0u);
    warn_capture w;
    // Five characters at 4090 end at 4094 and their NUL takes 4095, so they just fit. At 4094 one
    // character is left, at 4095 none. Offsets 4096 and -1 lie outside the page, so they write
    // nothing and warn once.
    struct {
        int at;
        int want;
        int traps;
    } cases[] = {{0, 5, 0}, {4090, 5, 0}, {4094, 1, 0}, {4095, 0, 0}, {4096, 0, 1}, {-1, 0, 1}};
    for (auto &c : cases) {
        w.traps = 0;
        EXPECT_EQ(sysfs_emit_at(page, c.at, "hello"), c.want) << c.at;
        EXPECT_EQ(w.traps, c.traps) << c.at;
    }
    EXPECT_EQ(page[4095], '\0') << "at 4095 only the NUL is stored";
    // A misaligned pointer and a null one are both refused with a count of 0, which a show method
    // can return as an empty file.
    EXPECT_EQ(sysfs_emit(page + 1, "x"), 0);
    EXPECT_EQ(sysfs_emit(nullptr, "x"), 0);
    EXPECT_NE(test_log::plain().find("invalid sysfs_emit: buf:"), std::string::npos);
    EXPECT_NE(test_log::plain().find("invalid sysfs_emit_at: buf:"), std::string::npos);
    EXPECT_NE(test_log::plain().find(" at:4096"), std::string::npos);
    kfree(page);
}

namespace {
// Fifteen characters and the terminating NUL fill the 16 bytes, so the NUL counts as data here.
char bin_data[16] = "0123456789abcde";
// Copies without checking off or n and relies on the caller having cut the range to the
// attribute's size: a write of 4 bytes at 14 arrives with n equal to 2.
vorel::ssize_t bin_write(struct file *, kobject *, const sysfs_bin_attribute *, char *buf, loff_t off, size_t n)
{
    memcpy(bin_data + off, buf, n);
    return vorel::ssize_t(n);
}
} // namespace

TEST_F(sysfs_env, a_binary_attribute_reads_and_writes_within_its_size)
{
    static sysfs_bin_attribute bin = {{"blob", 0644}, 16, bin_data, nullptr, sysfs_bin_attr_simple_read, bin_write};
    ASSERT_EQ(sysfs_create_bin_file(&obj, &bin), 0);
    struct file *f = sysfs_open((name + "/blob").c_str(), O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    char buf[100];
    // Asking for 100 bytes at 10 gives 16 - 10 = 6. The last of them is the NUL, so the comparison
    // passes its length explicitly.
    EXPECT_EQ(sysfs_pread(f, buf, 100, 10), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("abcde\0", 6));
    EXPECT_EQ(sysfs_pread(f, buf, 100, 16), 0);
    EXPECT_EQ(sysfs_pread(f, buf, 100, 1000), 0);
    // At the size a write fails with -EFBIG, whereas a read at the same offset returned 0 for end
    // of file.
    EXPECT_EQ(sysfs_pwrite(f, "XY", 2, 16), -EFBIG);
    // W and X replace the bytes at 14 and 15, the second being the old NUL, and Y and Z are
    // dropped.
    EXPECT_EQ(sysfs_pwrite(f, "WXYZ", 4, 14), 2) << "cut at the size";
    EXPECT_EQ(std::string(bin_data, 16), std::string("0123456789abcdWX", 16));
    sysfs_close(f);
    sysfs_remove_bin_file(&obj, &bin);
    EXPECT_EQ(read(name + "/blob"), "<open " + std::to_string(-ENOENT) + ">");
}

TEST_F(sysfs_env, a_duplicate_file_is_reported_with_the_directory_path_and_the_first_stays)
{
    test_attribute first{{"dup", 0444}, [](kobject *, char *buf) { return vorel::ssize_t(sysfs_emit(buf, "first\n")); }};
    test_attribute second{{"dup", 0444}, [](kobject *, char *buf) { return vorel::ssize_t(sysfs_emit(buf, "second\n")); }};
    ASSERT_EQ(sysfs_create_file(&obj, &first.attr), 0);
    // A snapshot of the tree taken before the failing call shows that the refused file leaves
    // nothing behind.
    const std::string before = sys_tree();
    test_log::clear();
    EXPECT_EQ(sysfs_create_file(&obj, &second.attr), -EEXIST);
    EXPECT_NE(test_log::plain().find("sysfs: cannot create duplicate filename '/" + name + "/dup'"),
              std::string::npos)
        << test_log::plain();
    EXPECT_EQ(sys_tree(), before);
    EXPECT_EQ(read(name + "/dup"), "first\n");
    // A directory of the same name too.
    kobject twin{};
    // The twin is set up by hand with no parent, so its directory would go into the sysfs root,
    // where obj already holds the name. It borrows the string from name, which must outlive it.
    kobject_init(&twin, &forward_ktype);
    twin.name = name.c_str();
    EXPECT_EQ(sysfs_create_dir_ns(&twin, nullptr), -EEXIST);
    // After the failure dir stays null, so the twin does not appear to own the directory that
    // belongs to obj.
    EXPECT_EQ(twin.dir, nullptr);
}

TEST_F(sysfs_env, a_kind_without_sysfs_operations_gets_no_files)
{
    kobject &bare = local();
    // The kobject itself is added normally and gets its directory; the missing operations matter
    // only once a file is created in it.
    add(&bare, "bare", &obj, &no_ops_ktype);
    test_attribute a{{"a", 0444}};
    const std::string before = sys_tree();
    warn_capture w;
    EXPECT_EQ(sysfs_create_file(&bare, &a.attr), -EINVAL);
    EXPECT_EQ(w.traps, 1);
    EXPECT_NE(test_log::plain().find("missing sysfs attribute operations for kobject: bare"), std::string::npos);
    EXPECT_EQ(sys_tree(), before);
    // Missing kobject or directory.
    kobject nodir{};
    // A zeroed kobject has a null dir, and that is refused with the same error as a null kobject.
    EXPECT_EQ(sysfs_create_file(&nodir, &a.attr), -EINVAL);
    EXPECT_EQ(sysfs_create_file(nullptr, &a.attr), -EINVAL);
}

TEST_F(sysfs_env, links_point_at_directories_and_a_rename_through_another_target_is_refused)
{
    kobject &a = local(), &b = local();
    add(&a, "a", &obj, &forward_ktype);
    add(&b, "b", &obj, &forward_ktype);
    ASSERT_EQ(sysfs_create_link(&obj, &a, "to_a"), 0);
    kernfs_node *link = kernfs_find_and_get(obj.dir, "to_a");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(kernfs_type(link), KERNFS_LINK);
    // The link holds the target's node itself, not a path, which is what a rename can compare with
    // the kobject it is given.
    EXPECT_EQ(link->symlink.target_kn, a.dir);
    EXPECT_EQ(link->mode, S_IFLNK | 0777);
    kernfs_put(link);

    test_log::clear();
    EXPECT_EQ(sysfs_create_link(&obj, &b, "to_a"), -EEXIST);
    EXPECT_NE(test_log::plain().find("cannot create duplicate filename '/" + name + "/to_a'"), std::string::npos);
    // The variant without a warning returns the same error, so callers can probe for a name that
    // may exist.
    EXPECT_EQ(sysfs_create_link_nowarn(&obj, &b, "to_a"), -EEXIST);
    const std::string before = sys_tree();
    // The link exists but points at a, so naming b as its target is -EINVAL; a name that is not
    // there gives -ENOENT. Neither call may alter the tree.
    EXPECT_EQ(sysfs_rename_link_ns(&obj, &b, "to_a", "renamed", nullptr), -EINVAL);
    EXPECT_EQ(sysfs_rename_link_ns(&obj, &a, "missing", "renamed", nullptr), -ENOENT);
    EXPECT_EQ(sys_tree(), before);
    EXPECT_EQ(sysfs_rename_link_ns(&obj, &a, "to_a", "renamed", nullptr), 0);
    EXPECT_FALSE(exists(obj.dir, "to_a"));
    sysfs_delete_link(&obj, &a, "renamed");
    EXPECT_FALSE(exists(obj.dir, "renamed"));

    // A kobject without directory: -EFAULT for its links, -ENOENT for a link to it.
    kobject none{};
    EXPECT_EQ(sysfs_create_link(&none, &a, "x"), -EFAULT);
    EXPECT_EQ(sysfs_create_link(&obj, &none, "x"), -ENOENT);
    // Directories: rename and move, and a mount point nothing may be added to.
    EXPECT_EQ(sysfs_rename_dir_ns(&a, "a2", nullptr), 0);
    EXPECT_STREQ(a.dir->name, "a2");
    // The node is moved under b and keeps the name a2 it was given just before.
    EXPECT_EQ(sysfs_move_dir_ns(&a, &b, nullptr), 0);
    EXPECT_EQ(a.dir->parent, b.dir);
    ASSERT_EQ(sysfs_create_mount_point(&obj, "mnt"), 0);
    kernfs_node *mnt = kernfs_find_and_get(obj.dir, "mnt");
    EXPECT_EQ(PTR_ERR(kernfs_create_dir(mnt, "x", 0755, nullptr)), -ENOENT);
    kernfs_put(mnt);
    sysfs_remove_mount_point(&obj, "mnt");
    EXPECT_FALSE(exists(obj.dir, "mnt"));
}

TEST_F(sysfs_env, owners_and_modes_are_stored_in_the_node)
{
    test_attribute a{{"owned", 0444}, [](kobject *, char *buf) { return vorel::ssize_t(sysfs_emit(buf, "o\n")); }};
    ASSERT_EQ(sysfs_create_file(&obj, &a.attr), 0);
    EXPECT_EQ(sysfs_file_change_owner(&obj, "owned", 1000, 100), 0);
    kernfs_node *kn = kernfs_find_and_get(obj.dir, "owned");
    ASSERT_NE(kn, nullptr);
    // The attributes hang off the node by a pointer, so the checks that follow need it to be
    // non-null.
    ASSERT_NE(kn->iattr, nullptr);
    EXPECT_EQ(kn->iattr->ia_uid, 1000u);
    EXPECT_EQ(kn->iattr->ia_gid, 100u);
    // Changing the mode replaces the permission bits and keeps the file type. The node looked up
    // earlier shows the new value, so it is changed in place.
    EXPECT_EQ(sysfs_chmod_file(&obj, &a.attr, 0400), 0);
    EXPECT_EQ(kn->mode, S_IFREG | 0400);
    kernfs_put(kn);
    EXPECT_EQ(sysfs_file_change_owner(&obj, "missing", 1, 1), -ENOENT);
    EXPECT_EQ(sysfs_file_change_owner(&obj, nullptr, 1, 1), -EINVAL);
    EXPECT_EQ(sysfs_change_owner(&obj, 5, 6), 0);
    EXPECT_EQ(obj.dir->iattr->ia_uid, 5u);
    // A link made now takes its target's owner.
    kobject &t = local();
    add(&t, "t", &obj, &forward_ktype);
    // The target's owner has to be set before the link is made, since the link picks up 7 at
    // creation.
    ASSERT_EQ(sysfs_change_owner(&t, 7, 8), 0);
    ASSERT_EQ(sysfs_create_link(&obj, &t, "l"), 0);
    kernfs_node *l = kernfs_find_and_get(obj.dir, "l");
    EXPECT_EQ(l->iattr->ia_uid, 7u);
    kernfs_put(l);
    EXPECT_EQ(sysfs_link_change_owner(&obj, &t, "l", 9, 9), 0);
    // The link l points at t, so passing obj as the target is refused, as it is for a rename.
    EXPECT_EQ(sysfs_link_change_owner(&obj, &obj, "l", 9, 9), -EINVAL);
}

TEST_F(sysfs_env, a_store_removing_its_own_attribute_returns_and_a_second_caller_gets_false)
{
    // The callback captures nothing and reaches its state through statics. They keep their values
    // if the test runs again in the same process, so each is reset before use.
    static wait_queue_head wq;
    init_waitqueue_head(&wq);
    static bool gate;
    gate = false;
    static int inside;
    inside = 0;
    static std::vector<bool> results;
    results.clear();
    static test_attribute self{{"delete", 0200}};
    self.store = [](kobject *k, const char *, size_t n) {
        inside++;
        // Both writers wait here, inside store, so both are using the file when the removal
        // begins.
        wait_event(wq, gate);
        // An ordinary removal waits for running callbacks to finish and would wait for this one
        // too. The self variant lets go of the caller's own hold first and tells by its result
        // whether this call did the removal.
        results.push_back(sysfs_remove_file_self(k, &self.attr));
        return vorel::ssize_t(n);
    };
    ASSERT_EQ(sysfs_create_file(&obj, &self.attr), 0);
    auto &w1 = spawn();
    auto &w2 = spawn();
    vorel::ssize_t r1 = 0, r2 = 0;
    run(w1, [&] { r1 = write(name + "/delete", "1"); });
    run(w2, [&] { r2 = write(name + "/delete", "1"); });
    // Both tasks must be inside store before the gate opens; otherwise one could remove the file
    // before the other had opened it.
    ASSERT_EQ(inside, 2);
    // The gate is set before the wake-up because woken tasks check the condition again and would
    // go back to sleep if it were still false.
    gate = true;
    wake_up_all(&wq);
    settle();
    EXPECT_FALSE(w1.busy || w2.busy);
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(r2, 1);
    ASSERT_EQ(results.size(), 2u);
    // Either task may win, so the test compares the two results with each other and not with a
    // fixed order.
    EXPECT_NE(results[0], results[1]) << "exactly one caller removed it";
    EXPECT_FALSE(exists(obj.dir, "delete"));
}

TEST_F(sysfs_env, a_notification_queues_the_file_once_and_missing_pieces_do_nothing)
{
    test_attribute state{{"state", 0444}, [](kobject *, char *buf) { return sysfs_emit(buf, "on\n"); }};
    test_attribute inner{{"inner", 0444}, [](kobject *, char *buf) { return sysfs_emit(buf, "in\n"); }};
    // The null entry ends the list of attributes.
    sysfs_attribute *in_group[] = {&inner.attr, nullptr};
    const attribute_group grp = {.name = "grp", .attrs = in_group};
    ASSERT_EQ(sysfs_create_file(&obj, &state.attr), 0);
    ASSERT_EQ(sysfs_create_group(&obj, &grp), 0);
    kernfs_node *kn = kernfs_find_and_get(obj.dir, "state");
    kernfs_node *grp_dir = kernfs_find_and_get(obj.dir, "grp");
    kernfs_node *in = kernfs_find_and_get(grp_dir, "inner");
    ASSERT_TRUE(kn && grp_dir && in);
    wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    // The counts already include the references taken by the lookups above, so later checks
    // compare differences, not absolute numbers.
    int base = atomic_read(&kn->count), in_base = atomic_read(&in->count);

    // Twice in a row: one queued entry holding one reference.
    sysfs_notify(&obj, nullptr, "state");
    sysfs_notify(&obj, nullptr, "state");
    // The link is non-null even for a lone entry, so null can mean not queued. That is how the
    // second call knows to add neither an entry nor a reference.
    EXPECT_NE(kn->attr.notify_next, nullptr);
    EXPECT_EQ(atomic_read(&kn->count), base + 1);
    // A file in a subdirectory; missing directories and attributes change nothing.
    sysfs_notify(&obj, "grp", "inner");
    EXPECT_EQ(atomic_read(&in->count), in_base + 1);
    sysfs_notify(&obj, "nodir", "state");
    sysfs_notify(&obj, nullptr, "nofile");
    // The name state exists in obj's directory but not in grp, and the lookup must not fall back
    // to the parent.
    sysfs_notify(&obj, "grp", "state");
    EXPECT_EQ(atomic_read(&kn->count), base + 1);

    // The work hands every queued node on and gives its reference back.
    wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    EXPECT_EQ(kn->attr.notify_next, nullptr);
    EXPECT_EQ(in->attr.notify_next, nullptr);
    EXPECT_EQ(atomic_read(&kn->count), base);
    EXPECT_EQ(atomic_read(&in->count), in_base);
    // Queued again after the drain.
    sysfs_notify(&obj, nullptr, "state");
    // Clearing the link during the drain is what lets the file be queued again; a stale mark would
    // make this call do nothing.
    EXPECT_EQ(atomic_read(&kn->count), base + 1);
    wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    EXPECT_EQ(atomic_read(&kn->count), base);

    // Only files are notified: a directory warns and is not queued (no reference taken).
    int dir_base = atomic_read(&grp_dir->count);
    warn_capture w;
    kernfs_notify(grp_dir);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(atomic_read(&grp_dir->count), dir_base);
    kernfs_put(in);
    kernfs_put(grp_dir);
    kernfs_put(kn);
    sysfs_remove_group(&obj, &grp);
}
