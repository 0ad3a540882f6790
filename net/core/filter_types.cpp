// The network program types: per type the helpers a program may call (prototype lookup),
// which context bytes it may touch (access check), how a context access becomes accesses of
// the kernel records (context rewrite), the code put in front of a program (prologue), the
// legacy absolute loads, and the test-run entries.  A program checker uses these tables; none
// is part of this system, so they are reached by the checker's own rules only from tests.
#include <uapi/vorel/socket.h>
#include <vorel/bpf_net.h>
#include <vorel/capability.h>
#include <vorel/mutex.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/inet.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>

namespace vorel {

namespace {

// Tells a program checker what network programs may do and turns their view of a context into
// loads and stores on kernel records. For a helper call, the type's lookup switch gives a
// prototype record or nullptr, trying bpf_sk_base_func_proto last. For a context access, the
// access check runs first and reports pointer types and field widths through bpf_insn_access_aux;
// the matching rewrite then emits instructions into a buffer and returns their count, 0 for an
// unknown offset. Check and rewrite must agree on offsets, since the rewrites do not repeat the
// checks. The tables at the end join these functions per program type.
constexpr u8 R0 = BPF_REG_0, R1 = BPF_REG_1, R2 = BPF_REG_2, R6 = BPF_REG_6;
constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }
// The offset field of an instruction is a signed 16-bit number, so a record offset passed through
// here has to stay below 32768. The cast does not test this; a larger offset would wrap to a wrong
// one.
constexpr s16 off16(size_t off) { return s16(off); }
// Loads of kernel pointers: the processor's pointer width.
constexpr u8 BPF_PTR = sizeof(void *) == 8 ? BPF_DW : BPF_W;

// A call instruction has 32 bits for its target, so a helper is named by its distance from
// __bpf_call_base. This holds while the helper lies within 2 GB of that symbol; a larger distance
// would be cut to its low 32 bits.
s32 helper_imm(bpf_helper_t fn)
{
    return s32(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base));
}

// Gives the size bits of a load or store opcode for a width in bytes. Widths other than 1, 2 and 8
// come out as a 4-byte word, so a caller gets no error for a width such as 16 and must pass a real
// one.
u8 size_code(int size)
{
    switch (size) {
    case 1:
        return BPF_B;
    case 2:
        return BPF_H;
    case 8:
        return BPF_DW;
    default:
        return BPF_W;
    }
}

// The extended-program capability, or the system-administration capability.
bool bpf_token_capable(int cap) { return capable(cap) || (cap != CAP_SYS_ADMIN && capable(CAP_SYS_ADMIN)); }
// The capability cg_skb_is_valid_access asks for before it lets a program use packet pointers or
// write the timestamp. Through bpf_token_capable, system administration satisfies it too.
constexpr int CAP_BPF_NUM = 39;

// Being constexpr, this lets the records below be built at compile time, which their constinit
// demands. Arguments a helper does not take stay ARG_DONTCARE. The packet flag is the last
// parameter, so a record that sets it must spell out all five argument types first, as
// bpf_csum_diff does.
constexpr bpf_func_proto make_proto(bpf_helper_t fn, bpf_return_type ret, bpf_arg_type a1 = ARG_DONTCARE,
                               bpf_arg_type a2 = ARG_DONTCARE, bpf_arg_type a3 = ARG_DONTCARE,
                               bpf_arg_type a4 = ARG_DONTCARE, bpf_arg_type a5 = ARG_DONTCARE, bool pkt = false)
{
    // Clears the whole record first, so a member of bpf_func_proto that is not set below reads as
    // zero.
    bpf_func_proto p = {};
    p.func = fn;
    p.pkt_access = pkt;
    p.ret_type = ret;
    p.arg_type[0] = a1;
    p.arg_type[1] = a2;
    p.arg_type[2] = a3;
    p.arg_type[3] = a4;
    p.arg_type[4] = a5;
    return p;
}

} // namespace

// ---- prototype records ---------------------------------------------------------------------

#define NET_PROTO(name, ...) constinit const bpf_func_proto name##_proto = make_proto(name, __VA_ARGS__)
// The macro uses one name twice: as the helper's address and, with _proto added, as the record's
// name. An ARG_CONST_SIZE gives the length of the memory argument just before it, so the two have
// to stay next to each other and in this order. ARG_PTR_TO_UNINIT_MEM marks a buffer the helper
// fills, which the program need not have set beforehand.
NET_PROTO(bpf_skb_load_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE);
NET_PROTO(bpf_skb_load_bytes_relative, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM,
          ARG_CONST_SIZE, ARG_ANYTHING);
NET_PROTO(bpf_flow_dissector_load_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM,
          ARG_CONST_SIZE);
NET_PROTO(sk_reuseport_load_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE);
NET_PROTO(sk_reuseport_load_bytes_relative, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM,
          ARG_CONST_SIZE, ARG_ANYTHING);
// The buffer is ARG_PTR_TO_MEM here, not the uninitialised kind used by the load helpers: its
// bytes go into the packet, so the program must have written them before the call.
NET_PROTO(bpf_skb_store_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
          ARG_ANYTHING);
