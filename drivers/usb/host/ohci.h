// The OHCI host-controller driver: register layout, the in-memory formats the controller shares
// with the driver (HCCA, endpoint and transfer descriptors), the controller's private record and
// the routines the driver's files share.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/jiffies.h>
#include <vorel/list.h>
#include <vorel/platform_device.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/usb.h>
#include <vorel/usb/hcd.h>

namespace vorel {

struct dma_pool;
struct kmem_cache;

// ---- Registers (offsets from regs) -----------------------------------------------------------

constexpr unsigned OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRSTATUS = 0x0c, OHCI_INTRENABLE = 0x10,
                   OHCI_INTRDISABLE = 0x14, OHCI_HCCA = 0x18, OHCI_ED_CONTROLHEAD = 0x20,
                   OHCI_ED_CONTROLCURRENT = 0x24, OHCI_ED_BULKHEAD = 0x28, OHCI_ED_BULKCURRENT = 0x2c,
                   OHCI_DONEHEAD = 0x30, OHCI_FMINTERVAL = 0x34, OHCI_FMNUMBER = 0x3c, OHCI_PERIODICSTART = 0x40,
                   OHCI_RH_A = 0x48, OHCI_RH_B = 0x4c, OHCI_RH_STATUS = 0x50, OHCI_RH_PORTSTATUS = 0x54;
constexpr unsigned ohci_portstatus(unsigned port0) { return OHCI_RH_PORTSTATUS + 4 * port0; }

// HcControl.
constexpr u32 OHCI_CTRL_CBSR = 3u << 0, OHCI_CTRL_PLE = 1u << 2, OHCI_CTRL_IE = 1u << 3, OHCI_CTRL_CLE = 1u << 4,
              OHCI_CTRL_BLE = 1u << 5, OHCI_CTRL_HCFS = 3u << 6, OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9,
              OHCI_CTRL_RWE = 1u << 10;
constexpr u32 OHCI_USB_RESET = 0u << 6, OHCI_USB_RESUME = 1u << 6, OHCI_USB_OPER = 2u << 6,
              OHCI_USB_SUSPEND = 3u << 6;
constexpr u32 OHCI_CONTROL_INIT = OHCI_CTRL_CBSR; // 4:1 control to bulk

// HcCommandStatus.
constexpr u32 OHCI_HCR = 1u << 0, OHCI_CLF = 1u << 1, OHCI_BLF = 1u << 2, OHCI_OCR = 1u << 3;

// Interrupt status, enable and disable bits.
constexpr u32 OHCI_INTR_SO = 1u << 0, OHCI_INTR_WDH = 1u << 1, OHCI_INTR_SF = 1u << 2, OHCI_INTR_RD = 1u << 3,
              OHCI_INTR_UE = 1u << 4, OHCI_INTR_FNO = 1u << 5, OHCI_INTR_RHSC = 1u << 6, OHCI_INTR_OC = 1u << 30,
              OHCI_INTR_MIE = 1u << 31;
constexpr u32 OHCI_INTR_INIT = OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH;

// HcFmInterval.
constexpr u32 FI = 0x2edf; // 12000 bit times less one
constexpr u32 FIT = 1u << 31;
constexpr u32 FSMP(u32 fi) { return 0x7fff & ((6 * (fi - 210)) / 7); }

// HcRhDescriptorA and B, HcRhStatus.
constexpr u32 RH_A_NDP = 0xff, RH_A_PSM = 1u << 8, RH_A_NPS = 1u << 9, RH_A_DT = 1u << 10, RH_A_OCPM = 1u << 11,
              RH_A_NOCP = 1u << 12, RH_A_POTPGT = 0xffu << 24;
constexpr u32 RH_B_DR = 0x0000ffff, RH_B_PPCM = 0xffff0000;
constexpr u32 RH_HS_LPS = 1u << 0, RH_HS_OCI = 1u << 1, RH_HS_DRWE = 1u << 15, RH_HS_LPSC = 1u << 16,
              RH_HS_OCIC = 1u << 17, RH_HS_CRWE = 1u << 31;

// HcRhPortStatus: read bits, then what writes of them do.
constexpr u32 RH_PS_CCS = 1u << 0, RH_PS_PES = 1u << 1, RH_PS_PSS = 1u << 2, RH_PS_POCI = 1u << 3,
              RH_PS_PRS = 1u << 4, RH_PS_PPS = 1u << 8, RH_PS_LSDA = 1u << 9, RH_PS_CSC = 1u << 16,
              RH_PS_PESC = 1u << 17, RH_PS_PSSC = 1u << 18, RH_PS_OCIC = 1u << 19, RH_PS_PRSC = 1u << 20;
constexpr u32 RH_PS_CHANGES = RH_PS_CSC | RH_PS_PESC | RH_PS_PSSC | RH_PS_OCIC | RH_PS_PRSC;
constexpr u32 RH_PS_CLEAR_ENABLE = 1u << 0, RH_PS_SET_ENABLE = 1u << 1, RH_PS_SET_SUSPEND = 1u << 2,
              RH_PS_CLEAR_SUSPEND = 1u << 3, RH_PS_SET_RESET = 1u << 4, RH_PS_SET_POWER = 1u << 8,
              RH_PS_CLEAR_POWER = 1u << 9;

// ---- Memory shared with the controller (little-endian) ---------------------------------------

constexpr unsigned NUM_INTS = 32;

// The host controller communication area.
struct ohci_hcca {
    le32 int_table[NUM_INTS];
    le32 frame_no; // the 16-bit frame number in the low half, a pad above
    le32 done_head;
    u8 reserved_for_hc[116];
    u8 what[4];
};
static_assert(sizeof(ohci_hcca) == 256);
static_assert(__builtin_offsetof(ohci_hcca, frame_no) == 0x80);
static_assert(__builtin_offsetof(ohci_hcca, done_head) == 0x84);

// Endpoint descriptor, hardware part.
struct ed_hw {
    le32 hwINFO;
    le32 hwTailP;
    le32 hwHeadP;
    le32 hwNextED;
};
static_assert(sizeof(ed_hw) == 16);

constexpr u32 ED_DEQUEUE = 1u << 27, ED_ISO = 1u << 15, ED_SKIP = 1u << 14, ED_LOWSPEED = 1u << 13,
              ED_OUT = 1u << 11, ED_IN = 2u << 11;
constexpr u32 ED_C = 0x02, ED_H = 0x01; // head pointer: toggle carry, halted
constexpr u32 TD_MASK = ~0x0fu;         // a head or tail pointer without its flag bits

// Transfer descriptor, hardware part (general and isochronous formats share the first words).
struct td_hw {
    le32 hwINFO;
    le32 hwCBP;    // current buffer pointer, or the isochronous buffer page
    le32 hwNextTD;
    le32 hwBE;     // buffer end
    le32 hwPSW0;   // isochronous: the first packet status word in bits 16-31
    le32 reserved[3];
};
static_assert(sizeof(td_hw) == 32);
static_assert(__builtin_offsetof(td_hw, hwPSW0) == 16);

constexpr u32 TD_CC = 0xfu << 28;
constexpr u32 TD_CC_GET(u32 info) { return (info >> 28) & 0xf; }
constexpr u32 TD_CC_NOERROR = 0, TD_CC_DATAUNDERRUN = 9, TD_NOTACCESSED = 0xf;
constexpr u32 TD_T = 3u << 24, TD_T_DATA0 = 2u << 24, TD_T_DATA1 = 3u << 24, TD_T_TOGGLE = 0u << 24;
constexpr u32 TD_DI = 7u << 21;
constexpr u32 TD_DI_SET(u32 x) { return (x & 7) << 21; }
constexpr u32 TD_DP = 3u << 19, TD_DP_SETUP = 0u << 19, TD_DP_OUT = 1u << 19, TD_DP_IN = 2u << 19;
constexpr u32 TD_R = 1u << 18;
constexpr u32 TD_DONE = 1u << 17; // software: on the done list
constexpr u32 TD_ISO = 1u << 16;  // software copy of the ED's format
constexpr u32 TD_CC_INFO(u32 cc) { return cc << 28; }

// Isochronous packet status words.
constexpr u32 IPSW_CC(u32 psw) { return (psw >> 12) & 0xf; }
constexpr u32 IPSW_SIZE(u32 psw) { return psw & 0x3ff; }

// ---- Software records ------------------------------------------------------------------------

struct td;

enum : u8 { ED_IDLE = 0, ED_UNLINK = 1, ED_OPER = 2 };

struct ed {
    ed_hw *hw;
    dma_addr_t dma;
    td *dummy;       // the TD at the tail, owned by the driver
    ed *ed_next;     // on the control/bulk list or the periodic branch
    ed *ed_prev;     // control/bulk lists only
    list_head td_list;
    list_head in_use_list;
    u8 state;
    u8 type;         // pipe type
    u8 branch;
    u16 interval;    // frames
    u16 load;        // microseconds a frame
    u16 last_iso;    // frame of the last queued isochronous packet
    u16 tick;        // frame after which an unlinking ED is no longer seen
    unsigned takeback_wdh_cnt;
    td *pending_td;
};

struct td {
    td_hw *hw;
    u8 index;
    ed *edp;
    td *td_hash;
    td *next_dl_td;  // done-list link; the last points at itself
    urb *u;
    dma_addr_t td_dma;
    dma_addr_t data_dma;
    list_head td_list;
};

constexpr unsigned TD_HASH_SIZE = 64;
constexpr unsigned TD_HASH_FUNC(dma_addr_t a) { return (a ^ (a >> 6)) % TD_HASH_SIZE; }

struct urb_priv {
    ed *edp;
    u16 length;  // TDs of the URB
    u16 td_cnt;  // TDs finished; above length marks an isochronous URB submitted too late
    list_head pending;
    td *tds[];
};

// ---- The controller --------------------------------------------------------------------------

enum : u8 { OHCI_RH_HALTED = 0, OHCI_RH_SUSPENDED = 1, OHCI_RH_RUNNING = 2 };

constexpr unsigned long OHCI_QUIRK_AMD756 = 0x01, OHCI_QUIRK_SUPERIO = 0x02, OHCI_QUIRK_INITRESET = 0x04,
                        OHCI_QUIRK_BE_MMIO = 0x10, OHCI_QUIRK_HUB_POWER = 0x100, OHCI_QUIRK_QEMU = 0x1000;

constexpr u32 IO_WATCHDOG_OFF = 0xffffff00;
constexpr unsigned IO_WATCHDOG_DELAY_MS = 275;

struct ohci_hcd {
    spinlock_t lock;
    void *regs;
    ohci_hcca *hcca;
    dma_addr_t hcca_dma;
    ed *ed_rm_list;
    ed *ed_bulktail;
    ed *ed_controltail;
    ed *periodic[NUM_INTS];
    unsigned load[NUM_INTS];
    td *td_hash[TD_HASH_SIZE];
    td *dl_start, *dl_end;
    list_head pending;
    list_head eds_in_use;
    dma_pool *td_hw_pool;
    dma_pool *ed_hw_pool;
    kmem_cache *td_cache;
    kmem_cache *ed_cache;
    unsigned long td_count; // TDs allocated: bounds the done-queue walk
    u32 hc_control;
    unsigned long next_statechange;
    u32 fminterval;
    unsigned num_ports;
    u8 rh_state;
    unsigned long flags;
    unsigned working : 1;
    unsigned restart_work : 1;
    unsigned prev_frame_no;
    unsigned wdh_cnt, prev_wdh_cnt;
    u32 prev_donehead;
    timer_list io_watchdog;
    // Test seams: the control-list waits of the Hollywood workaround that ran out of time.
    unsigned long clf_wait_timeouts;
};

// The Hollywood class's extra private fields, after the generic record: the dummy ED and TD of
// the control-list workaround.
struct ohci_hlwd_priv {
    ed *dummy_ed;
    td *dummy_td;
};

inline ohci_hcd *hcd_to_ohci(usb_hcd *hcd) { return static_cast<ohci_hcd *>(hcd_priv(hcd)); }
inline usb_hcd *ohci_to_hcd(ohci_hcd *ohci) { return container_of(static_cast<void *>(ohci), usb_hcd, hcd_priv); }
inline device *ohci_dev(ohci_hcd *ohci) { return ohci_to_hcd(ohci)->self.controller; }

// Register access: 32-bit words, a full barrier before each access, reads completed before
// what follows; big-endian with OHCI_QUIRK_BE_MMIO, little-endian (swapped) otherwise.
u32 ohci_readl(const ohci_hcd *ohci, unsigned offset);
void ohci_writel(const ohci_hcd *ohci, u32 val, unsigned offset);

inline le32 cpu_to_hc32(const ohci_hcd *, u32 v) { return cpu_to_le32(v); }
inline u32 hc32_to_cpup(const ohci_hcd *, const le32 *p) { return le32_to_cpu(*p); }
inline void hc32_set(const ohci_hcd *, le32 *p, u32 v) { *p = cpu_to_le32(v); }
// The frame number the controller last wrote to the HCCA.
inline u16 ohci_frame_no(const ohci_hcd *ohci) { return u16(hc32_to_cpup(ohci, &ohci->hcca->frame_no) & 0xffff); }
// Clears controller-shared memory a word at a time (it is uncached on the console, where the
// processor's cache-line zeroing is not allowed).
inline void ohci_zero_words(void *p, size_t bytes)
{
    volatile u32 *w = static_cast<volatile u32 *>(p);
    for (size_t i = 0; i < bytes / 4; i++)
        w[i] = 0;
}

// Module parameters.
extern bool distrust_firmware;
extern bool no_handshake;

// The core (ohci-hcd.cpp).
int ohci_init(ohci_hcd *ohci);
int ohci_run(ohci_hcd *ohci);
void ohci_usb_reset(ohci_hcd *ohci);
void ohci_stop(usb_hcd *hcd);
void ohci_shutdown(usb_hcd *hcd);
void _ohci_shutdown(usb_hcd *hcd);
irqreturn_t ohci_irq(usb_hcd *hcd);
int ohci_get_frame(usb_hcd *hcd);
void io_watchdog_func(timer_list *t);
void ohci_dump(ohci_hcd *ohci);
int ohci_setup(usb_hcd *hcd);
int ohci_start(usb_hcd *hcd);
struct ohci_driver_overrides {
    const char *product_desc;
    size_t extra_priv_size;
    int (*reset)(usb_hcd *hcd);
};
void ohci_init_driver(hc_driver *drv, const ohci_driver_overrides *over);

// Descriptor memory (ohci-mem.cpp).
int ohci_mem_init(ohci_hcd *ohci);
void ohci_mem_cleanup(ohci_hcd *ohci);
td *td_alloc(ohci_hcd *ohci, gfp_t mem_flags);
void td_free(ohci_hcd *ohci, td *t);
ed *ed_alloc(ohci_hcd *ohci, gfp_t mem_flags);
void ed_free(ohci_hcd *ohci, ed *e);
td *dma_to_td(ohci_hcd *ohci, dma_addr_t td_dma);

// The schedule (ohci-q.cpp).
int ohci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags);
int ohci_urb_dequeue(usb_hcd *hcd, urb *u, int status);
void ohci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep);
void urb_free_priv(ohci_hcd *ohci, urb_priv *priv);
int ed_schedule(ohci_hcd *ohci, ed *e);
void start_ed_unlink(ohci_hcd *ohci, ed *e);
void add_to_done_list(ohci_hcd *ohci, td *t);
void update_done_list(ohci_hcd *ohci);
void ohci_work(ohci_hcd *ohci);
int td_done(ohci_hcd *ohci, urb *u, td *t);
int cc_to_error(unsigned cc);

// The root hub (ohci-hub.cpp).
u32 roothub_a(ohci_hcd *ohci);
u32 roothub_portstatus(ohci_hcd *ohci, unsigned port0);
int ohci_hub_status_data(usb_hcd *hcd, char *buf);
int ohci_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);

// The Hollywood glue (ohci-hlwd.cpp).
int hlwd_ohci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags);
int ohci_hlwd_start(usb_hcd *hcd);
extern const hc_driver ohci_hlwd_hc_driver;
extern const hc_driver ohci_hc_driver;
extern platform_driver ohci_hcd_hlwd_driver;
int ohci_hcd_mod_init();

} // namespace vorel
