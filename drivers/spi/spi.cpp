// The SPI bus "spi" and the controller class "spi_master": controllers numbered by bus, their
// devices named "spiB.C", drivers bound by id table or by name, and messages: validated and
// split once, run at once for a synchronous caller on an idle queue or by the controller's
// message pump, with the chip select, delays, time-outs and statistics (see
// include/vorel/spi.h).
#include <vorel/spi.h>

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/delay.h>
#include <vorel/hrtimer.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kobject.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/bitops.h>
#include <asm/delay.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Carries a driver's message to its controller's transfer_one. A synchronous call validates and
// splits the message, then takes one of three ways: under io_lock alone when the caller may not
// sleep, in the caller's own context under io_mutex when the queue is empty, or through the queue
// and its worker thread. The last two share __spi_pump_transfer_message and end in
// spi_finalize_current_message. bus_lock_mutex is taken before io_mutex, and io_mutex before
// queue_lock or io_lock. A controller has to be registered before devices can be added to it;
// board_lock guards the number table and the list of controllers.
static DEFINE_MUTEX(board_lock);
static int spi_controller_initialize_queue(spi_controller *ctlr);
static int spi_destroy_queue(spi_controller *ctlr);
static LIST_HEAD(spi_controller_list);
static DEFINE_IDR(spi_controller_idr);

// ---- bus -------------------------------------------------------------------------------------

static const spi_device_id *spi_match_id(const spi_device_id *id, const char *name)
{
    // A null table counts as empty, and an entry with an empty name ends the table, so a table
    // without that last entry would be read past its end.
    for (; id && id->name[0]; id++)
        if (!strcmp(name, id->name))
            return id;
    return nullptr;
}

// Reads the id table through the bound driver, so it may be called only while the device has one,
// as in a driver's probe. Returns null when the device was matched by some other means than the
// table.
const spi_device_id *spi_get_device_id(const spi_device *spi)
{
    return spi_match_id(to_spi_driver(spi->dev.driver)->id_table, spi->modalias);
}

static int spi_match_device(device *dev, const device_driver *drv)
{
    // The tests run from the most to the least specific, and some of them are final. An override
    // name decides alone, even when it does not match. A device-tree match is enough by itself,
    // but a miss goes on to the id table. A driver with an id table is never compared by its own
    // name, so that name has to be in the table as well if devices are to bind by it.
    const spi_device *spi = to_spi_device(dev);
    if (dev->driver_override.name)
        return !strcmp(dev->driver_override.name, drv->name);
    if (drv->of_match_table && of_match_device(drv->of_match_table, dev))
        return 1;
    const spi_device_driver *sdrv = to_spi_driver(drv);
    if (sdrv->id_table)
        return spi_match_id(sdrv->id_table, spi->modalias) != nullptr;
    return !strcmp(spi->modalias, drv->name);
}

static int spi_uevent(const device *dev, uevent_env *env)
{
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

static int spi_probe(device *dev)
{
    spi_device *spi = to_spi_device(dev);
    spi_device_driver *sdrv = to_spi_driver(dev->driver);
    // A negative number, such as an error code left by a failed interrupt lookup, is turned into 0
    // before the driver sees it, so drivers need to test for 0 only.
    if (spi->irq < 0)
        spi->irq = 0;
    return sdrv->probe ? sdrv->probe(spi) : 0;
}

static void spi_remove(device *dev)
{
    spi_device_driver *sdrv = to_spi_driver(dev->driver);
    if (sdrv->remove)
        sdrv->remove(to_spi_device(dev));
}

static void spi_shutdown(device *dev)
{
    // Shutdown can reach a device that no driver is bound to, and the conversion below needs a
    // driver.
    if (!dev->driver)
        return;
    spi_device_driver *sdrv = to_spi_driver(dev->driver);
    if (sdrv->shutdown)
        sdrv->shutdown(to_spi_device(dev));
}

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}
static DEVICE_ATTR_RO(modalias);

static sysfs_attribute *spi_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
static const attribute_group spi_dev_group = {.attrs = spi_dev_attrs};

// Declared ahead of its definition because spi_stat_show compares against its address. The extern
// also gives the const object external linkage, which a const at namespace scope would not have by
// default.
extern const device_class spi_controller_class;

// "statistics": one file per counter, for devices and for controllers alike.
struct spi_stat_attribute {
    // spi_stat_show gets a pointer to this member and finds the whole record from it with
    // container_of, so the attribute has to stay embedded here and not become a pointer.
    device_attribute attr;
    u64 spi_statistics::*field; // null: a histogram bucket
    unsigned bucket;
};

static ssize_t spi_stat_show(device *dev, device_attribute *attr, char *buf)
{
    // One show function serves both kinds of device: the class tells a controller from a device on
    // the bus, and the record found through the attribute tells which counter to print.
    auto *sa = container_of(attr, spi_stat_attribute, attr);
    const spi_statistics *s =
        dev->class_ == &spi_controller_class ? &to_spi_controller(dev)->stats : &to_spi_device(dev)->stats;
    unsigned long flags;
    // Interrupts are off for the same reason as in the writers: a 64-bit counter is read as two
    // words, and an update between them would give a value that never existed, for instance when
    // the low word wraps from 0xffffffff to 0.
    local_irq_save(flags);
    u64 v = sa->field ? s->*(sa->field) : s->transfer_bytes_histo[sa->bucket];
    local_irq_restore(flags);
    return sysfs_emit(buf, "%llu\n", (unsigned long long)v);
}

// An entry with a member pointer prints that counter, and its bucket number of 0 is not used.
// SPI_HISTO leaves the pointer null, which makes the bucket number count.
#define SPI_STAT(name) {{{#name, 0444}, spi_stat_show, nullptr}, &spi_statistics::name, 0}
#define SPI_HISTO(b, name) {{{name, 0444}, spi_stat_show, nullptr}, nullptr, b}
static spi_stat_attribute spi_stat_attrs[] = {
    SPI_STAT(messages),
    SPI_STAT(transfers),
    SPI_STAT(errors),
    SPI_STAT(timedout),
    SPI_STAT(spi_sync),
    SPI_STAT(spi_sync_immediate),
    SPI_STAT(spi_async),
    SPI_STAT(bytes),
    SPI_STAT(bytes_rx),
    SPI_STAT(bytes_tx),
    SPI_HISTO(0, "transfer_bytes_histo_0-1"),
    SPI_HISTO(1, "transfer_bytes_histo_2-3"),
    SPI_HISTO(2, "transfer_bytes_histo_4-7"),
    SPI_HISTO(3, "transfer_bytes_histo_8-15"),
    SPI_HISTO(4, "transfer_bytes_histo_16-31"),
    SPI_HISTO(5, "transfer_bytes_histo_32-63"),
    SPI_HISTO(6, "transfer_bytes_histo_64-127"),
    SPI_HISTO(7, "transfer_bytes_histo_128-255"),
    SPI_HISTO(8, "transfer_bytes_histo_256-511"),
    SPI_HISTO(9, "transfer_bytes_histo_512-1023"),
    SPI_HISTO(10, "transfer_bytes_histo_1024-2047"),
    SPI_HISTO(11, "transfer_bytes_histo_2048-4095"),
    SPI_HISTO(12, "transfer_bytes_histo_4096-8191"),
    SPI_HISTO(13, "transfer_bytes_histo_8192-16383"),
    SPI_HISTO(14, "transfer_bytes_histo_16384-32767"),
    SPI_HISTO(15, "transfer_bytes_histo_32768-65535"),
    SPI_HISTO(16, "transfer_bytes_histo_65536+"),
    SPI_STAT(transfers_split_maxsize),
};
#undef SPI_STAT
#undef SPI_HISTO

// One entry longer than the table it is filled from. The last one is never written and, being
// static, stays null, which ends the list.
static sysfs_attribute *spi_stat_attr_list[ARRAY_SIZE(spi_stat_attrs) + 1];

static const attribute_group spi_statistics_group = {.name = "statistics", .attrs = spi_stat_attr_list};
static const attribute_group *spi_dev_groups[] = {&spi_dev_group, &spi_statistics_group, nullptr};
static const attribute_group *spi_controller_groups[] = {&spi_statistics_group, nullptr};

const bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
    .probe = spi_probe,
    .remove = spi_remove,
    .shutdown = spi_shutdown,
};

// Runs when the last reference is dropped. The driver's own data lies in the same allocation as
// the record, so it goes too: a driver that still needs it after unregistering must hold a
// reference.
static void spi_controller_release(device *dev)
{
    spi_controller *ctlr = to_spi_controller(dev);
    kfree(ctlr->dummy_rx);
    kfree(ctlr->dummy_tx);
    kfree(ctlr);
}

const device_class spi_controller_class = {
    .name = "spi_master",
    .dev_groups = spi_controller_groups,
    .dev_release = spi_controller_release,
};

int spi_init()
{
    // The pointer list has to be complete before the bus and the class are registered, since both
    // refer to the statistics group built on it.
    for (unsigned i = 0; i < ARRAY_SIZE(spi_stat_attrs); i++)
        spi_stat_attr_list[i] = &spi_stat_attrs[i].attr.attr;
    int status = bus_register(&spi_bus_type);
    if (status < 0)
        return status;
    status = class_register(&spi_controller_class);
    if (status < 0)
        bus_unregister(&spi_bus_type);
    return status;
}
postcore_initcall(spi_init);

// ---- controllers -------------------------------------------------------------------------------

spi_controller *__spi_alloc_controller(device *parent, unsigned size, bool target)
{
    if (!parent)
        return nullptr;
    // The driver's data follows the record, aligned as the allocator aligns.
    size_t head = ALIGN(sizeof(spi_controller), 8);
    // The memory is zeroed, and the fields set below are those whose starting value is not zero.
    // With a record of 1001 bytes, for example, head would be 1008 and the driver's data would
    // start there.
    auto *ctlr = static_cast<spi_controller *>(kzalloc(head + size, GFP_KERNEL));
    if (!ctlr)
        return nullptr;
    device_initialize(&ctlr->dev);
    INIT_LIST_HEAD(&ctlr->list);
    raw_spin_lock_init(&ctlr->io_lock);
    mutex_init(&ctlr->add_lock);
    mutex_init(&ctlr->io_mutex);
    mutex_init(&ctlr->bus_lock_mutex);
    spin_lock_init(&ctlr->bus_lock_spinlock);
    spin_lock_init(&ctlr->queue_lock);
    INIT_LIST_HEAD(&ctlr->queue);
    init_completion(&ctlr->xfer_completion);
    init_completion(&ctlr->cur_msg_completion);
    ctlr->queue_empty = true;
    // No chip select is recorded as active, so the first message's select differs from the record
    // and reaches the hardware.
    for (u8 &cs : ctlr->last_cs)
        cs = SPI_INVALID_CS;
    // A negative number means that none has been chosen: registration then takes it from the
    // device tree or hands out a free one. A driver that wants a fixed bus number sets it between
    // allocation and registration.
    ctlr->bus_num = -1;
    ctlr->num_chipselect = 1;
    ctlr->dev.class_ = &spi_controller_class;
    ctlr->dev.parent = parent;
    spi_controller_set_devdata(ctlr, size ? reinterpret_cast<char *>(ctlr) + head : nullptr);
    return ctlr;
}

static void devm_spi_release_controller(void *ctlr) { put_device(&static_cast<spi_controller *>(ctlr)->dev); }

