// The I2C character devices: one node "i2c-%d" (class "i2c-dev", major 89, minor the adapter
// number) per adapter, made and removed by a notifier on the "i2c" bus.  Each open file carries
// its own anonymous client (never registered) with the target address and flags; read and write
// move plain bytes, and the ioctls set the address and modes, the adapter's retries and
// timeout, report the functionality word, and run combined transfers and SMBus transactions.
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/i2c.h>
#include <vorel/i2c-dev.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/list.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/i2c-dev.h>

namespace vorel {

namespace {

struct i2c_dev_node {
    list_head list;
    i2c_adapter *adap;
    device dev;
    cdev cdev_;
};

LIST_HEAD(i2c_dev_list);
DEFINE_SPINLOCK(i2c_dev_list_lock);

// A pointer field of a user record.
void *user_ptr(u32 p) { return reinterpret_cast<void *>(uintptr_t(p)); }

i2c_dev_node *i2c_dev_get_by_adapter(i2c_adapter *adap)
{
    spin_lock(&i2c_dev_list_lock);
    i2c_dev_node *found = nullptr;
    for (i2c_dev_node *n : list_entries(&i2c_dev_list, &i2c_dev_node::list))
        if (n->adap == adap) {
            found = n;
            break;
        }
    spin_unlock(&i2c_dev_list_lock);
    return found;
}

ssize_t name_show(device *dev, device_attribute *, char *buf)
{
    i2c_dev_node *node = container_of(dev, i2c_dev_node, dev);
    spin_lock(&i2c_dev_list_lock);
    bool listed = false;
    for (i2c_dev_node *n : list_entries(&i2c_dev_list, &i2c_dev_node::list))
        listed |= n == node;
    spin_unlock(&i2c_dev_list_lock);
    if (!listed)
        return -ENODEV;
    return sysfs_emit(buf, "%s\n", node->adap->name);
}
DEVICE_ATTR_RO(name);

sysfs_attribute *i2c_dev_node_attrs[] = {&dev_attr_name.attr, nullptr};
const attribute_group i2c_dev_node_group = {.attrs = i2c_dev_node_attrs};
const attribute_group *i2c_dev_node_groups[] = {&i2c_dev_node_group, nullptr};

const device_class i2c_dev_class = {.name = "i2c-dev", .dev_groups = i2c_dev_node_groups};

int i2c_dev_open(inode *inode, struct file *file)
{
    i2c_adapter *adap = i2c_get_adapter(int(MINOR(inode->i_rdev)));
    if (!adap)
        return -ENODEV;
    auto *client = static_cast<i2c_client *>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!client) {
        i2c_put_adapter(adap);
        return -ENOMEM;
    }
    snprintf(client->name, I2C_NAME_SIZE, "i2c-dev %d", adap->nr);
    client->adapter = adap;
    file->private_data = client;
    return nonseekable_open(inode, file);
}

int i2c_dev_release(inode *, struct file *file)
{
    auto *client = static_cast<i2c_client *>(file->private_data);
    i2c_put_adapter(client->adapter);
    kfree(client);
    file->private_data = nullptr;
    return 0;
}

ssize_t i2c_dev_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *client = static_cast<i2c_client *>(file->private_data);
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_I2C))
        return -EOPNOTSUPP;
    if (count > I2C_DEV_MAX_TRANSFER)
        count = I2C_DEV_MAX_TRANSFER;
    char *tmp = static_cast<char *>(kzalloc(count, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    int ret = i2c_master_recv(client, tmp, int(count));
    if (ret >= 0)
        ret = copy_to_user(buf, tmp, count) ? -EFAULT : int(count);
    kfree(tmp);
    return ret;
}

ssize_t i2c_dev_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    auto *client = static_cast<i2c_client *>(file->private_data);
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_I2C))
        return -EOPNOTSUPP;
    if (count > I2C_DEV_MAX_TRANSFER)
        count = I2C_DEV_MAX_TRANSFER;
    char *tmp = static_cast<char *>(kmalloc(count ? count : 1, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    int ret;
    if (copy_from_user(tmp, buf, count))
        ret = -EFAULT;
    else
        ret = i2c_master_send(client, tmp, int(count));
    kfree(tmp);
    return ret;
}

// A client with the address and a bound driver on this adapter, or on one above or below it.
int i2c_check_busy_client(device *dev, void *addrp)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client || client->addr != *static_cast<unsigned *>(addrp))
        return 0;
    return dev->driver ? -EBUSY : 0;
}

