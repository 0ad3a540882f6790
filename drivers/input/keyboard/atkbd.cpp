// "atkbd", the AT and PS/2 keyboard driver: binds to serio ports that carry an AT keyboard,
// probes it and selects its scan-code set over the PS/2 command protocol, decodes the scan
// codes byte by byte from the port's interrupt path into key events, and sends LED states and
// the typematic rate back.  Per-port sysfs attributes change the set, software repeat, raw
// mode, scroll-wheel emulation and forced releases.
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/libps2.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/serio.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

// Boot parameters.
constinit int atkbd_set = 2;
// When this is off, atkbd_probe sends no reset and goes straight to asking for the id.
constinit bool atkbd_reset = true;
constinit bool atkbd_softrepeat = false;
// atkbd_connect forces the port's copy of this on when softrepeat is set, whatever was given here.
constinit bool atkbd_softraw = true;
constinit bool atkbd_scroll = false;
constinit bool atkbd_extra = false;
constinit bool atkbd_terminal = false;

} // namespace

// The last argument 0 gives these parameters no sysfs file. atkbd_connect copies softraw,
// softrepeat and scroll into the port's state, where the port's own attributes can change them.
// reset and terminal are read afresh in atkbd_probe and atkbd_select_set, so they also apply on a
// reconnect.
module_param_named("atkbd.", set, atkbd_set, int, 0);
module_param_named("atkbd.", reset, atkbd_reset, bool, 0);
module_param_named("atkbd.", softrepeat, atkbd_softrepeat, bool, 0);
module_param_named("atkbd.", softraw, atkbd_softraw, bool, 0);
module_param_named("atkbd.", scroll, atkbd_scroll, bool, 0);
module_param_named("atkbd.", extra, atkbd_extra, bool, 0);
module_param_named("atkbd.", terminal, atkbd_terminal, bool, 0);

