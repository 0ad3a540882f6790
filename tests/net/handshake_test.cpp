// Handshake upcalls on the booted kernel: a consumer of the tests' own submits TLS requests on
// sockets of a test family (whose send records what it is given), and an agent of the tests'
// own subscribes to "tlshd", accepts and reports completion over generic netlink.
#include "net/sock_family.h"
#include "net/genl_env.h"
#include "net/net_env.h"

#include <uapi/vorel/handshake.h>
#include <vorel/handshake.h>
#include <vorel/uio.h>

namespace {

using namespace vorel;
using namespace genl_test;

// The socket family number shared by the family_ops and family_create instances, the registration
// record, the sockets consumer opens and the unregister call. They must agree, or opening a socket
// would not reach hs_create.
constexpr int HS_FAMILY = 37;

// Filled by hs_sendmsg and consumer_done, and cleared for each test by hs_env. The vectors keep
// call order, so comparing a whole vector checks number, order and content at once. The entries of
// sent and cmsgs need not pair up: a send without control data adds to sent alone.
struct record {
    std::vector<std::pair<int, int>> done; // status, peer identity
    std::vector<std::string> sent;         // data of each send
    std::vector<std::string> cmsgs;        // level/type/first data byte of each send
    std::vector<void *> order;             // the callback data of each completion
} rec;

// Takes the place of the family's own send. It transmits nothing, but stores the data and a text
// form of the first control message in rec, where a test can compare them later.
int hs_sendmsg(socket *, msghdr *m, size_t len)
{
    std::string data(len, '\0');
    // The copy takes len bytes from the first segment, so the sender has to place the whole
    // message in one kvec. With another kind of iterator the entry still gets its length, but
    // holds zero bytes.
    if (iov_iter_is_kvec(&m->msg_iter))
        std::memcpy(&data[0], m->msg_iter.kv->iov_base, len);
    rec.sent.push_back(data);
    if (m->msg_controllen >= sizeof(cmsghdr)) {
        auto *c = static_cast<cmsghdr *>(m->msg_control);
        // Builds for instance "282/1/21/13": level 282, type 1, first data byte 21 and a cmsg_len
        // of 13, which counts the header as well as the data.
        rec.cmsgs.push_back(std::to_string(c->cmsg_level) + "/" + std::to_string(c->cmsg_type) + "/" +
                            std::to_string(*CMSG_DATA(c)) + "/" + std::to_string(c->cmsg_len));
    }
    // Reporting the full length makes the send look complete, so the sender has no remainder to
    // retry.
    return int(len);
}

// The table is a copy of the family's operations with sendmsg replaced, built once on the first
// call. It is static because hs_create stores its address in sockets, which need it for as long as
// they live.
const proto_ops &hs_ops()
{
    static const proto_ops ops = [] {
        proto_ops o = sock_test::family_ops<HS_FAMILY>();
        o.sendmsg = hs_sendmsg;
        return o;
    }();
    return ops;
}

// The shared family code sets up the socket, and the operations are then exchanged. The order
// matters: family_create would otherwise be free to overwrite the pointer. On failure the socket
// is left alone and the error is passed on.
int hs_create(net *n, socket *sock, int protocol, int kern)
{
    int err = sock_test::family_create<HS_FAMILY>(n, sock, protocol, kern);
    if (!err)
        sock->ops = &hs_ops();
    return err;
}

const net_proto_family hs_family = {HS_FAMILY, hs_create, nullptr};

// The completion callback that args() installs. It appends to done and order together, so entry i
// of both describes the same completion; peerid is 0 where the agent named no identity.
void consumer_done(void *data, int status, key_serial_t peerid)
{
    rec.done.emplace_back(status, peerid);
    rec.order.push_back(data);
}

// One socket of the test family, opened by the constructor. There is no destructor that closes it,
// so each test calls close_now(fd) itself, and sock must not be used after that.
struct consumer {
    int fd;
    socket *sock;
    consumer()
    {
        fd = __sys_socket(HS_FAMILY, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        // The reference from fget is needed just for the lookup and is dropped at once. From then
        // on the open descriptor keeps the file, and with it sock, alive.
        struct file *f = fget(unsigned(fd));
        sock = sock_from_file(f);
        fput(f);
    }
    // Everything but the socket and the callback is zero, so a test sets just the fields it is
    // about. Each call returns a fresh copy, which lets one consumer try several variants.
    tls_handshake_args args() const
    {
        tls_handshake_args a = {};
        a.ta_sock = sock;
        a.ta_done = consumer_done;
        return a;
    }
};

struct hs_env : sock_test::family_env {
    void SetUp() override
    {
        family_env::SetUp();
        ensure_genl();
        // Completions and sends of an earlier test would otherwise show up in the comparisons of
        // this one.
        rec = record{};
    }
};

// Runs body as process 1 with the family registered. A failed ASSERT inside body returns from that
// lambda alone, so the family is still unregistered; a failed registration skips body altogether.
template <typename F> void with_hs_family(F body)
{
    cred_test::as_process1([&] {
        ASSERT_EQ(sock_register(&hs_family), 0);
        body();
        sock_unregister(HS_FAMILY);
    });
}

// An agent: a generic netlink socket on "tlshd".
int agent()
{
    int fd = genl_socket();
    // Extended acknowledgements carry the attributes that the test of a missing handler class
    // reads, such as NLMSGERR_ATTR_MISS_TYPE.
    EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 1), 0);
    // The family's multicast groups are numbered from mcgrp_offset, so the class is added to it to
    // get the number netlink knows. Without this membership a submission finds no listener and
    // fails.
    EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, int(handshake_nl_family.mcgrp_offset + HANDSHAKE_HANDLER_CLASS_TLSHD)), 0);
    return fd;
}

