// Network device names, indexes and lookup: the name rules, template expansion ("eth%d"), the
// per-namespace name and index hashes (256 chains each), the index map, alternative names, the
// alias text and the name device messages carry.
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/ctype.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Gives network devices their names and indexes and finds them again by either. A namespace keeps
// its devices on one list, in a name hash and in an index hash, beside an index map that also
// holds numbers reserved in advance. dev_index_reserve claims a number first; list_netdevice then
// publishes the device under its name, alternative names and index, and unlist_netdevice withdraws
// them. Both run under RTNL while the _rcu lookups may be walking the same chains, so dropped
// alternative names are freed after a grace period. The log helpers at the end prefix messages
// with the device's name and state.
constexpr unsigned int NETDEV_HASHBITS = 8;
constexpr unsigned int NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;
// Template numbers a namespace may hand out.
constexpr unsigned int NAME_NUMBERS = 32768;

// At most IFNAMSIZ characters are hashed, so longer names that agree that far share a chain and
// the strcmp in the lookups tells them apart. The shift by 32 - 8 = 24 keeps the top eight bits of
// the product, a chain number from 0 to 255.
hlist_head *dev_name_hash(net *net, const char *name)
{
    u32 hash = full_name_hash(net, name, strnlen(name, IFNAMSIZ));
    return &net->devices->dev_name_head[(hash * GOLDEN_RATIO_32) >> (32 - NETDEV_HASHBITS)];
}

// The low eight bits pick the chain: indexes 1 and 257 both land in chain 1, which is why lookups
// still compare the whole ifindex.
hlist_head *dev_index_hash(net *net, int ifindex) { return &net->devices->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)]; }

// Guards alias replacement.
constinit mutex ifalias_mutex = __MUTEX_INITIALIZER(ifalias_mutex);

// Keeps the name pointer without copying the text, so the text must live as long as the node. The
// head node points at dev->name itself; an alternative name owns a kstrdup copy.
netdev_name_node *name_node_alloc(net_device *dev, const char *name)
{
    auto *node = static_cast<netdev_name_node *>(kzalloc(sizeof(netdev_name_node), GFP_KERNEL));
    if (!node)
        return nullptr;
    INIT_HLIST_NODE(&node->hlist);
    node->dev = dev;
    node->name = name;
    return node;
}

void name_node_add(net *net, netdev_name_node *node) { hlist_add_head_rcu(&node->hlist, dev_name_hash(net, node->name)); }

// Runs after the grace period. Text and node go together because a reader that reached the node
// may still be comparing its name.
void alt_free_rcu(rcu_head *head)
{
    auto *node = container_of(head, netdev_name_node, rcu);
    kfree(node->name);
    kfree(node);
}

void alt_name_drop(netdev_name_node *node)
{
    list_del(&node->list);
    // The node's forward pointer survives this removal, so a reader standing on it can finish
    // walking the chain.
    hlist_del_rcu(&node->hlist);
    call_rcu(&node->rcu, alt_free_rcu);
}

// Whether name is exactly what the template prints with the number it parses to, and that
// number (0 .. 32767).
bool template_number(const char *name, const char *fmt, unsigned int *number)
{
    int i;
    if (sscanf(name, fmt, &i) != 1 || i < 0 || unsigned(i) >= NAME_NUMBERS)
        return false;
    char printed[IFNAMSIZ];
    // Parsing alone is too lenient: with "eth%d", "eth07" parses to 7 but prints back as "eth7",
    // so it must not mark 7 as taken.
    snprintf(printed, sizeof(printed), fmt, i);
    if (strncmp(printed, name, IFNAMSIZ))
        return false;
    *number = unsigned(i);
    return true;
}

