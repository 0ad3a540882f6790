// MMC core tests on the booted kernel with the driver core, workqueues and timers: the core's
// start-up run once (the bus "mmc" and the class "mmc_host"), and a test host driver whose
// request operation hands each command to wiisim's SD card model (sim/hw/sd_card.*) on the
// hosted layer's event clock, or to a script for the failures a real card rarely shows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <sim/hw/sd_card.h>

#include "drivers/mmc/core/core.h"
#include "tests/gpio/gpio_env.h"

#include <vorel/jiffies.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>

namespace mmc_test {

using namespace vorel;
using gpio_test::plain_device;

inline bool core_up;

// Runs body in a kernel thread with the driver core, the "gpio" bus and the MMC core up.
inline void mmc_run(std::function<void()> body)
{
    gpio_test::gpio_run([&] {
        if (!core_up)
            ASSERT_EQ(mmc_core_init(), 0);
        core_up = true;
        body();
    });
}

// A 1 MiB image file for the card model, removed with the fixture.
struct card_image {
    std::string path;
    std::unique_ptr<sim::sd_image> image;
    card_image()
    {
        char tmpl[] = "/tmp/mmc_test_XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        path = tmpl;
        std::string err;
        image = sim::sd_image::open(path, false, err);
        EXPECT_TRUE(image) << err;
    }
    ~card_image()
    {
        image.reset();
        unlink(path.c_str());
    }
};

// What a scripted command does instead of reaching the card: its error, its response word,
// and how long the data moved (bytes_xfered) when it has data.
struct scripted {
    int error = 0;
    u32 resp0 = 0;
    long bytes = -1; // -1: the whole data phase
    std::vector<u8> data; // read data the script returns (empty: none)
    int data_error = 0;   // the data phase's error
    int completions = 1;
};

// A host driver for tests.  Every command goes to the SD card model unless the script has an
// answer for it; set_ios records each clock it is given, card_busy reads the model's DAT0.
struct test_host {
    plain_device parent;
    mmc_host_ops ops = {};
    mmc_host *host = nullptr;
    card_image img;
    std::unique_ptr<sim::sd_card> card;
    sim::slot_card *slot = nullptr; // the card in the slot: the SD model unless a test puts another
    bool inserted = true;
    bool with_card_busy = true;
    std::vector<u32> clocks;       // every non-zero clock applied while powered on
    std::vector<std::string> sent; // "CMDn" for each command issued
    std::vector<u32> attempts;     // f_init at each GO_IDLE: the identification attempts
    int power_offs = 0;
    bool mark_power_offs = false;  // note each power-off in sent as "OFF"
    std::function<bool(mmc_command *, scripted &)> script;
    std::function<int()> busy_script;
    bool hold = false;             // keep requests instead of completing them
    mmc_request *held = nullptr;
    // Whether the rescan's SD attach may see the card: without it the attach's first probe
    // (ACMD41 with argument 0) gets no answer, so the core's own tests meet no card protocol.
    bool sd_protocol = false;

    static test_host *of(mmc_host *h) { return *static_cast<test_host **>(mmc_priv(h)); }

    explicit test_host(const char *name = "mmc-test", device_node *np = nullptr, bool alloc = true)
        : parent(name, np)
    {
        card = std::make_unique<sim::sd_card>(*img.image, hosted_event_clock(), HOSTED_TB_FREQUENCY);
        slot = card.get();
        ops.request = [](mmc_host *h, mmc_request *mrq) { of(h)->request(mrq); };
        ops.set_ios = [](mmc_host *h, mmc_ios *ios) {
            test_host *t = of(h);
            if (ios->power_mode == MMC_POWER_OFF) {
                t->slot->power_off();
                t->power_offs++;
                if (t->mark_power_offs && (t->sent.empty() || t->sent.back() != "OFF"))
                    t->sent.push_back("OFF");
            }
            if (ios->power_mode == MMC_POWER_ON && ios->clock &&
                (t->clocks.empty() || t->clocks.back() != ios->clock))
                t->clocks.push_back(ios->clock);
        };
        ops.get_cd = [](mmc_host *h) { return of(h)->inserted ? 1 : 0; };
        ops.card_busy = [](mmc_host *h) {
            test_host *t = of(h);
            return t->busy_script ? t->busy_script() : t->slot->busy() ? 1 : 0;
        };
        if (alloc)
            make_host();
    }
    ~test_host()
    {
        if (host)
            mmc_free_host(host);
    }

