// TCP Fast Open: data in the SYN.  A server issues cookies bound to the client's address
// (SipHash-2-4 under the namespace's or the listener's key); a client holding one sends data
// with its next SYN and the server accepts it at once, creating the child without waiting for
// the handshake.  Active Fast Open is turned off for a while when SYNs with data seem to be
// dropped on the way (black holes), backing off exponentially.
#include <vorel/errno.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/kernel.h>
#include <vorel/ctype.h>
#include <vorel/crypto/utils.h>
#include <vorel/hexdump.h>
#include <vorel/byteorder.h>
#include <uapi/vorel/if.h>
#include <vorel/tcp.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_metrics.h>
#include <vorel/tcp_skb.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

// Guards every listener's Fast Open queue counters and reset list, and key installation.
static DEFINE_SPINLOCK(tcp_fastopen_lock);

// ---- keys ------------------------------------------------------------------------------------------------

void tcp_fastopen_ctx_free(rcu_head *head)
{
    // Runs as an RCU callback, once no reader can still hold the context. The keys are wiped
    // before the memory goes back to the allocator.
    auto *ctx = container_of(head, tcp_fastopen_context, rcu);
    memzero_explicit(ctx->key, sizeof(ctx->key));
    kfree(ctx);
}

void tcp_fastopen_init_key_once(net *net)
{
    // A context already in place ends the call, so a key configured earlier is not replaced by a
    // random one.
    if (READ_ONCE(net->ipv4.tcp_fastopen_ctx))
        return;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    get_random_bytes(key, sizeof(key));
    // A racing caller may have installed one meanwhile: keep the first.
    if (!READ_ONCE(net->ipv4.tcp_fastopen_ctx))
        tcp_fastopen_reset_cipher(net, nullptr, key, nullptr);
    memzero_explicit(key, sizeof(key));
}

void tcp_fastopen_destroy_cipher(sock *sk)
{
    // The slot is emptied before the free is queued, so new readers no longer find the context,
    // and a second call gets null and does nothing. tcp_fastopen_ctx_destroy works the same way on
    // the namespace's slot.
    tcp_fastopen_context *ctx = xchg(&tcp_sk(sk)->fastopen_ctx, static_cast<tcp_fastopen_context *>(nullptr));
    if (ctx)
        call_rcu(&ctx->rcu, tcp_fastopen_ctx_free);
}

void tcp_fastopen_ctx_destroy(net *net)
{
    tcp_fastopen_context *ctx = xchg(&net->ipv4.tcp_fastopen_ctx, static_cast<tcp_fastopen_context *>(nullptr));
    if (ctx)
        call_rcu(&ctx->rcu, tcp_fastopen_ctx_free);
}

