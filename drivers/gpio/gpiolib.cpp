// GPIO core: each registered chip becomes a gpio_device with one descriptor per line, a range
// of the legacy number space and a place in the global list (sorted by base); consumers request
// lines, set their direction, bias and drive mode, and read and write them singly or as arrays.
// The device's chip pointer is read under its own SRCU domain for every provider call, so a
// provider that goes away waits for calls in flight and leaves descriptors whose operations
// fail with -ENODEV until their holders put them.  The interrupt integration (a domain per
// chip, the chained parent handler, the used-as-interrupt bookkeeping) is at the end.
#include "gpiolib.h"
#include "gpiolib-cdev.h"

#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/gpio/machine.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/irqdomain.h>
#include <vorel/module.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/property.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <stdarg.h>

namespace vorel {

// Dynamic bases start above the old static range; none may end past the largest int.
constexpr unsigned GPIO_DYNAMIC_BASE = 512;
// Keeps a dynamic range inside what an int can hold, because desc_to_gpio and gpio_device_get_base
// hand numbers out as int. A chip with 32 lines can therefore get 2147483615 as its highest base.
constexpr unsigned GPIO_DYNAMIC_MAX = 2147483647;

// Sorted by base with no overlapping ranges; gpiodev_add_to_list_unlocked keeps it so and
// gpiochip_find_base_unlocked depends on it when it looks for a gap.
LIST_HEAD(gpio_devices);
// Held by whoever changes the list or picks a base from it. Readers don't take it; they use
// gpio_devices_srcu.
DEFINE_MUTEX(gpio_devices_lock);
// Read side of the device list. An entry is unlinked first and its registration reference dropped
// only after synchronize_srcu, so a reader that finds a device inside the section can still take a
// reference on it.
DEFINE_SRCU(gpio_devices_srcu);
// Source of the N in "gpiochipN". A number returns here when the device is released, not when its
// chip is removed, so a name is not given out again while someone still holds the old device.
static DEFINE_IDA(gpio_ida);
// Becomes true once the bus, the stub driver and the character device region exist. Chips added
// earlier are listed without being registered in sysfs, and gpiolib_dev_init registers them later.
static bool gpiolib_initialized;
// Serialises the holder counts of shared lines against their last put.
static DEFINE_MUTEX(gpio_holders_lock);

// Serves descriptor flags as well as value bitmaps. Both bit operations are atomic on the word, so
// a neighbouring bit changed at the same moment is not lost.
static void assign_flag(unsigned nr, unsigned long *flags, bool value)
{
    if (value)
        set_bit(nr, flags);
    else
        clear_bit(nr, flags);
}

// ---- messages ----------------------------------------------------------------------------------

const char *gpiod_get_label_copy(gpio_desc *desc, char *buf, size_t size)
{
    // The label is copied inside the read section because desc_set_label can replace it at any
    // time and frees the old record after a grace period. A pointer to the record would not be
    // valid after the unlock. A missing label gives an empty string, and a long one is cut to fit
    // the buffer.
    int idx = srcu_read_lock(&desc->gdev->desc_srcu);
    gpio_label_record *label = rcu_dereference(desc->label);
    strscpy(buf, label ? label->str : "", size);
    srcu_read_unlock(&desc->gdev->desc_srcu, idx);
    return buf;
}

// Prefixes the message with the line's global number and its label, with "?" when it has none. The
// caller's format and arguments travel through %pV, so the whole message goes out in one printk
// and cannot be split by other output.
void gpiod_printk(const char *level, gpio_desc *desc, const char *fmt, ...)
{
    char label[64];
    gpiod_get_label_copy(desc, label, sizeof(label));
    va_list ap;
    va_start(ap, fmt);
    va_format vaf = {fmt, &ap};
    printk("%sgpio-%d (%s): %pV", level, desc_to_gpio(desc), label[0] ? label : "?", &vaf);
    va_end(ap);
}

// Uses the chip's device for the prefix, so gc->gpiodev must be set when this is called. During a
// failed registration it has to run before the pointer is cleared.
void chip_printk(const char *level, gpio_chip *gc, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_format vaf = {fmt, &ap};
    dev_printk(level, &gc->gpiodev->dev, "(%s): %pV", gc->label, &vaf);
    va_end(ap);
}

// ---- descriptors -------------------------------------------------------------------------------

gpio_chip_guard::gpio_chip_guard(gpio_device *d) : gdev(d)
{
    // The read section is entered before the chip pointer is loaded. gpiochip_remove clears the
    // pointer and then waits for these sections, so a non-null gc stays usable until the guard is
    // destroyed. gc may be null when the provider has gone, so each user has to test it before
    // calling into the chip.
    idx = srcu_read_lock(&gdev->srcu);
    gc = rcu_dereference(gdev->chip);
}

gpio_chip_guard::~gpio_chip_guard() { srcu_read_unlock(&gdev->srcu, idx); }

// A null descriptor makes a call do nothing (0); an error pointer is reported with the
// caller's name and refused with its error.
static int validate_desc(const gpio_desc *desc, const char *func)
{
    // The three results are 1 for a usable descriptor, 0 for null and a negative errno for an
    // error pointer. Callers compare with <= 0 to stop in both of the last two cases.
    if (!desc)
        return 0;
    if (IS_ERR(desc)) {
        pr_warn("%s: invalid GPIO (errorpointer: %pe)\n", func, desc);
        return int(PTR_ERR(desc));
    }
    return 1;
}

// Returns from the calling function, so it must come before anything there that needs undoing.
// With a null descriptor the caller returns 0: an optional line that is absent reads as 0 and
// accepts writes as successful.
#define VALIDATE_DESC(desc)                                                                        \
    do {                                                                                           \
        int __valid = validate_desc(desc, __func__);                                               \
        if (__valid <= 0)                                                                          \
            return __valid;                                                                        \
    } while (0)

// The same early exit for functions without a result; an error pointer is still logged under the
// caller's name.
#define VALIDATE_DESC_VOID(desc)                                                                   \
    do {                                                                                           \
        if (validate_desc(desc, __func__) <= 0)                                                    \
            return;                                                                                \
    } while (0)

// Runs after a grace period of desc_srcu, when no reader inside gpiod_get_label_copy can still
// hold the record.
static void desc_free_label(rcu_head *head) { kfree(container_of(head, gpio_label_record, head)); }

// Swaps the line's label for a private copy, or for none when the argument is null. The new record
// is complete before it is published, and a failed allocation returns with the old label still in
// place. The allocation may sleep, so this is not for atomic context.
static int desc_set_label(gpio_desc *desc, const char *label)
{
    gpio_label_record *n = nullptr;
    if (label) {
        // The text is stored in the same allocation as the record. For "reset" the length is 5 and
        // 6 bytes are copied, terminator included.
        size_t len = strlen(label);
        n = static_cast<gpio_label_record *>(kzalloc(sizeof(gpio_label_record) + len + 1, GFP_KERNEL));
        if (!n)
            return -ENOMEM;
        memcpy(n->str, label, len + 1);
    }
    gpio_label_record *old = desc->label;
    rcu_assign_pointer(desc->label, n);
    // The old record cannot be freed at once since a reader may be copying from it.
    // gpiodev_release waits for these callbacks before it destroys the domain.
    if (old)
        call_srcu(&desc->gdev->desc_srcu, &old->head, desc_free_label);
    return 0;
}

gpio_desc *gpio_device_get_desc(gpio_device *gdev, unsigned int hwnum)
{
    // Offsets run from 0 to ngpio - 1. On a chip with 8 lines, 7 is the last one accepted and 8
    // gives -EINVAL.
    if (hwnum >= gdev->ngpio)
        return ERR_PTR<gpio_desc>(-EINVAL);
    // A mispredicted bound check must not reach past the array: the index is masked to 0
    // whenever it is not below the count.
    unsigned long mask = ~(long(hwnum) | long(gdev->ngpio - 1 - hwnum)) >> (sizeof(long) * 8 - 1);
    return &gdev->descs[hwnum & mask];
}

gpio_desc *gpiochip_get_desc(gpio_chip *gc, unsigned int hwnum) { return gpio_device_get_desc(gc->gpiodev, hwnum); }

// Turns a global number into a descriptor by finding the range that contains it. With a device at
// base 512 and 32 lines, 517 gives its descriptor 5 and 544 is left to the next device. No
// reference is taken, so the caller needs its own reason to know that the device stays.
gpio_desc *gpio_to_desc(unsigned int gpio)
{
    gpio_devices_read_guard g;
    for (gpio_device *gdev : list_entries_rcu(&gpio_devices, &gpio_device::list))
        if (gpio >= gdev->base && gpio < gdev->base + gdev->ngpio)
            return &gdev->descs[gpio - gdev->base];
    return nullptr;
}

// The inverse of gpio_to_desc: base 512 and hardware offset 5 give 517. The descriptor is used
// without a check, so it must be neither null nor an error pointer.
int desc_to_gpio(const gpio_desc *desc) { return int(desc->gdev->base + gpio_chip_hwgpio(desc)); }

int gpiod_hwgpio(const gpio_desc *desc) { return int(gpio_chip_hwgpio(desc)); }

// No read section is entered here. The caller must be in one, or otherwise know that the chip
// stays registered, for as long as it uses the result; the result is null after the chip has been
// removed.
gpio_chip *gpiod_to_chip(const gpio_desc *desc)
{
    if (!desc || IS_ERR(desc))
        return nullptr;
    return rcu_dereference(desc->gdev->chip);
}

// Null and error pointers both give null, and no reference is taken: the result lasts as long as
// the caller's own hold on the line or device.
gpio_device *gpiod_to_gpio_device(gpio_desc *desc)
{
    if (!desc || IS_ERR(desc))
        return nullptr;
    return desc->gdev;
}

// Returns the first match in order of base and then offset. Names need not be unique, since
// gpiochip_set_names warns about a collision but accepts it, so a duplicate on a later device
// cannot be reached by name.
gpio_desc *gpio_name_to_desc(const char *name)
{
    if (!name)
        return nullptr;
    gpio_devices_read_guard g;
    for (gpio_device *gdev : list_entries_rcu(&gpio_devices, &gpio_device::list))
        for (unsigned i = 0; i < gdev->ngpio; i++)
            if (gdev->descs[i].name && !strcmp(gdev->descs[i].name, name))
                return &gdev->descs[i];
    return nullptr;
}

// ---- device handles ----------------------------------------------------------------------------

gpio_device *gpio_device_get(gpio_device *gdev)
{
    // The reference keeps the device and its descriptors in memory, not the chip: after
    // gpiochip_remove the holder still has valid descriptors, but calls that need the provider
    // return -ENODEV.
    get_device(&gdev->dev);
    return gdev;
}

// The last put ends in gpiodev_release, which frees the descriptors as well, so no descriptor of
// the device may be used afterwards without another reference.
void gpio_device_put(gpio_device *gdev) { put_device(&gdev->dev); }

// Offers each listed device's chip to the match callback and returns the first device accepted,
// with a reference that the caller must put. The callback runs inside the device's read section
// with a chip that is not null; devices whose chip has gone are skipped.
gpio_device *gpio_device_find(const void *data, int (*match)(gpio_chip *gc, const void *data))
{
    gpio_devices_read_guard g;
    for (gpio_device *gdev : list_entries_rcu(&gpio_devices, &gpio_device::list)) {
        int idx = srcu_read_lock(&gdev->srcu);
        gpio_chip *gc = rcu_dereference(gdev->chip);
        bool found = gc && match(gc, data);
        srcu_read_unlock(&gdev->srcu, idx);
        // The chip's section has ended, but the list's is still open. That is what keeps the
        // device alive until the reference is taken.
        if (found)
            return gpio_device_get(gdev);
    }
    return nullptr;
}

static int gpio_chip_match_by_label(gpio_chip *gc, const void *label)
{
    return gc->label && !strcmp(gc->label, static_cast<const char *>(label));
}

gpio_device *gpio_device_find_by_label(const char *label)
{
    return gpio_device_find(label, gpio_chip_match_by_label);
}

static int gpio_chip_match_by_fwnode(gpio_chip *gc, const void *fwnode)
{
    // A device node can carry a secondary node, so a lookup by either of the two finds the same
    // chip. Nodes are compared by address, not by content.
    const fwnode_handle *own = dev_fwnode(&gc->gpiodev->dev);
    return own && (own == fwnode || (fwnode_valid(own->secondary) && own->secondary == fwnode));
}

gpio_device *gpio_device_find_by_fwnode(const fwnode_handle *fwnode)
{
    return gpio_device_find(fwnode, gpio_chip_match_by_fwnode);
}

// These helpers take no lock. The base and label belong to the device and last as long as a
// reference to it, whereas the chip pointer needs a read section or the knowledge that the chip
// stays registered.
int gpio_device_get_base(gpio_device *gdev) { return int(gdev->base); }
const char *gpio_device_get_label(gpio_device *gdev) { return gdev->label; }
gpio_chip *gpio_device_get_chip(gpio_device *gdev) { return rcu_dereference(gdev->chip); }
device *gpio_device_to_device(gpio_device *gdev) { return &gdev->dev; }

// Goes through gc->gpiodev, so it works only between a chip's registration and the release of its
// device. gpiochip_remove sets the data to null.
void *gpiochip_get_data(gpio_chip *gc) { return gc->gpiodev->data; }

// ---- provider line queries ---------------------------------------------------------------------

const unsigned long *gpiochip_query_valid_mask(const gpio_chip *gc) { return gc->gpiodev->valid_mask; }

bool gpiochip_line_is_valid(const gpio_chip *gc, unsigned int offset)
{
    const gpio_device *gdev = gc->gpiodev;
    // No mask means that nothing was excluded, and the answer is then true without a range check.
    // With a mask, an offset beyond the last line is invalid.
    if (!gdev->valid_mask)
        return true;
    return offset < gdev->ngpio && test_bit(offset, gdev->valid_mask);
}

static bool gpiochip_line_flag(gpio_chip *gc, unsigned int offset, unsigned flag)
{
    // An offset out of range reads as "flag not set" instead of as an error, which suits the
    // yes-or-no queries built on this.
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    return !IS_ERR(desc) && test_bit(flag, &desc->flags);
}

bool gpiochip_line_is_irq(gpio_chip *gc, unsigned int offset)
{
    return gpiochip_line_flag(gc, offset, GPIOD_FLAG_USED_AS_IRQ);
}
bool gpiochip_line_is_open_drain(gpio_chip *gc, unsigned int offset)
{
    return gpiochip_line_flag(gc, offset, GPIOD_FLAG_OPEN_DRAIN);
}
bool gpiochip_line_is_open_source(gpio_chip *gc, unsigned int offset)
{
    return gpiochip_line_flag(gc, offset, GPIOD_FLAG_OPEN_SOURCE);
}
bool gpiochip_line_is_persistent(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    return !IS_ERR(desc) && !test_bit(GPIOD_FLAG_TRANSITORY, &desc->flags);
}

// Has three outcomes: null when the line is out of range or neither requested nor used as an
// interrupt, an error pointer when memory runs out, and otherwise a string that the caller must
// kfree. Callers have to tell null from an error pointer.
char *gpiochip_dup_line_label(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return nullptr;
    bool requested = test_bit(GPIOD_FLAG_REQUESTED, &desc->flags);
    bool irq = test_bit(GPIOD_FLAG_USED_AS_IRQ, &desc->flags);
    if (!requested && !irq)
        return nullptr;
    char label[64];
    gpiod_get_label_copy(desc, label, sizeof(label));
    // The fallbacks cover lines without a label: an interrupt line that was never requested shows
    // as "interrupt", a requested one whose label was cleared as "?".
    const char *text = label[0] ? label : irq ? "interrupt" : "?";
    char *copy = kstrdup(text, GFP_KERNEL);
    return copy ? copy : ERR_PTR<char>(-ENOMEM);
}

// This and the next two do nothing and report success, so a chip that installs them as its
// callbacks has each request granted and each configuration accepted without any hardware access.
int gpiochip_generic_request(gpio_chip *, unsigned int) { return 0; }
void gpiochip_generic_free(gpio_chip *, unsigned int) {}
int gpiochip_generic_config(gpio_chip *, unsigned int, unsigned long) { return 0; }

// ---- line-state notification -------------------------------------------------------------------

void gpiod_line_state_notify(gpio_desc *desc, unsigned long action)
{
    // Runs the listeners with interrupts off and the lock held for reading. Notifications may run
    // in parallel, but a listener must not sleep, nor try to take the same lock for writing.
    gpio_device *gdev = desc->gdev;
    unsigned long flags;
    read_lock_irqsave(&gdev->line_state_lock, flags);
    raw_notifier_call_chain(&gdev->line_state_notifier, action, desc);
    read_unlock_irqrestore(&gdev->line_state_lock, flags);
}

// ---- provider calls ----------------------------------------------------------------------------

static int gpiochip_get_direction(gpio_chip *gc, unsigned int offset)
{
    // Returns 0 for output, 1 for input or a negative errno. Any larger number from the provider
    // is turned into -EBADE, since callers treat nonzero as input and would otherwise accept it.
    if (WARN_ON(!gc->get_direction))
        return -EOPNOTSUPP;
    int ret = gc->get_direction(gc, offset);
    if (ret < 0)
        return ret;
    return ret > 1 ? -EBADE : ret;
}

static int gpiochip_direction_input(gpio_chip *gc, unsigned int offset)
{
    if (WARN_ON(!gc->direction_input))
        return -EOPNOTSUPP;
    int ret = gc->direction_input(gc, offset);
    // A provider should answer 0 or a negative errno. A stray positive number becomes -EBADE, so
    // that it cannot travel up as a result that callers testing for ret < 0 take for success.
    return ret > 0 ? -EBADE : ret;
}

static int gpiochip_direction_output(gpio_chip *gc, unsigned int offset, int value)
{
    // The warning marks a caller's mistake: gpiod_direction_output_raw_commit tests for the
    // callback first, whereas the open-drain and open-source paths come here directly and depend
    // on the chip having it.
    if (WARN_ON(!gc->direction_output))
        return -EOPNOTSUPP;
    int ret = gc->direction_output(gc, offset, value);
    return ret > 0 ? -EBADE : ret;
}

static int gpiochip_set(gpio_chip *gc, unsigned int offset, int value)
{
    if (WARN_ON(!gc->set))
        return -EOPNOTSUPP;
    int ret = gc->set(gc, offset, value);
    return ret > 0 ? -EBADE : ret;
}

static int gpiochip_get(gpio_chip *gc, unsigned int offset)
{
    // A chip that cannot be read is an ordinary case and gives -EIO without a warning.
    if (!gc->get)
        return -EIO;
    int ret = gc->get(gc, offset);
    // Only 0 and 1 are levels. A provider that returns the raw register bit, 0x20 for example,
    // gets a warning and the caller sees 1. Negative values pass through as errors.
    if (ret > 1) {
        chip_warn(gc, "invalid return value from gc->get(): %d, consider fixing the driver\n", ret);
        ret = 1;
    }
    return ret;
}

// Reads the lines set in mask and stores each level at the same bit number in bits. Without a
// provider callback for the whole set, the lines are read one by one; a failure then stops the
// loop with earlier bits already written, so the bitmap is meaningful only when 0 is returned.
static int gpiochip_get_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    if (gc->get_multiple) {
        int ret = gc->get_multiple(gc, mask, bits);
        return ret > 0 ? -EBADE : ret;
    }
    if (!gc->get)
        return -EIO;
    // The search returns gc->ngpio when no further bit is set, which ends the loop. With mask
    // 0b1010 on a chip with 4 lines, i takes the values 1 and 3 and then 4.
    for (unsigned i = unsigned(find_first_bit(mask, gc->ngpio)); i < gc->ngpio;
         i = unsigned(find_next_bit(mask, gc->ngpio, i + 1))) {
        int value = gpiochip_get(gc, i);
        if (value < 0)
            return value;
        assign_flag(i, bits, value);
    }
    return 0;
}