// The first free number of the template fmt in net, printed into out: the number or an error.
int expand_template(net *net, const char *fmt, char *out)
{
    // The string serves as a format for sscanf and snprintf with a single int, so exactly one "%d"
    // and no other '%' may get through.
    const char *p = strchr(fmt, '%');
    if (!p || p[1] != 'd' || strchr(p + 2, '%'))
        return -EINVAL;
    // One bit per number makes 32768 / 8 = 4096 bytes, too much for the kernel stack.
    unsigned long *inuse = bitmap_zalloc(NAME_NUMBERS, GFP_ATOMIC);
    if (!inuse)
        return -ENOMEM;
    // With eth0 and eth2 listed, "eth%d" sets bits 0 and 2; the first clear bit is 1, so the
    // result is "eth1" and the return value 1.
    for (net_device *d : list_entries(&net->devices->dev_base_head, &net_device::dev_list)) {
        unsigned int i;
        // Alternative names share the hash with primary names, so they use up template numbers
        // too.
        if (d->name_node)
            for (netdev_name_node *alt : list_entries(&d->name_node->list, &netdev_name_node::list))
                if (template_number(alt->name, fmt, &i))
                    __set_bit(i, inuse);
        if (template_number(d->name, fmt, &i))
            __set_bit(i, inuse);
    }
    unsigned long i = find_first_zero_bit(inuse, NAME_NUMBERS);
    bitmap_free(inuse);
    if (i >= NAME_NUMBERS)
        return -ENFILE;
    // The output may be the template itself.
    char buf[IFNAMSIZ];
    strscpy(buf, fmt);
    snprintf(out, IFNAMSIZ, buf, int(i));
    return int(i);
}

} // namespace

bool dev_valid_name(const char *name)
{
    // The terminator must fit as well, leaving IFNAMSIZ - 1 usable characters.
    if (*name == '\0' || strnlen(name, IFNAMSIZ) == IFNAMSIZ)
        return false;
    // The name also becomes a sysfs directory name, where these two and any '/' would break the
    // path.
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (const char *p = name; *p; p++) {
        // Where char is signed, a byte such as 0xa0 would be negative, miss the comparison below
        // and be an invalid argument to isspace.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == ':' || isspace(c) || c == 0xa0)
            return false;
    }
    return true;
}

// Returns 0 for a literal name, the chosen number for a template, or a negative error, so callers
// must test for less than zero. A '%' passes the validity check, which is what lets templates
// reach the expansion. dup_errno is given positive and negated here.
int dev_prep_valid_name(net *net, net_device *, const char *want, char *out, int dup_errno)
{
    if (!dev_valid_name(want))
        return -EINVAL;
    if (strchr(want, '%'))
        return expand_template(net, want, out);
    if (netdev_name_in_use(net, want))
        return -dup_errno;
    // Callers may pass the same buffer for both; the name is then already in place.
    if (out != want)
        strscpy(out, want, IFNAMSIZ);
    return 0;
}

int dev_alloc_name(net_device *dev, const char *name_template)
{
    return dev_prep_valid_name(dev_net(dev), dev, name_template, dev->name, ENFILE);
}

// Takes no RCU protection of its own, so the caller must keep the chains from changing, as RTNL
// does. Matches alternative names as well as primary ones.
netdev_name_node *netdev_name_node_lookup(net *net, const char *name)
{
    for (hlist_node *n = dev_name_hash(net, name)->first; n; n = n->next) {
        auto *node = container_of(n, netdev_name_node, hlist);
        if (!strcmp(node->name, name))
            return node;
    }
    return nullptr;
}

// The caller must be inside an RCU read section, and the node is good only until that section
// ends.
netdev_name_node *netdev_name_node_lookup_rcu(net *net, const char *name)
{
    for (hlist_node *n = rcu_dereference(dev_name_hash(net, name)->first); n; n = rcu_dereference(n->next)) {
        auto *node = container_of(n, netdev_name_node, hlist);
        if (!strcmp(node->name, name))
            return node;
    }
    return nullptr;
}

bool netdev_name_in_use(net *net, const char *name) { return netdev_name_node_lookup(net, name) != nullptr; }

netdev_name_node *netdev_name_node_head_alloc(net_device *dev)
{
    netdev_name_node *node = name_node_alloc(dev, dev->name);
    if (node)
        INIT_LIST_HEAD(&node->list);
    return node;
}

void netdev_name_node_free(netdev_name_node *node) { kfree(node); }