spi_controller *__devm_spi_alloc_controller(device *parent, unsigned size, bool target)
{
    spi_controller *ctlr = __spi_alloc_controller(parent, size, target);
    if (!ctlr)
        return nullptr;
    // When the action cannot be added, the helper runs it at once, which drops the reference and
    // frees the controller. The pointer must not be used after that, hence the plain null.
    if (devm_add_action_or_reset(parent, devm_spi_release_controller, ctlr))
        return nullptr;
    // Tells spi_unregister_controller that the allocation's reference belongs to the managed
    // action, so that it is not dropped twice.
    ctlr->devm_allocated = true;
    return ctlr;
}

// Takes a bus number, adds the device, starts the message queue and then lists the controller,
// undoing the earlier steps when a later one fails. On failure the caller still owns its
// reference. Devices cannot be added before the last step, as spi_add_device insists on the
// registered flag.
int spi_register_controller(spi_controller *ctlr)
{
    if (!ctlr->dev.parent)
        return -ENODEV;
    if (!ctlr->transfer_one)
        return -EINVAL;
    if (!ctlr->num_chipselect)
        return -EINVAL;

    // Numbers handed out freely start above the highest device-tree alias, so they cannot take one
    // that an alias reserves for a controller still to come. With spi0 and spi2 as aliases the
    // first free number tried is 3; with no alias at all it is 0.
    int first_dynamic = of_alias_get_highest_id("spi");
    first_dynamic = first_dynamic < 0 ? 0 : first_dynamic + 1;
    if (ctlr->bus_num < 0 && ctlr->dev.of_node) {
        int id = of_alias_get_id(ctlr->dev.of_node, "spi");
        if (id >= 0)
            ctlr->bus_num = s16(id);
    }
    mutex_lock(&board_lock);
    // A fixed number is asked for as a range of one, so for bus 4 the range is 4 up to but not
    // including 5. If it is taken the table has no space in that range, and the -ENOSPC is passed
    // on as -EBUSY below.
    int id = ctlr->bus_num >= 0 ? idr_alloc(&spi_controller_idr, ctlr, ctlr->bus_num, ctlr->bus_num + 1, GFP_KERNEL)
                                : idr_alloc(&spi_controller_idr, ctlr, first_dynamic, 0, GFP_KERNEL);
    mutex_unlock(&board_lock);
    if (id < 0) {
        pr_warn("couldn't get idr");
        return id == -ENOSPC ? -EBUSY : id;
    }
    ctlr->bus_num = s16(id);
    ctlr->bus_lock_flag = false;
    dev_set_name(&ctlr->dev, "spi%u", unsigned(ctlr->bus_num));
    int status = device_add(&ctlr->dev);
    if (status < 0) {
        mutex_lock(&board_lock);
        idr_remove(&spi_controller_idr, unsigned(ctlr->bus_num));
        mutex_unlock(&board_lock);
        return status;
    }
    // Every controller here moves single transfers: the core queues its messages.
    status = spi_controller_initialize_queue(ctlr);
    if (status) {
        device_del(&ctlr->dev);
        mutex_lock(&board_lock);
        idr_remove(&spi_controller_idr, unsigned(ctlr->bus_num));
        mutex_unlock(&board_lock);
        return status;
    }
    mutex_lock(&board_lock);
    list_add_tail(&ctlr->list, &spi_controller_list);
    ctlr->registered = true;
    mutex_unlock(&board_lock);
    return 0;
}

static void devm_spi_unregister_controller(void *ctlr) { spi_unregister_controller(static_cast<spi_controller *>(ctlr)); }

int devm_spi_register_controller(device *parent, spi_controller *ctlr)
{
    int ret = spi_register_controller(ctlr);
    if (ret)
        return ret;
    // Without the action the controller goes at once; one not allocated through the managed
    // interface keeps a reference so that the caller may still release it.
    if (!ctlr->devm_allocated)
        get_device(&ctlr->dev);
    ret = devm_add_action_or_reset(parent, devm_spi_unregister_controller, ctlr);
    // On success the extra reference is given back and the caller's own remains for unregistering
    // to drop. On failure unregistering has already run and dropped one, so the extra one is left
    // to stand in for the caller's.
    if (!ctlr->devm_allocated && !ret)
        put_device(&ctlr->dev);
    return ret;
}

static int spi_unregister_child(device *dev, void *)
{
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

// Removes the children first, while the queue still runs, so that a driver's remove function can
// still send messages to its device. The queue is stopped next, and the device and its number go
// last.
void spi_unregister_controller(spi_controller *ctlr)
{
    device_for_each_child(&ctlr->dev, nullptr, spi_unregister_child);
    if (ctlr->queued && spi_destroy_queue(ctlr))
        dev_err(&ctlr->dev, "queue remove failed\n");
    mutex_lock(&board_lock);
    list_del_init(&ctlr->list);
    ctlr->registered = false;
    mutex_unlock(&board_lock);
    // Hold the record until its number is freed.
    get_device(&ctlr->dev);
    device_del(&ctlr->dev);
    mutex_lock(&board_lock);
    // The number is released only if it still leads to this controller, so that an entry belonging
    // to another one is not removed.
    if (idr_find(&spi_controller_idr, unsigned(ctlr->bus_num)) == ctlr)
        idr_remove(&spi_controller_idr, unsigned(ctlr->bus_num));
    mutex_unlock(&board_lock);
    bool managed = ctlr->devm_allocated;
    put_device(&ctlr->dev);
    // Without managed allocation this drops the reference that the allocation gave, so the record
    // may be gone on return and the caller must not touch it.
    if (!managed)
        put_device(&ctlr->dev);
}

// ---- devices -----------------------------------------------------------------------------------

static void spidev_release(device *dev)
{
    spi_device *spi = to_spi_device(dev);
    // Pairs with the get_device in spi_alloc_device: a controller's record outlives each device
    // that points to it. It has to come before the kfree, which takes away the pointer.
    put_device(&spi->controller->dev);
    kfree(spi);
}

spi_device *spi_alloc_device(spi_controller *ctlr)
{
    // The new device holds a reference on its controller from here on. Once device_initialize has
    // run below, the device is given up with put_device and not with kfree, as only the release
    // function returns that reference.
    if (!get_device(&ctlr->dev))
        return nullptr;
    auto *spi = static_cast<spi_device *>(kzalloc(sizeof(spi_device), GFP_KERNEL));
    if (!spi) {
        put_device(&ctlr->dev);
        return nullptr;
    }
    spi->controller = ctlr;
    spi->dev.parent = &ctlr->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spidev_release;
    spi->num_chipselect = 1;
    spi->cs_index_mask = 1;
    device_initialize(&spi->dev);
    return spi;
}

// Words of any other size than 8 bits, clock modes and the like are the controller's to refuse.
int spi_setup(spi_device *spi)
{
    spi_controller *ctlr = spi->controller;
    // Mode bits that the controller does not list are refused rather than ignored. SPI_NO_CS is
    // let through without being listed.
    u32 bad = spi->mode & ~ctlr->mode_bits & ~SPI_NO_CS;
    if (bad) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
        return -EINVAL;
    }
    if (!spi->bits_per_word)
        spi->bits_per_word = 8;
    else if (ctlr->bits_per_word_mask &&
             (spi->bits_per_word > 32 || !(ctlr->bits_per_word_mask & (1u << (spi->bits_per_word - 1)))))
        return -EINVAL;
    // A device that names no rate gets the controller's highest, and one that asks for more is
    // lowered to it without an error: 50 MHz on a controller limited to 25 MHz becomes 25 MHz.
    // With no controller limit the rate is left alone, even at 0.
    if (ctlr->max_speed_hz && (!spi->max_speed_hz || spi->max_speed_hz > ctlr->max_speed_hz))
        spi->max_speed_hz = ctlr->max_speed_hz;
    // The chip select is forced to its inactive state, and the core's record of the last
    // chip select with it (a later message asserts it again).
    if (ctlr->set_cs) {
        unsigned long flags;
        raw_spin_lock_irqsave(&ctlr->io_lock, flags);
        spi_set_cs(spi, false, true);
        raw_spin_unlock_irqrestore(&ctlr->io_lock, flags);
    }
    return 0;
}

static int spi_dev_check_cs(device *dev, void *data)
{
    spi_device *spi = to_spi_device(dev);
    spi_device *other = static_cast<spi_device *>(data);
    // Compares the first chip select only. The device itself is passed over, so the check also
    // holds if it is already among the children.
    if (spi != other && spi_get_chipselect(spi, 0) == spi_get_chipselect(other, 0)) {
        dev_err(&other->dev, "chipselect %u already in use\n", unsigned(spi_get_chipselect(other, 0)));
        return -EBUSY;
    }
    return 0;
}

