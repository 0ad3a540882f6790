// UHS-II SD cards on a test host that moves UHS-II packets: a card model of the link in this
// file (device initialisation, enumeration, configuration registers, the dormant state) in
// front of wiisim's SD card model, which answers the SD commands carried in SD-TRAN packets.
// The model reads only the packet's bytes as they go on the wire (header and argument low byte
// first, payload words most significant byte first), never the command record behind it.
#include "tests/mmc/mmc_env.h"

#include <vorel/delay.h>
#include <vorel/err.h>

#include <algorithm>
#include <set>

using namespace mmc_test;

namespace {

std::vector<u8> wire_bytes(const uhs2_command *p)
{
    std::vector<u8> b = {u8(p->header), u8(p->header >> 8), u8(p->arg), u8(p->arg >> 8)};
    for (unsigned i = 0; i < p->payload_len / 4 && i < 2; i++)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(u8(p->payload[i] >> s));
    return b;
}

u32 be32(const std::vector<u8> &b, size_t at)
{
    return u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3];
}

// The link side of a UHS-II card and the host controls, with knobs for faulty answers.
struct uhs2_card {
    // Capabilities: generic (lanes bits 8..13, application type bits 16..23), PHY (LSS counts in
    // word 1), link/transport (flow-control units bits 8..15, block length bits 20..31, data gap).
    u32 lanes = 0x2;            // two-lane full duplex only
    u32 lss_sync_code = 2;      // 8
    u32 lss_dir_code = 3;       // 24
    u32 n_fcu = 16;
    u32 maxblk = 1024;
    u32 data_gap = 2;
    u32 app_type = 1;           // SD memory
    u32 node_id = 3;            // what ENUMERATE hands out
    u32 listen_id = 0xff;       // the node id the card answers to (0xff: node_id)
    unsigned incomplete_inits = 2; // DEVICE_INIT answers before the completion bit
    u32 power_gap = 1;          // the group power the card answers with
    // Faults.
    std::set<u16> silent;       // register addresses the card does not answer
    std::set<u16> crc_error;    // answered with a CRC error
    bool bad_init_echo = false, bad_enum_echo = false, phy_nack = false;
    bool never_active = false;
    u32 fail_phy_init_at = 0;   // clock at which PHY initialisation fails
    std::set<int> failing_controls;
    unsigned sd_data_crc_at = 0; // SD command index whose data phase fails
    std::set<unsigned> sd_silent; // SD command indexes the card does not answer

    // State.
    bool initialised = false, enumerated = false, config_complete = false, dormant = false;
    unsigned init_answers = 0;
    u32 settings[3][2] = {};    // the generic, PHY and link/transport settings (0x008, 0x00a, 0x00c)
    unsigned polls_since_wake = 0;
    u32 rca = 0;
    std::vector<std::string> log;
    std::vector<std::vector<u8>> tran_packets; // SD-TRAN packets as sent
    std::vector<u32> dev_init_gd;              // group descriptor of each DEVICE_INIT
    u32 dev_init_dap = 0, dev_init_gap = 0;
    std::vector<u32> dev_init_daps;

    u32 listens() const { return listen_id == 0xff ? node_id : listen_id; }
    u32 *setting(u16 ioadr) { return settings[(ioadr - 8) / 2]; }

    void reset()
    {
        initialised = enumerated = config_complete = dormant = false;
        init_answers = 0;
        rca = 0;
        std::memset(settings, 0, sizeof(settings));
    }
};

struct uhs2_test_host {
    test_host t;
    uhs2_card c;
    std::vector<u32> uhs2_clocks;

    static uhs2_test_host *of(mmc_host *h) { return container_of(test_host::of(h), uhs2_test_host, t); }

    uhs2_test_host()
    {
        t.sd_protocol = true;
        t.ops.request = [](mmc_host *h, mmc_request *mrq) { of(h)->request(mrq); };
        t.ops.uhs2_control = [](mmc_host *h, int op) { return of(h)->control(op); };
        mmc_host *host = t.host;
        host->caps2 |= MMC_CAP2_SD_UHS2;
        sd_uhs2_caps &caps = host->uhs2_caps;
        caps.dap = 1;
        caps.gap = 1;
        caps.n_lanes = 0x2;
        caps.speed_range = UHS2_SPEED_RANGE_A;
        caps.n_lss_sync = 16;
        caps.n_lss_dir = 16;
        caps.maxblk_len = 512;
        caps.n_fcu = 8;
    }

    int control(int op)
    {
        static const char *names[] = {"PHY_INIT", "SET_CONFIG", "ENABLE_INT", "DISABLE_INT",
                                      "ENABLE_CLK", "DISABLE_CLK", "CHECK_DORMANT", "SET_IOS"};
        mmc_host *host = t.host;
        c.log.push_back(op >= 0 && op < 8 ? names[op] : "?");
        if (c.failing_controls.count(op))
            return -EIO;
        switch (op) {
        case UHS2_PHY_INIT:
            if (c.fail_phy_init_at && host->ios.clock == c.fail_phy_init_at)
                return -ETIMEDOUT;
            if (c.dormant)
                c.dormant = false, c.polls_since_wake = 0;
            return 0;
        case UHS2_CHECK_DORMANT:
            return c.dormant ? 0 : -EIO;
        case UHS2_SET_IOS:
            if (host->ios.power_mode == MMC_POWER_OFF) {
                t.slot->power_off();
                t.power_offs++;
                c.reset();
            } else if (host->ios.clock) {
                uhs2_clocks.push_back(host->ios.clock);
            }
            return 0;
        default:
            return 0;
        }
    }

