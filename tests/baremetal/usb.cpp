// The bare-metal USB test: the EHCI and OHCI controllers at the machine table's addresses,
// driven by polling as a small host driver does, in real mode with the schedules in MEM2.
//
// "usb": the disk on EHCI port 1 is reset, enumerated and read and written through the
// bulk-only transport (INQUIRY, READ CAPACITY, block 0, the last block written and read back);
// the low-speed keyboard on port 2 goes to the companion, whose interrupt ED reads its reports
// as the events file presses keys; then the keyboard's removal shows as a connect change.
// "usb-spin": both controllers left running with their devices (the disk's queues on the
// asynchronous ring, the keyboard's and the mouse's interrupt EDs polled every frame) while the
// processor computes for a virtual second; "spin": the same second without USB.
#include "tests/baremetal/console.h"

#include "sim/machine/machine_table.h"

namespace {

// EHCI registers and bits.
constexpr uint32_t USBCMD = 0x10, USBSTS = 0x14, PERIODICLISTBASE = 0x24, ASYNCLISTADDR = 0x28, CONFIGFLAG = 0x50,
                   PORTSC = 0x54;
// The reset bit in USBCMD clears itself when the reset is finished, and the halted bit in USBSTS
// clears once the controller runs; ehci_start polls for both.
constexpr uint32_t CMD_RUN = 1, CMD_RESET = 2, CMD_PSE = 0x10, CMD_ASE = 0x20, STS_HALTED = 0x1000;
constexpr uint32_t PS_CCS = 1, PS_PE = 4, PS_PR = 0x100, PS_PP = 0x1000, PS_OWNER = 0x2000;
// Status bits in the token of a transfer descriptor. The controller clears the active bit when it
// retires the descriptor, and it copies the token into the queue head, where the halted bit stops
// the whole queue.
constexpr uint32_t QTD_ACTIVE = 0x80, QTD_HALTED = 0x40;
constexpr unsigned PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;
// OHCI registers and bits.
constexpr uint32_t HcControl = 0x04, HcCommandStatus = 0x08, HcInterruptStatus = 0x0c, HcInterruptEnable = 0x10,
                   HcHCCA = 0x18, HcControlHeadED = 0x20, HcControlCurrentED = 0x24, HcFmInterval = 0x34,
                   HcPeriodicStart = 0x40, HcRhDescriptorB = 0x4c, HcRhStatus = 0x50, HcRhPortStatus = 0x54;
constexpr uint32_t CTL_PLE = 0x4, CTL_CLE = 0x10, HCFS_OPERATIONAL = 0x80, CS_HCR = 1, CS_CLF = 2;
constexpr uint32_t INT_RHSC = 0x40, INT_MIE = 0x80000000;

// Guest memory (MEM2): the EHCI schedule, the OHCI schedule, their buffers.
constexpr uint32_t HEAD = 0x12000000, QH0 = HEAD + 0x40, QH_OUT = HEAD + 0x80, QH_IN = HEAD + 0xc0;
constexpr uint32_t Q_SETUP = HEAD + 0x200, Q_DATA = HEAD + 0x240, Q_STATUS = HEAD + 0x280, Q_CBW = HEAD + 0x300,
                   Q_BDATA = HEAD + 0x340, Q_CSW = HEAD + 0x380;
// The frame list fills one 4 KiB page (1024 entries of 4 bytes) and must start on a page boundary.
constexpr uint32_t FRAME_LIST = HEAD + 0x1000;
constexpr uint32_t SETUP_BUF = HEAD + 0x2000, CTL_BUF = HEAD + 0x2100, CBW_BUF = HEAD + 0x2400,
                   CSW_BUF = HEAD + 0x2500, DATA_BUF = HEAD + 0x4000;
// The HCCA takes the first 256 bytes, so the endpoint descriptors start right behind it at 0x100.
// Their 16-byte alignment leaves the low four bits of a pointer free for flags.
constexpr uint32_t HCCA = 0x12100000, ED0 = HCCA + 0x100, ED_KEYBOARD = HCCA + 0x140, ED_MOUSE = HCCA + 0x180;
// TD_CTL has room for the four descriptors of a control transfer, 0x20 apart. Each report
// descriptor is followed at +0x20 by the empty one that marks the end of its queue.
constexpr uint32_t TD_CTL = HCCA + 0x200, TD_KEYBOARD = HCCA + 0x300, TD_MOUSE = HCCA + 0x340;
// O_DATA has 256 bytes before O_REPORT begins, so a data stage on the companion must not ask for
// more; the longest one here asks for 255.
constexpr uint32_t O_SETUP = HCCA + 0x2000, O_DATA = HCCA + 0x2100, O_REPORT = HCCA + 0x2200;

volatile uint32_t *ehci = reinterpret_cast<volatile uint32_t *>(sim::window("ehci").base);
volatile uint32_t *ohci = reinterpret_cast<volatile uint32_t *>(sim::window("ohci").base);
// Offsets are in bytes and the array is in words, hence the division. Registers are read and
// written without a byte swap, unlike the structures in memory that go through le_w and le_r.
uint32_t er(uint32_t off) { return ehci[off / 4]; }
void ew(uint32_t off, uint32_t v) { ehci[off / 4] = v; }
uint32_t orr(uint32_t off) { return ohci[off / 4]; }
void ow(uint32_t off, uint32_t v) { ohci[off / 4] = v; }

// The controllers' structures are little-endian.
void le_w(uint32_t pa, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(pa) = __builtin_bswap32(v); }
uint32_t le_r(uint32_t pa) { return __builtin_bswap32(*reinterpret_cast<volatile uint32_t *>(pa)); }
volatile uint8_t *mem(uint32_t pa) { return reinterpret_cast<volatile uint8_t *>(pa); }
// Setup packets and command blocks are byte strings, so they are copied in order; writing them as
// words through le_w would reverse each group of four.
void copy_to(uint32_t pa, const uint8_t *b, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        mem(pa)[i] = b[i];
}

constexpr uint32_t ticks_per_ms = sim::cpu_table.timebase_frequency / 1000;
void wait_ms(uint32_t ms)
{
    // The unsigned difference stays right when the time base wraps between the two readings, which
    // comparing with an end time would not.
    uint32_t start = bm_mftb();
    while (bm_mftb() - start < ms * ticks_per_ms)
        ;
}
// Polls `done` for at most `ms` milliseconds.
template <typename F> bool poll(F done, uint32_t ms)
{
    uint32_t start = bm_mftb();
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // limit is. Several callers ignore the result and let a later check show the failure.
    while (!done())
        if (bm_mftb() - start > ms * ticks_per_ms)
            return false;
    return true;
}

// Set by fail() and not cleared again; usb_test prints its closing "done" line only while it is
// false.
bool failed;
void fail(const char *what, uint32_t v)
{
    bm_line(what, v);
    failed = true;
}

void put_bytes(const char *text, uint32_t pa, unsigned n)
{
    // Three characters for each of at most 64 bytes, plus the terminator. Longer requests are cut
    // to 64, which keeps k inside the buffer.
    static char b[3 * 64 + 1];
    unsigned k = 0;
    for (unsigned i = 0; i < n && i < 64; i++) {
        b[k++] = ' ';
        b[k++] = "0123456789abcdef"[mem(pa)[i] >> 4];
        b[k++] = "0123456789abcdef"[mem(pa)[i] & 15];
    }
    b[k] = 0;
    bm_puts(text);
    bm_puts(b);
    bm_puts("\n");
}

// ---- EHCI ----

void put_qtd(uint32_t at, uint32_t next, unsigned pid, uint32_t len, uint32_t buf, bool toggle, bool ioc)
{
    le_w(at, next);
    // The alternate pointer is terminated, so after a short packet the controller goes on with the
    // normal next pointer. That lets a 255-byte request that gets less still reach its status
    // stage.
    le_w(at + 4, 1);
    // Active, packet type, three tries on errors, interrupt on completion, byte count in bits
    // 30:16 and toggle in bit 31. A SETUP of 8 bytes gives 0x00080e80. The descriptor may be
    // marked active here because callers point the queue head at it only after the chain is built.
    le_w(at + 8, QTD_ACTIVE | pid << 8 | 3u << 10 | (ioc ? 0x8000u : 0) | len << 16 | (toggle ? 1u << 31 : 0));
    le_w(at + 12, buf);
    // Only the first pointer carries an offset into its page; the other four name the pages that
    // follow. A buffer at 0x12004000 continues at 0x12005000, 0x12006000 and so on.
    for (unsigned i = 1; i < 5; i++)
        le_w(at + 12 + 4 * i, (buf & ~0xfffu) + 0x1000 * i);
}
// Builds an idle queue head of 48 bytes: both next pointers in its overlay are terminated and its
// token is zero, so the controller finds no work until a caller stores a descriptor address at
// offset 16.
void put_qh(uint32_t at, uint32_t link, uint32_t info1)
{
    le_w(at, link);
    le_w(at + 4, info1);
    // One transaction per micro-frame in the multiplier field, which must not be zero.
    le_w(at + 8, 1u << 30);
    for (uint32_t o = 12; o < 48; o += 4)
        le_w(at + o, o == 16 || o == 20 ? 1 : 0);
}
// First endpoint word of a high-speed queue head. With dtc the toggle comes from each descriptor,
// as control transfers need; without it the queue head keeps the toggle from one transfer to the
// next, as bulk endpoints need. Device 1, endpoint 2, 512-byte packets and reload 4 give
// 0x42002201.
uint32_t info1(uint8_t dev, uint8_t ep, uint32_t maxp, bool dtc, uint32_t nak_reload)
{
    return dev | uint32_t(ep) << 8 | 2u << 12 | (dtc ? 1u << 14 : 0) | maxp << 16 | nak_reload << 28;
}
// A halted queue does not reach its later descriptors, so their active bit would stay set; testing
// the queue head too ends the wait at once instead of at the time limit.
bool qtd_done(uint32_t qtd, uint32_t qh) { return !(le_r(qtd + 8) & QTD_ACTIVE) || le_r(qh + 24) & QTD_HALTED; }

// A control transfer to `addr` through QH0; the bytes of the data stage moved, or -1.
int ehci_control(uint8_t addr, const uint8_t setup[8], uint32_t len, uint32_t buf)
{
    bool in = setup[0] & 0x80;
    // Rewritten for every transfer because the device answers at address 0 until SET_ADDRESS and
    // at its new address afterwards. The queue is idle at this point.
    le_w(QH0 + 4, info1(addr, 0, 64, true, 4));
    copy_to(SETUP_BUF, setup, 8);
    put_qtd(Q_SETUP, len ? Q_DATA : Q_STATUS, PID_SETUP, 8, SETUP_BUF, false, false);
    if (len)
        put_qtd(Q_DATA, Q_STATUS, in ? PID_IN : PID_OUT, len, buf, true, false);
    // The status stage runs against the direction of the data, and is IN when there was no data.
    // It always uses DATA1, whatever toggle the data stage ended on.
    put_qtd(Q_STATUS, 1, in && len ? PID_OUT : PID_IN, 0, 0, true, true);
    // Clears a halt left by an earlier transfer. This comes before the next pointer is stored,
    // since that store is what starts the new chain.
    le_w(QH0 + 24, 0);
    le_w(QH0 + 16, Q_SETUP);
    if (!poll([] { return qtd_done(Q_STATUS, QH0); }, 20) || le_r(QH0 + 24) & QTD_HALTED)
        return -1;
    // The controller counts the length field down as bytes move, so what remains is the shortfall:
    // 64 asked for with 46 left means 18 bytes arrived.
    return len ? int(len - (le_r(Q_DATA + 8) >> 16 & 0x7fff)) : 0;
}

// One bulk-only command on the disk's queue heads (toggles kept by them); the CSW status.
int bot(uint32_t tag, const uint8_t *cdb, unsigned cdb_len, bool in, uint32_t len, uint32_t buf)
{
    // The command wrapper is always 31 bytes long. Byte 13, the logical unit, keeps the zero from
    // the fill below.
    uint8_t cbw[31];
    for (unsigned i = 0; i < 31; i++)
        cbw[i] = i < 4 ? uint8_t("USBC"[i]) : 0;
    // Tag and length go in with the low byte first, so a length of 512 becomes 00 02 00 00. The
    // device returns the tag in its status wrapper.
    for (unsigned i = 0; i < 4; i++) {
        cbw[4 + i] = uint8_t(tag >> (8 * i));
        cbw[8 + i] = uint8_t(len >> (8 * i));
    }
    cbw[12] = in ? 0x80 : 0;
    cbw[14] = uint8_t(cdb_len);
    for (unsigned i = 0; i < cdb_len; i++)
        cbw[15 + i] = cdb[i];
    copy_to(CBW_BUF, cbw, 31);
    // Outgoing data follows the command on the OUT queue, while incoming data comes before the
    // status wrapper on the IN queue. The toggle arguments have no effect here, since the bulk
    // queue heads keep their own.
    put_qtd(Q_CBW, len && !in ? Q_BDATA : 1, PID_OUT, 31, CBW_BUF, false, false);
    if (len)
        put_qtd(Q_BDATA, in ? Q_CSW : 1, in ? PID_IN : PID_OUT, len, buf, false, false);
    put_qtd(Q_CSW, 1, PID_IN, 13, CSW_BUF, false, true);
    // The IN queue is armed before the command is sent; the device answers it with NAK until it
    // has something to return.
    le_w(QH_IN + 16, in && len ? Q_BDATA : Q_CSW);
    le_w(QH_OUT + 16, Q_CBW);
    // Only the IN queue is watched. A command that fails on the OUT queue shows up here as a
    // time-out, because no status wrapper arrives.
    if (!poll([] { return qtd_done(Q_CSW, QH_IN); }, 50) || le_r(QH_IN + 24) & QTD_HALTED) {
        fail("baremetal: usb: the command did not end, CSW token", le_r(Q_CSW + 8));
        return -1;
    }
    // The signature is the bytes "USBS" read as a little-endian word. A mismatch is reported
    // through fail(), but the status byte is still returned.
    if (le_r(CSW_BUF) != 0x53425355 || le_r(CSW_BUF + 4) != tag)
        fail("baremetal: usb: bad CSW for tag", tag);
    return mem(CSW_BUF)[12];
}

// SCSI data is big-endian, so it is put together byte by byte instead of through le_r.
uint32_t be32_at(uint32_t pa) { return uint32_t(mem(pa)[0]) << 24 | mem(pa)[1] << 16 | mem(pa)[2] << 8 | mem(pa)[3]; }

// The sum wraps modulo 2^32 and depends on byte order: the bytes 1, 2 give 33, while 2, 1 give 63.
uint32_t checksum(uint32_t pa, unsigned n)
{
    uint32_t h = 0;
    for (unsigned i = 0; i < n; i++)
        h = h * 31 + mem(pa)[i];
    return h;
}

void ehci_start()
{
    ew(USBCMD, CMD_RESET);
    poll([] { return !(er(USBCMD) & CMD_RESET); }, 10);
    // The ring starts as a single queue head linked to itself, with bit 15 marking it as the head
    // of the list, which the controller uses to notice an empty ring. Bit 1 of the link says that
    // it points to a queue head.
    put_qh(HEAD, HEAD | 2, 1u << 15 | 2u << 12);
    // Halted, so the controller passes over it and never looks for transfers there; it only
    // anchors the ring.
    le_w(HEAD + 24, QTD_HALTED);
    ew(ASYNCLISTADDR, HEAD);
    // Routes the ports to this controller. Until then they belong to the companion.
    ew(CONFIGFLAG, 1);
    for (unsigned p = 0; p < sim::usb_port_count; p++)
        ew(PORTSC + 4 * p, PS_PP);
    // The ring's address is already set, as it must be before the asynchronous schedule is
    // enabled.
    ew(USBCMD, 1u << 16 | CMD_RUN | CMD_ASE);
    poll([] { return !(er(USBSTS) & STS_HALTED); }, 10);
}

// Port 1's disk: reset, enumerated at address 1, its bulk queue heads on the ring.
bool ehci_disk()
{
    if (!poll([] { return er(PORTSC) & PS_CCS; }, 10)) {
        fail("baremetal: usb: nothing on port 1", er(PORTSC));
        return false;
    }
    // Software times the reset: the bit is held for 50 ms and then written back to zero. The
    // controller enables the port afterwards only for a high-speed device, which the line printed
    // next shows.
    ew(PORTSC, PS_PP | PS_PR);
    wait_ms(50);
    ew(PORTSC, PS_PP);
    bm_line("baremetal: usb: port 1 after reset", er(PORTSC) & (PS_CCS | PS_PE | PS_OWNER));
    // The new queue head takes over the head's current link before the head is pointed at it, so
    // the running controller sees a closed ring at every moment. Once all three are in, the order
    // is HEAD, QH_IN, QH_OUT, QH0 and back to HEAD.
    put_qh(QH0, le_r(HEAD), info1(0, 0, 64, true, 4));
    le_w(HEAD, QH0 | 2);
    static const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 64, 0}, set_address[8] = {0, 5, 1, 0, 0, 0, 0, 0},
                  get_config[8] = {0x80, 6, 0, 2, 0, 0, 255, 0}, set_config[8] = {0, 9, 1, 0, 0, 0, 0, 0},
                  max_lun[8] = {0xa1, 0xfe, 0, 0, 0, 0, 1, 0};
    // A failed transfer is printed as 0xffffffff, the -1 seen as unsigned.
    bm_line("baremetal: usb: device descriptor bytes", uint32_t(ehci_control(0, get_device, 64, CTL_BUF)));
    if (ehci_control(0, set_address, 0, 0) < 0)
        return false;
    int n = ehci_control(1, get_config, 255, CTL_BUF);
    bm_line("baremetal: usb: configuration bytes", uint32_t(n));
    // The interface descriptor follows the 9-byte configuration descriptor, so its class, subclass
    // and protocol are at 9 + 5 = 14 and the two bytes after.
    bm_line("baremetal: usb: interface class",
            uint32_t(mem(CTL_BUF)[14]) << 16 | mem(CTL_BUF)[15] << 8 | mem(CTL_BUF)[16]);
    // The first endpoint descriptor starts at 9 + 9 = 18, and its packet size is 4 bytes in. The
    // value is only printed; the bulk queue heads below use 512.
    bm_line("baremetal: usb: bulk packet size", uint32_t(mem(CTL_BUF)[22] | mem(CTL_BUF)[23] << 8));
    if (ehci_control(1, set_config, 0, 0) < 0)
        return false;
    ehci_control(1, max_lun, 1, CTL_BUF);
    bm_line("baremetal: usb: max LUN", mem(CTL_BUF)[0]);
    put_qh(QH_OUT, le_r(HEAD), info1(1, 2, 512, false, 4));
    le_w(HEAD, QH_OUT | 2);
    put_qh(QH_IN, le_r(HEAD), info1(1, 1, 512, false, 4));
    le_w(HEAD, QH_IN | 2);
    return true;
}

