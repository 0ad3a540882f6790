// Precision Time Protocol frame classification: one fixed classic packet-filter program, checked
// and built once at start-up, run on a frame from its link header.  Event messages (UDP port
// 319 over IPv4 or IPv6, or Ethernet type 0x88F7 with a message type below 8), directly or behind
// one VLAN tag, give their class; everything else, and every frame too short for a test, gives 0.
#include <vorel/bpf.h>
#include <vorel/export.h>
#include <vorel/filter.h>
#include <vorel/panic.h>
#include <vorel/ptp_classify.h>
#include <vorel/skbuff.h>

namespace vorel {

namespace {

// Loads relative to the link header.
constexpr u32 PTP_LL = u32(SKF_LL_OFF);

constinit classic_insn ptp_filter[] = {
    {0x28, 0, 0, PTP_LL + 12}, // link-layer type
    {0x15, 3, 0, 0x800},
    {0x15, 13, 0, 0x86dd},
    {0x15, 20, 0, 0x8100},
    {0x15, 48, 54, 0x88f7},
    // ipv4
    {0x30, 0, 0, PTP_LL + 23}, // IPv4 protocol
    {0x15, 0, 52, 0x11},
    {0x28, 0, 0, PTP_LL + 20}, // fragment offset
    {0x45, 50, 0, 0x1fff},
    {0xb1, 0, 0, PTP_LL + 14}, // X = IPv4 header length
    {0x48, 0, 0, PTP_LL + 16}, // UDP destination port
    {0x15, 0, 47, 0x13f},
    {0x48, 0, 0, PTP_LL + 22}, // PTP header's first word
    {0x54, 0, 0, 0xf},
    {0x44, 0, 0, 0x10},
    {0x16, 0, 0, 0x0},
    // ipv6
    {0x30, 0, 0, PTP_LL + 20}, // IPv6 next header
    {0x15, 0, 41, 0x11},
    {0x28, 0, 0, PTP_LL + 56}, // UDP destination port
    {0x15, 0, 39, 0x13f},
    {0x28, 0, 0, PTP_LL + 62}, // PTP header's first word
    {0x54, 0, 0, 0xf},
    {0x44, 0, 0, 0x20},
    {0x16, 0, 0, 0x0},
    // vlan
    {0x28, 0, 0, PTP_LL + 16}, // type behind the tag
    {0x15, 2, 0, 0x88f7},
    {0x15, 7, 0, 0x800},
    {0x15, 17, 31, 0x86dd},
    // vlan_l2
    {0x30, 0, 0, PTP_LL + 18}, // message type
    {0x45, 29, 0, 0x8},
    {0x28, 0, 0, PTP_LL + 18},
    {0x54, 0, 0, 0xf},
    {0x44, 0, 0, 0xc0},
    {0x16, 0, 0, 0x0},
    // vlan_ipv4
    {0x30, 0, 0, PTP_LL + 27},
    {0x15, 0, 23, 0x11},
    {0x28, 0, 0, PTP_LL + 24},
    {0x45, 21, 0, 0x1fff},
    {0xb1, 0, 0, PTP_LL + 18},
    {0x48, 0, 0, PTP_LL + 20},
    {0x15, 0, 18, 0x13f},
    {0x48, 0, 0, PTP_LL + 26},
    {0x54, 0, 0, 0xf},
    {0x44, 0, 0, 0x90},
    {0x16, 0, 0, 0x0},
    // vlan_ipv6
    {0x30, 0, 0, PTP_LL + 24},
    {0x15, 0, 12, 0x11},
    {0x28, 0, 0, PTP_LL + 60},
    {0x15, 0, 10, 0x13f},
    {0x28, 0, 0, PTP_LL + 66},
    {0x54, 0, 0, 0xf},
    {0x44, 0, 0, 0xa0},
    {0x16, 0, 0, 0x0},
    // l2
    {0x30, 0, 0, PTP_LL + 14}, // message type
    {0x45, 4, 0, 0x8},
    {0x28, 0, 0, PTP_LL + 14},
    {0x54, 0, 0, 0xf},
    {0x44, 0, 0, 0x40},
    {0x16, 0, 0, 0x0},
    // drop
    {0x06, 0, 0, 0x0},
};

bpf_prog *ptp_insns;

} // namespace

u32 ptp_classify_raw(const skbuff *skb) { return bpf_prog_run(ptp_insns, skb); }
EXPORT_SYMBOL(ptp_classify_raw);

u8 *ptp_parse_header(skbuff *skb, u32 type)
{
    if (!skb_mac_header_was_set(skb))
        return nullptr;
    u8 *ptr = skb_mac_header(skb);
    if (type & PTP_CLASS_VLAN)
        ptr += 4;
    switch (type & PTP_CLASS_PMASK) {
    case PTP_CLASS_IPV4:
        // The header-length byte is read only when it lies in the linear data.
        if (ptr + 15 > skb->tail)
            return nullptr;
        ptr += 4 * (ptr[14] & 0xf) + 8;
        break;
    case PTP_CLASS_IPV6:
        ptr += 40 + 8;
        break;
    case PTP_CLASS_L2:
        break;
    default:
        return nullptr;
    }
    ptr += 14;
    // All of the header within the linear data.
    if (ptr + PTP_HEADER_LEN > skb->tail)
        return nullptr;
    return ptr;
}
EXPORT_SYMBOL(ptp_parse_header);

bool ptp_msg_is_sync(skbuff *skb, u32 type)
{
    u8 *hdr = ptp_parse_header(skb, type);
    if (!hdr)
        return false;
    u8 msgtype = (type & PTP_CLASS_V1) ? hdr[32] : u8(hdr[0] & 0xf);
    return msgtype == PTP_MSGTYPE_SYNC;
}
EXPORT_SYMBOL(ptp_msg_is_sync);

void ptp_classifier_init()
{
    classic_program prog = {.len = u16(sizeof(ptp_filter) / sizeof(ptp_filter[0])), .filter = ptp_filter};
    if (bpf_prog_create(&ptp_insns, &prog))
        panic("ptp_classifier_init: the classifier program was refused");
}

} // namespace vorel