// Adds a prepared device to its controller. On failure the device is not freed: the caller still
// holds its reference and gives it back with put_device, as spi_new_device does.
int spi_add_device(spi_device *spi)
{
    spi_controller *ctlr = spi->controller;
    if (spi->num_chipselect > SPI_CS_CNT_MAX) {
        dev_err(&ctlr->dev, "num_cs %d > max %d\n", int(spi->num_chipselect), int(SPI_CS_CNT_MAX));
        return -EOVERFLOW;
    }
    if (spi_get_chipselect(spi, 0) >= ctlr->num_chipselect) {
        dev_err(&ctlr->dev, "cs%d >= max %d\n", int(spi_get_chipselect(spi, 0)), int(ctlr->num_chipselect));
        return -EINVAL;
    }
    // Unused places are marked so that they never match a real line. The check of num_chipselect
    // above keeps the starting index within the table.
    for (unsigned i = spi->num_chipselect; i < SPI_CS_CNT_MAX; i++)
        spi->chip_select[i] = SPI_INVALID_CS;
    dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev), unsigned(spi_get_chipselect(spi, 0)));

    // The search for a clash and the device_add belong under one lock: otherwise two callers could
    // both find a chip select free and both add a device on it.
    mutex_lock(&ctlr->add_lock);
    int status = device_for_each_child(&ctlr->dev, spi, spi_dev_check_cs);
    if (!status && !ctlr->registered)
        status = -ENODEV;
    if (!status) {
        // Setup comes before device_add because adding can bind a driver at once, and its probe
        // may send messages: the word size, the rate and an inactive chip select have to be in
        // place by then.
        status = spi_setup(spi);
        if (status < 0)
            dev_err(&ctlr->dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
    }
    if (!status) {
        status = device_add(&spi->dev);
        if (status < 0) {
            dev_err(&ctlr->dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
            if (ctlr->cleanup)
                ctlr->cleanup(spi);
        }
    }
    mutex_unlock(&ctlr->add_lock);
    return status;
}

spi_device *spi_new_device(spi_controller *ctlr, const spi_board_entry *chip)
{
    spi_device *proxy = spi_alloc_device(ctlr);
    if (!proxy)
        return nullptr;
    proxy->chip_select[0] = u8(chip->chip_select);
    proxy->cs_index_mask = 1;
    proxy->max_speed_hz = chip->max_speed_hz;
    proxy->mode = chip->mode;
    proxy->irq = chip->irq;
    // The copy is bounded, so a name longer than the field is cut short, and the device then
    // matches drivers by the shortened name.
    strscpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
    proxy->dev.platform_data = const_cast<void *>(chip->platform_data);
    proxy->controller_data = chip->controller_data;
    if (spi_add_device(proxy) < 0) {
        put_device(&proxy->dev);
        return nullptr;
    }
    return proxy;
}

void spi_unregister_device(spi_device *spi)
{
    if (!spi)
        return;
    // The driver is unbound before the controller's cleanup frees what it keeps for the device, so
    // a last message from the driver's remove function still finds that state.
    device_del(&spi->dev);
    if (spi->controller->cleanup)
        spi->controller->cleanup(spi);
    put_device(&spi->dev);
}

// ---- drivers -----------------------------------------------------------------------------------

int __spi_register_driver(module *owner, spi_device_driver *sdrv)
{
    sdrv->driver.owner = owner;
    sdrv->driver.bus = &spi_bus_type;
    // A device-tree compatible the id table does not name would never bind by id.
    for (const of_device_id *of_id = sdrv->driver.of_match_table; of_id && of_id->compatible[0]; of_id++) {
        // A compatible string is a vendor and a name with a comma between, and the id table holds
        // the name alone: for "vendor,chip" the search is for "chip". A string without a comma is
        // used whole. A miss only logs a warning, and the driver is registered all the same.
        const char *c = strchr(of_id->compatible, ',');
        const char *name = c ? c + 1 : of_id->compatible;
        bool named = sdrv->id_table ? spi_match_id(sdrv->id_table, name) != nullptr : !strcmp(name, sdrv->driver.name);
        if (!named)
            pr_warn("SPI driver %s has no spi_device_id for %s\n", sdrv->driver.name, of_id->compatible);
    }
    return driver_register(&sdrv->driver);
}

void spi_unregister_driver(spi_device_driver *sdrv) { driver_unregister(&sdrv->driver); }

// ---- statistics -------------------------------------------------------------------------------

unsigned spi_transfer_histo_bucket(unsigned len)
{
    if (!len)
        return 0;
    // fls gives the position of the highest set bit counted from 1, so bucket b holds lengths from
    // 2^b up to 2^(b+1) - 1. A length of 300 has its top bit at position 9 and lands in bucket 8,
    // "256-511". Longer transfers than the table covers share its last bucket, and lengths 0 and 1
    // share the first.
    unsigned b = unsigned(fls(len));
    return (b < SPI_STATISTICS_HISTO_SIZE ? b : SPI_STATISTICS_HISTO_SIZE) - 1;
}

// Counters are updated with interrupts off: 64-bit fields are two words on this processor.
static void spi_stat_inc(spi_statistics *s, u64 spi_statistics::*field)
{
    unsigned long flags;
    local_irq_save(flags);
    s->*field += 1;
    local_irq_restore(flags);
}

static __always_inline void spi_stats_add_one(spi_statistics *s, u32 n, u64 bytes, unsigned bucket, bool tx, bool rx)
{
    s->transfers += n;
    s->transfer_bytes_histo[bucket] += n;
    s->bytes += bytes;
    if (tx)
        s->bytes_tx += bytes;
    if (rx)
        s->bytes_rx += bytes;
}

// n runs of a transfer in the controller's and the device's counters; the caller holds the I/O
// lock (interrupts off), as the hardware part of a message does.
static __always_inline void spi_stats_add_transfers_locked(spi_controller *ctlr, spi_device *spi,
                                                           const spi_transfer *xfer, u32 n)
{
    unsigned bucket = spi_transfer_histo_bucket(xfer->len);
    // Widened before the multiplication, since a long run of messages can move more bytes than 32
    // bits hold.
    u64 bytes = u64(n) * xfer->len;
    // A dummy buffer stands in for a direction the driver did not ask for, so its bytes count in
    // the total but not as sent or received.
    bool tx = xfer->tx_buf && !xfer->tx_is_dummy, rx = xfer->rx_buf && !xfer->rx_is_dummy;
    spi_stats_add_one(&ctlr->stats, n, bytes, bucket, tx, rx);
    spi_stats_add_one(&spi->stats, n, bytes, bucket, tx, rx);
}

// One event in both records, with interrupts already off (under the I/O lock).
static inline void spi_count_locked(spi_controller *ctlr, spi_device *spi, u64 spi_statistics::*field)
{
    ctlr->stats.*field += 1;
    spi->stats.*field += 1;
}

static void spi_count(spi_controller *ctlr, spi_device *spi, u64 spi_statistics::*field)
{
    unsigned long flags;
    local_irq_save(flags);
    spi_count_locked(ctlr, spi, field);
    local_irq_restore(flags);
}

// ---- delays and chip select --------------------------------------------------------------------

// A delay of 0 in a known unit is no delay: most transfers and devices have only those, and
// they are decided here without the conversion.
static inline bool spi_delay_is_none(const spi_delay_spec *delay)
{
    // The unit is checked as well as the value, so that a delay of 0 in an unknown unit still
    // reaches spi_delay_to_ns and is refused there.
    return !delay->value && delay->unit <= SPI_DELAY_UNIT_SCK;
}

int spi_delay_to_ns(const spi_delay_spec *delay, const spi_transfer *xfer)
{
    if (!delay)
        return -EINVAL;
    if (spi_delay_is_none(delay))
        return 0;
    u32 delay_ns = delay->value;
    switch (delay->unit) {
    case SPI_DELAY_UNIT_USECS:
        delay_ns *= 1000;
        break;
    case SPI_DELAY_UNIT_NSECS:
        break;
    case SPI_DELAY_UNIT_SCK: {
        if (!delay_ns)
            return 0;
        if (!xfer)
            return -EINVAL;
        // Without a rate reported by the controller, half the requested one is assumed, which
        // makes the wait longer rather than too short. Two clocks at a requested 1 MHz are taken
        // at 500 kHz: a period of 2000 ns, so 4000 ns in all. The division rounds the period up.
        u32 hz = xfer->effective_speed_hz ? xfer->effective_speed_hz : xfer->speed_hz / 2;
        if (!hz)
            return -EINVAL;
        delay_ns *= (1000000000u + hz - 1) / hz;
        break;
    }
    default:
        return -EINVAL;
    }
    return int(delay_ns);
}

int spi_delay_exec(const spi_delay_spec *delay, const spi_transfer *xfer)
{
    if (!delay)
        return -EINVAL;
    if (spi_delay_is_none(delay))
        return 0;
    // Here a negative result is an error, not a time: an unknown unit, or clock cycles with no
    // transfer to take the rate from. The chip-select delays are run without a transfer, so they
    // cannot be given in clock cycles.
    int delay_ns = spi_delay_to_ns(delay, xfer);
    if (delay_ns < 0)
        return delay_ns;
    if (!delay_ns)
        return 0;
    if (delay_ns <= 1000) {
        udelay(1);
        return 0;
    }
    // Rounded up so that the wait is never shorter than asked: 1500 ns becomes 2 us. Up to 10 us
    // the wait spins, below 4000 us it sleeps with a quarter of slack, and beyond that it sleeps
    // in whole milliseconds, 4500 us becoming 5 ms.
    unsigned long us = (unsigned long)(delay_ns + 999) / 1000;
    // The hardware part of a message runs with interrupts off: there the wait spins.
    if (!preemptible() || us <= 10)
        udelay(us);
    else if (us < 4000)
        usleep_range_state(us, us + us / 4, TASK_UNINTERRUPTIBLE);
    else
        msleep(unsigned((us + 999) / 1000));
    return 0;
}

void spi_transfer_cs_change_delay_exec(spi_message *msg, spi_transfer *xfer)
{
    constexpr unsigned default_delay_us = 10;
    const spi_delay_spec *d = &xfer->cs_change_delay;
    // A zero value in microseconds, which is also what a zeroed transfer holds if that unit is
    // zero, asks for the default of 10 us. A zero in another unit asks for no wait at all.
    if (!d->value) {
        if (d->unit == SPI_DELAY_UNIT_USECS)
            udelay(default_delay_us);
        return;
    }
    if (spi_delay_exec(d, xfer) < 0) {
        // Shared by all devices: the message appears once, for the first transfer that gives an
        // unusable delay. The default wait still runs each time.
        static bool once;
        if (!once) {
            once = true;
            dev_err(&msg->spi->dev, "Use of unsupported delay unit %i, using default of %luus\n", int(d->unit),
                    (unsigned long)default_delay_us);
        }
        udelay(default_delay_us);
    }
}

// Only the chip selects in the device's index mask are looked at, one set bit at a time.
static __always_inline bool spi_is_last_cs(const spi_device *spi)
{
    spi_controller *ctlr = spi->controller;
    unsigned mask = spi->cs_index_mask & ((1u << SPI_CS_CNT_MAX) - 1);
    if (mask == 1) // the one chip select most devices have
        return ctlr->last_cs[0] != SPI_INVALID_CS && ctlr->last_cs[0] == spi_get_chipselect(spi, 0);
    // Clearing the lowest set bit each time visits just the lines in use: mask 0b0101 gives index
    // 0, then 2. One match is enough. Entries marked invalid are never a match, which is why an
    // idle record answers false.
    for (unsigned m = mask; m; m &= m - 1) {
        unsigned i = unsigned(__builtin_ctz(m));
        if (ctlr->last_cs[i] != SPI_INVALID_CS && ctlr->last_cs[i] == spi_get_chipselect(spi, i))
            return true;
    }
    return false;
}

// The chip-select record of a change to enable (before the polarity).
static __always_inline void spi_cs_record(spi_controller *ctlr, const spi_device *spi, bool enable)
{
    // The mask and the polarity are kept beside the lines because spi_set_cs_inline compares them
    // too: a device that differs in either must have its change carried out even if the
    // chip-select number is the same.
    ctlr->last_cs_index_mask = spi->cs_index_mask;
    // The selected lines, the rest invalid: every entry written once, in a fixed number of
    // stores (the table is SPI_CS_CNT_MAX bytes).
    unsigned n = enable ? min(unsigned(spi->num_chipselect), SPI_CS_CNT_MAX) : 0;
#pragma GCC unroll 4
    for (unsigned i = 0; i < SPI_CS_CNT_MAX; i++)
        ctlr->last_cs[i] = i < n ? spi_get_chipselect(spi, i) : SPI_INVALID_CS;
    ctlr->last_cs_mode_high = spi->mode & SPI_CS_HIGH;
}

// The chip-select change itself; spi_set_cs is its public form, and a short message's run has
// it in line.
static __always_inline void spi_set_cs_inline(spi_device *spi, bool enable, bool force)
{
    spi_controller *ctlr = spi->controller;
    bool activate = enable;
    // The change is skipped when the record already shows it: enabling a device that is still
    // selected, or disabling one that is not. This is what keeps the select steady between two
    // messages when the first ends with cs_change set. The delays are skipped with it. force
    // bypasses the record, for setup, when the true state of the line is unknown.
    if (!force && ctlr->last_cs_index_mask == spi->cs_index_mask &&
        ctlr->last_cs_mode_high == bool(spi->mode & SPI_CS_HIGH) && (enable == spi_is_last_cs(spi)))
        return;
    spi_cs_record(ctlr, spi, enable);
    if (spi->mode & SPI_CS_HIGH)
        enable = !enable;
    // A controller with set_cs_timing is taken to keep these times itself. For the others the hold
    // time runs before the line is released, the setup time after it is asserted, and the inactive
    // time after it is released.
    bool own_timing = !ctlr->set_cs_timing;
    if (!activate && own_timing && spi->cs_hold.value)
        spi_delay_exec(&spi->cs_hold, nullptr);
    if (ctlr->set_cs)
        ctlr->set_cs(spi, !enable);
    // Uses the saved activate because enable has been inverted by now for an active-high device.
    // set_cs gets the level of the line: false selects an ordinary device, and true selects one
    // with SPI_CS_HIGH.
    const spi_delay_spec *after = activate ? &spi->cs_setup : &spi->cs_inactive;
    if (own_timing && after->value)
        spi_delay_exec(after, nullptr);
}

void spi_set_cs(spi_device *spi, bool enable, bool force) { spi_set_cs_inline(spi, enable, force); }

// ---- optimising ----------------------------------------------------------------------------------

unsigned spi_bpw_to_bytes(u32 bpw) { return bpw <= 8 ? 1 : bpw <= 16 ? 2 : 4; }

static bool spi_nbits_ok(u8 nbits, u32 mode, u32 dual, u32 quad, u32 octal)
{
    switch (nbits) {
    case 1:
        return true;
    case 2:
        // A device wired for more lines may also use fewer, so quad or octal mode permits a
        // transfer on two lines. The reverse is refused.
        return mode & (dual | quad | octal);
    case 4:
        return mode & (quad | octal);
    case 8:
        return mode & octal;
    default:
        return false;
    }
}

static int __spi_validate(spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    // An empty message is refused here, which lets the code that runs messages take the first
    // transfer without a check.
    if (list_empty(&msg->transfers))
        return -EINVAL;
    msg->spi = spi;
    if ((ctlr->flags & SPI_CONTROLLER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
        for (spi_transfer *xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
            if (xfer->rx_buf && xfer->tx_buf)
                return -EINVAL;
            if ((ctlr->flags & SPI_CONTROLLER_NO_TX) && xfer->tx_buf)
                return -EINVAL;
            if ((ctlr->flags & SPI_CONTROLLER_NO_RX) && xfer->rx_buf)
                return -EINVAL;
        }
    }
    msg->frame_length = 0;
    for (spi_transfer *xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        // The defaults are written into the transfers themselves and stay there. A transfer sent
        // again keeps the rate and word size filled in the first time, even if the device's have
        // changed since; effective_speed_hz is cleared on each pass.
        xfer->effective_speed_hz = 0;
        msg->frame_length += xfer->len;
        if (!xfer->bits_per_word)
            xfer->bits_per_word = spi->bits_per_word;
        if (!xfer->speed_hz)
            xfer->speed_hz = spi->max_speed_hz;
        if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz)
            xfer->speed_hz = ctlr->max_speed_hz;
        if (ctlr->bits_per_word_mask &&
            (!xfer->bits_per_word || xfer->bits_per_word > 32 ||
             !(ctlr->bits_per_word_mask & (1u << (xfer->bits_per_word - 1)))))
            return -EINVAL;
        // A length has to be a whole number of words in memory: 5 bytes of 16-bit words are
        // refused, as 5 % 2 is 1.
        if (xfer->len % spi_bpw_to_bytes(xfer->bits_per_word))
            return -EINVAL;
        // A rate that is too high has been lowered above, but one that is too low is an error:
        // raising it would clock the device faster than its driver allowed.
        if (xfer->speed_hz && ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz)
            return -EINVAL;
        if (xfer->tx_buf && !xfer->tx_nbits)
            xfer->tx_nbits = 1;
        if (xfer->rx_buf && !xfer->rx_nbits)
            xfer->rx_nbits = 1;
        if (xfer->tx_buf) {
            if (spi->mode & SPI_NO_TX)
                return -EINVAL;
            if (!spi_nbits_ok(xfer->tx_nbits, spi->mode, SPI_TX_DUAL, SPI_TX_QUAD, SPI_TX_OCTAL))
                return -EINVAL;
        }
        if (xfer->rx_buf) {
            if (spi->mode & SPI_NO_RX)
                return -EINVAL;
            if (!spi_nbits_ok(xfer->rx_nbits, spi->mode, SPI_RX_DUAL, SPI_RX_QUAD, SPI_RX_OCTAL))
                return -EINVAL;
        }
        // The longer of the device's and the transfer's word delay is used, compared in
        // nanoseconds as the units may differ. It comes after the rate is settled, because a delay
        // in clock cycles is converted with it.
        if (!spi_delay_is_none(&spi->word_delay) || !spi_delay_is_none(&xfer->word_delay)) {
            int w_dev = spi_delay_to_ns(&spi->word_delay, xfer);
            int w_xfer = spi_delay_to_ns(&xfer->word_delay, xfer);
            if (w_dev < 0 || w_xfer < 0)
                return -EINVAL;
            if (w_dev > w_xfer)
                xfer->word_delay = spi->word_delay;
        }
    }
    msg->status = -EINPROGRESS;
    return 0;
}

// A split transfer: the copies that replace it, and where it stood.
struct spi_replaced_transfers {
    // Links this record into the message's resources. The release function gets only this member
    // and finds the rest from it.
    spi_res res;
    spi_transfer *replaced;
    list_head *replaced_after;
    unsigned inserted;
    spi_transfer *inserted_transfers;
};

static void spi_replace_transfers_release(spi_message *, spi_res *res)
{
    auto *rxfer = container_of(res, spi_replaced_transfers, res);
    for (unsigned i = 0; i < rxfer->inserted; i++)
        list_del(&rxfer->inserted_transfers[i].transfer_list);
    // Puts the original back where it stood, so the driver gets its own list of transfers again
    // after the message. The copies are unlinked before their memory is freed.
    list_add(&rxfer->replaced->transfer_list, rxfer->replaced_after);
    kfree(rxfer->inserted_transfers);
    kfree(rxfer);
}

// Replaces remove transfers from xfer_first on by insert copies of it.
static spi_replaced_transfers *spi_replace_transfers(spi_message *msg, spi_transfer *xfer_first, unsigned remove,
                                                     unsigned insert)
{
    if (remove != 1) {
        dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
        return static_cast<spi_replaced_transfers *>(ERR_PTR(-EINVAL));
    }
    auto *rxfer = static_cast<spi_replaced_transfers *>(kzalloc(sizeof(spi_replaced_transfers), GFP_KERNEL));
    if (!rxfer)
        return static_cast<spi_replaced_transfers *>(ERR_PTR(-ENOMEM));
    rxfer->inserted_transfers = static_cast<spi_transfer *>(kcalloc(insert, sizeof(spi_transfer), GFP_KERNEL));
    if (!rxfer->inserted_transfers) {
        kfree(rxfer);
        return static_cast<spi_replaced_transfers *>(ERR_PTR(-ENOMEM));
    }
    rxfer->res.release = spi_replace_transfers_release;
    rxfer->replaced = xfer_first;
    // Taken before the unlinking below, which no longer leaves a usable neighbour in the entry. It
    // may be a copy made by an earlier split, and that is why splits are undone in reverse order.
    rxfer->replaced_after = xfer_first->transfer_list.prev;
    rxfer->inserted = insert;
    list_head *after = rxfer->replaced_after;
    list_del(&xfer_first->transfer_list);
    for (unsigned i = 0; i < insert; i++) {
        spi_transfer *x = &rxfer->inserted_transfers[i];
        *x = *xfer_first;
        list_add(&x->transfer_list, after);
        after = &x->transfer_list;
        // Only the last copy keeps the final delay and the chip-select change, as they belong
        // after the whole transfer. On an earlier copy they would break the command in the middle.
        if (i + 1 < insert) {
            x->cs_change = false;
            x->delay = {};
        }
    }
    list_add_tail(&rxfer->res.entry, &msg->resources);
    return rxfer;
}

static int __spi_split_transfer_maxsize(spi_controller *ctlr, spi_message *msg, spi_transfer **xferp, size_t maxsize)
{
    spi_transfer *xfer = *xferp;
    // Rounded up: 10 bytes with a limit of 4 make 3 copies, of 4, 4 and 2 bytes at offsets 0, 4
    // and 8.
    size_t count = (xfer->len + maxsize - 1) / maxsize;
    spi_replaced_transfers *srt = spi_replace_transfers(msg, xfer, 1, unsigned(count));
    if (IS_ERR(srt))
        return int(PTR_ERR(srt));
    spi_transfer *xfers = srt->inserted_transfers;
    for (size_t i = 0, offset = 0; i < count; i++, offset += maxsize) {
        // A direction without a buffer stays null in each copy. Adding an offset would turn it
        // into a bad but non-null address, which the run would take for a buffer.
        if (xfers[i].tx_buf)
            xfers[i].tx_buf = static_cast<const u8 *>(xfer->tx_buf) + offset;
        if (xfers[i].rx_buf)
            xfers[i].rx_buf = static_cast<u8 *>(xfer->rx_buf) + offset;
        xfers[i].len = unsigned(min(maxsize, size_t(xfer->len) - offset));
    }
    *xferp = &xfers[count - 1];
    spi_stat_inc(&ctlr->stats, &spi_statistics::transfers_split_maxsize);
    spi_stat_inc(&msg->spi->stats, &spi_statistics::transfers_split_maxsize);
    return 0;
}

// Splits every transfer longer than limit bytes, or limit words of its size.
static int spi_split_transfers(spi_controller *ctlr, spi_message *msg, size_t limit, bool words)
{
    // A limit of 0 would make the split divide by zero.
    if (!limit)
        return -EINVAL;
    // The list changes under the walk: the walk goes on after the last copy.
    for (list_head *pos = msg->transfers.next; pos != &msg->transfers; pos = pos->next) {
        spi_transfer *xfer = container_of(pos, spi_transfer, transfer_list);
        size_t maxsize = words ? limit * spi_bpw_to_bytes(xfer->bits_per_word ? xfer->bits_per_word : 8) : limit;
        if (xfer->len > maxsize) {
            int ret = __spi_split_transfer_maxsize(ctlr, msg, &xfer, maxsize);
            if (ret)
                return ret;
            // Moves to the last copy, so that the step of the loop reaches the transfer after the
            // original. The original is off the list by now, and its links cannot be followed.
            pos = &xfer->transfer_list;
        }
    }
    return 0;
}

int spi_split_transfers_maxsize(spi_controller *ctlr, spi_message *msg, size_t maxsize)
{
    return spi_split_transfers(ctlr, msg, maxsize, false);
}

int spi_split_transfers_maxwords(spi_controller *ctlr, spi_message *msg, size_t maxwords)
{
    return spi_split_transfers(ctlr, msg, maxwords, true);
}

static void spi_res_release(spi_message *msg)
{
    // The newest goes first. If two neighbouring transfers were split, the second one's saved
    // place is the last copy of the first: releasing the first before it would free the very entry
    // that the second is to be put back after.
    while (!list_empty(&msg->resources)) {
        spi_res *res = container_of(msg->resources.prev, spi_res, entry);
        list_del(&res->entry);
        res->release(msg, res);
    }
}

static size_t spi_max_transfer_size(spi_device *spi)
{
    spi_controller *ctlr = spi->controller;
    size_t tr_max = SIZE_MAX, msg_max = SIZE_MAX;
    if (ctlr->max_transfer_size)
        tr_max = ctlr->max_transfer_size(spi);
    if (ctlr->max_message_size)
        msg_max = ctlr->max_message_size(spi);
    // Each transfer is cut to the smaller of the two limits, and SIZE_MAX stands for no limit. The
    // message limit is applied to each transfer and not to their sum.
    return min(tr_max, msg_max);
}

static int spi_split_message(spi_message *msg)
{
    spi_controller *ctlr = msg->spi->controller;
    spi_device *spi = msg->spi;
    if ((spi->mode & SPI_CS_WORD) && !(ctlr->mode_bits & SPI_CS_WORD)) {
        // One word a transfer, the chip select toggled after each but the last.
        int ret = spi_split_transfers_maxwords(ctlr, msg, 1);
        if (ret)
            return ret;
        for (spi_transfer *xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list))
            if (xfer->transfer_list.next != &msg->transfers)
                xfer->cs_change = true;
        return 0;
    }
    size_t maxsize = spi_max_transfer_size(spi);
    return maxsize == SIZE_MAX ? 0 : spi_split_transfers_maxsize(ctlr, msg, maxsize);
}

