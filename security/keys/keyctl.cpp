// The key retention service's system calls: add_key, request_key and the keyctl multiplexer.
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kasprintf.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <uapi/vorel/keyctl.h>

#include "internal.h"

namespace vorel {

// Decodes raw syscall registers, copies user strings and payloads into the kernel, resolves serial
// numbers to key references and hands the work to the key core. A command normally checks its
// cheap arguments, looks keys up with the permission it needs, acts, then drops its references in
// reverse order, returning a serial, a length, zero or a negative errno. The per-thread state is
// in the credentials: request_key_auth names the key that a helper may instantiate or reject, and
// jit_keyring holds the default destination. Assuming an authority must therefore come before
// instantiating, and a successful instantiate or reject gives it up again.
constexpr size_t key_max_desc_size = 4096;
// Upper bound for add_key and the instantiate commands, 1048575 bytes, tested before a buffer is
// allocated so that user space cannot request an arbitrarily large one.
constexpr size_t key_max_payload = 1024 * 1024 - 1;
// Updating has its own, much lower bound than creating: a 5000-byte payload is accepted by add_key
// but gets -EINVAL from keyctl_update_key.
constexpr size_t key_max_update = 4096;

// Copies a type name into a 32-byte buffer: an empty or too long one is invalid, one starting
// with a dot is internal.
static int key_get_type_from_user(char *type, const char *utype, unsigned len)
{
    long ret = strncpy_from_user(type, utype, len);
    if (ret < 0)
        return int(ret);
    // strncpy_from_user returns the string length, or the full count when it met no terminator.
    // With the 32-byte buffers used here a 31-character name returns 31 and passes, while one of
    // 32 or more returns 32 and is refused rather than cut short.
    if (ret == 0 || ret >= long(len))
        return -EINVAL;
    if (type[0] == '.')
        return -EPERM;
    type[len - 1] = '\0';
    return 0;
}

// A user payload in a wiped large buffer; null for none.
static void *copy_payload(const void *upayload, size_t plen, long *err)
{
    *err = 0;
    // A zero length gives null with *err at 0, whatever the user pointer is, so callers have to
    // test the error and not the returned pointer.
    if (!plen)
        return nullptr;
    void *payload = kvmalloc(plen, GFP_KERNEL);
    if (!payload) {
        *err = -ENOMEM;
        return nullptr;
    }
    if (copy_from_user(payload, upayload, plen)) {
        // Part of the payload may already have arrived before the fault, so the buffer is wiped as
        // on the normal path.
        kvfree_sensitive(payload, plen);
        *err = -EFAULT;
        return nullptr;
    }
    return payload;
}

// Creates a key, or updates a matching one, in the given keyring and returns its serial. The user
// data is copied in before the keyring is looked up, and the two labels at the end undo exactly
// what was obtained by the time of the jump.
static long do_add_key(const char *_type, const char *_description, const void *_payload, size_t plen,
                       key_serial_t ringid)
{
    if (plen > key_max_payload)
        return -EINVAL;
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof type);
    if (ret < 0)
        return ret;
    char *description = nullptr;
    if (_description) {
        description = strndup_user(_description, key_max_desc_size);
        if (IS_ERR(description))
            return PTR_ERR(description);
        // An empty description is treated like a missing one: freed and passed on as null.
        // Clearing the pointer also makes the kfree at the end harmless.
        if (!*description) {
            kfree(description);
            description = nullptr;
        } else if (description[0] == '.' && strncmp(type, "keyring", 7) == 0) {
            // Keyrings with a dot name are refused to user space. Other key types may have a
            // description starting with a dot, since the type is compared too.
            kfree(description);
            return -EPERM;
        }
    }
    void *payload = copy_payload(_payload, plen, &ret);
    if (ret < 0)
        goto out_desc;
    {
        // The enclosing block lets the earlier goto pass these initialised references, as C++
        // forbids jumping into the scope of an initialised variable.
        key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(keyring_ref)) {
            ret = PTR_ERR(keyring_ref);
            goto out_payload;
        }
        key_ref_t key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF, 0);
        if (!IS_ERR(key_ref)) {
            // The serial has to be read while the reference is held; after the put the key may be
            // gone.
            ret = key_ref_to_ptr(key_ref)->serial;
            key_ref_put(key_ref);
        } else {
            ret = PTR_ERR(key_ref);
        }
        key_ref_put(keyring_ref);
    }
out_payload:
    if (payload)
        kvfree_sensitive(payload, plen);
out_desc:
    kfree(description);
    return ret;
}

// Arguments start at gpr[3] and follow in order, the keyring id being the fifth, in gpr[7].
long sys_add_key(const pt_regs *r)
{
    return do_add_key(reinterpret_cast<const char *>(r->gpr[3]), reinterpret_cast<const char *>(r->gpr[4]),
                      reinterpret_cast<const void *>(r->gpr[5]), size_t(r->gpr[6]), key_serial_t(r->gpr[7]));
}

