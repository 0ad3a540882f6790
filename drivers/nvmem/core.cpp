// NVMEM framework: providers on the "nvmem" bus, their cells, and the consumers' handles.
// Every provider is a device whose raw binary file "nvmem" spans its size; its cells are kept
// in addition order in the provider's list (nvmem_mutex guards every cell list and the provider
// searches), and each cell also shows as a file of the provider's "cells" directory.  A cell
// never reaches past the provider's size, and neither does a kernel-side access, so a provider
// is only ever asked for offsets it has.  Provider callbacks run without framework locks: a
// provider serialises its own hardware access.
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/device_link.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gpio/consumer.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/kasprintf.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>
#include <vorel/nvmem-consumer.h>
#include <vorel/nvmem-provider.h>
#include <vorel/of.h>
#include <vorel/of_platform.h>
#include <vorel/printk.h>
#include <vorel/refcount.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Bit 0 of nvmem_device::flags: the compatibility file exists.
constexpr int FLAG_COMPAT = 1 << 0;

// The provider record, born in nvmem_register and freed in nvmem_release. It embeds its device, so
// its memory lives as long as the last device reference, while refcnt separately decides when the
// provider is taken down.
struct nvmem_device {
    module *owner;
    device dev;
    int stride;
    int word_size;
    int id;
    // Starts at 1 for the registration; each handle from __nvmem_device_get adds one. Whoever
    // drops it to zero, nvmem_unregister or the last consumer, runs nvmem_device_release.
    refcount_t refcnt;
    size_t size;
    bool read_only;
    bool root_only;
    int flags;
    nvmem_type type;
    // A private copy of bin_attr_nvmem for the compatibility file on base_dev. Its private_ points
    // back at this record, because the kobject of that file is not the provider's.
    sysfs_bin_attribute eeprom;
    device *base_dev;
    list_head cells;
    void (*fixup_dt_cell_info)(nvmem_device *nvmem, nvmem_cell_info *cell);
    const nvmem_keepout *keepout;
    unsigned int nkeepout;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    // Optional write-protect line, driven to 0 only around a call of reg_write. It stays null when
    // the config sets ignore_wp.
    gpio_desc *wp_gpio;
    // The child device whose driver adds cells; null when the provider has no layout or only a
    // "fixed-layout" one.
    nvmem_layout *layout;
    void *priv;
    // Makes nvmem_populate_sysfs_cells a one-time step, as both nvmem_register and
    // nvmem_layout_register call it.
    bool sysfs_cells_populated;
    // The "cells" directory: one binary attribute per cell, made once.
    attribute_group cells_group;
    // The attributes themselves, and below them the null-terminated pointer array that sysfs
    // wants. The two are set together and freed together, and both are null when there is no
    // directory.
    sysfs_bin_attribute *cell_attrs;
    const sysfs_bin_attribute **cell_attr_ptrs;
};

// One cell of a provider, owned by the provider's list. Consumers hold nvmem_cell handles that
// point here, so an entry has to outlive them; the refcnt each handle holds on the provider
// ensures that.
struct nvmem_cell_entry {
    const char *name;
    int offset;
    // Bytes asked of the device for a read, a multiple of word_size. It may exceed bytes, the
    // length reported to the consumer.
    size_t raw_len;
    int bytes;
    // Position of the value's lowest bit, counted from bit 0 of the first byte. With nbits at 0
    // the value runs on to the end of the cell.
    int bit_offset;
    int nbits;
    nvmem_cell_post_process_t read_post_process;
    void *priv;
    // The cell's device-tree node, compared by pointer when a consumer's phandle is resolved.
    device_node *np;
    nvmem_device *nvmem;
    list_head node;
};

// A consumer's handle: the shared entry plus what this consumer asked for. The id and index are
// passed on to read_post_process, so two handles on one entry can read different values.
struct nvmem_cell {
    nvmem_cell_entry *entry;
    const char *id;
    int index;
};

static DEFINE_MUTEX(nvmem_mutex);
// Source of the unique provider numbers. A number returns here only in nvmem_release, so it is not
// reused while an old record still exists.
static DEFINE_IDA(nvmem_ida);
// Guards the lookup list alone. It is taken before nvmem_mutex, since nvmem_cell_get_from_lookup
// searches providers and cells while holding it; the reverse order could deadlock.
static DEFINE_MUTEX(nvmem_lookup_mutex);
static LIST_HEAD(nvmem_lookup_list);
static BLOCKING_NOTIFIER_HEAD(nvmem_notifier);

// Indexed directly by nvmem_type in type_show, so the strings must follow the order of that enum
// and a new type needs an entry here.
static constexpr const char *nvmem_type_str[] = {
    "Unknown", "EEPROM", "OTP", "Battery backed", "FRAM",
};

static nvmem_device *to_nvmem_device(device *dev) { return container_of(dev, nvmem_device, dev); }

// Device access.

static int __nvmem_reg_read(nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
    if (!nvmem->reg_read)
        return -EINVAL;
    return nvmem->reg_read(nvmem->priv, offset, val, bytes);
}

static int __nvmem_reg_write(nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
    if (!nvmem->reg_write)
        return -EINVAL;
    // Protection is lifted just for this call and restored below whether or not the write
    // succeeded. A write split around keepouts therefore toggles the line once for each piece.
    gpiod_set_value_cansleep(nvmem->wp_gpio, 0);
    int ret = nvmem->reg_write(nvmem->priv, offset, val, bytes);
    gpiod_set_value_cansleep(nvmem->wp_gpio, 1);
    return ret;
}

// Accesses [offset, offset + bytes), the keepouts filled (reads) or skipped (writes).
static int nvmem_access_with_keepouts(nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes,
                                      bool write)
{
    // Example: keepout [4, 8), read of 8 bytes at offset 2, so end is 10. Bytes 2 and 3 come from
    // the device, 4 to 7 are filled with the keepout's value, and the tail after the loop reads 8
    // and 9.
    unsigned int end = offset + unsigned(bytes);
    const nvmem_keepout *keepout = nvmem->keepout;
    const nvmem_keepout *keepoutend = keepout + nvmem->nkeepout;
    u8 *buf = static_cast<u8 *>(val);
    int rc;

    // Keepouts wholly before the access are passed over. After this the current one always ends
    // beyond offset, which holds through the main loop because nvmem_validate_keepouts demanded
    // sorted, disjoint regions.
    while (keepout < keepoutend && keepout->end <= offset)
        keepout++;
    while (offset < end && keepout < keepoutend) {
        if (offset < keepout->start) {
            unsigned int kend = min(end, keepout->start);
            unsigned int ksize = kend - offset;
            rc = write ? __nvmem_reg_write(nvmem, offset, buf, ksize) : __nvmem_reg_read(nvmem, offset, buf, ksize);
            // Stops at the first failing piece; pieces already written stay written.
            if (rc)
                return rc;
            buf += ksize;
            offset += ksize;
        } else {
            // The access is inside the keepout, perhaps starting in its middle. A write steps over
            // these bytes and still reports success.
            unsigned int kend = min(end, keepout->end);
            unsigned int ksize = kend - offset;
            if (!write)
                memset(buf, keepout->value, ksize);
            buf += ksize;
            offset += ksize;
            keepout++;
        }
    }
    if (offset < end) {
        unsigned int ksize = end - offset;
        return write ? __nvmem_reg_write(nvmem, offset, buf, ksize) : __nvmem_reg_read(nvmem, offset, buf, ksize);
    }
    return 0;
}

static int nvmem_reg_read(nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
    // Providers without keepouts go straight to the callback in one piece; every other read path
    // of the file also funnels through here, so keepouts cannot be bypassed by cells or
    // kernel-side readers.
    if (!nvmem->nkeepout)
        return __nvmem_reg_read(nvmem, offset, val, bytes);
    return nvmem_access_with_keepouts(nvmem, offset, val, bytes, false);
}

static int nvmem_reg_write(nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
    if (!nvmem->nkeepout)
        return __nvmem_reg_write(nvmem, offset, val, bytes);
    return nvmem_access_with_keepouts(nvmem, offset, val, bytes, true);
}

// Whether [offset, offset + bytes) lies inside the provider.
static bool nvmem_range_fits(const nvmem_device *nvmem, u64 offset, u64 bytes)
{
    // The length is compared with the room left instead of adding offset and bytes, which could
    // wrap. With size 256, offset 250 and 10 bytes, the room is 6 and the range is refused; offset
    // 256 with 0 bytes fits.
    return offset <= nvmem->size && bytes <= nvmem->size - offset;
}

// Sysfs: the raw file, "force_ro", "type".

