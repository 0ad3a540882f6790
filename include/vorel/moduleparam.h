// Kernel and module parameters: named, typed variables set from text (the boot command line,
// a module's argument string, later its sysfs files).  A descriptor names the variable and the
// operations of its type; parse_args cuts an argument string into name=value words and hands
// each to its parameter's setter under the parameter lock.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct kernel_param;

// kernel_param_ops.flags: the parameter may be given without a value.
constexpr u32 KERNEL_PARAM_OPS_FL_NOARG = 1u << 0;
// kernel_param.flags: setting it taints the kernel.
constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1u << 0;

// Getters write into a buffer of this many bytes.
constexpr size_t KPARAM_GET_BUF = 4096;
// The longest text a charp parameter takes.
constexpr size_t KPARAM_CHARP_MAX = 1024;

struct kernel_param_ops {
    u32 flags;
    int (*set)(const char *val, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};

struct kparam_string {
    unsigned int size; // including the NUL
    char *buffer;
};

struct kparam_array {
    unsigned int max;
    unsigned int element_size;
    unsigned int *count_out; // may be NULL
    const kernel_param_ops *ops;
    void *elements;
};

struct kernel_param {
    const char *name;
    module *owner;
    const kernel_param_ops *ops;
    u16 mode;
    s8 level;  // -1 ordinary; 0..7 applied before that initcall level
    u8 flags;
    void *target; // the variable; a kparam_string or kparam_array for those types
};

using parse_unknown_fn = int (*)(char *param, char *val, const char *doing, void *arg);

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned int num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

// The parameter mutex of a module (the global one for NULL): taken around every setter call.
void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);
bool kernel_param_locked(module *mod);

// Logs the notice and taints when an unsafe parameter is set; true when the set may go on.
bool param_check_unsafe(const kernel_param *kp);

void module_destroy_params(const kernel_param *params, unsigned int num);

#define KPARAM_DECLARE(type)                                                                       \
    int param_set_##type(const char *val, const kernel_param *kp);                                 \
    int param_get_##type(char *buffer, const kernel_param *kp);                                    \
    extern const kernel_param_ops param_ops_##type;
KPARAM_DECLARE(byte)
KPARAM_DECLARE(short)
KPARAM_DECLARE(ushort)
KPARAM_DECLARE(int)
KPARAM_DECLARE(uint)
KPARAM_DECLARE(long)
KPARAM_DECLARE(ulong)
KPARAM_DECLARE(ullong)
KPARAM_DECLARE(hexint)
KPARAM_DECLARE(bool)
KPARAM_DECLARE(invbool)
KPARAM_DECLARE(bint)
KPARAM_DECLARE(charp) // kernel/params_charp.cpp (allocates)
#undef KPARAM_DECLARE

extern const kernel_param_ops param_ops_bool_enable_only;
int param_set_bool_enable_only(const char *val, const kernel_param *kp);
extern const kernel_param_ops param_ops_string;
int param_set_copystring(const char *val, const kernel_param *kp);
int param_get_string(char *buffer, const kernel_param *kp);
void param_free_charp(void *arg);
int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min, unsigned int max);
extern const kernel_param_ops param_array_ops;

// The image's table of built-in parameters: descriptors placed in the section "__param" by the
// registration macros below; the linker provides the bounds.
extern "C" const kernel_param __start___param[], __stop___param[];

} // namespace vorel

// Registers a built-in parameter.  prefix is the component's name and a dot ("printk.") or ""
// for a core parameter; level -1 is applied by the normal boot pass, 0..7 before that level's
// initcalls.
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                            \
    static const ::vorel::kernel_param __param_##name __used __section("__param") __aligned(4) = { \
        prefix #name, nullptr, ops, perm, level, flags, arg}
#define module_param_cb(prefix, name, ops, arg, perm) __module_param_call(prefix, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(prefix, name, ops, arg, perm)                                       \
    __module_param_call(prefix, name, ops, arg, perm, -1, ::vorel::KERNEL_PARAM_FL_UNSAFE)
#define __level_param_cb(prefix, name, ops, arg, perm, level)                                      \
    __module_param_call(prefix, name, ops, arg, perm, level, 0)
// module_param_named(prefix, name, variable, type, perm): type is byte, short, int, bool, ...
#define module_param_named(prefix, name, value, type, perm)                                       \
    module_param_cb(prefix, name, &::vorel::param_ops_##type, &value, perm)
#define core_param(name, var, type, perm) module_param_named("", name, var, type, perm)
