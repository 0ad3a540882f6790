// The console keyboard's and the virtual consoles' ioctls: numbers and the records they exchange
// (fields in the machine's byte order).
#pragma once

#include <uapi/vorel/types.h>

// Console commands.
#define KDIOC_SOUND 0x4B2F
#define KDIOC_TONE 0x4B30
#define KDIOC_GET_LEDS 0x4B31
#define KDIOC_SET_LEDS 0x4B32
#define KDIOC_KBD_TYPE 0x4B33
#define KDIOC_SET_MODE 0x4B3A
#define KDIOC_GET_MODE 0x4B3B
#define KDIOC_MAP_DISPLAY 0x4B3C
#define KDIOC_UNMAP_DISPLAY 0x4B3D
#define KDIOC_GET_SCREEN_MAP 0x4B40
#define KDIOC_SET_SCREEN_MAP 0x4B41
#define KDIOC_GET_KBD_MODE 0x4B44
#define KDIOC_SET_KBD_MODE 0x4B45
#define KDIOC_GET_KEY_ENTRY 0x4B46
#define KDIOC_SET_KEY_ENTRY 0x4B47
#define KDIOC_GET_FUNC_STRING 0x4B48
#define KDIOC_SET_FUNC_STRING 0x4B49
#define KDIOC_GET_DIACRITICS 0x4B4A
#define KDIOC_SET_DIACRITICS 0x4B4B
#define KDIOC_GET_KEYCODE 0x4B4C
#define KDIOC_SET_KEYCODE 0x4B4D
#define KDIOC_SIGNAL_ACCEPT 0x4B4E
#define KDIOC_KBD_REPEAT 0x4B52
#define KDIOC_GET_META_MODE 0x4B62
#define KDIOC_SET_META_MODE 0x4B63
#define KDIOC_GET_LED_FLAGS 0x4B64
#define KDIOC_SET_LED_FLAGS 0x4B65
#define KDIOC_GET_UNIMAP 0x4B66
#define KDIOC_SET_UNIMAP 0x4B67
#define KDIOC_CLEAR_UNIMAP 0x4B68
#define KDIOC_GET_UNI_SCREEN_MAP 0x4B69
#define KDIOC_SET_UNI_SCREEN_MAP 0x4B6A
#define KDIOC_GET_COLOR_MAP 0x4B70
#define KDIOC_SET_COLOR_MAP 0x4B71
#define KDIOC_FONT_OP 0x4B72
#define KDIOC_GET_DIACRITICS_UC 0x4BFA
#define KDIOC_SET_DIACRITICS_UC 0x4BFB
// The type byte here is 0x54 ('T') rather than the 0x4B ('K') of the commands above, as this one
// belongs to the tty's ioctls.
#define TIOCVOREL 0x541C

// Console modes, keyboard modes and Meta modes of the ioctls.
#define KD_TEXT 0
#define KD_GRAPHICS 1
#define KD_KBD_RAW 0
#define KD_KBD_XLATE 1
#define KD_KBD_MEDIUMRAW 2
#define KD_KBD_UNICODE 3
#define KD_KBD_OFF 4
// The Meta modes reuse 3 and 4, which are also KD_KBD_UNICODE and KD_KBD_OFF, so a value has
// meaning only together with the ioctl that carries it.
#define KD_META_BIT 3
#define KD_META_ESC 4
#define KD_KB_101 2

// The selection record of the special tty ioctl (after its subcommand byte): 1-based columns and
// rows of the first and last cell, and the mode.
#define SEL_CHAR 0
#define SEL_WORD 1
#define SEL_LINE 2
#define SEL_POINTER 3
#define SEL_CLEAR 4
#define SEL_MOUSE_REPORT 16
// Ten bytes with 2-byte alignment. Declared as a member after a one-byte subcommand, it would move
// from offset 1 to offset 2 unless the outer struct is packed.
struct tiocvorel_selection {
    __u16 xs, ys, xe, ye;
    __u16 sel_mode;
};

