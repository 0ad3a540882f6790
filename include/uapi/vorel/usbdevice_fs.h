// The USB device files (/dev/bus/usb/BBB/DDD): the records user programs pass to their ioctl
// commands and the asynchronous request record.  Pointers and ints are 32 bits and every field
// is in the processor's byte order; each command number carries its record's size.
#pragma once

#include <uapi/vorel/types.h>

// USBDEVFS_CONTROL: a synchronous control transfer.
struct usbdevfs_ctrltransfer {
    __u8 bRequestType;
    __u8 bRequest;
    __u16 wValue;
    __u16 wIndex;
    __u16 wLength;
    __u32 timeout; // in milliseconds, 0 waits for ever
    void *data;
};

// USBDEVFS_BULK: a synchronous bulk (or interrupt) transfer.
struct usbdevfs_bulktransfer {
    unsigned int ep;
    unsigned int len;
    unsigned int timeout; // in milliseconds, 0 waits for ever
    void *data;
};

struct usbdevfs_setinterface {
    unsigned int interface;
    unsigned int altsetting;
};

struct usbdevfs_disconnectsignal {
    unsigned int signr;
    void *context;
};

#define USBDEVFS_MAXDRIVERNAME 255

struct usbdevfs_getdriver {
    unsigned int interface;
    // With the terminating byte this array is 256 bytes, so the record is 4 + 256 = 260 (0x104),
    // the size that USBDEVFS_GETDRIVER carries. Changing the name limit changes that command and
    // USBDEVFS_DISCONNECT_CLAIM.
    char driver[USBDEVFS_MAXDRIVERNAME + 1];
};

struct usbdevfs_connectinfo {
    unsigned int devnum;
    // Three bytes of tail padding follow, bringing the record to the 8 bytes that
    // USBDEVFS_CONNECTINFO encodes.
    unsigned char slow;
};

struct usbdevfs_conninfo_ex {
    __u32 size;
    __u32 busnum;
    __u32 devnum;
    __u32 speed;
    __u8 num_ports;
    __u8 ports[7];
};

// Flags of usbdevfs_urb::flags.
#define USBDEVFS_URB_SHORT_NOT_OK 0x01
#define USBDEVFS_URB_ISO_ASAP 0x02
#define USBDEVFS_URB_BULK_CONTINUATION 0x04
#define USBDEVFS_URB_NO_FSBR 0x20
#define USBDEVFS_URB_ZERO_PACKET 0x40
#define USBDEVFS_URB_NO_INTERRUPT 0x80

// These codes differ from the transfer-type bits of a USB endpoint descriptor (control 0,
// isochronous 1, bulk 2, interrupt 3), so a descriptor value must be translated, not copied.
#define USBDEVFS_URB_TYPE_ISO 0
#define USBDEVFS_URB_TYPE_INTERRUPT 1
#define USBDEVFS_URB_TYPE_CONTROL 2
#define USBDEVFS_URB_TYPE_BULK 3

struct usbdevfs_iso_packet_desc {
    unsigned int length;
    unsigned int actual_length;
    unsigned int status;
};

// One asynchronous request; isochronous ones are followed by their packets.
struct usbdevfs_urb {
    unsigned char type;
    unsigned char endpoint;
    int status;
    unsigned int flags;
    void *buffer;
    int buffer_length;
    int actual_length;
    int start_frame;
    // Both names share one word at offset 28, so the request type decides how it is read.
    union {
        int number_of_packets; // isochronous
        unsigned int stream_id; // bulk with streams
    };
    int error_count;
    unsigned int signr; // sent at completion, 0 for none
    void *usercontext;
    // The packets start at offset 44 and are not counted in sizeof. A request with 8 packets takes
    // 44 + 8 * 12 = 140 bytes, while USBDEVFS_SUBMITURB still encodes 44.
    struct usbdevfs_iso_packet_desc iso_frame_desc[];
};

// USBDEVFS_IOCTL: a command for an interface or its driver.
struct usbdevfs_ioctl {
    int ifno;
    int ioctl_code;
    void *data;
};

#define USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER 0x01
#define USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER 0x02

struct usbdevfs_disconnect_claim {
    unsigned int interface;
    unsigned int flags;
    char driver[USBDEVFS_MAXDRIVERNAME + 1];
};

struct usbdevfs_streams {
    unsigned int num_streams;
    unsigned int num_eps;
    // One byte per endpoint follows the 8-byte header: 3 endpoints make 11 bytes, though the
    // stream commands encode only the header's 8.
    unsigned char eps[];
};

