// The vDSO in a process: at exec a data area of the four data pages ("[vvar]", faulted in page
// by page) and above it the image ("[vdso]", the image's pages), the pair aligned to 64 KiB;
// the process's vDSO address follows the image when it is moved and is cleared when it goes.
#include <asm/page.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/sched.h>
#include <vorel/time_namespace.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

namespace vorel {

namespace {

constexpr unsigned long VVAR_SIZE = VDSO_NR_PAGES * PAGE_SIZE;
constexpr unsigned long VDSO_ALIGN = 0x10000;

// The data area: readable, never written or dumped, served by its fault hook.
constexpr unsigned long VVAR_FLAGS = VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_MIXEDMAP;
// The image: readable and executable.
constexpr unsigned long VDSO_FLAGS = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
static_assert(VVAR_FLAGS == 0x14004011 && VDSO_FLAGS == 0x75);

constinit const vm_special_mapping vvar_spec = {
    .name = "[vvar]", .pages = nullptr, .fault = vvar_fault, .mremap = nullptr, .close = nullptr};
// The image's pages are the list vdso_init builds; they are taken when a process maps them.
constinit vm_special_mapping vdso32_spec = {
    .name = "[vdso]", .pages = nullptr, .fault = nullptr, .mremap = vdso32_mremap, .close = vdso_close};

// The fault result of inserting the real time page below a namespace page.
vm_fault_t insert_result(int err)
{
    if (err == -ENOMEM)
        return VM_FAULT_OOM;
    if (err == 0 || err == -EBUSY)
        return VM_FAULT_NO_PAGE;
    return VM_FAULT_BUS_ERROR;
}

} // namespace

vm_fault_t vvar_fault(const vm_special_mapping *, vm_area_struct *vma, vm_fault *vmf)
{
    page *timens_page = find_timens_vvar_page(vma);
    page *pg;
    switch (vmf->pgoff) {
    case VDSO_TIME_PAGE_NR:
        if (timens_page) {
            // The namespace's page in the time slot; its readers find the real page after it.
            vm_fault_t r = insert_result(vm_insert_page(vma, vma->start + VDSO_TIMENS_PAGE_NR * PAGE_SIZE,
                                                        virt_to_page(vdso_k_time_data())));
            if (r & VM_FAULT_ERROR_MASK)
                return r;
            pg = timens_page;
        } else {
            pg = virt_to_page(vdso_k_time_data());
        }
        break;
    case VDSO_TIMENS_PAGE_NR:
        if (!timens_page)
            return VM_FAULT_BUS_ERROR;
        pg = virt_to_page(vdso_k_time_data());
        break;
    case VDSO_RNG_PAGE_NR:
        pg = virt_to_page(vdso_rng_page);
        break;
    case VDSO_ARCH_PAGE_NR:
        pg = virt_to_page(vdso_arch_page);
        break;
    default:
        return VM_FAULT_BUS_ERROR;
    }
    get_page(pg);
    vmf->page = pg;
    return 0;
}

vm_area_struct *vdso_install_vvar_mapping(mm_struct *mm, unsigned long addr)
{
    return _install_special_mapping(mm, addr, VVAR_SIZE, VVAR_FLAGS, &vvar_spec);
}

unsigned long vdso_base(const mm_struct *mm) { return mm->context.vdso; }

bool vma_is_vdso_data(const vm_area_struct *vma) { return vma_is_special_mapping(vma, &vvar_spec); }

int vdso32_mremap(const vm_special_mapping *, vm_area_struct *new_vma)
{
    if (new_vma->end - new_vma->start != vdso_image_size())
        return -EINVAL;
    new_vma->mm->context.vdso = new_vma->start;
    return 0;
}

void vdso_close(const vm_special_mapping *, vm_area_struct *vma)
{
    if (vma->start == vma->mm->context.vdso)
        vma->mm->context.vdso = 0;
}

int arch_setup_additional_pages(binprm *, int)
{
    mm_struct *mm = current->mm;
    const unsigned long vdso_size = vdso_image_size();
    mm->context.vdso = 0;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    // Room for both areas and for rounding the start up to 64 KiB.
    unsigned long addr = __get_unmapped_area(nullptr, 0, vdso_size + VVAR_SIZE + VDSO_ALIGN - PAGE_SIZE, 0, 0, 0);
    int ret = 0;
    if (IS_ERR_VALUE(addr)) {
        ret = static_cast<int>(static_cast<long>(addr));
        goto out;
    }
    addr = ALIGN(addr, VDSO_ALIGN);
    {
        vm_area_struct *vma = vdso_install_vvar_mapping(mm, addr);
        if (IS_ERR(vma)) {
            ret = static_cast<int>(PTR_ERR(vma));
            goto out;
        }
        vdso32_spec.pages = vdso_image_pages;
        vma = _install_special_mapping(mm, addr + VVAR_SIZE, vdso_size, VDSO_FLAGS, &vdso32_spec);
        if (IS_ERR(vma)) {
            do_munmap(mm, addr, VVAR_SIZE, nullptr);
            ret = static_cast<int>(PTR_ERR(vma));
            goto out;
        }
    }
    mm->context.vdso = addr + VVAR_SIZE;
out:
    mmap_write_unlock(mm);
    return ret;
}

} // namespace vorel
