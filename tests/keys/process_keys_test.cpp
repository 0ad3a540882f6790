// Keys for processes on the booted hosted kernel: the permission mask against credentials, the
// lookup of ids that waits for a key under construction, nested requests through a key type's
// own request function, the public-key commands over a fixture type that fills the public-key
// slots, and the key-control call's handling of hostile arguments from user mode.
#include "cred/cred_env.h"
#include "security/keys/internal.h"

#include <string>
#include <vector>

#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/key-type.h>
#include <vorel/key.h>
#include <vorel/exit.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/task.h>
#include <vorel/task_work.h>
#include <vorel/signal.h>
#include <uapi/vorel/keyctl.h>

using namespace vorel;
using namespace cred_test;

namespace {

struct keys_env : cred_env {};

// Credentials with the given file-system ids and supplementary groups (a private record).
cred *make_cred(kuid_t fsuid, kgid_t fsgid, std::vector<kgid_t> groups = {})
{
    cred *c = prepare_creds();
    c->uid = c->euid = c->fsuid = fsuid;
    c->gid = c->egid = c->fsgid = fsgid;
    group_info *gi = groups_alloc(int(groups.size()));
    for (size_t i = 0; i < groups.size(); i++)
        gi->gid[i] = groups[i];
    groups_sort(gi);
    set_groups(c, gi);
    put_group_info(gi);
    return c;
}

key *user_key(const char *desc, kuid_t uid, kgid_t gid, key_perm_t perm)
{
    key *k = key_alloc(&key_type_user, desc, uid, gid, current_cred(), perm, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    EXPECT_FALSE(IS_ERR(k));
    EXPECT_EQ(key_instantiate_and_link(k, "data", 4, nullptr, nullptr), 0);
    return k;
}

} // namespace

// The mask's bytes: the user byte for the owner (even when group or other grant more), the
// group byte for the key's group (fsgid or a supplementary group) when it grants anything,
// the other byte otherwise, and the possessor byte added for a possessed reference.
TEST_F(keys_env, key_task_permission_picks_the_byte_by_uid_gid_groups_and_possession)
{
    as_process1([] {
        struct row {
            const char *what;
            kuid_t key_uid;
            kgid_t key_gid;
            key_perm_t perm;
            kuid_t fsuid;
            kgid_t fsgid;
            std::vector<kgid_t> groups;
            bool possessed;
            key_need_perm need;
            int want;
        } rows[] = {
            {"owner, user read", 10, 20, 0x00020000, 10, 99, {}, false, KEY_NEED_READ, 0},
            {"owner, no user read although other grants all", 10, 20, 0x00003f3f, 10, 20, {}, false, KEY_NEED_READ, -EACCES},
            {"owner, possessor byte without possession", 10, 20, 0x3f000000, 10, 20, {}, false, KEY_NEED_READ, -EACCES},
            {"owner, possessor byte with possession", 10, 20, 0x3f000000, 10, 20, {}, true, KEY_NEED_WRITE, 0},
            {"group by fsgid", 10, 20, 0x00000400, 11, 20, {}, false, KEY_NEED_WRITE, 0},
            {"group by supplementary group", 10, 20, 0x00000800, 11, 21, {5, 20, 30}, false, KEY_NEED_SEARCH, 0},
            {"group byte hides other", 10, 20, 0x00000104, 11, 20, {}, false, KEY_NEED_WRITE, -EACCES},
            {"empty group byte falls to other", 10, 20, 0x00000004, 11, 20, {}, false, KEY_NEED_WRITE, 0},
            {"invalid key gid falls to other", 10, INVALID_GID, 0x00000110, 11, INVALID_GID, {}, false, KEY_NEED_LINK, 0},
            {"other, no right", 10, 20, 0x3f3f3f00, 11, 21, {}, false, KEY_NEED_VIEW, -EACCES},
            {"other, possessed", 10, 20, 0x3f000000, 11, 21, {}, true, KEY_NEED_SETATTR, 0},
            {"mask 0x3f010000 of another uid: possessed", 10, 20, 0x3f010000, 11, 21, {}, true, KEY_NEED_READ, 0},
            {"mask 0x3f010000 of another uid: not possessed", 10, 20, 0x3f010000, 11, 21, {}, false, KEY_NEED_VIEW, -EACCES},
            {"mask 0x3f010000: owner views", 10, 20, 0x3f010000, 10, 21, {}, false, KEY_NEED_VIEW, 0},
            {"mask 0x3f010000: owner does not read", 10, 20, 0x3f010000, 10, 21, {}, false, KEY_NEED_READ, -EACCES},
            {"unlink needs nothing", 10, 20, 0, 11, 21, {}, false, KEY_NEED_UNLINK, 0},
            {"administrator override needs nothing", 10, 20, 0, 11, 21, {}, false, KEY_SYSADMIN_OVERRIDE, 0},
            {"authorisation override needs nothing", 10, 20, 0, 11, 21, {}, false, KEY_AUTHTOKEN_OVERRIDE, 0},
            {"deferred check needs nothing", 10, 20, 0, 11, 21, {}, false, KEY_DEFER_PERM_CHECK, 0},
            {"unspecified need", 10, 20, 0x3f3f3f3f, 10, 20, {}, true, KEY_NEED_UNSPECIFIED, -EACCES},
        };
        for (const row &r : rows) {
            key *k = user_key("perm", r.key_uid, r.key_gid, r.perm);
            cred *c = make_cred(r.fsuid, r.fsgid, r.groups);
            EXPECT_EQ(key_task_permission(make_key_ref(k, r.possessed), c, r.need), r.want) << r.what;
            put_cred(c);
            key_put(k);
        }
    });
}

namespace {

struct waiter {
    key_serial_t id;
    long result = 1;
    bool done = false;
};

int lookup_waiter(void *arg)
{
    auto *w = static_cast<waiter *>(arg);
    kernel_sigaction(SIGKILL, SIG_DFL);
    key_ref_t r = lookup_user_key(w->id, 0, KEY_NEED_VIEW);
    w->result = IS_ERR(r) ? PTR_ERR(r) : 0;
    if (!IS_ERR(r))
        key_ref_put(r);
    w->done = true;
    return 0;
}

task_struct *start_waiter(waiter *w)
{
    task_struct *t = kthread_create(lookup_waiter, w, "key-waiter");
    EXPECT_FALSE(IS_ERR(t));
    get_task_struct(t);
    wake_up_process(t);
    msleep(5);
    return t;
}

void wait_done(waiter *w)
{
    for (int i = 0; i < 1000 && !w->done; i++)
        msleep(5);
    ASSERT_TRUE(w->done);
}

key *under_construction(const char *desc)
{
    key *k = key_alloc(&key_type_user, desc, 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr);
    EXPECT_FALSE(IS_ERR(k));
    set_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
    return k;
}

} // namespace

// lookup_user_key without the partial flag sleeps while the key is under construction and
// returns it once instantiated; an interrupted sleep gives -ERESTARTSYS and leaves the key
// under construction for others; a partial lookup does not wait.
TEST_F(keys_env, lookup_user_key_waits_for_construction_and_is_interrupted_by_a_signal)
{
    as_process1([] {
        key *k = under_construction("building");
        waiter w{k->serial};
        task_struct *t = start_waiter(&w);
        EXPECT_FALSE(w.done) << "the lookup returned before the key was made";
        EXPECT_EQ(key_instantiate_and_link(k, "made", 4, nullptr, nullptr), 0);
        wait_done(&w);
        EXPECT_EQ(w.result, 0);
        put_task_struct(t);

        key *k2 = under_construction("interrupted");
        waiter w2{k2->serial};
        task_struct *t2 = start_waiter(&w2);
        EXPECT_FALSE(w2.done);
        kthread_test::send_sigkill(t2);
        wait_done(&w2);
        EXPECT_EQ(w2.result, -ERESTARTSYS);
        EXPECT_TRUE(test_bit(KEY_FLAG_USER_CONSTRUCT, &k2->flags)) << "the key must stay under construction";
        put_task_struct(t2);

        // A partial lookup takes it as it is; a full one of a key that fails gives its error.
        key_ref_t r = lookup_user_key(k2->serial, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
        ASSERT_FALSE(IS_ERR(r));
        key_ref_put(r);
        EXPECT_EQ(key_reject_and_link(k2, 60, EKEYREJECTED, nullptr, nullptr), 0);
        r = lookup_user_key(k2->serial, 0, KEY_NEED_VIEW);
        EXPECT_EQ(PTR_ERR(r), -EKEYREJECTED);
        key_put(k);
        key_put(k2);
    });
}

// The special ids: -1 is absent until made with the create flag ("_tid", possessed), -6 and
// 0 are invalid, a process without a session keyring takes its user session keyring.
TEST_F(keys_env, lookup_user_key_resolves_the_special_ids)
{
    as_process1([] {
        EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_THREAD_KEYRING, 0, KEY_NEED_VIEW)), -ENOKEY);
        key_ref_t r = lookup_user_key(KEY_SPEC_THREAD_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_VIEW);
        ASSERT_FALSE(IS_ERR(r));
        EXPECT_TRUE(is_key_possessed(r));
        EXPECT_STREQ(key_ref_to_ptr(r)->description(), "_tid");
        EXPECT_EQ(key_ref_to_ptr(r), current_cred()->thread_keyring);
        key_ref_put(r);
        EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_GROUP_KEYRING, 0, KEY_NEED_VIEW)), -EINVAL);
        EXPECT_EQ(PTR_ERR(lookup_user_key(0, 0, KEY_NEED_VIEW)), -EINVAL);
        EXPECT_EQ(PTR_ERR(lookup_user_key(-9, 0, KEY_NEED_VIEW)), -EINVAL);
        EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_REQKEY_AUTH_KEY, 0, KEY_NEED_VIEW)), -ENOKEY);
        EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_REQUESTOR_KEYRING, 0, KEY_NEED_VIEW)), -ENOKEY);

        ASSERT_EQ(current_cred()->session_keyring, nullptr);
        r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_VIEW);
        ASSERT_FALSE(IS_ERR(r));
        EXPECT_STREQ(key_ref_to_ptr(r)->description(), "_uid_ses.0");
        key_ref_put(r);
        // With the create flag a per-user session keyring is replaced by a new "_ses".
        r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_VIEW);
        ASSERT_FALSE(IS_ERR(r));
        EXPECT_STREQ(key_ref_to_ptr(r)->description(), "_ses");
        EXPECT_EQ(key_ref_to_ptr(r)->perm, 0x3f030000u);
        key_ref_put(r);
    });
}