// Writes the lines set in mask from the same bit numbers in bits. In the one-by-one fallback,
// lines before the failing one keep their new level; nothing is rolled back, and the lines do not
// change at the same instant.
static int gpiochip_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    if (gc->set_multiple) {
        int ret = gc->set_multiple(gc, mask, bits);
        return ret > 0 ? -EBADE : ret;
    }
    for (unsigned i = unsigned(find_first_bit(mask, gc->ngpio)); i < gc->ngpio;
         i = unsigned(find_next_bit(mask, gc->ngpio, i + 1))) {
        int ret = gpiochip_set(gc, i, test_bit(i, bits));
        if (ret)
            return ret;
    }
    return 0;
}

// ---- direction ---------------------------------------------------------------------------------

int gpiod_get_direction(gpio_desc *desc)
{
    // Null is refused with -EINVAL here instead of the usual 0, because 0 would mean "output".
    if (validate_desc(desc, __func__) <= 0)
        return -EINVAL;
    gpio_chip_guard guard(desc);
    if (!guard.gc)
        return -ENODEV;
    // An open-drain output may be emulated as an input: it stays an output.
    if (test_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags) && test_bit(GPIOD_FLAG_IS_OUT, &desc->flags))
        return 0;
    int ret = gpiochip_get_direction(guard.gc, gpio_chip_hwgpio(desc));
    if (ret < 0)
        return ret;
    // The provider answers 1 for input and 0 for output, so the flag takes the inverted result.
    // This refresh is what gpiochip_lock_as_irq counts on when it tests IS_OUT after calling here.
    assign_flag(GPIOD_FLAG_IS_OUT, &desc->flags, !ret);
    return ret;
}

// Passes a packed parameter and argument to the provider. -ENOTSUPP stands for "this chip cannot",
// and the callers use it to tell a missing ability from a real failure.
static int gpio_do_set_config(gpio_desc *desc, unsigned long config)
{
    gpio_chip_guard guard(desc);
    if (!guard.gc)
        return -ENODEV;
    if (!guard.gc->set_config)
        return -ENOTSUPP;
    int ret = guard.gc->set_config(guard.gc, gpio_chip_hwgpio(desc), config);
    return ret > 0 ? -EBADE : ret;
}

static int gpio_set_config_with_argument(gpio_desc *desc, unsigned param, u32 argument)
{
    return gpio_do_set_config(desc, pinconf_to_config_packed(param, argument));
}

// For settings the line can do without: a lack of support counts as success, while other errors
// such as -EIO still reach the caller.
static int gpio_set_config_with_argument_optional(gpio_desc *desc, unsigned param, u32 argument)
{
    int ret = gpio_set_config_with_argument(desc, param, argument);
    return ret == -ENOTSUPP ? 0 : ret;
}

// Applies the pull recorded in the flags; with no bias flag set, the hardware is not touched. It
// is called on each change of direction, and a chip that cannot set a bias does not make that
// change fail.
static int gpio_set_bias(gpio_desc *desc)
{
    unsigned param;
    u32 arg = 1;
    if (test_bit(GPIOD_FLAG_BIAS_DISABLE, &desc->flags)) {
        param = PIN_CONFIG_BIAS_DISABLE;
        arg = 0;
    } else if (test_bit(GPIOD_FLAG_PULL_UP, &desc->flags)) {
        param = PIN_CONFIG_BIAS_PULL_UP;
    } else if (test_bit(GPIOD_FLAG_PULL_DOWN, &desc->flags)) {
        param = PIN_CONFIG_BIAS_PULL_DOWN;
    } else {
        return 0;
    }
    return gpio_set_config_with_argument_optional(desc, param, arg);
}

// Makes the line an input without telling listeners, for callers that send their own notification
// or are in the middle of a larger change. The IS_OUT flag changes only after the hardware step
// has succeeded, and the bias is applied last.
static int gpiod_direction_input_nonotify(gpio_desc *desc)
{
    gpio_chip_guard guard(desc);
    gpio_chip *gc = guard.gc;
    if (!gc)
        return -ENODEV;
    unsigned int offset = gpio_chip_hwgpio(desc);
    // A line made an input must be readable.
    if (!gc->get && gc->direction_input) {
        gpiod_warn(desc, "%s: missing get() but have direction_input()\n", __func__);
        return -EIO;
    }
    int ret = 0;
    if (gc->direction_input) {
        ret = gpiochip_direction_input(gc, offset);
    } else if (gc->get_direction) {
        // Without direction_input the line cannot be switched, so the chip is asked whether it is
        // an input already. If it offers neither callback, the line is taken to be an input and
        // the call succeeds.
        ret = gpiochip_get_direction(gc, offset);
        if (ret < 0)
            return ret;
        if (ret != 1) {
            gpiod_warn(desc, "%s: missing direction_input() operation and line is output\n", __func__);
            return -EIO;
        }
        ret = 0;
    }
    if (ret == 0) {
        clear_bit(GPIOD_FLAG_IS_OUT, &desc->flags);
        ret = gpio_set_bias(desc);
    }
    return ret;
}

int gpiod_direction_input(gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    // Listeners are told only when the whole change has succeeded.
    int ret = gpiod_direction_input_nonotify(desc);
    if (ret == 0)
        gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_CONFIG);
    return ret;
}

// Drives the physical level, with no inversion and no open-drain handling. direction_output
// receives the level together with the switch, so the line need not show a stale value first.
static int gpiod_direction_output_raw_commit(gpio_desc *desc, int value)
{
    gpio_chip_guard guard(desc);
    gpio_chip *gc = guard.gc;
    if (!gc)
        return -ENODEV;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int ret;
    if (gc->direction_output) {
        ret = gpiochip_direction_output(gc, offset, value);
    } else if (gc->set) {
        // Only set: the line must already be an output.
        if (gc->get_direction) {
            ret = gpiochip_get_direction(gc, offset);
            if (ret < 0)
                return ret;
            if (ret != 0) {
                gpiod_warn(desc, "%s: missing direction_output() operation\n", __func__);
                return -EIO;
            }
        }
        ret = gpiochip_set(gc, offset, value);
    } else {
        gpiod_warn(desc, "%s: missing set() and direction_output() operations\n", __func__);
        return -EIO;
    }
    // IS_OUT is set only after success, because gpiod_set_raw_value_commit takes it as permission
    // to write.
    if (!ret)
        set_bit(GPIOD_FLAG_IS_OUT, &desc->flags);
    return ret;
}

