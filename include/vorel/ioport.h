// The resource tree (kernel/resource.cpp): which ranges of the physical address space and of
// the I/O port space belong to what.  Three trees, each rooted in a static resource spanning
// 0 to 0xffffffff: the I/O port tree, the memory tree and the soft-reserved memory tree.  A
// node's children are sorted by start, never overlap and lie inside it.  One reader-writer lock
// guards all three.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct file;
struct seq_operations;

// The type field and the flag bits.
constexpr unsigned long IORESOURCE_BITS = 0x000000ff; // bus-specific bits
constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_REG = 0x00000300;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_READONLY = 0x00004000;
constexpr unsigned long IORESOURCE_CACHEABLE = 0x00008000;
constexpr unsigned long IORESOURCE_SIZEALIGN = 0x00040000;
constexpr unsigned long IORESOURCE_STARTALIGN = 0x00080000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000; // a bridge's forwarding window
constexpr unsigned long IORESOURCE_MUXED = 0x00400000;
constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
constexpr unsigned long IORESOURCE_EXCLUSIVE = 0x08000000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
constexpr unsigned long IORESOURCE_AUTO = 0x40000000;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;
constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;
// For an interrupt resource, the low bits carry its trigger type.
constexpr unsigned long IORESOURCE_IRQ_HIGHEDGE = 1 << 0;
constexpr unsigned long IORESOURCE_IRQ_LOWEDGE = 1 << 1;
constexpr unsigned long IORESOURCE_IRQ_HIGHLEVEL = 1 << 2;
constexpr unsigned long IORESOURCE_IRQ_LOWLEVEL = 1 << 3;
// A memory window whose writes are not posted.
constexpr unsigned long IORESOURCE_MEM_NONPOSTED = 1 << 7;

// Descriptions that further classify memory.
constexpr unsigned long IORES_DESC_NONE = 0;
constexpr unsigned long IORES_DESC_DEVICE_PRIVATE_MEMORY = 6;
constexpr unsigned long IORES_DESC_SOFT_RESERVED = 8;

enum { REGION_INTERSECTS, REGION_DISJOINT, REGION_MIXED };

struct resource {
    resource_size_t start, end; // inclusive
    const char *name;
    unsigned long flags;
    unsigned long desc;
    resource *parent, *sibling, *child;
};

inline resource_size_t resource_size(const resource *r) { return r->end - r->start + 1; }
inline unsigned long resource_type(const resource *r) { return r->flags & IORESOURCE_TYPE_BITS; }
// r1 wholly contains r2 (both of one type, both set).
inline bool resource_contains(const resource *r1, const resource *r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
        return false;
    return r1->start <= r2->start && r1->end >= r2->end;
}
inline bool resource_overlaps(const resource *r1, const resource *r2)
{
    return r1->start <= r2->end && r1->end >= r2->start;
}

// The three roots.
extern resource ioport_resource;
extern resource iomem_resource;
extern resource soft_reserve_resource;

// A resource carried on a list, with an offset; created zeroed with extra bytes after it.
struct resource_entry {
    list_head node;
    resource *res;
    resource_size_t offset;
    resource __res;
};
resource_entry *resource_list_create_entry(resource *res, size_t extra_size);
void resource_list_free(list_head *head);

// Claiming and releasing: the conflicting node or null, or 0 / -EBUSY.
resource *request_resource_conflict(resource *root, resource *newr);
int request_resource(resource *root, resource *newr);
// Removes old with its whole subtree: 0, or -EINVAL when old is not in its parent's list.
int release_resource(resource *old);
// Removes old and moves its children into its place.
int remove_resource(resource *old);
resource *insert_resource_conflict(resource *parent, resource *newr);
int insert_resource(resource *parent, resource *newr);
void insert_resource_expand_to_fit(resource *root, resource *newr);
// Detaches every descendant of r, each moved to start 0 with its size kept.
void release_child_resources(resource *r);
// The direct child of root that starts exactly at start, or null.
resource *lookup_resource(resource *root, resource_size_t start);
resource_size_t resource_alignment(resource *res);
int adjust_resource(resource *res, resource_size_t start, resource_size_t size);

