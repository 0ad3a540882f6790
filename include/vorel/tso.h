// Segmentation for drivers without segmentation hardware: each frame's headers built from a
// large TCP or UDP packet's headers, and a walk over its payload (linear part, then page
// fragments), optionally through DMA mappings of all the payload pieces made in advance.
#pragma once

#include <vorel/dma-mapping.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

struct device;

struct tso_t {
    int next_frag_idx;
    int size;   // bytes left in the current payload piece
    u8 *data;   // the current payload position
    u16 ip_id;  // incremented per frame
    u8 tlen;    // transport header length
    bool ipv6;
    u32 tcp_seq; // of the next frame
};

// The header length (transport offset plus transport header).
int tso_start(skbuff *skb, tso_t *tso);
void tso_build_hdr(const skbuff *skb, u8 *hdr, tso_t *tso, int size, bool is_last);
void tso_build_data(const skbuff *skb, tso_t *tso, int size);

struct tso_dma_map {
    device *dev;
    const skbuff *skb;
    unsigned int hdr_len;
    int frag_idx;        // -1: the linear part
    unsigned int offset; // in the current region
    unsigned int total_len;
    dma_addr_t linear_dma;
    unsigned int linear_len;
    unsigned int nr_frags;
    struct {
        dma_addr_t dma;
        unsigned int len;
    } frags[MAX_SKB_FRAGS];
};

int tso_dma_map_init(tso_dma_map *map, device *dev, const skbuff *skb, unsigned int hdr_len);
// The next chunk of the current frame: its address and length, and the length to unmap with
// (a region's full length on its first chunk, else 0); false when seg_remaining is 0 or the
// payload is used up.
bool tso_dma_map_next(tso_dma_map *map, dma_addr_t *addr, unsigned int *len, unsigned int *mapping_len,
                      unsigned int seg_remaining);
unsigned int tso_dma_map_count(const tso_dma_map *map, unsigned int len);
void tso_dma_map_cleanup(tso_dma_map *map);

} // namespace vorel
