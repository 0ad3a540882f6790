// Loading and unloading modules through the system calls on the booted kernel: module files
// built here (their init and exit pointers and export tables hold addresses of this test
// program, so nothing of them needs relocating), loaded from user memory or from a tmpfs file,
// run, pinned and removed; the duplicate checks, the merging of concurrent loads of one file,
// and bad input of every argument leaving nothing behind.
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_memory.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/crash_services.h>
#include <vorel/exit.h>
#include <vorel/export.h>
#include <vorel/printk.h>
#include <vorel/module.h>
#include <vorel/panic.h>
#include <vorel/rcupdate.h>
#include <vorel/signal.h>
#include <vorel/workqueue.h>

#include <atomic>
#include <functional>
#include <deque>

#include "../splice/splice_env.h"
#include "kernel/module/internal.h"
#include "module_image.h"

using namespace vorel;
using namespace module_image;
using splice_test::open_fd;
using splice_test::write_fd;

namespace {

// What a test module's init and exit do.
struct behaviour {
    std::atomic<int> init_calls{0}, exit_calls{0};
    int init_result = 0;
    std::atomic<bool> hold{false}; // init waits while set
};
behaviour beh;

int test_init()
{
    beh.init_calls++;
    while (beh.hold.load())
        schedule_timeout_uninterruptible(1);
    return beh.init_result;
}
void test_exit() { beh.exit_calls++; }

struct import {
    std::string name;
    bool weak;
};

struct mod_spec {
    std::string name;
    int (*init)() = test_init;
    void (*exit)() = test_exit;
    std::vector<std::string> exports;
    std::vector<import> imports;
    std::string info; // more "tag=value" texts, each with its NUL
};

// Export names and the empty namespace at stable addresses of this program.
std::deque<std::string> name_pool;
const char no_namespace[] = "";

void put_native(std::string &s, size_t off, u32 v) { std::memcpy(&s[off], &v, 4); }

std::vector<section> module_file_sections(const mod_spec &m)
{
    std::string modinfo = "name=" + m.name + '\0' + "vermagic=" + VOREL_RELEASE + " preempt mod_unload " + '\0' +
                          "intree=Y" + '\0' + m.info;
    std::string rec = record(m.name.c_str());
    put_native(rec, 188, u32(uintptr_t(m.init)));
    put_native(rec, 384, u32(uintptr_t(m.exit)));
    // Symbols: the null one, a defined one in .text, then the imports.
    std::string strtab(1, '\0');
    std::string syms(32, '\0');
    put32(syms, 16, u32(strtab.size()));
    strtab += std::string("code") + '\0';
    syms[16 + 12] = 0x12;
    put16(syms, 16 + 14, 1);
    for (const import &i : m.imports) {
        std::string s(16, '\0');
        put32(s, 0, u32(strtab.size()));
        strtab += i.name + '\0';
        s[12] = char((i.weak ? 2 : 1) << 4);
        syms += s;
    }
    std::vector<section> secs = {
        {"", 0, 0, ""},
        {".text", 1, 0x6, std::string(40, '\x60'), 4},
        {".init.text", 1, 0x6, std::string(8, '\x60'), 4},
        {".modinfo", 1, 0x2, modinfo, 1},
        {".gnu.linkonce.this_module", 1, 0x3, rec, 32},
        {".symtab", 2, 0, syms, 4, 6, 1, 16},
        {".strtab", 3, 0, strtab, 1},
        {".plt", 8, 0x7, "", 4},
        {".init.plt", 8, 0x7, "", 4},
    };
    if (!m.exports.empty()) {
        std::vector<std::string> names = m.exports;
        std::sort(names.begin(), names.end());
        std::string tab, flags;
        for (const std::string &n : names) {
            name_pool.push_back(n);
            std::string e(12, '\0');
            put_native(e, 0, 0x1000 + u32(tab.size()));
            put_native(e, 4, u32(uintptr_t(name_pool.back().c_str())));
            put_native(e, 8, u32(uintptr_t(no_namespace)));
            tab += e;
            flags += '\0';
        }
        secs.push_back({"__ksymtab", 1, 0x2, tab, 4});
        secs.push_back({"__kflagstab", 1, 0x2, flags, 1});
    }
    return secs;
}

std::string module_file(const mod_spec &m) { return build(module_file_sections(m)); }

long init_module(const std::string &img, const char *args = "")
{
    void *u = test_user::place(img);
    return ksys_init_module(u, img.size(), static_cast<const char *>(test_user::place(args, std::strlen(args) + 1)));
}

long delete_module(const std::string &name, unsigned flags = 0)
{
    return ksys_delete_module(static_cast<const char *>(test_user::place(name.c_str(), name.size() + 1)), flags);
}

module *listed(const char *name)
{
    mutex_lock(&module_mutex);
    module *m = find_module_all(name, std::strlen(name), true);
    mutex_unlock(&module_mutex);
    return m;
}

// Nothing of any module is left: no list entry, and the pages are back once the deferred
// frees ran.
void expect_nothing_left(long pages_before, const char *what)
{
    EXPECT_TRUE(list_empty(&modules)) << what;
    flush_module_init_free_work();
    rcu_barrier();
    flush_workqueue(system_wq);
    EXPECT_EQ(test_kernel::pages_in_use(), pages_before) << what;
}

void reset()
{
    beh.init_calls = 0;
    beh.exit_calls = 0;
    beh.init_result = 0;
    beh.hold = false;
}

struct module_load : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // /sys/module, where a loaded module gets its directory.
        if (!module_kset)
            ASSERT_EQ(param_sysfs_init(), 0);
        reset();
    }
};

} // namespace

