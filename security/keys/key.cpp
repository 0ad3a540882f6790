// Keys: allocation with serial numbers and per-user quotas, instantiation, update, revocation,
// invalidation, timeouts, the final put, the type registry and the quota records.
#include <vorel/bitops.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/wait_bit.h>

#include "internal.h"

namespace vorel {

// A key is allocated without a state, charged to its owner's quota record and entered in a tree by
// serial; instantiation or rejection then sets its state under key_construction_mutex. Creating
// through a keyring joins the steps: find the type, parse the payload, lock the keyring, then
// update a match or allocate, instantiate and link a new key. Revoking, invalidating and the last
// key_put only mark the key and leave the rest to the collector. key_serial_lock guards the serial
// tree, key_user_lock the record tree and key_types_sem the type list.
kmem_cache *key_jar;
constinit rbtree_root key_serial_tree = {};
constinit DEFINE_SPINLOCK(key_serial_lock);
constinit rbtree_root key_user_tree = {};
constinit DEFINE_SPINLOCK(key_user_lock);

// The limits are read at each charge, so lowering one refuses later charges but takes nothing back
// from keys already counted.
constinit int key_quota_maxkeys = 200;
constinit int key_quota_maxbytes = 20000;
constinit int key_quota_root_maxkeys = 1000000;
constinit int key_quota_root_maxbytes = 25000000;

constinit LIST_HEAD(key_types_list);
constinit DECLARE_RWSEM(key_types_sem);
constinit DEFINE_MUTEX(key_construction_mutex);

// The initial count belongs to the tag itself, so keys that come and go do not bring this static
// object down to the kfree in key_free_tag.
constinit key_domain_tag default_domain_tag = {.rcu = {}, .usage = REFCOUNT_INIT(1), .removed = false};

// The root user's record: it owns the two keys every boot makes for it.
constinit key_user_record root_key_user = {
    .node = {},
    .cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
    .lock = {},
    .usage = REFCOUNT_INIT(3),
    .nkeys = ATOMIC_INIT(2),
    .nikeys = ATOMIC_INIT(2),
    .uid = GLOBAL_ROOT_UID,
    .qnkeys = 0,
    .qnbytes = 0,
};

static int key_maxkeys_for(kuid_t uid) { return uid == GLOBAL_ROOT_UID ? key_quota_root_maxkeys : key_quota_maxkeys; }
static int key_maxbytes_for(kuid_t uid) { return uid == GLOBAL_ROOT_UID ? key_quota_root_maxbytes : key_quota_maxbytes; }

// ---- quota records ---------------------------------------------------------------------------

static key_user_record *key_user_find_locked(kuid_t uid, rbtree_node ***linkp, rbtree_node **parentp)
{
    // On a miss the caller receives the empty child slot and its parent. They are good for
    // rb_link_node only while key_user_lock stays held, because another insertion may fill the
    // slot or rebalance the tree.
    rbtree_node **p = &key_user_tree.node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *user = rb_entry(parent, &key_user_record::node);
        if (uid < user->uid)
            p = &(*p)->left;
        else if (uid > user->uid)
            p = &(*p)->right;
        else
            return user;
    }
    *linkp = p;
    *parentp = parent;
    return nullptr;
}

// Returns the record with a reference, or null when memory runs out. The allocation may sleep, so
// it is made with the spinlock dropped, and the loop then searches again in case another task has
// added the same uid meanwhile. If so, the spare candidate is freed; otherwise it goes into the
// slot just found.
key_user_record *key_user_lookup(kuid_t uid)
{
    key_user_record *candidate = nullptr;
    for (;;) {
        rbtree_node **link, *parent;
        spin_lock(&key_user_lock);
        key_user_record *user = key_user_find_locked(uid, &link, &parent);
        if (user) {
            refcount_inc(&user->usage);
            spin_unlock(&key_user_lock);
            kfree(candidate);
            return user;
        }
        if (candidate) {
            rb_link_node(&candidate->node, parent, link);
            rb_insert_color(&candidate->node, &key_user_tree);
            spin_unlock(&key_user_lock);
            return candidate;
        }
        spin_unlock(&key_user_lock);
        candidate = static_cast<key_user_record *>(kzalloc(sizeof(key_user_record), GFP_KERNEL));
        if (!candidate)
            return nullptr;
        refcount_set(&candidate->usage, 1);
        mutex_init(&candidate->cons_lock);
        candidate->uid = uid;
    }
}

