// USB wire formats of the device framework: the setup packet, the standard descriptors and
// the constants of the standard requests.  Multi-byte fields are little-endian on the wire and
// are kept so in memory; readers convert them.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/types.h>

namespace vorel {

// bRequestType: direction, kind and recipient.
constexpr u8 USB_DIR_OUT = 0x00, USB_DIR_IN = 0x80;
// Direction, kind and recipient are separate bit groups of one byte, so a request type is made by
// OR-ing one from each: IN 0x80, class 0x20 and other 0x03 give 0xa3. The zero values (OUT,
// STANDARD, DEVICE) cannot be found with a bare AND; mask first, then compare.
constexpr u8 USB_TYPE_MASK = 0x60, USB_TYPE_STANDARD = 0x00, USB_TYPE_CLASS = 0x20, USB_TYPE_VENDOR = 0x40;
constexpr u8 USB_RECIP_MASK = 0x1f, USB_RECIP_DEVICE = 0x00, USB_RECIP_INTERFACE = 0x01,
             USB_RECIP_ENDPOINT = 0x02, USB_RECIP_OTHER = 0x03;

// Standard requests.
constexpr u8 USB_REQ_GET_STATUS = 0x00, USB_REQ_CLEAR_FEATURE = 0x01, USB_REQ_SET_FEATURE = 0x03,
             USB_REQ_SET_ADDRESS = 0x05, USB_REQ_GET_DESCRIPTOR = 0x06, USB_REQ_SET_DESCRIPTOR = 0x07,
             USB_REQ_GET_CONFIGURATION = 0x08, USB_REQ_SET_CONFIGURATION = 0x09,
             USB_REQ_GET_INTERFACE = 0x0a, USB_REQ_SET_INTERFACE = 0x0b, USB_REQ_SYNCH_FRAME = 0x0c,
             USB_REQ_SET_ISOCH_DELAY = 0x31;

// Features and GET_STATUS kinds.
constexpr u16 USB_DEVICE_REMOTE_WAKEUP = 1, USB_ENDPOINT_HALT = 0;
constexpr int USB_STATUS_TYPE_STANDARD = 0, USB_STATUS_TYPE_PTM = 1;
// A bit number in the device's GET_STATUS word, not a mask: test it with 1 << 0, since an AND with
// the value 0 itself matches nothing.
constexpr u16 USB_DEVICE_SELF_POWERED = 0;

// Descriptor types.
constexpr u8 USB_DT_DEVICE = 0x01, USB_DT_CONFIG = 0x02, USB_DT_STRING = 0x03, USB_DT_INTERFACE = 0x04,
             USB_DT_ENDPOINT = 0x05, USB_DT_DEVICE_QUALIFIER = 0x06, USB_DT_OTHER_SPEED_CONFIG = 0x07,
             USB_DT_INTERFACE_ASSOCIATION = 0x0b, USB_DT_BOS = 0x0f, USB_DT_HUB = 0x29,
             USB_DT_SS_ENDPOINT_COMP = 0x30, USB_DT_SSP_ISOC_ENDPOINT_COMP = 0x31;

// Sizes of the descriptors.
constexpr unsigned USB_DT_DEVICE_SIZE = 18, USB_DT_CONFIG_SIZE = 9, USB_DT_INTERFACE_SIZE = 9,
                   USB_DT_ENDPOINT_SIZE = 7, USB_DT_ENDPOINT_AUDIO_SIZE = 9, USB_DT_SS_EP_COMP_SIZE = 6,
                   USB_DT_SSP_ISOC_EP_COMP_SIZE = 8, USB_DT_BOS_SIZE = 5;

// Classes.
constexpr u8 USB_CLASS_PER_INTERFACE = 0, USB_CLASS_HUB = 9;
constexpr u8 USB_CLASS_PRINTER = 7;

// Endpoint address and attributes.
constexpr u8 USB_ENDPOINT_NUMBER_MASK = 0x0f, USB_ENDPOINT_DIR_MASK = 0x80;
// The transfer type is a two-bit number, not a set of flags. Interrupt (3) contains the bits of
// both isochronous (1) and bulk (2), so mask and then compare for equality: attributes 0x0d mask
// to 1, isochronous.
constexpr u8 USB_ENDPOINT_XFERTYPE_MASK = 0x03, USB_ENDPOINT_XFER_CONTROL = 0, USB_ENDPOINT_XFER_ISOC = 1,
             USB_ENDPOINT_XFER_BULK = 2, USB_ENDPOINT_XFER_INT = 3;
constexpr u16 USB_ENDPOINT_MAXP_MASK = 0x07ff;

// Configuration bmAttributes.
constexpr u8 USB_CONFIG_ATT_ONE = 0x80, USB_CONFIG_ATT_SELFPOWER = 0x40, USB_CONFIG_ATT_WAKEUP = 0x20;

// The setup packet of a control transfer.
struct usb_ctrlrequest {
    u8 bRequestType;
    u8 bRequest;
    // Its meaning depends on the request. For GET_DESCRIPTOR the high byte is the descriptor type
    // and the low byte its index, so the first configuration is 0x0200 before conversion to
    // little-endian.
    le16 wValue;
    le16 wIndex;
    // The length of the data stage; zero means that the transfer has none.
    le16 wLength;
} __attribute__((packed));
static_assert(sizeof(usb_ctrlrequest) == 8);

// The header every descriptor begins with.
struct usb_descriptor_header {
    // Counts the whole descriptor, these two bytes included, so a parser adds it to reach the next
    // descriptor. A walk has to reject values below 2, because zero would never advance.
    u8 bLength;
    u8 bDescriptorType;
} __attribute__((packed));
static_assert(sizeof(usb_descriptor_header) == 2);

struct usb_device_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // Binary-coded decimal: 0x0210 stands for 2.10. Convert from little-endian before comparing
    // versions.
    le16 bcdUSB;
    u8 bDeviceClass;
    u8 bDeviceSubClass;
    u8 bDeviceProtocol;
    // A plain byte count up to high speed. SuperSpeed devices give an exponent instead, so 9 means
    // 512 bytes.
    u8 bMaxPacketSize0;
    le16 idVendor;
    le16 idProduct;
    le16 bcdDevice;
    // This and the next two fields are string descriptor indexes; zero means that there is no such
    // string.
    u8 iManufacturer;
    u8 iProduct;
    u8 iSerialNumber;
    u8 bNumConfigurations;
} __attribute__((packed));
static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);

