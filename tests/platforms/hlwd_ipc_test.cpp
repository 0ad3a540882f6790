// The MINI IPC link and its character device on the hosted kernel, against wiisim's own models
// (the Hollywood IPC registers and the MINI firmware) at a Wii tree's addresses: probe and
// self-test, ring limits, a firmware that stops answering (virtual 5 ms waits), replies with a
// wrong tag, a second probe continuing the firmware's indexes, malformed headers, and the
// device's file operations called directly.
#include "shared/fdt_writer.h"
#include "shared/printk_capture.h"
#include "shared/user_memory.h"
#include "shared/wq_env.h"

#include <arch/powerpc/platforms/embedded6xx/hlwd-ipc.h>
#include <asm/page.h>
#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <hosted/mmio.h>
#include <sim/hw/ipc.h>
#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/kthread.h>
#include <vorel/mmzone.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/of_platform.h>
#include <vorel/pfn.h>
#include <vorel/sched.h>
#include <vorel/platform_device.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vorel;

namespace {

constexpr u32 IPC_BASE = 0x0d000000;
constexpr unsigned AREA_ORDER = 4; // 64 KiB of RAM for the header and both rings

// The search resumes one character after each hit, so overlapping matches count too.
size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}
// Searches whatever the capture holds, so a test calls test_log::clear() first when older lines
// could match.
bool logged_has(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

// Shape of the test tree. An infohdr_len of 4 writes one cell, 0 leaves the property out, and any
// other positive value writes two cells (8 bytes), which set-up must refuse.
struct tree_opts {
    bool mini_node = true;
    int infohdr_len = 4;
};

// The fixture owns the register model, the firmware model and the RAM they share. ipc is declared
// before fw, so it is destroyed after the firmware that was built on it.
struct mini_link : testing::Test {
    sim::hollywood_ipc ipc;
    std::unique_ptr<sim::mini_firmware> fw;
    std::function<void()> doorbell; // the firmware's own, kept while it is stopped
    page *area = nullptr;
    u32 area_pa = 0;
    // Kept in the fixture so the flattened tree outlives use_tree() while nodes unflattened from
    // it are in use.
    std::vector<char> blob;
    // The root that was in place before use_tree(); null while no test tree has been installed.
    device_node *saved_root = nullptr;
    platform_device *pdev = nullptr;

    void SetUp() override
    {
        if (!test_kernel::booted())
            test_kernel::boot();
        wq_test::online();
        ASSERT_TRUE(hosted_attach_device(IPC_BASE, sim::hollywood_ipc::block_size, &ipc));
        area = alloc_pages(GFP_KERNEL, AREA_ORDER);
        ASSERT_TRUE(area);
        // The firmware model is given physical addresses, as the real one would be; the kernel
        // side reaches the same bytes through __va().
        area_pa = u32(PFN_PHYS(page_to_pfn(area)));
    }
    void TearDown() override
    {
        // The link goes first, while its registers and rings still exist. The pages are freed last
        // because the header and both rings live in them. ipc_remove() also runs here after a
        // failed probe, so it has to cope with a device that has no link.
        if (pdev) {
            ipc_remove(pdev);
            platform_device_unregister(pdev);
        }
        if (saved_root)
            of_root = saved_root;
        hosted_detach_devices();
        fw.reset();
        __free_pages(area, AREA_ORDER);
    }
    // Builds and boots a firmware over the shared area. Call it before use_tree(), which asks the
    // firmware for the infohdr address.
    void start_firmware(u32 in_entries = 16, u32 out_entries = 16)
    {
        sim::mini_config cfg{area_pa, PAGE_SIZE << AREA_ORDER, HOSTED_TB_FREQUENCY, in_entries, out_entries};
        fw = std::make_unique<sim::mini_firmware>(ipc, hosted_bus(), hosted_event_clock(), cfg);
        fw->boot();
        // Copied only after boot, when the callback is in place; resume_firmware() puts this copy
        // back.
        doorbell = ipc.on_doorbell;
    }
    // Without the callback a doorbell write reaches nobody, so requests pile up in the in ring and
    // the in head stands still.
    void stop_firmware() { ipc.on_doorbell = nullptr; }
    // Only reinstalls the callback. Requests posted while it was stopped are picked up at the next
    // doorbell write, so tests ring it themselves.
    void resume_firmware() { ipc.on_doorbell = doorbell; }
    // The firmware's header as bytes the test can damage; valid only while fw exists.
    u8 *header() { return static_cast<u8 *>(__va(fw->header_address())); }

    // Builds a minimal Wii tree, makes it the live one and creates the IPC platform device from
    // it, without probing.
    void use_tree(const tree_opts &t = {})
    {
        // driver_init() must run once per process, and devices_kset is non-null once it has.
        if (!devices_kset)
            driver_init();
        fdt_test::blob_writer w;
        w.begin("");
        w.str("compatible", "nintendo,wii");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        w.begin("hollywood");
        w.str("compatible", "nintendo,hollywood");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        // An empty ranges property maps child addresses one to one onto the parent, so reg below
        // means physical 0x0d000000.
        w.raw("ranges", nullptr, 0);
        w.begin("ipc@d000000");
        w.str("compatible", "nintendo,hollywood-ipc");
        w.cells("reg", {IPC_BASE, 0x10});
        w.end();
        w.end();
        if (t.mini_node) {
            w.begin("mini");
            w.str("compatible", "fail0verflow,mini-ipc");
            if (t.infohdr_len == 4)
                w.cells("infohdr", {fw->infohdr_address()});
            else if (t.infohdr_len > 0)
                w.cells("infohdr", {fw->infohdr_address(), 0});
            w.end();
        }
        w.end();
        blob = w.finish();
        // Saved before the swap so that TearDown can put the old root back; the unflattening then
        // fills in an empty of_root.
        saved_root = of_root;
        of_root = nullptr;
        ASSERT_TRUE(__unflatten_device_tree(blob.data(), nullptr, &of_root, fdt_test::test_alloc, false));
        device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-ipc");
        ASSERT_TRUE(np);
        pdev = of_platform_device_create(np, nullptr, nullptr);
        // Drops the reference that of_find_compatible_node() took for the caller.
        of_node_put(np);
        ASSERT_TRUE(pdev);
    }
    // The firmware and the tree as the console has them, the link probed.
    int probe(const tree_opts &t = {})
    {
        // Each piece is made only if missing, so a test can start the firmware itself and alter
        // its header or registers before probing. The firmware comes first because the tree holds
        // its address.
        if (!fw)
            start_firmware();
        if (!pdev)
            use_tree(t);
        // From here the log holds only what the probe prints.
        test_log::clear();
        return ipc_probe(pdev);
    }
    // Takes the replies the firmware has made until none comes within 20 ms.
    int drain()
    {
        ipc_mini_message m;
        int n = 0;
        // Any non-zero result ends the loop, an error as well as a timeout, so the count is of
        // replies actually taken.
        while (ipc_receive_mini(&m, 3) == 0)
            n++;
        return n;
    }
};

// An ASSERT that fails inside the body returns from that lambda only, not from the TEST_F around
// it.
void run(std::function<void()> body) { wq_test::run(std::move(body)); }

// ---- probe and self-test ---------------------------------------------------------------------

TEST_F(mini_link, probe_reports_the_window_and_passes_the_self_test)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("hlwd-ipc: got address: 0x0d000000, size 16, IRQ 0\n"), std::string::npos) << log;
        for (const char *l : {"hlwd-ipc-mini: initial in tail: 0, out head: 0\n",
                              "hlwd-ipc-mini: running trivial tests:\n", "hlwd-ipc-mini:  * fast ping: 0\n",
                              "hlwd-ipc-mini:  * slow ping: 0\n",
                              "hlwd-ipc-mini:  * getvers: 0 (version: 0x00010000)\n"})
            EXPECT_NE(log.find(l), std::string::npos) << l << log;
        EXPECT_EQ(ipc_get_state(), platform_get_drvdata(pdev));
        EXPECT_EQ(ipc_get_flavor(), IPC_FLAVOR_MINI);
        // Three exchanges: both rings moved by three, the next tag is 4.
        EXPECT_EQ(ipc.ppc_indexes(), 0x00030003u);
        EXPECT_EQ(ipc_get_state()->mini->next_tag, 4u);
    });
}

