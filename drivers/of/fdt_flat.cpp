// The flattened device tree in place: the blob the boot found, and the flat accessors that
// read nodes and properties from it without unflattening.
#include <vorel/byteorder.h>
#include <vorel/libfdt.h>
#include <vorel/of_fdt.h>
#include <vorel/string.h>


namespace vorel {

constinit void *boot_fdt = nullptr;

u64 dt_mem_next_cell(int s, const u32 **cellp)
{
    const u32 *p = *cellp;
    u64 v = 0;
    for (int i = 0; i < s; i++)
        v = (v << 32) | get_unaligned_be32(p + i);
    *cellp = p + s;
    return v;
}

int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data)
{
    if (!boot_fdt)
        return 0;
    int depth = 0, rc = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(boot_fdt, off, &depth)) {
        const char *name = fdt_get_name(boot_fdt, off, nullptr);
        rc = it(unsigned(off), name ? name : "", depth, data);
        if (rc)
            break;
    }
    return rc;
}


const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
    return fdt_getprop(boot_fdt, int(node), name, size);
}

int of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
    int len;
    const char *cp = static_cast<const char *>(fdt_getprop(boot_fdt, int(node), "compatible", &len));
    if (!cp)
        return 0;
    int score = 1;
    for (const char *p = cp; p < cp + len; p += strlen(p) + 1, score++)
        if (!strcasecmp(p, compat))
            return score;
    return 0;
}

} // namespace vorel