    void request(mmc_request *mrq)
    {
        mmc_command *cmd = mrq->cmd;
        if (!cmd->uhs2_cmd) {
            // The legacy bus.
            t.request(mrq);
            return;
        }
        std::vector<u8> b = wire_bytes(cmd->uhs2_cmd);
        if (cmd->uhs2_cmd->packet_len != b.size())
            cmd->error = -EILSEQ;
        else if (b[0] & 0x80)
            native(cmd, b);
        else
            sd_tran(mrq, b);
        mmc_request_done(t.host, mrq);
    }

    void answer(uhs2_command *p, const std::vector<u8> &resp)
    {
        size_t n = std::min<size_t>(p->uhs2_resp_len, resp.size());
        std::memcpy(p->uhs2_resp, resp.data(), n);
    }

    void native(mmc_command *cmd, const std::vector<u8> &b)
    {
        uhs2_command *p = cmd->uhs2_cmd;
        u32 did = b[0] & 0xf;
        bool write = b[2] & 0x80;
        unsigned plen = (b[2] >> 4) & 3;
        u16 ioadr = u16((b[2] & 0xf) << 8 | b[3]);
        char name[16];
        std::snprintf(name, sizeof(name), "%s%03x", write ? "WR" : "RD", ioadr);
        c.log.push_back(name);
        size_t want = plen == 1 ? 4 : plen == 2 ? 8 : 0;
        if (c.silent.count(ioadr) || (write && b.size() != 4 + want) || (!write && b.size() != 4)) {
            cmd->error = -ETIMEDOUT;
            return;
        }
        bool broadcast = ioadr == 0x202 || ioadr == 0x203;
        if (broadcast ? did != 0 : (!c.enumerated || did != c.listens())) {
            cmd->error = -ETIMEDOUT;
            return;
        }
        if (c.crc_error.count(ioadr)) {
            cmd->error = -EILSEQ;
            return;
        }
        std::vector<u8> resp = {u8(0x80 | 0x30 | (b[0] & 0xf)), u8(c.node_id << 4), u8(b[2] & 0x7f), b[3]};
        u32 w0 = write && want ? be32(b, 4) : 0, w1 = write && want == 8 ? be32(b, 8) : 0;
        switch (ioadr) {
        case 0x202: { // DEVICE_INIT
            // Only the power, completion, descriptor and group power fields may be set.
            if (w0 & ~0xf8ffu) {
                cmd->error = -ETIMEDOUT;
                return;
            }
            u32 gd = (w0 >> 4) & 0xf;
            c.dev_init_gd.push_back(gd);
            c.dev_init_dap = (w0 >> 12) & 0xf;
            c.dev_init_daps.push_back(c.dev_init_dap);
            c.dev_init_gap = w0 & 0xf;
            bool complete = c.init_answers++ >= c.incomplete_inits;
            if (complete)
                c.initialised = true;
            resp.push_back(u8(gd << 4 | c.power_gap));
            resp.push_back(u8(c.dev_init_dap << 4 | (complete ? 0x8 : 0)));
            if (c.bad_init_echo)
                resp[3] = 0x12;
            break;
        }
        case 0x203: // ENUMERATE
            c.enumerated = true;
            resp.push_back(u8(c.node_id << 4 | c.node_id));
            resp.push_back(0);
            resp.push_back(0);
            resp.push_back(0);
            if (c.bad_enum_echo)
                resp[3] = 0x02;
            break;
        case 0x201: // GO_DORMANT_STATE
            c.dormant = true;
            break;
        case 0x000:
            cmd->resp[0] = c.app_type << 16 | c.lanes << 8;
            break;
        case 0x002:
            cmd->resp[0] = 0x8000 | 0x10; // hibernation, revision 1.0
            cmd->resp[1] = c.lss_dir_code << 4 | c.lss_sync_code;
            break;
        case 0x004:
            cmd->resp[0] = c.maxblk << 20 | (c.n_fcu & 0xff) << 8 | 0x10;
            cmd->resp[1] = c.data_gap;
            break;
        case 0x008:
        case 0x00a:
        case 0x00c:
            if (write) {
                if (ioadr == 0x00a && c.phy_nack) {
                    resp[2] |= 0x80;
                    break;
                }
                c.setting(ioadr)[0] = w0;
                c.setting(ioadr)[1] = w1;
                if (ioadr == 0x008 && (w1 & 0x80000000))
                    c.config_complete = true;
            } else {
                cmd->resp[0] = c.setting(ioadr)[0];
                // Back from the dormant state after a few polls, unless the card stays asleep.
                bool active = c.config_complete && !c.dormant && !c.never_active && ++c.polls_since_wake > 2;
                cmd->resp[1] = (c.setting(ioadr)[1] & 0x7fffffff) | (active ? 0x80000000 : 0);
            }
            break;
        default:
            cmd->error = -ETIMEDOUT;
            return;
        }
        answer(p, resp);
    }

