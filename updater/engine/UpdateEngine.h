#pragma once
// The update engine: discovery of the units into targets, the facts of a
// target (the refresh with its compatibility rules and serial-number entry),
// the firmware images, the programming sequence and its status wait. It knows
// no window and no console: it tells an observer what happens and asks it
// what only a person can answer. The window and orvexctl are its faces.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "unitcontrol/OrvexMixerInterface.h"
#include "unitcontrol/UsbCardAccess.h"

using orvex::COrvexMixerInterface;

// Makes the unit-control implementations discovery tries, adapter card first.
// A factory that is unset, or answers null, stands for a path that finds nothing.
struct UnitControlFactories {
    std::function<std::unique_ptr<COrvexMixerInterface>()> adapter;
    std::function<std::unique_ptr<COrvexMixerInterface>()> remote;
    // The DO-ZAZ card access the remote object holds for its selected connection; null when none.
    std::function<orvex::IUsbCardAccess*(COrvexMixerInterface&)> usbCard;
    // An adapter-line control of the adapter implementation ("Device ID", "Firmware Rev"),
    // read as a 4-byte value; false when it cannot be read.
    std::function<bool(COrvexMixerInterface&, const char* name, uint32_t* value)> adapterControl;
    // Where a connection leads (the MIDI port pair, the network device's address,
    // the adapter's device), as a text that stays the same across opens; empty when unknown.
    std::function<std::string(COrvexMixerInterface&, uint16_t connection)> linkIdentity;
};

namespace engine {

// Which of the program's boxes a notice is: a face shows it, or answers it, by its kind.
enum class NoticeKind {
    kNoUnit,             // "Unable to locate an Orvex!"
    kNoOrvex,            // "No Orvex Found!"
    kFrontPanelLockout,  // a DO-ZAZ locks the unit's front panel
    kAdapterFirmware,    // R20, R22, R23
    kDoZazDown,          // DOWN: the DO-ZAZ is taken back to 5.30 first
    kDoZazFirst,         // FIRST: the unit before its DO-ZAZ
    kSerialMismatch,     // "Serial Number does not match Device ID!"
    kSerialWriteFailed,  // "Wait for WriteSerialNumber Failed!..."
    kNoImage,            // "Unable to determine New Firmware Version!"
    kImageName,          // "Unable to determine DeviceID from File Name"
    kImageFile,          // a named image file that cannot be opened, or used
    kImageLoad,          // the image could not be loaded
    kImageNotForTarget,  // an image made for another device or board
    kIdentityChanged,    // the unit on the link is not the one confirmed
    kProgramming,        // a step of the programming sequence failed
    kProgrammingFailed,  // "Updating the Firmware on the Orvex FAILED!"
    kDownloadFailed,     // "DO-ZAZ Firmware Update Failed!"
    kDriver,             // a box of the unit-control code or a driver library
};
const char* NoticeKindName(NoticeKind kind);

struct Notice {
    NoticeKind kind = NoticeKind::kDriver;
    std::string text, caption;
    unsigned type = 0;  // plat::mb flags: buttons and icon
};

// Why a target cannot be updated.
enum class RefusalKind {
    kNone,
    kAdapterFirmware,  // the adapter's firmware does not suit the unit's
    kDoZazDown,        // the unit needs its DO-ZAZ taken back to 5.30 first (the card entry instead)
    kDoZazFirst,       // the DO-ZAZ cannot lead its unit (the unit's entry instead)
    kNoImage,          // no image for this target
    kSerialNumber,     // a serial number is needed and none was given
    kSerialNotStored,  // the unit did not store the serial number
    kPrepareFailed,    // the unit would not prepare for programming
    kNoCardAccess,     // the DO-ZAZ cannot be reached through its USB driver
    kCardNotProven,    // nothing shows which USB device is this unit's DO-ZAZ
    kImageFile,        // the named image file cannot be used
    kImageNotForTarget,
    kIdentityChanged,
    kNotConfirmed,
};
const char* RefusalKindName(RefusalKind kind);

enum class Phase { kNone, kLoad, kSerial, kSerialDone, kErase, kWrite, kVerify, kDownload };
const char* PhaseName(Phase phase);

// Firmware in a bank or in a card.
struct Firmware {
    uint16_t revision = 0;  // as the unit reports it, or the image's version number
    bool present = false;   // revisions 0 and 63 stand for none
    uint16_t major = 0;
    std::optional<uint8_t> minor;
    std::string text;                     // "28", "1.2", "Not Present"
    std::optional<plat::LocalTime> date;  // its release date, when its table has one
};

// What a target is: the link, and the unit (or card) on it.
struct Identity {
    uint16_t connectionType = 0;  // 0 adapter, 3 MIDI, 5 network
    uint16_t connection = orvex::kNoConnection;
    std::string link;  // where the connection leads; see UnitControlFactories::linkIdentity
    bool card = false;
    uint8_t deviceID = 0;  // the unit's, or the card's kind
    uint32_t serial = 0;
    uint8_t pcb = 0;
    // For a card, the unit it sits in.
    uint8_t unitDeviceID = 0;
    uint32_t unitSerial = 0;
    // What the unit runs, so that a unit swapped for another of the same model
    // and blank serial number on the same link is not taken for it.
    uint8_t running = 0;
    uint8_t alternate = 0;
    int runningBank = 0;  // 1 or 2; 0 for a card