NET_PROTO(bpf_skb_pull_data, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(sk_skb_pull_data, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_l3_csum_replace, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_l4_csum_replace, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
// Both sizes may be zero, so a program can pass just an old or just a new block. This record is
// the one that sets the packet flag, which lets the two blocks be packet memory instead of copies
// on the stack. It takes no context, which is why the packet and XDP lookups can share it.
NET_PROTO(bpf_csum_diff, RET_INTEGER, ARG_PTR_TO_MEM, ARG_CONST_SIZE_OR_ZERO, ARG_PTR_TO_MEM, ARG_CONST_SIZE_OR_ZERO,
          ARG_ANYTHING, true);
NET_PROTO(bpf_csum_update, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_csum_level, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_skb_ecn_set_ce, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_clone_redirect, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_redirect, RET_INTEGER, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_redirect_peer, RET_INTEGER, ARG_ANYTHING, ARG_ANYTHING);
// The size may be zero, so a program can call this without a parameter block; the other redirect
// records take plain numbers only.
NET_PROTO(bpf_redirect_neigh, RET_INTEGER, ARG_ANYTHING, ARG_PTR_TO_MEM, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING);
NET_PROTO(bpf_xdp_redirect, RET_INTEGER, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_xdp_redirect_map, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_get_cgroup_classid, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_route_realm, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_hash_recalc, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_set_hash_invalid, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_set_hash, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_skb_vlan_push, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_skb_vlan_pop, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_skb_change_proto, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_skb_change_type, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_skb_adjust_room, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(sk_skb_adjust_room, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_skb_change_tail, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(sk_skb_change_tail, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_skb_change_head, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(sk_skb_change_head, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_skb_set_tstamp, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_skb_under_cgroup, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING);
NET_PROTO(bpf_get_socket_uid, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_skb_event_output, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE_OR_ZERO);
NET_PROTO(bpf_xdp_event_output, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE_OR_ZERO);
NET_PROTO(bpf_skb_check_mtu, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_LONG, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_xdp_check_mtu, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_LONG, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_skb_get_tunnel_key, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE, ARG_ANYTHING);
NET_PROTO(bpf_skb_set_tunnel_key, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING);
NET_PROTO(bpf_skb_get_tunnel_opt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE);
NET_PROTO(bpf_skb_set_tunnel_opt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE);
NET_PROTO(bpf_lwt_in_push_encap, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_MEM, ARG_CONST_SIZE);
NET_PROTO(bpf_lwt_xmit_push_encap, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_MEM, ARG_CONST_SIZE);
// The lookups return a pointer that may be null, so a program has to test it before use. The skc
// variants promise just the common part of a sock, as they may find one that is not a full socket;
// the others promise a socket.
NET_PROTO(bpf_sk_lookup_tcp, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING,
          ARG_ANYTHING);
NET_PROTO(bpf_sk_lookup_udp, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING,
          ARG_ANYTHING);
NET_PROTO(bpf_skc_lookup_tcp, RET_PTR_TO_SOCK_COMMON_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
          ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_xdp_sk_lookup_tcp, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
          ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_xdp_sk_lookup_udp, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
          ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_xdp_skc_lookup_tcp, RET_PTR_TO_SOCK_COMMON_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
          ARG_ANYTHING, ARG_ANYTHING);
// Takes the sock itself and no context, so one record serves the packet, XDP, sock-address, stream
// and lookup types alike.
NET_PROTO(bpf_sk_release, RET_INTEGER, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_sk_fullsock, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_SOCK_COMMON);
NET_PROTO(bpf_tcp_sock, RET_PTR_TO_TCP_SOCK_OR_NULL, ARG_PTR_TO_SOCK_COMMON);
NET_PROTO(bpf_get_listener_sock, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_SOCK_COMMON);
// These conversions share one shape: a sock goes in, and a typed pointer or null comes out. Null
// tells the program that the sock is not of the wanted kind, so it has to test the result before
// reading fields.
NET_PROTO(bpf_skc_to_tcp6_sock, RET_PTR_TO_BTF_ID_OR_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_skc_to_tcp_sock, RET_PTR_TO_BTF_ID_OR_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_skc_to_tcp_timewait_sock, RET_PTR_TO_BTF_ID_OR_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_skc_to_tcp_request_sock, RET_PTR_TO_BTF_ID_OR_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_skc_to_udp6_sock, RET_PTR_TO_BTF_ID_OR_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_skc_to_unix_sock, RET_PTR_TO_BTF_ID_OR_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_skc_to_mptcp_sock, RET_PTR_TO_BTF_ID_OR_NULL, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_sock_from_file, RET_PTR_TO_BTF_ID_OR_NULL, ARG_ANYTHING);
// This record and the next answer to the same helper number, FN_sk_assign. The packet types get
// this one and the sock-lookup type gets bpf_sk_lookup_assign, which asks for a full socket
// instead of the common part.
NET_PROTO(bpf_sk_assign, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_SOCK_COMMON, ARG_ANYTHING);
NET_PROTO(bpf_sk_lookup_assign, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_SOCKET, ARG_ANYTHING);
NET_PROTO(bpf_tcp_check_syncookie, RET_INTEGER, ARG_PTR_TO_SOCK_COMMON, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_tcp_gen_syncookie, RET_INTEGER, ARG_PTR_TO_SOCK_COMMON, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_get_socket_cookie, RET_INTEGER, ARG_PTR_TO_CTX);
// Unlike its neighbours, this cookie helper takes a sock pointer in place of the context. The
// reuseport lookup hands it out under FN_get_socket_cookie, so a program of that type has to pass
// a sock it holds, not its context.
NET_PROTO(bpf_get_socket_ptr_cookie, RET_INTEGER, ARG_PTR_TO_BTF_ID_SOCK_COMMON);
NET_PROTO(bpf_get_netns_cookie, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_netns_cookie_sock, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_xdp_adjust_head, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_xdp_adjust_meta, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_xdp_adjust_tail, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_xdp_get_buff_len, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_xdp_load_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE);
NET_PROTO(bpf_xdp_store_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_MEM, ARG_CONST_SIZE);
NET_PROTO(bpf_xdp_fib_lookup, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING);
NET_PROTO(bpf_skb_fib_lookup, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING);
NET_PROTO(bpf_sk_setsockopt, RET_INTEGER, ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_sk_getsockopt, RET_INTEGER, ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_ANYTHING, ARG_ANYTHING,
          ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE);
// The option helpers come in one version per context kind, since each has to find the sock in a
// different kernel record. The lookups pick the version, and the program calls the same number in
// each case.
NET_PROTO(bpf_sock_addr_setsockopt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_sock_addr_getsockopt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_sock_create_setsockopt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_sock_create_getsockopt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_sock_ops_setsockopt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_sock_ops_getsockopt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM,
          ARG_CONST_SIZE);
NET_PROTO(bpf_bind, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE);
NET_PROTO(bpf_sock_ops_cb_flags_set, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_sock_ops_load_hdr_opt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING);
NET_PROTO(bpf_sock_ops_store_hdr_opt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING);
NET_PROTO(bpf_sock_ops_reserve_hdr_opt, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_get_socket_cookie_sock_addr, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_socket_cookie_sock_ops, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_socket_cookie_sock, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_netns_cookie_sock_addr, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_netns_cookie_sock_ops, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_get_netns_cookie_sk_msg, RET_INTEGER, ARG_PTR_TO_CTX);
NET_PROTO(bpf_sock_addr_sk_lookup_tcp, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
          ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_sock_addr_sk_lookup_udp, RET_PTR_TO_SOCKET_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
          ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_sock_addr_skc_lookup_tcp, RET_PTR_TO_SOCK_COMMON_OR_NULL, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM,
          ARG_CONST_SIZE, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_msg_apply_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_msg_cork_bytes, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING);
NET_PROTO(bpf_msg_pull_data, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_msg_push_data, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
NET_PROTO(bpf_msg_pop_data, RET_INTEGER, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING);
#undef NET_PROTO

// ---- prototype lookups ---------------------------------------------------------------------

// Helper identifiers the lookups switch on.
enum : int {
    // These numbers are what a program carries in its call instructions, so changing one breaks
    // programs that are already built. A number names a service, not a function: 26 gives
    // bpf_skb_load_bytes to a packet filter, bpf_flow_dissector_load_bytes to a flow dissector and
    // sk_reuseport_load_bytes to a reuseport program.
    FN_skb_store_bytes = 9, FN_l3_csum_replace = 10, FN_l4_csum_replace = 11, FN_clone_redirect = 13,
    FN_get_cgroup_classid = 17, FN_skb_vlan_push = 18, FN_skb_vlan_pop = 19, FN_skb_get_tunnel_key = 20,
    FN_skb_set_tunnel_key = 21, FN_redirect = 23, FN_get_route_realm = 24, FN_perf_event_output = 25,
    FN_skb_load_bytes = 26, FN_csum_diff = 28, FN_skb_get_tunnel_opt = 29, FN_skb_set_tunnel_opt = 30,
    FN_skb_change_proto = 31, FN_skb_change_type = 32, FN_skb_under_cgroup = 33, FN_get_hash_recalc = 34,
    FN_skb_change_tail = 38, FN_skb_pull_data = 39, FN_csum_update = 40, FN_set_hash_invalid = 41,
    FN_skb_change_head = 43, FN_xdp_adjust_head = 44, FN_get_socket_cookie = 46, FN_get_socket_uid = 47,
    FN_set_hash = 48, FN_setsockopt = 49, FN_getsockopt = 57, FN_sock_ops_cb_flags_set = 59,
    FN_msg_apply_bytes = 61, FN_msg_cork_bytes = 62, FN_msg_pull_data = 63, FN_bind = 64, FN_msg_push_data = 90,
    FN_msg_pop_data = 91, FN_load_hdr_opt = 142, FN_store_hdr_opt = 143, FN_reserve_hdr_opt = 144,
    FN_skb_adjust_room = 50, FN_redirect_map = 51, FN_xdp_adjust_meta = 54,
    FN_xdp_adjust_tail = 65, FN_skb_load_bytes_relative = 68, FN_fib_lookup = 69, FN_lwt_push_encap = 73,
    FN_sk_lookup_tcp = 84, FN_sk_lookup_udp = 85, FN_sk_release = 86, FN_sk_fullsock = 95, FN_tcp_sock = 96,
    FN_skb_ecn_set_ce = 97, FN_get_listener_sock = 98, FN_skc_lookup_tcp = 99, FN_tcp_check_syncookie = 100,
    FN_tcp_gen_syncookie = 110, FN_get_netns_cookie = 122, FN_sk_assign = 124, FN_skc_to_tcp6_sock = 136,
    FN_skc_to_tcp_sock = 137, FN_skc_to_tcp_timewait_sock = 138, FN_skc_to_tcp_request_sock = 139,
    FN_skc_to_udp6_sock = 140, FN_csum_level = 135, FN_redirect_neigh = 152, FN_redirect_peer = 155,
    FN_sock_from_file = 162, FN_check_mtu = 163, FN_skc_to_unix_sock = 178, FN_xdp_get_buff_len = 188,
    FN_xdp_load_bytes = 189, FN_xdp_store_bytes = 190, FN_skb_set_tstamp = 192, FN_skc_to_mptcp_sock = 196,
};

// The sock-narrowing helpers for callers with the performance-monitoring capability; nothing
// else: the common helper set of the program loader is not part of this system.
const bpf_func_proto *bpf_sk_base_func_proto(int func_id, const bpf_prog *)
{
    // The first switch is the gate: numbers outside this list leave with nullptr at once, and
    // listed ones go on only with the capability. Without it, 136 gives nullptr just as an unknown
    // number does, so a caller cannot tell the two apart.
    switch (func_id) {
    case FN_skc_to_tcp6_sock:
    case FN_skc_to_tcp_sock:
    case FN_skc_to_tcp_timewait_sock:
    case FN_skc_to_tcp_request_sock:
    case FN_skc_to_udp6_sock:
    case FN_skc_to_unix_sock:
    case FN_skc_to_mptcp_sock:
    case FN_sock_from_file:
        if (!bpf_token_capable(CAP_PERFMON))
            return nullptr;
        break;
    default:
        return nullptr;
    }
    // A new helper has to be added to both switches. If it is added to the first alone, it passes
    // the gate and then lands in the default below, which hands out the record of
    // bpf_sock_from_file.
    switch (func_id) {
    case FN_skc_to_tcp6_sock:
        return &bpf_skc_to_tcp6_sock_proto;
    case FN_skc_to_tcp_sock:
        return &bpf_skc_to_tcp_sock_proto;
    case FN_skc_to_tcp_timewait_sock:
        return &bpf_skc_to_tcp_timewait_sock_proto;
    case FN_skc_to_tcp_request_sock:
        return &bpf_skc_to_tcp_request_sock_proto;
    case FN_skc_to_udp6_sock:
        return &bpf_skc_to_udp6_sock_proto;
    case FN_skc_to_unix_sock:
        return &bpf_skc_to_unix_sock_proto;
    case FN_skc_to_mptcp_sock:
        return &bpf_skc_to_mptcp_sock_proto;
    // Reached for FN_sock_from_file alone, since the first switch has already turned away numbers
    // that neither switch names.
    default:
        return &bpf_sock_from_file_proto;
    }
}

// The set for plain socket filters: helpers that load bytes, read identifiers or send an event,
// with none that changes the packet. cg_skb_func_proto falls back to this function, so a helper
// added here becomes callable from that type as well.
static const bpf_func_proto *sk_filter_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case FN_skb_load_bytes_relative:
        return &bpf_skb_load_bytes_relative_proto;
    case FN_get_socket_cookie:
        return &bpf_get_socket_cookie_proto;
    case FN_get_socket_uid:
        return &bpf_get_socket_uid_proto;
    case FN_get_netns_cookie:
        return &bpf_get_netns_cookie_proto;
    case FN_perf_event_output:
        return &bpf_skb_event_output_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// Adds sock lookups and congestion marking on top of the socket-filter set. A number not listed
// here goes down a chain: 26 misses in this switch, is found in sk_filter_func_proto, and 136
// would go one step further to bpf_sk_base_func_proto.
static const bpf_func_proto *cg_skb_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_sk_fullsock:
        return &bpf_sk_fullsock_proto;
    case FN_tcp_sock:
        return &bpf_tcp_sock_proto;
    case FN_get_listener_sock:
        return &bpf_get_listener_sock_proto;
    case FN_skb_ecn_set_ce:
        return &bpf_skb_ecn_set_ce_proto;
    case FN_sk_lookup_tcp:
        return &bpf_sk_lookup_tcp_proto;
    case FN_sk_lookup_udp:
        return &bpf_sk_lookup_udp_proto;
    case FN_sk_release:
        return &bpf_sk_release_proto;
    case FN_skc_lookup_tcp:
        return &bpf_skc_lookup_tcp_proto;
    default:
        return sk_filter_func_proto(func_id, prog);
    }
}

// This set stands by itself and does not fall back to sk_filter_func_proto, so the load, cookie
// and event helpers are listed again. A helper added for socket filters has to be added here too
// if this type should have it.
static const bpf_func_proto *tc_cls_act_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_skb_store_bytes:
        return &bpf_skb_store_bytes_proto;
    case FN_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case FN_skb_load_bytes_relative:
        return &bpf_skb_load_bytes_relative_proto;
    case FN_skb_pull_data:
        return &bpf_skb_pull_data_proto;
    case FN_csum_diff:
        return &bpf_csum_diff_proto;
    case FN_csum_update:
        return &bpf_csum_update_proto;
    case FN_csum_level:
        return &bpf_csum_level_proto;
    case FN_l3_csum_replace:
        return &bpf_l3_csum_replace_proto;
    case FN_l4_csum_replace:
        return &bpf_l4_csum_replace_proto;
    case FN_clone_redirect:
        return &bpf_clone_redirect_proto;
    case FN_get_cgroup_classid:
        return &bpf_get_cgroup_classid_proto;
    case FN_skb_vlan_push:
        return &bpf_skb_vlan_push_proto;
    case FN_skb_vlan_pop:
        return &bpf_skb_vlan_pop_proto;
    case FN_skb_change_proto:
        return &bpf_skb_change_proto_proto;
    case FN_skb_change_type:
        return &bpf_skb_change_type_proto;
    case FN_skb_adjust_room:
        return &bpf_skb_adjust_room_proto;
    case FN_skb_change_tail:
        return &bpf_skb_change_tail_proto;
    case FN_skb_change_head:
        return &bpf_skb_change_head_proto;
    case FN_skb_get_tunnel_key:
        return &bpf_skb_get_tunnel_key_proto;
    case FN_skb_set_tunnel_key:
        return &bpf_skb_set_tunnel_key_proto;
    case FN_skb_get_tunnel_opt:
        return &bpf_skb_get_tunnel_opt_proto;
    case FN_skb_set_tunnel_opt:
        return &bpf_skb_set_tunnel_opt_proto;
    case FN_redirect:
        return &bpf_redirect_proto;
    case FN_get_route_realm:
        return &bpf_get_route_realm_proto;
    case FN_get_hash_recalc:
        return &bpf_get_hash_recalc_proto;
    case FN_set_hash_invalid:
        return &bpf_set_hash_invalid_proto;
    case FN_set_hash:
        return &bpf_set_hash_proto;
    case FN_perf_event_output:
        return &bpf_skb_event_output_proto;
    case FN_get_socket_cookie:
        return &bpf_get_socket_cookie_proto;
    case FN_get_socket_uid:
        return &bpf_get_socket_uid_proto;
    case FN_skb_under_cgroup:
        return &bpf_skb_under_cgroup_proto;
    case FN_sk_fullsock:
        return &bpf_sk_fullsock_proto;
    case FN_tcp_sock:
        return &bpf_tcp_sock_proto;
    case FN_get_listener_sock:
        return &bpf_get_listener_sock_proto;
    case FN_skb_ecn_set_ce:
        return &bpf_skb_ecn_set_ce_proto;
    case FN_sk_lookup_tcp:
        return &bpf_sk_lookup_tcp_proto;
    case FN_sk_lookup_udp:
        return &bpf_sk_lookup_udp_proto;
    case FN_sk_release:
        return &bpf_sk_release_proto;
    case FN_skc_lookup_tcp:
        return &bpf_skc_lookup_tcp_proto;
    case FN_tcp_check_syncookie:
        return &bpf_tcp_check_syncookie_proto;
    case FN_tcp_gen_syncookie:
        return &bpf_tcp_gen_syncookie_proto;
    case FN_get_netns_cookie:
        return &bpf_get_netns_cookie_proto;
    case FN_sk_assign:
        return &bpf_sk_assign_proto;
    case FN_redirect_neigh:
        return &bpf_redirect_neigh_proto;
    case FN_redirect_peer:
        return &bpf_redirect_peer_proto;
    case FN_check_mtu:
        return &bpf_skb_check_mtu_proto;
    case FN_fib_lookup:
        return &bpf_skb_fib_lookup_proto;
    case FN_skb_set_tstamp:
        return &bpf_skb_set_tstamp_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// Many numbers are the same as for the packet types but lead to other functions, because the
// context is an xdp_buff and not an skbuff: redirect, event output, MTU check, route lookup and
// sock lookups. The records shared with the packet types (csum_diff, sk_release and the two
// syncookie helpers) are those that take no context.
static const bpf_func_proto *xdp_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_perf_event_output:
        return &bpf_xdp_event_output_proto;
    case FN_csum_diff:
        return &bpf_csum_diff_proto;
    case FN_xdp_adjust_head:
        return &bpf_xdp_adjust_head_proto;
    case FN_xdp_adjust_meta:
        return &bpf_xdp_adjust_meta_proto;
    case FN_redirect:
        return &bpf_xdp_redirect_proto;
    case FN_redirect_map:
        return &bpf_xdp_redirect_map_proto;
    case FN_xdp_adjust_tail:
        return &bpf_xdp_adjust_tail_proto;
    case FN_xdp_get_buff_len:
        return &bpf_xdp_get_buff_len_proto;
    case FN_xdp_load_bytes:
        return &bpf_xdp_load_bytes_proto;
    case FN_xdp_store_bytes:
        return &bpf_xdp_store_bytes_proto;
    case FN_check_mtu:
        return &bpf_xdp_check_mtu_proto;
    case FN_fib_lookup:
        return &bpf_xdp_fib_lookup_proto;
    case FN_sk_lookup_udp:
        return &bpf_xdp_sk_lookup_udp_proto;
    case FN_sk_lookup_tcp:
        return &bpf_xdp_sk_lookup_tcp_proto;
    case FN_sk_release:
        return &bpf_sk_release_proto;
    case FN_skc_lookup_tcp:
        return &bpf_xdp_skc_lookup_tcp_proto;
    case FN_tcp_check_syncookie:
        return &bpf_tcp_check_syncookie_proto;
    case FN_tcp_gen_syncookie:
        return &bpf_tcp_gen_syncookie_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// The read-only subset shared by the lightweight-tunnel types.
static const bpf_func_proto *lwt_out_func_proto(int func_id, const bpf_prog *prog)
{
    // The other tunnel lookups end here, so an entry added to this switch reaches the input,
    // output, transmit and seg6local types together.
    switch (func_id) {
    case FN_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case FN_skb_pull_data:
        return &bpf_skb_pull_data_proto;
    case FN_csum_diff:
        return &bpf_csum_diff_proto;
    case FN_get_cgroup_classid:
        return &bpf_get_cgroup_classid_proto;
    case FN_get_route_realm:
        return &bpf_get_route_realm_proto;
    case FN_get_hash_recalc:
        return &bpf_get_hash_recalc_proto;
    case FN_perf_event_output:
        return &bpf_skb_event_output_proto;
    case FN_get_socket_uid:
        return &bpf_get_socket_uid_proto;
    case FN_skb_under_cgroup:
        return &bpf_skb_under_cgroup_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// Adds encapsulation to the shared set. FN_lwt_push_encap gives a different function here than in
// lwt_xmit_func_proto, and the output and seg6local types get nullptr for it because no switch on
// their path names it.
static const bpf_func_proto *lwt_in_func_proto(int func_id, const bpf_prog *prog)
{
    if (func_id == FN_lwt_push_encap)
        return &bpf_lwt_in_push_encap_proto;
    return lwt_out_func_proto(func_id, prog);
}

// The tunnel type with helpers that write to, resize or redirect the packet; its table also has a
// prologue for that reason. Numbers not listed fall back to the shared set.
static const bpf_func_proto *lwt_xmit_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_skb_get_tunnel_key:
        return &bpf_skb_get_tunnel_key_proto;
    case FN_skb_set_tunnel_key:
        return &bpf_skb_set_tunnel_key_proto;
    case FN_skb_get_tunnel_opt:
        return &bpf_skb_get_tunnel_opt_proto;
    case FN_skb_set_tunnel_opt:
        return &bpf_skb_set_tunnel_opt_proto;
    case FN_redirect:
        return &bpf_redirect_proto;
    case FN_clone_redirect:
        return &bpf_clone_redirect_proto;
    case FN_skb_change_tail:
        return &bpf_skb_change_tail_proto;
    case FN_skb_change_head:
        return &bpf_skb_change_head_proto;
    case FN_skb_store_bytes:
        return &bpf_skb_store_bytes_proto;
    case FN_csum_update:
        return &bpf_csum_update_proto;
    case FN_csum_level:
        return &bpf_csum_level_proto;
    case FN_l3_csum_replace:
        return &bpf_l3_csum_replace_proto;
    case FN_l4_csum_replace:
        return &bpf_l4_csum_replace_proto;
    case FN_set_hash_invalid:
        return &bpf_set_hash_invalid_proto;
    case FN_lwt_push_encap:
        return &bpf_lwt_xmit_push_encap_proto;
    default:
        return lwt_out_func_proto(func_id, prog);
    }
}

// Adds nothing to the shared tunnel set, so an encapsulation request from this type ends in
// nullptr.
static const bpf_func_proto *lwt_seg6local_func_proto(int func_id, const bpf_prog *prog)
{
    return lwt_out_func_proto(func_id, prog);
}

// The context here is a sock, so the option and cookie helpers are the versions whose first
// argument is that sock context. There are no packet helpers in this set.
static const bpf_func_proto *sock_filter_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_setsockopt:
        return &bpf_sock_create_setsockopt_proto;
    case FN_getsockopt:
        return &bpf_sock_create_getsockopt_proto;
    case FN_get_socket_cookie:
        return &bpf_get_socket_cookie_sock_proto;
    case FN_get_netns_cookie:
        return &bpf_get_netns_cookie_sock_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// Programs of this type run on a socket address, so the sock lookups are versions that take this
// context in place of a packet. What a lookup returns is given back with FN_sk_release, which is
// why that helper is in the set too.
static const bpf_func_proto *sock_addr_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_bind:
        return &bpf_bind_proto;
    case FN_get_socket_cookie:
        return &bpf_get_socket_cookie_sock_addr_proto;
    case FN_get_netns_cookie:
        return &bpf_get_netns_cookie_sock_addr_proto;
    case FN_sk_lookup_tcp:
        return &bpf_sock_addr_sk_lookup_tcp_proto;
    case FN_sk_lookup_udp:
        return &bpf_sock_addr_sk_lookup_udp_proto;
    case FN_skc_lookup_tcp:
        return &bpf_sock_addr_skc_lookup_tcp_proto;
    case FN_sk_release:
        return &bpf_sk_release_proto;
    case FN_setsockopt:
        return &bpf_sock_addr_setsockopt_proto;
    case FN_getsockopt:
        return &bpf_sock_addr_getsockopt_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// The header-option helpers, 142 to 144, are handed out for this type alone. FN_tcp_sock is here
// as well, and takes the sock pointer that the context offers as its last field.
static const bpf_func_proto *sock_ops_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_setsockopt:
        return &bpf_sock_ops_setsockopt_proto;
    case FN_getsockopt:
        return &bpf_sock_ops_getsockopt_proto;
    case FN_sock_ops_cb_flags_set:
        return &bpf_sock_ops_cb_flags_set_proto;
    case FN_get_socket_cookie:
        return &bpf_get_socket_cookie_sock_ops_proto;
    case FN_load_hdr_opt:
        return &bpf_sock_ops_load_hdr_opt_proto;
    case FN_store_hdr_opt:
        return &bpf_sock_ops_store_hdr_opt_proto;
    case FN_reserve_hdr_opt:
        return &bpf_sock_ops_reserve_hdr_opt_proto;
    case FN_tcp_sock:
        return &bpf_tcp_sock_proto;
    case FN_get_netns_cookie:
        return &bpf_get_netns_cookie_sock_ops_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// Helpers that read, write or look up are shared with the other packet types, while those that
// change the packet's layout are the sk_skb versions. Mixing them up would compile without
// complaint, since both kinds of record have the same type.
static const bpf_func_proto *sk_skb_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_skb_store_bytes:
        return &bpf_skb_store_bytes_proto;
    case FN_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case FN_skb_pull_data:
        return &sk_skb_pull_data_proto;
    case FN_skb_change_tail:
        return &sk_skb_change_tail_proto;
    case FN_skb_change_head:
        return &sk_skb_change_head_proto;
    case FN_skb_adjust_room:
        return &sk_skb_adjust_room_proto;
    case FN_get_socket_cookie:
        return &bpf_get_socket_cookie_proto;
    case FN_get_socket_uid:
        return &bpf_get_socket_uid_proto;
    case FN_sk_lookup_tcp:
        return &bpf_sk_lookup_tcp_proto;
    case FN_sk_lookup_udp:
        return &bpf_sk_lookup_udp_proto;
    case FN_sk_release:
        return &bpf_sk_release_proto;
    case FN_skc_lookup_tcp:
        return &bpf_skc_lookup_tcp_proto;
    case FN_perf_event_output:
        return &bpf_skb_event_output_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// The five message helpers are found through this lookup alone. The netns cookie comes from its
// own version, since the context is an sk_msg and has no skbuff behind it.
static const bpf_func_proto *sk_msg_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_msg_apply_bytes:
        return &bpf_msg_apply_bytes_proto;
    case FN_msg_cork_bytes:
        return &bpf_msg_cork_bytes_proto;
    case FN_msg_pull_data:
        return &bpf_msg_pull_data_proto;
    case FN_msg_push_data:
        return &bpf_msg_push_data_proto;
    case FN_msg_pop_data:
        return &bpf_msg_pop_data_proto;
    case FN_get_netns_cookie:
        return &bpf_get_netns_cookie_sk_msg_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// The load helper has its own version because the context is a bpf_flow_dissector record rather
// than an skbuff, as the rewrite of this type shows.
static const bpf_func_proto *flow_dissector_func_proto(int func_id, const bpf_prog *prog)
{
    if (func_id == FN_skb_load_bytes)
        return &bpf_flow_dissector_load_bytes_proto;
    return bpf_sk_base_func_proto(func_id, prog);
}

// Three familiar numbers lead to other functions here. The load helpers take the reuseport
// context, and the cookie helper takes a sock pointer where the packet types pass the context.
static const bpf_func_proto *sk_reuseport_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_skb_load_bytes:
        return &sk_reuseport_load_bytes_proto;
    case FN_skb_load_bytes_relative:
        return &sk_reuseport_load_bytes_relative_proto;
    case FN_get_socket_cookie:
        return &bpf_get_socket_ptr_cookie_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// FN_sk_assign picks the socket that the lookup should yield, through the version made for this
// context. The packet type uses the same number for bpf_sk_assign.
static const bpf_func_proto *sk_lookup_func_proto(int func_id, const bpf_prog *prog)
{
    switch (func_id) {
    case FN_perf_event_output:
        return &bpf_skb_event_output_proto;
    case FN_sk_assign:
        return &bpf_sk_lookup_assign_proto;
    case FN_sk_release:
        return &bpf_sk_release_proto;
    default:
        return bpf_sk_base_func_proto(func_id, prog);
    }
}

// ---- socket-buffer context access ----------------------------------------------------------

namespace {

constexpr int SKB_CTX_SIZE = sizeof(__sk_buff);
#define SKB_OFF(field) int(__builtin_offsetof(__sk_buff, field))

// Both ends belong to the range, which is why the callers add 3, 7 or 19 to a field's start for
// fields of 4, 8 and 20 bytes.
inline bool in_range(int off, int lo, int hi_incl) { return off >= lo && off <= hi_incl; }

// The mask test works for sizes that are powers of two. With a 4-byte field, a 2-byte access at 10
// passes, as 10 & 1 is 0, one at 9 fails, as 9 & 1 is 1, and an 8-byte access fails on its size.
bool narrow_access_ok(int off, int size, int size_default)
{
    return size <= size_default && (off & (size - 1)) == 0;
}

} // namespace

// The part of the check shared by the packet types, apart from the flow dissector. Each caller
// first turns away what its type may not touch, because this function accepts much more than a
// single type allows. It fills info with a register type for the sock pointer and with the field
// width for ordinary reads.
static bool bpf_skb_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                    bpf_insn_access_aux *info)
{
    const int size_default = 4;
    // Sizes of zero or less have to leave here, before the remainder below divides by size.
    if (off < 0 || off >= SKB_CTX_SIZE || size <= 0)
        return false;
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return false;
    // An access must be aligned to its own size: 4 bytes at 48 pass, 4 bytes at 50 do not, since
    // 50 % 4 is 2. As a result no access that gets past this point straddles two 4-byte fields
    // unless it is 8 bytes long.
    if (off % size != 0)
        return false;
    // The 8-byte fields: whole only.
    if (in_range(off, SKB_OFF(tstamp), SKB_OFF(tstamp) + 7))
        return off == SKB_OFF(tstamp) && size == 8;
    // Like the timestamp above, this field is taken whole, but it can be read and not written.
    if (in_range(off, SKB_OFF(hwtstamp), SKB_OFF(hwtstamp) + 7))
        return off == SKB_OFF(hwtstamp) && size == 8 && type == BPF_READ;
    // Yields a pointer, so a part of it would be useless and a write would plant a false sock. The
    // register type says the pointer may be null, as a packet need not belong to a sock, so the
    // program must test it.
    if (in_range(off, SKB_OFF(sk), SKB_OFF(sk) + 7)) {
        if (off != SKB_OFF(sk) || size != 8 || type == BPF_WRITE)
            return false;
        info->reg_type = PTR_TO_SOCK_COMMON_OR_NULL;
        return true;
    }
    // Refused for the types that come through here. The flow dissector has its own check, which
    // does not call this function and accepts the field.
    if (in_range(off, SKB_OFF(flow_keys), SKB_OFF(flow_keys) + 7))
        return false;
    // Refused here as well; tc_cls_act_is_valid_access accepts the one-byte read before it calls
    // this function, so that order must stay.
    if (in_range(off, SKB_OFF(tstamp_type), SKB_OFF(tstamp_type) + 3))
        return false;
    // The 20 scratch bytes may be read or written in pieces of 1, 2, 4 or 8. The end still needs a
    // test: 8 bytes at byte 16 of the area would end at 24, past its 20 bytes, and are refused.
    if (in_range(off, SKB_OFF(cb), SKB_OFF(cb) + 19))
        return off + size <= SKB_OFF(cb) + 20;
    // The context declares these as 4-byte words, so a program has to ask for 4 bytes, though the
    // rewrite then loads a full pointer. Setting the register type is left to the caller, through
    // skb_packet_pointer.
    if (off == SKB_OFF(data) || off == SKB_OFF(data_end) || off == SKB_OFF(data_meta))
        return size == 4;
    // Catches accesses that start inside one of the pointer words, such as 2 bytes at data + 2.
    // Without this they would reach the narrow-read rule below and give a program part of a kernel
    // address.
    if (in_range(off, SKB_OFF(data), SKB_OFF(data_end) + 3) || in_range(off, SKB_OFF(data_meta), SKB_OFF(data_meta) + 3))
        return false;
    // Ordinary fields are written whole. A partial store could not be rewritten, since the rewrite
    // uses one store for the full kernel field.
    if (type == BPF_WRITE)
        return size == size_default;
    // Reports that the field is 4 bytes wide, so the checker knows that a 1- or 2-byte read covers
    // part of it. A byte read at offset 1 passes, while an 8-byte read is refused because 8 is
    // above 4.
    info->ctx_field_size = size_default;
    return narrow_access_ok(off, size, size_default);
}

static bool sk_filter_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *prog,
                                      bpf_insn_access_aux *info)
{
    // These ranges are plain numbers and must be kept in step by hand with the layout of
    // __sk_buff. Testing the first byte is enough: the ranges begin and end on 4-byte borders, and
    // the shared check lets 8-byte accesses through only for whole 8-byte fields and inside cb.
    if (in_range(off, 72, 83) || in_range(off, 88, 163) || in_range(off, 184, 191))
        return false;
    // A socket filter can write its 20 scratch bytes and nothing else in the context. The type of
    // access and its size inside cb are then judged by the shared check.
    if (type == BPF_WRITE && !in_range(off, SKB_OFF(cb), SKB_OFF(cb) + 19))
        return false;
    return bpf_skb_is_valid_access(off, size, type, prog, info);
}

// Gives the three packet words their register types, by which the checker can hold a program's
// reads between data and data_end. For other offsets it leaves info as it is and returns false;
// the callers ignore the result, since the access has already been accepted by then.
static bool skb_packet_pointer(int off, bpf_insn_access_aux *info)
{
    if (off == SKB_OFF(data))
        info->reg_type = PTR_TO_PACKET;
    else if (off == SKB_OFF(data_end))
        info->reg_type = PTR_TO_PACKET_END;
    else if (off == SKB_OFF(data_meta))
        info->reg_type = PTR_TO_PACKET_META;
    else
        return false;
    return true;
}

static bool tc_cls_act_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *prog,
                                       bpf_insn_access_aux *info)
{
    if (type == BPF_WRITE) {
        // Lists the fields this type may write. Apart from cb, the offset has to be the very start
        // of a field, so a store into the middle of one fails here before the shared check looks
        // at its size.
        bool ok = off == SKB_OFF(mark) || off == SKB_OFF(tc_index) || off == SKB_OFF(priority) ||
                  in_range(off, SKB_OFF(cb), SKB_OFF(cb) + 19) || off == SKB_OFF(tc_classid) ||
                  off == SKB_OFF(tstamp) || off == SKB_OFF(queue_mapping);
        if (!ok)
            return false;
    }
    if (in_range(off, 88, 139))
        return false;
    // Has to come before the shared check, which refuses this field. The read is noted in the
    // program's aux record, so later stages can tell that the program distinguishes timestamp
    // kinds. The check may be called without a program, hence the null test.
    if (off == SKB_OFF(tstamp_type)) {
        if (size != 1 || type != BPF_READ)
            return false;
        if (prog && prog->aux)
            prog->aux->tstamp_type_access = true;
        return true;
    }
    if (!bpf_skb_is_valid_access(off, size, type, prog, info))
        return false;
    // Runs after the shared check, so register types are set for accepted accesses only. This type
    // gets the metadata pointer too, while the three below call the same function for data and
    // data_end alone.
    skb_packet_pointer(off, info);
    return true;
}

static bool lwt_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *prog,
                                bpf_insn_access_aux *info)
{
    if (in_range(off, 72, 75) || in_range(off, 88, 143) || in_range(off, 152, 163))
        return false;
    // The tunnel types write the mark, the priority and the scratch bytes. This holds for all four
    // of them, because they share this check.
    if (type == BPF_WRITE && off != SKB_OFF(mark) && off != SKB_OFF(priority) &&
        !in_range(off, SKB_OFF(cb), SKB_OFF(cb) + 19))
        return false;
    if (!bpf_skb_is_valid_access(off, size, type, prog, info))
        return false;
    if (off == SKB_OFF(data) || off == SKB_OFF(data_end))
        skb_packet_pointer(off, info);
    return true;
}

