// Natively: no MIDI binding (the MIDI transport finds no ports), the network
// through the system's DNS-SD library; the images from the generated table.
#include <cstdlib>

#include "cli/System.h"
#include "platform/posix/PosixSystem.h"

extern const plat::RawResource g_embeddedResources[];
extern const unsigned g_embeddedResourceCount;

namespace cli {

bool InstallSystemDrivers() {
    plat::posix::SetRawResources(g_embeddedResources, g_embeddedResourceCount);
    // Avahi's DNS-SD compatibility library otherwise tells every user it is one.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    return false;
}

}  // namespace cli
