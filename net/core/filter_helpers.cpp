// Helpers packet programs call on network objects: packet data access, checksums, layout
// changes, packet metadata, tunnel metadata, socks and socket lookups, cookies and XDP buffers.
// Each takes the five argument registers of a helper call and returns R0: a negative error
// number or its result.  Helpers that write a caller's buffer fill it completely (zeroed on
// failure); helpers that may move the packet's data recompute the program's data pointers.
#include <uapi/vorel/socket.h>
#include <uapi/vorel/un.h>
#include <vorel/bpf_net.h>
#include <vorel/dst.h>
#include <vorel/etherdevice.h>
#include <vorel/flow_dissector.h>
#include <vorel/gso.h>
#include <vorel/inet.h>
#include <vorel/inet_sock.h>
#include <vorel/inetdevice.h>
#include <vorel/ip_fib.h>
#include <vorel/ip_sockglue.h>
#include <vorel/neighbour.h>
#include <vorel/printk.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/sock.h>
#include <vorel/sock_diag.h>
#include <vorel/sock_reuseport.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

// Helper arguments arrive as 64-bit registers, so a pointer is carried as an integer and turned
// back here. No null or type check is made: each caller must know what its register holds.
template <typename T> T *ptr_arg(u64 v) { return reinterpret_cast<T *>(uintptr_t(v)); }
// Widening through s64 sign-extends the error: -14 becomes 0xfffffffffffffff2, so a program that
// reads R0 as signed still sees a negative number. A plain u32 step in between would turn it into
// a large positive result. Zero and positive values pass unchanged.
inline u64 err_ret(int err) { return u64(s64(err)); }

constexpr be16 ETH_P_IP_BE = be16::from_cpu(0x0800), ETH_P_IPV6_BE = be16::from_cpu(0x86dd),
               ETH_P_8021Q_BE = be16::from_cpu(0x8100), ETH_P_8021AD_BE = be16::from_cpu(0x88a8),
               ETH_P_TEB_BE = be16::from_cpu(0x6558);
// Header lengths without IPv4 options or IPv6 extension headers. Their difference, 20, is the room
// that a protocol change inserts or removes.
constexpr u32 IPV4_HLEN = 20, IPV6_HLEN = 40;
// In one's-complement arithmetic 0 and 0xffff are the same value, but UDP reads a stored 0 as "no
// checksum". bpf_l4_csum_replace writes this form when it is asked to keep the two apart.
constexpr u16 CSUM_MANGLED_0 = 0xffff;

// A 16-bit value a program passes in a register, as the stored form of a big-endian field.
inline be16 be16_arg(u64 v) { return be16{u16(v)}; }

// The one's-complement fold of a 32-bit sum to 16 bits, not inverted.
inline u32 csum_from32to16(u32 sum)
{
    // Two rounds are needed because the first addition can carry again. For 0x1ffff the first
    // round gives 0xffff + 1 = 0x10000, and the second gives 0 + 1 = 1.
    sum = (sum & 0xffff) + (sum >> 16);
    return (sum & 0xffff) + (sum >> 16);
}

void skb_clear_hash_fields(skbuff *skb)
{
    // The value and both flags go together: bpf_get_hash_recalc computes a new hash only when
    // neither flag is set, so a flag left behind would keep a stale or zero hash in use.
    skb->hash = 0;
    skb->sw_hash = 0;
    skb->l4_hash = 0;
}

// A complete checksum minus (or plus) bytes at offset off of the packet.
void postpull_rcsum_at(skbuff *skb, const void *start, unsigned int len, unsigned int off)
{
    // The offset matters because a one's-complement sum pairs bytes: a block that starts at an odd
    // offset contributes with its bytes swapped. A partial checksum whose start now lies before
    // data can no longer be completed, so that state is dropped to none.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_sub(skb->csum, csum_partial(start, int(len), 0), int(off));
    else if (skb->ip_summed == CHECKSUM_PARTIAL && int(skb->csum_start) - int(skb_headroom(skb)) < 0)
        skb->ip_summed = CHECKSUM_NONE;
}
void postpush_rcsum_at(skbuff *skb, const void *start, unsigned int len, unsigned int off)
{
    // The counterpart of postpull_rcsum_at. A rewrite subtracts the old bytes, changes them and
    // adds the new ones with the same offset, so the full-packet sum keeps matching the data.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_add(skb->csum, csum_partial(start, int(len), 0), int(off));
}

} // namespace

// ---- data pointers and writability ---------------------------------------------------------

void bpf_compute_data_pointers(skbuff *skb)
{
    // These are the bounds a program compares its direct packet pointers with. data_end covers the
    // linear head only, so bytes held in fragments are out of direct reach until they are pulled
    // in. Anything that moves data or changes the head length has to run this again.
    bpf_skb_data_end *cb = bpf_skb_cb(skb);
    cb->data_meta = skb->data - skb_shinfo(skb)->meta_len;
    cb->data_end = skb->data + skb_headlen(skb);
}

// The pointers are recomputed even when the call fails, because the attempt may already have
// replaced the packet's head.
int bpf_try_make_writable(skbuff *skb, unsigned int len)
{
    int err = skb_ensure_writable(skb, len);
    bpf_compute_data_pointers(skb);
    return err;
}

// ---- packet data access --------------------------------------------------------------------

int __bpf_skb_load_bytes(const skbuff *skb, u32 offset, void *to, u32 len)
{
    // The limits come first since skb_copy_bits takes signed ints: 0x80000000 would arrive as a
    // negative offset. On failure the whole destination is zeroed, so the program cannot read what
    // its buffer held before.
    if (offset > 0x7fffffffu || len > 0x7fffffffu || skb_copy_bits(skb, int(offset), to, int(len)) < 0) {
        memset(to, 0, len);
        return -EFAULT;
    }
    return 0;
}

u64 bpf_skb_load_bytes(u64 skb, u64 offset, u64 to, u64 len, u64)
{
    return err_ret(__bpf_skb_load_bytes(ptr_arg<skbuff>(skb), u32(offset), ptr_arg<void>(to), u32(len)));
}

// Bytes of the linear part counted from the link-layer (0) or the network header (1).
static int skb_load_relative(const skbuff *skb, u32 offset, void *to, u32 len, u32 start_header)
{
    const u8 *start;
    // Only the low 32 bits of the register reach this test. A limit of 0xffff also keeps the
    // pointer additions below small.
    if (offset > 0xffff)
        goto err;
    switch (start_header) {
    case 0:
        // Without a recorded link-layer header there is no base to count from, so the read fails
        // instead of using an arbitrary address. The network header has no such test here.
        if (!skb_mac_header_was_set(skb))
            goto err;
        start = skb_mac_header(skb);
        break;
    case 1:
        start = skb_network_header(skb);
        break;
    default:
        goto err;
    }
    // Three bounds: the range begins inside the buffer, ends at or before the linear tail, and
    // does not wrap around the address space. Data in fragments is not reached, unlike with
    // skb_copy_bits, so such a read gives -EFAULT and a zeroed buffer.
    if (start + offset >= skb->head && start + offset + len <= skb_tail_pointer(skb) && start + offset + len >= start) {
        memcpy(to, start + offset, len);
        return 0;
    }
err:
    memset(to, 0, len);
    return -EFAULT;
}

u64 bpf_skb_load_bytes_relative(u64 skb, u64 offset, u64 to, u64 len, u64 start_header)
{
    return err_ret(skb_load_relative(ptr_arg<skbuff>(skb), u32(offset), ptr_arg<void>(to), u32(len), u32(start_header)));
}

u64 bpf_flow_dissector_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64)
{
    const bpf_flow_dissector *fd = ptr_arg<bpf_flow_dissector>(ctx);
    void *buf = ptr_arg<void>(to);
    // The dissector context can lack a packet, so both pointers are tested before the copy. Each
    // failure takes the same path, which clears the caller's buffer and returns -EFAULT.
    if (u32(offset) > 0xffff || !fd || !fd->skb || u32(len) > 0x7fffffffu ||
        skb_copy_bits(fd->skb, int(u32(offset)), buf, int(u32(len))) < 0) {
        memset(buf, 0, u32(len));
        return err_ret(-EFAULT);
    }
    return 0;
}

u64 sk_reuseport_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64)
{
    const sk_reuseport_kern *r = ptr_arg<sk_reuseport_kern>(ctx);
    return err_ret(__bpf_skb_load_bytes(r->skb, u32(offset), ptr_arg<void>(to), u32(len)));
}

u64 sk_reuseport_load_bytes_relative(u64 ctx, u64 offset, u64 to, u64 len, u64 start_header)
{
    const sk_reuseport_kern *r = ptr_arg<sk_reuseport_kern>(ctx);
    return err_ret(skb_load_relative(r->skb, u32(offset), ptr_arg<void>(to), u32(len), u32(start_header)));
}

// The selection check of a reuseport program: the sock chosen must belong to the group the
// program runs for; otherwise the error names how it differs.
static int reuseport_select_check(sk_reuseport_kern *r, sock *selected)
{
    if (!selected)
        return -ENOENT;
    reuseport_group *g = sk_reuseport_group(selected);
    // Membership is judged by group id, not by the address of the group. On a mismatch the tests
    // run from the most to the least telling: other protocol, other family, then a sock in another
    // group (-EBADFD) or in none (-EINVAL).
    if (!g || g->group_id != r->reuseport_id) {
        if (selected->sk_protocol != r->sk->sk_protocol)
            return -EPROTOTYPE;
        if (selected->__sk_common.skc_family != r->sk->__sk_common.skc_family)
            return -EAFNOSUPPORT;
        return g ? -EBADFD : -EINVAL;
    }
    r->selected_sk = selected;
    return 0;
}

u64 sk_select_reuseport(u64 ctx, u64, u64, u64, u64)
{
    // Socket maps of reuseport socks cannot be made on this system, so no key has a sock.
    sock *selected = nullptr;
    return err_ret(reuseport_select_check(ptr_arg<sk_reuseport_kern>(ctx), selected));
}

sock *bpf_run_sk_reuseport(reuseport_group *reuse, sock *sk, bpf_prog *prog, skbuff *skb, sock *migrating_sk,
                           u32 hash)
{
    // The context lives on this stack frame and is valid only while the program runs. The
    // sk_reuseport helpers receive its address as their ctx argument.
    sk_reuseport_kern ctx{};
    ctx.skb = skb;
    ctx.data_end = skb->data + skb_headlen(skb);
    ctx.selected_sk = nullptr;
    ctx.reuseport_id = reuse->group_id;
    ctx.bind_inany = reuse->any_address;
    ctx.sk = sk;
    ctx.migrating_sk = migrating_sk;
    ctx.hash = hash;
    u32 verdict = bpf_prog_run(prog, &ctx);
    // There are three outcomes for the caller to tell apart: an error pointer when the program
    // does not pass the packet, null when it passes without choosing a sock, and the chosen sock
    // otherwise.
    if (verdict != SK_PASS)
        return ERR_PTR<sock>(-ECONNREFUSED);
    return ctx.selected_sk;
}

int __bpf_skb_store_bytes(skbuff *skb, u32 offset, const void *from, u32 len, u64 flags)
{
    // Unknown flag bits are refused before the packet is touched, so a failing call leaves the
    // bytes as they were.
    if (flags & ~(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH))
        return -EINVAL;
    // Subtracting instead of adding avoids overflow: with offset 0x7ffffff0 and len 0x20 the limit
    // for len is 0xf and the call fails. After this test offset + len fits a signed int.
    if (offset > 0x7fffffffu || len > 0x7fffffffu - offset)
        return -EFAULT;
    // This may replace the packet's head, so ptr is taken from skb->data only afterwards; an
    // address computed earlier could point into a freed buffer.
    if (bpf_try_make_writable(skb, offset + len))
        return -EFAULT;
    if (offset + len > skb_headlen(skb))
        return -EFAULT;
    u8 *ptr = skb->data + offset;
    // The old bytes must leave the sum before memcpy overwrites them, and the new ones are added
    // after it. Swapping these steps would subtract the wrong data.
    if (flags & BPF_F_RECOMPUTE_CSUM)
        postpull_rcsum_at(skb, ptr, len, offset);
    memcpy(ptr, from, len);
    if (flags & BPF_F_RECOMPUTE_CSUM)
        postpush_rcsum_at(skb, ptr, len, offset);
    if (flags & BPF_F_INVALIDATE_HASH)
        skb_clear_hash_fields(skb);
    return 0;
}

u64 bpf_skb_store_bytes(u64 skb, u64 offset, u64 from, u64 len, u64 flags)
{
    return err_ret(__bpf_skb_store_bytes(ptr_arg<skbuff>(skb), u32(offset), ptr_arg<const void>(from), u32(len), flags));
}

u64 bpf_skb_pull_data(u64 skb_arg, u64 len, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    // A length of 0 asks for the present linear part to be made writable without pulling in more.
    // Passing 0 on directly would guarantee nothing about the header bytes.
    return err_ret(bpf_try_make_writable(skb, u32(len) ? u32(len) : skb_headlen(skb)));
}

u64 sk_skb_pull_data(u64 skb, u64 len, u64, u64, u64) { return bpf_skb_pull_data(skb, len, 0, 0, 0); }

u64 bpf_skb_meta_pointer(u64 skb_arg, u64 offset, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    // Metadata sits directly in front of the link-layer header: with meta_len 8, offset 0 is 8
    // bytes before that header. No bound is applied to offset here.
    return u64(uintptr_t(skb_mac_header(skb) - skb_shinfo(skb)->meta_len + u32(offset)));
}