TEST_F(module_load, a_module_loads_goes_live_frees_its_init_memory_and_unloads)
{
    splice_test::run([](dirops_test::tree &) {
        std::string img = module_file({"alpha"});
        long before = test_kernel::pages_in_use();
        ASSERT_EQ(init_module(img, "async_probe"), 0) << test_log::plain();
        module *m = listed("alpha");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(beh.init_calls, 1);
        EXPECT_EQ(m->state, MODULE_STATE_LIVE);
        EXPECT_EQ(module_refcount(m), 0);
        EXPECT_STREQ(m->args, "async_probe");
        EXPECT_TRUE(m->async_probe_requested);
        // The init regions are handed to the deferred free: gone from the record at once.
        EXPECT_EQ(m->mem[MOD_INIT_TEXT].base, nullptr);
        EXPECT_EQ(m->mem[MOD_INIT_TEXT].size, 0u);
        EXPECT_NE(m->mem[MOD_TEXT].base, nullptr);
        // The same name again: -EEXIST, with nothing new listed.
        EXPECT_EQ(init_module(img), -EEXIST);
        EXPECT_EQ(beh.init_calls, 1);

        EXPECT_EQ(delete_module("alpha"), 0);
        EXPECT_EQ(beh.exit_calls, 1);
        EXPECT_STREQ(last_unloaded_module_name, "alpha");
        expect_nothing_left(before, "after the unload");
    });
}

// The init function's result becomes the load's; a failed init leaves nothing.
TEST_F(module_load, init_results)
{
    splice_test::run([](dirops_test::tree &) {
        struct row {
            int init_result, load_result;
            bool listed;
        } rows[] = {
            {-EEXIST, -EBUSY, false},
            {-ENOMEM, -ENOMEM, false},
            {-EINVAL, -EINVAL, false},
            {3, 0, true},
        };
        for (const row &r : rows) {
            reset();
            beh.init_result = r.init_result;
            long before = test_kernel::pages_in_use();
            test_log::clear();
            EXPECT_EQ(init_module(module_file({"beta"})), r.load_result) << r.init_result;
            EXPECT_EQ(beh.init_calls, 1);
            EXPECT_EQ(listed("beta") != nullptr, r.listed);
            if (r.init_result > 0) {
                EXPECT_NE(test_log::plain().find("beta: init suspiciously returned 3, it should follow 0/-E convention"),
                          std::string::npos);
                EXPECT_EQ(delete_module("beta"), 0);
            }
            expect_nothing_left(before, "init result row");
        }
    });
}

// A module that uses another's export holds a reference through its usage record: the used one
// cannot go, not even by force; an outstanding reference blocks the delete unless forced (which
// taints); init without exit needs the force.
TEST_F(module_load, deletes_refused_while_used_or_pinned)
{
    splice_test::run([](dirops_test::tree &) {
        long before = test_kernel::pages_in_use();
        mod_spec a{"owner_a"};
        a.exports = {"a_two", "a_one"};
        ASSERT_EQ(init_module(module_file(a)), 0) << test_log::plain();
        mod_spec b{"user_b"};
        b.imports = {{"a_one", false}, {"a_two", false}, {"nowhere_weak", true}};
        ASSERT_EQ(init_module(module_file(b)), 0) << test_log::plain();
        module *ma = listed("owner_a");
        EXPECT_EQ(module_refcount(ma), 1) << "one usage record for two symbols";
        // Reports list both, newest first.
        test_log::clear();
        print_modules();
        EXPECT_NE(test_log::plain().find("Modules linked in: user_b owner_a"), std::string::npos) << test_log::plain();
        EXPECT_EQ(delete_module("owner_a"), -EWOULDBLOCK);
        EXPECT_EQ(delete_module("owner_a", O_TRUNC), -EWOULDBLOCK);
        // A third module exporting a name that exists already does not load.
        mod_spec dup{"dup_c"};
        dup.exports = {"a_one"};
        test_log::clear();
        EXPECT_EQ(init_module(module_file(dup)), -ENOEXEC);
        EXPECT_NE(test_log::plain().find("dup_c: exports duplicate symbol a_one (owned by owner_a)"),
                  std::string::npos);
        EXPECT_EQ(listed("dup_c"), nullptr);

        EXPECT_EQ(delete_module("user_b"), 0);
        EXPECT_EQ(module_refcount(ma), 0);
        // One outstanding reference.
        ASSERT_TRUE(try_module_get(ma));
        EXPECT_EQ(delete_module("owner_a"), -EWOULDBLOCK);
        EXPECT_EQ(module_refcount(ma), 1);
        EXPECT_EQ(delete_module("owner_a", O_TRUNC), 0);
        EXPECT_TRUE(test_taint(TAINT_FORCED_RMMOD));
        EXPECT_EQ(listed("owner_a"), nullptr);

        mod_spec noexit{"no_exit", test_init, nullptr};
        ASSERT_EQ(init_module(module_file(noexit)), 0);
        EXPECT_EQ(delete_module("no_exit"), -EBUSY);
        EXPECT_EQ(delete_module("no_exit", O_TRUNC), 0);
        mod_spec neither{"neither", nullptr, nullptr};
        ASSERT_EQ(init_module(module_file(neither)), 0);
        EXPECT_EQ(delete_module("neither"), 0);
        expect_nothing_left(before, "after the deletes");
    });
}

