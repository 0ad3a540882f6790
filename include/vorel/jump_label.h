// Static keys: booleans whose tests are single patched instructions.  Each test site has a
// 12-byte __jump_table entry; changing a key rewrites every site of the key through the
// processor layer's transform.  Keys are reference counted (static_key_slow_inc/dec) or set
// directly (static_key_enable/disable).  Test sites with static_branch_likely and
// static_branch_unlikely on a key defined by DEFINE_STATIC_KEY_TRUE or _FALSE.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct static_key_mod;

struct static_key {
    atomic_t enabled; // 0 off, n > 0 on with n users, -1 while the first enabling patches
    // A pointer with two flag bits: the key's first jump entry, or (key_linked) its list of
    // static_key_mod records; null with key_linked set: sealed.
    unsigned long type;
};
static_assert(sizeof(static_key) == 8);

constexpr unsigned long JUMP_TYPE_FALSE = 0;
constexpr unsigned long JUMP_TYPE_TRUE = 1;   // key_true: the initial value is true
constexpr unsigned long JUMP_TYPE_LINKED = 2; // key_linked: the pointer is a module list
constexpr unsigned long JUMP_TYPE_MASK = 3;

// One test site, all fields relative to their own address.
struct jump_entry {
    s32 code;
    s32 target;
    s32 key; // low bits: bit 0 site_branch (compiled for a true default), bit 1 site_init
};
static_assert(sizeof(jump_entry) == 12);

enum jump_label_type { JUMP_LABEL_NOP = 0, JUMP_LABEL_JMP = 1 };

inline unsigned long jump_entry_code(const jump_entry *e) { return reinterpret_cast<unsigned long>(&e->code) + e->code; }
inline unsigned long jump_entry_target(const jump_entry *e)
{
    return reinterpret_cast<unsigned long>(&e->target) + e->target;
}
inline static_key *jump_entry_key(const jump_entry *e)
{
    return reinterpret_cast<static_key *>(reinterpret_cast<unsigned long>(&e->key) + (e->key & ~3l));
}
inline bool jump_entry_is_branch(const jump_entry *e) { return e->key & 1; }
inline bool jump_entry_is_init(const jump_entry *e) { return e->key & 2; }
inline void jump_entry_set_init(jump_entry *e, bool set)
{
    if (set)
        e->key |= 2;
    else
        e->key &= ~2;
}

struct static_key_true {
    static_key key;
};
struct static_key_false {
    static_key key;
};

#define STATIC_KEY_INIT_TRUE {ATOMIC_INIT(1), ::vorel::JUMP_TYPE_TRUE}
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0), ::vorel::JUMP_TYPE_FALSE}
#define DEFINE_STATIC_KEY_TRUE(name) ::vorel::static_key_true name = {STATIC_KEY_INIT_TRUE}
#define DEFINE_STATIC_KEY_FALSE(name) ::vorel::static_key_false name = {STATIC_KEY_INIT_FALSE}

extern bool static_key_initialized;
// The image's table of test sites (its bounds come from the linker).
extern "C" jump_entry __start___jump_table[], __stop___jump_table[];

void jump_label_init();
void jump_label_init_ro();
void jump_label_lock();
void jump_label_unlock();
int static_key_count(static_key *key);
bool static_key_fast_inc_not_disabled(static_key *key);
bool static_key_slow_inc(static_key *key);
bool static_key_slow_inc_cpuslocked(static_key *key);
void static_key_slow_dec(static_key *key);
void static_key_slow_dec_cpuslocked(static_key *key);
void static_key_enable(static_key *key);
void static_key_enable_cpuslocked(static_key *key);
void static_key_disable(static_key *key);
void static_key_disable_cpuslocked(static_key *key);
int jump_label_text_reserved(void *start, void *end);
jump_label_type jump_label_init_type(jump_entry *entry);

// The processor layer's rewrite of one site.
void arch_jump_label_transform(jump_entry *entry, jump_label_type type);

inline bool static_key_enabled(static_key *key) { return static_key_count(key) > 0; }
inline bool static_key_enabled(static_key_true *k) { return static_key_count(&k->key) > 0; }
inline bool static_key_enabled(static_key_false *k) { return static_key_count(&k->key) > 0; }

inline void static_branch_inc(static_key_true *k) { static_key_slow_inc(&k->key); }
inline void static_branch_inc(static_key_false *k) { static_key_slow_inc(&k->key); }
inline void static_branch_dec(static_key_true *k) { static_key_slow_dec(&k->key); }
inline void static_branch_dec(static_key_false *k) { static_key_slow_dec(&k->key); }
inline void static_branch_enable(static_key_true *k) { static_key_enable(&k->key); }
inline void static_branch_enable(static_key_false *k) { static_key_enable(&k->key); }
inline void static_branch_disable(static_key_true *k) { static_key_disable(&k->key); }
inline void static_branch_disable(static_key_false *k) { static_key_disable(&k->key); }

} // namespace vorel

#include <asm/jump_label.h>

namespace vorel {

// The site is compiled for the key's initial value: the expected path falls through.
#define static_branch_likely(x) likely(::vorel::static_branch_likely_site(x))
#define static_branch_unlikely(x) unlikely(::vorel::static_branch_unlikely_site(x))

__always_inline bool static_branch_likely_site(static_key_true *k) { return !arch_static_branch(&k->key, true); }
__always_inline bool static_branch_likely_site(static_key_false *k) { return !arch_static_branch_jump(&k->key, true); }
__always_inline bool static_branch_unlikely_site(static_key_true *k) { return arch_static_branch_jump(&k->key, false); }
__always_inline bool static_branch_unlikely_site(static_key_false *k) { return arch_static_branch(&k->key, false); }

// A key whose last decrement waits timeout ticks (rate-limited switching): the delayed work
// performs the postponed decrement.
struct static_key_deferred {
    static_key key;
    unsigned long timeout;
    delayed_work work;
};
void jump_label_rate_limit(static_key_deferred *key, unsigned long rl);
void __static_key_slow_dec_deferred(static_key *key, delayed_work *work, unsigned long timeout);
void __static_key_deferred_flush(void *key, delayed_work *work);
void jump_label_update_timeout(work_item *work);
inline void static_key_slow_dec_deferred(static_key_deferred *key)
{
    __static_key_slow_dec_deferred(&key->key, &key->work, key->timeout);
}
inline void static_key_deferred_flush(static_key_deferred *key) { __static_key_deferred_flush(key, &key->work); }

} // namespace vorel
