// Dynamic-reconfiguration memory (see asm/drmem.h): the LMB lists of versions 1 and 2, read
// with the root's address-cell count, walked with their usable-memory cells, rebuilt into
// drmem_info at the late initcall and written back as a cloned property.
#include <asm/drmem.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Turns the device tree's two LMB list formats into one stream of drmem_lmb entries handed to a
// callback, and turns the stored array back into whichever format the node holds. The initcall
// walks the list twice, first to count the entries and then to store them in drmem_info. The LMB
// size must be known before a version-2 list is expanded or sets are compared, so walk_drmem_lmbs
// reads it first. The readers and writers share a moving cell pointer, so the order of their calls
// is the layout of the property.
static constinit drmem_lmb_info __drmem_info = {};
constinit drmem_lmb_info *drmem_info = &__drmem_info;

static constexpr const char *DRMEM_NODE = "/ibm,dynamic-reconfiguration-memory";

// Falls back to one cell when there is no root node.
static int root_addr_cells() { return of_root ? of_n_addr_cells(of_root) : 1; }

// Reads n big-endian 32-bit cells, most significant first, and moves the caller's pointer past
// them. The cells 0x1, 0x80000000 give 0x180000000.
static u64 read_cells(const be32 **prop, int n)
{
    u64 v = of_read_number(reinterpret_cast<const u32 *>(*prop), n);
    *prop += n;
    return v;
}

// Besides returning the size, this stores it in drmem_info, where the version-2 walk and the set
// comparison pick it up. On failure it returns -1 and leaves the stored size as it was.
s64 init_drmem_lmb_size(device_node *dn)
{
    int len;
    const void *prop = of_get_property(dn, "ibm,lmb-size", &len);
    int cells = root_addr_cells();
    if (!prop || len < cells * 4) {
        pr_info("drmem: Could not determine LMB size\n");
        return -1;
    }
    drmem_info->lmb_size = of_read_number(static_cast<const u32 *>(prop), cells);
    return s64(drmem_info->lmb_size);
}

void read_drconf_v1_cell(drmem_lmb *lmb, const be32 **prop)
{
    lmb->base_addr = read_cells(prop, root_addr_cells());
    lmb->drc_index = u32(read_cells(prop, 1));
    // The value is dropped, but the read is needed to bring the pointer to the associativity
    // index.
    read_cells(prop, 1); // reserved
    lmb->aa_index = u32(read_cells(prop, 1));
    lmb->flags = u32(read_cells(prop, 1));
    lmb->nid = 0;
}

// Reads one set: the number of LMBs in it, then the description of its first LMB. The caller
// derives the others.
void read_drconf_v2_cell(u32 *seq_lmbs, drmem_lmb *first, const be32 **prop)
{
    *seq_lmbs = u32(read_cells(prop, 1));
    first->base_addr = read_cells(prop, root_addr_cells());
    first->drc_index = u32(read_cells(prop, 1));
    first->aa_index = u32(read_cells(prop, 1));
    first->flags = u32(read_cells(prop, 1));
    first->nid = 0;
}

// The usable-memory cells of the next LMB: a count, then that many (base, size) pairs.
static const be32 *next_usable(const be32 **usm)
{
    // Without the property the pointer stays null, and every LMB is reported with no usable-memory
    // cells.
    if (!*usm)
        return nullptr;
    const be32 *here = *usm;
    u32 ranges = be32_to_cpu(**usm);
    *usm += 1 + ranges * 2 * unsigned(root_addr_cells());
    return here;
}