// The count is dropped with key_user_lock held, so key_user_lookup cannot find the record and
// raise its count between the moment it reaches zero and its removal from the tree.
void key_user_put(key_user_record *user)
{
    spin_lock(&key_user_lock);
    if (!refcount_dec_and_test(&user->usage)) {
        spin_unlock(&key_user_lock);
        return;
    }
    rb_erase(&user->node, &key_user_tree);
    spin_unlock(&key_user_lock);
    kfree(user);
}

// ---- serial numbers --------------------------------------------------------------------------

void key_insert_serial(key *k, key_serial_t proposal)
{
    k->serial = proposal;
    for (;;) {
        // Each attempt descends from the root again, because the walk over successors below yields
        // a number that looks free but not the child slot where it has to be linked.
        rbtree_node **p = &key_serial_tree.node, *parent = nullptr;
        bool taken = false;
        while (*p) {
            parent = *p;
            key *xkey = rb_entry(parent, &key::serial_node);
            if (k->serial < xkey->serial)
                p = &(*p)->left;
            else if (k->serial > xkey->serial)
                p = &(*p)->right;
            else {
                taken = true;
                break;
            }
        }
        if (!taken) {
            rb_link_node(&k->serial_node, parent, p);
            rb_insert_color(&k->serial_node, &key_serial_tree);
            return;
        }
        // Walk on through the tree's successors while their serials follow on.
        for (;;) {
            // The unsigned step avoids signed overflow: 0x7fffffff plus one turns negative, falls
            // under the test below and restarts at 3. With 7, 8 and 10 taken, a proposal of 7
            // becomes 8, then 9; as 9 is less than 10, the outer loop inserts it.
            k->serial = key_serial_t(u32(k->serial) + 1);
            if (k->serial < 3) {
                k->serial = 3;
                break;
            }
            parent = rb_next(parent);
            if (!parent)
                break;
            if (k->serial < rb_entry(parent, &key::serial_node)->serial)
                break;
        }
    }
}

// After the shift an accepted draw lies between 3 and 0x3fffffff. The drawing needs no lock; only
// the insertion, which settles collisions, runs under key_serial_lock.
static void key_alloc_serial(key *k)
{
    key_serial_t serial;
    do {
        get_random_bytes(&serial, sizeof(serial));
        serial >>= 1; // arithmetic: a negative draw stays negative and is drawn again
    } while (serial < 3);
    spin_lock(&key_serial_lock);
    key_insert_serial(k, serial);
    spin_unlock(&key_serial_lock);
}

// ---- allocation ------------------------------------------------------------------------------

