// /sys/module: the directories built-in code gets at boot (parameter files named after the
// part of the parameter's name behind the dot, "kernel" for names without one, and version
// files), reads and writes of parameter files, the "uevent" file, and the parameter files of
// a loaded module.
#include "tests/kernfs/kernfs_env.h"
#include "tests/shared/sysfs_vfs.h"
#include "tests/shared/initcalls.h"

#include <tests/shared/warn_capture.h>
#include <string>
#include <vector>
#include <vorel/errno.h>
#include <vorel/kernfs.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

using namespace vorel;

namespace {

// These start values are what the read checks expect. The write cases change rw_value, flag_value
// and dotless_value but leave ro_value at 7, so ro can still be read as 7 at the end.
int rw_value = 5, ro_value = 7, hidden_value = 9, dotless_value = 3;
bool flag_value = false;
module_param_named("kobjtest.", rw, rw_value, int, 0644);
module_param_named("kobjtest.", ro, ro_value, int, 0444);
// Mode 0 registers the parameter but gives it no file, so "hidden" must be absent from the
// directory and must use up no id.
module_param_named("kobjtest.", hidden, hidden_value, int, 0);
module_param_named("kobjtest.", flag, flag_value, bool, 0600);
// core_param puts no prefix before the name, so there is no dot to split at and the file lands
// under module/kernel.
core_param(kobjtest_dotless, dotless_value, int, 0644);
// No parameter carries this module name, which makes its directory the case of a version file
// without a "parameters" group.
MODULE_VERSION_RECORD(kobjtest_ver, "1.2.3");

// Fixture whose sysfs tree is built once and then shared by its tests, so changed parameter values
// stay visible within one process.
struct module_env : lock_test::lock_env {
    void SetUp() override
    {
        lock_env::SetUp();
        // The initialiser of a function-local static runs once per process, so the directories are
        // not created a second time for the next test. The two init functions are first looked up
        // at their levels, 4 and 7, and then called by hand in that same order.
        static bool made = [] {
            EXPECT_TRUE(test_initcalls::in_level(4, false, param_sysfs_init));
            EXPECT_TRUE(test_initcalls::in_level(7, false, param_sysfs_builtin_init));
            EXPECT_EQ(param_sysfs_init(), 0);
            EXPECT_EQ(param_sysfs_builtin_init(), 0);
            return true;
        }();
        (void)made;
    }
    // Returns the file's text, or a marker such as "<open -13>" that cannot be mistaken for a
    // parameter value. Only an open error reaches err; a failed read shows in the returned text
    // alone, with err at 0.
    static std::string read(const char *path, int *err = nullptr)
    {
        struct file *f = sysfs_open(path, O_RDONLY);
        int e = IS_ERR(f) ? int(PTR_ERR(f)) : 0;
        if (err)
            *err = e;
        if (e)
            return "<open " + std::to_string(e) + ">";
        // There is a single read, so text beyond 4096 bytes would not be returned.
        char buf[4096];
        vorel::ssize_t n = sysfs_read(f, buf, sizeof(buf));
        sysfs_close(f);
        return n < 0 ? "<read " + std::to_string(n) + ">" : std::string(buf, size_t(n));
    }
    // An open error and a store error come back through the same return value. A caller that sees
    // a negative number cannot tell which step refused.
    static vorel::ssize_t write(const char *path, const std::string &text)
    {
        struct file *f = sysfs_open(path, O_WRONLY);
        if (IS_ERR(f))
            return PTR_ERR(f);
        vorel::ssize_t n = sysfs_write(f, text.data(), text.size());
        sysfs_close(f);
        return n;
    }
    // Looks the path up in the kernfs tree without opening it, so it also works for directories
    // and for files that may not be read.
    static bool exists(const char *path) { return kernfs_test::exists(sysfs_root_kn, path); }
};

} // namespace