// Where the space finder may place a resource.
struct resource_constraint {
    resource_size_t min, max, align;
    resource_size_t (*alignf)(void *data, const resource *avail, resource_size_t size, resource_size_t align);
    void *alignf_data;
};
using resource_alignf = resource_size_t (*)(void *, const resource *, resource_size_t, resource_size_t);
int find_resource_space(resource *root, resource *newr, resource_size_t size, resource_constraint *constraint);
int allocate_resource(resource *root, resource *newr, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);

// Busy regions claimed by drivers: a new node (null on a conflict), and its release.
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name,
                           int flags);
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
inline resource *request_region(resource_size_t start, resource_size_t n, const char *name)
{
    return __request_region(&ioport_resource, start, n, name, 0);
}
inline resource *request_muxed_region(resource_size_t start, resource_size_t n, const char *name)
{
    return __request_region(&ioport_resource, start, n, name, int(IORESOURCE_MUXED));
}
inline resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name)
{
    return __request_region(&iomem_resource, start, n, name, 0);
}
inline resource *request_mem_region_muxed(resource_size_t start, resource_size_t n, const char *name)
{
    return __request_region(&iomem_resource, start, n, name, int(IORESOURCE_MUXED));
}
inline resource *request_mem_region_exclusive(resource_size_t start, resource_size_t n, const char *name)
{
    return __request_region(&iomem_resource, start, n, name, int(IORESOURCE_EXCLUSIVE));
}
inline void release_region(resource_size_t start, resource_size_t n) { __release_region(&ioport_resource, start, n); }
inline void release_mem_region(resource_size_t start, resource_size_t n)
{
    __release_region(&iomem_resource, start, n);
}
// Managed forms, released when the device's driver unbinds: a conflict logs "resource
// collision" for the device and gives -EBUSY; the releases warn when nothing matches.
int devm_request_resource(device *dev, resource *root, resource *newr);
void devm_release_resource(device *dev, resource *newr);
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name);
void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n);
inline resource *devm_request_region(device *dev, resource_size_t start, resource_size_t n, const char *name)
{
    return __devm_request_region(dev, &ioport_resource, start, n, name);
}
inline resource *devm_request_mem_region(device *dev, resource_size_t start, resource_size_t n, const char *name)
{
    return __devm_request_region(dev, &iomem_resource, start, n, name);
}
inline void devm_release_region(device *dev, resource_size_t start, resource_size_t n)
{
    __devm_release_region(dev, &ioport_resource, start, n);
}
inline void devm_release_mem_region(device *dev, resource_size_t start, resource_size_t n)
{
    __devm_release_region(dev, &iomem_resource, start, n);
}
// Boot-time reservation of [start, end] as busy nodes around what already occupies it.
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name);

// Walks: func gets a copy of each matching piece clipped to [start, end]; 0 continues, anything
// else stops the walk and is returned; no piece gives -EINVAL.
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_soft_reserve_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
// The whole pages of each System RAM piece in the frame range.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
// True when the page lies in busy System RAM.
bool page_is_ram(unsigned long pfn);
// How [start, start + size) relates to the resources with these flags and description.
int region_intersects(phys_addr_t start, size_t size, unsigned long flags, unsigned long desc);
int region_intersects_soft_reserve(phys_addr_t start, size_t size);
// -1 (with a warning) when the range spans beyond a non-busy node it partly overlaps.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
// The page holding addr is not to be mapped through the memory device.
bool iomem_is_exclusive(u64 addr);

// The /proc/iomem and /proc/ioports texts: a sequence file over root's tree, one line per node;
// addresses show only to an opener with the system-administration capability.
extern const seq_operations resource_op;
int resource_seq_open(file *file, resource *root);
// Start-up (device level): /proc/ioports and /proc/iomem.
int ioresources_init();
int resource_seq_release(struct inode *inode, file *file);

} // namespace vorel
