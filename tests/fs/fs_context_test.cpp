// File-system contexts and the mount API on the booted kernel: the generic keys, the typed
// parser's checks, options texts, the context log and its file, the configuration commands,
// reconfiguring super blocks, internal mounts, and mount(2), umount(2) and pivot_root over
// testfs trees in the initial mount namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <asm/layout.h>
#include <vorel/blkdev.h>
#include <vorel/fs_context.h>
#include <vorel/fs_struct.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fsopen.h>
#include <vorel/proc_ns.h>
#include <vorel/seq_file.h>
#include <uapi/vorel/mount.h>
#include <vorel/init_syscalls.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/proc_ns.h>
#include <vorel/syscalls.h>
#include <vorel/user_namespace.h>

#include "mount_env.h"

using namespace vorel;
using namespace fs_test;
using namespace mount_test;

namespace {

// ctxfs: testfs instances whose own parser takes "noatime", "a", "b" and "d" and records every
// parameter it is handed; its reconfigure answers ctx.reconfigure_error.
struct ctx_state {
    // Parameters are kept in the order the parser got them, a flag as its bare key, a string as
    // key=value and a file as key#descriptor, so "b=1" and "d#7" tell the kinds apart. Tests that
    // look at the list after more than one request clear it in between.
    std::vector<std::string> seen;
    int reconfigure_error = 0;
    int reconfigure_calls = 0;
} ctx;

// The parameter is recorded before it is judged, so a refused key shows up in the list too:
// "a,bogus,d" leaves "a" and "bogus" but not "d", which proves that parsing stopped at the
// refusal. A value that is neither a string nor a file, such as a blob, is recorded by its key
// alone.
int ctxfs_parse_param(fs_context *, fs_parameter *param)
{
    std::string k = param->key, seen = k;
    if (param->type == fs_value_is_string)
        seen += std::string("=") + param->string;
    else if (param->type == fs_value_is_file)
        seen += "#" + std::to_string(param->dirfd);
    ctx.seen.push_back(seen);
    if (k == "noatime" || k == "a" || k == "b" || k == "d")
        return 0;
    // This answer means "not mine" rather than "wrong". The caller then tries the key as "source",
    // and a key that is not that either becomes -EINVAL with an "Unknown parameter" message.
    return -ENOPARAM;
}

int ctxfs_reconfigure(fs_context *)
{
    ctx.reconfigure_calls++;
    return ctx.reconfigure_error;
}

// Parsing and reconfiguring are ctxfs's own, while the tree comes from testfs's helper. A context
// of this type therefore makes real testfs super blocks whose options and reconfigure answers the
// tests control through ctx.
constexpr fs_context_ops ctxfs_ops = {nullptr, nullptr, ctxfs_parse_param, nullptr, testfs_get_tree_nodev,
                                      ctxfs_reconfigure};

int ctxfs_init_fs_context(fs_context *fc)
{
    fc->ops = &ctxfs_ops;
    return 0;
}

// The kill function is testfs's, so the end of a ctxfs instance also raises tfs.kill_calls. The
// tests rely on this when they count released instances of both types with one counter.
fs_type ctxfs_type = {"ctxfs", 0, ctxfs_init_fs_context, nullptr, testfs_kill_anon, nullptr, nullptr, {}};

// The static flag makes this callable from each test in the process: the type is registered on the
// first call and left alone afterwards, because a second registration would not return 0. testfs
// is registered first as ctxfs borrows its functions.
void register_ctxfs()
{
    register_testfs();
    static bool done = false;
    if (!done)
        EXPECT_EQ(register_filesystem(&ctxfs_type), 0);
    done = true;
}

// The counters and the parameter list live in globals that outlast a test, so they are reset
// before each one. Without the reset a failing reconfigure_error or old entries in ctx.seen would
// leak into the next test's expectations.
struct fs_contexts : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
        ctx.seen.clear();
        ctx.reconfigure_error = 0;
        ctx.reconfigure_calls = 0;
    }
};

// Reads the log without taking anything from it, oldest message first, so a test can look at it
// repeatedly and still read it through the context file.
std::vector<std::string> log_texts(const fs_context_log *log)
{
    std::vector<std::string> v;
    // Head and tail are running 8-bit counters and not slot numbers; the low three bits give the
    // slot. With tail 1 and head 9 the loop visits slots 1 to 7 and then 0. The test must be "not
    // equal" rather than "less than", because the counters wrap: tail 250 and head 2 are still
    // eight steps apart.
    for (u8 i = log->tail; i != log->head; i++)
        v.push_back(log->buffer[i & 7]);
    return v;
}

// A context of the type with a log, as the context file's is.
fs_context *logged_context(fs_type *type)
{
    // The checks here are the non-fatal kind because gtest's ASSERT macros return without a value
    // and cannot be used in a function that returns one. The caller owns the context and either
    // puts it or hands it to a ctx_file.
    fs_context *fc = fs_context_for_mount(type, 0);
    EXPECT_FALSE(IS_ERR(fc));
    EXPECT_EQ(fscontext_alloc_log(fc), 0);
    return fc;
}

// A context file: the record the descriptor of fsopen or fspick names.
struct ctx_file {
    // The file is a plain member that was never opened or counted, so it must not be passed to
    // fput. Its operations are called directly, and the destructor stands in for the last close.
    struct file f {};
    // Takes over the caller's reference to the context. A test that wraps a context this way must
    // not call put_fs_context on it as well.
    explicit ctx_file(fs_context *fc)
    {
        f.f_op = &fscontext_fops;
        f.private_data = fc;
    }
    fs_context *fc() const { return static_cast<fs_context *>(f.private_data); }
    // Release puts the context, which makes the scope of a ctx_file the lifetime of the context.
    // Several tests open a block just for this, so that the context lets go of its root before
    // they unmount or count instances.
    ~ctx_file() { fscontext_fops.release(nullptr, &f); }
};

// The size includes the terminating NUL, so a 256-character string takes 257 bytes of user memory.
// The tests of length limits count on that extra byte.
const char *ustr(const std::string &s) { return static_cast<const char *>(test_user::place(s.c_str(), s.size() + 1)); }

} // namespace

// The flag keys act on the flags and the mask before the file system sees them; other keys go
// to the file system's parser, then to "source"; the rest are unknown.
TEST_F(fs_contexts, generic_keys_set_flags_and_mask_and_reach_the_file_system)
{
    run([] {
        register_ctxfs();
        // The mask collects the bits that were mentioned, the flags hold their final value. For
        // "ro,rw" the first key sets bit 0x1 in both and the second clears it in the flags only,
        // leaving flags 0 and mask 0x1; "rw,ro" ends with 0x1 in both. The last two columns are
        // what reached ctxfs's parser and what the log holds afterwards.
        struct {
            const char *options;
            int ret;
            unsigned flags, mask;
            std::vector<std::string> seen, log;
        } cases[] = {
            {"ro,rw", 0, 0, 0x1, {}, {}},
            {"rw,ro", 0, 0x1, 0x1, {}, {}},
            {"lazytime,nolazytime", 0, 0, 0x2000000, {}, {}},
            {"nolazytime", 0, 0, 0x2000000, {}, {}},
            {"dirsync,mand,sync", 0, 0xd0, 0xd0, {}, {}},
            {"sync,async,mand,nomand", 0, 0, 0x50, {}, {}},
            {"ro=1", 0, 0x1, 0x1, {}, {}}, // a value is ignored
            {"noatime", 0, 0, 0, {"noatime"}, {}},
            {"a,,b=1,=c,d", 0, 0, 0, {"a", "b=1", "d"}, {}},
            {"bogus", -EINVAL, 0, 0, {"bogus"}, {"e ctxfs: Unknown parameter 'bogus'\n"}},
            {"a,bogus,d", -EINVAL, 0, 0, {"a", "bogus"}, {"e ctxfs: Unknown parameter 'bogus'\n"}},
            {"source=x,source=y", -EINVAL, 0, 0, {"source=x", "source=y"}, {"e Multiple sources\n"}},
            {"source", -EINVAL, 0, 0, {"source"}, {"e Non-string source\n"}},
        };
        // Each row gets a fresh context and log, since flags, mask and source would otherwise add
        // up across rows. The options are copied to the heap because the parser takes a writable
        // string, and a literal must not be written to.
        for (auto &c : cases) {
            ctx.seen.clear();
            fs_context *fc = logged_context(&ctxfs_type);
            char *data = kstrdup(c.options, GFP_KERNEL);
            EXPECT_EQ(parse_monolithic_mount_data(fc, data), c.ret) << c.options;
            EXPECT_EQ(fc->sb_flags, c.flags) << c.options;
            EXPECT_EQ(fc->sb_flags_mask, c.mask) << c.options;
            // This also covers the pieces that are dropped without an error: of "a,,b=1,=c,d" the
            // empty piece and the one with nothing before its equals sign never reach the file
            // system, so three entries remain.
            EXPECT_EQ(ctx.seen, c.seen) << c.options;
            EXPECT_EQ(log_texts(fc->log.log), c.log) << c.options;
            kfree(data);
            put_fs_context(fc);
        }

        // One source moves into the context; a parameter without a key is refused.
        fs_context *fc = logged_context(&ctxfs_type);
        // ctxfs's parser answers -ENOPARAM for "source", so the generic code takes the string. The
        // context then owns it and frees it with the rest in put_fs_context.
        EXPECT_EQ(vfs_parse_fs_string(fc, "source", "dev0"), 0);
        EXPECT_STREQ(fc->source, "dev0");
        fs_parameter unnamed = {};
        unnamed.type = fs_value_is_flag;
        EXPECT_EQ(vfs_parse_fs_param(fc, &unnamed), -EINVAL);
        EXPECT_EQ(log_texts(fc->log.log), std::vector<std::string>{"e Unnamed parameter\n\n"});
        EXPECT_EQ(generic_parse_monolithic(fc, nullptr), 0) << "absent data";
        put_fs_context(fc);
    });
}