// The provider of a raw file: the compatibility file on the base device names it.
static nvmem_device *bin_attr_to_nvmem(kobject *kobj, const sysfs_bin_attribute *attr)
{
    if (attr->private_)
        return static_cast<nvmem_device *>(attr->private_);
    return to_nvmem_device(kobj_to_dev(kobj));
}

static ssize_t bin_attr_nvmem_read(struct file *, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
                                   loff_t pos, size_t count)
{
    nvmem_device *nvmem = bin_attr_to_nvmem(kobj, attr);
    // The start must sit on a stride boundary, but the length is only trimmed below. With a word
    // size of 4, a count of 10 becomes 8, while a count of 3 cannot hold one word and fails.
    if (pos % nvmem->stride)
        return -EINVAL;
    if (count < size_t(nvmem->word_size))
        return -EINVAL;
    count -= count % size_t(nvmem->word_size);
    if (!nvmem->reg_read)
        return -EPERM;
    int rc = nvmem_reg_read(nvmem, unsigned(pos), buf, count);
    if (rc)
        return rc;
    // Returns the trimmed count, so the reader sees a short read and comes back for the rest.
    return ssize_t(count);
}

static ssize_t bin_attr_nvmem_write(struct file *, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
                                    loff_t pos, size_t count)
{
    nvmem_device *nvmem = bin_attr_to_nvmem(kobj, attr);
    if (pos % nvmem->stride)
        return -EINVAL;
    if (count < size_t(nvmem->word_size))
        return -EINVAL;
    count -= count % size_t(nvmem->word_size);
    // read_only is tested on each write and not just through the file mode, because force_ro can
    // change it after the file was created.
    if (!nvmem->reg_write || nvmem->read_only)
        return -EPERM;
    int rc = nvmem_reg_write(nvmem, unsigned(pos), buf, count);
    if (rc)
        return rc;
    return ssize_t(count);
}

// Builds the mode from what the provider can do. A readable and writable one gets 0644, or 0600
// when root_only; read_only takes away 0200, and a missing callback clears its bits whatever the
// flags say.
static umode_t nvmem_bin_attr_get_umode(const nvmem_device *nvmem)
{
    umode_t mode = 0400;
    if (!nvmem->root_only)
        mode |= 0044;
    if (!nvmem->read_only)
        mode |= 0200;
    if (!nvmem->reg_write)
        mode &= ~umode_t(0200);
    if (!nvmem->reg_read)
        mode &= ~umode_t(0444);
    return mode;
}

// Serves two purposes: it is the "nvmem" file of every provider, with its mode and size supplied
// by the group callbacks, and the template copied for the compatibility file. The null private_
// here tells bin_attr_to_nvmem to use the kobject.
static sysfs_bin_attribute bin_attr_nvmem = {
    .attr = {"nvmem", 0644},
    .read = bin_attr_nvmem_read,
    .write = bin_attr_nvmem_write,
};

static umode_t nvmem_bin_attr_is_visible(kobject *kobj, const sysfs_bin_attribute *, int)
{
    return nvmem_bin_attr_get_umode(to_nvmem_device(kobj_to_dev(kobj)));
}

static size_t nvmem_bin_attr_size(kobject *kobj, const sysfs_bin_attribute *, int)
{
    return to_nvmem_device(kobj_to_dev(kobj))->size;
}

static ssize_t force_ro_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", to_nvmem_device(dev)->read_only);
}

// Accepts the usual boolean spellings. The new value is seen by the next raw-file or cell write;
// modes of files that already exist are not recomputed.
static ssize_t force_ro_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    bool ro;
    if (kstrtobool(buf, &ro))
        return -EINVAL;
    to_nvmem_device(dev)->read_only = ro;
    return ssize_t(count);
}

static DEVICE_ATTR_RW(force_ro);

static ssize_t type_show(device *dev, device_attribute *, char *buf)
{
    nvmem_device *nvmem = to_nvmem_device(dev);
    return sysfs_emit(buf, "%s\n", nvmem_type_str[nvmem->type]);
}

static DEVICE_ATTR_RO(type);

static sysfs_attribute *nvmem_attrs[] = {&dev_attr_force_ro.attr, &dev_attr_type.attr, nullptr};

static umode_t nvmem_attr_is_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    nvmem_device *nvmem = to_nvmem_device(kobj_to_dev(kobj));
    // Without reg_write the provider is read-only for good, so the switch is hidden instead of
    // offering a choice that cannot work.
    if (attr == &dev_attr_force_ro.attr && !nvmem->reg_write)
        return 0;
    return attr->mode;
}

static const sysfs_bin_attribute *const nvmem_bin_attributes[] = {&bin_attr_nvmem, nullptr};

static const attribute_group nvmem_bin_group = {
    .is_visible = nvmem_attr_is_visible,
    .is_bin_visible = nvmem_bin_attr_is_visible,
    .bin_size = nvmem_bin_attr_size,
    .attrs = nvmem_attrs,
    .bin_attrs = nvmem_bin_attributes,
};

static const attribute_group *const nvmem_dev_groups[] = {&nvmem_bin_group, nullptr};

// The old "eeprom" (or "fram") file on the base device.
static int nvmem_sysfs_setup_compat(nvmem_device *nvmem, const nvmem_config *config)
{
    if (!config->compat)
        return 0;
    if (!config->base_dev)
        return -EINVAL;
    // Remembered for removal, since the file hangs on the base device and does not disappear with
    // the provider's own.
    nvmem->base_dev = config->base_dev;
    nvmem->eeprom = bin_attr_nvmem;
    nvmem->eeprom.private_ = nvmem;
    nvmem->eeprom.attr.name = nvmem->type == NVMEM_TYPE_FRAM ? "fram" : "eeprom";
    // Mode and size are fixed here by hand: this file is created outside the attribute group, so
    // the group's visibility and size callbacks never run for it.
    nvmem->eeprom.attr.mode = nvmem_bin_attr_get_umode(nvmem);
    nvmem->eeprom.size = u32(nvmem->size);
    int rval = device_create_bin_file(nvmem->base_dev, &nvmem->eeprom);
    if (rval) {
        dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", rval);
        return rval;
    }
    // Set only once the file exists, so that nvmem_device_release removes just what was created.
    nvmem->flags |= FLAG_COMPAT;
    return 0;
}

static void nvmem_sysfs_remove_compat(nvmem_device *nvmem, const nvmem_config *config)
{
    if (config->compat)
        device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
}

// Runs when the last device reference goes, also for a registration that failed halfway. It must
// therefore cope with a partly filled record, and relies on kzalloc having left the unset pointers
// null.
static void nvmem_release(device *dev)
{
    nvmem_device *nvmem = to_nvmem_device(dev);
    ida_free(&nvmem_ida, unsigned(nvmem->id));
    gpiod_put(nvmem->wp_gpio);
    // Each attribute name is a separate kasprintf string, so the names are freed before the arrays
    // that lead to them.
    if (nvmem->cell_attrs) {
        for (const sysfs_bin_attribute **a = nvmem->cell_attr_ptrs; *a; a++)
            kfree((*a)->attr.name);
    }
    kfree(nvmem->cell_attrs);
    kfree(nvmem->cell_attr_ptrs);
    kfree(nvmem);
}

static const device_type nvmem_provider_type = {
    .groups = nvmem_dev_groups,
    .release = nvmem_release,
};

// Cells.

static void nvmem_cell_entry_drop(nvmem_cell_entry *cell)
{
    // Listeners are told while the entry is still listed and intact, and without nvmem_mutex, so
    // that a callback can search the provider's cells itself.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_REMOVE, cell);
    mutex_lock(&nvmem_mutex);
    list_del(&cell->node);
    mutex_unlock(&nvmem_mutex);
    // Pairs with kstrdup_const, which may have kept a pointer to constant data instead of a copy;
    // a plain kfree would be wrong for such a name.
    kfree_const(cell->name);
    kfree(cell);
}

static void nvmem_device_remove_all_cells(nvmem_device *nvmem)
{
    // The iterator must have fetched the next entry beforehand, as the drop frees the current one.
    for (auto *cell : list_entries_safe(&nvmem->cells, &nvmem_cell_entry::node))
        nvmem_cell_entry_drop(cell);
}

static void nvmem_cell_entry_add(nvmem_cell_entry *cell)
{
    mutex_lock(&nvmem_mutex);
    list_add_tail(&cell->node, &cell->nvmem->cells);
    mutex_unlock(&nvmem_mutex);
    // Sent after the lock is released, so a listener may look the new cell up without deadlocking
    // on nvmem_mutex.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_ADD, cell);
}

