// How input devices appear outside the event stream: the "input" class with its nodes under
// input/, the attributes of every device, its uevent variables and module alias, the files
// /proc/bus/input/devices and handlers, the minors of major 13, and the core's start-up.
#include "input-core.h"

#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/kasprintf.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

#include <uapi/vorel/poll.h>

namespace vorel {

// Presents input devices to user space through sysfs, uevents and /proc, and hands out the minors
// for their nodes. The attributes, uevent variables and /proc records draw on the same device
// fields, with the bitmap and alias printers shared between them. Those printers count the full
// length even when the buffer is too short, and their callers decide whether to cut or refuse. The
// /proc files walk the global lists under the input mutex, while pollers compare a change counter.
// At start-up the class comes first, then /proc, then the device numbers.
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
int input_devices_state;

namespace {

DEFINE_IDA(input_ida);
proc_dir_entry *proc_bus_input_dir;

constexpr size_t ATTR_PAGE = 4096;
// Bytes of the uevent buffer that the module alias must leave free.
constexpr int UEVENT_RESERVE = 96;

} // namespace

// The counter moves before the wake-up, so a woken poller already finds it different from the
// value it remembers.
void input_wakeup_procfs_readers()
{
    input_devices_state++;
    wake_up(&input_devices_poll_wait);
}

// Writes go to buf + len while len lies inside the buffer and have size 0 beyond it, so len goes
// on counting without writing. Words carry no leading zeros and zeros between words stay: 64-bit
// words 0x3, 0 and 0x1, lowest first, print as "1 0 3".
int input_print_bitmap(char *buf, int size, const unsigned long *bitmap, unsigned max, bool add_cr)
{
    int len = 0;
    bool skip_empty = true;
    for (int i = int(input_words(max)) - 1; i >= 0; i--) {
        // Word 0 is exempt from skipping, so an empty bitmap still prints something.
        if (skip_empty && !bitmap[i] && i)
            continue;
        skip_empty = false;
        len += snprintf(buf + (len < size ? len : size), size_t(len < size ? size - len : 0), "%lx%s", bitmap[i],
                        i > 0 ? " " : "");
    }
    if (add_cr)
        len += snprintf(buf + (len < size ? len : size), size_t(len < size ? size - len : 0), "\n");
    return len;
}

namespace {

// One list of the module alias: the letter, then every set code from min to max - 1 as "%X,".
int print_list(char *buf, int size, char name, const unsigned long *bm, unsigned min, unsigned max)
{
    // The letter appears even when no code follows, so an empty list has length 1. Codes 0x71 and
    // 0x72 under k give "k71,72,".
    int len = snprintf(buf, size_t(size > 0 ? size : 0), "%c", name);
    for (unsigned i = min; i < max; i++)
        if (test_bit(i, bm))
            len += snprintf(buf + (len < size ? len : size), size_t(len < size ? size - len : 0), "%X,", i);
    return len;
}

// For bus 3, vendor 0x1234, product 0xab, version 1 and event types 0 and 1 the text is
// "input:b0003v1234p00ABe0001-e0,1,". A null buf with size 0 only measures.
int print_head(char *buf, int size, const input_dev *dev)
{
    int len = snprintf(buf, size_t(size), "input:b%04Xv%04Xp%04Xe%04X-", dev->id.bustype, dev->id.vendor,
                       dev->id.product, dev->id.version);
    return len + print_list(buf + (len < size ? len : size), len < size ? size - len : 0, 'e', dev->evbit, 0,
                            INPUT_TYPE_MAX);
}

// The lists that follow the keys. Module aliases are matched as patterns against this text, so the
// letters and their order must stay as they are.
int print_tail(char *buf, int size, const input_dev *dev)
{
    struct {
        char name;
        const unsigned long *bm;
        unsigned max;
    } const lists[] = {{'r', dev->relbit, INPUT_REL_MAX},    {'a', dev->absbit, INPUT_ABS_MAX},
                       {'m', dev->mscbit, INPUT_MISC_MAX},   {'l', dev->ledbit, INPUT_LED_MAX},
                       {'s', dev->sndbit, INPUT_SOUND_MAX},  {'f', dev->ffbit, INPUT_FF_MAX},
                       {'w', dev->swbit, INPUT_SWITCH_MAX}};
    int len = 0;
    for (auto &l : lists)
        len += print_list(buf + (len < size ? len : size), len < size ? size - len : 0, l.name, l.bm, 0, l.max);
    return len;
}

// Lower key codes stay out of the alias; a device with only such keys shows a bare "k".
constexpr unsigned MODALIAS_KEY_MIN = 0x71;

} // namespace

int input_print_modalias(char *buf, int size, const input_dev *dev)
{
    // These three calls have no buffer and only measure the parts, so that the key list alone can
    // be shortened when the whole is too long.
    int head = print_head(nullptr, 0, dev);
    int keys = print_list(nullptr, 0, 'k', dev->keybit, MODALIAS_KEY_MIN, INPUT_KEY_MAX);
    int tail = print_tail(nullptr, 0, dev);
    // A listed key code takes at least three characters with its comma ("71,"), so keys <= 3 means
    // the bare letter and nothing to shorten. The 3 in the last test stands for "k+,", the least
    // that must fit between head and tail.
    if (head + keys + tail < size || keys <= 3 || head + tail + 3 >= size) {
        // Whole, or cut wherever the buffer ends.
        int len = print_head(buf, size, dev);
        len += print_list(buf + (len < size ? len : size), len < size ? size - len : 0, 'k', dev->keybit,
                          MODALIAS_KEY_MIN, INPUT_KEY_MAX);
        len += print_tail(buf + (len < size ? len : size), len < size ? size - len : 0, dev);
        return len < size ? len : size - 1;
    }
    // The key list is cut after a whole code (or its letter) and marked incomplete with "+,".
    int len = print_head(buf, size, dev);
    print_list(buf + len, size - len, 'k', dev->keybit, MODALIAS_KEY_MIN, INPUT_KEY_MAX);
    // Keeps space for the tail, the two marker characters and the terminating zero. With size 100,
    // a head of 40 and a tail of 30, room is 67: key text may fill 40 to 66, the marker ends at 68
    // at the latest, the tail at 98, and the zero goes to 99.
    int room = size - 1 - tail - 2; // the end of the kept key text
    int p = room - 1;
    // Going back to a comma drops a code that was cut in the middle, which would otherwise read as
    // a different key. The search ends at len at the latest, where the letter k stands.
    while (p > len && buf[p] != 'k' && buf[p] != ',')
        p--;
    p++;
    buf[p++] = '+';
    buf[p++] = ',';
    p += print_tail(buf + p, size - p, dev);
    return p;
}

namespace {

// Attributes.

ssize_t show_string(char *buf, const char *s) { return scnprintf(buf, ATTR_PAGE, "%s\n", s ? s : ""); }

// A name, phys or uniq that is not set reads as an empty line.
ssize_t name_show(device *d, device_attribute *, char *buf) { return show_string(buf, to_input_dev(d)->name); }
ssize_t phys_show(device *d, device_attribute *, char *buf) { return show_string(buf, to_input_dev(d)->phys); }
ssize_t uniq_show(device *d, device_attribute *, char *buf) { return show_string(buf, to_input_dev(d)->uniq); }

ssize_t modalias_show(device *d, device_attribute *, char *buf)
{
    int len = input_print_modalias(buf, int(ATTR_PAGE), to_input_dev(d));
    // An alias that fills the page goes out without its newline.
    if (len < int(ATTR_PAGE) - 2)
        len += snprintf(buf + len, ATTR_PAGE - size_t(len), "\n");
    return len < int(ATTR_PAGE) ? len : int(ATTR_PAGE) - 1;
}

// The printer returns the length the text needs, which can exceed the page, so the result is held
// to the 4095 characters that fit beside the terminating zero.
ssize_t bitmap_show(char *buf, const unsigned long *bm, unsigned bits)
{
    int len = input_print_bitmap(buf, int(ATTR_PAGE), bm, bits, true);
    return len < int(ATTR_PAGE) ? len : int(ATTR_PAGE) - 1;
}

ssize_t properties_show(device *d, device_attribute *, char *buf) { return bitmap_show(buf, to_input_dev(d)->propbit, INPUT_PROP_CNT); }

ssize_t inhibited_show(device *d, device_attribute *, char *buf) { return scnprintf(buf, ATTR_PAGE, "%d\n", to_input_dev(d)->inhibited); }

// Text that kstrtobool does not accept gives -EINVAL. An error from the inhibit or uninhibit call
// goes back to the writer; success reports the whole write as consumed.
ssize_t inhibited_store(device *d, device_attribute *, const char *buf, size_t len)
{
    bool inhibited;
    if (kstrtobool(buf, &inhibited))
        return -EINVAL;
    input_dev *dev = to_input_dev(d);
    int rv = inhibited ? input_inhibit_device(dev) : input_uninhibit_device(dev);
    return rv ? rv : ssize_t(len);
}

DEVICE_ATTR_RO(name);
DEVICE_ATTR_RO(phys);
DEVICE_ATTR_RO(uniq);
DEVICE_ATTR_RO(modalias);
DEVICE_ATTR_RO(properties);
DEVICE_ATTR_RW(inhibited);

sysfs_attribute *input_dev_attrs[] = {&dev_attr_name.attr,     &dev_attr_phys.attr,       &dev_attr_uniq.attr,
                                      &dev_attr_modalias.attr, &dev_attr_properties.attr, &dev_attr_inhibited.attr,
                                      nullptr};
// Without a group name these files sit in the device's own directory, while the id and
// capabilities groups below get subdirectories.
const attribute_group input_dev_attr_group = {.name = nullptr, .attrs = input_dev_attrs};

// Makes the show function and the read-only attribute for one id field. For bustype these are
// id_bustype_show and dev_attr_id_bustype, and the file is called bustype.
#define INPUT_ID_ATTR(field)                                                                       \
    ssize_t id_##field##_show(device *d, device_attribute *, char *buf)                            \
    {                                                                                              \
        return scnprintf(buf, ATTR_PAGE, "%04x\n", to_input_dev(d)->id.field);                     \
    }                                                                                              \
    device_attribute dev_attr_id_##field = {{#field, 0444}, id_##field##_show, nullptr};
INPUT_ID_ATTR(bustype)
INPUT_ID_ATTR(vendor)
INPUT_ID_ATTR(product)
INPUT_ID_ATTR(version)

sysfs_attribute *input_dev_id_attrs[] = {&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr,
                                         &dev_attr_id_product.attr, &dev_attr_id_version.attr, nullptr};
const attribute_group input_dev_id_attr_group = {.name = "id", .attrs = input_dev_id_attrs};

// The argument gives the file name and, with "bit" appended, the bitmap: ev makes a file ev that
// prints evbit.
#define INPUT_CAP_ATTR(bm, bits)                                                                   \
    ssize_t cap_##bm##_show(device *d, device_attribute *, char *buf)                              \
    {                                                                                              \
        return bitmap_show(buf, to_input_dev(d)->bm##bit, bits);                                   \
    }                                                                                              \
    device_attribute dev_attr_cap_##bm = {{#bm, 0444}, cap_##bm##_show, nullptr};
INPUT_CAP_ATTR(ev, INPUT_EV_CNT)
INPUT_CAP_ATTR(key, INPUT_KEY_CNT)
INPUT_CAP_ATTR(rel, INPUT_REL_CNT)
INPUT_CAP_ATTR(abs, INPUT_ABS_CNT)
INPUT_CAP_ATTR(msc, INPUT_MSC_CNT)
INPUT_CAP_ATTR(led, INPUT_LED_CNT)
INPUT_CAP_ATTR(snd, INPUT_SND_CNT)
INPUT_CAP_ATTR(ff, INPUT_FF_CNT)
INPUT_CAP_ATTR(sw, INPUT_SW_CNT)

sysfs_attribute *input_dev_caps_attrs[] = {&dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
                                           &dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
                                           &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,  &dev_attr_cap_sw.attr,
                                           nullptr};
const attribute_group input_dev_caps_attr_group = {.name = "capabilities", .attrs = input_dev_caps_attrs};

// The poller's group is listed for every device, and its visibility function hides it where there
// is no poller.
const attribute_group *const input_dev_attr_groups[] = {&input_dev_attr_group, &input_dev_id_attr_group,
                                                        &input_dev_caps_attr_group, &input_poller_attribute_group,
                                                        nullptr};

// Uevents.

int input_add_uevent_bm_var(uevent_env *env, const char *name, const unsigned long *bm, unsigned bits)
{
    // Holds 24 words of eight hexadecimal digits with a separator each (216 characters), or 12
    // words of sixteen digits (204).
    char text[24 * 9 + 2];
    int len = input_print_bitmap(text, int(sizeof text), bm, bits, false);
    // Text that does not fit is refused, not cut: without its last words a bitmap would read as
    // other capabilities.
    if (len >= int(sizeof text))
        return -ENOMEM;
    return add_uevent_var(env, "%s%s", name, text);
}

int input_add_uevent_modalias_var(uevent_env *env, const input_dev *dev)
{
    const char prefix[] = "MODALIAS=";
    // The space left after the variables so far, the reserve and the 9 characters of the prefix.
    // In a buffer of 2048 bytes with 1000 used, 2048 - 1000 - 96 - 9 leaves 943, terminating zero
    // included. A longer alias is shortened to this size, so many keys alone do not make the
    // uevent fail.
    int room = int(sizeof(env->buf)) - env->buflen - UEVENT_RESERVE - int(sizeof(prefix) - 1);
    if (room <= 0)
        return -ENOMEM;
    char *text = static_cast<char *>(kmalloc(size_t(room), GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    input_print_modalias(text, room, dev);
    int err = add_uevent_var(env, "%s%s", prefix, text);
    kfree(text);
    return err;
}

// The alias comes last because its room is computed from what the other variables have used. The
// two local macros return from this function on the first error, so a variable that does not fit
// fails the whole uevent. Maps other than PROP and EV are added only when the device has the event
// type.
int input_dev_uevent(const device *d, uevent_env *env)
{
    const input_dev *dev = to_input_dev(d);
    int err;
#define ADD(...)                                                                                   \
    do {                                                                                           \
        if ((err = add_uevent_var(env, __VA_ARGS__)))                                              \
            return err;                                                                            \
    } while (0)
#define ADD_BM(name, bm, bits)                                                                     \
    do {                                                                                           \
        if ((err = input_add_uevent_bm_var(env, name, bm, bits)))                                  \
            return err;                                                                            \
    } while (0)
    ADD("PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product, dev->id.version);
    if (dev->name)
        ADD("NAME=\"%s\"", dev->name);
    if (dev->phys)
        ADD("PHYS=\"%s\"", dev->phys);
    if (dev->uniq)
        ADD("UNIQ=\"%s\"", dev->uniq);
    ADD_BM("PROP=", dev->propbit, INPUT_PROP_CNT);
    ADD_BM("EV=", dev->evbit, INPUT_EV_CNT);
    if (test_bit(INPUT_TYPE_KEY, dev->evbit))
        ADD_BM("KEY=", dev->keybit, INPUT_KEY_CNT);
    if (test_bit(INPUT_TYPE_REL, dev->evbit))
        ADD_BM("REL=", dev->relbit, INPUT_REL_CNT);
    if (test_bit(INPUT_TYPE_ABS, dev->evbit))
        ADD_BM("ABS=", dev->absbit, INPUT_ABS_CNT);
    if (test_bit(INPUT_TYPE_MISC, dev->evbit))
        ADD_BM("MSC=", dev->mscbit, INPUT_MSC_CNT);
    if (test_bit(INPUT_TYPE_LED, dev->evbit))
        ADD_BM("LED=", dev->ledbit, INPUT_LED_CNT);
    if (test_bit(INPUT_TYPE_SOUND, dev->evbit))
        ADD_BM("SND=", dev->sndbit, INPUT_SND_CNT);
    if (test_bit(INPUT_TYPE_FF, dev->evbit))
        ADD_BM("FF=", dev->ffbit, INPUT_FF_CNT);
    if (test_bit(INPUT_TYPE_SWITCH, dev->evbit))
        ADD_BM("SW=", dev->swbit, INPUT_SW_CNT);
#undef ADD
#undef ADD_BM
    return input_add_uevent_modalias_var(env, dev);
}

// Runs when the last reference to the device is dropped. The structure itself is freed last, since
// the other parts are reached through it; those never allocated are null, which kfree accepts.
void input_dev_release(device *d)
{
    input_dev *dev = to_input_dev(d);
    input_ff_destroy(dev);
    input_mt_destroy_slots(dev);
    kfree(dev->poller);
    kfree(dev->absinfo);
    kfree(dev->vals);
    kfree(dev);
}

// The device type sets no devnode, so this class-wide rule names the nodes: event0 becomes
// input/event0. The returned string is allocated and the caller frees it.
char *input_devnode(const device *dev, umode_t *) { return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev)); }

} // namespace

const device_type input_dev_type = {
    .name = nullptr,
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .devnode = nullptr,
    .release = input_dev_release,
    .pm = nullptr,
};

const device_class input_class = {.name = "input", .devnode = input_devnode};

// Minors.

int input_get_new_minor(int legacy_base, unsigned legacy_num, bool allow_dynamic)
{
    // A legacy_base of 0 or more asks for the handler's fixed range first: base 64 with 32 minors
    // tries 64 to 95, as both ends of the range are inclusive. When that fails, the dynamic range
    // is tried only if allow_dynamic is set; a negative base goes there directly.
    if (legacy_base >= 0) {
        int minor = ida_alloc_range(&input_ida, unsigned(legacy_base), unsigned(legacy_base) + legacy_num - 1, GFP_KERNEL);
        if (minor >= 0 || !allow_dynamic)
            return minor;
    }
    return ida_alloc_range(&input_ida, INPUT_FIRST_DYNAMIC_MINOR, INPUT_MINORS - 1, GFP_KERNEL);
}

// Fixed and dynamic minors come from the same allocator, so one call returns either kind.
void input_free_minor(unsigned minor) { ida_free(&input_ida, minor); }

namespace {

// /proc/bus/input: each open's position, whether this pass holds the input mutex, and the
// change counter it last reported to poll.
struct input_seq_state {
    // The number shown in the handlers file; the devices file does not use it.
    unsigned short pos;
    bool mutex_acquired;
    int input_devices_state;
};

// On success the mutex stays held until input_seq_stop, so the list cannot change between the
// records of one pass. An interrupted wait returns its error as a pointer, with the flag cleared.
void *input_seq_start(seq_file *seq, loff_t *pos, list_head *list)
{
    auto *state = static_cast<input_seq_state *>(seq->private_);
    int error = mutex_lock_interruptible(&input_mutex);
    if (error) {
        state->mutex_acquired = false;
        return ERR_PTR(error);
    }
    state->mutex_acquired = true;
    return seq_list_start(list, *pos);
}

void input_seq_stop(seq_file *seq, void *)
{
    auto *state = static_cast<input_seq_state *>(seq->private_);
    // seq_file calls stop even when start has failed; without the flag this would unlock a mutex
    // that was never taken.
    if (state->mutex_acquired)
        mutex_unlock(&input_mutex);
}

void *input_devices_seq_start(seq_file *seq, loff_t *pos) { return input_seq_start(seq, pos, &input_dev_list); }
void *input_devices_seq_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &input_dev_list, pos); }

void input_seq_print_bitmap(seq_file *seq, const char *name, const unsigned long *bm, unsigned bits)
{
    char text[24 * 9 + 2];
    input_print_bitmap(text, int(sizeof text), bm, bits, false);
    seq_printf(seq, "B: %s=%s\n", name, text);
}

// Prints one device as a block closed by an empty line. The walk over the attached handles relies
// on the input mutex taken by the start function.
int input_devices_seq_show(seq_file *seq, void *v)
{
    input_dev *dev = list_entry(static_cast<list_head *>(v), &input_dev::node);
    seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
               dev->id.product, dev->id.version);
    seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
    seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
    // The path is allocated for this record. If that fails the line is printed with an empty path
    // and the rest of the record still follows.
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
    seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
    kfree(path);
    seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
    seq_puts(seq, "H: Handlers=");
    for (input_handle *handle : list_entries(&dev->h_list, &input_handle::d_node))
        seq_printf(seq, "%s ", handle->name);
    seq_putc(seq, '\n');
    input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_CNT);
    input_seq_print_bitmap(seq, "EV", dev->evbit, INPUT_EV_CNT);
    struct {
        unsigned type;
        const char *name;
        const unsigned long *bm;
        unsigned bits;
    } const maps[] = {
        {INPUT_TYPE_KEY, "KEY", dev->keybit, INPUT_KEY_CNT},     {INPUT_TYPE_REL, "REL", dev->relbit, INPUT_REL_CNT},
        {INPUT_TYPE_ABS, "ABS", dev->absbit, INPUT_ABS_CNT},     {INPUT_TYPE_MISC, "MSC", dev->mscbit, INPUT_MSC_CNT},
        {INPUT_TYPE_LED, "LED", dev->ledbit, INPUT_LED_CNT},     {INPUT_TYPE_SOUND, "SND", dev->sndbit, INPUT_SND_CNT},
        {INPUT_TYPE_FF, "FF", dev->ffbit, INPUT_FF_CNT},         {INPUT_TYPE_SWITCH, "SW", dev->swbit, INPUT_SW_CNT},
    };
    // Maps of event types the device does not have are left out, as in the uevent.
    for (auto &m : maps)
        if (test_bit(m.type, dev->evbit))
            input_seq_print_bitmap(seq, m.name, m.bm, m.bits);
    seq_putc(seq, '\n');
    return 0;
}