// The value is the physical level: active-low, open-drain, open-source and the check for an
// enabled interrupt are all bypassed, unlike in gpiod_direction_output.
int gpiod_direction_output_raw(gpio_desc *desc, int value)
{
    VALIDATE_DESC(desc);
    int ret = gpiod_direction_output_raw_commit(desc, value);
    if (ret == 0)
        gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_CONFIG);
    return ret;
}

// Turns a logical value into a level and picks a way to drive it. On an active-low open-drain
// line, logical 0 becomes level 1; if the chip refuses the open-drain setting, the line is made an
// input and the pull-up has to raise it. Logical 1 becomes level 0 and is driven low even when the
// setting was refused, since pulling low is what open drain does.
static int gpiod_direction_output_nonotify(gpio_desc *desc, int value)
{
    // One snapshot serves all the decisions below, so a flag changed meanwhile cannot make them
    // disagree.
    unsigned long flags = READ_ONCE(desc->flags);
    value = (flags & (1ul << GPIOD_FLAG_ACTIVE_LOW)) ? !value : !!value;
    // A line serving an enabled interrupt cannot drive.
    if ((flags & (1ul << GPIOD_FLAG_USED_AS_IRQ)) && (flags & (1ul << GPIOD_FLAG_IRQ_IS_ENABLED))) {
        gpiod_err(desc, "%s: tried to set a GPIO tied to an IRQ as output\n", __func__);
        return -EIO;
    }
    int ret;
    if (flags & (1ul << GPIOD_FLAG_OPEN_DRAIN)) {
        // Released high by the chip itself when it can drive open drain; otherwise a high
        // level is emulated by letting the line float as an input.
        ret = gpio_set_config_with_argument(desc, PIN_CONFIG_DRIVE_OPEN_DRAIN, 0);
        if (ret && value)
            goto emulate;
    } else if (flags & (1ul << GPIOD_FLAG_OPEN_SOURCE)) {
        // The mirror image of open drain: a high level is driven and a low one is left to the
        // pull-down. Only a low level therefore needs emulating when the chip has no such mode.
        ret = gpio_set_config_with_argument(desc, PIN_CONFIG_DRIVE_OPEN_SOURCE, 0);
        if (ret && !value)
            goto emulate;
    } else {
        // The result is deliberately not examined: a chip without set_config would answer
        // -ENOTSUPP, and its line should still be driven.
        gpio_set_config_with_argument(desc, PIN_CONFIG_DRIVE_PUSH_PULL, 0);
    }
    // Done before the line is driven, so the bias is already in place when the output turns on,
    // and a real failure leaves the direction unchanged.
    ret = gpio_set_bias(desc);
    if (ret)
        return ret;
    return gpiod_direction_output_raw_commit(desc, value);

emulate:
    // This clears IS_OUT, hence the flag is set again afterwards. Without that, later writes to an
    // open-source or open-drain line would look like writes to an input, and gpiod_get_direction
    // would not report the open-drain line as an output.
    ret = gpiod_direction_input_nonotify(desc);
    if (ret)
        return ret;
    set_bit(GPIOD_FLAG_IS_OUT, &desc->flags);
    return 0;
}

int gpiod_direction_output(gpio_desc *desc, int value)
{
    VALIDATE_DESC(desc);
    int ret = gpiod_direction_output_nonotify(desc, value);
    if (ret == 0)
        gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_CONFIG);
    return ret;
}

// ---- configuration -----------------------------------------------------------------------------

int gpiod_set_config(gpio_desc *desc, unsigned long config)
{
    VALIDATE_DESC(desc);
    // Unlike the optional helpers, this passes -ENOTSUPP on, so the caller learns that the chip
    // cannot apply the setting.
    int ret = gpio_do_set_config(desc, config);
    if (ret)
        return ret;
    // Only settings that belong to the line's visible configuration are announced. A debounce
    // period is also stored in the descriptor before it joins the others; a parameter outside the
    // list, such as the persist state, is applied silently.
    switch (pinconf_to_config_param(config)) {
    case PIN_CONFIG_INPUT_DEBOUNCE:
        WRITE_ONCE(desc->debounce_period_us, pinconf_to_config_argument(config));
        fallthrough;
    case PIN_CONFIG_BIAS_DISABLE:
    case PIN_CONFIG_BIAS_PULL_DOWN:
    case PIN_CONFIG_BIAS_PULL_UP:
    case PIN_CONFIG_DRIVE_OPEN_DRAIN:
    case PIN_CONFIG_DRIVE_OPEN_SOURCE:
    case PIN_CONFIG_DRIVE_PUSH_PULL:
        gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_CONFIG);
        break;
    default:
        break;
    }
    return 0;
}

// Strict variant: it fails with -ENOTSUPP on a chip that cannot debounce, and then nothing is
// recorded.
int gpiod_set_debounce(gpio_desc *desc, unsigned int debounce)
{
    return gpiod_set_config(desc, pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, debounce));
}

int gpio_set_debounce_timeout(gpio_desc *desc, unsigned int debounce)
{
    // Lenient variant: a chip without debounce support counts as success. The period is then
    // recorded and announced although the hardware did not take it, so debounce_period_us does not
    // prove that the chip filters.
    int ret = gpio_set_config_with_argument_optional(desc, PIN_CONFIG_INPUT_DEBOUNCE, debounce);
    if (ret)
        return ret;
    WRITE_ONCE(desc->debounce_period_us, debounce);
    gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_CONFIG);
    return 0;
}

int gpiod_set_transitory(gpio_desc *desc, bool transitory)
{
    // The flag is stored first and stays even if the chip then reports an error. The parameter
    // asks for persistence, the opposite of transitory, hence the negation: transitory true sends
    // 0, false sends 1.
    assign_flag(GPIOD_FLAG_TRANSITORY, &desc->flags, transitory);
    return gpio_set_config_with_argument_optional(desc, PIN_CONFIG_PERSIST_STATE, !transitory);
}

void gpiod_toggle_active_low(gpio_desc *desc)
{
    VALIDATE_DESC_VOID(desc);
    // Only the meaning of later logical values changes; the hardware is not touched, so an output
    // at level 1 keeps it and now reads as logical 0.
    change_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags);
    gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_CONFIG);
}

int gpiod_set_consumer_name(gpio_desc *desc, const char *name)
{
    VALIDATE_DESC(desc);
    // A null name removes the label while the line stays requested. The name is copied, so the
    // caller may free its own string afterwards.
    int ret = desc_set_label(desc, name);
    if (ret)
        return ret;
    gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_CONFIG);
    return 0;
}

int gpiod_is_active_low(const gpio_desc *desc)
{
    // For a null descriptor this gives 0, the same as for an active-high line.
    VALIDATE_DESC(desc);
    return test_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags);
}

int gpiod_cansleep(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    // Tells whether the chip's operations may sleep. If so, the caller should use the functions
    // ending in _cansleep; the plain ones warn. The value was copied from the chip at
    // registration, so it can be read without a guard.
    return desc->gdev->can_sleep;
}

bool gpiod_is_shared(const gpio_desc *desc)
{
    if (validate_desc(desc, __func__) <= 0)
        return false;
    return test_bit(GPIOD_FLAG_SHARED_PROXY, &desc->flags);
}

bool gpiod_is_equal(const gpio_desc *desc, const gpio_desc *other)
{
    // Two null descriptors are not equal: both sides must be valid before the pointers are
    // compared.
    return validate_desc(desc, __func__) > 0 && validate_desc(other, __func__) > 0 && desc == other;
}

// Lookup and direction flags on a freshly requested line.
int gpiod_configure_flags(gpio_desc *desc, const char *con_id, unsigned long lflags, gpiod_flags dflags)
{
    // Flags are only added here, none cleared, which is why it expects a line whose flags were
    // reset by an earlier release. No notification is sent; gpiochip_request_own_desc, for one,
    // announces the line after this has returned.
    if (lflags & GPIO_ACTIVE_LOW)
        set_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags);
    if (lflags & GPIO_OPEN_DRAIN) {
        set_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags);
    } else if (dflags & GPIOD_FLAGS_BIT_OPEN_DRAIN) {
        // The consumer asked for open drain although the lookup did not mention it. It is honoured
        // with a warning, since the wiring belongs in the hardware description.
        set_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags);
        gpiod_warn(desc, "enforced open drain please flag it properly in DT/ACPI DSDT/board file\n");
    }
    if (lflags & GPIO_OPEN_SOURCE)
        set_bit(GPIOD_FLAG_OPEN_SOURCE, &desc->flags);
    unsigned long pulls = lflags & (GPIO_PULL_UP | GPIO_PULL_DOWN | GPIO_PULL_DISABLE);
    // Subtracting 1 clears the lowest set bit in the AND, so the result is nonzero only when two
    // or more bits are set: 0b100 & 0b011 is 0, but 0b110 & 0b101 is 0b100. No pull at all gives 0
    // as well and is accepted.
    if (pulls & (pulls - 1)) {
        gpiod_err(desc, "multiple pull-up, pull-down or pull-disable enabled, invalid configuration\n");
        return -EINVAL;
    }
    if (lflags & GPIO_PULL_UP)
        set_bit(GPIOD_FLAG_PULL_UP, &desc->flags);
    else if (lflags & GPIO_PULL_DOWN)
        set_bit(GPIOD_FLAG_PULL_DOWN, &desc->flags);
    else if (lflags & GPIO_PULL_DISABLE)
        set_bit(GPIOD_FLAG_BIAS_DISABLE, &desc->flags);
    int ret = gpiod_set_transitory(desc, lflags & GPIO_TRANSITORY);
    if (ret < 0)
        return ret;
    // Without a requested direction the line stays as it is; the bias flags then take effect when
    // a direction is next set.
    if (!(dflags & GPIOD_FLAGS_BIT_DIR_SET))
        return 0;
    // The initial value is logical, so with GPIO_ACTIVE_LOW set above, an initial 1 drives the
    // line low. That is why the flags are recorded before the direction is set.
    if (dflags & GPIOD_FLAGS_BIT_DIR_OUT)
        return gpiod_direction_output_nonotify(desc, !!(dflags & GPIOD_FLAGS_BIT_DIR_VAL));
    return gpiod_direction_input_nonotify(desc);
}

// ---- values ------------------------------------------------------------------------------------

static int gpiod_get_raw_value_commit(const gpio_desc *desc)
{
    // Returns the physical level as 0 or 1, or a negative errno, -ENODEV if the provider has gone.
    gpio_chip_guard guard(desc);
    if (!guard.gc)
        return -ENODEV;
    return gpiochip_get(guard.gc, gpio_chip_hwgpio(desc));
}

int gpiod_get_raw_value(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    // Fine from any context, but not on a chip whose operations sleep.
    WARN_ON(desc->gdev->can_sleep);
    // The raw variants ignore active-low: a line pulled to ground reads 0 whatever its flags say.
    return gpiod_get_raw_value_commit(desc);
}

static int gpiod_get_value_commit(const gpio_desc *desc)
{
    // Errors leave before the inversion. Otherwise an active-low line would turn -ENODEV into 0
    // and a failure would look like a valid level.
    int value = gpiod_get_raw_value_commit(desc);
    if (value < 0)
        return value;
    return test_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags) ? !value : value;
}

int gpiod_get_value(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    WARN_ON(desc->gdev->can_sleep);
    return gpiod_get_value_commit(desc);
}

int gpiod_get_raw_value_cansleep(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    return gpiod_get_raw_value_commit(desc);
}

int gpiod_get_value_cansleep(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    return gpiod_get_value_commit(desc);
}

// Emulates open drain at each write: 0 drives the line low, 1 releases it by making it an input.
// IS_OUT is left alone on release, so the line still counts as an output and can be driven low
// again later.
static int gpio_set_open_drain_value_commit(gpio_desc *desc, bool value)
{
    gpio_chip_guard guard(desc);
    if (!guard.gc)
        return -ENODEV;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int ret;
    if (value) {
        ret = gpiochip_direction_input(guard.gc, offset);
    } else {
        ret = gpiochip_direction_output(guard.gc, offset, 0);
        if (!ret)
            set_bit(GPIOD_FLAG_IS_OUT, &desc->flags);
    }
    if (ret)
        gpiod_err(desc, "%s: Error in set_value for open drain err %d\n", __func__, ret);
    return ret;
}

