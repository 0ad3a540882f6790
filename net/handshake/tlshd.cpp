// The TLS request kind: the consumer's parameters kept with each request, the accept reply that
// tells the agent what to do (and lets it reach the consumer's keyring), the completion that
// collects the authenticated peer identities, and the entry points for client and server
// handshakes with anonymous, certificate and pre-shared-key authentication.
#include <uapi/vorel/keyctl.h>
#include <vorel/bitops.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/handshake.h>
#include <vorel/kernel.h>
#include <vorel/key.h>
#include <vorel/net.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Describes a TLS handshake to the agent and brings its outcome back to the consumer. Each entry
// point fills the private part of a new request through tls_request, adds what its authentication
// mode needs and submits it. When the agent accepts, tls_handshake_accept links the consumer's
// keyring and sends the parameters; when the handshake ends, tls_handshake_done passes status and
// peer identity to the consumer's callback. A successful one also sets the session bit, which
// tls_handshake_close later consumes.
constexpr unsigned TLS_REPLY_SIZE = 3840;

// Lives in the private area behind handshake_req, so it is freed with the request. The peer name
// is kept as a pointer, and the consumer's string must stay valid until the agent has accepted.
// The peer identity fields serve twice: before the handshake they hold the keys to offer,
// afterwards the identities the agent reported.
struct tls_handshake_req {
    tls_done_func_t th_consumer_done;
    void *th_consumer_data;
    int th_type;
    unsigned int th_timeout_ms;
    int th_auth_mode;
    const char *th_peername;
    key_serial_t th_keyring;
    key_serial_t th_certificate;
    key_serial_t th_privkey;
    unsigned int th_num_peerids;
    key_serial_t th_peerid[TLS_MAX_KEYRINGS];
};
// On a 32-bit machine ten four-byte fields make 40 bytes and five identities another 20, which
// gives 60. Where pointers are wider the check passes without looking at the size.
static_assert(sizeof(void *) != 4 || sizeof(tls_handshake_req) == 60);

tls_handshake_req *tls_handshake_req_init(handshake_req *req, const tls_handshake_args *args)
{
    auto *treq = static_cast<tls_handshake_req *>(handshake_req_private(req));
    treq->th_timeout_ms = args->ta_timeout_ms;
    treq->th_consumer_done = args->ta_done;
    treq->th_consumer_data = args->ta_data;
    treq->th_peername = args->ta_peername;
    treq->th_keyring = args->ta_keyring;
    treq->th_num_peerids = 0;
    // Stays zero unless a certificate entry point overwrites it; with both values zero
    // tls_handshake_put_certificate writes nothing.
    treq->th_certificate = 0;
    treq->th_privkey = 0;
    return treq;
}

// The remote identities of a done report: its type-3 attributes in order, at most five.
void tls_handshake_remote_peerids(tls_handshake_req *treq, genl_request *info)
{
    // The message is walked directly because the parsed attribute table has one slot per type, and
    // this attribute may be repeated.
    const nlmsghdr *nlh = info->nlhdr;
    auto *head = reinterpret_cast<const nlattr *>(static_cast<u8 *>(nlmsg_data(nlh)) + GENL_HDRLEN);
    int len = nlmsg_len(nlh) - GENL_HDRLEN;
    const nlattr *nla;
    int rem;
    unsigned count = 0;
    nla_for_each_attr(nla, head, len, rem)
        if (nla_type(nla) == HANDSHAKE_A_DONE_REMOTE_AUTH)
            count++;
    // Without any identity the earlier count is left as it was; tls_handshake_done has already
    // cleared the first entry.
    if (!count)
        return;
    // With seven identities in the message the count becomes five, and the loop below stops after
    // storing the first five.
    count = min(count, TLS_MAX_KEYRINGS);
    treq->th_num_peerids = count;
    unsigned i = 0;
    nla_for_each_attr(nla, head, len, rem) {
        // The length is checked before nla_get_u32 reads four bytes from the attribute.
        if (nla_type(nla) != HANDSHAKE_A_DONE_REMOTE_AUTH || nla_len(nla) < int(sizeof(u32)))
            continue;
        treq->th_peerid[i++] = key_serial_t(nla_get_u32(nla));
        if (i >= count)
            break;
    }
}