// Searches for a key and, through request_key_and_link, may have one constructed from the callout
// string. Unlike add_key, the description is mandatory here: a null pointer is handed to
// strndup_user and its error is returned.
static long do_request_key(const char *_type, const char *_description, const char *_callout_info,
                           key_serial_t destringid)
{
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof type);
    if (ret < 0)
        return ret;
    char *description = strndup_user(_description, key_max_desc_size);
    if (IS_ERR(description))
        return PTR_ERR(description);
    char *callout_info = nullptr;
    size_t callout_len = 0;
    key_ref_t dest_ref = nullptr;
    // Declared without initialisers ahead of the first goto, because a jump to out may not cross
    // an initialised declaration.
    key_type *ktype;
    key *k;
    // A null callout pointer stays null with length 0, which request_key_and_link can tell apart
    // from an empty string given by the caller.
    if (_callout_info) {
        callout_info = strndup_user(_callout_info, PAGE_SIZE);
        if (IS_ERR(callout_info)) {
            ret = PTR_ERR(callout_info);
            // Error pointers are reset to null before the jump, since the shared cleanup frees
            // whatever is left in the variable. The same is done for dest_ref below.
            callout_info = nullptr;
            goto out;
        }
        callout_len = strlen(callout_info);
    }
    if (destringid) {
        dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto out;
        }
    }
    // The type is looked up last among the inputs, so the failures above need no key_type_put; its
    // reference is held until the request has finished.
    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto out;
    }
    k = request_key_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr,
                             dest_ref ? key_ref_to_ptr(dest_ref) : nullptr, 0);
    if (IS_ERR(k)) {
        ret = PTR_ERR(k);
    } else {
        // The key returned may still be under construction. Waiting here means a serial is given
        // out after construction has ended well; if the wait fails, its error is returned instead
        // and the reference is still dropped.
        ret = wait_for_key_construction(k, true);
        if (ret == 0)
            ret = k->serial;
        key_put(k);
    }
    key_type_put(ktype);
out:
    if (dest_ref)
        key_ref_put(dest_ref);
    kfree(callout_info);
    kfree(description);
    return ret;
}

long sys_request_key(const pt_regs *r)
{
    return do_request_key(reinterpret_cast<const char *>(r->gpr[3]), reinterpret_cast<const char *>(r->gpr[4]),
                          reinterpret_cast<const char *>(r->gpr[5]), key_serial_t(r->gpr[6]));
}

// ---- the commands ------------------------------------------------------------------------------

long keyctl_get_keyring_ID(key_serial_t id, int create)
{
    key_ref_t key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    long ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

// A null name is passed through as null, and an empty string stays an empty string, unlike the
// description in add_key. Names starting with a dot get -EPERM, the same rule as for keyrings made
// by add_key.
long keyctl_join_session_keyring(const char *_name)
{
    char *name = nullptr;
    if (_name) {
        name = strndup_user(_name, key_max_desc_size);
        if (IS_ERR(name))
            return PTR_ERR(name);
        if (name[0] == '.') {
            kfree(name);
            return -EPERM;
        }
    }
    long ret = join_session_keyring(name);
    kfree(name);
    return ret;
}

// The payload is copied before the key is looked up, so a bad user pointer is reported ahead of a
// bad id. A zero length reaches key_update as a null payload.
long keyctl_update_key(key_serial_t id, const void *_payload, size_t plen)
{
    if (plen > key_max_update)
        return -EINVAL;
    long ret;
    void *payload = copy_payload(_payload, plen, &ret);
    if (ret < 0)
        return ret;
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_update(key_ref, payload, plen);
        key_ref_put(key_ref);
    }
    if (payload)
        kvfree_sensitive(payload, plen);
    return ret;
}

long keyctl_revoke_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    // Either of two rights is enough to revoke: write is tried first and setattr only after
    // -EACCES. Other errors, such as an unknown key, are returned without a second lookup.
    if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES)
        key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    long ret = 0;
    // KEY_FLAG_KEEP protects the key even from callers who passed the permission check. Invalidate
    // and set_timeout apply the same test.
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_revoke(k);
    key_ref_put(key_ref);
    return ret;
}

// A lookup that, refused, an administrator may retry with the override; the key found that
// way must carry the flag that lets the administrator act (else the first error stands).
static key_ref_t lookup_with_admin_override(key_serial_t id, unsigned long flags, key_need_perm need,
                                            unsigned admin_flag)
{
    key_ref_t key_ref = lookup_user_key(id, flags, need);
    // The retry is open to CAP_SYS_ADMIN after any lookup error, not just -EACCES; everyone else
    // gets the first result unchanged.
    if (!IS_ERR(key_ref) || !capable(CAP_SYS_ADMIN))
        return key_ref;
    long err = PTR_ERR(key_ref);
    key_ref = lookup_user_key(id, 0, KEY_SYSADMIN_OVERRIDE);
    // Being administrator is not sufficient. Without the flag the overriding reference is dropped
    // and the first error is rebuilt as an error pointer, so callers see the same result as if no
    // retry had happened.
    if (!IS_ERR(key_ref) && !test_bit(admin_flag, &key_ref_to_ptr(key_ref)->flags)) {
        key_ref_put(key_ref);
        key_ref = ERR_PTR<__key_reference_with_attributes>(err);
    }
    return key_ref;
}

// Needs search permission, or CAP_SYS_ADMIN together with KEY_FLAG_ROOT_CAN_INVAL on the key.
long keyctl_invalidate_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_with_admin_override(id, 0, KEY_NEED_SEARCH, KEY_FLAG_ROOT_CAN_INVAL);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    long ret = 0;
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_invalidate(k);
    key_ref_put(key_ref);
    return ret;
}