TEST_F(module_load, a_going_module_refuses_references_with_a_count_left)
{
    module m{};
    m.state = MODULE_STATE_GOING;
    atomic_set(&m.refcnt, 2);
    EXPECT_FALSE(try_module_get(&m));
    m.state = MODULE_STATE_LIVE;
    EXPECT_TRUE(try_module_get(&m));
    EXPECT_EQ(module_refcount(&m), 2);
}

TEST_F(module_load, an_unknown_strong_symbol_fails_the_load_naming_every_missing_one)
{
    splice_test::run([](dirops_test::tree &) {
        long before = test_kernel::pages_in_use();
        mod_spec m{"needs"};
        m.imports = {{"missing_one", false}, {"missing_two", false}, {"weak_one", true}};
        test_log::clear();
        EXPECT_EQ(init_module(module_file(m)), -ENOENT);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("needs: Unknown symbol missing_one (err -2)"), std::string::npos) << log;
        EXPECT_NE(log.find("needs: Unknown symbol missing_two (err -2)"), std::string::npos) << log;
        EXPECT_EQ(log.find("weak_one"), std::string::npos) << log;
        EXPECT_EQ(beh.init_calls, 0);
        expect_nothing_left(before, "unknown symbol");
    });
}

// Bad input of every argument: a clear error, and nothing listed, allocated or referenced.
TEST_F(module_load, bad_input_leaves_nothing)
{
    splice_test::run([](dirops_test::tree &t) {
        std::string good = module_file({"gamma"});
        std::string garbage(4096, '\0');
        for (size_t i = 0; i < garbage.size(); i++)
            garbage[i] = char(i * 131 + 7);
        int rd = open_fd(t, "gamma.ko");
        ASSERT_EQ(write_fd(rd, good), long(good.size()));
        splice_test::close_fd(rd);
        rd = open_fd(t, "gamma.ko", O_RDONLY);
        int wo = open_fd(t, "gamma.ko", O_WRONLY);
        int junk = open_fd(t, "junk");
        ASSERT_EQ(write_fd(junk, garbage), long(garbage.size()));
        splice_test::close_fd(junk);
        junk = open_fd(t, "junk", O_RDONLY);
        // The files' pages and names stay; everything else is counted.
        long before = test_kernel::pages_in_use();
        std::string header_only = good.substr(0, 52);
        std::string truncated = good.substr(0, good.size() / 2);
        void *ugood = test_user::place(good);
        const char *noargs = static_cast<const char *>(test_user::place("", 1));
        struct row {
            const char *what;
            const void *image;
            unsigned long len;
            const char *args;
            long result;
        } rows[] = {
            {"51 bytes", ugood, 51, noargs, -ENOEXEC},
            {"0 bytes", ugood, 0, noargs, -ENOEXEC},
            {"header only", test_user::place(header_only), 52, noargs, -ENOEXEC},
            {"random bytes", test_user::place(garbage), garbage.size(), noargs, -ENOEXEC},
            {"truncated", test_user::place(truncated), truncated.size(), noargs, -ENOEXEC},
            {"unmapped image", test_user::unmapped(), good.size(), noargs, -EFAULT},
            {"length past the mapping", ugood, good.size() + 65536 * 2, noargs, -EFAULT},
            {"unmapped arguments", ugood, good.size(), static_cast<const char *>(test_user::unmapped()), -EFAULT},
        };
        for (const row &r : rows) {
            EXPECT_EQ(ksys_init_module(r.image, r.len, r.args), r.result) << r.what;
            EXPECT_TRUE(list_empty(&modules)) << r.what;
        }

        // finit_module: descriptors and flags.
        // A file open for writing anywhere is not read.
        EXPECT_EQ(ksys_finit_module(rd, noargs, 0), -ETXTBSY);
        EXPECT_EQ(ksys_finit_module(wo, noargs, 0), -EBADF) << "write-only";
        splice_test::close_fd(wo);
        struct frow {
            const char *what;
            int fd;
            int flags;
            long result;
        } frows[] = {
            {"no descriptor", 999, 0, -EBADF},
            {"negative descriptor", -1, 0, -EBADF},
            {"unknown flag", rd, 8, -EINVAL},
            {"high flag", rd, int(0x80000000u), -EINVAL},
            {"compressed", rd, 4, -EOPNOTSUPP},
            {"random bytes", junk, 0, -ENOEXEC},
        };
        for (const frow &r : frows) {
            EXPECT_EQ(ksys_finit_module(r.fd, noargs, r.flags), r.result) << r.what;
            EXPECT_TRUE(list_empty(&modules)) << r.what;
        }

        // delete_module: names and flags.
        ASSERT_EQ(ksys_finit_module(rd, noargs, 0), 0) << test_log::plain();
        std::string n59(59, 'x'), n60(60, 'x');
        void *end_at_page = test_user::place("gam", 3, true); // no NUL before the fault
        struct drow {
            const char *what;
            const char *name;
            unsigned flags;
            long result;
        } drows[] = {
            {"empty name", static_cast<const char *>(test_user::place("", 1)), 0, -ENOENT},
            {"59 characters", static_cast<const char *>(test_user::place(n59.c_str(), 60)), 0, -ENOENT},
            {"60 characters", static_cast<const char *>(test_user::place(n60.c_str(), 61)), 0, -ENOENT},
            {"unmapped name", static_cast<const char *>(test_user::unmapped()), 0, -EFAULT},
            {"name running into a fault", static_cast<const char *>(end_at_page), 0, -EFAULT},
            {"prefix of a listed name", static_cast<const char *>(test_user::place("gam", 4)), 0, -ENOENT},
        };
        for (const drow &r : drows)
            EXPECT_EQ(ksys_delete_module(r.name, r.flags), r.result) << r.what;
        EXPECT_NE(listed("gamma"), nullptr);
        // Flags other than the force bit are ignored.
        EXPECT_EQ(delete_module("gamma", 0x7ffffdff), 0);

        // Without the capability, or with loading disabled: -EPERM for all three.
        cred *c = prepare_creds();
        c->cap_effective &= ~(kernel_cap_t(1) << CAP_SYS_MODULE);
        const cred *old = override_creds(c);
        EXPECT_EQ(ksys_init_module(ugood, good.size(), noargs), -EPERM);
        EXPECT_EQ(ksys_finit_module(rd, noargs, 0), -EPERM);
        EXPECT_EQ(delete_module("gamma"), -EPERM);
        revert_creds(old);
        put_cred(c);
        modules_disabled = 1;
        EXPECT_EQ(ksys_init_module(ugood, good.size(), noargs), -EPERM);
        EXPECT_EQ(ksys_finit_module(rd, noargs, 0), -EPERM);
        EXPECT_EQ(delete_module("gamma"), -EPERM);
        modules_disabled = 0;
        expect_nothing_left(before, "after the bad input");
        splice_test::close_fd(rd);
        splice_test::close_fd(junk);
    });
}