TEST_F(mini_link, a_second_probe_continues_the_firmwares_indexes)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        ipc_mini_message m;
        // One exchange on top of the self-test's three, so both indexes stand at 4 when the link
        // is removed.
        ASSERT_EQ(ipc_exchange_mini(&m, IPC_MINI_CODE_FAST_PING, 3, 1, 0), 0);
        // The kernel restarted: the register keeps its indexes, the firmware its own.
        ipc_remove(pdev);
        // With the link removed, posting is refused instead of touching the rings.
        EXPECT_EQ(ipc_post_mini(IPC_MINI_CODE_FAST_PING, 1, 0), -EINVAL);
        test_log::clear();
        ASSERT_EQ(ipc_probe(pdev), 0);
        EXPECT_TRUE(logged_has("hlwd-ipc-mini: initial in tail: 4, out head: 4\n")) << test_log::plain();
        EXPECT_TRUE(logged_has("hlwd-ipc-mini:  * getvers: 0 (version: 0x00010000)\n")) << test_log::plain();
        // Four exchanges before the restart and three self-test exchanges after it make 7 in each
        // half: out head in the high 16 bits, in tail in the low 16.
        EXPECT_EQ(ipc.ppc_indexes(), 0x00070007u);
    });
}

TEST_F(mini_link, indexes_read_at_start_are_kept_inside_the_rings)
{
    run([&] {
        start_firmware();
        // A register value no 16-entry ring can hold (left by an earlier kernel or the firmware).
        ipc.write(sim::hollywood_ipc::reg_ppc_indexes, 4, 0x00230011);
        // The result is not checked; what matters is where the indexes start, not whether the
        // self-test passes from there.
        probe();
        // Each half is masked with the ring size less one: the low half 0x11 is 17, and 17 & 15 =
        // 1; the high half 0x23 is 35, and 35 & 15 = 3.
        EXPECT_TRUE(logged_has("hlwd-ipc-mini: initial in tail: 1, out head: 3\n")) << test_log::plain();
        ipc_mini_state *st = ipc_get_state()->mini;
        EXPECT_LT(st->in_tail, 16u);
        EXPECT_LT(st->out_head, 16u);
    });
}