// ---- nested requests ----------------------------------------------------------------------------

namespace {

struct request_seen {
    const ::vorel::cred *cred = nullptr;
    int pid = 0;
    long inner_result = 1;
};
request_seen outer_seen, inner_seen;
key_type key_type_nesting;

struct nested_arg {
    key *authkey;
    completion done;
};

int nested_requester(void *arg)
{
    auto *a = static_cast<nested_arg *>(arg);
    // The server of the outer request assumes its authority, then requests a key itself.
    cred *n = prepare_creds();
    n->request_key_auth = key_get(a->authkey);
    commit_creds(n);
    key *k = request_key_and_link(&key_type_nesting, "inner", nullptr, "inner-callout", 13, nullptr, nullptr, 0);
    inner_seen.inner_result = IS_ERR(k) ? PTR_ERR(k) : wait_for_key_construction(k, false);
    if (!IS_ERR(k))
        key_put(k);
    complete(&a->done);
    return 0;
}

int nesting_request(key *authkey, void *aux)
{
    request_key_auth_payload *rka = get_request_key_auth(authkey);
    key *target = rka->target_key;
    if (strcmp(target->description(), "inner") == 0) {
        inner_seen.cred = rka->cred;
        inner_seen.pid = rka->pid;
    } else {
        outer_seen.cred = rka->cred;
        outer_seen.pid = rka->pid;
        nested_arg a{authkey, {}};
        init_completion(&a.done);
        task_struct *t = kthread_create(nested_requester, &a, "nested-req");
        if (IS_ERR(t))
            return int(PTR_ERR(t));
        wake_up_process(t);
        wait_for_completion(&a.done);
    }
    return key_instantiate_and_link(target, "made", 4, nullptr, authkey);
}

} // namespace