namespace {

// The entry with a null name ends the table. The lookup returns the number beside the name or the
// fallback it was given, so a fallback such as -1 must not be one of the table's own numbers.
constexpr constant_table colours[] = {{"one", 1}, {"two", 2}, {nullptr, 0}};

// The columns are the key, the type check (null for a pure flag), the number returned on a match,
// flag bits, and data for the check, which is the base for the u32 entries and the word table for
// the enum. The numbers run from 1 in table order, so params[ret - 1] is the entry that matched; a
// new entry has to keep to this. The entry with a null key ends the table.
const fs_param_spec params[] = {
    {"flag", nullptr, 1, 0, nullptr},
    {"neg", nullptr, 2, fs_param_neg_with_no, nullptr},
    {"b", fs_param_is_bool, 3, 0, nullptr},
    {"u0", fs_param_is_u32, 4, 0, reinterpret_cast<const void *>(0)},
    {"u8", fs_param_is_u32, 5, 0, reinterpret_cast<const void *>(8)},
    {"u10", fs_param_is_u32, 6, 0, reinterpret_cast<const void *>(10)},
    {"u16", fs_param_is_u32, 7, 0, reinterpret_cast<const void *>(16)},
    {"s", fs_param_is_s32, 8, 0, nullptr},
    {"u64", fs_param_is_u64, 9, 0, nullptr},
    {"e", fs_param_is_enum, 10, 0, colours},
    {"str", fs_param_is_string, 11, 0, nullptr},
    {"stre", fs_param_is_string, 12, fs_param_can_be_empty, nullptr},
    {"fd", fs_param_is_fd, 13, 0, nullptr},
    {"fde", fs_param_is_fd, 14, fs_param_can_be_empty, nullptr},
    {"uid", fs_param_is_uid, 15, 0, nullptr},
    {"gid", fs_param_is_gid, 16, 0, nullptr},
    {"dep", nullptr, 17, fs_param_deprecated, nullptr},
    {"no", nullptr, 18, 0, nullptr},
    {"x", fs_param_is_u32, 19, 0, nullptr},
    {"x", nullptr, 20, 0, nullptr},
    {"ue", fs_param_is_u32, 21, fs_param_can_be_empty, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// A row with a negative ret has its value_out and negated ignored, as they are compared only after
// a successful parse. A positive ret is the number from the params table.
struct parse_case {
    const char *key;
    const char *value; // null: a flag
    int ret;
    u64 value_out;     // the 64-bit result area
    bool negated;
    const char *log;   // the one message, or null for none
};

} // namespace

// Each check as a table: accepted words and numbers with their results, refusals with their
// messages; negation, the two-letter key, deprecated and mixed-kind entries.
TEST_F(fs_contexts, typed_checks_accept_and_refuse_as_the_table_says)
{
    run([] {
        // The base comes from the table entry. Base 0 goes by the prefix, so "0x1f" is 31, "017"
        // is 15 and "17" is 17; the octal entry reads "17" as 15, the decimal one reads "017" as
        // 17. The number pairs sit on the edges of their types: 4294967295 fits a u32 and
        // 4294967296 does not. The id 4294967295 parses as a number but is the invalid id.
        const parse_case cases[] = {
            // bool
            {"b", "0", 3, 0, false, nullptr},
            {"b", "1", 3, 1, false, nullptr},
            {"b", "false", 3, 0, false, nullptr},
            {"b", "no", 3, 0, false, nullptr},
            {"b", "true", 3, 1, false, nullptr},
            {"b", "yes", 3, 1, false, nullptr},
            {"b", "on", -EINVAL, 0, false, "e p: Bad value for 'b'\n"},
            {"b", "", -EINVAL, 0, false, "e p: Bad value for 'b'\n"},
            {"b", nullptr, -EINVAL, 0, false, "e p: Bad value for 'b'\n"},
            // u32 by base
            {"u0", "0x1f", 4, 31, false, nullptr},
            {"u0", "017", 4, 15, false, nullptr},
            {"u0", "17", 4, 17, false, nullptr},
            {"u0", "4294967295", 4, 4294967295u, false, nullptr},
            {"u0", "4294967296", -EINVAL, 0, false, "e p: Bad value for 'u0'\n"},
            {"u8", "17", 5, 15, false, nullptr},
            {"u8", "8", -EINVAL, 0, false, "e p: Bad value for 'u8'\n"},
            {"u10", "017", 6, 17, false, nullptr},
            {"u10", "1f", -EINVAL, 0, false, "e p: Bad value for 'u10'\n"},
            {"u16", "1f", 7, 31, false, nullptr},
            {"u16", "g", -EINVAL, 0, false, "e p: Bad value for 'u16'\n"},
            {"u0", "-1", -EINVAL, 0, false, "e p: Bad value for 'u0'\n"},
            // s32
            {"s", "-2147483648", 8, u32(0x80000000u), false, nullptr},
            {"s", "2147483647", 8, 2147483647u, false, nullptr},
            {"s", "2147483648", -EINVAL, 0, false, "e p: Bad value for 's'\n"},
            // u64
            {"u64", "18446744073709551615", 9, ~0ull, false, nullptr},
            {"u64", "18446744073709551616", -EINVAL, 0, false, "e p: Bad value for 'u64'\n"},
            // enum
            {"e", "two", 10, 2, false, nullptr},
            {"e", "three", -EINVAL, 0, false, "e p: Bad value for 'e'\n"},
            // strings, empty ones only with 0x4
            {"str", "v", 11, 0, false, nullptr},
            {"str", "", -EINVAL, 0, false, "e p: Bad value for 'str'\n"},
            {"stre", "", 12, 0, false, nullptr},
            {"ue", "", 21, 0, false, nullptr},
            // descriptors up to 2147483647; the empty string never
            {"fd", "2147483647", 13, 2147483647u, false, nullptr},
            {"fd", "2147483648", -EINVAL, 0, false, "e p: Bad value for 'fd'\n"},
            {"fd", "", -EINVAL, 0, false, "e p: Bad value for 'fd'\n"},
            {"fde", "", -EINVAL, 0, false, "e p: Bad value for 'fde'\n"},
            // ids through the caller's namespace
            {"uid", "1000", 15, 1000, false, nullptr},
            {"uid", "4294967295", -EINVAL, 0, false, "e p: Invalid uid '4294967295'\n"},
            {"gid", "7", 16, 7, false, nullptr},
            {"gid", "4294967295", -EINVAL, 0, false, "e p: Invalid gid '4294967295'\n"},
            // pure flags
            {"flag", nullptr, 1, 1, false, nullptr},
            {"flag", "v", -EINVAL, 0, false, "e p: Unexpected value for 'flag'\n"},
            {"neg", nullptr, 2, 1, false, nullptr},
            {"noneg", nullptr, 2, 0, true, nullptr},
            {"noflag", nullptr, -ENOPARAM, 0, false, nullptr},
            {"no", nullptr, 18, 1, false, nullptr},
            {"dep", nullptr, 17, 1, false, "w p: Deprecated parameter 'dep'\n"},
            // a name of both kinds: the kind of the parameter chooses
            {"x", nullptr, 20, 1, false, nullptr},
            {"x", "5", 19, 5, false, nullptr},
            {"zzz", nullptr, -ENOPARAM, 0, false, nullptr},
        };
        for (const parse_case &c : cases) {
            // The zeroed log starts with head equal to tail, which is the empty state. No context
            // owns it, so the row frees the log and its messages itself.
            fs_context_log *log = static_cast<fs_context_log *>(kzalloc(sizeof(fs_context_log), GFP_KERNEL));
            p_log pl = {"p", log};
            fs_parameter param = {};
            param.key = c.key;
            param.type = c.value ? fs_value_is_string : fs_value_is_flag;
            char *v = c.value ? kstrdup(c.value, GFP_KERNEL) : nullptr;
            param.string = v;
            fs_parse_result r;
            // The result is filled with wrong values first. A parse that forgot to write negated
            // or the value would then leave true or 0xdeadbeef behind and fail the comparison,
            // instead of passing by chance on zeroed memory.
            r.negated = true;
            r.uint_64 = 0xdeadbeef;
            int ret = __fs_parse(&pl, params, &param, &r);
            std::string what = std::string(c.key) + "=" + (c.value ? c.value : "(flag)");
            EXPECT_EQ(ret, c.ret) << what;
            if (ret >= 0) {
                // The result is a union, so the member to read depends on the entry. The signed
                // value goes through u32 to keep it from sign-extending: -2147483648 compares as
                // 0x80000000. The bool check and pure flags write the boolean. For the key "x" the
                // returned number decides: 20 is the flag entry and reads the boolean, 19 is the
                // u32 entry and reads the number 5.
                if (c.key[0] == 's' && c.key[1] == 0)
                    EXPECT_EQ(u64(u32(r.int_32)), c.value_out) << what;
                else if (std::string(c.key) == "u64")
                    EXPECT_EQ(r.uint_64, c.value_out) << what;
                else if (std::string(c.key) == "b" || !params[ret - 1].type)
                    EXPECT_EQ(u64(r.boolean), c.value_out) << what;
                else
                    EXPECT_EQ(u64(r.uint_32), c.value_out) << what;
                EXPECT_EQ(r.negated, c.negated) << what;
            }
            std::vector<std::string> want;
            if (c.log)
                want.push_back(c.log);
            EXPECT_EQ(log_texts(log), want) << what;
            // A set bit i in need_free means that slot i holds heap text which the log must free.
            // Other slots are left alone, since freeing a pointer that did not come from the
            // allocator would corrupt the heap.
            for (int i = 0; i < 8; i++)
                if (log->need_free & (1u << i))
                    kfree(log->buffer[i]);
            kfree(log);
            kfree(v);
        }
        // The comparison is case-sensitive: "one" gives its number and "ONE" the fallback.
        EXPECT_EQ(lookup_constant(colours, "one", -1), 1);
        EXPECT_EQ(lookup_constant(colours, "ONE", -1), -1);
    });
}

// Nine messages leave the last eight, read oldest first one per read; a short buffer keeps
// the message; an empty log has no data; release puts the context.
TEST_F(fs_contexts, the_log_keeps_eight_messages_read_one_at_a_time)
{
    run([] {
        register_ctxfs();
        fs_context *fc = logged_context(&ctxfs_type);
        // From here the context belongs to cf, whose destructor puts it at the end of the test
        // together with the log.
        ctx_file cf(fc);
        auto *ub = static_cast<char *>(test_user::place(nullptr, 64));
        EXPECT_EQ(cf.f.f_op->read(&cf.f, ub, 64, nullptr), -ENODATA);
        // The prefix goes to odd numbers and the level cycles through e, w and i. Message 0 is the
        // one pushed out by the ninth, so the first left is number 1: odd, hence "pfx", and the
        // second level, hence "w pfx: m1". The newline at the end is added by the log.
        for (int i = 0; i < 9; i++)
            logfc(fc->log.log, i % 2 ? "pfx" : nullptr, "ewi"[i % 3], "m%d", i);
        EXPECT_EQ(cf.f.f_op->read(&cf.f, ub, 5, nullptr), -EMSGSIZE) << "\"w pfx: m1\\n\" is 10 bytes";
        EXPECT_EQ(cf.f.f_op->read(&cf.f, ub, 9, nullptr), -EMSGSIZE);
        // Ten bytes are exactly the text with its newline, so no NUL is copied to the user. That
        // the two short reads before did not take the message is shown by its still being first in
        // line.
        EXPECT_EQ(cf.f.f_op->read(&cf.f, ub, 10, nullptr), 10);
        EXPECT_EQ(test_user::read(ub, 10), "w pfx: m1\n");
        const char *rest[] = {"i m2\n", "e pfx: m3\n", "w m4\n", "i pfx: m5\n", "e m6\n", "w pfx: m7\n", "i m8\n"};
        // The size asserted is fatal on purpose, because a negative result would otherwise be
        // turned into a huge length for the read on the next line.
        for (const char *want : rest) {
            long n = cf.f.f_op->read(&cf.f, ub, 64, nullptr);
            ASSERT_EQ(n, long(std::string(want).size()));
            EXPECT_EQ(test_user::read(ub, size_t(n)), want);
        }
        EXPECT_EQ(cf.f.f_op->read(&cf.f, ub, 64, nullptr), -ENODATA);
        logfc(fc->log.log, nullptr, 'e', "late");
        EXPECT_EQ(cf.f.f_op->read(&cf.f, static_cast<char *>(test_user::unmapped()), 64, nullptr), -EFAULT);
        EXPECT_EQ(cf.f.f_op->read(&cf.f, ub, 64, nullptr), -ENODATA) << "a faulted read still takes it";
    });
}

// The argument rules of each command are checked before the descriptor; a context file is
// needed; create twice is busy, as are parameters after creation.
TEST_F(fs_contexts, fsconfig_argument_rules_and_phases)
{
    run([] {
        register_ctxfs();
        // Unlike the contexts of the earlier tests, this one is made the way fsopen makes it, from
        // a type name in user memory, and comes with its log and its starting phase set.
        fs_context *fc = fscontext_create(ustr("ctxfs"), 0);
        ASSERT_FALSE(IS_ERR(fc));
        EXPECT_EQ(fc->phase, FS_CONTEXT_CREATE_PARAMS);
        ctx_file cf(fc);
        const char *k = ustr("a"), *v = ustr("1");
        // Each row breaks one argument rule. As the rows and the later calls show, command 0 wants
        // a key alone, 1 a key and a value, 2 a key, a value and a length in aux, 5 a key and a
        // descriptor in aux, and 6 to 8 nothing at all. Lengths of 0, -1 and 1048577 are refused
        // for command 2. A command number from 9 up gives -EOPNOTSUPP whatever its arguments are.
        struct {
            unsigned cmd;
            const char *key;
            const void *value;
            int aux;
            long ret;
        } cases[] = {
            {0, nullptr, nullptr, 0, -EINVAL}, {0, k, v, 0, -EINVAL},       {0, k, nullptr, 1, -EINVAL},
            {1, k, nullptr, 0, -EINVAL},       {1, nullptr, v, 0, -EINVAL}, {1, k, v, 1, -EINVAL},
            {2, k, v, 0, -EINVAL},             {2, k, v, 1048577, -EINVAL}, {2, k, nullptr, 1, -EINVAL},
            {2, k, v, -1, -EINVAL},            {3, k, v, -1, -EINVAL},      {3, k, nullptr, -100, -EINVAL},
            {4, nullptr, v, -100, -EINVAL},    {5, k, v, 0, -EINVAL},       {5, k, nullptr, -1, -EINVAL},
            {6, k, nullptr, 0, -EINVAL},       {6, nullptr, nullptr, 1, -EINVAL}, {7, nullptr, v, 0, -EINVAL},
            {8, nullptr, nullptr, -1, -EINVAL}, {9, nullptr, nullptr, 0, -EOPNOTSUPP},
            {0xffffffffu, k, v, 1, -EOPNOTSUPP},
        };
        // Each row runs a second time with a null file. A null file alone gives -EBADF, as checked
        // below, so getting the row's own error proves that the arguments are judged before the
        // descriptor.
        for (auto &c : cases) {
            EXPECT_EQ(vfs_fsconfig(&cf.f, c.cmd, c.key, c.value, c.aux), c.ret) << c.cmd << " aux " << c.aux;
            EXPECT_EQ(vfs_fsconfig(nullptr, c.cmd, c.key, c.value, c.aux), c.ret) << "rules come first";
        }
        EXPECT_TRUE(ctx.seen.empty()) << "nothing reached the parser";

        // The descriptor: none, or a file that is not a context file.
        struct file plain = {};
        EXPECT_EQ(vfs_fsconfig(nullptr, 0, k, nullptr, 0), -EBADF);
        // The zeroed file has no operations, so it is not recognised as a context file. That is
        // -EINVAL, in contrast to the -EBADF of having no file.
        EXPECT_EQ(vfs_fsconfig(&plain, 0, k, nullptr, 0), -EINVAL);

        // A key of 256 characters (257 bytes with its NUL) is too long; bad addresses fault.
        EXPECT_EQ(vfs_fsconfig(&cf.f, 0, ustr(std::string(256, 'k')), nullptr, 0), -EINVAL);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 0, static_cast<const char *>(test_user::unmapped()), nullptr, 0), -EFAULT);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 1, k, ustr(std::string(300, 'v')), 0), -EINVAL);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 1, ustr("source"), ustr("dev"), 0), 0);
        EXPECT_STREQ(fc->source, "dev");
        // The effect of this key is checked after creation, where the new super block must be
        // read-only. It shows that flags gathered as parameters reach the instance.
        EXPECT_EQ(vfs_fsconfig(&cf.f, 0, ustr("ro"), nullptr, 0), 0);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 2, k, ustr("blob"), 4), 0);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 5, k, nullptr, 3), -EBADF) << "no descriptor names a file";
        // A refused parameter does not spoil the context: the phase stays and the creation that
        // follows still succeeds. Only a failed creation or reconfiguration would end it.
        EXPECT_EQ(vfs_fsconfig(&cf.f, 0, ustr("bogus"), nullptr, 0), -EINVAL);

        EXPECT_EQ(vfs_fsconfig(&cf.f, 6, nullptr, nullptr, 0), 0);
        EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_MOUNT);
        ASSERT_TRUE(fc->root);
        EXPECT_TRUE(fc->root->d_sb->s_flags & SBF_RDONLY);
        // Once the root exists, parameters, both creating commands and the reconfigure command are
        // all refused as busy. The context is now waiting for fsmount, and nothing may change the
        // instance before that.
        EXPECT_EQ(vfs_fsconfig(&cf.f, 6, nullptr, nullptr, 0), -EBUSY);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 8, nullptr, nullptr, 0), -EBUSY);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 7, nullptr, nullptr, 0), -EBUSY);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 0, k, nullptr, 0), -EBUSY);
        // Although many calls above failed, one message is all the log holds. Bad addresses,
        // overlong strings, a missing descriptor and a wrong phase are reported by error code
        // alone.
        EXPECT_EQ(std::vector<std::string>(log_texts(fc->log.log)),
                  std::vector<std::string>{"e ctxfs: Unknown parameter 'bogus'\n"});

        // fsopen's own refusals.
        EXPECT_EQ(PTR_ERR(fscontext_create(ustr("ctxfs"), 2)), -EINVAL);
        EXPECT_EQ(PTR_ERR(fscontext_create(ustr("nosuchfs"), 0)), -ENODEV);
        EXPECT_EQ(PTR_ERR(fscontext_create(ustr(std::string(4096, 't')), 0)), -EINVAL);
        EXPECT_EQ(PTR_ERR(fscontext_create(static_cast<const char *>(test_user::unmapped()), 0)), -EFAULT);
    });
}

namespace {

// A root mount of a testfs instance in the initial mount namespace, the current task's root
// and working directory on it, with the directories x and y and the file f.
struct init_tree {
    // This is the instance itself, held apart from the mount made on it. It therefore outlives the
    // mount tree, and finish gives it back last.
    mount_ref a;
    vorel::mount *root = nullptr;
    dentry *R = nullptr, *x = nullptr, *y = nullptr, *f = nullptr;
    // The fs_struct of the task as it was, which may be null, and the private one it uses during
    // the test. The current pointer must be put back before the private one is freed.
    fs_struct *old_fs = nullptr, *fs = nullptr;
    // References to the dentries made for the tree, dropped by finish in reverse order, so that a
    // dentry added later goes before those it may hang below.
    std::vector<dentry *> held;

    // Builds from the inside out: the instance, its dentries, the mount, its place as root of the
    // initial namespace, and last the task's root and working directory. From then on a path such
    // as "/x" given to a system call resolves in this tree. The pair to this is finish, which must
    // run before the test ends.
    void make()
    {
        register_ctxfs();
        a = fs_test::mount(&testfs_type);
        R = a.sb->s_root;
        make_lookupable(R);
        x = keep(dcache_test::child(R, "x", S_IFDIR | 0755));
        y = keep(dcache_test::child(R, "y", S_IFDIR | 0755));
        f = keep(dcache_test::child(R, "f", S_IFREG | 0644));
        make_lookupable(x);
        make_lookupable(y);
        root = new_mount(a.sb);
        // The mount tree changes with the namespace lock held outside and the mount hash lock
        // inside, and they are released the other way round. The same order is kept wherever this
        // file touches mounts by hand.
        namespace_lock();
        lock_mount_hash();
        add_tree(&init_mnt_ns, root);
        init_mnt_ns.root = root;
        unlock_mount_hash();
        namespace_unlock();
        old_fs = current->fs;
        // A private copy keeps the changes of root and working directory away from whoever shares
        // the task's old structure. A task without one starts from init_fs.
        fs = copy_fs_struct(old_fs ? old_fs : &init_fs);
        // The pointer is swapped under the task lock because other code may look at a task's fs
        // through that lock.
        task_lock(current);
        current->fs = fs;
        task_unlock(current);
        path top = {&root->mnt, R};
        set_fs_root(fs, &top);
        set_fs_pwd(fs, &top);
    }
    dentry *keep(dentry *d)
    {
        held.push_back(d);
        return d;
    }
    // The path borrows: no references are taken, so it must not be put, and it must not be handed
    // to a call that consumes its path. It stays good as long as the tree does.
    path at(dentry *d) const { return {&root->mnt, d}; }
    // The mount on top of d of the root mount, or null.
    vorel::mount *on(dentry *d) const
    {
        path p = at(d);
        vfsmount *m = lookup_mnt(&p);
        // The lookup returns a counted reference, which is dropped straight away because the tree
        // itself holds the mount. The pointer returned is therefore good only while the mount
        // stays attached, and the count is unchanged for tests that check for a busy mount.
        if (m)
            mntput(m);
        return m ? real_mount(m) : nullptr;
    }
    // A testfs instance mounted on x with mount(2): its mount, or null.
    vorel::mount *mount_sub_on_x() const
    {
        EXPECT_EQ(ksys_mount(ustr("sub"), ustr("/x"), ustr("testfs"), 0, nullptr), 0);
        return on(x);
    }
    // The order matters. The task's fs goes first because it pins the root mount and dentry, then
    // the dentries, then the mount tree, and the instance last. Mounts a test left on the tree are
    // taken down with it by umount_tree, so a test need not unmount each one. The drains let
    // deferred releases run before the next step depends on them.
    void finish()
    {
        task_lock(current);
        current->fs = old_fs;
        task_unlock(current);
        free_fs_struct(fs);
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            dput(*it);
        namespace_lock();
        lock_mount_hash();
        // The namespace's root is cleared under the same locks that take the tree down, so nobody
        // can find a root that is already being dismantled.
        init_mnt_ns.root = nullptr;
        umount_tree(root, UMOUNT_SYNC);
        unlock_mount_hash();
        namespace_unlock();
        drain();
        unmount(a);
        drain();
    }
};

// The mounts of the initial namespace as (devname, flags, parent index) in tree order.
std::vector<std::string> tree_walk(vorel::mount *root)
{
    // Each entry is the device name, the mount flags and the name of the mountpoint's dentry,
    // joined by colons. Comparing two such lists is how the tests prove that a refused request
    // changed neither the shape of the tree nor any mount's flags.
    std::vector<std::string> v;
    // The namespace lock keeps the tree from changing while next_mnt steps through it, and it must
    // not already be held by the caller.
    namespace_lock();
    for (vorel::mount *p = root; p; p = next_mnt(p, root))
        v.push_back(std::string(p->mnt_devname) + ":" + std::to_string(p->mnt.mnt_flags) + ":" +
                    reinterpret_cast<const char *>(p->mnt_mountpoint->d_name.name));
    namespace_unlock();
    return v;
}

} // namespace

