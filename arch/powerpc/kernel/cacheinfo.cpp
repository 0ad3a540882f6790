// The size of a processor's last cache, from the device tree: the CPU node's chain of
// "next-level-cache" (or "l2-cache") links, the last node's "cache-size"; without a chain, the
// CPU node's own data cache.  0 when the tree says nothing (the allocator then assumes no
// cache to fit its batches in).
#include <vorel/byteorder.h>
#include <vorel/cacheinfo.h>
#include <vorel/of_fdt.h>
#include <vorel/string.h>

extern "C" {
int fdt_next_node(const void *fdt, int offset, int *depth);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
int fdt_node_offset_by_phandle(const void *fdt, vorel::u32 phandle);
}

namespace vorel {

static u32 fdt_u32_prop(int node, const char *name)
{
    int len;
    const void *p = fdt_getprop(boot_fdt, node, name, &len);
    return p && len >= 4 ? get_unaligned_be32(p) : 0;
}

static int next_cache_node(int node)
{
    u32 ph = fdt_u32_prop(node, "next-level-cache");
    if (!ph)
        ph = fdt_u32_prop(node, "l2-cache");
    return ph ? fdt_node_offset_by_phandle(boot_fdt, ph) : -1;
}

unsigned long cpu_cache_size(unsigned cpu)
{
    if (!boot_fdt)
        return 0;
    int depth = 0;
    for (int node = fdt_next_node(boot_fdt, -1, &depth); node >= 0; node = fdt_next_node(boot_fdt, node, &depth)) {
        int len;
        const char *type = static_cast<const char *>(fdt_getprop(boot_fdt, node, "device_type", &len));
        if (!type || strcmp(type, "cpu") || fdt_u32_prop(node, "reg") != cpu)
            continue;
        unsigned long size = fdt_u32_prop(node, "d-cache-size");
        // Bounded: a loop in the links ends after a few levels.
        int cache = next_cache_node(node);
        for (int level = 0; cache >= 0 && level < 8; level++) {
            if (u32 s = fdt_u32_prop(cache, "cache-size"))
                size = s;
            cache = next_cache_node(cache);
        }
        return size;
    }
    return 0;
}

} // namespace vorel
