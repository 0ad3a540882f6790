// listns on the booted kernel: the request's checks as a table, the ids in order and by kind,
// the start id, the visibility rule, inactive namespaces left out, and the owner's list, run
// as process 1 (cred_env.h).
#include "cred_env.h"

#include <vorel/nsproxy.h>
#include <vorel/utsname.h>
#include <vorel/workqueue.h>

#include <algorithm>
#include <vector>

namespace {

using namespace vorel;
using namespace cred_test;

constexpr unsigned long NR_UNSHARE = 282, NR_LISTNS = 470;

struct listns_buffers {
    u8 *req;  // user memory: the request (and room beyond it)
    u64 *ids; // user memory: 64 ids
    listns_buffers()
    {
        req = static_cast<u8 *>(test_user::place(nullptr, 8192));
        ids = reinterpret_cast<u64 *>(req + 4096 + 512);
    }
    void set(ns_id_req r, const std::vector<u8> &extra = {})
    {
        test_user::write(req, &r, sizeof(r));
        if (!extra.empty())
            test_user::write(req + sizeof(r), extra.data(), extra.size());
    }
    long call(size_t nr, unsigned flags = 0, const void *ureq = nullptr, const void *uids = nullptr)
    {
        return usys(NR_LISTNS, uaddr(ureq ? ureq : req), uaddr(uids ? uids : ids), nr, flags);
    }
    std::vector<u64> got(long n)
    {
        std::vector<u64> v(size_t(n > 0 ? n : 0));
        std::string raw = test_user::read(ids, v.size() * 8);
        memcpy(v.data(), raw.data(), raw.size());
        return v;
    }
};

listns_buffers &buffers()
{
    static listns_buffers b;
    return b;
}

} // namespace

TEST_F(cred_env, listns_checks_its_request_before_listing)
{
    as_process1([] {
        listns_buffers &b = buffers();
        ns_id_req ok{32, 0, 0, 0, 0, 0};
        struct {
            const char *what;
            ns_id_req req;
            std::vector<u8> extra;
            size_t nr;
            unsigned flags;
            long err;
        } cases[] = {
            {"flags", ok, {}, 4, 1, -EINVAL},
            {"nr_ids 1000001", ok, {}, 1000001, 0, -EOVERFLOW},
            {"size 31", {31, 0, 0, 0, 0, 0}, {}, 4, 0, -EINVAL},
            {"size 4097", {4097, 0, 0, 0, 0, 0}, {}, 4, 0, -E2BIG},
            {"a non-zero byte past 32", {40, 0, 0, 0, 0, 0}, {0, 0, 0, 1}, 4, 0, -E2BIG},
            {"spare", {32, 1, 0, 0, 0, 0}, {}, 4, 0, -EINVAL},
            {"a kind outside 0x7e020080", {32, 0, 0, 0x00000001, 0, 0}, {}, 4, 0, -EOPNOTSUPP},
            {"an unknown user_ns_id", {32, 0, 0, 0, 0, 0x7fffffffffffull}, {}, 4, 0, -EINVAL},
            {"a start above every id", {32, 0, 0x7fffffffffffull, 0, 0, 0}, {}, 4, 0, -ENOENT},
            {"nr_ids 0", ok, {}, 0, 0, 0},
            {"size 40, zero beyond 32", {40, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 4, 0, 4},
        };
        for (auto &c : cases) {
            b.set(c.req, c.extra);
            EXPECT_EQ(b.call(c.nr, c.flags), c.err) << c.what;
        }
        b.set(ok);
        EXPECT_EQ(b.call(4, 0, test_user::unmapped()), -EFAULT) << "the request unmapped";
        EXPECT_EQ(b.call(4, 0, nullptr, test_user::unmapped()), -EFAULT) << "the ids unmapped";
    });
}

TEST_F(cred_env, listns_gives_the_active_ids_in_order_by_kind_and_only_what_the_caller_may_see)
{
    as_process1([] {
        listns_buffers &b = buffers();
        // Everything: the eight initial namespaces first, all in ascending order.
        b.set({32, 0, 0, 0, 0, 0});
        long n = b.call(64);
        ASSERT_GE(n, 8);
        std::vector<u64> all = b.got(n);
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
        EXPECT_EQ(std::vector<u64>(all.begin(), all.begin() + 8), (std::vector<u64>{1, 2, 3, 4, 5, 6, 7, 8}));
        // From a start id, and a limit on the count.
        b.set({32, 0, 4, 0, 0, 0});
        EXPECT_EQ(b.call(2), 2);
        EXPECT_EQ(b.got(2), (std::vector<u64>{5, 6}));

        // A namespace made and never entered is inactive: not listed.
        cred *abandoned = prepare_creds();
        ASSERT_EQ(create_user_ns(abandoned), 0);
        const u64 abandoned_id = abandoned->user_ns->ns.ns_id;
        b.set({32, 0, 0, NS_TYPE_USER, 0, 0});
        n = b.call(64);
        std::vector<u64> users = b.got(n);
        EXPECT_EQ(std::count(users.begin(), users.end(), abandoned_id), 0);
        put_cred(abandoned);

        // A new UTS namespace, kept active by its proxy after the caller left it.
        nsproxy *old = current->nsproxy;
        get_nsproxy(old);
        ASSERT_EQ(usys(NR_UNSHARE, CLONE_NEW_UTS_NS), 0);
        nsproxy *other = current->nsproxy;
        get_nsproxy(other);
        const u64 uts_id = other->uts_ns->ns.ns_id;
        switch_task_namespaces(current, old);
        b.set({32, 0, 0, NS_TYPE_UTS, 0, 0});
        n = b.call(64);
        EXPECT_EQ(b.got(n), (std::vector<u64>{2, uts_id})) << "all of the kind for the admin";
        // The namespaces the initial user namespace owns: not itself.
        b.set({32, 0, 0, NS_TYPE_UTS | NS_TYPE_USER, 0, 3});
        n = b.call(64);
        EXPECT_EQ(b.got(n), (std::vector<u64>{2, uts_id}));
        // Without CAP_SYS_ADMIN only the caller's own.
        commit_changed([](cred *c) { c->cap_effective &= ~(kernel_cap_t(1) << CAP_SYS_ADMIN); });
        b.set({32, 0, 0, NS_TYPE_UTS, 0, 0});
        n = b.call(64);
        EXPECT_EQ(b.got(n), (std::vector<u64>{2}));
        b.set({32, 0, 0, 0, 0, LISTNS_CURRENT_USER});
        n = b.call(64);
        EXPECT_EQ(b.got(n), (std::vector<u64>{1, 2, 4, 5, 6, 7, 8})) << "what its own user namespace owns";
        put_nsproxy(other);
        restore_init_creds();
        rcu_barrier();
        flush_workqueue(system_wq);
    });
}