// A process that serves a request and itself requests a key passes the first requester's
// credentials and pid to the nested construction.
TEST_F(keys_env, nested_requests_pass_the_first_requesters_credentials_and_pid)
{
    key_type_nesting = key_type_user;
    key_type_nesting.name = "nesting";
    key_type_nesting.request_key = nesting_request;
    INIT_LIST_HEAD(&key_type_nesting.link);
    as_process1([] {
        ASSERT_EQ(register_key_type(&key_type_nesting), 0);
        cred *c = make_cred(5002, 5002);
        const cred *old = override_creds(c);
        key *k = request_key_tag(&key_type_nesting, "outer", nullptr, "outer-callout");
        revert_creds(old);
        ASSERT_FALSE(IS_ERR(k)) << PTR_ERR(k);
        EXPECT_TRUE(key_is_positive(k));
        EXPECT_EQ(outer_seen.cred, c);
        EXPECT_EQ(outer_seen.pid, current->pid);
        EXPECT_EQ(inner_seen.inner_result, 0);
        EXPECT_EQ(inner_seen.cred, c) << "the nested request must carry the first requester's credentials";
        EXPECT_EQ(inner_seen.pid, current->pid) << "and its pid";
        key_put(k);
        put_cred(c);
        unregister_key_type(&key_type_nesting);
    });
}

