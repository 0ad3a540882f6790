// Device-tree interrupts: a node's specifier is found through "interrupts-extended" or its
// interrupt parent's "#interrupt-cells", then followed through the "interrupt-map" of each nexus
// above it until a controller decodes it; the interrupt core maps the result.  Parent links may
// form cycles in a malformed tree, so every walk is bounded by the tree's node count.
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>
#include <vorel/list.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_irq.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

device_node *of_irq_find_parent(device_node *child)
{
    device_node *p = child;
    if (!p)
        return nullptr;
    for (int steps = of_count_nodes(); steps >= 0; steps--) {
        u32 parent;
        if (of_property_read_u32(p, "interrupt-parent", &parent))
            p = of_get_parent(p);
        else
            p = of_find_node_by_phandle(parent);
        if (!p || of_get_property(p, "#interrupt-cells", nullptr))
            return p;
    }
    return nullptr;
}

const u32 *of_irq_parse_imap_parent(const u32 *imap, int len, of_phandle_args *out_irq)
{
    if (len < 1)
        return nullptr;
    device_node *np = of_find_node_by_phandle(get_unaligned_be32(imap));
    imap++;
    len--;
    u32 intsize, addrsize;
    if (!np || of_property_read_u32(np, "#interrupt-cells", &intsize))
        return nullptr;
    if (of_property_read_u32(np, "#address-cells", &addrsize))
        addrsize = 0;
    if (WARN_ON(u64(addrsize) + intsize > MAX_PHANDLE_ARGS))
        return nullptr;
    if (u32(len) < addrsize + intsize)
        return nullptr;
    imap += addrsize;
    for (u32 i = 0; i < intsize; i++)
        out_irq->args[i] = get_unaligned_be32(imap++);
    out_irq->np = np;
    out_irq->args_count = int(intsize);
    return imap;
}

namespace {

// Controllers that decode their own "interrupt-map".
const char *const of_irq_imap_abusers[] = {
    "CBEA,platform-spider-pic", "sti,platform-spider-pic", "realtek,rtl-intc",  "fsl,ls1021a-extirq",
    "fsl,ls1043a-extirq",       "fsl,ls1088a-extirq",      "renesas,rza1-irqc", "pasemi,rootbus",
};

bool is_imap_abuser(const device_node *np)
{
    for (const char *c : of_irq_imap_abusers)
        if (of_device_is_compatible(np, c))
            return true;
    return false;
}

} // namespace

