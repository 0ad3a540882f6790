// Classification of Precision Time Protocol frames for drivers that time-stamp them: the class
// says whether a frame carries a PTP event message, over what, and which PTP version.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct skbuff;

// Class bits: the low nibble is the PTP version.
constexpr u32 PTP_CLASS_NONE = 0x00, PTP_CLASS_V1 = 0x01, PTP_CLASS_V2 = 0x02, PTP_CLASS_VMASK = 0x0f,
              PTP_CLASS_IPV4 = 0x10, PTP_CLASS_IPV6 = 0x20, PTP_CLASS_L2 = 0x40, PTP_CLASS_PMASK = 0x70,
              PTP_CLASS_VLAN = 0x80;
// The event-message port and the common header's length.
constexpr u16 PTP_EV_PORT = 319;
constexpr unsigned int PTP_HEADER_LEN = 34;
constexpr u8 PTP_MSGTYPE_SYNC = 0x0;

// Builds the classifier program (fatal when it cannot).
void ptp_classifier_init();
// The frame's class (offsets from its link header), 0 when it is no PTP event frame.
u32 ptp_classify_raw(const skbuff *skb);
// The PTP header of a classified frame when all of it lies in the linear data, or none.
u8 *ptp_parse_header(skbuff *skb, u32 type);
bool ptp_msg_is_sync(skbuff *skb, u32 type);

} // namespace vorel