// With a sock the keys go to that listener's slot, with null to the namespace's. Each key is read
// as two little-endian 64-bit words, the layout tcp_fastopen_get_cipher writes back. The
// allocation may sleep, so this cannot be called from atomic context.
int tcp_fastopen_reset_cipher(net *net, sock *sk, const void *primary_key, const void *backup_key)
{
    auto *ctx = static_cast<tcp_fastopen_context *>(kmalloc(sizeof(tcp_fastopen_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    const u8 *p = static_cast<const u8 *>(primary_key);
    ctx->key[0].key[0] = get_unaligned_le64(p);
    ctx->key[0].key[1] = get_unaligned_le64(p + 8);
    ctx->num = 1;
    if (backup_key) {
        const u8 *b = static_cast<const u8 *>(backup_key);
        ctx->key[1].key[0] = get_unaligned_le64(b);
        ctx->key[1].key[1] = get_unaligned_le64(b + 8);
        ctx->num = 2;
    } else {
        ctx->key[1].key[0] = ctx->key[1].key[1] = 0;
    }
    spin_lock_bh(&tcp_fastopen_lock);
    tcp_fastopen_context **slot = sk ? &tcp_sk(sk)->fastopen_ctx : &net->ipv4.tcp_fastopen_ctx;
    tcp_fastopen_context *octx = *slot;
    // The context is published only when it is complete, so a reader sees either the old keys or
    // the new ones, never a mix. The old context is freed after a grace period for the readers
    // still using it.
    rcu_assign_pointer(*slot, ctx);
    spin_unlock_bh(&tcp_fastopen_lock);
    if (octx)
        call_rcu(&octx->rcu, tcp_fastopen_ctx_free);
    return 0;
}

// Returns the number of keys, not of bytes, and key needs room for two. With a sock only its own
// keys are reported; unlike tcp_fastopen_get_ctx there is no fallback to the namespace.
int tcp_fastopen_get_cipher(net *net, sock *sk, u8 *key)
{
    int n = 0;
    rcu_read_lock();
    const tcp_fastopen_context *ctx = sk ? rcu_dereference(tcp_sk(sk)->fastopen_ctx)
                                         : rcu_dereference(net->ipv4.tcp_fastopen_ctx);
    if (ctx) {
        n = ctx->num;
        for (int i = 0; i < n; i++) {
            put_unaligned_le64(ctx->key[i].key[0], key + i * TCP_FASTOPEN_KEY_LENGTH);
            put_unaligned_le64(ctx->key[i].key[1], key + i * TCP_FASTOPEN_KEY_LENGTH + 8);
        }
    }
    rcu_read_unlock();
    return n;
}

// Call it inside an RCU read section and use the result only there. A listener's own keys hide the
// namespace's entirely.
tcp_fastopen_context *tcp_fastopen_get_ctx(const sock *sk)
{
    tcp_fastopen_context *ctx = rcu_dereference(tcp_sk(sk)->fastopen_ctx);
    if (!ctx)
        ctx = rcu_dereference(sock_net(sk)->ipv4.tcp_fastopen_ctx);
    return ctx;
}

// ---- the "tcp_fastopen_key" text ------------------------------------------------------------------------------

int tcp_fastopen_key_format(net *net, char *buf, size_t size)
{
    u8 key[TCP_FASTOPEN_KEY_BUF_LENGTH];
    int n = tcp_fastopen_get_cipher(net, nullptr, key);
    if (!n) {
        memset(key, 0, TCP_FASTOPEN_KEY_LENGTH);
        n = 1;
    }
    int off = 0;
    for (int i = 0; i < n; i++) {
        const u8 *k = key + i * TCP_FASTOPEN_KEY_LENGTH;
        // snprintf returns the wanted length, so off may pass size; from then on the room given is
        // 0 and off only counts. One key takes 4 × 8 + 3 = 35 characters, two with the comma 71.
        off += snprintf(buf + off, off < int(size) ? size - size_t(off) : 0, "%s%08x-%08x-%08x-%08x", i ? "," : "",
                        get_unaligned_le32(k), get_unaligned_le32(k + 4), get_unaligned_le32(k + 8),
                        get_unaligned_le32(k + 12));
    }
    WARN_ONCE(off >= int(size), "tcp_fastopen_key text truncated\n");
    memzero_explicit(key, sizeof(key));
    // The length without the NUL, cut to what the buffer really holds; size must be at least 1.
    return off < int(size) ? off : int(size) - 1;
}

// One key "%x-%x-%x-%x": four hexadecimal words of at most 32 bits; *end the first character
// after it.
static bool tcp_fastopen_parse_key(const char *s, const char **end, u8 *key)
{
    for (int w = 0; w < 4; w++) {
        if (w) {
            if (*s != '-')
                return false;
            s++;
        }
        u64 v = 0;
        int digits = 0;
        while (isxdigit(*s)) {
            v = v * 16 + u64(hex_to_bin(*s));
            // Tested after each digit, so v stays below 2^36 and cannot wrap. Leading zeros are
            // accepted in any number, while 100000000 is refused.
            if (v > 0xffffffffull)
                return false;
            s++;
            digits++;
        }
        if (!digits)
            return false;
        // The byte order matches tcp_fastopen_key_format: "1-2-3-4" is stored as 01 00 00 00 02 00
        // and so on, and reads back as 00000001-00000002-00000003-00000004.
        put_unaligned_le32(u32(v), key + 4 * w);
    }
    *end = s;
    return true;
}

int tcp_fastopen_key_parse_set(net *net, const char *text)
{
    // Blanks may surround the whole text but not the comma, and a newline may only follow it. The
    // keys are installed after all of the text has parsed, and a text with one key drops an
    // earlier backup.
    u8 key[TCP_FASTOPEN_KEY_BUF_LENGTH];
    const char *s = text, *end;
    while (*s == ' ' || *s == '\t')
        s++;
    if (!tcp_fastopen_parse_key(s, &end, key))
        return -EINVAL;
    bool backup = false;
    s = end;
    if (*s == ',') {
        if (!tcp_fastopen_parse_key(s + 1, &end, key + TCP_FASTOPEN_KEY_LENGTH))
            return -EINVAL;
        backup = true;
        s = end;
    }
    while (*s == ' ' || *s == '\t' || *s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    int err = tcp_fastopen_reset_cipher(net, nullptr, key, backup ? key + TCP_FASTOPEN_KEY_LENGTH : nullptr);
    memzero_explicit(key, sizeof(key));
    return err;
}

// ---- cookies ------------------------------------------------------------------------------------------------

bool __tcp_fastopen_cookie_gen_cipher(request_sock *req, const skbuff *syn, const siphash_key_t *key,
                                      tcp_fastopen_cookie *foc)
{
    (void)req;
    u64 h;
    if (ip_hdr(syn)->version_ihl >> 4 == 4) {
        const iphdr *iph = ip_hdr(syn);
        // Source and destination address lie next to each other in the header, so 8 bytes here and
        // 32 for IPv6 cover both. A cookie is therefore good for one client address at one server
        // address.
        h = __siphash_unaligned(&iph->saddr, 8, key);
    } else if (ip_hdr(syn)->version_ihl >> 4 == 6) {
        const ipv6hdr *ip6h = ipv6_hdr(syn);
        h = __siphash_unaligned(&ip6h->saddr, 32, key);
    } else {
        return false;
    }
    put_unaligned_be64(h, foc->val);
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    return true;
}

// The cookie of the primary key.
static void tcp_fastopen_cookie_gen(sock *sk, request_sock *req, const skbuff *syn, tcp_fastopen_cookie *foc)
{
    rcu_read_lock();
    // Without a context foc is not written, so the length of -1 set by tcp_try_fastopen stays and
    // no cookie is sent.
    const tcp_fastopen_context *ctx = tcp_fastopen_get_ctx(sk);
    if (ctx)
        __tcp_fastopen_cookie_gen_cipher(req, syn, &ctx->key[0], foc);
    rcu_read_unlock();
}

// Which key made the cookie: 1 the primary, 2 the backup, 0 none (valid then holds the cookie
// of the primary key).  Only cookies of this system's size can match.
static int tcp_fastopen_cookie_gen_check(sock *sk, request_sock *req, const skbuff *syn,
                                         const tcp_fastopen_cookie *orig, tcp_fastopen_cookie *valid_foc)
{
    int ret = 0;
    tcp_fastopen_cookie search_foc = {};
    search_foc.len = -1;
    tcp_fastopen_cookie *foc = valid_foc;
    rcu_read_lock();
    const tcp_fastopen_context *ctx = tcp_fastopen_get_ctx(sk);
    if (ctx) {
        for (int i = 0; i < ctx->num; i++) {
            __tcp_fastopen_cookie_gen_cipher(req, syn, &ctx->key[i], foc);
            if (foc->len == orig->len && orig->len == int(TCP_FASTOPEN_COOKIE_SIZE) &&
                !memcmp(foc->val, orig->val, TCP_FASTOPEN_COOKIE_SIZE)) {
                ret = i + 1;
                break;
            }
            // Only the first pass writes to valid_foc, which therefore keeps the primary key's
            // cookie even when the backup key matches. Later passes use the scratch cookie.
            foc = &search_foc;
        }
    }
    rcu_read_unlock();
    return ret;
}

// ---- the listener's queue -------------------------------------------------------------------------------------

void fastopen_queue_tune(sock *sk, int backlog)
{
    // The limit is the smaller of backlog and somaxconn: a backlog of 4096 under a somaxconn of
    // 1024 gives 1024. A limit of 0 makes tcp_fastopen_queue_check refuse every request.
    request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    int somaxconn = READ_ONCE(sock_net(sk)->somaxconn);
    WRITE_ONCE(queue->fastopenq_max_qlen, backlog < somaxconn ? backlog : somaxconn);
}

// Room for one more Fast Open request: an expired reset request may give up its place.
static bool tcp_fastopen_queue_check(sock *sk)
{
    request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    int max_qlen = READ_ONCE(queue->fastopenq_max_qlen);
    if (max_qlen == 0)
        return false;
    if (queue->fastopenq_qlen >= max_qlen) {
        spin_lock(&tcp_fastopen_lock);
        request_sock *req1 = queue->fastopenq_rskq_rst_head;
        // Reset requests are appended with the same hold time, so the head expires first; if it is
        // not yet due, none is.
        if (!req1 || time_after(req1->rsk_timer.expires, jiffies)) {
            spin_unlock(&tcp_fastopen_lock);
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENLISTENOVERFLOW);
            return false;
        }
        queue->fastopenq_rskq_rst_head = req1->dl_next;
        queue->fastopenq_qlen--;
        spin_unlock(&tcp_fastopen_lock);
        // Drops the reference that the reset list kept, after the lock is released.
        reqsk_put(req1);
    }
    return true;
}

bool tcp_fastopen_no_cookie(const sock *sk, const dst_entry *dst, int flag)
{
    // flag selects the server's or the client's bit of the sysctl, so both ends share this test.
    // The sock or the route can also waive the cookie.
    return (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & flag) || tcp_sk(sk)->fastopen_no_cookie ||
           (dst && tcp_dst_metric(dst, RTAX_FASTOPEN_NO_COOKIE));
}

// Unties the child sk from its request and returns the queue place taken in
// tcp_fastopen_create_child. The branches differ in who then owns the request: accept while it
// still has a child, nobody after reqsk_put, or the reset list.
void reqsk_fastopen_remove(sock *sk, request_sock *req, bool reset)
{
    sock *lsk = req->rsk_listener;
    request_sock_queue *queue = &inet_csk(lsk)->icsk_accept_queue;
    WRITE_ONCE(tcp_sk(sk)->fastopen_request_sock, static_cast<request_sock *>(nullptr));
    spin_lock_bh(&tcp_fastopen_lock);
    queue->fastopenq_qlen--;
    tcp_rsk(req)->tfo_listener = 0;
    if (req->sk) {
        // The child has not been accepted: accept releases the request.
        spin_unlock_bh(&tcp_fastopen_lock);
        return;
    }
    if (!reset || lsk->sk_state != TCP_LISTEN) {
        spin_unlock_bh(&tcp_fastopen_lock);
        reqsk_put(req);
        return;
    }
    // A reset request keeps its place for a while, so resets cannot be used to flood the queue.
    req->rsk_timer.expires = jiffies + TCP_FASTOPEN_RST_HOLD;
    req->dl_next = nullptr;
    if (queue->fastopenq_rskq_rst_head)
        queue->fastopenq_rskq_rst_tail->dl_next = req;
    else
        queue->fastopenq_rskq_rst_head = req;
    queue->fastopenq_rskq_rst_tail = req;
    // Balances the decrement above, so the request goes on filling a place until
    // tcp_fastopen_queue_check takes it off the list.
    queue->fastopenq_qlen++;
    spin_unlock_bh(&tcp_fastopen_lock);
}

// ---- server ---------------------------------------------------------------------------------------------------

void tcp_fastopen_add_skb(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    // end_seq counts the SYN as well as the data, so equality means there is nothing to queue. A
    // SYN with sequence 1000 and 100 bytes has end_seq 1101; rcv_nxt is 1001 on entry and 1101
    // afterwards.
    if (TCP_SKB_CB(skb)->end_seq == tp->rcv_nxt)
        return;
    skbuff *c = skb_clone(skb, GFP_ATOMIC);
    // rcv_nxt has not moved, so the data is not acknowledged and the peer has to send it again.
    if (!c)
        return;
    skb_dst_drop(c);
    // The clone is data only: no header, no SYN, the sequence of its first byte.
    tp->segs_received = 0;
    tp->segs_received += u32(skb_shinfo(c)->gso_segs ? skb_shinfo(c)->gso_segs : 1);
    skb_pull(c, tcp_hdr_doff(tcp_hdr(c)) * 4);
    sk_forced_mem_schedule(sk, int(c->truesize));
    skb_set_owner_r(c, sk);
    TCP_SKB_CB(c)->seq++;
    TCP_SKB_CB(c)->tcp_flags &= u16(~TCPHDR_SYN);
    tp->rcv_nxt = TCP_SKB_CB(c)->end_seq;
    __skb_queue_tail(&sk->sk_receive_queue, c);
    tp->syn_data_acked = 1;
    // Assigned rather than added, as these are the first bytes of the connection.
    tp->received_bytes = c->len;
    if (TCP_SKB_CB(c)->tcp_flags & TCPHDR_FIN)
        tcp_fin(sk);
}

static sock *tcp_fastopen_create_child(sock *sk, skbuff *skb, request_sock *req)
{
    bool own_req;
    sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
    if (!child)
        return nullptr;
    spin_lock(&tcp_fastopen_lock);
    inet_csk(sk)->icsk_accept_queue.fastopenq_qlen++;
    spin_unlock(&tcp_fastopen_lock);
    tcp_sock *tp = tcp_sk(child);
    rcu_assign_pointer(tp->fastopen_request_sock, req);
    tcp_rsk(req)->tfo_listener = 1;
    // The SYN's own window, unscaled.
    tp->snd_wnd = be16_to_cpu(tcp_hdr(skb)->window);
    tp->peer_max_window = tp->snd_wnd;
    // The SYN-ACK is retransmitted from the child's retransmission timer.
    req->timeout = TCP_TIMEOUT_INIT;
    tcp_reset_xmit_timer(child, ICSK_TIME_RETRANS,
                         req->timeout < tcp_rto_max(child) ? req->timeout : tcp_rto_max(child), false);
    refcount_set(&req->__req_common.skc_refcnt, 2);
    tcp_init_transfer(child, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB, skb);
    // tcp_fastopen_add_skb compares against rcv_nxt and advances it, so it must first stand just
    // after the SYN. The three copies below are made afterwards so that they include the accepted
    // data.
    tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tcp_fastopen_add_skb(child, skb);
    tcp_rsk(req)->req_rcv_nxt = tp->rcv_nxt;
    tp->rcv_wnd_base = tp->rcv_nxt;
    tp->rcv_wnd_max_edge = tp->rcv_nxt;
    return child;
}

// foc is input and output. A length of -1 means no cookie option, 0 a request for a cookie, and a
// positive one a cookie; on return it describes what the SYN-ACK is to carry. Null means the
// ordinary handshake goes on.
sock *tcp_try_fastopen(sock *sk, skbuff *skb, request_sock *req, tcp_fastopen_cookie *foc, const dst_entry *dst)
{
    bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
    int tcp_fastopen = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen);
    tcp_fastopen_cookie valid_foc = {};
    valid_foc.len = -1;
    if (foc->len == 0)
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENCOOKIEREQD);
    // The queue check comes last because it can evict an expired reset request, which a SYN with
    // neither data nor the option must not cause.
    if (!((tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) && tcp_fastopen_queue_check(sk))) {
        foc->len = -1;
        return nullptr;
    }
    int ret = 0;
    // The jump leaves ret at 0, so a child made without a cookie check takes the branch that sends
    // no cookie back.
    if (tcp_fastopen_no_cookie(sk, dst, TFO_SERVER_COOKIE_NOT_REQD))
        goto fastopen;
    if (foc->len == 0) {
        // A cookie request: send a cookie back, make no child.
        tcp_fastopen_cookie_gen(sk, req, skb, &valid_foc);
    } else if (foc->len > 0) {
        ret = tcp_fastopen_cookie_gen_check(sk, req, skb, foc, &valid_foc);
        if (!ret) {
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENPASSIVEFAIL);
        } else {
        fastopen:
            sock *child = tcp_fastopen_create_child(sk, skb, req);
            if (child) {
                if (ret == 2) {
                    // Made with the backup key: hand out the primary key's cookie.
                    valid_foc.exp = foc->exp;
                    *foc = valid_foc;
                    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENPASSIVEALTKEY);
                } else {
                    // Either the primary key made the client's cookie, which stays good, or no
                    // cookie was needed.
                    foc->len = -1;
                }
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENPASSIVE);
                tcp_sk(child)->fastopen_child = 1;
                return child;
            }
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENPASSIVEFAIL);
        }
    }
    // No child was made. After a request or a cookie that did not match, valid_foc holds a fresh
    // cookie for the client's next attempt; otherwise its length is still -1.
    valid_foc.exp = foc->exp;
    *foc = valid_foc;
    return nullptr;
}

