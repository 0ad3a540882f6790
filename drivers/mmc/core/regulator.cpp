// The host's supplies.  This system has no regulator framework: every supply lookup finds no
// device, so the handles keep that error and only the enabled and undervoltage flags live
// here; the controller's own registers switch the card's power.
#include "core.h"

#include <vorel/err.h>
#include <vorel/errno.h>

namespace vorel {

int mmc_regulator_get_supply(mmc_host *host)
{
    host->supply.vmmc = static_cast<regulator *>(ERR_PTR(-ENODEV));
    host->supply.vqmmc = static_cast<regulator *>(ERR_PTR(-ENODEV));
    host->supply.vqmmc2 = static_cast<regulator *>(ERR_PTR(-ENODEV));
    return 0;
}

int mmc_regulator_enable_vqmmc(mmc_host *host)
{
    if (!IS_ERR_OR_NULL(host->supply.vqmmc) && !host->vqmmc_enabled)
        host->vqmmc_enabled = true;
    return 0;
}

void mmc_regulator_disable_vqmmc(mmc_host *host)
{
    if (!IS_ERR_OR_NULL(host->supply.vqmmc) && host->vqmmc_enabled)
        host->vqmmc_enabled = false;
}

int mmc_handle_regulator_event(mmc_host *host, unsigned long event)
{
    if (event != REGULATOR_EVENT_UNDER_VOLTAGE)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    // The first event queues the emergency stop; later ones find it already under way.
    if (!host->undervoltage) {
        host->undervoltage = true;
        queue_work(system_highpri_wq, &host->supply_uv_work);
    }
    spin_unlock_irqrestore(&host->lock, flags);
    return 0;
}

void mmc_undervoltage_workfn(work_item *work)
{
    mmc_host *host = container_of(work, mmc_host, supply_uv_work);
    mmc_handle_undervoltage(host);
}

int mmc_regulator_register_undervoltage_notifier(mmc_host *host)
{
    // Only a real vmmc supply reports events; without one there is nothing to listen to.
    if (IS_ERR_OR_NULL(host->supply.vmmc))
        return 0;
    return -EOPNOTSUPP;
}

void mmc_regulator_unregister_undervoltage_notifier(mmc_host *host)
{
    if (IS_ERR_OR_NULL(host->supply.vmmc))
        return;
    cancel_work_sync(&host->supply_uv_work);
}

} // namespace vorel
