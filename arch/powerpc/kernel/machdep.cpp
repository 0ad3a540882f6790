// The selected machine's record, through which the generic kernel reaches the platform, and
// the figures the architecture set-up records, kept apart from the set-up that fills them so
// that small programs reading one do not draw the whole start-up in.
#include <asm/machdep.h>
#include <asm/setup.h>

namespace vorel {

constinit machine_desc_ops ppc_md = {};
constinit const machine_desc_ops *machine_id = nullptr;

// Delay-loop iterations per timer tick; the start-up value serves until calibration.
constinit unsigned long loops_per_tick = 500000;
constinit long timezone_offset = 0;
// The top of directly mapped memory.
constinit unsigned long lowmem_top = 0;
constinit u32 dcache_line_size_global = 0, icache_line_size_global = 0;
// 8 KiB, 16 KiB aligned: the exception entry reports a kernel stack overflow from it (it reads
// the pointer by its plain name; null before setup_arch, and an overflow then stops).
extern "C" {
constinit void *emergency_stack = nullptr;
}

} // namespace vorel