void tcp_rcv_synrecv_state_fastopen(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    // A SYN-ACK retransmission that turned out needless is undone.
    if (icsk->icsk_ca_state == TCP_CA_Loss && !tp->unacked_segs)
        tcp_try_undo_loss_fastopen(sk);
    // A start of 0 means no timeout episode is open. The unsigned difference survives a wrap of
    // the millisecond clock: from 0xfffffff0 to 0x10 it is 32.
    if (tp->rto_episode_start_ms) {
        tp->rto_time_ms += u32(tcp_clock_ms()) - tp->rto_episode_start_ms;
        tp->rto_episode_start_ms = 0;
    }
    icsk->icsk_retransmits = 0;
    if (!tp->retrans_segs && !tp->total_retrans_segs)
        tp->first_retrans_time = 0;
    request_sock *req = tp->fastopen_request_sock;
    // The handshake is complete, so reset is false and the request does not go on the reset list.
    if (req)
        reqsk_fastopen_remove(sk, req, false);
    // The timer was armed for the SYN-ACK; it now has to serve data the child may have sent in the
    // meantime.
    tcp_rearm_rto(sk);
}

// ---- client ---------------------------------------------------------------------------------------------------

bool tcp_fastopen_cookie_check(sock *sk, u16 *mss, tcp_fastopen_cookie *cookie)
{
    tcp_fastopen_cache_get(sk, mss, cookie);
    // The guard is asked before the cookie exemptions, so a pause also holds for socks that need
    // no cookie.
    if (tcp_fastopen_active_should_disable(sk)) {
        cookie->len = -1;
        return false;
    }
    if (tcp_fastopen_no_cookie(sk, sk->sk_dst_cache, TFO_CLIENT_NO_COOKIE)) {
        cookie->len = -1;
        return true;
    }
    if (cookie->len > 0)
        return true;
    tcp_sk(sk)->fastopen_client_fail = 1;
    return false;
}