// The counterpart for open source: 1 drives the line high, 0 releases it. IS_OUT is likewise not
// cleared on release.
static int gpio_set_open_source_value_commit(gpio_desc *desc, bool value)
{
    gpio_chip_guard guard(desc);
    if (!guard.gc)
        return -ENODEV;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int ret;
    if (value) {
        ret = gpiochip_direction_output(guard.gc, offset, 1);
        if (!ret)
            set_bit(GPIOD_FLAG_IS_OUT, &desc->flags);
    } else {
        ret = gpiochip_direction_input(guard.gc, offset);
    }
    if (ret)
        gpiod_err(desc, "%s: Error in set_value for open source err %d\n", __func__, ret);
    return ret;
}

static int gpiod_set_raw_value_commit(gpio_desc *desc, bool value)
{
    // Tested before the chip is looked up, so writing to an input gives -EPERM without reaching
    // the provider. The line must first be given a direction.
    if (!test_bit(GPIOD_FLAG_IS_OUT, &desc->flags))
        return -EPERM;
    gpio_chip_guard guard(desc);
    if (!guard.gc)
        return -ENODEV;
    return gpiochip_set(guard.gc, gpio_chip_hwgpio(desc), value);
}

// Converts logical to physical first, then chooses the way to drive, because open drain and open
// source are defined by the physical level. On an active-low open-drain line, logical 1 becomes 0
// and is driven, while logical 0 becomes 1 and is released.
static int gpiod_set_value_nocheck(gpio_desc *desc, int value)
{
    if (test_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags))
        value = !value;
    if (test_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags))
        return gpio_set_open_drain_value_commit(desc, value);
    if (test_bit(GPIOD_FLAG_OPEN_SOURCE, &desc->flags))
        return gpio_set_open_source_value_commit(desc, value);
    return gpiod_set_raw_value_commit(desc, value);
}

// Takes the physical level and drives it as it is, also on lines flagged open drain or open
// source, whose emulation lives only in the logical setters.
int gpiod_set_raw_value(gpio_desc *desc, int value)
{
    VALIDATE_DESC(desc);
    WARN_ON(desc->gdev->can_sleep);
    return gpiod_set_raw_value_commit(desc, value);
}

int gpiod_set_value(gpio_desc *desc, int value)
{
    VALIDATE_DESC(desc);
    WARN_ON(desc->gdev->can_sleep);
    return gpiod_set_value_nocheck(desc, value);
}

int gpiod_set_raw_value_cansleep(gpio_desc *desc, int value)
{
    VALIDATE_DESC(desc);
    return gpiod_set_raw_value_commit(desc, value);
}

int gpiod_set_value_cansleep(gpio_desc *desc, int value)
{
    VALIDATE_DESC(desc);
    return gpiod_set_value_nocheck(desc, value);
}

// ---- arrays ------------------------------------------------------------------------------------

// The fast-path record applies only to the very array it was built for.
static bool gpio_array_fast_path(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info)
{
    // The record lies directly behind the descriptor pointers in memory, which the address
    // comparison confirms. A copied or shifted pointer array fails the test and takes the slow
    // path, while a shorter prefix of the same array may still use the record.
    return array_info && array_info->desc == desc_array && array_size <= array_info->size &&
           reinterpret_cast<void *>(desc_array + array_info->size) == array_info;
}

// The masks of one chip's share of an array: on the stack up to the fast-path size, released
// with the scope.
struct gpio_array_masks {
    unsigned long fast_mask[BITS_TO_LONGS(FASTPATH_NGPIO)];
    unsigned long fast_bits[BITS_TO_LONGS(FASTPATH_NGPIO)];
    // These point into the object itself when the arrays above are used, so an instance must not
    // be copied or moved after get().
    unsigned long *mask = nullptr, *bits = nullptr;
    bool heap = false;
    // Prepares two cleared bitmaps of ngpio bits, one bit for each hardware offset. A caller that
    // may not sleep gets atomic allocations on chips above the fast-path size, and these can fail
    // with -ENOMEM.
    int get(unsigned ngpio, bool can_sleep)
    {
        if (ngpio <= FASTPATH_NGPIO) {
            mask = fast_mask;
            bits = fast_bits;
        } else {
            gfp_t gfp = can_sleep ? GFP_KERNEL : GFP_ATOMIC;
            mask = bitmap_alloc(ngpio, gfp);
            bits = bitmap_alloc(ngpio, gfp);
            // Set before the check, so that when only one of the two allocations succeeds the
            // destructor still frees it.
            heap = true;
            if (!mask || !bits)
                return -ENOMEM;
        }
        bitmap_zero(mask, ngpio);
        bitmap_zero(bits, ngpio);
        return 0;
    }
    ~gpio_array_masks()
    {
        if (heap) {
            bitmap_free(mask);
            bitmap_free(bits);
        }
    }
};

// The index after i that the fast path left to do (every one without a fast path).
static unsigned int gpio_array_next(const gpiod_array_info *array_info, const unsigned long *done,
                                    unsigned int size, unsigned int i)
{
    return array_info ? unsigned(find_next_zero_bit(done, size, i + 1)) : i + 1;
}

int gpiod_get_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                  gpiod_array_info *array_info, unsigned long *value_bitmap)
{
    // Reads in two stages. The fast path fetches all lines whose array index equals their hardware
    // offset with a single provider call, so the levels land at the right bits without
    // translation. The loop below handles what is left, or the whole array when the record does
    // not apply.
    unsigned int i = 0;
    if (gpio_array_fast_path(array_size, desc_array, array_info)) {
        gpio_chip_guard guard(array_info->gdev);
        if (!guard.gc)
            return -ENODEV;
        WARN_ON(guard.gdev->can_sleep && !can_sleep);
        int ret = gpiochip_get_multiple(guard.gc, array_info->get_mask, value_bitmap);
        if (ret)
            return ret;
        // XOR flips exactly the active-low lines: levels 0b0110 with invert mask 0b0010 become
        // logical 0b0100. Bits the fast path did not fill are overwritten by the loop.
        if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
            bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
        // First index not yet served. If the fast path covered the whole array this equals
        // array_size and the loop does not run.
        i = unsigned(find_first_zero_bit(array_info->get_mask, array_size));
    } else {
        // Dropping the record makes gpio_array_next step through all the indices and keeps the
        // loop from consulting its masks.
        array_info = nullptr;
    }
    const unsigned long *done = array_info ? array_info->get_mask : nullptr;

    // Each round serves one run of neighbouring entries on the same device. The array A3, A5, B0,
    // A1 takes three provider calls: A3 with A5, then B0, then A1, so grouping a chip's lines
    // together in the array saves calls.
    while (i < array_size) {
        gpio_chip_guard guard(desc_array[i]);
        gpio_chip *gc = guard.gc;
        if (!gc)
            return -ENODEV;
        WARN_ON(gc->can_sleep && !can_sleep);
        gpio_array_masks m;
        int ret = m.get(gc->ngpio, can_sleep);
        if (ret)
            return ret;
        unsigned int first = i;
        do {
            set_bit(gpio_chip_hwgpio(desc_array[i]), m.mask);
            i = gpio_array_next(array_info, done, array_size, i);
        } while (i < array_size && desc_array[i]->gdev == guard.gdev);

        ret = gpiochip_get_multiple(gc, m.mask, m.bits);
        if (ret)
            return ret;
        // Walks the same indices as the collecting loop above, now to copy each level from its
        // hardware offset to its place in the array. The size passed is i, so the walk stops at
        // the end of this run.
        for (unsigned j = first; j < i; j = gpio_array_next(array_info, done, i, j)) {
            const gpio_desc *desc = desc_array[j];
            int value = test_bit(gpio_chip_hwgpio(desc), m.bits);
            if (!raw && test_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags))
                value = !value;
            assign_flag(j, value_bitmap, value);
        }
    }
    return 0;
}

int gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                  gpiod_array_info *array_info, unsigned long *value_bitmap)
{
    // Follows the same two stages as gpiod_get_array_value_complex. The order of steps differs
    // because inversion has to come before the provider call, and lines with emulated drive modes
    // need individual treatment.
    unsigned int i = 0;
    if (gpio_array_fast_path(array_size, desc_array, array_info)) {
        gpio_chip_guard guard(array_info->gdev);
        if (!guard.gc)
            return -ENODEV;
        WARN_ON(guard.gdev->can_sleep && !can_sleep);
        // All entries are checked before the first write, so an input among them gives -EPERM with
        // no line changed. In the loop below, by contrast, runs already sent keep their new levels
        // when a later entry is refused.
        for (unsigned j = 0; j < array_info->size; j++)
            if (!test_bit(GPIOD_FLAG_IS_OUT, &desc_array[j]->flags))
                return -EPERM;
        // This inverts the caller's own bitmap, so afterwards it holds physical levels for the
        // active-low lines of the fast path, not the logical values passed in.
        if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
            bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
        int ret = gpiochip_set_multiple(guard.gc, array_info->set_mask, value_bitmap);
        if (ret)
            return ret;
        i = unsigned(find_first_zero_bit(array_info->set_mask, array_size));
    } else {
        array_info = nullptr;
    }
    const unsigned long *done = array_info ? array_info->set_mask : nullptr;

    while (i < array_size) {
        gpio_chip_guard guard(desc_array[i]);
        gpio_chip *gc = guard.gc;
        if (!gc)
            return -ENODEV;
        WARN_ON(gc->can_sleep && !can_sleep);
        gpio_array_masks m;
        int ret = m.get(gc->ngpio, can_sleep);
        if (ret)
            return ret;
        unsigned count = 0;
        do {
            gpio_desc *desc = desc_array[i];
            unsigned int hwgpio = gpio_chip_hwgpio(desc);
            int value = test_bit(i, value_bitmap);
            if (!test_bit(GPIOD_FLAG_IS_OUT, &desc->flags))
                return -EPERM;
            // The fast path already inverted the values of its lines.
            if (!raw && !(array_info && test_bit(i, array_info->invert_mask)) &&
                test_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags))
                value = !value;
            // Emulated lines may need a direction change instead of a plain write, so they are
            // handled one at a time and left out of the mask.
            if (!raw && test_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags)) {
                gpio_set_open_drain_value_commit(desc, value);
            } else if (!raw && test_bit(GPIOD_FLAG_OPEN_SOURCE, &desc->flags)) {
                gpio_set_open_source_value_commit(desc, value);
            } else {
                set_bit(hwgpio, m.mask);
                assign_flag(hwgpio, m.bits, value);
                count++;
            }
            i = gpio_array_next(array_info, done, array_size, i);
        } while (i < array_size && desc_array[i]->gdev == guard.gdev);
        // A run made up only of open-drain and open-source lines leaves the mask empty, and the
        // provider is then not called.
        if (count) {
            ret = gpiochip_set_multiple(gc, m.mask, m.bits);
            if (ret)
                return ret;
        }
    }
    return 0;
}

// Generates the eight public entry points, which differ only in whether values are raw, whether
// the caller may sleep and which of the two workers runs. A null array is refused here because the
// workers index it without a check.
#define GPIOD_ARRAY_CALL(name, raw, can_sleep, complex)                                            \
    int name(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info,        \
             unsigned long *value_bitmap)                                                          \
    {                                                                                              \
        if (!desc_array)                                                                           \
            return -EINVAL;                                                                        \
        return complex(raw, can_sleep, array_size, desc_array, array_info, value_bitmap);          \
    }

GPIOD_ARRAY_CALL(gpiod_get_array_value, false, false, gpiod_get_array_value_complex)
GPIOD_ARRAY_CALL(gpiod_get_raw_array_value, true, false, gpiod_get_array_value_complex)
GPIOD_ARRAY_CALL(gpiod_get_array_value_cansleep, false, true, gpiod_get_array_value_complex)
GPIOD_ARRAY_CALL(gpiod_get_raw_array_value_cansleep, true, true, gpiod_get_array_value_complex)
GPIOD_ARRAY_CALL(gpiod_set_array_value, false, false, gpiod_set_array_value_complex)
GPIOD_ARRAY_CALL(gpiod_set_raw_array_value, true, false, gpiod_set_array_value_complex)
GPIOD_ARRAY_CALL(gpiod_set_array_value_cansleep, false, true, gpiod_set_array_value_complex)
GPIOD_ARRAY_CALL(gpiod_set_raw_array_value_cansleep, true, true, gpiod_set_array_value_complex)

// ---- requesting and releasing ------------------------------------------------------------------

// Requests the line for its first holder, without module or device references.
static int gpiod_request_commit(gpio_desc *desc, const char *label)
{
    gpio_chip_guard guard(desc);
    gpio_chip *gc = guard.gc;
    if (!gc)
        return -ENODEV;
    // Test and set in one atomic step, so of two simultaneous requesters exactly one goes on. The
    // loser returns directly instead of through out_clear, which would clear the winner's bit.
    if (test_and_set_bit(GPIOD_FLAG_REQUESTED, &desc->flags))
        return -EBUSY;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int ret = 0;
    if (!gpiochip_line_is_valid(gc, offset)) {
        ret = -EINVAL;
        goto out_clear;
    }
    if (gc->request) {
        ret = gc->request(gc, offset);
        if (ret > 0)
            ret = -EBADE;
        if (ret)
            goto out_clear;
    }
    // Brings IS_OUT in line with the hardware, which may have been set up before this request. A
    // failure here does not fail the request.
    if (gc->get_direction)
        gpiod_get_direction(desc);
    ret = desc_set_label(desc, label ? label : "?");
    if (ret)
        goto out_clear;
    desc->holders = 1;
    return 0;
out_clear:
    clear_bit(GPIOD_FLAG_REQUESTED, &desc->flags);
    return ret;
}