// ---- OHCI ----

void put_td(uint32_t at, unsigned dp, uint32_t toggle, uint32_t cbp, uint32_t len, uint32_t next)
{
    // Condition code 15 marks a descriptor the controller has not processed yet. Toggle 2 forces
    // DATA0, 3 forces DATA1 and 0 takes the endpoint's carry. Bit 18 accepts a short packet
    // without an error, which halts the endpoint otherwise.
    le_w(at, 15u << 28 | toggle << 24 | dp << 19 | 1u << 18);
    le_w(at + 4, len ? cbp : 0);
    le_w(at + 8, next);
    // The end address is that of the last byte, not one past it: 8 bytes at 0x12102000 end at
    // 0x12102007. An empty packet has zero in both buffer words.
    le_w(at + 12, len ? cbp + len - 1 : 0);
}

// A control transfer through ED0 (low speed, 8-byte packets); the bytes of the data stage, or -1.
int ohci_control(uint8_t addr, const uint8_t setup[8], uint32_t len)
{
    bool in = setup[0] & 0x80;
    copy_to(O_SETUP, setup, 8);
    // The dummy is never run. The queue counts as empty when its head equals its tail, so the tail
    // has to point at a descriptor beyond the last real one.
    const uint32_t data = TD_CTL + 0x20, status = TD_CTL + 0x40, dummy = TD_CTL + 0x60;
    put_td(TD_CTL, 0, 2, O_SETUP, 8, len ? data : status);
    if (len)
        put_td(data, in ? 2 : 1, 3, O_DATA, len, status);
    put_td(status, in && len ? 1 : 2, 3, 0, 0, dummy);
    le_w(ED0, addr | 8u << 16 | 1u << 13);
    le_w(ED0 + 4, dummy);
    // Storing a plain address also clears the halted and carry flags in the low bits, so a failed
    // transfer does not block the next one.
    le_w(ED0 + 8, TD_CTL);
    le_w(ED0 + 12, 0);
    ow(HcControlHeadED, ED0);
    // With no current endpoint the controller starts again from the list head. The list-filled bit
    // is set last, when the endpoint and its descriptors are complete.
    ow(HcControlCurrentED, 0);
    ow(HcControl, orr(HcControl) | CTL_CLE);
    ow(HcCommandStatus, CS_CLF);
    // The head reaches the dummy when every stage has been retired; bit 0 is set if the endpoint
    // halted instead. The mask takes the flags out of the comparison.
    if (!poll([] { return (le_r(ED0 + 8) & ~0xfu) == TD_CTL + 0x60 || le_r(ED0 + 8) & 1; }, 50) || le_r(ED0 + 8) & 1)
        return -1;
    if (!len)
        return 0;
    // The current pointer is zero when the whole buffer was used; otherwise it points just past
    // the last byte received. After 18 of 64 bytes it is O_DATA + 18, which gives 18.
    uint32_t cbp = le_r(data + 4);
    return int(cbp ? cbp - O_DATA : len);
}