    // An SD command in an SD-TRAN packet goes to the SD card model; a transfer's length comes
    // from the packet, and the card ends a multiple-block transfer by itself.
    void sd_tran(mmc_request *mrq, const std::vector<u8> &b)
    {
        mmc_command *cmd = mrq->cmd;
        c.tran_packets.push_back(b);
        if (!c.config_complete || (b[0] & 0xf) != c.listens() || b.size() < 8) {
            cmd->error = -ETIMEDOUT;
            return;
        }
        bool dcmd = ((b[0] >> 4) & 7) == 1;
        unsigned index = b[3] & 0x3f;
        bool app = b[3] & 0x40;
        bool length_present = b[2] & 0x20, byte_mode = b[2] & 0x10;
        u32 arg = be32(b, 4);
        if (dcmd != (mrq->data != nullptr) || (dcmd && (!length_present || b.size() != 12))) {
            cmd->error = -EILSEQ;
            return;
        }
        if (c.sd_silent.count(index)) {
            cmd->error = -ETIMEDOUT;
            return;
        }
        if (app) {
            t.slot->command(55, c.rca << 16);
            t.sent.push_back("CMD55");
        }
        t.sent.push_back("CMD" + std::to_string(index));
        sim::slot_card::response r = t.slot->command(index, arg);
        if (r.kind == sim::slot_card::response_kind::none) {
            cmd->error = -ETIMEDOUT;
            return;
        }
        if (r.long_form())
            for (int i = 0; i < 4; i++)
                cmd->resp[i] = r.reg[i];
        else
            cmd->resp[0] = r.value;
        if (index == 3 && !app)
            c.rca = r.value >> 16;
        if (!mrq->data)
            return;
        mmc_data *data = mrq->data;
        u32 len = be32(b, 8);
        bool fits = byte_mode ? (data->blocks == 1 && len == data->blksz) : len == data->blocks;
        if (!fits || (c.sd_data_crc_at && index == c.sd_data_crc_at)) {
            data->error = -EILSEQ;
            return;
        }
        t.data_phase(data);
        if (index == 18 || index == 25)
            t.slot->command(12, 0);
        if (mrq->stop)
            mrq->stop->error = 0;
    }
};

// Registers the host with the card out of the slot, so that the first rescan finds nothing;
// the card then goes in and attach runs from the test with the host claimed.
void add_empty(uhs2_test_host &u)
{
    u.t.inserted = false;
    ASSERT_EQ(mmc_add_host(u.t.host), 0);
    flush_delayed_work(&u.t.host->detect);
    u.t.inserted = true;
    u.c.log.clear();
}

int attach_now(uhs2_test_host &u)
{
    mmc_claim_host(u.t.host);
    int err = mmc_attach_sd_uhs2(u.t.host);
    mmc_release_host(u.t.host);
    return err;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (auto &x : v)
        s += (s.empty() ? "" : ",") + x;
    return s;
}

// One block through the request core while the host is in SD-TRAN mode.
int block_io(mmc_card *card, u32 opcode, u32 addr, u8 *buf, unsigned blocks)
{
    mmc_host *host = card->host;
    mmc_request mrq = {};
    mmc_command cmd = {}, stop = {};
    mmc_data data = {};
    scatterlist sg;
    bool write = opcode == 24 || opcode == 25;
    // The data lies in kernel memory, as a driver's buffers do.
    u8 *kbuf = static_cast<u8 *>(kmalloc(512 * blocks, GFP_KERNEL));
    if (!kbuf)
        return -ENOMEM;
    if (write)
        std::memcpy(kbuf, buf, 512 * blocks);
    cmd.opcode = opcode;
    cmd.arg = addr;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    data.blksz = 512;
    data.blocks = blocks;
    data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
    sg_init_one(&sg, kbuf, 512 * blocks);
    data.sg = &sg;
    data.sg_len = 1;
    mrq.cmd = &cmd;
    mrq.data = &data;
    if (blocks > 1) {
        stop.opcode = 12;
        stop.flags = MMC_RSP_R1B | MMC_CMD_AC;
        mrq.stop = &stop;
    }
    mmc_set_data_timeout(&data, card);
    mmc_claim_host(host);
    mmc_wait_for_req(host, &mrq);
    mmc_release_host(host);
    if (!write)
        std::memcpy(buf, kbuf, 512 * blocks);
    kfree(kbuf);
    if (cmd.error)
        return cmd.error;
    if (data.error)
        return data.error;
    // A write is done once the card has programmed the block.
    if (write) {
        mmc_claim_host(host);
        u32 status = 0;
        for (int i = 0; i < 1000; i++) {
            if (mmc_send_status(card, &status))
                break;
            if (((status >> 9) & 0xf) == 4)
                break;
            msleep(1);
        }
        mmc_release_host(host);
    }
    return 0;
}

} // namespace

