// RPL source-route headers: the address list with the prefix shared with the packet's
// destination elided (CmprI bytes from each intermediate address, CmprE from the last) and
// the expanded form the routing code works on.
#include <vorel/ipv6_exthdrs.h>
#include <vorel/string.h>

namespace vorel {

// Bytes of an address left in the header once x leading ones are elided: x = 10 leaves 6.
static constexpr unsigned int IPV6_PFXTAIL_LEN(unsigned int x) { return 16 - x; }

// The two headers must not overlap: a full slot is wider than the tail it comes from, so expanding
// in place would overwrite tails still to be read.
void ipv6_rpl_srh_decompress(ipv6_rpl_sr_hdr *outhdr, const ipv6_rpl_sr_hdr *inhdr, const in6_addr *daddr,
                             unsigned char n)
{
    outhdr->nexthdr = inhdr->nexthdr;
    // Each full address takes two 8-byte units: n = 2 gives 6, for 48 bytes of addresses.
    outhdr->hdrlen = u8((n + 1) << 1);
    outhdr->pad_rsv = 0;
    outhdr->type = inhdr->type;
    outhdr->segments_left = inhdr->segments_left;
    // Zero elision counts mark the addresses as full.
    outhdr->cmpr = 0;
    outhdr->reserved = 0;

    unsigned int cmpri = inhdr->cmpri(), cmpre = inhdr->cmpre();
    for (unsigned int i = 0; i < n; i++) {
        u8 *dst = ipv6_rpl_segdata_pos(outhdr, int(i))->s6_addr;
        memcpy(dst, daddr->s6_addr, cmpri);
        // Tails lie back to back. With cmpri = 14 each takes 2 bytes, so entry 3 starts at byte 6.
        memcpy(dst + cmpri, inhdr->data + i * IPV6_PFXTAIL_LEN(cmpri), IPV6_PFXTAIL_LEN(cmpri));
    }
    u8 *last = ipv6_rpl_segdata_pos(outhdr, n)->s6_addr;
    memcpy(last, daddr->s6_addr, cmpre);
    // The last tail follows n tails of the intermediate width, though its own width comes from
    // cmpre.
    memcpy(last + cmpre, inhdr->data + n * IPV6_PFXTAIL_LEN(cmpri), IPV6_PFXTAIL_LEN(cmpre));
}

// The number of leading bytes a and b share, at most 15 (a full address is never elided).
static unsigned int ipv6_rpl_shared_bytes(const in6_addr *a, const in6_addr *b)
{
    unsigned int plen = 0;
    while (plen < 15 && a->s6_addr[plen] == b->s6_addr[plen])
        plen++;
    return plen;
}

// Expects full addresses in inhdr. The same daddr has to be given when the result is expanded.
void ipv6_rpl_srh_compress(ipv6_rpl_sr_hdr *outhdr, const ipv6_rpl_sr_hdr *inhdr, const in6_addr *daddr,
                           unsigned char n)
{
    auto *in = const_cast<ipv6_rpl_sr_hdr *>(inhdr);
    // One count serves all intermediate addresses, so the smallest shared prefix wins. With n = 0
    // it stays 15.
    unsigned int cmpri = 15;
    for (unsigned int i = 0; i < n; i++) {
        unsigned int plen = ipv6_rpl_shared_bytes(daddr, ipv6_rpl_segdata_pos(in, int(i)));
        if (plen < cmpri)
            cmpri = plen;
    }
    unsigned int cmpre = ipv6_rpl_shared_bytes(daddr, ipv6_rpl_segdata_pos(in, n));

    // For n = 2, cmpri = 14 and cmpre = 15 this is 2 * 2 + 1 = 5 bytes, so len becomes 1 and pad
    // 3.
    unsigned int bytes = n * IPV6_PFXTAIL_LEN(cmpri) + IPV6_PFXTAIL_LEN(cmpre);
    unsigned int pad = 0;
    unsigned int len = bytes >> 3;
    if (bytes & 7) {
        len++;
        pad = 8 - (bytes & 7);
    }
    outhdr->nexthdr = inhdr->nexthdr;
    outhdr->hdrlen = u8(len);
    outhdr->type = inhdr->type;
    outhdr->segments_left = inhdr->segments_left;
    outhdr->cmpr = 0;
    outhdr->set_cmpri(cmpri);
    outhdr->set_cmpre(cmpre);
    outhdr->pad_rsv = 0;
    outhdr->set_pad(pad);
    outhdr->reserved = 0;

    for (unsigned int i = 0; i < n; i++)
        memcpy(outhdr->data + i * IPV6_PFXTAIL_LEN(cmpri), ipv6_rpl_segdata_pos(in, int(i))->s6_addr + cmpri,
               IPV6_PFXTAIL_LEN(cmpri));
    memcpy(outhdr->data + n * IPV6_PFXTAIL_LEN(cmpri), ipv6_rpl_segdata_pos(in, n)->s6_addr + cmpre,
           IPV6_PFXTAIL_LEN(cmpre));
    // Zeroed so that old buffer contents do not go out in the padding.
    if (pad)
        memset(outhdr->data + bytes, 0, pad);
}

} // namespace vorel