static bool sk_skb_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *prog,
                                   bpf_insn_access_aux *info)
{
    if (in_range(off, 72, 75) || in_range(off, 140, 143) || in_range(off, 152, 163))
        return false;
    // The mark is closed to stream programs in both directions. The test covers its four bytes, so
    // narrow reads are refused along with the full one.
    if (in_range(off, SKB_OFF(mark), SKB_OFF(mark) + 3))
        return false;
    // Of the two writable fields, the store to tc_index has no effect: bpf_convert_ctx_access
    // turns it into a jump that does nothing. The program is accepted all the same.
    if (type == BPF_WRITE && off != SKB_OFF(priority) && off != SKB_OFF(tc_index))
        return false;
    if (!bpf_skb_is_valid_access(off, size, type, prog, info))
        return false;
    if (off == SKB_OFF(data) || off == SKB_OFF(data_end))
        skb_packet_pointer(off, info);
    return true;
}

static bool cg_skb_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *prog,
                                   bpf_insn_access_aux *info)
{
    if (in_range(off, 72, 75) || in_range(off, 140, 143) || in_range(off, 160, 163))
        return false;
    // Direct packet pointers need the extended-program capability, so the same program may load
    // for one user and be refused for another. Helpers such as the byte loads are not affected by
    // this test.
    if (off == SKB_OFF(data) || off == SKB_OFF(data_end)) {
        if (!bpf_token_capable(CAP_BPF_NUM))
            return false;
    }
    if (type == BPF_WRITE) {
        // Writing the timestamp needs the capability, reading it does not. The other writable
        // fields are the mark, the priority and the scratch bytes, with no capability needed.
        if (off == SKB_OFF(tstamp)) {
            if (!bpf_token_capable(CAP_BPF_NUM))
                return false;
        } else if (off != SKB_OFF(mark) && off != SKB_OFF(priority) && !in_range(off, SKB_OFF(cb), SKB_OFF(cb) + 19)) {
            return false;
        }
    }
    if (!bpf_skb_is_valid_access(off, size, type, prog, info))
        return false;
    if (off == SKB_OFF(data) || off == SKB_OFF(data_end))
        skb_packet_pointer(off, info);
    return true;
}