TEST(uhs2, a_host_without_the_link_keeps_the_legacy_bus_untouched)
{
    mmc_run([] {
        test_log::clear();
        test_host t;
        t.sd_protocol = true;
        t.mark_power_offs = true;
        mmc_claim_host(t.host);
        // No capability: nothing is sent and the legacy interface stays as it is.
        EXPECT_EQ(mmc_attach_sd_uhs2(t.host), -EOPNOTSUPP);
        // The capability without the host's controls that run the link.
        t.host->caps2 |= MMC_CAP2_SD_UHS2;
        EXPECT_EQ(mmc_attach_sd_uhs2(t.host), -EOPNOTSUPP);
        mmc_release_host(t.host);
        EXPECT_EQ(t.power_offs, 0);
        EXPECT_TRUE(t.sent.empty()) << t.take_sent();
        // The rescan of such a host attaches the card on the legacy bus.
        t.host->caps2 &= ~MMC_CAP2_SD_UHS2;
        ASSERT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        ASSERT_TRUE(t.host->card);
        EXPECT_FALSE(t.host->uhs2_transfer);
        EXPECT_TRUE(logged("new high speed SDHC card at address 0001")) << test_log::plain();
        mmc_remove_host(t.host);
    });
}

TEST(uhs2, the_rescan_brings_the_card_up_over_the_link)
{
    mmc_run([] {
        test_log::clear();
        uhs2_test_host u;
        ASSERT_EQ(mmc_add_host(u.t.host), 0);
        flush_delayed_work(&u.t.host->detect);
        mmc_host *host = u.t.host;
        mmc_card *card = host->card;
        ASSERT_TRUE(card) << test_log::plain();
        EXPECT_TRUE(logged("new UHS-II speed SDHC card at address 0001")) << test_log::plain();
        EXPECT_TRUE(host->uhs2_transfer);
        EXPECT_EQ(host->ios.timing, MMC_TIMING_UHS2_SPEED_A);
        EXPECT_EQ(card->uhs2_config.node_id, 3u);
        EXPECT_TRUE(mmc_card_sd(card));
        EXPECT_TRUE(mmc_card_blockaddr(card));
        EXPECT_STREQ(card->cid.prod_name, "WIISD");
        EXPECT_EQ(card->rca, 1u);
        EXPECT_EQ(card->scr.sda_vsn, 2u);
        // The first clock the link came up at.
        ASSERT_FALSE(u.uhs2_clocks.empty());
        EXPECT_EQ(u.uhs2_clocks[0], 52000000u);
        // Link initialisation in its order; range A needs no dormant round.
        std::string seq = joined(u.c.log);
        EXPECT_EQ(seq.substr(0, seq.find(",RD000")),
                  "SET_IOS,PHY_INIT,WR202,WR202,WR202,WR203")
            << seq;
        EXPECT_NE(seq.find("RD000,RD002,RD004,WR008,WR00a,WR00c,WR008,SET_CONFIG"), std::string::npos) << seq;
        EXPECT_EQ(seq.find("WR201"), std::string::npos) << seq;
        // DEVICE_INIT's payload: the host's powers and a group descriptor from 0 that grows
        // while the card answers with this group power.
        EXPECT_EQ(u.c.dev_init_dap, 1u);
        EXPECT_EQ(u.c.dev_init_gap, 1u);
        EXPECT_EQ(u.c.dev_init_gd, (std::vector<u32>{0, 1, 2}));
        EXPECT_EQ(host->uhs2_caps.group_desc, 2u);
        // The SD initialisation, all in SD-TRAN packets.
        std::string sd = u.t.take_sent();
        EXPECT_EQ(sd.rfind("CMD0,CMD8,CMD55,CMD41,CMD55,CMD41", 0), 0u) << sd;
        EXPECT_NE(sd.find("CMD2,CMD3,CMD9,CMD7,CMD55,CMD51,CMD6,CMD6"), std::string::npos) << sd;
        EXPECT_TRUE(logged("host does not support read-only switch, assuming write-enable"));
        mmc_remove_host(host);
        EXPECT_FALSE(host->card);
    });
}

TEST(uhs2, blocks_are_written_and_read_back_over_sd_tran)
{
    mmc_run([] {
        uhs2_test_host u;
        ASSERT_EQ(mmc_add_host(u.t.host), 0);
        flush_delayed_work(&u.t.host->detect);
        mmc_card *card = u.t.host->card;
        ASSERT_TRUE(card);
        std::vector<u8> out(4 * 512), in(4 * 512, 0);
        for (size_t i = 0; i < out.size(); i++)
            out[i] = u8(i * 7 + 3);
        EXPECT_EQ(block_io(card, 24, 9, out.data(), 1), 0);
        EXPECT_EQ(block_io(card, 25, 20, out.data() + 512, 3), 0);
        EXPECT_EQ(block_io(card, 17, 9, in.data(), 1), 0);
        EXPECT_EQ(block_io(card, 18, 20, in.data() + 512, 3), 0);
        EXPECT_EQ(in, out);
        // The model's image holds them where the addresses say.
        std::vector<u8> disk(512);
        FILE *f = fopen(u.t.img.path.c_str(), "rb");
        ASSERT_TRUE(f);
        fseek(f, 21 * 512, SEEK_SET);
        EXPECT_EQ(fread(disk.data(), 1, 512, f), 512u);
        fclose(f);
        EXPECT_TRUE(std::equal(disk.begin(), disk.end(), out.begin() + 1024));
        // A data phase that fails on the link is the read's error.
        u.c.sd_data_crc_at = 17;
        EXPECT_EQ(block_io(card, 17, 9, in.data(), 1), -EILSEQ);
        mmc_remove_host(u.t.host);
    });
}