key *key_alloc(key_type *type, const char *desc, kuid_t uid, kgid_t gid, const cred *cred, key_perm_t perm,
               unsigned long flags, link_restriction *restrict_link)
{
    if (!desc || !*desc)
        return ERR_PTR<key>(-EINVAL);
    if (type->vet_description) {
        int ret = type->vet_description(desc);
        if (ret < 0)
            return ERR_PTR<key>(ret);
    }
    size_t desclen = strlen(desc);
    // The length and the quota charge are 16-bit fields.
    if (desclen + 1 + type->def_datalen > 0xffff)
        return ERR_PTR<key>(-EINVAL);
    // The charge covers the description with its terminator and the type's default payload: "abc"
    // with a def_datalen of 32 costs 3 + 1 + 32 = 36 bytes.
    unsigned quotalen = unsigned(desclen + 1 + type->def_datalen);

    key_user_record *user = key_user_lookup(uid);
    if (!user)
        return ERR_PTR<key>(-ENOMEM);

    // Check and charge share one hold of the lock, so two callers cannot both take the last free
    // place. KEY_ALLOC_QUOTA_OVERRUN skips the check but is still charged, while
    // KEY_ALLOC_NOT_IN_QUOTA skips both.
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        int maxkeys = key_maxkeys_for(uid), maxbytes = key_maxbytes_for(uid);
        unsigned long irqflags;
        spin_lock_irqsave(&user->lock, irqflags);
        if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
            // With a limit of 200 keys, a user with 199 may add one and a user with 200 gets
            // -EDQUOT. The byte sum is widened so that it cannot wrap past the comparison.
            if (user->qnkeys + 1 > maxkeys || (long long)user->qnbytes + quotalen > maxbytes) {
                spin_unlock_irqrestore(&user->lock, irqflags);
                key_user_put(user);
                return ERR_PTR<key>(-EDQUOT);
            }
        }
        user->qnkeys++;
        user->qnbytes += int(quotalen);
        spin_unlock_irqrestore(&user->lock, irqflags);
    }

    key *k = static_cast<key *>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
    char *description = k ? static_cast<char *>(kmemdup(desc, desclen + 1, GFP_KERNEL)) : nullptr;
    // Either failed allocation ends up here, as description is also null when k is. The charge and
    // the user reference taken above have to be given back, or the user would lose quota for a key
    // that does not exist.
    if (!description) {
        if (k)
            kmem_cache_free(key_jar, k);
        if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
            unsigned long irqflags;
            spin_lock_irqsave(&user->lock, irqflags);
            user->qnkeys--;
            user->qnbytes -= int(quotalen);
            spin_unlock_irqrestore(&user->lock, irqflags);
        }
        key_user_put(user);
        return ERR_PTR<key>(-ENOMEM);
    }

    k->index_key.type = type;
    // The key owns this copy, so the caller's string may go away after the call; the collector
    // frees the copy together with the key.
    k->index_key.description = description;
    k->index_key.len_desc = desclen;
    key_set_index_key(&k->index_key);
    refcount_set(&k->usage, 1);
    init_rwsem(&k->sem);
    k->user = user;
    k->quotalen = u16(quotalen);
    k->datalen = u16(type->def_datalen);
    k->uid = uid;
    k->gid = gid;
    k->perm = perm;
    k->expiry = TIME64_MAX;
    k->restrict_link = restrict_link;
    k->last_used_at = ktime_get_real_seconds();
    // The alive bit must be set before the key enters the serial tree, because the collector takes
    // a key without it for unreferenced.
    k->flags = 1ul << KEY_FLAG_USER_ALIVE;
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
        k->flags |= 1ul << KEY_FLAG_IN_QUOTA;
    if (flags & KEY_ALLOC_BUILT_IN)
        k->flags |= 1ul << KEY_FLAG_BUILTIN;
    if (flags & KEY_ALLOC_UID_KEYRING)
        k->flags |= 1ul << KEY_FLAG_UID_KEYRING;
    if (flags & KEY_ALLOC_SET_KEEP)
        k->flags |= 1ul << KEY_FLAG_KEEP;

    // The key's hold on its domain tag is given up by key_put_tag when the collector frees the
    // key.
    refcount_inc(&k->index_key.domain_tag->usage);
    atomic_inc(&user->nkeys);
    // This comes last: once the key is in the tree, key_lookup and the collector can reach it, so
    // its fields must be filled in by then.
    key_alloc_serial(k);
    return k;
}

// Changes the recorded payload size and the owner's charge together. Going from 32 to 100 bytes is
// a delta of 68, added to both qnbytes and quotalen; if that would pass the user's limit or 16
// bits, the result is -EDQUOT and nothing changes. Shrinking is not held against the limit, and a
// key outside the quota only has datalen updated.
int key_payload_reserve(key *k, size_t datalen)
{
    if (datalen > 0xffff)
        return -EDQUOT;
    int delta = int(datalen) - int(k->datalen);
    if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
        key_user_record *user = k->user;
        int maxbytes = key_maxbytes_for(k->uid);
        int ret = 0;
        unsigned long irqflags;
        spin_lock_irqsave(&user->lock, irqflags);
        if (delta > 0 && ((long long)user->qnbytes + delta > maxbytes || int(k->quotalen) + delta > 0xffff))
            ret = -EDQUOT;
        else {
            user->qnbytes += delta;
            k->quotalen = u16(int(k->quotalen) + delta);
        }
        spin_unlock_irqrestore(&user->lock, irqflags);
        if (ret)
            return ret;
    }
    k->datalen = u16(datalen);
    return 0;
}