// Accepts three whole fields and refuses the rest, without going through the shared check. The
// same three offsets are those flow_dissector_convert_ctx_access knows, so a new field has to be
// added to both. The packet words are asked for as 4 bytes and the keys pointer as 8.
static bool flow_dissector_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                           bpf_insn_access_aux *info)
{
    if (type == BPF_WRITE)
        return false;
    if (off == SKB_OFF(data) && size == 4) {
        info->reg_type = PTR_TO_PACKET;
        return true;
    }
    if (off == SKB_OFF(data_end) && size == 4) {
        info->reg_type = PTR_TO_PACKET_END;
        return true;
    }
    if (off == SKB_OFF(flow_keys) && size == 8) {
        info->reg_type = PTR_TO_FLOW_KEYS;
        return true;
    }
    return false;
}

// ---- socket-buffer context rewrite ---------------------------------------------------------

namespace {

constexpr s16 SKB_CB_OFF = s16(__builtin_offsetof(skbuff, cb));
// Turns an offset within bpf_skb_data_end into an offset within skbuff. That record is laid over
// the packet's cb bytes, so the program's scratch bytes, data_end, data_meta, tc_classid and
// pkt_len all live there.
inline s16 skb_cb_field(size_t off) { return s16(SKB_CB_OFF + s16(off)); }

// Where the packet-type and timestamp-type bits sit in their bytes of the packet record.
void bitfield_bits(bool tstamp, u8 *byte_off, u8 *mask, u8 *shift)
{
    // The language gives no offset for a bit field, so the position is found by trial: clear a
    // record, set every bit of the field, and look for the byte that changed. The values 3 and 7
    // fill fields of two and three bits.
    skbuff probe;
    memset(&probe, 0, sizeof(probe));
    if (tstamp)
        probe.tstamp_type = 3;
    else
        probe.pkttype = 7;
    const u8 *b = reinterpret_cast<const u8 *>(&probe);
    for (unsigned i = 0; i < sizeof(probe); i++) {
        // The first non-zero byte is the answer, and its value is the mask. If it were 0xe0, the
        // mask would be 0xe0 and the shift 5, the number of zero bits below it. This relies on the
        // field lying within one byte and on that byte's index fitting in a u8.
        if (b[i]) {
            *byte_off = u8(i);
            *mask = b[i];
            *shift = u8(__builtin_ctz(b[i]));
            return;
        }
    }
    *byte_off = 0;
    *mask = 0;
    *shift = 0;
}

// Looks at the three class bits of the opcode, so register stores and immediate stores both count.
// The rewrites ask this in addition to the access type they are given, so that a store is never
// turned into a load.
u8 bpf_class_is_store(const bpf_insn *si) { return (si->code & 0x07) == BPF_STX || (si->code & 0x07) == BPF_ST; }

// A load of a field of field_size bytes at off of the record; a narrower read of the context
// word reads the same bytes of the field.
bpf_insn field_load(const bpf_insn *si, int field_size, size_t off, u32 *target_size)
{
    int size;
    // The two size bits of the opcode give the width the program asked for, which may be smaller
    // than the field.
    switch (si->code & 0x18) {
    case BPF_B:
        size = 1;
        break;
    case BPF_H:
        size = 2;
        break;
    case BPF_W:
        size = 4;
        break;
    default:
        size = 8;
        break;
    }
    size_t at = off;
    int load = field_size;
    // A narrower read keeps its place inside the field. With a 4-byte field and a 2-byte read at
    // context offset 10, 10 & 3 is 2, so two bytes are loaded from off + 2. A read as wide as the
    // field or wider loads exactly field_size bytes from its start.
    if (size < field_size) {
        at += size_t(si->off & (field_size - 1));
        load = size;
    }
    *target_size = u32(field_size);
    return insn(u8(BPF_LDX | BPF_MEM | size_code(load)), si->dst_reg(), si->src_reg(), off16(at), 0);
}

} // namespace

// Turns one checked context access into instructions on the skbuff and returns how many were
// written. For a load, dst also serves as the working register while pointers are followed, so no
// other register is disturbed. target_size tells the caller how wide the loaded kernel field is,
// which may be less than the context field's width.
static u32 bpf_convert_ctx_access(bpf_access_type type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                  u32 *target_size)
{
    bpf_insn *out = insn_buf;
    u8 dst = si->dst_reg(), src = si->src_reg();
    int off = si->off;
    bool store = type == BPF_WRITE || bpf_class_is_store(si);
    // The value register of a register store, or the immediate of an immediate store.
    bool reg_store = (si->code & 0x07) == BPF_STX;

    // The scratch bytes map one to one, so the original opcode is kept and only the offset moves:
    // byte 8 of the program's cb becomes byte 8 of qdisc_cb. This serves loads and stores of the
    // allowed sizes alike. The flag in aux records that the program uses the area.
    if (in_range(off, SKB_OFF(cb), SKB_OFF(cb) + 19)) {
        if (prog && prog->aux)
            prog->aux->cb_access = true;
        s16 at = skb_cb_field(__builtin_offsetof(bpf_skb_data_end, qdisc_cb) + size_t(off - SKB_OFF(cb)));
        *out++ = insn(si->code, dst, src, at, si->imm);
        *target_size = 4;
        return u32(out - insn_buf);
    }

    switch (off) {
    case SKB_OFF(len):
        *out++ = field_load(si, 4, __builtin_offsetof(skbuff, len), target_size);
        break;
    // The packet type shares its byte with other bits, so the byte is loaded, masked, and shifted
    // down. Without the mask a program would see its neighbours' bits mixed into the value.
    case SKB_OFF(pkt_type): {
        u8 at, mask, shift;
        bitfield_bits(false, &at, &mask, &shift);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_B, dst, src, off16(at), 0);
        *out++ = insn(BPF_ALU | BPF_AND | BPF_K, dst, 0, 0, mask);
        // When the field sits at the bottom of the byte, no shift is needed and the instruction is
        // left out.
        if (shift)
            *out++ = insn(BPF_ALU | BPF_RSH | BPF_K, dst, 0, 0, shift);
        *target_size = 1;
        break;
    }
    case SKB_OFF(mark):
        // A store keeps the original opcode and immediate, so a register store and an immediate
        // store both come out right with the same line; only the offset changes.
        if (store)
            *out++ = insn(si->code, dst, src, off16(__builtin_offsetof(skbuff, mark)), si->imm);
        else
            *out++ = field_load(si, 4, __builtin_offsetof(skbuff, mark), target_size);
        *target_size = 4;
        break;
    case SKB_OFF(queue_mapping):
        // The kernel field is 2 bytes while the context field is 4, so a value that does not fit
        // has to be caught and not just cut off. An immediate is known now and is decided here; a
        // register is tested when the program runs.
        if (store) {
            // Values of 0xffff and above are not queue numbers: such stores do nothing.
            if (!reg_store) {
                // A jump by 0 does nothing but still counts as one instruction. Emitting nothing
                // would return 0, which means that the offset is unknown.
                if (si->imm >= 0xffff || si->imm < 0) {
                    *out++ = insn(BPF_JMP | BPF_JA, 0, 0, 0, 0);
                    break;
                }
                *out++ = insn(BPF_ST | BPF_MEM | BPF_H, dst, 0, off16(__builtin_offsetof(skbuff, queue_index)), si->imm);
            } else {
                *out++ = insn(BPF_JMP | BPF_JGE | BPF_K, src, 0, 1, 0xffff);
                *out++ = insn(BPF_STX | BPF_MEM | BPF_H, dst, src, off16(__builtin_offsetof(skbuff, queue_index)), 0);
            }
        } else {
            *out++ = insn(BPF_LDX | BPF_MEM | BPF_H, dst, src, off16(__builtin_offsetof(skbuff, queue_index)), 0);
        }
        *target_size = 2;
        break;
    // The value is loaded as the packet record holds it; no byte swap is emitted. The 2-byte load
    // clears the rest of the register, so the program sees a clean 4-byte field.
    case SKB_OFF(protocol):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_H, dst, src, off16(__builtin_offsetof(skbuff, protocol)), 0);
        *target_size = 2;
        break;
    // Turns the combined 32-bit VLAN word into 0 or 1. A zero word jumps over the move and stays
    // 0; anything else is replaced by 1, so the program cannot see the raw word through this
    // field.
    case SKB_OFF(vlan_present):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, off16(__builtin_offsetof(skbuff, vlan_all)), 0);
        *out++ = insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, 1, 0);
        *out++ = insn(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, 1);
        *target_size = 4;
        break;
    case SKB_OFF(vlan_tci):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_H, dst, src, off16(__builtin_offsetof(skbuff, vlan_tci)), 0);
        *target_size = 2;
        break;
    case SKB_OFF(vlan_proto):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_H, dst, src, off16(__builtin_offsetof(skbuff, vlan_proto)), 0);
        *target_size = 2;
        break;
    case SKB_OFF(priority):
        if (store)
            *out++ = insn(si->code, dst, src, off16(__builtin_offsetof(skbuff, priority)), si->imm);
        else
            *out++ = field_load(si, 4, __builtin_offsetof(skbuff, priority), target_size);
        *target_size = 4;
        break;
    case SKB_OFF(ingress_ifindex):
        *out++ = field_load(si, 4, __builtin_offsetof(skbuff, iif), target_size);
        break;
    // The first load puts the device pointer in dst. If it is null, the jump skips the second load
    // and the null itself becomes the answer; without the jump the program would read through a
    // null pointer.
    case SKB_OFF(ifindex):
        // 0 for a packet without a device.
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(skbuff, dev)), 0);
        *out++ = insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, 1, 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_W, dst, dst, off16(__builtin_offsetof(net_device, ifindex)), 0);
        *target_size = 4;
        break;
    case SKB_OFF(hash):
        *out++ = field_load(si, 4, __builtin_offsetof(skbuff, hash), target_size);
        break;
    case SKB_OFF(tc_index):
        // No traffic-control index on this system: reads give 0, stores do nothing.
        if (store)
            *out++ = insn(BPF_JMP | BPF_JA, 0, 0, 0, 0);
        else
            *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, 0);
        *target_size = 4;
        break;
    // The jump is taken for 2 and above and keeps the loaded id. For 0 and 1 it falls through to
    // the move, so the program reads 0.
    case SKB_OFF(napi_id):
        // Ids below 2 are not polling contexts.
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, off16(__builtin_offsetof(skbuff, napi_id)), 0);
        *out++ = insn(BPF_JMP | BPF_JGE | BPF_K, dst, 0, 1, 2);
        *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, 0);
        *target_size = 4;
        break;
    // The program asked for 4 bytes, yet the register receives a whole kernel pointer. That works
    // because the access check gave the register a packet-pointer type, and target_size reports
    // the pointer's width instead of 4.
    case SKB_OFF(data):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(skbuff, data)), 0);
        *target_size = sizeof(void *);
        break;
    case SKB_OFF(data_meta):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, skb_cb_field(__builtin_offsetof(bpf_skb_data_end, data_meta)), 0);
        *target_size = sizeof(void *);
        break;
    // This end is read from the packet's cb bytes, not worked out here, so whoever runs the
    // program must have filled it in beforehand. The same goes for data_meta above.
    case SKB_OFF(data_end):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, skb_cb_field(__builtin_offsetof(bpf_skb_data_end, data_end)), 0);
        *target_size = sizeof(void *);
        break;
    // The kernel field has 2 bytes, so the size bits of the store are replaced with a halfword and
    // the rest of the opcode is kept. The low 16 bits of the value are stored: 0x12345 would leave
    // 0x2345.
    case SKB_OFF(tc_classid):
        if (store)
            *out++ = insn(u8((si->code & ~0x18) | BPF_H), dst, src, skb_cb_field(__builtin_offsetof(bpf_skb_data_end, tc_classid)),
                          si->imm);
        else
            *out++ = insn(BPF_LDX | BPF_MEM | BPF_H, dst, src, skb_cb_field(__builtin_offsetof(bpf_skb_data_end, tc_classid)), 0);
        *target_size = 2;
        break;
    case SKB_OFF(tstamp):
        if (store)
            *out++ = insn(si->code, dst, src, off16(__builtin_offsetof(skbuff, timestamp)), si->imm);
        else
            *out++ = insn(BPF_LDX | BPF_MEM | BPF_DW, dst, src, off16(__builtin_offsetof(skbuff, timestamp)), 0);
        *target_size = 8;
        break;
    case SKB_OFF(tstamp_type): {
        u8 at, mask, shift;
        bitfield_bits(true, &at, &mask, &shift);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_B, dst, src, off16(at), 0);
        *out++ = insn(BPF_ALU | BPF_AND | BPF_K, dst, 0, 0, mask);
        if (shift)
            *out++ = insn(BPF_ALU | BPF_RSH | BPF_K, dst, 0, 0, shift);
        *target_size = 1;
        break;
    }
    case SKB_OFF(wire_len):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, skb_cb_field(__builtin_offsetof(bpf_skb_data_end, pkt_len)), 0);
        *target_size = 4;
        break;
    // The segment count is not in the packet record but in the shared information found at its end
    // pointer. Two loads follow that path, with dst holding the pointer in between; gso_size and
    // hwtstamp below take the same route.
    case SKB_OFF(gso_segs):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(skbuff, end)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_H, dst, dst, off16(__builtin_offsetof(skbuff_shared_info, gso_segs)), 0);
        *target_size = 2;
        break;
    case SKB_OFF(gso_size):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(skbuff, end)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_H, dst, dst, off16(__builtin_offsetof(skbuff_shared_info, gso_size)), 0);
        *target_size = 2;
        break;
    case SKB_OFF(hwtstamp):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(skbuff, end)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_DW, dst, dst, off16(__builtin_offsetof(skbuff_shared_info, hwtstamp)), 0);
        *target_size = 8;
        break;
    // The loaded pointer may be null and is passed on as it is. The access check has told the
    // checker so, which obliges the program to test it.
    case SKB_OFF(sk):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(skbuff, sk)), 0);
        *target_size = sizeof(void *);
        break;
    // Zero instructions signal that the offset is not a known field. A field that an access check
    // newly accepts therefore needs a case here too, and the case labels match the first byte of a
    // field only.
    default:
        return 0;
    }
    return u32(out - insn_buf);
}