void tls_handshake_done(handshake_req *req, int status, genl_request *info)
{
    auto *treq = static_cast<tls_handshake_req *>(handshake_req_private(req));
    // For a pre-shared key the first entry still holds the local key offered to the agent. Without
    // this line it would be reported as the peer's identity when the agent names none.
    treq->th_peerid[0] = 0;
    // There is no message when the request fails without a done command, for example when its
    // namespace ends.
    if (info)
        tls_handshake_remote_peerids(treq, info);
    if (!status)
        set_bit(HANDSHAKE_F_REQ_SESSION, &req->hr_flags);
    // Only the first reported identity reaches the consumer.
    treq->th_consumer_done(treq->th_consumer_data, status, treq->th_peerid[0]);
}

// Links the consumer's keyring into the agent's process keyring (made when missing).
int tls_handshake_private_keyring(tls_handshake_req *treq)
{
    if (!treq->th_keyring)
        return 0;
    // This runs in the agent's accept call, so the process keyring is the agent's own. Without the
    // link the agent might be unable to reach the keys whose serial numbers it is about to get.
    key_ref_t process_keyring = lookup_user_key(KEY_SPEC_PROCESS_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(process_keyring))
        return int(PTR_ERR(process_keyring));
    key_ref_t keyring = lookup_user_key(treq->th_keyring, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(keyring)) {
        key_ref_put(process_keyring);
        return int(PTR_ERR(keyring));
    }
    int ret = key_link(key_ref_to_ptr(process_keyring), key_ref_to_ptr(keyring));
    // Both lookups returned a reference, and both are dropped whether or not the link succeeded.
    key_ref_put(keyring);
    key_ref_put(process_keyring);
    return ret;
}

int tls_handshake_put_peer_identity(skbuff *msg, const tls_handshake_req *treq)
{
    for (unsigned i = 0; i < treq->th_num_peerids; i++)
        if (nla_put_u32(msg, HANDSHAKE_A_ACCEPT_PEER_IDENTITY, u32(treq->th_peerid[i])) < 0)
            return -EMSGSIZE;
    return 0;
}

int tls_handshake_put_certificate(skbuff *msg, const tls_handshake_req *treq)
{
    // One serial number is enough to write the nest; the other then goes out as 0.
    if (!treq->th_certificate && !treq->th_privkey)
        return 0;
    nlattr *entry = nla_nest_start(msg, HANDSHAKE_A_ACCEPT_CERTIFICATE);
    if (!entry)
        return -EMSGSIZE;
    if (nla_put_u32(msg, HANDSHAKE_A_X509_CERT, u32(treq->th_certificate)) ||
        nla_put_u32(msg, HANDSHAKE_A_X509_PRIVKEY, u32(treq->th_privkey))) {
        nla_nest_cancel(msg, entry);
        return -EMSGSIZE;
    }
    nla_nest_end(msg, entry);
    return 0;
}

int tls_handshake_accept(handshake_req *req, genl_request *info, int fd)
{
    auto *treq = static_cast<tls_handshake_req *>(handshake_req_private(req));
    // Done before a message is built, so that a keyring failure leaves nothing to undo. The error
    // travels to handshake_nl_accept_doit, which completes the request.
    int ret = tls_handshake_private_keyring(treq);
    if (ret < 0)
        return ret;
    skbuff *msg = alloc_skb(TLS_REPLY_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void *hdr = handshake_genl_put(msg, info);
    if (!hdr) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    // Peer name, timeout and keyring are left out when null or zero, so to the agent a missing
    // attribute means "not given".
    if (nla_put_s32(msg, HANDSHAKE_A_ACCEPT_SOCKFD, fd) ||
        nla_put_u32(msg, HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, u32(treq->th_type)) ||
        (treq->th_peername && nla_put_string(msg, HANDSHAKE_A_ACCEPT_PEERNAME, treq->th_peername)) ||
        (treq->th_timeout_ms && nla_put_u32(msg, HANDSHAKE_A_ACCEPT_TIMEOUT, treq->th_timeout_ms)) ||
        (treq->th_keyring && nla_put_u32(msg, HANDSHAKE_A_ACCEPT_KEYRING, u32(treq->th_keyring))) ||
        nla_put_u32(msg, HANDSHAKE_A_ACCEPT_AUTH_MODE, u32(treq->th_auth_mode)))
        goto out_cancel;
    if (treq->th_auth_mode == HANDSHAKE_AUTH_PSK && tls_handshake_put_peer_identity(msg, treq))
        goto out_cancel;
    if (treq->th_auth_mode == HANDSHAKE_AUTH_X509 && tls_handshake_put_certificate(msg, treq))
        goto out_cancel;
    genlmsg_end(msg, hdr);
    // The reply call takes the message over whatever its result, so only the path below frees it.
    return genlmsg_reply(msg, info);
out_cancel:
    genlmsg_cancel(msg, hdr);
    nlmsg_free(msg);
    return -EMSGSIZE;
}

// The private size must match what tls_handshake_req_init writes. No destroy hook is set, as the
// private record owns nothing that has to be released.
constexpr handshake_proto tls_handshake_proto = {
    .hp_handler_class = HANDSHAKE_HANDLER_CLASS_TLSHD,
    .hp_privsize = sizeof(tls_handshake_req),
    .hp_flags = 1ul << HANDSHAKE_F_PROTO_NOTIFY,
    .hp_accept = tls_handshake_accept,
    .hp_done = tls_handshake_done,
    .hp_destroy = nullptr,
};

// A request of the TLS kind with the common parameters, or null.
handshake_req *tls_request(const tls_handshake_args *args, gfp_t flags, int type, int auth_mode,
                           tls_handshake_req **treq)
{
    handshake_req *req = handshake_req_alloc(&tls_handshake_proto, flags);
    if (!req)
        return nullptr;
    *treq = tls_handshake_req_init(req, args);
    (*treq)->th_type = type;
    (*treq)->th_auth_mode = auth_mode;
    return req;
}

} // namespace

