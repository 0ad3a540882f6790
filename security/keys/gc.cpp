// The key garbage collector: a work item on the system work queue that removes unreferenced
// keys from the serial tree and frees them after a grace period, prunes links to expired,
// revoked, invalidated and dead keys, and reaps a key type that is being removed in three
// passes.  A timer wakes it at the earliest expiry plus the configured delay.
#include <vorel/bitops.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/timer.h>
#include <vorel/wait_bit.h>

#include "internal.h"

namespace vorel {

// Requests to collect arrive as a time, as a flag in key_gc_flags or as a key type to remove, and
// all of them lead to one work item. Its handler walks the serial tree under key_serial_lock,
// letting go of the lock around steps that may sleep, and moves unreferenced keys to a private
// list. Work that needs several runs carries over in gc_state, and the handler queues itself again
// until nothing is left to follow up.
constinit unsigned key_gc_delay = 5 * 60;

constexpr unsigned KEY_GC_KEY_EXPIRED = 0, KEY_GC_REAP_KEYTYPE = 1, KEY_GC_REAPING_KEYTYPE = 2;
static constinit unsigned long key_gc_flags = 0;
static key_type *key_gc_dead_keytype;

constinit work_item key_gc_work = WORK_INITIALIZER(key_gc_work, key_garbage_collector);
constinit time64_t key_gc_next_run = TIME64_MAX;

static void key_gc_timer_func(timer_list *);
static constinit timer_list key_gc_timer = {};
static constinit bool key_gc_timer_ready = false;

static void key_gc_timer_setup()
{
    if (!key_gc_timer_ready) {
        timer_setup(&key_gc_timer, key_gc_timer_func, 0);
        key_gc_timer_ready = true;
    }
}

// A time already reached, or a type removal waiting to start, queues the collector at once.
// Otherwise a request can only bring the timer nearer: one at or after key_gc_next_run is dropped,
// since the run itself looks for the next pending expiry.
void key_schedule_gc(time64_t gc_at)
{
    time64_t now = ktime_get_real_seconds();
    if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
        schedule_work(&key_gc_work);
    } else if (gc_at < key_gc_next_run) {
        key_gc_next_run = gc_at;
        // The timer's static initialiser names no callback, so the set-up has to come before
        // mod_timer.
        key_gc_timer_setup();
        mod_timer(&key_gc_timer, jiffies + static_cast<unsigned long>(gc_at - now) * HZ);
    }
}

// With the default delay of 300 seconds, an ordinary key set to expire at 1060 asks for collection
// at 1360; if it is 1000 now, that is 360 * HZ jiffies ahead. TIME64_MAX means no expiry and
// schedules nothing.
void key_set_expiry(key *k, time64_t expiry)
{
    k->expiry = expiry;
    if (expiry != TIME64_MAX) {
        if (!(k->type()->flags & KEY_TYPE_INSTANT_REAP))
            expiry += key_gc_delay;
        key_schedule_gc(expiry);
    }
}

void key_schedule_gc_links()
{
    set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
    schedule_work(&key_gc_work);
}

static void key_gc_timer_func(timer_list *)
{
    // Resetting the mark first lets the coming run arm the timer again; with the old time left in
    // place, key_schedule_gc would turn down any later time.
    key_gc_next_run = TIME64_MAX;
    key_schedule_gc_links();
}

// The delay is taken off limit, so an ordinary key with expiry 1060 counts as dead from a limit of
// 1360 on, but not at 1359. Revocation has no test of its own here, because key_revoke pulls a
// later expiry back to the present.
bool key_is_dead(const key *k, time64_t limit)
{
    time64_t expiry = READ_ONCE(k->expiry);
    if (expiry != TIME64_MAX) {
        if (!(k->type()->flags & KEY_TYPE_INSTANT_REAP))
            limit -= key_gc_delay;
        if (expiry <= limit)
            return true;
    }
    return (READ_ONCE(k->flags) & ((1ul << KEY_FLAG_DEAD) | (1ul << KEY_FLAG_INVALIDATED))) ||
           k->index_key.domain_tag->removed;
}

// Blocks until the collector clears KEY_GC_REAPING_KEYTYPE. The type pointer and that bit are set
// before the request bit, because a run starting on another CPU may pick up the request at any
// moment. There is one slot for the type, so calls must not overlap.
void key_gc_keytype(key_type *ktype)
{
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    smp_mb();
    set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
    schedule_work(&key_gc_work);
    out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, bit_wait, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}

// Frees keys taken out of the tree, after the grace period the caller waited for.
static void key_gc_unused_keys(list_head *keys)
{
    while (!list_empty(keys)) {
        key *k = list_entry(keys->next, &key::graveyard_link);
        short state = k->state;
        list_del(&k->graveyard_link);
        if (state == KEY_IS_POSITIVE && k->type()->destroy)
            k->type()->destroy(k);
        atomic_dec(&k->user->nkeys);
        if (state != KEY_IS_UNINSTANTIATED)
            atomic_dec(&k->user->nikeys);
        // This may free the user record, so the counters in it are adjusted first.
        key_user_put(k->user);
        key_put_tag(k->index_key.domain_tag);
        kfree(k->index_key.description);
        memset(k, 0, sizeof(*k));
        kmem_cache_free(key_jar, k);
    }
}