// Fills and checks an entry without copying the name, which stays the caller's. That suits the
// stack entries of nvmem_device_cell_read and nvmem_device_cell_write; listed cells go through the
// wrapper that duplicates it. The range check uses the caller's offset, not the int copy.
static int nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem_device *nvmem, const nvmem_cell_info *info,
                                                     nvmem_cell_entry *cell)
{
    cell->nvmem = nvmem;
    cell->offset = int(info->offset);
    // A raw length of 0 means the device is read for exactly the cell's bytes.
    cell->raw_len = info->raw_len ? info->raw_len : info->bytes;
    cell->bytes = int(info->bytes);
    cell->name = info->name;
    cell->read_post_process = info->read_post_process;
    cell->priv = info->priv;
    cell->bit_offset = int(info->bit_offset);
    cell->nbits = int(info->nbits);
    cell->np = info->np;

    // For a bit field both lengths are derived from the bits. With bit_offset 6 and nbits 4 the
    // field ends at bit 10, so bytes is 2, and with a word size of 4 raw_len becomes 4.
    if (cell->nbits) {
        cell->bytes = DIV_ROUND_UP(cell->nbits + cell->bit_offset, int(BITS_PER_BYTE));
        cell->raw_len = size_t(DIV_ROUND_UP(cell->bytes, nvmem->word_size) * nvmem->word_size);
    }
    if (cell->offset % nvmem->stride) {
        dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", cell->name ?: "<unknown>", nvmem->stride);
        return -EINVAL;
    }
    if (cell->raw_len % size_t(nvmem->word_size)) {
        dev_err(&nvmem->dev, "cell %s raw len %zu unaligned to nvmem word size %d\n", cell->name ?: "<unknown>",
                cell->raw_len, nvmem->word_size);
        // An explicit raw length that does not fit the word size is an error, but one taken over
        // from bytes is rounded up: 6 bytes with a word size of 4 are read as 8.
        if (info->raw_len)
            return -EINVAL;
        cell->raw_len = DIV_ROUND_UP(cell->raw_len, size_t(nvmem->word_size)) * size_t(nvmem->word_size);
    }
    // A cell reaching past the provider would hand it offsets it does not have.
    if (!nvmem_range_fits(nvmem, info->offset, max(cell->raw_len, size_t(cell->bytes)))) {
        dev_err(&nvmem->dev, "cell %s past the end of the nvmem size %zu\n", cell->name ?: "<unknown>",
                nvmem->size);
        return -EINVAL;
    }
    return 0;
}

static int nvmem_cell_info_to_nvmem_cell_entry(nvmem_device *nvmem, const nvmem_cell_info *info,
                                               nvmem_cell_entry *cell)
{
    int err = nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem, info, cell);
    if (err)
        return err;
    // Replaces the borrowed name, so the caller may free its own once the cell is added.
    cell->name = kstrdup_const(info->name, GFP_KERNEL);
    if (!cell->name)
        return -ENOMEM;
    return 0;
}

// Usable both during registration and later by a layout driver. The entry is listed only when
// complete, so a search never meets a half-filled cell.
int nvmem_add_one_cell(nvmem_device *nvmem, const nvmem_cell_info *info)
{
    auto *cell = static_cast<nvmem_cell_entry *>(kzalloc(sizeof(nvmem_cell_entry), GFP_KERNEL));
    if (!cell)
        return -ENOMEM;
    int rval = nvmem_cell_info_to_nvmem_cell_entry(nvmem, info, cell);
    if (rval) {
        kfree(cell);
        return rval;
    }
    nvmem_cell_entry_add(cell);
    return 0;
}

static int nvmem_add_cells(nvmem_device *nvmem, const nvmem_cell_info *info, int ncells)
{
    for (int i = 0; i < ncells; i++) {
        int rval = nvmem_add_one_cell(nvmem, &info[i]);
        // Cells added before the failure stay listed; nvmem_register removes them on its error
        // path.
        if (rval)
            return rval;
    }
    return 0;
}

static int nvmem_add_cells_from_dt(nvmem_device *nvmem, device_node *np)
{
    device *dev = &nvmem->dev;
    for (device_node *child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child)) {
        int len;
        const void *addr = of_get_property(child, "reg", &len);
        // A child without "reg" describes no cell and is passed over without an error.
        if (!addr)
            continue;
        // The length is in bytes: one u32 for the offset and one for the size, 8 in all.
        if (len < 2 * int(sizeof(u32))) {
            dev_err(dev, "nvmem: invalid reg on %pOF\n", child);
            return -EINVAL;
        }
        u32 reg[2];
        of_property_read_u32_array(child, "reg", reg, 2);
        nvmem_cell_info info = {};
        info.offset = reg[0];
        info.bytes = reg[1];
        char *name = kasprintf(GFP_KERNEL, "%pOFn", child);
        if (!name)
            return -ENOMEM;
        info.name = name;
        u32 bits[2];
        if (!of_property_read_u32_array(child, "bits", bits, 2)) {
            info.bit_offset = bits[0];
            info.nbits = bits[1];
            // The bits must lie within the bytes given by "reg". For a 1-byte cell the room is 8,
            // so offset 6 with 4 bits reaches 10 and is refused. The sum is made in 64 bits, where
            // two u32 values cannot wrap.
            u64 room = u64(info.bytes) * BITS_PER_BYTE;
            if (info.bit_offset >= room || info.nbits < 1 || u64(info.bit_offset) + info.nbits > room) {
                dev_err(dev, "nvmem: invalid bits on %pOF\n", child);
                kfree(name);
                return -EINVAL;
            }
        }
        // The walk gives up its own reference when it moves to the next child, while the entry
        // keeps the pointer for later lookups.
        info.np = of_node_get(child);
        // The provider's hook comes last, so it can override anything parsed above; the checks in
        // nvmem_add_one_cell still apply to its result.
        if (nvmem->fixup_dt_cell_info)
            nvmem->fixup_dt_cell_info(nvmem, &info);
        int ret = nvmem_add_one_cell(nvmem, &info);
        // The entry has its own copy of the name by now, or was not created at all.
        kfree(name);
        if (ret) {
            of_node_put(child);
            return ret;
        }
    }
    return 0;
}

static int nvmem_add_cells_from_legacy_of(nvmem_device *nvmem)
{
    return nvmem_add_cells_from_dt(nvmem, nvmem->dev.of_node);
}

// Handles only the "fixed-layout" container, whose children are plain cells needing no driver.
// Other layouts are left to nvmem_populate_layout, once the provider device exists.
static int nvmem_add_cells_from_fixed_layout(nvmem_device *nvmem)
{
    device_node *layout_np = of_nvmem_layout_get_container(nvmem);
    if (!layout_np || !of_device_is_compatible(layout_np, "fixed-layout"))
        return 0;
    return nvmem_add_cells_from_dt(nvmem, layout_np);
}

device_node *of_nvmem_layout_get_container(nvmem_device *nvmem)
{
    if (!nvmem->dev.of_node)
        return nullptr;
    return of_get_child_by_name(nvmem->dev.of_node, "nvmem-layout");
}

// The "cells" directory.

static ssize_t nvmem_cell_attr_read(struct file *, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
                                    loff_t pos, size_t count)
{
    auto *entry = static_cast<nvmem_cell_entry *>(attr->private_);
    // A temporary handle on the stack, with the entry's own name as id and index 0, so the file
    // shows the same processed value that a consumer would read.
    nvmem_cell cell = {entry, entry->name, 0};
    size_t cell_sz;
    void *content = nvmem_cell_read(&cell, &cell_sz);
    if (IS_ERR(content))
        return PTR_ERR(content);
    ssize_t read_len = 0;
    // The whole cell is read on every call and the wanted part copied out. For a 6-byte cell, a
    // read of 4 at position 4 returns 2 bytes, and position 6 or beyond returns 0, the end of the
    // file.
    if (size_t(pos) < cell_sz) {
        read_len = ssize_t(min(count, cell_sz - size_t(pos)));
        memcpy(buf, static_cast<char *>(content) + pos, size_t(read_len));
    }
    kfree(content);
    return read_len;
}

