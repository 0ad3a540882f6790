// Exported symbols of modules over records on the real module list: the search (newest module
// first, unformed ones skipped), namespace rules for "module:" lists and "import_ns" entries,
// usage records with one reference per used module, the owner's states, and references taken
// by name.
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/module.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/module/internal.h"

using namespace vorel;

namespace {

u32 addr(const void *p) { return u32(uintptr_t(p)); }

// An exporting module: its sorted table of names, each with a namespace.
struct exporter {
    module mod{};
    std::vector<kernel_symbol> syms;
    std::vector<u8> flags;
    int values[8] = {};

    exporter(const char *name, std::vector<std::pair<const char *, const char *>> exports, s32 state)
    {
        std::strcpy(mod.name, name);
        mod.state = state;
        atomic_set(&mod.refcnt, 1);
        INIT_LIST_HEAD(&mod.source_list);
        INIT_LIST_HEAD(&mod.target_list);
        for (size_t i = 0; i < exports.size(); i++)
            syms.push_back({addr(&values[i]), addr(exports[i].first), addr(exports[i].second)});
        flags.assign(syms.size(), 0);
        mod.syms = syms.data();
        mod.num_syms = u32(syms.size());
        mod.flagstab = flags.data();
        list_add(&mod.list, &modules);
    }
    ~exporter() { list_del(&mod.list); }
};

// A module being loaded, with its ".modinfo" texts.
struct importer {
    module mod{};
    std::string modinfo;
    elf32_shdr sh[2]{};
    load_info info{};

    importer(const char *name, const std::string &texts) : modinfo(texts)
    {
        std::strcpy(mod.name, name);
        INIT_LIST_HEAD(&mod.source_list);
        INIT_LIST_HEAD(&mod.target_list);
        sh[1].sh_addr = cpu_to_be32(addr(modinfo.data()));
        sh[1].sh_size = cpu_to_be32(u32(modinfo.size()));
        info.sechdrs = sh;
        info.index.info = 1;
    }
    int resolve(const char *sym, std::string *owner = nullptr)
    {
        char ownername[MODULE_NAME_LEN] = "";
        const kernel_symbol *s = resolve_symbol(&mod, &info, sym, ownername);
        if (owner)
            *owner = ownername;
        return IS_ERR(s) ? int(PTR_ERR(s)) : s ? 0 : 1;
    }
};

struct module_symbols : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

} // namespace

TEST_F(module_symbols, the_newest_formed_module_answers_and_unformed_ones_are_skipped)
{
    exporter old_one("old", {{"a_fn", ""}, {"b_fn", ""}, {"c_fn", ""}}, MODULE_STATE_LIVE);
    exporter hidden("hidden", {{"d_fn", ""}}, MODULE_STATE_UNFORMED);
    exporter newer("newer", {{"b_fn", ""}, {"e_fn", ""}}, MODULE_STATE_COMING);
    symbol_query q = {};
    for (auto [name, owner] : {std::pair{"a_fn", &old_one.mod}, {"c_fn", &old_one.mod}, {"b_fn", &newer.mod},
                               {"e_fn", &newer.mod}}) {
        q = {};
        q.name = name;
        ASSERT_TRUE(find_symbol(&q)) << name;
        EXPECT_EQ(q.owner, owner) << name;
        EXPECT_STREQ(reinterpret_cast<const char *>(uintptr_t(q.sym->name)), name);
    }
    q = {};
    q.name = "d_fn";
    EXPECT_FALSE(find_symbol(&q));
    q.name = "zz";
    EXPECT_FALSE(find_symbol(&q));
    importer user("user", "");
    std::string owner = "untouched";
    EXPECT_EQ(user.resolve("zz", &owner), 1);
    EXPECT_EQ(owner, ""); // the buffer is not written when nothing is found
}

