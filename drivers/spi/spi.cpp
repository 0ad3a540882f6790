// The SPI bus "spi" and the controller class "spi_master": controllers numbered by bus, their
// devices named "spiB.C", drivers bound by id table or by name, and synchronous messages run at
// once in the caller's context under the controller's I/O lock (see include/vorel/spi.h).
#include <vorel/spi.h>

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

static DEFINE_MUTEX(board_lock);
static LIST_HEAD(spi_controller_list);
static DEFINE_IDR(spi_controller_idr);

// ---- bus -------------------------------------------------------------------------------------

static const spi_device_id *spi_match_id(const spi_device_id *id, const char *name)
{
    for (; id && id->name[0]; id++)
        if (!strcmp(name, id->name))
            return id;
    return nullptr;
}

const spi_device_id *spi_get_device_id(const spi_device *spi)
{
    return spi_match_id(to_spi_driver(spi->dev.driver)->id_table, spi->modalias);
}

static int spi_match_device(device *dev, const device_driver *drv)
{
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
static const attribute_group *spi_dev_groups[] = {&spi_dev_group, nullptr};

const bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
    .probe = spi_probe,
    .remove = spi_remove,
    .shutdown = spi_shutdown,
};

static void spi_controller_release(device *dev) { kfree(to_spi_controller(dev)); }

static const device_class spi_controller_class = {
    .name = "spi_master",
    .dev_release = spi_controller_release,
};

int spi_init()
{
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
    auto *ctlr = static_cast<spi_controller *>(kzalloc(head + size, GFP_KERNEL));
    if (!ctlr)
        return nullptr;
    device_initialize(&ctlr->dev);
    INIT_LIST_HEAD(&ctlr->list);
    raw_spin_lock_init(&ctlr->io_lock);
    mutex_init(&ctlr->add_lock);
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
    if (devm_add_action_or_reset(parent, devm_spi_release_controller, ctlr))
        return nullptr;
    ctlr->devm_allocated = true;
    return ctlr;
}

int spi_register_controller(spi_controller *ctlr)
{
    if (!ctlr->dev.parent)
        return -ENODEV;
    if (!ctlr->transfer_one)
        return -EINVAL;
    if (!ctlr->num_chipselect)
        return -EINVAL;

    int first_dynamic = of_alias_get_highest_id("spi");
    first_dynamic = first_dynamic < 0 ? 0 : first_dynamic + 1;
    if (ctlr->bus_num < 0 && ctlr->dev.of_node) {
        int id = of_alias_get_id(ctlr->dev.of_node, "spi");
        if (id >= 0)
            ctlr->bus_num = s16(id);
    }
    mutex_lock(&board_lock);
    int id = ctlr->bus_num >= 0 ? idr_alloc(&spi_controller_idr, ctlr, ctlr->bus_num, ctlr->bus_num + 1, GFP_KERNEL)
                                : idr_alloc(&spi_controller_idr, ctlr, first_dynamic, 0, GFP_KERNEL);
    mutex_unlock(&board_lock);
    if (id < 0) {
        pr_warn("couldn't get idr");
        return id == -ENOSPC ? -EBUSY : id;
    }
    ctlr->bus_num = s16(id);
    dev_set_name(&ctlr->dev, "spi%u", unsigned(ctlr->bus_num));
    int status = device_add(&ctlr->dev);
    if (status < 0) {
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
    if (!ctlr->devm_allocated && !ret)
        put_device(&ctlr->dev);
    return ret;
}

static int spi_unregister_child(device *dev, void *)
{
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

void spi_unregister_controller(spi_controller *ctlr)
{
    device_for_each_child(&ctlr->dev, nullptr, spi_unregister_child);
    mutex_lock(&board_lock);
    list_del_init(&ctlr->list);
    ctlr->registered = false;
    mutex_unlock(&board_lock);
    // Hold the record until its number is freed.
    get_device(&ctlr->dev);
    device_del(&ctlr->dev);
    mutex_lock(&board_lock);
    if (idr_find(&spi_controller_idr, unsigned(ctlr->bus_num)) == ctlr)
        idr_remove(&spi_controller_idr, unsigned(ctlr->bus_num));
    mutex_unlock(&board_lock);
    bool managed = ctlr->devm_allocated;
    put_device(&ctlr->dev);
    if (!managed)
        put_device(&ctlr->dev);
}

// ---- devices -----------------------------------------------------------------------------------

static void spidev_release(device *dev)
{
    spi_device *spi = to_spi_device(dev);
    put_device(&spi->controller->dev);
    kfree(spi);
}

spi_device *spi_alloc_device(spi_controller *ctlr)
{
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
    device_initialize(&spi->dev);
    return spi;
}

// Words of any other size than 8 bits, clock modes and the like are the controller's to refuse.
int spi_setup(spi_device *spi)
{
    spi_controller *ctlr = spi->controller;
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
    if (ctlr->max_speed_hz && (!spi->max_speed_hz || spi->max_speed_hz > ctlr->max_speed_hz))
        spi->max_speed_hz = ctlr->max_speed_hz;
    // The chip select starts released.
    if (ctlr->set_cs) {
        unsigned long flags;
        raw_spin_lock_irqsave(&ctlr->io_lock, flags);
        ctlr->set_cs(spi, !(spi->mode & SPI_CS_HIGH));
        raw_spin_unlock_irqrestore(&ctlr->io_lock, flags);
    }
    return 0;
}

static int spi_dev_check_cs(device *dev, void *data)
{
    spi_device *spi = to_spi_device(dev);
    spi_device *other = static_cast<spi_device *>(data);
    if (spi != other && spi_get_chipselect(spi, 0) == spi_get_chipselect(other, 0)) {
        dev_err(&other->dev, "chipselect %u already in use\n", unsigned(spi_get_chipselect(other, 0)));
        return -EBUSY;
    }
    return 0;
}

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
    for (unsigned i = spi->num_chipselect; i < SPI_CS_CNT_MAX; i++)
        spi->chip_select[i] = SPI_INVALID_CS;
    dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev), unsigned(spi_get_chipselect(spi, 0)));

    mutex_lock(&ctlr->add_lock);
    int status = device_for_each_child(&ctlr->dev, spi, spi_dev_check_cs);
    if (!status && !ctlr->registered)
        status = -ENODEV;
    if (!status) {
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
        const char *c = strchr(of_id->compatible, ',');
        const char *name = c ? c + 1 : of_id->compatible;
        bool named = sdrv->id_table ? spi_match_id(sdrv->id_table, name) != nullptr : !strcmp(name, sdrv->driver.name);
        if (!named)
            pr_warn("SPI driver %s has no spi_device_id for %s\n", sdrv->driver.name, of_id->compatible);
    }
    return driver_register(&sdrv->driver);
}