namespace {

// index = scan code, value = key code (0 unknown, 255 none).
constexpr unsigned short atkbd_set2_keycode[512] = {
    0, 67, 65, 63, 61, 59, 60, 88, 183, 68, 66, 64, 62, 15, 41, 117,
    184, 56, 42, 93, 29, 16, 2, 0, 185, 0, 44, 31, 30, 17, 3, 0,
    186, 46, 45, 32, 18, 5, 4, 95, 187, 57, 47, 33, 20, 19, 6, 183,
    188, 49, 48, 35, 34, 21, 7, 184, 189, 0, 50, 36, 22, 8, 9, 185,
    190, 51, 37, 23, 24, 11, 10, 0, 191, 52, 53, 38, 39, 25, 12, 0,
    192, 89, 40, 0, 26, 13, 0, 193, 58, 54, 28, 27, 0, 43, 0, 194,
    0, 86, 91, 90, 92, 0, 14, 94, 0, 79, 124, 75, 71, 121, 0, 0,
    82, 83, 80, 76, 77, 72, 1, 69, 87, 78, 81, 74, 55, 73, 70, 99,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    217, 100, 255, 0, 97, 165, 0, 0, 156, 0, 0, 0, 0, 0, 0, 125,
    173, 114, 0, 113, 0, 0, 0, 126, 128, 0, 0, 140, 0, 0, 0, 127,
    159, 0, 115, 0, 164, 0, 0, 116, 158, 0, 172, 166, 0, 0, 0, 142,
    157, 0, 0, 0, 0, 0, 0, 0, 155, 0, 98, 0, 0, 163, 0, 0,
    226, 0, 0, 0, 0, 0, 0, 0, 0, 255, 96, 0, 0, 0, 143, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 107, 0, 105, 102, 0, 0, 112,
    110, 111, 108, 112, 106, 103, 0, 119, 0, 118, 109, 0, 99, 104, 119, 0,
    0, 0, 0, 65, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Indexed by the set-3 form that atkbd_compat_scancode builds: the byte itself, plus 0x100 after
// an 0xe0 prefix. atkbd_set_keycode_table copies the table whole, so its size has to match that of
// the port's keycode array.
constexpr unsigned short atkbd_set3_keycode[512] = {
    0, 0, 0, 0, 0, 0, 0, 59, 1, 138, 128, 129, 130, 15, 41, 60,
    131, 29, 42, 86, 58, 16, 2, 61, 133, 56, 44, 31, 30, 17, 3, 62,
    134, 46, 45, 32, 18, 5, 4, 63, 135, 57, 47, 33, 20, 19, 6, 64,
    136, 49, 48, 35, 34, 21, 7, 65, 137, 100, 50, 36, 22, 8, 9, 66,
    125, 51, 37, 23, 24, 11, 10, 67, 126, 52, 53, 38, 39, 25, 12, 68,
    113, 114, 40, 43, 26, 13, 87, 99, 97, 54, 28, 27, 43, 43, 88, 70,
    108, 105, 119, 103, 111, 107, 14, 110, 0, 79, 106, 75, 71, 109, 102, 104,
    82, 83, 80, 76, 77, 72, 69, 98, 0, 96, 81, 0, 78, 73, 55, 183,
    184, 185, 186, 187, 74, 94, 92, 93, 0, 0, 0, 125, 126, 127, 112, 0,
    0, 139, 172, 163, 165, 115, 152, 172, 166, 140, 160, 154, 113, 114, 167, 168,
    148, 149, 147, 140, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Translated code -> set-2 code.
constexpr u8 atkbd_unxlate_table[128] = {
    0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d,
    0x15, 0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b,
    0x23, 0x2b, 0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a,
    0x32, 0x31, 0x3a, 0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03,
    0x0b, 0x02, 0x0a, 0x01, 0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69,
    0x72, 0x7a, 0x70, 0x71, 0x7f, 0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f,
    0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f,
    0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e,
};

// Keyboard commands: replies << 12 | parameters << 8 | the byte.
constexpr unsigned ATKBD_CMD_SETLEDS = 0x10ed;
// The top digit counts the bytes sent from the caller's buffer and the next digit the bytes read
// back into it. 0x11f0 sends one and reads one, while 0x02f2 sends none and reads two, so the
// buffer must hold the larger of the two counts.
constexpr unsigned ATKBD_CMD_GSCANSET = 0x11f0;
constexpr unsigned ATKBD_CMD_SSCANSET = 0x10f0;
constexpr unsigned ATKBD_CMD_GETID = 0x02f2;
constexpr unsigned ATKBD_CMD_SETREP = 0x10f3;
constexpr unsigned ATKBD_CMD_ENABLE = 0x00f4;
constexpr unsigned ATKBD_CMD_RESET_DIS = 0x00f5;
constexpr unsigned ATKBD_CMD_RESET_DEF = 0x00f6;
constexpr unsigned ATKBD_CMD_SETALL_MB = 0x00f8;
constexpr unsigned ATKBD_CMD_SETALL_MBR = 0x00fa;
constexpr unsigned ATKBD_CMD_RESET_BAT = 0x02ff;
// A bare byte without counts, because atkbd_pre_receive_byte writes it straight to the port
// instead of going through ps2_command.
constexpr u8 ATKBD_CMD_RESEND = 0xfe;
constexpr unsigned ATKBD_CMD_EX_ENABLE = 0x10ea;
constexpr unsigned ATKBD_CMD_EX_SETLEDS = 0x20eb;
constexpr unsigned ATKBD_CMD_OK_GETID = 0x02e8;

// Bytes the decoder handles itself.
constexpr u8 ATKBD_RET_ACK = 0xfa;
constexpr u8 ATKBD_RET_NAK = 0xfe;
constexpr u8 ATKBD_RET_BAT = 0xaa;
constexpr u8 ATKBD_RET_EMUL0 = 0xe0;
constexpr u8 ATKBD_RET_EMUL1 = 0xe1;
constexpr u8 ATKBD_RET_RELEASE = 0xf0;
constexpr u8 ATKBD_RET_HANJA = 0xf1;
constexpr u8 ATKBD_RET_HANGEUL = 0xf2;
constexpr u8 ATKBD_RET_ERR = 0xff;

// Special values of the keycode table.
constexpr unsigned short ATKBD_KEY_UNKNOWN = 0;
// A code mapped to this is dropped silently, while one mapped to 0 is logged with a hint on how to
// map it.
constexpr unsigned short ATKBD_KEY_NULL = 255;
// The scroll values lie far above real key codes. atkbd_receive_byte turns them into wheel steps
// and middle-button clicks instead of key events.
constexpr unsigned short ATKBD_SCR_1 = 0xfffe;
constexpr unsigned short ATKBD_SCR_2 = 0xfffd;
constexpr unsigned short ATKBD_SCR_4 = 0xfffc;
constexpr unsigned short ATKBD_SCR_8 = 0xfffb;
constexpr unsigned short ATKBD_SCR_CLICK = 0xfffa;
constexpr unsigned short ATKBD_SCR_LEFT = 0xfff9;
constexpr unsigned short ATKBD_SCR_RIGHT = 0xfff8;
// The lowest scroll value: atkbd_set_device_attrs declares codes below it as keys. A new special
// value under 0xfff8 would need this constant lowered too.
constexpr unsigned short ATKBD_SPECIAL = ATKBD_SCR_RIGHT;

// Covers the largest index atkbd_compat_scancode can return: 0xff gives 0x7f | 0x100 | 0x80 =
// 0x1ff, which is 511.
constexpr unsigned ATKBD_KEYMAP_SIZE = 512;

// Input codes the driver uses.
constexpr unsigned MSC_RAW = 3, MSC_SCAN = 4;
constexpr unsigned REL_HWHEEL = 6, REL_WHEEL = 8;
constexpr unsigned BTN_MIDDLE = 274;
constexpr unsigned KEY_HANGEUL = 122, KEY_HANJA = 123;
constexpr unsigned LED_NUML = 0, LED_CAPSL = 1, LED_SCROLLL = 2, LED_COMPOSE = 3, LED_SLEEP = 5, LED_SUSPEND = 6,
                   LED_MUTE = 7, LED_MISC = 8;
constexpr u16 BUS_I8042 = 0x11;

// Event-work bits.
constexpr unsigned ATKBD_LED_EVENT_BIT = 0;
constexpr unsigned ATKBD_REP_EVENT_BIT = 1;

// The six codes that may be either themselves or a translated release, in the order of the
// translation mask's bits.
constexpr u8 xl_table[] = {ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK, ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL};

// set2 is an index into the keycode table, not a byte from the wire: 0xc5 stands for 0x45 after an
// 0xe0 prefix.
struct atkbd_scroll_key {
    unsigned short keycode;
    u8 set2;
};
constexpr atkbd_scroll_key atkbd_scroll_keys[] = {
    {ATKBD_SCR_1, 0xc5}, {ATKBD_SCR_2, 0x9d}, {ATKBD_SCR_4, 0xa4}, {ATKBD_SCR_8, 0x9b},
    {ATKBD_SCR_CLICK, 0xe0}, {ATKBD_SCR_LEFT, 0xcb}, {ATKBD_SCR_RIGHT, 0xd2},
};

// Milliseconds in ascending order, which the search in atkbd_set_repeat_rate relies on. The
// position in the array is the value sent in the low five bits of the rate byte, so entries cannot
// be reordered.
constexpr unsigned short atkbd_periods[32] = {33,  37,  42,  46,  50,  54,  58,  63,  67,  75,  83,
                                              92,  100, 109, 116, 125, 133, 149, 167, 182, 200, 217,
                                              232, 250, 270, 303, 333, 370, 400, 435, 470, 500};
// Milliseconds as well; the position goes into bits 5 and 6 of the rate byte.
constexpr unsigned short atkbd_delays[4] = {250, 500, 750, 1000};

// The state of one port. The receive path decodes with it, while the event work, the sysfs stores
// and reconnect change it under mutex_. The receive path does not take that mutex: clearing
// enabled is what keeps the decoder away from tables that are being rebuilt.
struct atkbd {
    ps2dev ps2; // first: the port's driver data points at it
    input_dev *dev;
    char name[64];
    char phys[32];
    unsigned short id;
    unsigned short keycode[ATKBD_KEYMAP_SIZE];
    // Table indexes whose press is followed at once by a made-up release, for keys that report no
    // release themselves.
    DECLARE_BITMAP(force_release_mask, ATKBD_KEYMAP_SIZE);
    // The set being decoded, 2 or 3. It picks both the keycode table and the index form, so the
    // two must change together.
    u8 set;
    bool translated;
    bool extra;
    // Whether commands may be sent. Without it there is no probe, no LED or rate update, and the
    // set stays 2.
    bool write;
    bool softrepeat;
    bool softraw;
    bool scroll;
    bool enabled;
    // Prefix countdown: 1 after 0xe0, 2 after 0xe1, 0 when no prefix is pending.
    u8 emul;
    // Set once a resend was requested and cleared by a clean ACK, so a run of damaged bytes does
    // not cause a run of requests.
    bool resend;
    bool release;
    // One bit per xl_table entry, set while that code's key is down.
    unsigned long xl_bit;
    // The index of the latest press, 0 after a release. Together with time it tells an early
    // repeat from a later one.
    unsigned int last;
    unsigned long time;
    unsigned long err_count;
    delayed_work event_work;
    // When the last LED or rate change was requested, not when it was sent.
    unsigned long event_jiffies;
    unsigned long event_mask;
    mutex mutex_;
    vivaldi_data vdata;
};

// The plain cast works because ps2 is the first member. Moving that member would break this
// overload, while the one below would go on working through container_of.
atkbd *atkbd_of(serio_port *serio) { return static_cast<atkbd *>(serio_get_drvdata(serio)); }
atkbd *atkbd_of(ps2dev *ps2dev) { return container_of(ps2dev, atkbd, ps2); }

// The table index of a received code.
unsigned int atkbd_compat_scancode(atkbd *kbd, unsigned int code)
{
    // Set 3 uses all eight bits of the byte, so the prefix goes into bit 8.
    if (kbd->set == 3) {
        if (kbd->emul == 1)
            code |= 0x100;
    } else {
        // Set 2 keeps bit 7 of the index for the 0xe0 prefix, so the byte's own bit 7 moves up to
        // bit 8. A byte 0x83 becomes 0x103, and 0x75 after 0xe0 becomes 0xf5.
        code = (code & 0x7f) | ((code & 0x80) << 1);
        if (kbd->emul == 1)
            code |= 0x80;
    }
    return code;
}

// Whether a byte on a translating port carries a release flag in bit 7.
bool atkbd_need_xlate(unsigned long xl_bit, u8 code)
{
    // The prefixes have bit 7 set but are no releases; stripping it would hide them from the
    // switch in atkbd_receive_byte.
    if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
        return false;
    // These codes are ambiguous. 0xaa is the release of 0x2a when that key was seen down, and a
    // self-test result otherwise.
    for (unsigned i = 0; i < sizeof xl_table; i++)
        if (code == xl_table[i])
            return test_bit(i, &xl_bit);
    return true;
}

// Remembers whether a special code was last seen pressed (so its release byte is one).
void atkbd_calculate_xl_bit(atkbd *kbd, u8 code)
{
    for (unsigned i = 0; i < sizeof xl_table; i++) {
        // Compares without bit 7, so the press 0x2a and the release 0xaa find the same entry. The
        // six entries still differ in their low seven bits, so the first match is the right one.
        if (!((code ^ xl_table[i]) & 0x7f)) {
            if (code & 0x80)
                __clear_bit(i, &kbd->xl_bit);
            else
                __set_bit(i, &kbd->xl_bit);
            break;
        }
    }
}

ps2_disposition atkbd_pre_receive_byte(ps2dev *ps2dev, u8 data, unsigned int flags)
{
    atkbd *kbd = atkbd_of(ps2dev);
    serio_port *serio = ps2dev->serio;
    // Asks for a repeat of a damaged byte, unless it was a timeout, a request is already
    // outstanding or the port cannot be written to. In those cases the byte goes on to be
    // processed as it is.
    if ((flags & (SERIO_FRAME | SERIO_PARITY)) && (~flags & SERIO_TIMEOUT) && !kbd->resend && kbd->write) {
        dev_warn(&serio->dev, "Frame/parity error: %02x\n", flags);
        serio_write(serio, ATKBD_CMD_RESEND);
        kbd->resend = true;
        // The damaged byte is dropped here, as the keyboard is expected to send it again.
        return PS2_IGNORE;
    }
    if (!flags && data == ATKBD_RET_ACK)
        kbd->resend = false;
    return PS2_PROCESS;
}

// Decodes one byte. Prefix and release bytes just record state and return; the byte that completes
// a code is turned into a table index, looked up and reported. For E0 F0 75 in set 2, emul becomes
// 1, release becomes true, and 0x75 then gives index 0xf5, key code 103, value 0.
void atkbd_receive_byte(ps2dev *ps2dev, u8 data)
{
    atkbd *kbd = atkbd_of(ps2dev);
    serio_port *serio = ps2dev->serio;
    input_dev *dev = kbd->dev;
    unsigned int code = data;
    int scroll = 0, hscroll = 0, click = -1;

    // Covers the time in which the port is being probed, switched or torn down, when the tables
    // and the input device may not match the keyboard.
    if (!kbd->enabled)
        return;
    input_event(dev, INPUT_TYPE_MISC, MSC_RAW, int(code));

    if (kbd->translated) {
        // After a prefix, bit 7 is taken as the release flag without asking xl_bit, so E0 AA is a
        // release and not a self-test result. Without a prefix, 0x2a followed by 0xaa gives press
        // and release, and another 0xaa falls through to the reset case.
        if (kbd->emul || atkbd_need_xlate(kbd->xl_bit, u8(code))) {
            kbd->release = code >> 7;
            code &= 0x7f;
        }
        if (!kbd->emul)
            atkbd_calculate_xl_bit(kbd, data);
    }

    switch (code) {
    case ATKBD_RET_BAT:
        // A self-test result: the keyboard was reset or re-plugged.
        kbd->enabled = false;
        // atkbd_reconnect takes a mutex and waits for command replies, so it has to run later,
        // outside this path. Until it enables the port again, further bytes are dropped.
        serio_reconnect(kbd->ps2.serio);
        return;
    case ATKBD_RET_EMUL0:
        // The return leaves emul for the next byte. An 0xf0 in between returns before the
        // countdown as well, so the prefix outlasts it.
        kbd->emul = 1;
        return;
    case ATKBD_RET_EMUL1:
        // Two more codes follow this prefix, and the first is swallowed. For E1 14 77, 0x14 lowers
        // emul to 1 and returns, and 0x77 is then looked up as 0xf7.
        kbd->emul = 2;
        return;
    case ATKBD_RET_RELEASE:
        kbd->release = true;
        return;
    case ATKBD_RET_ACK:
    case ATKBD_RET_NAK:
        if (printk_ratelimit())
            dev_warn(&serio->dev, "Spurious %s on %s. Some program might be trying to access hardware directly.\n",
                     data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
        return;
    case ATKBD_RET_ERR:
        // Counts the overrun for the err_count attribute; no key event is sent.
        kbd->err_count++;
        dev_dbg(&serio->dev, "Keyboard on %s reports too many keys pressed.\n", serio->phys);
        return;
    }

    // Must come before the countdown below, because the index depends on emul still being 1.
    code = atkbd_compat_scancode(kbd, code);
    if (kbd->emul && --kbd->emul)
        return;

    unsigned int keycode = kbd->keycode[code];
    // The release of a force-released key was already made up when it was pressed, so a real one
    // gets no second scan code here.
    if (!(kbd->release && test_bit(code, kbd->force_release_mask)))
        if (keycode != ATKBD_KEY_NULL)
            input_event(dev, INPUT_TYPE_MISC, MSC_SCAN, int(code));

    switch (keycode) {
    case ATKBD_KEY_NULL:
        break;
    case ATKBD_KEY_UNKNOWN:
        dev_warn(&serio->dev, "Unknown key %s (%s set %d, code %#x on %s).\n", kbd->release ? "released" : "pressed",
                 kbd->translated ? "translated" : "raw", kbd->set, code, serio->phys);
        dev_warn(&serio->dev, "Use 'setkeycodes %s%02x <keycode>' to make it known.\n", code & 0x80 ? "e0" : "",
                 code & 0x7f);
        input_sync(dev);
        break;
    case ATKBD_SCR_1:
        scroll = 1;
        break;
    case ATKBD_SCR_2:
        scroll = 2;
        break;
    case ATKBD_SCR_4:
        scroll = 4;
        break;
    case ATKBD_SCR_8:
        scroll = 8;
        break;
    case ATKBD_SCR_CLICK:
        // 1 for press and 0 for release; the initial -1 means that this code was no click.
        click = !kbd->release;
        break;
    case ATKBD_SCR_LEFT:
        hscroll = -1;
        break;
    case ATKBD_SCR_RIGHT:
        hscroll = 1;
        break;
    default: {
        // 0 is a release, 1 a press and 2 a repeat. The range check on keycode keeps test_bit
        // inside the key bitmap, since the table can hold larger values.
        int value;
        if (kbd->release) {
            value = 0;
            kbd->last = 0;
        } else if (!kbd->softrepeat && keycode < INPUT_KEY_CNT && test_bit(keycode, dev->key)) {
            // The keyboard's own repeat: the first repeat within half the delay is still the press.
            value = kbd->last == code && time_before(jiffies, kbd->time) ? 1 : 2;
        } else {
            value = 1;
            kbd->last = code;
            // Half the delay: with 250 ms, the same code arriving again within 125 ms is reported
            // as another press instead of a repeat.
            kbd->time = jiffies + msecs_to_jiffies(unsigned(dev->rep[INPUT_REPEAT_DELAY])) / 2;
        }
        input_event(dev, INPUT_TYPE_KEY, keycode, value);
        input_sync(dev);
        // Also runs for repeats, so every press or repeat of a masked key ends with the key up and
        // the next one counts as a new press.
        if (value && test_bit(code, kbd->force_release_mask)) {
            input_event(dev, INPUT_TYPE_MISC, MSC_SCAN, int(code));
            input_report_key(dev, keycode, 0);
            input_sync(dev);
        }
    }
    }

    if (kbd->scroll) {
        if (click != -1)
            input_report_key(dev, BTN_MIDDLE, click);
        // Scroll codes count the other way on release: ATKBD_SCR_4 gives 4 when pressed and -4
        // when released. For ordinary keys the step is 0.
        input_report_rel(dev, REL_WHEEL, kbd->release ? -scroll : scroll);
        input_report_rel(dev, REL_HWHEEL, hscroll);
        input_sync(dev);
    }
    // Cleared once a whole code is done. The early returns above skip this, so a release byte
    // still applies to the code that follows it.
    kbd->release = false;
}

int atkbd_set_repeat_rate(atkbd *kbd)
{
    input_dev *dev = kbd->dev;
    // Both searches round up to the next value the keyboard offers and stop at the last one. A
    // period of 40 and a delay of 300 give i = 2 (42 ms) and j = 1 (500 ms), so the byte sent is 2
    // | 1 << 5 = 0x22.
    unsigned i = 0, j = 0;
    while (i < 31 && atkbd_periods[i] < dev->rep[INPUT_REPEAT_PERIOD])
        i++;
    // The rounded value is written back, so the input device shows the rate that was requested
    // from the keyboard.
    dev->rep[INPUT_REPEAT_PERIOD] = atkbd_periods[i];
    while (j < 3 && atkbd_delays[j] < dev->rep[INPUT_REPEAT_DELAY])
        j++;
    dev->rep[INPUT_REPEAT_DELAY] = atkbd_delays[j];
    u8 param = u8(i | (j << 5));
    return ps2_command(&kbd->ps2, &param, ATKBD_CMD_SETREP);
}

int atkbd_set_leds(atkbd *kbd)
{
    input_dev *dev = kbd->dev;
    u8 param[2];
    // Bit 0 is scroll lock, bit 1 num lock and bit 2 caps lock; num and caps together send 6.
    param[0] = u8((test_bit(LED_SCROLLL, dev->led) ? 1 : 0) | (test_bit(LED_NUML, dev->led) ? 2 : 0) |
                  (test_bit(LED_CAPSL, dev->led) ? 4 : 0));
    if (ps2_command(&kbd->ps2, param, ATKBD_CMD_SETLEDS))
        return -1;
    if (kbd->extra) {
        // The extended command sends two bytes, and the lamps are in the second, so the first must
        // not keep the value from the command above.
        param[0] = 0;
        param[1] = u8((test_bit(LED_COMPOSE, dev->led) ? 0x01 : 0) | (test_bit(LED_SLEEP, dev->led) ? 0x02 : 0) |
                      (test_bit(LED_SUSPEND, dev->led) ? 0x04 : 0) | (test_bit(LED_MISC, dev->led) ? 0x10 : 0) |
                      (test_bit(LED_MUTE, dev->led) ? 0x20 : 0));
        if (ps2_command(&kbd->ps2, param, ATKBD_CMD_EX_SETLEDS))
            return -1;
    }
    return 0;
}

// Sends pending LED and rate updates; waits while the keyboard is disabled.
void atkbd_event_work(work_item *work)
{
    atkbd *kbd = container_of(to_delayed_work(work), atkbd, event_work);
    mutex_lock(&kbd->mutex_);
    if (!kbd->enabled) {
        // Leaves the pending bits alone and tries again in 100 ms. The work thus keeps rearming
        // itself while the port is disabled, which is why it must be cancelled before the state is
        // freed.
        schedule_delayed_work(&kbd->event_work, msecs_to_jiffies(100));
    } else {
        // The bit is cleared before the command is sent, so a change that comes in meanwhile sets
        // it again and is not lost.
        if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &kbd->event_mask))
            atkbd_set_leds(kbd);
        if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &kbd->event_mask))
            atkbd_set_repeat_rate(kbd);
    }
    mutex_unlock(&kbd->mutex_);
}