// mount(2)'s flag word: the old magic alone is a plain new mount, the kernel bit is refused,
// types and sources are checked, and the data page is the file system's options.
TEST_F(fs_contexts, mount_requests_by_flag_word)
{
    run([] {
        init_tree t;
        t.make();
        path px = t.at(t.x);
        EXPECT_EQ(path_mount(nullptr, &px, "testfs", 0xC0ED0000ul, nullptr), 0);
        vorel::mount *m = t.on(t.x);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->mnt.mnt_flags, MNT_RELATIME) << "relative access times, nothing else";
        EXPECT_EQ(m->mnt_ns, &init_mnt_ns);
        // No source was given, so the mount gets the placeholder name rather than a null pointer.
        EXPECT_STREQ(m->mnt_devname, "none");
        path pm = {&m->mnt, m->mnt.mnt_root};
        // path_umount uses up the references of the path it is given, so the test takes one of
        // each first. Without them the call would drop references that belong to the tree.
        mntget(&m->mnt);
        dget(pm.dentry);
        EXPECT_EQ(path_umount(&pm, 0), 0);
        drain();
        EXPECT_FALSE(t.on(t.x));

        std::vector<std::string> before = tree_walk(t.root);
        // Each row must fail without a trace. The target is a directory inside the root mount and
        // not the root of a mount, which is why the remount row is refused; the bind and move rows
        // fail because of their source.
        struct {
            const char *source, *type;
            unsigned long flags;
            int ret;
        } bad[] = {
            {nullptr, "testfs", 0x80000000ul, -EINVAL},
            {nullptr, nullptr, 0, -EINVAL},
            {nullptr, "nosuchfs", 0, -ENODEV},
            {nullptr, "testfs", 0x100000 | 0x80000, -EINVAL}, // two propagation types
            {nullptr, "testfs", 0x20, -EINVAL},               // remount of a non-root
            {nullptr, "testfs", 0x1000, -EINVAL},             // bind without a source
            {"", "testfs", 0x1000, -EINVAL},
            {"/nowhere", "testfs", 0x1000, -ENOENT},
            {nullptr, "testfs", 0x2000, -EINVAL},             // move without a source
        };
        for (auto &c : bad)
            EXPECT_EQ(path_mount(c.source, &px, c.type, c.flags, nullptr), c.ret) << std::hex << c.flags;
        EXPECT_EQ(tree_walk(t.root), before) << "the tree is unchanged";

        // The last byte of the data page becomes NUL; the options go to the file system.
        char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
        // The page holds no NUL at all, so the text ends only because the kernel writes one over
        // the last byte. What is left is a single key of PAGE_SIZE - 1 letters, which ctxfs does
        // not know, hence the -EINVAL.
        std::memset(page, 'a', PAGE_SIZE);
        ctx.seen.clear();
        EXPECT_EQ(path_mount("src", &px, "ctxfs", 0, page), -EINVAL);
        EXPECT_EQ(page[PAGE_SIZE - 1], 0);
        // The source is handed to the parser before the options of the page, as its own parameter.
        // The list being exactly these two also shows that the text was not cut short.
        EXPECT_EQ(ctx.seen, (std::vector<std::string>{"source=src", std::string(PAGE_SIZE - 1, 'a')}));
        kfree(page);
        EXPECT_EQ(tree_walk(t.root), before);

        // Through the call: the page is copied up to the first unreadable byte.
        ctx.seen.clear();
        const std::string opts = "a,b=2";
        // Just the five characters are placed, with no NUL after them. The kernel's copy has to
        // stop where the memory stops being readable and terminate the text itself, or "b=2" would
        // not come out whole.
        void *udata = test_user::place(opts.data(), opts.size(), true);
        EXPECT_EQ(ksys_mount(ustr("dev"), ustr("/x"), ustr("ctxfs"), 0, udata), 0);
        EXPECT_EQ(ctx.seen, (std::vector<std::string>{"source=dev", "a", "b=2"}));
        vorel::mount *cm = t.on(t.x);
        ASSERT_TRUE(cm);
        EXPECT_STREQ(cm->mnt_devname, "dev");
        // A data address whose very first byte cannot be read is a fault, in contrast to the short
        // but readable options above.
        EXPECT_EQ(ksys_mount(nullptr, ustr("/y"), ustr("ctxfs"), 0, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ksys_mount(nullptr, ustr("/y"), static_cast<const char *>(test_user::unmapped()), 0, nullptr),
                  -EFAULT);
        EXPECT_EQ(ksys_mount(nullptr, ustr("/y"), ustr(std::string(4096, 't')), 0, nullptr), -EINVAL);
        // An unknown flag bit is refused, and the plain call after it shows that the mount was
        // still there.
        EXPECT_EQ(ksys_umount(ustr("/x"), 0x10), -EINVAL);
        EXPECT_EQ(ksys_umount(ustr("/x"), 0), 0);
        drain();
        EXPECT_EQ(tree_walk(t.root), before);
        t.finish();
    });
}

// Remounts keep the access-time mode unless one is asked for; bind needs like kinds; the same
// super block cannot cover its own root, another one stacks; the mandatory-lock warning once.
TEST_F(fs_contexts, remount_bind_stacking_and_the_mand_warning)
{
    run([] {
        init_tree t;
        t.make();
        path px = t.at(t.x), py = t.at(t.y), pf = t.at(t.f);
        // The flag 0x400 asks for no access times. The type with a single instance is used so that
        // the same super block can be offered again further down.
        EXPECT_EQ(path_mount(nullptr, &px, "testfs_single", 0x400, nullptr), 0);
        vorel::mount *m = t.on(t.x);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->mnt.mnt_flags & MNT_ATIME_MASK, MNT_NOATIME);
        path pm = {&m->mnt, m->mnt.mnt_root};
        // The remount asks for nosuid and says nothing about access times, so the earlier choice
        // must survive. Had the flags simply been replaced, the mode would have fallen back to the
        // default.
        EXPECT_EQ(path_mount(nullptr, &pm, nullptr, 0x20 | 0x2, nullptr), 0);
        EXPECT_EQ(m->mnt.mnt_flags & MNT_ATIME_MASK, MNT_NOATIME) << "kept";
        EXPECT_TRUE(m->mnt.mnt_flags & MNT_NOSUID);
        EXPECT_EQ(path_mount(nullptr, &pm, nullptr, 0x20 | 0x1000000, nullptr), 0);
        EXPECT_EQ(m->mnt.mnt_flags & MNT_ATIME_MASK, 0) << "strict access times asked for";
        // Remount together with bind changes the one mount and leaves the super block writable, so
        // other mounts of the same instance would not be affected.
        EXPECT_EQ(path_mount(nullptr, &pm, nullptr, 0x20 | 0x1000 | 0x1, nullptr), 0);
        EXPECT_TRUE(m->mnt.mnt_flags & MNT_READONLY) << "the mount only";
        EXPECT_FALSE(m->mnt.mnt_sb->s_flags & SBF_RDONLY);

        // The same instance on its own root, then another type on top.
        EXPECT_EQ(path_mount(nullptr, &px, "testfs_single", 0, nullptr), -EBUSY);
        EXPECT_EQ(path_mount(nullptr, &px, "testfs", 0, nullptr), 0);
        // The target path still names the directory under both mounts. The new mount nevertheless
        // lands on the root of the one already there, so it is found through overmount and not at
        // x itself.
        vorel::mount *top = m->overmount;
        ASSERT_TRUE(top);
        EXPECT_STREQ(top->mnt.mnt_sb->s_type->name, "testfs");

        // A directory bound onto a file.
        EXPECT_EQ(path_mount("/y", &pf, nullptr, 0x1000, nullptr), -ENOTDIR);
        // The source "/x" is resolved through everything stacked there, so the bind copies the
        // upper testfs mount and not the single-instance one beneath it.
        EXPECT_EQ(path_mount("/x", &py, nullptr, 0x1000 | 0x4000, nullptr), 0);
        vorel::mount *b = t.on(t.y);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->mnt.mnt_sb, top->mnt.mnt_sb) << "the walk of /x ends on the top mount";

        // The kernel log is emptied first, so that text left from earlier mounts cannot be taken
        // for the warning looked for below.
        test_log::clear();
        warn_capture w;
        // The second pass repeats the request to show that the warning is tied to the first use
        // and not to each one; both remounts succeed all the same.
        for (int i = 0; i < 2; i++) {
            path pb = {&b->mnt, b->mnt.mnt_root};
            EXPECT_EQ(path_mount(nullptr, &pb, nullptr, 0x20 | 0x40, nullptr), 0);
        }
        std::string log = test_log::plain();
        const std::string text = "=======================================================\n"
                                 "WARNING: The mand mount option has been deprecated and\n"
                                 "         and is ignored by this kernel. Remove the mand\n"
                                 "         option from the mount to silence this warning.\n"
                                 "=======================================================\n";
        EXPECT_NE(log.find(text), std::string::npos) << log;
        // The search starts one character after the first match, so a result other than npos would
        // be a second copy of the warning.
        EXPECT_EQ(log.find(text, log.find(text) + 1), std::string::npos) << "once";
        t.finish();
    });
}

// umount's expiry marks a mount on the first call and unmounts it on the next when nobody used
// it between; a use clears the mark.  A lazy unmount of a busy mount succeeds and the holders
// keep it; idle automounted children are pruned first; the caller's root becomes read-only.
TEST_F(fs_contexts, umount_expiry_lazy_pruning_and_the_root)
{
    run([] {
        init_tree t;
        t.make();
        path px = t.at(t.x), py = t.at(t.y);
        // The helper takes a fresh pair of references for each call, because path_umount consumes
        // them whether it unmounts or answers -EAGAIN.
        auto expire = [&](vorel::mount *m) {
            path p = {mntget(&m->mnt), dget(m->mnt.mnt_root)};
            return path_umount(&p, 0x4);
        };
        ASSERT_EQ(path_mount(nullptr, &px, "testfs", 0, nullptr), 0);
        vorel::mount *m = t.on(t.x);
        EXPECT_EQ(expire(m), -EAGAIN);
        EXPECT_EQ(m->mnt_expiry_mark, 1);
        mntput(mntget(&m->mnt)); // a use
        // The get and put in between cleared the mark, so this call is a first call again: it only
        // sets the mark. The one after it finds the mark untouched and unmounts.
        EXPECT_EQ(expire(m), -EAGAIN);
        EXPECT_EQ(expire(m), 0) << "marked and unused since";
        drain();
        EXPECT_FALSE(t.on(t.x));
        EXPECT_EQ(ksys_umount(ustr("/x"), 0x4 | 0x2), -EINVAL) << "expire with detach";

        // Lazy unmount of a busy mount.
        ASSERT_EQ(path_mount(nullptr, &px, "testfs", 0, nullptr), 0);
        m = t.on(t.x);
        // The extra reference is what makes the mount busy. A plain unmount refuses it, while the
        // lazy one takes it out of the tree and leaves the mount and its instance alive until this
        // reference is put.
        vfsmount *held = mntget(&m->mnt);
        EXPECT_EQ(ksys_umount(ustr("/x"), 0), -EBUSY);
        EXPECT_EQ(ksys_umount(ustr("/x"), 0x2), 0);
        EXPECT_FALSE(t.on(t.x));
        EXPECT_TRUE(held->mnt_root->d_inode) << "still usable";
        // Write access still works on the detached mount, so a holder can finish what it was
        // doing.
        EXPECT_EQ(mnt_want_write(held), 0);
        mnt_drop_write(held);
        mntput(held);
        drain();

        // An idle automounted child goes first.
        ASSERT_EQ(path_mount(nullptr, &py, "testfs", 0, nullptr), 0);
        vorel::mount *parent = t.on(t.y);
        dentry *auto_dir = dcache_test::child(parent->mnt.mnt_root, "auto", S_IFDIR | 0755);
        // The mount is made loose, without a place in any tree. Each call of finish_automount
        // below is given a reference of its own, which the test does not put back, whether the
        // mount is attached or dropped.
        vfsmount *am = vfs_kern_mount(&testfs_type, 0, "auto", nullptr);
        ASSERT_FALSE(IS_ERR(am));
        path pa = {&parent->mnt, auto_dir};
        EXPECT_EQ(finish_automount(am, &pa), 0);
        // This flag is what lets the unmount of the parent remove the idle child. A child mounted
        // by hand would make a plain unmount of the parent busy.
        EXPECT_TRUE(real_mount(am)->mnt.mnt_flags & MNT_SHRINKABLE);
        EXPECT_EQ(real_mount(am)->mnt_parent, parent);
        vfsmount *again = vfs_kern_mount(&testfs_type, 0, "auto2", nullptr);
        EXPECT_EQ(finish_automount(again, &pa), 0) << "something got there first: dropped quietly";
        path self = {am, am->mnt_root};
        // The target is the root of the very mount being attached, which would make it its own
        // parent. The extra mntget is there because the attached mount must keep its reference
        // when the refused call drops one.
        EXPECT_EQ(finish_automount(mntget(am), &self), -ELOOP);
        dput(auto_dir);
        // A plain unmount, not a lazy one, succeeds with a child mounted below, because the idle
        // shrinkable child is pruned before the busy check.
        EXPECT_EQ(ksys_umount(ustr("/y"), 0), 0);
        drain();
        EXPECT_FALSE(t.on(t.y));

        // The caller's own root mount.
        EXPECT_EQ(ksys_umount(ustr("/"), 0), 0);
        // The caller's root cannot be taken away from under it, so the request is answered by
        // switching the super block to read-only while the mount stays in place.
        EXPECT_TRUE(t.a.sb->s_flags & SBF_RDONLY);
        EXPECT_TRUE(mnt_has_parent(t.root) == false);
        EXPECT_EQ(ksys_umount(ustr("/"), 0x4), -EINVAL);
        t.finish();
    });
}

// Propagation: a mount under a shared mount appears in its peer and its slave, and the copy
// that meets a mount already at the slave's place slides under it; a mount under the slave
// stays there.  A change needs exactly one type.
TEST_F(fs_contexts, mounts_propagate_to_peers_and_slaves)
{
    run([] {
        init_tree t;
        t.make();
        dentry *z = t.keep(dcache_test::child(t.R, "z", S_IFDIR | 0755));
        make_lookupable(z);
        path px = t.at(t.x), py = t.at(t.y), pz = t.at(z);
        ASSERT_EQ(path_mount(nullptr, &px, "testfs", 0, nullptr), 0);
        vorel::mount *m = t.on(t.x);
        path pm = {&m->mnt, m->mnt.mnt_root};
        std::vector<std::string> before = tree_walk(t.root);
        // Each pair names two of the propagation types. They are tried as flags on the root of a
        // mount, where one alone would be accepted, so the refusal comes from the combination.
        for (unsigned long two : {0x100000ul | 0x80000ul, 0x20000ul | 0x40000ul, 0x100000ul | 0x20000ul})
            EXPECT_EQ(path_mount(nullptr, &pm, nullptr, two, nullptr), -EINVAL) << std::hex << two;
        EXPECT_EQ(tree_walk(t.root), before);
        EXPECT_EQ(path_mount(nullptr, &pm, nullptr, 0x100000, nullptr), 0);
        EXPECT_TRUE(m->mnt_t_flags & T_SHARED);
        // The source is shared, so each bind joins its peer group: after the two calls x, y and z
        // hold three peers of one instance. The mount at z is turned into a slave a few lines on.
        EXPECT_EQ(path_mount("/x", &py, nullptr, 0x1000, nullptr), 0);
        EXPECT_EQ(path_mount("/x", &pz, nullptr, 0x1000, nullptr), 0);
        vorel::mount *peer = t.on(t.y), *slave = t.on(z);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(slave);
        EXPECT_EQ(peer->mnt_group_id, m->mnt_group_id);
        path psl = {&slave->mnt, slave->mnt.mnt_root};
        EXPECT_EQ(path_mount(nullptr, &psl, nullptr, 0x80000, nullptr), 0);
        EXPECT_FALSE(IS_MNT_SHARED(slave));
        ASSERT_TRUE(IS_MNT_SLAVE(slave));

        // One dentry serves all three paths below, since the mounts at x, y and z show the same
        // super block and differ only in the mount they go through.
        dentry *sub = dcache_test::child(m->mnt.mnt_root, "sub", S_IFDIR | 0755);
        make_lookupable(sub);
        path ps = {&m->mnt, sub}, qs = {&peer->mnt, sub}, zs = {&slave->mnt, sub};
        // A mount under the slave does not reach its master.
        ASSERT_EQ(path_mount(nullptr, &zs, "ctxfs", 0, nullptr), 0);
        // The lookup reference is kept this time, because the test must recognise this mount after
        // it has been moved under another parent. It is put with the others at the end.
        vfsmount *occupant = lookup_mnt(&zs);
        ASSERT_TRUE(occupant);
        EXPECT_FALSE(lookup_mnt(&ps));
        EXPECT_FALSE(lookup_mnt(&qs));

        ASSERT_EQ(path_mount(nullptr, &ps, "testfs", 0, nullptr), 0);
        vfsmount *orig = lookup_mnt(&ps), *copy = lookup_mnt(&qs), *under = lookup_mnt(&zs);
        ASSERT_TRUE(orig);
        ASSERT_TRUE(copy) << "the peer got a copy";
        ASSERT_TRUE(under) << "the slave got a copy";
        EXPECT_NE(copy, orig);
        EXPECT_EQ(copy->mnt_sb, orig->mnt_sb);
        EXPECT_EQ(under->mnt_sb, orig->mnt_sb) << "the copy is first at the slave's place";
        // The place below the slave was taken, so the propagated copy went in first and the
        // earlier mount was moved onto the copy's root. A walk to that place therefore still ends
        // on the earlier mount.
        EXPECT_EQ(real_mount(occupant)->mnt_parent, real_mount(under)) << "the mount there slid on top";
        EXPECT_EQ(real_mount(occupant)->mnt_mountpoint, under->mnt_root);
        EXPECT_EQ(real_mount(under)->mnt_parent, slave);
        for (vfsmount *v : {orig, copy, under, occupant})
            mntput(v);
        dput(sub);
        // The unmounts are lazy because mounts hang below each of the three, and a plain unmount
        // would find them busy.
        for (const char *where : {"/z", "/y", "/x"})
            EXPECT_EQ(ksys_umount(ustr(where), 0x2), 0) << where;
        drain();
        t.finish();
    });
}