void spi_unregister_driver(spi_device_driver *sdrv) { driver_unregister(&sdrv->driver); }

// ---- messages ----------------------------------------------------------------------------------

static int spi_validate(spi_device *spi, spi_message *msg)
{
    if (list_empty(&msg->transfers))
        return -EINVAL;
    spi_controller *ctlr = spi->controller;
    msg->frame_length = 0;
    for (spi_transfer *xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        if (xfer->len && !xfer->tx_buf && !xfer->rx_buf)
            return -EINVAL;
        if (!xfer->bits_per_word)
            xfer->bits_per_word = spi->bits_per_word;
        if (!xfer->speed_hz)
            xfer->speed_hz = spi->max_speed_hz;
        if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz)
            xfer->speed_hz = ctlr->max_speed_hz;
        if (ctlr->bits_per_word_mask && (xfer->bits_per_word > 32 ||
                                         !(ctlr->bits_per_word_mask & (1u << (xfer->bits_per_word - 1)))))
            return -EINVAL;
        // Whole words only, a word taking the power of two of bytes at or above its bits.
        unsigned word_bytes = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
        if (xfer->len % word_bytes)
            return -EINVAL;
        if (ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz)
            return -EINVAL;
        msg->frame_length += xfer->len;
    }
    msg->status = -EINPROGRESS;
    return 0;
}

// The chip select is asserted for the whole message; a failing transfer ends it.
int spi_sync(spi_device *spi, spi_message *msg)
{
    int status = spi_validate(spi, msg);
    if (status)
        return status;
    msg->spi = spi;
    msg->actual_length = 0;
    spi_controller *ctlr = spi->controller;
    bool cs_high = spi->mode & SPI_CS_HIGH;
    unsigned long flags;
    raw_spin_lock_irqsave(&ctlr->io_lock, flags);
    if (ctlr->set_cs)
        ctlr->set_cs(spi, cs_high);
    status = 0;
    for (spi_transfer *xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        if (xfer->len) {
            status = ctlr->transfer_one(ctlr, spi, xfer);
            if (status < 0)
                break;
        }
        msg->actual_length += xfer->len;
    }
    if (ctlr->set_cs)
        ctlr->set_cs(spi, !cs_high);
    raw_spin_unlock_irqrestore(&ctlr->io_lock, flags);
    msg->status = status;
    return status;
}

// Up to 32 bytes go through a shared buffer when nobody holds it, more through one allocated
// for the message.
static DEFINE_MUTEX(spi_write_then_read_lock);
static u8 spi_write_then_read_buf[32];

int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx)
{
    if (n_tx > ~0u - n_rx)
        return -EINVAL;
    u8 *local;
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
        spi_transfer_init(&x[1], nullptr, local + n_tx, n_rx);
        spi_message_add_tail(&x[1], &msg);
    }
    int status = spi_sync(spi, &msg);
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
    spi_message msg;
    spi_message_init(&msg);
    for (unsigned i = 0; i < num_xfers; i++)
        spi_message_add_tail(&xfers[i], &msg);
    return spi_sync(spi, &msg);
}

} // namespace vorel