// The answer to a request of the agent, past the announcements queued before it.
std::string agent_ask(int fd, const request &r)
{
    EXPECT_EQ(send_to_kernel(fd, r.bytes()), int(r.bytes().size()));
    // Being a group member, the agent's socket also receives a READY message for each submission,
    // and these may lie ahead of the answer. The type is compared before the command, since an
    // acknowledgement has no generic netlink command to read. An empty string, meaning nothing was
    // received, also ends the loop.
    for (;;) {
        std::string m = recv_one(fd);
        if (m.empty() || header(m).nlmsg_type != handshake_nl_family.id || genl_cmd(m) != HANDSHAKE_CMD_READY)
            return m;
    }
}

// The accept reply's attributes, or an acknowledgement's error in *err.
attrs accept_request(int fd, int *err)
{
    // No NLM_F_ACK here: a successful accept already answers with its own message, and an extra
    // acknowledgement would stay queued and be taken for the answer to the next request.
    request r(u16(handshake_nl_family.id), NLM_F_REQUEST, HANDSHAKE_CMD_ACCEPT);
    r.u32_attr(HANDSHAKE_A_ACCEPT_HANDLER_CLASS, HANDSHAKE_HANDLER_CLASS_TLSHD);
    std::string m = agent_ask(fd, r);
    *err = 0;
    // On an error the returned attributes are empty, so callers check *err before they dereference
    // what find returns.
    if (m.empty() || header(m).nlmsg_type == NLMSG_ERROR) {
        *err = ack_of(m).error;
        return {};
    }
    EXPECT_EQ(genl_cmd(m), HANDSHAKE_CMD_ACCEPT);
    return genl_attrs(m);
}

