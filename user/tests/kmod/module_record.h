// What every test module carries besides its code: the module record in
// ".gnu.linkonce.this_module" (name, init and exit; the loader's copy becomes the live record),
// the ".modinfo" texts with the version magic, and exports as kernel_symbol entries in
// "__ksymtab" with their flags bytes in "__kflagstab".
#pragma once

#include <stddef.h>

#include <vorel/module.h>
#include <vorel/uts_release.h>

namespace kmod {

// The record's fields this build fills, at the offsets of vorel::module; the rest is zero.
struct alignas(32) record {
    char head[12];
    char name[60];
    char middle[188 - 72];
    int (*init)();
    char middle2[384 - 192];
    void (*exit)();
    char tail[416 - 388];
};
static_assert(sizeof(record) == sizeof(vorel::module));
static_assert(offsetof(record, name) == offsetof(vorel::module, name));
static_assert(offsetof(record, init) == offsetof(vorel::module, init));
static_assert(offsetof(record, exit) == offsetof(vorel::module, exit));

// One export: the loader reads the three words as the symbol's address, its name's and its
// namespace's.
struct export_entry {
    const void *value;
    const char *name;
    const char *ns;
};
static_assert(sizeof(export_entry) == sizeof(vorel::kernel_symbol));

} // namespace kmod

namespace vorel {
struct timer_list;
} // namespace vorel

// The image's exports a test module calls, by their export names (with "::" at the call, since
// the arguments' namespace holds the kernel's own declarations): the log and the timers.
extern "C" int printk(const char *fmt, ...);
extern "C" void timer_init_key(vorel::timer_list *timer, void (*func)(vorel::timer_list *), unsigned int flags,
                               const char *name, void *key);
extern "C" int mod_timer(vorel::timer_list *timer, unsigned long expires);
extern "C" int timer_delete_sync(vorel::timer_list *timer);
extern "C" unsigned long long get_jiffies_64();

#define KMOD_VERMAGIC VOREL_RELEASE " preempt mod_unload "

// The record and the information texts of a module named name.
#define KMOD_MODULE(modname, initfn, exitfn)                                                          \
    extern "C" __attribute__((section(".gnu.linkonce.this_module"), used))                          \
    kmod::record __this_module = {{}, #modname, {}, initfn, {}, exitfn, {}};                         \
    __attribute__((section(".modinfo"), used, aligned(1))) static const char kmod_modinfo[] =        \
        "name=" #modname "\0vermagic=" KMOD_VERMAGIC "\0intree=Y"

// An export of a function of this module (sorted by name within the module: one per module
// here), with its flags byte.
#define KMOD_EXPORT(sym)                                                                               \
    __attribute__((section("__ksymtab_strings"), used, aligned(1))) static const char kmod_name_##sym[] = #sym; \
    extern "C" __attribute__((section("__ksymtab"), used)) const kmod::export_entry __ksymtab_##sym = {      \
        reinterpret_cast<const void *>(&sym), kmod_name_##sym, ""};                                  \
    extern "C" __attribute__((section("__kflagstab"), used)) const unsigned char __kflagstab_##sym = 0