// Malformed images through init_module: each refused with its error and a message before any
// byte outside the file is read or written, and nothing of them left behind. The images are
// the valid file with one field of one section changed: its sections are 1 .text, 2
// .init.text, 3 .modinfo, 4 the record, 5 .symtab (strings in 6), 6 .strtab, 7 .plt, 8
// .init.plt, 9 the section-name table.
TEST_F(module_load, malformed_images_are_refused_and_leave_nothing)
{
    splice_test::run([](dirops_test::tree &) {
        const std::vector<section> base = module_file_sections({"bad"});
        const std::string good = build(base);
        // One user buffer for all of them: a fresh mapping per image would run out of addresses.
        void *ubuf = test_user::place(nullptr, good.size() + 4096);
        auto init_module = [&](const std::string &img) {
            if (img.size() > good.size() + 4096)
                return ::init_module(img);
            test_user::write(ubuf, img.data(), img.size());
            return ksys_init_module(ubuf, img.size(), static_cast<const char *>(ubuf) + good.size() + 4095);
        };
        auto delete_module = [&](const char *name) {
            test_user::write(ubuf, name, std::strlen(name) + 1);
            return ksys_delete_module(static_cast<const char *>(ubuf), 0);
        };
        long before = test_kernel::pages_in_use();
        using mutate = std::function<void(std::string &)>;
        auto field = [](unsigned sec, size_t off, unsigned long v) {
            return [=](std::string &img) { put32(img, shdr_at(img, sec) + off, v); };
        };
        auto both = [](mutate a, mutate b) {
            return [=](std::string &img) {
                a(img);
                b(img);
            };
        };
        auto with_sections = [&](std::function<void(std::vector<section> &)> f) {
            return [=](std::string &img) {
                std::vector<section> v = base;
                f(v);
                img = build(v);
            };
        };
        const unsigned long far = 0x7ff00000;
        // The smallest such file: the header and three section headers, the name table (section
        // 1) a no-bits section far past the end.
        std::string tiny(172, '\0');
        {
            std::vector<section> none = {{"", 0, 0, ""}};
            std::string h = build(none);
            tiny.replace(0, 52, h.substr(0, 52));
            put32(tiny, 32, 52);
            put16(tiny, 48, 3);
            put16(tiny, 50, 1);
            put32(tiny, 52 + 40 + 4, 8);
            put32(tiny, 52 + 40 + 16, far);
            put32(tiny, 52 + 40 + 20, 16);
            put32(tiny, 52 + 80 + 4, 1);
            put32(tiny, 52 + 80 + 16, 0);
            put32(tiny, 52 + 80 + 20, 0);
        }
        struct row {
            const char *what;
            mutate m;
            long err;
            const char *message;
        } rows[] = {
            {"172-byte file with a no-bits name table", [&](std::string &img) { img = tiny; }, -ENOEXEC,
             "section name table (section 1 type 8) is not a string table\n"},
            {"no-bits name table far out", both(field(9, 4, 8), field(9, 16, far)), -ENOEXEC,
             "section name table (section 9 type 8) is not a string table\n"},
            {"name table of code", field(9, 4, 1), -ENOEXEC, "section name table (section 9 type 1) is not a string table\n"},
            {"name table is the symbol table", [](std::string &img) { put16(img, 50, 5); }, -ENOEXEC,
             "section name table (section 5 type 2) is not a string table\n"},
            {"no-bits symbol strings far out", both(field(6, 4, 8), field(6, 16, far)), -ENOEXEC,
             "symbol string table (section 6 type 8) is not a string table\n"},
            {"symbol strings linked to code", field(5, 24, 1), -ENOEXEC,
             "symbol string table (section 1 type 1) is not a string table\n"},
            {"symbol strings linked to the symbols", field(5, 24, 5), -ENOEXEC,
             "symbol string table (section 5 type 2) is not a string table\n"},
            {"symbol strings past e_shnum", field(5, 24, 10), -ENOEXEC,
             "Invalid ELF sh_link!=SHN_UNDEF(10) or (sh_link(10) >= hdr->e_shnum(10)\n"},
            {"symbol strings link 0", field(5, 24, 0), -ENOEXEC,
             "Invalid ELF sh_link!=SHN_UNDEF(0) or (sh_link(0) >= hdr->e_shnum(10)\n"},
            {"symbol entry size 0", field(5, 36, 0), -ENOEXEC,
             "symbol table entries are not 16 bytes (entry size 0, table size 32)\n"},
            {"symbol entry size 24", field(5, 36, 24), -ENOEXEC,
             "symbol table entries are not 16 bytes (entry size 24, table size 32)\n"},
            {"symbol table of 31 bytes", field(5, 20, 31), -ENOEXEC,
             "symbol table entries are not 16 bytes (entry size 16, table size 31)\n"},
            {"no-bits information far out", both(field(3, 4, 8), field(3, 16, far)), -ENOEXEC,
             "module: .modinfo section (type 8) has no contents in the file\n"},
            {"symbols over the strings",
             [](std::string &img) { put32(img, shdr_at(img, 5) + 16, get32(img, shdr_at(img, 6) + 16)); }, -ENOEXEC,
             "Invalid ELF image: overlapping contents"},
            {"record over the section headers", field(4, 16, 0), -ENOEXEC, "Invalid ELF image: overlapping contents"},
            {"code over the file header", field(1, 16, 8), -ENOEXEC, "Invalid ELF image: overlapping contents at offset 8\n"},
            {"name table over the section headers",
             [](std::string &img) { put32(img, shdr_at(img, 9) + 16, get32(img, 32) + 8); }, -ENOEXEC,
             "Invalid ELF image: overlapping contents"},
            {"an empty name",
             [](std::string &img) {
                 size_t at = img.find(std::string("name=bad") + '\0');
                 img.replace(at, 8, std::string("name=") + std::string(3, '\0'));
             },
             -ENOEXEC, "module has an empty name\n"},
            {"strings named as the stubs",
             with_sections([](auto &v) {
                 v[7].name = ".plt.unused";
                 v[6].name = ".plt";
             }),
             -ENOEXEC, "module_32: stub section 6 has type 3\n"},
            {"no-bits sections past 4 GiB",
             with_sections([](auto &v) {
                 v.push_back({".bss", 8, 0x3, "", 16, 0, 0, 0, 0xfffff000u});
                 v.push_back({".bss.more", 8, 0x3, "", 16, 0, 0, 0, 0x2000u});
             }),
             -ENOEXEC, "does not fit in a module region\n"},
        };
        for (const row &r : rows) {
            std::string img = good;
            r.m(img);
            test_log::clear();
            EXPECT_EQ(init_module(img), r.err) << r.what << "\n" << test_log::plain();
            EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << r.what << "\n" << test_log::plain();
            EXPECT_TRUE(list_empty(&modules)) << r.what;
        }

        // Cut at every boundary of the header, the section table and each section's contents.
        std::vector<size_t> cuts = {0, 51, 52, get32(good, 32)};
        for (unsigned i = 1; i < 10; i++) {
            cuts.push_back(shdr_at(good, i));
            cuts.push_back(get32(good, shdr_at(good, i) + 16));
            cuts.push_back(get32(good, shdr_at(good, i) + 16) + get32(good, shdr_at(good, i) + 20));
        }
        cuts.push_back(good.size() - 1);
        for (size_t cut : cuts) {
            if (cut >= good.size())
                continue;
            EXPECT_EQ(init_module(good.substr(0, cut)), -ENOEXEC) << "cut at " << cut;
            EXPECT_TRUE(list_empty(&modules)) << "cut at " << cut;
        }

        expect_nothing_left(before, "after the refused images");
        // Every section's type, offset, size, link and entry made wrong in turn: whatever the
        // result, nothing is read or written outside the file (the sanitizers watch) and a module
        // that still loads goes again whole.
        const unsigned long bad_values[] = {0x7ff00000, 0xfffffff0, good.size(), 10, 0xffff};
        const unsigned types[] = {1, 2, 3, 4, 8};
        long sweep_base = -1;
        for (unsigned i = 1; i < 10; i++) {
            std::vector<mutate> ms;
            for (unsigned t : types) {
                ms.push_back(field(i, 4, t));
                for (unsigned long v : bad_values)
                    ms.push_back(both(field(i, 4, t), field(i, 16, v)));
            }
            for (unsigned long v : bad_values)
                for (size_t off : {size_t(16), size_t(20), size_t(24), size_t(28), size_t(32), size_t(36)})
                    ms.push_back(field(i, off, v));
            for (const mutate &m : ms) {
                std::string img = good;
                m(img);
                long r = init_module(img);
                if (!r) {
                    EXPECT_EQ(delete_module("bad"), 0) << "section " << i;
                    // Its deferred frees run before the next load, as between two real ones.
                    flush_module_init_free_work();
                    rcu_barrier();
                    flush_workqueue(system_wq);
                    // The first load of a changed file fills caches that stay; count from there.
                    if (sweep_base < 0)
                        sweep_base = test_kernel::pages_in_use();
                }
                EXPECT_TRUE(list_empty(&modules)) << "section " << i;
            }
        }
        expect_nothing_left(sweep_base, "after the changed sections");
    });
}

