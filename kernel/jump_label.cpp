// Static keys.  Keys are counted: the first user enables the key and patches its sites, the
// last one disables it and patches them back; counts above one change lock-free.  While the
// first enabling patches, the count is -1, which keeps concurrent fast increments on the slow
// path until the code is rewritten.  All patching and key-pointer changes happen under the
// jump-label mutex.
//
// The image's table is sorted by key and then by site at start-up; each key then points at
// its first entry.  A key in the read-only-after-init area is sealed once start-up ends: it
// keeps no entries pointer, as it never changes again.
#include <vorel/bug.h>
#include <vorel/extable.h>
#include <vorel/jump_label.h>
#include <vorel/mutex.h>
#include <vorel/sections.h>
#include <vorel/sort.h>
#include <vorel/system_state.h>

namespace vorel {

constinit bool static_key_initialized = false;

static constinit DEFINE_MUTEX(jump_label_mutex);

void jump_label_lock() { mutex_lock(&jump_label_mutex); }
void jump_label_unlock() { mutex_unlock(&jump_label_mutex); }

#define STATIC_KEY_CHECK_USE(key)                                                                  \
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",  \
         __func__, static_cast<void *>(key))

static constexpr unsigned long JUMP_LABEL_SITE_SIZE = 4;

static bool static_key_type(const static_key *key) { return key->type & JUMP_TYPE_TRUE; }
static bool static_key_linked(const static_key *key) { return key->type & JUMP_TYPE_LINKED; }
static bool static_key_sealed(const static_key *key)
{
    return (key->type & JUMP_TYPE_LINKED) && !(key->type & ~JUMP_TYPE_MASK);
}

static jump_entry *static_key_entries(const static_key *key)
{
    WARN_ON_ONCE(static_key_linked(key));
    return reinterpret_cast<jump_entry *>(key->type & ~JUMP_TYPE_MASK);
}

static void static_key_set_entries(static_key *key, jump_entry *entries)
{
    key->type = reinterpret_cast<unsigned long>(entries) | (key->type & JUMP_TYPE_MASK);
}

int static_key_count(static_key *key)
{
    int n = atomic_read(&key->enabled);
    return n < 0 ? 1 : n;
}

// The site type for the key's current state.
static jump_label_type jump_label_type_of(jump_entry *entry)
{
    bool enabled = static_key_enabled(jump_entry_key(entry));
    return jump_label_type((enabled ^ jump_entry_is_branch(entry)) ? JUMP_LABEL_JMP : JUMP_LABEL_NOP);
}

jump_label_type jump_label_init_type(jump_entry *entry)
{
    bool type = static_key_type(jump_entry_key(entry));
    return jump_label_type((type ^ jump_entry_is_branch(entry)) ? JUMP_LABEL_JMP : JUMP_LABEL_NOP);
}

static bool jump_label_can_update(jump_entry *entry, bool init)
{
    if (!init && jump_entry_is_init(entry))
        return false;
    if (!kernel_text_address(jump_entry_code(entry))) {
        // Init code may already be gone; any other site outside the text is a fault.
        if (!jump_entry_is_init(entry))
            WARN_ONCE(1, "can't patch jump_label at %pS", reinterpret_cast<void *>(jump_entry_code(entry)));
        return false;
    }
    return true;
}

static void __jump_label_update(static_key *key, jump_entry *entry, jump_entry *stop, bool init)
{
    for (; entry < stop && jump_entry_key(entry) == key; entry++)
        if (jump_label_can_update(entry, init))
            arch_jump_label_transform(entry, jump_label_type_of(entry));
}

struct static_key_mod {
    static_key_mod *next;
    jump_entry *entries;
    struct module *mod; // null: the image's table
};

static void jump_label_update(static_key *key)
{
    bool init = system_state < SYSTEM_RUNNING;
    if (static_key_linked(key)) {
        // A list of tables; the image's record has no module.  A sealed key has no list.
        for (auto *m = reinterpret_cast<static_key_mod *>(key->type & ~JUMP_TYPE_MASK); m; m = m->next)
            if (m->entries && !m->mod)
                __jump_label_update(key, m->entries, __stop___jump_table, false);
        return;
    }
    jump_entry *entry = static_key_entries(key);
    if (entry)
        __jump_label_update(key, entry, __stop___jump_table, init);
}

bool static_key_fast_inc_not_disabled(static_key *key)
{
    STATIC_KEY_CHECK_USE(key);
    int v = atomic_read(&key->enabled);
    do {
        if (v <= 0 || v == 0x7fffffff)
            return false;
    } while (!atomic_try_cmpxchg(&key->enabled, &v, v + 1));
    return true;
}

// Patches a disabled key's sites on (the jump-label lock held).  The count is -1 while they
// change, so a fast increment that sees the positive count finds the code already patched.
static void static_key_turn_on(static_key *key)
{
    atomic_set(&key->enabled, -1);
    jump_label_update(key);
    smp_wmb();
    atomic_set(&key->enabled, 1);
}

bool static_key_slow_inc_cpuslocked(static_key *key)
{
    if (static_key_fast_inc_not_disabled(key))
        return true;
    jump_label_lock();
    if (atomic_read(&key->enabled) == 0) {
        static_key_turn_on(key);
    } else if (WARN_ON_ONCE(!static_key_fast_inc_not_disabled(key))) {
        jump_label_unlock();
        return false;
    }
    jump_label_unlock();
    return true;
}

bool static_key_slow_inc(static_key *key) { return static_key_slow_inc_cpuslocked(key); }

// Removes a user unless it is the last one (false: the caller must disable the key).
static bool static_key_dec_not_one(static_key *key)
{
    int v = atomic_read(&key->enabled);
    do {
        if (WARN_ON_ONCE(v < 0))
            return true;
        if (WARN_ON_ONCE(v == 0))
            return true;
        if (v == 1)
            return false;
    } while (!atomic_try_cmpxchg(&key->enabled, &v, v - 1));
    return true;
}

void static_key_slow_dec_cpuslocked(static_key *key)
{
    STATIC_KEY_CHECK_USE(key);
    if (static_key_dec_not_one(key))
        return;
    jump_label_lock();
    int val = atomic_read(&key->enabled);
    if (!WARN_ON_ONCE(val == -1 || val == 0) && atomic_dec_and_test(&key->enabled))
        jump_label_update(key);
    jump_label_unlock();
}

void static_key_slow_dec(static_key *key) { static_key_slow_dec_cpuslocked(key); }

void jump_label_update_timeout(work_item *work)
{
    auto *key = container_of(to_delayed_work(work), static_key_deferred, work);
    static_key_slow_dec(&key->key);
}

void __static_key_slow_dec_deferred(static_key *key, delayed_work *work, unsigned long timeout)
{
    if (static_key_dec_not_one(key))
        return;
    queue_delayed_work(system_wq, work, timeout);
}

void __static_key_deferred_flush(void *, delayed_work *work) { flush_delayed_work(work); }

void jump_label_rate_limit(static_key_deferred *key, unsigned long rl)
{
    key->timeout = rl;
    INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}

void static_key_enable_cpuslocked(static_key *key)
{
    STATIC_KEY_CHECK_USE(key);
    if (atomic_read(&key->enabled) > 0) {
        WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
        return;
    }
    jump_label_lock();
    if (atomic_read(&key->enabled) == 0)
        static_key_turn_on(key);
    jump_label_unlock();
}

void static_key_enable(static_key *key) { static_key_enable_cpuslocked(key); }

void static_key_disable_cpuslocked(static_key *key)
{
    STATIC_KEY_CHECK_USE(key);
    if (atomic_read(&key->enabled) != 1) {
        WARN_ON_ONCE(atomic_read(&key->enabled) != 0);
        return;
    }
    jump_label_lock();
    if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
        jump_label_update(key);
    jump_label_unlock();
}

void static_key_disable(static_key *key) { static_key_disable_cpuslocked(key); }

// Sorting: by key, then by site.  The swap rewrites each relative field for its new place.

static int jump_label_cmp(const void *a, const void *b)
{
    auto *x = static_cast<const jump_entry *>(a);
    auto *y = static_cast<const jump_entry *>(b);
    unsigned long kx = reinterpret_cast<unsigned long>(jump_entry_key(x));
    unsigned long ky = reinterpret_cast<unsigned long>(jump_entry_key(y));
    if (kx != ky)
        return kx < ky ? -1 : 1;
    unsigned long cx = jump_entry_code(x), cy = jump_entry_code(y);
    return cx < cy ? -1 : cx > cy ? 1 : 0;
}

static void jump_label_sort_entries(jump_entry *start, jump_entry *stop)
{
    sort(start, size_t(stop - start), sizeof(jump_entry), jump_label_cmp, swap_relative_s32);
}

void jump_label_init()
{
    if (static_key_initialized)
        return;
    jump_label_lock();
    jump_label_sort_entries(__start___jump_table, __stop___jump_table);
    static_key *key = nullptr;
    for (jump_entry *iter = __start___jump_table; iter < __stop___jump_table; iter++) {
        unsigned long code = jump_entry_code(iter);
        jump_entry_set_init(iter, code >= reinterpret_cast<unsigned long>(_sinittext) &&
                                      code < reinterpret_cast<unsigned long>(__init_end));
        static_key *iterk = jump_entry_key(iter);
        if (iterk == key)
            continue;
        key = iterk;
        static_key_set_entries(key, iter);
    }
    static_key_initialized = true;
    jump_label_unlock();
}

void jump_label_init_ro()
{
    if (WARN_ON_ONCE(!static_key_initialized))
        return;
    jump_label_lock();
    for (jump_entry *iter = __start___jump_table; iter < __stop___jump_table; iter++) {
        static_key *key = jump_entry_key(iter);
        if (!is_kernel_ro_after_init(reinterpret_cast<unsigned long>(key)) || static_key_sealed(key))
            continue;
        key->type = JUMP_TYPE_LINKED | (key->type & JUMP_TYPE_TRUE);
    }
    jump_label_unlock();
}

static int __jump_label_text_reserved(jump_entry *iter, jump_entry *stop, unsigned long start,
                                      unsigned long end, bool init)
{
    for (; iter < stop; iter++) {
        if (!init && jump_entry_is_init(iter))
            continue;
        unsigned long code = jump_entry_code(iter);
        if (code <= end && code + JUMP_LABEL_SITE_SIZE > start)
            return 1;
    }
    return 0;
}

int jump_label_text_reserved(void *start, void *end)
{
    bool init = system_state < SYSTEM_RUNNING;
    return __jump_label_text_reserved(__start___jump_table, __stop___jump_table,
                                      reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(end),
                                      init);
}

} // namespace vorel