TEST(uhs2, sd_tran_packets_byte_for_byte)
{
    mmc_run([] {
        uhs2_test_host u;
        ASSERT_EQ(mmc_add_host(u.t.host), 0);
        flush_delayed_work(&u.t.host->detect);
        mmc_card *card = u.t.host->card;
        ASSERT_TRUE(card);
        // The SCR read of the initialisation: ACMD51, 8 bytes in byte mode.
        std::vector<u8> scr;
        for (auto &p : u.c.tran_packets)
            if ((p[3] & 0x3f) == 51)
                scr = p;
        EXPECT_EQ(scr, (std::vector<u8>{0x13, 0x00, 0x30, 0x73, 0, 0, 0, 0, 0, 0, 0, 8}));
        u.c.tran_packets.clear();
        std::vector<u8> buf(2 * 512);
        EXPECT_EQ(block_io(card, 17, 0x12345678 & 0xfff, buf.data(), 1), 0);
        ASSERT_FALSE(u.c.tran_packets.empty());
        // CMD17: a data command to node 3, length present, one block (512 bytes are no byte
        // mode for CMD17), the block address.
        EXPECT_EQ(u.c.tran_packets[0], (std::vector<u8>{0x13, 0x00, 0x20, 0x11, 0x00, 0x00, 0x06, 0x78, 0, 0, 0, 1}));
        u.c.tran_packets.clear();
        mmc_claim_host(u.t.host);
        EXPECT_EQ(mmc_send_status(card, nullptr), 0);
        mmc_release_host(u.t.host);
        // CMD13: a control command with the card's address in one payload word.
        ASSERT_FALSE(u.c.tran_packets.empty());
        EXPECT_EQ(u.c.tran_packets[0], (std::vector<u8>{0x03, 0x00, 0x00, 0x0d, 0x00, 0x01, 0x00, 0x00}));

        // In half duplex the data commands carry the two-lane half-duplex bit, and the
        // multiple-block ones say the transfer is half duplex.
        u.t.host->ios.timing = MMC_TIMING_UHS2_SPEED_A_HD;
        mmc_request mrq = {};
        mmc_command cmd = {};
        mmc_data data = {};
        cmd.opcode = 18;
        cmd.arg = 4;
        cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
        data.blksz = 512;
        data.blocks = 2;
        mrq.cmd = &cmd;
        mrq.data = &data;
        mmc_uhs2_prepare_cmd(u.t.host, &mrq);
        EXPECT_EQ(wire_bytes(cmd.uhs2_cmd), (std::vector<u8>{0x13, 0x00, 0x60, 0x12, 0, 0, 0, 4, 0, 0, 0, 2}));
        EXPECT_EQ(cmd.uhs2_cmd->tmode_half_duplex, 1u);
        EXPECT_EQ(cmd.uhs2_cmd->packet_len, 12u);
        cmd.opcode = 17;
        data.blocks = 1;
        cmd.uhs2_cmd = nullptr;
        mmc_uhs2_prepare_cmd(u.t.host, &mrq);
        EXPECT_EQ(cmd.uhs2_cmd->tmode_half_duplex, 0u);
        EXPECT_EQ(cmd.uhs2_cmd->arg, 0x1160u);
        // An application command's flag goes into one packet only.
        u.t.host->uhs2_app_cmd = true;
        cmd = {};
        cmd.opcode = 41;
        cmd.arg = 0x40ff8000;
        cmd.flags = MMC_RSP_R3 | MMC_CMD_BCR;
        mrq.data = nullptr;
        mmc_uhs2_prepare_cmd(u.t.host, &mrq);
        EXPECT_EQ(wire_bytes(cmd.uhs2_cmd), (std::vector<u8>{0x03, 0x00, 0x00, 0x69, 0x40, 0xff, 0x80, 0x00}));
        EXPECT_FALSE(u.t.host->uhs2_app_cmd);
        u.t.host->ios.timing = MMC_TIMING_UHS2_SPEED_A;
        mmc_remove_host(u.t.host);
    });
}

TEST(uhs2, device_init_without_completion_still_enumerates)
{
    mmc_run([] {
        test_log::clear();
        uhs2_test_host u;
        // The card never says it completed, yet takes ENUMERATE.
        u.c.incomplete_inits = 1000;
        add_empty(u);
        // The card answers with another group's power: the descriptor stays.
        u.c.power_gap = 5;
        EXPECT_EQ(attach_now(u), 0) << test_log::plain();
        EXPECT_EQ(std::count(u.c.log.begin(), u.c.log.end(), "WR202"), 30);
        EXPECT_EQ(u.c.dev_init_gd, std::vector<u32>(30, 0));
        EXPECT_NE(joined(u.c.log).find("WR202,WR203"), std::string::npos);
        ASSERT_TRUE(u.t.host->card);
        mmc_remove_host(u.t.host);
    });
    // Answers with this group's power each time: the descriptor grows within its four bits
    // and never reaches the power field beside it.
    mmc_run([] {
        test_log::clear();
        uhs2_test_host u;
        u.c.incomplete_inits = 1000;
        add_empty(u);
        EXPECT_EQ(attach_now(u), 0) << test_log::plain();
        ASSERT_EQ(u.c.dev_init_gd.size(), 30u);
        for (u32 i = 0; i < 30; i++)
            EXPECT_EQ(u.c.dev_init_gd[i], i & 0xf) << i;
        EXPECT_EQ(u.c.dev_init_daps, std::vector<u32>(30, 1));
        mmc_remove_host(u.t.host);
    });
}

