// The libfdt calls the kernel reads the flattened device tree with (the library is compiled
// from its own sources); every reader of a blob goes through these.
#pragma once

#include <vorel/types.h>

extern "C" {
int fdt_check_header(const void *fdt);
int fdt_path_offset(const void *fdt, const char *path);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
const void *fdt_getprop_by_offset(const void *fdt, int offset, const char **namep, int *lenp);
int fdt_first_property_offset(const void *fdt, int nodeoffset);
int fdt_next_property_offset(const void *fdt, int offset);
int fdt_next_node(const void *fdt, int offset, int *depth);
int fdt_first_subnode(const void *fdt, int offset);
int fdt_next_subnode(const void *fdt, int offset);
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);
int fdt_parent_offset(const void *fdt, int nodeoffset);
const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp);
int fdt_get_path(const void *fdt, int nodeoffset, char *buf, int buflen);
vorel::u32 fdt_get_phandle(const void *fdt, int nodeoffset);
int fdt_nop_property(void *fdt, int nodeoffset, const char *name);
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_get_mem_rsv(const void *fdt, int n, vorel::u64 *address, vorel::u64 *size);
}

namespace vorel {
// libfdt's end-of-tree code.
constexpr int FDT_ERR_NOTFOUND = 1;
} // namespace vorel
