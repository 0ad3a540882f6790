// kexec's jump in wiisim: hand-made page lists (a destination, two sources and done, with an
// indirection in the middle and an entry of no known kind) placed by the relocation code from
// its control page, and an entry that records its registers and comes back to the kernel;
// then the "/chosen" property naming the image's physical end.
#include "image_test.h"

#include <vorel/byteorder.h>
#include <vorel/gfp.h>
#include <vorel/kexec.h>
#include <vorel/mmzone.h>
#include <vorel/of.h>
#include <vorel/string.h>
#include <asm/page.h>
#include <asm/reg.h>

extern "C" {
extern const char image_kexec_entry[], image_kexec_entry_end[];
void image_kexec_back();
int image_kexec_call(void (*fn)(void *), void *arg, vorel::u32 *save);
}

namespace vorel {
namespace {

u32 kexec_save[32];

void run_kexec(void *image) { machine_kexec(static_cast<kimage *>(image)); }

u32 *page_words(page *p) { return static_cast<u32 *>(page_address(p)); }
u32 phys_of(page *p) { return u32(__pa(page_address(p))); }

} // namespace

IMAGE_TEST(kexec)
{
    page *control = alloc_page(GFP_KERNEL);
    page *dest = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
    page *src1 = alloc_page(GFP_KERNEL | __GFP_ZERO), *src2 = alloc_page(GFP_KERNEL);
    page *skipped = alloc_page(GFP_KERNEL), *list1 = alloc_page(GFP_KERNEL), *list2 = alloc_page(GFP_KERNEL);
    IMAGE_CHECK(control && dest && src1 && src2 && skipped && list1 && list2);

    // The first source page is the entry: its code, and the words it reads to come back.
    u32 *s1 = page_words(src1);
    memcpy(s1, image_kexec_entry, size_t(image_kexec_entry_end - image_kexec_entry));
    s1[0x810 / 4] = u32(reinterpret_cast<unsigned long>(&image_kexec_back));
    s1[0x814 / 4] = mfmsr();
    s1[0x818 / 4] = u32(reinterpret_cast<unsigned long>(kexec_save));
    for (unsigned i = 0; i < 1024; i++) {
        page_words(src2)[i] = 0x5a000000 | i;
        page_words(skipped)[i] = 0xdead0000 | i;
    }

    u32 d = phys_of(dest);
    u32 *l1 = page_words(list1), *l2 = page_words(list2);
    l1[0] = d | IND_DESTINATION;
    l1[1] = phys_of(src1) | IND_SOURCE;
    l1[2] = phys_of(list2) | IND_INDIRECTION;
    l2[0] = phys_of(skipped) | 0x10; // no known kind: skipped
    l2[1] = phys_of(src2) | IND_SOURCE;
    l2[2] = IND_DONE;
    kimage image = {phys_of(list1) | IND_INDIRECTION, d, control};
    IMAGE_CHECK(machine_kexec_prepare(&image) == 0);

    printk(KERN_INFO "image-test: kexec: relocate_new_kernel is %u bytes, entry at %#x\n", relocate_new_kernel_size,
           d);
    int back = image_kexec_call(run_kexec, &image, kexec_save);
    IMAGE_CHECK(back == 1);
    machine_kexec_cleanup(&image);

    u32 *placed = page_words(dest);
    IMAGE_CHECK(!memcmp(page_address(control), reinterpret_cast<const void *>(&relocate_new_kernel),
                        relocate_new_kernel_size));
    printk(KERN_INFO "image-test: kexec: entry saw r3 %u r4 %#x, ran at %#x\n", placed[0x800 / 4],
           placed[0x804 / 4], placed[0x808 / 4]);
    IMAGE_CHECK(!memcmp(placed, s1, 0x800));
    IMAGE_CHECK(!memcmp(placed + 0x810 / 4, s1 + 0x810 / 4, 4096 - 0x810));
    IMAGE_CHECK(!memcmp(placed + 1024, page_words(src2), 4096));
    printk(KERN_INFO "image-test: kexec: two pages placed at %#x, the entry of no kind skipped\n", d);

    // The property the next kernel reads.
    IMAGE_CHECK(kexec_setup() == 0);
    IMAGE_CHECK(kexec_setup() == 0); // a second run replaces it
    device_node *chosen = of_find_node_by_path("/chosen");
    int len = 0;
    const void *v = of_get_property(chosen, "vorel,kernel-end", &len);
    IMAGE_CHECK(v && len == 4);
    printk(KERN_INFO "image-test: kexec: /chosen vorel,kernel-end %#x\n", get_unaligned_be32(v));
    IMAGE_CHECK(image_in_initcalls(7, kexec_setup));

    __free_pages(dest, 1);
    page *singles[] = {control, src1, src2, skipped, list1, list2};
    for (page *p : singles)
        __free_page(p);
    return 0;
}

} // namespace vorel
