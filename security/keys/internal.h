// What the parts of the key retention service share among themselves.
#pragma once

#include <vorel/key-type.h>
#include <vorel/key.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/workqueue.h>

namespace vorel {

struct assoc_array_edit;

extern kmem_cache *key_jar;
extern rbtree_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern rbtree_root key_user_tree;
extern spinlock_t key_user_lock;
extern key_user_record root_key_user;
extern list_head key_types_list;
extern rwsem key_types_sem;
extern mutex key_construction_mutex;
extern key_domain_tag default_domain_tag;

// Places k in the serial tree from a proposed serial (3 or more), walking past taken ones;
// called with key_serial_lock held.  Drawing the proposal is key_alloc_serial's.
void key_insert_serial(key *k, key_serial_t proposal);

// Search flags.
constexpr unsigned KEYRING_SEARCH_NO_STATE_CHECK = 0x01, KEYRING_SEARCH_DO_STATE_CHECK = 0x02,
                   KEYRING_SEARCH_NO_UPDATE_TIME = 0x04, KEYRING_SEARCH_NO_CHECK_PERM = 0x08,
                   KEYRING_SEARCH_DETECT_TOO_DEEP = 0x10, KEYRING_SEARCH_SKIP_EXPIRED = 0x20,
                   KEYRING_SEARCH_RECURSE = 0x40;
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

struct key_search_context {
    ::vorel::index_key index_key;
    const ::vorel::cred *cred;
    key_match_data match_data;
    unsigned flags;
    int (*iterator)(const void *object, void *iterator_data);
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    time64_t now;
};

// Sleeps until k is no longer under construction: 0, its negative error, or a validation error.
int wait_for_key_construction(key *k, bool intr);

// The iterator of ordinary searches.
int keyring_search_iterator(const void *object, void *data);
bool key_default_cmp(const key *k, const key_match_data *match_data);
key_ref_t keyring_search_rcu(key_ref_t keyring_ref, key_search_context *ctx);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const index_key *ik);
void key_set_index_key(index_key *ik);
extern const assoc_array_ops keyring_assoc_array_ops;
// A keyring's link array lives in payload words 2 and 3.
inline assoc_array *keyring_array(key *keyring) { return reinterpret_cast<assoc_array *>(&keyring->payload.data[2]); }
inline const assoc_array *keyring_array(const key *keyring)
{
    return reinterpret_cast<const assoc_array *>(&keyring->payload.data[2]);
}

// The link primitives.
int __key_link_lock(key *keyring, const index_key *ik);
int __key_move_lock(key *l_keyring, key *u_keyring, const index_key *ik);
int __key_link_begin(key *keyring, const index_key *ik, assoc_array_edit **edit);
int __key_link_check_live_key(key *keyring, key *k);
void __key_link(key *keyring, key *k, assoc_array_edit **edit);
void __key_link_end(key *keyring, const index_key *ik, assoc_array_edit *edit);
int __key_link_check_restriction(key *keyring, key *k);

// The collector.
extern work_item key_gc_work;
extern time64_t key_gc_next_run;
bool key_is_dead(const key *k, time64_t limit);
void keyring_gc(key *keyring, time64_t limit);
void keyring_restriction_gc(key *keyring, key_type *dead_type);
void key_gc_keytype(key_type *ktype);
void key_garbage_collector(work_item *work);

// Start-up steps of the listings and the sysctls.
int key_proc_init();
int init_security_keys_sysctls();

} // namespace vorel