u64 __bpf_skb_meta_store_bytes(u64 skb_arg, u64 offset, u64 from, u64 len, u64 flags)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    if (flags)
        return err_ret(-EINVAL);
    u32 meta_len = skb_shinfo(skb)->meta_len;
    // Written as a subtraction so that it cannot wrap. With meta_len 8 and offset 4, at most 4
    // bytes may be stored; offset 8 with length 0 is still accepted.
    if (u32(offset) > meta_len || u32(len) > meta_len - u32(offset))
        return err_ret(-EFAULT);
    // A clone shares the buffer that holds the metadata, so a write here would show in the other
    // packet as well. If the packet is still cloned after the attempt, the store is refused.
    if (skb_ensure_writable(skb, 0) || skb_cloned(skb))
        return err_ret(-EFAULT);
    memcpy(skb_mac_header(skb) - meta_len + u32(offset), ptr_arg<const void>(from), u32(len));
    return 0;
}

// Dynamic pointers over a packet or an XDP buffer: its bytes and their length.
static u64 dynptr_init(void *obj, u32 size, u64 flags, u64 ptr, bool rdonly)
{
    bpf_dynptr_kern *d = ptr_arg<bpf_dynptr_kern>(ptr);
    // On bad flags the descriptor is cleared, so a program that ignores the error holds one with
    // no data and size 0.
    if (flags) {
        if (d)
            memset(d, 0, sizeof(*d));
        return err_ret(-EINVAL);
    }
    if (d) {
        // What is stored is the packet or buffer object, not the address of its bytes, so whoever
        // reads through the descriptor has to know which kind of object it wraps.
        d->data = obj;
        // The size is a snapshot taken when the descriptor is made. A later change of the packet's
        // length does not alter it.
        d->size = size;
        d->offset = 0;
        d->rdonly = rdonly;
    }
    return 0;
}
u64 bpf_dynptr_from_skb(u64 skb, u64 flags, u64 ptr, u64, u64)
{
    return dynptr_init(ptr_arg<void>(skb), ptr_arg<skbuff>(skb)->len, flags, ptr, false);
}
u64 bpf_dynptr_from_skb_rdonly(u64 skb, u64 flags, u64 ptr, u64, u64)
{
    return dynptr_init(ptr_arg<void>(skb), ptr_arg<skbuff>(skb)->len, flags, ptr, true);
}
u64 bpf_dynptr_from_skb_meta(u64 skb, u64 flags, u64 ptr, u64, u64)
{
    return dynptr_init(ptr_arg<void>(skb), skb_shinfo(ptr_arg<skbuff>(skb))->meta_len, flags, ptr, false);
}
u64 bpf_dynptr_from_xdp(u64 xdp, u64 flags, u64 ptr, u64, u64)
{
    // The length counts fragments too, so the descriptor covers more than the range between data
    // and data_end.
    return dynptr_init(ptr_arg<void>(xdp), u32(bpf_xdp_get_buff_len(xdp, 0, 0, 0, 0)), flags, ptr, false);
}

// ---- checksums -----------------------------------------------------------------------------

// Incremental updates of a 16-bit one's-complement checksum; the values are in the same byte
// order as the checksum field (the packet's).
static void csum_replace_by_diff(u16 *sum, u32 diff)
{
    *sum = u16(csum_fold(csum_add(diff, ~u32(*sum) & 0xffff)));
}
static void csum_replace4(u16 *sum, u32 from, u32 to)
{
    // The stored checksum is inverted, so it is inverted back, the old value is subtracted, the
    // new one added, and the fold inverts again. With sum 0x1234, from 1 and to 2: 0xedcb becomes
    // 0xedca, then 0xedcc, and the field becomes 0x1233.
    u32 tmp = csum_sub(~u32(*sum) & 0xffff, from);
    *sum = u16(csum_fold(csum_add(tmp, to)));
}

u64 bpf_l3_csum_replace(u64 skb_arg, u64 offset, u64 from, u64 to, u64 flags)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    if (flags & ~BPF_F_HDR_FIELD_MASK)
        return err_ret(-EINVAL);
    // A checksum field is 16 bits wide and lies at an even offset in the packet, so an odd offset
    // is refused.
    if (u32(offset) > 0xffff || (offset & 1))
        return err_ret(-EFAULT);
    // Both tests are needed: the first gives a private, linear field, which may move the packet's
    // head, and the second confirms that the two bytes are really within the linear part.
    if (bpf_try_make_writable(skb, u32(offset) + 2) || u32(offset) + 2 > skb_headlen(skb))
        return err_ret(-EFAULT);
    u16 sum;
    memcpy(&sum, skb->data + offset, 2);
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    case 0: {
        // Size 0 means that "to" already holds a difference, such as bpf_csum_diff returns. There
        // is no old value then, so a nonzero "from" marks a wrong call.
        if (from != 0)
            return err_ret(-EINVAL);
        // A difference from bpf_csum_diff sums big-endian words: so is the field taken.
        u16 be_sum = get_unaligned_be16(skb->data + offset);
        csum_replace_by_diff(&be_sum, u32(to));
        put_unaligned_be16(be_sum, skb->data + offset);
        return 0;
    }
    case 2:
        csum_replace4(&sum, u16(from), u16(to));
        break;
    case 4:
        csum_replace4(&sum, u32(from), u32(to));
        break;
    default:
        return err_ret(-EINVAL);
    }
    memcpy(skb->data + offset, &sum, 2);
    return 0;
}

u64 bpf_l4_csum_replace(u64 skb_arg, u64 offset, u64 from, u64 to, u64 flags)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    bool is_pseudo = flags & BPF_F_PSEUDO_HDR;
    bool is_mmzero = flags & BPF_F_MARK_MANGLED_0;
    bool do_mforce = flags & BPF_F_MARK_ENFORCE;
    bool is_ipv6 = flags & BPF_F_IPV6;
    if (flags & ~(BPF_F_MARK_MANGLED_0 | BPF_F_MARK_ENFORCE | BPF_F_PSEUDO_HDR | BPF_F_HDR_FIELD_MASK | BPF_F_IPV6))
        return err_ret(-EINVAL);
    if (u32(offset) > 0xffff || (offset & 1))
        return err_ret(-EFAULT);
    if (bpf_try_make_writable(skb, u32(offset) + 2) || u32(offset) + 2 > skb_headlen(skb))
        return err_ret(-EFAULT);
    auto *ptr = reinterpret_cast<sum16 *>(skb->data + offset);
    // A zero UDP checksum means that the sender computed none. With BPF_F_MARK_MANGLED_0 such a
    // field stays untouched and the call succeeds, since an update would turn "none" into a wrong
    // checksum. BPF_F_MARK_ENFORCE asks for the update anyway.
    if (is_mmzero && !do_mforce && !*ptr)
        return 0;
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    case 0:
        if (from != 0)
            return err_ret(-EINVAL);
        // The pseudo-header flag is passed on because a change to an address also affects the
        // checksum state kept in the packet, while a change within the payload is handled
        // differently.
        inet_proto_csum_replace_by_diff(ptr, skb, wsum(to), is_pseudo, is_ipv6);
        break;
    case 2:
        inet_proto_csum_replace4(ptr, skb, u16(from), u16(to), is_pseudo);
        break;
    case 4:
        inet_proto_csum_replace4(ptr, skb, u32(from), u32(to), is_pseudo);
        break;
    default:
        return err_ret(-EINVAL);
    }
    // An update can end in 0, which UDP would read as "no checksum". The equal value 0xffff is
    // stored instead.
    if (is_mmzero && !*ptr)
        *ptr = CSUM_MANGLED_0;
    return 0;
}

u64 bpf_csum_diff(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed)
{
    // A null buffer is accepted as long as its size is 0. That gives three uses: only "to" for
    // added data, only "from" for removed data, and both for a replacement.
    if ((from_size && !from) || (to_size && !to) || u32(from_size) > 0x7fffffffu || u32(to_size) > 0x7fffffffu)
        return err_ret(-EINVAL);
    // The seed enters the "to" sum, so a result can be passed as the seed of the next call to
    // build one difference over several separate ranges.
    wsum to_sum = csum_partial(ptr_arg<const void>(to), int(u32(to_size)), wsum(seed));
    wsum from_sum = csum_partial(ptr_arg<const void>(from), int(u32(from_size)), 0);
    // Folding keeps the result within 16 bits, so it cannot be mistaken for a negative error in
    // R0. Sums of 3 for "to" and 1 for "from" give 2.
    return csum_from32to16(csum_sub(to_sum, from_sum));
}

u64 bpf_csum_update(u64 skb_arg, u64 csum, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    // Only a complete checksum holds a sum over the packet that can be adjusted. In the other
    // states skb->csum has no such meaning, so the call is refused.
    if (skb->ip_summed != CHECKSUM_COMPLETE)
        return err_ret(-ENOTSUPP);
    skb->csum = csum_add(skb->csum, wsum(csum));
    return skb->csum;
}

// The level counts from 0, so a limit of 3 stands for up to four verified checksums.
constexpr u8 SKB_MAX_CSUM_LEVEL = 3;

u64 bpf_csum_level(u64 skb_arg, u64 level, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    switch (level) {
    case BPF_CSUM_LEVEL_INC:
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            // At the limit the level stays where it is and the call still returns 0. The program
            // is not told that nothing changed.
            if (skb->csum_level < SKB_MAX_CSUM_LEVEL)
                skb->csum_level++;
        } else if (skb->ip_summed == CHECKSUM_NONE) {
            // Raising from "none" marks the first checksum as verified, which is level 0 and not
            // level 1.
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            skb->csum_level = 0;
        }
        return 0;
    case BPF_CSUM_LEVEL_DEC:
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            // Level 0 still vouches for one checksum, so going below it means that none is
            // verified. Decreasing from level 2 therefore takes three calls to reach
            // CHECKSUM_NONE.
            if (skb->csum_level == 0)
                skb->ip_summed = CHECKSUM_NONE;
            else
                skb->csum_level--;
        }
        return 0;
    case BPF_CSUM_LEVEL_RESET:
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum_level = 0;
        }
        return 0;
    case BPF_CSUM_LEVEL_QUERY:
        // The level alone would be ambiguous, as 0 is a valid answer. A packet without verified
        // checksums gives -EACCES instead.
        return skb->ip_summed == CHECKSUM_UNNECESSARY ? skb->csum_level : err_ret(-EACCES);
    default:
        return err_ret(-EINVAL);
    }
}

u64 bpf_skb_ecn_set_ce(u64 skb_arg, u64, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    int noff = skb_network_offset(skb);
    // The result is a yes or no rather than an error number: 1 when the packet carries the
    // congestion mark on return, 0 when it could not be marked.
    if (noff < 0)
        return 0;
    if (skb->protocol == ETH_P_IP_BE) {
        // The header must be linear and private before the write, and iph is read only after this
        // call because the head may have moved.
        if (skb_ensure_writable(skb, unsigned(noff) + IPV4_HLEN) || unsigned(noff) + IPV4_HLEN > skb_headlen(skb))
            return 0;
        u8 *iph = skb_network_header(skb);
        u8 tos = iph[1];
        if (!(tos & 3))
            return 0; // not ECN-capable
        // The packet is already marked, so neither the field nor the checksum needs to change.
        if ((tos & 3) == 3)
            return 1;
        // TOS is the second byte of the header's first 16-bit word, so that whole word is what the
        // checksum sees change. Both words and the checksum are copied in memory order, which
        // works because a one's-complement sum gives matching results in either byte order when
        // all operands use the same one. A TOS of 0x02 becomes 0x03.
        u16 sum, old_word, new_word;
        memcpy(&old_word, iph, 2);
        iph[1] = u8(tos | 3);
        memcpy(&new_word, iph, 2);
        memcpy(&sum, iph + 10, 2);
        csum_replace4(&sum, old_word, new_word);
        memcpy(iph + 10, &sum, 2);
        return 1;
    }
    if (skb->protocol == ETH_P_IPV6_BE) {
        if (skb_ensure_writable(skb, unsigned(noff) + IPV6_HLEN) || unsigned(noff) + IPV6_HLEN > skb_headlen(skb))
            return 0;
        u8 *ip6h = skb_network_header(skb);
        // The traffic class straddles the first two bytes: its ECN bits are bits 4-5 of byte 1.
        u8 ecn = u8((ip6h[1] >> 4) & 3);
        if (!ecn)
            return 0;
        // IPv6 has no header checksum, so the mark needs no counterpart to the IPv4 update. 0x30
        // sets exactly the two ECN bits and leaves the flow label bits in the low half of the byte
        // alone.
        ip6h[1] = u8(ip6h[1] | 0x30);
        return 1;
    }
    return 0;
}

// ---- layout changes ------------------------------------------------------------------------

