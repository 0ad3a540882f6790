// SD memory cards: attaching such a card to a host.  This system does not initialise SD memory cards yet:
// the rescan's attempt answers -EOPNOTSUPP, so it goes on to the next card type.
#include "core.h"

#include <vorel/errno.h>

namespace vorel {

int mmc_attach_sd(mmc_host *host) { return -EOPNOTSUPP; }

} // namespace vorel