// Needs write permission on the keyring, or CAP_SYS_ADMIN together with KEY_FLAG_ROOT_CAN_CLEAR. A
// keyring marked KEY_FLAG_KEEP is not emptied in either case.
long keyctl_keyring_clear(key_serial_t ringid)
{
    key_ref_t keyring_ref =
        lookup_with_admin_override(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE, KEY_FLAG_ROOT_CAN_CLEAR);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    key *keyring = key_ref_to_ptr(keyring_ref);
    long ret = test_bit(KEY_FLAG_KEEP, &keyring->flags) ? -EPERM : keyring_clear(keyring);
    key_ref_put(keyring_ref);
    return ret;
}

// Two separate rights are required: write on the keyring and link on the key. The keyring is
// resolved first, so its error wins when both ids are bad.
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        key *keyring = key_ref_to_ptr(keyring_ref), *k = key_ref_to_ptr(key_ref);
        // Unlinking is refused only when both the keyring and the key carry KEY_FLAG_KEEP. A kept
        // key can still be removed from an ordinary keyring, and an ordinary key from a kept one.
        if (test_bit(KEY_FLAG_KEEP, &keyring->flags) && test_bit(KEY_FLAG_KEEP, &k->flags))
            ret = -EPERM;
        else
            ret = key_unlink(keyring, k);
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

// Needs link permission on the key and write permission on both keyrings. All three references are
// held across key_move and released in reverse order.
long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid, unsigned flags)
{
    // Unknown flag bits are rejected before any lookup, so KEYCTL_MOVE_EXCL is the one bit that
    // can reach key_move.
    if (flags & ~KEYCTL_MOVE_EXCL)
        return -EINVAL;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    long ret;
    key_ref_t from_ref = lookup_user_key(from_ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(from_ref)) {
        ret = PTR_ERR(from_ref);
        goto out_key;
    }
    {
        key_ref_t to_ref = lookup_user_key(to_ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(to_ref)) {
            ret = PTR_ERR(to_ref);
        } else {
            ret = key_move(key_ref_to_ptr(key_ref), key_ref_to_ptr(from_ref), key_ref_to_ptr(to_ref), flags);
            key_ref_put(to_ref);
        }
    }
    key_ref_put(from_ref);
out_key:
    key_ref_put(key_ref);
    return ret;
}

// A lookup that, refused, may be retried by the holder of the key's authorisation.
static key_ref_t lookup_with_authority(key_serial_t id, unsigned long flags, key_need_perm need)
{
    key_ref_t key_ref = lookup_user_key(id, flags, need);
    // Only -EACCES leads to the retry; an error of another kind would not be cured by holding the
    // authorisation.
    if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES)
        return key_ref;
    key *instkey = key_get_instantiation_authkey(id);
    // Without an authorisation key the caller sees the original -EACCES, not the error of this
    // second search.
    if (IS_ERR(instkey))
        return key_ref;
    // The authorisation key serves as proof and is not used further, so its reference is dropped
    // before the key itself is looked up with the override.
    key_put(instkey);
    return lookup_user_key(id, flags, KEY_AUTHTOKEN_OVERRIDE);
}

// Builds "type;uid;gid;perm;description" and returns its full length with the terminator, whether
// or not it was copied. The ids are translated into the caller's user namespace.
long keyctl_describe_key(key_serial_t keyid, char *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_with_authority(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    user_namespace *ns = current_user_ns();
    char *infobuf = kasprintf(GFP_KERNEL, "%s;%d;%d;%08x;", k->type()->name, int(from_kuid_munged(ns, k->uid)),
                              int(from_kgid_munged(ns, k->gid)), k->perm);
    long ret = -ENOMEM;
    if (infobuf) {
        size_t infolen = strlen(infobuf), desclen = strlen(k->description());
        // For a prefix "user;1000;1000;3f010000;" of 24 characters and the description "abc" the
        // result is 24 + 3 + 1 = 28. A buffer of 27 bytes receives nothing, yet 28 is still
        // returned so the caller can retry with enough room.
        ret = long(infolen + desclen + 1);
        if (buffer && buflen >= size_t(ret)) {
            // The prefix goes out without its terminator and the description with one, which joins
            // both into a single string in the user's buffer.
            if (copy_to_user(buffer, infobuf, infolen) || copy_to_user(buffer + infolen, k->description(), desclen + 1))
                ret = -EFAULT;
        }
        kfree(infobuf);
    }
    key_ref_put(key_ref);
    return ret;
}

// Looks for a key in the tree below one keyring and returns its serial. With a nonzero destringid
// the key found is also linked there, and a failed link makes the whole call fail.
long keyctl_keyring_search(key_serial_t ringid, const char *_type, const char *_description,
                           key_serial_t destringid)
{
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof type);
    if (ret < 0)
        return ret;
    char *description = strndup_user(_description, key_max_desc_size);
    if (IS_ERR(description))
        return PTR_ERR(description);
    // Variables needed after the jumps are declared here, before the first goto; dest_ref starts
    // as null so that the cleanup can tell whether there is a destination to release.
    key_ref_t dest_ref = nullptr, key_ref;
    key_type *ktype;
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto out_desc;
    }
    if (destringid) {
        dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto out_keyring;
        }
    }
    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto out_dest;
    }
    key_ref = keyring_search(keyring_ref, ktype, description, true);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
        // The search's -EAGAIN is turned into -ENOKEY, so a caller sees a plain "no such key"
        // rather than a hint to try again.
        if (ret == -EAGAIN)
            ret = -ENOKEY;
    } else {
        ret = 0;
        if (dest_ref) {
            // Finding the key does not by itself allow linking it. Link permission is checked
            // separately, and only when a destination was given.
            ret = key_permission(key_ref, KEY_NEED_LINK);
            if (ret == 0)
                ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
        }
        if (ret == 0)
            ret = key_ref_to_ptr(key_ref)->serial;
        key_ref_put(key_ref);
    }
    key_type_put(ktype);