void ohci_start()
{
    ow(HcCommandStatus, CS_HCR);
    // Leaves the interrupt table with no endpoints and the done head empty before the controller
    // is given the address.
    for (uint32_t i = 0; i < 256; i += 4)
        le_w(HCCA + i, 0);
    ow(HcHCCA, HCCA);
    ow(HcFmInterval, 0xa7782edf);
    ow(HcPeriodicStart, 0x2a2f);
    ow(HcInterruptStatus, 0xffffffff);
    // Operational, but with no list enabled: ohci_control turns the control list on, and
    // ohci_keyboard the periodic one.
    ow(HcControl, HCFS_OPERATIONAL | 3);
    ow(HcRhDescriptorB, 0xffff0000);
    ow(HcRhStatus, 0x10000);
    for (unsigned p = 0; p < sim::usb_port_count; p++)
        ow(HcRhPortStatus + 4 * p, 0x100);
}

// An interrupt ED polled every frame (every branch of the interrupt table holds it).
void interrupt_ed(uint32_t ed, uint8_t addr, uint32_t mps, uint32_t next)
{
    // Endpoint 1, IN, low speed. Head and tail are both zero below, so the endpoint has nothing to
    // do until queue_report gives it a descriptor.
    le_w(ed, addr | 1u << 7 | 2u << 11 | 1u << 13 | mps << 16);
    le_w(ed + 4, 0);
    le_w(ed + 8, 0);
    le_w(ed + 12, next);
}
// Queues one report TD on the ED (its toggle from the ED's carry).
void queue_report(uint32_t ed, uint32_t td, uint32_t buf, uint32_t len)
{
    put_td(td, 2, 0, buf, len, td + 0x20);
    le_w(ed + 4, td + 0x20);
    // Keeps the toggle carry in bit 1, so that successive reports alternate between DATA0 and
    // DATA1, and drops the halted flag in bit 0. The same descriptor is used again each time, so
    // the previous report must have been retired first.
    le_w(ed + 8, td | (le_r(ed + 8) & 2));
}