// ---- set-up errors ---------------------------------------------------------------------------

TEST_F(mini_link, malformed_discovery_and_headers_fail_set_up_and_leave_no_link)
{
    // One way set-up can fail: the tree to build, an optional change to the booted header, and the
    // error and log line expected.
    struct bad_case {
        const char *what;
        tree_opts tree;
        std::function<void(u8 *)> damage; // on the header
        int err;
        const char *line;
    };
    // Stores big-endian whatever the host's byte order, because that is how the header is laid
    // out.
    auto put32 = [](u8 *p, u32 v) {
        p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
    };
    // Header offsets used here: byte 1 lies in the magic, byte 3 is the version, and the words at
    // 12 and 20 are the in and out ring sizes. The sizes tried are zero, one that is not a power
    // of two (12), and a power of two too large for a 16-bit index (131072).
    std::vector<bad_case> cases = {
        {"no node", {.mini_node = false}, nullptr, -ENODEV, "hlwd-ipc-mini: no fail0verflow,mini-ipc node found\n"},
        {"no infohdr", {.infohdr_len = 0}, nullptr, -ENODEV,
         "hlwd-ipc-mini: infohdr property not found or invalid\n"},
        {"infohdr of 8 bytes", {.infohdr_len = 8}, nullptr, -ENODEV,
         "hlwd-ipc-mini: infohdr property not found or invalid\n"},
        {"magic", {}, [](u8 *h) { h[1] = 'X'; }, -EINVAL, "hlwd-ipc-mini: invalid MINI IPC magic\n"},
        {"version 2", {}, [](u8 *h) { h[3] = 2; }, -EINVAL, "hlwd-ipc-mini: unknown IPC version 2\n"},
        {"in ring of 0", {}, [&](u8 *h) { put32(h + 12, 0); }, -EINVAL, "hlwd-ipc-mini: invalid queue sizes 0/16\n"},
        {"in ring of 12", {}, [&](u8 *h) { put32(h + 12, 12); }, -EINVAL,
         "hlwd-ipc-mini: invalid queue sizes 12/16\n"},
        {"out ring of 131072", {}, [&](u8 *h) { put32(h + 20, 131072); }, -EINVAL,
         "hlwd-ipc-mini: invalid queue sizes 16/131072\n"},
    };
    run([&] {
        for (auto &c : cases) {
            fw.reset();
            // Clearing pdev makes probe() build a new tree with this case's options. Restoring
            // of_root first means use_tree() saves the original root again, not the previous
            // case's tree. No ipc_remove() is needed, since the failed probe left no link.
            if (pdev) {
                platform_device_unregister(pdev);
                pdev = nullptr;
                of_root = saved_root;
            }
            // A new boot writes a sound header over the one the previous case damaged.
            start_firmware();
            // The damage has to fall between the boot, which would overwrite it, and the probe,
            // which reads it.
            if (c.damage)
                c.damage(header());
            EXPECT_EQ(probe(c.tree), c.err) << c.what;
            EXPECT_TRUE(logged_has(c.line)) << c.what << "\n" << test_log::plain();
            EXPECT_FALSE(logged_has("running trivial tests")) << c.what;
            EXPECT_EQ(ipc_get_state(), nullptr) << c.what;
            ipc_mini_message m;
            EXPECT_EQ(ipc_post_mini(IPC_MINI_CODE_FAST_PING, 1, 0), -EINVAL) << c.what;
            EXPECT_EQ(ipc_receive_mini(&m, 3), -EINVAL) << c.what;
        }
    });
}