// True means the connect is put off until there is data to send with the SYN. *err is written only
// when the allocation fails, so the caller must have set it to 0.
bool tcp_fastopen_defer_connect(sock *sk, int *err)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_fastopen_cookie cookie = {};
    cookie.len = -1;
    u16 mss;
    if (tp->fastopen_connect && !tp->client_fastopen) {
        if (tcp_fastopen_cookie_check(sk, &mss, &cookie)) {
            inet_set_bit(inet_sk(sk), INET_FLAGS_DEFER_CONNECT);
            return true;
        }
        // No cookie yet: the SYN asks for one.
        tp->client_fastopen = static_cast<tcp_fastopen_request *>(kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation));
        if (tp->client_fastopen)
            tp->client_fastopen->cookie = cookie;
        else
            *err = -ENOBUFS;
    }
    return false;
}

bool tcp_rcv_fastopen_synack(sock *sk, skbuff *synack, tcp_fastopen_cookie *cookie)
{
    tcp_sock *tp = tcp_sk(sk);
    // Data the SYN-ACK acknowledged must have left the retransmit queue before this call: whatever
    // is still at its head counts as not taken by the server.
    skbuff *data = tp->syn_data ? tcp_rtx_queue_head(sk) : nullptr;
    u16 mss = tp->rx_opts.mss_limit, try_exp = 0;
    bool syn_drop = false;
    if (mss == tp->rx_opts.user_mss) {
        // The user's limit set the clamp: the peer's own MSS is what the cache wants.
        tcp_options_received opt = {};
        tcp_parse_options(sock_net(sk), synack, &opt, 0, nullptr);
        mss = opt.mss_limit;
    }
    if (!tp->syn_fastopen) {
        // An unsolicited cookie is ignored.
        cookie->len = -1;
    } else if (tp->total_retrans_segs) {
        // The SYN was sent again, and the answer has no cookie and leaves data unacknowledged.
        // That suggests the SYN with data was lost on the way, and the cache is told so.
        syn_drop = cookie->len < 0 && data;
    } else if (cookie->len < 0 && !tp->syn_data) {
        // A cookie was asked for and none came. The value tells the cache which form of the option
        // this SYN used, so the next attempt can differ.
        try_exp = tp->syn_fastopen_exp ? 2 : 1;
    }
    tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);
    if (data) {
        // The data of the SYN was not acknowledged: send it again after the handshake.
        tp->fastopen_client_fail = tp->total_retrans_segs ? 3 : 2;
        for (skbuff *skb = data; skb; skb = skb_rb_next(skb))
            tcp_mark_skb_lost(sk, skb);
        tcp_non_congestion_loss_retransmit(sk);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENACTIVEFAIL);
        return true;
    }
    // Nothing of the SYN's data is left in the queue, so the server took it, if there was any.
    tp->syn_data_acked = tp->syn_data;
    if (tp->syn_data_acked) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENACTIVE);
        // The SYN and its data were counted as two packets.
        if (tp->delivered_segs > 1)
            --tp->delivered_segs;
    }
    // The SYN-ACK may itself carry data from the server, which is queued in the same way as a
    // SYN's.
    tcp_fastopen_add_skb(sk, synack);
    return false;
}

