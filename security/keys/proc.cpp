// The listings /proc/keys (one line per key the reader may view, in serial order) and
// /proc/key-users (one line per quota record, in uid order).
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/panic.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/timekeeping.h>
#include <vorel/user_namespace.h>

#include "internal.h"

namespace vorel {

// Prints the key tree and the quota record tree through the seq_file steps, one record per show
// call. Each start routine takes the spinlock guarding its tree and the matching stop routine
// drops it, so the walk and the printing in between run under the lock. Keys resume by serial
// number, quota records by a count. The reader's namespace and credentials come from the opened
// file, not from the task calling read.
static user_namespace *seq_user_ns(seq_file *m) { return m->file->f_cred->user_ns; }

// ---- /proc/keys ------------------------------------------------------------------------------

static rbtree_node *key_serial_next(seq_file *m, rbtree_node *n)
{
    user_namespace *ns = seq_user_ns(m);
    // Stepping begins after n, so a caller must judge n itself. Keys whose owner has no id in the
    // reader's namespace are passed over.
    for (n = rb_next(n); n; n = rb_next(n))
        if (kuid_has_mapping(ns, rb_entry(n, &key::serial_node)->uid))
            break;
    return n;
}

static key *find_ge_key(seq_file *m, key_serial_t id)
{
    user_namespace *ns = seq_user_ns(m);
    rbtree_node *n = key_serial_tree.node;
    key *minkey = nullptr;
    while (n) {
        key *k = rb_entry(n, &key::serial_node);
        if (id < k->serial) {
            // minkey keeps the smallest serial seen above id. With 9 at the root, 5 and 12 below
            // it and id 7, the walk goes left from 9, right from 5, and ends with 9.
            if (!minkey || minkey->serial > k->serial)
                minkey = k;
            n = n->left;
        } else if (id > k->serial) {
            n = n->right;
        } else {
            minkey = k;
            break;
        }
    }
    if (!minkey)
        return nullptr;
    if (kuid_has_mapping(ns, minkey->uid))
        return minkey;
    rbtree_node *next = key_serial_next(m, &minkey->serial_node);
    return next ? rb_entry(next, &key::serial_node) : nullptr;
}

static void *proc_keys_start(seq_file *m, loff_t *pos)
{
    spin_lock(&key_serial_lock);
    // A larger position would be altered by the cast to a serial. Returning null leaves the lock
    // held, as stop releases it.
    if (*pos > 0x7fffffff)
        return nullptr;
    key *k = find_ge_key(m, key_serial_t(*pos));
    if (!k)
        return nullptr;
    *pos = k->serial;
    return &k->serial_node;
}

static void *proc_keys_next(seq_file *m, void *v, loff_t *pos)
{
    rbtree_node *n = key_serial_next(m, static_cast<rbtree_node *>(v));
    // The position is a serial, so a later read finds its place even if this key has gone. At the
    // end it moves one past the last serial, and the same key is not printed again.
    if (n)
        *pos = rb_entry(n, &key::serial_node)->serial;
    else
        (*pos)++;
    return n;
}

static void proc_keys_stop(seq_file *m, void *v) { spin_unlock(&key_serial_lock); }

static int possession_iterator(const void *object, void *data)
{
    auto *ctx = static_cast<key_search_context *>(data);
    // The low two bits of the entry are tag bits and are masked off before comparing. The match is
    // by address, so another key with an equal description does not count.
    if (reinterpret_cast<const key *>(reinterpret_cast<uintptr_t>(object) & ~uintptr_t(3)) != ctx->match_data.raw_data)
        return 0;
    ctx->result = make_key_ref(static_cast<const key *>(ctx->match_data.raw_data), true);
    return 1;
}

// Whether one of the reader's thread, process and session keyrings holds the key.
static bool key_possessed_by(const key *k, const cred *cred)
{
    key *rings[] = {cred->thread_keyring, cred->process_keyring, cred->session_keyring};
    for (key *ring : rings) {
        if (!ring)
            continue;
        key_search_context ctx = {};
        ctx.index_key = k->index_key;
        ctx.cred = cred;
        ctx.match_data.raw_data = k;
        ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
        ctx.iterator = possession_iterator;
        // State checks are off because the listing also shows revoked and expired keys.
        ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
        rcu_read_lock();
        key_ref_t r = keyring_search_rcu(make_key_ref(ring, true), &ctx);
        rcu_read_unlock();
        if (!IS_ERR(r)) {
            // Just the fact of possession is wanted, so the reference gained by the search is
            // dropped at once.
            key_ref_put(r);
            return true;
        }
    }
    return false;
}

static int proc_keys_show(seq_file *m, void *v)
{
    key *k = rb_entry(static_cast<rbtree_node *>(v), &key::serial_node);
    const cred *cred = m->file->f_cred;
    // The recursive search is skipped when the mask gives possessors no view bit, since possession
    // could not then help.
    bool possessed = (k->perm & KEY_POS_VIEW) && key_possessed_by(k, cred);
    // Returning 0 with nothing printed leaves the key out without failing the read.
    if (key_task_permission(make_key_ref(k, possessed), cred, KEY_NEED_VIEW) < 0)
        return 0;

    char xbuf[16];
    time64_t now = ktime_get_real_seconds(), expiry = READ_ONCE(k->expiry);
    if (expiry == TIME64_MAX) {
        memcpy(xbuf, "perm", 5);
    } else if (now >= expiry) {
        memcpy(xbuf, "expd", 5);
    } else {
        // Units are rounded down: 59 gives 59s, 150 gives 2m and 90000 gives 1d. The longest
        // result has 14 digits, a letter and the terminator, which just fills xbuf.
        unsigned long long timo = u64(expiry - now);
        if (timo < 60)
            snprintf(xbuf, sizeof(xbuf), "%llus", timo);
        else if (timo < 60 * 60)
            snprintf(xbuf, sizeof(xbuf), "%llum", timo / 60);
        else if (timo < 60 * 60 * 24)
            snprintf(xbuf, sizeof(xbuf), "%lluh", timo / (60 * 60));
        else if (timo < 60 * 60 * 24 * 7)
            snprintf(xbuf, sizeof(xbuf), "%llud", timo / (60 * 60 * 24));
        else
            snprintf(xbuf, sizeof(xbuf), "%lluw", timo / (60 * 60 * 24 * 7));
    }
    short state = key_read_state(k);
    unsigned long flags = READ_ONCE(k->flags);
    auto flag = [flags](unsigned bit, char c) { return (flags & (1ul << bit)) ? c : '-'; };
    user_namespace *ns = seq_user_ns(m);
    // The walk filtered on the owner's mapping but not the group's, so the gid may have none in
    // this namespace. The type name is padded or cut to nine characters.
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", unsigned(k->serial),
               state != KEY_IS_UNINSTANTIATED ? 'I' : '-', flag(KEY_FLAG_REVOKED, 'R'), flag(KEY_FLAG_DEAD, 'D'),
               flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'), state < 0 ? 'N' : '-',
               flag(KEY_FLAG_INVALIDATED, 'i'), int(refcount_read(&k->usage)), xbuf, unsigned(k->perm),
               int(from_kuid_munged(ns, k->uid)), int(from_kgid_munged(ns, k->gid)), k->type()->name);
    if (k->type()->describe)
        k->type()->describe(k, m);
    seq_putc(m, '\n');
    return 0;
}