// Nothing is added to the common parameters here. The submission frees the request when it fails,
// which is why none of the entry points does so.
int tls_client_hello_anon(const tls_handshake_args *args, gfp_t flags)
{
    tls_handshake_req *treq;
    handshake_req *req = tls_request(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_UNAUTH, &treq);
    if (!req)
        return -ENOMEM;
    return handshake_req_submit(args->ta_sock, req, flags);
}

int tls_client_hello_x509(const tls_handshake_args *args, gfp_t flags)
{
    tls_handshake_req *treq;
    handshake_req *req = tls_request(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_X509, &treq);
    if (!req)
        return -ENOMEM;
    // Set before the submission, because an agent may accept the request while
    // handshake_req_submit is still running.
    treq->th_certificate = args->ta_my_cert;
    treq->th_privkey = args->ta_my_privkey;
    return handshake_req_submit(args->ta_sock, req, flags);
}

int tls_client_hello_psk(const tls_handshake_args *args, gfp_t flags)
{
    // Refuses an empty list and one that would overrun th_peerid, before anything is allocated.
    if (!args->ta_num_peerids || args->ta_num_peerids > TLS_MAX_KEYRINGS)
        return -EINVAL;
    tls_handshake_req *treq;
    handshake_req *req = tls_request(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_PSK, &treq);
    if (!req)
        return -ENOMEM;
    for (unsigned i = 0; i < args->ta_num_peerids; i++)
        treq->th_peerid[i] = args->ta_my_peerids[i];
    treq->th_num_peerids = args->ta_num_peerids;
    return handshake_req_submit(args->ta_sock, req, flags);
}

int tls_server_hello_x509(const tls_handshake_args *args, gfp_t flags)
{
    tls_handshake_req *treq;
    handshake_req *req = tls_request(args, flags, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_X509, &treq);
    if (!req)
        return -ENOMEM;
    treq->th_certificate = args->ta_my_cert;
    treq->th_privkey = args->ta_my_privkey;
    return handshake_req_submit(args->ta_sock, req, flags);
}

int tls_server_hello_psk(const tls_handshake_args *args, gfp_t flags)
{
    tls_handshake_req *treq;
    handshake_req *req = tls_request(args, flags, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_PSK, &treq);
    if (!req)
        return -ENOMEM;
    // A server offers exactly one key; ta_num_peerids is not consulted here.
    treq->th_num_peerids = 1;
    treq->th_peerid[0] = args->ta_my_peerids[0];
    return handshake_req_submit(args->ta_sock, req, flags);
}

bool tls_handshake_cancel(sock *sk) { return handshake_req_cancel(sk); }

void tls_handshake_close(socket *sock)
{
    handshake_req *req = handshake_req_hash_lookup(sock->sk);
    // The session bit is set only after a successful handshake and is cleared as it is tested, so
    // a repeated close sends no second alert. The result of the send is ignored, as the connection
    // is ending either way.
    if (req && test_and_clear_bit(HANDSHAKE_F_REQ_SESSION, &req->hr_flags))
        tls_alert_send(sock, TLS_ALERT_LEVEL_WARNING, TLS_ALERT_DESC_CLOSE_NOTIFY);
}

} // namespace vorel