// Publishes the state after whatever the instantiation stored.
static void mark_key_instantiated(key *k, int reject_error)
{
    barrier();
    WRITE_ONCE(k->state, short(reject_error ? -reject_error : KEY_IS_POSITIVE));
}

// The space is reserved first, so on -EDQUOT the payload is still in prep and is left for
// free_preparse to release.
int generic_key_instantiate(key *k, key_preparsed_payload *prep)
{
    int ret = key_payload_reserve(k, prep->quotalen);
    if (ret == 0) {
        rcu_assign_pointer(k->payload.rcu_data0, prep->payload.data[0]);
        k->payload.data[1] = prep->payload.data[1];
        k->payload.data[2] = prep->payload.data[2];
        k->payload.data[3] = prep->payload.data[3];
        // The pointers now belong to the key. The callers run free_preparse after success too, and
        // clearing them here keeps it from releasing what the key uses.
        for (void *&w : prep->payload.data)
            w = nullptr;
    }
    return ret;
}

// The type's default charge and an expiry of never are filled in beforehand, so that a type
// without a preparse step still has usable values.
static void key_prep_init(key_preparsed_payload *prep, const key_type *type, const char *desc, const void *data,
                          size_t datalen)
{
    memset(prep, 0, sizeof(*prep));
    prep->orig_description = desc;
    prep->data = data;
    prep->datalen = datalen;
    prep->quotalen = type->def_datalen;
    prep->expiry = TIME64_MAX;
}

// The mutex and the state test let one of several racing instantiators through; the others get
// -EBUSY. A caller passing a keyring must already have locked it and prepared edit with
// __key_link_begin, since __key_link returns no error that could be handled here.
static int __key_instantiate_and_link(key *k, key_preparsed_payload *prep, key *keyring, key *authkey,
                                      assoc_array_edit **edit)
{
    bool awaken = false;
    int ret = -EBUSY;
    mutex_lock(&key_construction_mutex);
    if (k->state == KEY_IS_UNINSTANTIATED) {
        ret = k->type()->instantiate(k, prep);
        if (ret == 0) {
            atomic_inc(&k->user->nikeys);
            mark_key_instantiated(k, 0);
            awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
            if (keyring) {
                if (test_bit(KEY_FLAG_KEEP, &keyring->flags))
                    set_bit(KEY_FLAG_KEEP, &k->flags);
                __key_link(keyring, k, edit);
            }
            // The authorisation key is used up only on success. If the type's instantiate fails,
            // the key stays uninstantiated and the authorisation remains for another attempt.
            if (authkey)
                key_invalidate(authkey);
            if (prep->expiry != TIME64_MAX)
                key_set_expiry(k, prep->expiry);
        }
    }
    mutex_unlock(&key_construction_mutex);
    // The bit was cleared under the mutex, but waiters are woken after its release so that they do
    // not run straight into it.
    if (awaken)
        wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    return ret;
}

