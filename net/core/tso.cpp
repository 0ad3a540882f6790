// Frame headers and payload walks for drivers that segment TCP and UDP packets themselves.
// Every frame gets a copy of the packet's headers with its own lengths, IPv4 identification
// and TCP sequence number; only the last keeps the TCP FIN, RST and PSH flags.
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/mmzone.h>
#include <vorel/gso.h>
#include <vorel/if_vlan.h>
#include <vorel/string.h>
#include <vorel/tso.h>

namespace vorel {

namespace {

// Also serves as the mark of a UDP packet: tso_build_hdr compares tlen with it. A valid TCP header
// has at least 20 bytes, so the two cannot be confused.
constexpr unsigned int UDP_HEADER_LEN = 8;
constexpr u8 TCP_FLAG_FIN = 0x01, TCP_FLAG_RST = 0x04, TCP_FLAG_PSH = 0x08;

// The network protocol, looked through one VLAN tag.
bool tso_is_ipv6(const skbuff *skb)
{
    be16 type = skb->protocol;
    if (eth_type_vlan(type)) {
        u8 buf[2];
        // Two MAC addresses take 12 bytes, the tag's type 2 and its value 2, so the inner type
        // starts 16 bytes after the MAC header. The offset is counted from skb->data, as
        // skb_header_pointer expects.
        int off = int(skb_mac_header(skb) - skb->data) + 16;
        const u8 *p = static_cast<const u8 *>(skb_header_pointer(skb, off, 2, buf));
        // An inner type that cannot be read makes the packet count as not IPv6.
        if (!p)
            return false;
        type = cpu_to_be16(get_unaligned_be16(p));
    }
    return type == cpu_to_be16(0x86DD);
}

// Moves to the next fragment only when the current run is used up. After the last fragment size
// stays 0 and data is no longer meaningful.
void tso_next_frag(const skbuff *skb, tso_t *tso)
{
    if (tso->size == 0 && tso->next_frag_idx < int(skb_shinfo(skb)->nr_frags)) {
        const skbuff_frag *frag = &skb_shinfo(skb)->frags[tso->next_frag_idx];
        tso->size = int(skb_frag_size(frag));
        tso->data = static_cast<u8 *>(skb_frag_address(frag));
        tso->next_frag_idx++;
    }
}

} // namespace

// Prepares the walk and returns the length of all headers, which is the room each frame's header
// copy needs. The driver then calls tso_build_hdr once a frame, followed by tso_build_data for
// each piece of that frame's payload.
int tso_start(skbuff *skb, tso_t *tso)
{
    bool tcp = skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
    u8 *th = skb_transport_header(skb);
    // The high four bits of byte 12 count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, a 20-byte
    // header with 12 bytes of options.
    unsigned int tlen = tcp ? (th[12] >> 4) * 4u : UDP_HEADER_LEN;
    int hdr_len = skb_transport_offset(skb) + int(tlen);
    tso->tlen = u8(tlen);
    tso->ip_id = get_unaligned_be16(skb_network_header(skb) + 4);
    tso->tcp_seq = tcp ? get_unaligned_be32(th + 4) : 0;
    tso->next_frag_idx = 0;
    tso->ipv6 = tso_is_ipv6(skb);
    tso->size = int(skb_headlen(skb)) - hdr_len;
    tso->data = skb->data + hdr_len;
    // When the linear part holds nothing but headers, the payload starts in the first fragment.
    tso_next_frag(skb, tso);
    return hdr_len;
}
EXPORT_SYMBOL(tso_start);

// Must run before tso_build_data for the same frame, because tcp_seq then still names the frame's
// first byte. The identification advances here and the sequence number there. hdr must have room
// for the length that tso_start returned.
void tso_build_hdr(const skbuff *skb, u8 *hdr, tso_t *tso, int size, bool is_last)
{
    int hdr_len = skb_transport_offset(skb) + tso->tlen;
    int mac_hdr_len = skb_network_offset(skb);
    memcpy(hdr, skb->data, size_t(hdr_len));
    u8 *iph = hdr + mac_hdr_len;
    if (!tso->ipv6) {
        put_unaligned_be16(tso->ip_id, iph + 4);
        // The IPv4 length includes its own header. With 14 bytes of Ethernet, 20 of IPv4, 32 of
        // TCP and 1448 of payload this is 1448 + 66 - 14 = 1500. The IPv6 field below leaves the
        // fixed header out, giving 1448 + 32 = 1480.
        put_unaligned_be16(u16(size + hdr_len - mac_hdr_len), iph + 2);
        tso->ip_id++;
    } else {
        put_unaligned_be16(u16(size + tso->tlen), iph + 4);
    }
    u8 *th = hdr + skb_transport_offset(skb);
    if (tso->tlen != UDP_HEADER_LEN) {
        put_unaligned_be32(tso->tcp_seq, th + 4);
        // The copied header has the flags of the whole packet, and a FIN before the last frame
        // would end the stream too early.
        if (!is_last)
            th[13] &= u8(~(TCP_FLAG_FIN | TCP_FLAG_RST | TCP_FLAG_PSH));
    } else {
        put_unaligned_be16(u16(UDP_HEADER_LEN + unsigned(size)), th + 4);
    }
}
EXPORT_SYMBOL(tso_build_hdr);

// size must not exceed tso->size, as a piece cannot cross from one fragment into the next.
void tso_build_data(const skbuff *skb, tso_t *tso, int size)
{
    tso->tcp_seq += u32(size);
    tso->size -= size;
    tso->data += size;
    tso_next_frag(skb, tso);
}
EXPORT_SYMBOL(tso_build_data);

// ---- DMA mappings of the payload -------------------------------------------------------------

int tso_dma_map_init(tso_dma_map *map, device *dev, const skbuff *skb, unsigned int hdr_len)
{
    map->dev = dev;
    map->skb = skb;
    map->hdr_len = hdr_len;
    // Index -1 stands for the linear part, and 0 and up for the fragments.
    map->frag_idx = -1;
    map->offset = 0;
    map->linear_len = 0;
    map->linear_dma = 0;
    map->nr_frags = 0;
    map->total_len = skb->len > hdr_len ? skb->len - hdr_len : 0;
    if (!map->total_len)
        return 0;
    unsigned int linear_len = skb_headlen(skb) > hdr_len ? skb_headlen(skb) - hdr_len : 0;
    if (linear_len) {
        dma_addr_t a = dma_map_phys(dev, __pa(reinterpret_cast<unsigned long>(skb->data + hdr_len)), linear_len, DIR_TO_DEVICE, 0);
        if (dma_mapping_error(dev, a))
            return -ENOMEM;
        // The length is recorded only after the mapping succeeded, since cleanup takes a nonzero
        // length as a mapping to undo.
        map->linear_dma = a;
        map->linear_len = linear_len;
    }
    const skbuff_shared_info *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags; i++) {
        const skbuff_frag *f = &sh->frags[i];
        dma_addr_t a = dma_map_page_attrs(dev, skb_frag_page(f), skb_frag_off(f), skb_frag_size(f), DIR_TO_DEVICE, 0);
        if (dma_mapping_error(dev, a)) {
            // nr_frags counts only the fragments mapped so far, so this undoes exactly those and
            // the linear part.
            tso_dma_map_cleanup(map);
            return -ENOMEM;
        }
        map->frags[i].dma = a;
        map->frags[i].len = skb_frag_size(f);
        map->nr_frags++;
    }
    if (!linear_len && map->nr_frags)
        map->frag_idx = 0;
    return 0;
}
EXPORT_SYMBOL(tso_dma_map_init);

