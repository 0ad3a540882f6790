// Included before every host test source: the host headers that test code uses, then the
// withdrawal of the host's error-number macros, so that EINVAL and the rest name the kernel's
// own numbers (which differ from the host's in places, such as EDEADLOCK).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errno_undef.h"