int gpiod_request(gpio_desc *desc, const char *label)
{
    VALIDATE_DESC(desc);
    // The provider's module is pinned for as long as the line is held. If it cannot be pinned, the
    // caller is told to try again later.
    if (!try_module_get(desc->gdev->owner))
        return -EPROBE_DEFER;
    int ret = gpiod_request_commit(desc, label);
    if (ret) {
        module_put(desc->gdev->owner);
        return ret;
    }
    // Both references are matched by the last gpiod_free. Further holders added through
    // gpiod_add_holder take none of their own.
    gpio_device_get(desc->gdev);
    return 0;
}

// Releases a requested line: false when it was not requested.
static bool gpiod_free_commit(gpio_desc *desc)
{
    gpio_chip_guard guard(desc);
    if (!test_bit(GPIOD_FLAG_REQUESTED, &desc->flags))
        return false;
    // The provider may have gone while the line was still held. Its free callback is then skipped,
    // but the descriptor is cleaned up all the same.
    if (guard.gc && guard.gc->free)
        guard.gc->free(guard.gc, gpio_chip_hwgpio(desc));
    // These flags belong to the holder and end with it. Others, such as IS_OUT and USED_AS_IRQ,
    // stay because they describe the state of the line itself and outlast the request.
    static constexpr unsigned released[] = {GPIOD_FLAG_ACTIVE_LOW,   GPIOD_FLAG_REQUESTED,    GPIOD_FLAG_OPEN_DRAIN,
                                            GPIOD_FLAG_OPEN_SOURCE,  GPIOD_FLAG_PULL_UP,      GPIOD_FLAG_PULL_DOWN,
                                            GPIOD_FLAG_BIAS_DISABLE, GPIOD_FLAG_EDGE_RISING,  GPIOD_FLAG_EDGE_FALLING,
                                            GPIOD_FLAG_IS_HOGGED};
    unsigned long flags = READ_ONCE(desc->flags);
    for (unsigned bit : released)
        flags &= ~(1ul << bit);
    WRITE_ONCE(desc->flags, flags);
    desc_set_label(desc, nullptr);
    WRITE_ONCE(desc->debounce_period_us, 0u);
    desc->holders = 0;
    // Sent after the flags, label and debounce period have been reset, so listeners see the line
    // as free.
    gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_RELEASED);
    return true;
}

void gpiod_free(gpio_desc *desc)
{
    VALIDATE_DESC_VOID(desc);
    mutex_lock(&gpio_holders_lock);
    // A line shared by non-exclusive gets is released by its last holder.
    if (desc->holders > 1) {
        // With three holders, the first two calls only count down to 1, and the third releases the
        // line and drops the references.
        desc->holders--;
        mutex_unlock(&gpio_holders_lock);
        return;
    }
    bool freed = gpiod_free_commit(desc);
    mutex_unlock(&gpio_holders_lock);
    // Releasing a line that was not requested gives a warning and stops here: the references below
    // were not taken for it, and dropping them would take away someone else's.
    if (WARN_ON(!freed))
        return;
    module_put(desc->gdev->owner);
    gpio_device_put(desc->gdev);
}

void gpiod_put(gpio_desc *desc)
{
    // Accepts the result of a failed or optional lookup without the log message gpiod_free would
    // print for an error pointer.
    if (desc && !IS_ERR(desc))
        gpiod_free(desc);
}

// Adds a holder to a requested line (a non-exclusive get): false when the line is not requested.
bool gpiod_add_holder(gpio_desc *desc)
{
    mutex_lock(&gpio_holders_lock);
    // The count is read and raised under the lock that gpiod_free holds while releasing, so a
    // holder cannot be added to a line in the middle of its last put.
    bool requested = test_bit(GPIOD_FLAG_REQUESTED, &desc->flags) && desc->holders;
    if (requested)
        desc->holders++;
    mutex_unlock(&gpio_holders_lock);
    return requested;
}

// Lets a provider take one of its own lines. No module or device reference is taken, since a
// provider pinning itself could never be unloaded. The line must be returned through
// gpiochip_free_own_desc, because gpiod_free would drop references that were not taken.
gpio_desc *gpiochip_request_own_desc(gpio_chip *gc, unsigned int hwnum, const char *label, unsigned long lflags,
                                     unsigned int dflags)
{
    const char *name = label ? label : "(default)";
    gpio_desc *desc = gpiochip_get_desc(gc, hwnum);
    if (IS_ERR(desc)) {
        chip_err(gc, "failed to get GPIO %s descriptor\n", name);
        return desc;
    }
    int ret = gpiod_request_commit(desc, label);
    if (ret < 0)
        return ERR_PTR<gpio_desc>(ret);
    ret = gpiod_configure_flags(desc, label, lflags, gpiod_flags(dflags));
    if (ret) {
        gpiod_free_commit(desc);
        chip_err(gc, "setup of own GPIO %s failed\n", name);
        return ERR_PTR<gpio_desc>(ret);
    }
    gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_REQUESTED);
    return desc;
}

void gpiochip_free_own_desc(gpio_desc *desc)
{
    // Null is accepted, an error pointer is not, so a failed gpiochip_request_own_desc result must
    // not be passed in.
    if (desc)
        gpiod_free_commit(desc);
}

int gpiod_hog(gpio_desc *desc, const char *name, unsigned long lflags, gpiod_flags dflags)
{
    // The outer guard keeps the chip in place across the request. A line that is already hogged
    // counts as success.
    gpio_chip_guard guard(desc);
    if (!guard.gc)
        return -ENODEV;
    // Set before the request so that a second call finds it. On failure it is cleared again, or
    // gpiochip_free_hogs would later try to release a line the hog never held.
    if (test_and_set_bit(GPIOD_FLAG_IS_HOGGED, &desc->flags))
        return 0;
    unsigned int hwnum = gpio_chip_hwgpio(desc);
    gpio_desc *local = gpiochip_request_own_desc(guard.gc, hwnum, name, lflags, dflags);
    if (IS_ERR(local)) {
        clear_bit(GPIOD_FLAG_IS_HOGGED, &desc->flags);
        int ret = int(PTR_ERR(local));
        pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, guard.gdev->label, hwnum, ret);
        return ret;
    }
    return 0;
}

static void gpiochip_free_hogs(gpio_chip *gc)
{
    // Works from the flags instead of a separate list, and so also undoes a partly completed
    // gpiochip_hog_lines. Releasing a line clears its hog flag, which makes a second call
    // harmless.
    gpio_device *gdev = gc->gpiodev;
    for (unsigned i = 0; i < gdev->ngpio; i++)
        if (test_bit(GPIOD_FLAG_IS_HOGGED, &gdev->descs[i].flags))
            gpiochip_free_own_desc(&gdev->descs[i]);
}

// A hog node's lines: "gpios" in groups of the chip's cell count, one direction, a name.
static int gpiochip_add_hog(gpio_chip *gc, fwnode_handle *fwnode)
{
    gpio_device *gdev = gc->gpiodev;
    bool is_of = to_of_node(fwnode) != nullptr;
    // With a null buffer the call returns the number of values, which is checked against the cell
    // count before memory is allocated.
    int count = fwnode_property_read_u32_array(fwnode, "gpios", nullptr, 0);
    if (count < 0)
        return count;
    u32 cells = 2;
    // A missing property gives -EINVAL and means two cells. For a devicetree node other errors are
    // reported, for other kinds of node they also fall back to two.
    int ret = fwnode_property_read_u32(dev_fwnode(&gdev->dev), "#gpio-cells", &cells);
    if (ret && is_of && ret != -EINVAL)
        return ret;
    if (ret)
        cells = 2;
    // Each line takes a whole group of cells. With two cells, 4 values describe two lines and 3
    // values are refused; zero cells are refused before they can be a divisor.
    if (!cells || count % int(cells))
        return -EINVAL;
    gpiod_flags dflags;
    // A direction is mandatory. If several are present, input wins over output-low, and output-low
    // over output-high.
    if (fwnode_property_present(fwnode, "input"))
        dflags = GPIOD_IN;
    else if (fwnode_property_present(fwnode, "output-low"))
        dflags = GPIOD_OUT_LOW;
    else if (fwnode_property_present(fwnode, "output-high"))
        dflags = GPIOD_OUT_HIGH;
    else
        return -EINVAL;
    const char *name = nullptr;
    fwnode_property_read_string(fwnode, "line-name", &name);
    if (!count)
        return 0;
    u32 *gpios = static_cast<u32 *>(kmalloc_array(size_t(count), sizeof(u32), GFP_KERNEL));
    if (!gpios)
        return -ENOMEM;
    ret = fwnode_property_read_u32_array(fwnode, "gpios", gpios, size_t(count));
    // Stops at the first failure. Lines hogged before it stay hogged; gpiochip_add_data_with_key
    // releases them when it sees the error.
    for (int i = 0; !ret && i < count; i += int(cells)) {
        unsigned int hwnum;
        unsigned long lflags;
        if (is_of) {
            ret = of_gpiochip_get_lflags(gc, gpios + i, cells, &hwnum, &lflags);
            if (ret)
                break;
        } else {
            hwnum = gpios[i];
            // In a software description the second cell is only a switch: any nonzero value means
            // active low, and no other lookup flag can be given this way.
            lflags = cells > 1 && gpios[i + 1] ? GPIO_ACTIVE_LOW : 0;
        }
        gpio_desc *desc = gpiochip_get_desc(gc, hwnum);
        if (IS_ERR(desc)) {
            ret = int(PTR_ERR(desc));
            break;
        }
        ret = gpiod_hog(desc, name, lflags, dflags);
    }
    kfree(gpios);
    return ret;
}

static int gpiochip_hog_lines(gpio_chip *gc)
{
    const fwnode_handle *parent = dev_fwnode(&gc->gpiodev->dev);
    if (!parent)
        return 0;
    // Each step drops the reference on the previous child and takes one on the next. Only the
    // early return below leaves a child's reference for this function to put.
    for (fwnode_handle *child = fwnode_get_next_child_node(parent, nullptr); child;
         child = fwnode_get_next_child_node(parent, child)) {
        if (!fwnode_property_present(child, "gpio-hog"))
            continue;
        // The populated flag marks hog nodes that have been handled, so none is applied twice. It
        // is set only after success.
        device_node *np = to_of_node(child);
        if (np && of_node_check_flag(np, OF_POPULATED))
            continue;
        int ret = gpiochip_add_hog(gc, child);
        if (ret) {
            fwnode_handle_put(child);
            return ret;
        }
        if (np)
            of_node_set_flag(np, OF_POPULATED);
    }
    return 0;
}

// ---- the bus and the device's lifetime ---------------------------------------------------------

static int gpio_bus_match(device *dev, const device_driver *)
{
    const fwnode_handle *fwnode = dev_fwnode(dev);
    // A node that made a device of its own is bound through that one.
    return !fwnode || fwnode->dev == dev;
}

const bus_type gpio_bus_type = {.name = "gpio", .match = gpio_bus_match};

static device_driver gpio_stub_drv = {.name = "gpio_stub_drv", .bus = &gpio_bus_type, .suppress_bind_attrs = true};

static void gpiodev_release(device *dev)
{
    gpio_device *gdev = to_gpio_device(dev);
    // Labels still waiting for their grace period go first, then both domains.
    srcu_barrier(&gdev->desc_srcu);
    // Registration can fail before the descriptors were allocated, hence the null test. The labels
    // can be freed directly because nobody can reach the device any more.
    for (unsigned i = 0; gdev->descs && i < gdev->ngpio; i++)
        kfree(gdev->descs[i].label);
    cleanup_srcu_struct(&gdev->desc_srcu);
    cleanup_srcu_struct(&gdev->srcu);
    ida_free(&gpio_ida, unsigned(gdev->id));
    kfree_const(gdev->label);
    kfree(gdev->descs);
    kfree(gdev);
}

// The device in sysfs, on the "gpio" bus, with its character device node.
static int gcdev_register(gpio_device *gdev) { return gpiolib_cdev_register(gdev, gpio_devt); }

static void gcdev_unregister(gpio_device *gdev)
{
    // The device may never have been registered: its chip can be removed before gpiolib_dev_init
    // has run, or its registration there may have failed.
    if (device_is_registered(&gdev->dev))
        gpiolib_cdev_unregister(gdev);
}