// reconfigure_super: the mask, writers against read-only, a forced switch past a failing
// reconfigure; fspick's context reconfigures through the commands.
TEST_F(fs_contexts, reconfiguring_super_blocks)
{
    run([] {
        init_tree t;
        t.make();
        path px = t.at(t.x);
        ASSERT_EQ(path_mount(nullptr, &px, "ctxfs", 0, nullptr), 0);
        vorel::mount *m = t.on(t.x);
        super_block *sb = m->mnt.mnt_sb;
        // Does what a remount does around the core call: a context for the root dentry, then
        // s_umount held for writing across reconfigure_super, which expects its caller to hold it.
        // The mask says which bits of the flags count.
        auto reconf = [&](unsigned flags, unsigned mask) {
            fs_context *fc = fs_context_for_reconfigure(sb->s_root, flags, mask);
            down_write(&sb->s_umount);
            int ret = reconfigure_super(fc);
            up_write(&sb->s_umount);
            put_fs_context(fc);
            return ret;
        };
        // The mask names a bit that may not be changed this way. The call count staying at zero
        // shows that the refusal comes before the file system is asked.
        EXPECT_EQ(reconf(0, 0x400), -EINVAL);
        EXPECT_EQ(ctx.reconfigure_calls, 0);
        {
            // A file opened for writing on the mount holds its write access until it is closed.
            static constexpr file_ops plain_fops = {};
            dentry *wd = dcache_test::child(sb->s_root, "w", S_IFREG | 0644);
            // The new inode gets an empty table of file operations so that it can be opened; none
            // of them is needed, since the file is never read or written.
            wd->d_inode->i_fop = &plain_fops;
            path wp = {&m->mnt, wd};
            struct file *wf = dentry_open(&wp, O_WRONLY, current_cred());
            ASSERT_FALSE(IS_ERR(wf)) << PTR_ERR(wf);
            EXPECT_TRUE(wf->f_mode & FMODE_WRITER);
            EXPECT_EQ(reconf(SBF_RDONLY, SBF_RDONLY), -EBUSY) << "a file open for writing";
            fput(wf);
            drain();
            dput(wd);
            // Write access is given back when the file is really released, which the drain waits
            // for. If the count stayed up, the busy result of the next step would have the wrong
            // cause.
            EXPECT_EQ(READ_ONCE(m->mnt_writers), 0);
        }
        // Now a writer without any open file holds the mount. It stays until after the forced
        // switch, to show that force passes over both the writer and the failing file system.
        EXPECT_EQ(mnt_get_write_access(&m->mnt), 0);
        EXPECT_EQ(reconf(SBF_RDONLY, SBF_RDONLY), -EBUSY);
        EXPECT_FALSE(sb->s_flags & SBF_RDONLY);
        ctx.reconfigure_error = -EIO;
        EXPECT_EQ(reconf(0, SBF_SYNCHRONOUS), -EIO) << "an unforced failure";
        test_log::clear();
        // With force the error from the file system is logged, here as -5 for -EIO, and then
        // ignored. Without it the same error was returned just above and the flags were left
        // alone.
        EXPECT_EQ(reconf(SBF_RDONLY | SBF_FORCE, SBF_RDONLY), 0);
        EXPECT_NE(test_log::plain().find("forced remount of a ctxfs fs returned -5\n"), std::string::npos);
        EXPECT_TRUE(sb->s_flags & SBF_RDONLY);
        // This field marks a switch to read-only in progress. It has to be back at zero
        // afterwards, on the forced path too.
        EXPECT_EQ(sb->s_readonly_remount, 0);
        mnt_put_write_access(&m->mnt);
        ctx.reconfigure_error = 0;

        // Read-write on a read-only device: refused before the file system is asked.
        block_device ro_dev{};
        // The device exists only on the stack and is hung on the super block for three checks. The
        // pointer must be cleared again before the super block goes, as nothing stands behind this
        // device.
        atomic_set(&ro_dev.bd_flags, int(BD_READ_ONLY));
        sb->s_bdev = &ro_dev;
        int calls = ctx.reconfigure_calls;
        EXPECT_EQ(reconf(0, SBF_RDONLY), -EACCES);
        EXPECT_TRUE(sb->s_flags & SBF_RDONLY);
        EXPECT_EQ(ctx.reconfigure_calls, calls);
        EXPECT_EQ(reconf(SBF_RDONLY, SBF_RDONLY), 0) << "staying read-only is fine";
        sb->s_bdev = nullptr;

        // fspick: the context of the mount root, parameters, reconfigure, and again.
        EXPECT_EQ(PTR_ERR(fscontext_pick(AT_FDCWD, ustr("/y"), 0)), -EINVAL) << "not a mount root";
        EXPECT_EQ(PTR_ERR(fscontext_pick(AT_FDCWD, ustr("/x"), 0x10)), -EINVAL);
        {
        // The context of fscontext_pick holds the super block's root, so it lives in a block of
        // its own: cf must be gone before the unmount below, which would otherwise find the
        // instance still in use.
        fs_context *fc = fscontext_pick(AT_FDCWD, ustr("/x"), 0);
        ASSERT_FALSE(IS_ERR(fc));
        EXPECT_EQ(fc->phase, FS_CONTEXT_RECONF_PARAMS);
        ctx_file cf(fc);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 6, nullptr, nullptr, 0), -EBUSY) << "no creation here";
        EXPECT_EQ(vfs_fsconfig(&cf.f, 0, ustr("rw"), nullptr, 0), 0);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 7, nullptr, nullptr, 0), 0);
        EXPECT_FALSE(sb->s_flags & SBF_RDONLY);
        // A successful reconfigure does not end the context. The next parameter moves it back to
        // the parameter phase, so one context can serve several rounds.
        EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_RECONF);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 0, ustr("ro"), nullptr, 0), 0);
        EXPECT_EQ(fc->phase, FS_CONTEXT_RECONF_PARAMS);
        ctx.reconfigure_error = -EIO;
        EXPECT_EQ(vfs_fsconfig(&cf.f, 7, nullptr, nullptr, 0), -EIO);
        // A failed reconfigure is final. Even with the cause removed the context would have to be
        // made anew, since further commands are answered with -EBUSY.
        EXPECT_EQ(fc->phase, FS_CONTEXT_FAILED);
        EXPECT_EQ(vfs_fsconfig(&cf.f, 7, nullptr, nullptr, 0), -EBUSY);
        }
        ctx.reconfigure_error = 0;
        EXPECT_EQ(ksys_umount(ustr("/x"), 0), 0);
        drain();
        t.finish();
    });
}

// Internal mounts: flag 0x4000 and the internal marker, released after a grace period; no type
// and bad options are refused without leaking the instance.
TEST_F(fs_contexts, internal_mounts)
{
    run([] {
        register_ctxfs();
        vfsmount *m = kern_mount(&testfs_type);
        ASSERT_FALSE(IS_ERR(m));
        EXPECT_EQ(m->mnt_flags, MNT_INTERNAL);
        EXPECT_EQ(real_mount(m)->mnt_ns, MNT_NS_INTERNAL);
        EXPECT_STREQ(real_mount(m)->mnt_devname, "testfs");
        EXPECT_TRUE(m->mnt_sb->s_flags & SBF_KERNMOUNT);
        // The count is taken just before the unmount, as a difference is all that means anything
        // here: other mounts in the same test end instances as well.
        int kills = tfs.kill_calls;
        kern_unmount(m);
        drain();
        EXPECT_EQ(tfs.kill_calls, kills + 1);

        EXPECT_EQ(PTR_ERR(vfs_kern_mount(nullptr, 0, "x", nullptr)), -EINVAL);
        // The options are an array and not a literal, because the mount code takes them as a
        // writable string.
        char opts[] = "bogus";
        EXPECT_EQ(PTR_ERR(vfs_kern_mount(&ctxfs_type, 0, "x", opts)), -EINVAL);
        char good[] = "a,d";
        vfsmount *arr[2] = {vfs_kern_mount(&ctxfs_type, 0, "k1", good), kern_mount(&ctxfs_type)};
        ASSERT_FALSE(IS_ERR(arr[0]));
        ASSERT_FALSE(IS_ERR(arr[1]));
        // Only kern_mount marks its mounts internal; the one made by vfs_kern_mount has no flags
        // at all. The array release below must cope with both kinds.
        EXPECT_EQ(arr[0]->mnt_flags, 0);
        kills = tfs.kill_calls;
        kern_unmount_array(arr, 2);
        drain();
        EXPECT_EQ(tfs.kill_calls, kills + 2);
    });
}

// Kernel views of mounts: the paths collected below a dentry in tree order, a private clone
// and its refusals, the propagation report, and a subtree's dentry found through a mount that
// goes at once.
TEST_F(fs_contexts, collected_paths_private_clones_and_subtrees)
{
    run([] {
        init_tree t;
        t.make();
        path px = t.at(t.x), py = t.at(t.y);
        ASSERT_EQ(path_mount(nullptr, &px, "testfs", 0, nullptr), 0);
        vorel::mount *m = t.on(t.x);
        dentry *sub = dcache_test::child(m->mnt.mnt_root, "sub", S_IFDIR | 0755);
        make_lookupable(m->mnt.mnt_root);
        path ps = {&m->mnt, sub};
        ASSERT_EQ(path_mount(nullptr, &ps, "ctxfs", 0, nullptr), 0);
        vfsmount *n = lookup_mnt(&ps);
        ASSERT_TRUE(n);
        mntput(n);
        ASSERT_EQ(path_mount(nullptr, &py, "testfs", 0, nullptr), 0);
        vorel::mount *o = t.on(t.y);

        // The list ends with an entry whose mount is null, so a buffer must have room for one
        // entry more than there are mounts.
        auto entries = [](path *res) {
            std::vector<std::pair<vfsmount *, dentry *>> v;
            for (path *p = res; p->mnt; p++)
                v.push_back({p->mnt, p->dentry});
            return v;
        };
        using pairs = std::vector<std::pair<vfsmount *, dentry *>>;
        path buf[8];
        path whole = t.at(t.R);
        // Four mounts and the ending entry need five places, so the two on offer are not enough
        // and the function allocates its own array. The result may thus differ from the buffer
        // passed in, and it is the result that must be used.
        path *res = collect_paths(&whole, buf, 2);
        ASSERT_FALSE(IS_ERR(res));
        EXPECT_NE(res, buf) << "two entries did not hold five";
        EXPECT_EQ(entries(res), (pairs{{&t.root->mnt, t.R}, {&m->mnt, m->mnt.mnt_root}, {n, n->mnt_root},
                                       {&o->mnt, o->mnt.mnt_root}}));
        // The collected entries hold references. Dropping them must take one off each mount, and
        // the function is given both pointers so that it can tell an allocated array from the
        // caller's buffer.
        int before = mnt_get_count(m);
        drop_collected_paths(res, buf);
        EXPECT_EQ(mnt_get_count(m), before - 1);
        // Collecting starts with the path asked for and not with the root of its mount, so the
        // first entry pairs the root mount with the dentry x. Three mounts and the ending entry
        // fit the eight places, and the caller's buffer is used.
        res = collect_paths(&px, buf, 8);
        ASSERT_FALSE(IS_ERR(res));
        EXPECT_EQ(res, buf);
        EXPECT_EQ(entries(res), (pairs{{&t.root->mnt, t.x}, {&m->mnt, m->mnt.mnt_root}, {n, n->mnt_root}}))
            << "the mount on y is not under x";
        drop_collected_paths(res, buf);
        vfsmount *lone = kern_mount(&testfs_type);
        ASSERT_FALSE(IS_ERR(lone));
        path pl = {lone, lone->mnt_root};
        EXPECT_EQ(PTR_ERR(collect_paths(&pl, buf, 8)), -EINVAL) << "outside the namespace";

        // Private clones.
        path pm = {&m->mnt, m->mnt.mnt_root};
        vfsmount *c = clone_private_mount(&pm);
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_EQ(real_mount(c)->mnt_ns, MNT_NS_INTERNAL);
        EXPECT_EQ(c->mnt_sb, m->mnt.mnt_sb);
        EXPECT_TRUE(list_empty(&real_mount(c)->mnt_mounts)) << "children are not cloned";
        kern_unmount(c);
        EXPECT_EQ(PTR_ERR(clone_private_mount(&pl)), -EINVAL) << "outside the namespace";
        // The lock flag is set by hand on the child mounted at sub. Cloning the parent without its
        // children would uncover what the locked child hides, so it has to be refused. The flag is
        // removed again for the steps that follow.
        real_mount(n)->mnt.mnt_flags |= MNT_LOCKED;
        EXPECT_EQ(PTR_ERR(clone_private_mount(&pm)), -EINVAL) << "a locked child";
        real_mount(n)->mnt.mnt_flags &= ~MNT_LOCKED;

        // The propagation report, one type at a time.
        EXPECT_EQ(mnt_to_propagation_flags(m), 0x40000u);
        EXPECT_EQ(path_mount(nullptr, &pm, nullptr, 0x20000, nullptr), 0);
        EXPECT_EQ(vfsmount_to_propagation_flags(&m->mnt), 0x20000u);
        EXPECT_EQ(PTR_ERR(clone_private_mount(&pm)), -EINVAL) << "unbindable";
        EXPECT_EQ(path_mount(nullptr, &pm, nullptr, 0x100000, nullptr), 0);
        EXPECT_EQ(mnt_to_propagation_flags(m), 0x100000u);
        path po = {&o->mnt, o->mnt.mnt_root};
        EXPECT_EQ(path_mount("/x", &po, nullptr, 0x1000, nullptr), 0);
        // Binding x onto the mount at y stacks the copy on that mount's root. It joins the peer
        // group of the shared source, which is what lets the next call turn it into a slave with a
        // master.
        vorel::mount *b = o->overmount;
        ASSERT_TRUE(b);
        path pb = {&b->mnt, b->mnt.mnt_root};
        EXPECT_EQ(path_mount(nullptr, &pb, nullptr, 0x80000, nullptr), 0);
        EXPECT_EQ(mnt_to_propagation_flags(b), 0x80000u);

        // A subtree through a mount that goes at once.
        int kills = tfs.kill_calls;
        // mount_subtree consumes the mount whether it succeeds or not. That is why the missing
        // name needs no cleanup here and why a second mount is made for the next attempt.
        vfsmount *sm = vfs_kern_mount(&testfs_type, 0, "sub", nullptr);
        ASSERT_FALSE(IS_ERR(sm));
        make_lookupable(sm->mnt_root);
        EXPECT_EQ(PTR_ERR(mount_subtree(sm, "nothing")), -ENOENT);
        drain();
        EXPECT_EQ(tfs.kill_calls, kills + 1) << "the mount went with its namespace";
        sm = vfs_kern_mount(&testfs_type, 0, "sub", nullptr);
        ASSERT_FALSE(IS_ERR(sm));
        super_block *sb = sm->mnt_sb;
        dentry *d = dcache_test::child(sm->mnt_root, "d", S_IFDIR | 0755);
        make_lookupable(sm->mnt_root);
        // The number of active references is taken while the mount is the holder. Afterwards it
        // must be the same: the mount's reference is gone and the returned dentry has brought one
        // of its own.
        int act = active(sb);
        dentry *found = mount_subtree(sm, "d");
        ASSERT_FALSE(IS_ERR(found));
        EXPECT_EQ(found, d);
        drain();
        EXPECT_EQ(active(sb), act) << "the mount's reference went, the dentry's came";
        // The dentry comes back with the super block locked for writing. The caller has to undo
        // three things, in this order: the lock, the dentry, and the active reference.
        EXPECT_TRUE(rwsem_is_locked(&sb->s_umount));
        EXPECT_EQ(tfs.kill_calls, kills + 1);
        up_write(&sb->s_umount);
        dput(found);
        dput(d);
        deactivate_super(sb);
        drain();
        EXPECT_EQ(tfs.kill_calls, kills + 2);
        dput(sub);
        kern_unmount(lone);
        // "/y" is named twice because two mounts are stacked there. The unmounts are lazy, as the
        // mount at x still carries a child.
        for (const char *where : {"/y", "/y", "/x"})
            EXPECT_EQ(ksys_umount(ustr(where), 0x2), 0) << where;
        drain();
        t.finish();
    });
}

