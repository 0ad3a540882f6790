// The vDSO's architecture data page.  Until the data pages are allocated with the image, the
// kernel's copy is a page of the kernel's own data, which time_init fills at boot.
#include <vorel/vdso_datapage.h>

namespace vorel {

namespace {

union vdso_arch_boot_page {
    vdso_arch_data data;
    u8 page[4096];
};
alignas(4096) constinit vdso_arch_boot_page vdso_arch_boot = {};

} // namespace

constinit vdso_arch_data *vdso_arch_page = &vdso_arch_boot.data;

} // namespace vorel
