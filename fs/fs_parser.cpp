// The typed parameter parser: file systems describe their parameters in a table of names, value
// checks and option numbers, and parse each parameter of a context against it; the value checks
// (words, numbers, enumerations, descriptors, user and group ids), constants by name, and path
// parameters.
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/kstrtox.h>
#include <vorel/namei.h>
#include <vorel/path.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>

namespace vorel {

// The table ends at an entry with a null name. Matching is case-sensitive and the first match
// wins.
static const constant_table *__lookup_constant(const constant_table *tbl, const char *name)
{
    for (; tbl->name; tbl++)
        if (strcmp(name, tbl->name) == 0)
            return tbl;
    return nullptr;
}

// not_found should be a number that no entry uses, or a miss looks like a hit.
int lookup_constant(const constant_table *tbl, const char *name, int not_found)
{
    const constant_table *p = __lookup_constant(tbl, name);
    return p ? p->value : not_found;
}

// A table entry without a value check describes a flag.
static bool is_flag(const fs_param_spec *p) { return p->type == nullptr; }

// The entry for the parameter: an exact match of kind (a flag entry for a flag, a typed entry for
// a value) wins; a name match of the other kind stands when none follows.  A flag "noX" finds X's
// entry when that one may be negated.
static const fs_param_spec *fs_lookup_key(const fs_param_spec *first, fs_parameter *param, bool *negated)
{
    const fs_param_spec *p = first, *other = nullptr;
    const char *name = param->key;
    bool want_flag = param->type == fs_value_is_flag;
    *negated = false;
    for (; p->name; p++) {
        if (strcmp(p->name, name) != 0)
            continue;
        if (likely(is_flag(p) == want_flag))
            return p;
        // Keeps looking, since an entry of the wanted kind may follow. That allows a table to list
        // one name twice, once as a flag and once with a value.
        other = p;
    }
    // Reached only when no flag entry has the full name, so an explicit "noacl" flag wins over
    // negating "acl". The test of name[2] keeps a bare "no" from matching. Negation is tried
    // before falling back on an entry of the other kind.
    if (want_flag && name[0] == 'n' && name[1] == 'o' && name[2]) {
        for (const fs_param_spec *q = first; q->name; q++) {
            if ((q->flags & fs_param_neg_with_no) && strcmp(q->name, name + 2) == 0) {
                *negated = true;
                return q;
            }
        }
    }
    return other;
}

// Returns the option number of the matching entry, or a negative error. -ENOPARAM for an unknown
// name lets a file system pass it straight back, so that vfs_parse_fs_param can still try
// "source".
int __fs_parse(p_log *log, const fs_param_spec *desc, fs_parameter *param, fs_parse_result *result)
{
    // Cleared first because a check that accepts an empty string returns without writing a result.
    result->uint_64 = 0;
    result->negated = false;

    const fs_param_spec *p = fs_lookup_key(desc, param, &result->negated);
    if (!p)
        return -ENOPARAM;

    if (p->flags & fs_param_deprecated)
        warn_plog(log, "Deprecated parameter '%s'", param->key);

    if (p->type) {
        int ret = p->type(log, p, param, result);
        if (ret)
            return ret;
    } else {
        // A flag entry can be found for a parameter with a value when no typed entry has that
        // name: with only a flag "acl" in the table, "acl=1" ends here.
        if (param->type != fs_value_is_flag)
            return inval_plog(log, "Unexpected value for '%s'", param->key);
        // "acl" gives true, and "noacl", found through negation, gives false.
        result->boolean = !result->negated;
    }
    return p->opt;
}

static int fs_param_bad_value(p_log *log, fs_parameter *param)
{
    return inval_plog(log, "Bad value for '%s'", param->key);
}

// A string value, or an empty one where the entry accepts it (the caller then leaves the result
// at zero): 1 to go on parsing, 0 for the accepted empty string, or the error.
static int string_value(p_log *log, const fs_param_spec *p, fs_parameter *param)
{
    // Also catches a typed entry given as a bare flag, which fs_lookup_key returns as its second
    // choice.
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (!*param->string)
        return (p->flags & fs_param_can_be_empty) ? 0 : fs_param_bad_value(log, param);
    return 1;
}

// The data pointer of a numeric entry carries the number base itself, not an address. Null gives
// base 0, where the prefix of the text decides. With base 8, "755" is 493; with base 0 it is 755.
static unsigned int entry_base(const fs_param_spec *p)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p->data));
}