// Parsing, locking the keyring, preparing the link and the restriction check can all fail, so they
// come before the key is given its state. The labels at the end undo them in reverse order.
int key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey)
{
    key_preparsed_payload prep;
    assoc_array_edit *edit = nullptr;
    key_type *type = k->type();
    key_prep_init(&prep, type, k->description(), data, datalen);
    int ret = 0;
    if (type->preparse) {
        ret = type->preparse(&prep);
        if (ret < 0)
            goto error;
    }
    if (keyring) {
        ret = __key_link_lock(keyring, &k->index_key);
        if (ret < 0)
            goto error;
        // When this fails the keyring is still locked, so the exit goes through __key_link_end,
        // possibly with edit still null.
        ret = __key_link_begin(keyring, &k->index_key, &edit);
        if (ret < 0)
            goto error_link_end;
        if (keyring->restrict_link && keyring->restrict_link->check) {
            link_restriction *keyres = keyring->restrict_link;
            ret = keyres->check(keyring, type, &prep.payload, keyres->key);
            if (ret < 0)
                goto error_link_end;
        }
    }
    ret = __key_instantiate_and_link(k, &prep, keyring, authkey, &edit);
error_link_end:
    if (keyring)
        __key_link_end(keyring, &k->index_key, edit);
error:
    // This runs after success, after failure and even when preparse itself failed. A type with a
    // preparse therefore needs a free_preparse that copes with a partly filled prep.
    if (type->preparse)
        type->free_preparse(&prep);
    return ret;
}

// Stores a negative state, for example -126 for error 126, and gives the key an expiry. A failure
// to prepare the link does not stop the rejection: waiters are still released, and the link's
// error is returned afterwards. A key that already has a state yields -EBUSY.
int key_reject_and_link(key *k, unsigned timeout, unsigned error, key *keyring, key *authkey)
{
    assoc_array_edit *edit = nullptr;
    int ret = -EBUSY, link_ret = 0;
    bool awaken = false;
    // The state holds the negated error in 16 bits.
    if (error == 0 || error > 4095)
        return -EINVAL;
    if (keyring) {
        // A restriction's check needs a payload and a rejected key has none, so a restricted
        // keyring is refused before anything changes.
        if (keyring->restrict_link)
            return -EPERM;
        link_ret = __key_link_lock(keyring, &k->index_key);
        if (link_ret == 0) {
            // A failure here is ended on the spot, because the __key_link_end further down runs
            // only when link_ret is zero.
            link_ret = __key_link_begin(keyring, &k->index_key, &edit);
            if (link_ret < 0)
                __key_link_end(keyring, &k->index_key, edit);
        }
    }
    mutex_lock(&key_construction_mutex);
    if (k->state == KEY_IS_UNINSTANTIATED) {
        atomic_inc(&k->user->nikeys);
        mark_key_instantiated(k, int(error));
        // A timeout of 0 makes the key expire right now, unlike in key_set_timeout, where 0 means
        // never.
        key_set_expiry(k, ktime_get_real_seconds() + timeout);
        awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
        ret = 0;
        if (keyring && link_ret == 0)
            __key_link(keyring, k, &edit);
        if (authkey)
            key_invalidate(authkey);
    }
    mutex_unlock(&key_construction_mutex);
    if (keyring && link_ret == 0)
        __key_link_end(keyring, &k->index_key, edit);
    if (awaken)
        wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    return ret == 0 ? link_ret : ret;
}

// Runs the type's update with the key's semaphore held; the reference is consumed on error.
static key_ref_t __key_update(key_ref_t key_ref, key_preparsed_payload *prep)
{
    key *k = key_ref_to_ptr(key_ref);
    int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0)
        goto error;
    ret = -EOPNOTSUPP;
    if (!k->type()->update)
        goto error;
    down_write(&k->sem);
    ret = k->type()->update(k, prep);
    // A rejected key turns positive here, as its stored error is overwritten. The nikeys count
    // needs no change because the rejection already raised it.
    if (ret == 0)
        mark_key_instantiated(k, 0);
    up_write(&k->sem);
    if (ret < 0)
        goto error;
    return key_ref;
error:
    key_put(k);
    return ERR_PTR<__key_reference_with_attributes>(ret);
}