struct usb_config_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // Covers this descriptor and all the interface, endpoint and other descriptors returned with
    // it, so a reader usually fetches the first 9 bytes to learn how much to request.
    le16 wTotalLength;
    u8 bNumInterfaces;
    // The argument for SET_CONFIGURATION, not an index into the list of configurations. Zero is
    // what an unconfigured device reports.
    u8 bConfigurationValue;
    u8 iConfiguration;
    u8 bmAttributes;
    // In units of 2 mA up to high speed and 8 mA at SuperSpeed: 250 means 500 mA at high speed.
    u8 bMaxPower;
} __attribute__((packed));
static_assert(sizeof(usb_config_descriptor) == USB_DT_CONFIG_SIZE);

struct usb_interface_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bInterfaceNumber;
    u8 bAlternateSetting;
    // Does not count endpoint zero, so an interface that uses only the control pipe has 0 here.
    u8 bNumEndpoints;
    u8 bInterfaceClass;
    u8 bInterfaceSubClass;
    u8 bInterfaceProtocol;
    u8 iInterface;
} __attribute__((packed));
static_assert(sizeof(usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);

// The endpoint descriptor: 7 bytes on the wire, 9 for audio endpoints (the last two kept).
struct usb_endpoint_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bEndpointAddress;
    u8 bmAttributes;
    le16 wMaxPacketSize;
    u8 bInterval;
    // This field and the next exist on the wire only when bLength is at least 9. Copying sizeof
    // bytes from a 7-byte descriptor would take in the start of the one after it, so bound the
    // copy by bLength.
    u8 bRefresh;
    u8 bSynchAddress;
} __attribute__((packed));
static_assert(sizeof(usb_endpoint_descriptor) == USB_DT_ENDPOINT_AUDIO_SIZE);
static_assert(__builtin_offsetof(usb_endpoint_descriptor, bRefresh) == USB_DT_ENDPOINT_SIZE);

struct usb_ss_ep_comp_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // Zero-based: 0 allows one packet per burst and 15 allows sixteen.
    u8 bMaxBurst;
    u8 bmAttributes;
    le16 wBytesPerInterval;
} __attribute__((packed));
static_assert(sizeof(usb_ss_ep_comp_descriptor) == USB_DT_SS_EP_COMP_SIZE);

struct usb_ssp_isoc_ep_comp_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    le16 wReseved;
    le32 dwBytesPerInterval;
} __attribute__((packed));
static_assert(sizeof(usb_ssp_isoc_ep_comp_descriptor) == USB_DT_SSP_ISOC_EP_COMP_SIZE);

// The high-speed double-bandwidth isochronous companion (eUSB2).
struct usb_eusb2_isoc_ep_comp_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    le16 wMaxPacketSize;
    le32 dwBytesPerInterval;
} __attribute__((packed));
static_assert(sizeof(usb_eusb2_isoc_ep_comp_descriptor) == 8);

struct usb_interface_assoc_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // The group is a run of consecutive interface numbers: first 2 with count 2 covers interfaces
    // 2 and 3.
    u8 bFirstInterface;
    u8 bInterfaceCount;
    u8 bFunctionClass;
    u8 bFunctionSubClass;
    u8 bFunctionProtocol;
    u8 iFunction;
} __attribute__((packed));
static_assert(sizeof(usb_interface_assoc_descriptor) == 8);

