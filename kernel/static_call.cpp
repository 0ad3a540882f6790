// Static calls: start-up links each key to its sites and patches them; an update retargets
// the trampoline and then every known site.  Everything happens under the static-call mutex.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/mutex.h>
#include <vorel/sections.h>
#include <vorel/sort.h>
#include <vorel/static_call_types.h>
#include <vorel/system_state.h>

namespace vorel {

// Keeps the call instructions of the kernel image pointed at each key's current function. The site
// table holds place-relative offsets, with the init and tail flags folded into the low bits of the
// key reference. Start-up sorts the table by key, so one pointer to the first site stands for a
// whole run, and an update walks from there until the key changes. static_call_initialized is 0
// before that pass, 1 after it and higher when another pass has been asked for.
constinit int static_call_initialized = 0;

static constinit DEFINE_MUTEX(static_call_mutex);

static void static_call_lock() { mutex_lock(&static_call_mutex); }
static void static_call_unlock() { mutex_unlock(&static_call_mutex); }

long __static_call_return0() { return 0; }

static constexpr unsigned long STATIC_CALL_SITE_SIZE = 4;

static void *static_call_addr(const static_call_site *site)
{
    // The stored value is an offset from the field's own address: a field at 0x1000 holding 0x20
    // names the instruction at 0x1020.
    return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(&site->addr) + site->addr);
}

static unsigned long __static_call_key(const static_call_site *site)
{
    return reinterpret_cast<unsigned long>(&site->key) + site->key;
}

static static_call_key *static_call_key_of(const static_call_site *site)
{
    return reinterpret_cast<static_call_key *>(__static_call_key(site) & ~STATIC_CALL_SITE_FLAGS);
}

static bool static_call_is_init(const static_call_site *site) { return __static_call_key(site) & STATIC_CALL_SITE_INIT; }
static bool static_call_is_tail(const static_call_site *site) { return __static_call_key(site) & STATIC_CALL_SITE_TAIL; }

static void static_call_set_init(static_call_site *site)
{
    // Rebuilds the offset from the decoded address with the flag or-ed in, so the tail flag and
    // the key address survive unchanged.
    site->key = s32((__static_call_key(site) | STATIC_CALL_SITE_INIT) - reinterpret_cast<unsigned long>(&site->key));
}

// Bit 0 of type tells its two uses apart: 1 marks a pointer to sites, 0 a pointer to module
// records, which may be null.
static bool static_call_key_has_mods(const static_call_key *key) { return !(key->type & 1); }

static static_call_mod *static_call_key_next(const static_call_key *key)
{
    return static_call_key_has_mods(key) ? reinterpret_cast<static_call_mod *>(key->type) : nullptr;
}

static static_call_site *static_call_key_sites(const static_call_key *key)
{
    return static_call_key_has_mods(key) ? nullptr : reinterpret_cast<static_call_site *>(key->type & ~1ul);
}

static int static_call_site_cmp(const void *a, const void *b)
{
    // Flags are stripped before comparing; otherwise one key's init or tail sites could sort apart
    // and break its run.
    auto ka = reinterpret_cast<unsigned long>(static_call_key_of(static_cast<const static_call_site *>(a)));
    auto kb = reinterpret_cast<unsigned long>(static_call_key_of(static_cast<const static_call_site *>(b)));
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

void __static_call_update(static_call_key *key, void *tramp, void *func)
{
    static_call_lock();
    if (key->func == func)
        goto done;
    key->func = func;
    arch_static_call_transform(nullptr, tramp, func, false);

    // Before start-up the sites still lead through the trampoline.
    if (WARN_ON_ONCE(!static_call_initialized))
        goto done;

    {
        // A record on the stack lets the loop treat a directly linked run and a list of module
        // records alike.
        static_call_mod first = {static_call_key_next(key), nullptr, static_call_key_sites(key)};
        for (static_call_mod *site_mod = &first; site_mod; site_mod = site_mod->next) {
            // Tables of modules are reached through their own records; only the image's run
            // is patched here.
            if (!site_mod->sites || site_mod->mod)
                continue;
            bool init = system_state < SYSTEM_RUNNING;
            for (static_call_site *site = site_mod->sites;
                 site < __stop_static_call_sites && static_call_key_of(site) == key; site++) {
                void *site_addr = static_call_addr(site);
                // Init code is gone once the system runs, so its sites must not be written any
                // more.
                if (!init && static_call_is_init(site))
                    continue;
                if (!kernel_text_address(reinterpret_cast<unsigned long>(site_addr))) {
                    if (!static_call_is_init(site))
                        WARN_ONCE(1, "can't patch static call site at %pS", site_addr);
                    continue;
                }
                arch_static_call_transform(site_addr, nullptr, func, static_call_is_tail(site));
            }
        }
    }
done:
    static_call_unlock();
}

int __static_call_init(struct module *mod, static_call_site *start, static_call_site *stop)
{
    if (start == stop)
        return 0;
    // Module tables need the module loader's records; only the image's table is handled.
    if (mod)
        return -EINVAL;
    // Moving an entry changes what its relative offsets mean, so the swap helper has to adjust
    // them.
    sort(start, size_t(stop - start), sizeof(static_call_site), static_call_site_cmp, swap_relative_s32);
    static_call_key *prev_key = nullptr;
    for (static_call_site *site = start; site < stop; site++) {
        void *addr = static_call_addr(site);
        static_call_key *key = static_call_key_of(site);
        if (init_section_contains(reinterpret_cast<unsigned long>(addr)))
            static_call_set_init(site);
        // In sorted order the first site seen of a key is the start of its run; the or-ed 1 marks
        // the pointer as sites.
        if (key != prev_key) {
            prev_key = key;
            key->type = reinterpret_cast<unsigned long>(site) | 1;
        }
        arch_static_call_transform(addr, nullptr, key->func, static_call_is_tail(site));
    }
    return 0;
}

void static_call_init()
{
    if (static_call_initialized == 1)
        return;
    static_call_lock();
    __static_call_init(nullptr, __start_static_call_sites, __stop_static_call_sites);
    static_call_unlock();
    static_call_initialized = 1;
}

void static_call_force_reinit()
{
    if (WARN_ON_ONCE(!static_call_initialized))
        return;
    // Going from 1 to 2 lets the next static_call_init get past its early return, patch again and
    // set the value back to 1.
    static_call_initialized++;
}

int static_call_text_reserved(void *start, void *end)
{
    bool init = system_state < SYSTEM_RUNNING;
    auto s = reinterpret_cast<unsigned long>(start), e = reinterpret_cast<unsigned long>(end);
    for (static_call_site *site = __start_static_call_sites; site < __stop_static_call_sites; site++) {
        if (!init && static_call_is_init(site))
            continue;
        auto addr = reinterpret_cast<unsigned long>(static_call_addr(site));
        // end is inclusive: a 4-byte site at 0x1000 collides with a range starting at 0x1003 but
        // not with one starting at 0x1004.
        if (addr <= e && addr + STATIC_CALL_SITE_SIZE > s)
            return 1;
    }
    return 0;
}

} // namespace vorel
