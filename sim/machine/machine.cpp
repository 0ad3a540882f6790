// The console's physical address space (see machine.h).
#include "sim/machine/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sys/mman.h>

#include "sim/cpu/cpu.h"

namespace sim {

// Builds the emulated console and routes physical addresses to it. The constructor maps the RAM
// banks, creates the device models, wires their interrupt lines and fills a route table that
// processor accesses search before trying RAM and then open bus. The models share one event clock
// and reach RAM through the machine's DMA calls, which go through the same bank lookup as the
// host's copies. Models and the control register end a run through request_end, which resets the
// devices first for a restart and then tells the attached processor to stop. A processor has to be
// attached before interrupts or an end of run can reach it.
static_assert(usb_port_count == usb_ports::count);

// The wiisim-only control register (machine_table.h).
class machine::control_device : public device {
public:
    // A register whose reads give a fixed ID and whose writes end the run or arm the SD power cut.
    // As a nested class of machine it can reach the private power-cut object.
    explicit control_device(machine &m) : m_(m) {}
    const char *name() const override { return "sim-control"; }
    uint32_t read(uint32_t offset, unsigned width) override
    {
        // Narrow reads pick their bytes out of the big-endian word: one byte at offset 1 gives (4
        // - 1 - 1) * 8 = 16, the second byte from the top. Full-word reads skip the mask, because
        // 1u shifted by 32 is undefined.
        unsigned shift = (4 - width - (offset & 3)) * 8;
        return width >= 4 ? SIM_CONTROL_ID : (SIM_CONTROL_ID >> shift) & ((1u << (8 * width)) - 1);
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        // Only a whole-word store at offset 0 is a command. Partial stores, unknown values and an
        // arming with no cut configured are silently ignored.
        if (offset != 0 || width != 4)
            return;
        if (value == SIM_CONTROL_POWER_OFF)
            m_.request_end(end_status::power_off);
        else if (value == SIM_CONTROL_RESTART)
            m_.request_end(end_status::restarted);
        else if (value == SIM_CONTROL_POWER_CUT && m_.sd_power_cut_)
            m_.sd_power_cut_->arm();
    }

private:
    machine &m_;
};

machine::machine(const machine_config &cfg) : cfg_(cfg)
{
    // RAM is anonymous memory: zero pages the host provides when first touched, so a bank
    // costs nothing until the guest uses it.
    for (auto &b : mem_banks) {
        // Banks are pushed in table order, so an index from bank_of serves both mem_banks and
        // banks_.
        void *p = mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            perror("wiisim: guest RAM");
            abort();
        }
        // Only a hint: the result is ignored, since the bank works with ordinary pages too.
        madvise(p, b.size, MADV_HUGEPAGE);
        banks_.push_back(static_cast<uint8_t *>(p));
    }
    exi_ = std::make_unique<exi>(&clock_, cpu_table.timebase_frequency, this);
    if (!cfg_.gecko_out)
        cfg_.gecko_out = [](uint8_t b) {
            putchar(b);
            if (b == '\n')
                fflush(stdout);
        };
    // With a negative channel no adapter is made and gecko() returns null.
    if (cfg_.gecko_channel >= 0) {
        gecko_ = std::make_unique<usb_gecko>(cfg_.gecko_out);
        exi_->attach(unsigned(cfg_.gecko_channel), gecko_device, gecko_.get());
    }
    sim_control_ = std::make_unique<control_device>(*this);