// Updates at most every 50 ms: a burst of LED changes becomes one command.
void atkbd_schedule_event_work(atkbd *kbd, unsigned event_bit)
{
    // A request within 50 ms of the previous one waits 50 ms; after a longer quiet time it goes
    // out at once. While the work is already queued, later requests just add their bit and are
    // served by the same run.
    unsigned long delay = msecs_to_jiffies(50);
    if (time_after(jiffies, kbd->event_jiffies + delay))
        delay = 0;
    kbd->event_jiffies = jiffies;
    set_bit(event_bit, &kbd->event_mask);
    // Makes the new bit visible before the work is queued, so a run started on another CPU does
    // not miss it.
    smp_mb();
    schedule_delayed_work(&kbd->event_work, delay);
}

// The code and value are ignored: the work reads the device's current LED and repeat state when it
// runs, so several changes collapse into the latest one.
int atkbd_event(input_dev *dev, unsigned int type, unsigned int, int)
{
    auto *kbd = static_cast<atkbd *>(dev_get_drvdata(&dev->dev));
    if (!kbd->write)
        return -1;
    switch (type) {
    case INPUT_TYPE_LED:
        atkbd_schedule_event_work(kbd, ATKBD_LED_EVENT_BIT);
        return 0;
    case INPUT_TYPE_REPEAT:
        // With software repeat the keyboard's own rate does not matter, so the request is accepted
        // and nothing is sent.
        if (!kbd->softrepeat)
            atkbd_schedule_event_work(kbd, ATKBD_REP_EVENT_BIT);
        return 0;
    default:
        return -1;
    }
}

