// The key retention service (security/keys): small pieces of security data owned by users,
// protected by a permission mask, found by type and description, linked into keyrings and
// reclaimed by a garbage collector once unreferenced, expired, invalidated or of a dead type.
//
// A key_ref is a key's address with bit 0 set when the holder possesses the key (reached it
// through one of its own keyrings); operations that check permissions use the bit.
#pragma once

#include <vorel/assoc_array.h>
#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <uapi/vorel/keyctl.h>

namespace vorel {

struct cred;
struct key;
struct pt_regs;
struct key_type;
struct key_user_record;
struct link_restriction;
struct user_namespace;

using key_serial_t = s32;
using key_perm_t = u32;

// Permission mask: possessor, user, group, other bytes from the most significant.
constexpr key_perm_t KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
                     KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000,
                     KEY_POS_ALL = 0x3f000000;
constexpr key_perm_t KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
                     KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000,
                     KEY_USR_ALL = 0x003f0000;
constexpr key_perm_t KEY_GRP_ALL = 0x00003f00, KEY_OTH_ALL = 0x0000003f;
constexpr key_perm_t KEY_PERM_UNDEF = 0xffffffff;

// Needed permissions of key_task_permission.
enum key_need_perm {
    KEY_NEED_UNSPECIFIED = 0,
    KEY_NEED_VIEW = 1,
    KEY_NEED_READ = 2,
    KEY_NEED_WRITE = 3,
    KEY_NEED_SEARCH = 4,
    KEY_NEED_LINK = 5,
    KEY_NEED_SETATTR = 6,
    KEY_NEED_UNLINK = 7,
    KEY_SYSADMIN_OVERRIDE = 8,
    KEY_AUTHTOKEN_OVERRIDE = 9,
    KEY_DEFER_PERM_CHECK = 10,
};

// Key flag bits.
constexpr unsigned KEY_FLAG_DEAD = 0, KEY_FLAG_REVOKED = 1, KEY_FLAG_IN_QUOTA = 2, KEY_FLAG_USER_CONSTRUCT = 3,
                   KEY_FLAG_ROOT_CAN_CLEAR = 4, KEY_FLAG_INVALIDATED = 5, KEY_FLAG_BUILTIN = 6,
                   KEY_FLAG_ROOT_CAN_INVAL = 7, KEY_FLAG_KEEP = 8, KEY_FLAG_UID_KEYRING = 9,
                   KEY_FLAG_USER_ALIVE = 10;

// Allocation flags of key_alloc, key_create_or_update and keyring_alloc.
constexpr unsigned long KEY_ALLOC_QUOTA_OVERRUN = 0x01, KEY_ALLOC_NOT_IN_QUOTA = 0x02, KEY_ALLOC_BUILT_IN = 0x04,
                        KEY_ALLOC_BYPASS_RESTRICTION = 0x08, KEY_ALLOC_UID_KEYRING = 0x10,
                        KEY_ALLOC_SET_KEEP = 0x20;

// Key states besides the negated error of a negative key.
constexpr short KEY_IS_UNINSTANTIATED = 0, KEY_IS_POSITIVE = 1;

// A key domain: keys of a type with the network-namespace flag live in their namespace's.
struct key_domain_tag {
    rcu_head rcu;
    refcount_t usage;
    bool removed;
};

// Type, domain and description: where a key sits in keyrings.  The second word holds the first
// two description bytes in its high half (first byte most significant) and the description's
// length in its low half.
struct index_key {
    unsigned long hash;
    unsigned long len_desc;
    key_type *type;
    key_domain_tag *domain_tag;
    const char *description;

    size_t desc_len() const { return len_desc & 0xffff; }
};

union key_payload {
    void *rcu_data0;
    void *data[4];
};

// An opaque possession-tagged reference.
struct __key_reference_with_attributes;
using key_ref_t = __key_reference_with_attributes *;

inline key_ref_t make_key_ref(const key *k, bool possession)
{
    return reinterpret_cast<key_ref_t>(reinterpret_cast<uintptr_t>(k) | (possession ? 1 : 0));
}
inline key *key_ref_to_ptr(key_ref_t ref) { return reinterpret_cast<key *>(reinterpret_cast<uintptr_t>(ref) & ~uintptr_t(1)); }
inline bool is_key_possessed(key_ref_t ref) { return reinterpret_cast<uintptr_t>(ref) & 1; }

struct key {
    refcount_t usage;
    key_serial_t serial;
    union {
        list_head graveyard_link; // once the collector has taken it out of the tree
        rbtree_node serial_node;
    };
    rwsem sem;
    key_user_record *user;
    time64_t expiry; // TIME64_MAX: never; after revocation the revocation time
    time64_t last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_perm_t perm;
    u16 quotalen;
    u16 datalen;
    short state; // 0, 1 or the negated error of a negative key
    unsigned long flags;
    ::vorel::index_key index_key;
    key_payload payload;
    link_restriction *restrict_link;

