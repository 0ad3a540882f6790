// Socket buffers: one contiguous area [head, end) whose data runs from data to tail, plus
// data_len bytes held in page fragments.  Writers append at the tail.  The network and
// link-layer headers are found by their offsets from head.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct skbuff {
    u32 len;      // data bytes, the linear part and the fragments
    u32 data_len; // bytes in page fragments; nonzero leaves no room at the tail
    u8 *head;     // start of the area
    u8 *data;     // start of the data
    u8 *tail;     // end of the linear data
    u8 *end;      // end of the area
    u16 network_header; // offsets from head
    u16 mac_header; // SKB_HEADER_UNSET when the packet has no link-layer header
    u8 ip_summed = 0; // the checksum mode (CHECKSUM_*)
    u32 csum = 0;     // in complete mode, the running sum of the packet
};

constexpr u16 SKB_HEADER_UNSET = 0xffff;

inline u8 *skb_tail_pointer(const skbuff *skb) { return skb->tail; }
inline bool skb_mac_header_was_set(const skbuff *skb) { return skb->mac_header != SKB_HEADER_UNSET; }

// Extends the data by len bytes at the tail and returns the old tail.  The caller has checked
// the room; a put past the end of the area is a fatal bug.
u8 *skb_put(skbuff *skb, unsigned int len);

} // namespace vorel