void read_reports(unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        queue_report(ED_KEYBOARD, TD_KEYBOARD, O_REPORT, 8);
        // The head moves off the descriptor when it is retired, which takes a key event: the
        // keyboard answers NAK while it has nothing to report. One time-out gives up on the
        // remaining reports too.
        if (!poll([] { return (le_r(ED_KEYBOARD + 8) & ~0xfu) != TD_KEYBOARD; }, 200)) {
            fail("baremetal: usb: no report, TD", le_r(TD_KEYBOARD));
            return;
        }
        put_bytes("baremetal: usb: keyboard report", O_REPORT, 8);
    }
}

// Port 2's keyboard handed over, enumerated on the OHCI at address 2, its interrupt ED linked.
bool ohci_keyboard()
{
    // Bits 11:10 are the state of the data lines; 1 is the K state, which marks a low-speed device
    // that this controller cannot drive itself.
    bm_line("baremetal: usb: port 2 line status", er(PORTSC + 4) >> 10 & 3);
    ew(PORTSC + 4, PS_PP | PS_OWNER);
    ohci_start();
    if (!poll([] { return orr(HcRhPortStatus + 4) & 1; }, 10)) {
        fail("baremetal: usb: nothing on the companion's port 2", orr(HcRhPortStatus + 4));
        return false;
    }
    bm_line("baremetal: usb: companion port 2", orr(HcRhPortStatus + 4));
    ow(HcRhPortStatus + 4, 0x10000 | 0x10); // clear the connect change, reset
    // Unlike on the EHCI port, the hub times the reset and sets the reset-change bit at its end.
    // Writing that bit back clears it.
    poll([] { return orr(HcRhPortStatus + 4) & 0x100000; }, 20);
    ow(HcRhPortStatus + 4, 0x100000);
    bm_line("baremetal: usb: companion port 2 after reset", orr(HcRhPortStatus + 4));
    static const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 64, 0}, set_address[8] = {0, 5, 2, 0, 0, 0, 0, 0},
                  set_config[8] = {0, 9, 1, 0, 0, 0, 0, 0}, set_idle[8] = {0x21, 0x0a, 0, 0, 0, 0, 0, 0},
                  get_report_desc[8] = {0x81, 6, 0, 0x22, 0, 0, 255, 0};
    bm_line("baremetal: usb: keyboard device descriptor bytes", uint32_t(ohci_control(0, get_device, 64)));
    // The order matters: the device answers at address 0 only until the first request succeeds,
    // and the chain stops at the first failure.
    if (ohci_control(0, set_address, 0) < 0 || ohci_control(2, set_config, 0) < 0 || ohci_control(2, set_idle, 0) < 0)
        return false;
    int n = ohci_control(2, get_report_desc, 255);
    bm_line("baremetal: usb: report descriptor bytes", uint32_t(n));
    bm_line("baremetal: usb: report descriptor checksum", checksum(O_DATA, uint32_t(n)));
    interrupt_ed(ED_KEYBOARD, 2, 8, 0);
    // The controller picks one of the 32 entries by frame number, so the endpoint must be in all
    // of them to be polled each frame. The periodic list is enabled only once the table is full.
    for (unsigned b = 0; b < 32; b++)
        le_w(HCCA + 4 * b, ED_KEYBOARD);
    ow(HcControl, orr(HcControl) | CTL_PLE);
    return true;
}

} // namespace