u64 bpf_skb_vlan_push(u64 skb_arg, u64 proto, u64 tci, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    be16 vlan_proto = be16_arg(proto);
    // Any protocol other than 802.1ad is replaced by 802.1Q without an error, so a program may
    // pass 0 to get an ordinary tag.
    if (vlan_proto != ETH_P_8021AD_BE)
        vlan_proto = ETH_P_8021Q_BE;
    int ret = skb_vlan_push(skb, vlan_proto, u16(tci));
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 bpf_skb_vlan_pop(u64 skb_arg, u64, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    int ret = skb_vlan_pop(skb);
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 bpf_skb_change_type(u64 skb_arg, u64 type, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    // Both the present and the requested type must be among the ordinary receive types, so a
    // packet with a special type cannot be relabelled.
    if (skb->pkttype > PACKET_OTHERHOST || type > PACKET_OTHERHOST)
        return err_ret(-EINVAL);
    skb->pkttype = u8(type);
    return 0;
}

// Inserts len zeroed bytes at off bytes from data (the bytes before move to the front).
static int bpf_skb_generic_push(skbuff *skb, u32 off, u32 len)
{
    // The caller must have reserved len bytes of private headroom first, as both users do with
    // skb_cow or skb_cow_head. The new bytes are zero, which adds nothing to a one's-complement
    // sum, so a complete checksum needs no update.
    skb_push(skb, len);
    // With off 14 and len 20, the 14 link-layer bytes move 20 bytes towards the front and bytes 14
    // to 33 become the zeroed gap. The ranges can overlap, hence memmove.
    memmove(skb->data, skb->data + len, off);
    memset(skb->data + off, 0, len);
    return 0;
}

// Removes len bytes at off bytes from data.
static int bpf_skb_generic_pop(skbuff *skb, u32 off, u32 len)
{
    if (!pskb_may_pull(skb, off + len))
        return -ENOMEM;
    // The removed bytes are taken out of the checksum while they are still in place. The memmove
    // below may overwrite them.
    skb_postpull_rcsum(skb, skb->data + off, len);
    // The front part slides over the removed range and skb_pull then drops the stale start. Only
    // off bytes are copied, however long the payload is.
    memmove(skb->data + len, skb->data, off);
    skb_pull(skb, len);
    return 0;
}

static int bpf_skb_net_hdr_push(skbuff *skb, u32 off, u32 len)
{
    // Header positions are offsets from the buffer's head. An equal transport offset means that it
    // was not set apart from the network header, so it has to follow. This is recorded before the
    // network offset changes.
    bool trans_same = skb->transport_header == skb->network_header;
    int ret = bpf_skb_generic_push(skb, off, len);
    if (!ret) {
        // The bytes before the gap moved forward by len, so the offsets of the headers there drop
        // by len. A network header at 78 with 20 bytes inserted is at 58 afterwards. An unset
        // link-layer offset is left alone, as subtracting would make it look set.
        if (skb_mac_header_was_set(skb))
            skb->mac_header = u16(skb->mac_header - len);
        skb->network_header = u16(skb->network_header - len);
        if (trans_same)
            skb->transport_header = skb->network_header;
    }
    return ret;
}

static int bpf_skb_net_hdr_pop(skbuff *skb, u32 off, u32 len)
{
    bool trans_same = skb->transport_header == skb->network_header;
    int ret = bpf_skb_generic_pop(skb, off, len);
    if (!ret) {
        if (skb_mac_header_was_set(skb))
            skb->mac_header = u16(skb->mac_header + len);
        skb->network_header = u16(skb->network_header + len);
        if (trans_same)
            skb->transport_header = skb->network_header;
    }
    return ret;
}

static u32 skb_mac_header_len_of(const skbuff *skb)
{
    // Both fields are offsets from the same base, so their difference is the link-layer length,
    // for example 14 for plain Ethernet. An unset link-layer header counts as length 0.
    return skb_mac_header_was_set(skb) ? u32(skb->network_header - skb->mac_header) : 0;
}

static int bpf_skb_proto_4_to_6(skbuff *skb)
{
    const u32 len_diff = IPV6_HLEN - IPV4_HLEN;
    u32 off = skb_mac_header_len_of(skb);
    int ret = skb_cow(skb, len_diff);
    if (ret < 0)
        return ret;
    // The gap opens between the link-layer header and the old network header. Only space is made:
    // the program has to write the new IPv6 header and any new Ethernet type itself.
    ret = bpf_skb_net_hdr_push(skb, off, len_diff);
    if (ret < 0)
        return ret;
    // Segmentation must build headers of the new family, so the TCP type bit moves along with the
    // protocol. Other type bits stay as they are.
    if (skb_is_gso(skb)) {
        skbuff_shared_info *shinfo = skb_shinfo(skb);
        if (shinfo->gso_type & SKB_GSO_TCPV4) {
            shinfo->gso_type &= ~SKB_GSO_TCPV4;
            shinfo->gso_type |= SKB_GSO_TCPV6;
        }
    }
    skb->protocol = ETH_P_IPV6_BE;
    // The hash was computed over the old headers and addresses, so it must be computed afresh when
    // next asked for.
    skb_clear_hash_fields(skb);
    return 0;
}

static int bpf_skb_proto_6_to_4(skbuff *skb)
{
    const u32 len_diff = IPV6_HLEN - IPV4_HLEN;
    u32 off = skb_mac_header_len_of(skb);
    // Removal needs no extra headroom, only a head that is not shared with a clone, because the
    // front bytes are about to be moved within it.
    int ret = skb_unclone(skb, GFP_ATOMIC);
    if (ret < 0)
        return ret;
    ret = bpf_skb_net_hdr_pop(skb, off, len_diff);
    if (ret < 0)
        return ret;
    if (skb_is_gso(skb)) {
        skbuff_shared_info *shinfo = skb_shinfo(skb);
        if (shinfo->gso_type & SKB_GSO_TCPV6) {
            shinfo->gso_type &= ~SKB_GSO_TCPV6;
            shinfo->gso_type |= SKB_GSO_TCPV4;
        }
    }
    skb->protocol = ETH_P_IP_BE;
    skb_clear_hash_fields(skb);
    return 0;
}

u64 bpf_skb_change_proto(u64 skb_arg, u64 proto, u64 flags, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    if (flags)
        return err_ret(-EINVAL);
    be16 to = be16_arg(proto);
    int ret = -ENOTSUPP;
    // Only the two conversions between IPv4 and IPv6 exist. Any other pair, including a change to
    // the protocol the packet already has, keeps the -ENOTSUPP set above.
    if (skb->protocol == ETH_P_IP_BE && to == ETH_P_IPV6_BE)
        ret = bpf_skb_proto_4_to_6(skb);
    else if (skb->protocol == ETH_P_IPV6_BE && to == ETH_P_IP_BE)
        ret = bpf_skb_proto_6_to_4(skb);
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

static u32 bpf_skb_net_base_len(const skbuff *skb)
{
    if (skb->protocol == ETH_P_IP_BE)
        return IPV4_HLEN;
    if (skb->protocol == ETH_P_IPV6_BE)
        return IPV6_HLEN;
    // Zero stands for a protocol without a known network header. bpf_skb_adjust_room refuses such
    // packets before it uses the result.
    return 0;
}

constexpr u64 BPF_F_ADJ_ROOM_ENCAP_L3_MASK = BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L3_IPV6;
constexpr u64 BPF_F_ADJ_ROOM_DECAP_L3_MASK = BPF_F_ADJ_ROOM_DECAP_L3_IPV4 | BPF_F_ADJ_ROOM_DECAP_L3_IPV6;
// The accepted flags are the low nine bits plus an eight-bit field at the top that holds the inner
// link-layer length.
constexpr u64 BPF_F_ADJ_ROOM_MASK = 0x1ffull | (0xffull << BPF_ADJ_ROOM_ENCAP_L2_SHIFT);

static bool skb_is_gso_tcp(const skbuff *skb)
{
    return skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
}

static int bpf_skb_net_grow(skbuff *skb, u32 off, u32 len_diff, u64 flags)
{
    bool encap = flags & BPF_F_ADJ_ROOM_ENCAP_L3_MASK;
    // The shift leaves just the length, since that field occupies the highest bits of the flags.
    // Ethernet inside the tunnel would give 14 here.
    u32 inner_mac_len = u32(flags >> BPF_ADJ_ROOM_ENCAP_L2_SHIFT);
    u16 mac_len = 0, inner_net = 0, inner_trans = 0;
    u32 gso_type = SKB_GSO_DODGY;

    // For TCP gso_size is a payload size that may be adjusted to new headers. Other segmented
    // packets are refused rather than resized.
    if (skb_is_gso(skb) && !skb_is_gso_tcp(skb))
        return -ENOTSUPP;
    if (encap) {
        if ((flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4) && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6))
            return -EINVAL;
        if ((flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE) && (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP))
            return -EINVAL;
        // An inner Ethernet header takes at least 14 bytes, and the test below requires that the
        // inserted room can hold all of it.
        if ((flags & BPF_F_ADJ_ROOM_ENCAP_L2_ETH) && inner_mac_len < ETH_HLEN)
            return -EINVAL;
        if (inner_mac_len > len_diff)
            return -EINVAL;
        // The packet has a single set of inner header offsets, so a second encapsulation could not
        // be described without losing the first.
        if (skb->encapsulation)
            return -EALREADY;
        mac_len = u16(skb_mac_header_len_of(skb));
        inner_net = skb->network_header;
        inner_trans = skb->transport_header;
    } else if (flags & (BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP | BPF_F_ADJ_ROOM_ENCAP_L2_ETH |
                        (0xffull << BPF_ADJ_ROOM_ENCAP_L2_SHIFT))) {
        // Inner-header flags describe an encapsulation: they need an outer L3 flag.
        return -EINVAL;
    }
    int ret = skb_cow_head(skb, len_diff);
    if (ret < 0)
        return ret;
    ret = bpf_skb_net_hdr_push(skb, off, len_diff);
    if (ret < 0)
        return ret;
    if (encap) {
        skb->inner_mac_header = u16(inner_net - inner_mac_len);
        skb->inner_network_header = inner_net;
        skb->inner_transport_header = inner_trans;
        // This reads skb->protocol as the inner protocol, so it must run before the lines below
        // switch that field to the outer one.
        skb->inner_protocol = (flags & BPF_F_ADJ_ROOM_ENCAP_L2_ETH) ? ETH_P_TEB_BE.raw : skb->protocol.raw;
        skb->encapsulation = 1;
        skb->network_header = u16(skb->mac_header + mac_len);
        // The most specific description wins: a UDP or GRE flag decides the tunnel type, and only
        // a plain IP-in-IP tunnel is told apart by the family of its outer header.
        if (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP)
            gso_type |= SKB_GSO_UDP_TUNNEL;
        else if (flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE)
            gso_type |= SKB_GSO_GRE;
        else if (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6)
            gso_type |= SKB_GSO_IPXIP6;
        else
            gso_type |= SKB_GSO_IPXIP4;
        // With an outer UDP or GRE header the transport header is the one behind the outer IP
        // header, 20 or 40 bytes on. In a plain IP tunnel there is no such header, so the offset
        // is left alone.
        if (flags & (BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP)) {
            u32 nh_len = (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6) ? IPV6_HLEN : IPV4_HLEN;
            skb->transport_header = u16(skb->network_header + nh_len);
        }
        if (skb->protocol == ETH_P_IP_BE && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6))
            skb->protocol = ETH_P_IPV6_BE;
        else if (skb->protocol == ETH_P_IPV6_BE && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4))
            skb->protocol = ETH_P_IP_BE;
    }
    if (skb_is_gso(skb)) {
        skbuff_shared_info *shinfo = skb_shinfo(skb);
        // The added headers take space in each segment, so the payload shrinks by the same amount:
        // 1460 with 50 bytes of tunnel headers gives 1410. BPF_F_ADJ_ROOM_FIXED_GSO keeps the size
        // for callers that account for it themselves.
        if (!(flags & BPF_F_ADJ_ROOM_FIXED_GSO))
            shinfo->gso_size = u16(shinfo->gso_size > len_diff ? shinfo->gso_size - len_diff : 0);
        shinfo->gso_type |= gso_type;
        // The stored segment count belongs to the old size. Zero, together with the SKB_GSO_DODGY
        // bit, tells the stack to check the headers and count again.
        shinfo->gso_segs = 0;
    }
    return 0;
}

static int bpf_skb_net_shrink(skbuff *skb, u32 off, u32 len_diff, u64 flags)
{
    // Flags that describe an encapsulation have no meaning when bytes are removed, so they are an
    // error here although bpf_skb_adjust_room lets them through.
    if (flags & ~(BPF_F_ADJ_ROOM_FIXED_GSO | BPF_F_ADJ_ROOM_DECAP_L3_MASK | BPF_F_ADJ_ROOM_NO_CSUM_RESET))
        return -EINVAL;
    if (skb_is_gso(skb) && !skb_is_gso_tcp(skb))
        return -ENOTSUPP;
    int ret = skb_unclone(skb, GFP_ATOMIC);
    if (ret < 0)
        return ret;
    ret = bpf_skb_net_hdr_pop(skb, off, len_diff);
    if (ret < 0)
        return ret;
    // Removing an outer header can expose the other family. Without a decapsulation flag the
    // protocol stays as it was.
    if (flags & BPF_F_ADJ_ROOM_DECAP_L3_IPV4)
        skb->protocol = ETH_P_IP_BE;
    else if (flags & BPF_F_ADJ_ROOM_DECAP_L3_IPV6)
        skb->protocol = ETH_P_IPV6_BE;
    if (skb_is_gso(skb)) {
        skbuff_shared_info *shinfo = skb_shinfo(skb);
        // The reverse of the step in bpf_skb_net_grow: room freed from the headers goes to the
        // payload, so 1410 becomes 1460 when 50 bytes are removed.
        if (!(flags & BPF_F_ADJ_ROOM_FIXED_GSO))
            shinfo->gso_size = u16(shinfo->gso_size + len_diff);
        shinfo->gso_type |= SKB_GSO_DODGY;
        shinfo->gso_segs = 0;
    }
    return 0;
}