out_dest:
    if (dest_ref)
        key_ref_put(dest_ref);
out_keyring:
    key_ref_put(keyring_ref);
out_desc:
    kfree(description);
    return ret;
}

// The type's read under the key's semaphore, after validating the key.
static long __keyctl_read_key(key *k, char *buffer, size_t buflen)
{
    down_read(&k->sem);
    // Validated while the semaphore is held, because the key may have been revoked or have expired
    // since the caller looked it up, or since an earlier pass of the read loop.
    long ret = key_validate(k);
    if (ret == 0)
        ret = k->type()->read(k, buffer, buflen);
    up_read(&k->sem);
    return ret;
}

// Returns the size of the key's data and copies it out only if the user's buffer holds all of it.
// The data passes through a kernel buffer, so user memory is not touched while the key's semaphore
// is held.
long keyctl_read_key(key_serial_t keyid, char *buffer, size_t buflen)
{
    // The permission check is postponed so that possession can stand in for read permission
    // further down. Any lookup failure is reported as -ENOKEY.
    key_ref_t key_ref = lookup_user_key(keyid, 0, KEY_DEFER_PERM_CHECK);
    if (IS_ERR(key_ref))
        return -ENOKEY;
    key *k = key_ref_to_ptr(key_ref);
    long ret = key_read_state(k);
    if (ret < 0)
        goto out; // a negative key
    ret = key_permission(key_ref, KEY_NEED_READ);
    if (ret < 0) {
        // A caller refused with -EACCES may still read a key it possesses. Other permission errors
        // are final.
        if (ret != -EACCES || !is_key_possessed(key_ref))
            goto out;
    }
    ret = -EOPNOTSUPP;
    if (!k->type()->read)
        goto out;
    // With no buffer or no length this is a size query: the type's read is called with null and 0,
    // and its result is returned.
    if (!buffer || !buflen) {
        ret = __keyctl_read_key(k, nullptr, 0);
        goto out;
    }
    {
        // A kernel buffer of the user's length, grown to the key's size when that is larger.
        size_t key_data_len = buflen <= PAGE_SIZE ? buflen : 0;
        char *key_data = nullptr;
        for (;;) {
            if (key_data_len) {
                key_data = static_cast<char *>(kvmalloc(key_data_len, GFP_KERNEL));
                if (!key_data) {
                    ret = -ENOMEM;
                    break;
                }
            }
            ret = __keyctl_read_key(k, key_data, key_data_len);
            // Stops on an error, on an empty key, or when the data does not fit. With buflen 100
            // and a 300-byte key, 300 is returned and nothing is copied.
            if (ret <= 0 || size_t(ret) > buflen)
                break;
            // The data fits the user's buffer but not the kernel's. With a buflen above a page and
            // a 300-byte key, the first pass has length 0 and yields 300, then 300 bytes are
            // allocated and read. The semaphore is released between passes, so the key may have
            // grown meanwhile; the loop then goes round again.
            if (size_t(ret) > key_data_len) {
                if (key_data)
                    kvfree_sensitive(key_data, key_data_len);
                key_data = nullptr;
                key_data_len = size_t(ret);
                continue;
            }
            if (copy_to_user(buffer, key_data, size_t(ret)))
                ret = -EFAULT;
            break;
        }
        if (key_data)
            kvfree_sensitive(key_data, key_data_len);
    }
out:
    key_ref_put(key_ref);
    return ret;
}