// An alternative name must be unused among all names in the namespace, primary or alternative. The
// device needs its head node already, since that node's list collects the alternatives.
int netdev_name_node_alt_create(net_device *dev, const char *name)
{
    net *net = dev_net(dev);
    if (netdev_name_node_lookup(net, name))
        return -EEXIST;
    char *text = kstrdup(name, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    netdev_name_node *node = name_node_alloc(dev, text);
    if (!node) {
        kfree(text);
        return -ENOMEM;
    }
    // The node is fully set up before this point, because readers can find it as soon as it is
    // hashed.
    name_node_add(net, node);
    list_add_tail(&node->list, &dev->name_node->list);
    return 0;
}

int netdev_name_node_alt_destroy(net_device *dev, const char *name)
{
    netdev_name_node *node = netdev_name_node_lookup(dev_net(dev), name);
    if (!node)
        return -ENOENT;
    // The primary name cannot be removed this way, nor can a name that belongs to another device.
    if (node == dev->name_node || node->dev != dev)
        return -EINVAL;
    alt_name_drop(node);
    return 0;
}

void netdev_name_node_alt_flush(net_device *dev)
{
    // The device is unlisted: its alternative names have left the hash already.
    for (netdev_name_node *node : list_entries_safe(&dev->name_node->list, &netdev_name_node::list)) {
        // Only the list link is undone; a second removal from the hash would write through stale
        // pointers. Freeing still waits for readers that found the node earlier.
        list_del(&node->list);
        call_rcu(&node->rcu, alt_free_rcu);
    }
}

net_device *__dev_get_by_name(net *net, const char *name)
{
    netdev_name_node *node = netdev_name_node_lookup(net, name);
    return node ? node->dev : nullptr;
}

net_device *dev_get_by_name_rcu(net *net, const char *name)
{
    netdev_name_node *node = netdev_name_node_lookup_rcu(net, name);
    return node ? node->dev : nullptr;
}

// The length compared is the device's own addr_len, so ha must hold that many bytes for any device
// of the given type. The first match in list order wins, under the caller's RCU read section.
net_device *dev_getbyhwaddr_rcu(net *net, unsigned short type, const u8 *ha)
{
    for (net_device *d : list_entries_rcu(&net->devices->dev_base_head, &net_device::dev_list)) {
        if (d->type == type && memcmp(d->dev_addr, ha, d->addr_len) == 0)
            return d;
    }
    return nullptr;
}

net_device *dev_get_by_name(net *net, const char *name)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, name);
    // The reference is taken before the read section ends; afterwards the device could be freed.
    // The caller must drop it.
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

net_device *__dev_get_by_index(net *net, int ifindex)
{
    for (hlist_node *n = dev_index_hash(net, ifindex)->first; n; n = n->next) {
        auto *dev = container_of(n, net_device, index_hlist);
        if (dev->ifindex == ifindex)
            return dev;
    }
    return nullptr;
}

net_device *dev_get_by_index_rcu(net *net, int ifindex)
{
    for (hlist_node *n = rcu_dereference(dev_index_hash(net, ifindex)->first); n; n = rcu_dereference(n->next)) {
        auto *dev = container_of(n, net_device, index_hlist);
        if (dev->ifindex == ifindex)
            return dev;
    }
    return nullptr;
}

net_device *dev_get_by_index(net *net, int ifindex)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

// Claims an index without attaching a device: a null entry keeps the slot occupied until
// list_netdevice stores the pointer. Zero asks for any free number.
int dev_index_reserve(net *net, u32 ifindex)
{
    if (int(ifindex) < 0)
        return -EINVAL;
    // A free index 7 returns 7; if it is taken, the insert's -EBUSY is returned instead, which the
    // namespace move uses to fall back to a free number.
    if (ifindex)
        return xa_insert(&net->devices->dev_by_index, ifindex, nullptr, GFP_KERNEL) ?: int(ifindex);
    u32 id = 0;
    u32 next = u32(net->last_ifindex);
    xa_lock(&net->devices->dev_by_index);
    // The search continues from the last number handed out, so a freed index is not reused at
    // once. It wraps to 1 at the top of the range.
    int err = __xa_alloc_cyclic(&net->devices->dev_by_index, &id, nullptr, XA_LIMIT(1, 0x7fffffffu), &next, GFP_KERNEL);
    xa_unlock(&net->devices->dev_by_index);
    // A wrapped search reports 1, which is still success, so only negative values are errors.
    if (err < 0)
        return err;
    net->last_ifindex = int(next);
    return int(id);
}

// Expects a slot that is reserved but has no device: erasing that yields null, while a device
// still stored there sets off the warning.
void dev_index_release(net *net, int ifindex) { WARN_ON(xa_erase(&net->devices->dev_by_index, ifindex)); }