// Gives the address and length of one mapped region, or false past the last one. The linear part
// is reported even when its length is 0, so callers must step over it.
static bool region_of(const tso_dma_map *map, int idx, dma_addr_t *dma, unsigned int *len)
{
    if (idx == -1) {
        *dma = map->linear_dma;
        *len = map->linear_len;
        return true;
    }
    if (idx < 0 || unsigned(idx) >= map->nr_frags)
        return false;
    *dma = map->frags[idx].dma;
    *len = map->frags[idx].len;
    return true;
}

// Hands out the next contiguous piece of at most seg_remaining bytes and advances the position.
// Returns false when nothing is asked for or the payload is used up.
bool tso_dma_map_next(tso_dma_map *map, dma_addr_t *addr, unsigned int *len, unsigned int *mapping_len,
                      unsigned int seg_remaining)
{
    if (!seg_remaining)
        return false;
    dma_addr_t dma;
    unsigned int region_len;
    // An empty linear part is skipped.
    while (region_of(map, map->frag_idx, &dma, &region_len) && map->offset >= region_len) {
        map->frag_idx++;
        map->offset = 0;
    }
    if (!region_of(map, map->frag_idx, &dma, &region_len))
        return false;
    unsigned int left = region_len - map->offset;
    // With 1000 bytes left in the region and 1448 wanted, this call gives 1000 and the next takes
    // the other 448 from the following region. mapping_len is nonzero only for the piece that
    // starts a region, so each mapping is reported once.
    unsigned int chunk = seg_remaining < left ? seg_remaining : left;
    *addr = dma + map->offset;
    *len = chunk;
    *mapping_len = map->offset == 0 ? region_len : 0;
    map->offset += chunk;
    if (map->offset >= region_len) {
        map->frag_idx++;
        map->offset = 0;
    }
    return true;
}
EXPORT_SYMBOL(tso_dma_map_next);

// Counts the pieces tso_dma_map_next would give for the next len bytes, working on copies of the
// position so that the map does not move.
unsigned int tso_dma_map_count(const tso_dma_map *map, unsigned int len)
{
    unsigned int count = 0, off = map->offset;
    int idx = map->frag_idx;
    dma_addr_t dma;
    unsigned int region_len;
    while (len > 0 && region_of(map, idx, &dma, &region_len)) {
        if (region_len > off) {
            unsigned int avail = region_len - off;
            len -= avail < len ? avail : len;
            count++;
        }
        idx++;
        off = 0;
    }
    return count;
}
EXPORT_SYMBOL(tso_dma_map_count);

void tso_dma_map_cleanup(tso_dma_map *map)
{
    if (map->linear_len)
        dma_unmap_phys(map->dev, map->linear_dma, map->linear_len, DIR_TO_DEVICE, 0);
    for (unsigned int i = 0; i < map->nr_frags; i++)
        dma_unmap_page_attrs(map->dev, map->frags[i].dma, map->frags[i].len, DIR_TO_DEVICE, 0);
    // With both counts cleared, a second cleanup finds nothing to unmap.
    map->linear_len = 0;
    map->nr_frags = 0;
}
EXPORT_SYMBOL(tso_dma_map_cleanup);

} // namespace vorel