    // The differences from another identity, in words; empty when the same unit.
    std::string Differences(const Identity& other) const;
};

// The image an update of a target would write.
struct ImageChoice {
    std::string name;  // the embedded image's name, or the user's file path
    bool userFile = false;
    uint8_t deviceID = 255;
    uint16_t version = 65535;  // the number its name carries
    uint8_t pcb = 255;
    Firmware firmware;         // the version as shown, and its date
};

// A list entry and what the refresh found out about it.
struct Target {
    int index = -1;     // the list entry
    uint32_t word = 0;  // connection, plus kXSlotEntry for a card
    std::string text;   // the entry's text
    Identity id;

    bool inspected = false;
    std::string description;  // "<model> connected via ...", or "<card> in ..."
    std::optional<plat::LocalTime> manufactureDate;
    Firmware current, alternate;  // alternate: units only
    ImageChoice image;
    bool updatable = false;
    RefusalKind refusal = RefusalKind::kNone;
    std::string refusalText;
    int switchesTo = -1;        // the entry the refresh selects instead
    std::vector<Notice> notices;  // boxes the refresh showed
};

enum class Outcome { kUpdated, kRefused, kFailed, kCancelled };
const char* OutcomeName(Outcome outcome);

// What the target boots at its next power-on, as far as the host knows.
enum class Boots { kUnchanged, kNew, kUnknown, kNothing };
const char* BootsName(Boots boots);

struct UpdateReport {
    Outcome outcome = Outcome::kFailed;
    RefusalKind refusal = RefusalKind::kNone;
    std::string failure;  // the step's own text
    std::string message;  // the last word after it ("Updating the Firmware on the Orvex FAILED!")
    Firmware from, to;
    std::string image;
    uint32_t packets = 0, written = 0, verified = 0;  // 128-byte packets
    uint32_t bytes = 0, downloaded = 0;               // a DO-ZAZ download
    bool writesStarted = false;  // something reached the unit's flash
    double seconds = 0;          // from the confirmation to the end
    Boots boots = Boots::kUnchanged;
    std::string bootsText;
    std::vector<Notice> notices;
};

// What a face offers the engine.
class IUpdateObserver {
public:
    virtual ~IUpdateObserver() = default;
    // A box: shown to a person or answered; answers the button (plat::id).
    virtual int OnNotice(const Notice& notice) = 0;
    // The confirmation before anything is written. True: go on.
    virtual bool Confirm(const Target& target, const std::string& text, const std::string& caption) = 0;
    // The serial number printed on the target, for a blank or foreign one;
    // nothing: Cancel. `attempt` counts the numbers asked for in this refresh.
    virtual std::optional<uint32_t> SerialNumber(const Target& target, int attempt) = 0;
    // A step begins: its status line as the program words it.
    virtual void OnPhase(Phase phase, const char* statusLine) { (void)phase, (void)statusLine; }
    // Erase: tenths of a second of 40; write and verify: packet k of N; download: bytes.
    virtual void OnProgress(Phase phase, int position, int range) { (void)phase, (void)position, (void)range; }
    // A fact shown as the refresh finds it (the window's value fields).
    enum class Fact { kSerial, kManufactureDate, kPcb, kCurrent, kCurrentDate, kNew, kNewDate, kAlternate,
                      kAlternateDate, kNoAlternate };
    virtual void OnFact(Fact fact, const std::string& text) { (void)fact, (void)text; }
    // Lets a face's pending events through during the long waits.
    virtual void Pump() {}
    // The image as it will be written, once loaded and checked (before the confirmation).
    virtual void OnImage(const uint8_t* data, uint32_t size) { (void)data, (void)size; }
};

class COrvexUpdateEngine {
public:
    static constexpr int kMaxListEntries = 16;
    static constexpr int kMaxResourceNames = 16;
    static constexpr uint32_t kXSlotEntry = 0x10000;
    static constexpr uint32_t kPacketSize = 128;