// ---- posting and receiving -------------------------------------------------------------------

TEST_F(mini_link, a_ring_of_16_holds_15_requests_and_a_stuck_firmware_times_out_then_recovers)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        stop_firmware();
        test_log::clear();
        // One slot stays empty so that a full ring differs from an empty one. The self-test left
        // head and tail at 3; after 15 posts the tail is (3 + 15) & 15 = 2, and one more step
        // would bring it to 3, equal to the head.
        for (u32 i = 0; i < 15; i++)
            ASSERT_EQ(ipc_post_mini(IPC_MINI_CODE_FAST_PING, 100 + i, 0), 0) << i;
        EXPECT_FALSE(logged_has("in queue full")) << "15 requests fit";

        u64 t0 = hosted_clock_now();
        EXPECT_EQ(ipc_post_mini(IPC_MINI_CODE_FAST_PING, 200, 0), -ETIMEDOUT);
        // The clock counts timebase ticks, so dividing by ticks per millisecond gives milliseconds
        // of virtual time.
        u64 waited_ms = (hosted_clock_now() - t0) / (HOSTED_TB_FREQUENCY / 1000);
        std::string log = test_log::plain();
        EXPECT_EQ(count_of(log, "hlwd-ipc-mini: in queue full, this might be bad...\n"), 1u);
        // Every 200th wait beyond the first 200 of 10,000.
        EXPECT_EQ(count_of(log, "hlwd-ipc-mini: Starlet is probably stuck!  Still waiting on inhead 3 != 3\n"), 49u)
            << log.substr(0, 400);
        EXPECT_EQ(count_of(log, "hlwd-ipc-mini: abandoning all hope for submitting this request, Starlet is locked up; "
                                "please reboot the system to restore functionality.\n"),
                  1u);
        // 10,000 sleeps of at least 5 ms each (each rounded up to whole ticks).
        EXPECT_GE(waited_ms, 50000u);
        EXPECT_LT(waited_ms, 75000u);
        // Nothing of the refused request reached the ring.
        EXPECT_EQ(ipc.ppc_indexes() & 0xffff, (3u + 15) & 15);

        // The firmware answers again: the 15 waiting requests come back in order, then new
        // exchanges work.
        resume_firmware();
        // The requests were posted while nobody listened, so the doorbell has to be rung again
        // before the firmware looks at the ring.
        ipc.write(sim::hollywood_ipc::reg_doorbell, 4, 1);
        ipc_mini_message m;
        for (u32 i = 0; i < 15; i++) {
            ASSERT_EQ(ipc_receive_mini(&m, 3), 0) << i;
            EXPECT_EQ(m.tag, 100 + i);
        }
        EXPECT_EQ(ipc_exchange_mini(&m, IPC_MINI_CODE_GETVERS, 3, 1, 0), 0);
        EXPECT_EQ(m.args[0], sim::mini_default_version);
    });
}