    void make_host()
    {
        host = mmc_alloc_host(sizeof(test_host *), parent.dev);
        ASSERT_TRUE(host);
        *static_cast<test_host **>(mmc_priv(host)) = this;
        if (!with_card_busy)
            ops.card_busy = nullptr;
        host->ops = &ops;
        host->f_min = 100000;
        host->f_max = 50000000;
        host->ocr_avail = 0x00ff8000;
        host->caps = MMC_CAP_4_BIT_DATA | MMC_CAP_SD_HIGHSPEED;
        host->max_blk_count = 64;
        host->max_req_size = 64 * 512;
    }

    std::string take_sent()
    {
        std::string s;
        for (auto &c : sent)
            s += (s.empty() ? "" : ",") + c;
        sent.clear();
        return s;
    }

    // One command to the card model: its response words, or a time-out when it answers nothing.
    bool to_card(mmc_command *cmd, scripted &s)
    {
        if (!sd_protocol && cmd->opcode == SD_APP_OP_COND && cmd->arg == 0) {
            if (!sent.empty() && sent.back() == "CMD55")
                sent.pop_back();
            s.error = -ETIMEDOUT;
            cmd->error = s.error;
            return true;
        }
        sent.push_back("CMD" + std::to_string(cmd->opcode));
        if (cmd->opcode == MMC_GO_IDLE_STATE)
            attempts.push_back(host->f_init);
        if (script && script(cmd, s)) {
            cmd->error = s.error;
            cmd->resp[0] = s.resp0;
            return true;
        }
        sim::slot_card::response r = slot->command(cmd->opcode, cmd->arg);
        if (r.kind == sim::slot_card::response_kind::none) {
            if (cmd->flags & MMC_RSP_PRESENT)
                cmd->error = -ETIMEDOUT;
            return false;
        }
        if (r.long_form())
            for (int i = 0; i < 4; i++)
                cmd->resp[i] = r.reg[i];
        else
            cmd->resp[0] = r.value;
        return false;
    }

    void data_phase(mmc_data *data)
    {
        u32 total = data->blksz * data->blocks;
        std::vector<u8> buf(total);
        if (data->flags & MMC_DATA_READ) {
            u32 at = 0;
            while (at < total) {
                std::vector<uint8_t> block;
                if (!slot->send_block(block)) {
                    data->error = -ETIMEDOUT;
                    break;
                }
                u32 n = u32(std::min<size_t>(block.size(), total - at));
                std::memcpy(buf.data() + at, block.data(), n);
                at += n;
            }
            sg_copy_from_buffer(data->sg, data->sg_len, buf.data(), at);
            data->bytes_xfered = at;
        } else {
            sg_copy_to_buffer(data->sg, data->sg_len, buf.data(), total);
            for (u32 b = 0; b < data->blocks; b++)
                if (slot->receive_block(buf.data() + b * data->blksz, data->blksz) != sim::slot_card::receive_result::ok) {
                    data->error = -EILSEQ;
                    break;
                } else {
                    data->bytes_xfered += data->blksz;
                }
        }
    }

