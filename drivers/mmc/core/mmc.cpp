// MMC and eMMC cards: attaching such a card to a host.  This system does not initialise MMC and eMMC cards yet:
// the rescan's attempt answers -EOPNOTSUPP, so it goes on to the next card type.
#include "core.h"

#include <vorel/errno.h>

namespace vorel {

int mmc_attach_mmc(mmc_host *host) { return -EOPNOTSUPP; }

// Stepping an HS400 card down to HS200 for re-tuning and back: no MMC card reaches HS400 here.
int mmc_hs400_to_hs200(mmc_card *card) { return -EOPNOTSUPP; }
int mmc_hs200_to_hs400(mmc_card *card) { return -EOPNOTSUPP; }

} // namespace vorel