TEST_F(mini_link, a_receive_with_no_reply_warns_every_200_waits_and_gives_up_zeroed)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        test_log::clear();
        ipc_mini_message m;
        // A non-zero pattern, so that the check for a zeroed message cannot pass on untouched
        // memory.
        std::memset(&m, 0xa5, sizeof m);
        u64 t0 = hosted_clock_now();
        // A limit of 0 selects the long default of 10,000 waits, unlike the limit of 3 used
        // further down.
        EXPECT_EQ(ipc_receive_mini(&m, 0), -ETIMEDOUT);
        u64 waited_ms = (hosted_clock_now() - t0) / (HOSTED_TB_FREQUENCY / 1000);
        std::string log = test_log::plain();
        // Equal indexes mean an empty out ring; both are 3 after the self-test. A warning at every
        // 200th wait gives 10,000 / 200 = 50, less the silent first one: 49.
        EXPECT_EQ(count_of(log, "hlwd-ipc-mini: Starlet might be stuck!  Still waiting on outtail 3 == 3\n"), 49u);
        EXPECT_EQ(count_of(log, "hlwd-ipc-mini: abandoning all hope for receiving this request"), 1u);
        EXPECT_GE(waited_ms, 50000u);
        ipc_mini_message zero = {};
        EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0);

        // With a limit of 3 it stops after 4 waits (about 20 ms), silently.
        test_log::clear();
        t0 = hosted_clock_now();
        EXPECT_EQ(ipc_receive_mini(&m, 3), -ETIMEDOUT);
        waited_ms = (hosted_clock_now() - t0) / (HOSTED_TB_FREQUENCY / 1000);
        EXPECT_GE(waited_ms, 20u);
        EXPECT_LT(waited_ms, 40u);
        EXPECT_EQ(test_log::plain(), "");
    });
}

TEST_F(mini_link, a_reply_with_a_wrong_tag_is_reported_and_dropped)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        ipc_mini_message m;
        // A stray request whose reply arrives first.
        ASSERT_EQ(ipc_post_mini(IPC_MINI_CODE_FAST_PING, 99, 0), 0);
        test_log::clear();
        // With a single try, the exchange posts tag 4, takes the reply to tag 99, drops it and
        // gives up. Both codes are the same (16777216 is 0x01000000), so the tag alone makes the
        // mismatch.
        EXPECT_EQ(ipc_exchange_mini(&m, IPC_MINI_CODE_FAST_PING, 3, 1, 0), -ETIMEDOUT);
        EXPECT_TRUE(logged_has("hlwd-ipc-mini: Got response with wrong info!  Expecting: code=16777216, tag=4; "
                               "Received: code=16777216, tag=99\n"))
            << test_log::plain();
        EXPECT_EQ(ipc_get_state()->mini->next_tag, 4u) << "the tag moves only on success";
        // The reply to tag 4 is still waiting; with two tries a new exchange skips it.
        ASSERT_EQ(ipc_post_mini(IPC_MINI_CODE_FAST_PING, 98, 0), 0);
        // The replies wait in the order 4, 98: the first try drops 4 and the second matches. One
        // try would have failed.
        EXPECT_EQ(ipc_receive_tagged_mini(&m, IPC_MINI_CODE_FAST_PING, 98, 3, 2), 0);
        EXPECT_EQ(m.tag, 98u);
        EXPECT_EQ(drain(), 0);
    });
}

// ---- the character device --------------------------------------------------------------------

struct open_file {
    struct file f = {};
    int err;
    open_file() : err(0)
    {
        // All the seek and positional bits are set on purpose, so a test can see open() clear
        // them.
        f.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
        err = ipc_mini_fops.open(nullptr, &f);
    }
    ~open_file()
    {
        // A refused open must not be released, or it would free the device under the file that
        // does hold it.
        if (!err)
            ipc_mini_fops.release(nullptr, &f);
    }
    vorel::ssize_t write(const std::vector<u32> &words, size_t len, loff_t pos = 0)
    {
        // Padded with zeros to 64 bytes, so any length up to that, such as the 33-byte case, stays
        // inside the vector. The first word is the code and the second the argument count.
        std::vector<u32> w = words;
        w.resize(16);
        void *u = test_user::place(w.data(), len);
        return ipc_mini_fops.write(&f, static_cast<const char *>(u), len, &pos);
    }
    vorel::ssize_t read(ipc_mini_message *m, size_t len, loff_t pos = 0)
    {
        void *u = test_user::place(nullptr, 64);
        vorel::ssize_t n = ipc_mini_fops.read(&f, static_cast<char *>(u), len, &pos);
        // m is filled only by a full 32-byte read; after any other result it keeps its old
        // contents.
        if (n == 32)
            std::memcpy(m, test_user::read(u, 32).data(), 32);
        return n;
    }
};