    void request(mmc_request *mrq)
    {
        if (hold) {
            held = mrq;
            return;
        }
        scripted s, ignored;
        if (mrq->sbc)
            to_card(mrq->sbc, ignored);
        bool scripted_data = to_card(mrq->cmd, s) && mrq->data;
        if (mrq->data && !mrq->cmd->error) {
            if (scripted_data && !s.data.empty()) {
                sg_copy_from_buffer(mrq->data->sg, mrq->data->sg_len, s.data.data(), s.data.size());
                mrq->data->bytes_xfered = u32(s.data.size());
            } else if (scripted_data && s.bytes >= 0) {
                mrq->data->bytes_xfered = u32(s.bytes);
                mrq->data->error = s.data_error;
            } else if (!scripted_data) {
                data_phase(mrq->data);
            }
        }
        // With a set-block-count the card stops by itself: the stop goes only after an error.
        if (mrq->stop && mrq->data && !mrq->cmd->error && (!mrq->sbc || mrq->data->error))
            to_card(mrq->stop, ignored);
        int n = scripted_data ? s.completions : 1;
        for (int i = 0; i < n; i++)
            mmc_request_done(host, mrq);
    }
};

// The card model brought to the transfer state through the core's own command operations, as
// an SD card's initialisation does it: CMD0, CMD8, ACMD41, CMD2, CMD3 (after the model has
// been asked for rca - 1 addresses, so that it publishes rca), CMD9, CMD7.
inline mmc_card *identify_card(test_host &t, unsigned rca, bool high_speed)
{
    mmc_host *host = t.host;
    bool sd_protocol = t.sd_protocol;
    t.sd_protocol = true;
    mmc_claim_host(host);
    mmc_power_up(host, host->ocr_avail);
    EXPECT_EQ(mmc_go_idle(host), 0);
    EXPECT_EQ(mmc_send_if_cond(host, host->ocr_avail), 0);
    u32 ocr = 0;
    EXPECT_EQ(mmc_send_app_op_cond(host, 0, &ocr), 0);
    u32 rocr = 0;
    EXPECT_EQ(mmc_send_app_op_cond(host, mmc_select_voltage(host, ocr) | SD_OCR_CCS, &rocr), 0);
    mmc_card *card = mmc_alloc_card(host, nullptr);
    EXPECT_FALSE(IS_ERR(card));
    card->type = MMC_TYPE_SD;
    card->ocr = rocr;
    EXPECT_EQ(mmc_send_cid(host, card->raw_cid), 0);
    for (unsigned i = 1; i < rca; i++)
        t.card->command(3, 0);
    unsigned got = 0;
    EXPECT_EQ(mmc_send_relative_addr(host, &got), 0);
    card->rca = got;
    EXPECT_EQ(mmc_send_csd(card, card->raw_csd), 0);
    if (rocr & SD_OCR_CCS)
        card->state |= MMC_STATE_BLOCKADDR;
    // The product name: CID bits 103:64, five characters.
    u32 *c = card->raw_cid;
    const u8 name[5] = {u8(c[0]), u8(c[1] >> 24), u8(c[1] >> 16), u8(c[1] >> 8), u8(c[1])};
    std::memcpy(card->cid.prod_name, name, 5);
    card->cid.prod_name[5] = 0;
    EXPECT_EQ(mmc_select_card(card), 0);
    if (high_speed)
        mmc_set_timing(host, MMC_TIMING_SD_HS);
    mmc_release_host(host);
    t.sd_protocol = sd_protocol;
    return card;
}

inline bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

} // namespace mmc_test

namespace mmc_test {

// A card type for the tests (the SD protocol's own is not part of the core): alive asks the
// card's status, detect removes a card that stopped answering, remove drops the card device.
inline int card_removals;
inline void test_card_remove(mmc_host *host)
{
    card_removals++;
    mmc_remove_card(host->card);
    host->card = nullptr;
}
inline int test_card_alive(mmc_host *host) { return mmc_send_status(host->card, nullptr); }
inline void test_card_detect(mmc_host *host)
{
    mmc_get_card(host->card, nullptr);
    int err = _mmc_detect_card_removed(host);
    mmc_put_card(host->card, nullptr);
    if (err) {
        test_card_remove(host);
        mmc_claim_host(host);
        mmc_detach_bus(host);
        mmc_power_off(host);
        mmc_release_host(host);
    }
}
inline int undervoltage_calls;
inline int test_card_undervoltage(mmc_host *) { return undervoltage_calls++, 0; }
inline const mmc_bus_ops test_card_ops = {
    .remove = test_card_remove,
    .detect = test_card_detect,
    .alive = test_card_alive,
    .handle_undervoltage = test_card_undervoltage,
};

// Attaches an identified card as the host's card, registered on the bus.
inline void attach_card(test_host &t, mmc_card *card)
{
    mmc_claim_host(t.host);
    mmc_attach_bus(t.host, &test_card_ops);
    t.host->card = card;
    mmc_release_host(t.host);
    EXPECT_EQ(mmc_add_card(card), 0);
}

} // namespace mmc_test