// Changes owner, group or both; u32(-1) leaves that one as it is. A change of owner also moves the
// key's count and quota from one user record to the other, and both must stay in step with
// k->user.
long keyctl_chown_key(key_serial_t id, u32 user, u32 group)
{
    user_namespace *ns = current_user_ns();
    kuid_t uid = make_kuid(ns, user);
    kgid_t gid = make_kgid(ns, group);
    // u32(-1) has to be excepted here, since as the "no change" value it does not map to a valid
    // id.
    if (user != u32(-1) && !uid_valid(uid))
        return -EINVAL;
    if (group != u32(-1) && !gid_valid(gid))
        return -EINVAL;
    if (user == u32(-1) && group == u32(-1))
        return 0;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    key_user_record *newowner = nullptr, *zapowner = nullptr;
    long ret = -EACCES;
    // Held for writing from the permission test to the last assignment, so that the owner checked
    // is still the owner when the accounting is moved.
    down_write(&k->sem);
    {
        bool admin = capable(CAP_SYS_ADMIN);
        if (!admin) {
            // Without CAP_SYS_ADMIN the owner may only be "changed" to its present value, and the
            // group only to its present value or one the caller belongs to.
            if (user != u32(-1) && k->uid != uid)
                goto error_put;
            if (group != u32(-1) && gid != k->gid && !in_group_p(gid))
                goto error_put;
        }
    }
    if (user != u32(-1) && k->uid != uid) {
        ret = -ENOMEM;
        newowner = key_user_lookup(uid);
        if (!newowner)
            goto error_put;
        // Only keys counted against a quota move quota; the key counters further down move for
        // every key whose owner changes.
        if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
            int maxkeys = uid == GLOBAL_ROOT_UID ? key_quota_root_maxkeys : key_quota_maxkeys;
            int maxbytes = uid == GLOBAL_ROOT_UID ? key_quota_root_maxbytes : key_quota_maxbytes;
            unsigned long irqflags;
            spin_lock_irqsave(&newowner->lock, irqflags);
            // All three conditions must hold. At a limit of 200 keys a user with 199 passes, as
            // 199 + 1 <= 200, and one with 200 does not. The last comparison rejects a byte total
            // that wraps round to a smaller value.
            bool fits = newowner->qnkeys + 1 <= maxkeys && (long long)newowner->qnbytes + k->quotalen <= maxbytes &&
                        newowner->qnbytes + k->quotalen >= newowner->qnbytes;
            if (!fits) {
                spin_unlock_irqrestore(&newowner->lock, irqflags);
                ret = -EDQUOT;
                key_user_put(newowner);
                goto error_put;
            }
            // The new owner is charged before the old one is credited, so a refusal leaves the old
            // record untouched. The two spinlocks are taken one after the other and never nested,
            // so no lock order between users is needed.
            newowner->qnkeys++;
            newowner->qnbytes += k->quotalen;
            spin_unlock_irqrestore(&newowner->lock, irqflags);
            spin_lock_irqsave(&k->user->lock, irqflags);
            k->user->qnkeys--;
            k->user->qnbytes -= k->quotalen;
            spin_unlock_irqrestore(&k->user->lock, irqflags);
        }
        atomic_dec(&k->user->nkeys);
        atomic_inc(&newowner->nkeys);
        // nikeys counts instantiated keys, negative ones included, so a key still awaiting
        // instantiation moves only in nkeys.
        if (key_read_state(k) != KEY_IS_UNINSTANTIATED) {
            atomic_dec(&k->user->nikeys);
            atomic_inc(&newowner->nikeys);
        }
        // The reference from key_user_lookup passes to the key, and the key's old one moves to
        // zapowner, to be dropped after the semaphore is released. On the error paths zapowner
        // stays null.
        zapowner = k->user;
        k->user = newowner;
        k->uid = uid;
    }
    if (group != u32(-1))
        k->gid = gid;
    ret = 0;
error_put:
    up_write(&k->sem);
    key_ref_put(key_ref);
    if (zapowner)
        key_user_put(zapowner);
    return ret;
}

// Bits outside the four permission groups are refused before the lookup. The new mask replaces the
// old one entirely, so the caller has to pass every bit that is to remain.
long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
    if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
        return -EINVAL;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    long ret = -EACCES;
    down_write(&k->sem);
    // Setattr permission alone is not enough: the caller must also own the key by its fsuid or
    // have CAP_SYS_ADMIN. Tested under the semaphore, since keyctl_chown_key can change the owner.
    if (capable(CAP_SYS_ADMIN) || k->uid == current_fsuid()) {
        k->perm = perm;
        ret = 0;
    }
    up_write(&k->sem);
    key_ref_put(key_ref);
    return ret;
}

// Where an instantiated key goes: none, a keyring of the caller's, or the request's own.
static long get_instantiation_keyring(key_serial_t ringid, request_key_auth_payload *rka, key **dest)
{
    *dest = nullptr;
    if (ringid == 0)
        return 0;
    if (ringid > 0) {
        // The reference gained by the lookup is handed to the caller through *dest; the branch for
        // the request's own keyring takes one with key_get. The caller therefore releases both in
        // the same way.
        key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dkref))
            return PTR_ERR(dkref);
        *dest = key_ref_to_ptr(dkref);
        return 0;
    }
    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
        return -EINVAL;
    // Any remaining special id down to KEY_SPEC_REQUESTOR_KEYRING selects the keyring recorded in
    // the request, whichever one was named. Ids below that get -ENOKEY.
    if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
        *dest = key_get(rka->dest_keyring);
        return 0;
    }
    return -ENOKEY;
}

// Replaces the caller's assumed authority (null: none).
static int keyctl_change_reqkey_auth(key *k)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    // The prepared copy has its own reference to the old key, which is dropped here, and then
    // takes a new one on k. The caller keeps its reference to k and must release it itself.
    // Nothing is visible to the thread until commit_creds.
    key_put(n->request_key_auth);
    n->request_key_auth = key_get(k);
    return commit_creds(n);
}

// The common part of instantiate and reject: the caller must hold this key's authority.
static long keyctl_instantiate_key_common(key_serial_t id, iov_iter *from, key_serial_t ringid)
{
    // A null iterator means no payload and so a length of 0, which is still a valid instantiation.
    size_t plen = from ? iov_iter_count(from) : 0;
    if (plen > key_max_payload)
        return -EINVAL;
    const cred *c = current_cred();
    key *instkey = c->request_key_auth;
    if (!instkey)
        return -EPERM;
    // Holds the request's payload for the rest of the call; null means the authorisation has been
    // revoked. It is released at out on every path from here on.
    request_key_auth_payload *rka = request_key_auth_get(instkey);
    if (!rka)
        return -EKEYREVOKED;
    long ret = -EPERM;
    void *payload = nullptr;
    key *dest_keyring = nullptr;
    // The authority covers one key only, so another id gets -EPERM even if the caller could
    // otherwise write to that key.
    if (rka->target_key->serial != id)
        goto out;
    if (plen) {
        // In this section ret is set to the error of the next step before that step is tried, so
        // the jumps need no assignment of their own.
        ret = -ENOMEM;
        payload = kvmalloc(plen, GFP_KERNEL);
        if (!payload)
            goto out;
        ret = -EFAULT;
        if (copy_from_iter(payload, plen, from) != plen)
            goto out;
    }
    ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0)
        goto out;
    ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
    // With ringid 0 dest_keyring is still null at this point, so key_put has to accept null.
    key_put(dest_keyring);
    // Success uses up the authority. After a failure it is kept, so the caller can try again with
    // other data or reject the key.
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
out:
    if (payload)
        kvfree_sensitive(payload, plen);
    request_key_auth_put(rka);
    return ret;
}

