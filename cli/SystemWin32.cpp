// Windows: the system's WinMM behind the MIDI transport; the images are the
// program's own resources.
#include "cli/System.h"
#include "transport/OrvexMIDI.h"
#include "transport/WinMMApi.h"

namespace cli {

void TakeSystemOptions(std::vector<std::string>*) {}

bool InstallSystemDrivers(std::string*, std::string*) {
    orvex::COrvexMIDI::SetWinMMApi(&winmm::SystemWinMM());
    return true;
}

}  // namespace cli