void usb_test()
{
    ehci_start();
    if (!ehci_disk())
        return;
    static const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0}, capacity[10] = {0x25};
    int st = bot(1, inquiry, 6, true, 36, DATA_BUF);
    bm_line("baremetal: usb: INQUIRY status", uint32_t(st));
    bm_line("baremetal: usb: INQUIRY type and removable", uint32_t(mem(DATA_BUF)[0]) << 8 | mem(DATA_BUF)[1]);
    bot(2, capacity, 10, true, 8, DATA_BUF);
    // READ CAPACITY returns the address of the last block, not the number of blocks, so the value
    // can be used directly for the write below.
    uint32_t last = be32_at(DATA_BUF);
    bm_line("baremetal: usb: last block", last);
    bm_line("baremetal: usb: block size", be32_at(DATA_BUF + 4));
    static const uint8_t read0[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    bot(3, read0, 10, true, 512, DATA_BUF);
    bm_line("baremetal: usb: block 0 signature", uint32_t(mem(DATA_BUF)[510]) << 8 | mem(DATA_BUF)[511]);
    bm_line("baremetal: usb: block 0 checksum", checksum(DATA_BUF, 512));
    // The last block: written, then read back.
    const char text[] = "written over USB by the bare-metal program ";
    for (unsigned i = 0; i < 512; i++)
        mem(DATA_BUF)[i] = uint8_t(text[i % (sizeof text - 1)]);
    uint8_t rw[10];
    // WRITE(10) with the block address in bytes 2 to 5, high byte first, and a count of one in
    // byte 8. Block 0x0001ffff becomes 00 01 ff ff.
    for (unsigned i = 0; i < 10; i++)
        rw[i] = i >= 2 && i < 6 ? uint8_t(last >> (8 * (5 - i))) : i == 0 ? 0x2a : i == 8 ? 1 : 0;
    st = bot(4, rw, 10, false, 512, DATA_BUF);
    bm_line("baremetal: usb: WRITE status", uint32_t(st));
    // The read goes to a second buffer, cleared first, so a transfer that moves nothing cannot
    // pass for a match and the written pattern stays for comparison.
    for (unsigned i = 0; i < 512; i++)
        mem(DATA_BUF + 0x1000)[i] = 0;
    rw[0] = 0x28;
    bot(5, rw, 10, true, 512, DATA_BUF + 0x1000);
    bool same = true;
    for (unsigned i = 0; i < 512; i++)
        same &= mem(DATA_BUF + 0x1000)[i] == mem(DATA_BUF)[i];
    bm_puts(same ? "baremetal: usb: the last block reads back as written\n"
                 : "baremetal: usb: the last block differs\n");

    if (!ohci_keyboard())
        return;
    read_reports(4);
    // The keyboard comes out: a connect change on the companion's port, which goes back.
    ow(HcInterruptStatus, INT_RHSC);
    ow(HcInterruptEnable, INT_MIE | INT_RHSC);
    // Disconnected (bit 0 clear) with the change latched (bit 16 set). ohci_keyboard cleared the
    // change from plugging in, so this one belongs to the removal.
    poll([] { return (orr(HcRhPortStatus + 4) & 0x10001) == 0x10000; }, 500);
    bm_line("baremetal: usb: companion port 2 after the removal", orr(HcRhPortStatus + 4));
    bm_line("baremetal: usb: EHCI port 2 after the removal", er(PORTSC + 4) & (PS_CCS | PS_OWNER));
    volatile uint32_t *hw = reinterpret_cast<volatile uint32_t *>(sim::window("hlwd-pic").base);
    // The cause bit is read directly; bm_main has turned external interrupts off again, so no
    // handler takes this one.
    bm_line("baremetal: usb: Hollywood line of the companion", hw[0] >> sim::window("ohci").irq & 1);
    if (!failed)
        bm_puts("baremetal: usb: done\n");
}

