// Dynamic-reconfiguration memory: firmware that describes memory as logical memory blocks
// under "/ibm,dynamic-reconfiguration-memory" (version 1 or 2 of the property).  The console's
// tree has no such node, and then nothing here has an effect.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/types.h>

namespace vorel {

struct device_node;
struct property;

struct drmem_lmb {
    u64 base_addr;
    u32 drc_index;
    u32 aa_index;
    u32 nid;
    u32 flags;
};
static_assert(sizeof(drmem_lmb) == 24);

struct drmem_lmb_info {
    drmem_lmb *lmbs;
    int n_lmbs;
    u64 lmb_size;
};

extern drmem_lmb_info *drmem_info;

// The LMB size from "ibm,lmb-size", or -1 (with an information message) without it.
s64 init_drmem_lmb_size(device_node *dn);
// One LMB of a version-1 list; the cursor moves past it.
void read_drconf_v1_cell(drmem_lmb *lmb, const be32 **prop);
// One set of a version-2 list (its LMB count and the first LMB); the cursor moves past it.
void read_drconf_v2_cell(u32 *seq_lmbs, drmem_lmb *first, const be32 **prop);
// Calls func for every LMB of the node's list with its usable-memory cells (null without
// "vorel,drconf-usable-memory"); stops at a non-zero result and returns it.
int walk_drmem_lmbs(device_node *dn, void *data, int (*func)(drmem_lmb *lmb, const be32 **usm, void *data));
// The end of the last LMB (0 without them).
u64 drmem_lmb_memory_max();
// Rewrites the node's list from drmem_info, in the version the node has.
int drmem_update_dt();
// A copy of the property with room for len bytes of value.
property *clone_property(property *prop, u32 len);

} // namespace vorel