    // Shared by the three models that can end the run themselves; model_end turns their status
    // string into an end_status.
    auto end = [this](const char *status) { model_end(status); };
    flipper_ = std::make_unique<flipper_pic>(window("pi").irq, end);
    hollywood_ = std::make_unique<hollywood_pic>();
    ipc_ = std::make_unique<hollywood_ipc>();
    mini_config mini_cfg{mini_ipc_base, mini_ipc_size, cpu_table.timebase_frequency};
    mini_ = std::make_unique<mini_firmware>(*ipc_, *this, clock_, mini_cfg);
    // Every line is pulled up but the buttons', which rest low.
    gpio_ = std::make_unique<hollywood_gpio>(end, ~gpio_button_lines);
    control_ = std::make_unique<hollywood_control>(end);
    otp_ = std::make_unique<hollywood_otp>(otp_banks);
    srnprot_ = std::make_unique<hollywood_srnprot>();
    // Takes a plain pointer to the SRNPROT model, which therefore has to exist already. The same
    // holds for MINI with the IPC block, the USB controllers with the ports, and the encoder with
    // the GPIO block.
    rtc_ = std::make_unique<rtc_sram>(clock_, cpu_table.timebase_frequency, cfg_.rtc_time, srnprot_.get());
    sdhci_ = std::make_unique<sdhci>(clock_, cpu_table.timebase_frequency, this, cfg_.sd_caps);
    usb_ports_ = std::make_unique<usb_ports>();
    ehci_ = std::make_unique<ehci>(clock_, cpu_table.timebase_frequency, this, *usb_ports_, cfg_.usb_strict,
                                   mem_banks[MEM2].base);
    ohci_ = std::make_unique<ohci>(clock_, cpu_table.timebase_frequency, this, *usb_ports_, cfg_.usb_strict,
                                   mem_banks[MEM2].base);
    bool pal = cfg_.tv == video_interface::tv_standard::pal;
    vi_ = std::make_unique<video_interface>(clock_, this,
                                            video_interface::config{cfg_.tv, cfg_.component_cable, xfb_base, xfb_size});
    av_encoder::config ave_cfg;
    ave_cfg.scl_line = ave_scl_line;
    ave_cfg.sda_line = ave_sda_line;
    ave_cfg.address = uint8_t(ave_i2c_address);
    ave_cfg.strap = pal ? av_encoder::strap_pal : av_encoder::strap_ntsc;
    ave_cfg.knob = cfg_.ave_fault;
    ave_cfg.trace = cfg_.trace_ave ? cfg_.log : nullptr;
    ave_ = std::make_unique<av_encoder>(*gpio_, ave_cfg);

    // The lines, as the table wires them.
    hollywood_->out.connect(flipper_->input(window("hlwd-pic").irq));
    // GPIO, SDHCI, EHCI and OHCI interrupts go through the Hollywood controller, whose single
    // output is one Flipper input; EXI, VI, DI and SI drive Flipper inputs directly.
    gpio_->irq.connect(hollywood_->input(window("gpio").irq));
    exi_->irq.connect(flipper_->input(window("exi").irq));
    exi_->attach(rtc_exi_channel, rtc_exi_cs, rtc_.get());
    sdhci_->irq.connect(hollywood_->input(window("sdhci").irq));
    ehci_->irq.connect(hollywood_->input(window("ehci").irq));
    ohci_->irq.connect(hollywood_->input(window("ohci").irq));
    vi_->irq.connect(flipper_->input(window("vi").irq));
    if (cfg_.sd_power_cut >= 0) {
        // The console loses its power with the cards: the run ends as a power-off.
        uint64_t blocks = uint64_t(cfg_.sd_power_cut);
        sd_power_cut_ = std::make_shared<sd_power_cut>(blocks, [this, blocks] {
            fprintf(cfg_.log, "wiisim: power cut: %llu block%s written since the cut was armed, the rest lost\n",
                    (unsigned long long)blocks, blocks == 1 ? "" : "s");
            request_end(end_status::power_off);
        });
        // One cut object is shared, so writes to any of these images draw on the same block
        // budget.
        for (sd_image *image : {cfg_.sd.get(), cfg_.exi_sd[0].get(), cfg_.exi_sd[1].get()})
            if (image)
                image->set_power_cut(sd_power_cut_);
    }
    for (unsigned slot = 0; slot < 2; slot++)
        if (cfg_.exi_sd[slot]) { // in the memory-card slot from power-on
            exi_sd_[slot] = std::make_unique<exi_sd>(*cfg_.exi_sd[slot], clock_, cpu_table.timebase_frequency);
            exi_->attach(slot, 0, exi_sd_[slot].get());
        }
    // The host controller has one slot, so the choices exclude each other: SDIO wins over a plain
    // SD card, and an eMMC image is used only when neither is configured.
    if (cfg_.sdio) { // an SDIO card, with the SD card as its memory part when there is one
        if (cfg_.sd)
            sd_card_ = std::make_unique<sd_card>(*cfg_.sd, clock_, cpu_table.timebase_frequency);
        // The memory part is a borrowed pointer, null for a card with I/O only. While it is set,
        // sd_card_ must stay alive.
        sdio_card_ = std::make_unique<sdio_card>(sd_card_.get());
        sdhci_->insert(sdio_card_.get());
    } else if (cfg_.sd) { // in the slot from power-on (no enable is set yet: nothing latches)
        sd_card_ = std::make_unique<sd_card>(*cfg_.sd, clock_, cpu_table.timebase_frequency);
        sdhci_->insert(sd_card_.get());
    } else if (cfg_.mmc) {
        mmc_card_ = std::make_unique<mmc_card>(*cfg_.mmc, cfg_.mmc_boot.get(), cfg_.mmc_boot_kib, cfg_.mmc_rpmb_kib,
                                               clock_, cpu_table.timebase_frequency);
        sdhci_->insert(mmc_card_.get());
    }
    di_ = std::make_unique<hollywood_di>(clock_, cpu_table.timebase_frequency, this);
    di_->irq.connect(flipper_->input(window("di").irq));
    di_->set_dvdr(cfg_.disc_dvdr);
    // The callback reports "running" while the drive wants "held in reset", hence the inversion.
    control_->on_di_reset = [this](bool running) { di_->set_reset(!running); };
    // The shift binds tighter than the mask, so this passes the eject line's bit alone as 0 or 1.
    gpio_->watch([this](uint32_t levels) {
        if (!restarting_)
            di_->eject_line(levels >> di_eject_gpio & 1);
    });
    if (cfg_.disc) // in the drive from power-on, spinning up
        di_->insert(cfg_.disc, true);
    si_ = std::make_unique<serial_interface>(clock_, cpu_table.timebase_frequency, cfg_.si_trace);
    si_->irq.connect(flipper_->input(window("si").irq));
    for (unsigned n = 0; n < serial_interface::ports; n++)
        si_->attach(n, cfg_.si_ports[n]);