int of_irq_parse_raw(const u32 *addr, of_phandle_args *out_irq)
{
    u32 initial_match_array[MAX_PHANDLE_ARGS];
    const u32 *match_array = initial_match_array;
    u32 dummy_imask[MAX_PHANDLE_ARGS];
    for (u32 &m : dummy_imask)
        m = ~0u;
    device_node *ipar = out_irq->np;
    u32 intsize;
    // The first node from the specifier's up that has "#interrupt-cells".
    for (int steps = of_count_nodes();; steps--) {
        if (!ipar || steps < 0)
            return -EINVAL;
        if (!of_property_read_u32(ipar, "#interrupt-cells", &intsize))
            break;
        ipar = of_irq_find_parent(ipar);
    }
    if (out_irq->args_count != int(intsize))
        return -EINVAL;
    // The unit-address size: the first "#address-cells" up the plain parents, else 2.
    u32 addrsize = 2;
    for (device_node *tnode = ipar; tnode; tnode = tnode->parent)
        if (!of_property_read_u32(tnode, "#address-cells", &addrsize))
            break;
    if (WARN_ON(u64(addrsize) + intsize > MAX_PHANDLE_ARGS))
        return -EFAULT;
    for (u32 i = 0; i < addrsize; i++)
        initial_match_array[i] = addr ? addr[i] : 0;
    for (u32 i = 0; i < intsize; i++)
        put_unaligned_be32(out_irq->args[i], &initial_match_array[addrsize + i]);

    // Each nexus translates the key into its parent's space; cycles end at the node count.
    for (int steps = of_count_nodes(); ipar; steps--) {
        if (steps < 0)
            return -EINVAL;
        if (of_property_read_bool(ipar, "interrupt-controller") &&
            (!of_get_property(ipar, "interrupt-map", nullptr) || is_imap_abuser(ipar)))
            return 0;
        if (addrsize && !addr)
            return -EINVAL;
        int imaplen;
        const u32 *imap = static_cast<const u32 *>(of_get_property(ipar, "interrupt-map", &imaplen));
        if (!imap) {
            ipar = of_irq_find_parent(ipar);
            if (!ipar)
                return -ENOENT;
            continue;
        }
        imaplen /= 4;
        int mlen;
        const u32 *imask = static_cast<const u32 *>(of_get_property(ipar, "interrupt-map-mask", &mlen));
        // Without a mask (or with one too short to cover the key) every cell compares whole.
        if (!imask || mlen / 4 < int(addrsize + intsize))
            imask = dummy_imask;
        bool match = false;
        while (imaplen > int(addrsize + intsize + 1)) {
            match = true;
            for (u32 i = 0; i < addrsize + intsize; i++, imaplen--)
                match &= !((match_array[i] ^ *imap++) & imask[i]);
            const u32 *oldimap = imap;
            imap = of_irq_parse_imap_parent(oldimap, imaplen, out_irq);
            if (!imap)
                return -EINVAL;
            match &= of_device_is_available(out_irq->np);
            if (match)
                break;
            imaplen -= int(imap - oldimap);
        }
        if (!match)
            return -EINVAL;
        // The key in the parent's space: its unit address and specifier, just before imap.
        u32 newaddrsize;
        if (of_property_read_u32(out_irq->np, "#address-cells", &newaddrsize))
            newaddrsize = 0;
        u32 newintsize = u32(out_irq->args_count);
        match_array = imap - newaddrsize - newintsize;
        if (ipar == out_irq->np)
            return 0;
        intsize = newintsize;
        addrsize = newaddrsize;
        ipar = out_irq->np;
    }
    return -ENOENT;
}

int of_irq_parse_one(device_node *device, int index, of_phandle_args *out_irq)
{
    if (!device || index < 0)
        return -EINVAL;
    // Up to three cells of "reg" as the unit address.
    u32 addr_buf[3] = {0, 0, 0};
    int len;
    const u32 *addr = static_cast<const u32 *>(of_get_property(device, "reg", &len));
    if (addr)
        memcpy(addr_buf, addr, size_t(len / 4 < 3 ? (len / 4) * 4 : 12));
    if (!of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq))
        return of_irq_parse_raw(addr_buf, out_irq);
    device_node *p = of_irq_find_parent(device);
    if (!p)
        return -EINVAL;
    u32 intsize;
    if (of_property_read_u32(p, "#interrupt-cells", &intsize) || intsize > MAX_PHANDLE_ARGS)
        return -EINVAL;
    out_irq->np = p;
    out_irq->args_count = int(intsize);
    for (u32 i = 0; i < intsize; i++) {
        int res = of_property_read_u32_index(device, "interrupts", u32(index) * intsize + i, out_irq->args + i);
        if (res)
            return res;
    }
    return of_irq_parse_raw(addr_buf, out_irq);
}

unsigned int irq_of_parse_and_map(device_node *dev, int index)
{
    of_phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    return irq_create_of_mapping(&oirq);
}

int of_irq_get(device_node *dev, int index)
{
    of_phandle_args oirq;
    int rc = of_irq_parse_one(dev, index, &oirq);
    if (rc)
        return rc;
    irq_domain *domain = irq_find_matching_host(oirq.np, DOMAIN_BUS_WIRED);
    if (!domain)
        domain = irq_find_matching_host(oirq.np, DOMAIN_BUS_ANY);
    if (!domain)
        return -EPROBE_DEFER;
    return int(irq_create_of_mapping(&oirq));
}

int of_irq_get_byname(device_node *dev, const char *name)
{
    if (!name)
        return -EINVAL;
    int index = of_property_match_string(dev, "interrupt-names", name);
    if (index < 0)
        return index;
    return of_irq_get(dev, index);
}