// A request under a revoked authorisation is refused; a request of type "keyring" too.
TEST_F(keys_env, requests_under_a_revoked_authority_or_for_a_keyring_are_refused)
{
    as_process1([] {
        key *target = under_construction("target");
        key *authkey = request_key_auth_new(target, "create", "ci", 2, nullptr);
        ASSERT_FALSE(IS_ERR(authkey));
        EXPECT_STREQ(authkey->description(), ([&] {
                         static char d[12];
                         snprintf(d, sizeof d, "%x", unsigned(target->serial));
                         return d;
                     })());
        key_revoke(authkey);
        commit_changed([&](cred *n) { n->request_key_auth = key_get(authkey); });
        key *nested = request_key_auth_new(target, "create", "ci", 2, nullptr);
        EXPECT_EQ(PTR_ERR(nested), -EKEYREVOKED);
        commit_changed([&](cred *n) {
            key_put(n->request_key_auth);
            n->request_key_auth = nullptr;
        });
        EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_keyring, "ring", nullptr, "callout")), -EPERM);
        EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_user, "nothing-here", nullptr, nullptr)), -ENOKEY);
        EXPECT_EQ(PTR_ERR(request_key_rcu(&key_type_user, "nothing-here", nullptr)), -ENOKEY);
        key_put(authkey);
        key_reject_and_link(target, 1, ENOKEY, nullptr, nullptr);
        key_put(target);
    });
}

// ---- public-key commands -------------------------------------------------------------------------