    COrvexUpdateEngine(const char* commandLineFile, UnitControlFactories factories);
    ~COrvexUpdateEngine();

    void SetObserver(IUpdateObserver* observer) { m_pObserver = observer; }
    // A run nobody watches writes the image it was given or nothing: an image named
    // on the command line that cannot be used refuses instead of giving way to the embedded ones.
    void SetUnattended(bool unattended) { m_bUnattended = unattended; }

    // Discovery: the list entries; an empty list when none (the notice has been given).
    std::vector<Target> FindUnits();
    // The refresh of a target: its facts; not updatable with the refusal's kind
    // when it cannot be updated (DOWN and FIRST name the entry to take instead).
    // Asks for a serial number when the target's is blank or foreign.
    bool Inspect(Target& target, bool forceDownloadDowngrade = false);
    // Update a target the refresh showed updatable: the image is loaded and
    // checked, the observer confirms, the unit on the link is checked to be the
    // one inspected, then the image is written and verified.
    UpdateReport Update(const Target& target);
    // Asks the running update to stop at its next safe point (the unit then boots what it booted).
    void RequestCancel() { m_bCancelRequested = true; }

    // A user's image file instead of the embedded images (a file dropped on the window).
    void SelectNewFirmware(const char* path);
    // The image-name rule; gives the notice when the name is not recognised.
    bool GetDeviceIDFromFileName(const char* name, uint8_t* deviceID, uint16_t* version, uint8_t* pcb);
    bool GetDeviceIDFromFilePath(const char* path, uint8_t* deviceID, uint16_t* version, uint8_t* pcb);
    // Brings the chosen image into memory; false after its notice.
    bool LoadFirmware();
    // Loads an image as Update would (an embedded name, or a user's file) and
    // tells its size; the buffer is let go again.
    bool LoadImage(const std::string& nameOrPath, bool userFile, uint32_t* size);
    // Whether an image file is firmware this program may write into the target: its
    // name's device and board, its size; the text says why not.
    static bool CheckImageForTarget(const ImageChoice& image, uint32_t size, const Target& target, std::string* why);

    // The programming sequence and its wait, on the target the refresh selected.
    bool ProgramEEPROM();
    uint8_t WaitForProgrammingStatus(uint32_t limitMs, bool verifyMode, bool showProgress);
    static void AppendStatusFlags(std::string& text, uint8_t flags);