void atkbd_enable(atkbd *kbd)
{
    // Pausing reception waits out a byte that is being decoded, so the flag does not change in the
    // middle of one.
    serio_pause_rx(kbd->ps2.serio);
    kbd->enabled = true;
    serio_continue_rx(kbd->ps2.serio);
}

void atkbd_disable(atkbd *kbd)
{
    // Once this returns, no byte is being decoded and later ones are dropped. Callers rely on that
    // before they change tables or replace the input device.
    serio_pause_rx(kbd->ps2.serio);
    kbd->enabled = false;
    serio_continue_rx(kbd->ps2.serio);
}

int atkbd_activate(atkbd *kbd)
{
    if (ps2_command(&kbd->ps2, nullptr, ATKBD_CMD_ENABLE)) {
        dev_err(&kbd->ps2.serio->dev, "Failed to enable keyboard on %s\n", kbd->ps2.serio->phys);
        return -1;
    }
    return 0;
}

void atkbd_deactivate(atkbd *kbd)
{
    if (ps2_command(&kbd->ps2, nullptr, ATKBD_CMD_RESET_DIS))
        dev_err(&kbd->ps2.serio->dev, "Failed to deactivate keyboard on %s\n", kbd->ps2.serio->phys);
}

// Resets and identifies the keyboard; 0 when one answers.
int atkbd_probe(atkbd *kbd)
{
    ps2dev *ps2dev = &kbd->ps2;
    u8 param[2];
    // A failed reset is just a warning, as the id query below decides whether a keyboard is there.
    if (atkbd_reset && ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_BAT))
        dev_warn(&ps2dev->serio->dev, "keyboard reset failed on %s\n", ps2dev->serio->phys);
    param[0] = param[1] = 0xa5; // what a keyboard never sends
    if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
        // Old keyboards do not know get id but do set their LEDs.
        param[0] = 0;
        // An acknowledged LED command is proof enough of a keyboard, and it also turns the three
        // lamps off.
        if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
            return -1;
        // The driver's own marker for a keyboard that reported no id.
        kbd->id = 0xabba;
        return 0;
    }
    // Other devices, such as a mouse, answer the id query too, and they are refused here.
    if (!ps2_is_keyboard_id(param[0]))
        return -1;
    kbd->id = u16(param[0] << 8 | param[1]);
    if (kbd->id == 0xaca1 && kbd->translated) {
        dev_err(&ps2dev->serio->dev, "NCD terminal keyboards are only supported on non-translating controllers. "
                                     "Use i8042.direct=1 to disable translation.\n");
        return -1;
    }
    // Stops the keyboard from sending keys while its set is being chosen; atkbd_activate starts it
    // again.
    atkbd_deactivate(kbd);
    return 0;
}

