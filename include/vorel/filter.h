// Classic filters: programs in the classic packet-filter instruction format (accumulator A,
// index X, sixteen scratch words), checked, converted to the internal instruction set and run
// on the BPF interpreter (net/core/filter.cpp).
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/net.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

struct bpf_prog;

// One classic instruction, in host byte order.
struct classic_insn {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(classic_insn) == 8);

// A classic program: its length and the address of its instructions.
struct classic_program {
    u16 len;
    classic_insn *filter;
};
static_assert(sizeof(classic_program) == 8);

constexpr unsigned BPF_MAXINSNS = 4096;
constexpr unsigned BPF_MEMWORDS = 16;

// An extra check run on the classic instructions after the standard one (it may rewrite them).
using bpf_aux_classic_check_t = int (*)(classic_insn *filter, unsigned len);

// The standard check: 0 or -EINVAL (-ENOMEM when the scratch-memory walk has no memory).
int bpf_check_classic(const classic_insn *filter, unsigned len);
// Converts len classic instructions; without new_prog only counts the internal length.
int bpf_convert_filter(const classic_insn *prog, int len, bpf_prog *new_prog, int *new_len, bool *seen_ld_abs);

// A program from a user array (trans: the caller's extra check; save_orig: keep a copy of the
// classic instructions): 0 with the program stored through pfp, or -EINVAL, -EFAULT, -ENOMEM.
int bpf_prog_create_from_user(bpf_prog **pfp, const classic_program *fprog, bpf_aux_classic_check_t trans,
                              bool save_orig);
void bpf_prog_destroy(bpf_prog *prog);

// Helpers of converted programs (called by the interpreter with its five argument registers).
// Packet loads of 1, 2 and 4 bytes (packet, its data pointer, its linear length, the offset:
// negative offsets above -0x100000 from the network header, above -0x200000 from the link
// header): the big-endian value, or -EFAULT.
u64 bpf_skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 bpf_skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 bpf_skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64);
// Their linear case: true with the big-endian value of the size bytes at data + offset when
// they lie within the headlen bytes of the linear part.
__always_inline bool bpf_skb_load_linear(u32 data, u32 headlen, s32 offset, unsigned int size, u64 *value)
{
    if (offset < 0 || s64(headlen) - offset < s64(size))
        return false;
    const u8 *p = reinterpret_cast<const u8 *>(uintptr_t(data + u32(offset)));
    u32 v = 0;
    for (unsigned int i = 0; i < size; i++)
        v = v << 8 | p[i];
    *value = v;
    return true;
}
// The transport payload's offset (0 when not found).
u64 bpf_skb_get_pay_offset(u64 skb, u64, u64, u64, u64);
// The offset from data of the first attribute of type x in the stream at data + a (inside the
// attribute at data + a for the nested form), or 0.
u64 bpf_skb_get_nlattr(u64 skb, u64 a, u64 x, u64, u64);
u64 bpf_skb_get_nlattr_nest(u64 skb, u64 a, u64 x, u64, u64);

// A program from a kernel array (no copy of the classic instructions is kept).
int bpf_prog_create(bpf_prog **pfp, const classic_program *fprog);

// Runs a program on a context record.
u32 bpf_prog_run(const bpf_prog *prog, const void *ctx);

// A program attached to a sock: one reference per sock charged with it.
struct sock;
struct sk_filter {
    refcount_t refcnt;
    rcu_head rcu;
    bpf_prog *prog;
};
// Shares fp with sk: a reference (false when the count already reached 0) and the program's
// size charged to sk's option memory (false, the reference dropped, when that would reach the
// namespace's optmem_max).
bool sk_filter_charge(sock *sk, sk_filter *fp);
// Gives the size back and drops sk's reference.
void sk_filter_uncharge(sock *sk, sk_filter *fp);
// Drops a reference: at 0 the program and record go after a grace period.
void sk_filter_release(sk_filter *fp);

// Reads a program descriptor from an option value of exactly 8 bytes: 0, -EINVAL or -EFAULT.
int copy_bpf_fprog_from_user(classic_program *dst, sockptr_t src, int len);
// Builds the program from the user array and attaches it in place of sk's filter (the old one
// stays on failure): 0, -EPERM (locked), -EINVAL, -EFAULT or -ENOMEM (allocation or charge).
int sk_attach_filter(const classic_program *fprog, sock *sk);
// -EPERM (locked), -ENOENT (none), or 0 with the filter removed and uncharged.
int sk_detach_filter(sock *sk);
// The attached classic program copied to optval when len (in instructions) holds it: its
// instruction count; 0 without a filter, the count alone for len 0, -EINVAL for a smaller
// len, -EACCES when no copy was kept, -EFAULT.
int sk_get_filter(sock *sk, sockptr_t optval, unsigned int len);
// Extended programs cannot be loaded on this system: -EPERM when locked, else -EOPNOTSUPP.
int sk_attach_bpf(u32 ufd, sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, sock *sk);
// A classic program from the user's array as the selector of the sock's port reuse group (not
// charged to the sock); on failure the program is released and the group keeps its own.
int sk_reuseport_attach_filter(const classic_program *fprog, sock *sk);
// The release of a group's program: a classic one is freed after a grace period.
void sk_reuseport_prog_free(bpf_prog *prog);
// Runs sk's filter on a received packet, keeping at least cap bytes: 0 to keep it (perhaps
// trimmed), SOCKET_FILTER to drop it, PFMEMALLOC for a reserve packet sk may not take.
drop_reason sk_filter_trim_cap(sock *sk, skbuff *skb, unsigned int cap);

} // namespace vorel