static int nvmem_populate_sysfs_cells(nvmem_device *nvmem)
{
    int ret = 0;
    // Held over counting and filling, so the list cannot grow past the arrays sized from the
    // count.
    mutex_lock(&nvmem_mutex);
    size_t ncells = list_count_nodes(&nvmem->cells);
    // With no cells yet, nothing is marked as done: a layout driver that binds later adds its
    // cells and calls this again.
    if (!ncells || nvmem->sysfs_cells_populated)
        goto unlock;

    // One slot more than there are cells. The zeroed memory supplies the terminating null and also
    // bounds the cleanup loop when only some slots are filled.
    nvmem->cell_attr_ptrs =
        static_cast<const sysfs_bin_attribute **>(kcalloc(ncells + 1, sizeof(sysfs_bin_attribute *), GFP_KERNEL));
    nvmem->cell_attrs = static_cast<sysfs_bin_attribute *>(kcalloc(ncells, sizeof(sysfs_bin_attribute), GFP_KERNEL));
    if (!nvmem->cell_attr_ptrs || !nvmem->cell_attrs) {
        ret = -ENOMEM;
        goto fail;
    }
    {
        size_t i = 0;
        for (auto *entry : list_entries(&nvmem->cells, &nvmem_cell_entry::node)) {
            sysfs_bin_attribute *a = &nvmem->cell_attrs[i];
            // Offset and bit offset are in hex and make equal names distinct: a cell "mac" at
            // offset 16 becomes "mac@10,0".
            char *name = kasprintf(GFP_KERNEL, "%s@%x,%x", entry->name, unsigned(entry->offset),
                                   unsigned(entry->bit_offset));
            if (!name) {
                ret = -ENOMEM;
                goto fail;
            }
            a->attr.name = name;
            // Masked with 0444, so cell files are never writable, and are unreadable when the
            // provider cannot be read.
            a->attr.mode = umode_t(0444 & nvmem_bin_attr_get_umode(nvmem));
            a->size = u32(entry->bytes);
            a->read = nvmem_cell_attr_read;
            a->private_ = entry;
            // Published only after the name was made, so the error path frees exactly the names
            // that exist.
            nvmem->cell_attr_ptrs[i++] = a;
        }
    }
    nvmem->cells_group.name = "cells";
    nvmem->cells_group.bin_attrs = nvmem->cell_attr_ptrs;
    ret = sysfs_create_group(&nvmem->dev.kobj, &nvmem->cells_group);
    if (ret)
        goto fail;
    nvmem->sysfs_cells_populated = true;
    goto unlock;
fail:
    if (nvmem->cell_attr_ptrs)
        for (const sysfs_bin_attribute **a = nvmem->cell_attr_ptrs; *a; a++)
            kfree((*a)->attr.name);
    kfree(nvmem->cell_attrs);
    kfree(nvmem->cell_attr_ptrs);
    // Cleared because nvmem_release frees these pointers too, and a second free would follow if
    // they kept their old values.
    nvmem->cell_attrs = nullptr;
    nvmem->cell_attr_ptrs = nullptr;
unlock:
    mutex_unlock(&nvmem_mutex);
    return ret;
}

// Registration.

static int nvmem_validate_keepouts(nvmem_device *nvmem)
{
    // End of the previous region, 0 at the start. Comparing with it catches both wrong order and
    // overlap in a single pass, while regions that just touch are allowed.
    unsigned int cur = 0;
    const nvmem_keepout *keepout = nvmem->keepout;
    const nvmem_keepout *keepoutend = keepout + nvmem->nkeepout;
    unsigned int ws = unsigned(nvmem->word_size), stride = unsigned(nvmem->stride);
    while (keepout < keepoutend) {
        if (keepout->start < cur) {
            dev_err(&nvmem->dev, "Keepout regions aren't sorted or overlap.\n");
            return -ERANGE;
        }
        if (keepout->end < keepout->start) {
            dev_err(&nvmem->dev, "Invalid keepout region.\n");
            return -EINVAL;
        }
        // Each keepout, and each gap before one, must hold at least one word, since
        // nvmem_access_with_keepouts hands the gaps to the provider as separate accesses. With a
        // word size of 4, a keepout starting at 2 leaves a 2-byte gap and is refused.
        if (keepout->end - keepout->start < ws || (keepout->start != cur && keepout->start - cur < ws)) {
            dev_err(&nvmem->dev, "Keepout regions violate word_size constraints.\n");
            return -ERANGE;
        }
        if (keepout->start % stride || keepout->end % stride) {
            dev_err(&nvmem->dev, "Keepout regions violate stride.\n");
            return -EINVAL;
        }
        cur = keepout->end;
        keepout++;
    }
    return 0;
}

// Takes the provider down once refcnt is zero. Listeners hear NVMEM_REMOVE first, while its cells
// still exist; the record itself survives until the last device reference is dropped, in or after
// device_unregister.
static void nvmem_device_release(nvmem_device *nvmem)
{
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_REMOVE, nvmem);
    if (nvmem->flags & FLAG_COMPAT)
        device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
    nvmem_device_remove_all_cells(nvmem);
    nvmem_destroy_layout(nvmem);
    device_unregister(&nvmem->dev);
}

nvmem_device *nvmem_register(const nvmem_config *config)
{
    // At least one direction must work; a provider with only one callback is accepted and gets a
    // matching file mode.
    if (!config->dev || (!config->reg_read && !config->reg_write))
        return ERR_PTR<nvmem_device>(-EINVAL);

    auto *nvmem = static_cast<nvmem_device *>(kzalloc(sizeof(nvmem_device), GFP_KERNEL));
    if (!nvmem)
        return ERR_PTR<nvmem_device>(-ENOMEM);
    int rval = ida_alloc(&nvmem_ida, GFP_KERNEL);
    if (rval < 0) {
        // Before device_initialize the record is plain memory and is freed directly. After it,
        // each failure has to go through put_device, so that nvmem_release also returns the number
        // and the GPIO.
        kfree(nvmem);
        return ERR_PTR<nvmem_device>(rval);
    }
    nvmem->id = rval;
    nvmem->dev.type = &nvmem_provider_type;
    nvmem->dev.bus = &nvmem_bus_type;
    nvmem->dev.parent = config->dev;
    device_initialize(&nvmem->dev);
    INIT_LIST_HEAD(&nvmem->cells);

    if (!config->ignore_wp) {
        // Requested high, the same level that __nvmem_reg_write restores after each write.
        nvmem->wp_gpio = gpiod_get_optional(config->dev, "wp", GPIOD_OUT_HIGH);
        if (IS_ERR(nvmem->wp_gpio)) {
            rval = int(PTR_ERR(nvmem->wp_gpio));
            // An error pointer must not stay here, as nvmem_release would hand it to gpiod_put.
            nvmem->wp_gpio = nullptr;
            goto err_put_device;
        }
    }

    refcount_set(&nvmem->refcnt, 1);
    nvmem->owner = config->owner;
    if (!nvmem->owner && config->dev->driver)
        nvmem->owner = config->dev->driver->owner;
    // A config that leaves these at 0 gets 1, which also keeps the later divisions by stride and
    // word size from dividing by zero.
    nvmem->stride = config->stride ?: 1;
    nvmem->word_size = config->word_size ?: 1;
    nvmem->size = size_t(config->size);
    nvmem->root_only = config->root_only;
    nvmem->priv = config->priv;
    nvmem->type = config->type;
    nvmem->reg_read = config->reg_read;
    nvmem->reg_write = config->reg_write;
    nvmem->keepout = config->keepout;
    nvmem->nkeepout = config->nkeepout;
    nvmem->fixup_dt_cell_info = config->fixup_dt_cell_info;
    nvmem->dev.of_node = config->of_node ?: config->dev->of_node;

    // Suppose the allocated number is 3. With the automatic id a config named "foo" becomes
    // "foo3"; with id 7 it becomes "foo7"; with id 7 but no name it becomes "nvmem3", so unnamed
    // providers cannot collide over the id.
    switch (config->id) {
    case NVMEM_DEVID_NONE:
        rval = dev_set_name(&nvmem->dev, "%s", config->name);
        break;
    case NVMEM_DEVID_AUTO:
        rval = dev_set_name(&nvmem->dev, "%s%d", config->name, nvmem->id);
        break;
    default:
        rval = dev_set_name(&nvmem->dev, "%s%d", config->name ?: "nvmem", config->name ? config->id : nvmem->id);
        break;
    }
    if (rval)
        goto err_put_device;

    // Any one source is enough: the device-tree property, the config, or a missing write callback.
    // It has to be settled before the compatibility file, whose mode depends on it.
    nvmem->read_only = of_property_read_bool(config->dev->of_node, "read-only") || config->read_only ||
                       !nvmem->reg_write;

    if (nvmem->nkeepout) {
        rval = nvmem_validate_keepouts(nvmem);
        if (rval)
            goto err_put_device;
    }

    rval = nvmem_sysfs_setup_compat(nvmem, config);
    if (rval)
        goto err_put_device;

    if (config->cells) {
        rval = nvmem_add_cells(nvmem, config->cells, config->ncells);
        if (rval)
            goto err_remove_cells;
    }
    if (config->add_legacy_fixed_of_cells) {
        rval = nvmem_add_cells_from_legacy_of(nvmem);
        if (rval)
            goto err_remove_cells;
    }
    rval = nvmem_add_cells_from_fixed_layout(nvmem);
    if (rval)
        goto err_remove_cells;

    // The configured and device-tree cells are already listed at this point, so a consumer that
    // finds the provider on the bus finds them as well.
    rval = device_add(&nvmem->dev);
    if (rval)
        goto err_remove_cells;
    // The layout device is a child of the provider's, so the parent has to be added first. Its
    // driver may bind during this call and add cells.
    rval = nvmem_populate_layout(nvmem);
    if (rval)
        goto err_remove_dev;
    // Comes after the layout so that cells added by a driver bound just now are included. If that
    // driver already made the directory, this does nothing.
    rval = nvmem_populate_sysfs_cells(nvmem);
    if (rval)
        goto err_destroy_layout;

    // The last step, so listeners see a complete provider and a failed registration never
    // announces NVMEM_ADD.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_ADD, nvmem);
    return nvmem;

// The labels undo the steps in reverse order and each falls through to the next. The error code is
// held in rval, because the final put_device may free the record.
err_destroy_layout:
    nvmem_destroy_layout(nvmem);
err_remove_dev:
    device_del(&nvmem->dev);
err_remove_cells:
    nvmem_device_remove_all_cells(nvmem);
    if (config->compat)
        nvmem_sysfs_remove_compat(nvmem, config);
err_put_device:
    put_device(&nvmem->dev);
    return ERR_PTR<nvmem_device>(rval);
}