TEST(uhs2, a_failed_attempt_at_52_mhz_is_repeated_at_26_mhz)
{
    mmc_run([] {
        test_log::clear();
        uhs2_test_host u;
        add_empty(u);
        u.c.fail_phy_init_at = 52000000;
        u.uhs2_clocks.clear();
        int offs = u.t.power_offs;
        EXPECT_EQ(attach_now(u), 0) << test_log::plain();
        EXPECT_EQ(u.uhs2_clocks, (std::vector<u32>{52000000, 26000000}));
        // Each try powers the link off after its failure.
        EXPECT_GE(u.t.power_offs, offs + 1);
        ASSERT_TRUE(u.t.host->card);
        EXPECT_TRUE(logged("new UHS-II speed SDHC card")) << test_log::plain();
        mmc_remove_host(u.t.host);
    });
}

TEST(uhs2, configuration_negotiation)
{
    struct row {
        const char *what;
        u32 host_lanes, card_lanes, host_range;
        u32 card_sync_code, card_dir_code, host_sync, host_dir;
        u32 card_fcu, host_fcu, card_gap, app_type, card_maxblk, host_maxblk;
        u8 timing;
        u32 phy0, phy1, link0, link1;
    } rows[] = {
        // Range A, full duplex: LSS from the larger count (card 8 and 24, host 16 and 16).
        {"A full duplex", 0x2, 0x2, 0, 2, 3, 16, 16, 16, 8, 2, 1, 1024, 512, MMC_TIMING_UHS2_SPEED_A,
         0, 3 << 4 | 4, 512u << 20 | 3 << 16 | 8 << 8, 3},
        // Both two-lane half duplex: the minimum gap is 1, the card's 0 lifts to it.
        {"A half duplex", 0x1, 0x1, 0, 0, 0, 16, 16, 4, 8, 0, 1, 1024, 512, MMC_TIMING_UHS2_SPEED_A_HD,
         0, 0 << 4 | 0, 512u << 20 | 3 << 16 | 4 << 8, 1},
        // Range B with the card at 256 units (reported and written as 0) and the host too.
        {"B full duplex", 0x2, 0x3, 1, 4, 1, 8, 8, 0, 256, 7, 1, 1024, 2048, MMC_TIMING_UHS2_SPEED_B,
         1 << 6, 1 << 4 | 4, 512u << 20 | 3 << 16 | 0 << 8, 7},
        // Only the card in half duplex: full duplex; a non-memory card takes the smaller block.
        {"B card half duplex only", 0x2, 0x1, 1, 2, 2, 8, 8, 32, 16, 1, 2, 1024, 256, MMC_TIMING_UHS2_SPEED_B,
         1 << 6, 2 << 4 | 2, 256u << 20 | 3 << 16 | 16 << 8, 3},
        {"B half duplex", 0x1, 0x1, 1, 2, 2, 8, 8, 32, 16, 0, 1, 1024, 512, MMC_TIMING_UHS2_SPEED_B_HD,
         1 << 6, 2 << 4 | 2, 512u << 20 | 3 << 16 | 16 << 8, 1},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            uhs2_test_host u;
            sd_uhs2_caps &caps = u.t.host->uhs2_caps;
            caps.n_lanes = u8(r.host_lanes);
            caps.speed_range = u8(r.host_range);
            caps.n_lss_sync = u8(r.host_sync);
            caps.n_lss_dir = u8(r.host_dir);
            caps.n_fcu = r.host_fcu;
            caps.maxblk_len = r.host_maxblk;
            u.c.lanes = r.card_lanes;
            u.c.lss_sync_code = r.card_sync_code;
            u.c.lss_dir_code = r.card_dir_code;
            u.c.n_fcu = r.card_fcu;
            u.c.data_gap = r.card_gap;
            u.c.app_type = r.app_type;
            u.c.maxblk = r.card_maxblk;
            add_empty(u);
            int err = attach_now(u);
            EXPECT_EQ(err, 0) << r.what << test_log::plain();
            EXPECT_EQ(u.c.settings[1][0], r.phy0) << r.what;
            EXPECT_EQ(u.c.settings[1][1], r.phy1) << r.what;
            EXPECT_EQ(u.c.settings[2][0], r.link0) << r.what;
            EXPECT_EQ(u.c.settings[2][1], r.link1) << r.what;
            EXPECT_EQ(u.c.settings[0][0], 0u) << r.what;
            EXPECT_TRUE(u.c.settings[0][1] & 0x80000000) << r.what;
            if (!err) {
                EXPECT_EQ(u.t.host->ios.timing, r.timing) << r.what;
                EXPECT_EQ(caps.n_data_gap_set, r.link1) << r.what;
                EXPECT_EQ(caps.max_retry_set, 3u) << r.what;
                // Range B goes dormant and back before SD-TRAN starts.
                std::string seq = joined(u.c.log);
                bool range_b = r.host_range == 1;
                EXPECT_EQ(seq.find("SET_CONFIG,DISABLE_INT,WR201,CHECK_DORMANT,DISABLE_CLK,ENABLE_CLK,ENABLE_INT,"
                                   "PHY_INIT,RD008") != std::string::npos,
                          range_b)
                    << r.what << " " << seq;
            }
            mmc_remove_host(u.t.host);
        });
}

