// The GPIO character device for programs: the records read from and passed to the chip nodes
// (/dev/gpiochip%d) and the line-request files they hand out, the line flags, attribute ids and
// change types, and the ioctl numbers.  Records are in the processor's byte order; 64-bit fields
// are 8-byte aligned.
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// Lets programs inspect a GPIO chip's lines, claim a group of them, then configure, read and drive
// that group. Queries fill the information records; a line request carries the chosen offsets with
// a configuration and gives back a descriptor in fd. The configuration, values and edge event
// records are then used on that descriptor, where masks address lines by their position in the
// request. Size and command checks hold the interface fixed at compile time.
#define GPIO_MAX_NAME_SIZE 32
// Equals the number of bits in a __u64, so a single mask or values word has one bit for each line
// a request can hold.
#define GPIO_V2_LINES_MAX 64
#define GPIO_V2_LINE_NUM_ATTRS_MAX 10

// Line flags, the same bits in line information, configurations and attributes.
#define GPIO_V2_LINE_FLAG_USED 0x1ULL
#define GPIO_V2_LINE_FLAG_ACTIVE_LOW 0x2ULL
#define GPIO_V2_LINE_FLAG_INPUT 0x4ULL
#define GPIO_V2_LINE_FLAG_OUTPUT 0x8ULL
#define GPIO_V2_LINE_FLAG_EDGE_RISING 0x10ULL
#define GPIO_V2_LINE_FLAG_EDGE_FALLING 0x20ULL
#define GPIO_V2_LINE_FLAG_OPEN_DRAIN 0x40ULL
#define GPIO_V2_LINE_FLAG_OPEN_SOURCE 0x80ULL
#define GPIO_V2_LINE_FLAG_BIAS_PULL_UP 0x100ULL
#define GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN 0x200ULL
#define GPIO_V2_LINE_FLAG_BIAS_DISABLED 0x400ULL
#define GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME 0x800ULL
#define GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE 0x1000ULL

// Attribute ids.
#define GPIO_V2_LINE_ATTR_ID_FLAGS 1
#define GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES 2
#define GPIO_V2_LINE_ATTR_ID_DEBOUNCE 3

// Change types of a watched line.
#define GPIO_V2_LINE_CHANGED_REQUESTED 1
#define GPIO_V2_LINE_CHANGED_RELEASED 2
#define GPIO_V2_LINE_CHANGED_CONFIG 3

// Edge event ids.
#define GPIO_V2_LINE_EVENT_RISING_EDGE 1
#define GPIO_V2_LINE_EVENT_FALLING_EDGE 2

struct gpio_chip_info_record {
    char name[GPIO_MAX_NAME_SIZE];
    char label[GPIO_MAX_NAME_SIZE];
    __u32 lines;
};

// value: the flags (id 1), the output values bitmap (id 2), or the debounce period in
// microseconds in its first four bytes (id 3).
struct gpio_line_attribute_record {
    // Tells which union member is valid, so look at it first. The members all start at byte 8: on
    // a big-endian processor a debounce period of 1000 sits in the upper half of the 64-bit word,
    // and reading it through values would not give 1000.
    __u32 id;
    __u32 padding;
    union {
        __u64 flags;
        __u64 values;
        __u32 debounce_period_us;
    };
};

struct gpio_line_info_record {
    char name[GPIO_MAX_NAME_SIZE];
    char consumer[GPIO_MAX_NAME_SIZE];
    __u32 offset;
    __u32 num_attrs;
    __u64 flags;
    struct gpio_line_attribute_record attrs[GPIO_V2_LINE_NUM_ATTRS_MAX];
    __u32 padding[4];
};

struct gpio_line_info_changed_record {
    struct gpio_line_info_record info;
    __u64 timestamp_ns;
    __u32 event_type;
    __u32 padding[5];
};

struct gpio_line_config_attribute_record {
    struct gpio_line_attribute_record attr;
    __u64 mask;
};