    key_type *type() const { return index_key.type; }
    const char *description() const { return index_key.description; }
};

// The quota record of one kernel uid.
struct key_user_record {
    rbtree_node node;
    mutex cons_lock; // serialises key construction for this user
    spinlock_t lock; // guards the quota counters
    refcount_t usage;
    atomic_t nkeys;
    atomic_t nikeys;
    kuid_t uid;
    int qnkeys;
    int qnbytes;
};

// Quota limits ("kernel/keys" sysctls).
extern int key_quota_maxkeys;
extern int key_quota_maxbytes;
extern int key_quota_root_maxkeys;
extern int key_quota_root_maxbytes;
extern unsigned key_gc_delay;

extern key_type key_type_keyring;
extern key_type key_type_dead;
extern key_type key_type_user;
extern key_type key_type_logon;
extern key_domain_tag init_net_key_domain;

// Start-up: the "key_jar" cache, the root record and the built-in types.
void key_init();

key *key_alloc(key_type *type, const char *desc, kuid_t uid, kgid_t gid, const cred *cred, key_perm_t perm,
               unsigned long flags, link_restriction *restrict_link);
int key_payload_reserve(key *k, size_t datalen);
int key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey);
int key_reject_and_link(key *k, unsigned timeout, unsigned error, key *keyring, key *authkey);
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring, const char *type, const char *description, const void *payload,
                               size_t plen, key_perm_t perm, unsigned long flags);
key_ref_t key_create(key_ref_t keyring, const char *type, const char *description, const void *payload,
                     size_t plen, key_perm_t perm, unsigned long flags);
void key_revoke(key *k);
void key_invalidate(key *k);
void key_set_timeout(key *k, unsigned timeout);
void key_put(key *k);
inline key *__key_get(key *k)
{
    refcount_inc(&k->usage);
    return k;
}
inline key *key_get(key *k) { return k ? __key_get(k) : nullptr; }
inline void key_ref_put(key_ref_t ref) { key_put(key_ref_to_ptr(ref)); }
key *key_lookup(key_serial_t id);
inline key_serial_t key_serial(const key *k) { return k ? k->serial : 0; }
// The state is published after the payload (uniprocessor: a compiler barrier orders them).
inline short key_read_state(const key *k)
{
    short s = READ_ONCE(k->state);
    barrier();
    return s;
}
inline bool key_is_positive(const key *k) { return key_read_state(k) == KEY_IS_POSITIVE; }
inline bool key_is_negative(const key *k) { return key_read_state(k) < 0; }
void key_put_tag(key_domain_tag *tag);
void key_remove_domain(key_domain_tag *domain_tag);

// Permission of a (possibly possessed) key for credentials: 0 or -EACCES.
int key_task_permission(key_ref_t key_ref, const cred *cred, key_need_perm need);
// 0, -ENOKEY (invalidated), -EKEYREVOKED (revoked or dead) or -EKEYEXPIRED.
int key_validate(const key *k);

// Flags of lookup_user_key: create a missing special keyring; accept a key that is not usable.
constexpr unsigned long KEY_LOOKUP_CREATE = 0x01, KEY_LOOKUP_PARTIAL = 0x02;
// A key id or special id (KEY_SPEC_*) from user space turned into a reference whose permission
// need has been checked against the caller's credentials; or an error pointer.
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, key_need_perm need);
// The credential code's hooks after a file-system id change: the thread keyring follows it.
void key_fsuid_changed(cred *new_cred);
void key_fsgid_changed(cred *new_cred);

// Key requests: search the caller's keyrings, construct the key through the type's request
// function or "/sbin/request-key" when absent, and wait (uninterruptibly) for it.
key *request_key_tag(key_type *type, const char *description, key_domain_tag *domain_tag,
                     const char *callout_info);
inline key *request_key(key_type *type, const char *description, const char *callout_info)
{
    return request_key_tag(type, description, nullptr, callout_info);
}
key *request_key_with_auxdata(key_type *type, const char *description, key_domain_tag *domain_tag,
                              const void *callout_info, size_t callout_len, void *aux);
// A search only, under RCU: never constructs; -ENOKEY when nothing is found.
key *request_key_rcu(key_type *type, const char *description, key_domain_tag *domain_tag);
key *request_key_and_link(key_type *type, const char *description, key_domain_tag *domain_tag,
                          const void *callout_info, size_t callout_len, void *aux, key *dest_keyring,
                          unsigned long flags);
// Sleeps until k is no longer under construction: 0, its negative error, -ERESTARTSYS when an
// interruptible wait is interrupted, or the validation error.
int wait_for_key_construction(key *k, bool intr);
// Ends a construction through its authorisation key: an error makes the target negative.
void complete_request_key(key *authkey, int error);

// The system calls: add a key (269), request a key (270), key control (271).
long sys_add_key(const pt_regs *regs);
long sys_request_key(const pt_regs *regs);
long sys_keyctl(const pt_regs *regs);

// Keyrings.
key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const cred *cred, key_perm_t perm,
                   unsigned long flags, link_restriction *restrict_link, key *dest);
key_ref_t keyring_search(key_ref_t keyring, key_type *type, const char *description, bool recurse);
int key_link(key *keyring, key *k);
int key_unlink(key *keyring, key *k);
int key_move(key *k, key *from_keyring, key *to_keyring, unsigned flags);
int keyring_clear(key *keyring);
int keyring_restrict(key_ref_t keyring, const char *type, const char *restriction);
key *find_keyring_by_name(const char *name, bool uid_keyring);
void key_free_user_ns(user_namespace *ns);

// Quota records.
key_user_record *key_user_lookup(kuid_t uid);
void key_user_put(key_user_record *user);

// The collector.
void key_set_expiry(key *k, time64_t expiry);
void key_schedule_gc(time64_t gc_at);
void key_schedule_gc_links();

} // namespace vorel