static int __spi_optimize_message(spi_device *spi, spi_message *msg)
{
    int ret = __spi_validate(spi, msg);
    if (ret)
        return ret;
    ret = spi_split_message(msg);
    if (ret) {
        // A failure part of the way leaves the earlier transfers already split. Releasing the
        // resources restores the driver's list before the error is returned.
        spi_res_release(msg);
        return ret;
    }
    spi_controller *ctlr = spi->controller;
    if (ctlr->optimize_message) {
        ret = ctlr->optimize_message(msg);
        if (ret) {
            spi_res_release(msg);
            return ret;
        }
    }
    msg->optimized = true;
    return 0;
}

static int spi_maybe_optimize_message(spi_device *spi, spi_message *msg)
{
    // Such a controller gets the message as the driver built it: no validation, defaults or
    // splitting happen here. msg->spi is still set, because the later steps reach the controller
    // through it.
    if (spi->controller->defer_optimize_message) {
        msg->spi = spi;
        return 0;
    }
    // Prepared earlier by spi_optimize_message, so the work is not repeated on each send. A driver
    // that changes the length or the buffers of such a message has to unoptimize it first, or the
    // old checks and splits remain in use.
    if (msg->pre_optimized)
        return 0;
    return __spi_optimize_message(spi, msg);
}

