// Boot-time patch sites of the cache-line paths.  The copy and fill routines (memcpy, memset)
// may zero-allocate destination lines with dcbz only once the data cache is on; until then
// each starts with, or passes through, an unconditional branch around its cache-line path.
//
// A site is one 32-bit word holding the signed offset from the word itself to that branch
// instruction.  The sites live in the section __dcache_patch_sites (read-only data); the linker
// gives its bounds as __start___dcache_patch_sites and __stop___dcache_patch_sites, and each
// site also has its own name.  Once the data cache is enabled, the boot code replaces the
// instruction of every site with a no-op (PPC_INST_NOP) through patch_instruction, which keeps
// the instruction cache coherent:
//
//     for (const s32 *site = __start___dcache_patch_sites; site < __stop___dcache_patch_sites; site++)
//         patch_instruction(patch_site_addr(site), PPC_INST_NOP);
//
//   patch__memcpy_nocache   first instruction of memcpy: "b generic_memcpy" (the plain forward
//                           copy); as a no-op, memcpy takes its overlap check and dcbz path.
//   patch__memset_nocache   in memset after the first word is stored: a branch to the word fill;
//                           as a no-op, zero fills covering a whole line clear lines with dcbz.
//   patch__fill_records_nocache  in fill_linked_records: a branch to the plain record stores; as
//                           a no-op, a line-aligned fill zero-allocates each record's line first.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr u32 PPC_INST_NOP = 0x60000000;

extern "C" const s32 patch__memcpy_nocache;
extern "C" const s32 patch__memset_nocache;
extern "C" const s32 patch__fill_records_nocache;
extern "C" const s32 __start___dcache_patch_sites[], __stop___dcache_patch_sites[];

// The instruction a site names.
inline u32 *patch_site_addr(const s32 *site)
{
    return reinterpret_cast<u32 *>(reinterpret_cast<uintptr>(site) + *site);
}

} // namespace vorel