    // Power-on: MINI publishes its header and starts with empty queues.
    mini_->boot();

    const struct {
        const char *window;
        device *dev;
    } models[] = {
        {"pi", flipper_.get()},        {"hlwd-pic", hollywood_.get()}, {"ipc", ipc_.get()},
        {"srnprot", srnprot_.get()},   {"gpio", gpio_.get()},          {"control", control_.get()},
        {"otp", otp_.get()},           {"exi", exi_.get()},            {"sim_control", sim_control_.get()},
        {"sdhci", sdhci_.get()},       {"ehci", ehci_.get()},          {"ohci", ohci_.get()},
        {"vi", vi_.get()},             {"di", di_.get()},              {"si", si_.get()},
    };
    // Every window in the table must find its model by name, so a mismatch shows at construction
    // and not at the guest's first access.
    for (auto &w : device_windows) {
        device *dev = nullptr;
        for (auto &m : models)
            if (!strcmp(m.window, w.id))
                dev = m.dev;
        if (!dev) { // a window of the table without a model: a fault of wiisim itself
            fprintf(stderr, "wiisim: no model for the window \"%s\"\n", w.id);
            abort();
        }
        // The route borrows the model's pointer, which stays valid because these models are not
        // replaced after construction.
        routes_.push_back({w.base, w.size, dev});
    }
}

machine::~machine()
{
    // The images may outlive the machine; its cut, which ends this run, goes with it.
    if (sd_power_cut_)
        for (sd_image *image : {cfg_.sd.get(), cfg_.exi_sd[0].get(), cfg_.exi_sd[1].get()})
            if (image)
                image->set_power_cut(nullptr);
    // Unplugging here, while the ports and controllers still exist, keeps the ports from holding
    // pointers to devices that member destruction would free first.
    for (unsigned p = 1; p <= usb_port_count; p++)
        usb_detach(p);
    for (size_t i = 0; i < banks_.size(); i++)
        munmap(banks_[i], mem_banks[i].size);
}

// Finds the one bank that holds the whole range; a range running from one bank into another is
// refused.
int machine::bank_of(uint32_t pa, uint64_t len)
{
    for (int i = 0; i < int(std::size(mem_banks)); i++) {
        auto &b = mem_banks[i];
        // The end is computed in 64 bits so that it can't wrap: 0xfffff000 + 0x2000 is
        // 0x100001000, not 0x1000. The last test matters for a zero length, which would otherwise
        // be accepted at the address just past the bank.
        if (pa >= b.base && uint64_t(pa) + len <= uint64_t(b.base) + b.size && (len > 0 || pa < b.base + b.size))
            return i;
    }
    return -1;
}

// Checks a single byte only. Callers that use more than that have to check the full length with
// bank_of, as the mmio methods do.
uint8_t *machine::ram(uint32_t pa)
{
    int i = bank_of(pa);
    return i < 0 ? nullptr : banks_[i] + (pa - mem_banks[i].base);
}

bool machine::dma_read(uint32_t pa, void *dst, uint32_t len) { return copy_out(pa, dst, len); }

