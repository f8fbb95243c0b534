/*
 * Drives one run of the updater process: optional automatic message-box answers, the start-up
 * checks, the modal main window, and the closing log and socket teardown. Run(args) reads the
 * flags, calls StartUp, builds the dialog around the firmware file taken from the arguments, lets
 * PrepareWindow attach the picture and automatic-press observer, then hands the dialog to the
 * injected runner. The beforeWindow hook runs just before the window and afterWindow after the
 * dialog is destroyed. ShutDown follows once StartUp has passed.
 */
#include "updater/OrvexUpdateApp.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/Log.h"
#include "platform/Platform.h"
#include "resources/resource.h"

COrvexUpdateApp::COrvexUpdateApp(UnitControlFactories factories, WindowRunner runner, Hooks hooks)
    : m_Factories(std::move(factories)), m_Runner(std::move(runner)), m_Hooks(std::move(hooks)) {}

std::string COrvexUpdateApp::FirmwareFileFromArgs(const std::vector<std::string>& args) {
    // Empty arguments are skipped, and the first one not starting with '-' or '/' wins, so
    // "-autoupdate fw.hex" gives "fw.hex".
    for (const std::string& arg : args)
        if (!arg.empty() && arg[0] != '-' && arg[0] != '/') return arg;
    return {};
}

int COrvexUpdateApp::Run() { return Run(plat::GetCommandLineArgs()); }

bool COrvexUpdateApp::PrepareWindow(COrvexUpdateDlg& dlg, const std::vector<std::string>& args) {
    std::string pictures;
    bool autoUpdate = false;
    for (const std::string& arg : args) {
        if (arg == kAutoUpdateFlag) autoUpdate = true;
        // Prefix match: "-pictures=out" leaves "out"; a later -pictures= argument replaces an
        // earlier one.
        if (arg.rfind(kPicturesFlag, 0) == 0) pictures = arg.substr(std::strlen(kPicturesFlag));
    }
    dlg.SetUnattended(autoUpdate);
    // With neither flag no observer is installed and the run is attended.
    if (pictures.empty() && !autoUpdate) return false;
    if (!pictures.empty()) {
        // A failed folder creation is only logged; the pictures are still attempted, and each
        // failure is logged as it happens.
        if (!plat::CreateDirectory(pictures)) OrvexLog("Pictures: cannot create the folder %s", pictures.c_str());
        // The separator is appended once so picture names can be joined directly.
        if (pictures.back() != '\\' && pictures.back() != '/') pictures += plat::PathSeparator();
    }
    // Update is pressed once, at the first Ready view; the view it leads to ends the run.
    enum Step { kWaiting, kPressed, kProgramming };
    struct State {
        int pictures = 0;
        Step step = kWaiting;
    };
    // Shared so the picture counter and step survive every call of the observer, which is copied
    // into the dialog.
    auto state = std::make_shared<State>();
    dlg.SetViewObserver([pictures, autoUpdate, state](plat::IDialogSurface& surface, int view, bool viewChanged) {
        if (!pictures.empty()) {
            static const char* const kNames[] = {"ready", "programming", "done"};
            char name[64];
            // Pictures are numbered in the order taken, as 01-ready.bmp, 02-programming.bmp; the
            // view picks the word.
            std::snprintf(name, sizeof name, "%02d-%s.bmp", ++state->pictures, kNames[view]);
            const std::string path = pictures + name;
            const bool saved = surface.SavePicture(path);
            OrvexLog("Picture of the window: %s%s", path.c_str(), saved ? "" : " FAILED");
        }
        // Status-line and half-way calls pass viewChanged false: they take pictures but never
        // press buttons.
        if (!autoUpdate || !viewChanged) return;
        // Steps: the first Ready view posts Update; Programming after that marks the write as
        // begun; Ready again after programming means the update did not succeed, so Cancel is
        // posted; Done posts OK.
        if (view == COrvexUpdateDlg::kViewProgramming && state->step == kPressed) {
            state->step = kProgramming;
        } else if (view == COrvexUpdateDlg::kViewReady && state->step == kWaiting) {
            state->step = kPressed;
            OrvexLog("Automatic: pressing Update");
            surface.PostCommand(IDC_UPDATE);
        } else if (view == COrvexUpdateDlg::kViewReady && state->step == kProgramming) {
            OrvexLog("Automatic: pressing Cancel");
            surface.PostCommand(plat::kIdCancel);
        } else if (view == COrvexUpdateDlg::kViewDone) {
            OrvexLog("Automatic: pressing Close");
            surface.PostCommand(plat::kIdOk);
        }
    });
    return autoUpdate;
}

