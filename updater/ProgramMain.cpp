/*
 * Wires the updater to the program's own unit-control classes and runs it, either as it is or
 * inside an emulated studio. ProgramFactories supplies the adapter and remote drivers and helpers
 * that reach a remote's USB card or describe a connection's link. RunUpdater scans the arguments:
 * without the simulate flag it runs the app directly; with it, it loads the scenario, installs the
 * studio in a hook run before the window and power-cycles and removes it in a hook run after.
 * RunOrvexUpdate supplies the program's factories and reports a scenario that could not be set up.
 */
#include "updater/ProgramMain.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/Platform.h"
#include "sim/studio/Studio.h"
#include "adapter/OrvexMixer.h"
#include "unitcontrol/OrvexRemote.h"

UnitControlFactories ProgramFactories() {
    UnitControlFactories factories;
    factories.adapter = [] { return std::make_unique<orvex::COrvexMixer>(); };
    factories.adapterControl = orvex::ReadAdapterControl;
    factories.remote = [] { return std::make_unique<orvex::COrvexRemote>(); };
    // Only the remote driver gives card access. An adapter unit, or any other type, gets null, and
    // the engine then neither lists a MIDI DO-ZAZ nor writes to one.
    factories.usbCard = [](COrvexMixerInterface& unit) -> orvex::IUsbCardAccess* {
        auto* remote = dynamic_cast<orvex::COrvexRemote*>(&unit);
        return remote ? remote->UsbCardAccess() : nullptr;
    };
    // This text goes into each target's identity. A remote gives its network or MIDI identity and
    // an adapter gives its mixer device number, so a connection number that now leads over another
    // link shows up as a difference before writing.
    factories.linkIdentity = [](COrvexMixerInterface& unit, uint16_t connection) -> std::string {
        if (auto* remote = dynamic_cast<orvex::COrvexRemote*>(&unit)) {
            uint16_t type = 0;
            remote->GetConnectionType(&type);
            return std::string(type == orvex::kConnectionNetwork ? "network " : "midi ") +
                   remote->ConnectionIdentity(connection);
        }
        // An adapter connection with no mixer device, or a unit of another type, gives an empty
        // text, and Identity::Differences never compares empty links.
        if (auto* mixer = dynamic_cast<orvex::COrvexMixer*>(&unit)) {
            const uint32_t device = mixer->ConnectionDevice(connection);
            return device == orvex::COrvexMixer::kNoMixerDevice ? "" : "adapter mixer " + std::to_string(device);
        }
        return "";
    };
    return factories;
}

namespace {

// Whether the arguments ask for simulation mode, and with which scenario.
bool SimulationRequested(const std::vector<std::string>& args, std::string* scenario) {
    // The flag alone asks for the default studio, and the scenario stays empty. For
    // "-simulate=small", n is 9, the first 10 characters match "-simulate=" and the scenario is
    // "small". A word such as "-simulated" matches neither test.
    const size_t n = std::strlen(kSimulateFlag);
    for (const std::string& arg : args) {
        if (arg == kSimulateFlag) return true;
        if (arg.compare(0, n + 1, std::string(kSimulateFlag) + "=") == 0) {
            *scenario = arg.substr(n + 1);
            return true;
        }
    }
    return false;
}

bool HasFlag(const std::vector<std::string>& args, const char* flag) {
    for (const std::string& arg : args)
        if (arg == flag) return true;
    return false;
}

}  // namespace

int RunUpdater(const std::vector<std::string>& args, UnitControlFactories factories,
               const COrvexUpdateApp::WindowRunner& runner, std::string* scenarioError) {
    std::string scenarioName;
    // Without simulation the app runs with no hooks.
    if (!SimulationRequested(args, &scenarioName)) {
        COrvexUpdateApp app(std::move(factories), runner);
        return app.Run(args);
    }

    sim::Scenario scenario;
    // The scenario is read before any studio is installed or window opened, so a bad one changes
    // nothing.
    if (!sim::LoadScenario(scenarioName, &scenario, scenarioError)) return COrvexUpdateApp::kExitNoStudio;
    sim::Studio studio(scenario);
    COrvexUpdateApp::Hooks hooks;
    // Only the auto-update flag makes the serial-number dialog answer itself.
    const bool unattended = HasFlag(args, COrvexUpdateApp::kAutoUpdateFlag);
    // The hooks capture studio by reference. app is declared after studio, so app and its hooks
    // are destroyed first.
    hooks.beforeWindow = [&](COrvexUpdateDlg& dlg) {
        studio.Install();
        // An unattended run types what is printed on the unit, as its owner would.
        if (unattended)
            dlg.SetSerialAnswerer([&](uint16_t connection, bool card) {
                return studio.SerialLabel(studio.UnitOfConnection(connection), card);
            });
    };
    // Runs once the window has closed: the studio is power-cycled and reported, then removed.
    hooks.afterWindow = [&] {
        studio.PowerCycleAndReport();
        studio.Uninstall();
    };
    COrvexUpdateApp app(std::move(factories), runner, hooks);
    return app.Run(args);
}

int RunOrvexUpdate(const std::vector<std::string>& args, const COrvexUpdateApp::WindowRunner& runner) {
    std::string error;
    const int code = RunUpdater(args, ProgramFactories(), runner, &error);
    // In the shown code, only LoadScenario writes error, so a message here means the scenario
    // failed.
    if (!error.empty()) {
        const std::string text = "The simulated studio cannot be set up:\n\n" + error;
        std::fprintf(stderr, "OrvexUpdate: %s\n", text.c_str());
        // The auto-answer flag drops the box so an unattended run does not wait on it. Standard
        // error gets the text either way.
        if (!HasFlag(args, COrvexUpdateApp::kAutoAnswerFlag))
            plat::MessageBox(text, "Orvex Firmware Update", plat::mb::Ok | plat::mb::IconError);
    }
    return code;
}
