// One SD/MMC bus transaction: a command, its optional data phase, and the set-block-count and
// stop commands around it.  The issuer owns the records; a host driver gets them through its
// `request` operation and hands them back with mmc_request_done exactly once.
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/types.h>

namespace vorel {

struct mmc_host;
struct mmc_card;
struct mmc_data;
struct mmc_request;
struct scatterlist;

// Command flags: the native response shape, the command kind and the SPI response shape.
constexpr u32 MMC_RSP_PRESENT = 0x1;
constexpr u32 MMC_RSP_136 = 0x2;
constexpr u32 MMC_RSP_CRC = 0x4;
constexpr u32 MMC_RSP_BUSY = 0x8;
constexpr u32 MMC_RSP_OPCODE = 0x10;
constexpr u32 MMC_CMD_MASK = 0x60;
constexpr u32 MMC_CMD_AC = 0x00;
constexpr u32 MMC_CMD_ADTC = 0x20;
constexpr u32 MMC_CMD_BC = 0x40;
constexpr u32 MMC_CMD_BCR = 0x60;
constexpr u32 MMC_RSP_SPI_S1 = 0x80;
constexpr u32 MMC_RSP_SPI_S2 = 0x100;
constexpr u32 MMC_RSP_SPI_B4 = 0x200;
constexpr u32 MMC_RSP_SPI_BUSY = 0x400;

constexpr u32 MMC_RSP_NONE = 0;
constexpr u32 MMC_RSP_R1 = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE;
constexpr u32 MMC_RSP_R1B = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE | MMC_RSP_BUSY;
constexpr u32 MMC_RSP_R1B_NO_CRC = MMC_RSP_PRESENT | MMC_RSP_OPCODE | MMC_RSP_BUSY;
constexpr u32 MMC_RSP_R2 = MMC_RSP_PRESENT | MMC_RSP_136 | MMC_RSP_CRC;
constexpr u32 MMC_RSP_R3 = MMC_RSP_PRESENT;
constexpr u32 MMC_RSP_R4 = MMC_RSP_PRESENT;
constexpr u32 MMC_RSP_R5 = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE;
constexpr u32 MMC_RSP_R6 = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE;
constexpr u32 MMC_RSP_R7 = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE;

constexpr u32 MMC_RSP_SPI_R1 = MMC_RSP_SPI_S1;
constexpr u32 MMC_RSP_SPI_R1B = MMC_RSP_SPI_S1 | MMC_RSP_SPI_BUSY;
constexpr u32 MMC_RSP_SPI_R2 = MMC_RSP_SPI_S1 | MMC_RSP_SPI_S2;
constexpr u32 MMC_RSP_SPI_R3 = MMC_RSP_SPI_S1 | MMC_RSP_SPI_B4;
constexpr u32 MMC_RSP_SPI_R4 = MMC_RSP_SPI_S1 | MMC_RSP_SPI_B4;
constexpr u32 MMC_RSP_SPI_R5 = MMC_RSP_SPI_S1 | MMC_RSP_SPI_S2;
constexpr u32 MMC_RSP_SPI_R7 = MMC_RSP_SPI_S1 | MMC_RSP_SPI_B4;

// The native response kind of a command (its flags less the command kind and SPI bits).
inline u32 mmc_resp_type(u32 flags)
{
    return flags & (MMC_RSP_PRESENT | MMC_RSP_136 | MMC_RSP_CRC | MMC_RSP_BUSY | MMC_RSP_OPCODE);
}
inline u32 mmc_cmd_type(u32 flags) { return flags & MMC_CMD_MASK; }

// One UHS-II packet.  On the wire the header and the argument go low byte first (the header's
// first byte holds the native bit, the packet type and the destination node id), then the
// payload words, each most significant byte first.  A native command's answer is copied into
// uhs2_resp (uhs2_resp_len bytes, the card's header first); a configuration read's payload
// comes back in the command's response words 0 and 1.
struct uhs2_command {
    u16 header;
    u16 arg;
    u32 payload[2];
    u8 payload_len;       // bytes: 4 per payload word
    u8 packet_len;        // payload_len + 4
    u8 tmode_half_duplex; // the transfer runs two-lane half duplex
    u8 uhs2_resp[20];
    u8 uhs2_resp_len;
};

struct mmc_command {
    u32 opcode;
    u32 arg;
    u32 resp[4];       // short responses in resp[0]; long ones most significant word first
    u32 flags;
    u32 retries;       // further attempts allowed
    int error;
    u32 busy_timeout;  // ms the card may hold DAT0 busy after an R1b response
    mmc_data *data;
    mmc_request *mrq;
    bool has_ext_addr;
    u8 ext_addr;
    uhs2_command *uhs2_cmd; // the UHS-II packet carrying this command (none on a legacy bus)
};

constexpr u32 MMC_DATA_WRITE = 0x100;
constexpr u32 MMC_DATA_READ = 0x200;

struct mmc_data {
    u32 timeout_ns;
    u32 timeout_clks;
    u32 blksz;
    u32 blocks;
    u32 blk_addr;
    int error;
    u32 flags;
    u32 bytes_xfered;
    mmc_command *stop;
    mmc_request *mrq;
    u32 sg_len;
    int sg_count;
    scatterlist *sg;
    int host_cookie;
};

struct mmc_request {
    mmc_command *sbc;
    mmc_command *cmd;
    mmc_data *data;
    mmc_command *stop;
    struct completion completion;
    struct completion cmd_completion;
    void (*done)(mmc_request *mrq);
    void (*recovery_notifier)(mmc_request *mrq);
    mmc_host *host;
    bool cap_cmd_during_tfr;
    // Set by mmc_request_done: a second completion of the same request is refused.
    bool finished;
    // The packet an SD command travels in while the host is in UHS-II SD-TRAN mode.
    uhs2_command uhs2_cmd;
};

// Requests (the host claimed by the caller).
int mmc_start_request(mmc_host *host, mmc_request *mrq);
void mmc_request_done(mmc_host *host, mmc_request *mrq);
void mmc_command_done(mmc_host *host, mmc_request *mrq);
void mmc_wait_for_req(mmc_host *host, mmc_request *mrq);
void mmc_wait_for_req_done(mmc_host *host, mmc_request *mrq);
bool mmc_is_req_done(mmc_host *host, mmc_request *mrq);
int mmc_wait_for_cmd(mmc_host *host, mmc_command *cmd, int retries);
void mmc_set_data_timeout(mmc_data *data, const mmc_card *card);

// Command-queue engine requests: only for hosts with cqe_ops.
int mmc_cqe_start_req(mmc_host *host, mmc_request *mrq);
void mmc_cqe_post_req(mmc_host *host, mmc_request *mrq);
void mmc_cqe_request_done(mmc_host *host, mmc_request *mrq);
int mmc_cqe_recovery(mmc_host *host);

// Claiming.
struct mmc_ctx;
int __mmc_claim_host(mmc_host *host, mmc_ctx *ctx, atomic_t *abort);
void mmc_claim_host(mmc_host *host);
void mmc_release_host(mmc_host *host);
void mmc_get_card(mmc_card *card, mmc_ctx *ctx);
void mmc_put_card(mmc_card *card, mmc_ctx *ctx);

int mmc_hw_reset(mmc_card *card);
int mmc_sw_reset(mmc_card *card);
void mmc_detect_change(mmc_host *host, unsigned long delay);

} // namespace vorel