static constinit const seq_operations proc_keys_ops = {
    .start = proc_keys_start,
    .stop = proc_keys_stop,
    .next = proc_keys_next,
    .show = proc_keys_show,
};

// ---- /proc/key-users -------------------------------------------------------------------------

static rbtree_node *__key_user_next(user_namespace *ns, rbtree_node *n)
{
    // Unlike key_serial_next, this tests n itself first, so callers pass the next candidate, not
    // the record just printed.
    while (n && !kuid_has_mapping(ns, rb_entry(n, &key_user_record::node)->uid))
        n = rb_next(n);
    return n;
}

static void *proc_key_users_start(seq_file *m, loff_t *pos)
{
    spin_lock(&key_user_lock);
    rbtree_node *n = __key_user_next(seq_user_ns(m), rb_first(&key_user_tree));
    // The position counts visible records: 2 steps over two and lands on the third. Records added
    // or removed between reads can shift it.
    for (loff_t p = *pos; n && p > 0; p--)
        n = __key_user_next(seq_user_ns(m), rb_next(n));
    return n;
}

static void *proc_key_users_next(seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return __key_user_next(seq_user_ns(m), rb_next(static_cast<rbtree_node *>(v)));
}

static void proc_key_users_stop(seq_file *m, void *v) { spin_unlock(&key_user_lock); }

static int proc_key_users_show(seq_file *m, void *v)
{
    auto *user = rb_entry(static_cast<rbtree_node *>(v), &key_user_record::node);
    bool root = user->uid == GLOBAL_ROOT_UID;
    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(seq_user_ns(m), user->uid),
               int(refcount_read(&user->usage)), atomic_read(&user->nkeys), atomic_read(&user->nikeys),
               user->qnkeys, root ? key_quota_root_maxkeys : key_quota_maxkeys, user->qnbytes,
               root ? key_quota_root_maxbytes : key_quota_maxbytes);
    return 0;
}

static constinit const seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_key_users_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

int key_proc_init()
{
    // The file is readable by all because proc_keys_show checks each key against the opener's
    // credentials.
    if (!proc_create_seq("keys", 0444, nullptr, &proc_keys_ops))
        panic("Cannot create /proc/keys\n");
    if (!proc_create_seq("key-users", 0444, nullptr, &proc_key_users_ops))
        panic("Cannot create /proc/key-users\n");
    return 0;
}
device_initcall(key_proc_init);

} // namespace vorel
