// Device-information flags: what the mid layer must know about a device before it talks to it.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr u64 BLIST_NOLUN = 1ull << 0;
constexpr u64 BLIST_FORCELUN = 1ull << 1;
constexpr u64 BLIST_BORKEN = 1ull << 2;
constexpr u64 BLIST_KEY = 1ull << 3;
constexpr u64 BLIST_SINGLELUN = 1ull << 4;
constexpr u64 BLIST_NOTQ = 1ull << 5;
constexpr u64 BLIST_SPARSELUN = 1ull << 6;
constexpr u64 BLIST_MAX5LUN = 1ull << 7;
constexpr u64 BLIST_ISROM = 1ull << 8;
constexpr u64 BLIST_LARGELUN = 1ull << 9;
constexpr u64 BLIST_INQUIRY_36 = 1ull << 10;
constexpr u64 BLIST_IGN_MEDIA_CHANGE = 1ull << 11;
constexpr u64 BLIST_NOSTARTONADD = 1ull << 12;
constexpr u64 BLIST_NO_VPD_SIZE = 1ull << 13;
constexpr u64 BLIST_REPORTLUN2 = 1ull << 17;
constexpr u64 BLIST_NOREPORTLUN = 1ull << 18;
constexpr u64 BLIST_NOT_LOCKABLE = 1ull << 19;
constexpr u64 BLIST_NO_ULD_ATTACH = 1ull << 20;
constexpr u64 BLIST_SELECT_NO_ATN = 1ull << 21;
constexpr u64 BLIST_RETRY_HWERROR = 1ull << 22;
constexpr u64 BLIST_MAX_512 = 1ull << 23;
constexpr u64 BLIST_NO_DIF = 1ull << 25;
constexpr u64 BLIST_SKIP_VPD_PAGES = 1ull << 26;
constexpr u64 BLIST_TRY_VPD_PAGES = 1ull << 28;
constexpr u64 BLIST_NO_RSOC = 1ull << 29;
constexpr u64 BLIST_MAX_1024 = 1ull << 30;
constexpr u64 BLIST_UNMAP_LIMIT_WS = 1ull << 31;
constexpr u64 BLIST_RETRY_ITF = 1ull << 32;
constexpr u64 BLIST_RETRY_ASC_C1 = 1ull << 33;
constexpr u64 BLIST_SKIP_IO_HINTS = 1ull << 34;
// Bits that name no flag.
constexpr u64 __BLIST_UNUSED_MASK = (1ull << 14) | (1ull << 15) | (1ull << 16) | (1ull << 24) | (1ull << 27) |
                                    ~((1ull << 35) - 1);

// The name of each defined bit, as the "blacklist" attribute shows it (NULL for undefined bits).
const char *scsi_devinfo_flag_name(unsigned bit);

int scsi_dev_info_list_add_keyed(int compatible, const char *vendor, const char *model, const char *strflags,
                                 u64 flags, unsigned key);
u64 scsi_get_device_flags_keyed(struct scsi_device *sdev, const u8 *vendor, const u8 *model, unsigned key);
constexpr unsigned SCSI_DEVINFO_GLOBAL = 0;

} // namespace vorel
