// Shows the real main window in its three views, the about box and the
// serial-number dialog, and writes each as a BMP file into the working
// directory. Fails when a capture is blank or when the text of a static
// control, in the control's own font, does not fit the control.
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/Win32Names.h"
#include "resources/resource.h"
#include "tests/support/FakeUnits.h"
#include "updater/GetSerialNumberDlg.h"
#include "updater/OrvexUpdateApp.h"

namespace {

int g_failures = 0;

// Saves the window's picture; false when the file is missing or every pixel is the same.
bool Capture(HWND window, const char* file) {
    bool ok = plat::SaveWindowPicture(window, file);
    std::set<uint32_t> colours;
    int w = 0, h = 0;
    if (FILE* f = ok ? std::fopen(file, "rb") : nullptr) {
        BITMAPFILEHEADER fh{};
        BITMAPINFOHEADER ih{};
        ok = std::fread(&fh, sizeof fh, 1, f) == 1 && std::fread(&ih, sizeof ih, 1, f) == 1;
        w = ih.biWidth;
        h = ih.biHeight;
        const int stride = ((w * 3) + 3) & ~3;
        std::vector<uint8_t> row(stride > 0 ? stride : 0);
        for (int y = 0; ok && y < h && colours.size() < 16; ++y) {
            if (std::fread(row.data(), 1, row.size(), f) != row.size()) break;
            for (int x = 0; x < w; ++x) colours.insert(row[x * 3] | (row[x * 3 + 1] << 8) | (row[x * 3 + 2] << 16));
        }
        std::fclose(f);
    }
    ok = ok && w > 0 && h > 0 && colours.size() > 1;
    std::printf("%s: %dx%d, %s\n", file, w, h, ok ? "captured" : "BLANK");
    return ok;
}

// Each visible static control of the window: its text laid out as the
// control lays it out (its font, its width, words wrapped unless it is a
// one-line kind) must fit its rectangle. Prints every control's figures.
int CountClippedTexts(HWND window, const char* where) {
    int clipped = 0;
    for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        char kind[32] = {};
        GetClassNameA(c, kind, sizeof kind);
        const LONG style = GetWindowLongA(c, GWL_STYLE);
        const LONG type = style & SS_TYPEMASK;
        if (lstrcmpiA(kind, "Static") != 0 || !(style & WS_VISIBLE)) continue;
        if (type != SS_LEFT && type != SS_CENTER && type != SS_RIGHT && type != SS_LEFTNOWORDWRAP && type != SS_SIMPLE)
            continue;
        char text[600] = {};
        const int length = GetWindowTextA(c, text, sizeof text);
        if (length == 0) continue;
        RECT has;
        GetClientRect(c, &has);
        HDC dc = GetDC(c);
        HFONT font = reinterpret_cast<HFONT>(SendMessageA(c, WM_GETFONT, 0, 0));
        HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
        char face[64] = {};
        GetTextFaceA(dc, sizeof face, face);
        TEXTMETRICA tm{};
        GetTextMetricsA(dc, &tm);
        RECT needs = {0, 0, has.right, 0};
        UINT flags = DT_CALCRECT | DT_EXPANDTABS | ((style & SS_NOPREFIX) ? DT_NOPREFIX : 0);
        flags |= (type == SS_LEFTNOWORDWRAP || type == SS_SIMPLE) ? DT_SINGLELINE : DT_WORDBREAK;
        DrawTextA(dc, text, length, &needs, flags);
        SelectObject(dc, old);
        ReleaseDC(c, dc);
        const bool fits = needs.right <= has.right && needs.bottom <= has.bottom;
        clipped += !fits;
        std::printf("%s: %-4d %-8s %s %ld/%ld needs %ldx%ld, has %ldx%ld: \"%.40s%s\"\n", where, GetDlgCtrlID(c),
                    fits ? "fits" : "CLIPPED", face, tm.tmHeight, tm.tmWeight, needs.right, needs.bottom, has.right,
                    has.bottom, text, length > 40 ? "..." : "");
    }
    return clipped;
}

