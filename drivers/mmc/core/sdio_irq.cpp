// SDIO card interrupts: function handlers claimed and released, the pending functions read
// from the card and their handlers run with the host claimed, delivered either by the host's
// own signal through a work item or by the thread "ksdioirqd/<host>", which sleeps until the
// host wakes it or polls the card with an adaptive period.
#include "core.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/workqueue.h>

namespace vorel {

// Keeps a count of claimed SDIO interrupts in host->sdio_irqs, turning delivery on with the first
// claim and off with the last release. A claim writes the enable bits to the card, stores the
// handler and then starts the thread or the host's signal; a release clears the handler first and
// the card's bits last. Both ways of delivery end in process_sdio_pending_irqs, which takes and
// clears host->sdio_irq_pending and calls the handlers. The count must be changed with the host
// claimed, as the WARN_ON checks ask.
static bool sdio_host_signals_irq(const mmc_host *host) { return host->caps & MMC_CAP_SDIO_IRQ; }

// Returns the number of handlers called, 0 when nothing was pending or the card is suspended, or a
// negative error when no handler ran. One handled function hides the error of another: pending
// 0x06 with a handler on function 1 alone gives 1, not -EINVAL.
int process_sdio_pending_irqs(mmc_host *host)
{
    mmc_card *card = host->card;
    // A suspended card is left alone; the resume wakes the delivery again.
    if (mmc_card_suspended(card))
        return 0;

    // Taken and cleared before a handler runs, so a signal arriving meanwhile sets the flag again
    // and is not lost.
    bool sdio_irq_pending = host->sdio_irq_pending;
    host->sdio_irq_pending = false;

    sdio_func *single = card->sdio_single_irq;
    // The shortcut saves the register read but needs a signal from the host; a polling pass has no
    // proof that the function raised anything.
    if (single && sdio_irq_pending) {
        single->irq_handler(single);
        return 1;
    }

    WARN_ON(!host->claimed);
    u8 pending;
    int ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_INTx, 0, &pending);
    if (ret) {
        pr_debug("%s: error %d reading SDIO_CCCR_INTx\n", mmc_card_id(card), ret);
        return ret;
    }
    if (pending && (card->quirks & MMC_QUIRK_BROKEN_IRQ_POLLING) && !sdio_host_signals_irq(host)) {
        u8 dummy;
        mmc_io_rw_direct(card, 0, 0, 0xff, 0, &dummy);
    }

    int count = 0;
    ret = 0;
    // Bit 0 belongs to no function, so the scan starts at 1, and function i sits at index i - 1.
    for (unsigned i = 1; i <= 7; i++) {
        if (!(pending & (1u << i)))
            continue;
        sdio_func *func = i <= card->sdio_funcs ? card->sdio_func[i - 1] : nullptr;
        if (!func) {
            pr_warn("%s: pending IRQ for non-existent function\n", mmc_card_id(card));
            ret = -EINVAL;
        } else if (func->irq_handler) {
            func->irq_handler(func);
            count++;
        } else {
            pr_warn("%s: pending IRQ with no handler\n", sdio_func_id(func));
            ret = -EINVAL;
        }
    }
    return count ? count : ret;
}

void sdio_signal_irq(mmc_host *host)
{
    // Set before queueing, so that the work finds the flag and can take the single-handler
    // shortcut.
    host->sdio_irq_pending = true;
    queue_delayed_work(system_wq, &host->sdio_irq_work, 0);
}

void sdio_irq_work(work_item *work)
{
    mmc_host *host = container_of(to_delayed_work(work), mmc_host, sdio_irq_work);
    mmc_claim_host(host);
    if (host->sdio_irqs) {
        process_sdio_pending_irqs(host);
        if (!host->sdio_irq_pending && host->ops->ack_sdio_irq)
            host->ops->ack_sdio_irq(host);
    } else if (host->ops->ack_sdio_irq) {
        // Nothing claimed: the interrupt is only re-armed.
        host->ops->ack_sdio_irq(host);
    }
    mmc_release_host(host);
}

// The polling periods of the thread, in ticks.
constexpr long SDIO_IDLE_PERIOD = 10, SDIO_ERROR_PAUSE = 1000;