// ---- the black-hole guard --------------------------------------------------------------------------------------

void tcp_fastopen_active_disable(sock *sk)
{
    net *net = sock_net(sk);
    // A timeout of 0 turns the guard off: nothing is recorded here, and
    // tcp_fastopen_active_should_disable returns false.
    if (!READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout))
        return;
    WRITE_ONCE(net->ipv4.tfo_active_disable_stamp, jiffies);
    // The stamp is written before the count, which readers test first.
    smp_mb();
    atomic_inc(&net->ipv4.tfo_active_disable_times);
    NET_INC_STATS(net, EXT_MIB_TCPFASTOPENBLACKHOLE);
}

bool tcp_fastopen_active_should_disable(sock *sk)
{
    net *net = sock_net(sk);
    unsigned int timeout = unsigned(READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout));
    int times = atomic_read(&net->ipv4.tfo_active_disable_times);
    if (!times || !timeout)
        return false;
    // 2^(n-1) × the timeout, the power at most 6.
    int multiplier = 1 << (times - 1 < TCP_FASTOPEN_BLACKHOLE_MAX_SHIFT ? times - 1 : TCP_FASTOPEN_BLACKHOLE_MAX_SHIFT);
    // Pairs with the barrier in tcp_fastopen_active_disable: whoever sees the new count also sees
    // its stamp. Otherwise a fresh count could meet an old stamp and the pause would seem to be
    // over already.
    smp_rmb();
    // Counted from the latest detection: with a timeout of 3600 seconds and a count of 3 the
    // multiplier is 4, which gives 14400 seconds.
    unsigned long until = READ_ONCE(net->ipv4.tfo_active_disable_stamp) + unsigned(multiplier) * timeout * HZ;
    if (time_before(jiffies, until))
        return true;
    // The period is over: the next connection checks whether the path works.
    tcp_sk(sk)->syn_fastopen_check = 1;
    // The count is kept. tcp_fastopen_active_disable_ofo_check clears it once data has come
    // through; a new failure before that doubles the pause, up to the cap.
    return false;
}