static void __spi_unoptimize_message(spi_message *msg)
{
    spi_controller *ctlr = msg->spi->controller;
    // The controller's own state is dropped first, while the split transfers it may refer to still
    // exist.
    if (ctlr->unoptimize_message)
        ctlr->unoptimize_message(msg);
    spi_res_release(msg);
    msg->optimized = false;
    msg->pre_optimized = false;
}

static void spi_maybe_unoptimize_message(spi_message *msg)
{
    // Undoes just what spi_maybe_optimize_message did for this one send: a message the driver
    // prepared itself stays prepared. The test of optimized makes a second call harmless.
    if (!msg->spi->controller->defer_optimize_message && !msg->pre_optimized && msg->optimized)
        __spi_unoptimize_message(msg);
}

int spi_optimize_message(spi_device *spi, spi_message *msg)
{
    if (spi->controller->defer_optimize_message) {
        msg->spi = spi;
        return 0;
    }
    int ret = __spi_optimize_message(spi, msg);
    if (ret)
        return ret;
    msg->pre_optimized = true;
    return 0;
}

void spi_unoptimize_message(spi_message *msg)
{
    if (msg->spi->controller->defer_optimize_message)
        return;
    __spi_unoptimize_message(msg);
}

static void devm_spi_unoptimize_message(void *msg) { spi_unoptimize_message(static_cast<spi_message *>(msg)); }

int devm_spi_optimize_message(device *dev, spi_device *spi, spi_message *msg)
{
    int ret = spi_optimize_message(spi, msg);
    if (ret)
        return ret;
    return devm_add_action_or_reset(dev, devm_spi_unoptimize_message, msg);
}

// ---- running a message ---------------------------------------------------------------------------

unsigned long spi_transfer_timeout_ms(const spi_transfer *xfer)
{
    // Twice the time on the wire plus 200 ms. 4096 bytes at 1 MHz take 32 ms, so the limit is 264
    // ms; an empty transfer gets 200 ms. With no rate given, 100 kHz is assumed. The sum is kept
    // in 64 bits and capped, so that a huge transfer does not wrap round to a short time.
    u64 speed = xfer->speed_hz ? xfer->speed_hz : 100000;
    u64 ms = 8000ull * xfer->len / speed;
    ms = 2 * ms + 200;
    return ms > 0xffffffffull ? 0xfffffffful : (unsigned long)ms;
}

// Waits for a transfer the controller finishes on its own.  With may_sleep the I/O lock is
// dropped for the wait (io_waiting tells callers that may not sleep that a message stands
// between its transfers); without, the wait spins with the lock held.
static noinline int spi_transfer_wait(spi_controller *ctlr, spi_message *msg, spi_transfer *xfer, unsigned long *io_flags,
                             bool may_sleep)
{
    unsigned long ms = spi_transfer_timeout_ms(xfer);
    bool done;
    if (may_sleep) {
        // Set before the lock is dropped and cleared after it is taken again, so whoever holds the
        // lock in between sees it. Without it an atomic message could start while this transfer is
        // still using the controller.
        ctlr->io_waiting = true;
        raw_spin_unlock_irqrestore(&ctlr->io_lock, *io_flags);
        done = wait_for_completion_timeout(&ctlr->xfer_completion, msecs_to_jiffies(unsigned(ms))) != 0;
        raw_spin_lock_irqsave(&ctlr->io_lock, *io_flags);
        ctlr->io_waiting = false;
    } else {
        // Looked at once before the loop, so that a transfer already finished costs no delay. Each
        // turn waits 1 us, which makes the number of turns the time-out in microseconds.
        done = try_wait_for_completion(&ctlr->xfer_completion);
        for (u64 us = u64(ms) * 1000; !done && us; us--) {
            udelay(1);
            done = try_wait_for_completion(&ctlr->xfer_completion);
        }
    }
    if (!done) {
        spi_count_locked(ctlr, msg->spi, &spi_statistics::timedout);
        return -ETIMEDOUT;
    }
    if (xfer->error & SPI_TRANS_FAIL_IO)
        return -EIO;
    return 0;
}

// What the hardware part of a message has to say, logged once the I/O lock is released (a
// console on the same controller takes that lock).
struct spi_run_report {
    bool bufferless;
    unsigned bufferless_len;
    int failed;
    bool timed_out;
};

// Whether a message's run has anything for spi_report_message: a line for the log, or a failed
// message for the controller's error handler.
static __always_inline bool spi_run_has_report(const spi_controller *ctlr, const spi_message *msg,
                                               const spi_run_report &r)
{
    return r.bufferless || r.timed_out || r.failed || (msg->status && ctlr->handle_err);
}

// What a message's run found, once the I/O lock is released: the log's lines, and a failed
// message handed to the controller's error handler.
static __always_inline void spi_report_message(spi_controller *ctlr, spi_message *msg, const spi_run_report &r)
{
    if (!spi_run_has_report(ctlr, msg, r))
        return;
    if (r.bufferless)
        dev_err(&msg->spi->dev, "Bufferless transfer has length %u\n", r.bufferless_len);
    if (r.timed_out)
        dev_err(&msg->spi->dev, "SPI transfer timed out\n");
    else if (r.failed)
        dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", r.failed);
    if (msg->status && ctlr->handle_err)
        ctlr->handle_err(ctlr, msg);
}

// The hardware part of a message, with the I/O lock held: the chip select, every transfer
// with its delays, and the counters.  Leaves the result in the message's status.  A run of
// messages (spi_sync_run_message) counts the message, and the transfer of a one-transfer
// message, itself: count_message and count_transfers leave those counters to it.  single says
// that the message has one transfer (most have: a device's command), so that the walk is known
// to end after it.
static __always_inline void spi_run_transfers(spi_controller *ctlr, spi_message *msg, unsigned long *flags,
                                              bool may_sleep, spi_run_report *report, bool count_message,
                                              bool count_transfers, bool single)
{
    spi_device *spi = msg->spi;
    bool keep_cs = false;
    int ret = 0;
    spi_transfer *xfer = list_first_entry(&msg->transfers, &spi_transfer::transfer_list);
    // The first transfer may ask to run with the chip select off. If the last message left this
    // device selected, the record shows that and nothing is sent to the line.
    spi_set_cs_inline(spi, !xfer->cs_off, false);
    if (count_message)
        spi_count_locked(ctlr, spi, &spi_statistics::messages);

    for (;;) {
        if (count_transfers)
            spi_stats_add_transfers_locked(ctlr, spi, xfer, 1);
        // A transfer with a length but no buffer moves nothing. It is noted for the log and the
        // message goes on, with its delay and chip-select change still carried out and its length
        // still counted.
        if (!xfer->tx_buf && !xfer->rx_buf && xfer->len) {
            report->bufferless = true;
            report->bufferless_len = xfer->len;
        } else if (xfer->len) {
            // Has to come before transfer_one, since the controller may signal the end before that
            // call returns. It also clears a late signal from a transfer that timed out, which
            // would otherwise end this one too early.
            reinit_completion(&ctlr->xfer_completion);
            xfer->error = 0;
            // The result has three meanings: below 0 the transfer was refused, 0 it is done, and
            // above 0 the controller finishes it later and calls spi_finalize_current_transfer.
            ret = ctlr->transfer_one(ctlr, spi, xfer);
            if (ret < 0) {
                spi_count_locked(ctlr, spi, &spi_statistics::errors);
                report->failed = ret;
                msg->status = ret;
                break;
            }
            if (ret > 0) {
                ret = spi_transfer_wait(ctlr, msg, xfer, flags, may_sleep);
                report->timed_out = ret == -ETIMEDOUT;
                if (ret < 0)
                    msg->status = ret;
            }
        }
        // A failed wait has replaced the status, so the walk ends without counting this transfer's
        // length. actual_length then covers the transfers before it.
        if (msg->status != -EINPROGRESS)
            break;
        if (xfer->delay.value)
            spi_delay_exec(&xfer->delay, xfer);
        bool last = single || xfer->transfer_list.next == &msg->transfers;
        spi_transfer *next = last ? nullptr : container_of(xfer->transfer_list.next, spi_transfer, transfer_list);
        if (xfer->cs_change) {
            // On the last transfer cs_change has the opposite sense: it asks for the device to
            // stay selected after the message. Between transfers it makes a pulse, released for
            // the delay and then selected again, where each half is left out if the transfer on
            // that side has the select off.
            if (last) {
                keep_cs = true;
            } else {
                if (!xfer->cs_off)
                    spi_set_cs(spi, false, false);
                spi_transfer_cs_change_delay_exec(msg, xfer);
                if (!next->cs_off)
                    spi_set_cs(spi, true, false);
            }
        } else if (next && next->cs_off != xfer->cs_off) {
            // Without a pulse the line changes only where cs_off differs between neighbours. If
            // this transfer ran with the select off, the next one needs it on, so the current
            // cs_off is the level to enable.
            spi_set_cs(spi, xfer->cs_off, false);
        }
        msg->actual_length += xfer->len;
        if (last)
            break;
        xfer = next;
    }
    // An error releases the chip select even if the last transfer asked to keep it, so that a
    // half-finished command does not hold the device selected.
    if (ret != 0 || !keep_cs)
        spi_set_cs_inline(spi, false, false);
    if (msg->status == -EINPROGRESS)
        msg->status = ret;
}