// Key entry, function-key string, compose tables, key-code and repeat records.
struct kd_key_entry {
    __u8 table;
    __u8 index;
    __u16 value;
};
#define KD_FUNC_STRING_MAX 512
// With byte members only there is no padding: string starts at offset 1 and the record is 513
// bytes. A NUL-terminated string has room for 511 characters.
struct kd_func_string {
    __u8 func;
    __u8 string[KD_FUNC_STRING_MAX];
};
struct kd_diacr {
    __u8 accent, base, result;
};
// A fixed 772 bytes (4 + 256 * 3) whatever count says. A count above 256 would index past entries,
// so it has to be bounded before use.
struct kd_diacrs {
    __u32 count;
    struct kd_diacr entries[256];
};
struct kd_diacr_uc {
    __u32 accent, base, result;
};
// Same shape with 12-byte entries, 3076 bytes in all, and the same limit of 256 on count.
struct kd_diacrs_uc {
    __u32 count;
    struct kd_diacr_uc entries[256];
};
struct kd_keycode {
    __u32 scancode;
    __u32 keycode;
};
struct kd_repeat {
    __s32 delay;
    __s32 period;
};
// The trailing pointer makes the size depend on the ABI: 24 bytes with 4-byte pointers, 32 with
// 8-byte aligned ones.
struct kd_font_op {
    __u32 op;
    __u32 flags;
    __u32 width, height;
    __u32 charcount;
    __u8 *data;
};
#define KD_FONT_OP_SET 0
#define KD_FONT_OP_GET 1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY 3
#define KD_FONT_OP_SET_TALL 4
#define KD_FONT_OP_GET_TALL 5

// VT commands.
#define VTIOC_OPEN_QUERY 0x5600
#define VTIOC_GET_MODE 0x5601
#define VTIOC_SET_MODE 0x5602
#define VTIOC_GET_STATE 0x5603
#define VTIOC_SEND_SIGNAL 0x5604
#define VTIOC_RELEASE_DISPLAY 0x5605
#define VTIOC_ACTIVATE 0x5606
#define VTIOC_WAIT_ACTIVE 0x5607
#define VTIOC_DEALLOCATE 0x5608
#define VTIOC_RESIZE 0x5609
#define VTIOC_RESIZE_EX 0x560A
#define VTIOC_LOCK_SWITCH 0x560B
#define VTIOC_UNLOCK_SWITCH 0x560C
#define VTIOC_GET_HI_FONT_MASK 0x560D
#define VTIOC_WAIT_EVENT 0x560E
#define VTIOC_SET_ACTIVATE 0x560F
// Unlike its neighbours, this number encodes direction and size: 0x40000000 for read, 8 bytes of
// argument, type 0x56, number 0x10. The 8 is the size of vt_size_cursor, so resizing that record
// changes the number.
#define VTIOC_GET_SIZE_CURSOR 0x40085610

#define VT_AUTO 0
#define VT_PROCESS 1
#define VT_ACK_ACQUIRE 2

struct vt_switch_mode {
    __u8 mode;
    __u8 waitv;
    __s16 relsig;
    __s16 acqsig;
    __s16 frsig;
};
struct vt_state {
    __u16 active;
    __u16 signal;
    __u16 state;
};
struct vt_size {
    __u16 rows, cols, scrollsize;
};
struct vt_size_ex {
    __u16 rows, cols, pixel_lines, cell_height, pixel_cols, cell_width;
};
struct vt_activation {
    __u32 console;
    struct vt_switch_mode mode;
};
struct vt_size_cursor {
    __u16 rows, cols, cursor_row, cursor_col;
};
#define VT_EVENT_SWITCH 0x1
#define VT_EVENT_BLANK 0x2
#define VT_EVENT_UNBLANK 0x4
#define VT_EVENT_RESIZE 0x8
// The union of the four bits above (1 + 2 + 4 + 8 = 15); a new event bit 0x10 would make it 0x1F.
#define VT_EVENT_MAX 0xF
struct vt_event {
    __u32 event;
    __u32 oldev;
    __u32 newev;
    __u32 pad[4];
};
