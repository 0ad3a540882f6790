// The EHCI host-controller driver: register layout, the hardware schedule formats, the
// controller's private record and the routines the driver's files share.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/list.h>
#include <vorel/platform_device.h>
#include <vorel/spinlock.h>
#include <vorel/usb.h>
#include <vorel/usb/hcd.h>

namespace vorel {

struct dma_pool;

// ---- Registers ---------------------------------------------------------------------------------

constexpr unsigned HC_LENGTH(u32 p) { return p & 0xff; }
constexpr unsigned HC_VERSION(u32 p) { return (p >> 16) & 0xffff; }
constexpr unsigned HCS_N_PORTS(u32 p) { return p & 0xf; }
constexpr bool HCS_PPC(u32 p) { return p & (1u << 4); }
constexpr unsigned HCS_DEBUG_PORT(u32 p) { return (p >> 20) & 0xf; }
constexpr bool HCC_64BIT_ADDR(u32 p) { return p & 1; }
constexpr bool HCC_PGM_FRAMELISTLEN(u32 p) { return p & 2; }
constexpr bool HCC_CANPARK(u32 p) { return p & 4; }
constexpr unsigned HCC_ISOC_THRES(u32 p) { return (p >> 4) & 7; }
constexpr bool HCC_ISOC_CACHE(u32 p) { return p & (1u << 7); }
constexpr bool HCC_PER_PORT_CHANGE_EVENT(u32 p) { return p & (1u << 18); }

// Operational register offsets from regs.
constexpr unsigned EHCI_USBCMD = 0x00, EHCI_USBSTS = 0x04, EHCI_USBINTR = 0x08, EHCI_FRINDEX = 0x0c,
                   EHCI_SEGMENT = 0x10, EHCI_FRAME_LIST = 0x14, EHCI_ASYNC_NEXT = 0x18, EHCI_TXFILL = 0x24,
                   EHCI_CONFIGFLAG = 0x40, EHCI_PORTSC0 = 0x44, EHCI_HOSTPC0 = 0x84, EHCI_USBMODE_EX = 0xc8;
constexpr unsigned ehci_portsc(unsigned index) { return EHCI_PORTSC0 + 4 * index; }

constexpr u32 CMD_RUN = 1u << 0, CMD_RESET = 1u << 1, CMD_PSE = 1u << 4, CMD_ASE = 1u << 5, CMD_IAAD = 1u << 6,
              CMD_LRESET = 1u << 7, CMD_PARK = 1u << 11, CMD_PPCEE = 1u << 15;
constexpr u32 STS_INT = 1u << 0, STS_ERR = 1u << 1, STS_PCD = 1u << 2, STS_FLR = 1u << 3, STS_FATAL = 1u << 4,
              STS_IAA = 1u << 5, STS_HALT = 1u << 12, STS_RECL = 1u << 13, STS_PSS = 1u << 14, STS_ASS = 1u << 15;
constexpr u32 INTR_MASK = STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT; // 0x37
constexpr u32 FLAG_CF = 1;

constexpr u32 PORT_CONNECT = 1u << 0, PORT_CSC = 1u << 1, PORT_PE = 1u << 2, PORT_PEC = 1u << 3, PORT_OC = 1u << 4,
              PORT_OCC = 1u << 5, PORT_RESUME = 1u << 6, PORT_SUSPEND = 1u << 7, PORT_RESET = 1u << 8,
              PORT_POWER = 1u << 12, PORT_OWNER = 1u << 13, PORT_WKCONN_E = 1u << 20, PORT_WKDISC_E = 1u << 21,
              PORT_WKOC_E = 1u << 22;
constexpr u32 PORT_RWC_BITS = PORT_CSC | PORT_PEC | PORT_OCC; // 0x2a
constexpr unsigned PORT_USB11(u32 p) { return (p & (3u << 10)) == (1u << 10); }

// ---- Hardware schedule formats (little-endian words) ------------------------------------------

constexpr u32 EHCI_LIST_END = 1; // terminate bit alone
constexpr u32 Q_TYPE_ITD = 0 << 1, Q_TYPE_QH = 1 << 1, Q_TYPE_SITD = 2 << 1, Q_TYPE_FSTN = 3 << 1;
constexpr u32 QH_NEXT(u32 dma) { return (dma & ~31u) | Q_TYPE_QH; }
constexpr u32 QTD_NEXT(u32 dma) { return dma & ~31u; }

// qTD token bits.
constexpr u32 QTD_STS_PING = 1u << 0, QTD_STS_STS = 1u << 1, QTD_STS_MMF = 1u << 2, QTD_STS_XACT = 1u << 3,
              QTD_STS_BABBLE = 1u << 4, QTD_STS_DBE = 1u << 5, QTD_STS_HALT = 1u << 6, QTD_STS_ACTIVE = 1u << 7,
              QTD_IOC = 1u << 15, QTD_TOGGLE = 1u << 31;
constexpr unsigned QTD_PID(u32 tok) { return (tok >> 8) & 3; }
constexpr unsigned QTD_CERR(u32 tok) { return (tok >> 10) & 3; }
constexpr unsigned QTD_LENGTH(u32 tok) { return (tok >> 16) & 0x7fff; }
constexpr u32 PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;
constexpr u32 QTD_PID_CODE(u32 pid) { return pid << 8; }
constexpr u32 QTD_CERR_CODE(u32 n) { return n << 10; }
constexpr u32 HALT_BIT = QTD_STS_HALT, ACTIVE_BIT = QTD_STS_ACTIVE;

struct ehci_qtd_hw {
    le32 hw_next;
    le32 hw_alt_next;
    le32 hw_token;
    le32 hw_buf[5];
    le32 hw_buf_hi[5];
};
static_assert(sizeof(ehci_qtd_hw) == 13 * 4);

// A qTD: the hardware part first, 32-byte aligned, in a 96-byte pool object.
struct ehci_qtd {
    ehci_qtd_hw hw;
    dma_addr_t qtd_dma;
    list_head qtd_list;
    urb *u;
    size_t length;
};
static_assert(__builtin_offsetof(ehci_qtd, hw) == 0);
constexpr size_t EHCI_QTD_POOL_SIZE = 96;

// QH info1 and info2.
constexpr u32 QH_INACTIVATE = 1u << 7, QH_LOW_SPEED = 1u << 12, QH_HIGH_SPEED = 2u << 12, QH_TOGGLE_CTL = 1u << 14,
              QH_HEAD = 1u << 15, QH_CONTROL_EP = 1u << 27;
constexpr u32 QH_SMASK = 0xff, QH_CMASK = 0xff00;

struct ehci_qh_hw {
    le32 hw_next;
    le32 hw_info1;
    le32 hw_info2;
    le32 hw_current;
    // the overlay
    le32 hw_qtd_next;
    le32 hw_alt_next;
    le32 hw_token;
    le32 hw_buf[5];
    le32 hw_buf_hi[5];
};
static_assert(sizeof(ehci_qh_hw) == 17 * 4);
constexpr size_t EHCI_QH_POOL_SIZE = 96;

struct ehci_tt;

// The periodic bookkeeping of an interrupt QH or isochronous stream.
struct ehci_per_sched {
    usb_device *udev;
    usb_host_endpoint *ep;
    list_head ps_list;
    u16 tt_usecs;
    u16 cs_mask;
    u16 period;
    u16 phase;
    u8 bw_phase;
    u8 phase_uf;
    u8 usecs;
    u8 c_usecs;
    u8 bw_uperiod;
    u8 bw_period;
};
constexpr u16 NO_FRAME = 29999;

enum : u8 { QH_STATE_LINKED = 1, QH_STATE_UNLINK = 2, QH_STATE_IDLE = 3, QH_STATE_UNLINK_WAIT = 4, QH_STATE_COMPLETING = 5 };
enum : u8 {
    QH_UNLINK_HALTED = 0x01,
    QH_UNLINK_SHORT_READ = 0x02,
    QH_UNLINK_DUMMY_OVERLAY = 0x04,
    QH_UNLINK_SHUTDOWN = 0x08,
    QH_UNLINK_QUEUE_EMPTY = 0x10,
    QH_UNLINK_REQUESTED = 0x20,
};

struct ehci_qh {
    ehci_qh_hw *hw;
    dma_addr_t qh_dma;
    ehci_qh *qh_next; // the next QH of the ring or of a periodic chain
    list_head qtd_list;
    list_head intr_node;
    ehci_qtd *dummy;
    list_head unlink_node;
    ehci_per_sched ps;
    unsigned unlink_cycle;
    u8 qh_state;
    u8 xacterrs;
    u8 unlink_reason;
    u8 gap_uf;
    unsigned is_out : 1;
    unsigned clearing_tt : 1;
    unsigned dequeue_during_giveback : 1;
    unsigned should_be_inactive : 1;
};

struct ehci_itd;
struct ehci_sitd;

// What the frame list shadow holds per frame, and each periodic element for its successor: the
// software record of the structure the hardware link names (its type is in the link).
union ehci_shadow {
    ehci_qh *qh;
    ehci_itd *itd;
    ehci_sitd *sitd;
    void *ptr;
};
constexpr u32 Q_NEXT_TYPE(le32 link) { return le32_to_cpu(link) & (3u << 1); }

// iTD transaction words and siTD results.
constexpr u32 ITD_ACTIVE = 1u << 31, ITD_DBE = 1u << 30, ITD_BABBLE = 1u << 29, ITD_XACTERR = 1u << 28,
              ITD_ERRS = ITD_DBE | ITD_BABBLE | ITD_XACTERR, ITD_IOC = 1u << 15;
constexpr unsigned ITD_LENGTH(u32 t) { return (t >> 16) & 0xfff; }
constexpr u32 SITD_IOC = 1u << 31, SITD_PAGE = 1u << 30, SITD_STS_ACTIVE = 0x80, SITD_STS_ERR = 0x40,
              SITD_STS_DBE = 0x20, SITD_STS_BABBLE = 0x10, SITD_STS_XACT = 0x08, SITD_STS_MMF = 0x04,
              SITD_STS_STS = 0x02, SITD_ERRS = SITD_STS_ERR | SITD_STS_DBE | SITD_STS_BABBLE | SITD_STS_XACT | SITD_STS_MMF;
constexpr unsigned SITD_LENGTH(u32 r) { return (r >> 16) & 0x3ff; }
constexpr u32 SITD_TPOS_BEGIN = 1u << 3;

// iTD and siTD hardware formats (the periodic schedule's isochronous descriptors).
struct ehci_itd_hw {
    le32 hw_next;
    le32 hw_transaction[8];
    le32 hw_bufp[7];
    le32 hw_bufp_hi[7];
};
static_assert(sizeof(ehci_itd_hw) == 23 * 4);
struct ehci_sitd_hw {
    le32 hw_next;
    le32 hw_fullspeed_ep;
    le32 hw_uframe;
    le32 hw_results;
    le32 hw_buf[2];
    le32 hw_backpointer;
    le32 hw_buf_hi[2];
};
static_assert(sizeof(ehci_sitd_hw) == 9 * 4);
constexpr size_t EHCI_ITD_POOL_SIZE = 160, EHCI_SITD_POOL_SIZE = 96;

// An isochronous endpoint's stream: its place in the schedule and the descriptors it uses.
struct ehci_iso_stream {
    ehci_per_sched ps;
    bool highspeed;
    list_head td_list;   // descriptors in the schedule, oldest first
    list_head free_list; // descriptors to reuse
    unsigned next_uframe; // where the next packet goes
    u32 splits;           // siTD start and complete masks
    unsigned bandwidth;   // the bus statistic's share
    unsigned uperiod;     // microframes between packets
    unsigned maxp;        // bytes a packet may carry (times the multiplier at high speed)
    le32 buf0, buf1, buf2; // iTD pages 0-2: address and endpoint, maximum packet and direction, multiplier
    le32 address;          // siTD word 1
};

// One packet of an URB being scheduled: its transaction word (iTD) or results word (siTD), its
// buffer, whether it runs into the next page, and the siTD's page 1 word.
struct ehci_iso_packet {
    u64 bufp;
    le32 transaction;
    u32 buf1;
    u8 cross;
};
static_assert(sizeof(ehci_iso_packet) == 24);

// The temporary schedule of one isochronous URB.
struct ehci_iso_sched {
    list_head td_list;
    unsigned span; // microframes the URB covers
    unsigned first_packet;
    ehci_iso_packet packet[];
};

// An iTD: eight microframes of one high-speed stream.
struct ehci_itd {
    ehci_itd_hw *hw;
    dma_addr_t itd_dma;
    ehci_shadow itd_next;
    list_head itd_list;
    urb *u;
    ehci_iso_stream *stream;
    int index[8]; // the URB packet of each microframe, -1 for none
    unsigned frame;
    unsigned pages; // page pointers in use
};

// An siTD: one packet of a split-transaction stream.
struct ehci_sitd {
    ehci_sitd_hw *hw;
    dma_addr_t sitd_dma;
    ehci_shadow sitd_next;
    list_head sitd_list;
    urb *u;
    ehci_iso_stream *stream;
    int index;
    unsigned frame;
};

// A transaction translator's periodic use.
struct ehci_tt {
    u16 bandwidth[8];
    list_head tt_list;
    list_head ps_list;
    ::vorel::usb_tt *usb_tt;
    int tt_port;
};


// Timer events, in the order they are looked at.
enum ehci_hrtimer_event : unsigned {
    EHCI_HRTIMER_POLL_ASS,           // poll the async schedule status
    EHCI_HRTIMER_POLL_PSS,           // poll the periodic schedule status
    EHCI_HRTIMER_POLL_DEAD,          // wait for the dead controller to stop
    EHCI_HRTIMER_UNLINK_INTR,        // finish interrupt QH unlinks
    EHCI_HRTIMER_FREE_ITDS,          // free cached isochronous descriptors
    EHCI_HRTIMER_ACTIVE_UNLINK,      // check an active QH being unlinked again
    EHCI_HRTIMER_START_UNLINK_INTR,  // start interrupt QH unlinks
    EHCI_HRTIMER_ASYNC_UNLINKS,      // unlink empty async QHs
    EHCI_HRTIMER_IAA_WATCHDOG,       // the IAA interrupt did not come
    EHCI_HRTIMER_DISABLE_PERIODIC,   // switch the periodic schedule off
    EHCI_HRTIMER_DISABLE_ASYNC,      // switch the async schedule off
    EHCI_HRTIMER_IO_WATCHDOG,        // scan even without an interrupt
    EHCI_HRTIMER_NUM_EVENTS,
};
constexpr unsigned EHCI_HRTIMER_NO_EVENT = 99;

enum ehci_rh_state : int { EHCI_RH_HALTED = 0, EHCI_RH_SUSPENDED = 1, EHCI_RH_RUNNING = 2, EHCI_RH_STOPPING = 3 };

constexpr unsigned EHCI_MAX_ROOT_PORTS = 15;
constexpr unsigned EHCI_BANDWIDTH_SIZE = 64, EHCI_BANDWIDTH_FRAMES = 8;

struct ehci_hcd {
    unsigned next_hrtimer_event;
    unsigned enabled_hrtimer_events;
    ktime_t hr_timeouts[EHCI_HRTIMER_NUM_EVENTS];
    ::vorel::hrtimer hrtimer;
    int PSS_poll_count;
    int ASS_poll_count;
    int died_poll_count;