// The caller keeps its reference whatever the result, unlike with __key_update. A failed preparse
// skips the update but still passes through free_preparse.
int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
    key *k = key_ref_to_ptr(key_ref);
    int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0)
        return ret;
    if (!k->type()->update)
        return -EOPNOTSUPP;
    key_preparsed_payload prep;
    key_prep_init(&prep, k->type(), k->description(), payload, plen);
    if (k->type()->preparse) {
        ret = k->type()->preparse(&prep);
        if (ret < 0)
            goto error;
    }
    down_write(&k->sem);
    ret = k->type()->update(k, &prep);
    if (ret == 0)
        mark_key_instantiated(k, 0);
    up_write(&k->sem);
error:
    if (k->type()->preparse)
        k->type()->free_preparse(&prep);
    return ret;
}

// allow_update decides what a match in the keyring means. If false, the call fails with -EEXIST;
// if true, the match is updated in place when its type can do that, and otherwise a new key is
// allocated and linked. From the lookup to key_type_put on each later way out, key_types_sem is
// held for read, so the type cannot be unregistered midway.
static key_ref_t __key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
                                        const void *payload, size_t plen, key_perm_t perm, unsigned long flags,
                                        bool allow_update)
{
    key_preparsed_payload prep;
    index_key ik = {};
    assoc_array_edit *edit = nullptr;
    key *keyring = key_ref_to_ptr(keyring_ref), *k;
    key_ref_t key_ref;
    const cred *cred = current_cred();
    int ret;

    ik.type = key_type_lookup(type);
    if (IS_ERR(ik.type))
        return ERR_PTR<__key_reference_with_attributes>(-ENODEV);
    ret = -EINVAL;
    if (!ik.type->instantiate || (!description && !ik.type->preparse))
        goto error_put_type;
    ret = -ENOTDIR;
    if (keyring->type() != &key_type_keyring)
        goto error_put_type;

    key_prep_init(&prep, ik.type, description, payload, plen);
    if (ik.type->preparse) {
        ret = ik.type->preparse(&prep);
        if (ret < 0)
            goto error_free_prep;
        // The type may derive the name from the payload. The string only has to last until
        // free_preparse, because key_alloc makes its own copy.
        if (!description)
            description = prep.description;
        ret = -EINVAL;
        if (!description)
            goto error_free_prep;
    }
    ret = -EINVAL;
    if (!*description || strlen(description) > 0xffff)
        goto error_free_prep;
    ik.description = description;
    ik.len_desc = strlen(description);
    key_set_index_key(&ik);

    ret = __key_link_lock(keyring, &ik);
    if (ret < 0)
        goto error_free_prep;
    ret = __key_link_begin(keyring, &ik, &edit);
    if (ret < 0)
        goto error_link_end;
    if (keyring->restrict_link && keyring->restrict_link->check && !(flags & KEY_ALLOC_BYPASS_RESTRICTION)) {
        link_restriction *keyres = keyring->restrict_link;
        ret = keyres->check(keyring, ik.type, &prep.payload, keyres->key);
        if (ret < 0)
            goto error_link_end;
    }
    // Whether a match exists is not known yet, so an update needs write permission on the keyring
    // here as well as on the key in __key_update.
    ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
    if (ret < 0)
        goto error_link_end;

    key_ref = find_key_to_update(keyring_ref, &ik);
    if (key_ref) {
        if (!allow_update) {
            key_ref_put(key_ref);
            ret = -EEXIST;
            goto error_link_end;
        }
        if (ik.type->update) {
            // The keyring is let go before the wait and the update, which may take long; the
            // reference in key_ref keeps the key alive without it. The path then leaves by
            // out_free_prep, so that the link is not ended a second time.
            __key_link_end(keyring, &ik, edit);
            k = key_ref_to_ptr(key_ref);
            if (test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) {
                ret = wait_for_key_construction(k, true);
                if (ret < 0) {
                    key_ref_put(key_ref);
                    key_ref = ERR_PTR<__key_reference_with_attributes>(ret);
                    goto out_free_prep;
                }
            }
            // On failure __key_update has already dropped the reference, so there is no put here.
            key_ref = __key_update(key_ref, &prep);
            goto out_free_prep;
        }
        key_ref_put(key_ref);
    }

    // The default gives the possessor view, search, link and setattr and the owner view. Read and
    // write are added for the possessor only where the type supports them, with keyrings writable
    // in any case.
    if (perm == KEY_PERM_UNDEF) {
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
        if (ik.type->read)
            perm |= KEY_POS_READ;
        if (ik.type == &key_type_keyring || ik.type->update)
            perm |= KEY_POS_WRITE;
    }
    k = key_alloc(ik.type, ik.description, cred->fsuid, cred->fsgid, cred, perm, flags, nullptr);
    if (IS_ERR(k)) {
        ret = int(PTR_ERR(k));
        goto error_link_end;
    }
    ret = __key_instantiate_and_link(k, &prep, keyring, nullptr, &edit);
    if (ret < 0) {
        // This is the new key's only reference, so the put returns its quota and hands it to the
        // collector.
        key_put(k);
        goto error_link_end;
    }
    // Possession carries over: a caller that possesses the keyring also possesses the key just
    // linked there.
    key_ref = make_key_ref(k, is_key_possessed(keyring_ref));
    __key_link_end(keyring, &ik, edit);
out_free_prep:
    if (ik.type->preparse)
        ik.type->free_preparse(&prep);
    key_type_put(ik.type);
    return key_ref;

error_link_end:
    __key_link_end(keyring, &ik, edit);
error_free_prep:
    if (ik.type->preparse)
        ik.type->free_preparse(&prep);
error_put_type:
    key_type_put(ik.type);
    return ERR_PTR<__key_reference_with_attributes>(ret);
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description, const void *payload,
                               size_t plen, key_perm_t perm, unsigned long flags)
{
    return __key_create_or_update(keyring_ref, type, description, payload, plen, perm, flags, true);
}