namespace {

struct pkey_calls {
    int op = -1;
    std::string encoding, hash, in, in2;
    u32 in_len = 0, out_len = 0;
} pk;

int fixture_query(const pkey_params *params, pkey_query *info)
{
    info->supported_ops = KEYCTL_SUPPORTS_ENCRYPT | KEYCTL_SUPPORTS_DECRYPT | KEYCTL_SUPPORTS_SIGN | KEYCTL_SUPPORTS_VERIFY;
    info->key_size = 1024;
    info->max_data_size = 32;
    info->max_sig_size = 64;
    info->max_enc_size = 128;
    info->max_dec_size = 16;
    return 0;
}

int fixture_eds(pkey_params *params, const void *in, void *out)
{
    pk.op = params->op;
    pk.encoding = params->encoding;
    pk.hash = params->hash_algo ? params->hash_algo : "(none)";
    pk.in.assign(static_cast<const char *>(in), params->in_len);
    pk.in_len = params->in_len;
    pk.out_len = params->out_len;
    memset(out, 'o', params->out_len);
    return int(params->out_len / 2); // fewer bytes than the room, to show only those are copied
}

int fixture_verify(pkey_params *params, const void *in, const void *in2)
{
    pk.op = params->op;
    pk.in.assign(static_cast<const char *>(in), params->in_len);
    pk.in2.assign(static_cast<const char *>(in2), params->in2_len);
    return pk.in2 == "good" ? 0 : -EKEYREJECTED;
}

key_type key_type_pkey_fixture;

long pkey_call(int cmd, key_serial_t id, u32 in_len, u32 out_len, const char *info, const std::string &in,
               void **out_ua, size_t out_room)
{
    keyctl_pkey_params p = {};
    p.key_id = id;
    p.in_len = in_len;
    p.out_len = out_len;
    void *ua_params = test_user::place(&p, sizeof p);
    void *ua_info = test_user::place(info, strlen(info) + 1);
    void *ua_in = test_user::place(in.data(), in.size() ? in.size() : 1);
    std::string fill(out_room ? out_room : 1, '.');
    *out_ua = test_user::place(fill);
    if (cmd == KEYCTL_PKEY_VERIFY)
        return keyctl_pkey_verify(ua_params, static_cast<const char *>(ua_info), ua_in, *out_ua);
    return keyctl_pkey_e_d_s(cmd, ua_params, static_cast<const char *>(ua_info), ua_in, *out_ua);
}

} // namespace