    void *caps;
    void *regs;
    void *debug;
    u32 hcs_params;
    spinlock_t lock;
    ehci_rh_state rh_state;

    bool scanning;
    bool need_rescan;
    bool intr_unlinking;
    bool iaa_in_progress;
    bool async_unlinking;
    bool shutdown;
    ehci_qh *qh_scan_next;

    ehci_qh *async;
    ehci_qh *dummy;
    list_head async_unlink;
    list_head async_idle;
    unsigned async_unlink_cycle;
    unsigned async_count;
    le32 old_current;
    le32 old_token;

    list_head intr_unlink_wait;
    list_head intr_unlink;
    unsigned intr_unlink_wait_cycle;
    unsigned intr_unlink_cycle;
    unsigned now_frame;
    unsigned last_iso_frame;
    unsigned intr_count;
    unsigned isoc_count;
    unsigned periodic_count;
    unsigned uframe_periodic_max;

    list_head cached_itd_list;
    void *last_itd_to_free;
    list_head cached_sitd_list;
    void *last_sitd_to_free;

    unsigned long reset_done[EHCI_MAX_ROOT_PORTS];
    unsigned long bus_suspended;
    unsigned long companion_ports;
    unsigned long owned_ports;
    unsigned long port_c_suspend;
    unsigned long suspended_ports;
    unsigned long resuming_ports;