// fsmount: the attribute word's access-time field and unknown bits, the phases, the detached
// tree alone in an anonymous namespace, and its dissolution when its file goes.
TEST_F(fs_contexts, fsmount_attributes_phases_and_dissolving)
{
    run([] {
        register_ctxfs();
        // Access times are a field and not separate bits: 0 means relative, 0x10 none and 0x20
        // strict, which the mount shows as no access-time flag at all. The last row mixes other
        // attributes in and must still get the default.
        struct {
            unsigned attr;
            int atime;
        } ok[] = {{0x00, MNT_RELATIME}, {0x10, MNT_NOATIME}, {0x20, 0}, {0x1 | 0x2 | 0x200000, MNT_RELATIME}};
        for (auto &c : ok) {
            int kills = tfs.kill_calls;
            // The file outlives the block below, so the checks after it run with the context
            // already released. Whatever keeps the instance alive then is the mount itself.
            struct file *mf = nullptr;
            {
                ctx_file cf(fscontext_create(ustr("testfs"), 0));
                EXPECT_EQ(PTR_ERR(vfs_fsmount(&cf.f, 0, c.attr)), -EINVAL) << "nothing created";
                // The first three are bad because of the access-time field: 0x30 and 0x70 fill it
                // with combinations that name no mode. The others carry bits that are not
                // attributes of this call.
                for (unsigned bad : {0x30u, 0x40u, 0x70u, 0x100u, 0x400000u})
                    EXPECT_EQ(PTR_ERR(vfs_fsmount(&cf.f, 0, bad)), -EINVAL) << std::hex << bad;
                EXPECT_EQ(PTR_ERR(vfs_fsmount(&cf.f, 0x4, c.attr)), -EINVAL);
                EXPECT_EQ(PTR_ERR(vfs_fsmount(&cf.f, 0x2, c.attr)), -EINVAL) << "nothing created for it";
                EXPECT_EQ(PTR_ERR(vfs_fsmount(nullptr, 0, c.attr)), -EBADF);
                ASSERT_EQ(vfs_fsconfig(&cf.f, 6, nullptr, nullptr, 0), 0);
                mf = vfs_fsmount(&cf.f, 0, c.attr);
                ASSERT_FALSE(IS_ERR(mf)) << std::hex << c.attr;
                // After the mount is handed out the context is not finished but can go on to
                // reconfigure the instance. A second fsmount is refused as busy, because the root
                // was given away.
                EXPECT_EQ(cf.fc()->phase, FS_CONTEXT_AWAITING_RECONF);
                EXPECT_EQ(PTR_ERR(vfs_fsmount(&cf.f, 0, c.attr)), -EBUSY) << "mounted already";
            }
            vorel::mount *m = real_mount(mf->f_path.mnt);
            EXPECT_EQ(mf->f_path.dentry, m->mnt.mnt_root);
            // The first bit makes this a path file that cannot be read or written, the second
            // tells the last close to take the tree down. Attaching the tree elsewhere is what
            // would prevent that.
            EXPECT_EQ(mf->f_mode & (FMODE_PATH | FMODE_NEED_UNMOUNT), FMODE_PATH | FMODE_NEED_UNMOUNT);
            EXPECT_EQ(m->mnt.mnt_flags & MNT_ATIME_MASK, c.atime) << std::hex << c.attr;
            EXPECT_EQ(bool(m->mnt.mnt_flags & MNT_READONLY), bool(c.attr & 1));
            EXPECT_EQ(bool(m->mnt.mnt_flags & MNT_NOSYMFOLLOW), bool(c.attr & 0x200000));
            ASSERT_TRUE(m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL);
            EXPECT_TRUE(m->mnt_ns->is_anon);
            // The mount is the root and the only member of a namespace made for it alone, so it
            // can be walked and later moved although no task lives in that namespace.
            EXPECT_EQ(m->mnt_ns->root, m);
            EXPECT_EQ(m->mnt_ns->nr_mounts, 1u);
            EXPECT_EQ(m->mnt_ns->ns.inum, 0xeffffff7u);
            EXPECT_EQ(tfs.kill_calls, kills) << "the mount holds the instance";
            // Closing the file without attaching the tree dissolves it.
            fput(mf);
            drain();
            EXPECT_EQ(tfs.kill_calls, kills + 1) << std::hex << c.attr;
        }
    });
}

// With the caller's mount namespace owned by another user namespace, a new instance of a type
// that user namespaces may see only where it is shown already: fsmount of one the namespace
// does not show whole is "Mount too revealing"; one whose type the namespace's root mount shows
// whole is accepted.
TEST_F(fs_contexts, fsmount_refuses_a_mount_too_revealing)
{
    run([] {
        init_tree t;
        t.make();
        // Makes a new instance of the type and asks for its mount as seen from a namespace owned
        // by a child user namespace. The log is copied out before cf goes, since the log dies with
        // the context.
        auto attempt = [&](const char *type, std::vector<std::string> *log) -> long {
            ctx_file cf(fscontext_create(ustr(type), 0));
            EXPECT_EQ(vfs_fsconfig(&cf.f, 6, nullptr, nullptr, 0), 0);
            // The visibility bit puts the instance under the check. The other two are set along
            // with it before the mount is asked for.
            cf.fc()->root->d_sb->s_iflags |= SBI_USERNS_VISIBLE | SBI_NOEXEC | SBI_NODEV;
            // The owner of the initial mount namespace is swapped around this one call only.
            // Creation has already happened with the normal owner, and the task's later unmounts
            // need the normal owner back.
            init_mnt_ns.user_ns = child_user_ns();
            struct file *f = vfs_fsmount(&cf.f, 0, 0);
            init_mnt_ns.user_ns = &init_user_ns;
            *log = log_texts(cf.fc()->log.log);
            if (IS_ERR(f))
                return PTR_ERR(f);
            fput(f);
            return 0;
        };
        int kills = tfs.kill_calls;
        std::vector<std::string> log;
        // No ctxfs mount is in the tree, so nothing proves that the namespace may see one. testfs
        // passes because the root mount of the tree is a testfs mount that shows its instance from
        // the root with nothing on top.
        EXPECT_EQ(attempt("ctxfs", &log), -EPERM);
        EXPECT_EQ(log, std::vector<std::string>{"e VFS: Mount too revealing\n"});
        EXPECT_EQ(attempt("testfs", &log), 0);
        EXPECT_TRUE(log.empty());
        drain();
        // One instance ended with the refused attempt when its context was released, the other
        // when the accepted mount's file was put.
        EXPECT_EQ(tfs.kill_calls, kills + 2) << "neither instance stays";
        t.finish();
    });
}

// fsmount with the namespace flag: the file of a new mount namespace whose root is a copy of the
// caller's namespace root with a copy of the new mount on it, with the attributes asked for;
// the namespace and the instance go with the file.  Without the capability -EPERM.
TEST_F(fs_contexts, fsmount_hands_out_a_new_namespace_around_the_mount)
{
    run([] {
        init_tree t;
        t.make();
        int kills = tfs.kill_calls;
        struct file *f;
        {
            ctx_file cf(fscontext_create(ustr("testfs"), 0));
            ASSERT_EQ(vfs_fsconfig(&cf.f, 6, nullptr, nullptr, 0), 0);
            super_block *sb = cf.fc()->root->d_sb;
            {
                // The identity lasts for this block alone. The context survives the refusal, so
                // the same one is used for the accepted call that follows.
                as_user nobody(1000, 1000);
                EXPECT_EQ(PTR_ERR(vfs_fsmount(&cf.f, 0x2, 0)), -EPERM);
            }
            f = vfs_fsmount(&cf.f, 0x2, 0x1 | 0x10);
            ASSERT_FALSE(IS_ERR(f));
            namespace_common *common = proc_ns_file(f);
            ASSERT_NE(common, nullptr);
            EXPECT_EQ(common->ns_type, NS_TYPE_MNT);
            // The namespace is reached from the common part embedded in it, which is what a
            // namespace file points to. The pointer is good while f is open.
            auto *ns = container_of(common, mnt_namespace, ns);
            EXPECT_FALSE(ns->is_anon);
            EXPECT_EQ(ns->nr_mounts, 2u);
            ASSERT_NE(ns->root, nullptr);
            EXPECT_EQ(ns->root->mnt.mnt_root, t.R) << "a copy of the caller's root";
            EXPECT_NE(ns->root, t.root);
            // The new mount does not replace the root copy but sits on its root, which makes two
            // mounts in all. The attributes asked for apply to this upper mount.
            vorel::mount *m = ns->root->overmount;
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->mnt.mnt_sb, sb);
            EXPECT_EQ(m->mnt.mnt_flags & (MNT_READONLY | MNT_ATIME_MASK), MNT_READONLY | MNT_NOATIME);
            EXPECT_EQ(cf.fc()->phase, FS_CONTEXT_AWAITING_RECONF);
        }
        // The context is gone by now and its releases have run. An unchanged count therefore shows
        // that the namespace file alone keeps the instance.
        drain();
        EXPECT_EQ(tfs.kill_calls, kills) << "the namespace holds the instance";
        fput(f);
        drain();
        EXPECT_EQ(tfs.kill_calls, kills + 1) << "the namespace took the instance along";
        t.finish();
    });
}

namespace {

// The file fsopen would install: the context file an anonymous inode gives, made here on an
// inode of an internal testfs mount.
struct file *pseudo_file(vfsmount *on, const char *name, const file_ops *fops)
{
    // The inode comes from the super block of the mount passed in and passes to the file that is
    // made on it. The mount must outlive the file, so the tests unmount it after their last close.
    inode *i = new_inode(on->mnt_sb);
    i->i_mode = S_IFREG | 0600;
    return alloc_file_pseudo(i, on, name, O_RDWR, fops);
}

struct file *context_file(fs_context *fc, vfsmount *on)
{
    struct file *f = pseudo_file(on, "[fscontext]", &fscontext_fops);
    // The context is attached after the file exists. If making the file failed, the context still
    // belongs to the caller; otherwise closing the file puts it.
    if (!IS_ERR(f))
        f->private_data = fc;
    return f;
}

// On success the descriptor table owns the file and ksys_close is the way to release it. On
// failure the negative error is returned and the file is still the caller's.
int install(struct file *f)
{
    int n = get_unused_fd_flags(0);
    if (n >= 0)
        fd_install(unsigned(n), f);
    return n;
}

// Calls a system call's entry with its arguments where the powerpc convention has them, from
// register 3 on. Registers without an argument stay zero, so a short list reads as trailing zeros.
long call(long (*sys)(const pt_regs *), std::vector<unsigned long> args)
{
    pt_regs regs{};
    for (size_t i = 0; i < args.size(); i++)
        regs.gpr[3 + i] = args[i];
    return sys(&regs);
}

unsigned long ua(const void *p) { return reinterpret_cast<unsigned long>(p); }

} // namespace

// fsconfig and fsmount as system calls on descriptors: a negative, closed or non-context
// descriptor, parameters of every kind including an open file by number, creation, the mount's
// path descriptor with close-on-exec, and the dissolution when that descriptor is closed.
TEST_F(fs_contexts, fsconfig_and_fsmount_on_descriptors)
{
    run([] {
        register_ctxfs();
        vfsmount *pseudo = kern_mount(&testfs_type);
        ASSERT_FALSE(IS_ERR(pseudo));
        fs_context *fc = fscontext_create(ustr("ctxfs"), 0);
        ASSERT_FALSE(IS_ERR(fc));
        struct file *cf = context_file(fc, pseudo);
        ASSERT_FALSE(IS_ERR(cf));
        int cfd = install(cf);
        ASSERT_GE(cfd, 0);
        // A file of another kind, and a descriptor number nothing holds.
        static constexpr file_ops other_fops = {};
        struct file *plain = pseudo_file(pseudo, "plain", &other_fops);
        ASSERT_FALSE(IS_ERR(plain));
        int ofd = install(plain);
        ASSERT_GE(ofd, 0);
        // A number far above the handful of descriptors this test opens, so a lookup of it finds
        // nothing.
        const int pfd = 900;

        const char *k = ustr("a");
        // All ones in a 64-bit register become -1 once the entry takes the argument as an int, and
        // a negative descriptor is -EINVAL rather than -EBADF.
        EXPECT_EQ(call(sys_fsconfig, {~0ul, 0, ua(k), 0, 0}), -EINVAL) << "negative descriptor";
        EXPECT_EQ(call(sys_fsconfig, {unsigned(pfd), 0, ua(k), 0, 0}), -EBADF) << "closed";
        EXPECT_EQ(call(sys_fsconfig, {unsigned(pfd), 9, 0, 0, 0}), -EOPNOTSUPP) << "the command first";
        EXPECT_EQ(call(sys_fsconfig, {unsigned(ofd), 0, ua(k), 0, 0}), -EINVAL) << "not a context file";
        EXPECT_EQ(call(sys_fsconfig, {unsigned(cfd), 0, ua(k), 0, 0}), 0);
        EXPECT_EQ(call(sys_fsconfig, {unsigned(cfd), 1, ua(ustr("b")), ua(ustr("2")), 0}), 0);
        // The file is named by its number, and ctxfs sees both the file and that number, which is
        // why the expected entry carries ofd after the hash sign.
        EXPECT_EQ(call(sys_fsconfig, {unsigned(cfd), 5, ua(ustr("d")), 0, unsigned(ofd)}), 0);
        EXPECT_EQ(call(sys_fsconfig, {unsigned(cfd), 5, ua(ustr("d")), 0, unsigned(pfd)}), -EBADF) << "no file";
        // Three entries for four calls: the number nothing holds fails before the parser is
        // reached.
        EXPECT_EQ(ctx.seen, (std::vector<std::string>{"a", "b=2", "d#" + std::to_string(ofd)}));
        EXPECT_EQ(file_ref_count(&plain->f_ref), 1u) << "the parameter's file reference went back";

        // Bad arguments through the call: aux at its extremes, addresses that fault, keys and
        // values one byte too long.  None reaches the parser; the phase stays.
        const unsigned long v = ua(ustr("v")), bad_addr = ua(test_user::unmapped());
        const unsigned long key256 = ua(ustr(std::string(256, 'k'))), value256 = ua(ustr(std::string(256, 'v')));
        // The last argument arrives as a 64-bit register and is cut to an int: 0xffffffff is -1,
        // 0x80000000 the lowest int, and 0xffffff9b is -101, one below AT_FDCWD. By contrast
        // 0x7fffffff is a valid number for a descriptor, so the call gets as far as looking it up
        // and answers -EBADF.
        struct {
            unsigned cmd;
            unsigned long key, value, aux;
            long ret;
        } bad[] = {
            {2, ua(k), v, 0xffffffff, -EINVAL},   {2, ua(k), v, 0x80000000, -EINVAL}, {2, ua(k), v, 1048577, -EINVAL},
            {3, ua(k), v, 0x80000000, -EINVAL},   {4, ua(k), v, 0xffffff9b, -EINVAL}, {5, ua(k), 0, 0xffffffff, -EINVAL},
            {5, ua(k), 0, 0x7fffffff, -EBADF},    {0, bad_addr, 0, 0, -EFAULT},       {1, ua(k), bad_addr, 0, -EFAULT},
            {2, ua(k), bad_addr, 16, -EFAULT},    {3, ua(k), bad_addr, 0, -EFAULT},   {0, key256, 0, 0, -EINVAL},
            {1, ua(k), value256, 0, -EINVAL},     {0xffffffff, 0, 0, 0, -EOPNOTSUPP}, {6, 0, 0, 0xffffffff, -EINVAL},
        };
        for (auto &c : bad)
            EXPECT_EQ(call(sys_fsconfig, {unsigned(cfd), c.cmd, c.key, c.value, c.aux}), c.ret)
                << c.cmd << " aux " << std::hex << c.aux;
        EXPECT_EQ(ctx.seen.size(), 3u);
        EXPECT_EQ(fc->phase, FS_CONTEXT_CREATE_PARAMS);
        // Bits 0 and 1 are left out because they are the flags this call knows: close-on-exec and
        // the new namespace. Among the attributes bit 21 is skipped, as 0x200000 is one that
        // fsmount accepts.
        for (int bit = 2; bit < 32; bit++)
            EXPECT_EQ(call(sys_fsmount, {unsigned(cfd), 1ul << bit, 0}), -EINVAL) << "flag bit " << bit;
        for (int bit = 8; bit < 32; bit++)
            if (bit != 21)
                EXPECT_EQ(call(sys_fsmount, {unsigned(cfd), 0, 1ul << bit}), -EINVAL) << "attribute bit " << bit;

        // fsmount before creation, then after it.
        EXPECT_EQ(call(sys_fsmount, {unsigned(cfd), 0, 0}), -EINVAL);
        EXPECT_EQ(call(sys_fsmount, {unsigned(ofd), 0, 0}), -EINVAL);
        EXPECT_EQ(call(sys_fsmount, {unsigned(pfd), 0, 0}), -EBADF);
        EXPECT_EQ(call(sys_fsconfig, {unsigned(cfd), 6, 0, 0, 0}), 0);
        EXPECT_EQ(call(sys_fsconfig, {unsigned(cfd), 6, 0, 0, 0}), -EBUSY);
        int kills = tfs.kill_calls;
        long mfd = call(sys_fsmount, {unsigned(cfd), 0x1, 0x10});
        ASSERT_GE(mfd, 0);
        EXPECT_TRUE(get_close_on_exec(unsigned(mfd)));
        EXPECT_EQ(call(sys_fsmount, {unsigned(cfd), 0, 0}), -EBUSY) << "mounted already";
        // A path descriptor is invisible to the ordinary lookup, so the raw form is needed here.
        // The same rule makes fsconfig on this descriptor answer -EBADF below.
        struct file *mf = fget_raw(unsigned(mfd));
        ASSERT_TRUE(mf);
        EXPECT_TRUE(mf->f_mode & FMODE_PATH);
        vorel::mount *m = real_mount(mf->f_path.mnt);
        EXPECT_EQ(m->mnt.mnt_flags & MNT_ATIME_MASK, MNT_NOATIME);
        EXPECT_STREQ(m->mnt.mnt_sb->s_type->name, "ctxfs");
        ASSERT_TRUE(m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL);
        EXPECT_TRUE(m->mnt_ns->is_anon);
        EXPECT_EQ(call(sys_fsconfig, {unsigned(mfd), 0, ua(k), 0, 0}), -EBADF) << "a path descriptor";
        // This extra reference must go before the descriptor is closed. Otherwise the close would
        // not be the last one and the tree would stay.
        fput(mf);
        EXPECT_EQ(ksys_close(unsigned(cfd)), 0);
        drain();
        EXPECT_EQ(tfs.kill_calls, kills) << "the detached mount holds the instance";
        EXPECT_EQ(ksys_close(unsigned(mfd)), 0);
        drain();
        EXPECT_EQ(tfs.kill_calls, kills + 1) << "closing the descriptor dissolved the tree";

        EXPECT_EQ(ksys_close(unsigned(ofd)), 0);
        drain();
        // The internal mount is released after the files made on its inodes, which are all closed
        // by now.
        kern_unmount(pseudo);
        drain();
    });
}