u64 bpf_skb_adjust_room(u64 skb_arg, u64 len_diff_arg, u64 mode, u64 flags, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    s32 len_diff = s32(u32(len_diff_arg));
    // The negation is done in 64 bits because -2147483648 has no positive counterpart in s32.
    u32 len_diff_abs = len_diff < 0 ? u32(-s64(len_diff)) : u32(len_diff);
    bool shrink = len_diff < 0;
    if (flags & ~(BPF_F_ADJ_ROOM_MASK | BPF_F_ADJ_ROOM_NO_CSUM_RESET))
        return err_ret(-EINVAL);
    if (len_diff_abs > 0xfff)
        return err_ret(-EFAULT);
    if (skb->protocol != ETH_P_IP_BE && skb->protocol != ETH_P_IPV6_BE)
        return err_ret(-ENOTSUPP);
    u32 off = skb_mac_header_len_of(skb);
    switch (mode) {
    case BPF_ADJ_ROOM_NET:
        // The mode picks where the bytes go. For an Ethernet IPv4 packet BPF_ADJ_ROOM_NET works at
        // offset 34, behind the IP header, and BPF_ADJ_ROOM_MAC at offset 14, in front of it.
        off += bpf_skb_net_base_len(skb);
        break;
    case BPF_ADJ_ROOM_MAC:
        break;
    default:
        return err_ret(-ENOTSUPP);
    }
    // The least that a shrink must leave is a header of the packet's own family, unless a
    // decapsulation flag below names the family of the header that will be exposed.
    u32 len_min = bpf_skb_net_base_len(skb);
    if (flags & BPF_F_ADJ_ROOM_DECAP_L3_MASK) {
        if (!shrink)
            return err_ret(-EINVAL);
        // Both families at once would be contradictory. The combined value matches neither case
        // and ends in the default error.
        switch (flags & BPF_F_ADJ_ROOM_DECAP_L3_MASK) {
        case BPF_F_ADJ_ROOM_DECAP_L3_IPV4:
            len_min = IPV4_HLEN;
            break;
        case BPF_F_ADJ_ROOM_DECAP_L3_IPV6:
            len_min = IPV6_HLEN;
            break;
        default:
            return err_ret(-EINVAL);
        }
    }
    // The bytes from the network header on, which a shrink must leave a header's worth of.
    int noff = skb_network_offset(skb);
    u32 len_cur = noff >= 0 && u32(noff) <= skb->len ? skb->len - u32(noff) : 0;
    // Take a 100-byte Ethernet IPv4 packet: len_cur is 86, so removing 66 leaves exactly the 20
    // bytes required, while 67 is refused. Growth is limited by the total length, except for
    // segmented packets, which are split before they are sent.
    if ((shrink && (len_diff_abs >= len_cur || len_cur - len_diff_abs < len_min)) ||
        (!shrink && skb->len + len_diff_abs > BPF_SKB_MAX_LEN && !skb_shinfo(skb)->gso_size))
        return err_ret(-ENOTSUPP);
    // The inserted or removed bytes must lie in the packet after the headers' start.
    if (shrink && off + len_diff_abs > skb->len)
        return err_ret(-ENOTSUPP);
    if (!shrink && off > skb->len)
        return err_ret(-ENOTSUPP);
    int ret = shrink ? bpf_skb_net_shrink(skb, off, len_diff_abs, flags) : bpf_skb_net_grow(skb, off, len_diff_abs, flags);
    // Verified checksums were counted for the old sequence of headers. After a change in layout
    // that count may no longer fit, so it is dropped unless the program vouches for it with
    // BPF_F_ADJ_ROOM_NO_CSUM_RESET.
    if (!ret && !(flags & BPF_F_ADJ_ROOM_NO_CSUM_RESET) && skb->ip_summed == CHECKSUM_UNNECESSARY) {
        skb->ip_summed = CHECKSUM_NONE;
        skb->csum_level = 0;
    }
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 sk_skb_adjust_room(u64 skb_arg, u64 len_diff_arg, u64 mode, u64 flags, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    s32 len_diff = s32(u32(len_diff_arg));
    u32 len_diff_abs = len_diff < 0 ? u32(-s64(len_diff)) : u32(len_diff);
    // Unlike bpf_skb_adjust_room, this variant works only at the very front of the data and has
    // neither modes nor flags, so nonzero values are refused.
    if (flags || mode)
        return err_ret(-EINVAL);
    if (len_diff_abs > 0xfff)
        return err_ret(-EFAULT);
    if (len_diff >= 0) {
        // skb_cow gives private headroom, and only then may skb_push extend the data towards the
        // front. A difference of 0 also takes this path and leaves the length as it is.
        int ret = skb_cow(skb, len_diff_abs);
        if (ret < 0)
            return err_ret(ret);
        skb_push(skb, len_diff_abs);
        memset(skb->data, 0, len_diff_abs);
    } else {
        // The bytes to drop must be in the linear part, as skb_pull only advances the data pointer
        // there.
        if (!pskb_may_pull(skb, len_diff_abs))
            return err_ret(-ENOMEM);
        skb_pull(skb, len_diff_abs);
    }
    bpf_compute_data_pointers(skb);
    return 0;
}

// The least length a tail change may leave: the headers up to the transport header, or up
// to the checksum field of a partial checksum.
static u32 bpf_skb_min_len(const skbuff *skb)
{
    int min_len = skb_network_offset(skb);
    if (skb_transport_header_was_set(skb))
        min_len = skb_transport_offset(skb);
    // csum_start counts from the buffer's head, so the headroom is subtracted to get an offset
    // from data. The 2 is the width of the checksum field: with the start at 34 and a field offset
    // of 16, at least 52 bytes must remain.
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        min_len = int(skb->csum_start) - int(skb_headroom(skb)) + skb->csum_offset + 2;
    // A negative offset means that the header lies before data, so it sets no lower limit.
    return min_len > 0 ? u32(min_len) : 0;
}

static u64 change_tail(skbuff *skb, u32 new_len, u64 flags)
{
    if (flags || new_len > BPF_SKB_MAX_LEN || new_len < bpf_skb_min_len(skb))
        return err_ret(-EINVAL);
    // Inner headers are not part of the minimum length computed above, so an encapsulated packet
    // could be cut within them. Such packets are refused.
    if (skb->encapsulation)
        return err_ret(-ENOTSUPP);
    int ret = skb_ensure_writable(skb, skb->len);
    // Asking for the full length makes all the bytes linear and private, so either change of
    // length can then work on the tail directly.
    if (!ret) {
        if (new_len > skb->len) {
            u32 delta = new_len - skb->len;
            if (skb_is_nonlinear(skb))
                ret = __skb_linearize(skb);
            // Only the missing part is requested: with 60 bytes to add and 20 free, the head is
            // expanded by 40.
            if (!ret && skb_tailroom(skb) < int(delta))
                ret = pskb_expand_head(skb, 0, int(delta) - skb_tailroom(skb), GFP_ATOMIC);
            if (!ret)
                skb_put_zero(skb, delta);
        } else if (new_len < skb->len) {
            // The trim variant that also corrects the checksum is used, because the bytes cut off
            // would otherwise still count in a complete sum. Growth appends zeros, which do not
            // change the sum.
            ret = pskb_trim_rcsum(skb, new_len);
        }
        // The segment size and count described the old length, so the packet continues as an
        // ordinary, unsegmented one.
        if (!ret && skb_is_gso(skb)) {
            skbuff_shared_info *shinfo = skb_shinfo(skb);
            shinfo->gso_size = 0;
            shinfo->gso_segs = 0;
            shinfo->gso_type = 0;
        }
    }
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 bpf_skb_change_tail(u64 skb, u64 new_len, u64 flags, u64, u64)
{
    return change_tail(ptr_arg<skbuff>(skb), u32(new_len), flags);
}
u64 sk_skb_change_tail(u64 skb, u64 new_len, u64 flags, u64, u64)
{
    return change_tail(ptr_arg<skbuff>(skb), u32(new_len), flags);
}

static u64 change_head(skbuff *skb, u32 head_room, u64 flags)
{
    // The sum is 32 bits wide and can wrap. The last test in the condition below catches that,
    // since a wrapped result is smaller than the old length.
    u32 new_len = skb->len + head_room;
    if (flags || (!skb_shinfo(skb)->gso_size && new_len > BPF_SKB_MAX_LEN) || new_len < skb->len)
        return err_ret(-EINVAL);
    int ret = skb_cow(skb, head_room);
    if (!ret) {
        skb_push(skb, head_room);
        // The new front is cleared so that old headroom contents do not become packet data. The
        // program is expected to write its own header there.
        memset(skb->data, 0, head_room);
        // The new first byte becomes the start of the link-layer header, and the recorded
        // link-layer length is then derived from that position.
        skb_reset_mac_header(skb);
        skb_reset_mac_len(skb);
    }
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 bpf_skb_change_head(u64 skb, u64 head_room, u64 flags, u64, u64)
{
    return change_head(ptr_arg<skbuff>(skb), u32(head_room), flags);
}
u64 sk_skb_change_head(u64 skb, u64 head_room, u64 flags, u64, u64)
{
    return change_head(ptr_arg<skbuff>(skb), u32(head_room), flags);
}

u64 bpf_skb_set_tstamp(u64 skb_arg, u64 tstamp, u64 type, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    if (skb->protocol != ETH_P_IP_BE && skb->protocol != ETH_P_IPV6_BE)
        return err_ret(-EOPNOTSUPP);
    switch (type) {
    case 0:
        break;
    case 1:
    case 2:
        // Types 1 and 2 need a real time, so 0 is refused for them. Type 0 takes any value, and 0
        // with it clears the timestamp.
        if (!tstamp)
            return err_ret(-EINVAL);
        break;
    default:
        return err_ret(-EINVAL);
    }
    skb->timestamp = s64(tstamp);
    skb->tstamp_type = u8(type);
    return 0;
}

// ---- packet metadata -----------------------------------------------------------------------

u64 bpf_get_hash_recalc(u64 skb_arg, u64, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    // Either flag shows that a hash is present, so it is computed at most once until something
    // clears it. The namespace is taken from the device when there is one.
    if (!skb->l4_hash && !skb->sw_hash)
        __skb_get_hash_net(skb->dev ? dev_net(skb->dev) : nullptr, skb);
    return skb->hash;
}

u64 bpf_set_hash_invalid(u64 skb_arg, u64, u64, u64, u64)
{
    skb_clear_hash_fields(ptr_arg<skbuff>(skb_arg));
    return 0;
}

u64 bpf_set_hash(u64 skb_arg, u64 hash, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    skb->hash = u32(hash);
    // Both flags are set so that bpf_get_hash_recalc returns the program's value instead of
    // computing another over it.
    skb->sw_hash = 1;
    skb->l4_hash = 1;
    return 0;
}

// No class identifiers or route realms exist on this system.
u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_get_route_realm(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_skb_under_cgroup(u64 skb_arg, u64 map_arg, u64 idx, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    sock *sk = skb->sk;
    // The sock may be a small request or time-wait form that lacks the fields of a full one, so it
    // is tested before anything else is read from it.
    if (!sk || !sk_fullsock(sk))
        return err_ret(-ENOENT);
    auto *array = ptr_arg<bpf_array>(map_arg);
    if (!array || u32(idx) >= array->map.max_entries)
        return err_ret(-E2BIG);
    if (!READ_ONCE(array->ptrs[u32(idx)]))
        return err_ret(-EAGAIN);
    // Control groups are not part of this system: a set slot cannot be tested against.
    return err_ret(-ENOTSUPP);
}

u64 bpf_get_socket_uid(u64 skb_arg, u64, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    sock *sk = skb->sk;
    // Without a full sock there is no owner. The overflow uid is returned rather than an error, so
    // the result is a valid uid number in each case.
    if (!sk || !sk_fullsock(sk))
        return u32(overflowuid);
    net *n = sock_net(sk);
    return from_kuid_munged(n ? n->owner_user_ns : nullptr, sk->sk_uid);
}

constexpr u64 BPF_F_INDEX_MASK = 0xffffffffull, BPF_F_CTXLEN_MASK = 0xfffffull << 32;

static unsigned long bpf_skb_copy(void *dst, const void *src, unsigned long off, unsigned long len)
{
    const skbuff *skb = static_cast<const skbuff *>(src);
    // The return value is the number of bytes not copied: the full length on failure and 0 on
    // success. bpf_event_output gets this function as a callback because the packet may not be
    // contiguous.
    if (skb_copy_bits(skb, int(off), dst, int(len)) < 0)
        return len;
    return 0;
}

u64 bpf_skb_event_output(u64 skb_arg, u64 map, u64 flags, u64 meta, u64 meta_size)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    // The flags carry two values: the low 32 bits select the index, and the 20 bits above them
    // give how much of the packet to append. A length of 64 is therefore passed as 64 << 32.
    u64 skb_size = (flags & BPF_F_CTXLEN_MASK) >> 32;
    if (flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK))
        return err_ret(-EINVAL);
    // The requested length must lie within the packet, so the copy callback is not asked for bytes
    // beyond its end.
    if (!skb || skb_size > skb->len)
        return err_ret(-EFAULT);
    return bpf_event_output(ptr_arg<bpf_map>(map), flags, ptr_arg<void>(meta), meta_size, skb, skb_size, bpf_skb_copy);
}

static unsigned long bpf_xdp_copy(void *dst, const void *src, unsigned long off, unsigned long len)
{
    xdp_buff *xdp = const_cast<xdp_buff *>(static_cast<const xdp_buff *>(src));
    // The same contract as bpf_skb_copy. The loader returns a negative error, which is turned into
    // a count of uncopied bytes here.
    return __bpf_xdp_load_bytes(xdp, u32(off), dst, u32(len)) ? len : 0;
}

u64 bpf_xdp_event_output(u64 xdp_arg, u64 map, u64 flags, u64 meta, u64 meta_size)
{
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    u64 xdp_size = (flags & BPF_F_CTXLEN_MASK) >> 32;
    if (flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK))
        return err_ret(-EINVAL);
    if (!xdp || xdp_size > bpf_xdp_get_buff_len(xdp_arg, 0, 0, 0, 0))
        return err_ret(-EFAULT);
    return bpf_event_output(ptr_arg<bpf_map>(map), flags, ptr_arg<void>(meta), meta_size, xdp, xdp_size, bpf_xdp_copy);
}

static net_device *dev_via_ifindex(net_device *dev, u32 ifindex)
{
    // Index 0 means the device the packet is on. Any other index is looked up in that device's
    // namespace, so without a device there is nothing to search. The RCU form takes no reference,
    // so the result is valid only within the read section.
    if (!ifindex)
        return dev;
    return dev ? dev_get_by_index_rcu(dev_net(dev), int(ifindex)) : nullptr;
}

u64 bpf_skb_check_mtu(u64 skb_arg, u64 ifindex, u64 mtu_len_arg, u64 len_diff, u64 flags)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    u32 *mtu_len = ptr_arg<u32>(mtu_len_arg);
    if (flags & ~BPF_MTU_CHK_SEGS)
        return err_ret(-EINVAL);
    // A check by segments uses the packet as it stands, so neither a length difference nor a
    // length passed through mtu_len may be combined with it.
    if ((flags & BPF_MTU_CHK_SEGS) && (s32(len_diff) || *mtu_len))
        return err_ret(-EINVAL);
    net_device *dev = dev_via_ifindex(skb->dev, u32(ifindex));
    if (!dev)
        return err_ret(-ENODEV);
    int ret = BPF_MTU_CHK_RET_FRAG_NEEDED;
    int mtu = int(READ_ONCE(dev->mtu));
    int dev_len = mtu + dev->hard_header_len;
    // mtu_len is input and output. A nonzero input is a network-layer length, so the link-layer
    // header is added to compare like with like: 1500 on Ethernet becomes 1514, which just fits an
    // MTU of 1500.
    int skb_len = *mtu_len ? int(*mtu_len) + dev->hard_header_len : int(skb->len);
    skb_len += s32(len_diff);
    if (skb_len <= dev_len) {
        ret = BPF_MTU_CHK_RET_SUCCESS;
    } else if (skb_is_gso(skb)) {
        ret = BPF_MTU_CHK_RET_SUCCESS;
        // A segmented packet may exceed the MTU as a whole. Its segments are measured only on
        // request, so without the flag the answer is success even if they would turn out too
        // large.
        if ((flags & BPF_MTU_CHK_SEGS) && !skb_gso_validate_network_len(skb, unsigned(mtu)))
            ret = BPF_MTU_CHK_RET_SEGS_TOOBIG;
    }
    *mtu_len = u32(mtu);
    return u64(ret);
}

