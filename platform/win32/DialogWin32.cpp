// Runs dialog templates on real Win32 controls and hands their events to portable handlers.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include "platform/win32/Win32Names.h"

#include <map>
#include <tuple>

#include "platform/Dialog.h"
#include "platform/Platform.h"

namespace plat {
namespace {

// The window as it is on screen, its frame included, as a 24-bit BMP file.
bool SaveWindowPictureImpl(HWND hwnd, const std::string& path) {
    // During its set-up a dialog is not on screen yet.
    if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
    // Makes the frame and every child draw at once, so the copy taken below holds their current
    // contents.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    RECT r;
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    // A window with no area yields false before any GDI object is made.
    if (w <= 0 || h <= 0) return false;
    // The window's own device context: what was drawn last, even before the
    // display has been brought up to date with it.
    HDC screen = GetWindowDC(hwnd);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    // A positive height gives a bottom-up bitmap, the row order BMP files store, so the pixel bits
    // can be written out unchanged.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = dib != nullptr;
    if (ok) {
        HGDIOBJ old = SelectObject(mem, dib);
        BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        // The BitBlt must be finished before the pixel bits are read through the section's
        // pointer.
        GdiFlush();
        // Each row is padded to a multiple of four bytes: a width of 101 gives 303 bytes, rounded
        // up to 304.
        const DWORD stride = ((static_cast<DWORD>(w) * 3) + 3) & ~3u;
        BITMAPFILEHEADER fh{};
        fh.bfType = 0x4D42;
        // The pixels follow the two headers directly; a 24-bit image needs no colour table.
        fh.bfOffBits = sizeof fh + sizeof(BITMAPINFOHEADER);
        fh.bfSize = fh.bfOffBits + stride * static_cast<DWORD>(h);
        HANDLE f = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD done = 0;
        // The writes stop at the first failure, which may leave a partial file behind while ok
        // turns false.
        ok = f != INVALID_HANDLE_VALUE && ::WriteFile(f, &fh, sizeof fh, &done, nullptr) &&
             ::WriteFile(f, &bi.bmiHeader, sizeof bi.bmiHeader, &done, nullptr) &&
             ::WriteFile(f, bits, stride * static_cast<DWORD>(h), &done, nullptr);
        if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
        DeleteObject(dib);
    }
    DeleteDC(mem);
    ReleaseDC(hwnd, screen);
    return ok;
}


// Implements IDialogSurface for one dialog window: DialogProc finds this object through DWLP_USER
// and passes the window's messages to handler_, and the handler drives the controls back through
// these methods. It owns the fonts and background bitmap it creates and frees them when destroyed;
// RunDialog keeps it on the stack for the whole modal run.
class Win32Surface final : public IDialogSurface {
public:
    explicit Win32Surface(IDialogHandler& handler) : handler_(handler) {}
    ~Win32Surface() override { ReleaseGdi(); }

    IDialogHandler& handler_;
    HWND hwnd_ = nullptr;
    HICON icon_ = nullptr;
    HBITMAP background_ = nullptr;
    // Fonts are keyed by face, height and weight, so repeated SetItemFont calls share one HFONT;
    // they stay alive until ReleaseGdi, since controls keep using a font after WM_SETFONT.
    std::map<std::tuple<std::string, int, int>, HFONT> fonts_;

    void ReleaseGdi() {
        for (auto& f : fonts_) DeleteObject(f.second);
        fonts_.clear();
        if (background_) DeleteObject(background_);
        background_ = nullptr;
    }

    HWND Item(int id) { return GetDlgItem(hwnd_, id); }

    void SetItemText(int id, const std::string& text) override { SetDlgItemTextA(hwnd_, id, text.c_str()); }
    // Text longer than 1023 characters comes back cut short.
    std::string GetItemText(int id) override {
        char buf[1024] = {};
        GetDlgItemTextA(hwnd_, id, buf, sizeof buf);
        return buf;
    }
    void ShowItem(int id, bool show) override { ShowWindow(Item(id), show ? SW_SHOW : SW_HIDE); }
    // Reads the control's own WS_VISIBLE style, so a control inside a hidden parent still reports
    // visible.
    bool IsItemVisible(int id) override { return (GetWindowLongA(Item(id), GWL_STYLE) & WS_VISIBLE) != 0; }
    void SetItemTextLimit(int id, int characters) override { SendMessageA(Item(id), EM_LIMITTEXT, characters, 0); }
    void SetItemFont(int id, const FontSpec& font) override {
        auto key = std::make_tuple(font.face, font.height, font.weight);
        // operator[] inserts a null handle the first time a key is seen, so each font is created
        // only once.
        HFONT& handle = fonts_[key];
        if (!handle) handle = CreateFontA(font.height, 0, 0, 0, font.weight, 0, 0, 0, 0, 0, 0, 0, 0, font.face.c_str());
        SendMessageA(Item(id), WM_SETFONT, reinterpret_cast<WPARAM>(handle), TRUE);
    }

