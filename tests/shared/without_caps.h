// Runs a test step without effective capabilities, as an ordinary user (uid 1000) or as the
// given uid, the task's own credentials restored afterwards.
#pragma once

#include <vorel/cred.h>

namespace test_creds {

template <typename F> void without_caps(F fn, unsigned int uid = 1000)
{
    vorel::cred *n = vorel::prepare_creds();
    n->uid = n->euid = n->fsuid = vorel::kuid_t(uid);
    n->cap_effective = 0;
    const vorel::cred *old = vorel::override_creds(n);
    fn();
    vorel::revert_creds(old);
    vorel::put_cred(n);
}

} // namespace test_creds