// Relocations that name no section, or a section the layout leaves out of the module's memory
// (a read-only-after-init section among the init ones, with no bytes in the file), are not
// applied; a call that needs a stub from a stub section left out of memory is refused.
TEST_F(module_load, relocations_outside_the_modules_memory_are_not_applied)
{
    splice_test::run([](dirops_test::tree &) {
        long before = test_kernel::pages_in_use();
        // One relocation: a 24-bit call at the start of section target to the absolute symbol 2
        // (value 0, out of a direct call's reach from module memory).
        auto with_rela = [](unsigned target, unsigned long offset) {
            std::vector<section> v = module_file_sections({"rel"});
            std::string sym(16, '\0');
            put16(sym, 14, 0xfff1);
            v[5].data += sym;
            std::string rela(12, '\0');
            put32(rela, 0, offset);
            put32(rela, 4, 2u << 8 | 10);
            v.push_back({".rela.x", 4, 0, rela, 4, 5, target, 12});
            return v;
        };
        struct row {
            const char *what;
            std::vector<section> secs;
            long err;
            unsigned far = 0;
        } rows[] = {
            {"target past e_shnum", with_rela(99, 0), 0},
            {"target not allocated", with_rela(9, 0), 0},
            {"target left out, no bytes, far out",
             [&] {
                 auto v = with_rela(10, 0);
                 v.push_back({".init.rodata", 8, 0x200003, "", 4, 0, 0, 0, 64});
                 return v;
             }(),
             0, 10},
            {"stub section left out",
             [&] {
                 auto v = with_rela(2, 0);
                 v[8].flags = 0x200003;
                 return v;
             }(),
             -ENOEXEC},
        };
        for (row &r : rows) {
            std::string img = build(r.secs);
            // The left-out no-bits section's offset: far past the end of the file.
            if (r.far)
                put32(img, shdr_at(img, r.far) + 16, 0x7ff00000);
            test_log::clear();
            long got = init_module(img);
            EXPECT_EQ(got, r.err) << r.what << "\n" << test_log::plain();
            if (!got)
                EXPECT_EQ(delete_module("rel"), 0) << r.what;
            EXPECT_TRUE(list_empty(&modules)) << r.what;
        }
        expect_nothing_left(before, "after the relocations");
    });
}