TEST(uhs2, faulty_card_answers)
{
    struct row {
        const char *what;
        std::function<void(uhs2_card &)> fault;
        int err;
        const char *message;
    } rows[] = {
        {"DEVICE_INIT unanswered", [](uhs2_card &c) { c.silent.insert(0x202); }, -ETIMEDOUT,
         "sd_uhs2_dev_init: UHS2 CMD send fail, err= 0xffffff92!"},
        {"DEVICE_INIT echo", [](uhs2_card &c) { c.bad_init_echo = true; }, -EIO, "DEVICE_INIT response is wrong!"},
        {"ENUMERATE echo", [](uhs2_card &c) { c.bad_enum_echo = true; }, -EIO, "ENUMERATE response is wrong!"},
        {"ENUMERATE unanswered", [](uhs2_card &c) { c.silent.insert(0x203); }, -ETIMEDOUT,
         "sd_uhs2_enum: UHS2 CMD send fail"},
        {"another node id", [](uhs2_card &c) { c.listen_id = 5; }, -ETIMEDOUT,
         "sd_uhs2_config_read: UHS2 CMD send fail, err= 0xffffff92!"},
        {"capability CRC", [](uhs2_card &c) { c.crc_error.insert(0x004); }, -EILSEQ,
         "sd_uhs2_config_read: UHS2 CMD send fail, err= 0xffffffac!"},
        {"PHY setting refused", [](uhs2_card &c) { c.phy_nack = true; }, -EIO,
         "sd_uhs2_config_write: UHS2 CMD not accepted, resp= 0xa0!"},
        {"link setting CRC", [](uhs2_card &c) { c.crc_error.insert(0x00c); }, -EILSEQ,
         "sd_uhs2_config_write: UHS2 CMD send fail"},
        {"set configuration", [](uhs2_card &c) { c.failing_controls.insert(UHS2_SET_CONFIG); }, -EIO,
         "sd_uhs2_config_write: UHS2 SET_CONFIG fail!"},
        {"PHY initialisation", [](uhs2_card &c) { c.failing_controls.insert(UHS2_PHY_INIT); }, -EIO, nullptr},
        {"CMD8 unanswered", [](uhs2_card &c) { c.sd_silent.insert(8); }, -ETIMEDOUT, nullptr},
        {"CID unanswered", [](uhs2_card &c) { c.sd_silent.insert(2); }, -ETIMEDOUT, nullptr},
        {"SCR data CRC", [](uhs2_card &c) { c.sd_data_crc_at = 51; }, -EILSEQ, nullptr},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            uhs2_test_host u;
            add_empty(u);
            r.fault(u.c);
            EXPECT_EQ(attach_now(u), r.err) << r.what << test_log::plain();
            EXPECT_FALSE(u.t.host->card) << r.what;
            EXPECT_FALSE(u.t.host->bus_ops) << r.what;
            EXPECT_FALSE(u.t.host->uhs2_transfer) << r.what;
            EXPECT_EQ(u.t.host->ios.power_mode, MMC_POWER_OFF) << r.what;
            EXPECT_EQ(u.t.host->ios.timing, MMC_TIMING_LEGACY) << r.what;
            if (r.message)
                EXPECT_TRUE(logged(std::string(": ") + r.message)) << r.what << "\n" << test_log::plain();
            // Both clocks were tried.
            EXPECT_EQ(u.uhs2_clocks, (std::vector<u32>{52000000, 26000000})) << r.what;
            mmc_remove_host(u.t.host);
        });
}

TEST(uhs2, the_dormant_round_and_its_failures)
{
    struct row {
        const char *what;
        std::function<void(uhs2_card &)> fault;
        int err;
        const char *message;
    } rows[] = {
        {"back to active", [](uhs2_card &) {}, 0, nullptr},
        {"never active", [](uhs2_card &c) { c.never_active = true; }, -ETIMEDOUT,
         "sd_uhs2_go_dormant_and_back: Not switch to Active in 100 ms"},
        {"interrupts", [](uhs2_card &c) { c.failing_controls.insert(UHS2_DISABLE_INT); }, -EIO,
         "UHS2 DISABLE_INT fail!"},
        {"not dormant", [](uhs2_card &c) { c.failing_controls.insert(UHS2_CHECK_DORMANT); }, -EIO,
         "UHS2 GO_DORMANT_STATE fail, err= 0xfffffffb!"},
        {"clock", [](uhs2_card &c) { c.failing_controls.insert(UHS2_ENABLE_CLK); }, -EIO,
         "UHS2 GO_DORMANT_STATE fail"},
        {"GO_DORMANT unanswered", [](uhs2_card &c) { c.silent.insert(0x201); }, -ETIMEDOUT,
         "UHS2 GO_DORMANT_STATE fail, err= 0xffffff92!"},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            uhs2_test_host u;
            u.t.host->uhs2_caps.speed_range = UHS2_SPEED_RANGE_B;
            add_empty(u);
            r.fault(u.c);
            EXPECT_EQ(attach_now(u), r.err) << r.what << test_log::plain();
            if (r.message)
                EXPECT_TRUE(logged(r.message)) << r.what << "\n" << test_log::plain();
            if (!r.err) {
                ASSERT_TRUE(u.t.host->card);
                EXPECT_EQ(u.t.host->ios.timing, MMC_TIMING_UHS2_SPEED_B);
                std::vector<u8> buf(512);
                EXPECT_EQ(block_io(u.t.host->card, 17, 0, buf.data(), 1), 0);
            } else {
                EXPECT_FALSE(u.t.host->card);
            }
            mmc_remove_host(u.t.host);
        });
}