// Reports the end of a handshake and returns the acknowledgement's error, 0 for success. A
// negative status or sockfd leaves that attribute out, which is how the tests form incomplete
// reports. NLM_F_ACK makes the kernel answer a successful report too.
int done_request(int fd, const attrs *given, int sockfd, int status, std::vector<u32> ids = {})
{
    (void)given;
    request r(u16(handshake_nl_family.id), NLM_F_REQUEST | NLM_F_ACK, HANDSHAKE_CMD_DONE);
    if (status >= 0)
        r.u32_attr(HANDSHAKE_A_DONE_STATUS, u32(status));
    if (sockfd >= 0)
        r.u32_attr(HANDSHAKE_A_DONE_SOCKFD, u32(sockfd));
    // Each identity is a separate attribute of the same type, so their order in the message is the
    // order of ids.
    for (u32 id : ids)
        r.u32_attr(HANDSHAKE_A_DONE_REMOTE_AUTH, id);
    return ack_of(agent_ask(fd, r)).error;
}

TEST_F(hs_env, without_an_agent_a_submission_fails_and_leaves_the_socket_as_it_was)
{
    with_hs_family([] {
        consumer c;
        // The destructor pointer is the visible trace of a submission on the sock, so it is saved
        // to show that a failed one puts it back.
        auto before = c.sock->sk->sk_destruct;
        tls_handshake_args a = c.args();
        EXPECT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), -ESRCH);
        EXPECT_EQ(c.sock->sk->sk_destruct, before);
        EXPECT_EQ(handshake_req_hash_lookup(c.sock->sk), nullptr);
        // Pre-shared keys need one to five identities, checked first.
        a.ta_num_peerids = 0;
        // With no agent listening, a count that passed the check would end in -ESRCH as above.
        // Getting -EINVAL shows that the count was refused before any announcement was tried; 0
        // and 6 lie just outside the permitted range.
        EXPECT_EQ(tls_client_hello_psk(&a, GFP_KERNEL), -EINVAL);
        a.ta_num_peerids = 6;
        EXPECT_EQ(tls_client_hello_psk(&a, GFP_KERNEL), -EINVAL);
        close_now(c.fd);
        EXPECT_TRUE(rec.done.empty());
    });
}

