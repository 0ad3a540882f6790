// Copying through scatterlists: a position that advances through a list's entries (following
// chain links), and copies between lists and flat buffers.  An entry's pages are contiguous in
// the kernel's direct mapping, so one step may cross a page boundary inside an entry; steps are
// at most a page long.  Pages written through a list lose their clean instruction-cache mark.
//
// Reaching the end of a list stops a walk: a copy asked to go past it copies what the list
// holds and warns once.
#pragma once

#include <vorel/scatterlist.h>
#include <vorel/types.h>

namespace vorel {

struct scatter_walk {
    void *addr;       // the mapped address of the current step
    scatterlist *sg;  // the current entry
    unsigned int offset; // the position, measured like an entry's offset (from its first page)
};

inline void scatterwalk_start(scatter_walk *walk, scatterlist *sg)
{
    walk->addr = nullptr;
    walk->sg = sg;
    walk->offset = sg->pg_offset;
}
// The walk at byte pos of the list; false when the list is shorter.
bool scatterwalk_start_at_pos(scatter_walk *walk, scatterlist *sg, unsigned int pos);

// The length of the next step (at most n bytes, within the current entry, at most a page),
// with walk->addr mapped at it; moves to the next entry first when the current one is used up.
// 0 at the end of the list.
unsigned int scatterwalk_next(scatter_walk *walk, unsigned int n);
// Ends a step of n bytes; the _dst form first drops the clean mark of the pages written.
inline void scatterwalk_done_src(scatter_walk *walk, unsigned int n) { walk->offset += n; }
void scatterwalk_done_dst(scatter_walk *walk, unsigned int n);
// Moves the position n bytes forward (a position exactly at an entry's end stays in it).
void scatterwalk_skip(scatter_walk *walk, unsigned int n);

void memcpy_from_scatterwalk(void *buf, scatter_walk *walk, unsigned int nbytes);
void memcpy_to_scatterwalk(scatter_walk *walk, const void *buf, unsigned int nbytes);
void memcpy_from_sglist(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes);
void memcpy_to_sglist(scatterlist *sg, unsigned int start, const void *buf, unsigned int nbytes);
// Copies nbytes from src to dst, both lists walked at once; steps whose source and destination
// are the same memory copy nothing (in-place use).
void memcpy_sglist(scatterlist *dst, scatterlist *src, unsigned int nbytes);

// The list from byte len of src on, described in dst[2]: src itself for 0, else entry 0 the rest
// of the entry holding that byte and entry 1 a chain link to the following entries (or entry 0
// marked as the end).  At the list's exact end entry 0 is empty and marked as the end.
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len);

} // namespace vorel
