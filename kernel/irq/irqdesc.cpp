// The interrupt descriptor table: a maple tree keyed by interrupt number, grown on demand up to
// 0x7fffffff, with nr_irqs the bound that the search, the files and the lookup loops use.
// Writers hold the sparse mutex; a lookup below NR_IRQS is one load from a table the same
// writers keep beside the tree, others walk the tree under RCU; a freed descriptor is released
// only after a grace period.  The sixteen descriptors made at boot are static records
// beside the tree (they need no allocator, so they exist before the slab caches do); dynamic
// numbers are handed out above them.  Each descriptor's kobject is its /sys/kernel/irq/<n>
// directory.  Also the per-interrupt delivery counters.
#include <asm/layout.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/maple_tree.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

#include "internals.h"

namespace vorel {

constexpr unsigned int IRQ_BITMAP_BITS = 0x7fffffff;

constinit unsigned int nr_irqs = NR_IRQS;
constinit u32 kstat_irqs_all = 0;
static constinit maple_tree sparse_irqs = MTREE_INIT(sparse_irqs, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
static DEFINE_MUTEX(sparse_irq_lock);
static constinit irq_desc legacy_descs[NR_IRQS_LEGACY] = {};
static constinit u32 legacy_kstat[NR_IRQS_LEGACY] = {};
static constinit u32 legacy_present = 0; // one bit per boot descriptor in the table
// Every descriptor below NR_IRQS by number, the boot records and the tree's alike, written
// with them under the sparse mutex: the lookup of an interrupt being delivered is one load.  A
// descriptor leaves it before its grace period starts.
constinit irq_desc *irq_desc_direct[NR_IRQS] = {};

void irq_lock_sparse() { mutex_lock(&sparse_irq_lock); }
void irq_unlock_sparse() { mutex_unlock(&sparse_irq_lock); }

unsigned int irq_get_nr_irqs() { return nr_irqs; }

unsigned int irq_set_nr_irqs(unsigned int nr)
{
    nr_irqs = nr;
    return nr;
}

irq_desc *irq_to_desc(unsigned int irq) { return irq_lookup(irq); }

irq_desc *irq_to_desc_above_direct(unsigned int irq)
{
    rcu_read_guard g;
    return static_cast<irq_desc *>(mtree_load(&sparse_irqs, irq));
}

irq_data *irq_get_irq_data(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

unsigned int irq_get_next_irq(unsigned int from)
{
    if (from >= nr_irqs)
        return nr_irqs;
    for (; from < NR_IRQS_LEGACY; from++)
        if (legacy_present & (1u << from))
            return from;
    rcu_read_guard g;
    MA_STATE(mas, &sparse_irqs, from, from);
    if (mas_find(&mas, nr_irqs - 1))
        return unsigned(mas.index);
    return nr_irqs;
}

void kstat_incr_irqs_this_cpu(irq_desc *desc)
{
    (*desc->kstat_irqs)++;
    kstat_irqs_all++;
    desc->tot_count++;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
    if (irq_desc *desc = irq_to_desc(irq))
        kstat_incr_irqs_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && desc->kstat_irqs && cpu == 0 ? *desc->kstat_irqs : 0;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
    rcu_read_guard g;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->kstat_irqs)
        return 0;
    if ((desc->status & (IRQ_PER_CPU | IRQ_PER_CPU_DEVID)) || (desc->istate & IRQS_NMI))
        return *desc->kstat_irqs;
    return desc->tot_count;
}

static void desc_set_defaults(unsigned int irq, irq_desc *desc, module *owner, u32 state)
{
    desc->irq_data.common = desc;
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->handler_data = nullptr;
    desc->msi_desc = nullptr;
    desc->status = (desc->status & ~IRQF_MODIFY_MASK) | IRQ_NOREQUEST;
    desc->state = state | IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED;
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->tot_count = 0;
    desc->name = nullptr;
    desc->owner = owner;
}

// ---- /sys/kernel/irq ----------------------------------------------------------------------

// The directory of all descriptors, made by irq_sysfs_init; until then descriptors get none.
static constinit kobject *irq_kobj_base = nullptr;

static bool is_boot_desc(const irq_desc *desc)
{
    return desc >= legacy_descs && desc < legacy_descs + NR_IRQS_LEGACY;
}

// The last reference to a descriptor is gone: free its counter and the record (the boot
// records are static and are only reset when their number is handed out again).
static void irq_kobj_release(kobject *kobj)
{
    irq_desc *desc = container_of(kobj, irq_desc, kobj);
    kfree(desc->percpu_enabled);
    desc->percpu_enabled = nullptr;
    if (is_boot_desc(desc))
        return;
    kfree(desc->kstat_irqs);
    kfree(desc);
}

struct irq_sysfs_attr {
    kobj_attr attr;
    irq_sysfs_file which;
};

static ssize_t irq_sysfs_attr_show(kobject *kobj, kobj_attr *attr, char *buf)
{
    const irq_sysfs_attr *a = container_of(attr, irq_sysfs_attr, attr);
    return irq_sysfs_show(container_of(kobj, irq_desc, kobj), a->which, buf, PAGE_SIZE);
}

#define IRQ_SYSFS_ATTR(file, which) {{{file, 0444}, irq_sysfs_attr_show, nullptr}, which}
static constinit irq_sysfs_attr irq_sysfs_attrs[] = {
    IRQ_SYSFS_ATTR("per_cpu_count", IRQ_SYSFS_PER_CPU_COUNT),
    IRQ_SYSFS_ATTR("chip_name", IRQ_SYSFS_CHIP_NAME),
    IRQ_SYSFS_ATTR("hwirq", IRQ_SYSFS_HWIRQ),
    IRQ_SYSFS_ATTR("type", IRQ_SYSFS_TYPE),
    IRQ_SYSFS_ATTR("wakeup", IRQ_SYSFS_WAKEUP),
    IRQ_SYSFS_ATTR("name", IRQ_SYSFS_NAME),
    IRQ_SYSFS_ATTR("actions", IRQ_SYSFS_ACTIONS),
};
#undef IRQ_SYSFS_ATTR
static constinit sysfs_attribute *irq_sysfs_attr_list[] = {
    &irq_sysfs_attrs[0].attr.attr, &irq_sysfs_attrs[1].attr.attr, &irq_sysfs_attrs[2].attr.attr,
    &irq_sysfs_attrs[3].attr.attr, &irq_sysfs_attrs[4].attr.attr, &irq_sysfs_attrs[5].attr.attr,
    &irq_sysfs_attrs[6].attr.attr, nullptr,
};
static constinit const attribute_group irq_sysfs_group = {.attrs = irq_sysfs_attr_list};
static constinit const attribute_group *irq_sysfs_groups[] = {&irq_sysfs_group, nullptr};

static constinit const kobj_type irq_kobj_type = {
    .release = irq_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = irq_sysfs_groups,
};

// The descriptor's directory "%d" under /sys/kernel/irq, once that exists (sparse mutex held).
static void irq_sysfs_add(unsigned int irq, irq_desc *desc)
{
    if (!irq_kobj_base)
        return;
    if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
        pr_warn("Failed to add kobject for irq %d\n", irq);
    else
        desc->istate |= IRQS_SYSFS;
}

static void irq_sysfs_del(irq_desc *desc)
{
    if (!(desc->istate & IRQS_SYSFS))
        return;
    kobject_del(&desc->kobj);
    desc->istate &= ~IRQS_SYSFS;
}

int irq_sysfs_init()
{
    irq_lock_sparse();
    irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
    if (!irq_kobj_base) {
        irq_unlock_sparse();
        return -ENOMEM;
    }
    for (unsigned int irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1))
        if (irq_desc *desc = irq_to_desc(irq))
            irq_sysfs_add(irq, desc);
    irq_unlock_sparse();
    return 0;
}
postcore_initcall(irq_sysfs_init);

// ---- allocation and release ---------------------------------------------------------------

// A record made ready for number irq: its locks, the defaults and its kobject.
static void desc_init(unsigned int irq, irq_desc *desc, module *owner, u32 state)
{
    mutex_init(&desc->request_mutex);
    init_waitqueue_head(&desc->wait_for_threads);
    desc_set_defaults(irq, desc, owner, state);
    kobject_init(&desc->kobj, &irq_kobj_type);
}

static irq_desc *alloc_desc(unsigned int irq, module *owner, u32 state)
{
    auto *desc = static_cast<irq_desc *>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
    if (!desc)
        return nullptr;
    desc->kstat_irqs = static_cast<u32 *>(kzalloc(sizeof(u32), GFP_KERNEL));
    if (!desc->kstat_irqs) {
        kfree(desc);
        return nullptr;
    }
    desc_init(irq, desc, owner, state);
    return desc;
}

static void delayed_free_desc(rcu_head *head) { kobject_put(&container_of(head, irq_desc, rcu)->kobj); }

static void free_desc(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    unregister_irq_proc(irq, desc);
    irq_sysfs_del(desc);
    if (irq < NR_IRQS_LEGACY) {
        WRITE_ONCE(legacy_present, legacy_present & ~(1u << irq));
        WRITE_ONCE(irq_desc_direct[irq], nullptr);
        // The static record is reset when the number is handed out again, so its reference
        // goes now rather than after a grace period that could overlap the reset.
        kobject_put(&desc->kobj);
        return;
    }
    if (irq < NR_IRQS)
        WRITE_ONCE(irq_desc_direct[irq], nullptr);
    mtree_erase(&sparse_irqs, irq);
    call_rcu(&desc->rcu, delayed_free_desc);
}

static void init_legacy_desc(unsigned int irq, module *owner, u32 state)
{
    irq_desc *desc = &legacy_descs[irq];
    memset(desc, 0, sizeof(*desc));
    legacy_kstat[irq] = 0;
    desc->kstat_irqs = &legacy_kstat[irq];
    desc_init(irq, desc, owner, state);
    WRITE_ONCE(legacy_present, legacy_present | (1u << irq));
    WRITE_ONCE(irq_desc_direct[irq], desc);
}

static int alloc_descs(unsigned int start, unsigned int cnt, const irq_affinity_desc *affinity, module *owner)
{
    u32 state = affinity ? IRQD_AFFINITY_SET : 0;
    for (unsigned int i = 0; i < cnt; i++) {
        if (start + i < NR_IRQS_LEGACY) {
            init_legacy_desc(start + i, owner, state);
            irq_sysfs_add(start + i, &legacy_descs[start + i]);
            continue;
        }
        irq_desc *desc = alloc_desc(start + i, owner, state);
        if (!desc || mtree_insert(&sparse_irqs, start + i, desc, GFP_KERNEL)) {
            if (desc) {
                kfree(desc->kstat_irqs);
                kfree(desc);
            }
            while (i--)
                free_desc(start + i);
            return -ENOMEM;
        }
        if (start + i < NR_IRQS)
            WRITE_ONCE(irq_desc_direct[start + i], desc);
        irq_sysfs_add(start + i, desc);
    }
    return int(start);
}

// The lowest free range of cnt numbers in [from, IRQ_BITMAP_BITS], or -ENOSPC.  A range that
// starts among the boot numbers must find them free; dynamic searches start above them.
static int irq_find_free_area(unsigned int from, unsigned int cnt, bool fixed)
{
    if (from < NR_IRQS_LEGACY) {
        if (!fixed) {
            from = NR_IRQS_LEGACY;
        } else {
            for (unsigned int i = from; i < NR_IRQS_LEGACY && i < from + cnt; i++)
                if (legacy_present & (1u << i))
                    return -ENOSPC;
            if (from + cnt <= NR_IRQS_LEGACY)
                return int(from);
            int rest = irq_find_free_area(NR_IRQS_LEGACY, from + cnt - NR_IRQS_LEGACY, true);
            return rest == int(NR_IRQS_LEGACY) ? int(from) : -ENOSPC;
        }
    }
    MA_STATE(mas, &sparse_irqs, 0, 0);
    mtree_lock(&sparse_irqs);
    int ret = mas_empty_area(&mas, from, IRQ_BITMAP_BITS, cnt);
    mtree_unlock(&sparse_irqs);
    return ret ? -ENOSPC : int(mas.index);
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module *owner,
                      const irq_affinity_desc *affinity)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (unsigned(irq) < from)
            return -EINVAL;
        from = unsigned(irq);
    }
    if (affinity)
        return -EINVAL; // every affinity mask must hold CPU 0: none is described on this machine
    irq_lock_sparse();
    int start = irq_find_free_area(from, cnt, irq >= 0);
    int ret;
    if (irq >= 0 && start != irq) {
        ret = -EEXIST;
    } else if (start < 0) {
        ret = start;
    } else {
        ret = 0;
        if (unsigned(start) + cnt > nr_irqs) {
            if (u64(start) + cnt > IRQ_BITMAP_BITS)
                ret = -ENOMEM;
            else
                nr_irqs = unsigned(start) + cnt;
        }
        if (!ret)
            ret = alloc_descs(unsigned(start), cnt, affinity, owner);
    }
    irq_unlock_sparse();
    return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= nr_irqs || from + cnt > nr_irqs)
        return;
    irq_lock_sparse();
    for (unsigned int i = 0; i < cnt; i++)
        free_desc(from + i);
    irq_unlock_sparse();
}

int early_irq_init()
{
    printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, NR_IRQS_LEGACY);
    if (WARN_ON(int(nr_irqs) < 0))
        nr_irqs = IRQ_BITMAP_BITS;
    if (nr_irqs < NR_IRQS_LEGACY)
        nr_irqs = NR_IRQS_LEGACY;
    for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++)
        init_legacy_desc(i, nullptr, 0);
    return 0;
}

} // namespace vorel