// A 59-character name is a name: such a module loads and is deleted by it.
TEST_F(module_load, a_59_character_name_is_looked_up)
{
    splice_test::run([](dirops_test::tree &) {
        std::string n59(59, 'q');
        ASSERT_EQ(init_module(module_file({n59})), 0) << test_log::plain();
        EXPECT_EQ(delete_module(n59), 0);
        EXPECT_TRUE(list_empty(&modules));
    });
}

namespace {

struct finit_call {
    int fd;
    const char *args;
    std::atomic<long> result{1};
    std::atomic<bool> done{false};
};

int finit_caller(void *p)
{
    auto *c = static_cast<finit_call *>(p);
    c->result = ksys_finit_module(c->fd, c->args, 0);
    c->done = true;
    do_exit(0);
}

void wait_until(const std::function<bool()> &cond)
{
    for (int i = 0; i < 2000 && !cond(); i++)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(cond());
}

} // namespace

// Two loads of one file at once: one load, both callers get its result; a waiter interrupted by
// a signal returns -EINTR while the load goes on.
TEST_F(module_load, concurrent_loads_of_one_file_share_one_result)
{
    splice_test::run([](dirops_test::tree &t) {
        int fd = open_fd(t, "delta.ko");
        std::string img = module_file({"delta"});
        ASSERT_EQ(write_fd(fd, img), long(img.size()));
        splice_test::close_fd(fd);
        fd = open_fd(t, "delta.ko", O_RDONLY);
        const char *args = static_cast<const char *>(test_user::place("", 1));

        for (int init_result : {0, -EINVAL}) {
            reset();
            beh.init_result = init_result;
            beh.hold = true;
            finit_call first{fd, args}, second{fd, args}, third{fd, args};
            task_struct *t1 = test_user_task(finit_caller, &first, "finit-1");
            wait_until([] { return beh.init_calls.load() == 1; });
            task_struct *t2 = test_user_task(finit_caller, &second, "finit-2");
            task_struct *t3 = test_user_task(finit_caller, &third, "finit-3");
            wait_until([&] { return READ_ONCE(t2->state) == TASK_INTERRUPTIBLE && READ_ONCE(t3->state) == TASK_INTERRUPTIBLE; });
            // The third is interrupted while it waits.
            send_sig(SIGUSR1, t3, 1);
            wait_until([&] { return third.done.load(); });
            EXPECT_EQ(third.result, -EINTR);
            EXPECT_FALSE(second.done.load());
            beh.hold = false;
            wait_until([&] { return first.done.load() && second.done.load(); });
            EXPECT_EQ(first.result, init_result);
            EXPECT_EQ(second.result, init_result);
            EXPECT_EQ(beh.init_calls, 1) << "one load";
            put_task_struct(t1);
            put_task_struct(t2);
            put_task_struct(t3);
            if (!init_result)
                EXPECT_EQ(delete_module("delta"), 0);
            EXPECT_TRUE(list_empty(&modules));
        }
        // Afterwards the file loads again by itself.
        reset();
        EXPECT_EQ(ksys_finit_module(fd, args, 0), 0);
        EXPECT_EQ(delete_module("delta"), 0);
        EXPECT_TRUE(list_empty(&modules));
        splice_test::close_fd(fd);
    });
}

