// Static calls: indirect calls whose target is patched into the code.  The key holds the
// current target; each recorded call site and a trampoline per key lead to it.  Sites are
// 8-byte records of the image's "static_call_sites" table, fields relative to themselves.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct static_call_mod;
struct static_call_site;

struct static_call_key {
    void *func;
    // Bit 0 set: a pointer to the key's first site in the image's table.  Clear: a list of
    // static_call_mod records (null when no site is known).
    unsigned long type;
};
static_assert(sizeof(static_call_key) == 8);

struct static_call_site {
    s32 addr;
    s32 key; // low bits: bit 0 site_tail (a jump, not a call), bit 1 site_init
};
static_assert(sizeof(static_call_site) == 8);

constexpr s32 STATIC_CALL_SITE_TAIL = 1;
constexpr s32 STATIC_CALL_SITE_INIT = 2;
constexpr s32 STATIC_CALL_SITE_FLAGS = 3;

struct static_call_mod {
    static_call_mod *next;
    struct module *mod; // null: the image's table
    static_call_site *sites;
};

// The image's table of call sites (its bounds come from the linker).
extern "C" static_call_site __start_static_call_sites[], __stop_static_call_sites[];

// 0 before start-up, 1 after, 2 when a re-run of the image's table was asked for.
extern int static_call_initialized;

void static_call_init();
void static_call_force_reinit();
void __static_call_update(static_call_key *key, void *tramp, void *func);
int static_call_text_reserved(void *start, void *end);
// Initialises one table: sorts it, marks init sites, links keys and patches every site.
int __static_call_init(struct module *mod, static_call_site *start, static_call_site *stop);

// A target that makes the call return 0.
long __static_call_return0();

// The processor layer's rewrite of a site and/or a trampoline for a new target.
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);

} // namespace vorel