TEST_F(hs_env, an_agent_accepts_completes_and_the_close_notification_goes_once)
{
    with_hs_family([] {
        // The agent has to join the group before the submission, which fails with -ESRCH when
        // nobody listens.
        int ag = agent();
        consumer c;
        tls_handshake_args a = c.args();
        a.ta_timeout_ms = 500;
        a.ta_peername = "peer.example";
        ASSERT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), 0);
        EXPECT_EQ(c.sock->sk->sk_destruct, handshake_sk_destruct);
        // The announcement: command 1 with the class.
        std::string note = recv_one(ag);
        ASSERT_FALSE(note.empty());
        EXPECT_EQ(genl_cmd(note), HANDSHAKE_CMD_READY);
        EXPECT_EQ(as_u32(genl_attrs(note).find(HANDSHAKE_A_ACCEPT_HANDLER_CLASS)->second), 1u);

        // Every entry point refuses a second request on the socket, pending or not.
        tls_handshake_args b = c.args();
        // One identity satisfies the count check of the two pre-shared key entries. With 0 they
        // would return -EINVAL and not get as far as the busy check.
        b.ta_num_peerids = 1;
        int (*entries[])(const tls_handshake_args *, gfp_t) = {tls_client_hello_anon, tls_client_hello_x509,
                                                               tls_client_hello_psk, tls_server_hello_x509,
                                                               tls_server_hello_psk};
        for (auto e : entries)
            EXPECT_EQ(e(&b, GFP_KERNEL), -EBUSY);
        EXPECT_EQ(c.sock->sk->sk_destruct, handshake_sk_destruct);

        int err;
        attrs r = accept_request(ag, &err);
        ASSERT_EQ(err, 0);
        int sockfd = int(as_u32(r.find(HANDSHAKE_A_ACCEPT_SOCKFD)->second));
        EXPECT_GE(sockfd, 0);
        EXPECT_EQ(as_u32(r.find(HANDSHAKE_A_ACCEPT_MESSAGE_TYPE)->second), u32(HANDSHAKE_MSG_TYPE_CLIENTHELLO));
        EXPECT_EQ(as_u32(r.find(HANDSHAKE_A_ACCEPT_AUTH_MODE)->second), u32(HANDSHAKE_AUTH_UNAUTH));
        EXPECT_EQ(as_u32(r.find(HANDSHAKE_A_ACCEPT_TIMEOUT)->second), 500u);
        // The attribute includes the terminating zero: 12 characters and one more byte make 13.
        EXPECT_EQ(r.find(HANDSHAKE_A_ACCEPT_PEERNAME)->second, std::string("peer.example", 13));
        EXPECT_EQ(r.count(HANDSHAKE_A_ACCEPT_KEYRING), 0u);
        EXPECT_EQ(r.count(HANDSHAKE_A_ACCEPT_CERTIFICATE), 0u);
        // The descriptor is the very socket.
        EXPECT_EQ(sock_test::sock_of(sockfd), c.sock->sk);
        // Nothing else pending.
        accept_request(ag, &err);
        EXPECT_EQ(err, -EAGAIN);

        // Seven remote identities: five kept, the first reported.
        EXPECT_EQ(done_request(ag, &r, sockfd, 0, {101, 102, 103, 104, 105, 106, 107}), 0);
        // Status 0 comes with 101, the first of the seven identities in the report.
        EXPECT_EQ(rec.done, (std::vector<std::pair<int, int>>{{0, 101}}));
        // A later report changes nothing.
        EXPECT_EQ(done_request(ag, &r, sockfd, 5), 0);
        EXPECT_EQ(rec.done.size(), 1u);

        tls_handshake_close(c.sock);
        tls_handshake_close(c.sock);
        // Two calls, one send. The length 2 is passed explicitly because the second byte is zero
        // and would end a plain string literal early.
        EXPECT_EQ(rec.sent, (std::vector<std::string>{std::string("\x01\x00", 2)}));
        EXPECT_EQ(rec.cmsgs, (std::vector<std::string>{"282/1/21/13"}));
        close_now(sockfd);
        close_now(c.fd);
        close_now(ag);
    });
}