static int spi_transfer_one_message(spi_controller *ctlr, spi_message *msg)
{
    unsigned long flags;
    spi_run_report report = {};
    raw_spin_lock_irqsave(&ctlr->io_lock, flags);
    spi_run_transfers(ctlr, msg, &flags, true, &report, true, true, false);
    raw_spin_unlock_irqrestore(&ctlr->io_lock, flags);
    // Logged after the lock is released but before the message is finalized: finalizing hands it
    // back to its owner, who may reuse or free it at once.
    spi_report_message(ctlr, msg, report);
    spi_finalize_current_message(ctlr);
    return 0;
}

void spi_finalize_current_transfer(spi_controller *ctlr) { complete(&ctlr->xfer_completion); }

// The dummy buffers of controllers that need both directions on every transfer.
static int spi_dummy_buffers(spi_controller *ctlr, spi_message *msg)
{
    if (!(ctlr->flags & (SPI_CONTROLLER_MUST_TX | SPI_CONTROLLER_MUST_RX)) || (msg->spi->mode & SPI_3WIRE))
        return 0;
    unsigned max_tx = 0, max_rx = 0;
    // One buffer for each direction serves all transfers that lack it, sized for the longest: two
    // send-only transfers of 16 and 64 bytes on a controller that must receive share 64 bytes.
    for (spi_transfer *xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        if ((ctlr->flags & SPI_CONTROLLER_MUST_TX) && !xfer->tx_buf)
            max_tx = max(xfer->len, max_tx);
        if ((ctlr->flags & SPI_CONTROLLER_MUST_RX) && !xfer->rx_buf)
            max_rx = max(xfer->len, max_rx);
    }
    if (max_tx > ctlr->dummy_tx_len) {
        void *tmp = krealloc(ctlr->dummy_tx, max_tx, GFP_KERNEL);
        if (!tmp)
            return -ENOMEM;
        // The send buffer is cleared so that the device is sent zeros and not old memory. The
        // receive buffer is left as it is, since nobody reads what lands in it.
        memset(tmp, 0, max_tx);
        ctlr->dummy_tx = tmp;
        ctlr->dummy_tx_len = max_tx;
    }
    if (max_rx > ctlr->dummy_rx_len) {
        void *tmp = krealloc(ctlr->dummy_rx, max_rx, GFP_KERNEL);
        if (!tmp)
            return -ENOMEM;
        ctlr->dummy_rx = tmp;
        ctlr->dummy_rx_len = max_rx;
    }
    for (spi_transfer *xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        if (!xfer->len)
            continue;
        // The flags set here tell the counters not to count these bytes by direction, and tell
        // spi_finalize_current_message to set the pointers back to null. The driver never sees the
        // borrowed buffers.
        if (!xfer->tx_buf && max_tx) {
            xfer->tx_buf = ctlr->dummy_tx;
            xfer->tx_is_dummy = true;
        }
        if (!xfer->rx_buf && max_rx) {
            xfer->rx_buf = ctlr->dummy_rx;
            xfer->rx_is_dummy = true;
        }
    }
    return 0;
}

static void spi_free_dummies(spi_controller *ctlr)
{
    kfree(ctlr->dummy_rx);
    kfree(ctlr->dummy_tx);
    ctlr->dummy_rx = ctlr->dummy_tx = nullptr;
    ctlr->dummy_rx_len = ctlr->dummy_tx_len = 0;
}

static int __spi_pump_transfer_message(spi_controller *ctlr, spi_message *msg, bool was_busy)
{
    int ret;
    // The hardware is prepared only on the change from idle to busy; a message that follows
    // another finds it ready. Each failure below finalizes the message itself, so its owner is
    // told even though nothing was sent.
    if (!was_busy && ctlr->prepare_transfer_hardware) {
        ret = ctlr->prepare_transfer_hardware(ctlr);
        if (ret) {
            dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", ret);
            msg->status = ret;
            spi_finalize_current_message(ctlr);
            return ret;
        }
    }
    if (ctlr->prepare_message) {
        ret = ctlr->prepare_message(ctlr, msg);
        if (ret) {
            dev_err(&ctlr->dev, "failed to prepare message: %d\n", ret);
            msg->status = ret;
            spi_finalize_current_message(ctlr);
            return ret;
        }
        msg->prepared = true;
    }
    ret = spi_dummy_buffers(ctlr, msg);
    if (ret) {
        msg->status = ret;
        spi_finalize_current_message(ctlr);
        return ret;
    }
    // The flags and the completion are reset before the controller can finish the message, or its
    // end could be overwritten and lost.
    WRITE_ONCE(ctlr->cur_msg_incomplete, true);
    WRITE_ONCE(ctlr->cur_msg_need_completion, false);
    reinit_completion(&ctlr->cur_msg_completion);
    smp_wmb();
    ret = ctlr->transfer_one_message(ctlr, msg);
    if (ret) {
        dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
        return ret;
    }
    // Pairs with spi_finalize_current_message: each side writes its own flag, passes a full
    // barrier and reads the other's. Either this side sees the message finished and does not wait,
    // or the other sees the request and signals. With spi_transfer_one_message the message is
    // finished before the call returns, so neither waiting nor signalling takes place.
    WRITE_ONCE(ctlr->cur_msg_need_completion, true);
    smp_mb();
    if (READ_ONCE(ctlr->cur_msg_incomplete))
        wait_for_completion(&ctlr->cur_msg_completion);
    return 0;
}

static void spi_idle_hardware(spi_controller *ctlr)
{
    spi_free_dummies(ctlr);
    if (ctlr->unprepare_transfer_hardware && ctlr->unprepare_transfer_hardware(ctlr))
        dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
}

static void __spi_pump_messages(spi_controller *ctlr, bool in_kthread)
{
    mutex_lock(&ctlr->io_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ctlr->queue_lock, flags);
    // The message belongs to a transfer in progress, whose own path goes on with the queue.
    if (ctlr->cur_msg) {
        spin_unlock_irqrestore(&ctlr->queue_lock, flags);
        mutex_unlock(&ctlr->io_mutex);
        return;
    }
    if (list_empty(&ctlr->queue) || !ctlr->running) {
        // Nothing to send and already idle, so there is nothing to shut down. If the controller is
        // still marked busy, this is the visit that takes it to idle.
        if (!ctlr->busy) {
            spin_unlock_irqrestore(&ctlr->queue_lock, flags);
            mutex_unlock(&ctlr->io_mutex);
            return;
        }
        if (!in_kthread) {
            // A caller outside the worker marks the controller idle itself only when there is no
            // buffer to free and no hardware hook to call. Otherwise that work is handed to the
            // worker thread.
            if (!ctlr->dummy_rx && !ctlr->dummy_tx && !ctlr->unprepare_transfer_hardware) {
                ctlr->busy = false;
                ctlr->queue_empty = true;
            } else {
                kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
            }
            spin_unlock_irqrestore(&ctlr->queue_lock, flags);
            mutex_unlock(&ctlr->io_mutex);
            return;
        }
        // The hooks and the freeing run without the spin lock, as they may sleep; io_mutex still
        // keeps other messages out. queue_empty is set last, so synchronous callers start running
        // messages directly only after the hardware is down.
        ctlr->busy = false;
        spin_unlock_irqrestore(&ctlr->queue_lock, flags);
        spi_idle_hardware(ctlr);
        spin_lock_irqsave(&ctlr->queue_lock, flags);
        ctlr->queue_empty = true;
        spin_unlock_irqrestore(&ctlr->queue_lock, flags);
        mutex_unlock(&ctlr->io_mutex);
        return;
    }
    spi_message *msg = list_first_entry(&ctlr->queue, &spi_message::queue);
    // Unlinked and made current under one hold of the queue lock, so the message is never seen in
    // both places or in neither. busy stays set after it, until a later visit finds the queue
    // empty.
    ctlr->cur_msg = msg;
    list_del_init(&msg->queue);
    bool was_busy = ctlr->busy;
    ctlr->busy = true;
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    __spi_pump_transfer_message(ctlr, msg, was_busy);
    // Queued after each message, for the next one or for the move to idle. The worker may start at
    // once, but it stops at io_mutex until cur_msg has been cleared below.
    kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
    spin_lock_irqsave(&ctlr->queue_lock, flags);
    ctlr->cur_msg = nullptr;
    ctlr->fallback = false;
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    mutex_unlock(&ctlr->io_mutex);
}

static void spi_pump_messages(kthread_work *work)
{
    __spi_pump_messages(container_of(work, spi_controller, pump_messages), true);
}

void spi_flush_queue(spi_controller *ctlr)
{
    if (!ctlr->queued || !ctlr->kworker)
        return;
    __spi_pump_messages(ctlr, false);
}

// Only looks: the message stays in the queue. Null means that the queue is empty.
spi_message *spi_get_next_queued_message(spi_controller *ctlr)
{
    unsigned long flags;
    spin_lock_irqsave(&ctlr->queue_lock, flags);
    spi_message *next = list_empty(&ctlr->queue) ? nullptr : list_first_entry(&ctlr->queue, &spi_message::queue);
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    return next;
}

void spi_finalize_current_message(spi_controller *ctlr)
{
    // Kept in a local because the pump may clear cur_msg once it has been told that the message is
    // finished.
    spi_message *mesg = ctlr->cur_msg;
    for (spi_transfer *xfer : list_entries(&mesg->transfers, &spi_transfer::transfer_list)) {
        if (xfer->tx_is_dummy) {
            xfer->tx_buf = nullptr;
            xfer->tx_is_dummy = false;
        }
        if (xfer->rx_is_dummy) {
            xfer->rx_buf = nullptr;
            xfer->rx_is_dummy = false;
        }
    }
    if (mesg->prepared && ctlr->unprepare_message) {
        int ret = ctlr->unprepare_message(ctlr, mesg);
        if (ret)
            dev_err(&ctlr->dev, "failed to unprepare message: %d\n", ret);
    }
    mesg->prepared = false;
    // Undoes the splits before the owner hears of the end, so that it finds its own transfers in
    // the list and can send the message again.
    spi_maybe_unoptimize_message(mesg);
    WRITE_ONCE(ctlr->cur_msg_incomplete, false);
    smp_mb();
    if (READ_ONCE(ctlr->cur_msg_need_completion))
        complete(&ctlr->cur_msg_completion);
    mesg->state = nullptr;
    // Last of all, since the owner may free or resubmit the message from this callback. Nothing
    // here may touch the message afterwards.
    if (mesg->complete)
        mesg->complete(mesg->context);
}

// ---- the queue -----------------------------------------------------------------------------------

static int spi_init_queue(spi_controller *ctlr)
{
    ctlr->running = false;
    ctlr->busy = false;
    ctlr->queue_empty = true;
    ctlr->kworker = kthread_create_worker_on_node(0, -1, "%s", dev_name(&ctlr->dev));
    if (IS_ERR_OR_NULL(ctlr->kworker)) {
        dev_err(&ctlr->dev, "failed to create message pump kworker\n");
        // The worker call may fail with null or with an error pointer, and null carries no code of
        // its own. The field is then set to null so that spi_flush_queue's test of it works.
        int err = ctlr->kworker ? int(PTR_ERR(ctlr->kworker)) : -ENOMEM;
        ctlr->kworker = nullptr;
        return err;
    }
    kthread_init_work(&ctlr->pump_messages, spi_pump_messages);
    if (ctlr->rt)
        sched_set_fifo(ctlr->kworker->task);
    return 0;
}

static int spi_start_queue(spi_controller *ctlr)
{
    unsigned long flags;
    spin_lock_irqsave(&ctlr->queue_lock, flags);
    if (ctlr->running || ctlr->busy) {
        spin_unlock_irqrestore(&ctlr->queue_lock, flags);
        return -EBUSY;
    }
    ctlr->running = true;
    ctlr->cur_msg = nullptr;
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
    return 0;
}