u64 bpf_xdp_check_mtu(u64 xdp_arg, u64 ifindex, u64 mtu_len_arg, u64 len_diff, u64 flags)
{
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    u32 *mtu_len = ptr_arg<u32>(mtu_len_arg);
    if (flags)
        return err_ret(-EINVAL);
    net_device *dev = dev_via_ifindex(xdp->rxq ? xdp->rxq->dev : nullptr, u32(ifindex));
    if (!dev)
        return err_ret(-ENODEV);
    int mtu = int(READ_ONCE(dev->mtu));
    int dev_len = mtu + dev->hard_header_len;
    int xdp_len = *mtu_len ? int(*mtu_len) + dev->hard_header_len
                           : int(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data));
    xdp_len += s32(len_diff);
    *mtu_len = u32(mtu);
    // The lookup constants are returned as they are, not through err_ret. By this point mtu_len
    // holds the device's MTU, whether or not the packet fits.
    return xdp_len > dev_len ? BPF_MTU_CHK_RET_FRAG_NEEDED : BPF_MTU_CHK_RET_SUCCESS;
}

// ---- route lookups --------------------------------------------------------------------------

// The answer of a route lookup that failed: the route type's meaning as a lookup result.
static int fib_error_result(int err)
{
    // The route lookup reports blackhole, unreachable and prohibit routes as error numbers. They
    // become distinct positive answers here, while a negative R0 stays reserved for a wrong call.
    switch (err) {
    case -EINVAL:
        return BPF_FIB_LKUP_RET_BLACKHOLE;
    case -EHOSTUNREACH:
        return BPF_FIB_LKUP_RET_UNREACHABLE;
    case -EACCES:
        return BPF_FIB_LKUP_RET_PROHIBIT;
    default:
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    }
}

// Fills the link-layer part of the answer from the output device and the next hop's neighbour
// entry: no valid entry (or no table resolving the family) gives BPF_FIB_LKUP_RET_NO_NEIGH.
static int fib_set_neigh(bpf_fib_lookup *params, net_device *dev, int tbl_index, const void *key)
{
    neigh_table *tbl = neigh_tables[tbl_index];
    neighbour *n = tbl ? __neigh_lookup_noref(tbl, key, dev) : nullptr;
    // An entry can exist while its address is still being resolved. The NUD_VALID test keeps such
    // an unfinished address out of the answer. Both link-layer addresses are written only on
    // success.
    if (!n || !(READ_ONCE(n->nud_state) & NUD_VALID))
        return BPF_FIB_LKUP_RET_NO_NEIGH;
    memcpy(params->smac, dev->dev_addr, ETH_ALEN);
    memcpy(params->dmac, n->ha, ETH_ALEN);
    return BPF_FIB_LKUP_RET_SUCCESS;
}

static int bpf_ipv4_fib_lookup(net *n, bpf_fib_lookup *params, u32 flags, bool check_mtu)
{
    net_device *dev = dev_get_by_index_rcu(n, int(params->ifindex));
    if (!dev)
        return -ENODEV;
    // Only a device that forwards IPv4 answers route questions for forwarding.
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev || !IN_DEV_FORWARD(in_dev))
        return BPF_FIB_LKUP_RET_FWD_DISABLED;

    flowi4 fl4{};
    if (flags & BPF_FIB_LOOKUP_OUTPUT) {
        // An output lookup comes from the host: the loopback device is its input.
        fl4.flowi4_iif = n->loopback_dev ? n->loopback_dev->ifindex : 1;
        fl4.flowi4_oif = int(params->ifindex);
    } else {
        fl4.flowi4_iif = int(params->ifindex);
    }
    // Only the bits that take part in routing are kept, so the ECN bits of the packet do not
    // influence which route is found.
    fl4.flowi4_tos = params->tos & IPTOS_RT_MASK;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = params->l4_protocol;
    fl4.daddr = params->ipv4_dst;
    fl4.saddr = params->ipv4_src;
    // The mark is used only when the flag is given. Otherwise 0 is searched with, so contents of
    // the field that the program did not mean as a mark have no effect.
    fl4.flowi4_mark = (flags & BPF_FIB_LOOKUP_MARK) ? params->mark : 0;

    fib_result res{};
    int err;
    if (flags & (BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_TBID)) {
        // One table, no rules: the given one or the main table.
        fib_table *tb = fib_get_table(n, (flags & BPF_FIB_LOOKUP_TBID) ? params->tbid : u32(RT_TABLE_MAIN));
        if (!tb)
            return BPF_FIB_LKUP_RET_NOT_FWDED;
        err = fib_table_lookup(tb, &fl4, &res, int(FIB_LOOKUP_NOREF));
    } else {
        err = fib_lookup(n, &fl4, &res, FIB_LOOKUP_NOREF);
    }
    // The lookup is done without taking a reference, so the result has to be used up before the
    // surrounding read section ends and nothing is released here.
    if (err)
        return fib_error_result(err);
    // Local, broadcast and multicast destinations are not forwarded.
    if (res.type != RTN_UNICAST)
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    // A route with several next hops yields one only after selection by the flow. With a single
    // path the lookup has already filled in res.nhc.
    if (fib_info_num_path(res.fi) > 1)
        fib_select_path(n, &res, &fl4);
    fib_nh_common *nhc = res.nhc;
    if (!nhc || !nhc->nhc_dev)
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    // A next hop with a lightweight tunnel would need an encapsulation that the answer cannot
    // express, so the program is told to leave the packet to the stack.
    if (nhc->nhc_lwtstate)
        return BPF_FIB_LKUP_RET_UNSUPP_LWT;
    dev = nhc->nhc_dev;

    // This is written before the MTU and neighbour steps, so the source address is filled in even
    // when one of those gives a different answer.
    if (flags & BPF_FIB_LOOKUP_SRC)
        params->ipv4_src = fib_result_prefsrc(n, &res);
    if (check_mtu) {
        u32 mtu = READ_ONCE(dev->mtu);
        // The length here is the network-layer one, so it is compared with the bare MTU and no
        // link-layer header is added. The MTU is reported back so that the program can act on it.
        if (params->tot_len > mtu) {
            params->mtu_result = u16(mtu);
            return BPF_FIB_LKUP_RET_FRAG_NEEDED;
        }
    }

    // From here on the input index is replaced by the output device. A caller that still needs the
    // incoming index must have saved it.
    params->ifindex = u32(dev->ifindex);
    params->h_vlan_proto = 0;
    params->h_vlan_TCI = 0;
    // For a directly connected destination there is no gateway, and ipv4_dst keeps the destination
    // itself. Either way the address field names the host whose link-layer address is wanted.
    if (nhc->nhc_gw_family == AF_INET) {
        params->ipv4_dst = nhc->nhc_gw.ipv4;
    } else if (nhc->nhc_gw_family == AF_INET6) {
        // An IPv4 route through an IPv6 next hop: the answer names the IPv6 gateway.
        params->family = AF_INET6;
        memcpy(params->ipv6_dst, nhc->nhc_gw.ipv6, 16);
    }
    if (flags & BPF_FIB_LOOKUP_SKIP_NEIGH)
        return BPF_FIB_LKUP_RET_SUCCESS;
    // params->family may have changed just above, so it, and not the family of the lookup, decides
    // which neighbour table is searched and with which key.
    if (params->family == AF_INET6)
        return fib_set_neigh(params, dev, NEIGH_ND_TABLE, params->ipv6_dst);
    return fib_set_neigh(params, dev, NEIGH_ARP_TABLE, &params->ipv4_dst);
}

static int bpf_ipv6_fib_lookup(net *n, bpf_fib_lookup *params, u32, bool)
{
    if (!dev_get_by_index_rcu(n, int(params->ifindex)))
        return -ENODEV;
    // No device carries IPv6 state (and so no IPv6 forwarding setting) and no namespace holds
    // IPv6 routes: forwarding is off on every device.
    return BPF_FIB_LKUP_RET_FWD_DISABLED;
}

static int fib_lookup_checks(u64 params, u64 plen, u64 flags)
{
    // The size is tested before the first field is read. A larger size is accepted, and only the
    // known structure is used.
    if (plen < sizeof(bpf_fib_lookup) || (flags & ~BPF_FIB_LOOKUP_ALL))
        return -EINVAL;
    u8 family = ptr_arg<bpf_fib_lookup>(params)->family;
    if (family != AF_INET && family != AF_INET6)
        return -EAFNOSUPPORT;
    return 0;
}

static int fib_lookup_family(net *n, bpf_fib_lookup *params, u32 flags, bool check_mtu)
{
    if (params->family == AF_INET)
        return bpf_ipv4_fib_lookup(n, params, flags, check_mtu);
    return bpf_ipv6_fib_lookup(n, params, flags, check_mtu);
}

u64 bpf_xdp_fib_lookup(u64 xdp_arg, u64 params_arg, u64 plen, u64 flags, u64)
{
    if (int err = fib_lookup_checks(params_arg, plen, flags))
        return err_ret(err);
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    if (!xdp->rxq || !xdp->rxq->dev)
        return err_ret(-ENODEV);
    bpf_fib_lookup *params = ptr_arg<bpf_fib_lookup>(params_arg);
    // A total length of 0 means that the program did not ask for an MTU check. For XDP nothing
    // takes its place, whereas bpf_skb_fib_lookup then falls back to the packet's own length.
    return err_ret(fib_lookup_family(dev_net(xdp->rxq->dev), params, u32(flags), params->tot_len != 0));
}

u64 bpf_skb_fib_lookup(u64 skb_arg, u64 params_arg, u64 plen, u64 flags, u64)
{
    if (int err = fib_lookup_checks(params_arg, plen, flags))
        return err_ret(err);
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    if (!skb->dev)
        return err_ret(-ENODEV);
    bpf_fib_lookup *params = ptr_arg<bpf_fib_lookup>(params_arg);
    net *n = dev_net(skb->dev);
    // This is read before the lookup, because the lookup writes its answer into the same
    // structure.
    bool check_mtu = params->tot_len != 0;
    int rc = fib_lookup_family(n, params, u32(flags), check_mtu);
    if (rc == BPF_FIB_LKUP_RET_SUCCESS && !check_mtu) {
        // No length was given: the packet itself must fit the output device (a segmented packet
        // is judged by its segments).
        net_device *out = dev_get_by_index_rcu(n, int(params->ifindex));
        // skb->len includes the link-layer header, hence the addition: with an MTU of 1500 and 14
        // header bytes, packets up to 1514 pass.
        if (out && !skb_shinfo(skb)->gso_size && skb->len > READ_ONCE(out->mtu) + out->hard_header_len) {
            params->mtu_result = u16(READ_ONCE(out->mtu));
            rc = BPF_FIB_LKUP_RET_FRAG_NEEDED;
        }
    }
    return err_ret(rc);
}