static void __nvmem_device_put(nvmem_device *nvmem)
{
    // Returns the reference that bus_find_device took. The record remains valid for the next line
    // because the registration holds a device reference of its own until device_unregister.
    put_device(&nvmem->dev);
    if (refcount_dec_and_test(&nvmem->refcnt))
        nvmem_device_release(nvmem);
}

// Drops only the registration's count. If consumers still hold handles, the provider stays fully
// working and the last of them takes it down. Null is accepted and ignored.
void nvmem_unregister(nvmem_device *nvmem)
{
    if (nvmem && refcount_dec_and_test(&nvmem->refcnt))
        nvmem_device_release(nvmem);
}

static void devm_nvmem_unregister(void *nvmem) { nvmem_unregister(static_cast<nvmem_device *>(nvmem)); }

nvmem_device *devm_nvmem_register(device *dev, const nvmem_config *config)
{
    nvmem_device *nvmem = nvmem_register(config);
    if (IS_ERR(nvmem))
        return nvmem;
    // On failure this helper has already run the action, so the provider is unregistered and only
    // the error remains to be returned.
    int ret = devm_add_action_or_reset(dev, devm_nvmem_unregister, nvmem);
    if (ret)
        return ERR_PTR<nvmem_device>(ret);
    return nvmem;
}

int nvmem_register_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&nvmem_notifier, nb); }

int nvmem_unregister_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&nvmem_notifier, nb);
}

// The entries are linked in place, not copied: the caller's array must stay valid until
// nvmem_del_cell_lookups takes it out again.
void nvmem_add_cell_lookups(nvmem_cell_lookup *entries, size_t nentries)
{
    mutex_lock(&nvmem_lookup_mutex);
    for (size_t i = 0; i < nentries; i++)
        list_add_tail(&entries[i].node, &nvmem_lookup_list);
    mutex_unlock(&nvmem_lookup_mutex);
}

void nvmem_del_cell_lookups(nvmem_cell_lookup *entries, size_t nentries)
{
    mutex_lock(&nvmem_lookup_mutex);
    for (size_t i = 0; i < nentries; i++)
        list_del(&entries[i].node);
    mutex_unlock(&nvmem_lookup_mutex);
}

const char *nvmem_dev_name(nvmem_device *nvmem) { return dev_name(&nvmem->dev); }

size_t nvmem_dev_size(nvmem_device *nvmem) { return nvmem->size; }

// Finding providers.

static nvmem_device *__nvmem_device_get(const void *data, int (*match)(device *dev, const void *data))
{
    nvmem_device *nvmem = nullptr;
    mutex_lock(&nvmem_mutex);
    device *dev = bus_find_device(&nvmem_bus_type, nullptr, data, match);
    // The device reference from the search is kept as part of the handle; __nvmem_device_put gives
    // it back together with refcnt.
    if (dev)
        nvmem = to_nvmem_device(dev);
    mutex_unlock(&nvmem_mutex);
    // A provider that is not found may simply not have probed yet, so the consumer is told to try
    // again later.
    if (!nvmem)
        return ERR_PTR<nvmem_device>(-EPROBE_DEFER);
    // Built-in providers' modules are always pinned.
    refcount_inc(&nvmem->refcnt);
    return nvmem;
}

nvmem_device *of_nvmem_device_get(device_node *np, const char *id)
{
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-names", id);
    device_node *nvmem_np = of_parse_phandle(np, "nvmem", index);
    if (!nvmem_np)
        return ERR_PTR<nvmem_device>(-ENOENT);
    nvmem_device *nvmem = __nvmem_device_get(nvmem_np, device_match_of_node);
    // The node was needed only for the comparison during the search.
    of_node_put(nvmem_np);
    return nvmem;
}

nvmem_device *nvmem_device_get(device *dev, const char *dev_name)
{
    if (dev->of_node) {
        nvmem_device *nvmem = of_nvmem_device_get(dev->of_node, dev_name);
        // A deferral is final here: the tree does name a provider, so falling back to a search by
        // name would hide that it is merely late. Other errors let the name search try.
        if (!IS_ERR(nvmem) || PTR_ERR(nvmem) == -EPROBE_DEFER)
            return nvmem;
    }
    return __nvmem_device_get(dev_name, device_match_name);
}

nvmem_device *nvmem_device_find(void *data, int (*match)(device *dev, const void *data))
{
    return __nvmem_device_get(data, match);
}

void nvmem_device_put(nvmem_device *nvmem) { __nvmem_device_put(nvmem); }

static void devm_nvmem_device_release(device *, void *res)
{
    nvmem_device_put(*static_cast<nvmem_device **>(res));
}

static int devm_nvmem_device_match(device *, void *res, void *data)
{
    return *static_cast<nvmem_device **>(res) == data;
}

void devm_nvmem_device_put(device *dev, nvmem_device *nvmem)
{
    // Releasing a handle that this device does not manage finds no node and gives a warning.
    WARN_ON(devres_release(dev, devm_nvmem_device_release, devm_nvmem_device_match, nvmem));
}

// A managed handle: get(dev, id) kept in a devres node released by release (named name).
template <typename T>
static T *devm_nvmem_get(device *dev, const char *id, dr_release_t release, const char *name,
                         T *(*get)(device *, const char *))
{
    // Allocated before the handle is taken, so no step after a successful get can fail and leave
    // the handle without an owner.
    auto **ptr = static_cast<T **>(__devres_alloc_node(release, sizeof(T *), GFP_KERNEL, -1, name));
    if (!ptr)
        return ERR_PTR<T>(-ENOMEM);
    T *handle = get(dev, id);
    if (IS_ERR(handle)) {
        devres_free(ptr);
        return handle;
    }
    *ptr = handle;
    devres_add(dev, ptr);
    return handle;
}

nvmem_device *devm_nvmem_device_get(device *dev, const char *id)
{
    return devm_nvmem_get(dev, id, devm_nvmem_device_release, "devm_nvmem_device_release", nvmem_device_get);
}

// Consumer handles.

static nvmem_cell *nvmem_create_cell(nvmem_cell_entry *entry, const char *id, int index)
{
    auto *cell = static_cast<nvmem_cell *>(kzalloc(sizeof(nvmem_cell), GFP_KERNEL));
    if (!cell)
        return ERR_PTR<nvmem_cell>(-ENOMEM);
    // A cell fetched by index alone has no name; its id stays null, and that null is what
    // read_post_process receives.
    if (id) {
        const char *name = kstrdup_const(id, GFP_KERNEL);
        if (!name) {
            kfree(cell);
            return ERR_PTR<nvmem_cell>(-ENOMEM);
        }
        cell->id = name;
    }
    cell->entry = entry;
    cell->index = index;
    return cell;
}

// The provider's first cell entry that match accepts, under nvmem_mutex.
template <typename M> static nvmem_cell_entry *nvmem_find_cell_entry(nvmem_device *nvmem, M match)
{
    // The entry is returned after the lock is dropped, so the caller must already hold a handle on
    // the provider to keep it from being removed with the others.
    nvmem_cell_entry *found = nullptr;
    mutex_lock(&nvmem_mutex);
    for (auto *iter : list_entries(&nvmem->cells, &nvmem_cell_entry::node)) {
        if (match(iter)) {
            found = iter;
            break;
        }
    }
    mutex_unlock(&nvmem_mutex);
    return found;
}