static void gpiochip_setup_devs()
{
    // Catches up on chips added before the character device region existed. A failure on one
    // device is logged and does not stop the others.
    gpio_devices_read_guard g;
    for (gpio_device *gdev : list_entries_rcu(&gpio_devices, &gpio_device::list)) {
        if (!rcu_dereference(gdev->chip)) {
            dev_err(&gdev->dev, "Underlying GPIO chip is gone\n");
            continue;
        }
        // The device stays listed and its lines usable: the registration's reference is the
        // one gpiochip_remove drops, so the failure drops none.
        int ret = gcdev_register(gdev);
        if (ret)
            dev_err(&gdev->dev, "Failed to initialize gpio device (%d)\n", ret);
    }
}

// Sets up the bus, then the stub driver, then the device region. Each failure undoes the earlier
// steps in reverse order.
int gpiolib_dev_init()
{
    int ret = bus_register(&gpio_bus_type);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO bus type\n");
        return ret;
    }
    ret = driver_register(&gpio_stub_drv);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO stub driver\n");
        bus_unregister(&gpio_bus_type);
        return ret;
    }
    ret = gpiolib_cdev_region_init();
    if (ret < 0) {
        pr_err("gpiolib: failed to allocate char dev region\n");
        driver_unregister(&gpio_stub_drv);
        bus_unregister(&gpio_bus_type);
        return ret;
    }
    // Set before the walk, so a chip added from now on registers its own device instead of waiting
    // for a walk that may already have passed.
    gpiolib_initialized = true;
    gpiochip_setup_devs();
    return 0;
}
// Runs early in boot so that ordinary drivers find the bus ready. Chips that come even earlier are
// picked up by gpiochip_setup_devs.
core_initcall(gpiolib_dev_init);

// ---- registration ------------------------------------------------------------------------------

int gpiochip_get_ngpios(gpio_chip *gc, device *dev)
{
    // A count given by the driver wins; only a zero count is looked up in the "ngpios" property,
    // through the device's node, which must already be set. The value found is written back to
    // gc->ngpio for the later steps.
    if (gc->ngpio == 0) {
        u32 ngpios = 0;
        int ret = device_property_read_u32(dev, "ngpios", &ngpios);
        // Absent or without a value: no count.
        if (ret == -EINVAL || ret == -ENODATA)
            ngpios = 0;
        else if (ret)
            return ret;
        // The count is stored in 16 bits. Without this test 65537 would be cut to 1.
        if (ngpios > 0xffff)
            return -EINVAL;
        gc->ngpio = u16(ngpios);
    }
    if (gc->ngpio == 0) {
        pr_err("(%s): tried to insert a GPIO chip with zero lines\n", gc->label);
        return -EINVAL;
    }
    // Only a warning: such a chip works, but array calls that come to it through the slow path
    // need heap memory for their masks.
    if (gc->ngpio > FASTPATH_NGPIO)
        pr_warn("(%s): line cnt %u is greater than fast path cnt %u\n", gc->label, gc->ngpio, FASTPATH_NGPIO);
    return 0;
}

static int gpiochip_find_base_unlocked(u16 ngpio)
{
    // First fit over the sorted list. With devices at 0..99 and 512..543 and 16 lines wanted, the
    // first one leaves base at 512, the second moves it to 544, and 544 is returned. If a third
    // device began at 600, the gap up to it would be large enough and the walk would stop there.
    // Needs gpio_devices_lock until the range has been inserted.
    unsigned int base = GPIO_DYNAMIC_BASE;
    for (gpio_device *gdev : list_entries(&gpio_devices, &gpio_device::list)) {
        if (gdev->base >= base + ngpio)
            break;
        base = gdev->base + gdev->ngpio;
        if (base < GPIO_DYNAMIC_BASE)
            base = GPIO_DYNAMIC_BASE;
    }
    // Written as a subtraction so that the test itself cannot overflow, as base + ngpio might near
    // the limit.
    if (base <= GPIO_DYNAMIC_MAX - ngpio)
        return int(base);
    pr_err("%s: cannot find free range\n", __func__);
    return -ENOSPC;
}