static int spi_stop_queue(spi_controller *ctlr)
{
    unsigned limit = 500;
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&ctlr->queue_lock, flags);
        // Waits until the queue is empty and the worker has gone idle, for at most 500 sleeps of
        // 10 to 11 ms, a little over 5 seconds. Both ways out of the loop leave with the lock
        // held, so the final check and the clearing of running cannot be split by a new message.
        if ((list_empty(&ctlr->queue) && !ctlr->busy) || !limit--)
            break;
        spin_unlock_irqrestore(&ctlr->queue_lock, flags);
        usleep_range_state(10000, 11000, TASK_UNINTERRUPTIBLE);
    }
    int ret = 0;
    if (!list_empty(&ctlr->queue) || ctlr->busy)
        ret = -EBUSY;
    else
        ctlr->running = false;
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    return ret;
}

static int spi_destroy_queue(spi_controller *ctlr)
{
    int ret = spi_stop_queue(ctlr);
    if (ret) {
        dev_err(&ctlr->dev, "problem destroying queue\n");
        // The worker is kept when messages are still pending, since destroying it would leave
        // their owners waiting.
        return ret;
    }
    kthread_destroy_worker(ctlr->kworker);
    ctlr->kworker = nullptr;
    return 0;
}

static int __spi_queued_transfer(spi_device *spi, spi_message *msg, bool need_pump)
{
    spi_controller *ctlr = spi->controller;
    unsigned long flags;
    spin_lock_irqsave(&ctlr->queue_lock, flags);
    if (!ctlr->running) {
        spin_unlock_irqrestore(&ctlr->queue_lock, flags);
        return -ESHUTDOWN;
    }
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_add_tail(&msg->queue, &ctlr->queue);
    ctlr->queue_empty = false;
    // A busy controller's worker queues itself again after each message, so it will find this one.
    // Only an idle one has to be woken.
    if (!ctlr->busy && need_pump)
        kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    return 0;
}

static int spi_queued_transfer(spi_device *spi, spi_message *msg) { return __spi_queued_transfer(spi, msg, true); }

static int spi_controller_initialize_queue(spi_controller *ctlr)
{
    ctlr->transfer = spi_queued_transfer;
    // A driver may bring its own function for whole messages; otherwise the one built on
    // transfer_one is used.
    if (!ctlr->transfer_one_message)
        ctlr->transfer_one_message = spi_transfer_one_message;
    int ret = spi_init_queue(ctlr);
    if (ret) {
        dev_err(&ctlr->dev, "problem initializing queue\n");
        return ret;
    }
    ctlr->queued = true;
    ret = spi_start_queue(ctlr);
    if (ret) {
        dev_err(&ctlr->dev, "problem starting queue\n");
        spi_destroy_queue(ctlr);
        ctlr->queued = false;
    }
    return ret;
}

// ---- submitting ----------------------------------------------------------------------------------

static int __spi_async(spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    if (!ctlr->transfer)
        return -ENOTSUPP;
    spi_count(ctlr, spi, &spi_statistics::spi_async);
    return ctlr->transfer(spi, msg);
}

int spi_async(spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    int ret = spi_maybe_optimize_message(spi, msg);
    if (ret)
        return ret;
    unsigned long flags;
    spin_lock_irqsave(&ctlr->bus_lock_spinlock, flags);
    // While somebody holds the bus lock, outside messages are refused rather than queued. The
    // owner's go through spi_sync_locked, which does not look at this flag.
    if (ctlr->bus_lock_flag)
        ret = -EBUSY;
    else
        ret = __spi_async(spi, msg);
    spin_unlock_irqrestore(&ctlr->bus_lock_spinlock, flags);
    // The message never reached the queue, so finalizing will not undo the preparation and it has
    // to be done here.
    if (ret)
        spi_maybe_unoptimize_message(msg);
    return ret;
}

static void __spi_transfer_message_noqueue(spi_controller *ctlr, spi_message *msg)
{
    mutex_lock(&ctlr->io_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ctlr->queue_lock, flags);
    // This path does not set busy. If the worker has already prepared the hardware, it is used as
    // it stands and left for the worker to shut down; otherwise this call prepares it and idles it
    // again below.
    bool was_busy = ctlr->busy;
    ctlr->cur_msg = msg;
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    if (__spi_pump_transfer_message(ctlr, msg, was_busy))
        dev_err(&ctlr->dev, "noqueue transfer failed\n");
    spin_lock_irqsave(&ctlr->queue_lock, flags);
    ctlr->cur_msg = nullptr;
    ctlr->fallback = false;
    spin_unlock_irqrestore(&ctlr->queue_lock, flags);
    if (!was_busy)
        spi_idle_hardware(ctlr);
    mutex_unlock(&ctlr->io_mutex);
}

static void spi_complete(void *arg) { complete(static_cast<completion *>(arg)); }

// A message from a context that may not sleep (a console writing, perhaps inside an RCU
// read-side section): its transfers run at once under the I/O lock alone, between the
// hardware parts of other messages, which hold that lock from their first chip select to their
// last.  Only a message waiting for a transfer the controller finishes later keeps it out
// (-EBUSY).
static int spi_sync_atomic(spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    unsigned long flags;
    raw_spin_lock_irqsave(&ctlr->io_lock, flags);
    // The synchronous call is counted here, under the lock the transfers take anyway.
    spi_count_locked(ctlr, spi, &spi_statistics::spi_sync);
    if (ctlr->io_waiting) {
        raw_spin_unlock_irqrestore(&ctlr->io_lock, flags);
        spi_maybe_unoptimize_message(msg);
        return -EBUSY;
    }
    spi_count_locked(ctlr, spi, &spi_statistics::spi_sync_immediate);
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    spi_run_report report = {};
    // Both calls run the same code. The constant lets each inlined copy drop the parts it does not
    // need, the shorter copy being for single transfers.
    if (list_is_singular(&msg->transfers))
        spi_run_transfers(ctlr, msg, &flags, false, &report, true, true, true);
    else
        spi_run_transfers(ctlr, msg, &flags, false, &report, true, true, false);
    raw_spin_unlock_irqrestore(&ctlr->io_lock, flags);
    spi_report_message(ctlr, msg, report);
    spi_maybe_unoptimize_message(msg);
    return msg->status;
}

// ---- runs of messages ----------------------------------------------------------------------------

// A run's counters into both records: what spi_sync_atomic counts for each of its messages
// (the call, its immediate run, the message and, of a one-transfer message, the transfer).
// Nobody reads them in between: the run holds the I/O lock with interrupts off.
static void spi_sync_run_flush(spi_sync_run *run)
{
    u32 n = run->runs;
    if (!n)
        return;
    // Cleared at once, so that a second flush at the end of the run does not count the same
    // messages again.
    run->runs = 0;
    spi_device *spi = run->spi;
    spi_controller *ctlr = spi->controller;
    spi_statistics *records[] = {&ctlr->stats, &spi->stats};
    for (spi_statistics *s : records) {
        s->spi_sync += n;
        s->spi_sync_immediate += n;
        s->messages += n;
    }
    // Three runs of a 2-byte transfer add 3 to transfers and to bucket 1, and 6 to bytes. The
    // length is read now and applied to all the runs, so the driver must not change it while a run
    // is open. Transfers of longer messages were counted as they ran.
    if (run->single)
        spi_stats_add_transfers_locked(ctlr, spi,
                                       list_first_entry(&run->msg->transfers, &spi_transfer::transfer_list), n);
}

// Whether the run may hold the I/O lock: what spi_sync would find for each message is then
// found once.  Takes the lock when so.
static bool spi_sync_run_lock(spi_sync_run *run)
{
    spi_controller *ctlr = run->spi->controller;
    if (ctlr->flags & SPI_CONTROLLER_SUSPENDED)
        return false;
    raw_spin_lock_irqsave(&ctlr->io_lock, run->flags);
    // Another message stands between its transfers with the lock dropped. The run then stays
    // unlocked and each of its messages goes through spi_sync, which reports -EBUSY in that case.
    if (ctlr->io_waiting) {
        raw_spin_unlock_irqrestore(&ctlr->io_lock, run->flags);
        return false;
    }
    return true;
}

void spi_sync_run_begin(spi_sync_run *run, spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    run->spi = spi;
    run->msg = msg;
    run->runs = 0;
    run->single = false;
    run->plain = false;
    // Each early return leaves the run in this state, which still works: spi_sync_run_message then
    // passes each message to spi_sync.
    run->locked = false;
    // Interrupts off: spi_sync takes the atomic path, and neither the suspension, the message's
    // optimisation nor a message waiting for its transfer changes while the run holds the lock.
    if (!irqs_disabled() || !ctlr->transfer_one || list_empty(&msg->transfers))
        return;
    if (ctlr->defer_optimize_message)
        msg->spi = spi;
    else if (!msg->pre_optimized || msg->spi != spi)
        return;
    run->single = list_is_singular(&msg->transfers);
    if (run->single && ctlr->set_cs) {
        const spi_transfer *xfer = list_first_entry(&msg->transfers, &spi_transfer::transfer_list);
        // A plain message is one transfer with data, no delays and a simple select and release of
        // one line. It is judged once, here, so the driver may change the contents of the buffers
        // during the run but not the transfer's settings.
        run->plain = xfer->len && (xfer->tx_buf || xfer->rx_buf) && !xfer->cs_off && !xfer->cs_change &&
                     !xfer->delay.value && !spi->cs_setup.value && !spi->cs_hold.value && !spi->cs_inactive.value &&
                     spi->cs_index_mask == 1 && spi->num_chipselect >= 1 &&
                     spi_get_chipselect(spi, 0) != SPI_INVALID_CS;
    }
    run->locked = spi_sync_run_lock(run);
}

// What spi_sync_atomic does once its lock is released, for a message of the run that has
// something to report; then the run goes on as it began.
static noinline void spi_sync_run_report(spi_sync_run *run, const spi_run_report &report)
{
    spi_message *msg = run->msg;
    spi_controller *ctlr = run->spi->controller;
    // The counters are written while the lock is still held, and the log and the error handler
    // come after it is released. The lock may not be obtained again; the run then goes on through
    // spi_sync, and spi_sync_run_end has nothing left to release.
    spi_sync_run_flush(run);
    raw_spin_unlock_irqrestore(&ctlr->io_lock, run->flags);
    spi_report_message(ctlr, msg, report);
    run->locked = spi_sync_run_lock(run);
}

static __always_inline int spi_sync_run_one(spi_sync_run *run, bool single)
{
    spi_message *msg = run->msg;
    spi_controller *ctlr = run->spi->controller;
    run->runs++;
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    spi_run_report report = {};
    // The message is left to the flush to count, and so is the transfer if there is just one. With
    // several, their lengths can differ, so they are counted one by one.
    spi_run_transfers(ctlr, msg, &run->flags, false, &report, false, !single, single);
    if (spi_run_has_report(ctlr, msg, report))
        spi_sync_run_report(run, report);
    return msg->status;
}