static nvmem_cell_entry *nvmem_find_cell_entry_by_name(nvmem_device *nvmem, const char *cell_id)
{
    return nvmem_find_cell_entry(nvmem, [&](nvmem_cell_entry *e) { return !strcmp(cell_id, e->name); });
}

static nvmem_cell_entry *nvmem_find_cell_entry_by_node(nvmem_device *nvmem, device_node *np)
{
    return nvmem_find_cell_entry(nvmem, [&](nvmem_cell_entry *e) { return e->np == np; });
}

static nvmem_cell *nvmem_cell_get_from_lookup(device *dev, const char *con_id)
{
    // The result when no lookup matches. The first match decides, even if its provider or cell
    // cannot be found, as the loop is left in every case.
    nvmem_cell *cell = ERR_PTR<nvmem_cell>(-ENOENT);
    const char *dev_id = dev_name(dev);
    mutex_lock(&nvmem_lookup_mutex);
    for (auto *lookup : list_entries(&nvmem_lookup_list, &nvmem_cell_lookup::node)) {
        if (!lookup->dev_id || !lookup->con_id || strcmp(lookup->dev_id, dev_id) || strcmp(lookup->con_id, con_id))
            continue;
        nvmem_device *nvmem = __nvmem_device_get(lookup->nvmem_name, device_match_name);
        if (IS_ERR(nvmem)) {
            cell = ERR_CAST<nvmem_cell>(nvmem);
            break;
        }
        nvmem_cell_entry *entry = nvmem_find_cell_entry_by_name(nvmem, lookup->cell_name);
        if (!entry) {
            // From here the provider handle has two possible ends: it passes to the new cell,
            // whose nvmem_cell_put will drop it, or it is dropped at once on failure.
            __nvmem_device_put(nvmem);
            cell = ERR_PTR<nvmem_cell>(-ENOENT);
        } else {
            cell = nvmem_create_cell(entry, con_id, 0);
            if (IS_ERR(cell))
                __nvmem_device_put(nvmem);
        }
        break;
    }
    mutex_unlock(&nvmem_lookup_mutex);
    return cell;
}

static bool nvmem_layout_ready(nvmem_device *nvmem)
{
    // A layout's cells come from its driver: it must be bound (its module is built in).
    return !nvmem->layout || nvmem->layout->dev.driver;
}

nvmem_cell *of_nvmem_cell_get(device_node *np, const char *id)
{
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-cell-names", id);
    of_phandle_args cell_spec;
    if (__of_parse_phandle_with_args(np, "nvmem-cells", "#nvmem-cell-cells", 0, index, &cell_spec))
        return ERR_PTR<nvmem_cell>(-ENOENT);
    // At most one argument is understood, an index within the cell. Without one the index is 0,
    // and its meaning is left to read_post_process.
    if (cell_spec.args_count > 1)
        return ERR_PTR<nvmem_cell>(-EINVAL);
    device_node *cell_np = cell_spec.np;
    int cell_index = cell_spec.args_count ? int(cell_spec.args[0]) : 0;

    // A cell node sits either directly under the provider or inside its "nvmem-layout" container;
    // in the second case the search goes one level further up to reach the provider's node.
    device_node *nvmem_np = of_get_parent(cell_np);
    if (nvmem_np && of_node_name_eq(nvmem_np, "nvmem-layout"))
        nvmem_np = of_get_next_parent(nvmem_np);
    if (!nvmem_np)
        return ERR_PTR<nvmem_cell>(-EINVAL);

    nvmem_device *nvmem = __nvmem_device_get(nvmem_np, device_match_of_node);
    if (IS_ERR(nvmem))
        return ERR_CAST<nvmem_cell>(nvmem);
    if (!nvmem_layout_ready(nvmem)) {
        __nvmem_device_put(nvmem);
        return ERR_PTR<nvmem_cell>(-EPROBE_DEFER);
    }
    nvmem_cell_entry *cell_entry = nvmem_find_cell_entry_by_node(nvmem, cell_np);
    if (!cell_entry) {
        // Noted before the handle is dropped, because that may free the provider. With a layout
        // the missing cell may still be added by its driver, so the consumer retries; without one
        // it does not exist.
        bool layout = nvmem->layout;
        __nvmem_device_put(nvmem);
        return ERR_PTR<nvmem_cell>(layout ? -EPROBE_DEFER : -ENOENT);
    }
    nvmem_cell *cell = nvmem_create_cell(cell_entry, id, cell_index);
    if (IS_ERR(cell))
        __nvmem_device_put(nvmem);
    return cell;
}

nvmem_cell *nvmem_cell_get(device *dev, const char *id)
{
    if (dev->of_node) {
        nvmem_cell *cell = of_nvmem_cell_get(dev->of_node, id);
        // As in nvmem_device_get, success and deferral end the search; other errors fall back to
        // the lookup table, which needs a name to compare.
        if (!IS_ERR(cell) || PTR_ERR(cell) == -EPROBE_DEFER)
            return cell;
    }
    if (!id)
        return ERR_PTR<nvmem_cell>(-EINVAL);
    return nvmem_cell_get_from_lookup(dev, id);
}

static void devm_nvmem_cell_release(device *, void *res) { nvmem_cell_put(*static_cast<nvmem_cell **>(res)); }

nvmem_cell *devm_nvmem_cell_get(device *dev, const char *id)
{
    return devm_nvmem_get(dev, id, devm_nvmem_cell_release, "devm_nvmem_cell_release", nvmem_cell_get);
}

static int devm_nvmem_cell_match(device *, void *res, void *data) { return *static_cast<nvmem_cell **>(res) == data; }

void devm_nvmem_cell_put(device *dev, nvmem_cell *cell)
{
    WARN_ON(devres_release(dev, devm_nvmem_cell_release, devm_nvmem_cell_match, cell));
}

void nvmem_cell_put(nvmem_cell *cell)
{
    // Fetched first, since the handle that leads to it is freed next. The provider goes last, as
    // dropping it may free the entry too.
    nvmem_device *nvmem = cell->entry->nvmem;
    kfree_const(cell->id);
    kfree(cell);
    __nvmem_device_put(nvmem);
}

// Cell values.

// Replaces the first bytes of buf (the raw bytes read) by the cell's bit field, little-endian.
static void nvmem_shift_read_buffer_in_place(const nvmem_cell_entry *cell, void *buf)
{
    // Example: bit_offset 6, nbits 4, raw bytes 80 f2. Shifting gives ca 03, clearing the bytes
    // past the value gives ca 00, and masking to 4 bits leaves 0a 00.
    u8 *p = static_cast<u8 *>(buf);
    unsigned int bit_offset = unsigned(cell->bit_offset);
    int bytes = cell->bytes;
    // Without nbits the field runs from bit_offset to the end of the cell.
    int nbits = cell->nbits ? cell->nbits : bytes * int(BITS_PER_BYTE) - int(bit_offset);
    int value_bytes = DIV_ROUND_UP(nbits, int(BITS_PER_BYTE));

    if (bit_offset) {
        // Shift every byte down, taking the low bits of the next one.
        for (int i = 0; i < bytes; i++) {
            // Going upwards, the next byte has not been shifted yet, so its low bits are still the
            // original ones. Past the last byte zeros move in.
            u8 next = i + 1 < bytes ? p[i + 1] : 0;
            p[i] = u8((p[i] >> bit_offset) | (next << (BITS_PER_BYTE - bit_offset)));
        }
    }
    // The leftovers here and in the mask below belong to whatever is stored above the field and
    // must not reach the consumer.
    for (int i = value_bytes; i < bytes; i++)
        p[i] = 0;
    if (nbits % int(BITS_PER_BYTE))
        p[value_bytes - 1] &= u8(GENMASK(unsigned(nbits) % BITS_PER_BYTE - 1, 0));
}

static int __nvmem_cell_read(nvmem_device *nvmem, nvmem_cell_entry *cell, void *buf, size_t *len, const char *id,
                             int index)
{
    // Reads raw_len bytes, possibly more than the cell's length, so buf must have room for the
    // larger of the two.
    int rc = nvmem_reg_read(nvmem, unsigned(cell->offset), buf, cell->raw_len);
    if (rc)
        return rc;
    if (cell->bit_offset || cell->nbits)
        nvmem_shift_read_buffer_in_place(cell, buf);
    // Runs on the already shifted value and may rewrite the buffer in place; a failure there fails
    // the whole read.
    if (cell->read_post_process) {
        rc = cell->read_post_process(cell->priv, id, index, unsigned(cell->offset), buf, cell->raw_len);
        if (rc)
            return rc;
    }
    // A bit field also reports the bytes it spans, not those its value needs: 4 bits at offset 6
    // report 2. The variable-length readers correct this themselves.
    if (len)
        *len = size_t(cell->bytes);
    return 0;
}