COrvexUpdateDlg* g_dlg = nullptr;
HWND g_main = nullptr;
int g_step = 0;

// The texts the status line of the Programming view takes during a run.
constexpr const char* kStatusLines[] = {"Programming...", "Erasing Alternate Firmware...", "Programming Firmware...",
                                        "Verifying Firmware...", "Writing Serial Number... Please wait...",
                                        "Writing Serial Number Complete..."};

void CALLBACK Step(HWND, UINT, UINT_PTR, DWORD) {
    switch (g_step++) {
        case 0:
            // The window as it opened, with its bar part way for the Programming picture.
            g_main = static_cast<HWND>(g_dlg->Surface()->NativeHandle());
            g_dlg->Surface()->SetProgressRange(IDC_PROGRESS, 0, 100);
            g_dlg->Surface()->SetProgressPos(IDC_PROGRESS, 40);
            g_failures += CountClippedTexts(g_main, "ready");
            g_failures += !Capture(g_main, "main-ready.bmp");
            g_dlg->SetView(COrvexUpdateDlg::kViewProgramming);
            break;
        case 1:
            for (const char* line : kStatusLines) {
                g_dlg->Surface()->SetItemText(IDC_PROGRAMMING, line);
                g_failures += CountClippedTexts(g_main, "programming");
            }
            g_dlg->Surface()->SetItemText(IDC_PROGRAMMING, "Programming Firmware...");
            g_failures += !Capture(g_main, "main-programming.bmp");
            g_dlg->SetView(COrvexUpdateDlg::kViewDone);
            break;
        case 2:
            g_failures += CountClippedTexts(g_main, "done");
            g_failures += !Capture(g_main, "main-done.bmp");
            // The system-menu item: the about box runs modally inside this loop.
            PostMessageA(g_main, WM_SYSCOMMAND, COrvexUpdateDlg::kAboutCommand, 0);
            break;
        case 3: {
            HWND about = FindWindowA(nullptr, "About Orvex Update");
            if (!about) {
                std::printf("about box not found\n");
                ++g_failures;
            } else {
                g_failures += CountClippedTexts(about, "about");
                g_failures += !Capture(about, "about.bmp");
                PostMessageA(about, WM_COMMAND, IDOK, 0);
            }
            break;
        }
        case 4: {
            // The serial-number dialog, modal over the main window; the next step closes it.
            CGetSerialNumberDlg serial;
            g_dlg->Surface()->RunChildDialog(IDD_SERIALNUMBER, serial);
            break;
        }
        case 5: {
            HWND serial = FindWindowA(nullptr, "Enter Orvex Serial Number");
            if (!serial) {
                std::printf("serial-number dialog not found\n");
                ++g_failures;
            } else {
                g_failures += CountClippedTexts(serial, "serial");
                g_failures += !Capture(serial, "serial.bmp");
                PostMessageA(serial, WM_COMMAND, IDCANCEL, 0);
            }
            break;
        }
        default:
            PostMessageA(g_main, WM_COMMAND, IDCANCEL, 0);
            break;
    }
}

}  // namespace

int main() {
    std::vector<FakeConnection> units = {{38, "Orvex 16 connected via Virtual Port 1", 21},
                                         {128, "Harken Relay 4x4 connected via Virtual Port 2"}};
    UnitControlFactories factories;
    factories.remote = [units] { return std::make_unique<FakeUnits>(units); };
    COrvexUpdateDlg dlg("", factories);
    g_dlg = &dlg;
    // A thread timer keeps firing inside the about box's own modal loop.
    SetTimer(nullptr, 0, 700, Step);
    int result = plat::DialogBoxParam(IDD_ORVEXUPDATE_DIALOG, dlg);
    if (result < 0) {
        std::printf("dialog could not be created\n");
        return 1;
    }
    if (g_step < 7) {
        std::printf("window closed early at step %d\n", g_step);
        ++g_failures;
    }
    return g_failures == 0 ? 0 : 1;
}