// A load of a name that is still coming waits for it; it then gets -EEXIST when the first
// succeeded, -EBUSY when it failed.
TEST_F(module_load, a_load_of_a_coming_name_waits_for_it)
{
    splice_test::run([](dirops_test::tree &t) {
        int fd = open_fd(t, "eps.ko");
        std::string img = module_file({"eps"});
        ASSERT_EQ(write_fd(fd, img), long(img.size()));
        splice_test::close_fd(fd);
        fd = open_fd(t, "eps.ko", O_RDONLY);
        const char *args = static_cast<const char *>(test_user::place("", 1));
        for (int init_result : {0, -EINVAL}) {
            reset();
            beh.init_result = init_result;
            beh.hold = true;
            finit_call first{fd, args};
            task_struct *t1 = test_user_task(finit_caller, &first, "finit-1");
            wait_until([] { return beh.init_calls.load() == 1; });
            static std::atomic<long> second_result;
            static std::atomic<bool> second_done;
            second_result = 1;
            second_done = false;
            static std::string image;
            image = img;
            task_struct *t2 = test_user_task(
                [](void *) -> int {
                    second_result = init_module(image);
                    second_done = true;
                    do_exit(0);
                },
                nullptr, "init-2");
            wait_until([&] { return READ_ONCE(t2->state) == TASK_INTERRUPTIBLE; });
            EXPECT_FALSE(second_done.load());
            beh.hold = false;
            wait_until([&] { return first.done.load() && second_done.load(); });
            EXPECT_EQ(first.result, init_result);
            EXPECT_EQ(second_result, init_result ? -EBUSY : -EEXIST);
            EXPECT_EQ(beh.init_calls, 1);
            put_task_struct(t1);
            put_task_struct(t2);
            if (!init_result)
                EXPECT_EQ(delete_module("eps"), 0);
            EXPECT_TRUE(list_empty(&modules));
        }
        splice_test::close_fd(fd);
    });
}