key_ref_t key_create(key_ref_t keyring_ref, const char *type, const char *description, const void *payload,
                     size_t plen, key_perm_t perm, unsigned long flags)
{
    return __key_create_or_update(keyring_ref, type, description, payload, plen, perm, flags, false);
}

// ---- revocation, invalidation, timeouts ------------------------------------------------------

void key_revoke(key *k)
{
    down_write(&k->sem);
    // The atomic test makes the type's revoke hook run once, however often the key is revoked.
    if (!test_and_set_bit(KEY_FLAG_REVOKED, &k->flags)) {
        if (k->type()->revoke)
            k->type()->revoke(k);
        time64_t time = ktime_get_real_seconds();
        if (k->expiry == 0 || k->expiry > time) {
            // A key revoked at 1000 is due for collection at 1300 with the default delay. An
            // expiry already in the past is kept, so revoking does not prolong the key's life.
            k->expiry = time;
            key_schedule_gc(time + key_gc_delay);
        }
    }
    up_write(&k->sem);
}

// Invalidation has no grace delay: a link-pruning run is queued at once. The first test only saves
// taking the semaphore; the atomic one under it decides which of several callers queues the run.
void key_invalidate(key *k)
{
    if (test_bit(KEY_FLAG_INVALIDATED, &k->flags))
        return;
    down_write(&k->sem);
    if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &k->flags))
        key_schedule_gc_links();
    up_write(&k->sem);
}

void key_set_timeout(key *k, unsigned timeout)
{
    down_write(&k->sem);
    // A timeout of 0 removes any expiry; other values count in seconds from now.
    key_set_expiry(k, timeout ? ktime_get_real_seconds() + timeout : TIME64_MAX);
    up_write(&k->sem);
}

// ---- references ------------------------------------------------------------------------------

void key_put(key *k)
{
    if (!k)
        return;
    if (!refcount_dec_and_test(&k->usage))
        return;
    // The quota goes back at once and not when the collector gets round to the key. It has to
    // happen before the alive bit is cleared, because after that the collector may free the key
    // and drop its user record.
    if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
        unsigned long irqflags;
        spin_lock_irqsave(&k->user->lock, irqflags);
        k->user->qnkeys--;
        k->user->qnbytes -= k->quotalen;
        spin_unlock_irqrestore(&k->user->lock, irqflags);
    }
    // The collector frees the key once it sees this bit clear.
    clear_bit_unlock(KEY_FLAG_USER_ALIVE, &k->flags);
    schedule_work(&key_gc_work);
}