// The query record and the size checks of commands 25 to 28 against the type's limits, the
// parameter string, and the copies of inputs and outputs.
TEST_F(keys_env, public_key_commands_check_sizes_and_copy_records_through_the_types_slots)
{
    key_type_pkey_fixture = key_type_user;
    key_type_pkey_fixture.name = "pkey-fixture";
    key_type_pkey_fixture.asym_query = fixture_query;
    key_type_pkey_fixture.asym_eds_op = fixture_eds;
    key_type_pkey_fixture.asym_verify_signature = fixture_verify;
    INIT_LIST_HEAD(&key_type_pkey_fixture.link);
    as_process1([] {
        ASSERT_EQ(register_key_type(&key_type_pkey_fixture), 0);
        key *k = key_alloc(&key_type_pkey_fixture, "pk", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL,
                           KEY_ALLOC_NOT_IN_QUOTA, nullptr);
        ASSERT_FALSE(IS_ERR(k));
        ASSERT_EQ(key_instantiate_and_link(k, "x", 1, nullptr, nullptr), 0);
        key *plain = user_key("plain", 0, 0, KEY_POS_ALL | KEY_USR_ALL);

        // Query: 16 bytes of limits, then 40 cleared.
        std::string fill(56, '\xaa');
        void *res = test_user::place(fill);
        void *empty = test_user::place("", 1);
        EXPECT_EQ(vorel::keyctl_pkey_query(k->serial, static_cast<const char *>(empty), res), 0);
        std::string got = test_user::read(res, 56);
        struct keyctl_pkey_query want = {};
        want.supported_ops = 0xf;
        want.key_size = 1024;
        want.max_data_size = 32;
        want.max_sig_size = 64;
        want.max_enc_size = 128;
        want.max_dec_size = 16;
        EXPECT_EQ(got.substr(0, 16), std::string(reinterpret_cast<const char *>(&want), 16));
        EXPECT_EQ(got.substr(16), std::string(40, '\0'));
        EXPECT_EQ(vorel::keyctl_pkey_query(plain->serial, static_cast<const char *>(empty), res), -EOPNOTSUPP);
        EXPECT_EQ(vorel::keyctl_pkey_query(k->serial, static_cast<const char *>(empty), test_user::unmapped()), -EFAULT);

        struct row {
            const char *what;
            int cmd;
            u32 in_len, out_len;
            const char *info;
            long want;
        } rows[] = {
            {"encrypt at the limits", KEYCTL_PKEY_ENCRYPT, 16, 128, "", 64},
            {"encrypt input over the decrypted size", KEYCTL_PKEY_ENCRYPT, 17, 128, "", -EINVAL},
            {"encrypt output over the encrypted size", KEYCTL_PKEY_ENCRYPT, 16, 129, "", -EINVAL},
            {"decrypt at the limits", KEYCTL_PKEY_DECRYPT, 128, 16, "enc=pkcs1", 8},
            {"decrypt input over the encrypted size", KEYCTL_PKEY_DECRYPT, 129, 16, "", -EINVAL},
            {"decrypt output over the decrypted size", KEYCTL_PKEY_DECRYPT, 128, 17, "", -EINVAL},
            {"sign at the limits", KEYCTL_PKEY_SIGN, 32, 64, "enc=pkcs1 hash=sha256", 32},
            {"sign output over the signature size", KEYCTL_PKEY_SIGN, 32, 65, "", -EINVAL},
            {"sign input over the data size", KEYCTL_PKEY_SIGN, 33, 64, "", -EINVAL},
            {"verify a good signature", KEYCTL_PKEY_VERIFY, 4, 4, "", 0},
            {"verify a signature over the size", KEYCTL_PKEY_VERIFY, 4, 65, "", -EINVAL},
            {"encoding given twice", KEYCTL_PKEY_SIGN, 4, 4, "enc=raw enc=raw", -EINVAL},
            {"empty hash", KEYCTL_PKEY_SIGN, 4, 4, "hash=", -EINVAL},
            {"unknown token", KEYCTL_PKEY_SIGN, 4, 4, "\tenc=raw  pad=x", -EINVAL},
        };
        for (const row &r : rows) {
            pk = {};
            std::string in(r.in_len, 'i');
            if (r.cmd == KEYCTL_PKEY_VERIFY)
                in = "data";
            void *out;
            size_t room = r.cmd == KEYCTL_PKEY_VERIFY ? 4 : r.out_len;
            if (r.cmd == KEYCTL_PKEY_VERIFY && r.out_len == 4) {
                // The signature buffer holds "good".
                keyctl_pkey_params p = {};
                p.key_id = k->serial;
                p.in_len = 4;
                p.in2_len = 4;
                void *ua_params = test_user::place(&p, sizeof p);
                EXPECT_EQ(keyctl_pkey_verify(ua_params, static_cast<const char *>(empty), test_user::place(in),
                                             test_user::place(std::string("good"))),
                          r.want)
                    << r.what;
                EXPECT_EQ(pk.op, pkey_verify);
                EXPECT_EQ(pk.in, "data");
                EXPECT_EQ(pk.in2, "good");
                continue;
            }
            long ret = pkey_call(r.cmd, k->serial, r.in_len, r.out_len, r.info, in, &out, room);
            EXPECT_EQ(ret, r.want) << r.what;
            if (ret > 0) {
                EXPECT_EQ(pk.in, in) << r.what;
                EXPECT_EQ(pk.op, r.cmd == KEYCTL_PKEY_ENCRYPT ? pkey_encrypt : r.cmd == KEYCTL_PKEY_DECRYPT ? pkey_decrypt : pkey_sign)
                    << r.what;
                // Only the bytes the operation reported are copied out.
                EXPECT_EQ(test_user::read(out, room), std::string(size_t(ret), 'o') + std::string(room - size_t(ret), '.'))
                    << r.what;
            } else {
                EXPECT_EQ(pk.op, -1) << r.what << ": the operation must not run";
            }
        }
        pk = {};
        void *out;
        EXPECT_EQ(pkey_call(KEYCTL_PKEY_SIGN, k->serial, 4, 4, "enc=pkcs1 hash=sha256", "abcd", &out, 4), 2);
        EXPECT_EQ(pk.encoding, "pkcs1");
        EXPECT_EQ(pk.hash, "sha256");
        EXPECT_EQ(pkey_call(KEYCTL_PKEY_SIGN, k->serial, 4, 4, "", "abcd", &out, 4), 2);
        EXPECT_EQ(pk.encoding, "raw");
        EXPECT_EQ(pk.hash, "(none)");
        EXPECT_EQ(pkey_call(KEYCTL_PKEY_SIGN, plain->serial, 4, 4, "", "abcd", &out, 4), -EOPNOTSUPP);
        EXPECT_EQ(keyctl_pkey_e_d_s(KEYCTL_PKEY_SIGN, test_user::unmapped(), static_cast<const char *>(empty),
                                    test_user::place("abcd", 4), out),
                  -EFAULT);
        key_put(plain);
        key_put(k);
        unregister_key_type(&key_type_pkey_fixture);
    });
}

