// The MINI IPC link: discovery of the firmware's rings through the device tree, posting
// requests, polling for replies and matching them by code and tag, and the start-up self-test.
// The link is polled; no interrupt handler is installed.
#include "hlwd-ipc.h"

#include <asm/io.h>
#include <vorel/delay.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_irq.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

constexpr unsigned IPC_PPC_INDEXES = 0x00 / 4; // out_head << 16 | in_tail
constexpr unsigned IPC_DOORBELL = 0x04 / 4;
constexpr unsigned IPC_FW_INDEXES = 0x08 / 4; // in_head << 16 | out_tail
constexpr unsigned IPC_WAIT_MS = 5;
constexpr u32 IPC_WAIT_REPORT = 200;     // waits between two "stuck" messages
constexpr u32 IPC_WAIT_CEILING = 10000;  // the request is abandoned at the next wait
constexpr unsigned IPC_HEADER_SIZE = 24;
constexpr unsigned IPC_MSG_WORDS = 8;

static constinit ipc_link *current_link = nullptr;

ipc_link *ipc_get_state() { return current_link; }
u32 ipc_get_flavor() { return current_link ? current_link->flavor : u32(-1); }

static ipc_mini_state *mini_of(ipc_link *link)
{
    if (!link || link->flavor != IPC_FLAVOR_MINI)
        return nullptr;
    return link->mini;
}

static bool in_queue_full(const ipc_link *link, const ipc_mini_state *st, u32 *in_head)
{
    *in_head = in_be32(link->regs + IPC_FW_INDEXES) >> 16;
    return ((st->in_tail + 1u) & (st->in_entries - 1)) == *in_head;
}

int ipc_post_mini_words(u32 code, u32 tag, u32 count, const u32 *args)
{
    ipc_link *link = current_link;
    ipc_mini_state *st = mini_of(link);
    if (!st)
        return -EINVAL;
    if (count > IPC_MINI_MAX_ARGS)
        count = IPC_MINI_MAX_ARGS;

    u32 in_head;
    if (in_queue_full(link, st, &in_head)) {
        pr_warn("hlwd-ipc-mini: in queue full, this might be bad...\n");
        for (u32 waits = 0;;) {
            if (!in_queue_full(link, st, &in_head))
                break;
            if (waits == IPC_WAIT_CEILING) {
                pr_crit("hlwd-ipc-mini: abandoning all hope for submitting this request, Starlet is locked up; "
                        "please reboot the system to restore functionality.\n");
                return -ETIMEDOUT;
            }
            msleep(IPC_WAIT_MS);
            waits++;
            if (waits > IPC_WAIT_REPORT && waits % IPC_WAIT_REPORT == 0)
                pr_err("hlwd-ipc-mini: Starlet is probably stuck!  Still waiting on inhead %d != %d\n", int(in_head),
                       int((st->in_tail + 1u) & (st->in_entries - 1)));
        }
    }

    volatile u32 *entry = st->in_queue + st->in_tail * IPC_MSG_WORDS;
    out_be32(entry + 0, code);
    out_be32(entry + 1, tag);
    for (u32 i = 0; i < count; i++)
        out_be32(entry + 2 + i, args[i]);
    st->in_tail = u16((st->in_tail + 1u) & (st->in_entries - 1));
    u32 v = in_be32(link->regs + IPC_PPC_INDEXES);
    out_be32(link->regs + IPC_PPC_INDEXES, (v & 0xffff0000) | st->in_tail);
    out_be32(link->regs + IPC_DOORBELL, 1);
    return 0;
}

int ipc_vpost_mini(u32 code, u32 tag, u32 count, va_list ap)
{
    u32 args[IPC_MINI_MAX_ARGS] = {};
    if (count > IPC_MINI_MAX_ARGS)
        count = IPC_MINI_MAX_ARGS;
    for (u32 i = 0; i < count; i++)
        args[i] = va_arg(ap, u32);
    return ipc_post_mini_words(code, tag, count, args);
}

int ipc_post_mini(u32 code, u32 tag, u32 count, ...)
{
    va_list ap;
    va_start(ap, count);
    int ret = ipc_vpost_mini(code, tag, count, ap);
    va_end(ap);
    return ret;
}

