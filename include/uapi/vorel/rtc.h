// The real-time clock's character-device interface: the calendar record, the alarm record,
// the parameter record, the ioctl commands and the event bits of the interrupt data word.
#pragma once

#include <uapi/vorel/ioctl.h>

#define RTC_AIE_ON 0x20007001u
#define RTC_AIE_OFF 0x20007002u
#define RTC_UIE_ON 0x20007003u
#define RTC_UIE_OFF 0x20007004u
#define RTC_PIE_ON 0x20007005u
#define RTC_PIE_OFF 0x20007006u
#define RTC_ALM_SET 0x80247007u
#define RTC_ALM_READ 0x40247008u
#define RTC_RD_TIME 0x40247009u
#define RTC_SET_TIME 0x8024700Au
#define RTC_IRQP_READ 0x4004700Bu
#define RTC_IRQP_SET 0x8004700Cu
#define RTC_EPOCH_SET 0x8004700Eu
#define RTC_WKALM_SET 0x8028700Fu
#define RTC_WKALM_RD 0x40287010u
#define RTC_VL_READ 0x40047013u
#define RTC_PARAM_GET 0x80187013u
#define RTC_PARAM_SET 0x80187014u

// Bits of the word a read returns; the number of events is above bit 7.
#define RTC_IRQF 0x80u
#define RTC_PF 0x40u
#define RTC_AF 0x20u
#define RTC_UF 0x10u

// The low-voltage word of RTC_VL_READ.
#define RTC_VL_DATA_INVALID 0x1u
#define RTC_VL_BACKUP_LOW 0x2u

#define RTC_PARAM_FEATURES 0
#define RTC_PARAM_CORRECTION 1

#define RTC_MAX_FREQ 8192