static int gpiodev_add_to_list_unlocked(gpio_device *gdev)
{
    // Inserts the device at its place in the order, trying the cheap cases first: an empty list,
    // before the first device, after the last. Otherwise it looks for two neighbours with enough
    // room between them, and -EBUSY means that the range overlaps another.
    if (list_empty(&gpio_devices)) {
        list_add_tail_rcu(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_device *next = list_first_entry(&gpio_devices, &gpio_device::list);
    if (gdev->base + gdev->ngpio <= next->base) {
        list_add_rcu(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_device *prev = list_last_entry(&gpio_devices, &gpio_device::list);
    if (prev->base + prev->ngpio <= gdev->base) {
        list_add_tail_rcu(&gdev->list, &gpio_devices);
        return 0;
    }
    for (gpio_device *p : list_entries(&gpio_devices, &gpio_device::list)) {
        if (list_is_last(&p->list, &gpio_devices))
            break;
        gpio_device *n = list_next_entry(p, &gpio_device::list);
        // With neighbours at 0..31 and 64..95, a 32-line device at base 32 fits exactly. At base
        // 40 it would end at 72, past the second neighbour's start, and is refused.
        if (p->base + p->ngpio <= gdev->base && gdev->base + gdev->ngpio <= n->base) {
            list_add_rcu(&gdev->list, &p->list);
            return 0;
        }
    }
    synchronize_srcu(&gpio_devices_srcu);
    return -EBUSY;
}

static int gpiochip_set_names(gpio_chip *gc)
{
    gpio_device *gdev = gc->gpiodev;
    // Names from the driver take precedence over the "gpio-line-names" property. In both cases
    // only the pointers are stored, so the strings must outlive the device's descriptors.
    if (gc->names) {
        // The check runs before any name is stored, so it finds clashes with other devices and not
        // with this chip's own table.
        for (unsigned i = 0; i < gc->ngpio; i++)
            if (gc->names[i] && gpio_name_to_desc(gc->names[i]))
                dev_warn(&gdev->dev, "Detected name collision for GPIO name '%s'\n", gc->names[i]);
        for (unsigned i = 0; i < gc->ngpio; i++)
            gdev->descs[i].name = gc->names[i];
        return 0;
    }
    fwnode_handle *fwnode = dev_fwnode(&gdev->dev);
    int count = fwnode_property_read_string_array(fwnode, "gpio-line-names", nullptr, 0);
    if (count < 0)
        return 0;
    // Several chips can share one node and its list of names, each starting at its own offset. A
    // list that ends before this chip's part is reported and leaves the lines unnamed, but does
    // not fail the registration.
    if (count <= int(gc->offset)) {
        dev_warn(&gdev->dev, "gpio-line-names too short (length %d), cannot map names for the gpiochip at offset %u\n",
                 count, gc->offset);
        return 0;
    }
    const char **names = static_cast<const char **>(kcalloc(size_t(count), sizeof(char *), GFP_KERNEL));
    if (!names)
        return -ENOMEM;
    int ret = fwnode_property_read_string_array(fwnode, "gpio-line-names", names, size_t(count));
    if (ret < 0) {
        dev_warn(&gdev->dev, "failed to read GPIO line names\n");
        kfree(names);
        return ret;
    }
    unsigned n = unsigned(count) - gc->offset;
    if (n > gc->ngpio)
        n = gc->ngpio;
    for (unsigned i = 0; i < n; i++) {
        const char *name = names[gc->offset + i];
        if (name && name[0])
            gdev->descs[i].name = name;
    }
    // Frees the array of pointers only; the strings belong to the property and are still in use by
    // the descriptors.
    kfree(names);
    return 0;
}

static int gpiochip_alloc_valid_mask(gpio_chip *gc)
{
    gpio_device *gdev = gc->gpiodev;
    // The property holds pairs of start and count, so an odd number of values is ignored. With
    // neither pairs nor a provider hook no mask is allocated, which gpiochip_line_is_valid reads
    // as "all lines valid".
    int size = fwnode_property_read_u32_array(dev_fwnode(&gdev->dev), "gpio-reserved-ranges", nullptr, 0);
    if (!((size > 0 && size % 2 == 0) || gc->init_valid_mask))
        return 0;
    gdev->valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
    if (!gdev->valid_mask)
        return -ENOMEM;
    // Starts with all lines valid; the steps that follow only need to take lines away.
    bitmap_fill(gdev->valid_mask, gc->ngpio);
    return 0;
}

static int gpiochip_apply_reserved_ranges(gpio_chip *gc)
{
    gpio_device *gdev = gc->gpiodev;
    fwnode_handle *fwnode = dev_fwnode(&gdev->dev);
    int size = fwnode_property_read_u32_array(fwnode, "gpio-reserved-ranges", nullptr, 0);
    if (size <= 0 || size % 2)
        return 0;
    u32 *ranges = static_cast<u32 *>(kmalloc_array(size_t(size), sizeof(u32), GFP_KERNEL));
    if (!ranges)
        return -ENOMEM;
    int ret = fwnode_property_read_u32_array(fwnode, "gpio-reserved-ranges", ranges, size_t(size));
    if (ret) {
        kfree(ranges);
        return ret;
    }
    for (int i = size - 2; i >= 0; i -= 2) {
        // The sum is formed in 64 bits. In 32 bits a start of 5 and a count of 0xffffffff would
        // wrap to 4 and pass the range test.
        u64 start = ranges[i], count = ranges[i + 1];
        // A pair that reaches past the last line is skipped as a whole, not shortened: on 16
        // lines, start 15 with count 2 excludes nothing.
        if (start >= gc->ngpio || start + count > gc->ngpio)
            continue;
        bitmap_clear(gdev->valid_mask, unsigned(start), unsigned(count));
    }
    kfree(ranges);
    return 0;
}

static int gpiochip_init_valid_mask(gpio_chip *gc)
{
    int ret = gpiochip_alloc_valid_mask(gc);
    if (ret || !gc->gpiodev->valid_mask)
        return ret;
    ret = gpiochip_apply_reserved_ranges(gc);
    if (ret)
        return ret;
    // The provider comes last and receives the mask with the reserved ranges already cleared, so
    // it has the final say.
    if (gc->init_valid_mask)
        return gc->init_valid_mask(gc, gc->gpiodev->valid_mask, gc->ngpio);
    return 0;
}

static void gpiochip_free_valid_mask(gpio_chip *gc)
{
    bitmap_free(gc->gpiodev->valid_mask);
    // Cleared because a null mask means "no restriction", and the line queries would otherwise
    // read freed memory.
    gc->gpiodev->valid_mask = nullptr;
}

static int gpiochip_irqchip_init_valid_mask(gpio_chip *gc);
static int gpiochip_irqchip_init_hw(gpio_chip *gc);
static int gpiochip_add_irqchip(gpio_chip *gc, lock_class_key *lock_key, lock_class_key *request_key);
static void gpiochip_irqchip_remove(gpio_chip *gc);
static void gpiochip_irqchip_free_valid_mask(gpio_chip *gc);

// Builds the device in stages and undoes them in reverse order on failure. The list insertion
// comes early because it reserves the number range; names, masks, directions, hogs and interrupts
// follow, and the device appears in sysfs last, when its lines are ready for use.
int gpiochip_add_data_with_key(gpio_chip *gc, void *data, lock_class_key *lock_key, lock_class_key *request_key)
{
    int ret;
    auto *gdev = static_cast<gpio_device *>(kzalloc(sizeof(gpio_device), GFP_KERNEL));
    if (!gdev)
        return -ENOMEM;
    gdev->data = data;
    // Set at once because the helpers below reach the device through the chip. The error paths
    // reset it to null.
    gc->gpiodev = gdev;
    ret = ida_alloc(&gpio_ida, GFP_KERNEL);
    if (ret < 0)
        goto err_free_gdev;
    gdev->id = ret;
    ret = init_srcu_struct(&gdev->srcu);
    if (ret)
        goto err_free_ida;
    rcu_assign_pointer(gdev->chip, gc);
    ret = init_srcu_struct(&gdev->desc_srcu);
    if (ret)
        goto err_cleanup_gdev_srcu;
    ret = dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
    if (ret)
        goto err_cleanup_desc_srcu;
    device_initialize(&gdev->dev);
    // From here the device's release undoes everything allocated so far.
    gdev->dev.release = gpiodev_release;
    gdev->dev.bus = &gpio_bus_type;
    gdev->dev.parent = gc->parent;
    // The chip's own node comes first, then its parent's. This must precede the property lookups
    // below, which read through the device's node.
    device_set_node(&gdev->dev, gc->fwnode ? gc->fwnode : gc->parent ? __dev_fwnode(gc->parent) : nullptr);

    ret = gpiochip_get_ngpios(gc, &gdev->dev);
    if (ret)
        goto err_put_device;
    gdev->descs = static_cast<gpio_desc *>(kcalloc(gc->ngpio, sizeof(gpio_desc), GFP_KERNEL));
    if (!gdev->descs) {
        ret = -ENOMEM;
        goto err_put_device;
    }
    // The device keeps its own label because it can outlive the chip and still be asked for it.
    gdev->label = kstrdup_const(gc->label ? gc->label : "unknown", GFP_KERNEL);
    if (!gdev->label) {
        ret = -ENOMEM;
        goto err_put_device;
    }
    gdev->ngpio = gc->ngpio;
    gdev->can_sleep = gc->can_sleep;
    rwlock_init(&gdev->line_state_lock);
    gdev->line_state_notifier.head = nullptr;
    __init_rwsem(&gdev->device_notifier.rwsem, "&(&gdev->device_notifier)->rwsem", nullptr);
    gdev->device_notifier.head = nullptr;
    // The module to pin while lines are in use: that of the parent's driver if there is one,
    // otherwise the one the chip names.
    gdev->owner = gc->parent && gc->parent->driver ? gc->parent->driver->owner : gc->owner;

    // Choosing a base and inserting the range are one step under the lock. If it were released in
    // between, two chips could be given the same free range.
    mutex_lock(&gpio_devices_lock);
    {
        int base = gc->base;
        if (base < 0) {
            base = gpiochip_find_base_unlocked(gc->ngpio);
            if (base < 0) {
                ret = base;
                mutex_unlock(&gpio_devices_lock);
                goto err_put_device;
            }
            // Written back so that the provider can read the base it was given.
            gc->base = base;
        } else {
            dev_warn(&gdev->dev, "Static allocation of GPIO base is deprecated, use dynamic allocation.\n");
        }
        gdev->base = unsigned(base);
        ret = gpiodev_add_to_list_unlocked(gdev);
    }
    mutex_unlock(&gpio_devices_lock);
    if (ret) {
        chip_err(gc, "GPIO integer space overlap, cannot add chip\n");
        goto err_put_device;
    }

    ret = gpiochip_set_names(gc);
    if (ret)
        goto err_remove_from_list;
    // Has to come before the loop below, which asks for the direction of valid lines only.
    ret = gpiochip_init_valid_mask(gc);
    if (ret)
        goto err_remove_from_list;
    for (unsigned i = 0; i < gc->ngpio; i++) {
        gpio_desc *desc = &gdev->descs[i];
        desc->gdev = gdev;
        // Records the initial direction. An error from the provider does not equal 0 and so counts
        // as input. Where the chip cannot be asked, a line is taken for an output only if the chip
        // has no way to make it an input.
        if (gc->get_direction && gpiochip_line_is_valid(gc, i))
            assign_flag(GPIOD_FLAG_IS_OUT, &desc->flags, gc->get_direction(gc, i) == 0);
        else
            assign_flag(GPIOD_FLAG_IS_OUT, &desc->flags, !gc->direction_input);
    }
    ret = of_gpiochip_add(gc);
    if (ret)
        goto err_free_valid_mask;
    // Skipped when the firmware describes the pin ranges itself, so that they are not added a
    // second time by the driver.
    if (!fwnode_property_present(dev_fwnode(&gdev->dev), "gpio-ranges") && gc->add_pin_ranges) {
        ret = gc->add_pin_ranges(gc);
        if (ret)
            goto err_remove_of_chip;
    }
    ret = gpiochip_hog_lines(gc);
    // Some hogs may have succeeded before the failing one, so they are released here before
    // joining the common unwinding further down.
    if (ret) {
        gpiochip_free_hogs(gc);
        goto err_remove_of_chip;
    }
    // The mask has to exist before the domain does, because mapping an interrupt checks it.
    ret = gpiochip_irqchip_init_valid_mask(gc);
    if (ret)
        goto err_free_hogs;
    ret = gpiochip_irqchip_init_hw(gc);
    if (ret)
        goto err_remove_irqchip_mask;
    ret = gpiochip_add_irqchip(gc, lock_key, request_key);
    if (ret)
        goto err_remove_irqchip_mask;
    // Before gpiolib_dev_init has run there is nothing to register with; the device is then
    // already listed and will be picked up there.
    if (gpiolib_initialized) {
        ret = gcdev_register(gdev);
        if (ret)
            goto err_remove_irqchip;
    }
    return 0;

err_remove_irqchip:
    gpiochip_irqchip_remove(gc);
err_remove_irqchip_mask:
    gpiochip_irqchip_free_valid_mask(gc);
err_free_hogs:
    gpiochip_free_hogs(gc);
err_remove_of_chip:
    of_gpiochip_remove(gc);
err_free_valid_mask:
    gpiochip_free_valid_mask(gc);
err_remove_from_list:
    // Readers may have found the device in the list, so it is unlinked and their sections are
    // waited for before the reference is dropped below.
    mutex_lock(&gpio_devices_lock);
    list_del_rcu(&gdev->list);
    mutex_unlock(&gpio_devices_lock);
    synchronize_srcu(&gpio_devices_srcu);
err_put_device:
    // A deferred probe is routine and will be tried again, so it is not logged as a failure.
    if (ret != -EPROBE_DEFER)
        pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", __func__, int(gdev->base),
               int(gdev->base + gdev->ngpio) - 1, gc->label ? gc->label : "generic", ret);
    // Cleared before the put, which may free the device.
    gc->gpiodev = nullptr;
    put_device(&gdev->dev);
    return ret;

// These labels serve failures before device_initialize, when there is no reference count yet and
// gpiodev_release cannot run. Each resource is therefore undone by hand, and the two sets of
// labels must not fall through into each other.
err_cleanup_desc_srcu:
    cleanup_srcu_struct(&gdev->desc_srcu);
err_cleanup_gdev_srcu:
    cleanup_srcu_struct(&gdev->srcu);
err_free_ida:
    ida_free(&gpio_ida, unsigned(gdev->id));
err_free_gdev:
    pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", __func__, gc->base, gc->base + int(gc->ngpio) - 1,
           gc->label ? gc->label : "generic", ret);
    gc->gpiodev = nullptr;
    kfree(gdev);
    return ret;
}

void gpiochip_remove(gpio_chip *gc)
{
    gpio_device *gdev = gc->gpiodev;
    // Hogs are released first because the provider's free callback needs the chip, which is
    // detached further down.
    gpiochip_free_hogs(gc);
    // Handlers still installed on the lines' interrupts go first, while the chip is present.
    for (unsigned i = 0; i < gdev->ngpio; i++) {
        // Without to_irq there is no way to learn the line's interrupt number, so such lines are
        // passed over.
        if (!test_bit(GPIOD_FLAG_USED_AS_IRQ, &gdev->descs[i].flags) || !gc->to_irq)
            continue;
        int irq = gc->to_irq(gc, i);
        irq_desc *d = irq > 0 ? irq_to_desc(unsigned(irq)) : nullptr;
        // A shared interrupt can have several handlers. Each round frees the first one, identified
        // by its dev_id, until none is left. The mutex is dropped before free_irq because that
        // function takes it itself.
        while (d) {
            mutex_lock(&d->request_mutex);
            irqaction *act = d->action;
            void *cookie = act ? act->dev_id : nullptr;
            mutex_unlock(&d->request_mutex);
            if (!act)
                break;
            free_irq(unsigned(irq), cookie);
        }
    }
    // From here no new lookup finds the device, and after the wait no earlier walk is still
    // looking at it.
    mutex_lock(&gpio_devices_lock);
    list_del_rcu(&gdev->list);
    mutex_unlock(&gpio_devices_lock);
    synchronize_srcu(&gpio_devices_srcu);
    // Calls in flight finish with the chip; later ones find none.
    rcu_assign_pointer(gdev->chip, nullptr);
    synchronize_srcu(&gdev->srcu);
    // Follows the wait above, so no consumer call is still using the interrupt domain. It must
    // precede gpiochip_free_valid_mask, because it consults the mask to decide which mappings to
    // dispose of.
    gpiochip_irqchip_remove(gc);
    of_gpiochip_remove(gc);
    gpiochip_free_valid_mask(gc);
    gdev->data = nullptr;
    gcdev_unregister(gdev);
    // Drops the registration's reference. If consumers still hold lines or handles, the device and
    // its descriptors live on until the last of them lets go.
    gpio_device_put(gdev);
}

// ---- interrupts --------------------------------------------------------------------------------

static bool gpiochip_irqchip_irq_valid(const gpio_chip *gc, unsigned int offset)
{
    // A line needs both permissions: it must be usable as a GPIO and not be excluded from
    // interrupts. Without an interrupt mask the first is enough.
    if (!gpiochip_line_is_valid(gc, offset))
        return false;
    if (!gc->irq.valid_mask)
        return true;
    return offset < gc->ngpio && test_bit(offset, gc->irq.valid_mask);
}

static int gpiochip_irqchip_init_valid_mask(gpio_chip *gc)
{
    // Only providers with the hook get a mask; it starts full and the hook clears the lines that
    // cannot interrupt.
    if (!gc->irq.init_valid_mask)
        return 0;
    gc->irq.valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
    if (!gc->irq.valid_mask)
        return -ENOMEM;
    bitmap_fill(gc->irq.valid_mask, gc->ngpio);
    gc->irq.init_valid_mask(gc, gc->irq.valid_mask, gc->ngpio);
    return 0;
}

static void gpiochip_irqchip_free_valid_mask(gpio_chip *gc)
{
    bitmap_free(gc->irq.valid_mask);
    gc->irq.valid_mask = nullptr;
}

static int gpiochip_irqchip_init_hw(gpio_chip *gc) { return gc->irq.init_hw ? gc->irq.init_hw(gc) : 0; }

// Called by the domain when an interrupt number is tied to a line; the hardware number is the
// line's offset. The chip becomes the interrupt's chip data, which gpiochip_irq_mask and the other
// hooks read back.
static int gpiochip_irq_map(irq_domain *d, unsigned int irq, unsigned long hwirq)
{
    auto *gc = static_cast<gpio_chip *>(d->host_data);
    if (!gpiochip_irqchip_irq_valid(gc, unsigned(hwirq)))
        return -ENXIO;
    irq_set_chip_data(irq, gc);
    irq_set_chip_and_handler(irq, gc->irq.chip, gc->irq.handler);
    // Threaded chips run their lines' handlers from the parent's thread, since reading which line
    // fired may sleep.
    if (gc->irq.threaded)
        irq_set_nested_thread(irq, true);
    irq_set_noprobe(irq);
    // IRQ_TYPE_NONE means that the trigger is left to whoever requests the interrupt, so the
    // hardware is not programmed for it here.
    if (gc->irq.default_type != IRQ_TYPE_NONE)
        irq_set_irq_type(irq, gc->irq.default_type);
    return 0;
}

static void gpiochip_irq_unmap(irq_domain *, unsigned int irq)
{
    // Undoes the mapping in reverse: the chip data goes last, after the operations that would read
    // it.
    irq_set_nested_thread(irq, false);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    irq_set_chip_data(irq, nullptr);
}

static int gpiochip_irq_select(irq_domain *d, irq_fwspec *fwspec, int bus_token)
{
    auto *gc = static_cast<gpio_chip *>(d->host_data);
    // Nonzero means that this domain serves the specifier. Chips can share one node and so one
    // fwnode, and the three-cell form tells them apart: in <1 5 4> the 1 picks the instance,
    // leaving 5 and 4 as line and trigger.
    if (d->fwnode != fwspec->fwnode)
        return 0;
    // A three-cell specifier names its instance in cell 0.
    if (fwspec->param_count == 3 && to_of_node(fwspec->fwnode))
        return of_gpiochip_instance_match(gc, fwspec->param[0]);
    return bus_token == DOMAIN_BUS_ANY || d->bus_token == bus_token;
}

static constexpr irq_domain_ops gpiochip_domain_ops = {
    .select = gpiochip_irq_select,
    .map = gpiochip_irq_map,
    .unmap = gpiochip_irq_unmap,
    .xlate = irq_domain_xlate_twothreecell,
};

static int gpiochip_to_irq(gpio_chip *gc, unsigned int offset)
{
    // Consumers may ask before the domain has been published; the answer then is to try again
    // later, not that the line lacks an interrupt.
    if (!READ_ONCE(gc->irq.initialized))
        return -EPROBE_DEFER;
    if (!gpiochip_irqchip_irq_valid(gc, offset))
        return -ENXIO;
    // Returns the existing mapping or creates one. Failure gives 0, which gpiod_to_irq turns into
    // -ENXIO.
    return int(irq_create_mapping(gc->irq.domain, offset));
}

int gpiod_to_irq(const gpio_desc *desc)
{
    // Null is an error here, since the 0 returned elsewhere is not a valid interrupt number.
    if (validate_desc(desc, __func__) <= 0)
        return -EINVAL;
    gpio_chip_guard guard(desc);
    gpio_chip *gc = guard.gc;
    if (!gc)
        return -ENODEV;
    unsigned int offset = gpio_chip_hwgpio(desc);
    if (gc->to_irq) {
        int ret = gc->to_irq(gc, offset);
        return ret ? ret : -ENXIO;
    }
    // Interrupt support described but its set-up has not run: ask again later.
    return gc->irq.chip ? -EPROBE_DEFER : -ENXIO;
}

static void gpiochip_irqchip_add_allocated_domain(gpio_chip *gc, irq_domain *domain, bool allocated_externally)
{
    // A provider's own to_irq is replaced, with a warning, because interrupt numbers must come
    // from the domain being installed.
    if (gc->to_irq)
        chip_warn(gc, "to_irq is redefined in %s and you shouldn't rely on it\n", __func__);
    gc->to_irq = gpiochip_to_irq;
    gc->irq.domain = domain;
    gc->irq.domain_is_allocated_externally = allocated_externally;
    // The domain is complete before a mapping may be asked for.
    smp_wmb();
    WRITE_ONCE(gc->irq.initialized, true);
}

int gpiochip_irqchip_add_domain(gpio_chip *gc, irq_domain *domain)
{
    if (!domain)
        return -EINVAL;
    // The domain stays the caller's property: gpiochip_irqchip_remove neither disposes of its
    // mappings nor removes it.
    gpiochip_irqchip_add_allocated_domain(gc, domain, true);
    return 0;
}

static void gpiochip_irq_mask(irq_data *d)
{
    auto *gc = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
    // The provider masks first and the line is marked disabled afterwards. In the other order
    // there would be a moment in which the line could be made an output while its interrupt was
    // still live. A chip may lack a mask operation, hence the test.
    if (gc->irq.irq_mask)
        gc->irq.irq_mask(d);
    gpiochip_disable_irq(gc, unsigned(d->hwirq));
}

static void gpiochip_irq_unmask(irq_data *d)
{
    auto *gc = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
    // The mirror image of masking: the line is marked enabled, which forbids driving it, before
    // the hardware can deliver an interrupt.
    gpiochip_enable_irq(gc, unsigned(d->hwirq));
    if (gc->irq.irq_unmask)
        gc->irq.irq_unmask(d);
}

static void gpiochip_irq_enable(irq_data *d)
{
    auto *gc = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
    gpiochip_enable_irq(gc, unsigned(d->hwirq));
    // No null test is needed: this wrapper is installed only when the provider had an irq_enable
    // to save. The same holds for irq_disable below.
    gc->irq.irq_enable(d);
}

static void gpiochip_irq_disable(irq_data *d)
{
    auto *gc = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
    gc->irq.irq_disable(d);
    gpiochip_disable_irq(gc, unsigned(d->hwirq));
}

// Puts the wrappers above in front of the provider's operations, so that the used-as-interrupt
// flags follow the interrupt's state. The originals are saved in gc->irq for the wrappers to call
// and for gpiochip_irqchip_remove to restore. Immutable chips are left alone and have to call
// gpiochip_enable_irq and gpiochip_disable_irq themselves.
static void gpiochip_set_irq_hooks(gpio_chip *gc)
{
    // Only a chip not flagged immutable is patched, and it is writable (see gpio_chip_irq).
    auto *irqchip = const_cast<irq_chip *>(gc->irq.chip);
    if (irqchip->flags & IRQCHIP_IMMUTABLE)
        return;
    chip_warn(gc, "not an immutable chip, please consider fixing it!\n");
    // Installed as a pair and only if both are absent, since acquire and release must match.
    if (!irqchip->irq_request_resources && !irqchip->irq_release_resources) {
        irqchip->irq_request_resources = gpiochip_irq_reqres;
        irqchip->irq_release_resources = gpiochip_irq_relres;
    }
    if (WARN_ON(gc->irq.irq_enable || gc->irq.irq_unmask))
        return;
    // The irq_chip is already wrapped on behalf of another gpio_chip. Saving its operations now
    // would store the wrappers as originals, and they would call themselves without end.
    if (irqchip->irq_enable == gpiochip_irq_enable || irqchip->irq_mask == gpiochip_irq_mask) {
        chip_info(gc, "detected irqchip that is shared with multiple gpiochips: please fix the driver.\n");
        return;
    }
    // One operation of each pair is enough: the interrupt core prefers disable to mask and enable
    // to unmask when the chip provides them.
    if (irqchip->irq_disable) {
        gc->irq.irq_disable = irqchip->irq_disable;
        irqchip->irq_disable = gpiochip_irq_disable;
    } else {
        gc->irq.irq_mask = irqchip->irq_mask;
        irqchip->irq_mask = gpiochip_irq_mask;
    }
    if (irqchip->irq_enable) {
        gc->irq.irq_enable = irqchip->irq_enable;
        irqchip->irq_enable = gpiochip_irq_enable;
    } else {
        gc->irq.irq_unmask = irqchip->irq_unmask;
        irqchip->irq_unmask = gpiochip_irq_unmask;
    }
}

static int gpiochip_add_irqchip(gpio_chip *gc, lock_class_key *lock_key, lock_class_key *request_key)
{
    // A chip without interrupt support is not an error.
    if (!gc->irq.chip)
        return 0;
    // A chained handler runs in hard interrupt context, where a chip that sleeps cannot be
    // accessed.
    if (gc->irq.parent_handler && gc->can_sleep) {
        chip_err(gc, "you cannot have chained interrupts on a chip that may sleep\n");
        return -EINVAL;
    }
    fwnode_handle *fwnode = dev_fwnode(&gc->gpiodev->dev);
    unsigned int type = gc->irq.default_type;
    // With a firmware node, the node's interrupt specifiers give the trigger.
    if (fwnode && type != IRQ_TYPE_NONE) {
        pr_warn("%pfw: Ignoring %u default trigger\n", fwnode, type);
        type = IRQ_TYPE_NONE;
    }
    // Stored before the domain is created because gpiochip_irq_map reads it when a line is mapped.
    gc->irq.default_type = type;
    gc->irq.lock_key = lock_key;
    gc->irq.request_key = request_key;

    irq_domain *domain = irq_domain_create_simple(fwnode, gc->ngpio, gc->irq.first, &gpiochip_domain_ops, gc);
    if (!domain)
        return -EINVAL;
    if (gc->irq.parent_handler) {
        for (unsigned i = 0; i < gc->irq.num_parents; i++) {
            void *data;
            // With per-parent data each parent gets its own array entry. Otherwise all share one
            // pointer, and the chip itself stands in when none was given.
            if (gc->irq.per_parent_data)
                data = gc->irq.parent_handler_data_array[i];
            else
                data = gc->irq.parent_handler_data ? gc->irq.parent_handler_data : gc;
            irq_set_chained_handler_and_data(gc->irq.parents[i], gc->irq.parent_handler, data);
        }
    }
    // Comes before the domain is published, so that interrupts obtained through to_irq meet the
    // wrapped operations from the start.
    gpiochip_set_irq_hooks(gc);
    gpiochip_irqchip_add_allocated_domain(gc, domain, false);
    return 0;
}

static void gpiochip_irqchip_remove(gpio_chip *gc)
{
    auto *irqchip = const_cast<irq_chip *>(gc->irq.chip);
    // The parents are detached first, so none of them can deliver an interrupt into a domain that
    // is being taken down.
    if (irqchip && gc->irq.parent_handler)
        for (unsigned i = 0; i < gc->irq.num_parents; i++)
            irq_set_chained_handler_and_data(gc->irq.parents[i], nullptr, nullptr);
    // An external domain belongs to whoever passed it in. For our own, the mappings are disposed
    // of before the domain they point into is removed.
    if (!gc->irq.domain_is_allocated_externally && gc->irq.domain) {
        for (unsigned offset = 0; offset < gc->ngpio; offset++) {
            if (!gpiochip_irqchip_irq_valid(gc, offset))
                continue;
            irq_dispose_mapping(irq_find_mapping(gc->irq.domain, offset));
        }
        irq_domain_remove(gc->irq.domain);
    }
    // Only what this chip wrapped is undone: an interrupt chip it found wrapped by another
    // (shared between chips) stays as that one left it.
    bool wrapped = gc->irq.irq_enable || gc->irq.irq_unmask;
    if (irqchip && !(irqchip->flags & IRQCHIP_IMMUTABLE) && wrapped) {
        if (irqchip->irq_request_resources == gpiochip_irq_reqres) {
            irqchip->irq_request_resources = nullptr;
            irqchip->irq_release_resources = nullptr;
        }
        // Each wrapped operation gets the provider's own back: the mask and unmask ones too,
        // or a later registration would find the chip "shared" and never reach them.
        if (irqchip->irq_enable == gpiochip_irq_enable)
            irqchip->irq_enable = gc->irq.irq_enable;
        if (irqchip->irq_disable == gpiochip_irq_disable)
            irqchip->irq_disable = gc->irq.irq_disable;
        if (irqchip->irq_unmask == gpiochip_irq_unmask)
            irqchip->irq_unmask = gc->irq.irq_unmask;
        if (irqchip->irq_mask == gpiochip_irq_mask)
            irqchip->irq_mask = gc->irq.irq_mask;
    }
    // Cleared only after the restoring above, which reads these fields. A later registration then
    // starts without stale originals.
    gc->irq.irq_enable = nullptr;
    gc->irq.irq_disable = nullptr;
    gc->irq.irq_mask = nullptr;
    gc->irq.irq_unmask = nullptr;
    WRITE_ONCE(gc->irq.initialized, false);
    gc->irq.domain = nullptr;
    gc->irq.chip = nullptr;
    gpiochip_irqchip_free_valid_mask(gc);
}

int gpiochip_lock_as_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    // A chip that does not sleep can tell the line's direction now.
    if (!gc->can_sleep && gc->get_direction) {
        // The direction is wanted for its side effect too: the call refreshes IS_OUT, which is
        // tested next. For a chip that sleeps, the last recorded direction has to do.
        int dir = gpiod_get_direction(desc);
        if (dir < 0) {
            chip_err(gc, "%s: cannot get GPIO direction\n", __func__);
            return dir;
        }
    }
    // An open-drain output passes because it can be released and then follow an outside signal. A
    // line that is actively driven would only see its own level.
    if (test_bit(GPIOD_FLAG_IS_OUT, &desc->flags) && !test_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags)) {
        chip_err(gc, "%s: tried to flag a GPIO set as output for IRQ\n", __func__);
        return -EIO;
    }
    // Both flags together make gpiod_direction_output refuse the line. USED_AS_IRQ lasts until the
    // unlock, while IRQ_IS_ENABLED comes and goes with masking.
    set_bit(GPIOD_FLAG_USED_AS_IRQ, &desc->flags);
    set_bit(GPIOD_FLAG_IRQ_IS_ENABLED, &desc->flags);
    return 0;
}