// A refused range writes nothing, so there are no decoded instructions to drop.
bool machine::dma_write(uint32_t pa, const void *src, uint32_t len)
{
    if (!copy_in(pa, src, len))
        return false;
    // Null until attach_processor is called; DMA before that has nothing to invalidate.
    if (cpu_)
        cpu_->invalidate_decoded(pa, len);
    return true;
}

void machine::attach_processor(cpu &c)
{
    // The pointer and both callbacks refer to the caller's processor, so it must stay alive as
    // long as the machine may raise interrupts or end the run. Any earlier on_end is replaced.
    cpu_ = &c;
    cpu_interrupt().connect([&c](bool level) { c.set_external_interrupt(level); });
    on_end = [&c] { c.request_stop(); };
}

bool machine::sd_remove()
{
    // A combo card's memory part can't be pulled by itself: the SDIO card still points at it.
    if (!sd_card_ || sdio_card_)
        return false;
    // The host controller lets go of the card before the card is destroyed.
    sdhci_->remove();
    sd_card_.reset();
    return true;
}

bool machine::sd_insert()
{
    if (sd_card_ || !cfg_.sd || sdio_card_)
        return false;
    sd_card_ = std::make_unique<sd_card>(*cfg_.sd, clock_, cpu_table.timebase_frequency);
    sdhci_->insert(sd_card_.get());
    return true;
}

const char *usb_kind_name(usb_attachment::kind k)
{
    return k == usb_attachment::kind::storage ? "storage" : k == usb_attachment::kind::keyboard ? "keyboard" : "mouse";
}

std::string machine::usb_attach(unsigned port, const usb_attachment &device)
{
    // Ports count from 1, so port 2 is element 1. The number is not range-checked here; callers
    // must keep it within 1 to usb_port_count.
    if (usb_devices_[port - 1])
        return "port " + std::to_string(port) + " already holds a " + usb_devices_[port - 1]->kind();
    std::unique_ptr<usb_device> d;
    if (device.what == usb_attachment::kind::storage) {
        std::string e;
        // Opened before anything is plugged in, so a failure leaves the port empty and returns the
        // reason.
        std::shared_ptr<usb_image> image = usb_image::open(device.file, e, device.read_only);
        if (!image)
            return e;
        // Twelve hexadecimal digits, one device apart from another by its port.
        d = std::make_unique<usb_storage>(image, device.speed, "57494953000" + std::to_string(port), device.uas,
                                          cfg_.usb_uas_reverse ? usb_storage::uas_order::reverse
                                                               : usb_storage::uas_order::oldest);
    } else {
        auto type = device.what == usb_attachment::kind::keyboard ? usb_hid::type::keyboard : usb_hid::type::mouse;
        auto hid = std::make_unique<usb_hid>(type, device.speed, clock_, cpu_table.timebase_frequency);
        hid->set_stall_leds(device.stall_leds);
        d = std::move(hid);
    }
    // The machine owns the device and the port only borrows it, so it is stored first and then
    // plugged in.
    usb_devices_[port - 1] = std::move(d);
    usb_ports_->plug(port, usb_devices_[port - 1].get());
    return {};
}

bool machine::usb_detach(unsigned port)
{
    if (!usb_devices_[port - 1])
        return false;
    // Unplugged before it is destroyed, so that the port never points at a freed device.
    usb_ports_->plug(port, nullptr);
    usb_devices_[port - 1].reset();
    return true;
}

// Unlike dma_write, this leaves the processor's decoded instructions alone, as does fill.
bool machine::copy_in(uint32_t pa, const void *src, size_t len)
{
    int i = bank_of(pa, len);
    if (i < 0)
        return false;
    memcpy(banks_[i] + (pa - mem_banks[i].base), src, len);
    return true;
}

bool machine::copy_out(uint32_t pa, void *dst, size_t len)
{
    int i = bank_of(pa, len);
    if (i < 0)
        return false;
    memcpy(dst, banks_[i] + (pa - mem_banks[i].base), len);
    return true;
}

bool machine::fill(uint32_t pa, uint8_t byte, size_t len)
{
    int i = bank_of(pa, len);
    if (i < 0)
        return false;
    memset(banks_[i] + (pa - mem_banks[i].base), byte, len);
    return true;
}

