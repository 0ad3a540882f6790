// Modules in sysfs: the directory /sys/module/<name> of every module (built into the image or
// loaded), its information attributes, its "parameters" group, and the built-in version
// records the image carries for components that report a version.
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/moduleparam.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct module_param_attrs;

constexpr size_t MODULE_NAME_LEN = 60;

// The directory /sys/module/<name>.
struct module_kobject {
    kobject kobj;
    module *mod; // null for code built into the image
    kobject *drivers_dir;
    module_param_attrs *mp;
    completion *kobj_completion; // signalled when the last reference is dropped
};
static_assert(sizeof(module_kobject) == 52);

// One attribute file of a module's directory.
struct module_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(const module_attribute *, module_kobject *, char *);
    ssize_t (*store)(const module_attribute *, module_kobject *, const char *, size_t);
    void (*setup)(module *, const char *);
    int (*test)(module *);
    void (*free)(module *);
};
static_assert(sizeof(module_attribute) == 28);

// A built-in component's version: the file "version" of its directory.
struct module_version_attribute {
    module_attribute mattr;
    const char *module_name;
    const char *version;
};

ssize_t __modver_version_show(const module_attribute *mattr, module_kobject *mk, char *buf);

// Module states.
constexpr s32 MODULE_STATE_LIVE = 0;
constexpr s32 MODULE_STATE_COMING = 1;
constexpr s32 MODULE_STATE_GOING = 2;
constexpr s32 MODULE_STATE_UNFORMED = 3;

// The leading part of a module record: what its sysfs directory and its references use.
struct module {
    s32 state;
    list_head list;
    char name[MODULE_NAME_LEN];
    module_kobject mkobj;
    atomic_t refcnt; // 1 for the module being loaded, plus every reference
};
static_assert(offsetof(module, mkobj) == 72);

// References on a module's code (NULL, code built into the image, always succeeds): a try
// fails for a module that is going away; a put without a reference draws a warning.
bool try_module_get(module *mod);
void __module_get(module *mod);
void module_put(module *mod);
// Drops a reference on the module whose code the calling kernel thread runs, and ends the
// thread with code.
[[noreturn]] void __module_put_and_kthread_exit(module *mod, long code);

// Asks user space to load the module of the formatted name by running the modprobe helper
// ("-q", "--", the name): with wait, its exit status once it ended, else 0 once it started; or
// -ENOENT (empty helper path), -ENAMETOOLONG, a busy-slot time-out or the helper's start error
// (kernel/module/kmod.cpp).
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(...) ::vorel::__request_module(true, __VA_ARGS__)
#define request_module_nowait(...) ::vorel::__request_module(false, __VA_ARGS__)
// The helper's path ("kernel.modprobe"); empty disables requests.
extern char modprobe_path[256];

inline module_kobject *to_module_kobject(kobject *kobj) { return container_of(kobj, module_kobject, kobj); }
inline module_attribute *to_module_attr(sysfs_attribute *attr) { return container_of(attr, module_attribute, attr); }

// The "module" kset, /sys/module, and the kind of its members.
extern kset *module_kset;
extern const kobj_type module_ktype;
// The "uevent" attribute of a module directory: a write synthesises a uevent.
extern module_attribute module_uevent;

module_kobject *lookup_or_create_module_kobject(const char *name);
int module_param_sysfs_setup(module *mod, const kernel_param *kparam, unsigned int num_params);
void module_param_sysfs_remove(module *mod);
int param_sysfs_init();
int param_sysfs_builtin_init();

// The built-in version records, placed in the section "__modver" by MODULE_VERSION.
// The section always holds one null entry (kernel/params_sysfs.cpp), so its bounds exist in every
// link; readers skip it.
extern "C" const module_version_attribute *const __start___modver[], *const __stop___modver[];

} // namespace vorel

// Gives the built-in component modname the version text ver (its "version" file).
#define MODULE_VERSION_RECORD(modname, ver)                                                        \
    static const ::vorel::module_version_attribute __modver_attr_##modname = {                     \
        {{"version", 0444}, ::vorel::__modver_version_show, nullptr, nullptr, nullptr, nullptr},   \
        #modname, ver};                                                                            \
    static const ::vorel::module_version_attribute *const __modver_ptr_##modname \
        __used __section("__modver") __aligned(sizeof(void *)) = &__modver_attr_##modname