int ipc_receive_mini(ipc_mini_message *msg, u32 limit)
{
    ipc_link *link = current_link;
    ipc_mini_state *st = mini_of(link);
    if (!st)
        return -EINVAL;
    for (u32 waits = 0;;) {
        u32 out_tail = in_be32(link->regs + IPC_FW_INDEXES) & 0xffff;
        if (out_tail != st->out_head) {
            volatile u32 *entry = st->out_queue + st->out_head * IPC_MSG_WORDS;
            msg->code = in_be32(entry + 0);
            msg->tag = in_be32(entry + 1);
            for (unsigned i = 0; i < IPC_MINI_MAX_ARGS; i++)
                msg->args[i] = in_be32(entry + 2 + i);
            st->out_head = u16((st->out_head + 1u) & (st->out_entries - 1));
            u32 v = in_be32(link->regs + IPC_PPC_INDEXES);
            out_be32(link->regs + IPC_PPC_INDEXES, u32(st->out_head) << 16 | (v & 0xffff));
            return 0;
        }
        if (waits == IPC_WAIT_CEILING) {
            pr_crit("hlwd-ipc-mini: abandoning all hope for receiving this request, Starlet is locked up; "
                    "please reboot the system to restore functionality.\n");
            memset(msg, 0, sizeof(*msg));
            return -ETIMEDOUT;
        }
        msleep(IPC_WAIT_MS);
        waits++;
        if (waits > IPC_WAIT_REPORT && waits % IPC_WAIT_REPORT == 0)
            pr_warn("hlwd-ipc-mini: Starlet might be stuck!  Still waiting on outtail %d == %d\n", int(out_tail),
                    int(st->out_head));
        if (limit > 1 && waits > limit) {
            memset(msg, 0, sizeof(*msg));
            return -ETIMEDOUT;
        }
    }
}

int ipc_receive_tagged_mini(ipc_mini_message *msg, u32 code, u32 tag, u32 limit, u32 tries)
{
    int ret = ipc_receive_mini(msg, limit);
    if (ret)
        return ret;
    while (msg->code != code || msg->tag != tag) {
        pr_warn("hlwd-ipc-mini: Got response with wrong info!  Expecting: code=%d, tag=%d; Received: code=%d, "
                "tag=%d\n",
                int(code), int(tag), int(msg->code), int(msg->tag));
        if (tries <= 1)
            return -ETIMEDOUT;
        tries--;
        ret = ipc_receive_mini(msg, limit);
        if (ret)
            return ret;
    }
    return 0;
}

int ipc_exchange_mini(ipc_mini_message *msg, u32 code, u32 limit, u32 tries, u32 count, ...)
{
    ipc_mini_state *st = mini_of(current_link);
    if (!st)
        return -EINVAL;
    u32 tag = st->next_tag;
    va_list ap;
    va_start(ap, count);
    int ret = ipc_vpost_mini(code, tag, count, ap);
    va_end(ap);
    if (ret)
        return ret;
    ret = ipc_receive_tagged_mini(msg, code, tag, limit, tries);
    if (ret)
        return ret;
    st->next_tag++;
    return 0;
}

// A queue size the header may declare: a power of two, 1 to 65536 entries.
static bool valid_entries(u32 n) { return n && n <= IPC_MINI_MAX_ENTRIES && !(n & (n - 1)); }

static void free_mini(ipc_mini_state *st)
{
    if (st->out_queue)
        iounmap(st->out_queue);
    if (st->in_queue)
        iounmap(st->in_queue);
    memunmap(st->header);
    kfree(st);
}

