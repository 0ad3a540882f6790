// The end of start-up in the hosted build: the host program has no boot-only area, so nothing
// is released or protected; the progress hook changes as on the console.
#include <asm/machdep.h>
#include <vorel/mm.h>

namespace vorel {

void free_initmem() { ppc_md.progress = ppc_printk_progress; }

} // namespace vorel