// The stream parser's sock fields: from the packet's sock.
static u32 sk_skb_convert_ctx_access(bpf_access_type type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                     u32 *target_size)
{
    bpf_insn *out = insn_buf;
    u8 dst = si->dst_reg(), src = si->src_reg();
    size_t field;
    int width;
    // Picks the place and width of the value within sock_common; the code after the switch then
    // emits two loads, first the packet's sock pointer and then the field through it. Fields that
    // do not belong to the sock leave through the shared rewrite instead.
    switch (si->off) {
    case SKB_OFF(family):
        field = __builtin_offsetof(sock_common, skc_family);
        width = 2;
        break;
    case SKB_OFF(remote_ip4):
        field = __builtin_offsetof(sock_common, skc_daddr);
        width = 4;
        break;
    case SKB_OFF(local_ip4):
        field = __builtin_offsetof(sock_common, skc_rcv_saddr);
        width = 4;
        break;
    case SKB_OFF(remote_port):
        field = __builtin_offsetof(sock_common, skc_dport);
        width = 2;
        break;
    case SKB_OFF(local_port):
        field = __builtin_offsetof(sock_common, skc_num);
        width = 2;
        break;
    default:
        // An IPv6 address is read one 4-byte word at a time, and the distance from the start of
        // the array is carried over. An access at remote_ip6 + 8 becomes a load at skc_v6_daddr +
        // 8.
        if (in_range(si->off, SKB_OFF(remote_ip6), SKB_OFF(remote_ip6) + 15)) {
            field = __builtin_offsetof(sock_common, skc_v6_daddr) + size_t(si->off - SKB_OFF(remote_ip6));
            width = 4;
            break;
        }
        if (in_range(si->off, SKB_OFF(local_ip6), SKB_OFF(local_ip6) + 15)) {
            field = __builtin_offsetof(sock_common, skc_v6_rcv_saddr) + size_t(si->off - SKB_OFF(local_ip6));
            width = 4;
            break;
        }
        // The remaining offsets are ordinary packet fields and stores, handled by the rewrite that
        // the other packet types use.
        return bpf_convert_ctx_access(type, si, insn_buf, prog, target_size);
    }
    *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(skbuff, sk)), 0);
    *out++ = insn(BPF_LDX | BPF_MEM | size_code(width), dst, dst, off16(__builtin_offsetof(sock, __sk_common) + field), 0);
    *target_size = u32(width);
    return u32(out - insn_buf);
}

static u32 tc_cls_act_convert_ctx_access(bpf_access_type type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                         u32 *target_size)
{
    return bpf_convert_ctx_access(type, si, insn_buf, prog, target_size);
}

// The context of this type is a bpf_flow_dissector record, so the rewrite is a single pointer load
// from it and the skbuff is not touched. The three cases mirror the three fields that the access
// check accepts.
static u32 flow_dissector_convert_ctx_access(bpf_access_type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                             u32 *target_size)
{
    size_t field;
    switch (si->off) {
    case SKB_OFF(data):
        field = __builtin_offsetof(bpf_flow_dissector, data);
        break;
    case SKB_OFF(data_end):
        field = __builtin_offsetof(bpf_flow_dissector, data_end);
        break;
    case SKB_OFF(flow_keys):
        field = __builtin_offsetof(bpf_flow_dissector, flow_keys);
        break;
    default:
        return 0;
    }
    insn_buf[0] = insn(BPF_LDX | BPF_MEM | BPF_PTR, si->dst_reg(), si->src_reg(), off16(field), 0);
    *target_size = sizeof(void *);
    return 1;
}

// ---- XDP context ---------------------------------------------------------------------------

constexpr u32 BPF_XDP_DEVMAP_ATTACH = 38;

// XDP contexts are read-only and read in whole, aligned 4-byte words; there are no narrow reads,
// so info needs no field width. Three words yield packet pointers, and the rest are numbers.
static bool xdp_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *prog,
                                bpf_insn_access_aux *info)
{
    if (type == BPF_WRITE || off < 0 || off >= int(sizeof(xdp_md)) || size != 4 || (off & 3))
        return false;
    switch (off) {
    case __builtin_offsetof(xdp_md, data):
        info->reg_type = PTR_TO_PACKET;
        return true;
    case __builtin_offsetof(xdp_md, data_end):
        info->reg_type = PTR_TO_PACKET_END;
        return true;
    case __builtin_offsetof(xdp_md, data_meta):
        info->reg_type = PTR_TO_PACKET_META;
        return true;
    // The outgoing device exists only for programs attached to a device map. A missing program
    // record counts as a refusal, because the attach type cannot be known.
    case __builtin_offsetof(xdp_md, egress_ifindex):
        return prog && prog->expected_attach_type == BPF_XDP_DEVMAP_ATTACH;
    default:
        return true;
    }
}

// Writes chains of loads in which dst holds each pointer until the next load replaces it. Using
// dst alone keeps the program's other registers intact and also works when dst and src are the
// same register, since src is read by the first load only.
static u32 xdp_convert_ctx_access(bpf_access_type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                  u32 *target_size)
{
    bpf_insn *out = insn_buf;
    u8 dst = si->dst_reg(), src = si->src_reg();
    switch (si->off) {
    case __builtin_offsetof(xdp_md, data):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(xdp_buff, data)), 0);
        break;
    case __builtin_offsetof(xdp_md, data_meta):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(xdp_buff, data_meta)), 0);
        break;
    case __builtin_offsetof(xdp_md, data_end):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(xdp_buff, data_end)), 0);
        break;
    // Three steps: the buffer's receive-queue record, that record's device, and the device's
    // index. The last load is 4 bytes wide, the pointer loads before it are pointer width.
    case __builtin_offsetof(xdp_md, ingress_ifindex):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(xdp_buff, rxq)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, dst, off16(__builtin_offsetof(xdp_rxq_info, dev)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_W, dst, dst, off16(__builtin_offsetof(net_device, ifindex)), 0);
        break;
    case __builtin_offsetof(xdp_md, rx_queue_index):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(xdp_buff, rxq)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_W, dst, dst, off16(__builtin_offsetof(xdp_rxq_info, queue_index)), 0);
        break;
    // The same walk through the transmit-queue record. No pointer is tested on the way, so this
    // case depends on xdp_is_valid_access admitting the field for device-map programs alone; the
    // two have to be changed together.
    case __builtin_offsetof(xdp_md, egress_ifindex):
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, off16(__builtin_offsetof(xdp_buff, txq)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, dst, off16(__builtin_offsetof(xdp_txq_info, dev)), 0);
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_W, dst, dst, off16(__builtin_offsetof(net_device, ifindex)), 0);
        break;
    default:
        return 0;
    }
    *target_size = 4;
    return u32(out - insn_buf);
}

// ---- sock views ----------------------------------------------------------------------------

// The sock view's layout (80 bytes).
enum : int {
    // Programs are built against these offsets, so they cannot be moved. The two IPv6 addresses
    // take 16 bytes, 28 to 43 and 56 to 71, and are handled as ranges in the rewrite; the other
    // fields are matched by their first byte.
    SOCK_BOUND_DEV_IF = 0, SOCK_FAMILY = 4, SOCK_TYPE = 8, SOCK_PROTOCOL = 12, SOCK_MARK = 16, SOCK_PRIORITY = 20,
    SOCK_SRC_IP4 = 24, SOCK_SRC_IP6 = 28, SOCK_SRC_PORT = 44, SOCK_DST_PORT = 48, SOCK_DST_IP4 = 52,
    SOCK_DST_IP6 = 56, SOCK_STATE = 72, SOCK_RX_QUEUE_MAPPING = 76, SOCK_VIEW_SIZE = 80,
};

// Checks a read of the sock view. Writes are refused here outright; sock_filter_is_valid_access
// lets its few writable fields through before it calls this function.
bool bpf_sock_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux *info)
{
    const int size_default = 4;
    if (off < 0 || off >= SOCK_VIEW_SIZE || size <= 0 || off % size != 0)
        return false;
    if (type != BPF_READ)
        return false;
    // A 2-byte read of the destination port is accepted ahead of the narrow-read rule, which
    // leaves ctx_field_size untouched. It thus counts as a full read of a 2-byte field and not as
    // part of a 4-byte one.
    if (off == SOCK_DST_PORT + 0 && size == 2)
        return true;
    info->ctx_field_size = size_default;
    return narrow_access_ok(off, size, size_default);
}

// Hides offsets 8 to 23: type, protocol, mark and priority. The rewrite takes these from struct
// sock itself, while a pointer to the common part promises nothing beyond sock_common.
bool bpf_sock_common_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux *info)
{
    if (in_range(off, SOCK_TYPE, SOCK_PRIORITY + 3))
        return false;
    return bpf_sock_is_valid_access(off, size, type, info);
}

static bool sock_filter_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                        bpf_insn_access_aux *info)
{
    // Three fields may be written, as whole 4-byte words. The answer is given here because the
    // shared check refuses writes.
    if (type == BPF_WRITE)
        return (off == SOCK_BOUND_DEV_IF || off == SOCK_MARK || off == SOCK_PRIORITY) && size == 4;
    return bpf_sock_is_valid_access(off, size, type, info);
}

// Looks up the place and width of the kernel field and emits a single load or store for it. The
// offsets count from the start of struct sock, so the same rewrite serves a full sock and, for the
// fields that the common check allows, one of which just the common part exists.
u32 bpf_sock_convert_ctx_access(bpf_access_type type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                u32 *target_size)
{
    bpf_insn *out = insn_buf;
    u8 dst = si->dst_reg(), src = si->src_reg();
    size_t common = __builtin_offsetof(sock, __sk_common);
    size_t field;
    int width;
    switch (si->off) {
    case SOCK_BOUND_DEV_IF:
        field = common + __builtin_offsetof(sock_common, skc_bound_dev_if);
        width = 4;
        break;
    case SOCK_FAMILY:
        field = common + __builtin_offsetof(sock_common, skc_family);
        width = 2;
        break;
    case SOCK_TYPE:
        field = __builtin_offsetof(sock, sk_type);
        width = 2;
        break;
    case SOCK_PROTOCOL:
        field = __builtin_offsetof(sock, sk_protocol);
        width = 2;
        break;
    case SOCK_MARK:
        field = __builtin_offsetof(sock, sk_mark);
        width = 4;
        break;
    case SOCK_PRIORITY:
        field = __builtin_offsetof(sock, sk_priority);
        width = 4;
        break;
    case SOCK_SRC_IP4:
        field = common + __builtin_offsetof(sock_common, skc_rcv_saddr);
        width = 4;
        break;
    // Both ports are loaded in the byte order in which the sock keeps them; no swap is emitted for
    // either.
    case SOCK_SRC_PORT:
        field = common + __builtin_offsetof(sock_common, skc_num);
        width = 2;
        break;
    case SOCK_DST_PORT:
        field = common + __builtin_offsetof(sock_common, skc_dport);
        width = 2;
        break;
    case SOCK_DST_IP4:
        field = common + __builtin_offsetof(sock_common, skc_daddr);
        width = 4;
        break;
    case SOCK_STATE:
        field = common + __builtin_offsetof(sock_common, skc_state);
        width = 1;
        break;
    // The move sign-extends its immediate, so the register reads as -1 and the program can tell
    // that no queue is known. It returns from here because there is no kernel field to load.
    case SOCK_RX_QUEUE_MAPPING:
        // Receive queues are not recorded in socks here.
        *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, -1);
        *target_size = 4;
        return u32(out - insn_buf);
    default:
        // Words of an address keep their distance from its start: offset 36 is 8 bytes into the
        // source address at 28 and loads skc_v6_rcv_saddr + 8.
        if (in_range(si->off, SOCK_SRC_IP6, SOCK_SRC_IP6 + 15)) {
            field = common + __builtin_offsetof(sock_common, skc_v6_rcv_saddr) + size_t(si->off - SOCK_SRC_IP6);
            width = 4;
            break;
        }
        if (in_range(si->off, SOCK_DST_IP6, SOCK_DST_IP6 + 15)) {
            field = common + __builtin_offsetof(sock_common, skc_v6_daddr) + size_t(si->off - SOCK_DST_IP6);
            width = 4;
            break;
        }
        return 0;
    }
    // The size bits of a store are replaced by those of the kernel field. The three fields that
    // can be written are 4 bytes wide in the kernel as well, so nothing is cut off.
    if (type == BPF_WRITE || bpf_class_is_store(si)) {
        *out++ = insn(u8((si->code & ~0x18) | size_code(width)), dst, src, off16(field), si->imm);
    } else {
        *out++ = insn(u8(BPF_LDX | BPF_MEM | size_code(width)), dst, src, off16(field), 0);
    }
    *target_size = u32(width);
    return u32(out - insn_buf);
}

// ---- other contexts: access checks ---------------------------------------------------------

// Read-only contexts of fixed size: pointer fields whole (8 bytes), other fields 4 bytes
// with narrow reads where allowed.
struct ctx_field {
    int off;
    int size;      // 4, or 8 for a pointer
    // Means nothing for a pointer field, which is accepted as a whole 8-byte read whatever this
    // says.
    bool narrow;   // 1- and 2-byte reads allowed
    bool writable; // 4-byte writes allowed
    // Reported to the checker for 8-byte fields alone; the 4-byte entries carry SCALAR_VALUE,
    // which is not read.
    bpf_reg_type reg;
};