// The in-ring entry the kernel wrote last, as the firmware reads it.
ipc_mini_message last_request(sim::mini_firmware &fw, const sim::hollywood_ipc &ipc)
{
    // The tail names the next free slot, so the last entry is one behind it. Adding 15 and masking
    // steps back with wrap-around: tail 4 gives slot 3, tail 0 gives slot 15. This holds only for
    // a 16-entry ring.
    u32 slot = ((ipc.ppc_indexes() & 0xffff) + 15) & 15;
    auto *p = static_cast<const u8 *>(__va(fw.in_queue_address() + 32 * slot));
    ipc_mini_message m;
    // Treats the message as eight consecutive words starting at code, converting each from the
    // ring's big-endian order.
    u32 *w = &m.code;
    for (int i = 0; i < 8; i++)
        w[i] = get_unaligned_be32(p + 4 * i);
    return m;
}

TEST_F(mini_link, device_writes_and_reads_as_a_table)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        open_file of;
        ASSERT_EQ(of.err, 0);
        EXPECT_EQ(of.f.f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE), 0u) << "opened without a position";
        struct write_case {
            const char *what;
            std::vector<u32> words;
            size_t len;
            loff_t pos;
            vorel::ssize_t result;
        };
        // An entry is 32 bytes: code, tag and six arguments. Hence a declared count of 7 is
        // refused even though the write length itself is allowed.
        const write_case cases[] = {
            {"7 bytes", {2, 0}, 7, 0, -EINVAL},
            {"33 bytes", {2, 0}, 33, 0, -EINVAL},
            {"7 arguments declared", {3, 7, 1, 2, 3, 4, 5, 6, 7}, 32, 0, -EINVAL},
            {"non-zero position", {2, 0}, 8, 4, -EINVAL},
        };
        for (auto &c : cases) {
            u32 before = ipc.ppc_indexes();
            EXPECT_EQ(of.write(c.words, c.len, c.pos), c.result) << c.what;
            EXPECT_EQ(ipc.ppc_indexes(), before) << c.what << ": nothing posted";
        }

        // 8 bytes, no arguments: code and tag 0 only; the unused words go out as zero.
        EXPECT_EQ(of.write({0x0badc0de, 0}, 8), 8);
        ipc_mini_message req = last_request(*fw, ipc);
        EXPECT_EQ(req.code, 0x0badc0deu);
        EXPECT_EQ(req.tag, 0u);
        // Six arguments: six words.
        EXPECT_EQ(of.write({sim::mini_code_echo, 6, 5, 11, 12, 13, 14, 15}, 32), 32);
        req = last_request(*fw, ipc);
        EXPECT_EQ(req.code, sim::mini_code_echo);
        EXPECT_EQ(req.tag, 0u);
        const u32 six[] = {5, 11, 12, 13, 14, 15};
        EXPECT_EQ(std::memcmp(req.args, six, sizeof six), 0);
        // A short write declaring six arguments: the words not written are zero, not old memory.
        EXPECT_EQ(of.write({sim::mini_code_echo, 6, 0xdeadbeef}, 12), 12);
        req = last_request(*fw, ipc);
        const u32 short_args[] = {0xdeadbeef, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(req.args, short_args, sizeof short_args), 0);

        // Reads: exactly 32 bytes at position 0.
        ipc_mini_message m;
        EXPECT_EQ(of.read(&m, 31), -EINVAL);
        EXPECT_EQ(of.read(&m, 32, 1), -EINVAL);
        // Replies arrive in the order of the three writes: the unknown code first, then the two
        // echoes. The third read below empties the ring.
        ASSERT_EQ(of.read(&m, 32), 32);
        EXPECT_EQ(m.code, 0x0badc0deu);
        EXPECT_EQ(m.args[0], sim::mini_status_unknown);
        ASSERT_EQ(of.read(&m, 32), 32);
        EXPECT_EQ(m.code, sim::mini_code_echo);
        EXPECT_EQ(m.args[0], sim::mini_status_ok);
        ASSERT_EQ(of.read(&m, 32), 32);
        // No reply within about 20 ms.
        test_log::clear();
        u64 t0 = hosted_clock_now();
        // The receive times out with -110 (-ETIMEDOUT), which the log shows, while the reader gets
        // -EIO.
        EXPECT_EQ(of.read(&m, 32), -EIO);
        EXPECT_LT((hosted_clock_now() - t0) / (HOSTED_TB_FREQUENCY / 1000), 40u);
        EXPECT_EQ(test_log::plain(), "ipc_read: ipc_receive_mini failed with: -110\n");

        EXPECT_EQ(ipc_mini_fops.ioctl(&of.f, 0, 0), -ENODEV);
        // Bad user pointers.
        loff_t pos = 0;
        EXPECT_EQ(ipc_mini_fops.write(&of.f, static_cast<const char *>(test_user::unmapped()), 8, &pos), -EFAULT);
    });
}