long keyctl_instantiate_key(key_serial_t id, const void *_payload, size_t plen, key_serial_t ringid)
{
    if (plen > key_max_payload)
        return -EINVAL;
    // A null pointer or a zero length both count as no payload; a nonzero length with a null
    // pointer is not an error.
    if (_payload && plen) {
        iov_iter from;
        int ret = import_ubuf(ITER_SOURCE, const_cast<void *>(_payload), plen, &from);
        if (ret < 0)
            return ret;
        return keyctl_instantiate_key_common(id, &from, ringid);
    }
    return keyctl_instantiate_key_common(id, nullptr, ringid);
}

long keyctl_instantiate_key_iov(key_serial_t id, const void *_payload_iov, unsigned ioc, key_serial_t ringid)
{
    if (!_payload_iov)
        ioc = 0;
    if (ioc == 0)
        return keyctl_instantiate_key_common(id, nullptr, ringid);
    // Short vectors use the stack array. import_iovec points iov at an allocated array when that
    // is too small and sets it to null otherwise, so the kfree below fits both cases.
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    iov_iter from;
    long ret = import_iovec(ITER_SOURCE, static_cast<const iovec *>(_payload_iov), ioc, UIO_FASTIOV, &iov, &from);
    if (ret < 0)
        return ret;
    ret = keyctl_instantiate_key_common(id, &from, ringid);
    kfree(iov);
    return ret;
}

// Marks the key under construction as negative, so that later lookups fail with the given error
// until the timeout. Authority and destination are handled as in keyctl_instantiate_key_common.
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
    // Checked first because the number is later returned to other callers as an errno: 0 would
    // look like success, and 4094 is the largest value accepted.
    if (error == 0 || error >= 4095 || error == 512 || error == 513 || error == 514 || error == 516)
        return -EINVAL;
    const cred *c = current_cred();
    key *instkey = c->request_key_auth;
    if (!instkey)
        return -EPERM;
    request_key_auth_payload *rka = request_key_auth_get(instkey);
    if (!rka)
        return -EKEYREVOKED;
    long ret = -EPERM;
    key *dest_keyring = nullptr;
    if (rka->target_key->serial != id)
        goto out;
    ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0)
        goto out;
    ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
    key_put(dest_keyring);
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
out:
    request_key_auth_put(rka);
    return ret;
}

long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
    return keyctl_reject_key(id, timeout, ENOKEY, ringid);
}

// Sets which keyring receives requested keys by default and returns the previous setting.
// KEY_REQKEY_DEFL_NO_CHANGE only reads it, without preparing new credentials.
long keyctl_set_reqkey_keyring(int reqkey_defl)
{
    int old_setting = current_cred()->jit_keyring;
    if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
        return old_setting;
    if (reqkey_defl < 0 || reqkey_defl == KEY_REQKEY_DEFL_GROUP_KEYRING ||
        reqkey_defl > KEY_REQKEY_DEFL_REQUESTOR_KEYRING)
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int ret = 0;
    // The thread and process choices install their keyring in the new credentials first. If that
    // fails the copy is discarded, and the old setting stays in force.
    if (reqkey_defl == KEY_REQKEY_DEFL_THREAD_KEYRING)
        ret = install_thread_keyring_to_cred(n);
    else if (reqkey_defl == KEY_REQKEY_DEFL_PROCESS_KEYRING)
        ret = install_process_keyring_to_cred(n);
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    n->jit_keyring = u8(reqkey_defl);
    commit_creds(n);
    return old_setting;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) {
        // Same idea as lookup_with_authority, written out because the retry uses different flags:
        // KEY_LOOKUP_CREATE is left out the second time.
        if (PTR_ERR(key_ref) == -EACCES) {
            key *instkey = key_get_instantiation_authkey(id);
            if (!IS_ERR(instkey)) {
                key_put(instkey);
                key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
            }
        }
        if (IS_ERR(key_ref))
            return PTR_ERR(key_ref);
    }
    key *k = key_ref_to_ptr(key_ref);
    long ret = 0;
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_set_timeout(k, timeout);
    key_ref_put(key_ref);
    return ret;
}

// Takes on the authority to instantiate the given key and returns the serial of the authorisation
// key, not of id. Zero gives up the current authority, and negative special ids are refused.
long keyctl_assume_authority(key_serial_t id)
{
    if (id < 0)
        return -EINVAL;
    if (id == 0)
        return keyctl_change_reqkey_auth(nullptr);
    key *authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    long ret = keyctl_change_reqkey_auth(authkey);
    if (ret == 0)
        ret = authkey->serial;
    // The credentials hold their own reference by now, so the one from the search is dropped
    // whether or not the change succeeded.
    key_put(authkey);
    return ret;
}