// Finds the entry that contains the first byte of the access and lets that entry alone decide.
// Offsets in a gap between entries are refused. With sock_addr_fields, a byte read at 5 falls in
// the entry at 4, which allows narrow reads, and is accepted; one at 61 lies between 60 and 63,
// where there is no entry.
static bool ctx_table_access(const ctx_field *fields, unsigned n, int off, int size, bpf_access_type type,
                             bpf_insn_access_aux *info)
{
    // The size test protects the remainder from a division by zero, and the alignment it enforces
    // means that a 4-byte read inside a 4-byte field starts at the field's first byte.
    if (off < 0 || size <= 0 || off % size != 0)
        return false;
    for (unsigned i = 0; i < n; i++) {
        const ctx_field &f = fields[i];
        if (off < f.off || off >= f.off + f.size)
            continue;
        // Writes must cover the field exactly, so a writable field cannot be changed one byte at a
        // time.
        if (type == BPF_WRITE)
            return f.writable && off == f.off && size == f.size;
        if (f.size == 8) {
            if (off != f.off || size != 8)
                return false;
            info->reg_type = f.reg;
            return true;
        }
        if (size == 4)
            return true;
        // What is left are reads of other widths in a 4-byte field. An 8-byte read ends here too:
        // at offset 8 it would run over two fields, and the size test refuses it.
        if (!f.narrow || size > 4)
            return false;
        info->ctx_field_size = 4;
        return true;
    }
    return false;
}

// The columns are offset, size, narrow reads, writes and register type. Each field also needs its
// entry in sock_addr_maps below: an access accepted here but unknown there would be rewritten to
// zero instructions.
static constexpr ctx_field sock_addr_fields[] = {
    {0, 4, false, true, SCALAR_VALUE},  {4, 4, true, true, SCALAR_VALUE},   {8, 4, true, true, SCALAR_VALUE},
    {12, 4, true, true, SCALAR_VALUE},  {16, 4, true, true, SCALAR_VALUE},  {20, 4, true, true, SCALAR_VALUE},
    {24, 4, true, true, SCALAR_VALUE},  {28, 4, false, false, SCALAR_VALUE}, {32, 4, false, false, SCALAR_VALUE},
    {36, 4, false, false, SCALAR_VALUE}, {40, 4, true, true, SCALAR_VALUE}, {44, 4, true, true, SCALAR_VALUE},
    {48, 4, true, true, SCALAR_VALUE},  {52, 4, true, true, SCALAR_VALUE},  {56, 4, true, true, SCALAR_VALUE},
    {64, 8, false, false, PTR_TO_SOCKET},
};

static bool sock_addr_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                      bpf_insn_access_aux *info)
{
    return ctx_table_access(sock_addr_fields, sizeof(sock_addr_fields) / sizeof(sock_addr_fields[0]), off, size, type,
                            info);
}

// Here the fields lie so regularly that ranges do the work of a table. Words below 184 can be read
// whole or in parts of 1 or 2 bytes, and the words at 4 and 164 can be written whole.
static bool sock_ops_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                     bpf_insn_access_aux *info)
{
    if (off < 0 || off >= 224 || size <= 0 || off % size != 0)
        return false;
    if (type == BPF_WRITE)
        return (off == 4 || off == 164) && size == 4;
    // The packet pointers and the sock pointer near the end are whole 8-byte loads.
    if (off >= 192) {
        if (size != 8)
            return false;
        // The register type is set before the offset is judged. For an aligned 8-byte read at 216
        // it is filled in and the line below still returns false, so info means something only
        // when the result is true.
        info->reg_type = off == 192 ? PTR_TO_PACKET : off == 200 ? PTR_TO_PACKET_END : PTR_TO_SOCKET_OR_NULL;
        return off == 192 || off == 200 || off == 208;
    }
    // 184-191 hold no field.
    if (size > 4 || off >= 184)
        return false;
    info->ctx_field_size = 4;
    return true;
}

// Three pointers, at 0, 8 and 72, with unbroken 4-byte words from 16 to 71 in between. No entry
// allows narrow reads or writes, and sk_msg_convert_ctx_access relies on the latter.
static constexpr ctx_field sk_msg_fields[] = {
    {0, 8, false, false, PTR_TO_PACKET}, {8, 8, false, false, PTR_TO_PACKET_END}, {16, 4, false, false, SCALAR_VALUE},
    {20, 4, false, false, SCALAR_VALUE}, {24, 4, false, false, SCALAR_VALUE},     {28, 4, false, false, SCALAR_VALUE},
    {32, 4, false, false, SCALAR_VALUE}, {36, 4, false, false, SCALAR_VALUE},     {40, 4, false, false, SCALAR_VALUE},
    {44, 4, false, false, SCALAR_VALUE}, {48, 4, false, false, SCALAR_VALUE},     {52, 4, false, false, SCALAR_VALUE},
    {56, 4, false, false, SCALAR_VALUE}, {60, 4, false, false, SCALAR_VALUE},     {64, 4, false, false, SCALAR_VALUE},
    {68, 4, false, false, SCALAR_VALUE}, {72, 8, false, false, PTR_TO_SOCKET},
};

static bool sk_msg_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                   bpf_insn_access_aux *info)
{
    return ctx_table_access(sk_msg_fields, sizeof(sk_msg_fields) / sizeof(sk_msg_fields[0]), off, size, type, info);
}

// Bytes 36 to 39 have no entry, as the pointer that follows starts at the 8-byte border 40. The
// word at 20 is the one field that can be read in parts.
static constexpr ctx_field sk_reuseport_fields[] = {
    {0, 8, false, false, PTR_TO_PACKET}, {8, 8, false, false, PTR_TO_PACKET_END}, {16, 4, false, false, SCALAR_VALUE},
    {20, 4, true, false, SCALAR_VALUE},  {24, 4, false, false, SCALAR_VALUE},      {28, 4, false, false, SCALAR_VALUE},
    {32, 4, false, false, SCALAR_VALUE}, {40, 8, false, false, PTR_TO_SOCKET},     {48, 8, false, false, PTR_TO_SOCKET_OR_NULL},
};

// The table's narrow flag covers 1- and 2-byte reads together, so single bytes of the word at 20
// are turned away before the table is asked. A 2-byte read at 22 still passes, a 1-byte read at 21
// does not.
static bool sk_reuseport_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                         bpf_insn_access_aux *info)
{
    // The link protocol allows 2-byte reads only (not single bytes).
    if (off >= 20 && off < 24 && size == 1)
        return false;
    return ctx_table_access(sk_reuseport_fields, sizeof(sk_reuseport_fields) / sizeof(sk_reuseport_fields[0]), off,
                            size, type, info);
}

// A pointer at 0 that may be null, then 4-byte words from 8 to 67 that can be read in parts.
// Nothing is writable: a program picks a socket with the assign helper and not by storing to the
// context.
static constexpr ctx_field sk_lookup_fields[] = {
    {0, 8, false, false, PTR_TO_SOCKET_OR_NULL}, {8, 4, true, false, SCALAR_VALUE},  {12, 4, true, false, SCALAR_VALUE},
    {16, 4, true, false, SCALAR_VALUE},          {20, 4, true, false, SCALAR_VALUE}, {24, 4, true, false, SCALAR_VALUE},
    {28, 4, true, false, SCALAR_VALUE},          {32, 4, true, false, SCALAR_VALUE}, {36, 4, true, false, SCALAR_VALUE},
    {40, 4, true, false, SCALAR_VALUE},          {44, 4, true, false, SCALAR_VALUE}, {48, 4, true, false, SCALAR_VALUE},
    {52, 4, true, false, SCALAR_VALUE},          {56, 4, true, false, SCALAR_VALUE}, {60, 4, true, false, SCALAR_VALUE},
    {64, 4, true, false, SCALAR_VALUE},
};

static bool sk_lookup_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog *,
                                      bpf_insn_access_aux *info)
{
    return ctx_table_access(sk_lookup_fields, sizeof(sk_lookup_fields) / sizeof(sk_lookup_fields[0]), off, size, type,
                            info);
}

// ---- other contexts: rewrites --------------------------------------------------------------

namespace {

// Where a context field is read from: a field of the context's kernel record, or one behind a
// pointer of that record (a null pointer reads 0).  Address arrays map word by word.
constexpr s16 NO_VIA = -1;
struct ctx_map {
    int ctx_off;
    // A size above 8 marks an address array, and for these alone ctx_map_rewrite carries the
    // distance within the field over to the kernel offset.
    int ctx_size; // bytes of the field in the context (16 for an address)
    // Counted from the start of the context's kernel record. NO_VIA is -1, which cannot be the
    // offset of a real member.
    s16 via;      // the pointer of the record to go through, or NO_VIA
    // Counted from the record that via points to, or from the context's own kernel record when
    // there is no via.
    size_t kernel_off;
    u8 width; // bytes of the kernel field (a pointer: sizeof(void *))
};

// The low 32 bits of a 64-bit field.
constexpr size_t low_word(size_t off) { return off + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0); }
constexpr u8 PTR_W = sizeof(void *);
// The common part is embedded in struct sock, so this is added whenever a sock_common field is
// reached through a sock pointer.
constexpr size_t SKC = __builtin_offsetof(sock, __sk_common);

// A plain search in table order; the end of a field does not belong to it, so a 16-byte field at
// 24 matches offsets 24 to 39. Returns nullptr if no field holds the offset.
const ctx_map *ctx_map_find(const ctx_map *maps, unsigned n, int off)
{
    for (unsigned i = 0; i < n; i++)
        if (off >= maps[i].ctx_off && off < maps[i].ctx_off + maps[i].ctx_size)
            return &maps[i];
    return nullptr;
}

// A register the rewritten store may borrow: neither the context nor the value register.
u8 scratch_reg(u8 a, u8 b)
{
    // Counts down from register 9 past the two that are taken. With two registers excluded, the
    // answer is 9, 8 or 7: for 9 and 8 it gives 7, for 1 and 2 it gives 9. The loop therefore ends
    // after two steps at the latest.
    u8 r = BPF_REG_9;
    while (r == a || r == b)
        r--;
    return r;
}

// Rewrites a load or store of a mapped field; stores through a pointer borrow a register,
// saved in the record's scratch word at tmp_off.
u32 ctx_map_rewrite(const ctx_map *maps, unsigned n, s16 tmp_off, const bpf_insn *si, bpf_insn *insn_buf,
                    u32 *target_size)
{
    const ctx_map *m = ctx_map_find(maps, n, si->off);
    // Returns 0 without touching the buffer or target_size, so a caller must look at the count
    // before using either.
    if (!m)
        return 0;
    bpf_insn *out = insn_buf;
    u8 dst = si->dst_reg(), src = si->src_reg();
    // For a 16-byte address, the distance of the access from the start of the field is added, so
    // its third word loads from kernel_off + 8. Smaller fields add nothing.
    size_t at = m->kernel_off + size_t(m->ctx_size > 8 ? si->off - m->ctx_off : 0);
    u8 w = size_code(m->width);
    u8 cls = si->code & 0x07;
    // The instruction's own class decides between load and store, since the callers drop the
    // access type they were given.
    if (cls == BPF_STX || cls == BPF_ST) {
        // dst holds the context, src (or the immediate) the value.
        u8 code = u8((si->code & ~0x18) | w);
        // Without a pointer in between, the store just gets the kernel offset and width; opcode
        // mode, registers and immediate stay as the program wrote them.
        if (m->via == NO_VIA) {
            *out++ = insn(code, dst, src, off16(at), si->imm);
        } else {
            // The context in dst and the value in src are both still needed, so a third register
            // has to hold the pointer. Its old value is saved in the context record first, and the
            // null test jumps over the store but lands on the restore, so the program gets its
            // register back either way. The restore goes through dst, as the borrowed register
            // holds something else by then.
            u8 tmp = scratch_reg(dst, src);
            *out++ = insn(BPF_STX | BPF_MEM | BPF_DW, dst, tmp, tmp_off, 0);
            *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, tmp, dst, m->via, 0);
            *out++ = insn(BPF_JMP | BPF_JEQ | BPF_K, tmp, 0, 1, 0);
            *out++ = insn(code, tmp, src, off16(at), si->imm);
            *out++ = insn(BPF_LDX | BPF_MEM | BPF_DW, tmp, dst, tmp_off, 0);
        }
    } else if (m->via == NO_VIA) {
        *out++ = insn(u8(BPF_LDX | BPF_MEM | w), dst, src, off16(at), 0);
    } else {
        *out++ = insn(BPF_LDX | BPF_MEM | BPF_PTR, dst, src, m->via, 0);
        *out++ = insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, 1, 0);
        *out++ = insn(u8(BPF_LDX | BPF_MEM | w), dst, dst, off16(at), 0);
    }
    *target_size = m->width;
    // One instruction for a direct field, three for a load through a pointer, five for a store
    // through one. In the three-step load a null pointer skips the last step and stays in dst,
    // which is how the program comes to read 0.
    return u32(out - insn_buf);
}

#define KOFF(type, field) __builtin_offsetof(type, field)
// Cast to int, since these offsets are compared with the signed offset of an instruction.
#define CTX(type, field) int(__builtin_offsetof(type, field))

// Offsets of the pointers in bpf_sock_addr_kern that the map entries below go through, narrowed to
// the 16 bits of an instruction's offset.
constexpr s16 SA_UADDR = s16(KOFF(bpf_sock_addr_kern, uaddr)), SA_SK = s16(KOFF(bpf_sock_addr_kern, sk)),
              SA_TCTX = s16(KOFF(bpf_sock_addr_kern, t_ctx));
// The user fields go through uaddr, so a program's store changes the address record that the
// context points to. Family and port use the sockaddr_in offsets for both address families, as
// sockaddr_in6 keeps them at the same place. Family, type and protocol come from the sock, and the
// message source address starts at byte 0 of what t_ctx points to.
constexpr ctx_map sock_addr_maps[] = {
    {CTX(bpf_sock_addr, user_family), 4, SA_UADDR, KOFF(sockaddr_in, sin_family), 2},
    {CTX(bpf_sock_addr, user_ip4), 4, SA_UADDR, KOFF(sockaddr_in, sin_addr), 4},
    {CTX(bpf_sock_addr, user_ip6), 16, SA_UADDR, KOFF(sockaddr_in6, sin6_addr), 4},
    {CTX(bpf_sock_addr, user_port), 4, SA_UADDR, KOFF(sockaddr_in, sin_port), 2},
    {CTX(bpf_sock_addr, family), 4, SA_SK, SKC + KOFF(sock_common, skc_family), 2},
    {CTX(bpf_sock_addr, type), 4, SA_SK, KOFF(sock, sk_type), 2},
    {CTX(bpf_sock_addr, protocol), 4, SA_SK, KOFF(sock, sk_protocol), 2},
    {CTX(bpf_sock_addr, msg_src_ip4), 4, SA_TCTX, 0, 4},
    {CTX(bpf_sock_addr, msg_src_ip6), 16, SA_TCTX, 0, 4},
    {CTX(bpf_sock_addr, sk), 8, NO_VIA, KOFF(bpf_sock_addr_kern, sk), PTR_W},
};