    dma_pool *qh_pool;
    dma_pool *qtd_pool;
    dma_pool *itd_pool;
    dma_pool *sitd_pool;

    unsigned random_frame;
    unsigned long next_statechange;
    ktime_t last_periodic_enable;
    u32 command;
    u8 sbrn; // the USB revision of the bus, BCD (0x20)

    unsigned no_selective_suspend : 1;
    unsigned has_fsl_port_bug : 1;
    unsigned big_endian_mmio : 1;
    unsigned big_endian_desc : 1;
    unsigned big_endian_capbase : 1;
    unsigned has_amcc_usb23 : 1;
    unsigned need_io_watchdog : 1;
    unsigned amd_pll_fix : 1;
    unsigned use_dummy_qh : 1;
    unsigned has_synopsys_hc_bug : 1;
    unsigned frame_index_bug : 1;
    unsigned need_oc_pp_cycle : 1;
    unsigned imx28_write_fix : 1;
    unsigned spurious_oc : 1;
    unsigned is_aspeed : 1;
    unsigned zx_wakeup_clear_needed : 1;
    unsigned has_ppcd : 1;
    unsigned has_hostpc : 1;
    unsigned has_tdi_phy_lpm : 1;
    unsigned has_ci_pec_bug : 1;

    le32 *periodic;
    dma_addr_t periodic_dma;
    list_head intr_qh_list;
    unsigned i_thresh;
    ehci_shadow *pshadow;
    unsigned periodic_size;