// The set the keyboard ends up in, trying target_set (and the extended keys when allowed).
u8 atkbd_select_set(atkbd *kbd, int target_set, bool allow_extra)
{
    ps2dev *ps2dev = &kbd->ps2;
    u8 param[2];
    // Cleared first, so every path but the successful enable below leaves the extended keys off.
    kbd->extra = false;
    // A translating controller turns whatever the keyboard sends into set 2 codes.
    if (kbd->translated)
        return 2;
    if (kbd->id == 0xaca1) {
        // This keyboard is decoded as set 3 whatever was asked for. atkbd_probe has already turned
        // it away on a translating port.
        param[0] = 3;
        ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
        return 3;
    }
    if (allow_extra) {
        param[0] = 0x71;
        // When the keyboard accepts this, it stays in set 2 even if set 3 was the target.
        if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
            kbd->extra = true;
            return 2;
        }
    }
    if (atkbd_terminal) {
        ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MB);
        return 3;
    }
    if (target_set != 3)
        return 2;
    // A keyboard that answers this query gets the reported id and is kept in set 2.
    if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
        kbd->id = u16(param[0] << 8 | param[1]);
        return 2;
    }
    param[0] = 3;
    if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
        return 2;
    // A parameter of 0 asks for the current set instead of choosing one. The reply overwrites
    // param[0], and a keyboard that acknowledged set 3 without switching is caught that way.
    param[0] = 0;
    if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET))
        return 2;
    if (param[0] != 3) {
        // The keyboard stayed in another set: put it back in set 2 and decode set 2.
        param[0] = 2;
        ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
        return 2;
    }
    // Has all keys send make, break and repeat codes, since in set 3 a key may otherwise be
    // configured to send no release.
    ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MBR);
    return 3;
}

// Turns the lamps off and sets the rate that matches the 250 ms and 33 ms defaults from
// atkbd_set_device_attrs.
int atkbd_reset_state(atkbd *kbd)
{
    ps2dev *ps2dev = &kbd->ps2;
    u8 param[1] = {0};
    if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
        return -1;
    param[0] = 0; // typematic: fastest rate, shortest delay
    if (ps2_command(ps2dev, param, ATKBD_CMD_SETREP))
        return -1;
    return 0;
}

// The firmware's keymap ("vorel,keymap": scan code << 16 | key code), when the port has one.
bool atkbd_get_keymap_from_fwnode(atkbd *kbd)
{
    device *dev = &kbd->ps2.serio->dev;
    // A null buffer with length 0 asks for the number of entries; a missing property gives an
    // error, which is below zero.
    int n = device_property_read_u32_array(dev, "vorel,keymap", nullptr, 0);
    if (n <= 0 || n > int(ATKBD_KEYMAP_SIZE))
        return false;
    auto *ptr = static_cast<u32 *>(kcalloc(size_t(n), sizeof(u32), GFP_KERNEL));
    if (!ptr)
        return false;
    if (device_property_read_u32_array(dev, "vorel,keymap", ptr, size_t(n))) {
        dev_err(dev, "problem parsing FW keymap property\n");
        kfree(ptr);
        return false;
    }
    // The firmware map replaces the built-in one completely, so codes it does not list become
    // unknown keys.
    memset(kbd->keycode, 0, sizeof kbd->keycode);
    for (int i = 0; i < n; i++) {
        // An entry 0x001c001e stores key code 0x1e at index 0x1c.
        unsigned scancode = ptr[i] >> 16;
        // The first entry outside the table ends the loading. The entries before it stay, and
        // returning true keeps the built-in tables from being used.
        if (scancode > ATKBD_KEYMAP_SIZE - 1) {
            dev_warn(dev, "invalid scancode %#x in FW keymap entry %d\n", scancode, i);
            kfree(ptr);
            return true;
        }
        kbd->keycode[scancode] = u16(ptr[i]);
    }
    kfree(ptr);
    return true;
}

