// What a board or bus driver tells the "mmc_spi" host about an SD/MMC slot on an SPI bus:
// card-detect signalling, extra host capabilities, the slot's supply voltages and power switch.
#pragma once

#include <vorel/interrupt.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct spi_device;

// The slot voltage bits of an OCR mask for 3.2-3.3 V and 3.3-3.4 V.
constexpr u32 MMC_SPI_OCR_3V3 = (1u << 20) | (1u << 21);

struct mmc_spi_platform_data {
    // Sets up card-detect signalling: the handler is to be called with `mmc` on a card event.
    int (*init)(device *dev, irq_handler_t detect_int, void *mmc);
    void (*exit)(device *dev, void *mmc);
    u32 caps;  // host capabilities to add
    u32 caps2;
    u16 detect_delay;  // ms before a card event is acted on
    u16 powerup_msecs; // ms the slot's supply needs after switching on
    u32 ocr_mask;      // the slot's voltages (0: 3.2-3.4 V assumed)
    // Switches the slot's supply to the voltage bit (0: off).
    void (*setpower)(device *dev, unsigned int vdd);
};

mmc_spi_platform_data *mmc_spi_get_pdata(spi_device *spi);
void mmc_spi_put_pdata(spi_device *spi);
int mmc_spi_probe(spi_device *spi);
void mmc_spi_remove(spi_device *spi);
int mmc_spi_init();

} // namespace vorel