bool COrvexUpdateApp::StartUp(std::string* refusal) {
    OrvexLog("OrvexUpdate Built: Dec 21 2017 14:34:42");
    // The window's program shows a refusal in a box; a console says it in words.
    auto refuse = [&](const char* text, const char* caption, unsigned type) {
        // Given a refusal string, the text goes there and no box opens; either way the log is
        // closed and false is returned.
        if (refusal)
            *refusal = text;
        else
            plat::MessageBox(text, caption, type);
        orvex::LogClose();
        return false;
    };
    if (!plat::StartSockets()) {
        // The program carries no text of its own for this case.
        return refuse("Windows Sockets 1.1 could not be initialized.", "Orvex Firmware Update",
                      plat::mb::Ok | plat::mb::IconError);
    }

    plat::OsVersion version{};
    if (!plat::GetVersionEx(&version)) return refuse("GetVersionEx Failed!", "", plat::mb::Ok | plat::mb::IconWarning);
    if (version.platformId != plat::kPlatformNT) {
        OrvexLog("Terminating: Unsupported Operating System.");
        return refuse("Orvex Firmware Update does not support this operating system.", "",
                      plat::mb::Ok | plat::mb::IconWarning);
    }

    plat::PowerStatus power{};
    // A failed power query is only logged and the run continues; only a reported AC status of 0
    // refuses.
    if (!plat::GetSystemPowerStatus(&power)) {
        OrvexLog("GetSystemPowerStatus FAILED! [%08lx]", (unsigned long)plat::GetLastError());
    } else if (power.acLineStatus == 0) {
        OrvexLog("Terminating: On Battery Power");
        return refuse("This computer must be connected to AC power to update firmware.", "On Battery Power",
                      plat::mb::Ok | plat::mb::IconError);
    }
    return true;
}

void COrvexUpdateApp::ShutDown() {
    orvex::LogExitLine();
    orvex::LogClose();
    plat::StopSockets();
}

int COrvexUpdateApp::Run(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // Installed before StartUp so the start-up boxes are answered too.
        if (arg != kAutoAnswerFlag) continue;
        plat::SetMessageBoxAnswerer([](const std::string& text, const std::string& caption, unsigned type) {
            int answer = plat::DefaultAnswer(type);
            OrvexLog("Message box answered automatically [%s] %s -> %d", caption.c_str(), text.c_str(), answer);
            return answer;
        });
    }
    // StartUp with nullptr shows refusals as message boxes; ShutDown is not reached on this path,
    // and the refuse lambda has already closed the log.
    if (!StartUp(nullptr)) return kExitNotUpdated;

    // Settings would live under this key; the program stores nothing there.
    m_szRegistryKey = "Software\\Pelk";

    m_szFirmwareFile = FirmwareFileFromArgs(args);

    // Attended runs keep 0 whatever happens in the window.
    int exitCode = kExitUpdated;
    {
        // Scoped so the dialog and its engine are destroyed before afterWindow and ShutDown.
        COrvexUpdateDlg dlg(m_szFirmwareFile.c_str(), m_Factories);
        const bool unattended = PrepareWindow(dlg, args);
        if (m_Hooks.beforeWindow) m_Hooks.beforeWindow(dlg);
        // A result of -1 from the runner is only logged; the exit code still comes from the
        // outcome.
        if (m_Runner(dlg) == -1)
            OrvexLog("The main window could not be created [%08lx]", (unsigned long)plat::GetLastError());
        if (unattended) {
            const COrvexUpdateDlg::Outcome outcome = dlg.GetOutcome();
            exitCode = outcome == COrvexUpdateDlg::Outcome::kUpdated ? kExitUpdated : kExitNotUpdated;
            OrvexLog("Automatic: the update %s, exit code %d", COrvexUpdateDlg::OutcomeText(outcome), exitCode);
        }
    }
    if (m_Hooks.afterWindow) m_Hooks.afterWindow();
    ShutDown();
    return exitCode;
}