void *nvmem_cell_read(nvmem_cell *cell, size_t *len)
{
    nvmem_cell_entry *entry = cell->entry;
    nvmem_device *nvmem = entry->nvmem;
    if (!nvmem)
        return ERR_PTR(-EINVAL);
    // The device fills raw_len bytes, while the shift and the caller go by bytes, so the buffer
    // covers whichever is larger. The caller frees it.
    void *buf = kzalloc(max(entry->raw_len, size_t(entry->bytes)), GFP_KERNEL);
    if (!buf)
        return ERR_PTR(-ENOMEM);
    int rc = __nvmem_cell_read(nvmem, entry, buf, len, cell->id, cell->index);
    if (rc) {
        kfree(buf);
        return ERR_PTR(rc);
    }
    return buf;
}

// A buffer of the cell's bytes with the value at bit_offset and the bits outside the field
// read back from the device, so that they keep their stored values.
static void *nvmem_cell_prepare_write_buffer(nvmem_cell_entry *cell, const u8 *_buf, size_t len)
{
    nvmem_device *nvmem = cell->nvmem;
    unsigned int bit_offset = unsigned(cell->bit_offset);
    unsigned int nbits = cell->nbits ? unsigned(cell->nbits) : unsigned(cell->bytes) * BITS_PER_BYTE - bit_offset;
    unsigned int value_bytes = DIV_ROUND_UP(nbits, BITS_PER_BYTE);
    unsigned int end_bit = bit_offset + nbits;
    int rc;

    auto *buf = static_cast<u8 *>(kzalloc(size_t(cell->bytes), GFP_KERNEL));
    if (!buf)
        return ERR_PTR(-ENOMEM);
    // The caller may pass either the value's own bytes or the cell's full length; only the value
    // part is used and the rest of the buffer stays zero.
    memcpy(buf, _buf, min(len, size_t(value_bytes)));
    if (nbits % BITS_PER_BYTE)
        buf[value_bytes - 1] &= u8(GENMASK(nbits % BITS_PER_BYTE - 1, 0));

    if (bit_offset) {
        // Example: bit_offset 6, nbits 4, value 0a, stored bytes 15 f0. The shift gives 80 02, the
        // low 6 bits of the first stored byte make it 95 02, and the upper 6 bits of the last one
        // make it 95 f2.
        u8 carry = 0;
        for (int i = 0; i < cell->bytes; i++) {
            u8 v = buf[i];
            buf[i] = u8((v << bit_offset) | carry);
            carry = u8(v >> (BITS_PER_BYTE - bit_offset));
        }
        u8 first;
        rc = nvmem_reg_read(nvmem, unsigned(cell->offset), &first, 1);
        if (rc)
            goto err;
        // The shift left these low bits zero, so the stored ones can simply be OR-ed in.
        buf[0] |= u8(first & GENMASK(bit_offset - 1, 0));
    }
    // Needed only when the field ends within a byte. In a one-byte cell the same byte is read a
    // second time and here supplies just the bits above the field.
    if (end_bit % BITS_PER_BYTE) {
        u8 stored;
        rc = nvmem_reg_read(nvmem, unsigned(cell->offset) + unsigned(cell->bytes) - 1, &stored, 1);
        if (rc)
            goto err;
        u8 keep = u8(GENMASK(BITS_PER_BYTE - 1, end_bit % BITS_PER_BYTE));
        buf[cell->bytes - 1] = u8((buf[cell->bytes - 1] & ~keep) | (stored & keep));
    }
    return buf;
err:
    kfree(buf);
    return ERR_PTR(rc);
}

static int __nvmem_cell_entry_write(nvmem_cell_entry *cell, void *buf, size_t len)
{
    nvmem_device *nvmem = cell->nvmem;
    // A cell starting at bit 0 must be written at its exact length; one with a bit offset has its
    // length checked further down.
    if (!nvmem || nvmem->read_only || (cell->bit_offset == 0 && len != size_t(cell->bytes)))
        return -EINVAL;
    // What the consumer reads is a processed form of the stored bytes, and there is no reverse
    // step to turn it back.
    if (cell->read_post_process)
        return -EINVAL;

    void *write_buf = buf;
    if (cell->bit_offset || cell->nbits) {
        // For 4 bits at offset 6, both 1 byte (the value) and 2 bytes (the cell) are accepted.
        if (len != size_t(DIV_ROUND_UP(cell->nbits, int(BITS_PER_BYTE))) && len != size_t(cell->bytes))
            return -EINVAL;
        write_buf = nvmem_cell_prepare_write_buffer(cell, static_cast<u8 *>(buf), len);
        if (IS_ERR(write_buf))
            return int(PTR_ERR(write_buf));
    }
    int rc = nvmem_reg_write(nvmem, unsigned(cell->offset), write_buf, size_t(cell->bytes));
    // Only the bit-field path made a buffer of its own; otherwise write_buf is the caller's and
    // must be left alone.
    if (cell->bit_offset || cell->nbits)
        kfree(write_buf);
    if (rc)
        return rc;
    // Reports the length the caller passed, which for a bit field can be less than the bytes
    // written.
    return int(len);
}

int nvmem_cell_write(nvmem_cell *cell, void *buf, size_t len) { return __nvmem_cell_entry_write(cell->entry, buf, len); }

static int nvmem_cell_read_common(device *dev, const char *cell_id, void *val, size_t count)
{
    nvmem_cell *cell = nvmem_cell_get(dev, cell_id);
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    size_t len;
    void *buf = nvmem_cell_read(cell, &len);
    if (IS_ERR(buf)) {
        nvmem_cell_put(cell);
        return int(PTR_ERR(buf));
    }
    // The size must match exactly, with no padding or cutting: a 2-byte cell read as u32 fails.
    // The variable-length readers exist for such cells.
    if (len != count) {
        kfree(buf);
        nvmem_cell_put(cell);
        return -EINVAL;
    }
    memcpy(val, buf, count);
    kfree(buf);
    nvmem_cell_put(cell);
    return 0;
}

int nvmem_cell_read_u8(device *dev, const char *cell_id, u8 *val) { return nvmem_cell_read_common(dev, cell_id, val, 1); }
int nvmem_cell_read_u16(device *dev, const char *cell_id, u16 *val)
{
    return nvmem_cell_read_common(dev, cell_id, val, 2);
}
int nvmem_cell_read_u32(device *dev, const char *cell_id, u32 *val)
{
    return nvmem_cell_read_common(dev, cell_id, val, 4);
}
int nvmem_cell_read_u64(device *dev, const char *cell_id, u64 *val)
{
    return nvmem_cell_read_common(dev, cell_id, val, 8);
}

// Reads the cell into a new buffer; its length is ceil(nbits / 8) for a bit field.
static u8 *nvmem_cell_read_variable_common(device *dev, const char *cell_id, size_t max_len, size_t *len)
{
    nvmem_cell *cell = nvmem_cell_get(dev, cell_id);
    if (IS_ERR(cell))
        return ERR_CAST<u8>(cell);
    // Copied before the handle is put, as the entry may be gone afterwards. The value buffer is a
    // separate allocation and is unaffected.
    int nbits = cell->entry->nbits;
    void *buf = nvmem_cell_read(cell, len);
    nvmem_cell_put(cell);
    if (IS_ERR(buf))
        return static_cast<u8 *>(buf);
    if (nbits)
        *len = size_t(DIV_ROUND_UP(nbits, 8));
    if (*len > max_len) {
        kfree(buf);
        return ERR_PTR<u8>(-ERANGE);
    }
    return static_cast<u8 *>(buf);
}

// The cell's value of at most max_len bytes, assembled little-endian.
static int nvmem_cell_read_variable_le(device *dev, const char *cell_id, size_t max_len, u64 *val)
{
    size_t len;
    u8 *buf = nvmem_cell_read_variable_common(dev, cell_id, max_len, &len);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    *val = 0;
    // Bytes 34 12 give 0x1234 on a processor of either byte order. The length limit of at most 8
    // bytes, set by the callers, keeps the shift below 64.
    for (size_t i = 0; i < len; i++)
        *val |= u64(buf[i]) << (8 * i);
    kfree(buf);
    return 0;
}

int nvmem_cell_read_variable_le_u32(device *dev, const char *cell_id, u32 *val)
{
    u64 v;
    int ret = nvmem_cell_read_variable_le(dev, cell_id, sizeof(*val), &v);
    // On failure the caller's variable keeps its former value.
    if (!ret)
        *val = u32(v);
    return ret;
}

int nvmem_cell_read_variable_le_u64(device *dev, const char *cell_id, u64 *val)
{
    return nvmem_cell_read_variable_le(dev, cell_id, sizeof(*val), val);
}