int ipc_init_mini(ipc_link *link)
{
    device_node *np = of_find_compatible_node(nullptr, nullptr, "fail0verflow,mini-ipc");
    if (!np) {
        pr_err("hlwd-ipc-mini: no fail0verflow,mini-ipc node found\n");
        return -ENODEV;
    }
    int len = 0;
    const void *prop = of_get_property(np, "infohdr", &len);
    u32 ptr_pa = prop && len == 4 ? get_unaligned_be32(static_cast<const u8 *>(prop)) : 0;
    of_node_put(np);
    if (!prop || len != 4) {
        pr_err("hlwd-ipc-mini: infohdr property not found or invalid\n");
        return -ENODEV;
    }

    void *ptr = memremap(ptr_pa, 4, MEMREMAP_WB);
    if (!ptr) {
        pr_err("hlwd-ipc-mini: memremap failed for infohdr ptr\n");
        return -ENOMEM;
    }
    u32 header_pa = get_unaligned_be32(static_cast<const u8 *>(ptr));
    memunmap(ptr);

    auto *header = static_cast<u8 *>(memremap(header_pa, IPC_HEADER_SIZE, MEMREMAP_WB));
    if (!header) {
        pr_err("hlwd-ipc-mini: memremap failed for infohdr\n");
        return -ENOMEM;
    }
    if (memcmp(header, "IPC", 3)) {
        pr_err("hlwd-ipc-mini: invalid MINI IPC magic\n");
        memunmap(header);
        return -EINVAL;
    }
    if (header[3] != 1) {
        pr_err("hlwd-ipc-mini: unknown IPC version %d\n", header[3]);
        memunmap(header);
        return -EINVAL;
    }
    auto word = [header](unsigned off) { return get_unaligned_be32(header + off); };
    u32 in_pa = word(8), in_entries = word(12), out_pa = word(16), out_entries = word(20);
    // The firmware's figures decide every ring index: refuse sizes the masks cannot take.
    if (!valid_entries(in_entries) || !valid_entries(out_entries)) {
        pr_err("hlwd-ipc-mini: invalid queue sizes %u/%u\n", in_entries, out_entries);
        memunmap(header);
        return -EINVAL;
    }

    auto *st = static_cast<ipc_mini_state *>(kzalloc(sizeof(ipc_mini_state), GFP_KERNEL));
    if (!st) {
        pr_err("hlwd-ipc-mini: state allocation failed\n");
        memunmap(header);
        return -ENOMEM;
    }
    st->header = header;
    st->in_entries = in_entries;
    st->out_entries = out_entries;
    st->in_queue = static_cast<volatile u32 *>(ioremap(in_pa, in_entries * 32));
    if (!st->in_queue) {
        pr_err("hlwd-ipc-mini: failed to map in_queue at %p\n", reinterpret_cast<void *>(uintptr_t(in_pa)));
        free_mini(st);
        return -ENOMEM;
    }
    st->out_queue = static_cast<volatile u32 *>(ioremap(out_pa, out_entries * 32));
    if (!st->out_queue) {
        pr_err("hlwd-ipc-mini: failed to map out_queue at %p\n", reinterpret_cast<void *>(uintptr_t(out_pa)));
        free_mini(st);
        return -ENOMEM;
    }

    // Continue where the firmware's view of an earlier kernel stopped; the register comes from
    // outside, so its indexes are kept inside the rings.
    u32 v = in_be32(link->regs + IPC_PPC_INDEXES);
    st->out_head = u16((v >> 16) & (out_entries - 1));
    st->in_tail = u16(v & (in_entries - 1));
    st->next_tag = 1;
    link->mini = st;
    pr_err("hlwd-ipc-mini: initial in tail: %d, out head: %d\n", st->in_tail, st->out_head);

    ipc_mini_message msg;
    pr_err("hlwd-ipc-mini: running trivial tests:\n");
    int ret = ipc_exchange_mini(&msg, IPC_MINI_CODE_FAST_PING, 3, 1, 0);
    pr_err("hlwd-ipc-mini:  * fast ping: %d\n", ret);
    ret = ipc_exchange_mini(&msg, IPC_MINI_CODE_SLOW_PING, 3, 1, 0);
    pr_err("hlwd-ipc-mini:  * slow ping: %d\n", ret);
    ret = ipc_exchange_mini(&msg, IPC_MINI_CODE_GETVERS, 3, 1, 0);
    pr_err("hlwd-ipc-mini:  * getvers: %d (version: 0x%08x)\n", ret, msg.args[0]);
    return 0;
}

int ipc_probe(platform_device *pdev)
{
    device_node *np = pdev->dev.of_node;
    resource res;
    int err = of_address_to_resource(np, 0, &res);
    if (err) {
        pr_err("no io memory range found (%d)\n", err);
        return err;
    }
    unsigned int irq = irq_of_parse_and_map(np, 0);
    pr_info("hlwd-ipc: got address: 0x%08x, size %d, IRQ %d\n", u32(res.start), int(resource_size(&res)), int(irq));
    auto *regs = static_cast<volatile u32 *>(ioremap(res.start, resource_size(&res)));
    if (!regs)
        return -ENOMEM;
    auto *link = static_cast<ipc_link *>(kzalloc(sizeof(ipc_link), GFP_KERNEL));
    if (!link) {
        iounmap(regs);
        return -ENOMEM;
    }
    link->regs = regs;
    link->flavor = IPC_FLAVOR_MINI;
    current_link = link;
    platform_set_drvdata(pdev, link);
    err = ipc_init_mini(link);
    if (err) {
        // Posts and receives fail with -EINVAL from now on.
        current_link = nullptr;
        platform_set_drvdata(pdev, nullptr);
        iounmap(regs);
        kfree(link);
    }
    return err;
}

void ipc_remove(platform_device *pdev)
{
    auto *link = static_cast<ipc_link *>(platform_get_drvdata(pdev));
    if (!link)
        return;
    if (current_link == link)
        current_link = nullptr;
    if (link->mini)
        free_mini(link->mini);
    iounmap(link->regs);
    kfree(link);
    platform_set_drvdata(pdev, nullptr);
}

static void ipc_shutdown(platform_device *) {}

static constexpr of_device_id ipc_of_match[] = {
    {.compatible = "nintendo,hollywood-ipc"},
    {},
};

constinit platform_driver ipc_driver = {
    .probe = ipc_probe,
    .remove = ipc_remove,
    .shutdown = ipc_shutdown,
    .driver = {.name = "hlwd-ipc", .of_match_table = ipc_of_match},
};

int ipc_init_module()
{
    pr_info("%s loading\n", "Nintendo Wii \"Hollywood\" IPC support");
    return platform_driver_register(&ipc_driver);
}
device_initcall(ipc_init_module);
// The character device comes after the link's driver.
device_initcall(ipc_mini_dev_init);

} // namespace vorel