// The state kept across passes.
static constinit u8 gc_state = 0;

void key_garbage_collector(work_item *work)
{
    constexpr u8 KEY_GC_REAP_AGAIN = 0x01, KEY_GC_REAPING_LINKS = 0x02, KEY_GC_SET_TIMER = 0x04,
                 KEY_GC_REAPING_DEAD_1 = 0x10, KEY_GC_REAPING_DEAD_2 = 0x20, KEY_GC_REAPING_DEAD_3 = 0x40,
                 KEY_GC_FOUND_DEAD_KEY = 0x80;
    LIST_HEAD(graveyard);
    time64_t new_timer = TIME64_MAX, limit = ktime_get_real_seconds();

    // Only the first two reap bits survive from the previous run, and the shift moves them on by
    // one pass: 0x10 becomes 0x20, and 0x20 becomes 0x40. A leftover 0x40 is masked out, as are
    // the flags that hold for a single run.
    gc_state &= KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2;
    gc_state <<= 1;
    if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_LINKS;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_DEAD_1;
    key_type *dead = key_gc_dead_keytype;

    spin_lock(&key_serial_lock);
    rbtree_node *cursor = rb_first(&key_serial_tree);
    while (cursor) {
        key *k = rb_entry(cursor, &key::serial_node);
        cursor = rb_next(cursor);

        if (!test_bit(KEY_FLAG_USER_ALIVE, &k->flags)) {
            rb_erase(&k->serial_node, &key_serial_tree);
            list_add_tail(&k->graveyard_link, &graveyard);
            gc_state |= KEY_GC_REAP_AGAIN;
            continue;
        }
        if ((gc_state & KEY_GC_REAPING_DEAD_1) && dead) {
            if (k->type() == dead) {
                gc_state |= KEY_GC_FOUND_DEAD_KEY;
                // Pass one only marks. The flag makes key_is_dead true whatever the expiry, ahead
                // of the link pruning in pass two; the payload stays until pass three.
                set_bit(KEY_FLAG_DEAD, &k->flags);
                k->perm = 0;
                continue;
            }
            if (k->type() == &key_type_keyring && k->restrict_link) {
                // The semaphore may sleep: the cursor stays valid because only the collector
                // removes keys from the tree.
                __key_get(k);
                spin_unlock(&key_serial_lock);
                keyring_restriction_gc(k, dead);
                key_put(k);
                spin_lock(&key_serial_lock);
                continue;
            }
        }
        if (k->expiry != TIME64_MAX) {
            time64_t expiry = k->expiry;
            if (!(k->type()->flags & KEY_TYPE_INSTANT_REAP))
                expiry += key_gc_delay;
            // With limit 1000, ordinary keys expiring at 900 and 1060 both wait; 900 is kept, and
            // the timer is later set for 900 + 300 = 1200.
            if (expiry > limit && k->expiry < new_timer) {
                gc_state |= KEY_GC_SET_TIMER;
                new_timer = k->expiry;
            }
        }
        if ((gc_state & KEY_GC_REAPING_DEAD_2) && k->type() == dead)
            gc_state |= KEY_GC_FOUND_DEAD_KEY;
        if ((gc_state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) && k->type() == &key_type_keyring) {
            __key_get(k);
            spin_unlock(&key_serial_lock);
            keyring_gc(k, limit);
            key_put(k);
            spin_lock(&key_serial_lock);
            continue;
        }
        if ((gc_state & KEY_GC_REAPING_DEAD_3) && k->type() == dead) {
            __key_get(k);
            spin_unlock(&key_serial_lock);
            down_write(&k->sem);
            // The type is swapped first, so that later calls through k->type() reach key_type_dead
            // and not the type that is going away.
            k->index_key.type = &key_type_dead;
            if (dead->destroy)
                dead->destroy(k);
            memset(&k->payload, 0xbd, sizeof(k->payload));
            up_write(&k->sem);
            key_put(k);
            spin_lock(&key_serial_lock);
            continue;
        }
        if (need_resched()) {
            spin_unlock(&key_serial_lock);
            cond_resched();
            spin_lock(&key_serial_lock);
        }
    }
    spin_unlock(&key_serial_lock);

    if (gc_state & KEY_GC_SET_TIMER)
        key_schedule_gc(new_timer + key_gc_delay);

    if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard)) {
        // RCU readers may still look at a key without holding a reference. Pass two waits even
        // with an empty graveyard, so that such readers are gone before pass three destroys
        // payloads.
        synchronize_rcu();
        key_gc_unused_keys(&graveyard);
    }

    if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
        if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
            // No key of the dead type is left: the reap ends now.
            gc_state &= u8(~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2));
            gc_state |= KEY_GC_REAPING_DEAD_3;
        } else {
            gc_state |= KEY_GC_REAP_AGAIN;
        }
    }
    if (gc_state & KEY_GC_REAPING_DEAD_3) {
        smp_mb();
        // From here on key_gc_keytype may return and its caller may discard the type, so dead must
        // not be used below.
        clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
    }
    if (gc_state & KEY_GC_REAP_AGAIN)
        schedule_work(&key_gc_work);
}

} // namespace vorel