struct usb_bos_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    le16 wTotalLength;
    u8 bNumDeviceCaps;
} __attribute__((packed));
static_assert(sizeof(usb_bos_descriptor) == USB_DT_BOS_SIZE);

// A string descriptor: its header and UTF-16LE units.
struct usb_string_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // Only the first unit is declared; the real count is (bLength - 2) / 2, so bLength 10 holds
    // four units. There is no terminator, and sizeof (4) says nothing about the string's length.
    le16 wData[1];
} __attribute__((packed));
static_assert(sizeof(usb_string_descriptor) == 4);

// Endpoint descriptor helpers.
inline int usb_endpoint_num(const usb_endpoint_descriptor *epd) { return epd->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK; }
inline int usb_endpoint_type(const usb_endpoint_descriptor *epd) { return epd->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK; }
// USB_DIR_IN and USB_ENDPOINT_DIR_MASK are the same bit, 0x80, so address 0x81 is endpoint 1, IN.
// The bit means nothing for a control endpoint, which is why the combined helpers below test the
// type too.
inline bool usb_endpoint_dir_in(const usb_endpoint_descriptor *epd) { return epd->bEndpointAddress & USB_DIR_IN; }
inline bool usb_endpoint_dir_out(const usb_endpoint_descriptor *epd) { return !usb_endpoint_dir_in(epd); }
inline bool usb_endpoint_xfer_bulk(const usb_endpoint_descriptor *epd) { return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_BULK; }
inline bool usb_endpoint_xfer_control(const usb_endpoint_descriptor *epd) { return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_CONTROL; }
inline bool usb_endpoint_xfer_int(const usb_endpoint_descriptor *epd) { return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_INT; }
inline bool usb_endpoint_xfer_isoc(const usb_endpoint_descriptor *epd) { return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_ISOC; }
inline bool usb_endpoint_is_bulk_in(const usb_endpoint_descriptor *epd) { return usb_endpoint_xfer_bulk(epd) && usb_endpoint_dir_in(epd); }
inline bool usb_endpoint_is_bulk_out(const usb_endpoint_descriptor *epd) { return usb_endpoint_xfer_bulk(epd) && usb_endpoint_dir_out(epd); }
inline bool usb_endpoint_is_int_in(const usb_endpoint_descriptor *epd) { return usb_endpoint_xfer_int(epd) && usb_endpoint_dir_in(epd); }
inline bool usb_endpoint_is_int_out(const usb_endpoint_descriptor *epd) { return usb_endpoint_xfer_int(epd) && usb_endpoint_dir_out(epd); }
inline bool usb_endpoint_is_isoc_in(const usb_endpoint_descriptor *epd) { return usb_endpoint_xfer_isoc(epd) && usb_endpoint_dir_in(epd); }
inline int usb_endpoint_maxp(const usb_endpoint_descriptor *epd) { return le16_to_cpu(epd->wMaxPacketSize) & USB_ENDPOINT_MAXP_MASK; }
// Bits 11 and 12 count the extra transactions per high-speed microframe, so one is added for the
// total. For 0x1400, usb_endpoint_maxp gives 1024 and this gives 2 + 1 = 3, or 3072 bytes per
// microframe.
inline int usb_endpoint_maxp_mult(const usb_endpoint_descriptor *epd) { return ((le16_to_cpu(epd->wMaxPacketSize) >> 11) & 3) + 1; }

// Device states and speeds.
enum usb_device_state : int {
    USB_STATE_NOTATTACHED = 0,
    USB_STATE_ATTACHED,
    USB_STATE_POWERED,
    USB_STATE_RECONNECTING,
    USB_STATE_UNAUTHENTICATED,
    USB_STATE_DEFAULT,
    USB_STATE_ADDRESS,
    USB_STATE_CONFIGURED,
    USB_STATE_SUSPENDED,
};

// The values rise with speed, so an ordered test such as speed >= USB_SPEED_SUPER takes in
// SUPER_PLUS; keep new entries in order.
enum usb_device_speed : int {
    USB_SPEED_UNKNOWN = 0,
    USB_SPEED_LOW,
    USB_SPEED_FULL,
    USB_SPEED_HIGH,
    USB_SPEED_WIRELESS,
    USB_SPEED_SUPER,
    USB_SPEED_SUPER_PLUS,
};

// The names give the signalling generation and then the lane count: 2x1 is one Gen 2 lane, 1x2 is
// two Gen 1 lanes.
enum usb_ssp_rate : int {
    USB_SSP_GEN_UNKNOWN = 0,
    USB_SSP_GEN_2x1,
    USB_SSP_GEN_1x2,
    USB_SSP_GEN_2x2,
};

const char *usb_state_string(usb_device_state state);
const char *usb_speed_string(usb_device_speed speed);
const char *usb_ep_type_string(int ep_type);

} // namespace vorel