// ---- tunnel metadata -----------------------------------------------------------------------

// Tunnel flag bits of a key (the first word of tun_flags).
constexpr u32 TUNNEL_FLAG_CSUM = 0x01, TUNNEL_FLAG_KEY = 0x04, TUNNEL_FLAG_SEQ = 0x08,
              TUNNEL_FLAG_NOCACHE = 0x20, TUNNEL_FLAG_DONT_FRAGMENT = 0x100;
constexpr u32 IP_TUNNEL_OPTS_MAX = 255;

// The processor's metadata route, made on first use with room for the largest options.
static metadata_dst *md_dst;

static metadata_dst *bpf_get_skb_set_tunnel_proto()
{
    // A failed allocation leaves the pointer null, so the next call tries again. Once made, the
    // same record is handed out each time.
    if (!md_dst) {
        md_dst = metadata_dst_alloc_percpu(u8(IP_TUNNEL_OPTS_MAX), METADATA_IP_TUNNEL, GFP_ATOMIC);
        if (!md_dst)
            return nullptr;
    }
    return md_dst;
}

static ip_tunnel_info *skb_tunnel_info(const skbuff *skb)
{
    // The type is tested before the union is read, since other kinds of metadata route share the
    // same storage.
    metadata_dst *md = skb_metadata_dst(skb);
    return md && md->type == METADATA_IP_TUNNEL ? &md->u.tun_info : nullptr;
}

// The legacy layouts end after the remote IPv4 address (8), the TOS and TTL pair and
// padding of the first IPv6-less form (22, 24) and the flow label (28).
static bool tunnel_key_size_ok(u32 size)
{
    // Only complete known layouts are accepted. None is larger than the current structure, so a
    // copy of size bytes stays within it.
    return size == sizeof(bpf_tunnel_key) || size == 8 || size == 22 || size == 24 || size == 28;
}

u64 bpf_skb_get_tunnel_key(u64 skb_arg, u64 key_arg, u64 size_arg, u64 flags, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    u8 *to_bytes = ptr_arg<u8>(key_arg);
    u32 size = u32(size_arg);
    const ip_tunnel_info *info = skb_tunnel_info(skb);
    int err = -EINVAL;
    // The answer is built in a zeroed local structure and copied out at the end, so fields that do
    // not apply, and any padding, reach the program as zeros.
    bpf_tunnel_key to = {};
    if (flags & ~(BPF_F_TUNINFO_IPV6 | BPF_F_TUNINFO_FLAGS))
        goto err_clear;
    if (!info)
        goto err_clear;
    // The flag must agree with the family of the tunnel. Otherwise half-filled or misread
    // addresses would be returned, so the program gets -EPROTO and can retry with the other
    // family.
    if (((info->mode & IP_TUNNEL_INFO_IPV6) != 0) != ((flags & BPF_F_TUNINFO_IPV6) != 0)) {
        err = -EPROTO;
        goto err_clear;
    }
    if (!tunnel_key_size_ok(size)) {
        err = -EINVAL;
        goto err_clear;
    }
    to.tunnel_id = u32(be64_to_cpu(info->key.tun_id));
    to.tunnel_tos = info->key.tos;
    to.tunnel_ttl = info->key.ttl;
    if (flags & BPF_F_TUNINFO_FLAGS)
        to.tunnel_ext = u16(info->key.tun_flags[0]);
    if (flags & BPF_F_TUNINFO_IPV6) {
        memcpy(to.remote_ipv6, info->key.u.ipv6.src, 16);
        memcpy(to.local_ipv6, info->key.u.ipv6.dst, 16);
        to.tunnel_label = be32_to_cpu(be32{info->key.label});
    } else {
        // The key describes the packet as received, so the remote end is its source and the local
        // end its destination. bpf_skb_set_tunnel_key maps them the other way round. IPv4
        // addresses cross this interface in host byte order, IPv6 addresses as raw bytes.
        to.remote_ipv4 = be32_to_cpu(info->key.u.ipv4.src);
        to.local_ipv4 = be32_to_cpu(info->key.u.ipv4.dst);
    }
    // The older layouts are leading parts of the present one, so a short size simply copies fewer
    // fields: 8 gives the tunnel id and the remote IPv4 address.
    memcpy(to_bytes, &to, size);
    return 0;
err_clear:
    // The error path clears exactly the size that the caller named, including a size that is not
    // among the known layouts.
    memset(to_bytes, 0, size);
    return err_ret(err);
}

u64 bpf_skb_set_tunnel_key(u64 skb_arg, u64 key_arg, u64 size_arg, u64 flags, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    u32 size = u32(size_arg);
    if (flags & ~(BPF_F_TUNINFO_IPV6 | BPF_F_ZERO_CSUM_TX | BPF_F_DONT_FRAGMENT | BPF_F_SEQ_NUMBER | BPF_F_NO_TUNNEL_KEY))
        return err_ret(-EINVAL);
    if (!tunnel_key_size_ok(size))
        return err_ret(-EINVAL);
    bpf_tunnel_key from = {};
    // The copy goes over a zeroed structure, so fields that a shorter layout lacks count as 0 in
    // the tests below.
    memcpy(&from, ptr_arg<const void>(key_arg), size);
    // Input that would be ignored is refused: the extension field has no use when setting a key,
    // and a flow label exists only in IPv6.
    if (from.tunnel_ext || (!(flags & BPF_F_TUNINFO_IPV6) && from.tunnel_label))
        return err_ret(-EINVAL);
    metadata_dst *md = bpf_get_skb_set_tunnel_proto();
    if (!md)
        return err_ret(-ENOMEM);
    // The old route is released first. The packet then gets its own reference to the shared
    // record, which is taken before it is attached so that the later release by the packet is
    // balanced.
    skb_dst_drop(skb);
    dst_hold(&md->dst);
    skb_dst_set(skb, &md->dst);

    ip_tunnel_info *info = &md->u.tun_info;
    // The record is reused from call to call. Clearing the key, and further down the option
    // length, keeps the settings of an earlier packet from carrying over.
    memset(&info->key, 0, sizeof(info->key));
    info->mode = IP_TUNNEL_INFO_TX;
    // Key and checksum are on by default, and two of the program's flags switch them off again.
    // The no-cache bit is set for each key made here, because the next packet may need different
    // values.
    u32 tflags = TUNNEL_FLAG_KEY | TUNNEL_FLAG_CSUM | TUNNEL_FLAG_NOCACHE;
    if (flags & BPF_F_DONT_FRAGMENT)
        tflags |= TUNNEL_FLAG_DONT_FRAGMENT;
    if (flags & BPF_F_ZERO_CSUM_TX)
        tflags &= ~TUNNEL_FLAG_CSUM;
    if (flags & BPF_F_SEQ_NUMBER)
        tflags |= TUNNEL_FLAG_SEQ;
    if (flags & BPF_F_NO_TUNNEL_KEY)
        tflags &= ~TUNNEL_FLAG_KEY;
    info->key.tun_flags[0] = tflags;
    info->key.tun_id = cpu_to_be64(from.tunnel_id);
    info->key.tos = from.tunnel_tos;
    info->key.ttl = from.tunnel_ttl;
    info->options_len = 0;
    if (flags & BPF_F_TUNINFO_IPV6) {
        info->mode |= IP_TUNNEL_INFO_IPV6;
        memcpy(info->key.u.ipv6.dst, from.remote_ipv6, 16);
        memcpy(info->key.u.ipv6.src, from.local_ipv6, 16);
        // A flow label is 20 bits wide, so higher bits are cut off before the conversion to
        // network order.
        info->key.label = cpu_to_be32(from.tunnel_label & 0xfffff).raw;
    } else {
        // This key is for sending, so the remote end becomes the destination.
        info->key.u.ipv4.dst = cpu_to_be32(from.remote_ipv4);
        info->key.u.ipv4.src = cpu_to_be32(from.local_ipv4);
    }
    return 0;
}

u64 bpf_skb_get_tunnel_opt(u64 skb_arg, u64 to_arg, u64 size_arg, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    u8 *to = ptr_arg<u8>(to_arg);
    u32 size = u32(size_arg);
    ip_tunnel_info *info = skb_tunnel_info(skb);
    int err;
    // Missing tunnel metadata and a tunnel without options give the same -ENOENT. The caller's
    // buffer is zeroed in both cases.
    if (!info || !info->options_len) {
        err = -ENOENT;
        goto err_clear;
    }
    // The options are not truncated: a buffer that is too small gets zeros and -ENOMEM, not a
    // partial copy.
    if (size < info->options_len) {
        err = -ENOMEM;
        goto err_clear;
    }
    memcpy(to, ip_tunnel_info_opts(info), info->options_len);
    if (size > info->options_len)
        memset(to + info->options_len, 0, size - info->options_len);
    // Success returns the real length, so the program can tell the options from the zeros that
    // fill the rest of its buffer.
    return info->options_len;
err_clear:
    memset(to, 0, size);
    return err_ret(err);
}

u64 bpf_skb_set_tunnel_opt(u64 skb_arg, u64 from, u64 size_arg, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    u32 size = u32(size_arg);
    metadata_dst *md = skb_metadata_dst(skb);
    // Only the record attached by bpf_skb_set_tunnel_key may be changed, so that helper has to run
    // first. It also resets the option length, so options set before it are lost.
    if (!md || md != md_dst)
        return err_ret(-EINVAL);
    // Options are counted in 4-byte units. Together with the limit of 255 this makes 252 the
    // largest size that passes, which fits the 8-bit length field.
    if (size & 3)
        return err_ret(-EINVAL);
    if (size > IP_TUNNEL_OPTS_MAX)
        return err_ret(-ENOMEM);
    ip_tunnel_info *info = &md->u.tun_info;
    memcpy(ip_tunnel_info_opts(info), ptr_arg<const void>(from), size);
    info->options_len = u8(size);
    return 0;
}

// No lightweight tunnels on this system.
u64 bpf_lwt_in_push_encap(u64, u64, u64, u64, u64) { return err_ret(-EINVAL); }
u64 bpf_lwt_xmit_push_encap(u64, u64, u64, u64, u64) { return err_ret(-EINVAL); }

// ---- socks and socket lookups --------------------------------------------------------------

constexpr u32 BPF_SOCK_TUPLE_IPV4_SIZE = 12, BPF_SOCK_TUPLE_IPV6_SIZE = 36;
constexpr u8 IPPROTO_TCP_NUM = 6, IPPROTO_UDP_NUM = 17;

// A sock with SOCK_RCU_FREE is kept alive by the RCU read section, so no reference is counted for
// it. The lookups and bpf_sk_release must agree on this test, or references would leak or be
// dropped twice.
static bool sk_is_refcounted(const sock *sk) { return !sock_flag(sk, SOCK_RCU_FREE); }
static bool sk_is_udp(const sock *sk) { return sk->sk_type == SOCK_DGRAM && sk->sk_protocol == IPPROTO_UDP_NUM; }

// The namespace a lookup searches: the caller's for a negative id, else the one with that id.
static net *lookup_net(net *caller_net, u64 netns_id)
{
    s32 id = s32(u32(netns_id));
    // A program may pass -1 as 32 or as 64 bits. The first arrives as 0xffffffff, which is
    // positive as s64, so the truncated value is tested as well.
    if (s64(netns_id) < 0 || id < 0)
        return caller_net;
    return caller_net ? get_net_ns_by_id(caller_net, id) : nullptr;
}

// Searches for an established, then a listening sock of the protocol.  The IPv4 and IPv6
// transport families are not part of this system, so no sock of theirs can be found; the
// arguments are still checked as for a search.
static sock *__bpf_skc_lookup(net *caller_net, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags)
{
    if (flags || !tuple || (len != BPF_SOCK_TUPLE_IPV4_SIZE && len != BPF_SOCK_TUPLE_IPV6_SIZE))
        return nullptr;
    if (proto != IPPROTO_TCP_NUM && proto != IPPROTO_UDP_NUM)
        return nullptr;
    net *n = lookup_net(caller_net, netns_id);
    if (!n)
        return nullptr;
    if (n != caller_net)
        put_net(n);
    return nullptr;
}

static sock *__bpf_sk_lookup(net *caller_net, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags)
{
    // The bpf_skc_ helpers call this inner search directly. The variants that go through here add
    // two conditions to its result: the sock must be a full one, and a counted sock must still
    // hold a reference.
    sock *sk = __bpf_skc_lookup(caller_net, tuple, len, proto, netns_id, flags);
    if (sk && !sk_fullsock(sk)) {
        if (!sock_flag(sk, SOCK_RCU_FREE))
            sock_put(sk);
        return nullptr;
    }
    if (sk && sk_is_refcounted(sk) && refcount_read(&sk->sk_refcnt) == 0) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Found non-RCU, unreferenced socket!\n");
        }
        return nullptr;
    }
    return sk;
}