// The LMBs of the node's list, whatever its version; false when it has none.
static int for_each_drconf_lmb(device_node *dn, void *data, int (*func)(drmem_lmb *, const be32 **, void *))
{
    int len;
    const be32 *usm = static_cast<const be32 *>(of_get_property(dn, "vorel,drconf-usable-memory", &len));
    const be32 *prop = static_cast<const be32 *>(of_get_property(dn, "ibm,dynamic-memory", &len));
    if (prop) {
        u32 n = u32(read_cells(&prop, 1));
        for (u32 i = 0; i < n; i++) {
            drmem_lmb lmb;
            read_drconf_v1_cell(&lmb, &prop);
            // The pointer for the list has already moved on to the next LMB, and the callback gets
            // the address of the local u. However far it advances u, the walk keeps its place.
            const be32 *u = next_usable(&usm);
            // A non-zero result ends the walk and becomes its return value.
            if (int ret = func(&lmb, u ? &u : nullptr, data))
                return ret;
        }
        return 0;
    }
    prop = static_cast<const be32 *>(of_get_property(dn, "ibm,dynamic-memory-v2", &len));
    // A node with neither list returns 0 just as a completed walk does, but without calling func.
    if (!prop)
        return 0;
    u32 sets = u32(read_cells(&prop, 1));
    u64 lmb_size = drmem_info->lmb_size;
    for (u32 s = 0; s < sets; s++) {
        u32 seq;
        drmem_lmb lmb;
        read_drconf_v2_cell(&seq, &lmb, &prop);
        for (u32 i = 0; i < seq; i++) {
            drmem_lmb one = lmb;
            // A set of 3 at base 0x10000000 with LMB size 0x10000000 and DRC index 0x80000001
            // yields bases 0x10000000, 0x20000000, 0x30000000 and indexes 0x80000001 to
            // 0x80000003. Associativity and flags are the same throughout the set.
            one.base_addr = lmb.base_addr + i * lmb_size;
            one.drc_index = lmb.drc_index + i;
            const be32 *u = next_usable(&usm);
            if (int ret = func(&one, u ? &u : nullptr, data))
                return ret;
        }
    }
    return 0;
}

int walk_drmem_lmbs(device_node *dn, void *data, int (*func)(drmem_lmb *lmb, const be32 **usm, void *data))
{
    if (!dn || init_drmem_lmb_size(dn) < 0)
        return -1;
    return for_each_drconf_lmb(dn, data, func);
}

u64 drmem_lmb_memory_max()
{
    // The result is the end of the last array entry, so it is the highest address only if the list
    // ascends. A last base of 0x30000000 with size 0x10000000 gives 0x40000000.
    if (!drmem_info->n_lmbs)
        return 0;
    return drmem_info->lmbs[drmem_info->n_lmbs - 1].base_addr + drmem_info->lmb_size;
}