int of_irq_count(device_node *dev)
{
    of_phandle_args irq;
    int nr = 0;
    while (of_irq_parse_one(dev, nr, &irq) == 0)
        nr++;
    return nr;
}

int of_irq_to_resource(device_node *dev, int index, resource *r)
{
    int irq = of_irq_get(dev, index);
    if (irq < 0)
        return irq;
    if (r && irq) {
        const char *name = nullptr;
        memset(r, 0, sizeof(*r));
        of_property_read_string_index(dev, "interrupt-names", index, &name);
        r->start = r->end = resource_size_t(irq);
        irq_data *d = irq_get_irq_data(unsigned(irq));
        r->flags = IORESOURCE_IRQ | (d ? irqd_get_trigger_type(d) & IRQ_TYPE_SENSE_MASK : 0);
        r->name = name ? name : (dev ? dev->full_name : "<no-node>");
    }
    return irq;
}

int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs)
{
    int i;
    for (i = 0; i < nr_irqs; i++, res++)
        if (of_irq_to_resource(dev, i, res) <= 0)
            break;
    return i;
}

int of_imap_parser_init(of_imap_parser *parser, device_node *node, of_imap_item *item)
{
    u32 tmp;
    int ret = of_property_read_u32(node, "#interrupt-cells", &tmp);
    if (ret)
        return ret;
    u32 parent_offset = u32(of_bus_n_addr_cells(node)) + tmp;
    if (parent_offset > ARRAY_SIZE(item->child_imap)) {
        WARN(true, "child part size = %u, cannot fit in array of %zu items", parent_offset,
             ARRAY_SIZE(item->child_imap));
        return -EINVAL;
    }
    int len;
    parser->imap = static_cast<const u32 *>(of_get_property(node, "interrupt-map", &len));
    if (!parser->imap)
        return -ENOENT;
    parser->node = node;
    parser->parent_offset = parent_offset;
    parser->imap_end = parser->imap + len / 4;
    memset(item, 0, sizeof(*item));
    item->child_imap_count = parent_offset;
    return 0;
}

of_imap_item *of_imap_parser_one(of_imap_parser *parser, of_imap_item *item)
{
    if (parser->imap_end - parser->imap <= ptrdiff_t(parser->parent_offset) + 1)
        return nullptr;
    for (u32 i = 0; i < parser->parent_offset; i++)
        item->child_imap[i] = get_unaligned_be32(parser->imap + i);
    const u32 *imap = of_irq_parse_imap_parent(parser->imap + parser->parent_offset,
                                               int(parser->imap_end - parser->imap) - int(parser->parent_offset),
                                               &item->parent_args);
    if (!imap)
        return nullptr;
    parser->imap = imap;
    return item;
}

namespace {

struct of_intc_desc {
    list_head list;
    of_irq_init_cb_t irq_init_cb;
    device_node *dev;
    device_node *interrupt_parent;
};

} // namespace