void gpiochip_unlock_as_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return;
    clear_bit(GPIOD_FLAG_USED_AS_IRQ, &desc->flags);
    clear_bit(GPIOD_FLAG_IRQ_IS_ENABLED, &desc->flags);
}

void gpiochip_disable_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    // Only the enabled flag goes. The line remains reserved for the interrupt but may be driven as
    // an output until it is enabled again.
    if (!IS_ERR(desc) && !WARN_ON(!test_bit(GPIOD_FLAG_USED_AS_IRQ, &desc->flags)))
        clear_bit(GPIOD_FLAG_IRQ_IS_ENABLED, &desc->flags);
}

void gpiochip_enable_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc) || WARN_ON(!test_bit(GPIOD_FLAG_USED_AS_IRQ, &desc->flags)))
        return;
    // The line may have been made an output while its interrupt was disabled. Enabling goes ahead
    // all the same, with a warning.
    WARN_ON(test_bit(GPIOD_FLAG_IS_OUT, &desc->flags) && !test_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags));
    set_bit(GPIOD_FLAG_IRQ_IS_ENABLED, &desc->flags);
}

int gpiochip_reqres_irq(gpio_chip *gc, unsigned int offset)
{
    // The module reference keeps the provider loaded while an interrupt of its lines is requested,
    // even if nobody has requested the line itself. It is given back at once if the line cannot be
    // locked.
    if (!try_module_get(gc->gpiodev->owner))
        return -ENODEV;
    int ret = gpiochip_lock_as_irq(gc, offset);
    if (ret) {
        chip_err(gc, "unable to lock HW IRQ %u for IRQ\n", offset);
        module_put(gc->gpiodev->owner);
        return ret;
    }
    return 0;
}

void gpiochip_relres_irq(gpio_chip *gc, unsigned int offset)
{
    // The line is unlocked before the module reference is dropped, since the chip's data is used
    // until then.
    gpiochip_unlock_as_irq(gc, offset);
    module_put(gc->gpiodev->owner);
}

// Adapters between the interrupt core and the functions above: the chip data set by
// gpiochip_irq_map gives the chip, and the hardware number is the line's offset. The request side
// takes what the release side gives back, so a driver should install both or neither.
int gpiochip_irq_reqres(irq_data *d)
{
    return gpiochip_reqres_irq(static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d)), unsigned(d->hwirq));
}

void gpiochip_irq_relres(irq_data *d)
{
    gpiochip_relres_irq(static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d)), unsigned(d->hwirq));
}

} // namespace vorel