    u8 bandwidth[EHCI_BANDWIDTH_SIZE];
    u8 tt_budget[EHCI_BANDWIDTH_SIZE];
    list_head tt_list;

    // Test seam: the interrupt handler's count of interrupts it claimed.
    unsigned long irqs_claimed;
};

inline ehci_hcd *hcd_to_ehci(usb_hcd *hcd) { return static_cast<ehci_hcd *>(hcd_priv(hcd)); }
inline usb_hcd *ehci_to_hcd(ehci_hcd *ehci) { return container_of(static_cast<void *>(ehci), usb_hcd, hcd_priv); }
inline device *ehci_dev(ehci_hcd *ehci) { return ehci_to_hcd(ehci)->self.controller; }

// Register access: 32-bit words, a full barrier before each access, reads completed before
// what follows.  Big-endian on the Hollywood, little-endian (swapped) for other glues.
u32 ehci_readl(const ehci_hcd *ehci, unsigned offset_from_regs);
void ehci_writel(const ehci_hcd *ehci, u32 val, unsigned offset_from_regs);
u32 ehci_cap_readl(const ehci_hcd *ehci, unsigned offset);

// Clears or copies schedule memory a word at a time: it is uncached, where the processor's
// cache-line zeroing (which memset uses) is not allowed.
inline void ehci_zero_words(void *p, size_t bytes)
{
    volatile u32 *w = static_cast<volatile u32 *>(p);
    for (size_t i = 0; i < bytes / 4; i++)
        w[i] = 0;
}
inline void ehci_copy_words(void *dst, const void *src, size_t bytes)
{
    volatile u32 *d = static_cast<volatile u32 *>(dst);
    const volatile u32 *s = static_cast<const volatile u32 *>(src);
    for (size_t i = 0; i < bytes / 4; i++)
        d[i] = s[i];
}

// Schedule words.
inline le32 cpu_to_hc32(u32 v) { return cpu_to_le32(v); }
inline u32 hc32_to_cpu(le32 v) { return le32_to_cpu(v); }

// Module parameters.
extern int log2_irq_thresh;
extern unsigned park;
extern bool ignore_oc;

// The core (ehci-hcd.cpp).
int ehci_setup(usb_hcd *hcd);
int ehci_run(usb_hcd *hcd);
void ehci_stop(usb_hcd *hcd);
void ehci_shutdown(usb_hcd *hcd);
irqreturn_t ehci_irq(usb_hcd *hcd);
int ehci_get_frame(usb_hcd *hcd);
int ehci_reset(ehci_hcd *ehci);
int ehci_halt(ehci_hcd *ehci);
int ehci_handshake(ehci_hcd *ehci, unsigned reg, u32 mask, u32 done, int wait_us);
void ehci_enable_event(ehci_hcd *ehci, unsigned event, bool resched);
void ehci_urb_done(ehci_hcd *ehci, urb *u, int status);
void ehci_work(ehci_hcd *ehci);
void ehci_handle_controller_death(ehci_hcd *ehci);
void ehci_quiesce(ehci_hcd *ehci);
void ehci_silence_controller(ehci_hcd *ehci);
void turn_on_io_watchdog(ehci_hcd *ehci);
void ehci_poll_schedule(ehci_hcd *ehci, u32 enable, u32 status, int *poll_count, unsigned users, unsigned poll_event,
                        unsigned disable_event);
ehci_qtd *ehci_qtd_alloc(ehci_hcd *ehci, gfp_t flags);
void ehci_qtd_free(ehci_hcd *ehci, ehci_qtd *qtd);
ehci_qh *ehci_qh_alloc(ehci_hcd *ehci, gfp_t flags);
void qh_destroy(ehci_hcd *ehci, ehci_qh *qh);
void ehci_mem_cleanup(ehci_hcd *ehci);
void ehci_port_power(ehci_hcd *ehci, int portnum, bool enable);

// The async schedule (ehci-q.cpp).
int ehci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags);
int ehci_urb_dequeue(usb_hcd *hcd, urb *u, int status);
void ehci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep);
void ehci_endpoint_reset(usb_hcd *hcd, usb_host_endpoint *ep);
void ehci_clear_tt_buffer_complete(usb_hcd *hcd, usb_host_endpoint *ep);
bool qh_urb_transaction(ehci_hcd *ehci, urb *u, list_head *head, gfp_t flags);
size_t qtd_fill(ehci_hcd *ehci, ehci_qtd *qtd, dma_addr_t buf, size_t len, u32 token, unsigned maxpacket);
void qtd_list_free(ehci_hcd *ehci, urb *u, list_head *head);
ehci_qh *qh_make(ehci_hcd *ehci, urb *u, gfp_t flags);
ehci_qh *qh_append_tds(ehci_hcd *ehci, urb *u, list_head *qtd_list, int epnum, void **ptr);
void qh_refresh(ehci_hcd *ehci, ehci_qh *qh);
unsigned qh_completions(ehci_hcd *ehci, ehci_qh *qh);
void scan_async(ehci_hcd *ehci);
void start_unlink_async(ehci_hcd *ehci, ehci_qh *qh);
void end_unlink_async(ehci_hcd *ehci);
void unlink_empty_async(ehci_hcd *ehci);
void end_iaa_cycle(ehci_hcd *ehci);
void ehci_iaa_watchdog(ehci_hcd *ehci);
void ehci_poll_ASS(ehci_hcd *ehci);
void ehci_disable_ASE(ehci_hcd *ehci);
void ehci_handle_start_intr_unlinks(ehci_hcd *ehci);
void ehci_handle_intr_unlinks(ehci_hcd *ehci);