TEST_F(mini_link, device_has_one_opener_and_needs_raw_io)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        {
            open_file a;
            EXPECT_EQ(a.err, 0);
            // b goes out of scope before a, and since its open failed it releases nothing; closing
            // a is what frees the device.
            open_file b;
            EXPECT_EQ(b.err, -EBUSY);
        }
        open_file c;
        EXPECT_EQ(c.err, 0) << "a new open after close";
        ipc_mini_fops.release(nullptr, &c.f);
        // Marks the file as not open, so the destructor does not release it a second time.
        c.err = 1;

        // A copy on this stack with one capability removed. It is current's credential only for
        // the block below and must be swapped back before it goes out of scope.
        cred unprivileged = *current_cred();
        unprivileged.cap_effective &= ~(kernel_cap_t(1) << CAP_SYS_RAWIO);
        const cred *saved = current->cred;
        current->cred = &unprivileged;
        {
            open_file d;
            EXPECT_EQ(d.err, -EPERM);
        }
        current->cred = saved;
        open_file e;
        EXPECT_EQ(e.err, 0) << "a refused open leaves the device free";
    });
}

struct writer_arg {
    open_file *of;
    u32 base;
    int failures;
    bool done;
};

// Makes five 16-byte writes: code, a count of 2 and two arguments, the second a value no other
// write uses. done is set last because the test polls it and the argument lives on the test's
// stack.
int writer_fn(void *p)
{
    auto *a = static_cast<writer_arg *>(p);
    for (u32 i = 0; i < 5; i++)
        if (a->of->write({sim::mini_code_echo, 2, 1, a->base + i}, 16) != 16)
            a->failures++;
    a->done = true;
    return 0;
}

TEST_F(mini_link, two_threads_writing_at_once_lose_no_request)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        open_file of;
        ASSERT_EQ(of.err, 0);
        // The firmware stopped and the ring full, so both writers wait for space and then race
        // for the slots it frees.
        stop_firmware();
        for (u32 i = 0; i < 15; i++)
            ASSERT_EQ(ipc_post_mini(IPC_MINI_CODE_FAST_PING, 500 + i, 0), 0);
        writer_arg a{&of, 1000, 0, false}, b{&of, 2000, 0, false};
        // A created thread does not run until wake_up_process(), so both exist before either
        // starts.
        task_struct *ta = kthread_create(writer_fn, &a, "ipc-writer-a");
        task_struct *tb = kthread_create(writer_fn, &b, "ipc-writer-b");
        ASSERT_FALSE(IS_ERR(ta));
        ASSERT_FALSE(IS_ERR(tb));
        wake_up_process(ta);
        wake_up_process(tb);
        // Time for both writers to reach the wait for space, and far below the 50 seconds after
        // which a post gives up.
        msleep(100);
        resume_firmware();
        ipc.write(sim::hollywood_ipc::reg_doorbell, 4, 1);
        while (!a.done || !b.done)
            msleep(5);
        EXPECT_EQ(a.failures + b.failures, 0);
        std::vector<u32> seen;
        ipc_mini_message m;
        // The 15 pings used to fill the ring are answered as well; only echo replies carry a
        // writer's value.
        while (ipc_receive_mini(&m, 3) == 0)
            if (m.code == sim::mini_code_echo)
                seen.push_back(m.args[1]);
        // The writers may interleave in any order, so the values are compared sorted. A lost or
        // repeated request still changes the list.
        std::sort(seen.begin(), seen.end());
        std::vector<u32> want = {1000, 1001, 1002, 1003, 1004, 2000, 2001, 2002, 2003, 2004};
        EXPECT_EQ(seen, want);
    });
}