// A plain message's transfer that the controller refused (ret < 0) or finishes later (ret > 0):
// the rest of what spi_run_transfers does for it, the select being in the record first.
static noinline void spi_sync_run_plain_failed(spi_sync_run *run, spi_transfer *xfer, int ret)
{
    spi_device *spi = run->spi;
    spi_controller *ctlr = spi->controller;
    spi_message *msg = run->msg;
    // The plain path selected the line without recording it. Without this entry the release below
    // would find an idle record, take the line for released already and leave the device selected.
    spi_cs_record(ctlr, spi, true);
    spi_run_report report = {};
    if (ret < 0) {
        spi_count_locked(ctlr, spi, &spi_statistics::errors);
        report.failed = ret;
        msg->status = ret;
    } else {
        ret = spi_transfer_wait(ctlr, msg, xfer, &run->flags, false);
        report.timed_out = ret == -ETIMEDOUT;
        if (ret < 0)
            msg->status = ret;
        else
            msg->actual_length += xfer->len;
    }
    spi_set_cs_inline(spi, false, false);
    if (msg->status == -EINPROGRESS)
        msg->status = ret;
    if (spi_run_has_report(ctlr, msg, report))
        spi_sync_run_report(run, report);
}

// The chip-select record says that no line is selected, as the device's last message left it:
// a plain message then selects and deselects the device and leaves the record as it found it.
static __always_inline bool spi_cs_record_idle(const spi_controller *ctlr, const spi_device *spi)
{
    static_assert(SPI_CS_CNT_MAX == 4);
    u32 lines;
    // The four one-byte entries are compared as one word with the invalid value repeated in each
    // byte: idle means that all four are invalid. As the bytes are all alike, the byte order does
    // not matter. The assertion guards the size this relies on.
    __builtin_memcpy(&lines, ctlr->last_cs, sizeof lines);
    return lines == 0x01010101u * SPI_INVALID_CS && ctlr->last_cs_index_mask == spi->cs_index_mask &&
           ctlr->last_cs_mode_high == bool(spi->mode & SPI_CS_HIGH);
}

// A plain message's steps one by one, for a controller without transfer_one_selected or one that
// declined it: what spi_run_transfers does, the chip-select record's round trip (selected, then
// idle again as before) left out.  A transfer the controller refuses or finishes later goes the
// general way from there.
static noinline void spi_sync_run_plain_steps(spi_sync_run *run, spi_transfer *xfer)
{
    spi_device *spi = run->spi;
    spi_controller *ctlr = spi->controller;
    spi_message *msg = run->msg;
    // The level that selects the device, as set_cs expects it: false for an ordinary device, true
    // for an active-high one. The opposite level releases it.
    bool cs_high = spi->mode & SPI_CS_HIGH;
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    ctlr->set_cs(spi, cs_high);
    int ret = ctlr->transfer_one(ctlr, spi, xfer);
    // On this way out the line is still selected; spi_sync_run_plain_failed releases it.
    if (unlikely(ret)) {
        spi_sync_run_plain_failed(run, xfer, ret);
        return;
    }
    msg->actual_length = xfer->len;
    ctlr->set_cs(spi, !cs_high);
    msg->status = 0;
}

// A plain one-transfer message from an idle chip-select record: the controller's own call for
// the whole command when it has one.
static __always_inline bool spi_sync_run_plain(spi_sync_run *run)
{
    spi_device *spi = run->spi;
    spi_controller *ctlr = spi->controller;
    // The device may still be selected, or another may have been used last, as after a message
    // that kept its chip select. The general path then sorts it out through the record.
    if (!spi_cs_record_idle(ctlr, spi))
        return false;
    spi_message *msg = run->msg;
    spi_transfer *xfer = list_first_entry(&msg->transfers, &spi_transfer::transfer_list);
    run->runs++;
    reinit_completion(&ctlr->xfer_completion);
    xfer->error = 0;
    // Zero means that the controller did the whole command, chip select included. On any other
    // result the steps start again from the select, so a controller may decline only before it has
    // sent anything.
    if (ctlr->transfer_one_selected && !ctlr->transfer_one_selected(ctlr, spi, xfer)) {
        msg->actual_length = xfer->len;
        msg->status = 0;
    } else {
        spi_sync_run_plain_steps(run, xfer);
    }
    return true;
}

static noinline int spi_sync_run_many(spi_sync_run *run) { return spi_sync_run_one(run, false); }

// Any message of a run but a plain one from an idle record.
static noinline int spi_sync_run_general(spi_sync_run *run)
{
    if (!run->locked)
        return spi_sync(run->spi, run->msg);
    if (!run->single)
        return spi_sync_run_many(run);
    return spi_sync_run_one(run, true);
}

int spi_sync_run_message(spi_sync_run *run)
{
    // Plain and locked are tested before the record is looked at. When the plain path does not
    // apply it has counted nothing, so the general path can take the message from the start.
    if (run->plain && run->locked && spi_sync_run_plain(run))
        return run->msg->status;
    return spi_sync_run_general(run);
}

void spi_sync_run_end(spi_sync_run *run)
{
    if (!run->locked)
        return;
    spi_sync_run_flush(run);
    raw_spin_unlock_irqrestore(&run->spi->controller->io_lock, run->flags);
    run->locked = false;
}

// Whether the caller may wait for the bus: not with interrupts or preemption off, nor inside
// an RCU read-side section.
static bool spi_may_sleep() { return preemptible() && !rcu_preempt_depth(); }

static int spi_sync_waiting(spi_device *spi, spi_message *msg);

static __always_inline int __spi_sync(spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    if (ctlr->flags & SPI_CONTROLLER_SUSPENDED) {
        static bool warned;
        if (!warned) {
            warned = true;
            dev_warn(&spi->dev, "Attempted to sync while suspend\n");
        }
        return -ESHUTDOWN;
    }
    int status = spi_maybe_optimize_message(spi, msg);
    if (status)
        return status;
    // By now the message is prepared, so the atomic path needs nothing but the I/O lock. A
    // controller without transfer_one cannot run a message that way and takes the waiting path.
    if (!spi_may_sleep() && ctlr->transfer_one)
        return spi_sync_atomic(spi, msg);
    return spi_sync_waiting(spi, msg);
}

// A synchronous message from a context that may sleep: run at once when the queue is empty,
// else queued and waited for.  Apart from the atomic path, which short commands of consoles
// take many times a line.
static noinline int spi_sync_waiting(spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    int status;
    spi_count(ctlr, spi, &spi_statistics::spi_sync);
    // Read without the queue lock, as a hint: if a message is queued just after, io_mutex still
    // keeps the two from running together. The flag stays false until the worker has gone idle, so
    // messages already queued go out ahead of this one.
    if (READ_ONCE(ctlr->queue_empty) && !ctlr->must_async) {
        msg->actual_length = 0;
        msg->status = -EINPROGRESS;
        spi_count(ctlr, spi, &spi_statistics::spi_sync_immediate);
        __spi_transfer_message_noqueue(ctlr, msg);
        return msg->status;
    }
    completion done;
    init_completion(&done);
    // The message's own callback and context are replaced for the wait and cleared afterwards,
    // because the completion lives on this stack frame and must not be reached after the return.
    msg->complete = spi_complete;
    msg->context = &done;
    unsigned long flags;
    spin_lock_irqsave(&ctlr->bus_lock_spinlock, flags);
    status = __spi_async(spi, msg);
    spin_unlock_irqrestore(&ctlr->bus_lock_spinlock, flags);
    if (status == 0) {
        wait_for_completion(&done);
        status = msg->status;
    } else {
        spi_maybe_unoptimize_message(msg);
    }
    msg->complete = nullptr;
    msg->context = nullptr;
    return status;
}

int spi_sync(spi_device *spi, spi_message *msg)
{
    spi_controller *ctlr = spi->controller;
    // A console in a context that may not sleep cannot wait for the bus: it goes straight on.
    if (!spi_may_sleep())
        return __spi_sync(spi, msg);
    // Held for the whole message, so the call waits while another task has the bus locked. The
    // task that locked the bus must use spi_sync_locked instead: this mutex is not recursive, and
    // spi_sync would wait for itself.
    mutex_lock(&ctlr->bus_lock_mutex);
    int ret = __spi_sync(spi, msg);
    mutex_unlock(&ctlr->bus_lock_mutex);
    return ret;
}

int spi_sync_locked(spi_device *spi, spi_message *msg) { return __spi_sync(spi, msg); }

int spi_bus_lock(spi_controller *ctlr)
{
    // Returns with the mutex held; spi_bus_unlock releases it, so the same task has to call both.
    // The mutex keeps out synchronous callers that may sleep, and the flag asynchronous ones. The
    // atomic path looks at neither.
    mutex_lock(&ctlr->bus_lock_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ctlr->bus_lock_spinlock, flags);
    ctlr->bus_lock_flag = true;
    spin_unlock_irqrestore(&ctlr->bus_lock_spinlock, flags);
    return 0;
}

int spi_bus_unlock(spi_controller *ctlr)
{
    // Cleared before the mutex is released: the other way round, this could wipe out the flag that
    // the next owner has just set.
    ctlr->bus_lock_flag = false;
    mutex_unlock(&ctlr->bus_lock_mutex);
    return 0;
}

// Up to 32 bytes go through a shared buffer when nobody holds it, more through one allocated
// for the message.
static DEFINE_MUTEX(spi_write_then_read_lock);
static u8 spi_write_then_read_buf[32];

int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx)
{
    // Tests the sum without forming it, as it could wrap: 0xfffffff0 and 0x20 would add up to 0x10
    // and pass for a short command.
    if (n_tx > ~0u - n_rx)
        return -EINVAL;
    u8 *local;
    // The lock is tried only if the data fits, and never waited for: when somebody else has the
    // buffer, a private one is cheaper than waiting. The result also decides, at the end, between
    // unlocking and freeing.
    bool shared = n_tx + n_rx <= sizeof(spi_write_then_read_buf) && mutex_trylock(&spi_write_then_read_lock);
    if (shared) {
        local = spi_write_then_read_buf;
    } else {
        unsigned size = n_tx + n_rx > 32 ? n_tx + n_rx : 32;
        local = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
        if (!local)
            return -ENOMEM;
    }
    spi_message msg;
    spi_message_init(&msg);
    spi_transfer x[2];
    if (n_tx) {
        memcpy(local, txbuf, n_tx);
        spi_transfer_init(&x[0], local, nullptr, n_tx);
        spi_message_add_tail(&x[0], &msg);
    }
    if (n_rx) {
        // Received bytes land behind the sent ones: with 1 byte out and 4 in, the answer occupies
        // bytes 1 to 4. A part of length 0 gets no transfer, and if both are 0 the message stays
        // empty and is refused as invalid unless the controller defers the checks.
        spi_transfer_init(&x[1], nullptr, local + n_tx, n_rx);
        spi_message_add_tail(&x[1], &msg);
    }
    int status = spi_sync(spi, &msg);
    // The caller's buffer is written only on success, so after an error it still holds what it
    // held before.
    if (!status && n_rx)
        memcpy(rxbuf, local + n_tx, n_rx);
    if (shared)
        mutex_unlock(&spi_write_then_read_lock);
    else
        kfree(local);
    return status;
}

int spi_sync_transfer(spi_device *spi, spi_transfer *xfers, unsigned num_xfers)
{
    // The message lives on this stack frame, which works because spi_sync does not return before
    // the message is finished or refused. The transfers stay the caller's, and defaults filled in
    // during validation remain in them.
    spi_message msg;
    spi_message_init(&msg);
    for (unsigned i = 0; i < num_xfers; i++)
        spi_message_add_tail(&xfers[i], &msg);
    return spi_sync(spi, &msg);
}

} // namespace vorel