TEST_F(module_env, built_in_parameters_sit_under_their_components_directory)
{
    struct path_case {
        const char *path;
        bool present;
    };
    // The printk and panic rows are parameters this test does not define, which shows that the
    // boot code covers the whole parameter section. The two false rows are a mode of 0 and a
    // module with only a version record.
    static constexpr path_case cases[] = {
        {"module/printk/parameters/time", true},
        {"module/kernel/parameters/panic", true},
        {"module/kernel/parameters/kobjtest_dotless", true},
        {"module/kobjtest/parameters/rw", true},
        {"module/kobjtest/parameters/ro", true},
        {"module/kobjtest/parameters/hidden", false},
        {"module/kobjtest/uevent", true},
        {"module/kobjtest_ver/version", true},
        {"module/kobjtest_ver/parameters", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(exists(c.path), c.present) << c.path;
    EXPECT_EQ(read("module/kobjtest/parameters/rw"), "5\n");
    EXPECT_EQ(read("module/kobjtest/parameters/ro"), "7\n");
    EXPECT_EQ(read("module/kernel/parameters/kobjtest_dotless"), "3\n");
    EXPECT_EQ(read("module/kobjtest_ver/version"), "1.2.3\n");
    // The walk returns the node with a reference held, so each successful lookup here is paired
    // with a kernfs_put.
    kernfs_node *ro = kernfs_walk_and_get_ns(sysfs_root_kn, "module/kobjtest/parameters/ro", nullptr);
    ASSERT_NE(ro, nullptr);
    // The mask keeps the permission bits only, because the node's mode also holds the file type.
    EXPECT_EQ(ro->mode & 0777, 0444);
    kernfs_put(ro);
    kernfs_node *flag = kernfs_walk_and_get_ns(sysfs_root_kn, "module/kobjtest/parameters/flag", nullptr);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->mode & 0777, 0600);
    kernfs_put(flag);
}

TEST_F(module_env, parameter_writes_go_through_the_type_and_bad_text_changes_nothing)
{
    struct write_case {
        const char *path, *text;
        vorel::ssize_t ret;
        int *var;
        int want;
    };
    // The rows run in order and build on each other: 12 is stored, then "0x10" is read as
    // hexadecimal and stores 16, and both bad texts must leave that 16 in place. A success returns
    // the bytes taken, newline included, so "12\n" gives 3. The value 99999999999 is a well-formed
    // number but exceeds the int maximum of 2147483647, hence -ERANGE and not -EINVAL.
    write_case cases[] = {
        {"module/kobjtest/parameters/rw", "12\n", 3, &rw_value, 12},
        {"module/kobjtest/parameters/rw", "0x10", 4, &rw_value, 16},
        {"module/kobjtest/parameters/rw", "garbage", -EINVAL, &rw_value, 16},
        {"module/kobjtest/parameters/rw", "99999999999", -ERANGE, &rw_value, 16},
        {"module/kernel/parameters/kobjtest_dotless", "8", 1, &dotless_value, 8},
        {"module/kernel/parameters/kobjtest_dotless", "8x", -EINVAL, &dotless_value, 8},
    };
    for (auto &c : cases) {
        EXPECT_EQ(write(c.path, c.text), c.ret) << c.path << " " << c.text;
        // Checks the variable itself through the pointer, so a store that reports an error after
        // changing the value would be caught.
        EXPECT_EQ(*c.var, c.want) << c.path << " " << c.text;
    }
    // A mode without a write bit has no store: sysfs refuses the write.
    EXPECT_LT(write("module/kobjtest/parameters/ro", "1"), 0);
    EXPECT_EQ(ro_value, 7);
    EXPECT_EQ(write("module/kobjtest/parameters/flag", "y"), 1);
    EXPECT_TRUE(flag_value);
    EXPECT_EQ(write("module/kobjtest/parameters/flag", "maybe"), -EINVAL);
    EXPECT_TRUE(flag_value);
    // The file shows the canonical "Y" and not the "y" that was written, since the text is made
    // from the bool and not kept.
    EXPECT_EQ(read("module/kobjtest/parameters/flag"), "Y\n");
}

TEST_F(module_env, the_uevent_file_sends_the_written_action_and_refuses_others)
{
    // The sequence number is global and goes up by one for each event sent, so its difference
    // tells whether a write really produced an event.
    u64 before = u64(atomic64_read(&uevent_sequence));
    EXPECT_EQ(write("module/kobjtest/uevent", "add\n"), 4);
    EXPECT_EQ(u64(atomic64_read(&uevent_sequence)), before + 1);
    // Empties the log so that the search below can only find the message of the "bogus" write.
    test_log::clear();
    EXPECT_EQ(write("module/kobjtest/uevent", "bogus"), -EINVAL);
    EXPECT_NE(test_log::plain().find("synth uevent: /module/kobjtest: unknown uevent action string\n"),
              std::string::npos)
        << test_log::plain();
    EXPECT_EQ(u64(atomic64_read(&uevent_sequence)), before + 1);
    int err = 0;
    std::string got = read("module/kobjtest/uevent", &err);
    EXPECT_EQ(err, -EACCES) << "write-only";
    EXPECT_EQ(got, "<open -13>");
}

TEST_F(module_env, a_loaded_module_gets_a_parameters_group_only_for_visible_parameters)
{
    // Static storage keeps the variables in place for as long as the parameter tables and their
    // files point at them.
    static int a = 1, b = 2;
    const kernel_param quiet[] = {
        {"a", nullptr, &param_ops_int, 0, -1, 0, &a},
        {"b", nullptr, &param_ops_int, 0, -1, 0, &b},
    };
    // Differs from quiet only in the mode of b. One visible parameter is enough to create the
    // group, while a must still get no file in it.
    const kernel_param visible[] = {
        {"a", nullptr, &param_ops_int, 0, -1, 0, &a},
        {"b", nullptr, &param_ops_int, 0644, -1, 0, &b},
    };
    struct setup_case {
        const char *name;
        const kernel_param *params;
        bool has_parameters;
    };
    const setup_case cases[] = {{"kobjtest_quiet", quiet, false}, {"kobjtest_loud", visible, true}};
    for (auto &c : cases) {
        static module mod;
        // The object is reused for the second case, and kobject_init expects an object that is not
        // marked as initialised, so the state of the previous pass has to be wiped first.
        mod = module{};
        strscpy(mod.name, c.name);
        mod.mkobj.mod = &mod;
        // Must be set before the add: with a null parent, the kobject is placed in the directory
        // of its kset, which is what makes the path module/<name>.
        mod.mkobj.kobj.kset = module_kset;
        ASSERT_EQ(kobject_init_and_add(&mod.mkobj.kobj, &module_ktype, nullptr, "%s", mod.name), 0);
        ASSERT_EQ(module_param_sysfs_setup(&mod, c.params, 2), 0);
        std::string dir = std::string("module/") + c.name;
        EXPECT_EQ(exists((dir + "/parameters").c_str()), c.has_parameters) << c.name;
        // The mp pointer is set exactly when the group exists, so it can serve as the sign that
        // there is something to remove.
        EXPECT_EQ(mod.mkobj.mp != nullptr, c.has_parameters);
        if (c.has_parameters) {
            EXPECT_FALSE(exists((dir + "/parameters/a").c_str()));
            EXPECT_EQ(read((dir + "/parameters/b").c_str()), "2\n");
            EXPECT_EQ(write((dir + "/parameters/b").c_str(), "6"), 1);
            EXPECT_EQ(b, 6);
        }
        // Called in both cases, so it must also cope with a module for which no group was made,
        // where mp is already null.
        module_param_sysfs_remove(&mod);
        EXPECT_FALSE(exists((dir + "/parameters").c_str()));
        EXPECT_EQ(mod.mkobj.mp, nullptr);

        // The release signals whoever waits for the directory to go.
        completion done;
        init_completion(&done);
        // Set before the last reference is dropped, because the release reads it. The completion
        // lives on the stack and must outlast that release.
        mod.mkobj.kobj_completion = &done;
        kobject_put(&mod.mkobj.kobj);
        // Only asks for the state and does not wait, so the release has to have run inside
        // kobject_put.
        EXPECT_TRUE(completion_done(&done));
        EXPECT_FALSE(exists(dir.c_str()));
    }
}

// The parameter groups get the ids that making each group again at every new parameter hands
// out: a model of the boot's sequence (a new module directory and its "uevent" file, a version
// file, and at each parameter the group's directory and all its files again) counts the ids,
// from the first module directory made, and every group's directory and files must carry them.
TEST_F(module_env, parameter_groups_carry_the_ids_of_their_last_making)
{
    // All ids in the model are relative to the first module directory, which has id 0.
    struct model_module {
        std::string name;
        u64 dir_id;
        std::vector<std::pair<std::string, u64>> files; // the group's files with their ids
        u64 group_id;
    };
    std::vector<model_module> mods;
    u64 next = 0;
    // Modules stay in the order they are made. The returned reference points into the vector, so
    // it is valid only until the next call, which may add an element and move the others.
    auto find_or_make = [&](const std::string &name) -> model_module & {
        for (auto &m : mods)
            if (m.name == name)
                return m;
        mods.push_back({name, next, {}, 0});
        next += 2; // the directory and its "uevent" file
        return mods.back();
    };
    // Version records are walked before parameters because ids depend on the order of creation.
    // Null entries in the section are skipped and take no id.
    for (const module_version_attribute *const *p = __start___modver; p < __stop___modver; p++)
        if (*p) {
            find_or_make((*p)->module_name);
            next++; // "version"
        }
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
        if (kp->mode == 0)
            continue;
        std::string full = kp->name;
        // The first dot splits the name: "kobjtest.rw" gives module "kobjtest" and file "rw".
        size_t dot = full.find('.');
        std::string modname = dot == std::string::npos ? "kernel" : full.substr(0, dot);
        std::string file = dot == std::string::npos ? full : full.substr(dot + 1);
        model_module &m = find_or_make(modname);
        m.files.push_back({file, 0});
        // Each new parameter renumbers the whole group. For a new module with rw, ro and flag in a
        // row, the directory is 0 and uevent 1; rw gives group 2, file 3; ro gives group 4, files
        // 5 and 6; flag gives group 7, files 8, 9 and 10. Only the last set remains.
        m.group_id = next++;
        for (auto &f : m.files)
            f.second = next++;
    }
    ASSERT_FALSE(mods.empty());
    auto id_of = [](const std::string &path) -> u64 {
        kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path.c_str(), nullptr);
        // A missing node yields the largest u64, so it fails the comparisons below instead of
        // being skipped.
        if (!kn)
            return ~u64(0);
        u64 id = kn->id;
        kernfs_put(kn);
        return id;
    };
    // Subtracting this id removes whatever number of nodes existed before the first module
    // directory.
    u64 base = id_of("module/" + mods[0].name);
    ASSERT_NE(base, ~u64(0));
    size_t groups = 0;
    for (auto &m : mods) {
        std::string dir = "module/" + m.name;
        EXPECT_EQ(id_of(dir) - base, m.dir_id) << dir;
        EXPECT_EQ(id_of(dir + "/uevent") - base, m.dir_id + 1) << dir;
        if (m.files.empty())
            continue;
        groups++;
        EXPECT_EQ(id_of(dir + "/parameters") - base, m.group_id) << dir;
        for (auto &f : m.files)
            EXPECT_EQ(id_of(dir + "/parameters/" + f.first) - base, f.second) << dir << "/parameters/" << f.first;
    }
    // Guards against an empty check: if the model found no groups, the loop above would pass
    // without comparing any.
    EXPECT_GT(groups, 1u);
    // The files read their (moved) parameters.
    EXPECT_EQ(read("module/kobjtest/parameters/ro"), "7\n");
}
