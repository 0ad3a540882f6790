// The hosted vDSO start-up: the system-call map as on the console, and the image's pages.  The
// kernel's read-only data is not page-allocator memory here, so the pages processes map are a
// copy of the image in pages of their own (the host runs no vDSO code: the feature fix-ups are
// left out).
#include <asm/page.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/mmzone.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

namespace vorel {

int vdso_init()
{
    vdso_fill_syscall_map(vdso_arch_page->syscall_map);
    unsigned long n = vdso_image_size() / PAGE_SIZE;
    auto **list = static_cast<page **>(kcalloc(n + 1, sizeof(page *), GFP_KERNEL));
    if (!list)
        panic("%s: Cannot allocate page list for VDSO", "vdso_setup_pages");
    for (unsigned long i = 0; i < n; i++) {
        page *pg = alloc_page(GFP_KERNEL);
        if (!pg)
            panic("%s: Cannot allocate page list for VDSO", "vdso_setup_pages");
        memcpy(page_address(pg), vdso32_start + i * PAGE_SIZE, PAGE_SIZE);
        list[i] = pg;
    }
    vdso_image_pages = list;
    return 0;
}
arch_initcall(vdso_init);

} // namespace vorel
