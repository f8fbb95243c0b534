// Windows: the system's WinMM behind the MIDI transport; the images are the
// program's own resources.
#include "cli/System.h"
#include "transport/OrvexMIDI.h"
#include "transport/WinMMApi.h"

namespace cli {

bool InstallSystemDrivers() {
    orvex::COrvexMIDI::SetWinMMApi(&winmm::SystemWinMM());
    return true;
}

}  // namespace cli
