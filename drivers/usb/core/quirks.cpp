// Device quirks: the built-in tables of known-broken devices (by vendor and product, by
// interface class, and endpoints to ignore) and the run-time list of "usbcore.quirks", which
// together give each device its quirk word during enumeration.
#include "usb.h"

#include <vorel/kernel.h>
#include <vorel/hexdump.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// One parsed entry of the run-time list: a device identified by exact vendor and product, and the
// bits to toggle in its quirk word. The ids are in CPU byte order, so descriptor fields are
// converted before comparison.
struct quirk_entry {
    u16 vid;
    u16 pid;
    u32 flags;
};

// Guards quirk_list and quirk_count, which change together. A device being enumerated while the
// parameter is written sees either the old list or the new one, never a mixture.
DEFINE_MUTEX(quirk_mutex);
// The list lives in place: the parameter is set from the boot command line before the heap
// exists, and a text of at most 127 characters holds at most 21 entries of "v:p:f".
constexpr unsigned QUIRK_LIST_MAX = 32;
quirk_entry quirk_list[QUIRK_LIST_MAX];
// Number of valid entries at the front of quirk_list. Whatever lies beyond it may be left over
// from an earlier, longer list, so readers must stop here. It starts at zero, which makes lookups
// find nothing until the parameter is set.
unsigned quirk_count;
// Text of the parameter as last accepted, including its terminator; this is what a read of the
// parameter returns.
char quirks_param[128];

// The quirk bit of each letter of "usbcore.quirks", 'a' first.
constexpr u32 quirk_letters[] = {
    USB_QUIRK_STRING_FETCH_255,
    USB_QUIRK_RESET_RESUME,
    USB_QUIRK_NO_SET_INTF,
    USB_QUIRK_CONFIG_INTF_STRINGS,
    USB_QUIRK_RESET,
    USB_QUIRK_HONOR_BNUMINTERFACES,
    USB_QUIRK_DELAY_INIT,
    USB_QUIRK_LINEAR_UFRAME_INTR_BINTERVAL,
    USB_QUIRK_DEVICE_QUALIFIER,
    USB_QUIRK_IGNORE_REMOTE_WAKEUP,
    USB_QUIRK_NO_LPM,
    USB_QUIRK_LINEAR_FRAME_INTR_BINTERVAL,
    USB_QUIRK_DISCONNECT_SUSPEND,
    USB_QUIRK_DELAY_CTRL_MSG,
    USB_QUIRK_HUB_SLOW_RESET,
    USB_QUIRK_SHORT_SET_ADDRESS_REQ_TIMEOUT,
    USB_QUIRK_FORCE_ONE_CONFIG,
};

// A hexadecimal 16-bit number filling the whole field.
bool parse_hex16(const char *s, u16 *out)
{
    // A missing field arrives as null from strsep and a blank one as an empty string; both are
    // refused, so "::k" is no entry for device 0000:0000.
    if (!s || !*s)
        return false;
    unsigned v = 0;
    for (; *s; s++) {
        // Both letter cases are accepted, but any other character refuses the whole field. That
        // includes the x of a "0x" prefix, so ids are written bare, as in "0781".
        int d = hex_to_bin(*s);
        if (d < 0)
            return false;
        v = v * 16 + unsigned(d);
        // Testing after every digit keeps v from overflowing: it is at most 0xffff before a step,
        // so at most 0xfffff after it. Leading zeros do no harm: "00781" still gives 0x0781, while
        // "10000" is refused.
        if (v > 0xffff)
            return false;
    }
    *out = u16(v);
    return true;
}