namespace {

// Volatile, so the compiler has to keep the result and cannot drop the loop that computes it.
volatile uint32_t spin_result;

// A virtual second of computation.
void spin_second()
{
    bm_puts("baremetal: spin start\n");
    uint32_t start = bm_mftb(), x = 1;
    // The clock is read once per 1000 steps, so nearly all the time goes into arithmetic; the loop
    // overruns the second by at most one batch.
    while (bm_mftb() - start < sim::cpu_table.timebase_frequency)
        for (int i = 0; i < 1000; i++)
            x = x * 1664525 + 1013904223;
    spin_result = x;
    bm_puts("baremetal: spin end\n");
}

} // namespace

// Without USB the controllers are not touched, so both modes run the same computation and differ
// only in the background traffic. If the disk or the keyboard fails to come up, the function
// returns without spinning.
void usb_spin_test(bool with_usb)
{
    if (with_usb) {
        ehci_start();
        if (!ehci_disk())
            return;
        // The periodic schedule runs too, its frame list empty.
        for (unsigned i = 0; i < 1024; i++)
            le_w(FRAME_LIST + 4 * i, 1);
        ew(PERIODICLISTBASE, FRAME_LIST);
        // Adds the periodic schedule to the bits already set, so the asynchronous ring keeps
        // running.
        ew(USBCMD, er(USBCMD) | CMD_PSE);
        if (!ohci_keyboard())
            return;
        // The mouse on port 3 joins the interrupt list; both NAK while nothing happens.
        ew(PORTSC + 8, PS_PP | PS_OWNER);
        poll([] { return orr(HcRhPortStatus + 8) & 1; }, 10);
        ow(HcRhPortStatus + 8, 0x10000 | 0x10);
        poll([] { return orr(HcRhPortStatus + 8) & 0x100000; }, 20);
        static const uint8_t set_address[8] = {0, 5, 3, 0, 0, 0, 0, 0}, set_config[8] = {0, 9, 1, 0, 0, 0, 0, 0};
        // The keyboard has already moved to address 2, so the mouse is the only device that
        // answers at address 0.
        ohci_control(0, set_address, 0);
        ohci_control(3, set_config, 0);
        interrupt_ed(ED_MOUSE, 3, 3, 0);
        // Every table entry points at the keyboard's endpoint, so linking the mouse behind it puts
        // it in each frame as well. Its descriptor is complete before it is linked.
        le_w(ED_KEYBOARD + 12, ED_MOUSE);
        // The first reports come at once; the next ones wait for input.
        for (int round = 0; round < 2; round++) {
            // The second round is left pending on purpose: both endpoints then have a descriptor
            // queued and are polled throughout the computation.
            queue_report(ED_KEYBOARD, TD_KEYBOARD, O_REPORT, 8);
            queue_report(ED_MOUSE, TD_MOUSE, O_REPORT + 0x20, 3);
            if (round == 0)
                poll([] { return (le_r(ED_KEYBOARD + 8) & ~0xfu) != TD_KEYBOARD &&
                                 (le_r(ED_MOUSE + 8) & ~0xfu) != TD_MOUSE; },
                     10);
        }
        bm_line("baremetal: usb: controllers running, EHCI status", er(USBSTS) & 0xf000);
    }
    spin_second();
}
