// The console's physical address space and its devices, laid out by machine_table.h: RAM
// banks, register blocks routed to device models by address and width, open bus inside a
// block where no model decodes, bus errors outside every block.  It owns the virtual clock
// and the models; the processor reaches it through phys_bus, the models' DMA through
// dma_port (the one path by which a device writes RAM: it refuses ranges outside RAM and drops
// the processor's decoded instructions of what it writes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/hw/ave.h"
#include "sim/hw/bus.h"
#include "sim/hw/clock.h"
#include "sim/hw/control.h"
#include "sim/hw/di.h"
#include "sim/hw/ehci.h"
#include "sim/hw/exi.h"
#include "sim/hw/gecko.h"
#include "sim/hw/gpio.h"
#include "sim/hw/ipc.h"
#include "sim/hw/ohci.h"
#include "sim/hw/otp.h"
#include "sim/hw/pic.h"
#include "sim/hw/rtc.h"
#include "sim/hw/exi_sd.h"
#include "sim/hw/mmc_card.h"
#include "sim/hw/sd_card.h"
#include "sim/hw/sdio_card.h"
#include "sim/hw/sdhci.h"
#include "sim/hw/si.h"
#include "sim/hw/usb_hid.h"
#include "sim/hw/usb_storage.h"
#include "sim/hw/vi.h"
#include "sim/machine/machine_table.h"

namespace sim {

class cpu;

// How a run ends; end_statuses (run.h) gives each its exit code.
enum class end_status { none, halted, power_off, restarted, time_out, instruction_limit, killed, error };

// A device for a USB port: storage on an image file, a keyboard or a mouse, at the fastest
// speed it is told to run at.
struct usb_attachment {
    enum class kind : uint8_t { storage, keyboard, mouse } what = kind::storage;
    usb_speed speed = usb_speed::high;
    std::string file; // storage only
    bool read_only = false; // storage only: the image is opened read-only and the disk write-protected
    bool stall_leds = false; // keyboard only: its LED output report (SET_REPORT) is answered with a stall
    bool uas = false; // storage only ("uas"): the disk also offers USB Attached SCSI on alternate setting 1
};
const char *usb_kind_name(usb_attachment::kind k); // "storage", "keyboard", "mouse"

struct machine_config {
    int gecko_channel = gecko_default_channel; // -1: no adapter in any slot
    usb_gecko::sink gecko_out;                  // default: the host's stdout
    FILE *log = stderr;                         // wiisim's own messages
    uint32_t rtc_time = rtc_default_time;       // the RTC at power-on, seconds since 1970
    std::shared_ptr<sd_image> sd;               // the SD card's image (none: an empty slot)
    bool sdio = false;                          // an SDIO card in the slot (with sd: a combo card)
    std::shared_ptr<sd_image> exi_sd[2];        // SPI-mode SD cards in memory-card slots A and B
    // The SD cards' power cut (sd and exi_sd together): the blocks they still write once the
    // guest arms it through the wiisim control register, before the power fails and the run
    // ends as a power-off (-1: no cut, the arming is ignored).
    int64_t sd_power_cut = -1;
    std::shared_ptr<mmc_image> mmc, mmc_boot;   // an eMMC card's user area and boot partitions (instead of sd)
    uint32_t mmc_boot_kib = mmc_card::default_boot_kib, mmc_rpmb_kib = mmc_card::default_rpmb_kib;
    uint32_t sd_caps = sdhci::default_caps;     // the SD host controller's capabilities
    bool usb_strict = false;                    // USB controllers check the MEM2 bounce rules
    bool usb_uas_reverse = false;               // UAS disks answer the newest queued command first
    video_interface::tv_standard tv = video_interface::tv_standard::ntsc; // boot mode and encoder strap
    bool component_cable = false;               // the video interface's cable bit
    av_encoder::fault ave_fault = av_encoder::fault::none;
    bool trace_ave = false;                     // the encoder's write messages on the log
    std::shared_ptr<disc_image> disc;           // the disc in the drive at power-on (none: no disc)
    bool disc_dvdr = false;                     // every disc of the run is a DVD-R
    si_kind si_ports[serial_interface::ports] = {}; // the device on each SI port at power-on
    FILE *si_trace = nullptr;                   // where the SI reports rumble changes (nullptr: nowhere)
};

class machine : public phys_bus, public dma_port {
public:
    explicit machine(const machine_config &cfg = {});
    ~machine() override;

    uint8_t *ram(uint32_t pa) override;
    bool mmio_read(uint32_t pa, unsigned width, uint32_t &value) override;
    bool mmio_write(uint32_t pa, unsigned width, uint32_t value) override;
    bool mmio_read_pure(uint32_t pa, unsigned width) override;

    // Device access to RAM (dma_port).
    bool dma_read(uint32_t pa, void *dst, uint32_t len) override;
    bool dma_write(uint32_t pa, const void *src, uint32_t len) override;
    bool dma_reaches(uint32_t pa, uint32_t len) override { return bank_of(pa, len) >= 0; }
    // The processor on this bus: the external interrupt line, the end of the run and the
    // decoded instructions DMA drops.
    void attach_processor(cpu &c);

    // Host access to RAM: false when [pa, pa + len) is not inside one bank.
    bool copy_in(uint32_t pa, const void *src, size_t len);
    bool copy_out(uint32_t pa, void *dst, size_t len);
    bool fill(uint32_t pa, uint8_t byte, size_t len);
    // The bank holding [pa, pa + len), or -1.
    static int bank_of(uint32_t pa, uint64_t len = 1);