// Handles a write of the parameter by storing the text and rebuilding the whole list from it;
// entries of the previous list are not kept. Entries have the form vendor:product:letters and are
// separated by commas. For example "0781:5583:k,1532:0116:bg" gives two entries, the first with
// the no-LPM bit, the second with reset-resume and delayed initialisation.
int quirks_param_set(const char *value, const kernel_param *kp)
{
    // Stores the text first. A value too long for the buffer is refused here, before the list is
    // touched, so text and list both stay as they were. A null value is treated as an empty text
    // and so clears the list.
    int err = param_set_copystring(value ? value : "", kp);
    if (err)
        return err;
    // Parsing works on a copy because strsep overwrites each separator with a terminator. Run on
    // quirks_param itself, it would cut the text that a later read returns down to the first
    // vendor id.
    char val[sizeof quirks_param];
    strscpy(val, quirks_param, sizeof val);

    mutex_lock(&quirk_mutex);
    unsigned i = 0;
    char *rest = val;
    if (*val) {
        // strsep returns null once the text is used up, which ends the loop. The count is tested
        // before an entry is parsed, so i never indexes past the end of the array.
        for (char *entry = strsep(&rest, ","); entry && i < QUIRK_LIST_MAX; entry = strsep(&rest, ",")) {
            char *field = entry;
            // Two cuts at ':' take off the ids and leave field at the letters. If a separator is
            // missing, strsep sets field to null and the later parts come out null, which the test
            // below catches. For "0781:5583" the ids are valid but flags_s is null.
            char *vid_s = strsep(&field, ":");
            char *pid_s = strsep(&field, ":");
            char *flags_s = field;
            u16 vid, pid;
            // The first malformed entry ends parsing, but those before it remain in force and the
            // write still succeeds. In "0781:5583:k,oops,1532:0116:g" only the first device is
            // listed; the third entry is never reached. A trailing comma is harmless, since the
            // empty entry after it just stops the loop.
            if (!parse_hex16(vid_s, &vid) || !parse_hex16(pid_s, &pid) || !flags_s || !*flags_s)
                break;
            u32 flags = 0;
            // Letters combine by OR, so their order and repetition don't matter: "bk" equals
            // "kbk". With 17 bits in the table the valid range is 'a' to 'q'. Other characters are
            // skipped rather than refused, which also disposes of the newline that a shell write
            // leaves after the last entry.
            for (const char *f = flags_s; *f; f++)
                if (*f >= 'a' && *f < char('a' + ARRAY_SIZE(quirk_letters)))
                    flags |= quirk_letters[*f - 'a'];
            // An entry whose letters were all unknown is stored with flags 0. It toggles nothing,
            // yet still hides a later entry for the same device, because the lookup stops at the
            // first match.
            quirk_list[i++] = {vid, pid, flags};
        }
    }
    // Published after the entries are written and while the mutex is held, so no lookup can count
    // entries that aren't filled in yet. An empty text arrives here with i at 0 and empties the
    // list.
    quirk_count = i;
    mutex_unlock(&quirk_mutex);
    return 0;
}

// Writing goes through the parser above, while reading uses the stock string getter, which returns
// the stored text and not a rendering of the parsed list. Parts that parsing ignored therefore
// still show up on reading.
const kernel_param_ops quirks_param_ops = {
    .flags = 0,
    .set = quirks_param_set,
    .get = param_get_string,
    .free = nullptr,
};

// Gives the stock string helpers the buffer and its size; the size is what makes an overlong write
// fail instead of running past quirks_param.
kparam_string quirks_param_string = {sizeof(quirks_param), quirks_param};

} // namespace

// Mode 0644 lets everyone read the list and root change it while the system runs. A change affects
// devices examined afterwards; the quirk words of devices already enumerated are not recomputed.
module_param_cb("usbcore.", quirks, &quirks_param_ops, &quirks_param_string, 0644);

