// The release and version strings of this build (the banner, the crash reports and the system
// name record show them).
#pragma once

#define VOREL_RELEASE "0.1.0"
#define VOREL_VERSION "#1"
