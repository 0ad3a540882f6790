// The SCSI mid layer online for tests, on the real block layer (tests/block/block_env.h): the
// core's start-up run once as its initcall runs it, and a test host adapter whose queuecommand
// hands each CDB to a logical-unit model (sim/hw/scsi_lun.h) over a disk image in a temporary
// file, moves the data through the command's scatter list with scsi_kmap_atomic_sg, and
// completes through scsi_done (the block layer's completion), scsi_done_direct, or not at all
// (held: the test completes later, from an interrupt or twice).  Refusal codes queued by the
// test are returned by the next queuecommand calls instead.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tests/block/block_env.h>
#include <tests/shared/sg_pool_env.h>
#include <vorel/cred.h>
#include <vorel/irqflags.h>
#include <vorel/slab.h>
#include <vorel/scsi/scsi_host.h>

#include "drivers/scsi/scsi_priv.h"
#include "sim/hw/scsi_lun.h"

namespace scsi_test {

inline bool scsi_online = false;

inline void online()
{
    block_test::online();
    // Commands of more pages than a table's first chunk chain blocks from the pools.
    sg_pool_test::online();
    if (!scsi_online) {
        ASSERT_EQ(vorel::init_scsi(), 0);
        scsi_online = true;
    }
}

inline void run(std::function<void()> body)
{
    block_test::run([&] {
        online();
        body();
    });
}

// A disk image of `blocks` 512-byte blocks in a temporary file, each byte a function of its
// offset.
class temp_image : public sim::disk_image {
public:
    static std::shared_ptr<temp_image> make(uint64_t blocks, bool read_only = false)
    {
        char name[] = "/tmp/vorel-scsi-XXXXXX";
        int fd = mkstemp(name);
        std::vector<uint8_t> b(blocks * 512);
        for (size_t i = 0; i < b.size(); i++)
            b[i] = uint8_t(i / 512 * 7 + i);
        if (::write(fd, b.data(), b.size()) != ssize_t(b.size()))
            abort();
        unlink(name);
        return std::shared_ptr<temp_image>(new temp_image(fd, name, b.size(), read_only));
    }
    std::vector<uint8_t> bytes(uint64_t offset, size_t len)
    {
        std::vector<uint8_t> b(len);
        EXPECT_TRUE(read(offset, b.data(), len));
        return b;
    }

private:
    using disk_image::disk_image;
};

// A buffer in kernel memory (requests map only the kernel's own memory).
struct kbuf {
    explicit kbuf(size_t len) : p(static_cast<uint8_t *>(vorel::kzalloc(len, vorel::GFP_KERNEL))), n(len) {}
    ~kbuf() { vorel::kfree(p); }
    kbuf(const kbuf &) = delete;
    uint8_t *data() { return p; }
    size_t size() const { return n; }
    uint8_t &operator[](size_t i) { return p[i]; }
    std::vector<uint8_t> vec() const { return std::vector<uint8_t>(p, p + n); }
    uint8_t *p;
    size_t n;
};

enum class completion { done, direct, hold };

struct test_host {
    vorel::scsi_host_template sht = {};
    vorel::scsi_host *shost = nullptr;
    std::shared_ptr<temp_image> image;
    std::unique_ptr<sim::scsi_lun> lun;
    // When not empty: the units behind the adapter by channel, id and LUN (lun is then not
    // used); a LUN a present target lacks answers INQUIRY with qualifier 3, an absent target
    // does not answer selection (DID_NO_CONNECT).
    std::map<std::tuple<unsigned, unsigned, unsigned long long>, std::unique_ptr<sim::scsi_lun>> units;
    std::unique_ptr<sim::scsi_lun> no_lun;
    std::vector<std::tuple<unsigned, unsigned, unsigned long long>> addrs; // the address of each CDB
    // A result the adapter completes a command with instead of running it (-1: run it).
    std::function<int(const std::vector<uint8_t> &cdb)> answer;
    completion mode = completion::done;
    std::deque<int> refusals;             // answers of the next queuecommand calls
    std::vector<std::vector<uint8_t>> cdbs; // every CDB queuecommand saw
    std::vector<vorel::scsi_cmnd *> held;
    unsigned queuecommand_calls = 0;
    unsigned extra_resid = 0;   // added to the residual the adapter reports
    bool map_past_end = false; // asks scsi_kmap_atomic_sg for the byte after the list
    bool complete_twice = false;
    // Runs on each device while it is configured at scan time, before an upper driver binds
    // (device flags a real host or the device list would set).
    std::function<void(vorel::scsi_device *)> configure;
};

inline test_host *host_of(vorel::scsi_host *shost) { return *static_cast<test_host **>(vorel::shost_priv(shost)); }

// Moves the command's data between its scatter list and the unit by processor copies.
inline bool copy_data(test_host *th, sim::scsi_lun *unit, vorel::scsi_cmnd *cmd, unsigned n, bool in)
{
    using namespace vorel;
    unsigned long flags;
    local_irq_save(flags);
    bool ok = true;
    for (unsigned pos = 0; pos < n;) {
        size_t off = pos + (th->map_past_end ? scsi_bufflen(cmd) : 0), len = n - pos;
        void *v = scsi_kmap_atomic_sg(scsi_sglist(cmd), int(scsi_sg_count(cmd)), &off, &len);
        if (!v) {
            ok = false;
            break;
        }
        uint8_t *p = static_cast<uint8_t *>(v) + off;
        if (in)
            unit->fill_in(p, pos, unsigned(len));
        else
            unit->take_out(p, pos, unsigned(len));
        scsi_kunmap_atomic_sg(v);
        pos += unsigned(len);
    }
    local_irq_restore(flags);
    return ok;
}

// The unit a command is for, or null when its target is absent.
inline sim::scsi_lun *unit_for(test_host *th, const vorel::scsi_device *sdev)
{
    if (th->units.empty())
        return th->lun.get();
    auto it = th->units.find({sdev->channel, sdev->id, sdev->lun});
    if (it != th->units.end())
        return it->second.get();
    for (auto &u : th->units)
        if (std::get<0>(u.first) == sdev->channel && std::get<1>(u.first) == sdev->id) {
            if (!th->no_lun) {
                th->no_lun = std::make_unique<sim::scsi_lun>(th->image);
                th->no_lun->knob().peripheral_qualifier = 3;
            }
            return th->no_lun.get();
        }
    return nullptr;
}

// Adds a unit at an address (see test_host::units).
inline sim::scsi_lun &add_unit(test_host *th, unsigned channel, unsigned id, vorel::u64 lun)
{
    auto &u = th->units[{channel, id, lun}];
    u = std::make_unique<sim::scsi_lun>(th->image);
    return *u;
}

inline int test_queuecommand(vorel::scsi_host *shost, vorel::scsi_cmnd *cmd)
{
    using namespace vorel;
    test_host *th = host_of(shost);
    th->queuecommand_calls++;
    th->cdbs.emplace_back(cmd->cmnd, cmd->cmnd + cmd->cmd_len);
    th->addrs.emplace_back(cmd->device->channel, cmd->device->id, cmd->device->lun);
    if (!th->refusals.empty()) {
        int r = th->refusals.front();
        th->refusals.pop_front();
        if (r)
            return r;
    }
    sim::scsi_lun *unit = unit_for(th, cmd->device);
    int answer = th->answer ? th->answer(th->cdbs.back()) : -1;
    if (!unit || answer >= 0) {
        cmd->result = unit ? answer : DID_NO_CONNECT << 16;
        scsi_done(cmd);
        return 0;
    }
    unit->execute(cmd->cmnd, cmd->cmd_len);
    if (unit->knob().no_answer) {
        th->held.push_back(cmd);
        return 0;
    }
    unsigned want = scsi_bufflen(cmd), moved = 0;
    if (unit->dir() != sim::scsi_lun::direction::none) {
        moved = unit->length() < want ? unit->length() : want;
        if (!copy_data(th, unit, cmd, moved, unit->dir() == sim::scsi_lun::direction::in)) {
            // The data could not be reached: the command fails in the host.
            cmd->result = DID_ERROR << 16;
            scsi_done(cmd);
            return 0;
        }
        unit->end_data();
    }
    scsi_set_resid(cmd, want - moved + th->extra_resid);
    if (unit->failed()) {
        std::vector<uint8_t> s = unit->sense();
        std::memcpy(cmd->sense_buffer, s.data(), s.size());
        cmd->result = SAM_STAT_CHECK_CONDITION;
    } else {
        cmd->result = 0;
    }
    switch (th->mode) {
    case completion::done:
        scsi_done(cmd);
        if (th->complete_twice)
            scsi_done(cmd);
        break;
    case completion::direct:
        scsi_done_direct(cmd);
        if (th->complete_twice)
            scsi_done_direct(cmd);
        break;
    case completion::hold: th->held.push_back(cmd); break;
    }
    return 0;
}

inline int test_sdev_configure(vorel::scsi_device *sdev, vorel::queue_limits *)
{
    test_host *th = host_of(sdev->host);
    if (th->configure)
        th->configure(sdev);
    return 0;
}

// A host with one logical unit over an image of `blocks` blocks; added when `add` is set.
// `tmpl` may change the host template before the host is allocated.
inline test_host *make_host(uint64_t blocks = 64, bool add = true, int can_queue = 64,
                            const std::function<void(vorel::scsi_host_template &)> &tmpl = nullptr)
{
    using namespace vorel;
    auto *th = new test_host();
    th->sht.name = "scsi_test";
    th->sht.proc_name = "scsi_test";
    th->sht.queuecommand = test_queuecommand;
    th->sht.sdev_configure = test_sdev_configure;
    th->sht.can_queue = can_queue;
    th->sht.this_id = -1;
    th->sht.sg_tablesize = 128;
    th->sht.cmd_per_lun = 8;
    if (tmpl)
        tmpl(th->sht);
    th->image = temp_image::make(blocks);
    th->lun = std::make_unique<sim::scsi_lun>(th->image);
    th->shost = scsi_host_alloc(&th->sht, sizeof(test_host *));
    EXPECT_NE(th->shost, nullptr);
    *static_cast<test_host **>(shost_priv(th->shost)) = th;
    th->shost->max_id = 1;
    th->shost->max_lun = 1;
    if (add)
        EXPECT_EQ(scsi_add_host(th->shost, nullptr), 0);
    return th;
}

inline void remove_host(test_host *th)
{
    vorel::scsi_remove_host(th->shost);
    vorel::scsi_host_put(th->shost);
    delete th;
}

// LUN 0 of target 0 added (the INQUIRY goes to the model), with a reference.
inline vorel::scsi_device *add_lun0(test_host *th)
{
    vorel::scsi_device *sdev = vorel::__scsi_add_device(th->shost, 0, 0, 0, nullptr);
    EXPECT_FALSE(vorel::IS_ERR(sdev));
    return vorel::IS_ERR(sdev) ? nullptr : sdev;
}

// A host of targets 0 and 1 with one LUN each (max_id and max_lun 2), none scanned yet.
inline test_host *two_target_host()
{
    test_host *th = make_host(64, false);
    th->shost->max_id = 2;
    th->shost->max_lun = 2;
    EXPECT_EQ(vorel::scsi_add_host(th->shost, nullptr), 0);
    add_unit(th, 0, 0, 0);
    add_unit(th, 0, 1, 0);
    return th;
}

using addr = std::tuple<unsigned, unsigned, unsigned long long>;

// The addresses of the host's devices that can still be got, in list order.
inline std::vector<addr> devices(vorel::scsi_host *shost)
{
    std::vector<addr> v;
    vorel::scsi_device *sdev;
    shost_for_each_device(sdev, shost)
        v.emplace_back(sdev->channel, sdev->id, sdev->lun);
    return v;
}

// Runs fn without capabilities, as user 1000 (or as the same user when keep_uid is set).
template <typename F> void without_privileges(F fn, bool keep_uid = false)
{
    vorel::cred *n = vorel::prepare_creds();
    if (!keep_uid)
        n->uid = n->euid = n->fsuid = vorel::kuid_t(1000);
    n->cap_effective = 0;
    const vorel::cred *old = vorel::override_creds(n);
    fn();
    vorel::revert_creds(old);
    vorel::put_cred(n);
}

} // namespace scsi_test
