// The image's own exports: symbols that modules may link against.  Each export is one
// kernel_symbol entry in a section of its own named after it, "___ksymtab+<name>", and one
// flags byte in "___kflagstab+<name>"; the link script gathers both sorted by section name, so
// the table (__start___ksymtab .. __stop___ksymtab) is sorted by name as the search by halving
// needs, and the flags stay parallel to it.  An export's name is the identifier it is exported
// by: a module refers to it by that name with C linkage.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct kernel_symbol;

// One entry as the image's build writes it: the same three words as kernel_symbol.
struct kernel_symbol_entry {
    const void *value;
    const char *name;
    const char *namespace_;
};
static_assert(sizeof(kernel_symbol_entry) == 12);

extern "C" const kernel_symbol_entry __start___ksymtab[], __stop___ksymtab[];
extern "C" const u8 __start___kflagstab[], __stop___kflagstab[];

} // namespace vorel

#define __EXPORT_SYMBOL(sym, ns)                                                                   \
    __attribute__((section("__ksymtab_strings"), used, aligned(1))) static const char __kstrtab_##sym[] = #sym; \
    __attribute__((section("___ksymtab+" #sym), used, aligned(4))) static const ::vorel::kernel_symbol_entry \
        __ksymtab_##sym = {reinterpret_cast<const void *>(&sym), __kstrtab_##sym, ns};               \
    __attribute__((section("___kflagstab+" #sym), used, aligned(1))) static const ::vorel::u8 __kflagstab_##sym = 0

#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_NS(sym, ns) __EXPORT_SYMBOL(sym, ns)