// Rebuilds the lookup from set, translated and scroll, so those must be final before the call.
// Remapped keys and a force_release list written earlier are cleared in the process.
void atkbd_set_keycode_table(atkbd *kbd)
{
    memset(kbd->keycode, 0, sizeof kbd->keycode);
    bitmap_zero(kbd->force_release_mask, ATKBD_KEYMAP_SIZE);
    // With a firmware map none of the steps below run: no scroll codes, no Korean keys, and an
    // empty force-release mask.
    if (atkbd_get_keymap_from_fwnode(kbd))
        return;
    if (kbd->translated) {
        for (unsigned i = 0; i < 128; i++) {
            unsigned scancode = atkbd_unxlate_table[i];
            // Index i is the translated code: 0x1e maps to set-2 code 0x1c and so to key code 30.
            // The upper half is for codes after 0xe0: 0x48 is stored at 0xc8 and looked up as 0x75
            // | 0x80 = 0xf5, key code 103.
            kbd->keycode[i] = atkbd_set2_keycode[scancode];
            kbd->keycode[i | 0x80] = atkbd_set2_keycode[scancode | 0x80];
            if (kbd->scroll)
                for (const auto &k : atkbd_scroll_keys)
                    if ((scancode | 0x80) == k.set2)
                        kbd->keycode[i | 0x80] = k.keycode;
        }
    } else if (kbd->set == 3) {
        memcpy(kbd->keycode, atkbd_set3_keycode, sizeof kbd->keycode);
    } else {
        memcpy(kbd->keycode, atkbd_set2_keycode, sizeof kbd->keycode);
        if (kbd->scroll)
            for (const auto &k : atkbd_scroll_keys)
                kbd->keycode[k.set2] = k.keycode;
    }
    // The Korean keys send only a make code: they are released at once.
    unsigned scancode = atkbd_compat_scancode(kbd, ATKBD_RET_HANGEUL);
    // With no prefix pending, the index is 0x172 when decoding set 2 and 0xf2 when decoding set 3.
    kbd->keycode[scancode] = KEY_HANGEUL;
    __set_bit(scancode, kbd->force_release_mask);
    scancode = atkbd_compat_scancode(kbd, ATKBD_RET_HANJA);
    kbd->keycode[scancode] = KEY_HANJA;
    __set_bit(scancode, kbd->force_release_mask);
}

// Fills in a fresh input device from the state. It runs after the keycode table is built, because
// the key bits come from that table and the name from the set, and before the device is
// registered.
void atkbd_set_device_attrs(atkbd *kbd)
{
    input_dev *dev = kbd->dev;
    serio_port *serio = kbd->ps2.serio;
    if (kbd->extra)
        snprintf(kbd->name, sizeof kbd->name, "AT Set 2 Extra keyboard");
    else
        snprintf(kbd->name, sizeof kbd->name, "AT %s Set %d keyboard", kbd->translated ? "Translated" : "Raw",
                 kbd->set);
    snprintf(kbd->phys, sizeof kbd->phys, "%s/input0", serio->phys);
    dev->name = kbd->name;
    dev->phys = kbd->phys;
    dev->id.bustype = BUS_I8042;
    dev->id.vendor = 0x0001;
    dev->id.product = kbd->translated ? 1 : kbd->set;
    dev->id.version = kbd->id;
    dev->event = atkbd_event;
    dev->dev.parent = &serio->dev;
    // atkbd_event finds the port's state through this pointer.
    dev_set_drvdata(&dev->dev, kbd);

    __set_bit(INPUT_TYPE_KEY, dev->evbit);
    __set_bit(INPUT_TYPE_REPEAT, dev->evbit);
    __set_bit(INPUT_TYPE_MISC, dev->evbit);
    if (kbd->write) {
        __set_bit(INPUT_TYPE_LED, dev->evbit);
        __set_bit(LED_NUML, dev->ledbit);
        __set_bit(LED_CAPSL, dev->ledbit);
        __set_bit(LED_SCROLLL, dev->ledbit);
    }
    if (kbd->extra) {
        __set_bit(LED_COMPOSE, dev->ledbit);
        __set_bit(LED_SUSPEND, dev->ledbit);
        __set_bit(LED_SLEEP, dev->ledbit);
        __set_bit(LED_MUTE, dev->ledbit);
        __set_bit(LED_MISC, dev->ledbit);
    }
    if (!kbd->softrepeat) {
        // Matches the rate byte 0 sent by atkbd_reset_state. With software repeat the driver
        // leaves both values alone.
        dev->rep[INPUT_REPEAT_DELAY] = 250;
        dev->rep[INPUT_REPEAT_PERIOD] = 33;
    }
    __set_bit(MSC_SCAN, dev->mscbit);
    // This bit is all that softraw changes here: atkbd_receive_byte reports MSC_RAW for the raw
    // bytes in both modes.
    if (!kbd->softraw)
        __set_bit(MSC_RAW, dev->mscbit);
    if (kbd->scroll) {
        __set_bit(INPUT_TYPE_REL, dev->evbit);
        __set_bit(REL_WHEEL, dev->relbit);
        __set_bit(REL_HWHEEL, dev->relbit);
        __set_bit(BTN_MIDDLE, dev->keybit);
    }
    // The input core gets the port's own table and not a copy, so a remapped key takes effect in
    // the decoder at once.
    dev->keycode = kbd->keycode;
    dev->keycodesize = sizeof(unsigned short);
    dev->keycodemax = ATKBD_KEYMAP_SIZE;
    for (unsigned i = 0; i < ATKBD_KEYMAP_SIZE; i++) {
        unsigned short k = kbd->keycode[i];
        // Leaves out unknown, ignored and scroll entries, as well as codes past the end of the key
        // bitmap.
        if (k && k != ATKBD_KEY_NULL && k < ATKBD_SPECIAL && k < INPUT_KEY_CNT)
            __set_bit(k, dev->keybit);
    }
}

void atkbd_parse_fwnode_data(atkbd *kbd)
{
    device *dev = &kbd->ps2.serio->dev;
    int n = device_property_read_u32_array(dev, "function-row-physmap", nullptr, 0);
    // The count is stored when the list fits and was read completely. Otherwise it stays 0, which
    // hides the function_row_physmap attribute.
    if (n > 0 && n <= int(VIVALDI_MAX_FUNCTION_ROW_KEYS) &&
        !device_property_read_u32_array(dev, "function-row-physmap", kbd->vdata.function_row_physmap, size_t(n)))
        kbd->vdata.num_function_row_keys = unsigned(n);
}

int atkbd_connect(serio_port *serio, serio_driver *drv)
{
    // The zeroed memory matters: enabled, write, translated, emul and the masks all start out
    // cleared.
    auto *kbd = static_cast<atkbd *>(kzalloc(sizeof(atkbd), GFP_KERNEL));
    input_dev *dev = input_allocate_device();
    int err = -ENOMEM;
    if (!kbd || !dev)
        goto fail1;
    kbd->dev = dev;
    ps2_init(&kbd->ps2, serio, atkbd_pre_receive_byte, atkbd_receive_byte);
    INIT_DELAYED_WORK(&kbd->event_work, atkbd_event_work);
    mutex_init(&kbd->mutex_);
    switch (serio->id.type) {
    case SERIO_8042_XL:
        kbd->translated = true;
        fallthrough;
    case SERIO_8042:
        // Other port types, such as the serial adapter, keep write false and are decoded without
        // being probed.
        if (serio->write)
            kbd->write = true;
        break;
    default:
        break;
    }
    kbd->softraw = atkbd_softraw;
    kbd->softrepeat = atkbd_softrepeat;
    kbd->scroll = atkbd_scroll;
    if (kbd->softrepeat)
        kbd->softraw = true;

    // Bytes can arrive from here on, but enabled is still false, so the decoder drops them until
    // atkbd_enable.
    err = serio_open(serio, drv);
    if (err)
        goto fail2;
    if (kbd->write) {
        if (atkbd_probe(kbd)) {
            err = -ENODEV;
            goto fail3;
        }
        kbd->set = atkbd_select_set(kbd, atkbd_set, atkbd_extra);
        atkbd_reset_state(kbd);
    } else {
        kbd->set = 2;
        kbd->id = 0xab00;
    }
    atkbd_parse_fwnode_data(kbd);
    // The order counts: the table needs the set chosen above, the device attributes need the
    // table, and the decoder may start once both are in place.
    atkbd_set_keycode_table(kbd);
    atkbd_set_device_attrs(kbd);
    // The decoder starts before the keyboard is told to send, so the first key is not dropped.
    atkbd_enable(kbd);
    if (kbd->write)
        atkbd_activate(kbd);
    err = input_register_device(kbd->dev);
    if (err)
        goto fail3;
    return 0;

fail3:
    atkbd_disable(kbd);
    serio_close(serio);
fail2:
    serio_set_drvdata(serio, nullptr);
fail1:
    // Also reached when one of the two allocations failed, so both calls must accept null.
    input_free_device(dev);
    kfree(kbd);
    return err;
}