TEST_F(hs_env, certificates_go_in_a_nest_only_when_set_and_identities_in_order)
{
    with_hs_family([] {
        int ag = agent();
        // The nest is expected as soon as either serial is set: the second row has just a
        // certificate and the third just a key. In the last row three identities are supplied, but
        // a server hello passes on the first one alone.
        struct row {
            int (*entry)(const tls_handshake_args *, gfp_t);
            key_serial_t cert, key;
            unsigned n_ids;
            bool nest;
            u32 type, mode;
            std::vector<u32> ids;
        } rows[] = {
            {tls_client_hello_x509, 0, 0, 0, false, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_X509, {}},
            {tls_client_hello_x509, 5, 0, 0, true, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_X509, {}},
            {tls_server_hello_x509, 0, 9, 0, true, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_X509, {}},
            {tls_client_hello_psk, 0, 0, 3, false, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_PSK, {11, 12, 13}},
            {tls_server_hello_psk, 0, 0, 3, false, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_PSK, {11}},
        };
        for (auto &row : rows) {
            // A new socket for each row, because a socket that already has a request refuses
            // another.
            consumer c;
            tls_handshake_args a = c.args();
            a.ta_my_cert = row.cert;
            a.ta_my_privkey = row.key;
            a.ta_num_peerids = row.n_ids;
            a.ta_my_peerids[0] = 11;
            a.ta_my_peerids[1] = 12;
            a.ta_my_peerids[2] = 13;
            ASSERT_EQ(row.entry(&a, GFP_KERNEL), 0);
            // Takes the announcement of this row's submission off the agent's queue.
            recv_one(ag);
            int err;
            attrs r = accept_request(ag, &err);
            ASSERT_EQ(err, 0);
            EXPECT_EQ(as_u32(r.find(HANDSHAKE_A_ACCEPT_MESSAGE_TYPE)->second), row.type);
            EXPECT_EQ(as_u32(r.find(HANDSHAKE_A_ACCEPT_AUTH_MODE)->second), row.mode);
            EXPECT_EQ(r.count(HANDSHAKE_A_ACCEPT_CERTIFICATE), row.nest ? 1u : 0u);
            if (row.nest) {
                attrs n = parse(r.find(HANDSHAKE_A_ACCEPT_CERTIFICATE)->second);
                // Both members are in the nest once it exists, and the unset one is 0: certificate
                // 5 travels with key 0, and key 9 with certificate 0.
                EXPECT_EQ(as_u32(n.find(HANDSHAKE_A_X509_CERT)->second), u32(row.cert));
                EXPECT_EQ(as_u32(n.find(HANDSHAKE_A_X509_PRIVKEY)->second), u32(row.key));
            }
            std::vector<u32> ids;
            // The attribute repeats once per identity. Comparing the collected vector checks the
            // number and the order together.
            auto range = r.equal_range(HANDSHAKE_A_ACCEPT_PEER_IDENTITY);
            for (auto it = range.first; it != range.second; ++it)
                ids.push_back(as_u32(it->second));
            EXPECT_EQ(ids, row.ids);
            int sockfd = int(as_u32(r.find(HANDSHAKE_A_ACCEPT_SOCKFD)->second));
            // A report without status fails the handshake with -EIO; no identities: 0.
            EXPECT_EQ(done_request(ag, &r, sockfd, -1), 0);
            // rec.done grows by one with each row, so the newest entry is the one to look at.
            EXPECT_EQ(rec.done.back(), std::make_pair(-EIO, 0));
            close_now(sockfd);
            close_now(c.fd);
        }
        close_now(ag);
    });
}