static net *skb_lookup_net(const skbuff *skb)
{
    // The device decides first. Its sock serves for packets that have no device, and with neither
    // the null result makes the search end without an answer.
    if (skb->dev)
        return dev_net(skb->dev);
    return skb->sk ? sock_net(skb->sk) : nullptr;
}

u64 bpf_sk_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_sk_lookup(skb_lookup_net(ptr_arg<skbuff>(skb)), ptr_arg<const void>(tuple), u32(len),
                                         IPPROTO_TCP_NUM, netns, flags)));
}
u64 bpf_sk_lookup_udp(u64 skb, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_sk_lookup(skb_lookup_net(ptr_arg<skbuff>(skb)), ptr_arg<const void>(tuple), u32(len),
                                         IPPROTO_UDP_NUM, netns, flags)));
}
u64 bpf_skc_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_skc_lookup(skb_lookup_net(ptr_arg<skbuff>(skb)), ptr_arg<const void>(tuple), u32(len),
                                          IPPROTO_TCP_NUM, netns, flags)));
}
static net *xdp_lookup_net(const xdp_buff *xdp)
{
    return xdp->rxq && xdp->rxq->dev ? dev_net(xdp->rxq->dev) : nullptr;
}
u64 bpf_xdp_sk_lookup_tcp(u64 xdp, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_sk_lookup(xdp_lookup_net(ptr_arg<xdp_buff>(xdp)), ptr_arg<const void>(tuple), u32(len),
                                         IPPROTO_TCP_NUM, netns, flags)));
}
u64 bpf_xdp_sk_lookup_udp(u64 xdp, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_sk_lookup(xdp_lookup_net(ptr_arg<xdp_buff>(xdp)), ptr_arg<const void>(tuple), u32(len),
                                         IPPROTO_UDP_NUM, netns, flags)));
}
u64 bpf_xdp_skc_lookup_tcp(u64 xdp, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_skc_lookup(xdp_lookup_net(ptr_arg<xdp_buff>(xdp)), ptr_arg<const void>(tuple), u32(len),
                                          IPPROTO_TCP_NUM, netns, flags)));
}

// Socket-address programs look up in their sock's namespace.
static net *sock_addr_lookup_net(const bpf_sock_addr_kern *ctx) { return ctx && ctx->sk ? sock_net(ctx->sk) : &init_net; }
u64 bpf_sock_addr_sk_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_sk_lookup(sock_addr_lookup_net(ptr_arg<bpf_sock_addr_kern>(ctx)),
                                         ptr_arg<const void>(tuple), u32(len), IPPROTO_TCP_NUM, netns, flags)));
}
u64 bpf_sock_addr_sk_lookup_udp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_sk_lookup(sock_addr_lookup_net(ptr_arg<bpf_sock_addr_kern>(ctx)),
                                         ptr_arg<const void>(tuple), u32(len), IPPROTO_UDP_NUM, netns, flags)));
}
u64 bpf_sock_addr_skc_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags)
{
    return u64(uintptr_t(__bpf_skc_lookup(sock_addr_lookup_net(ptr_arg<bpf_sock_addr_kern>(ctx)),
                                          ptr_arg<const void>(tuple), u32(len), IPPROTO_TCP_NUM, netns, flags)));
}

u64 bpf_sk_release(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    // A null pointer is accepted, and so is a sock whose lifetime is not counted. In both cases
    // nothing is released and the result is still 0.
    if (sk && sk_is_refcounted(sk))
        sock_put(sk);
    return 0;
}

u64 bpf_sk_fullsock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    // The casting helpers return the same address when the sock has the wanted form and 0
    // otherwise, so a program must test the result before using it. No reference is taken or
    // dropped.
    return sk && sk_fullsock(sk) ? sk_arg : 0;
}

u64 bpf_tcp_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    return sk && sk_fullsock(sk) && sk_is_tcp(sk) ? sk_arg : 0;
}

u64 bpf_get_listener_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    // The RCU-free condition is there because the returned pointer carries no reference: the read
    // section alone has to keep the listener alive.
    if (sk && sk_fullsock(sk) && sk->sk_state == TCP_LISTEN && sock_flag(sk, SOCK_RCU_FREE))
        return sk_arg;
    return 0;
}

u64 bpf_skc_to_tcp6_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    return sk && sk_fullsock(sk) && sk_is_tcp(sk) && sk->sk_family == AF_INET6 ? sk_arg : 0;
}
u64 bpf_skc_to_tcp_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    return sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_TCP_NUM ? sk_arg : 0;
}
u64 bpf_skc_to_tcp_timewait_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    // Time-wait and request socks are the small forms, so here the state is tested and not
    // sk_fullsock, which would reject them.
    return sk && sk->sk_state == TCP_TIME_WAIT ? sk_arg : 0;
}
u64 bpf_skc_to_tcp_request_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    return sk && sk->sk_state == TCP_NEW_SYN_RECV ? sk_arg : 0;
}
u64 bpf_skc_to_udp6_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    // The type is checked beside the protocol number, so a raw sock opened for protocol 17 is not
    // taken for a UDP one.
    return sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_UDP_NUM && sk->sk_type == SOCK_DGRAM &&
                   sk->sk_family == AF_INET6
               ? sk_arg
               : 0;
}
u64 bpf_skc_to_unix_sock(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    return sk && sk_fullsock(sk) && sk->sk_family == AF_UNIX ? sk_arg : 0;
}
u64 bpf_skc_to_mptcp_sock(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_sock_from_file(u64 file_arg, u64, u64, u64, u64)
{
    socket *s = sock_from_file(ptr_arg<file>(file_arg));
    // A file that is not a socket gives 0. For a socket the sock is returned without a reference
    // of its own, so it is valid only as long as something else holds it.
    return s ? u64(uintptr_t(s->sk)) : 0;
}

u64 bpf_sk_assign(u64, u64 sk, u64 flags, u64, u64)
{
    if (flags || !sk)
        return err_ret(-EINVAL);
    // Assigning a sock is done at traffic-control ingress, which this system does not have.
    return err_ret(-EOPNOTSUPP);
}

u64 bpf_sk_lookup_assign(u64 ctx_arg, u64 sk_arg, u64 flags, u64, u64)
{
    bpf_sk_lookup_kern *ctx = ptr_arg<bpf_sk_lookup_kern>(ctx_arg);
    sock *sk = ptr_arg<sock>(sk_arg);
    if (flags & ~(BPF_SK_LOOKUP_F_REPLACE | BPF_SK_LOOKUP_F_NO_REUSEPORT))
        return err_ret(-EINVAL);
    // The selection is kept in the context without a reference, so a sock that relies on counting
    // cannot be chosen. Null passes all the sock tests and clears an earlier choice, given the
    // replace flag.
    if (sk && sk_is_refcounted(sk))
        return err_ret(-ESOCKTNOSUPPORT);
    // Only socks that can receive new traffic qualify: for TCP a listener, and for UDP one in the
    // closed state, which for UDP means not connected.
    if (sk && sk_is_tcp(sk) && sk->sk_state != TCP_LISTEN)
        return err_ret(-ESOCKTNOSUPPORT);
    if (sk && sk_is_udp(sk) && sk->sk_state != TCP_CLOSE)
        return err_ret(-ESOCKTNOSUPPORT);
    if (sk && sk->sk_protocol != ctx->protocol)
        return err_ret(-EPROTOTYPE);
    // Only an IPv4 sock for another family is refused. An IPv6 sock is let through for IPv4
    // traffic, since it can serve both families.
    if (sk && sk->sk_family != ctx->family && sk->sk_family == AF_INET)
        return err_ret(-EAFNOSUPPORT);
    // A choice made earlier, for instance by a previous program, is not overwritten silently. The
    // program has to state that it means to replace it.
    if (ctx->selected_sk && !(flags & BPF_SK_LOOKUP_F_REPLACE))
        return err_ret(-EEXIST);
    ctx->selected_sk = sk;
    ctx->no_reuseport = flags & BPF_SK_LOOKUP_F_NO_REUSEPORT;
    return 0;
}

// SYN cookies are not part of this system.
u64 bpf_tcp_check_syncookie(u64, u64, u64, u64, u64) { return err_ret(-ENOTSUPP); }
u64 bpf_tcp_gen_syncookie(u64, u64, u64, u64, u64) { return err_ret(-ENOTSUPP); }
u64 bpf_sk_assign_tcp_reqsk(u64, u64, u64, u64, u64) { return err_ret(-EOPNOTSUPP); }

u64 bpf_sock_addr_set_sun_path(u64 ctx_arg, u64 path, u64 len, u64, u64)
{
    bpf_sock_addr_kern *ctx = ptr_arg<bpf_sock_addr_kern>(ctx_arg);
    if (!ctx->uaddr || ctx->uaddr->sa_family != AF_UNIX)
        return err_ret(-EINVAL);
    // The path is taken by length and need not end in a zero byte. A length of 0 would be an
    // unnamed address, which is refused.
    if (len < 1 || len > UNIX_PATH_MAX)
        return err_ret(-EINVAL);
    auto *un = reinterpret_cast<sockaddr_un *>(ctx->uaddr);
    memcpy(un->sun_path, ptr_arg<const void>(path), u32(len));
    // The 2 is the size of the family field in front of the path, so a 10-byte path gives an
    // address length of 12.
    ctx->uaddrlen = u32(len) + 2;
    return 0;
}

u64 bpf_sock_destroy(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    // The operation comes from the protocol's own table and is optional there, so each step to it
    // is tested. Protocols other than TCP and UDP are refused even if they provide one.
    if (!sk || !sk->sk_prot || !sk->sk_prot->diag_destroy ||
        (sk->sk_protocol != IPPROTO_TCP_NUM && sk->sk_protocol != IPPROTO_UDP_NUM))
        return err_ret(-EOPNOTSUPP);
    // ECONNABORTED is passed as a positive number, the form in which a sock stores its pending
    // error.
    return err_ret(sk->sk_prot->diag_destroy(sk, ECONNABORTED));
}

// ---- cookies -------------------------------------------------------------------------------

u64 bpf_get_socket_cookie(u64 skb_arg, u64, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    // The cookie is made on first use and then stays with the sock. Zero tells the program that
    // the packet has no sock.
    return skb->sk ? __sock_gen_cookie(skb->sk) : 0;
}

u64 bpf_get_socket_ptr_cookie(u64 sk_arg, u64, u64, u64, u64)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    return sk ? __sock_gen_cookie(sk) : 0;
}

static u64 netns_cookie_of(const sock *sk)
{
    // Without a sock, or with one that has no namespace, the initial namespace answers, so the
    // result is a namespace's cookie in each case.
    const net *n = sk && sock_net(sk) ? sock_net(sk) : &init_net;
    return n->cookie;
}

u64 bpf_get_netns_cookie(u64 skb_arg, u64, u64, u64, u64)
{
    skbuff *skb = ptr_arg<skbuff>(skb_arg);
    return netns_cookie_of(skb ? skb->sk : nullptr);
}

u64 bpf_get_netns_cookie_sock(u64 sk_arg, u64, u64, u64, u64) { return netns_cookie_of(ptr_arg<sock>(sk_arg)); }

// ---- XDP buffers ---------------------------------------------------------------------------

static bool xdp_data_meta_unsupported(const xdp_buff *xdp) { return xdp->data_meta > xdp->data; }

static u32 xdp_get_metalen(const xdp_buff *xdp)
{
    // A metadata pointer beyond data marks a driver without metadata support. The difference would
    // be negative then, so the length counts as 0.
    return xdp_data_meta_unsupported(xdp) ? 0 : u32(static_cast<u8 *>(xdp->data) - static_cast<u8 *>(xdp->data_meta));
}

static u8 *xdp_data_hard_end(const xdp_buff *xdp)
{
    // The end of the frame is reserved for the fragment record, so packet data may grow only up to
    // that point and not to the full frame size.
    return static_cast<u8 *>(xdp->data_hard_start) + xdp->frame_sz - XDP_SHINFO_ROOM;
}

u64 bpf_xdp_adjust_head(u64 xdp_arg, u64 offset_arg, u64, u64, u64)
{
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    s32 offset = s32(u32(offset_arg));
    u32 metalen = xdp_get_metalen(xdp);
    // The start of the headroom is kept for the frame descriptor, and the metadata moves along
    // with the data. Data may therefore not begin earlier than both of them together.
    u8 *data_start = static_cast<u8 *>(xdp->data_hard_start) + sizeof(xdp_frame) + metalen;
    u8 *data = static_cast<u8 *>(xdp->data) + offset;
    // A negative offset extends the packet to the front and a positive one cuts it. At least 14
    // bytes, an Ethernet header, must remain in the linear part.
    if (data < data_start || data > static_cast<u8 *>(xdp->data_end) - ETH_HLEN)
        return err_ret(-EINVAL);
    // The metadata has to end where data begins, so it is moved by the same offset. Old and new
    // place can overlap, which calls for memmove.
    if (metalen)
        memmove(static_cast<u8 *>(xdp->data_meta) + offset, xdp->data_meta, metalen);
    // The pointer is shifted even when there is no metadata, so the distance between it and data
    // stays the same. That preserves the mark for missing support as well as a length of 0.
    xdp->data_meta = static_cast<u8 *>(xdp->data_meta) + offset;
    xdp->data = data;
    return 0;
}

