// Natively: no MIDI binding (the MIDI transport finds no ports), the network
// through the system's DNS-SD library; the images from the generated table.
#include "cli/System.h"
#include "platform/posix/PosixSystem.h"

extern const plat::RawResource g_embeddedResources[];
extern const unsigned g_embeddedResourceCount;

namespace cli {

bool InstallSystemDrivers() {
    plat::posix::SetRawResources(g_embeddedResources, g_embeddedResourceCount);
    return false;
}

}  // namespace cli