const seq_operations input_devices_seq_ops = {
    .start = input_devices_seq_start,
    .stop = input_seq_stop,
    .next = input_devices_seq_next,
    .show = input_devices_seq_show,
};

int input_proc_devices_open(inode *, struct file *file)
{
    return seq_open_private(file, &input_devices_seq_ops, int(sizeof(input_seq_state)));
}

// Joining the wait queue before the comparison means a change in between still wakes the poller.
// Each open file remembers its own value, which starts at 0: with the counter at 5 the first poll
// reports readable, and later ones report nothing until the counter moves again. Reading the file
// does not update the remembered value.
unsigned int input_proc_devices_poll(struct file *file, poll_table_struct *wait)
{
    auto *seq = static_cast<seq_file *>(file->private_data);
    auto *state = static_cast<input_seq_state *>(seq->private_);
    poll_wait(file, &input_devices_poll_wait, wait);
    if (state->input_devices_state != input_devices_state) {
        state->input_devices_state = input_devices_state;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

const proc_ops input_devices_proc_ops = {
    .flags = 0,
    .open = input_proc_devices_open,
    .read = seq_read,
    .read_iter = nullptr,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = seq_release_private,
    .poll = input_proc_devices_poll,
};

// The show function receives the entry but not its position, so the position is kept in the state
// for it, cut to 16 bits.
void *input_handlers_seq_start(seq_file *seq, loff_t *pos)
{
    auto *state = static_cast<input_seq_state *>(seq->private_);
    state->pos = u16(*pos);
    return input_seq_start(seq, pos, &input_handler_list);
}

void *input_handlers_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *state = static_cast<input_seq_state *>(seq->private_);
    // seq_list_next advances *pos itself, so at this point the next entry's number is still *pos +
    // 1.
    state->pos = u16(*pos + 1);
    return seq_list_next(v, &input_handler_list, pos);
}

int input_handlers_seq_show(seq_file *seq, void *v)
{
    input_handler *handler = list_entry(static_cast<list_head *>(v), &input_handler::node);
    auto *state = static_cast<input_seq_state *>(seq->private_);
    seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
    // The filter mark and the minor appear only for handlers that have them, so a reader of this
    // line must treat both as optional.
    if (handler->filter)
        seq_puts(seq, " (filter)");
    if (handler->legacy_minors)
        seq_printf(seq, " Minor=%d", handler->minor);
    seq_putc(seq, '\n');
    return 0;
}

const seq_operations input_handlers_seq_ops = {
    .start = input_handlers_seq_start,
    .stop = input_seq_stop,
    .next = input_handlers_seq_next,
    .show = input_handlers_seq_show,
};

int input_proc_handlers_open(inode *, struct file *file)
{
    return seq_open_private(file, &input_handlers_seq_ops, int(sizeof(input_seq_state)));
}

const proc_ops input_handlers_proc_ops = {
    .flags = 0,
    .open = input_proc_handlers_open,
    .read = seq_read,
    .read_iter = nullptr,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = seq_release_private,
    .poll = nullptr,
};

int input_proc_init()
{
    proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
    if (!proc_bus_input_dir)
        return -ENOMEM;
    if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_proc_ops) ||
        !proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_proc_ops)) {
        // Removing the whole subtree covers both cases, whether the first or the second file could
        // not be created.
        remove_proc_subtree("bus/input", nullptr);
        proc_bus_input_dir = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void input_proc_exit()
{
    remove_proc_subtree("bus/input", nullptr);
    proc_bus_input_dir = nullptr;
}

} // namespace

// A failing step undoes the ones before it in reverse order, so an error leaves neither the class
// nor the /proc files behind.
int input_init()
{
    int err = class_register(&input_class);
    if (err) {
        pr_err("input: unable to register input_dev class\n");
        return err;
    }
    err = input_proc_init();
    if (err) {
        class_unregister(&input_class);
        return err;
    }
    err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MINORS, "input");
    if (err) {
        pr_err("input: unable to register char major %d", INPUT_MAJOR);
        input_proc_exit();
        class_unregister(&input_class);
        return err;
    }
    return 0;
}
// Subsystem initcalls run before device-level ones, so the class exists by the time built-in
// drivers at that level register their devices.
subsys_initcall(input_init);

} // namespace vorel