void atkbd_disconnect(serio_port *serio)
{
    atkbd *kbd = atkbd_of(serio);
    // From here no byte touches the input device, and a run of the event work just rearms itself
    // instead of sending commands, until it is cancelled below.
    atkbd_disable(kbd);
    input_unregister_device(kbd->dev);
    // The work may still be pending or running; once it has finished nothing schedules it.
    cancel_delayed_work_sync(&kbd->event_work);
    serio_close(serio);
    serio_set_drvdata(serio, nullptr);
    kfree(kbd);
}

// Stops decoding and puts the keyboard back to its default settings. Nothing is freed, so the
// state stays valid for a later disconnect.
void atkbd_cleanup(serio_port *serio)
{
    atkbd *kbd = atkbd_of(serio);
    atkbd_disable(kbd);
    ps2_command(&kbd->ps2, nullptr, ATKBD_CMD_RESET_DEF);
}

int atkbd_reconnect(serio_port *serio)
{
    atkbd *kbd = atkbd_of(serio);
    serio_driver *drv = serio->drv;
    if (!kbd || !drv) {
        dev_dbg(&serio->dev, "reconnect request, but serio is disconnected, ignoring...\n");
        return -1;
    }
    mutex_lock(&kbd->mutex_);
    int retval = 0;
    atkbd_disable(kbd);
    if (kbd->write) {
        retval = atkbd_probe(kbd);
        if (retval)
            goto out;
        // The keycode table and the registered input device were built for the old set, so a
        // keyboard that now ends up in another one is refused and the port stays disabled.
        if (kbd->set != atkbd_select_set(kbd, kbd->set, kbd->extra)) {
            retval = -EIO;
            goto out;
        }
        // The probe may have reset the keyboard, so the lamps, and below them the repeat rate, are
        // sent again from the input device's state.
        atkbd_set_leds(kbd);
        if (!kbd->softrepeat)
            atkbd_set_repeat_rate(kbd);
    }
    // Whatever the keyboard was in the middle of sending before is gone.
    kbd->xl_bit = 0;
    kbd->emul = 0;
    atkbd_enable(kbd);
    if (kbd->write)
        atkbd_activate(kbd);
out:
    mutex_unlock(&kbd->mutex_);
    return retval;
}

// Sysfs attributes of the port.

// Runs one attribute change with the keyboard disabled, under the state's mutex.
ssize_t atkbd_attr_set_helper(device *dev, const char *buf, size_t count,
                              ssize_t (*handler)(atkbd *, const char *, size_t))
{
    atkbd *kbd = atkbd_of(to_serio_port(dev));
    // A signal during the wait returns an error before anything has changed.
    int retval = mutex_lock_interruptible(&kbd->mutex_);
    if (retval)
        return retval;
    // Keeps the decoder out while the handler swaps tables or devices, and holds back a pending
    // LED update, which needs the same mutex. The port is enabled again whether or not the handler
    // succeeded.
    atkbd_disable(kbd);
    ssize_t ret = handler(kbd, buf, count);
    atkbd_enable(kbd);
    mutex_unlock(&kbd->mutex_);
    return ret;
}

// A decimal 0 or 1.
int atkbd_parse_flag(const char *buf, unsigned *value)
{
    // Accepts one trailing newline, so values written with echo parse.
    int err = kstrtouint(buf, 10, value);
    if (err)
        return err;
    return *value > 1 ? -EINVAL : 0;
}

// Replaces the input device after a change of the decoding: change() applies it to the state
// (with the new device in place), undo() puts the old values back when registering fails.
struct atkbd_saved {
    input_dev *dev;
    u8 set;
    bool extra, scroll, softrepeat, softraw;
};

atkbd_saved atkbd_save(atkbd *kbd)
{
    return {kbd->dev, kbd->set, kbd->extra, kbd->scroll, kbd->softrepeat, kbd->softraw};
}

void atkbd_restore(atkbd *kbd, const atkbd_saved &s)
{
    kbd->dev = s.dev;
    kbd->set = s.set;
    kbd->extra = s.extra;
    kbd->scroll = s.scroll;
    kbd->softrepeat = s.softrepeat;
    kbd->softraw = s.softraw;
    // The table itself is not saved but rebuilt, which has to come last because it reads the
    // fields restored above.
    atkbd_set_keycode_table(kbd);
}

// Registers the prepared new device; on failure the old one and the old values stay.
ssize_t atkbd_finish_replace(atkbd *kbd, const atkbd_saved &old, size_t count)
{
    atkbd_set_device_attrs(kbd);
    int err = input_register_device(kbd->dev);
    if (err) {
        // kbd->dev is still the new device here; after atkbd_restore it is the old one again, so
        // the order cannot be swapped.
        input_free_device(kbd->dev);
        atkbd_restore(kbd, old);
        return err;
    }
    // The old device goes away after its replacement is registered, so a failure leaves the user
    // with the old one. Unregistering also drops the driver's reference, so it needs no separate
    // free.
    input_unregister_device(old.dev);
    return ssize_t(count);
}

// Applies change() with a new input device in place of the old one.
template <typename F> ssize_t atkbd_replace_dev(atkbd *kbd, size_t count, F change)
{
    // Taken before kbd->dev is overwritten, as the copy then holds the one pointer to the old
    // device.
    atkbd_saved old = atkbd_save(kbd);
    input_dev *new_dev = input_allocate_device();
    if (!new_dev)
        return -ENOMEM;
    kbd->dev = new_dev;
    // change() cannot report failure; what it leaves in the state is what gets registered.
    change();
    return atkbd_finish_replace(kbd, old, count);
}

// A 0-or-1 attribute: parsed, refused without "write" when it needs it, applied when it
// changes the current value.
template <typename F>
ssize_t atkbd_set_flag(atkbd *kbd, const char *buf, size_t count, bool needs_write, bool now, F change)
{
    unsigned value;
    int err = atkbd_parse_flag(buf, &value);
    if (err)
        return err;
    if (needs_write && !kbd->write)
        return -EIO;
    // Writing the current value succeeds without replacing the device, so programs that have it
    // open do not lose it.
    if (now == bool(value))
        return ssize_t(count);
    return atkbd_replace_dev(kbd, count, [&] { change(bool(value)); });
}