// pivot_root's refusals as a table, then a pivot that moves the old root under put-old and the
// root and working directory of the task that used it to the new root.
TEST_F(fs_contexts, pivot_root_refusals_and_a_pivot)
{
    run([] {
        init_tree t;
        t.make();
        // C on /x is the task's root; D on C's "new" is the new root, with "old" inside it.
        path px = t.at(t.x);
        ASSERT_EQ(path_mount(nullptr, &px, "testfs", 0, nullptr), 0);
        vorel::mount *c = t.on(t.x);
        // The new root has to sit on a mount that is itself mounted on something, because a pivot
        // hangs the new root where the old one was. This is why the task's root is moved from the
        // base mount to the one on x.
        dentry *cr = c->mnt.mnt_root;
        make_lookupable(cr);
        dentry *cnew = dcache_test::child(cr, "new", S_IFDIR | 0755);
        dentry *cz = dcache_test::child(cr, "z", S_IFDIR | 0755);
        path pn = {&c->mnt, cnew};
        ASSERT_EQ(path_mount(nullptr, &pn, "testfs", 0, nullptr), 0);
        vorel::mount *d = real_mount(lookup_mnt(&pn));
        // The lookup reference is returned at once; the tree keeps the mount, also through the
        // pivot.
        mntput(&d->mnt);
        dentry *dold = dcache_test::child(d->mnt.mnt_root, "old", S_IFDIR | 0755);
        path croot = {&c->mnt, cr};
        set_fs_root(current->fs, &croot);
        set_fs_pwd(current->fs, &croot);
        vfsmount *lone = vfs_kern_mount(&testfs_type, 0, "lone", nullptr);
        ASSERT_FALSE(IS_ERR(lone));
        dentry *lone_old = dcache_test::child(lone->mnt_root, "old", S_IFDIR | 0755);
        d_drop(cz); // a removed directory

        path base_root = {&t.root->mnt, t.R};
        std::vector<std::string> before = tree_walk(t.root);
        // Each row changes one condition of an otherwise good request, and the expected error
        // tells which check refused it. The shared_base rows make the parent of the current root
        // shared for the duration of the call.
        struct {
            const char *what;
            path new_root, put_old;
            bool shared_base;
            int ret;
        } cases[] = {
            {"the current root's parent is shared", {&d->mnt, d->mnt.mnt_root}, {&d->mnt, dold}, true, -EINVAL},
            {"the new root is outside the namespace", {lone, lone->mnt_root}, {&d->mnt, dold}, false, -EINVAL},
            {"put-old is not under the new root", {&d->mnt, d->mnt.mnt_root}, {&t.root->mnt, t.y}, false, -EINVAL},
            {"the new root is not a mount root", {&d->mnt, dold}, {&d->mnt, dold}, false, -EINVAL},
            {"the new root was removed", {&c->mnt, cz}, {&d->mnt, dold}, false, -ENOENT},
            {"the new root is the current root's mount", {&c->mnt, cr}, {&d->mnt, dold}, false, -EBUSY},
        };
        // The base mount is made private again before the trees are compared, so the next row
        // starts from the same state as the first.
        for (auto &k : cases) {
            if (k.shared_base)
                ASSERT_EQ(path_mount(nullptr, &base_root, nullptr, 0x100000, nullptr), 0);
            EXPECT_EQ(path_pivot_root(&k.new_root, &k.put_old), k.ret) << k.what;
            if (k.shared_base)
                ASSERT_EQ(path_mount(nullptr, &base_root, nullptr, 0x40000, nullptr), 0);
            EXPECT_EQ(tree_walk(t.root), before) << k.what;
        }

        path new_root = {&d->mnt, d->mnt.mnt_root}, put_old = {&d->mnt, dold};
        ASSERT_EQ(path_pivot_root(&new_root, &put_old), 0);
        // The two mounts have changed places: D now hangs on x where C was, and C hangs on the
        // directory "old" inside D. The base mount below them is untouched.
        EXPECT_EQ(d->mnt_parent, t.root) << "the new root where the old one was";
        EXPECT_EQ(d->mnt_mountpoint, t.x);
        EXPECT_EQ(c->mnt_parent, d) << "the old root under put-old";
        EXPECT_EQ(c->mnt_mountpoint, dold);
        EXPECT_EQ(current->fs->root.mnt, &d->mnt);
        EXPECT_EQ(current->fs->root.dentry, d->mnt.mnt_root);
        EXPECT_EQ(current->fs->pwd.mnt, &d->mnt);

        // The task goes back to the base mount's root, so that its references no longer pin D when
        // the tree is taken down.
        path back = t.at(t.R);
        set_fs_root(current->fs, &back);
        set_fs_pwd(current->fs, &back);
        for (dentry *e : {dold, cz, cnew, lone_old})
            dput(e);
        kern_unmount(lone);
        t.finish();
    });
}

// ---- Detached mounts, moves, attributes and the listing calls ----------------------------------

namespace {

// A zeroed buffer of user memory and its text read back.
struct user_buf {
    // The address in user memory, kept with its size so that both can be passed to a call. Zeroed
    // memory makes an area the kernel did not write easy to tell apart.
    void *ua;
    size_t size;
    explicit user_buf(size_t n) : size(n)
    {
        std::vector<char> zero(n, 0);
        ua = test_user::place(zero.data(), n);
    }
    // Copies the whole area, NULs included, so that a reply with many strings in it can be
    // searched by offset. Each call is a snapshot; after another system call it has to be read
    // again.
    std::vector<char> bytes() const
    {
        std::string s = test_user::read(ua, size);
        return std::vector<char>(s.begin(), s.end());
    }
};

const void *urec(const void *rec, size_t n) { return test_user::place(rec, n); }

long open_tree_call(const char *name, unsigned flags)
{
    return call(sys_open_tree, {unsigned(AT_FDCWD), ua(ustr(name)), flags});
}

// The size is separate from the record to test the rules about it. A smaller one cuts the record
// short and a larger one adds zero bytes, so 4097 fails for its size and not for stray data at the
// end.
long setattr_call(const char *name, unsigned flags, const mount_attr_record &a, size_t size = sizeof(mount_attr_record))
{
    std::vector<char> rec(size, 0);
    std::memcpy(rec.data(), &a, std::min(size, sizeof a));
    return call(sys_mount_setattr, {unsigned(AT_FDCWD), ua(ustr(name)), flags, ua(urec(rec.data(), size)), size});
}

// The size field at the front of the request is overwritten with req_size, so the value in req
// does not matter. The local record is never smaller than the request, yet only req_size bytes
// reach user memory: a size of 24 really leaves the rest out.
long statmount_call(const mnt_id_request &req, user_buf &buf, unsigned flags = 0, size_t req_size = sizeof(mnt_id_request))
{
    std::vector<char> rec(std::max(req_size, sizeof req), 0);
    std::memcpy(rec.data(), &req, sizeof req);
    u32 size = u32(req_size);
    std::memcpy(rec.data(), &size, sizeof size);
    return call(sys_statmount, {ua(urec(rec.data(), req_size)), ua(buf.ua), buf.size, flags});
}

// Returns the call's own result and fills ids with as many entries as it reports. The list is
// emptied first, so a refused call leaves it empty.
long listmount_call(u64 mnt_id, u64 last, std::vector<u64> *ids, size_t count, unsigned flags = 0)
{
    mnt_id_request req = {};
    req.size = MNT_ID_REQ_SIZE_VER1;
    req.mnt_id = mnt_id;
    req.param = last;
    // The buffer is capped at 128 entries of 8 bytes while the call is told the full count. A
    // count of 1000001 can thus be tried without the memory for it; counts that are meant to
    // succeed must stay within the cap and the number of mounts.
    user_buf out(std::min<size_t>(std::max<size_t>(count, 1), 128) * 8);
    long n = call(sys_listmount, {ua(urec(&req, sizeof req)), ua(out.ua), count, flags});
    ids->clear();
    if (n > 0) {
        std::vector<char> b = out.bytes();
        for (long i = 0; i < n; i++) {
            u64 v;
            std::memcpy(&v, b.data() + 8 * i, 8);
            ids->push_back(v);
        }
    }
    return n;
}

} // namespace

// open_tree's and move_mount's flag rules, a detached copy of a subtree that closing its file
// dissolves, a copy attached by move_mount that closing leaves in place, and a move into the
// copy's own anonymous namespace.
TEST_F(fs_contexts, detached_copies_are_dissolved_unless_moved)
{
    run([] {
        init_tree t;
        t.make();
        vorel::mount *sub = t.mount_sub_on_x();
        ASSERT_TRUE(sub);
        // Recursion makes sense only when something is copied, and the two kinds of copy exclude
        // each other. The unknown bit is refused as well, and so is an empty path without the flag
        // that allows it, though with -ENOENT.
        EXPECT_EQ(open_tree_call("/", OPEN_TREE_RECURSIVE), -EINVAL);
        EXPECT_EQ(open_tree_call("/", OPEN_TREE_CLONE | OPEN_TREE_NAMESPACE), -EINVAL);
        EXPECT_EQ(open_tree_call("/", 0x4), -EINVAL);
        EXPECT_EQ(open_tree_call("/nowhere", OPEN_TREE_CLONE), -ENOENT);
        EXPECT_EQ(open_tree_call("", OPEN_TREE_CLONE), -ENOENT);

        // A plain path file, and a recursive copy of the whole tree.
        long pfd = open_tree_call("/x", OPEN_TREE_CLOEXEC);
        ASSERT_GE(pfd, 0);
        EXPECT_TRUE(get_close_on_exec(unsigned(pfd)));
        struct file *pf = fget_raw(unsigned(pfd));
        // The file names the mount in place, so closing it must not take anything down. The bit
        // that asks for this is set only on files that hold a detached copy.
        EXPECT_EQ(pf->f_mode & (FMODE_PATH | FMODE_NEED_UNMOUNT), FMODE_PATH);
        EXPECT_EQ(pf->f_path.mnt, &sub->mnt);
        fput(pf);
        EXPECT_EQ(ksys_close(unsigned(pfd)), 0);

        long cfd = open_tree_call("/", OPEN_TREE_CLONE | OPEN_TREE_RECURSIVE);
        ASSERT_GE(cfd, 0);
        struct file *cf = fget_raw(unsigned(cfd));
        vorel::mount *copy = real_mount(cf->f_path.mnt);
        // The descriptor still holds the file, so the copy stays valid after this reference is
        // returned, until the descriptor is closed.
        fput(cf);
        ASSERT_TRUE(copy->mnt_ns && copy->mnt_ns != MNT_NS_INTERNAL);
        mnt_namespace *anon = copy->mnt_ns;
        EXPECT_TRUE(anon->is_anon);
        EXPECT_EQ(anon->root, copy);
        EXPECT_EQ(anon->nr_mounts, 2u) << "the root and the mount on x";
        EXPECT_EQ(anon->seq_origin, init_mnt_ns.ns.ns_id);
        ASSERT_EQ(copy->mnt_mounts.next != &copy->mnt_mounts, true);
        vorel::mount *copied_sub = list_entry(copy->mnt_mounts.next, &vorel::mount::mnt_child);
        EXPECT_EQ(copied_sub->mnt.mnt_sb, sub->mnt.mnt_sb);
        EXPECT_NE(copied_sub, sub);
        // The count is taken while the copy exists. Its mount on x holds one active reference to
        // the same super block, so closing the file must lower the count by exactly one.
        int subs_active = active(sub->mnt.mnt_sb);
        EXPECT_EQ(ksys_close(unsigned(cfd)), 0);
        drain();
        EXPECT_EQ(active(sub->mnt.mnt_sb), subs_active - 1) << "the copy's mounts went";
        EXPECT_EQ(t.on(t.x), sub) << "the original stays";

        // Attached with move_mount: the tree stays when the file goes.
        EXPECT_EQ(call(sys_move_mount, {unsigned(AT_FDCWD), ua(ustr("/x")), unsigned(AT_FDCWD), ua(ustr("/y")),
                                        MOVE_MOUNT_SET_GROUP | MOVE_MOUNT_BENEATH}),
                  -EINVAL);
        EXPECT_EQ(call(sys_move_mount, {unsigned(AT_FDCWD), ua(ustr("/x")), unsigned(AT_FDCWD), ua(ustr("/y")), 0x8}),
                  -EINVAL);
        // The same descriptor is used for the refusals and the success that follow, which shows
        // that a refused move leaves the detached copy whole.
        long sfd = open_tree_call("/x", OPEN_TREE_CLONE);
        ASSERT_GE(sfd, 0);
        struct file *sf = fget_raw(unsigned(sfd));
        vorel::mount *scopy = real_mount(sf->f_path.mnt);
        fput(sf);
        EXPECT_EQ(call(sys_move_mount, {unsigned(sfd), ua(ustr("")), unsigned(AT_FDCWD), ua(ustr("/y")), 0}), -ENOENT)
            << "an empty source name needs its flag";
        EXPECT_EQ(call(sys_move_mount, {unsigned(sfd), ua(ustr("")), unsigned(sfd), ua(ustr("")),
                                        MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH}),
                  -EINVAL)
            << "into the anonymous namespace the copy lives in";
        EXPECT_EQ(call(sys_move_mount, {unsigned(sfd), ua(ustr("")), unsigned(AT_FDCWD), ua(ustr("/f")),
                                        MOVE_MOUNT_F_EMPTY_PATH}),
                  -EINVAL)
            << "a directory onto a file";
        EXPECT_EQ(call(sys_move_mount, {unsigned(sfd), ua(ustr("")), unsigned(AT_FDCWD), ua(ustr("/y")),
                                        MOVE_MOUNT_F_EMPTY_PATH}),
                  0);
        EXPECT_EQ(t.on(t.y), scopy);
        EXPECT_EQ(scopy->mnt_ns, &init_mnt_ns);
        EXPECT_EQ(ksys_close(unsigned(sfd)), 0);
        // The last close looks again at whether the tree is still detached. The move put the mount
        // into the initial namespace, so there is nothing left to dissolve.
        drain();
        EXPECT_EQ(t.on(t.y), scopy) << "closing the file did nothing to the attached copy";

        // Beneath: the target path's own mount must have something stacked on it; then the copy
        // goes between that mount and what is stacked on it.
        long yfd = open_tree_call("/y", 0);
        ASSERT_GE(yfd, 0);
        long bfd = open_tree_call("/x", OPEN_TREE_CLONE);
        ASSERT_GE(bfd, 0);
        struct file *bf = fget_raw(unsigned(bfd));
        vorel::mount *bcopy = real_mount(bf->f_path.mnt);
        fput(bf);
        const unsigned long both_empty = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH | MOVE_MOUNT_BENEATH;
        EXPECT_EQ(call(sys_move_mount, {unsigned(bfd), ua(ustr("")), unsigned(yfd), ua(ustr("")), both_empty}), -EINVAL)
            << "nothing stacked on the mount at y";
        EXPECT_EQ(call(sys_move_mount, {unsigned(bfd), ua(ustr("")), unsigned(AT_FDCWD), ua(ustr("/x")),
                                        MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH}),
                  -EINVAL)
            << "a path inside a mount is no mount root";
        EXPECT_EQ(ksys_mount(ustr("upper"), ustr("/y"), ustr("testfs"), 0, nullptr), 0);
        // The mount is made on "/y" and lands on the root of the copy there. This gives the copy
        // the overmount that placing something beneath requires.
        vorel::mount *upper = scopy->overmount;
        ASSERT_TRUE(upper);
        EXPECT_EQ(call(sys_move_mount, {unsigned(bfd), ua(ustr("")), unsigned(yfd), ua(ustr("")), both_empty}), 0);
        // The order from below is now the copy at y, the moved copy, then the upper mount. What a
        // walk of /y ends on has not changed.
        EXPECT_EQ(bcopy->mnt_parent, scopy);
        EXPECT_EQ(upper->mnt_parent, bcopy) << "what was stacked now sits on the moved copy";
        EXPECT_EQ(ksys_close(unsigned(bfd)), 0);
        EXPECT_EQ(ksys_close(unsigned(yfd)), 0);

        // An unbindable mount in a source tree going onto a shared parent.
        long ufd = open_tree_call("/x", OPEN_TREE_CLONE);
        ASSERT_GE(ufd, 0);
        struct file *uf = fget_raw(unsigned(ufd));
        vorel::mount *ucopy = real_mount(uf->f_path.mnt);
        fput(uf);
        namespace_lock();
        lock_mount_hash();
        // The type is set by hand, under the two locks that guard the mount tree, after the
        // detached copy was made.
        ucopy->mnt_t_flags |= T_UNBINDABLE;
        unlock_mount_hash();
        namespace_unlock();
        EXPECT_EQ(ksys_mount(nullptr, ustr("/"), nullptr, 0x100000, nullptr), 0) << "the root made shared";
        EXPECT_EQ(call(sys_move_mount, {unsigned(ufd), ua(ustr("")), unsigned(AT_FDCWD), ua(ustr("/f")),
                                        MOVE_MOUNT_F_EMPTY_PATH}),
                  -EINVAL);
        EXPECT_EQ(ksys_close(unsigned(ufd)), 0);
        // The root is made private again so that taking the tree down does not involve
        // propagation.
        EXPECT_EQ(ksys_mount(nullptr, ustr("/"), nullptr, 0x40000, nullptr), 0);
        drain();
        t.finish();
    });
}

