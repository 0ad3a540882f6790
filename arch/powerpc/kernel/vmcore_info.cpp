// The processor's lines of the crash-information note: the node data, the CPU record with the
// offsets of its two feature words, the MMU kind and how far the kernel was moved from its
// link address.
#include <vorel/mmzone.h>
#include <vorel/vmcore_info.h>
#include <asm/cputable.h>
#include <asm/layout.h>

namespace vorel {

void arch_crash_save_vmcoreinfo()
{
    VMCOREINFO_SYMBOL(contig_page_data);
    VMCOREINFO_SYMBOL(cur_cpu_spec);
    VMCOREINFO_OFFSET(cpu_spec, cpu_features);
    VMCOREINFO_OFFSET(cpu_spec, mmu_features);
    vmcoreinfo_append_str("NUMBER(RADIX_MMU)=%d\n", 0);
    vmcoreinfo_append_str("KERNELOFFSET=%lx\n", (unsigned long)(KERNELBASE - PAGE_OFFSET));
}

} // namespace vorel
