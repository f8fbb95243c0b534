// OrvexUpdate.exe
#include "platform/Platform.h"
#include "resources/resource.h"
#include "transport/OrvexMIDI.h"
#include "transport/WinMMApi.h"
#include "updater/ProgramMain.h"

int main() {
    // The MIDI transport is given the system's WinMM functions before anything in the update can
    // open a port.
    orvex::COrvexMIDI::SetWinMMApi(&winmm::SystemWinMM());
    // The fine timer is held only for the run and is ended before its exit code returns.
    plat::BeginFineTimer();
    const int code = RunOrvexUpdate(plat::GetCommandLineArgs(), [](COrvexUpdateDlg& dlg) {
        return plat::DialogBoxParam(IDD_ORVEXUPDATE_DIALOG, dlg);
    });
    plat::EndFineTimer();
    return code;
}