// The periodic schedule (ehci-sched.cpp).
int intr_submit(ehci_hcd *ehci, urb *u, list_head *qtd_list, gfp_t mem_flags);
int ehci_iso_submit(ehci_hcd *ehci, urb *u, gfp_t mem_flags);
void ehci_init_intr_qh(ehci_hcd *ehci, ehci_qh *qh, urb *u, unsigned maxp, unsigned mult);
void start_unlink_intr(ehci_hcd *ehci, ehci_qh *qh);
void start_unlink_intr_wait(ehci_hcd *ehci, ehci_qh *qh);
void scan_intr(ehci_hcd *ehci);
void scan_isoc(ehci_hcd *ehci);
void enable_periodic(ehci_hcd *ehci);
void disable_periodic(ehci_hcd *ehci);
void ehci_poll_PSS(ehci_hcd *ehci);
void ehci_disable_PSE(ehci_hcd *ehci);
void end_free_itds(ehci_hcd *ehci);
void start_free_itds(ehci_hcd *ehci);
void iso_stream_release(ehci_hcd *ehci, usb_host_endpoint *ep);
void reserve_release_intr_bandwidth(ehci_hcd *ehci, ehci_qh *qh, int sign);
int check_intr_schedule_placement(ehci_hcd *ehci, ehci_qh *qh);
int create_sysfs_files(ehci_hcd *ehci);
void remove_sysfs_files(ehci_hcd *ehci);
ssize_t ehci_store_uframe_periodic_max(ehci_hcd *ehci, const char *buf, size_t count);
void ehci_remove_device(usb_hcd *hcd, usb_device *udev);

// The root hub (ehci-hub.cpp).
int ehci_hub_status_data(usb_hcd *hcd, char *buf);
int ehci_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
void ehci_relinquish_port(usb_hcd *hcd, int portnum);
int ehci_port_handed_over(usb_hcd *hcd, int portnum);
ssize_t ehci_store_companion(ehci_hcd *ehci, const char *buf, size_t count);
ssize_t ehci_show_companion(ehci_hcd *ehci, char *buf);
void set_owner(ehci_hcd *ehci, int portnum, u32 new_owner);

// The Hollywood glue (ehci-hlwd.cpp).
extern const hc_driver ehci_hlwd_hc_driver;
int ehci_hlwd_reset(usb_hcd *hcd);
extern platform_driver ehci_hcd_hlwd_driver;
int ehci_hcd_init();

} // namespace vorel