ssize_t atkbd_set_extra(atkbd *kbd, const char *buf, size_t count)
{
    return atkbd_set_flag(kbd, buf, count, true, kbd->extra, [kbd](bool value) {
        // The value is a request: a keyboard that refuses the extended keys leaves extra at false,
        // and the attribute then reads 0 although 1 was written.
        kbd->set = atkbd_select_set(kbd, kbd->set, value);
        atkbd_activate(kbd);
        atkbd_set_keycode_table(kbd);
    });
}

ssize_t atkbd_set_scroll(atkbd *kbd, const char *buf, size_t count)
{
    return atkbd_set_flag(kbd, buf, count, false, kbd->scroll, [kbd](bool value) {
        kbd->scroll = value;
        atkbd_set_keycode_table(kbd);
    });
}

ssize_t atkbd_set_softrepeat(atkbd *kbd, const char *buf, size_t count)
{
    return atkbd_set_flag(kbd, buf, count, true, kbd->softrepeat, [kbd](bool value) {
        kbd->softrepeat = value;
        // Turning software repeat off again does not clear softraw.
        if (kbd->softrepeat)
            kbd->softraw = true;
    });
}

ssize_t atkbd_set_softraw(atkbd *kbd, const char *buf, size_t count)
{
    return atkbd_set_flag(kbd, buf, count, false, kbd->softraw, [kbd](bool value) { kbd->softraw = value; });
}

ssize_t atkbd_set_set(atkbd *kbd, const char *buf, size_t count)
{
    unsigned value;
    int err = kstrtouint(buf, 10, &value);
    if (err)
        return err;
    if (value != 2 && value != 3)
        return -EINVAL;
    if (!kbd->write)
        return -EIO;
    if (kbd->set == value)
        return ssize_t(count);
    return atkbd_replace_dev(kbd, count, [kbd, value] {
        // Stores the set the keyboard ended up in, not the one asked for. On a translating port,
        // writing 3 still gives 2.
        kbd->set = atkbd_select_set(kbd, int(value), kbd->extra);
        atkbd_reset_state(kbd);
        atkbd_activate(kbd);
        atkbd_set_keycode_table(kbd);
    });
}

ssize_t atkbd_set_force_release(atkbd *kbd, const char *buf, size_t count)
{
    // Parsed into a local mask first, so a malformed list leaves the active one alone. The numbers
    // are decimal table indexes: "3,16-18" marks 3, 16, 17 and 18.
    DECLARE_BITMAP(new_mask, ATKBD_KEYMAP_SIZE);
    int err = bitmap_parselist(buf, new_mask, ATKBD_KEYMAP_SIZE);
    if (err)
        return err;
    memcpy(kbd->force_release_mask, new_mask, sizeof kbd->force_release_mask);
    return ssize_t(count);
}

// Declares the show function, which is written out below, and defines a store that runs atkbd_set_
// plus the name through atkbd_attr_set_helper. A new attribute needs both functions and an entry
// in atkbd_attributes.
#define ATKBD_ATTR(name)                                                                           \
    ssize_t name##_show(device *dev, device_attribute *, char *buf);                               \
    ssize_t name##_store(device *dev, device_attribute *, const char *buf, size_t count)           \
    {                                                                                              \
        return atkbd_attr_set_helper(dev, buf, count, atkbd_set_##name);                           \
    }                                                                                              \
    device_attribute atkbd_attr_##name = {{#name, 0644}, name##_show, name##_store};

ATKBD_ATTR(extra)
ATKBD_ATTR(force_release)
ATKBD_ATTR(scroll)
ATKBD_ATTR(set)
ATKBD_ATTR(softrepeat)
ATKBD_ATTR(softraw)

atkbd *atkbd_of_dev(device *dev) { return atkbd_of(to_serio_port(dev)); }

ssize_t extra_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", atkbd_of_dev(dev)->extra ? 1 : 0); }
ssize_t force_release_show(device *dev, device_attribute *, char *buf)
{
    // Prints the mask as a list of ranges, the same form that the store accepts.
    return sysfs_emit(buf, "%*pbl\n", int(ATKBD_KEYMAP_SIZE), atkbd_of_dev(dev)->force_release_mask);
}
ssize_t scroll_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", atkbd_of_dev(dev)->scroll ? 1 : 0); }
ssize_t set_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", atkbd_of_dev(dev)->set); }
ssize_t softrepeat_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", atkbd_of_dev(dev)->softrepeat ? 1 : 0);
}
ssize_t softraw_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", atkbd_of_dev(dev)->softraw ? 1 : 0); }
ssize_t err_count_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%lu\n", atkbd_of_dev(dev)->err_count); }
ssize_t function_row_physmap_show(device *dev, device_attribute *, char *buf)
{
    return vivaldi_function_row_physmap_show(&atkbd_of_dev(dev)->vdata, buf);
}

device_attribute atkbd_attr_err_count = {{"err_count", 0444}, err_count_show, nullptr};
device_attribute atkbd_attr_function_row_physmap = {{"function_row_physmap", 0444}, function_row_physmap_show, nullptr};

sysfs_attribute *atkbd_attributes[] = {&atkbd_attr_extra.attr,      &atkbd_attr_force_release.attr,
                                       &atkbd_attr_scroll.attr,     &atkbd_attr_set.attr,
                                       &atkbd_attr_softrepeat.attr, &atkbd_attr_softraw.attr,
                                       &atkbd_attr_err_count.attr,  &atkbd_attr_function_row_physmap.attr,
                                       nullptr};

umode_t atkbd_attr_is_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    device *dev = kobj_to_dev(kobj);
    atkbd *kbd = atkbd_of(to_serio_port(dev));
    // Returning 0 hides the file when the firmware gave no usable function-row map; the other
    // attributes keep their own modes.
    if (attr == &atkbd_attr_function_row_physmap.attr && (!kbd || !kbd->vdata.num_function_row_keys))
        return 0;
    return attr->mode;
}

attribute_group atkbd_attribute_group = {.is_visible = atkbd_attr_is_visible, .attrs = atkbd_attributes};
const attribute_group *atkbd_attribute_groups[] = {&atkbd_attribute_group, nullptr};

// A port matches by type, and a serial port must also carry the PS2SER protocol. The zero entry
// ends the table.
const serio_id atkbd_serio_ids[] = {
    {SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER},
    {0, 0, 0, 0},
};

// Bytes enter through ps2_interrupt, which keeps replies to running commands and passes the rest
// to the two callbacks that atkbd_connect registered with ps2_init.
serio_driver atkbd_drv = {
    .description = "AT and PS/2 keyboard driver",
    .id_table = atkbd_serio_ids,
    .interrupt = ps2_interrupt,
    .connect = atkbd_connect,
    .reconnect = atkbd_reconnect,
    .disconnect = atkbd_disconnect,
    .cleanup = atkbd_cleanup,
    .driver = {.name = "atkbd", .dev_groups = atkbd_attribute_groups},
};

} // namespace

int atkbd_init() { return serio_register_driver(&atkbd_drv); }
device_initcall(atkbd_init);

} // namespace vorel
