// The per-user records: one uid_cache per kernel uid in use, reachable through a hash of 128
// chains while its count is positive.  The hash lock is taken with interrupts off, and only
// for the last put, so that a reference is dropped without locking in the common case.
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>

namespace vorel {

namespace {

constexpr unsigned UIDHASH_BITS = 7;
constexpr unsigned UIDHASH_SZ = 1u << UIDHASH_BITS;

constinit hlist_head uidhash_table[UIDHASH_SZ] = {};
DEFINE_SPINLOCK(uidhash_lock);
constinit kmem_cache *uid_cachep = nullptr;

// A user's messages: 100 a second, the suppressed ones reported when the limit is released.
constexpr int USER_RATELIMIT_INTERVAL = HZ;
constexpr int USER_RATELIMIT_BURST = 100;

hlist_head *uidhashentry(kuid_t uid) { return &uidhash_table[(uid + (uid >> UIDHASH_BITS)) & (UIDHASH_SZ - 1)]; }

// Under the hash lock: the record with a reference, or null.
uid_cache *uid_hash_find(kuid_t uid, hlist_head *hashent)
{
    for (uid_cache *user : hlist_entries(hashent, &uid_cache::uidhash_node)) {
        if (user->uid == uid) {
            refcount_inc(&user->count);
            return user;
        }
    }
    return nullptr;
}

} // namespace

constinit uid_cache root_user = {
    .count = REFCOUNT_INIT(1),
    .epoll_watches = ATOMIC_LONG_INIT(0),
    .unix_inflight = ATOMIC_INIT(0),
    .pipe_bufs = ATOMIC_LONG_INIT(0),
    .uidhash_node = {},
    .uid = GLOBAL_ROOT_UID,
    .locked_vm = ATOMIC_LONG_INIT(0),
    .ratelimit = {.lock = {}, .interval = USER_RATELIMIT_INTERVAL, .burst = USER_RATELIMIT_BURST,
                  .remaining = ATOMIC_INIT(0), .suppressed = ATOMIC_INIT(0), .flags = RATELIMIT_MSG_ON_RELEASE,
                  .window_start = 0},
};

uid_cache *find_user(kuid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    uid_cache *ret = uid_hash_find(uid, uidhashentry(uid));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

void free_uid(uid_cache *up)
{
    if (!up)
        return;
    // Only the last reference takes the lock: a lookup meanwhile finds a count above zero or
    // the record already gone.
    if (refcount_dec_not_one(&up->count))
        return;
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    if (!refcount_dec_and_test(&up->count)) {
        spin_unlock_irqrestore(&uidhash_lock, flags);
        return;
    }
    hlist_del_init(&up->uidhash_node);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    kmem_cache_free(uid_cachep, up);
}

uid_cache *alloc_uid(kuid_t uid)
{
    hlist_head *hashent = uidhashentry(uid);
    spin_lock_irq(&uidhash_lock);
    uid_cache *up = uid_hash_find(uid, hashent);
    spin_unlock_irq(&uidhash_lock);
    if (up)
        return up;

    auto *fresh = static_cast<uid_cache *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
    if (!fresh)
        return nullptr;
    fresh->uid = uid;
    refcount_set(&fresh->count, 1);
    ratelimit_state_init(&fresh->ratelimit, USER_RATELIMIT_INTERVAL, USER_RATELIMIT_BURST);
    ratelimit_set_flags(&fresh->ratelimit, RATELIMIT_MSG_ON_RELEASE);

    // Another task may have made the record meanwhile: then that one is used.
    spin_lock_irq(&uidhash_lock);
    up = uid_hash_find(uid, hashent);
    if (up) {
        spin_unlock_irq(&uidhash_lock);
        kmem_cache_free(uid_cachep, fresh);
        return up;
    }
    hlist_add_head(&fresh->uidhash_node, hashent);
    spin_unlock_irq(&uidhash_lock);
    return fresh;
}

int uid_cache_init()
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(uid_cache), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    spin_lock_irq(&uidhash_lock);
    hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
    spin_unlock_irq(&uidhash_lock);
    return 0;
}
device_initcall(uid_cache_init);

} // namespace vorel