// Devices by vendor and product; driver_info holds their quirk bits.
static const usb_device_id usb_quirk_list[] = {
    {USB_DEVICE_ID_MATCH_DEVICE, 0x03f0, 0x0701, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0638, 0x0a13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x10d6, 0x2200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0204, 0x6025, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x041e, 0x3020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0424, 0x3503, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x045e, 0x00e1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x045e, 0x0770, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046a, 0x0023, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x08c1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x08c2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x08c3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x08c5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x08c6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x08c7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0471, 0x0155, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x047f, 0xc008, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x047f, 0xc013, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04e7, 0x0009, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04e7, 0x0030, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0582, 0x0007, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0582, 0x0027, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x058f, 0x9254, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x05ac, 0x021a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x05cc, 0x2267, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x06bd, 0x0001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x06f8, 0x0804, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x06f8, 0x3005, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0763, 0x0192, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x08ec, 0x1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0955, 0x7018, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0955, 0x7019, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0955, 0x7418, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0955, 0x7721, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0955, 0x7c18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0955, 0x7e19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0955, 0x7f21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0a5c, 0x2021, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0a92, 0x0091, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1235, 0x0061, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1516, 0x8628, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0x1018, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0x1019, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x8086, 0xf1a5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0971, 0x2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1bc3, 0x0003, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0218, 0x0201, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0218, 0x0401, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04b4, 0x0526, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04d8, 0x000c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04e8, 0x6601, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x06a3, 0x0006, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0926, 0x3333, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0bda, 0x0151, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1c75, 0x0204, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2040, 0x7200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x4296, 0x7570, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1908, 0x1315, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x03f0, 0x3f40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x082d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x0841, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x0843, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x085b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x085c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x0847, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x0848, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x0853, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0xc122, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0781, 0x5596, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0781, 0x55a3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x090c, 0x1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x090c, 0x2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1b1c, 0x1b33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1b1c, 0x1b36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1532, 0x0116, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1a0a, 0x0200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04f3, 0x0089, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x100},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04f3, 0x009b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x100},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04f3, 0x010c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x100},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04f3, 0x0125, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x100},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04f3, 0x016f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x100},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04f3, 0x21b8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x100},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0b05, 0x17e0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x200},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0c45, 0x7056, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x200},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x045e, 0x07c6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x086c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x04f3, 0x0381, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x05e3, 0x0612, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x05e3, 0x0616, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0781, 0x5583, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0781, 0x5591, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0781, 0x55ae, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0853, 0x011b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0951, 0x1666, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0930, 0x1408, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0bda, 0x0487, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0bda, 0x8153, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0fce, 0x0dde, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1532, 0x0e05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0x720c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0x721e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0xa387, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0xa391, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0xa392, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1de1, 0xc102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1edb, 0xbd3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1edb, 0xbd4f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1f75, 0x0917, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2109, 0x0711, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2386, 0x3114, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2386, 0x3119, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2386, 0x350e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2ca3, 0x0031, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2ce3, 0x9563, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x400},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0x0825, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x402},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x413c, 0xb062, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x402},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x067b, 0x2731, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x440},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0904, 0x6101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x800},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0904, 0x6102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x800},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0904, 0x6103, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x800},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x03f0, 0xa31d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1235, 0x8211, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x12d1, 0x15bb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x12d1, 0x15c1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x12d1, 0x15c3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0xa012, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x09a1, 0x0028, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1b1c, 0x1b13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2040},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1b1c, 0x1b15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2040},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1b1c, 0x1b20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2040},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1b1c, 0x1b38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2040},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x1a40, 0x0101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x06f8, 0xb000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0926, 0x0202, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0926, 0x0208, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2c48, 0x0132, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x07ca, 0x2553, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0b05, 0x1ab9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x0fd9, 0x009b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x2b89, 0x5871, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x32ed, 0x0401, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x5131, 0x2007, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40000},
    {},
};

