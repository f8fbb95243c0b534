#pragma once
// What dialog logic sees of its window. The Win32 host implements it on real
// controls from a dialog template; tests implement it with a recorder.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct FontSpec {
    std::string face;
    int height;  // pixels
    int weight;  // 400 normal, 700 bold
};

class IDialogHandler;

class IDialogSurface {
public:
    virtual ~IDialogSurface() = default;
    virtual void SetItemText(int id, const std::string& text) = 0;
    virtual std::string GetItemText(int id) = 0;
    virtual void ShowItem(int id, bool show) = 0;
    virtual bool IsItemVisible(int id) = 0;
    virtual void SetItemFont(int id, const FontSpec& font) = 0;
    // Characters an edit field takes; typing past them reports kEnMaxText.
    virtual void SetItemTextLimit(int id, int characters) = 0;

    // The drop-down list.
    virtual int AddListEntry(int id, const std::string& text) = 0;  // index of the new entry
    virtual void SetListItemData(int id, int index, uint32_t data) = 0;
    virtual uint32_t GetListItemData(int id, int index) = 0;
    virtual void SetListSelection(int id, int index) = 0;
    virtual int GetListSelection(int id) = 0;
    virtual int GetListCount(int id) = 0;

    virtual void SetProgressRange(int id, int low, int high) = 0;
    virtual void SetProgressPos(int id, int pos) = 0;

    // Window furniture.
    virtual void SetIcon(int iconId) = 0;                // large and small icon
    virtual void SetBackgroundBitmap(int bitmapId) = 0;  // tiled over the client area
    virtual void AppendSystemMenuItem(unsigned command, const std::string& text) = 0;  // after a separator
    virtual void AcceptFiles(bool accept) = 0;

    virtual void EndDialog(int result) = 0;
    // Queues a command for the window, handled once the current handler has returned.
    virtual void PostCommand(int id) = 0;
    virtual int MessageBox(const std::string& text, const std::string& caption, unsigned type) = 0;
    virtual int RunChildDialog(int templateId, IDialogHandler& handler) = 0;  // modal, owned by this window
    virtual bool PumpMessage() = 0;
    virtual void* NativeHandle() = 0;
    // Saves what the window shows now as a picture file (BMP); false when it cannot.
    virtual bool SavePicture(const std::string& path) = 0;
};

// Hands every call on to another surface; a caller overrides what it wants to watch.
class ForwardingSurface : public IDialogSurface {
public:
    explicit ForwardingSurface(IDialogSurface& inner) : inner_(inner) {}
    void SetItemText(int id, const std::string& text) override { inner_.SetItemText(id, text); }
    std::string GetItemText(int id) override { return inner_.GetItemText(id); }
    void ShowItem(int id, bool show) override { inner_.ShowItem(id, show); }
    bool IsItemVisible(int id) override { return inner_.IsItemVisible(id); }
    void SetItemFont(int id, const FontSpec& font) override { inner_.SetItemFont(id, font); }
    void SetItemTextLimit(int id, int characters) override { inner_.SetItemTextLimit(id, characters); }
    int AddListEntry(int id, const std::string& text) override { return inner_.AddListEntry(id, text); }
    void SetListItemData(int id, int index, uint32_t data) override { inner_.SetListItemData(id, index, data); }
    uint32_t GetListItemData(int id, int index) override { return inner_.GetListItemData(id, index); }
    void SetListSelection(int id, int index) override { inner_.SetListSelection(id, index); }
    int GetListSelection(int id) override { return inner_.GetListSelection(id); }
    int GetListCount(int id) override { return inner_.GetListCount(id); }
    void SetProgressRange(int id, int low, int high) override { inner_.SetProgressRange(id, low, high); }
    void SetProgressPos(int id, int pos) override { inner_.SetProgressPos(id, pos); }
    void SetIcon(int iconId) override { inner_.SetIcon(iconId); }
    void SetBackgroundBitmap(int bitmapId) override { inner_.SetBackgroundBitmap(bitmapId); }
    void AppendSystemMenuItem(unsigned command, const std::string& text) override {
        inner_.AppendSystemMenuItem(command, text);
    }
    void AcceptFiles(bool accept) override { inner_.AcceptFiles(accept); }
    void EndDialog(int result) override { inner_.EndDialog(result); }
    void PostCommand(int id) override { inner_.PostCommand(id); }
    int MessageBox(const std::string& text, const std::string& caption, unsigned type) override {
        return inner_.MessageBox(text, caption, type);
    }
    int RunChildDialog(int templateId, IDialogHandler& handler) override {
        return inner_.RunChildDialog(templateId, handler);
    }
    bool PumpMessage() override { return inner_.PumpMessage(); }
    void* NativeHandle() override { return inner_.NativeHandle(); }
    bool SavePicture(const std::string& path) override { return inner_.SavePicture(path); }

private:
    IDialogSurface& inner_;
};

struct ControlColours {
    bool blueText = false;
    bool transparent = false;  // transparent text background, hollow brush
};

class IDialogHandler {
public:
    virtual ~IDialogHandler() = default;
    // The surface stays valid until OnDestroy returns.
    virtual bool OnInitDialog(IDialogSurface& surface) = 0;
    virtual void OnCommand(int id, int notifyCode) = 0;
    // True when the handler took the system command; false for the default handling.
    virtual bool OnSysCommand(unsigned command) { (void)command; return false; }
    virtual void OnDropFiles(const std::vector<std::string>& paths) { (void)paths; }
    virtual ControlColours GetControlColours(int id) { (void)id; return {}; }
    virtual void OnDestroy() {}
};

// Runs a dialog template modally with no owner; answers the EndDialog result, -1 when it cannot.
int DialogBoxParam(int templateId, IDialogHandler& handler);
// Saves what a window shows now, its frame included, as a 24-bit BMP file; false when it cannot.
bool SaveWindowPicture(void* window, const std::string& path);

// Notification codes the handlers look at.
inline constexpr int kCbnSelChange = 1;
inline constexpr int kEnMaxText = 0x0501;
inline constexpr int kIdOk = 1, kIdCancel = 2;

}  // namespace plat