// The lookup is there for its permission check; the reference can be dropped at once because the
// answer does not depend on the key.
long keyctl_get_security(key_serial_t keyid, char *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_with_authority(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_ref_put(key_ref);
    // No security module labels keys: the label is the empty string.
    if (buffer && buflen > 0 && copy_to_user(buffer, "", 1))
        return -EFAULT;
    // The length of the empty label including its terminator, returned even when no buffer was
    // given.
    return 1;
}

// Offers the caller's session keyring to its parent process. A thread cannot change another's
// credentials directly, so the change is queued as task work that the parent runs itself on its
// way back to user mode.
long keyctl_session_to_parent()
{
    key_ref_t keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
    if (IS_ERR(keyring_r))
        return PTR_ERR(keyring_r);
    // Allocated before tasklist_lock is taken, because a GFP_KERNEL allocation may sleep and the
    // lock is held with interrupts off.
    auto *w = static_cast<session_change_work *>(kzalloc(sizeof(session_change_work), GFP_KERNEL));
    if (!w) {
        key_ref_put(keyring_r);
        return -ENOMEM;
    }
    // The lookup's reference now belongs to the work item, so from here on key_put on w->keyring
    // releases it in place of key_ref_put.
    w->keyring = key_ref_to_ptr(keyring_r);
    init_task_work(&w->work, key_change_session_keyring);
    callback_head *old = nullptr;
    long ret = -EPERM;
    task_struct *me = current;

    // Keeps the parent from changing or exiting while it is checked and the work is queued.
    write_lock_irq(&tasklist_lock);
    {
        task_struct *parent = me->real_parent;
        const cred *mycred = current_cred(), *pcred = task_cred(parent);
        // The idle task, init and kernel threads, which have no mm, are not eligible.
        if (task_tgid_nr(parent) == 0 || task_tgid_nr(parent) == 1 || !parent->mm)
            goto unlock;
        // A parent with several threads is refused, since the work would change the credentials of
        // one thread only.
        if (!thread_group_leader(parent) || !thread_group_empty(parent))
            goto unlock;
        ret = 0;
        // Nothing to do if both already share the session keyring; this returns 0, and the unused
        // work item is released below.
        if (mycred == pcred || mycred->session_keyring == pcred->session_keyring)
            goto unlock;
        ret = -EPERM;
        // All of the parent's real, effective and saved ids must equal the caller's effective
        // ones, which rules out a parent running with other privileges, a set-uid program for
        // example.
        if (pcred->uid != mycred->euid || pcred->euid != mycred->euid || pcred->suid != mycred->euid ||
            pcred->gid != mycred->egid || pcred->egid != mycred->egid || pcred->sgid != mycred->egid)
            goto unlock;
        if ((pcred->session_keyring && pcred->session_keyring->uid != mycred->euid) ||
            mycred->session_keyring->uid != mycred->euid)
            goto unlock;
        // A change still pending from an earlier call is withdrawn first, so that the latest one
        // replaces it instead of queueing behind it. It is released after the lock is dropped.
        old = task_work_cancel_func(parent, key_change_session_keyring);
        ret = task_work_add(parent, &w->work, TWA_RESUME);
        // Once queued, the work item and its keyring reference belong to the parent's task work.
        // Clearing w keeps the cleanup below from freeing them.
        if (ret == 0)
            w = nullptr;
    }
unlock:
    write_unlock_irq(&tasklist_lock);
    if (old) {
        auto *ow = container_of(old, session_change_work, work);
        key_put(ow->keyring);
        kfree(ow);
    }
    if (w) {
        key_put(w->keyring);
        kfree(w);
    }
    return ret;
}

long keyctl_restrict_keyring(key_serial_t id, const char *_type, const char *_restriction)
{
    // Type and restriction come together or not at all. With neither, keyring_restrict is called
    // with two nulls.
    if (!_type && _restriction)
        return -EINVAL;
    if (_type && !_restriction)
        return -EINVAL;
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    char type[32];
    char *restriction = nullptr;
    long ret;
    if (_type) {
        ret = key_get_type_from_user(type, _type, sizeof type);
        if (ret < 0)
            goto out;
        restriction = strndup_user(_restriction, key_max_desc_size);
        if (IS_ERR(restriction)) {
            ret = PTR_ERR(restriction);
            restriction = nullptr;
            goto out;
        }
    }
    ret = keyring_restrict(key_ref, _type ? type : nullptr, restriction);
out:
    kfree(restriction);
    key_ref_put(key_ref);
    return ret;
}

// Returns the size of the capability table, so that callers can detect a table longer or shorter
// than their buffer. With buflen 8, two bytes are copied and six cleared; with buflen 1, one byte
// is copied. Both return 2.
long keyctl_capabilities(unsigned char *_buffer, size_t buflen)
{
    static const unsigned char caps[2] = {
        KEYCTL_CAPS0_CAPABILITIES | KEYCTL_CAPS0_PUBLIC_KEY | KEYCTL_CAPS0_INVALIDATE |
            KEYCTL_CAPS0_RESTRICT_KEYRING | KEYCTL_CAPS0_MOVE,
        KEYCTL_CAPS1_NS_KEYRING_NAME | KEYCTL_CAPS1_NS_KEY_TAG,
    };
    size_t size = buflen;
    if (size > 0) {
        if (size > sizeof caps)
            size = sizeof caps;
        if (copy_to_user(_buffer, caps, size))
            return -EFAULT;
        // Clearing the rest makes capability bytes unknown to this kernel read as "not supported"
        // instead of as old buffer contents.
        if (buflen > sizeof caps && clear_user(_buffer + sizeof caps, buflen - sizeof caps))
            return -EFAULT;
    }
    return sizeof caps;
}

// The command number is in gpr[3] and its arguments in gpr[4] to gpr[7]. The casts narrow each
// register to the parameter type, and unused arguments are ignored except where a case checks
// them.
long sys_keyctl(const pt_regs *r)
{
    int option = int(r->gpr[3]);
    unsigned long arg2 = r->gpr[4], arg3 = r->gpr[5], arg4 = r->gpr[6], arg5 = r->gpr[7];
    auto ptr = [](unsigned long a) { return reinterpret_cast<void *>(a); };
    auto str = [](unsigned long a) { return reinterpret_cast<const char *>(a); };
    switch (option) {
    case KEYCTL_GET_KEYRING_ID: return keyctl_get_keyring_ID(key_serial_t(arg2), int(arg3));
    case KEYCTL_JOIN_SESSION_KEYRING: return keyctl_join_session_keyring(str(arg2));
    case KEYCTL_UPDATE: return keyctl_update_key(key_serial_t(arg2), ptr(arg3), size_t(arg4));
    case KEYCTL_REVOKE: return keyctl_revoke_key(key_serial_t(arg2));
    case KEYCTL_CHOWN: return keyctl_chown_key(key_serial_t(arg2), u32(arg3), u32(arg4));
    case KEYCTL_SETPERM: return keyctl_setperm_key(key_serial_t(arg2), key_perm_t(arg3));
    case KEYCTL_DESCRIBE: return keyctl_describe_key(key_serial_t(arg2), static_cast<char *>(ptr(arg3)), size_t(arg4));
    case KEYCTL_CLEAR: return keyctl_keyring_clear(key_serial_t(arg2));
    case KEYCTL_LINK: return keyctl_keyring_link(key_serial_t(arg2), key_serial_t(arg3));
    case KEYCTL_UNLINK: return keyctl_keyring_unlink(key_serial_t(arg2), key_serial_t(arg3));
    case KEYCTL_SEARCH: return keyctl_keyring_search(key_serial_t(arg2), str(arg3), str(arg4), key_serial_t(arg5));
    case KEYCTL_READ: return keyctl_read_key(key_serial_t(arg2), static_cast<char *>(ptr(arg3)), size_t(arg4));
    case KEYCTL_INSTANTIATE:
        return keyctl_instantiate_key(key_serial_t(arg2), ptr(arg3), size_t(arg4), key_serial_t(arg5));
    case KEYCTL_NEGATE: return keyctl_negate_key(key_serial_t(arg2), unsigned(arg3), key_serial_t(arg4));
    case KEYCTL_SET_REQKEY_KEYRING: return keyctl_set_reqkey_keyring(int(arg2));
    case KEYCTL_SET_TIMEOUT: return keyctl_set_timeout(key_serial_t(arg2), unsigned(arg3));
    case KEYCTL_ASSUME_AUTHORITY: return keyctl_assume_authority(key_serial_t(arg2));
    case KEYCTL_GET_SECURITY: return keyctl_get_security(key_serial_t(arg2), static_cast<char *>(ptr(arg3)), size_t(arg4));
    case KEYCTL_SESSION_TO_PARENT: return keyctl_session_to_parent();
    case KEYCTL_REJECT:
        return keyctl_reject_key(key_serial_t(arg2), unsigned(arg3), unsigned(arg4), key_serial_t(arg5));
    case KEYCTL_INSTANTIATE_IOV:
        return keyctl_instantiate_key_iov(key_serial_t(arg2), ptr(arg3), unsigned(arg4), key_serial_t(arg5));
    case KEYCTL_INVALIDATE: return keyctl_invalidate_key(key_serial_t(arg2));
    case KEYCTL_PKEY_QUERY:
        // The query's second argument is reserved and must be zero.
        if (arg3 != 0)
            return -EINVAL;
        return keyctl_pkey_query(key_serial_t(arg2), str(arg4), ptr(arg5));
    case KEYCTL_PKEY_ENCRYPT:
    case KEYCTL_PKEY_DECRYPT:
    // Three operations share one handler, which gets the option to tell them apart.
    case KEYCTL_PKEY_SIGN: return keyctl_pkey_e_d_s(option, ptr(arg2), str(arg3), ptr(arg4), ptr(arg5));
    case KEYCTL_PKEY_VERIFY: return keyctl_pkey_verify(ptr(arg2), str(arg3), ptr(arg4), ptr(arg5));
    case KEYCTL_RESTRICT_KEYRING: return keyctl_restrict_keyring(key_serial_t(arg2), str(arg3), str(arg4));
    case KEYCTL_MOVE:
        return keyctl_keyring_move(key_serial_t(arg2), key_serial_t(arg3), key_serial_t(arg4), unsigned(arg5));
    case KEYCTL_CAPABILITIES: return keyctl_capabilities(static_cast<unsigned char *>(ptr(arg2)), size_t(arg3));
    default: return -EOPNOTSUPP; // 22 and 23 are not built; nothing lies above 31
    }
}

} // namespace vorel
