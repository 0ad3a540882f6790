// SDIO cards: attaching such a card to a host.  This system does not initialise SDIO cards yet:
// the rescan's attempt answers -EOPNOTSUPP, so it goes on to the next card type.
#include "core.h"

#include <vorel/errno.h>

namespace vorel {

int mmc_attach_sdio(mmc_host *host) { return -EOPNOTSUPP; }

// The SDIO interrupt work: with no SDIO function attached there is no handler to run, so it
// only re-arms the host's card interrupt.
void sdio_irq_work(work_item *work)
{
    mmc_host *host = container_of(to_delayed_work(work), mmc_host, sdio_irq_work);
    if (host->ops->ack_sdio_irq)
        host->ops->ack_sdio_irq(host);
}

} // namespace vorel