constinit seqlock_t devnet_rename_sem = __SEQLOCK_UNLOCKED(devnet_rename_sem);

// Names change under RTNL inside the rename lock; a copy taken across a change is taken again.
void netdev_copy_name(net_device *dev, char *buffer)
{
    unsigned int seq;
    // Readers take no lock that blocks a rename. If a writer ran during the copy, the sequence
    // number differs and the possibly mixed text is overwritten by another pass.
    do {
        seq = read_seqbegin(&devnet_rename_sem);
        strscpy(buffer, dev->name, IFNAMSIZ);
    } while (read_seqretry(&devnet_rename_sem, seq));
}

void netdev_name_node_add(net *net, netdev_name_node *node) { name_node_add(net, node); }
void netdev_name_node_del(netdev_name_node *node) { hlist_del_rcu(&node->hlist); }

int netdev_get_name(net *net, char *buffer, int ifindex)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        netdev_copy_name(dev, buffer);
    rcu_read_unlock();
    // Outside the read section the pointer is tested but not followed.
    return dev ? 0 : -ENODEV;
}

// A '%' means the name is still an unexpanded template, which would mislead in a log.
const char *netdev_name(const net_device *dev)
{
    if (!dev->name[0] || strchr(dev->name, '%'))
        return "(unnamed net_device)";
    return dev->name;
}

// The texts carry their own leading space and a registered device gives an empty string, so the
// result can follow the name directly.
const char *netdev_reg_state(const net_device *dev)
{
    switch (dev->reg_state) {
    case NETREG_UNINITIALIZED:
        return " (uninitialized)";
    case NETREG_REGISTERED:
        return "";
    case NETREG_UNREGISTERING:
        return " (unregistering)";
    case NETREG_UNREGISTERED:
        return " (unregistered)";
    case NETREG_RELEASED:
        return " (released)";
    case NETREG_DUMMY:
        return " (dummy)";
    }
    WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
    return " (unknown)";
}

// A length of zero clears the alias. The input needs no terminator, since one is added to the
// copy; success returns the length.
int netif_set_alias(net_device *dev, const char *alias, size_t len)
{
    if (len > NETDEV_ALIAS_MAX)
        return -EINVAL;
    dev_ifalias *new_alias = nullptr;
    if (len) {
        new_alias = static_cast<dev_ifalias *>(kmalloc(sizeof(*new_alias) + len + 1, GFP_KERNEL));
        if (!new_alias)
            return -ENOMEM;
        memcpy(new_alias->ifalias, alias, len);
        new_alias->ifalias[len] = '\0';
    }
    mutex_lock(&ifalias_mutex);
    // Reading the old pointer and storing the new one under the mutex ensures that two concurrent
    // setters do not both free the same alias. Readers may still hold the old text, so it is freed
    // after a grace period.
    dev_ifalias *old = dev->ifalias;
    rcu_assign_pointer(dev->ifalias, new_alias);
    mutex_unlock(&ifalias_mutex);
    if (old)
        kfree_rcu(old, &dev_ifalias::rcuhead);
    return int(len);
}

int dev_get_alias(const net_device *dev, char *buffer, size_t len)
{
    int ret = 0;
    rcu_read_lock();
    const dev_ifalias *alias = rcu_dereference(dev->ifalias);
    // snprintf returns the full alias length even when the buffer was too small, so a result of
    // len or more means truncation. Without an alias the result is 0 and the buffer is left
    // untouched.
    if (alias)
        ret = snprintf(buffer, len, "%s", alias->ifalias);
    rcu_read_unlock();
    return ret;
}

void __netdev_printk(const char *level, const net_device *dev, va_format *vaf)
{
    if (dev)
        printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
    else
        printk("%s(NULL net_device): %pV", level, vaf);
}

void netdev_printk(const char *level, const net_device *dev, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The format and its arguments travel by pointer and are expanded by %pV inside one printk, so
    // prefix and message stay in one record. They must be used before va_end.
    va_format vaf = {.fmt = format, .va = &args};
    __netdev_printk(level, dev, &vaf);
    va_end(args);
}