// Devices directly below a root hub whose controller resumes them badly.
static const usb_device_id usb_amd_resume_quirk_list[] = {
    {USB_DEVICE_ID_MATCH_DEVICE, 0x17ef, 0x602e, 0, 0, 0, 0, 0, 0, 0, 0, 0, USB_QUIRK_RESET_RESUME},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x093a, 0x2500, 0, 0, 0, 0, 0, 0, 0, 0, 0, USB_QUIRK_RESET_RESUME},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x093a, 0x2510, 0, 0, 0, 0, 0, 0, 0, 0, 0, USB_QUIRK_RESET_RESUME},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x093a, 0x2521, 0, 0, 0, 0, 0, 0, 0, 0, 0, USB_QUIRK_RESET_RESUME},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x03f0, 0x2b4a, 0, 0, 0, 0, 0, 0, 0, 0, 0, USB_QUIRK_RESET_RESUME},
    {USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0xc05a, 0, 0, 0, 0, 0, 0, 0, 0, 0, USB_QUIRK_RESET_RESUME},
    {},
};

// Devices by vendor and the class of an interface.
static const usb_device_id usb_interface_quirk_list[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_INFO, 0x046d, 0, 0, 0, 0, 0, 0, 14, 1, 0, 0,
     USB_QUIRK_RESET_RESUME},
    {},
};

// Endpoints to drop while parsing; driver_info is the endpoint address.
static const usb_device_id usb_endpoint_ignore[] = {
    {USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x06f8, 0xb000, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x01},
    {USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x06f8, 0xb000, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x81},
    {USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x0926, 0x0202, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x85},
    {USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x0926, 0x0208, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x85},
    {},
};

// True when some configuration has an interface whose first setting matches the row.
static bool usb_match_any_interface(usb_device *udev, const usb_device_id *id)
{
    // The interface descriptors hang off config, so before the configurations are read there is
    // nothing to compare and the answer is no match.
    if (!udev->config)
        return false;
    // All configurations are examined, not just an active one, so the result doesn't depend on
    // which one is chosen later.
    for (unsigned i = 0; i < udev->descriptor.bNumConfigurations; ++i) {
        usb_host_config *cfg = &udev->config[i];
        for (unsigned j = 0; j < cfg->desc.bNumInterfaces; ++j) {
            usb_interface_cache *cache = cfg->intf_cache[j];
            // A slot may have no cache, or one without settings; both are passed over, as
            // altsetting[0] below needs at least one element.
            if (!cache || cache->num_altsetting == 0)
                continue;
            if (usb_match_one_id_intf(udev, &cache->altsetting[0], id))
                return true;
        }
    }
    return false;
}

// Walks a table and collects the bits of every row that fits the device. Used for the device, the
// resume and the interface table alike; the row's match flags decide whether interfaces are looked
// at too.
static u32 usb_detect_static_quirks(usb_device *udev, const usb_device_id *id)
{
    u32 quirks = 0;
    // The empty last row has match_flags 0 and ends the walk. Each table passed in must keep that
    // row, and no real row may have zero flags, or the rows after it would be ignored.
    for (; id->match_flags; id++) {
        if (!usb_match_device(udev, id))
            continue;
        // The device match alone isn't enough for a row that names an interface class. Without
        // this second test, such a row in usb_interface_quirk_list would apply to every device of
        // the vendor, whatever its interfaces are.
        if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_INFO) && !usb_match_any_interface(udev, id))
            continue;
        // There is no early exit: a device listed in two rows, with 0x2 and 0x40, gets 0x42.
        // Splitting bits over several rows is therefore allowed, and row order has no effect.
        quirks |= u32(id->driver_info);
    }
    return quirks;
}

// Looks the device up in the run-time list. Unlike the table walk it takes the first matching
// entry alone, so for a device listed twice the later letters are not added. Returns 0, which
// toggles nothing, if the device isn't listed.
static u32 usb_detect_dynamic_quirks(usb_device *udev)
{
    // Descriptors keep the little-endian order of the bus, and the list holds CPU order; the
    // conversion makes them comparable on any machine.
    u16 vid = le16_to_cpu(udev->descriptor.idVendor);
    u16 pid = le16_to_cpu(udev->descriptor.idProduct);
    u32 flags = 0;
    mutex_lock(&quirk_mutex);
    for (unsigned i = 0; i < quirk_count; i++) {
        if (vid == quirk_list[i].vid && pid == quirk_list[i].pid) {
            flags = quirk_list[i].flags;
            break;
        }
    }
    mutex_unlock(&quirk_mutex);
    return flags;
}