// ---- hostile arguments from user mode ------------------------------------------------------------

namespace {

constexpr unsigned long NR_ADD_KEY = 269, NR_REQUEST_KEY = 270, NR_KEYCTL = 271;

} // namespace

// Every command with unmapped pointers, huge lengths and odd ids gets an error, never a crash
// (the host build runs under the address and undefined-behaviour sanitizers), and the limits
// on payloads and descriptions sit where they should.
TEST_F(keys_env, the_calls_refuse_hostile_arguments_with_errors)
{
    as_process1([] {
        unsigned long bad = uaddr(test_user::unmapped());
        const unsigned long patterns[][4] = {
            {bad, bad, bad, bad},
            {0, bad, 0xffffffff, bad},
            {unsigned(-3), bad, 0x7fffffff, unsigned(-3)},
            {unsigned(-7), 0, 0, 0},
            {0x7ffffff0, 0xffffffff, 0xffffffff, 0xffffffff},
        };
        // Only the first pattern (every argument an unmapped address, so no key id names a
        // key) must fail for every command; the others may legitimately succeed for some (a
        // chown to -1 and -1, the session keyring's id with create, dropping an authority).
        for (unsigned long cmd = 0; cmd <= 40; cmd++) {
            if (cmd == KEYCTL_SESSION_TO_PARENT || cmd == KEYCTL_SET_REQKEY_KEYRING)
                continue; // no pointers; changes the caller's own state
            for (const auto &a : patterns) {
                long ret = usys(NR_KEYCTL, cmd, a[0], a[1], a[2]);
                if (&a == &patterns[0])
                    EXPECT_LT(ret, 0) << "command " << cmd;
            }
        }
        restore_init_creds(); // the session keyring made and revoked above goes
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_CAPABILITIES, bad, 2), -EFAULT);
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_CAPABILITIES, bad, 0), 2);
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_JOIN_SESSION_KEYRING, bad), -EFAULT);
        EXPECT_EQ(usys(NR_ADD_KEY, bad, bad, bad, 4), -EFAULT);
        EXPECT_EQ(usys(NR_REQUEST_KEY, bad, bad, bad, 0), -EFAULT);

        // Payload and description limits of add_key.
        unsigned long user = uaddr(test_user::place("user", 5));
        std::string big(32767, 'p');
        unsigned long payload = uaddr(test_user::place(big));
        unsigned long desc = uaddr(test_user::place("d", 2));
        EXPECT_EQ(usys(NR_ADD_KEY, user, desc, payload, 1048576, unsigned(-3)), -EINVAL) << "1 MiB";
        // 1048575 bytes pass the length check: the copy of the short buffer then faults.
        EXPECT_EQ(usys(NR_ADD_KEY, user, desc, payload, 1048575, unsigned(-3)), -EFAULT);
        long k = usys(NR_ADD_KEY, user, desc, payload, 32767, unsigned(-3));
        EXPECT_GT(k, 0);
        std::string d4095(4095, 'd'), d4096(4096, 'd');
        EXPECT_GT(usys(NR_ADD_KEY, user, uaddr(test_user::place(d4095.c_str(), 4096)), payload, 1, unsigned(-3)), 0);
        EXPECT_EQ(usys(NR_ADD_KEY, user, uaddr(test_user::place(d4096.c_str(), 4097)), payload, 1, unsigned(-3)), -EINVAL);
        // A payload that runs into unmapped memory.
        unsigned long edge = uaddr(test_user::place("abcd", 4, true));
        EXPECT_EQ(usys(NR_ADD_KEY, user, desc, edge, 8, unsigned(-3)), -EFAULT);
        // Reads into a buffer that ends early: a fault, not an overrun.
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_READ, unsigned(k), uaddr(test_user::place("ab", 2, true)), 32767), -EFAULT);
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_READ, unsigned(k), 0, 0), 32767);
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_DESCRIBE, unsigned(k), bad, 4096), -EFAULT);
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_UPDATE, unsigned(k), payload, 4097), -EINVAL);
        EXPECT_EQ(usys(NR_KEYCTL, KEYCTL_UPDATE, unsigned(k), bad, 4096), -EFAULT);
        restore_init_creds();
    });
}

