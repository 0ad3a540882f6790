// What the parts of the key retention service share among themselves.
#pragma once

#include <vorel/cred.h>
#include <vorel/key-type.h>
#include <vorel/key.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/task_work.h>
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


// A search context for a direct lookup of type and description with credentials and flags,
// matched by description through the ordinary iterator.
void key_search_by_description(key_search_context *ctx, key_type *type, const char *description,
                               key_domain_tag *domain_tag, const cred *cred, unsigned flags);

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

// ---- process keyrings and lookup --------------------------------------------------------------

struct task_struct;
struct subprocess_request;

// How long a key the upcall failed to construct stays negative, in seconds.
constexpr unsigned key_negative_timeout = 60;

// The searches of a task's keyrings (callers hold the RCU read lock).
key_ref_t search_cred_keyrings_rcu(key_search_context *ctx);
key_ref_t search_process_keyrings_rcu(key_search_context *ctx);
// True only for the very key being looked up (match_data->raw_data).
bool lookup_user_key_possessed(const key *k, const key_match_data *match_data);
// The namespace's per-user keyrings ("_uid.%u", "_uid_ses.%u"), made when missing; either
// output may be null (its reference is then dropped).
int look_up_user_keyrings(key **user_keyring, key **user_session_keyring);
// The user session keyring of cred's user with a reference, or null when not made yet.
key *get_user_session_keyring_rcu(const cred *cred);
int install_thread_keyring_to_cred(cred *new_cred);
int install_process_keyring_to_cred(cred *new_cred);
// Installs keyring (with a reference of its own) or a new "_ses" keyring.
int install_session_keyring_to_cred(cred *new_cred, key *keyring);
long join_session_keyring(const char *name);
// The permission of a reference for the current task.
inline int key_permission(key_ref_t key_ref, key_need_perm need)
{
    return key_task_permission(key_ref, current_cred(), need);
}

// ---- request-key authorisation --------------------------------------------------------------

// The payload of a ".request_key_auth" key: what the instantiating process may act upon.
struct request_key_auth_payload {
    rcu_head rcu;
    refcount_t usage;
    key *target_key;
    key *dest_keyring;
    const ::vorel::cred *cred; // the requesting process's
    void *callout_info;
    size_t callout_len;
    int pid; // the requesting process's
    char op[8];
};
extern key_type key_type_request_key_auth;
inline request_key_auth_payload *get_request_key_auth(const key *authkey)
{
    return static_cast<request_key_auth_payload *>(READ_ONCE(authkey->payload.data[0]));
}
key *request_key_auth_new(key *target, const char *op, const void *callout_info, size_t callout_len,
                          key *dest_keyring);
key *key_get_instantiation_authkey(key_serial_t target_id);
// A reference on the record of a live authorisation key, or null; and its release.
request_key_auth_payload *request_key_auth_get(key *authkey);
void request_key_auth_put(request_key_auth_payload *rka);

// ---- key control -----------------------------------------------------------------------------

long keyctl_get_keyring_ID(key_serial_t id, int create);
long keyctl_join_session_keyring(const char *name);
long keyctl_update_key(key_serial_t id, const void *payload, size_t plen);
long keyctl_revoke_key(key_serial_t id);
long keyctl_chown_key(key_serial_t id, u32 user, u32 group);
long keyctl_setperm_key(key_serial_t id, key_perm_t perm);
long keyctl_describe_key(key_serial_t id, char *buffer, size_t buflen);
long keyctl_keyring_clear(key_serial_t ringid);
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid);
long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid);
long keyctl_keyring_search(key_serial_t ringid, const char *type, const char *description, key_serial_t destringid);
long keyctl_read_key(key_serial_t keyid, char *buffer, size_t buflen);
long keyctl_instantiate_key(key_serial_t id, const void *payload, size_t plen, key_serial_t ringid);
long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid);
long keyctl_set_reqkey_keyring(int reqkey_defl);
long keyctl_set_timeout(key_serial_t id, unsigned timeout);
long keyctl_assume_authority(key_serial_t id);
long keyctl_get_security(key_serial_t keyid, char *buffer, size_t buflen);
long keyctl_session_to_parent();
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid);
long keyctl_instantiate_key_iov(key_serial_t id, const void *iov, unsigned ioc, key_serial_t ringid);
long keyctl_invalidate_key(key_serial_t id);
long keyctl_restrict_keyring(key_serial_t id, const char *type, const char *restriction);
long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid, unsigned flags);
long keyctl_capabilities(unsigned char *buffer, size_t buflen);
long keyctl_pkey_query(key_serial_t id, const char *info, void *result);
long keyctl_pkey_e_d_s(int op, const void *params, const char *info, const void *in, void *out);
long keyctl_pkey_verify(const void *params, const char *info, const void *in, const void *in2);
// The session-to-parent work: the parent takes the new session keyring on its way to user space.
struct session_change_work {
    callback_head work;
    key *keyring; // a reference, handed to the parent's new credentials
};
void key_change_session_keyring(callback_head *twork);

// Start-up steps of the listings and the sysctls.
int key_proc_init();
int init_security_keys_sysctls();

} // namespace vorel