    // The unit-control object discovery kept, and the state of the last refresh.
    COrvexMixerInterface* MixerIF() const { return m_pMixerIF.get(); }
    uint32_t ListItem(int index) const { return m_dwListItem[index]; }
    const char* FirmwareFile() const { return m_szFirmwareFile; }
    bool FileSpecified() const { return m_bFileSpecified; }
    bool XSlotSelected() const { return m_bXSlotSelected; }
    uint16_t Connection() const { return m_wConnection; }
    int ResourceNameCount() const { return m_nResourceNames; }
    const char* ResourceName(int i) const { return m_szResourceNames[i]; }
    uint8_t NewDeviceID() const { return m_ucNewDeviceID; }
    uint16_t NewVersion() const { return m_wNewVersion; }
    uint8_t NewPCBRev() const { return m_ucNewPCBRev; }
    uint8_t TargetDeviceID() const { return m_ucTargetDeviceID; }
    const char* UnitDescription() const { return m_szUnitDescription; }
    void Close();
    // The loaded image, for a caller that runs ProgramEEPROM or a card's download by itself.
    const uint8_t* Image() const { return m_pFirmware.get(); }
    uint32_t FirmwareSize() const { return m_dwFirmwareSize; }
    void SelectTarget(uint16_t connection, bool card);

private:
    int Notify(NoticeKind kind, const std::string& text, const std::string& caption, unsigned type);
    bool Fail(const std::string& text, bool log);
    void SetStatusLine(Phase phase, const char* text);
    void Show(IUpdateObserver::Fact fact, const std::string& text);
    void ShowDate(IUpdateObserver::Fact fact, const std::optional<plat::LocalTime>& date);
    bool TargetIsVaVovuzCard() const;
    void CollectResourceNames();
    bool AddEntry(const std::string& text, uint32_t word);
    void AddCardEntry(uint16_t connection, const char* description);
    bool ChooseNewFirmware(Target& target, uint8_t targetID, uint8_t pcb);
    bool EnterSerialNumber(Target& target, uint8_t targetID, uint32_t* serial);
    Identity ReadIdentity(uint16_t connection, bool card);
    bool CardIsProven(const Target& target, std::string* why);
    Firmware MakeFirmware(uint8_t targetID, uint16_t revision, bool splitVersion) const;
    bool Refuse(Target& target, RefusalKind kind, const std::string& text);
    bool InspectOnce(Target& target);

    // The unit-control objects' own boxes reach the observer as driver notices.
    struct DriverNotices final : orvex::INoticeSink {
        COrvexUpdateEngine* engine;
        explicit DriverNotices(COrvexUpdateEngine* e) : engine(e) {}
        int Notice(const std::string& text, const std::string& caption, unsigned type) override {
            return engine->Notify(NoticeKind::kDriver, text, caption, type);
        }
    };
    std::unique_ptr<COrvexMixerInterface> Make(const std::function<std::unique_ptr<COrvexMixerInterface>()>& factory);

    UnitControlFactories m_Factories;
    DriverNotices m_DriverNotices{this};
    IUpdateObserver* m_pObserver = nullptr;
    char m_szCommandLineFile[260] = {};
    bool m_bUnattended = false;
    bool m_bCancelRequested = false;
    std::vector<Target> m_Targets;
    std::vector<Notice>* m_pNotices = nullptr;  // where the notices of a refresh or update go
    UpdateReport* m_pReport = nullptr;          // the update running

    std::unique_ptr<COrvexMixerInterface> m_pMixerIF;
    uint16_t m_wConnection = orvex::kNoConnection;
    uint16_t m_wConnectionType = 0;
    uint32_t m_dwListItem[kMaxListEntries] = {};
    uint8_t m_ucXSlotDeviceID = 0;
    uint8_t m_ucTargetDeviceID = 0;
    bool m_bFileSpecified = false;
    uint8_t m_ucNewDeviceID = 0;
    uint16_t m_wNewVersion = 0;
    uint8_t m_ucNewMinor = 0;
    uint8_t m_ucNewPCBRev = 0;
    std::optional<plat::LocalTime> m_NewFirmwareDate;
    bool m_bXSlotSelected = false;
    // Set for one refresh: the DO-ZAZ is being taken back to 5.30.
    bool m_bForceXCUSBDowngrade = false;
    int32_t m_nResourceNames = 0;
    char m_szResourceNames[kMaxResourceNames][16] = {};
    char m_szFirmwareFile[260] = {};
    uint32_t m_dwFirmwareSize = 0;
    std::unique_ptr<uint8_t[]> m_pFirmware;
    char m_szUnitDescription[256] = {};
};

}  // namespace engine