TEST_F(hs_env, the_pending_maximum_cancellation_and_bad_reports)
{
    with_hs_family([] {
        int ag = agent();
        handshake_net *hn = handshake_pernet(&init_net);
        ASSERT_NE(hn, nullptr);
        EXPECT_GE(hn->hn_pending_max, 3);
        EXPECT_LE(hn->hn_pending_max, 50);
        // One consumer more than the queue holds. Sizing the vector runs the constructor for each
        // element, so this opens all the sockets.
        std::vector<consumer> cs(size_t(hn->hn_pending_max) + 1);
        for (int i = 0; i < hn->hn_pending_max; i++) {
            tls_handshake_args a = cs[size_t(i)].args();
            EXPECT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), 0);
        }
        tls_handshake_args last = cs.back().args();
        EXPECT_EQ(tls_client_hello_anon(&last, GFP_KERNEL), -EAGAIN);
        int err;
        attrs r = accept_request(ag, &err);
        ASSERT_EQ(err, 0);
        int sockfd = int(as_u32(r.find(HANDSHAKE_A_ACCEPT_SOCKFD)->second));
        EXPECT_EQ(sock_test::sock_of(sockfd), cs[0].sock->sk) << "oldest first";
        // The accept took cs[0] off the queue and freed one place, so the submission refused a
        // moment ago now fits and the queue is full again.
        EXPECT_EQ(tls_client_hello_anon(&last, GFP_KERNEL), 0);

        // Cancelled after the accept: true once; the agent's report succeeds, nobody is called.
        EXPECT_TRUE(tls_handshake_cancel(cs[0].sock->sk));
        EXPECT_FALSE(tls_handshake_cancel(cs[0].sock->sk));
        EXPECT_EQ(done_request(ag, &r, sockfd, 0), 0);
        EXPECT_TRUE(rec.done.empty());
        // Cancelling a pending request takes it off the queue.
        EXPECT_TRUE(tls_handshake_cancel(cs[1].sock->sk));
        // With a maximum of 10, the count goes 10 after filling, 9 after the accept, 10 with the
        // last consumer and 9 now. Cancelling cs[0] did not change it, since that request had left
        // the queue when it was accepted.
        EXPECT_EQ(hn->hn_pending, hn->hn_pending_max - 1);

        // Bad reports: no descriptor, a descriptor that is no socket, a socket without request.
        EXPECT_EQ(done_request(ag, &r, -1, 0), -EINVAL);
        // 99 has to be a number that is not open. The bounds checked above allow at most 51
        // consumer sockets, besides the agent and the accepted descriptor.
        EXPECT_EQ(done_request(ag, &r, 99, 0), -EBADF);
        // The agent's own netlink socket is a real socket, so the lookup of the descriptor
        // succeeds and the missing request is what fails.
        EXPECT_EQ(done_request(ag, &r, ag, 0), -EBUSY);
        EXPECT_TRUE(rec.done.empty());
        // Accept needs the class; and network administration.
        request nocls(u16(handshake_nl_family.id), NLM_F_REQUEST, HANDSHAKE_CMD_ACCEPT);
        ack k = ack_of(agent_ask(ag, nocls));
        EXPECT_EQ(k.error, -EINVAL);
        // The extended acknowledgement names the attribute that was missing, not just the error.
        EXPECT_EQ(as_u32(k.tlvs.find(NLMSGERR_ATTR_MISS_TYPE)->second), u32(HANDSHAKE_A_ACCEPT_HANDLER_CLASS));
        cred_test::commit_changed([](cred *c) { c->cap_effective = 0; });
        accept_request(ag, &err);
        EXPECT_EQ(err, -EPERM);
        // The capabilities come back before the cleanup, so that the rest of the test runs with
        // its usual rights.
        cred_test::restore_init_creds();
        close_now(sockfd);
        // The consumer withdraws the rest before closing its sockets.
        for (auto &c : cs) {
            // The result is ignored because cs[0] and cs[1] have been cancelled already and have
            // nothing left to withdraw.
            tls_handshake_cancel(c.sock->sk);
            close_now(c.fd);
        }
        EXPECT_EQ(hn->hn_pending, 0);
        close_now(ag);
    });
}

TEST_F(hs_env, a_namespace_that_ends_fails_its_pending_requests_oldest_first)
{
    with_hs_family([] {
        {
            // The inner block ends the life of keep before settle_netns runs below.
            net_test::saved_netns_proxy keep;
            ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
            net *n = current->nsproxy->net_ns;
            // Opened after the unshare, so that the agent listens in the new namespace, where the
            // consumers' sockets are created too.
            int ag = agent();
            consumer first, second;
            tls_handshake_args a = first.args(), b = second.args();
            // Distinct callback data tells the two completions apart; their status and peer
            // identity are the same.
            a.ta_data = &first;
            b.ta_data = &second;
            ASSERT_EQ(tls_client_hello_anon(&a, GFP_KERNEL), 0);
            ASSERT_EQ(tls_client_hello_x509(&b, GFP_KERNEL), 0);
            // Called directly while the sockets are still open. Both callbacks have run by the
            // time it returns, as the checks that follow do not wait.
            handshake_net_exit(n);
            EXPECT_EQ(rec.done, (std::vector<std::pair<int, int>>{{-ETIMEDOUT, 0}, {-ETIMEDOUT, 0}}));
            EXPECT_EQ(rec.order, (std::vector<void *>{&first, &second}));
            // Nothing new while it drains.
            consumer third;
            tls_handshake_args c = third.args();
            // The agent is still subscribed, so this refusal comes from the draining state and not
            // from a missing listener, which would give -ESRCH.
            EXPECT_EQ(tls_client_hello_anon(&c, GFP_KERNEL), -EOPNOTSUPP);
            close_now(third.fd);
            close_now(second.fd);
            close_now(first.fd);
            close_now(ag);
        }
        net_test::settle_netns();
    });
}

} // namespace