// Polling loops access one model many times in a row: its route is tried first.
const machine::route *machine::find_route(uint32_t pa)
{
    // The subtraction is unsigned, so one comparison checks both ends: with base 0x1000 and size
    // 0x100, address 0xfff gives 0xffffffff and fails. The index test covers an empty table.
    if (last_route_ < routes_.size() && pa - routes_[last_route_].base < routes_[last_route_].size)
        return &routes_[last_route_];
    for (size_t i = 0; i < routes_.size(); i++)
        if (pa - routes_[i].base < routes_[i].size) {
            last_route_ = i;
            return &routes_[i];
        }
    return nullptr;
}

static const reg_block *block_of(uint32_t pa)
{
    for (auto &b : reg_blocks)
        if (pa - b.base < b.size)
            return &b;
    return nullptr;
}

void machine::open_bus(uint32_t pa, unsigned width, bool write, const reg_block &b)
{
    // Keyed by address alone: after a logged read, a write or another width at the same address
    // stays silent. The set survives a restart.
    if (!logged_.insert(pa).second)
        return;
    fprintf(cfg_.log, "wiisim: open bus: %u-byte %s at 0x%08x (%s block offset 0x%x)\n", width,
            write ? "write" : "read", pa, b.name, pa - b.base);
}

// Device windows and RAM banks never overlap, so the (frequent) device access is looked up
// first.
bool machine::mmio_read(uint32_t pa, unsigned width, uint32_t &value)
{
    // Tried in order: a device window, RAM, then open bus inside a register block. False means
    // that nothing decodes the address.
    if (const route *r = find_route(pa)) {
        value = r->dev->read(pa - r->base, width);
        return true;
    }
    // The first byte being in RAM is not enough; an access that runs past the bank's end falls
    // through to the checks below.
    if (uint8_t *p = ram(pa); p && bank_of(pa, width) >= 0) {
        value = 0;
        // Guest memory is big-endian whatever the host is: bytes 0x12, 0x34 give 0x1234.
        for (unsigned i = 0; i < width; i++)
            value = value << 8 | p[i];
        return true;
    }
    if (const reg_block *b = block_of(pa)) {
        open_bus(pa, width, false, *b);
        // Open bus reads as all ones in the access's width, 0xffff for two bytes.
        value = width >= 4 ? 0xffffffff : (1u << (8 * width)) - 1;
        return true;
    }
    return false;
}

// Only a model's registers are ever pure (open bus is noted once).
bool machine::mmio_read_pure(uint32_t pa, unsigned width)
{
    // RAM and unmapped addresses have no route and so answer false.
    const route *r = find_route(pa);
    return r && r->dev->read_is_pure(pa - r->base, width);
}

bool machine::mmio_write(uint32_t pa, unsigned width, uint32_t value)
{
    if (const route *r = find_route(pa)) {
        r->dev->write(pa - r->base, width, value);
        return true;
    }
    if (uint8_t *p = ram(pa); p && bank_of(pa, width) >= 0) {
        // The highest byte goes first: for 0x1234 in two bytes the shifts are 8 and 0, storing
        // 0x12 and then 0x34.
        for (unsigned i = 0; i < width; i++)
            p[i] = uint8_t(value >> (8 * (width - 1 - i)));
        return true;
    }
    if (const reg_block *b = block_of(pa)) {
        // The value is dropped, but the access counts as handled and returns true.
        open_bus(pa, width, true, *b);
        return true;
    }
    return false;
}

void machine::model_end(const char *status)
{
    // Any status other than power-off is taken as a restart.
    request_end(!strcmp(status, run_status_power_off) ? end_status::power_off : end_status::restarted);
}

void machine::restart()
{
    flipper_->reset();
    hollywood_->reset();
    restarting_ = true; // the GPIO reset is no edge on the disc's eject line
    gpio_->reset();
    restarting_ = false;
    control_->reset();
    exi_->reset();
    sdhci_->reset();
    ehci_->reset();
    ohci_->reset();
    vi_->reset();
    // The watcher was muted during the GPIO reset, so the drive is given the line's level from
    // after that reset.
    di_->reset(gpio_->levels() >> di_eject_gpio & 1);
    si_->reset();
    mini_->publish_header();
}

void machine::request_end(end_status s)
{
    // Done before the processor is told to stop, so whoever sees the run end finds the devices
    // already reset.
    if (s == end_status::restarted)
        restart();
    // The first reason sticks: a power-off after a restart request still reports restarted. Later
    // requests still run the reset and the callback.
    if (end_ == end_status::none)
        end_ = s;
    // Empty until a processor is attached or the host sets it.
    if (on_end)
        on_end();
}

} // namespace sim