// open_tree's new-namespace flag: the file of a new mount namespace whose root is a copy of
// the caller's root with a copy of the path's mount (or, recursive, of its tree) on it; setns
// through that file puts the caller on the copy; the refusals as a table; the namespace goes
// with its file.
TEST_F(fs_contexts, open_tree_makes_a_new_namespace_around_a_copy)
{
    run([] {
        init_tree t;
        t.make();
        vorel::mount *sub = t.mount_sub_on_x();
        ASSERT_TRUE(sub);
        super_block *sub_sb = sub->mnt.mnt_sb;
        // The baseline for the whole test: after each refusal and each close the count must come
        // back to it, or a copy of the mount was left behind.
        int sub_active = active(sub_sb);

        // The last two rows belong together. The missing path gives -ENOENT to a privileged caller
        // but -EPERM to the other, so the capability is checked before the path is looked up.
        struct {
            const char *what;
            const char *name;
            unsigned flags;
            bool unprivileged;
            int error;
        } refusals[] = {
            {"together with a detached copy", "/x", OPEN_TREE_NAMESPACE | OPEN_TREE_CLONE, false, -EINVAL},
            {"recursive with neither copy flag", "/x", OPEN_TREE_RECURSIVE, false, -EINVAL},
            {"with an unknown bit", "/x", OPEN_TREE_NAMESPACE | 0x4, false, -EINVAL},
            {"around a file", "/f", OPEN_TREE_NAMESPACE, false, -ENOTDIR},
            {"around a missing path", "/nowhere", OPEN_TREE_NAMESPACE, false, -ENOENT},
            {"without the capability", "/x", OPEN_TREE_NAMESPACE, true, -EPERM},
            {"without the capability, before the lookup", "/nowhere", OPEN_TREE_NAMESPACE, true, -EPERM},
        };
        for (auto &c : refusals) {
            if (c.unprivileged) {
                as_user nobody(1000, 1000);
                EXPECT_EQ(open_tree_call(c.name, c.flags), c.error) << c.what;
            } else {
                EXPECT_EQ(open_tree_call(c.name, c.flags), c.error) << c.what;
            }
        }
        drain();
        EXPECT_EQ(active(sub_sb), sub_active) << "no refusal left a copy behind";

        // The mount alone: the namespace's root copies the caller's root, the copy of x's mount
        // sits on it.
        long fd = open_tree_call("/x", OPEN_TREE_NAMESPACE | OPEN_TREE_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
        // The ordinary lookup works here, since a namespace file is a real file and not a path
        // descriptor like the detached copies.
        struct file *f = fget(unsigned(fd));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->f_mode & FMODE_NEED_UNMOUNT, 0u) << "no detached tree to dissolve";
        namespace_common *common = proc_ns_file(f);
        ASSERT_NE(common, nullptr);
        EXPECT_EQ(common->ns_type, NS_TYPE_MNT);
        auto *ns = container_of(common, mnt_namespace, ns);
        EXPECT_EQ(mnt_ns_from_dentry(f->f_path.dentry), ns);
        // The descriptor keeps the namespace alive, so ns stays valid until it is closed further
        // down.
        fput(f);
        EXPECT_FALSE(ns->is_anon);
        EXPECT_EQ(ns->user_ns, current_user_ns());
        EXPECT_EQ(ns->nr_mounts, 2u);
        ASSERT_NE(ns->root, nullptr);
        EXPECT_NE(ns->root, t.root);
        EXPECT_EQ(ns->root->mnt.mnt_root, t.R);
        vorel::mount *copy = ns->root->overmount;
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, sub);
        EXPECT_EQ(copy->mnt.mnt_sb, sub_sb);
        EXPECT_EQ(copy->mnt_ns, ns);
        EXPECT_EQ(t.on(t.x), sub) << "the caller's tree is as it was";

        // setns through the file: the caller's namespace is the new one and its root the copy.
        EXPECT_EQ(ksys_setns(int(fd), int(CLONE_NEW_UTS_NS)), -EINVAL) << "a file of the mount kind";
        nsproxy *old = current->nsproxy;
        // setns replaces the task's nsproxy and lets go of the old one. The reference taken here
        // keeps it for the way back, where switch_task_namespaces takes it over.
        get_nsproxy(old);
        ASSERT_EQ(ksys_setns(int(fd), int(CLONE_NEW_MNT_NS)), 0);
        EXPECT_EQ(current->nsproxy->mnt_ns, ns);
        // The namespace's root copy is covered by the copy of x's mount, so the task is put on the
        // upper one and not on the namespace's own root.
        EXPECT_EQ(current->fs->root.mnt, &copy->mnt);
        EXPECT_EQ(current->fs->root.dentry, sub_sb->s_root);
        EXPECT_TRUE(path_equal(&current->fs->pwd, &current->fs->root));
        path top = t.at(t.R);
        // The root and working directory return to the original tree before the namespaces are
        // switched back. As long as they pointed into the new namespace they would keep its mount,
        // and the instance count could not fall back.
        set_fs_root(current->fs, &top);
        set_fs_pwd(current->fs, &top);
        switch_task_namespaces(current, old);
        EXPECT_EQ(current->nsproxy->mnt_ns, &init_mnt_ns);
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        drain();
        EXPECT_EQ(active(sub_sb), sub_active) << "the namespace and its copy went with the file";

        // Recursive: the copy of the root's tree brings the mount on x along.
        long rfd = open_tree_call("/", OPEN_TREE_NAMESPACE | OPEN_TREE_RECURSIVE);
        ASSERT_GE(rfd, 0);
        struct file *rf = fget(unsigned(rfd));
        auto *rns = container_of(proc_ns_file(rf), mnt_namespace, ns);
        fput(rf);
        // The recursive copy of "/" is stacked on the plain copy of the caller's root, so the
        // root's instance appears twice and the mount on x once.
        EXPECT_EQ(rns->nr_mounts, 3u) << "the root copy, the copy of /, the copy of the mount on x";
        vorel::mount *rcopy = rns->root->overmount;
        ASSERT_NE(rcopy, nullptr);
        EXPECT_EQ(rcopy->mnt.mnt_sb, t.a.sb);
        ASSERT_TRUE(rcopy->mnt_mounts.next != &rcopy->mnt_mounts);
        vorel::mount *rsub = list_entry(rcopy->mnt_mounts.next, &vorel::mount::mnt_child);
        EXPECT_EQ(rsub->mnt.mnt_sb, sub_sb);
        EXPECT_EQ(rsub->mnt_mountpoint, t.x);
        // Only the recursive copy holds the sub instance here, which is one reference more than
        // the baseline.
        EXPECT_EQ(active(sub_sb), sub_active + 1);
        EXPECT_EQ(ksys_close(unsigned(rfd)), 0);
        drain();
        EXPECT_EQ(active(sub_sb), sub_active);

        // open_tree_attr: a namespace file is no mount root to take attributes; the refusal
        // releases the namespace with the file.
        mount_attr_record ro = {};
        ro.attr_set = MOUNT_ATTR_RDONLY;
        EXPECT_EQ(call(sys_open_tree_attr,
                       {unsigned(AT_FDCWD), ua(ustr("/x")), OPEN_TREE_NAMESPACE, ua(urec(&ro, sizeof ro)), sizeof ro}),
                  -EINVAL);
        drain();
        EXPECT_EQ(active(sub_sb), sub_active);
        t.finish();
    });
}

// mount_setattr's record rules as a table, a read-only switch refused while the mount has a
// writer (nothing changes), locked flags, ID mappings refused in the caller's namespace, and
// open_tree_attr applying the record to the new copy.
TEST_F(fs_contexts, mount_attributes_change_all_or_nothing)
{
    run([] {
        init_tree t;
        t.make();
        vorel::mount *sub = t.mount_sub_on_x();
        ASSERT_TRUE(sub);
        // The flags before any request, compared after each group of refusals to prove that
        // nothing was applied in part.
        int flags0 = sub->mnt.mnt_flags;
        // A record holds the attributes to set, those to clear, the propagation type and a
        // user-namespace descriptor. The access-time mode is a field: to set a mode the whole
        // field has to be cleared in the same record, and clearing just a part of it is refused as
        // well. A record of 24 bytes is too short, one of 4097 too long.
        struct {
            mount_attr_record a;
            size_t size;
            unsigned flags;
            long ret;
        } rows[] = {
            {{0, 0, 0, 0}, 32, 0, 0},                          // nothing asked: not even looked up
            {{0, MOUNT_ATTR_NOATIME, 0, 0}, 32, 0, -EINVAL},   // part of the access-time field
            {{MOUNT_ATTR_NOATIME, 0, 0, 0}, 32, 0, -EINVAL},   // set without clearing the field
            {{MOUNT_ATTR_NOATIME | 0x20, MOUNT_ATTR__ATIME, 0, 0}, 32, 0, -EINVAL},
            {{0x100, 0, 0, 0}, 32, 0, -EINVAL},                // unknown attribute
            {{1ull << 32, 0, 0, 0}, 32, 0, -EINVAL},
            {{0, 0, MS_SHARED | MS_SLAVE, 0}, 32, 0, -EINVAL}, // two propagation types
            {{0, 0, 0x1, 0}, 32, 0, -EINVAL},
            {{MOUNT_ATTR_RDONLY, 0, 0, 0}, 24, 0, -EINVAL},
            {{MOUNT_ATTR_RDONLY, 0, 0, 0}, 4097, 0, -E2BIG},
            {{MOUNT_ATTR_RDONLY, 0, 0, 0}, 32, 0x4, -EINVAL},  // unknown call flag
            {{0, MOUNT_ATTR_IDMAP, 0, 0}, 32, 0, -EINVAL},     // clearing a mapping needs the replace flag
            {{MOUNT_ATTR_IDMAP, 0, 0, 1ull << 31}, 32, 0, -EINVAL},
            {{MOUNT_ATTR_IDMAP, 0, 0, 900}, 32, 0, -EBADF},
        };
        // The row that asks for nothing is sent to a path that does not exist. It returns 0, so
        // the path was never looked up.
        for (auto &r : rows)
            EXPECT_EQ(setattr_call(r.a.attr_set || r.a.attr_clr || r.a.propagation ? "/x" : "/nowhere", r.flags, r.a,
                                   r.size),
                      r.ret)
                << std::hex << r.a.attr_set << " " << r.a.attr_clr << " " << r.size;
        EXPECT_EQ(sub->mnt.mnt_flags, flags0) << "no row changed the mount";
        // Bytes past the record must be zero.
        std::vector<char> big(40, 0);
        mount_attr_record ro = {MOUNT_ATTR_RDONLY, 0, 0, 0};
        std::memcpy(big.data(), &ro, sizeof ro);
        // A longer record is allowed to come from a newer caller, but a nonzero byte in the part
        // the kernel does not know would be a request it cannot honour, hence -E2BIG.
        big[39] = 1;
        EXPECT_EQ(call(sys_mount_setattr, {unsigned(AT_FDCWD), ua(ustr("/x")), 0, ua(urec(big.data(), 40)), 40}),
                  -E2BIG);

        // A writer refuses the switch to read-only; the atime change asked with it does not happen.
        ASSERT_EQ(mnt_get_write_access(&sub->mnt), 0);
        mount_attr_record ro_noatime = {MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOATIME, MOUNT_ATTR__ATIME, 0, 0};
        EXPECT_EQ(setattr_call("/x", 0, ro_noatime), -EBUSY);
        EXPECT_EQ(sub->mnt.mnt_flags, flags0);
        // The switch holds off writers while it checks for them. The hold must be released on the
        // refusing path too, or later writers would be stuck.
        EXPECT_FALSE(sub->mnt_write_hold);
        mnt_put_write_access(&sub->mnt);
        // The identical record succeeds once the writer is gone, so the refusal before was due to
        // the writer alone. Both parts of it are now applied together.
        EXPECT_EQ(setattr_call("/x", 0, ro_noatime), 0);
        EXPECT_EQ(sub->mnt.mnt_flags & (MNT_READONLY | MNT_ATIME_MASK), MNT_READONLY | MNT_NOATIME);
        EXPECT_EQ(mnt_get_write_access(&sub->mnt), -EROFS);

        // Locked flags stay locked.
        sub->mnt.mnt_flags |= MNT_LOCK_READONLY;
        mount_attr_record rw = {0, MOUNT_ATTR_RDONLY, 0, 0};
        EXPECT_EQ(setattr_call("/x", 0, rw), -EPERM);
        EXPECT_TRUE(sub->mnt.mnt_flags & MNT_READONLY);
        sub->mnt.mnt_flags &= ~MNT_LOCK_READONLY;
        EXPECT_EQ(setattr_call("/x", 0, rw), 0);

        // Propagation: shared, then private again.
        EXPECT_EQ(setattr_call("/x", 0, {0, 0, MS_SHARED, 0}), 0);
        EXPECT_TRUE(IS_MNT_SHARED(sub));
        EXPECT_NE(sub->mnt_group_id, 0);
        EXPECT_EQ(setattr_call("/x", 0, {0, 0, MS_PRIVATE, 0}), 0);
        EXPECT_FALSE(IS_MNT_SHARED(sub));

        // open_tree_attr: the copy is read-only before the descriptor exists.
        mount_attr_record rec = {MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID, 0, 0, 0};
        // A null record with a nonzero size is refused, even though the rest of the call is good.
        EXPECT_EQ(call(sys_open_tree_attr, {unsigned(AT_FDCWD), ua(ustr("/x")), OPEN_TREE_CLONE, 0, 32}), -EINVAL);
        long fd = call(sys_open_tree_attr,
                       {unsigned(AT_FDCWD), ua(ustr("/x")), OPEN_TREE_CLONE, ua(urec(&rec, sizeof rec)), 32});
        ASSERT_GE(fd, 0);
        struct file *f = fget_raw(unsigned(fd));
        vorel::mount *copy = real_mount(f->f_path.mnt);
        EXPECT_EQ(copy->mnt.mnt_flags & (MNT_READONLY | MNT_NOSUID), MNT_READONLY | MNT_NOSUID);
        EXPECT_FALSE(sub->mnt.mnt_flags & MNT_NOSUID) << "the original is left as it was";
        fput(f);
        mount_attr_record bad = {0, MOUNT_ATTR_NOATIME, 0, 0};
        // Takes the lowest free descriptor and gives it back, just to learn its number. If the
        // refused call below leaked its descriptor, the next one handed out would be a higher
        // number.
        long used = get_unused_fd_flags(0);
        put_unused_fd(unsigned(used));
        EXPECT_EQ(call(sys_open_tree_attr,
                       {unsigned(AT_FDCWD), ua(ustr("/x")), OPEN_TREE_CLONE, ua(urec(&bad, sizeof bad)), 32}),
                  -EINVAL);
        long next = get_unused_fd_flags(0);
        EXPECT_EQ(next, used) << "a refused record releases the descriptor";
        put_unused_fd(unsigned(next));
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        drain();
        t.finish();
    });
}