// Returns the key with a reference for the caller. A key whose count has fallen to zero stays in
// the tree until the collector takes it out; refcount_inc_not_zero refuses such a key, so it reads
// as absent and gives -ENOKEY.
key *key_lookup(key_serial_t id)
{
    spin_lock(&key_serial_lock);
    rbtree_node *n = key_serial_tree.node;
    key *k = nullptr;
    while (n) {
        key *x = rb_entry(n, &key::serial_node);
        if (id < x->serial)
            n = n->left;
        else if (id > x->serial)
            n = n->right;
        else {
            k = x;
            break;
        }
    }
    if (k && !refcount_inc_not_zero(&k->usage))
        k = nullptr;
    spin_unlock(&key_serial_lock);
    return k ? k : ERR_PTR<key>(-ENOKEY);
}

// ---- domains ---------------------------------------------------------------------------------

static void key_free_tag(rcu_head *head) { kfree(container_of(head, key_domain_tag, rcu)); }

// The memory goes through call_rcu so that a reader inside an RCU section can finish with the
// tag's removed field.
void key_put_tag(key_domain_tag *tag)
{
    if (refcount_dec_and_test(&tag->usage))
        call_rcu(&tag->rcu, key_free_tag);
}

// Uses up the caller's reference. Setting removed first makes key_is_dead true for the domain's
// keys. If keys still hold the tag, a run is queued to prune their links; if this was the last
// reference, no key is left to collect.
void key_remove_domain(key_domain_tag *domain_tag)
{
    domain_tag->removed = true;
    if (refcount_dec_and_test(&domain_tag->usage))
        call_rcu(&domain_tag->rcu, key_free_tag);
    else
        key_schedule_gc_links();
}

// ---- the type registry -----------------------------------------------------------------------

key_type *key_type_lookup(const char *type)
{
    // On success the function returns with the semaphore still held for read, which keeps the type
    // registered while the caller uses it, so key_type_put must follow. On -ENOKEY it has already
    // been released.
    down_read(&key_types_sem);
    for (key_type *ktype : list_entries(&key_types_list, &key_type::link))
        if (strcmp(ktype->name, type) == 0)
            return ktype;
    up_read(&key_types_sem);
    return ERR_PTR<key_type>(-ENOKEY);
}

void key_type_put(key_type *ktype) { up_read(&key_types_sem); }

// The search for a duplicate name and the insertion share one write lock, so two types with the
// same name cannot both get in; the second gets -EEXIST.
int register_key_type(key_type *ktype)
{
    down_write(&key_types_sem);
    for (key_type *p : list_entries(&key_types_list, &key_type::link)) {
        if (strcmp(p->name, ktype->name) == 0) {
            up_write(&key_types_sem);
            return -EEXIST;
        }
    }
    list_add(&ktype->link, &key_types_list);
    pr_notice("Key type %s registered\n", ktype->name);
    up_write(&key_types_sem);
    return 0;
}

// The write lock is needed only to unlink the type, after which lookups no longer find it.
// Downgrading lets them go on while the collector works, yet still shuts out another removal,
// which would overwrite key_gc_dead_keytype. The call returns once the collector has finished with
// the type's keys.
void unregister_key_type(key_type *ktype)
{
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    downgrade_write(&key_types_sem);
    key_gc_keytype(ktype);
    pr_notice("Key type %s unregistered\n", ktype->name);
    up_read(&key_types_sem);
}

// ---- start-up --------------------------------------------------------------------------------

void key_init()
{
    key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLABF_PANIC, nullptr);
    register_key_type(&key_type_keyring);
    register_key_type(&key_type_dead);
    register_key_type(&key_type_user);
    register_key_type(&key_type_logon);
    // The record tree is still empty, so the static root record is linked as its first node by
    // hand. It must be there before the first key_user_lookup for root, which would otherwise
    // allocate a second record for the same uid.
    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}

} // namespace vorel