ssize_t nvmem_device_cell_read(nvmem_device *nvmem, const nvmem_cell_info *info, void *buf)
{
    if (!nvmem)
        return -EINVAL;
    // A throwaway entry on the stack, never listed and never announced to listeners. It borrows
    // the name from info, so there is nothing to free.
    nvmem_cell_entry cell;
    int rc = nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem, info, &cell);
    if (rc)
        return rc;
    size_t len;
    // No buffer is allocated on this path: the raw bytes land directly in buf, which must hold the
    // raw length after rounding to the word size, not only the cell's bytes.
    rc = __nvmem_cell_read(nvmem, &cell, buf, &len, nullptr, 0);
    if (rc)
        return rc;
    return ssize_t(len);
}

int nvmem_device_cell_write(nvmem_device *nvmem, const nvmem_cell_info *info, void *buf)
{
    if (!nvmem)
        return -EINVAL;
    nvmem_cell_entry cell;
    int rc = nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem, info, &cell);
    if (rc)
        return rc;
    // Passes the length derived from info, so the length checks meant for consumers hold by
    // themselves; buf must supply that many bytes.
    return __nvmem_cell_entry_write(&cell, buf, size_t(cell.bytes));
}

int nvmem_device_read(nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf)
{
    if (!nvmem || !nvmem_range_fits(nvmem, offset, bytes))
        return -EINVAL;
    // An empty access inside the provider succeeds without troubling the hardware.
    if (!bytes)
        return 0;
    int rc = nvmem_reg_read(nvmem, offset, buf, bytes);
    if (rc)
        return rc;
    return int(bytes);
}

int nvmem_device_write(nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf)
{
    if (!nvmem || !nvmem_range_fits(nvmem, offset, bytes))
        return -EINVAL;
    if (!bytes)
        return 0;
    // Goes through the common write path, so keepouts are skipped and the write-protect line is
    // handled here too.
    int rc = nvmem_reg_write(nvmem, offset, buf, bytes);
    if (rc)
        return rc;
    return int(bytes);
}

// Layouts.

int nvmem_layout_register(nvmem_layout *layout)
{
    if (!layout->add_cells)
        return -EINVAL;
    // The layout adds its cells through nvmem_add_one_cell. Only then can the directory be made,
    // since it is built once from the cells listed at that moment.
    int ret = layout->add_cells(layout);
    if (ret)
        return ret;
    ret = nvmem_populate_sysfs_cells(layout->nvmem);
    if (ret) {
        nvmem_device_remove_all_cells(layout->nvmem);
        return ret;
    }
    return 0;
}

// Does nothing: the cells a layout added belong to the provider's list and leave with the
// provider.
void nvmem_layout_unregister(nvmem_layout *) {}

static int nvmem_layout_bus_match(device *dev, const device_driver *drv)
{
    return of_match_device(drv->of_match_table, dev) != nullptr;
}

static nvmem_layout_driver *to_nvmem_layout_driver(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), nvmem_layout_driver, driver);
}

static nvmem_layout *to_nvmem_layout_device(device *dev) { return container_of(dev, nvmem_layout, dev); }

static int nvmem_layout_bus_probe(device *dev)
{
    nvmem_layout_driver *drv = to_nvmem_layout_driver(dev->driver);
    // Both callbacks are demanded up front, because nvmem_layout_bus_remove calls remove without
    // checking it.
    if (!drv->probe || !drv->remove)
        return -EINVAL;
    return drv->probe(to_nvmem_layout_device(dev));
}

static void nvmem_layout_bus_remove(device *dev)
{
    nvmem_layout_driver *drv = to_nvmem_layout_driver(dev->driver);
    drv->remove(to_nvmem_layout_device(dev));
}

static int nvmem_layout_bus_uevent(const device *dev, uevent_env *env)
{
    // The device-tree module alias; a layout device without a node has none.
    if (!dev->of_node)
        return 0;
    char alias[128];
    int ret = of_alias_from_compatible(dev->of_node, alias, sizeof(alias));
    // Lacking an alias is no reason to suppress the event; it goes out without MODALIAS.
    if (ret)
        return 0;
    return add_uevent_var(env, "MODALIAS=of:N%pOFnT<NULL>C%s", dev->of_node, alias);
}

const bus_type nvmem_layout_bus_type = {
    .name = "nvmem-layout",
    .match = nvmem_layout_bus_match,
    .uevent = nvmem_layout_bus_uevent,
    .probe = nvmem_layout_bus_probe,
    .remove = nvmem_layout_bus_remove,
};

int __nvmem_layout_driver_register(nvmem_layout_driver *drv, module *owner)
{
    // The bus must be set before registration, which is what starts matching the driver against
    // layout devices already present.
    drv->driver.bus = &nvmem_layout_bus_type;
    drv->driver.owner = owner;
    return driver_register(&drv->driver);
}

void nvmem_layout_driver_unregister(nvmem_layout_driver *drv) { driver_unregister(&drv->driver); }

// Frees the layout and the node reference taken when it was created, once its last device
// reference is gone.
static void nvmem_layout_release_device(device *dev)
{
    of_node_put(dev->of_node);
    kfree(to_nvmem_layout_device(dev));
}

// The layout device of the provider: a child of the provider device on the "nvmem-layout" bus,
// with the layout node, named from it as the device-tree devices are.
static int nvmem_layout_create_device(nvmem_device *nvmem, device_node *np)
{
    auto *layout = static_cast<nvmem_layout *>(kzalloc(sizeof(nvmem_layout), GFP_KERNEL));
    if (!layout)
        return -ENOMEM;
    device *dev = &layout->dev;
    device_initialize(dev);
    // Must be set before device_add: a driver may probe inside that call, and
    // nvmem_layout_register reaches the provider through this pointer.
    layout->nvmem = nvmem;
    dev->coherent_mask = 0xffffffffull;
    dev->stream_mask = &dev->coherent_mask;
    dev->parent = &nvmem->dev;
    dev->bus = &nvmem_layout_bus_type;
    dev->release = nvmem_layout_release_device;
    // The layout device takes its own node reference, as nvmem_populate_layout drops the one it
    // holds. The node comes before the name, which is made from it.
    device_set_node(dev, of_fwnode_handle(of_node_get(np)));
    of_device_make_bus_id(dev);
    int ret = device_add(dev);
    if (ret) {
        // After device_initialize the memory belongs to the reference count, so the release
        // callback frees it and puts the node.
        put_device(dev);
        return ret;
    }
    // Stored only for a device that was really added, so nvmem_destroy_layout never unregisters
    // one that was not.
    nvmem->layout = layout;
    return 0;
}

int nvmem_populate_layout(nvmem_device *nvmem)
{
    device_node *layout_np = of_nvmem_layout_get_container(nvmem);
    // Nothing to create without a container or a "compatible" to match a driver by. "fixed-layout"
    // cells were already added directly, and the flag shows that a device for this node exists.
    if (!layout_np || !of_find_property(layout_np, "compatible", nullptr) ||
        of_device_is_compatible(layout_np, "fixed-layout") || of_node_check_flag(layout_np, OF_POPULATED_BUS)) {
        of_node_put(layout_np);
        return 0;
    }
    // The layout's consumers come with it: its supplier's sync_state waits until it is added.
    device_links_supplier_sync_state_pause();
    int ret = nvmem_layout_create_device(nvmem, layout_np);
    // Reached on success and failure alike, so the pause is always balanced.
    device_links_supplier_sync_state_resume();
    if (!ret)
        of_node_set_flag(layout_np, OF_POPULATED_BUS);
    of_node_put(layout_np);
    return ret;
}

void nvmem_destroy_layout(nvmem_device *nvmem)
{
    // Makes the call harmless for providers without a layout and when repeated, as the pointer is
    // cleared at the end.
    if (!nvmem->layout)
        return;
    // Lets a later registration on the same node create the layout again. It precedes the
    // unregistration, which may free the layout and with it the way to the node.
    of_node_clear_flag(nvmem->layout->dev.of_node, OF_POPULATED_BUS);
    device_unregister(&nvmem->layout->dev);
    nvmem->layout = nullptr;
}

const bus_type nvmem_bus_type = {
    .name = "nvmem",
};

int nvmem_init()
{
    int ret = bus_register(&nvmem_bus_type);
    if (ret)
        return ret;
    ret = bus_register(&nvmem_layout_bus_type);
    // Both buses or none: if the second fails, the first is withdrawn.
    if (ret)
        bus_unregister(&nvmem_bus_type);
    return ret;
}
// This level runs before ordinary device initcalls, so the buses exist when built-in provider and
// layout drivers at that level register.
subsys_initcall(nvmem_init);

} // namespace vorel