void of_irq_init(const of_device_id *matches)
{
    list_head intc_desc_list, intc_parent_list;
    INIT_LIST_HEAD(&intc_desc_list);
    INIT_LIST_HEAD(&intc_parent_list);

    const of_device_id *match;
    for (device_node *np = of_find_matching_node_and_match(nullptr, matches, &match); np;
         np = of_find_matching_node_and_match(np, matches, &match)) {
        if (!of_property_read_bool(np, "interrupt-controller") || !of_device_is_available(np))
            continue;
        if (!match->data) {
            const char *compat = nullptr;
            of_property_read_string(np, "compatible", &compat);
            WARN(true, "of_irq_init: no init function for %s\n", compat ? compat : "");
            continue;
        }
        auto *desc = static_cast<of_intc_desc *>(kzalloc(sizeof(of_intc_desc), GFP_KERNEL));
        if (!desc)
            goto err;
        desc->irq_init_cb = reinterpret_cast<of_irq_init_cb_t>(const_cast<void *>(match->data));
        desc->dev = np;
        of_phandle_args args;
        if (!of_parse_phandle_with_args(np, "interrupts-extended", "#interrupt-cells", 0, &args))
            desc->interrupt_parent = args.np;
        else if (of_get_property(np, "interrupts", nullptr))
            desc->interrupt_parent = of_irq_find_parent(np);
        else
            desc->interrupt_parent = of_parse_phandle(np, "interrupt-parent", 0);
        if (desc->interrupt_parent == np)
            desc->interrupt_parent = nullptr;
        list_add_tail(&desc->list, &intc_desc_list);
    }

    {
        device_node *parent = nullptr;
        while (!list_empty(&intc_desc_list)) {
            // The controllers whose parent is up, in recording order.
            for (auto *desc : list_entries_safe(&intc_desc_list, &of_intc_desc::list)) {
                if (desc->interrupt_parent != parent)
                    continue;
                list_del(&desc->list);
                desc->dev->flags |= 1ul << OF_POPULATED;
                pr_debug("of_irq_init: init %pOF (%p), parent %p\n", desc->dev, desc->dev, desc->interrupt_parent);
                int ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
                if (ret) {
                    printk(KERN_ERR "OF: %s: Failed to init %pOF (%p), parent %p\n", "of_irq_init", desc->dev, desc->dev,
                           desc->interrupt_parent);
                    desc->dev->flags &= ~(1ul << OF_POPULATED);
                    kfree(desc);
                    continue;
                }
                list_add_tail(&desc->list, &intc_parent_list);
            }
            // The next parent: the first controller brought up.
            if (list_empty(&intc_parent_list)) {
                printk(KERN_ERR "OF: of_irq_init: children remain, but no parents\n");
                break;
            }
            auto *desc = list_first_entry(&intc_parent_list, &of_intc_desc::list);
            list_del(&desc->list);
            parent = desc->dev;
            kfree(desc);
        }
    }
    for (auto *desc : list_entries_safe(&intc_parent_list, &of_intc_desc::list)) {
        list_del(&desc->list);
        kfree(desc);
    }
err:
    for (auto *desc : list_entries_safe(&intc_desc_list, &of_intc_desc::list)) {
        list_del(&desc->list);
        kfree(desc);
    }
}

// This machine's controllers carry no affinity information: the specifier is still parsed and
// converted as a domain would see it, and the answer is "none".
const cpumask *of_irq_get_affinity(device_node *dev, int index)
{
    of_phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return nullptr;
    irq_fwspec fwspec;
    of_phandle_args_to_fwspec(oirq.np, oirq.args, unsigned(oirq.args_count), &fwspec);
    return nullptr;
}

// ---- MSI: the controllers a device's messages go to, through "msi-parent" or an "msi-map".

irq_domain *of_msi_get_domain(device *dev, const device_node *np, int token)
{
    (void)dev;
    of_phandle_args args;
    for (int index = 0; !of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", index, &args); index++)
        if (irq_domain *d = irq_find_matching_host(args.np, token))
            return d;
    return nullptr;
}

// Message-signalled interrupts are set up by their bus's own code on this machine: nothing is
// configured from the tree.
void of_msi_configure(device *dev, const device_node *np)
{
    (void)dev;
    (void)np;
}

u32 of_msi_xlate(device *dev, device_node **msi_np, u32 id_in)
{
    u32 id_out = id_in;
    // A target is always asked for, so that a node without "msi-map" does not end the walk.
    device_node *any = nullptr;
    device_node **target = msi_np ? msi_np : &any;
    for (device *parent = dev; parent; parent = parent->parent) {
        device_node *np = parent->of_node;
        if (!np)
            continue;
        if (!of_map_id(np, id_in, "msi-map", "msi-map-mask", target, &id_out))
            break;
        of_phandle_args args;
        if (!__of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", 0, 0, &args) && !args.args_count &&
            (!*target || *target == args.np)) {
            *target = args.np;
            break;
        }
    }
    return id_out;
}

irq_domain *of_msi_map_get_device_domain(device *dev, u32 id, int token)
{
    device_node *np = nullptr;
    if (!dev->of_node)
        return nullptr;
    of_map_id(dev->of_node, id, "msi-map", "msi-map-mask", &np, nullptr);
    return np ? irq_find_matching_host(np, token) : nullptr;
}

} // namespace vorel