// Computes the device's quirk word from scratch out of the device table, the resume table where it
// applies, and the run-time list. It needs the device descriptor, but no configuration, so it can
// run early in enumeration.
void usb_detect_quirks(usb_device *udev)
{
    // A plain assignment, which discards earlier bits. usb_detect_interface_quirks adds to the
    // word and so has to run after this method, or its bits would be lost.
    udev->quirks = usb_detect_static_quirks(udev, usb_quirk_list);
    // No controller of this system has the resume flag; the list is kept for those that would.
    if (udev->level == 1 && udev->bus && bus_to_hcd(udev->bus)->amd_resume_bug)
        udev->quirks |= usb_detect_static_quirks(udev, usb_amd_resume_quirk_list);
    // XOR lets the run-time list both add and remove bits. With 0x402 from the tables, an entry of
    // 0x400 leaves 0x002, while the same entry for a device without table bits gives 0x400. It
    // must come after all the table bits are gathered, as it can cancel only what is already
    // there.
    udev->quirks ^= usb_detect_dynamic_quirks(udev);
    if (udev->quirks)
        dev_dbg(&udev->dev, "USB quirks for this device: 0x%x\n", udev->quirks);
    // Persistence is switched on by default but left untouched for devices that misbehave on
    // reset, since keeping a device across a power loss relies on resetting it. The test uses the
    // final word, so a run-time entry can tip it either way.
    if (!(udev->quirks & USB_QUIRK_RESET))
        udev->persist_enabled = 1;
}

// Second stage, for quirks tied to an interface class. It can find something only once the
// configurations are parsed, because the match reads their cached interfaces.
void usb_detect_interface_quirks(usb_device *udev)
{
    u32 quirks = usb_detect_static_quirks(udev, usb_interface_quirk_list);
    if (quirks)
        dev_dbg(&udev->dev, "USB interface quirks for this device: 0x%x\n", quirks);
    // Merged by OR after the run-time toggle has been applied, so a run-time entry can't remove a
    // bit that comes from this table: toggled off earlier, it would be set again here.
    udev->quirks |= quirks;
}

// Tells the descriptor parser whether to drop an endpoint. A row has to agree on the device, the
// interface number and the full endpoint address.
bool usb_endpoint_is_ignored(usb_device *udev, usb_host_interface *intf, usb_endpoint_descriptor *epd)
{
    // Spares ordinary devices the table walk, but also makes the bit a precondition: a new row in
    // usb_endpoint_ignore has no effect unless the device also gets this quirk. The quirk word
    // must therefore be set before endpoints are parsed.
    if (!(udev->quirks & USB_QUIRK_ENDPOINT_IGNORE))
        return false;
    for (const usb_device_id *id = usb_endpoint_ignore; id->match_flags; ++id) {
        if (!usb_match_device(udev, id))
            continue;
        // The interface number is compared with the setting being parsed, so an endpoint with the
        // same address in another interface is kept.
        if (!usb_match_one_id_intf(udev, intf, id))
            continue;
        // The address includes the direction in its top bit: 0x01 is OUT endpoint 1 and 0x81 is IN
        // endpoint 1. Dropping both directions takes two rows, as for device 06f8:b000.
        if (epd->bEndpointAddress == id->driver_info)
            return true;
    }
    return false;
}

// Empties the run-time list; later lookups return 0 and leave just the table quirks.
void usb_release_quirk_list()
{
    mutex_lock(&quirk_mutex);
    // The entries are static storage, so there is nothing to free and resetting the count is
    // enough. The parameter's text is not cleared: a read still returns it, and a new write fills
    // the list again.
    quirk_count = 0;
    mutex_unlock(&quirk_mutex);
}

} // namespace vorel