void tcp_fastopen_active_disable_ofo_check(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->syn_fastopen)
        return;
    if (!tp->data_segs_received) {
        // Only a FIN arrived, out of order: a middlebox ate the data.
        skbuff *skb = skb_rb_first(&tp->ooo_queue);
        if (skb && !skb_rb_next(skb)) {
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
                tcp_fastopen_active_disable(sk);
        }
    } else if (tp->syn_fastopen_check && atomic_read(&sock_net(sk)->ipv4.tfo_active_disable_times)) {
        dst_entry *dst = sk->sk_dst_cache;
        // Success over loopback says nothing about the paths outside, so it does not clear the
        // count.
        if (!(dst && dst->dev && (dst->dev->flags & IFF_LOOPBACK)))
            atomic_set(&sock_net(sk)->ipv4.tfo_active_disable_times, 0);
    }
}

bool tcp_fastopen_active_detect_blackhole(sock *sk, bool expired)
{
    const tcp_sock *tp = tcp_sk(sk);
    // Holds the timeouts before the current one, so 2 stands for the third. Testing for exactly 2
    // keeps later timeouts of the same run from lengthening the pause again; expired covers a sock
    // that gives up sooner.
    u32 timeouts = inet_csk(sk)->icsk_retransmits;
    // The third timeout in a row of a Fast Open SYN, or the caller's time limit.
    if ((tp->syn_fastopen || tp->syn_data || tp->syn_data_acked) && (timeouts == 2 || (timeouts < 2 && expired))) {
        tcp_fastopen_active_disable(sk);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPFASTOPENACTIVEFAIL);
        return true;
    }
    return false;
}

} // namespace vorel
