// Asynchronous function calls: functions run on the unbound "async" workqueue, each with a
// cookie from one strictly increasing counter, so that callers can wait for every call
// scheduled before a cookie, in one domain or in all registered ones.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

using async_cookie_t = u64;
using async_func_t = void (*)(void *data, async_cookie_t cookie);
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~async_cookie_t(0);

struct async_domain {
    list_head pending;
    unsigned registered : 1;
};

#define ASYNC_DOMAIN(n) ::vorel::async_domain n = {.pending = LIST_HEAD_INIT(n.pending), .registered = 1}
#define ASYNC_DOMAIN_EXCLUSIVE(n) ::vorel::async_domain n = {.pending = LIST_HEAD_INIT(n.pending), .registered = 0}

struct device;

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
inline async_cookie_t async_schedule(async_func_t func, void *data) { return async_schedule_node(func, data, -1); }
inline async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain)
{
    return async_schedule_node_domain(func, data, -1, domain);
}
bool async_schedule_dev_nocall(async_func_t func, device *dev);

void async_synchronize_full();
void async_synchronize_full_domain(async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain);
bool current_is_async();
void async_init();

} // namespace vorel