TEST(uhs2, suspend_resume_reset_and_removal)
{
    mmc_run([] {
        test_log::clear();
        uhs2_test_host u;
        ASSERT_EQ(mmc_add_host(u.t.host), 0);
        flush_delayed_work(&u.t.host->detect);
        mmc_host *host = u.t.host;
        mmc_card *card = host->card;
        ASSERT_TRUE(card);
        std::vector<u8> out(512, 0x5a), in(512);
        EXPECT_EQ(block_io(card, 24, 3, out.data(), 1), 0);

        // Suspend powers the link off; runtime resume brings the same card back.
        EXPECT_EQ(host->bus_ops->suspend(host), 0);
        EXPECT_TRUE(mmc_card_suspended(card));
        EXPECT_EQ(host->ios.power_mode, MMC_POWER_OFF);
        EXPECT_FALSE(host->uhs2_transfer);
        EXPECT_EQ(host->bus_ops->resume(host), 0);
        EXPECT_TRUE(mmc_card_suspended(card));
        u.c.log.clear();
        EXPECT_EQ(host->bus_ops->runtime_resume(host), 0) << test_log::plain();
        EXPECT_FALSE(mmc_card_suspended(card));
        EXPECT_EQ(host->card, card);
        EXPECT_TRUE(host->uhs2_transfer);
        EXPECT_EQ(joined(u.c.log).substr(0, 17), "SET_IOS,PHY_INIT,") << joined(u.c.log);
        EXPECT_EQ(block_io(card, 17, 3, in.data(), 1), 0);
        EXPECT_EQ(in, out);
        // Runtime suspend does nothing without aggressive power management.
        EXPECT_EQ(host->bus_ops->runtime_suspend(host), 0);
        EXPECT_FALSE(mmc_card_suspended(card));

        // A hardware reset: power off, then the card again.
        u.c.log.clear();
        mmc_claim_host(host);
        EXPECT_EQ(mmc_hw_reset(card), 0);
        mmc_release_host(host);
        EXPECT_EQ(joined(u.c.log).substr(0, 25), "SET_IOS,SET_IOS,PHY_INIT,") << joined(u.c.log);
        EXPECT_EQ(block_io(card, 17, 3, in.data(), 1), 0);
        EXPECT_EQ(in, out);

        // Each re-initialisation enumerates again: the card may come back with another node id.
        EXPECT_EQ(host->bus_ops->suspend(host), 0);
        u.c.node_id = 4;
        EXPECT_EQ(host->bus_ops->runtime_resume(host), 0);
        EXPECT_EQ(card->uhs2_config.node_id, 4u);
        EXPECT_EQ(block_io(card, 17, 3, in.data(), 1), 0);
        EXPECT_EQ(u.c.tran_packets.back()[0], 0x14u);

        // The card leaves the slot: detect finds it gone and powers the link off.
        unsigned card_rca = card->rca;
        u.c.listen_id = 9;
        u.t.inserted = false;
        mmc_claim_host(host);
        EXPECT_NE(host->bus_ops->alive(host), 0);
        mmc_release_host(host);
        mmc_detect_change(host, 0);
        flush_delayed_work(&host->detect);
        EXPECT_FALSE(host->card);
        EXPECT_FALSE(host->bus_ops);
        EXPECT_EQ(host->ios.power_mode, MMC_POWER_OFF);
        // The card's address is the one its last initialisation published.
        EXPECT_TRUE(logged(std::string("card 000") + char('0' + card_rca) + " removed")) << test_log::plain();
        mmc_remove_host(host);
    });
}

TEST(uhs2, a_different_card_after_resume_is_refused)
{
    mmc_run([] {
        test_log::clear();
        uhs2_test_host u;
        ASSERT_EQ(mmc_add_host(u.t.host), 0);
        flush_delayed_work(&u.t.host->detect);
        mmc_host *host = u.t.host;
        ASSERT_TRUE(host->card);
        EXPECT_EQ(host->bus_ops->suspend(host), 0);
        // Another card's CID.
        host->card->raw_cid[3] ^= 0x100;
        EXPECT_EQ(host->bus_ops->runtime_resume(host), -ENOENT);
        EXPECT_TRUE(logged("error -2 doing runtime resume")) << test_log::plain();
        mmc_remove_host(host);
    });
}