// Bits 0-7 hold the command, bits 8-15 the letter U (0x55), bits 16-28 the record size and bits
// 29-31 the direction. Here 0xC0105500 gives command 0 and size 0x10, or 16 bytes.
#define USBDEVFS_CONTROL 0xC0105500u
#define USBDEVFS_BULK 0xC0105502u
#define USBDEVFS_RESETEP 0x40045503u
#define USBDEVFS_SETINTERFACE 0x40085504u
#define USBDEVFS_SETCONFIGURATION 0x40045505u
#define USBDEVFS_GETDRIVER 0x81045508u
#define USBDEVFS_SUBMITURB 0x402C550Au
#define USBDEVFS_DISCARDURB 0x2000550Bu
// The size is that of a pointer, not of usbdevfs_urb, because reaping hands back the address of a
// completed request.
#define USBDEVFS_REAPURB 0x8004550Cu
#define USBDEVFS_REAPURBNDELAY 0x8004550Du
#define USBDEVFS_DISCSIGNAL 0x4008550Eu
#define USBDEVFS_CLAIMINTERFACE 0x4004550Fu
#define USBDEVFS_RELEASEINTERFACE 0x40045510u
#define USBDEVFS_CONNECTINFO 0x80085511u
#define USBDEVFS_IOCTL 0xC00C5512u
#define USBDEVFS_RESET 0x20005514u
#define USBDEVFS_CLEAR_HALT 0x40045515u
#define USBDEVFS_DISCONNECT 0x20005516u
#define USBDEVFS_CONNECT 0x20005517u
#define USBDEVFS_CLAIM_PORT 0x40045518u
#define USBDEVFS_RELEASE_PORT 0x40045519u
#define USBDEVFS_GET_CAPABILITIES 0x4004551Au
#define USBDEVFS_DISCONNECT_CLAIM 0x4108551Bu
#define USBDEVFS_ALLOC_STREAMS 0x4008551Cu
#define USBDEVFS_FREE_STREAMS 0x4008551Du
#define USBDEVFS_DROP_PRIVILEGES 0x8004551Eu
#define USBDEVFS_GET_SPEED 0x2000551Fu
// The caller's record length goes into the size field: 24 gives 0x40185520. A length above 8191
// would spill into the direction bits.
#define USBDEVFS_CONNINFO_EX(len) (0x40005520u | ((unsigned)(len) << 16))
#define USBDEVFS_FORBID_SUSPEND 0x20005521u
#define USBDEVFS_ALLOW_SUSPEND 0x20005522u
#define USBDEVFS_WAIT_FOR_RESUME 0x20005523u

// Bits of USBDEVFS_GET_CAPABILITIES.
#define USBDEVFS_CAP_ZERO_PACKET 0x01
// Capability bits are numbered apart from the request flags: bulk continuation is 0x02 here but
// 0x04 in usbdevfs_urb::flags.
#define USBDEVFS_CAP_BULK_CONTINUATION 0x02
#define USBDEVFS_CAP_NO_PACKET_SIZE_LIM 0x04
#define USBDEVFS_CAP_BULK_SCATTER_GATHER 0x08
#define USBDEVFS_CAP_REAP_AFTER_DISCONNECT 0x10
#define USBDEVFS_CAP_MMAP 0x20
#define USBDEVFS_CAP_DROP_PRIVILEGES 0x40
#define USBDEVFS_CAP_CONNINFO_EX 0x80

// Each command's size field is its record's size.
#define USBDEVFS_ARG_SIZE_(cmd) (((cmd) >> 16) & 0x1FFFu)
// Record and command are each compared with the same literal, so a change to only one of them
// stops the build.
static_assert(sizeof(struct usbdevfs_ctrltransfer) == 16 && USBDEVFS_ARG_SIZE_(USBDEVFS_CONTROL) == 16);
static_assert(sizeof(struct usbdevfs_bulktransfer) == 16 && USBDEVFS_ARG_SIZE_(USBDEVFS_BULK) == 16);
static_assert(sizeof(struct usbdevfs_setinterface) == 8 && USBDEVFS_ARG_SIZE_(USBDEVFS_SETINTERFACE) == 8);
static_assert(sizeof(struct usbdevfs_getdriver) == 260 && USBDEVFS_ARG_SIZE_(USBDEVFS_GETDRIVER) == 260);
static_assert(sizeof(struct usbdevfs_urb) == 44 && USBDEVFS_ARG_SIZE_(USBDEVFS_SUBMITURB) == 44);
static_assert(sizeof(struct usbdevfs_iso_packet_desc) == 12);
static_assert(sizeof(struct usbdevfs_disconnectsignal) == 8 && USBDEVFS_ARG_SIZE_(USBDEVFS_DISCSIGNAL) == 8);
static_assert(sizeof(struct usbdevfs_connectinfo) == 8 && USBDEVFS_ARG_SIZE_(USBDEVFS_CONNECTINFO) == 8);
static_assert(sizeof(struct usbdevfs_ioctl) == 12 && USBDEVFS_ARG_SIZE_(USBDEVFS_IOCTL) == 12);
static_assert(sizeof(struct usbdevfs_disconnect_claim) == 264 && USBDEVFS_ARG_SIZE_(USBDEVFS_DISCONNECT_CLAIM) == 264);
static_assert(sizeof(struct usbdevfs_streams) == 8 && USBDEVFS_ARG_SIZE_(USBDEVFS_ALLOC_STREAMS) == 8);
// Only the record is checked, as the command takes its length from the caller.
static_assert(sizeof(struct usbdevfs_conninfo_ex) == 24);
// This holds only where pointers are 4 bytes, so a build with 64-bit pointers fails here.
static_assert(USBDEVFS_ARG_SIZE_(USBDEVFS_REAPURB) == sizeof(void *));
