// The vDSO's start-up on the console: the system-call map of the architecture page, the
// image's feature fix-ups and the list of the image's pages (the kernel's read-only data).
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <asm/page.h>
#include <vorel/init.h>
#include <vorel/mmzone.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

namespace vorel {

int vdso_init()
{
    vdso_fill_syscall_map(vdso_arch_page->syscall_map);

    // The image's feature sections, then its MMU and lightweight-sync sections (it has none).
    u8 *start, *end;
    if (vdso_find_section("__ftr_fixup", &start, &end))
        do_feature_fixups(cur_cpu_spec->cpu_features, start, end);
    if (vdso_find_section("__mmu_ftr_fixup", &start, &end))
        do_feature_fixups(cur_cpu_spec->mmu_features, start, end);
    if (vdso_find_section("__lwsync_fixup", &start, &end))
        do_lwsync_fixups(cur_cpu_spec->cpu_features, start, end);

    unsigned long n = vdso_image_size() / PAGE_SIZE;
    auto **list = static_cast<page **>(kcalloc(n + 1, sizeof(page *), GFP_KERNEL));
    if (!list)
        panic("%s: Cannot allocate page list for VDSO", "vdso_setup_pages");
    for (unsigned long i = 0; i < n; i++)
        list[i] = virt_to_page(vdso32_start + i * PAGE_SIZE);
    vdso_image_pages = list;
    return 0;
}
arch_initcall(vdso_init);

} // namespace vorel