static int sdio_irq_thread(void *data)
{
    auto *host = static_cast<mmc_host *>(data);
    sched_set_fifo_low(current);
    // A host that signals interrupts wakes the thread; otherwise it polls.
    long period = sdio_host_signals_irq(host) ? MAX_SCHEDULE_TIMEOUT : SDIO_IDLE_PERIOD;
    long idle_period = SDIO_IDLE_PERIOD;

    do {
        // sdio_card_irq_put may hold the host while kthread_stop waits for this thread; without
        // the abort flag to break this wait, the two would block each other.
        if (__mmc_claim_host(host, nullptr, &host->sdio_irq_thread_abort))
            break;
        int ret = process_sdio_pending_irqs(host);
        mmc_release_host(host);

        if (ret < 0) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (!kthread_should_stop())
                schedule_timeout(SDIO_ERROR_PAUSE);
            set_current_state(TASK_RUNNING);
        }
        // Handled interrupts halve the period and other passes lengthen it by one tick up to the
        // idle period: 10, 5, 2, 1 under load, then 2, 3 and so on back to 10.
        if (!sdio_host_signals_irq(host)) {
            if (ret > 0)
                period /= 2;
            else if (period < idle_period)
                period++;
            if (period < 1)
                period = 1;
        }

        // The sleeping state is set before the interrupt is enabled and the stop request tested,
        // so a wake-up in between cuts the sleep short instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (sdio_host_signals_irq(host) && host->ops->enable_sdio_irq)
            host->ops->enable_sdio_irq(host, 1);
        if (!kthread_should_stop())
            schedule_timeout(period);
        set_current_state(TASK_RUNNING);
    } while (!kthread_should_stop());

    if (sdio_host_signals_irq(host) && host->ops->enable_sdio_irq)
        host->ops->enable_sdio_irq(host, 0);
    return 0;
}

static int sdio_card_irq_get(mmc_card *card)
{
    mmc_host *host = card->host;
    WARN_ON(!host->claimed);
    if (!host->sdio_irqs++) {
        if (!(host->caps2 & MMC_CAP2_SDIO_IRQ_NOTHREAD)) {
            atomic_set(&host->sdio_irq_thread_abort, 0);
            task_struct *t = kthread_create(sdio_irq_thread, host, "ksdioirqd/%s", mmc_hostname(host));
            if (IS_ERR(t)) {
                // The count goes back so that the next claim tries to create the thread again.
                host->sdio_irqs--;
                return int(PTR_ERR(t));
            }
            host->sdio_irq_thread = t;
            wake_up_process(t);
        } else if (sdio_host_signals_irq(host) && host->ops->enable_sdio_irq) {
            host->ops->enable_sdio_irq(host, 1);
        }
    }
    return 0;
}

static void sdio_card_irq_put(mmc_card *card)
{
    mmc_host *host = card->host;
    WARN_ON(!host->claimed);
    if (host->sdio_irqs < 1)
        return;
    if (!--host->sdio_irqs) {
        if (!(host->caps2 & MMC_CAP2_SDIO_IRQ_NOTHREAD)) {
            atomic_set(&host->sdio_irq_thread_abort, 1);
            kthread_stop(host->sdio_irq_thread);
            host->sdio_irq_thread = nullptr;
        } else if (sdio_host_signals_irq(host) && host->ops->enable_sdio_irq) {
            host->ops->enable_sdio_irq(host, 0);
        }
    }
}

// The one handler to call without reading the card, when the host signals interrupts and
// exactly one function has claimed one.
static void sdio_single_irq_set(mmc_card *card)
{
    // Worked out anew after a claim or release; with two claims it stays null and the pending
    // register is read.
    card->sdio_single_irq = nullptr;
    if ((card->host->caps & MMC_CAP_SDIO_IRQ) && card->host->sdio_irqs == 1)
        for (unsigned i = 0; i < card->sdio_funcs; i++) {
            sdio_func *func = card->sdio_func[i];
            if (func && func->irq_handler) {
                card->sdio_single_irq = func;
                break;
            }
        }
}

int sdio_claim_irq(sdio_func *func, sdio_irq_handler_t handler)
{
    if (!func)
        return -EINVAL;
    if (func->irq_handler)
        return -EBUSY;
    u8 reg;
    int ret = mmc_io_rw_direct(func->card, 0, 0, SDIO_CCCR_IENx, 0, &reg);
    if (ret)
        return ret;
    // The other functions keep their bits: claiming function 2 with 0x03 in the register writes
    // 0x07.
    reg |= u8(1u << func->num);
    reg |= 1; // the master enable
    ret = mmc_io_rw_direct(func->card, 1, 0, SDIO_CCCR_IENx, reg, nullptr);
    if (ret)
        return ret;
    // Stored before delivery starts, because the interrupt may fire as soon as sdio_card_irq_get
    // enables it.
    func->irq_handler = handler;
    ret = sdio_card_irq_get(func->card);
    if (ret)
        func->irq_handler = nullptr;
    sdio_single_irq_set(func->card);
    return ret;
}

int sdio_release_irq(sdio_func *func)
{
    if (!func)
        return -EINVAL;
    if (func->irq_handler) {
        func->irq_handler = nullptr;
        sdio_card_irq_put(func->card);
        sdio_single_irq_set(func->card);
    }
    u8 reg;
    int ret = mmc_io_rw_direct(func->card, 0, 0, SDIO_CCCR_IENx, 0, &reg);
    if (ret)
        return ret;
    // Releasing function 2 from 0x07 leaves 0x03; releasing function 1 next leaves 0x01, which
    // names no function, so 0 is written.
    reg &= u8(~(1u << func->num));
    // No function left: the master enable goes too.
    if (!(reg & 0xfe))
        reg = 0;
    return mmc_io_rw_direct(func->card, 1, 0, SDIO_CCCR_IENx, reg, nullptr);
}

} // namespace vorel