// Two sock pointers are kept apart on purpose of use: SO_SK serves fields of the common part,
// which every kind of sock has, and SO_FULL serves fields of tcp_sock. When full_sk is null, the
// latter read 0 while the addresses and ports still work.
constexpr s16 SO_SK = s16(KOFF(bpf_sock_ops_kern, sk)), SO_FULL = s16(KOFF(bpf_sock_ops_kern, full_sk)),
              SO_SKB = s16(KOFF(bpf_sock_ops_kern, skb));
// Expands to two members of a ctx_map entry, the pointer and the offset, so an entry that uses it
// looks one item short.
#define TP(field) SO_FULL, KOFF(tcp_sock, field)
// Many kernel fields are narrower than their 4-byte context field, and the last column gives the
// real width to load. The two byte counters are 64 bits in the kernel and 32 in the context, so
// low_word picks the half that counts up first; they wrap at 4 GB. The packet fields go through
// skb and read 0 when the event has no packet.
constexpr ctx_map sock_ops_maps[] = {
    {CTX(bpf_sock_ops, op), 4, NO_VIA, KOFF(bpf_sock_ops_kern, op), 1},
    {CTX(bpf_sock_ops, args), 16, NO_VIA, KOFF(bpf_sock_ops_kern, args), 4},
    {CTX(bpf_sock_ops, family), 4, SO_SK, SKC + KOFF(sock_common, skc_family), 2},
    {CTX(bpf_sock_ops, remote_ip4), 4, SO_SK, SKC + KOFF(sock_common, skc_daddr), 4},
    {CTX(bpf_sock_ops, local_ip4), 4, SO_SK, SKC + KOFF(sock_common, skc_rcv_saddr), 4},
    {CTX(bpf_sock_ops, remote_ip6), 16, SO_SK, SKC + KOFF(sock_common, skc_v6_daddr), 4},
    {CTX(bpf_sock_ops, local_ip6), 16, SO_SK, SKC + KOFF(sock_common, skc_v6_rcv_saddr), 4},
    {CTX(bpf_sock_ops, remote_port), 4, SO_SK, SKC + KOFF(sock_common, skc_dport), 2},
    {CTX(bpf_sock_ops, local_port), 4, SO_SK, SKC + KOFF(sock_common, skc_num), 2},
    {CTX(bpf_sock_ops, is_fullsock), 4, NO_VIA, KOFF(bpf_sock_ops_kern, is_fullsock), 1},
    {CTX(bpf_sock_ops, snd_cwnd), 4, TP(cwnd), 4},
    {CTX(bpf_sock_ops, srtt_us), 4, TP(srtt_us), 4},
    {CTX(bpf_sock_ops, bpf_sock_ops_cb_flags), 4, TP(bpf_sock_ops_cb_flags), 1},
    {CTX(bpf_sock_ops, state), 4, SO_SK, SKC + KOFF(sock_common, skc_state), 1},
    {CTX(bpf_sock_ops, rtt_min), 4, SO_FULL, KOFF(tcp_sock, min_rtt_filter) + KOFF(minmax, s) + KOFF(minmax_sample, v), 4},
    {CTX(bpf_sock_ops, snd_ssthresh), 4, TP(ssthresh), 4},
    {CTX(bpf_sock_ops, rcv_nxt), 4, TP(rcv_nxt), 4},
    {CTX(bpf_sock_ops, snd_nxt), 4, TP(snd_nxt), 4},
    {CTX(bpf_sock_ops, snd_una), 4, TP(snd_una), 4},
    {CTX(bpf_sock_ops, mss_cache), 4, TP(cur_mss), 4},
    {CTX(bpf_sock_ops, ecn_flags), 4, TP(ecn_state), 1},
    {CTX(bpf_sock_ops, delivered), 4, TP(delivered_segs), 4},
    {CTX(bpf_sock_ops, delivered_ce), 4, TP(delivered_ce_segs), 4},
    {CTX(bpf_sock_ops, packets_out), 4, TP(unacked_segs), 4},
    {CTX(bpf_sock_ops, retrans_out), 4, TP(retrans_segs), 4},
    {CTX(bpf_sock_ops, total_retrans), 4, TP(total_retrans_segs), 4},
    {CTX(bpf_sock_ops, segs_in), 4, TP(segs_received), 4},
    {CTX(bpf_sock_ops, data_segs_in), 4, TP(data_segs_received), 4},
    {CTX(bpf_sock_ops, segs_out), 4, TP(segs_sent), 4},
    {CTX(bpf_sock_ops, data_segs_out), 4, TP(data_segs_sent), 4},
    {CTX(bpf_sock_ops, lost_out), 4, TP(lost_segs), 4},
    {CTX(bpf_sock_ops, sacked_out), 4, TP(sacked_segs), 4},
    {CTX(bpf_sock_ops, sk_txhash), 4, SO_FULL, KOFF(sock, sk_txhash), 4},
    {CTX(bpf_sock_ops, bytes_received), 4, SO_FULL, low_word(KOFF(tcp_sock, received_bytes)), 4},
    {CTX(bpf_sock_ops, bytes_acked), 4, SO_FULL, low_word(KOFF(tcp_sock, acked_bytes)), 4},
    {CTX(bpf_sock_ops, skb_len), 4, SO_SKB, KOFF(skbuff, len), 4},
    {CTX(bpf_sock_ops, skb_tcp_flags), 4, SO_SKB, KOFF(skbuff, cb) + KOFF(tcp_skb_cb, tcp_flags), 2},
    {CTX(bpf_sock_ops, skb_data), 8, SO_SKB, KOFF(skbuff, data), PTR_W},
    {CTX(bpf_sock_ops, skb_data_end), 8, NO_VIA, KOFF(bpf_sock_ops_kern, skb_data_end), PTR_W},
    {CTX(bpf_sock_ops, sk), 8, NO_VIA, KOFF(bpf_sock_ops_kern, sk), PTR_W},
};
#undef TP

constexpr s16 MSG_SK = s16(KOFF(sk_msg, sk));
// The packet bounds and the size lie in sk_msg itself, and the addresses and ports are read
// through its sock pointer. The sock field is that same pointer, loaded directly.
constexpr ctx_map sk_msg_maps[] = {
    {CTX(sk_msg_md, data), 8, NO_VIA, KOFF(sk_msg, data), PTR_W},
    {CTX(sk_msg_md, data_end), 8, NO_VIA, KOFF(sk_msg, data_end), PTR_W},
    {CTX(sk_msg_md, family), 4, MSG_SK, SKC + KOFF(sock_common, skc_family), 2},
    {CTX(sk_msg_md, remote_ip4), 4, MSG_SK, SKC + KOFF(sock_common, skc_daddr), 4},
    {CTX(sk_msg_md, local_ip4), 4, MSG_SK, SKC + KOFF(sock_common, skc_rcv_saddr), 4},
    {CTX(sk_msg_md, remote_ip6), 16, MSG_SK, SKC + KOFF(sock_common, skc_v6_daddr), 4},
    {CTX(sk_msg_md, local_ip6), 16, MSG_SK, SKC + KOFF(sock_common, skc_v6_rcv_saddr), 4},
    {CTX(sk_msg_md, remote_port), 4, MSG_SK, SKC + KOFF(sock_common, skc_dport), 2},
    {CTX(sk_msg_md, local_port), 4, MSG_SK, SKC + KOFF(sock_common, skc_num), 2},
    {CTX(sk_msg_md, size), 4, NO_VIA, KOFF(sk_msg, sg) + KOFF(sk_msg_sg, size), 4},
    {CTX(sk_msg_md, sk), 8, NO_VIA, KOFF(sk_msg, sk), PTR_W},
};

constexpr s16 RP_SKB = s16(KOFF(sk_reuseport_kern, skb)), RP_SK = s16(KOFF(sk_reuseport_kern, sk));
// The start of the data comes from the packet, while its end is held in the context's own record.
// The protocol number is taken from the sock and not from the packet.
constexpr ctx_map sk_reuseport_maps[] = {
    {CTX(sk_reuseport_md, data), 8, RP_SKB, KOFF(skbuff, data), PTR_W},
    {CTX(sk_reuseport_md, data_end), 8, NO_VIA, KOFF(sk_reuseport_kern, data_end), PTR_W},
    {CTX(sk_reuseport_md, len), 4, RP_SKB, KOFF(skbuff, len), 4},
    {CTX(sk_reuseport_md, eth_protocol), 4, RP_SKB, KOFF(skbuff, protocol), 2},
    {CTX(sk_reuseport_md, ip_protocol), 4, RP_SK, KOFF(sock, sk_protocol), 2},
    {CTX(sk_reuseport_md, bind_inany), 4, NO_VIA, KOFF(sk_reuseport_kern, bind_inany), 1},
    {CTX(sk_reuseport_md, hash), 4, NO_VIA, KOFF(sk_reuseport_kern, hash), 4},
    {CTX(sk_reuseport_md, sk), 8, NO_VIA, KOFF(sk_reuseport_kern, sk), PTR_W},
    {CTX(sk_reuseport_md, migrating_sk), 8, NO_VIA, KOFF(sk_reuseport_kern, migrating_sk), PTR_W},
};

// No entry goes through a pointer, so each rewrite is one load. The names are seen from the
// receiving socket: remote fields map to the packet's source and local fields to its destination.
constexpr ctx_map sk_lookup_maps[] = {
    {CTX(bpf_sk_lookup, sk), 8, NO_VIA, KOFF(bpf_sk_lookup_kern, selected_sk), PTR_W},
    {CTX(bpf_sk_lookup, family), 4, NO_VIA, KOFF(bpf_sk_lookup_kern, family), 2},
    {CTX(bpf_sk_lookup, protocol), 4, NO_VIA, KOFF(bpf_sk_lookup_kern, protocol), 2},
    {CTX(bpf_sk_lookup, remote_ip4), 4, NO_VIA, KOFF(bpf_sk_lookup_kern, saddr), 4},
    {CTX(bpf_sk_lookup, remote_ip6), 16, NO_VIA, KOFF(bpf_sk_lookup_kern, saddr6), 4},
    {CTX(bpf_sk_lookup, remote_port), 4, NO_VIA, KOFF(bpf_sk_lookup_kern, sport), 2},
    {CTX(bpf_sk_lookup, local_ip4), 4, NO_VIA, KOFF(bpf_sk_lookup_kern, daddr), 4},
    {CTX(bpf_sk_lookup, local_ip6), 16, NO_VIA, KOFF(bpf_sk_lookup_kern, daddr6), 4},
    {CTX(bpf_sk_lookup, local_port), 4, NO_VIA, KOFF(bpf_sk_lookup_kern, dport), 2},
    {CTX(bpf_sk_lookup, ingress_ifindex), 4, NO_VIA, KOFF(bpf_sk_lookup_kern, ingress_ifindex), 4},
};

#undef KOFF
#undef CTX

// Counts the elements of a real array. Given a pointer, it would divide the pointer's size and
// give a wrong count without an error.
#define COUNT_OF(a) unsigned(sizeof(a) / sizeof((a)[0]))

} // namespace

// This context has writable fields behind uaddr and t_ctx, so the rewrite needs a scratch word;
// tmp_reg in the context's own record serves for that.
static u32 sock_addr_convert_ctx_access(bpf_access_type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                        u32 *target_size)
{
    return ctx_map_rewrite(sock_addr_maps, COUNT_OF(sock_addr_maps), s16(__builtin_offsetof(bpf_sock_addr_kern, tmp_reg)),
                           si, insn_buf, target_size);
}

// Uses the record's temp member as the scratch word for stores that go through a pointer.
static u32 sock_ops_convert_ctx_access(bpf_access_type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                       u32 *target_size)
{
    return ctx_map_rewrite(sock_ops_maps, COUNT_OF(sock_ops_maps), s16(__builtin_offsetof(bpf_sock_ops_kern, temp)), si,
                           insn_buf, target_size);
}

// The message, reuseport and lookup contexts are read only.
static u32 sk_msg_convert_ctx_access(bpf_access_type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                     u32 *target_size)
{
    // No scratch word is named because sk_msg_fields marks nothing writable, so the store branch
    // that would save a register at tmp_off is not reached for accepted accesses. Making a field
    // behind a pointer writable would need a real scratch offset here.
    return ctx_map_rewrite(sk_msg_maps, COUNT_OF(sk_msg_maps), 0, si, insn_buf, target_size);
}

static u32 sk_reuseport_convert_ctx_access(bpf_access_type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                           u32 *target_size)
{
    // As with messages, the offset 0 is not a scratch word; it is unused as long as
    // sk_reuseport_fields allows no writes.
    return ctx_map_rewrite(sk_reuseport_maps, COUNT_OF(sk_reuseport_maps), 0, si, insn_buf, target_size);
}

static u32 sk_lookup_convert_ctx_access(bpf_access_type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *,
                                        u32 *target_size)
{
    // Here the scratch offset would matter neither for loads nor for stores, as no entry in
    // sk_lookup_maps goes through a pointer.
    return ctx_map_rewrite(sk_lookup_maps, COUNT_OF(sk_lookup_maps), 0, si, insn_buf, target_size);
}

// ---- prologues and legacy loads ------------------------------------------------------------