// statmount's request and buffer rules, the reply field by field, the retry of a string area
// that outgrows its first size; listmount's paging in both directions.
TEST_F(fs_contexts, statmount_and_listmount_by_id)
{
    run([] {
        init_tree t;
        t.make();
        EXPECT_EQ(ksys_mount(ustr("sub dev"), ustr("/x"), ustr("ctxfs"), 0x1 | 0x2, nullptr), 0);
        EXPECT_EQ(ksys_mount(ustr("other"), ustr("/y"), ustr("testfs"), 0, nullptr), 0);
        vorel::mount *sub = t.on(t.x), *other = t.on(t.y);
        ASSERT_TRUE(sub && other);
        mnt_id_request req = {};
        // The size tells the kernel which version of the request it gets; the helper writes the
        // size it actually passes over this field.
        req.size = MNT_ID_REQ_SIZE_VER1;
        req.mnt_id = sub->mnt_id_unique;
        req.param = STATMOUNT_SB_BASIC | STATMOUNT_MNT_BASIC | STATMOUNT_MNT_ROOT | STATMOUNT_MNT_POINT |
                    STATMOUNT_FS_TYPE | STATMOUNT_SB_SOURCE | STATMOUNT_MNT_NS_ID | STATMOUNT_SUPPORTED_MASK;
        user_buf b(4096);
        ASSERT_EQ(statmount_call(req, b), 0);
        std::vector<char> out = b.bytes();
        statmount_reply sm;
        std::memcpy(&sm, out.data(), sizeof sm);
        // The strings follow the fixed part of 512 bytes, and the offsets in the reply count from
        // there. An offset of 0 means no string, so the real ones start at 1.
        const char *strs = out.data() + 512;
        EXPECT_EQ(sm.mask, req.param);
        // The device number carries the minor in its low 20 bits and the major above them, and the
        // reply gives the two apart.
        EXPECT_EQ(sm.sb_dev_major, sub->mnt.mnt_sb->s_dev >> 20);
        EXPECT_EQ(sm.sb_dev_minor, sub->mnt.mnt_sb->s_dev & 0xfffff);
        EXPECT_EQ(sm.sb_magic, sub->mnt.mnt_sb->s_magic);
        EXPECT_EQ(sm.sb_flags, 1u) << "read-only";
        EXPECT_EQ(sm.mnt_id, sub->mnt_id_unique);
        EXPECT_EQ(sm.mnt_parent_id, t.root->mnt_id_unique);
        EXPECT_EQ(sm.mnt_id_old, unsigned(sub->mnt_id));
        EXPECT_EQ(sm.mnt_parent_id_old, unsigned(t.root->mnt_id));
        // Relative access times are the zero value of the field, so they add no bit here although
        // the mount has them.
        EXPECT_EQ(sm.mnt_attr, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID) << "read-only, nosuid, relatime";
        EXPECT_EQ(sm.mnt_propagation, u64(MS_PRIVATE));
        EXPECT_EQ(sm.mnt_peer_group, 0u);
        EXPECT_EQ(sm.mnt_master, 0u);
        EXPECT_NE(sm.fs_type, 0u) << "no string at offset 0";
        EXPECT_STREQ(strs + sm.fs_type, "ctxfs");
        EXPECT_STREQ(strs + sm.mnt_root, "/");
        EXPECT_STREQ(strs + sm.mnt_point, "/x");
        EXPECT_STREQ(strs + sm.sb_source, "sub dev");
        EXPECT_EQ(sm.mnt_ns_id, init_mnt_ns.ns.ns_id);
        EXPECT_EQ(sm.supported_mask, 0x7fffu);
        // The source is the last string written in this reply, so its end, with the NUL, is the
        // end of the string area. The reported size is the fixed 512 bytes plus that.
        size_t strings_end = sm.sb_source + std::strlen(strs + sm.sb_source) + 1;
        EXPECT_EQ(sm.size, 512 + strings_end);

        // Buffers, request sizes and ids.
        user_buf exact(512);
        EXPECT_EQ(statmount_call(req, exact), -EOVERFLOW) << "strings asked, no room";
        // Asking for numbers alone needs no string area, which is why the buffer of exactly 512
        // bytes that just overflowed is now enough.
        mnt_id_request basic = req;
        basic.param = STATMOUNT_MNT_BASIC;
        EXPECT_EQ(statmount_call(basic, exact), 0);
        EXPECT_EQ(statmount_call(basic, b, 0, 24), 0) << "version 0";
        // The same request is sent at two lengths. In 24 bytes the namespace id is cut off and
        // cannot be looked at; in 32 it is read and names no namespace.
        mnt_id_request with_ns = basic;
        with_ns.mnt_ns_id = 12345;
        EXPECT_EQ(statmount_call(with_ns, b, 0, 24), 0) << "a version-0 request has no namespace id";
        EXPECT_EQ(statmount_call(with_ns, b, 0, 32), -ENOENT);
        std::vector<char> big(40, 0);
        std::memcpy(big.data(), &basic, sizeof basic);
        // Byte 0 is the low byte of the size field on this little-endian machine, so the request
        // claims 40 bytes. Byte 36 lies in the tail beyond the known 32: nonzero it is refused,
        // zero it is ignored.
        big[0] = 40;
        big[36] = 1;
        EXPECT_EQ(call(sys_statmount, {ua(urec(big.data(), 40)), ua(b.ua), 4096, 0}), -E2BIG);
        big[36] = 0;
        EXPECT_EQ(call(sys_statmount, {ua(urec(big.data(), 40)), ua(b.ua), 4096, 0}), 0);
        EXPECT_EQ(statmount_call(basic, b, 0, 4097), -E2BIG);
        EXPECT_EQ(statmount_call(basic, b, 0, 20), -EINVAL);
        mnt_id_request low = basic;
        // The first id is refused by its value, as unique ids begin above it. One higher is a
        // well-formed id that belongs to no mount, so the error changes from -EINVAL to -ENOENT.
        low.mnt_id = 2147483648ull;
        EXPECT_EQ(statmount_call(low, b), -EINVAL);
        low.mnt_id = 2147483649ull;
        EXPECT_EQ(statmount_call(low, b), -ENOENT);
        EXPECT_EQ(statmount_call(basic, b, 0x2), -EINVAL);

        // Options as one string and split at commas and unescaped, and a string area that
        // outgrows 12288 bytes (retried with the area doubled).
        static std::string shown;
        // The copy of the operations lives on the stack and differs in one hook. The hook is a
        // plain function pointer and cannot capture, so it reads the static string. The saved
        // pointer must be put back before the mount is released or the function returns.
        super_ops with_options = *sub->mnt.mnt_sb->s_op;
        with_options.show_options = [](seq_file *m, dentry *) {
            seq_puts(m, shown.c_str());
            return 0;
        };
        const super_ops *saved_ops = sub->mnt.mnt_sb->s_op;
        sub->mnt.mnt_sb->s_op = &with_options;
        shown = ",a\\040b,c";
        mnt_id_request opts = basic;
        opts.param = STATMOUNT_MNT_OPTS | STATMOUNT_OPT_ARRAY;
        ASSERT_EQ(statmount_call(opts, b), 0);
        out = b.bytes();
        strs = out.data() + 512;
        std::memcpy(&sm, out.data(), sizeof sm);
        EXPECT_EQ(sm.mask, opts.param);
        // The first option string comes back as shown, with the escape \040 intact. The array form
        // splits at commas first and then unescapes, giving "a b" and "c"; the second begins 4
        // bytes on, after three characters and a NUL.
        EXPECT_STREQ(strs + sm.mnt_opts, "a\\040b,c") << "without the leading comma";
        EXPECT_EQ(sm.opt_num, 2u);
        EXPECT_STREQ(strs + sm.opt_array, "a b");
        EXPECT_STREQ(strs + sm.opt_array + 4, "c");
        shown = "," + std::string(13000, 'o');
        opts.param = STATMOUNT_MNT_OPTS;
        user_buf large(16384);
        // The options of 13000 characters do not fit the first area, so the reply is built a
        // second time with more room. The caller sees a single successful call.
        ASSERT_EQ(statmount_call(opts, large), 0);
        std::vector<char> lout = large.bytes();
        std::memcpy(&sm, lout.data(), sizeof sm);
        EXPECT_EQ(std::strlen(lout.data() + 512 + sm.mnt_opts), 13000u);
        // The fixed part, the one byte that keeps offset 0 free, the 13000 characters without
        // their leading comma, and the closing NUL.
        EXPECT_EQ(sm.size, 512u + 1 + 13000 + 1);
        EXPECT_EQ(statmount_call(opts, b), -EOVERFLOW) << "the caller's buffer is too small for it";
        sub->mnt.mnt_sb->s_op = saved_ops;

        // listmount below the root, in pages of two, forward and backward.
        std::vector<u64> ids, page;
        // One listing with plenty of room is the reference; the pages below must be slices of it.
        // The ids come in rising order, and the root mount itself is left out.
        long n = listmount_call(LISTMOUNT_ROOT, 0, &ids, 100);
        ASSERT_GE(n, 2);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), t.root->mnt_id_unique), 0) << "the origin is not listed";
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(listmount_call(LISTMOUNT_ROOT, 0, &page, 2), 2);
        EXPECT_EQ(page, std::vector<u64>(ids.begin(), ids.begin() + 2));
        std::vector<u64> next;
        // The last id of a page is passed to get the next one, and it is not repeated. With n
        // mounts in all, the second page holds the smaller of 2 and n - 2.
        EXPECT_EQ(listmount_call(LISTMOUNT_ROOT, page[1], &next, 2), std::min<long>(2, n - 2));
        EXPECT_EQ(next, std::vector<u64>(ids.begin() + 2, ids.begin() + 2 + std::min<long>(2, n - 2)));
        std::vector<u64> rev;
        EXPECT_EQ(listmount_call(LISTMOUNT_ROOT, 0, &rev, 2, LISTMOUNT_REVERSE), 2);
        EXPECT_EQ(rev, (std::vector<u64>{ids[size_t(n) - 1], ids[size_t(n) - 2]}));
        // Backward the start is the highest id, and the id passed is again left out. rev is both
        // the source of that id and the output, which works because the id is passed by value
        // before the list is cleared.
        EXPECT_EQ(listmount_call(LISTMOUNT_ROOT, rev[1], &rev, 100, LISTMOUNT_REVERSE), n - 2);
        EXPECT_EQ(listmount_call(sub->mnt_id_unique, 0, &page, 10), 0) << "nothing below x's mount";
        EXPECT_EQ(listmount_call(LISTMOUNT_ROOT, 0, &page, 1000001), -EOVERFLOW);
        EXPECT_EQ(listmount_call(LISTMOUNT_ROOT, 5, &page, 1), -EINVAL) << "a last id that is no unique id";
        EXPECT_EQ(listmount_call(LISTMOUNT_ROOT, 0, &page, 1, 0x2), -EINVAL);
        EXPECT_EQ(listmount_call(2147483649ull, 0, &page, 1), -ENOENT);
        EXPECT_EQ(ksys_umount(ustr("/x"), 0), 0);
        EXPECT_EQ(ksys_umount(ustr("/y"), 0), 0);
        drain();
        t.finish();
    });
}

// An ID mapping from a user-namespace file: refused on a mount of the caller's namespace,
// accepted on a detached copy of a type that allows mappings, reported by statmount's mapping
// lines and as an attribute, and cleared again only with the replace request.
TEST_F(fs_contexts, id_mappings_go_on_detached_copies_only)
{
    run([] {
        static fs_type idmapfs_type = {"idmapfs", FS_ALLOW_IDMAP, nodev_init_fs_context, nullptr, testfs_kill_anon,
                                       nullptr, nullptr, {}};
        // The type and the flag are static because the registration outlives this call; a second
        // run in the same process must find the type still valid and not register it again.
        static bool registered = false;
        if (!registered) {
            register_testfs();
            EXPECT_EQ(register_filesystem(&idmapfs_type), 0);
            registered = true;
        }
        init_tree t;
        t.make();
        ASSERT_EQ(ksys_mount(ustr("idm"), ustr("/x"), ustr("idmapfs"), 0, nullptr), 0);
        ASSERT_EQ(ksys_mount(ustr("plain"), ustr("/y"), ustr("testfs"), 0, nullptr), 0);
        cred *n = prepare_creds();
        n->euid = kuid_t(1000);
        ASSERT_EQ(create_user_ns(n), 0);
        user_namespace *uns = get_user_ns(n->user_ns);
        // The maps are filled in directly: one extent that takes the ids 0 to 9 to 1000 to 1009.
        // statmount shows the same three numbers as "0 1000 10" further down.
        for (uid_gid_map *m : {&uns->uid_map, &uns->gid_map}) {
            m->extent[0] = {0, 1000, 10};
            m->nr_extents = 1;
        }
        // This reference goes to the namespace file and is released when its descriptor is closed.
        // The one from get_user_ns stays with the test and is put at the end.
        ns_ref_get(&uns->ns);
        struct file *nsf = open_namespace_file(&uns->ns);
        ASSERT_FALSE(IS_ERR(nsf));
        int nsfd = install(nsf);
        ASSERT_GE(nsfd, 0);
        mount_attr_record idmap = {MOUNT_ATTR_IDMAP, 0, 0, u64(nsfd)};
        EXPECT_EQ(setattr_call("/x", 0, idmap), -EINVAL) << "a mount of the caller's namespace";

        long cfd = open_tree_call("/x", OPEN_TREE_CLONE);
        ASSERT_GE(cfd, 0);
        struct file *cf = fget_raw(unsigned(cfd));
        vorel::mount *copy = real_mount(cf->f_path.mnt);
        fput(cf);
        // Addresses the mount through its descriptor with an empty path. A detached copy has no
        // place in the caller's tree, so no path name would reach it.
        auto setattr_fd = [&](long fd, const mount_attr_record &a) {
            return call(sys_mount_setattr,
                        {unsigned(fd), ua(ustr("")), MOUNT_SETATTR_EMPTY_PATH, ua(urec(&a, sizeof a)), sizeof a});
        };
        EXPECT_EQ(setattr_fd(cfd, idmap), 0);
        EXPECT_NE(mnt_idmap(&copy->mnt), &nop_mnt_idmap);
        // The first mapping sticks: plain mount_setattr neither replaces nor clears it, and the
        // two attempts fail with different errors.
        EXPECT_EQ(setattr_fd(cfd, idmap), -EPERM) << "a second mapping without the replace request";
        EXPECT_EQ(setattr_fd(cfd, {0, MOUNT_ATTR_IDMAP, 0, 0}), -EINVAL);

        mnt_id_request req = {};
        req.size = MNT_ID_REQ_SIZE_VER1;
        // The mount is named by descriptor instead of by id, as it belongs to an anonymous
        // namespace and not to the caller's. The flag on the call tells the kernel to read this
        // field.
        req.fd = unsigned(cfd);
        req.param = STATMOUNT_MNT_BASIC | STATMOUNT_MNT_UIDMAP | STATMOUNT_MNT_GIDMAP | STATMOUNT_MNT_POINT;
        user_buf b(4096);
        ASSERT_EQ(statmount_call(req, b, STATMOUNT_BY_FD), 0);
        std::vector<char> out = b.bytes();
        statmount_reply sm;
        std::memcpy(&sm, out.data(), sizeof sm);
        EXPECT_EQ(sm.mask, req.param);
        EXPECT_STREQ(out.data() + 512 + sm.mnt_point, "/") << "the root of its own tree";
        EXPECT_TRUE(sm.mnt_attr & MOUNT_ATTR_IDMAP);
        EXPECT_EQ(sm.mnt_uidmap_num, 1u);
        EXPECT_EQ(sm.mnt_gidmap_num, 1u);
        EXPECT_STREQ(out.data() + 512 + sm.mnt_uidmap, "0 1000 10");
        EXPECT_STREQ(out.data() + 512 + sm.mnt_gidmap, "0 1000 10");

        // A type without the flag refuses; so does a refused mapping with nothing changed.
        long pfd = open_tree_call("/y", OPEN_TREE_CLONE);
        ASSERT_GE(pfd, 0);
        EXPECT_EQ(setattr_fd(pfd, idmap), -EINVAL);
        // open_tree_attr may replace the copy's mapping: back to the identity.
        mount_attr_record clear = {0, MOUNT_ATTR_IDMAP, 0, 0};
        // The request makes a new copy from the mapped one and clears the mapping on the new copy
        // before its descriptor is handed out. The copy behind cfd is not what is checked here.
        long rfd = call(sys_open_tree_attr, {unsigned(cfd), ua(ustr("")), OPEN_TREE_CLONE | OPEN_TREE_EMPTY_PATH,
                                             ua(urec(&clear, sizeof clear)), sizeof clear});
        ASSERT_GE(rfd, 0);
        struct file *rf = fget_raw(unsigned(rfd));
        EXPECT_EQ(mnt_idmap(rf->f_path.mnt), &nop_mnt_idmap);
        fput(rf);
        // The descriptors of the copies and of the namespace file are closed before the references
        // to the user namespace and the credentials are put, so the mounts with the mapping are
        // gone by the time the test drops its own hold.
        for (long fd : {rfd, pfd, cfd, long(nsfd)})
            EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        drain();
        put_user_ns(uns);
        put_cred(n);
        EXPECT_EQ(ksys_umount(ustr("/x"), 0), 0);
        EXPECT_EQ(ksys_umount(ustr("/y"), 0), 0);
        drain();
        t.finish();
    });
}
