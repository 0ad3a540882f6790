// Managed regions and I/O mappings on the real resource tree, ioremap and devres: what a probe
// claims and maps is released and unmapped at unbind, newest first; the refusals and their
// messages; explicit releases of what was never claimed warn and change nothing.  Managed
// memremap mappings and name arrays.
#include <functional>

#include "tests/base/driver_core_env.h"

#include <asm/alloc_fault.h>
#include <vorel/bitmap.h>
#include <vorel/kasprintf.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/vmalloc.h>

using namespace vorel;
using namespace dcore_test;

namespace {

struct bare_device {
    device *dev = new_device("bare", nullptr);
    ~bare_device()
    {
        devres_release_all(dev);
        put_device(dev);
    }
};

resource mem_res(resource_size_t start, resource_size_t end, const char *name = nullptr,
                 unsigned long flags = IORESOURCE_MEM)
{
    return {start, end, name, flags, IORES_DESC_NONE, nullptr, nullptr, nullptr};
}

bool mapped(const void *addr) { return find_vm_area(addr) != nullptr; }

bool log_has(const std::string &text) { return test_log::plain().find(text) != std::string::npos; }

} // namespace

TEST(devres_region, managed_resources_and_regions_go_at_release_and_conflicts_are_reported)
{
    run([] {
        bare_device b;
        device *dev = b.dev;
        resource root = mem_res(0, 0xffff, "root");
        resource win = mem_res(0x1000, 0x1fff, "win"), clash = mem_res(0x1800, 0x27ff, "clash");
        ASSERT_EQ(devm_request_resource(dev, &root, &win), 0);
        test_log::clear();
        EXPECT_EQ(devm_request_resource(dev, &root, &clash), -EBUSY);
        EXPECT_TRUE(log_has("bare: resource collision: [mem 0x00001800-0x000027ff] conflicts with win "
                            "[mem 0x00001000-0x00001fff]\n"))
            << test_log::plain();
        EXPECT_FALSE(clash.parent);

        // Regions inside the window, claimed busy with flags 0.
        resource *a = __devm_request_region(dev, &root, 0x1000, 0x100, "a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->parent, &win);
        EXPECT_EQ(a->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
        EXPECT_FALSE(__devm_request_region(dev, &root, 0x1080, 0x100, "b"));
        ASSERT_TRUE(__devm_request_region(dev, &root, 0x1100, 0x100, "c"));

        // Explicit release of one region at once; of one never claimed a warning, nothing else.
        __devm_release_region(dev, &root, 0x1000, 0x100);
        EXPECT_EQ(win.child->start, 0x1100u);
        {
            warn_capture w;
            __devm_release_region(dev, &root, 0x1000, 0x100);
            EXPECT_EQ(w.traps, 1);
            devm_release_resource(dev, &clash);
            EXPECT_EQ(w.traps, 2);
        }
        EXPECT_EQ(root.child, &win);
        // What is left (the window and region c) goes at release.
        EXPECT_EQ(devres_release_all(dev), 2);
        EXPECT_FALSE(root.child);
        EXPECT_FALSE(win.parent);

        ASSERT_EQ(devm_request_resource(dev, &root, &win), 0);
        devm_release_resource(dev, &win);
        EXPECT_FALSE(root.child);
        EXPECT_TRUE(list_empty(&dev->devres_head));
    });
}

TEST(devres_ioremap, resource_mappings_refuse_what_they_cannot_claim_or_map)
{
    run([] {
        bare_device b;
        device *dev = b.dev;
        EXPECT_FALSE(devm_ioremap_uc(dev, 0x0d800000, 0x400));
        EXPECT_TRUE(list_empty(&dev->devres_head));

        struct refusal {
            resource res;
            bool null_res;
            int err;
            const char *line; // nullptr: silent
        };
        const refusal cases[] = {
            {mem_res(0x2e, 0x2f, nullptr, IORESOURCE_IO), false, -EINVAL,
             "bare: error -EINVAL: invalid resource [io  0x002e-0x002f]\n"},
            {{}, true, -EINVAL, "bare: error -EINVAL: invalid resource (null)\n"},
            // Non-posted memory cannot be mapped here: the region goes again, silently (-ENOMEM).
            {mem_res(0x0d800000, 0x0d8003ff, "np", IORESOURCE_MEM | IORESOURCE_MEM_NONPOSTED), false, -ENOMEM,
             nullptr},
        };
        for (const refusal &c : cases) {
            test_log::clear();
            void *p = devm_ioremap_resource(dev, c.null_res ? nullptr : &c.res);
            ASSERT_TRUE(IS_ERR(p));
            EXPECT_EQ(PTR_ERR(p), c.err);
            if (c.line)
                EXPECT_TRUE(log_has(c.line)) << test_log::plain();
            else
                EXPECT_FALSE(log_has("bare:")) << test_log::plain();
            EXPECT_FALSE(lookup_resource(&iomem_resource, 0x0d800000));
        }
        devres_release_all(dev);

        // Named and unnamed resources; the same range twice is busy.
        resource regs = mem_res(0x0d800000, 0x0d8003ff, "regs"), bare_regs = mem_res(0x0d806000, 0x0d80603f);
        void *r1 = devm_ioremap_resource(dev, &regs);
        ASSERT_FALSE(IS_ERR_OR_NULL(r1));
        EXPECT_TRUE(mapped(r1));
        resource *claimed = lookup_resource(&iomem_resource, 0x0d800000);
        ASSERT_TRUE(claimed);
        EXPECT_STREQ(claimed->name, "bare regs");
        EXPECT_EQ(claimed->end, 0x0d8003ffu);
        void *r2 = devm_ioremap_resource_wc(dev, &bare_regs);
        ASSERT_FALSE(IS_ERR_OR_NULL(r2));
        EXPECT_STREQ(lookup_resource(&iomem_resource, 0x0d806000)->name, "bare");
        test_log::clear();
        void *again = devm_ioremap_resource(dev, &regs);
        EXPECT_EQ(PTR_ERR(again), -EBUSY);
        EXPECT_TRUE(log_has("bare: error -EBUSY: can't request region for resource [mem 0x0d800000-0x0d8003ff]\n"))
            << test_log::plain();

        // Explicit unmapping of the first mapping keeps its region; an unknown address warns.
        devm_iounmap(dev, r1);
        EXPECT_FALSE(mapped(r1));
        EXPECT_TRUE(lookup_resource(&iomem_resource, 0x0d800000));
        {
            warn_capture w;
            devm_iounmap(dev, r1);
            EXPECT_EQ(w.traps, 1);
        }
        devres_release_all(dev);
        EXPECT_FALSE(mapped(r2));
        EXPECT_FALSE(lookup_resource(&iomem_resource, 0x0d800000));
        EXPECT_FALSE(lookup_resource(&iomem_resource, 0x0d806000));
    });
}

TEST(devres_ioremap, plain_port_and_reservation_records)
{
    run([] {
        bare_device b;
        device *dev = b.dev;
        void *p = devm_ioremap(dev, 0x0d800000, 0x100);
        void *w = devm_ioremap_wc(dev, 0x0d806000, 0x40);
        ASSERT_TRUE(p && w);
        EXPECT_TRUE(mapped(p) && mapped(w));
        EXPECT_EQ(find_vm_area(p)->phys_addr, 0x0d800000u);

        // A port's mapping is its number; port 0 maps to nothing and records nothing.
        EXPECT_EQ(devm_ioport_map(dev, 0x2e, 2), reinterpret_cast<void *>(0x2e));
        EXPECT_FALSE(devm_ioport_map(dev, 0, 2));
        devm_ioport_unmap(dev, reinterpret_cast<void *>(0x2e));
        {
            warn_capture wc;
            devm_ioport_unmap(dev, reinterpret_cast<void *>(0x2e));
            EXPECT_EQ(wc.traps, 1);
        }
        EXPECT_EQ(devm_arch_phys_wc_add(dev, 0x0d800000, 0x100), 0);
        EXPECT_EQ(devm_arch_io_reserve_memtype_wc(dev, 0x0d800000, 0x100), 0);

        unsigned long *bits = devm_bitmap_zalloc(dev, 100, GFP_KERNEL);
        ASSERT_TRUE(bits);
        EXPECT_EQ(bitmap_weight(bits, 100), 0u);
        // Two mappings, two reservations and the bitmap's action; ASan sees the bitmap freed.
        EXPECT_EQ(devres_release_all(dev), 5);
        EXPECT_FALSE(mapped(p) || mapped(w));
    });
}

namespace {

std::function<int(device *)> probe_body;
int body_probe(device *dev) { return probe_body(dev); }

} // namespace

TEST(devres_ioremap, what_a_probe_claims_and_maps_goes_at_unbind)
{
    run([] {
        test_driver td;
        init_driver(&td, "iom");
        td.drv.probe = body_probe;
        void *regs = nullptr;
        probe_body = [&](device *dev) {
            resource r = mem_res(0x0d800000, 0x0d8003ff, "hollywood");
            regs = devm_ioremap_resource(dev, &r);
            if (IS_ERR(regs))
                return int(PTR_ERR(regs));
            if (!devm_request_region(dev, 0x2e, 2, "iom-ports"))
                return -EBUSY;
            return devm_bitmap_zalloc(dev, 64, GFP_KERNEL) ? 0 : -ENOMEM;
        };
        ASSERT_EQ(driver_register(&td.drv), 0);
        device *dev = new_device("iom0");
        ASSERT_EQ(device_add(dev), 0);
        ASSERT_EQ(dev->driver, &td.drv);
        EXPECT_TRUE(mapped(regs));
        EXPECT_STREQ(lookup_resource(&iomem_resource, 0x0d800000)->name, "iom0 hollywood");
        EXPECT_STREQ(lookup_resource(&ioport_resource, 0x2e)->name, "iom-ports");
        device_release_driver(dev);
        EXPECT_FALSE(mapped(regs));
        EXPECT_FALSE(lookup_resource(&iomem_resource, 0x0d800000));
        EXPECT_FALSE(lookup_resource(&ioport_resource, 0x2e));
        // Bound again, the same ranges are free to claim.
        ASSERT_EQ(device_attach(dev), 1);
        EXPECT_TRUE(lookup_resource(&iomem_resource, 0x0d800000));
        device_unregister(dev);
        EXPECT_FALSE(lookup_resource(&iomem_resource, 0x0d800000));
        driver_unregister(&td.drv);
    });
}

// Managed memremap: device memory gets an I/O mapping that goes when the driver unbinds (or at
// devm_memunmap); a request memremap refuses is -ENXIO and leaves no record; unmapping an
// address the device does not hold warns.
TEST(devres_memremap, mappings_are_kept_by_the_device)
{
    run([] {
        bare_device b;
        device *dev = b.dev;
        void *io = devm_memremap(dev, 0x0d800000, 0x100, MEMREMAP_WC);
        ASSERT_FALSE(IS_ERR_OR_NULL(io));
        EXPECT_TRUE(mapped(io));
        void *io2 = devm_memremap(dev, 0x0d806000, 0x40, MEMREMAP_WT);
        ASSERT_FALSE(IS_ERR_OR_NULL(io2));
        EXPECT_EQ(PTR_ERR(devm_memremap(dev, 0x0d800000, 0x100, 0)), -ENXIO) << "no flags";
        devm_memunmap(dev, io);
        EXPECT_FALSE(mapped(io));
        {
            warn_capture w;
            devm_memunmap(dev, io);
            EXPECT_EQ(w.traps, 1);
        }
        EXPECT_EQ(devres_release_all(dev), 1); // the second mapping's record
        EXPECT_FALSE(mapped(io2));
    });
}

// Managed name arrays: "prefix-N" names and a NULL, freed with the device's resources.
TEST(devres_strarray, the_names_go_with_the_device)
{
    run([] {
        bare_device b;
        device *dev = b.dev;
        long live0 = hosted_alloc_faults.live_kmalloc;
        char **names = devm_kasprintf_strarray(dev, "gpio", 3);
        ASSERT_FALSE(IS_ERR_OR_NULL(names));
        EXPECT_STREQ(names[0], "gpio-0");
        EXPECT_STREQ(names[2], "gpio-2");
        EXPECT_EQ(names[3], nullptr);
        // No record; then a record but no array (the record is freed again).
        hosted_alloc_faults.fail_kmalloc = true;
        EXPECT_EQ(PTR_ERR(devm_kasprintf_strarray(dev, "x", 2)), -ENOMEM);
        hosted_alloc_faults.fail_kmalloc = false;
        long live1 = hosted_alloc_faults.live_kmalloc;
        hosted_alloc_faults.fail_kmalloc_after = 2;
        EXPECT_EQ(PTR_ERR(devm_kasprintf_strarray(dev, "x", 2)), -ENOMEM);
        hosted_alloc_faults.fail_kmalloc_after = 0;
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live1);
        EXPECT_EQ(devres_release_all(dev), 1);
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live0) << "the array and its names were freed";
    });
}