static int bpf_unclone_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog, int drop_verdict)
{
    // Builds code that runs before the program and makes a cloned packet private, so that direct
    // writes do not show through to other holders of the same data. Eleven instructions come out:
    // test, call, drop path, restore, and a copy of the program's first instruction, which the
    // caller must replace and not keep twice.
    bpf_insn *out = insn_buf;
    // A program that does not write to the packet directly needs no private copy, and 0 means that
    // nothing is put in front of it.
    if (!direct_write)
        return 0;
    // if (!skb->cloned) goto start;
    skbuff probe;
    memset(&probe, 0, sizeof(probe));
    // Finds the byte and mask of the cloned bit by setting it in a cleared record, as
    // bitfield_bits does. The search stops at the last byte at the latest, so it cannot run off
    // the record.
    probe.cloned = 1;
    const u8 *b = reinterpret_cast<const u8 *>(&probe);
    unsigned at = 0;
    while (at < sizeof(probe) - 1 && !b[at])
        at++;
    u8 mask = b[at];
    *out++ = insn(BPF_LDX | BPF_MEM | BPF_B, R6, R1, off16(at), 0);
    *out++ = insn(BPF_ALU | BPF_AND | BPF_K, R6, 0, 0, mask);
    *out++ = insn(BPF_JMP | BPF_JEQ | BPF_K, R6, 0, 7, 0);
    // ret = bpf_skb_pull_data(skb, 0);
    *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_X, R6, R1, 0, 0);
    *out++ = insn(BPF_ALU | BPF_XOR | BPF_X, R2, R2, 0, 0);
    *out++ = insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(bpf_skb_pull_data));
    // if (!ret) goto restore; return drop_verdict;
    *out++ = insn(BPF_JMP | BPF_JEQ | BPF_K, R0, 0, 2, 0);
    *out++ = insn(BPF_ALU | BPF_MOV | BPF_K, R0, 0, 0, drop_verdict);
    *out++ = insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    // restore:
    *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_X, R1, R6, 0, 0);
    // start: the program's first instruction.
    *out++ = prog->insnsi[0];
    // The jumps are counted by position and must be recounted if a line is added. From position 2
    // the first skips 7 and lands on 10, the program's own instruction; from position 6 the second
    // skips 2 and lands on 9, the restore. The context waits in R6 during the call because a call
    // does not preserve R1, and R6 holds nothing yet when a program starts.
    return int(out - insn_buf);
}

// A packet that cannot be made private is dropped with the traffic-control verdict. The tunnel
// transmit type uses this prologue as well, so it drops with the same value.
static int tc_cls_act_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog)
{
    return bpf_unclone_prologue(insn_buf, direct_write, prog, int(TC_ACT_SHOT));
}

// The same prologue with 0 as the program's result when the packet cannot be made private.
static int sk_skb_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog)
{
    return bpf_unclone_prologue(insn_buf, direct_write, prog, 0);
}

// Returns 0, so nothing is put in front of the program even if it writes to the packet directly.
// The XDP and message types use it.
static int bpf_noop_prologue(bpf_insn *, bool, const bpf_prog *) { return 0; }

// Packet loads for legacy absolute loads: the packet's own data pointer and linear length.
static u64 bpf_skb_load_helper_8_no_cache(u64 skb, u64 offset, u64, u64, u64)
{
    // The data pointer and length are read afresh on each call, so the load stays right after a
    // helper has moved or resized the packet. The unused parameters give the function the
    // five-argument shape of a helper.
    const skbuff *s = reinterpret_cast<const skbuff *>(uintptr_t(skb));
    return bpf_skb_load_helper_8(skb, u64(uintptr_t(s->data)), skb_headlen(s), offset, 0);
}
static u64 bpf_skb_load_helper_16_no_cache(u64 skb, u64 offset, u64, u64, u64)
{
    const skbuff *s = reinterpret_cast<const skbuff *>(uintptr_t(skb));
    return bpf_skb_load_helper_16(skb, u64(uintptr_t(s->data)), skb_headlen(s), offset, 0);
}
static u64 bpf_skb_load_helper_32_no_cache(u64 skb, u64 offset, u64, u64, u64)
{
    const skbuff *s = reinterpret_cast<const skbuff *>(uintptr_t(skb));
    return bpf_skb_load_helper_32(skb, u64(uintptr_t(s->data)), skb_headlen(s), offset, 0);
}

// Expands one legacy load into a helper call with the packet in R1 and the packet offset in R2. A
// load at a fixed offset takes six instructions; an indirect one with a non-zero constant takes
// seven.
static int bpf_gen_ld_abs(const bpf_insn *orig, bpf_insn *insn_buf)
{
    // The mode bits of the opcode tell a fixed offset from one that has a register added to it.
    bool indirect = (orig->code & 0xe0) == BPF_IND;
    bpf_insn *out = insn_buf;
    if (!indirect) {
        *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_K, R2, 0, 0, orig->imm);
    } else {
        *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, orig->src_reg(), 0, 0);
        // R2 is worked out before R1 is overwritten, since the index register may be R1 itself.
        // The addition is left out when the constant is 0.
        if (orig->imm)
            *out++ = insn(BPF_ALU64 | BPF_ADD | BPF_K, R2, 0, 0, orig->imm);
    }
    *out++ = insn(BPF_ALU64 | BPF_MOV | BPF_X, R1, R6, 0, 0);
    // Legacy loads keep the packet in R6 by convention, which is where R1 was just filled from.
    // The size bits then choose the helper.
    switch (orig->code & 0x18) {
    case BPF_B:
        *out++ = insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(bpf_skb_load_helper_8_no_cache));
        break;
    case BPF_H:
        *out++ = insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(bpf_skb_load_helper_16_no_cache));
        break;
    case BPF_W:
        *out++ = insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(bpf_skb_load_helper_32_no_cache));
        break;
    // There is no 8-byte legacy load. Instructions already written to the buffer mean nothing when
    // this error is returned.
    default:
        return -EINVAL;
    }
    *out++ = insn(BPF_JMP | BPF_JSGE | BPF_K, R0, 0, 2, 0);
    *out++ = insn(BPF_ALU | BPF_XOR | BPF_X, R0, R0, 0, 0);
    *out++ = insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    // The helper reports failure as a negative value, tested with a signed 64-bit compare. A good
    // result jumps over two instructions and the program goes on; a failed load sets R0 to 0 and
    // exits, so the program ends there with result 0.
    return int(out - insn_buf);
}

// ---- typed-structure access of the connection-tracking module ------------------------------

using nf_conn_btf_access_t = int (*)(bpf_verifier_log *log, const bpf_reg_state *reg, int off, int size);
// Null until a module registers its function. It is read and written under
// nf_conn_btf_access_lock.
static nf_conn_btf_access_t nfct_btf_struct_access;
static DEFINE_MUTEX(nf_conn_btf_access_lock);

// Passing nullptr takes the hook away. As the hook is called with the same lock held, the old
// function is no longer running once this returns, so its module can go. For the same reason the
// hook itself must not call this function.
void register_nf_conn_btf_access(nf_conn_btf_access_t fn)
{
    mutex_lock(&nf_conn_btf_access_lock);
    nfct_btf_struct_access = fn;
    mutex_unlock(&nf_conn_btf_access_lock);
}

static int net_btf_struct_access(bpf_verifier_log *log, const bpf_reg_state *reg, int off, int size)
{
    // With no hook registered, access to the structure is refused with -EACCES; otherwise the
    // hook's answer is passed on unchanged.
    int ret = -EACCES;
    mutex_lock(&nf_conn_btf_access_lock);
    if (nfct_btf_struct_access)
        ret = nfct_btf_struct_access(log, reg, off, size);
    mutex_unlock(&nf_conn_btf_access_lock);
    return ret;
}

// The traffic-control and XDP types share the one hook, so a registered function cannot tell from
// its arguments which type is asking.
static int tc_cls_act_btf_struct_access(bpf_verifier_log *log, const bpf_reg_state *reg, int off, int size)
{
    return net_btf_struct_access(log, reg, off, size);
}
static int xdp_btf_struct_access(bpf_verifier_log *log, const bpf_reg_state *reg, int off, int size)
{
    return net_btf_struct_access(log, reg, off, size);
}

// ---- test runs -----------------------------------------------------------------------------

// Test runs need the program loader's attribute records, which this system does not have.
static int bpf_prog_test_run_skb(bpf_prog *, const void *, void *) { return -ENOTSUPP; }
// Refuses in the same way as the packet entry above. A null entry in a prog_ops table says that
// the type has no test run at all, while these functions give a definite error code.
static int bpf_prog_test_run_xdp(bpf_prog *, const void *, void *) { return -ENOTSUPP; }
static int bpf_prog_test_run_flow_dissector(bpf_prog *, const void *, void *) { return -ENOTSUPP; }
static int bpf_prog_test_run_sk_lookup(bpf_prog *, const void *, void *) { return -ENOTSUPP; }

// ---- the tables ----------------------------------------------------------------------------

constinit const bpf_verifier_ops sk_filter_verifier_ops = {sk_filter_func_proto, sk_filter_is_valid_access, nullptr,
                                                           nullptr, bpf_gen_ld_abs, bpf_convert_ctx_access, nullptr};
constinit const bpf_prog_ops sk_filter_prog_ops = {bpf_prog_test_run_skb};

// The members are set by position: prototype lookup, access check, prologue, a slot that is null
// in every table here, legacy load, context rewrite and typed-structure access. Several have
// different signatures, but swapping two null entries goes unnoticed. This type and the socket
// filter are the two with legacy loads.
constinit const bpf_verifier_ops tc_cls_act_verifier_ops = {
    tc_cls_act_func_proto,         tc_cls_act_is_valid_access, tc_cls_act_prologue,         nullptr,
    bpf_gen_ld_abs,                tc_cls_act_convert_ctx_access, tc_cls_act_btf_struct_access};
constinit const bpf_prog_ops tc_cls_act_prog_ops = {bpf_prog_test_run_skb};

// The prologue is the empty one, so direct packet writes need no preparation for this type.
// Typed-structure access goes through the same hook as for traffic control.
constinit const bpf_verifier_ops xdp_verifier_ops = {xdp_func_proto, xdp_is_valid_access,    bpf_noop_prologue, nullptr,
                                                     nullptr,        xdp_convert_ctx_access, xdp_btf_struct_access};
constinit const bpf_prog_ops xdp_prog_ops = {bpf_prog_test_run_xdp};

// Uses the shared packet rewrite directly; what sets this type apart is its helper set and its
// access check with the capability tests.
constinit const bpf_verifier_ops cg_skb_verifier_ops = {cg_skb_func_proto, cg_skb_is_valid_access, nullptr, nullptr,
                                                        nullptr,           bpf_convert_ctx_access, nullptr};
constinit const bpf_prog_ops cg_skb_prog_ops = {bpf_prog_test_run_skb};

// The four tunnel types have the same access check and rewrite and differ in their helper sets, so
// a change to lwt_is_valid_access reaches all of them.
constinit const bpf_verifier_ops lwt_in_verifier_ops = {lwt_in_func_proto, lwt_is_valid_access, nullptr, nullptr,
                                                        nullptr,           bpf_convert_ctx_access, nullptr};
constinit const bpf_prog_ops lwt_in_prog_ops = {bpf_prog_test_run_skb};
constinit const bpf_verifier_ops lwt_out_verifier_ops = {lwt_out_func_proto, lwt_is_valid_access, nullptr, nullptr,
                                                         nullptr,            bpf_convert_ctx_access, nullptr};
constinit const bpf_prog_ops lwt_out_prog_ops = {bpf_prog_test_run_skb};
// The one tunnel table with a prologue: a cloned packet is made private before the program writes
// to it directly.
constinit const bpf_verifier_ops lwt_xmit_verifier_ops = {lwt_xmit_func_proto, lwt_is_valid_access, tc_cls_act_prologue,
                                                          nullptr,             nullptr, bpf_convert_ctx_access, nullptr};
constinit const bpf_prog_ops lwt_xmit_prog_ops = {bpf_prog_test_run_skb};
constinit const bpf_verifier_ops lwt_seg6local_verifier_ops = {
    lwt_seg6local_func_proto, lwt_is_valid_access, nullptr, nullptr, nullptr, bpf_convert_ctx_access, nullptr};
constinit const bpf_prog_ops lwt_seg6local_prog_ops = {nullptr};

// The context is the sock view, so the rewrite is the one that is also fit for sock pointers
// obtained elsewhere, while the check adds the three writable fields.
constinit const bpf_verifier_ops sock_filter_verifier_ops = {
    sock_filter_func_proto, sock_filter_is_valid_access, nullptr, nullptr, nullptr, bpf_sock_convert_ctx_access, nullptr};
constinit const bpf_prog_ops sock_filter_prog_ops = {nullptr};

constinit const bpf_verifier_ops sock_addr_verifier_ops = {
    sock_addr_func_proto, sock_addr_is_valid_access, nullptr, nullptr, nullptr, sock_addr_convert_ctx_access, nullptr};
constinit const bpf_prog_ops sock_addr_prog_ops = {nullptr};
constinit const bpf_verifier_ops sock_ops_verifier_ops = {
    sock_ops_func_proto, sock_ops_is_valid_access, nullptr, nullptr, nullptr, sock_ops_convert_ctx_access, nullptr};
constinit const bpf_prog_ops sock_ops_prog_ops = {nullptr};
// Pairs the stream type's own access check and rewrite with a prologue; the rewrite is the one
// that reaches sock fields through the packet.
constinit const bpf_verifier_ops sk_skb_verifier_ops = {sk_skb_func_proto, sk_skb_is_valid_access, sk_skb_prologue,
                                                        nullptr,           nullptr, sk_skb_convert_ctx_access, nullptr};
constinit const bpf_prog_ops sk_skb_prog_ops = {nullptr};
// Names the empty prologue, which like a null entry adds no instructions of its own.
constinit const bpf_verifier_ops sk_msg_verifier_ops = {
    sk_msg_func_proto, sk_msg_is_valid_access, bpf_noop_prologue, nullptr, nullptr, sk_msg_convert_ctx_access, nullptr};
constinit const bpf_prog_ops sk_msg_prog_ops = {nullptr};
constinit const bpf_verifier_ops flow_dissector_verifier_ops = {
    flow_dissector_func_proto, flow_dissector_is_valid_access, nullptr, nullptr, nullptr,
    flow_dissector_convert_ctx_access, nullptr};
constinit const bpf_prog_ops flow_dissector_prog_ops = {bpf_prog_test_run_flow_dissector};
constinit const bpf_verifier_ops sk_reuseport_verifier_ops = {
    sk_reuseport_func_proto, sk_reuseport_is_valid_access, nullptr, nullptr, nullptr, sk_reuseport_convert_ctx_access,
    nullptr};
constinit const bpf_prog_ops sk_reuseport_prog_ops = {nullptr};
// The access check, the field table and the map of this type cover the same fields, so a new field
// is added to sk_lookup_fields and sk_lookup_maps together.
constinit const bpf_verifier_ops sk_lookup_verifier_ops = {
    sk_lookup_func_proto, sk_lookup_is_valid_access, nullptr, nullptr, nullptr, sk_lookup_convert_ctx_access, nullptr};
constinit const bpf_prog_ops sk_lookup_prog_ops = {bpf_prog_test_run_sk_lookup};

} // namespace vorel