// "module:foo,bar-*": foo, bar_x and bar-y may use it, foobar may not; other namespaces need an
// "import_ns" entry equal to the namespace.
TEST_F(module_symbols, namespaces_admit_listed_modules_and_exact_imports)
{
    exporter owner("owner", {{"ns_fn", "NS_A"}, {"priv_fn", "module:foo,bar-*"}}, MODULE_STATE_LIVE);
    const std::string imports_a("import_ns=NS_A\0", 15), near_misses("import_ns=NS_AB\0import_ns=NS\0", 29);
    struct row {
        const char *user;
        std::string modinfo;
        const char *sym;
        int want;
    } rows[] = {
        {"foo", "", "priv_fn", 0},
        {"bar_x", "", "priv_fn", 0},
        {"bar-y", "", "priv_fn", 0},
        {"bar", "", "priv_fn", -EINVAL},
        {"foobar", "", "priv_fn", -EINVAL},
        {"fo", "", "priv_fn", -EINVAL},
        {"any", imports_a, "ns_fn", 0},
        {"any", "", "ns_fn", -EINVAL},
        {"any", near_misses, "ns_fn", -EINVAL},
    };
    for (const row &r : rows) {
        const std::string &texts = r.modinfo;
        importer user(r.user, texts);
        test_log::clear();
        std::string ownername;
        EXPECT_EQ(user.resolve(r.sym, &ownername), r.want) << r.user << " " << r.sym;
        EXPECT_EQ(ownername, "owner") << r.user;
        if (r.want)
            EXPECT_NE(test_log::plain().find(std::string(r.user) + ": module uses symbol (" + r.sym +
                                             ") from namespace "),
                      std::string::npos)
                << test_log::plain();
        module_unload_free(&user.mod);
    }
    EXPECT_EQ(atomic_read(&owner.mod.refcnt), 1);
}

// Three symbols of one owner: one usage record and one reference, released together.  A
// coming owner is -EBUSY, a going one -ENOENT, and neither gets a record.
TEST_F(module_symbols, usage_records_hold_one_reference_per_used_module)
{
    exporter owner("owner", {{"a_fn", ""}, {"b_fn", ""}, {"c_fn", ""}}, MODULE_STATE_LIVE);
    importer user("user", "");
    for (const char *s : {"a_fn", "b_fn", "c_fn"})
        EXPECT_EQ(user.resolve(s), 0) << s;
    EXPECT_EQ(atomic_read(&owner.mod.refcnt), 2);
    size_t records = 0;
    for (module_usage *u : list_entries(&user.mod.target_list, &module_usage::target_list)) {
        EXPECT_EQ(u->source, &user.mod);
        EXPECT_EQ(u->target, &owner.mod);
        records++;
    }
    EXPECT_EQ(records, 1u);
    module_unload_free(&user.mod);
    EXPECT_EQ(atomic_read(&owner.mod.refcnt), 1);
    EXPECT_TRUE(list_empty(&owner.mod.source_list));

    owner.mod.state = MODULE_STATE_COMING;
    EXPECT_EQ(user.resolve("a_fn"), -EBUSY);
    owner.mod.state = MODULE_STATE_GOING;
    EXPECT_EQ(user.resolve("a_fn"), -ENOENT);
    EXPECT_TRUE(list_empty(&user.mod.target_list));
    EXPECT_EQ(atomic_read(&owner.mod.refcnt), 1);
}

TEST_F(module_symbols, symbol_get_takes_a_reference_on_the_owner)
{
    exporter owner("owner", {{"a_fn", ""}}, MODULE_STATE_LIVE);
    EXPECT_EQ(__symbol_get("a_fn"), &owner.values[0]);
    EXPECT_EQ(atomic_read(&owner.mod.refcnt), 2);
    __symbol_put("a_fn");
    EXPECT_EQ(atomic_read(&owner.mod.refcnt), 1);
    EXPECT_EQ(__symbol_get("zz"), nullptr);
    owner.mod.state = MODULE_STATE_COMING;
    EXPECT_EQ(__symbol_get("a_fn"), nullptr);
    EXPECT_EQ(strong_try_module_get(nullptr), 0);
}