// Each level needs a real variadic body, because one function cannot pass its "..." on to another.
#define NETDEV_LEVEL(FN, LEVEL)                                                                    \
    void FN(const net_device *dev, const char *format, ...)                                    \
    {                                                                                          \
        va_list args;                                                                          \
        va_start(args, format);                                                                \
        va_format vaf = {.fmt = format, .va = &args};                                          \
        __netdev_printk(LEVEL, dev, &vaf);                                                     \
        va_end(args);                                                                          \
    }
NETDEV_LEVEL(netdev_emerg, KERN_EMERG)
NETDEV_LEVEL(netdev_alert, KERN_ALERT)
NETDEV_LEVEL(netdev_crit, KERN_CRIT)
NETDEV_LEVEL(netdev_err, KERN_ERR)
NETDEV_LEVEL(netdev_warn, KERN_WARNING)
NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
NETDEV_LEVEL(netdev_info, KERN_INFO)
#undef NETDEV_LEVEL

void list_netdevice(net_device *dev)
{
    net *net = dev_net(dev);
    ASSERT_RTNL();
    // The name node must exist and the index be reserved in this namespace before the call.
    // Initialise the device fully first, as readers can find it from here on.
    list_add_tail_rcu(&dev->dev_list, &net->devices->dev_base_head);
    name_node_add(net, dev->name_node);
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
    for (netdev_name_node *alt : list_entries(&dev->name_node->list, &netdev_name_node::list))
        name_node_add(net, alt);
    // The slot was reserved earlier, so this replaces the null entry and is not expected to need
    // memory.
    WARN_ON(xa_is_err(xa_store(&net->devices->dev_by_index, dev->ifindex, dev, GFP_KERNEL)));
    // Each change to the list moves the generation on; after 0xffffffff it skips 0 and becomes 1.
    if (++net->dev_list_gen == 0)
        net->dev_list_gen = 1;
}

void unlist_netdevice(net_device *dev)
{
    net *net = dev_net(dev);
    ASSERT_RTNL();
    // Erasing the entry also gives up the index, so a device that is listed again needs a new
    // reservation.
    xa_erase(&net->devices->dev_by_index, dev->ifindex);
    // The alternative names leave the hash but stay on the device's own list, ready for
    // list_netdevice to hash again or for the flush to free.
    for (netdev_name_node *alt : list_entries(&dev->name_node->list, &netdev_name_node::list))
        hlist_del_rcu(&alt->hlist);
    list_del_rcu(&dev->dev_list);
    hlist_del_rcu(&dev->name_node->hlist);
    hlist_del_rcu(&dev->index_hlist);
    if (++net->dev_list_gen == 0)
        net->dev_list_gen = 1;
}

int netdev_names_init(net *net)
{
    auto *nd = static_cast<netdev_ns *>(kzalloc(sizeof(netdev_ns), GFP_KERNEL));
    if (!nd)
        return -ENOMEM;
    INIT_LIST_HEAD(&nd->dev_base_head);
    nd->dev_name_head = static_cast<hlist_head *>(kcalloc(NETDEV_HASHENTRIES, sizeof(hlist_head), GFP_KERNEL));
    nd->dev_index_head = static_cast<hlist_head *>(kcalloc(NETDEV_HASHENTRIES, sizeof(hlist_head), GFP_KERNEL));
    // Either table may have failed; kfree accepts null, so one path covers both cases.
    if (!nd->dev_name_head || !nd->dev_index_head) {
        kfree(nd->dev_name_head);
        kfree(nd->dev_index_head);
        kfree(nd);
        return -ENOMEM;
    }
    // Allocation in this map starts at 1, leaving 0 free to mean "choose an index" in
    // dev_index_reserve.
    xa_init_flags(&nd->dev_by_index, XA_FLAGS_ALLOC1);
    net->devices = nd;
    return 0;
}

void netdev_names_exit(net *net)
{
    netdev_ns *nd = net->devices;
    // Devices must be gone by now, as the tables they are linked into are about to be freed; the
    // initial namespace is exempt from the check.
    if (net != &init_net)
        WARN_ONCE(!list_empty(&nd->dev_base_head), "netdev_exit: devices left in a dying namespace\n");
    kfree(nd->dev_name_head);
    kfree(nd->dev_index_head);
    // Frees the map's internal storage, not the devices its entries point to.
    xa_destroy(&nd->dev_by_index);
    kfree(nd);
    net->devices = nullptr;
}

} // namespace vorel