// The image's own exports: a table sorted by name with one flags byte per entry, searched
// before the modules'; a module may link against them and may not export a name again.
TEST_F(module_load, the_image_exports_are_sorted_searched_first_and_not_exported_twice)
{
    const kernel_symbol_entry *start = __start___ksymtab, *stop = __stop___ksymtab;
    ASSERT_GT(stop - start, 0);
    EXPECT_EQ(__stop___kflagstab - __start___kflagstab, stop - start);
    for (const kernel_symbol_entry *e = start + 1; e < stop; e++)
        EXPECT_LT(std::strcmp(e[-1].name, e->name), 0) << e->name;
    symbol_query q = {};
    q.name = "printk";
    ASSERT_TRUE(find_symbol(&q));
    EXPECT_EQ(q.owner, nullptr);
    EXPECT_EQ(q.sym->value, u32(uintptr_t(reinterpret_cast<const void *>(&vorel::printk))));
    EXPECT_STREQ(reinterpret_cast<const char *>(uintptr_t(q.sym->namespace_)), "");
    q.name = "module_put";
    ASSERT_TRUE(find_symbol(&q));
    EXPECT_EQ(q.sym->value, u32(uintptr_t(reinterpret_cast<const void *>(&vorel::module_put))));
    q.name = "no_such_export";
    EXPECT_FALSE(find_symbol(&q));

    splice_test::run([](dirops_test::tree &) {
        mod_spec user{"image_user"};
        user.imports = {{"printk", false}, {"try_module_get", false}};
        test_log::clear();
        ASSERT_EQ(init_module(module_file(user)), 0) << test_log::plain();
        EXPECT_EQ(test_log::plain().find("Unknown symbol"), std::string::npos);
        EXPECT_EQ(delete_module("image_user"), 0);
        mod_spec again{"printk_again"};
        again.exports = {"printk"};
        test_log::clear();
        EXPECT_EQ(init_module(module_file(again)), -ENOEXEC);
        EXPECT_NE(test_log::plain().find("printk_again: exports duplicate symbol printk (owned by kernel)"),
                  std::string::npos)
            << test_log::plain();
        EXPECT_TRUE(list_empty(&modules));
    });
}

namespace {

struct load_call {
    std::string image;
    std::atomic<long> result{1};
    std::atomic<bool> done{false};
};

int load_caller(void *p)
{
    auto *c = static_cast<load_call *>(p);
    c->result = init_module(c->image);
    c->done = true;
    do_exit(0);
}

} // namespace

// A module that links against one still coming waits for it: it loads once the owner is live,
// and a signal ends the wait with the symbol reported as busy.
TEST_F(module_load, resolving_a_symbol_of_a_coming_owner_waits_for_it)
{
    splice_test::run([](dirops_test::tree &) {
        mod_spec owner{"slow_owner"};
        owner.exports = {"slow_one"};
        mod_spec user{"early_user"};
        user.imports = {{"slow_one", false}};
        for (bool interrupt : {false, true}) {
            reset();
            beh.hold = true;
            load_call first, second;
            first.image = module_file(owner);
            second.image = module_file(user);
            task_struct *t1 = test_user_task(load_caller, &first, "load-owner");
            wait_until([] { return beh.init_calls.load() == 1; });
            test_log::clear();
            task_struct *t2 = test_user_task(load_caller, &second, "load-user");
            wait_until([&] { return READ_ONCE(t2->state) == TASK_INTERRUPTIBLE; });
            EXPECT_FALSE(second.done.load());
            if (interrupt) {
                send_sig(SIGUSR1, t2, 1);
                wait_until([&] { return second.done.load(); });
                EXPECT_EQ(second.result, -EBUSY);
                std::string log = test_log::plain();
                EXPECT_NE(log.find("early_user: gave up waiting for init of module slow_owner."), std::string::npos)
                    << log;
                EXPECT_NE(log.find("early_user: Unknown symbol slow_one (err -16)"), std::string::npos) << log;
            }
            beh.hold = false;
            wait_until([&] { return first.done.load() && second.done.load(); });
            EXPECT_EQ(first.result, 0);
            if (!interrupt) {
                EXPECT_EQ(second.result, 0);
                EXPECT_EQ(delete_module("early_user"), 0);
            }
            EXPECT_EQ(module_refcount(listed("slow_owner")), 0);
            EXPECT_EQ(delete_module("slow_owner"), 0);
            EXPECT_TRUE(list_empty(&modules));
            put_task_struct(t1);
            put_task_struct(t2);
        }
    });
}

// Imports of namespaces: a "module:" namespace cannot be imported (-EPERM); the others are
// joined, newline-separated, into the record.
TEST_F(module_load, module_namespaces_cannot_be_imported_and_the_others_are_joined)
{
    splice_test::run([](dirops_test::tree &) {
        long before = test_kernel::pages_in_use();
        mod_spec bad{"ns_bad"};
        bad.info = std::string("import_ns=A") + '\0' + "import_ns=module:foo" + '\0';
        test_log::clear();
        EXPECT_EQ(init_module(module_file(bad)), -EPERM);
        EXPECT_NE(test_log::plain().find("ns_bad: module tries to import module namespace: module:foo"),
                  std::string::npos)
            << test_log::plain();
        EXPECT_EQ(beh.init_calls, 0);
        expect_nothing_left(before, "module namespace import");
        mod_spec good{"ns_good"};
        good.info = std::string("import_ns=A") + '\0' + "version=1.2" + '\0' + "import_ns=B_C" + '\0';
        ASSERT_EQ(init_module(module_file(good)), 0);
        module *m = listed("ns_good");
        EXPECT_STREQ(m->imported_namespaces, "A\nB_C");
        EXPECT_STREQ(m->version, "1.2");
        EXPECT_EQ(m->srcversion, nullptr);
        EXPECT_EQ(delete_module("ns_good"), 0);
    });
}