int i2c_check_busy_below(device *dev, void *addrp)
{
    if (dev->type == &i2c_adapter_type)
        return device_for_each_child(dev, addrp, i2c_check_busy_below);
    return i2c_check_busy_client(dev, addrp);
}

int i2c_dev_address_busy(i2c_adapter *adap, unsigned addr)
{
    for (i2c_adapter *a = adap; a; a = i2c_parent_is_i2c_adapter(a)) {
        int ret = device_for_each_child(&a->dev, &addr, i2c_check_busy_client);
        if (ret)
            return ret;
    }
    return device_for_each_child(&adap->dev, &addr, i2c_check_busy_below);
}

int i2c_dev_rdwr(i2c_client *client, unsigned nmsgs, i2c_message *msgs)
{
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_I2C))
        return -EOPNOTSUPP;
    auto **user_bufs = static_cast<u8 **>(kmalloc_array(nmsgs, sizeof(u8 *), GFP_KERNEL));
    if (!user_bufs)
        return -ENOMEM;
    unsigned made = 0;
    int res = 0;
    for (; made < nmsgs; made++) {
        i2c_message &m = msgs[made];
        if (m.len > I2C_DEV_MAX_TRANSFER) {
            res = -EINVAL;
            break;
        }
        user_bufs[made] = m.buf;
        u8 *k = static_cast<u8 *>(kmalloc(m.len ? m.len : 1, GFP_KERNEL));
        if (!k) {
            res = -ENOMEM;
            break;
        }
        if (copy_from_user(k, user_bufs[made], m.len)) {
            kfree(k);
            res = -EFAULT;
            break;
        }
        m.buf = k;
        m.flags |= I2C_M_DMA_SAFE;
        // The device's length byte is added to the first byte's count, so the buffer must hold
        // a whole SMBus block after it.
        if (m.flags & I2C_M_RECV_LEN) {
            if (!(m.flags & I2C_M_RD) || m.len < 1 || m.buf[0] < 1 || m.len < m.buf[0] + I2C_SMBUS_BLOCK_MAX) {
                made++;
                res = -EINVAL;
                break;
            }
            m.len = m.buf[0];
        }
    }
    if (res < 0) {
        for (unsigned j = 0; j < made; j++)
            kfree(msgs[j].buf);
        kfree(user_bufs);
        return res;
    }
    res = i2c_transfer(client->adapter, msgs, int(nmsgs));
    for (unsigned i = nmsgs; i-- > 0;) {
        if (res >= 0 && (msgs[i].flags & I2C_M_RD) && copy_to_user(user_bufs[i], msgs[i].buf, msgs[i].len))
            res = -EFAULT;
        kfree(msgs[i].buf);
    }
    kfree(user_bufs);
    return res;
}

int i2c_dev_smbus(i2c_client *client, const i2c_dev_smbus_request &req)
{
    if (req.size > I2C_SMBUS_I2C_BLOCK_DATA || req.read_write > 1)
        return -EINVAL;
    int size = int(req.size);
    char rw = char(req.read_write);
    if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && rw == I2C_SMBUS_WRITE))
        return i2c_smbus_xfer(client->adapter, client->addr, client->flags, rw, req.command, size, nullptr);
    void *udata = user_ptr(req.data);
    if (!udata)
        return -EINVAL;
    unsigned datasize = size <= I2C_SMBUS_BYTE_DATA ? 1 : size <= I2C_SMBUS_PROC_CALL ? 2 : sizeof(smbus_payload);
    smbus_payload data;
    memset(&data, 0, sizeof data);
    if ((size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL || size == I2C_SMBUS_I2C_BLOCK_DATA ||
         rw == I2C_SMBUS_WRITE) &&
        copy_from_user(&data, udata, datasize))
        return -EFAULT;
    int xfer_size = size;
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        xfer_size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (rw == I2C_SMBUS_READ)
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    int res = i2c_smbus_xfer(client->adapter, client->addr, client->flags, rw, req.command, xfer_size, &data);
    if (res == 0 && (size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL || rw == I2C_SMBUS_READ) &&
        copy_to_user(udata, &data, datasize))
        return -EFAULT;
    return res;
}

