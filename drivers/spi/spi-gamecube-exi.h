// The EXI bus controller as SPI controllers: one per channel (see spi-gamecube-exi.cpp).
#pragma once

#include <vorel/platform_device.h>
#include <vorel/spi.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned EXI_CHANNELS = 3;
constexpr unsigned EXI_DEVICES = 3;
constexpr unsigned EXI_MEMCARD_SLOTS = 2; // device 0 of channels 0 and 1
constexpr unsigned EXI_CHANNEL_STRIDE = 0x14;

struct exi_host;

struct exi_channel {
    exi_host *host;
    spi_controller *ctlr;
    u8 *regs;
    unsigned num;
    spi_device *devs[EXI_DEVICES];
    bool selected[EXI_DEVICES];
    bool clock_only[EXI_DEVICES]; // selected with the clock running and no chip-select line
    bool sd_slot[EXI_DEVICES];    // the device found there is an SD card
    u8 clock[EXI_DEVICES];        // the clock code of the last selection
    u8 code_of_hz;                // the clock code of the rate code_hz (0 Hz: code 0)
    u32 code_hz;
};

struct exi_host {
    platform_device *pdev;
    u8 *regs;
    exi_channel channels[EXI_CHANNELS];
    int irq;
};

// A row of the table of known EXI device IDs.
struct exi_id_entry {
    u32 id;
    const char *type;
    const char *modalias;
    unsigned speed; // clock code << 4
};

const exi_id_entry *exi_find_id(u32 id);
// The clock code for a rate in Hz (6: above what the bus clocks).
unsigned exi_clock_code(u32 hz);

void exi_spi_set_cs(spi_device *spi, bool level);
int exi_spi_transfer_one(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);
int exi_spi_transfer_one_selected(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);
void exi_probe(exi_host *host, unsigned channel, unsigned dev);
void exi_remove_device(exi_host *host, unsigned channel, unsigned dev);
int exi_spi_probe(platform_device *pdev);
void exi_spi_remove(platform_device *pdev);
int exi_spi_driver_init();

extern platform_driver exi_spi_driver;

} // namespace vorel