// An interrupt taken while the first writer fills its ring slot, whose handler wakes a
// higher-priority second writer: the hook acts after the first writer's first store into the in
// ring, and the second writer preempts it there.
struct slot_preempt {
    u32 ring = 0, ring_size = 0;
    task_struct *writer = nullptr; // the writer whose store triggers the wake-up
    task_struct *woken = nullptr;  // the second writer, until woken
};
// A global, since the hook is a plain function with no argument through which to pass state.
constinit slot_preempt preempt_at_slot;

void wake_inside_the_slot_write(u32 pa, unsigned, bool write)
{
    slot_preempt &p = preempt_at_slot;
    // The unsigned subtraction tests both ends at once: an address below the ring wraps to a huge
    // value. With a 512-byte ring, offset 511 passes and 512 does not.
    if (write && p.woken && current == p.writer && pa - p.ring < p.ring_size) {
        task_struct *t = p.woken;
        // Cleared before the wake-up, because the woken thread may run at once and its own ring
        // stores call this hook again. The hook therefore fires once.
        p.woken = nullptr;
        wake_up_process(t);
    }
}

struct one_write_arg {
    open_file *of;
    u32 value;
    vorel::ssize_t result;
    bool done;
};

int one_write_fn(void *p)
{
    auto *a = static_cast<one_write_arg *>(p);
    a->result = a->of->write({sim::mini_code_echo, 2, 1, a->value}, 16);
    a->done = true;
    return 0;
}

TEST_F(mini_link, a_writer_preempted_inside_its_slot_write_keeps_the_slot)
{
    run([&] {
        ASSERT_EQ(probe(), 0);
        // Nothing may be left over from the self-test, since the final check expects exactly two
        // replies.
        ASSERT_EQ(drain(), 0);
        open_file of;
        ASSERT_EQ(of.err, 0);
        one_write_arg a{&of, 3000, 0, false}, b{&of, 4000, 0, false};
        task_struct *ta = kthread_create(one_write_fn, &a, "ipc-writer-a");
        task_struct *tb = kthread_create(one_write_fn, &b, "ipc-writer-b");
        ASSERT_FALSE(IS_ERR(ta));
        ASSERT_FALSE(IS_ERR(tb));
        sched_set_fifo(tb); // woken, it runs at once
        // Armed before the first writer is started, and covering all 16 entries of 32 bytes. The
        // test never wakes the second writer itself; only the hook does.
        preempt_at_slot = {fw->in_queue_address(), 16 * 32, ta, tb};
        hosted_io_access_hook = wake_inside_the_slot_write;
        wake_up_process(ta);
        while (!a.done || !b.done)
            msleep(5);
        // Removed before the checks, so later accesses no longer reach it.
        hosted_io_access_hook = nullptr;
        EXPECT_EQ(preempt_at_slot.woken, nullptr) << "the second writer was woken inside the first one's slot write";
        EXPECT_EQ(a.result, 16);
        EXPECT_EQ(b.result, 16);
        std::vector<u32> seen;
        ipc_mini_message m;
        while (ipc_receive_mini(&m, 3) == 0) {
            EXPECT_EQ(m.code, sim::mini_code_echo) << "only the two requests were posted";
            seen.push_back(m.args[1]);
        }
        std::sort(seen.begin(), seen.end());
        // Had both writers filled the same slot, one of the two values would be missing here.
        EXPECT_EQ(seen, (std::vector<u32>{3000, 4000}));
    });
}

} // namespace