// Copies the name but not the value: the caller gets len zeroed bytes to fill. If any allocation
// fails, the others are freed and null is returned.
property *clone_property(property *prop, u32 len)
{
    auto *p = static_cast<property *>(kzalloc(sizeof(property), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->name = kstrdup(prop->name, GFP_KERNEL);
    p->value = kzalloc(len, GFP_KERNEL);
    if (!p->name || !p->value) {
        kfree(p->name);
        kfree(p->value);
        kfree(p);
        return nullptr;
    }
    p->length = int(len);
    return p;
}

// Whether l goes on the set of prev in a version-2 list: the next LMB in address and DRC
// index, with the same associativity and flags.
static bool lmb_continues_set(const drmem_lmb *prev, const drmem_lmb *l)
{
    return prev->aa_index == l->aa_index && prev->flags == l->flags && prev->drc_index + 1 == l->drc_index &&
           prev->base_addr + drmem_info->lmb_size == l->base_addr;
}

static void write_cells(be32 **p, u64 v, int n)
{
    // The lowest 32 bits go to the last cell, the reverse of read_cells. With n = 1 the upper half
    // of v is dropped.
    for (int i = n - 1; i >= 0; i--)
        (*p)[i] = cpu_to_be32(u32(v >> (32 * (n - 1 - i))));
    *p += n;
}

// Keeps the version the node already has. Returns -1 when the node or its list is absent, -ENOMEM
// when the clone fails, and otherwise the result of of_update_property.
int drmem_update_dt()
{
    device_node *dn = of_find_node_by_path(DRMEM_NODE);
    if (!dn)
        return -1;
    int cells = root_addr_cells();
    property *old = of_find_property(dn, "ibm,dynamic-memory", nullptr);
    property *np;
    if (old) {
        // A count, then base, DRC index, reserved, associativity index, flags per LMB.
        np = clone_property(old, u32(4 + drmem_info->n_lmbs * (cells + 4) * 4));
        if (!np)
            return -ENOMEM;
        auto *p = static_cast<be32 *>(np->value);
        write_cells(&p, u64(drmem_info->n_lmbs), 1);
        for (int i = 0; i < drmem_info->n_lmbs; i++) {
            drmem_lmb *l = &drmem_info->lmbs[i];
            write_cells(&p, l->base_addr, cells);
            write_cells(&p, l->drc_index, 1);
            write_cells(&p, 0, 1);
            write_cells(&p, l->aa_index, 1);
            write_cells(&p, l->flags, 1);
        }
    } else {
        old = of_find_property(dn, "ibm,dynamic-memory-v2", nullptr);
        if (!old)
            return -1;
        // Sets of LMBs that follow each other with equal associativity and flags.
        int sets = 0;
        // The sets are counted first because the property's size depends on them. Three sets with
        // two address cells take 4 + 3 * 6 * 4 = 76 bytes. The loop that writes them uses the same
        // test, so it produces exactly this many.
        for (int i = 0; i < drmem_info->n_lmbs; i++)
            if (!i || !lmb_continues_set(&drmem_info->lmbs[i - 1], &drmem_info->lmbs[i]))
                sets++;
        np = clone_property(old, u32(4 + sets * (cells + 4) * 4));
        if (!np)
            return -ENOMEM;
        auto *p = static_cast<be32 *>(np->value);
        write_cells(&p, u64(sets), 1);
        for (int i = 0; i < drmem_info->n_lmbs;) {
            drmem_lmb *first = &drmem_info->lmbs[i];
            int n = 1;
            // Each LMB is compared with its direct neighbour, not with the first of the set; the
            // bound is tested first so that the array is not read past its end.
            while (i + n < drmem_info->n_lmbs && lmb_continues_set(first + n - 1, first + n))
                n++;
            write_cells(&p, u64(n), 1);
            write_cells(&p, first->base_addr, cells);
            write_cells(&p, first->drc_index, 1);
            write_cells(&p, first->aa_index, 1);
            write_cells(&p, first->flags, 1);
            i += n;
        }
    }
    return of_update_property(dn, np);
}

static int count_lmb(drmem_lmb *, const be32 **, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

static int store_lmb(drmem_lmb *lmb, const be32 **, void *data)
{
    auto *next = static_cast<int *>(data);
    drmem_info->lmbs[(*next)++] = *lmb;
    return 0;
}

static int drmem_init()
{
    device_node *dn = of_find_node_by_path(DRMEM_NODE);
    if (!dn)
        return 0;
    int n = 0;
    // The count is checked as well, because a node without a list makes the walk succeed with n
    // still 0.
    if (walk_drmem_lmbs(dn, &n, count_lmb) || !n)
        return 0;
    drmem_info->lmbs = static_cast<drmem_lmb *>(kcalloc(size_t(n), sizeof(drmem_lmb), GFP_KERNEL));
    if (!drmem_info->lmbs)
        return 0;
    int next = 0;
    // The size was stored by the counting walk, so the list is walked directly. store_lmb relies
    // on the array having room for every entry counted there.
    for_each_drconf_lmb(dn, &next, store_lmb);
    // Set after the array is filled; on the early returns it stays 0, and drmem_lmb_memory_max
    // then returns 0 without touching lmbs.
    drmem_info->n_lmbs = n;
    return 0;
}
late_initcall(drmem_init);

} // namespace vorel