    event_clock &clock() { return clock_; }
    exi &exi_bus() { return *exi_; }
    usb_gecko *gecko() { return gecko_.get(); }
    flipper_pic &flipper() { return *flipper_; }
    hollywood_pic &hollywood() { return *hollywood_; }
    hollywood_ipc &ipc() { return *ipc_; }
    mini_firmware &mini() { return *mini_; }
    hollywood_gpio &gpio() { return *gpio_; }
    hollywood_control &control() { return *control_; }
    hollywood_otp &otp() { return *otp_; }
    hollywood_srnprot &srnprot() { return *srnprot_; }
    rtc_sram &rtc() { return *rtc_; }
    sdhci &sd_host() { return *sdhci_; }
    sd_card *sd() { return sd_card_.get(); }
    sdio_card *sdio() { return sdio_card_.get(); }
    exi_sd *exi_sd_card(unsigned slot) { return slot < 2 ? exi_sd_[slot].get() : nullptr; }
    mmc_card *mmc() { return mmc_card_.get(); }
    video_interface &vi() { return *vi_; }
    av_encoder &ave() { return *ave_; }
    hollywood_di &di() { return *di_; }
    serial_interface &si() { return *si_; }
    // The card comes out of the slot, or goes in again as a fresh card on the same image
    // (false when there is no image, or nothing to do).
    bool sd_remove();
    bool sd_insert();
    ehci &usb_ehci() { return *ehci_; }
    ohci &usb_ohci() { return *ohci_; }
    // The device on USB port 1-4 (nullptr: none).  Attaching opens a storage device's image
    // and plugs the device in; "" or why not (the port is taken, the image cannot be used).
    // Detaching pulls the device out (false: nothing was there).
    usb_device *usb_at(unsigned port) { return usb_devices_[port - 1].get(); }
    usb_hid *usb_hid_at(unsigned port) { return dynamic_cast<usb_hid *>(usb_at(port)); }
    std::string usb_attach(unsigned port, const usb_attachment &device);
    bool usb_detach(unsigned port);
    // The processor's external interrupt: the Flipper controller's output.
    irq_line &cpu_interrupt() { return flipper_->cpu_int; }

    // A device asked the run to end (GPIO power-off, a reset register, the wiisim control
    // register); `on_end` is told at once so that the processor can stop.  A restart also
    // resets the machine first (restart()).
    end_status end_requested() const { return end_; }
    void request_end(end_status s);
    std::function<void()> on_end;

    // What a console reset resets: both interrupt controllers, the GPIO and control blocks,
    // the EXI channels' selections and pending bits, the SD host controller (and the card's
    // power), both USB controllers (their ports lose power), the video interface's registers
    // (as at power-on), the disc interface (and the drive, which spins its disc up again) and
    // the serial interface.  The IPC registers and MINI's queues, the RTC and its SRAM, the OTP,
    // the encoder's registers, the reset button, the USB devices, the disc and the SI devices,
    // and RAM are kept; MINI writes its header again.
    void restart();

private:
    struct route {
        uint32_t base, size;
        device *dev;
    };
    class control_device;

    void model_end(const char *status);

    const route *find_route(uint32_t pa);
    void open_bus(uint32_t pa, unsigned width, bool write, const reg_block &b);

    machine_config cfg_;
    std::vector<uint8_t *> banks_; // host memory of each RAM bank (mem_banks)
    event_clock clock_;
    std::unique_ptr<exi> exi_;
    std::unique_ptr<usb_gecko> gecko_;
    std::unique_ptr<control_device> sim_control_;
    std::unique_ptr<flipper_pic> flipper_;
    std::unique_ptr<hollywood_pic> hollywood_;
    std::unique_ptr<hollywood_ipc> ipc_;
    std::unique_ptr<mini_firmware> mini_;
    std::unique_ptr<hollywood_gpio> gpio_;
    std::unique_ptr<hollywood_control> control_;
    std::unique_ptr<hollywood_otp> otp_;
    std::unique_ptr<hollywood_srnprot> srnprot_;
    std::unique_ptr<rtc_sram> rtc_;
    std::unique_ptr<sdhci> sdhci_;
    std::unique_ptr<sd_card> sd_card_;
    std::unique_ptr<sdio_card> sdio_card_;
    std::unique_ptr<exi_sd> exi_sd_[2];
    std::shared_ptr<sd_power_cut> sd_power_cut_; // with cfg_.sd_power_cut, shared by the SD images
    std::unique_ptr<mmc_card> mmc_card_;
    std::unique_ptr<usb_ports> usb_ports_;
    std::unique_ptr<ehci> ehci_;
    std::unique_ptr<ohci> ohci_;
    std::unique_ptr<usb_device> usb_devices_[usb_port_count];
    std::unique_ptr<video_interface> vi_;
    std::unique_ptr<av_encoder> ave_;
    std::unique_ptr<hollywood_di> di_;
    std::unique_ptr<serial_interface> si_;
    cpu *cpu_ = nullptr;
    std::vector<route> routes_;
    size_t last_route_ = 0; // the index of the last device access's route
    bool restarting_ = false; // inside restart(): the GPIO block's reset is no eject
    std::set<uint32_t> logged_;
    end_status end_ = end_status::none;
};

} // namespace sim