long i2c_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *client = static_cast<i2c_client *>(file->private_data);
    switch (cmd) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (arg > 0x3ff || (arg > 0x7f && !(client->flags & I2C_M_TEN)))
            return -EINVAL;
        if (cmd == I2C_SLAVE && i2c_dev_address_busy(client->adapter, unsigned(arg)))
            return -EBUSY;
        client->addr = u16(arg);
        return 0;
    case I2C_TENBIT:
        if (arg)
            client->flags |= I2C_M_TEN;
        else
            client->flags &= u16(~I2C_M_TEN);
        return 0;
    case I2C_PEC:
        if (arg)
            client->flags |= I2C_CLIENT_PEC;
        else
            client->flags &= u16(~I2C_CLIENT_PEC);
        return 0;
    case I2C_FUNCS: {
        u32 funcs = i2c_get_functionality(client->adapter);
        return copy_to_user(reinterpret_cast<void *>(arg), &funcs, sizeof funcs) ? -EFAULT : 0;
    }
    case I2C_RDWR: {
        i2c_dev_rdwr_request req;
        if (copy_from_user(&req, reinterpret_cast<void *>(arg), sizeof req))
            return -EFAULT;
        if (!req.msgs || req.nmsgs == 0 || req.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
            return -EINVAL;
        auto *umsgs = static_cast<i2c_dev_message *>(kmalloc_array(req.nmsgs, sizeof(i2c_dev_message), GFP_KERNEL));
        if (!umsgs)
            return -ENOMEM;
        if (copy_from_user(umsgs, user_ptr(req.msgs), req.nmsgs * sizeof(i2c_dev_message))) {
            kfree(umsgs);
            return -EFAULT;
        }
        auto *msgs = static_cast<i2c_message *>(kcalloc(req.nmsgs, sizeof(i2c_message), GFP_KERNEL));
        if (!msgs) {
            kfree(umsgs);
            return -ENOMEM;
        }
        for (unsigned i = 0; i < req.nmsgs; i++) {
            msgs[i].addr = umsgs[i].addr;
            msgs[i].flags = umsgs[i].flags;
            msgs[i].len = umsgs[i].len;
            msgs[i].buf = static_cast<u8 *>(user_ptr(umsgs[i].buf));
        }
        kfree(umsgs);
        int ret = i2c_dev_rdwr(client, req.nmsgs, msgs);
        kfree(msgs);
        return ret;
    }
    case I2C_SMBUS: {
        i2c_dev_smbus_request req;
        if (copy_from_user(&req, reinterpret_cast<void *>(arg), sizeof req))
            return -EFAULT;
        return i2c_dev_smbus(client, req);
    }
    case I2C_RETRIES:
        if (arg > 2147483647ul)
            return -EINVAL;
        client->adapter->retries = int(arg);
        return 0;
    case I2C_TIMEOUT:
        if (arg > 214748364ul)
            return -EINVAL;
        client->adapter->timeout = int(msecs_to_jiffies(unsigned(arg) * 10));
        return 0;
    default:
        return -ENOTTY;
    }
}

constexpr file_ops i2c_dev_fops = [] {
    file_ops f = {};
    f.read = i2c_dev_read;
    f.write = i2c_dev_write;
    f.ioctl = i2c_dev_ioctl;
    f.compat_ioctl = i2c_dev_ioctl;
    f.open = i2c_dev_open;
    f.release = i2c_dev_release;
    return f;
}();

