// Natively: MIDI through RtMidi (ALSA's sequencer, or a JACK server when one
// is asked for), the network through the system's DNS-SD library, or through
// the advertisements of a studio process when told where they are; the
// images from the generated table.
#include <cstdlib>

#include "cli/System.h"
#include "platform/Platform.h"
#include "platform/posix/PosixSystem.h"
#include "sim/network/AdvertFile.h"
#include "sim/network/DnsSdStandIn.h"
#include "transport/NativeMidi.h"
#include "transport/OrvexMIDI.h"

extern const plat::RawResource g_embeddedResources[];
extern const unsigned g_embeddedResourceCount;

namespace cli {

namespace {
constexpr const char* kJackVariable = "ORVEX_JACK_SERVER";
constexpr const char* kStudioVariable = "ORVEX_STUDIO_ADVERTS";
}  // namespace

void TakeSystemOptions(std::vector<std::string>* args) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (a == "--jack") {
            // JACK's default server: the one JACK_DEFAULT_SERVER names, else "default".
            setenv(kJackVariable, "", 1);
        } else if (a.rfind("--jack=", 0) == 0 && a.size() > 7) {
            setenv(kJackVariable, a.c_str() + 7, 1);
        } else if (a == "--studio" && i + 1 < args->size()) {
            setenv(kStudioVariable, (*args)[++i].c_str(), 1);
        } else if (a.rfind("--studio=", 0) == 0 && a.size() > 9) {
            setenv(kStudioVariable, a.c_str() + 9, 1);
        } else {
            rest.push_back(a);  // the commands' own, or a bad one they will name
        }
    }
    args->swap(rest);
}

bool InstallSystemDrivers(std::string* noMidi, std::string* error) {
    plat::posix::SetRawResources(g_embeddedResources, g_embeddedResourceCount);
    // Avahi's DNS-SD compatibility library otherwise tells every user it is one.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);

    if (const char* adverts = std::getenv(kStudioVariable); adverts && *adverts) {
        bool timed = false;
        std::string why;
        if (!sim::UseAdvertFile(adverts, &timed, &why)) {
            if (error) *error = "the studio's advertisements cannot be read: " + why;
            return false;
        }
        // Late answers and withdrawals are sent from the idle hook.
        if (timed) plat::SetIdleHook([] { sim::dnssd::Pump(); });
    }

    winmm::NativeMidiChoice choice;
    if (const char* server = std::getenv(kJackVariable)) {
        choice.jack = true;
        choice.jackServer = server;
    }
    std::string why;
    if (!winmm::ChooseNativeMidi(choice, &why)) {
        if (noMidi) *noMidi = "This system offers no MIDI path: " + why + "; only the network is searched.";
        return false;
    }
    orvex::COrvexMIDI::SetWinMMApi(&winmm::NativeWinMM());
    return true;
}

}  // namespace cli