u64 bpf_xdp_adjust_meta(u64 xdp_arg, u64 offset_arg, u64, u64, u64)
{
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    s32 offset = s32(u32(offset_arg));
    if (xdp_data_meta_unsupported(xdp))
        return err_ret(-ENOTSUPP);
    u8 *frame_end = static_cast<u8 *>(xdp->data_hard_start) + sizeof(xdp_frame);
    u8 *meta = static_cast<u8 *>(xdp->data_meta) + offset;
    // The area may grow down to the frame descriptor and shrink until it is empty, but it cannot
    // reach into the packet data.
    if (meta < frame_end || meta > static_cast<u8 *>(xdp->data))
        return err_ret(-EINVAL);
    long metalen = static_cast<u8 *>(xdp->data) - meta;
    // The length must be a multiple of 4 and fit in 8 bits, so 252 is the largest that passes.
    // Nothing is changed before this test, so a refused call keeps the old area.
    if ((metalen & 3) || metalen > 255)
        return err_ret(-EACCES);
    xdp->data_meta = meta;
    return 0;
}

u64 bpf_xdp_get_buff_len(u64 xdp_arg, u64, u64, u64, u64)
{
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    u64 len = u64(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data));
    // The fragment record may hold leftover bytes when the flag is not set, so it is read only
    // behind this test.
    if (xdp_buff_has_frags(xdp))
        len += xdp_get_shared_info_from_buff(xdp)->xdp_frags_size;
    return len;
}

static int bpf_xdp_frags_increase_tail(xdp_buff *xdp, int offset)
{
    skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(xdp);
    skbuff_frag *frag = &sinfo->frags[sinfo->nr_frags - 1];
    if (!xdp->rxq || !xdp->rxq->frag_size)
        return -EOPNOTSUPP;
    // The room is what remains of the last fragment's buffer: with a buffer of 4096, an offset of
    // 256 and 1000 bytes in use, 2840 bytes are free. No new fragment is added when that is not
    // enough.
    int tailroom = int(xdp->rxq->frag_size) - int(skb_frag_size(frag)) - int(skb_frag_off(frag));
    if (offset > tailroom)
        return -EINVAL;
    // The added bytes are cleared before the length includes them, so the program does not see
    // what the buffer held before. The fragment's length and the total must then grow by the same
    // amount.
    memset(static_cast<u8 *>(skb_frag_address(frag)) + skb_frag_size(frag), 0, unsigned(offset));
    frag->len += unsigned(offset);
    sinfo->xdp_frags_size += unsigned(offset);
    return 0;
}

static int bpf_xdp_frags_shrink_tail(xdp_buff *xdp, int offset)
{
    skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(xdp);
    // The limit is checked against the whole buffer in advance, because fragments released by the
    // loop could not be restored if it failed halfway.
    if (offset > int(bpf_xdp_get_buff_len(u64(uintptr_t(xdp)), 0, 0, 0, 0)) - int(ETH_HLEN))
        return -EINVAL;
    int n_frags_free = 0, len_free = 0;
    // Fragments are used up from the last one on. With a linear part of 100 bytes and fragments of
    // 50 and 30, cutting 60 releases the 30-byte fragment and shortens the other to 20, for a
    // total of 120.
    for (int i = sinfo->nr_frags - 1; i >= 0 && offset > 0; i--) {
        skbuff_frag *frag = &sinfo->frags[i];
        int shrink = offset < int(skb_frag_size(frag)) ? offset : int(skb_frag_size(frag));
        len_free += shrink;
        offset -= shrink;
        if (int(skb_frag_size(frag)) == shrink) {
            xdp_return_frag(skb_frag_page(frag), xdp);
            n_frags_free++;
        } else {
            frag->len -= unsigned(shrink);
            break;
        }
    }
    // Count and total are updated once, after the loop, because the loop itself still indexes the
    // fragments by the old count.
    sinfo->nr_frags = u8(sinfo->nr_frags - n_frags_free);
    sinfo->xdp_frags_size -= unsigned(len_free);
    // When no fragment is left the buffer is linear again and the flag has to go. What remains of
    // offset is cut from the linear part: removing 90 from the example above frees 80 bytes of
    // fragments and moves data_end back by 10.
    if (!sinfo->nr_frags) {
        xdp->flags &= ~XDP_FLAGS_HAS_FRAGS;
        xdp->data_end = static_cast<u8 *>(xdp->data_end) - offset;
    }
    return 0;
}

u64 bpf_xdp_adjust_tail(u64 xdp_arg, u64 offset_arg, u64, u64, u64)
{
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    s32 offset = s32(u32(offset_arg));
    // With fragments the packet's tail lies in the last one, so data_end is not the place to
    // extend or cut. The two directions have separate routines.
    if (xdp_buff_has_frags(xdp)) {
        if (offset < 0)
            return err_ret(bpf_xdp_frags_shrink_tail(xdp, -offset));
        return err_ret(bpf_xdp_frags_increase_tail(xdp, offset));
    }
    u8 *data_end = static_cast<u8 *>(xdp->data_end) + offset;
    if (data_end > xdp_data_hard_end(xdp))
        return err_ret(-EINVAL);
    if (data_end < static_cast<u8 *>(xdp->data) + ETH_HLEN)
        return err_ret(-EINVAL);
    // Only growth exposes bytes that were not packet data before. They are cleared before data_end
    // moves past them.
    if (offset > 0)
        memset(xdp->data_end, 0, unsigned(offset));
    xdp->data_end = data_end;
    return 0;
}

u64 bpf_xdp_pull_data(u64 xdp_arg, u64 len_arg, u64, u64, u64)
{
    xdp_buff *xdp = ptr_arg<xdp_buff>(xdp_arg);
    u8 *data_end = static_cast<u8 *>(xdp->data_end);
    u32 headlen = u32(data_end - static_cast<u8 *>(xdp->data));
    u64 total = bpf_xdp_get_buff_len(xdp_arg, 0, 0, 0, 0);
    // The comparison uses all 64 bits, so a huge length is refused before it is cut to 32 bits
    // below.
    if (len_arg > total)
        return err_ret(-EINVAL);
    u32 len = u32(len_arg);
    // The linear part already reaches far enough, so nothing moves and the program's pointers stay
    // usable.
    if (len <= headlen)
        return 0;
    u32 need = len - headlen;
    // The bytes go after the linear part, in front of the fragment record.
    if (need > u32(xdp_data_hard_end(xdp) - data_end))
        return err_ret(-EINVAL);
    skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(xdp);
    u32 used = 0; // fragments emptied, from the front
    u32 copied = 0;
    // The earlier test against the total length guarantees that the fragments hold enough bytes
    // for this loop. With 100 linear bytes, fragments of 50 and 30, and a request for 170, need is
    // 70: the first fragment is emptied and 20 bytes come from the second.
    while (copied < need) {
        skbuff_frag *frag = &sinfo->frags[used];
        u32 take = need - copied < frag->len ? need - copied : frag->len;
        memcpy(data_end + copied, skb_frag_address(frag), take);
        copied += take;
        // A fragment that has been copied in full returns its page at once. This must come after
        // the memcpy that reads from it.
        if (take == frag->len) {
            xdp_return_frag(skb_frag_page(frag), xdp);
            used++;
        } else {
            // The partly used fragment keeps its page and gives up its front, so offset and length
            // change by the same amount.
            frag->offset += take;
            frag->len -= take;
        }
    }
    // The remaining fragments move to the start of the array, as the other routines expect the
    // first one at index 0. Copying upwards from the front is correct because each target index is
    // at or below its source.
    for (u32 i = used; i < sinfo->nr_frags; i++)
        sinfo->frags[i - used] = sinfo->frags[i];
    sinfo->nr_frags = u8(sinfo->nr_frags - used);
    sinfo->xdp_frags_size -= copied;
    if (!sinfo->nr_frags)
        xdp->flags &= ~XDP_FLAGS_HAS_FRAGS;
    // The total length stays the same: the linear part gains exactly the bytes that xdp_frags_size
    // lost.
    xdp->data_end = data_end + copied;
    return 0;
}

// The address of len contiguous bytes at offset, null when they span fragments, or an error.
static void *bpf_xdp_pointer(xdp_buff *xdp, u32 offset, u32 len, int *err)
{
    u32 size = u32(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data));
    u32 total = u32(bpf_xdp_get_buff_len(u64(uintptr_t(xdp)), 0, 0, 0, 0));
    *err = 0;
    // An error and a range that is merely not contiguous both return null, so err tells them
    // apart. The subtraction keeps offset + len from wrapping.
    if (offset > total || len > total - offset) {
        *err = -EINVAL;
        return nullptr;
    }
    if (offset + len <= size)
        return static_cast<u8 *>(xdp->data) + offset;
    // The range starts in the linear part but did not fit there, so it crosses into a fragment and
    // has no single address.
    if (offset < size)
        return nullptr;
    skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(xdp);
    u32 frag_start = size;
    for (u32 i = 0; i < sinfo->nr_frags; i++) {
        u32 frag_size = skb_frag_size(&sinfo->frags[i]);
        // frag_start is the fragment's position within the whole packet. For a linear part of 100
        // and fragments of 50 and 30, offset 120 with 20 bytes lies in the first fragment at 20,
        // while 40 bytes from there would cross its end and give null.
        if (offset < frag_start + frag_size) {
            if (offset + len <= frag_start + frag_size)
                return static_cast<u8 *>(skb_frag_address(&sinfo->frags[i])) + (offset - frag_start);
            return nullptr;
        }
        frag_start += frag_size;
    }
    return nullptr;
}

// Copies across the linear part and the fragments.
static void bpf_xdp_copy_buf(xdp_buff *xdp, u32 off, u8 *buf, u32 len, bool to_buff)
{
    // The caller must have checked the range already, as bpf_xdp_pointer does. This routine stops
    // when the fragments run out and does not report a shortfall.
    u32 size = u32(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data));
    if (off < size) {
        u32 n = len < size - off ? len : size - off;
        if (to_buff)
            memcpy(static_cast<u8 *>(xdp->data) + off, buf, n);
        else
            memcpy(buf, static_cast<u8 *>(xdp->data) + off, n);
        buf += n;
        len -= n;
        // After the first copied piece each further piece starts at the beginning of its fragment,
        // so the offset becomes 0. If the linear part was skipped, the offset is made relative to
        // the first fragment instead.
        off = 0;
    } else {
        off -= size;
    }
    skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(xdp);
    for (u32 i = 0; i < sinfo->nr_frags && len; i++) {
        u32 frag_size = skb_frag_size(&sinfo->frags[i]);
        // Fragments wholly before the range are stepped over, and the offset is lowered so that it
        // counts from the next one. An empty fragment is skipped by the same test.
        if (off >= frag_size) {
            off -= frag_size;
            continue;
        }
        u32 n = len < frag_size - off ? len : frag_size - off;
        u8 *p = static_cast<u8 *>(skb_frag_address(&sinfo->frags[i])) + off;
        if (to_buff)
            memcpy(p, buf, n);
        else
            memcpy(buf, p, n);
        buf += n;
        len -= n;
        off = 0;
    }
}

int __bpf_xdp_load_bytes(xdp_buff *xdp, u32 offset, void *buf, u32 len)
{
    // As with the packet loader, a failed read zeroes the buffer, so the program gets defined
    // contents along with the error.
    if (offset > 0xffff || len > 0xffff) {
        memset(buf, 0, len);
        return -EFAULT;
    }
    int err;
    void *ptr = bpf_xdp_pointer(xdp, offset, len, &err);
    if (err) {
        memset(buf, 0, len);
        return err;
    }
    // The usual case is one memcpy from a contiguous range. Only a range that crosses a boundary
    // takes the slower piecewise copy.
    if (ptr)
        memcpy(buf, ptr, len);
    else
        bpf_xdp_copy_buf(xdp, offset, static_cast<u8 *>(buf), len, false);
    return 0;
}

int __bpf_xdp_store_bytes(xdp_buff *xdp, u32 offset, void *buf, u32 len)
{
    if (offset > 0xffff || len > 0xffff)
        return -EFAULT;
    int err;
    void *ptr = bpf_xdp_pointer(xdp, offset, len, &err);
    // The whole range is checked before the first byte is written, so a refused store leaves the
    // packet unchanged.
    if (err)
        return err;
    if (ptr)
        memcpy(ptr, buf, len);
    else
        bpf_xdp_copy_buf(xdp, offset, static_cast<u8 *>(buf), len, true);
    return 0;
}

u64 bpf_xdp_load_bytes(u64 xdp, u64 offset, u64 buf, u64 len, u64)
{
    return err_ret(__bpf_xdp_load_bytes(ptr_arg<xdp_buff>(xdp), u32(offset), ptr_arg<void>(buf), u32(len)));
}
u64 bpf_xdp_store_bytes(u64 xdp, u64 offset, u64 buf, u64 len, u64)
{
    return err_ret(__bpf_xdp_store_bytes(ptr_arg<xdp_buff>(xdp), u32(offset), ptr_arg<void>(buf), u32(len)));
}

bool bpf_helper_changes_pkt_data(int func_id)
{
    // The answer comes from a fixed list of helper numbers, and any number that is not listed
    // gives false. A helper added to the set that can move packet data has to be entered here as
    // well.
    switch (func_id) {
    case 9: case 10: case 11: case 12: case 13: case 18: case 19: case 31: case 38: case 39: case 43: case 44:
    case 50: case 54: case 63: case 65: case 73: case 74: case 75: case 76: case 90: case 91: case 143:
        return true;
    default:
        return false;
    }
}

} // namespace vorel