// ---- session to parent ---------------------------------------------------------------------------

namespace {

enum stp_mode { stp_threaded_parent, stp_same_session, stp_new_session };

struct stp_run {
    stp_mode mode;
    completion child_done, thread_release;
    long child_ret = 1;
    key_serial_t child_session = 0, parent_session_before = 0, parent_session_after = 0;
    bool queued = false;
};

int stp_child(void *arg)
{
    auto *s = static_cast<stp_run *>(arg);
    if (s->mode == stp_new_session)
        join_session_keyring(nullptr);
    s->child_session = key_serial(current_cred()->session_keyring);
    s->child_ret = keyctl_session_to_parent();
    complete(&s->child_done);
    do_exit(0); // a user task never returns into the kernel's caller
}

int stp_thread(void *arg)
{
    wait_for_completion(&static_cast<stp_run *>(arg)->thread_release);
    do_exit(0);
}

// The parent: a process with an address space and a session keyring of its own, one thread
// more when asked, and a child that asks to give it its session keyring.
int stp_parent(void *arg)
{
    auto *s = static_cast<stp_run *>(arg);
    current->mm = mm_alloc(); // an empty address space, put by the exit
    join_session_keyring(nullptr);
    s->parent_session_before = key_serial(current_cred()->session_keyring);
    if (s->mode == stp_threaded_parent)
        EXPECT_GT(user_mode_thread(stp_thread, s, CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM), 0);
    long child = user_mode_thread(stp_child, s, CLONE_SHARE_VM | SIGCHLD);
    EXPECT_GT(child, 0);
    wait_for_completion(&s->child_done);
    s->queued = READ_ONCE(current->task_works) != nullptr;
    task_work_run(); // what the return to user space would run
    s->parent_session_after = key_serial(current_cred()->session_keyring);
    if (s->mode == stp_threaded_parent)
        complete(&s->thread_release);
    int status;
    kernel_wait(int(child), &status);
    do_exit(0);
}

stp_run run_session_to_parent(stp_mode mode)
{
    stp_run s{mode, {}, {}};
    init_completion(&s.child_done);
    init_completion(&s.thread_release);
    long pid = user_mode_thread(stp_parent, &s, SIGCHLD);
    EXPECT_GT(pid, 0);
    int status;
    kernel_wait(int(pid), &status);
    return s;
}

} // namespace

// Session to parent: a multi-threaded parent is refused; equal session keyrings queue nothing;
// otherwise the parent takes the child's session keyring when it next returns to user space.
// Process 1 itself is never a target.
TEST_F(keys_env, session_to_parent_checks_the_parent_and_queues_the_change)
{
    as_process1([] {
        join_session_keyring(nullptr);
        EXPECT_EQ(keyctl_session_to_parent(), -EPERM) << "the parent of process 1";

        stp_run t = run_session_to_parent(stp_threaded_parent);
        EXPECT_EQ(t.child_ret, -EPERM);
        EXPECT_FALSE(t.queued);
        EXPECT_EQ(t.parent_session_after, t.parent_session_before);

        stp_run same = run_session_to_parent(stp_same_session);
        EXPECT_EQ(same.child_ret, 0);
        EXPECT_EQ(same.child_session, same.parent_session_before);
        EXPECT_FALSE(same.queued) << "nothing is queued when both hold the same session keyring";

        stp_run change = run_session_to_parent(stp_new_session);
        EXPECT_EQ(change.child_ret, 0);
        EXPECT_NE(change.child_session, change.parent_session_before);
        EXPECT_TRUE(change.queued);
        EXPECT_EQ(change.parent_session_after, change.child_session);
    });
}