    int AddListEntry(int id, const std::string& text) override {
        return static_cast<int>(SendMessageA(Item(id), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
    }
    void SetListItemData(int id, int index, uint32_t data) override {
        SendMessageA(Item(id), CB_SETITEMDATA, index, data);
    }
    uint32_t GetListItemData(int id, int index) override {
        return static_cast<uint32_t>(SendMessageA(Item(id), CB_GETITEMDATA, index, 0));
    }
    void SetListSelection(int id, int index) override { SendMessageA(Item(id), CB_SETCURSEL, index, 0); }
    int GetListSelection(int id) override { return static_cast<int>(SendMessageA(Item(id), CB_GETCURSEL, 0, 0)); }
    int GetListCount(int id) override { return static_cast<int>(SendMessageA(Item(id), CB_GETCOUNT, 0, 0)); }

    // A bar repaints itself at once on every new position, which costs a
    // frame on the screen; a position that comes within kBarFrameMs of the
    // last one drawn waits for a timer (or a picture), so a bar that moves a
    // thousand times a second is drawn ten times a second.
    static constexpr UINT_PTR kBarTimer = 0x0BA5;
    static constexpr DWORD kBarFrameMs = 100;
    // Per bar id: the newest position waiting to be drawn, and the tick count of its last drawing.
    std::map<int, int> barPending_;
    std::map<int, DWORD> barDrawn_;

    // A position queued under the old range is dropped rather than drawn later against the new
    // one.
    void SetProgressRange(int id, int low, int high) override {
        barPending_.erase(id);
        SendMessageA(Item(id), PBM_SETRANGE32, low, high);
    }
    // Drawn at tick 1000, a position arriving at 1040 is 40 ms later, under kBarFrameMs, so it is
    // queued; the timer is started only when nothing was pending, since one timer serves every
    // bar. Unsigned subtraction keeps the test right when GetTickCount wraps.
    void SetProgressPos(int id, int pos) override {
        const DWORD now = GetTickCount();
        auto drawn = barDrawn_.find(id);
        if (drawn != barDrawn_.end() && now - drawn->second < kBarFrameMs) {
            if (barPending_.empty()) SetTimer(hwnd_, kBarTimer, kBarFrameMs, nullptr);
            barPending_[id] = pos;
            return;
        }
        barPending_.erase(id);
        barDrawn_[id] = now;
        SendMessageA(Item(id), PBM_SETPOS, pos, 0);
    }
    // Called from WM_TIMER and before a picture is saved; it stops the timer and draws every
    // queued position at once.
    void DrawPendingBars() {
        KillTimer(hwnd_, kBarTimer);
        for (const auto& [id, pos] : barPending_) {
            barDrawn_[id] = GetTickCount();
            SendMessageA(Item(id), PBM_SETPOS, pos, 0);
        }
        barPending_.clear();
    }

    // The same icon serves both sizes and is kept for painting while minimised and for
    // WM_QUERYDRAGICON.
    void SetIcon(int iconId) override {
        icon_ = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(iconId));
        SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
        SendMessageA(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    // The previous bitmap is freed; the new one takes effect at the next WM_PAINT.
    void SetBackgroundBitmap(int bitmapId) override {
        if (background_) DeleteObject(background_);
        background_ = LoadBitmapA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(bitmapId));
    }
    // A separator is added before the item; choosing it reaches the handler through WM_SYSCOMMAND.
    void AppendSystemMenuItem(unsigned command, const std::string& text) override {
        HMENU menu = GetSystemMenu(hwnd_, FALSE);
        if (!menu) return;
        AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(menu, MF_STRING, command, text.c_str());
    }
    void AcceptFiles(bool accept) override { DragAcceptFiles(hwnd_, accept); }

    void EndDialog(int result) override { ::EndDialog(hwnd_, result); }
    // Posted, not sent, so the handler sees it as a click only after the current message has
    // returned.
    void PostCommand(int id) override { PostMessageA(hwnd_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
    int MessageBox(const std::string& text, const std::string& caption, unsigned type) override {
        if (const auto& answerer = GetMessageBoxAnswerer()) return answerer(text, caption, type);
        // An installed answerer replaces the real box; an empty caption passes nullptr, letting
        // the system choose its default caption.
        return ::MessageBoxA(hwnd_, text.c_str(), caption.empty() ? nullptr : caption.c_str(), type);
    }
    int RunChildDialog(int templateId, IDialogHandler& handler) override;
    bool PumpMessage() override { return PumpOneMessage(); }
    void* NativeHandle() override { return hwnd_; }
    // Queued bar positions are drawn first so the picture shows the latest values.
    bool SavePicture(const std::string& path) override {
        DrawPendingBars();
        return SaveWindowPicture(hwnd_, path);
    }

    void Paint() {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd_, &ps);
        RECT client;
        GetClientRect(hwnd_, &client);
        if (IsIconic(hwnd_)) {
            // With a client 36 pixels wide and a 32-pixel icon, x is (36 - 32 + 1) / 2 = 2.
            int x = (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2;
            int y = (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2;
            DrawIcon(dc, x, y, icon_);
        } else if (background_) {
            BITMAP bm;
            GetObjectA(background_, sizeof bm, &bm);
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, background_);
            // Column by column from the left edge, at the bitmap's natural size.
            for (int x = 0; x < client.right && bm.bmWidth > 0; x += bm.bmWidth)
                for (int y = 0; y < client.bottom && bm.bmHeight > 0; y += bm.bmHeight)
                    BitBlt(dc, x, y, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteDC(mem);
        }
        EndPaint(hwnd_, &ps);
    }
};

// Messages arriving before WM_INITDIALOG find no surface in DWLP_USER and return FALSE, leaving
// them to default handling.
INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* s = reinterpret_cast<Win32Surface*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    if (msg == WM_INITDIALOG) {
        s = reinterpret_cast<Win32Surface*>(lParam);
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        s->hwnd_ = hwnd;
        // The handler's answer is returned as is: TRUE lets the system set the default focus.
        return s->handler_.OnInitDialog(*s) ? TRUE : FALSE;
    }
    if (!s) return FALSE;
    switch (msg) {
        case WM_COMMAND:
            s->handler_.OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_SYSCOMMAND:
            // FALSE leaves the command to the system's default handling.
            return s->handler_.OnSysCommand(static_cast<unsigned>(wParam)) ? TRUE : FALSE;
        case WM_PAINT:
            // Only a minimised window or one with a background bitmap is painted here.
            if (!s->background_ && !IsIconic(hwnd)) return FALSE;
            s->Paint();
            return TRUE;
        case WM_TIMER:
            if (wParam != Win32Surface::kBarTimer) return FALSE;
            s->DrawPendingBars();
            return TRUE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(s->icon_);
        case WM_CTLCOLORSTATIC: {
            int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
            if (id == 0xFFFF) id = -1;  // labels without an id
            ControlColours c = s->handler_.GetControlColours(id);
            // With neither blue text nor transparency the control keeps its default colours.
            if (!c.blueText && !c.transparent) return FALSE;
            HDC dc = reinterpret_cast<HDC>(wParam);
            if (c.blueText) SetTextColor(dc, RGB(0, 0, 255));
            if (!c.transparent) return FALSE;
            SetBkMode(dc, TRANSPARENT);
            return reinterpret_cast<INT_PTR>(GetStockObject(HOLLOW_BRUSH));
        }
        case WM_DROPFILES: {
            HDROP drop = reinterpret_cast<HDROP>(wParam);
            std::vector<std::string> paths;
            // Index 0xFFFFFFFF asks for the number of dropped files rather than a name.
            UINT count = DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0);
            for (UINT i = 0; i < count; ++i) {
                char path[MAX_PATH + 1] = {};
                // Names longer than MAX_PATH come back cut short.
                DragQueryFileA(drop, i, path, MAX_PATH);
                paths.emplace_back(path);
            }
            s->handler_.OnDropFiles(paths);
            // The drop handle is freed only after the handler has received the paths.
            DragFinish(drop);
            return TRUE;
        }
        case WM_DESTROY:
            // Returns FALSE so default destruction of the window continues.
            s->handler_.OnDestroy();
            return FALSE;
        default:
            return FALSE;
    }
}

// Common controls are initialised once per process by the function-local static. The result is the
// value the handler passed to EndDialog.
int RunDialog(HWND owner, int templateId, IDialogHandler& handler) {
    static bool commonControls = [] {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        return InitCommonControlsEx(&icc) != FALSE;
    }();
    (void)commonControls;
    Win32Surface surface(handler);
    INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(templateId), owner, DialogProc,
                                reinterpret_cast<LPARAM>(&surface));
    return static_cast<int>(r);
}

// The child dialog is owned by this window and runs modally over it.
int Win32Surface::RunChildDialog(int templateId, IDialogHandler& handler) {
    return RunDialog(hwnd_, templateId, handler);
}

}  // namespace

// A top-level dialog has no owner window.
int DialogBoxParam(int templateId, IDialogHandler& handler) { return RunDialog(nullptr, templateId, handler); }

bool SaveWindowPicture(void* window, const std::string& path) {
    return SaveWindowPictureImpl(static_cast<HWND>(window), path);
}

}  // namespace plat