void i2c_dev_node_release(device *dev) { kfree(container_of(dev, i2c_dev_node, dev)); }

int i2c_dev_attach_adapter(device *dev)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    i2c_adapter *adap = to_i2c_adapter(dev);
    // An adapter added between the notifier's registration and the walk of existing ones.
    if (i2c_dev_get_by_adapter(adap))
        return 0;
    if (adap->nr < 0 || unsigned(adap->nr) >= I2C_MINORS) {
        pr_err("i2c_dev: Out of device minors (%d)\n", adap->nr);
        return 0;
    }
    auto *node = static_cast<i2c_dev_node *>(kzalloc(sizeof(i2c_dev_node), GFP_KERNEL));
    if (!node)
        return -ENOMEM;
    node->adap = adap;
    spin_lock(&i2c_dev_list_lock);
    list_add_tail(&node->list, &i2c_dev_list);
    spin_unlock(&i2c_dev_list_lock);
    cdev_init(&node->cdev_, &i2c_dev_fops);
    device_initialize(&node->dev);
    node->dev.devt = MKDEV(I2C_MAJOR, unsigned(adap->nr));
    node->dev.class_ = &i2c_dev_class;
    node->dev.parent = &adap->dev;
    node->dev.release = i2c_dev_node_release;
    int ret = dev_set_name(&node->dev, "i2c-%d", adap->nr);
    if (!ret)
        ret = cdev_device_add(&node->cdev_, &node->dev);
    if (ret) {
        spin_lock(&i2c_dev_list_lock);
        list_del(&node->list);
        spin_unlock(&i2c_dev_list_lock);
        put_device(&node->dev);
        return ret;
    }
    return 0;
}

int i2c_dev_detach_adapter(device *dev)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    i2c_dev_node *node = i2c_dev_get_by_adapter(to_i2c_adapter(dev));
    if (!node)
        return 0;
    spin_lock(&i2c_dev_list_lock);
    list_del(&node->list);
    spin_unlock(&i2c_dev_list_lock);
    cdev_device_del(&node->cdev_, &node->dev);
    put_device(&node->dev);
    return 0;
}

int i2c_dev_notifier_call(notifier_block *, unsigned long action, void *data)
{
    auto *dev = static_cast<device *>(data);
    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE:
        return i2c_dev_attach_adapter(dev);
    case BUS_NOTIFY_DEL_DEVICE:
        return i2c_dev_detach_adapter(dev);
    default:
        return notifier_done;
    }
}

notifier_block i2c_dev_notifier = {.callback = i2c_dev_notifier_call};

int i2c_dev_attach_existing(device *dev, void *) { return i2c_dev_attach_adapter(dev); }
int i2c_dev_detach_existing(device *dev, void *) { return i2c_dev_detach_adapter(dev); }

} // namespace

int i2c_dev_init()
{
    pr_info("i2c_dev: i2c /dev entries driver\n");
    int res = register_chrdev_region(MKDEV(I2C_MAJOR, 0), I2C_MINORS, "i2c");
    if (res)
        goto out;
    res = class_register(&i2c_dev_class);
    if (res)
        goto out_unreg_chrdev;
    res = bus_register_notifier(&i2c_bus_type, &i2c_dev_notifier);
    if (res)
        goto out_unreg_class;
    i2c_for_each_dev(nullptr, i2c_dev_attach_existing);
    return 0;

out_unreg_class:
    class_unregister(&i2c_dev_class);
out_unreg_chrdev:
    unregister_chrdev_region(MKDEV(I2C_MAJOR, 0), I2C_MINORS);
out:
    pr_err("i2c_dev: Driver Initialisation failed\n");
    return res;
}

void i2c_dev_exit()
{
    bus_unregister_notifier(&i2c_bus_type, &i2c_dev_notifier);
    i2c_for_each_dev(nullptr, i2c_dev_detach_existing);
    class_unregister(&i2c_dev_class);
    unregister_chrdev_region(MKDEV(I2C_MAJOR, 0), I2C_MINORS);
}

device_initcall(i2c_dev_init);

} // namespace vorel