struct gpio_line_config_record {
    __u64 flags;
    __u32 num_attrs;
    // Brings the fixed part to 8 + 4 + 20 = 32 bytes, so attrs starts on an 8-byte boundary
    // without hidden padding; ten entries of 24 bytes then end the record at 272.
    __u32 padding[5];
    struct gpio_line_config_attribute_record attrs[GPIO_V2_LINE_NUM_ATTRS_MAX];
};

struct gpio_line_request_record {
    __u32 offsets[GPIO_V2_LINES_MAX];
    char consumer[GPIO_MAX_NAME_SIZE];
    struct gpio_line_config_record config;
    __u32 num_lines;
    __u32 event_buffer_size;
    __u32 padding[5];
    // Output of the request, in the last four bytes: 256 + 32 + 272 + 4 + 4 + 20 puts it at byte
    // 588 of 592.
    __s32 fd;
};

struct gpio_line_values_record {
    __u64 bits;
    __u64 mask;
};

struct gpio_line_event_record {
    __u64 timestamp_ns;
    __u32 id;
    __u32 offset;
    __u32 seqno;
    // Counts the events of this line alone, while seqno counts those of all lines in the request
    // together.
    __u32 line_seqno;
    __u32 padding[6];
};

static_assert(sizeof(struct gpio_chip_info_record) == 68, "chip information record");
static_assert(sizeof(struct gpio_line_attribute_record) == 16, "attribute record");
static_assert(sizeof(struct gpio_line_info_record) == 256, "line information record");
static_assert(sizeof(struct gpio_line_info_changed_record) == 288, "line change record");
static_assert(sizeof(struct gpio_line_config_attribute_record) == 24, "configuration attribute record");
static_assert(sizeof(struct gpio_line_config_record) == 272, "configuration record");
static_assert(sizeof(struct gpio_line_request_record) == 592, "request record");
static_assert(sizeof(struct gpio_line_values_record) == 16, "values record");
static_assert(sizeof(struct gpio_line_event_record) == 48, "event record");

#define GPIO_GET_CHIPINFO_IOCTL _IOR(0xB4, 0x01, struct gpio_chip_info_record)
#define GPIO_V2_GET_LINEINFO_IOCTL _IOWR(0xB4, 0x05, struct gpio_line_info_record)
#define GPIO_V2_GET_LINEINFO_WATCH_IOCTL _IOWR(0xB4, 0x06, struct gpio_line_info_record)
#define GPIO_V2_GET_LINE_IOCTL _IOWR(0xB4, 0x07, struct gpio_line_request_record)
#define GPIO_GET_LINEINFO_UNWATCH_IOCTL _IOWR(0xB4, 0x0C, __u32)
#define GPIO_V2_LINE_SET_CONFIG_IOCTL _IOWR(0xB4, 0x0D, struct gpio_line_config_record)
#define GPIO_V2_LINE_GET_VALUES_IOCTL _IOWR(0xB4, 0x0E, struct gpio_line_values_record)
#define GPIO_V2_LINE_SET_VALUES_IOCTL _IOWR(0xB4, 0x0F, struct gpio_line_values_record)

// The upper half of a command holds the direction and the record size: 0x4044 is a read of 0x44 =
// 68 bytes. Resizing a record therefore changes its command number, and these checks catch that.
static_assert(GPIO_GET_CHIPINFO_IOCTL == 0x4044B401u, "chip information ioctl");
static_assert(GPIO_V2_GET_LINEINFO_IOCTL == 0xC100B405u, "line information ioctl");
static_assert(GPIO_V2_GET_LINEINFO_WATCH_IOCTL == 0xC100B406u, "watch ioctl");
static_assert(GPIO_V2_GET_LINE_IOCTL == 0xC250B407u, "request ioctl");
static_assert(GPIO_GET_LINEINFO_UNWATCH_IOCTL == 0xC004B40Cu, "unwatch ioctl");
static_assert(GPIO_V2_LINE_SET_CONFIG_IOCTL == 0xC110B40Du, "reconfigure ioctl");
static_assert(GPIO_V2_LINE_GET_VALUES_IOCTL == 0xC010B40Eu, "get values ioctl");
static_assert(GPIO_V2_LINE_SET_VALUES_IOCTL == 0xC010B40Fu, "set values ioctl");