int fs_param_is_bool(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    static constexpr constant_table bool_names[] = {
        {"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true}, {nullptr, 0},
    };
    int ret = string_value(log, p, param);
    if (ret <= 0)
        return ret;
    // -1 can stand for "not found" because the table holds only 0 and 1. Other spellings, such as
    // "on" or "True", are refused.
    int b = lookup_constant(bool_names, param->string, -1);
    if (b == -1)
        return fs_param_bad_value(log, param);
    result->boolean = b;
    return 0;
}

// Reads the number in the entry's own base, unlike the s32 and u64 checks, which use base 0 and
// ignore p->data. Text that is not a number or does not fit is refused.
int fs_param_is_u32(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    int ret = string_value(log, p, param);
    if (ret <= 0)
        return ret;
    if (kstrtouint(param->string, entry_base(p), &result->uint_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_s32(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    int ret = string_value(log, p, param);
    if (ret <= 0)
        return ret;
    if (kstrtoint(param->string, 0, &result->int_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_u64(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    int ret = string_value(log, p, param);
    if (ret <= 0)
        return ret;
    // Parsed into a local first, so the result is written only after success.
    unsigned long long v;
    if (kstrtoull(param->string, 0, &v) < 0)
        return fs_param_bad_value(log, param);
    result->uint_64 = v;
    return 0;
}

// For these entries p->data points to the table of allowed words. The constant is stored as
// unsigned, so a negative one has to be cast back to int by the reader.
int fs_param_is_enum(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    int ret = string_value(log, p, param);
    if (ret <= 0)
        return ret;
    const constant_table *c = __lookup_constant(static_cast<const constant_table *>(p->data), param->string);
    if (!c)
        return fs_param_bad_value(log, param);
    result->uint_32 = unsigned(c->value);
    return 0;
}

int fs_param_is_string(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *)
{
    int ret = string_value(log, p, param);
    // Turns the 1 of string_value into plain success. The result is not filled in; the caller
    // reads param->string.
    return ret < 0 ? ret : 0;
}

// Callers must look at param->type afterwards: a descriptor is placed in uint_32, while a string
// stays in the parameter and leaves the result untouched.
int fs_param_is_file_or_string(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    switch (param->type) {
    case fs_value_is_string:
        return fs_param_is_string(log, p, param, result);
    case fs_value_is_file:
        if (param->dirfd < 0)
            return fs_param_bad_value(log, param);
        result->uint_32 = unsigned(param->dirfd);
        return 0;
    default:
        return fs_param_bad_value(log, param);
    }
}

// Takes a descriptor either as decimal, octal or hexadecimal text or as one passed directly. It
// does not go through string_value, so an empty string is refused even if the entry has
// fs_param_can_be_empty.
int fs_param_is_fd(p_log *log, const fs_param_spec *, fs_parameter *param, fs_parse_result *result)
{
    switch (param->type) {
    case fs_value_is_string: {
        unsigned int fd;
        // The upper limit is the largest int, so the stored number stays non-negative when used as
        // a descriptor: "2147483647" passes and "2147483648" does not. Whether such a file is open
        // is not checked.
        if (!*param->string || kstrtouint(param->string, 0, &fd) < 0 || fd > 2147483647u)
            return fs_param_bad_value(log, param);
        result->uint_32 = fd;
        return 0;
    }
    case fs_value_is_file:
        if (param->dirfd < 0)
            return fs_param_bad_value(log, param);
        result->uint_32 = unsigned(param->dirfd);
        return 0;
    default:
        return fs_param_bad_value(log, param);
    }
}

int fs_param_is_uid(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    int ret = fs_param_is_u32(log, p, param, result);
    // fs_param_is_u32 returns 0 for an accepted empty string as well. That case must leave here,
    // or the zero in the result would be mapped as if the user had asked for id 0.
    if (ret || param->type != fs_value_is_string || !*param->string)
        return ret;
    // The number is taken as an id in the current user namespace, and one without a mapping there
    // is refused.
    kuid_t uid = make_kuid(current_user_ns(), result->uint_32);
    if (!uid_valid(uid))
        return inval_plog(log, "Invalid uid '%s'", param->string);
    result->uid = uid;
    return 0;
}

// Works as fs_param_is_uid does, including the early return for an empty string, but maps through
// make_kgid.
int fs_param_is_gid(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result)
{
    int ret = fs_param_is_u32(log, p, param, result);
    if (ret || param->type != fs_value_is_string || !*param->string)
        return ret;
    kgid_t gid = make_kgid(current_user_ns(), result->uint_32);
    if (!gid_valid(gid))
        return inval_plog(log, "Invalid gid '%s'", param->string);
    result->gid = gid;
    return 0;
}

// Accepts the parameter as it is and writes no result. The test for a block device is made by
// fs_lookup_param when want_bdev is set.
int fs_param_is_blockdev(p_log *, const fs_param_spec *, fs_parameter *, fs_parse_result *) { return 0; }

// Resolves a path parameter into out. On success the caller owns the reference in out and must
// release it with path_put; after an error there is nothing to release.
int fs_lookup_param(fs_context *fc, fs_parameter *param, bool want_bdev, unsigned int flags, path *out)
{
    filename *f;
    bool put_f;
    int dfd;
    switch (param->type) {
    case fs_value_is_string:
        f = getname_kernel(param->string);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        // A string is looked up from the current working directory, a filename parameter from the
        // dirfd that came with it.
        dfd = AT_FDCWD;
        put_f = true;
        break;
    case fs_value_is_filename:
        f = param->name;
        dfd = param->dirfd;
        // This name belongs to the parameter, so only the one made from a string above is put at
        // the end.
        put_f = false;
        break;
    default:
        return invalf(fc, "%s: not usable as path", param->key);
    }
    int ret = filename_lookup(dfd, f, flags, out, nullptr);
    if (ret < 0) {
        errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
        goto out;
    }
    if (want_bdev && !S_ISBLK(d_inode(out->dentry)->i_mode)) {
        // The lookup succeeded, so its reference has to be dropped before reporting failure.
        // Clearing both pointers keeps the caller from using or putting a stale path.
        path_put(out);
        out->dentry = nullptr;
        out->mnt = nullptr;
        errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
        ret = -ENOTBLK;
    }
out:
    // Done last because the error messages above still print f->name.
    if (put_f)
        putname(f);
    return ret;
}

} // namespace vorel
