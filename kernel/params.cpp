// Parameter parsing and the operations of the standard parameter types.  A failed argument is
// reported and parsing goes on; the last error is returned at the end.  A setter writes its
// variable only when the whole value is valid.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/bug.h>
#include <vorel/cmdline.h>
#include <vorel/irqflags.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

static char dash2underscore(char c) { return c == '-' ? '_' : c; }

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
        if (!a[i])
            return true;
    }
    return true;
}

bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

// The global parameter mutex.  No module can be loaded, so every parameter is the image's and
// shares it.
static constinit DEFINE_MUTEX(param_lock);
void kernel_param_lock(module *) { mutex_lock(&param_lock); }
void kernel_param_unlock(module *) { mutex_unlock(&param_lock); }
bool kernel_param_locked(module *) { return mutex_is_locked(&param_lock); }

bool param_check_unsafe(const kernel_param *kp)
{
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    return true;
}

static int parse_one(char *param, char *val, const char *doing, const kernel_param *params,
                     unsigned int num_params, s16 min_level, s16 max_level, void *arg,
                     parse_unknown_fn handle_unknown)
{
    for (unsigned int i = 0; i < num_params; i++) {
        const kernel_param *kp = &params[i];
        if (!parameq(param, kp->name))
            continue;
        if (kp->level < min_level || kp->level > max_level)
            return 0;
        if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        if (!kp->ops->set)
            return -EPERM;
        kernel_param_lock(kp->owner);
        int err = param_check_unsafe(kp) ? kp->ops->set(val, kp) : -EPERM;
        kernel_param_unlock(kp->owner);
        return err;
    }
    if (handle_unknown)
        return handle_unknown(param, val, doing, arg);
    return -ENOENT;
}

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned int num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
    char *param, *val, *err = nullptr;

    args = skip_spaces(args);
    while (*args) {
        args = next_arg(args, &param, &val);
        // "--" ends the parameters; the rest belongs to the first process.
        if (!val && strcmp(param, "--") == 0)
            return err ? err : args;

        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        err = ERR_PTR<char>(ret);
    }
    return err;
}

// Integer types: the strict parsers with automatic base, the formats of the type.
#define STANDARD_PARAM_DEF(name, type, format, strtofn)                                            \
    int param_set_##name(const char *val, const kernel_param *kp)                                  \
    {                                                                                              \
        if (!val)                                                                                  \
            return -EINVAL;                                                                        \
        return strtofn(val, 0, static_cast<type *>(kp->target));                                   \
    }                                                                                              \
    int param_get_##name(char *buffer, const kernel_param *kp)                                     \
    {                                                                                              \
        return scnprintf(buffer, KPARAM_GET_BUF, format "\n", *static_cast<type *>(kp->target));   \
    }                                                                                              \
    const kernel_param_ops param_ops_##name = {                                                    \
        .flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint)
#undef STANDARD_PARAM_DEF

int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min, unsigned int max)
{
    unsigned int num;

    if (!val)
        return -EINVAL;
    int ret = kstrtouint(val, 0, &num);
    if (ret)
        return ret;
    if (num < min || num > max)
        return -EINVAL;
    *static_cast<unsigned int *>(kp->target) = num;
    return 0;
}

// Boolean text; no value means "1".
static int param_decode_bool(const char *val, bool *res) { return kstrtobool(val ? val : "1", res); }

int param_set_bool(const char *val, const kernel_param *kp)
{
    return param_decode_bool(val, static_cast<bool *>(kp->target));
}

int param_get_bool(char *buffer, const kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->target) ? 'Y' : 'N');
}

const kernel_param_ops param_ops_bool = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool, .get = param_get_bool, .free = nullptr};

// Once set, it cannot be cleared again.
int param_set_bool_enable_only(const char *val, const kernel_param *kp)
{
    bool *var = static_cast<bool *>(kp->target);
    bool v;

    int err = param_decode_bool(val, &v);
    if (err)
        return err;
    if (!v && *var)
        return -EROFS;
    if (v)
        *var = true;
    return 0;
}

const kernel_param_ops param_ops_bool_enable_only = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG,
    .set = param_set_bool_enable_only,
    .get = param_get_bool,
    .free = nullptr};

int param_set_invbool(const char *val, const kernel_param *kp)
{
    bool v;
    int err = param_decode_bool(val, &v);
    if (!err)
        *static_cast<bool *>(kp->target) = !v;
    return err;
}

int param_get_invbool(char *buffer, const kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->target) ? 'N' : 'Y');
}

const kernel_param_ops param_ops_invbool = {
    .flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr};

int param_set_bint(const char *val, const kernel_param *kp)
{
    bool v;
    int err = param_decode_bool(val, &v);
    if (!err)
        *static_cast<int *>(kp->target) = v;
    return err;
}

int param_get_bint(char *buffer, const kernel_param *kp) { return param_get_int(buffer, kp); }

const kernel_param_ops param_ops_bint = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bint, .get = param_get_bint, .free = nullptr};

// Fixed buffers: the text and its NUL must fit.
int param_set_copystring(const char *val, const kernel_param *kp)
{
    const kparam_string *kps = static_cast<const kparam_string *>(kp->target);

    if (!val)
        return -EINVAL;
    if (strnlen(val, kps->size) == kps->size) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->size - 1);
        return -ENOSPC;
    }
    strcpy(kps->buffer, val);
    return 0;
}

int param_get_string(char *buffer, const kernel_param *kp)
{
    const kparam_string *kps = static_cast<const kparam_string *>(kp->target);
    return scnprintf(buffer, KPARAM_GET_BUF, "%s\n", kps->buffer);
}

const kernel_param_ops param_ops_string = {
    .flags = 0, .set = param_set_copystring, .get = param_get_string, .free = nullptr};

void module_destroy_params(const kernel_param *params, unsigned int num)
{
    for (unsigned int i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].target);
}

} // namespace vorel
