// The update engine: discovery, the refresh of one target, serial-number
// entry, the firmware images and the programming sequence with its status wait.
#include "updater/engine/UpdateEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "common/EmbeddedFile.h"
#include "common/Log.h"
#include "common/Szdd.h"
#include "updater/FirmwareRules.h"

namespace engine {

namespace {

constexpr const char* kCaption = "Orvex Firmware Update";
constexpr const char* kFailureCaption = "EEPROM Programming Failure";
// A user's image file must be firmware at all: none of these devices' images
// comes near 1 KiB, eight packets (the smallest the program carries is 47,616
// bytes), and none fits a bank past 512 KiB (the DO-ZAZ's driver takes up to 1 MiB).
constexpr uint32_t kMinImageBytes = 1024;
// CheckImageForTarget holds a user's file to 1 KiB..512 KiB for a bank and to 1 MiB for a DO-ZAZ
// download. The 1 MiB ceiling also bounds an expanded compressed file.
constexpr uint32_t kMaxBankImageBytes = 512 * 1024;
constexpr uint32_t kMaxCardDownloadBytes = 1024 * 1024;

// Only the low 16 bits of a driver result are compared with the success code.
bool Ok(uint32_t status) { return (status & 0xFFFF) == orvex::kStatusSuccess; }

// Gives eight lowercase, zero-padded hex digits: 0x1A2B becomes "00001a2b".
std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
}

}  // namespace

// Gives each notice kind a fixed lowercase name. A value outside the enumeration falls back to
// "driver", as the next three functions fall back to "none", "none" and "failed".
const char* NoticeKindName(NoticeKind kind) {
    switch (kind) {
        case NoticeKind::kNoUnit: return "no-unit";
        case NoticeKind::kNoOrvex: return "no-orvex";
        case NoticeKind::kFrontPanelLockout: return "front-panel-lockout";
        case NoticeKind::kAdapterFirmware: return "adapter-firmware";
        case NoticeKind::kDoZazDown: return "do-zaz-down";
        case NoticeKind::kDoZazFirst: return "do-zaz-first";
        case NoticeKind::kSerialMismatch: return "serial-mismatch";
        case NoticeKind::kSerialWriteFailed: return "serial-write-failed";
        case NoticeKind::kNoImage: return "no-image";
        case NoticeKind::kImageName: return "image-name";
        case NoticeKind::kImageFile: return "image-file";
        case NoticeKind::kImageLoad: return "image-load";
        case NoticeKind::kImageNotForTarget: return "image-not-for-target";
        case NoticeKind::kIdentityChanged: return "identity-changed";
        case NoticeKind::kProgramming: return "programming";
        case NoticeKind::kProgrammingFailed: return "programming-failed";
        case NoticeKind::kDownloadFailed: return "download-failed";
        case NoticeKind::kDriver: return "driver";
    }
    return "driver";
}

const char* RefusalKindName(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::kNone: return "none";
        case RefusalKind::kAdapterFirmware: return "adapter-firmware";
        case RefusalKind::kDoZazDown: return "do-zaz-down";
        case RefusalKind::kDoZazFirst: return "do-zaz-first";
        case RefusalKind::kNoImage: return "no-image";
        case RefusalKind::kSerialNumber: return "serial-number";
        case RefusalKind::kSerialNotStored: return "serial-not-stored";
        case RefusalKind::kPrepareFailed: return "prepare-failed";
        case RefusalKind::kNoCardAccess: return "no-card-access";
        case RefusalKind::kCardNotProven: return "card-not-proven";
        case RefusalKind::kImageFile: return "image-file";
        case RefusalKind::kImageNotForTarget: return "image-not-for-target";
        case RefusalKind::kIdentityChanged: return "identity-changed";
        case RefusalKind::kNotConfirmed: return "not-confirmed";
    }
    return "none";
}

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kNone: return "none";
        case Phase::kLoad: return "load";
        case Phase::kSerial: return "serial";
        case Phase::kSerialDone: return "serial-done";
        case Phase::kErase: return "erase";
        case Phase::kWrite: return "write";
        case Phase::kVerify: return "verify";
        case Phase::kDownload: return "download";
    }
    return "none";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kUpdated: return "updated";
        case Outcome::kRefused: return "refused";
        case Outcome::kFailed: return "failed";
        case Outcome::kCancelled: return "cancelled";
    }
    return "failed";
}

// A value outside the enumeration falls back to "unknown".
const char* BootsName(Boots boots) {
    switch (boots) {
        case Boots::kUnchanged: return "unchanged";
        case Boots::kNew: return "new";
        case Boots::kUnknown: return "unknown";
        case Boots::kNothing: return "nothing";
    }
    return "unknown";
}

// this is the identity as the refresh found it and o is the one read now. The result lists each
// difference, comma-separated, and is empty when they match. A device that was 16 and is now 17
// gives "device 17 now, 16 then".
std::string Identity::Differences(const Identity& o) const {
    std::string d;
    auto add = [&](const std::string& what) { d += (d.empty() ? "" : ", ") + what; };
    if (connectionType != o.connectionType) add("another path");
    // Links are compared only when both sides have one.
    if (!link.empty() && !o.link.empty() && link != o.link) add("link " + o.link + " now, " + link + " then");
    if (card != o.card || deviceID != o.deviceID)
        add("device " + std::to_string(o.deviceID) + " now, " + std::to_string(deviceID) + " then");
    if (serial != o.serial) {
        const std::string now = rules::SerialNumberText(o.serial), then = rules::SerialNumberText(serial);
        add("serial number " + (now.empty() ? std::string("blank") : now) + " now, " +
            (then.empty() ? std::string("blank") : then) + " then");
    }
    if (pcb != o.pcb) add("PCB " + rules::PcbText(o.pcb) + " now, " + rules::PcbText(pcb) + " then");
    // For a card, the unit around it must be the same too. For a unit, the bank test below applies
    // instead.
    if (card && (unitDeviceID != o.unitDeviceID || unitSerial != o.unitSerial)) add("another unit around the card");
    if (running != o.running) add("firmware " + std::to_string(o.running) + " now, " + std::to_string(running) + " then");
    if (!card && (alternate != o.alternate || runningBank != o.runningBank)) add("other banks");
    return d;
}

COrvexUpdateEngine::COrvexUpdateEngine(const char* commandLineFile, UnitControlFactories factories)
    : m_Factories(std::move(factories)) {
    // A null file name is stored as empty, and a longer one is cut to the buffer.
    std::snprintf(m_szCommandLineFile, sizeof m_szCommandLineFile, "%s", commandLineFile ? commandLineFile : "");
}

COrvexUpdateEngine::~COrvexUpdateEngine() { Close(); }

// The pointer is cleared after closing, so a second call, as the destructor makes, finds nothing
// to close.
void COrvexUpdateEngine::Close() {
    if (m_pMixerIF) {
        m_pMixerIF->Close();
        m_pMixerIF.reset();
    }
}

// The notice is recorded in the list of the target being refreshed and in the report of the update
// under way, if either is active. The observer then answers it; without one, the answer is
// plat::DefaultAnswer for the box type.
int COrvexUpdateEngine::Notify(NoticeKind kind, const std::string& text, const std::string& caption, unsigned type) {
    Notice notice{kind, text, caption, type};
    if (m_pNotices) m_pNotices->push_back(notice);
    if (m_pReport) m_pReport->notices.push_back(notice);
    return m_pObserver ? m_pObserver->OnNotice(notice) : plat::DefaultAnswer(type);
}

void COrvexUpdateEngine::SetStatusLine(Phase phase, const char* text) {
    if (m_pObserver) m_pObserver->OnPhase(phase, text);
}

void COrvexUpdateEngine::Show(IUpdateObserver::Fact fact, const std::string& text) {
    if (m_pObserver) m_pObserver->OnFact(fact, text);
}

void COrvexUpdateEngine::ShowDate(IUpdateObserver::Fact fact, const std::optional<plat::LocalTime>& date) {
    Show(fact, date ? rules::FormatDate(*date) : std::string());
}

// Revisions 0 and 63 count as absent. Unsplit, the text comes from the revision's low byte. The
// release date is looked up by device and major part and stays empty when unknown.
Firmware COrvexUpdateEngine::MakeFirmware(uint8_t targetID, uint16_t revision, bool splitVersion) const {
    Firmware f;
    f.revision = revision;
    f.present = revision != 0 && revision != 63;
    const rules::Version v = splitVersion ? rules::SplitVersion(revision) : rules::Version{false, revision, 0, ""};
    f.major = v.major;
    if (v.split) f.minor = v.minor;
    f.text = splitVersion ? v.text : rules::RevisionText(static_cast<uint8_t>(revision));
    plat::LocalTime date{};
    if (rules::ReleaseDate(targetID, f.major, &date)) f.date = date;
    return f;
}

// ---- discovery -----------------------------------------------------------------------

std::unique_ptr<COrvexMixerInterface> COrvexUpdateEngine::Make(
    const std::function<std::unique_ptr<COrvexMixerInterface>()>& factory) {
    // Every driver made here gets the engine's notice sink before it is used. A missing factory
    // gives null.
    std::unique_ptr<COrvexMixerInterface> unit = factory ? factory() : nullptr;
    if (unit) unit->SetNoticeSink(&m_DriverNotices);
    return unit;
}

// The adapter is tried first, unless Control and Shift are held down. The remote is tried only
// when the adapter found no connections. Each connection whose device ID is one of the three units
// is listed, followed by any card entry it has.
std::vector<Target> COrvexUpdateEngine::FindUnits() {
    m_Targets.clear();
    std::memset(m_dwListItem, 0, sizeof m_dwListItem);
    uint16_t count = 0;

    m_pMixerIF = Make(m_Factories.adapter);
    // Holding both keys leaves count at 0, so the remote is tried next even if an adapter is
    // there.
    if (plat::IsKeyDown(plat::kVkShift) && plat::IsKeyDown(plat::kVkControl)) {
        OrvexLog("User is pressing CONTROL+SHIFT: Ignoring Tarsel Card");
    } else {
        OrvexLog("Trying to locate Orvex using Tarsel");
        if (m_pMixerIF && Ok(m_pMixerIF->Open())) {
            m_pMixerIF->GetNumConnections(&count);
            OrvexLog("Found Orvex Using Tarsel. Number Of Connections: %u", count);
        }
    }

    // An adapter that opened but reported no connections is dropped here for the remote.
    if (count == 0) {
        m_pMixerIF.reset();
        m_pMixerIF = Make(m_Factories.remote);
        if (m_pMixerIF && Ok(m_pMixerIF->Open())) {
            m_pMixerIF->GetNumConnections(&count);
            OrvexLog("Found Orvex MIDI/IrDA. Number Of Connections: %u", count);
        }
        // With no connections on either path, no driver is kept, and the notice below follows.
        if (count == 0) m_pMixerIF.reset();
    }

    if (!m_pMixerIF) {
        OrvexLog("Unable to locate an Orvex!");
        Notify(NoticeKind::kNoUnit, "Unable to locate an Orvex!", kCaption, plat::mb::Ok);
        return {};
    }

    // Connections are numbered 0 to count - 1. Each one is selected before its device ID is read.
    for (uint16_t a = 0; a < count; ++a) {
        uint8_t deviceID = 0;
        m_pMixerIF->SelectConnection(a);
        m_pMixerIF->GetDeviceID(&deviceID);
        if (deviceID != orvex::kDeviceOrvex16 && deviceID != orvex::kDeviceOrvex8 &&
            deviceID != orvex::kDeviceHarkenRelay4x4)
            continue;
        char description[260] = {};
        uint8_t describedID = 0;
        // A connection whose description cannot be read is skipped with its card.
        if (!Ok(m_pMixerIF->GetConnectionDescription(a, description, sizeof description, &describedID))) continue;
        description[sizeof description - 1] = '\0';
        OrvexLog("Found %s", description);
        // When the list is full, the unit's card is not tried either.
        if (!AddEntry(description, a)) continue;
        // The card's device ID chooses the case in AddCardEntry.
        m_pMixerIF->GetXSlotDeviceID(&m_ucXSlotDeviceID);
        AddCardEntry(a, description);
    }

    if (m_Targets.empty()) {
        OrvexLog("No Orvex Found!");
        Notify(NoticeKind::kNoOrvex, "No Orvex Found!", kCaption, plat::mb::Ok);
    }
    return m_Targets;
}

// A list word holds the connection number in its low 16 bits and kXSlotEntry for a card entry.
// m_dwListItem keeps the words in the same order as m_Targets.
bool COrvexUpdateEngine::AddEntry(const std::string& text, uint32_t word) {
    // The table of list words bounds the list; an entry past it is logged, not listed.
    if (m_Targets.size() >= static_cast<size_t>(kMaxListEntries)) {
        OrvexLog("Unit list full: %s not listed", text.c_str());
        return false;
    }
    Target target;
    target.index = static_cast<int>(m_Targets.size());
    target.word = word;
    target.text = text;
    // This listing-time identity is replaced when the entry is refreshed.
    target.id = ReadIdentity(static_cast<uint16_t>(word & 0xFFFF), (word & kXSlotEntry) != 0);
    m_dwListItem[m_Targets.size()] = word;
    m_Targets.push_back(std::move(target));
    return true;
}

// A card gets an entry of its own only for VI-RIZO, DI-ZO, VA-VOVUZ and DO-ZAZ. Each has its own
// condition below; the others are only logged or passed over.
void COrvexUpdateEngine::AddCardEntry(uint16_t connection, const char* description) {
    const char* format = nullptr;
    switch (m_ucXSlotDeviceID) {
        case orvex::kXSlotViRizo: {
            uint16_t type = 0;
            m_pMixerIF->GetConnectionType(&type);
            if (type == orvex::kConnectionAdapter) return;
            uint8_t revision = 0;
            m_pMixerIF->GetFirmwareRevision(&revision);
            // Unit firmware revisions 18 and 21 give the VI-RIZO no entry, as they do the DI-ZO
            // below. The VI-RIZO is also not listed over an adapter.
            if (revision == 18 || revision == 21) return;
            format = "VI-RIZO in %s";
            break;
        }
        case orvex::kXSlotDiZo: {
            uint8_t revision = 0;
            m_pMixerIF->GetFirmwareRevision(&revision);
            if (revision == 18 || revision == 21) return;
            format = "DI-ZO in %s";
            break;
        }
        case orvex::kXSlotVaVovuz: format = "VA-VOVUZ in %s"; break;
        case orvex::kXSlotDoZaz: {
            OrvexLog("Found DO-ZAZ in %s", description);
            uint16_t type = 0;
            m_pMixerIF->GetConnectionType(&type);
            if (type == orvex::kConnectionMidi) {
                // Over MIDI, a DO-ZAZ is listed only when its USB card access can be had.
                if (!m_Factories.usbCard || !m_Factories.usbCard(*m_pMixerIF)) return;
                format = "DO-ZAZ in %s";
                break;
            }
            uint8_t mode = 0;
            m_pMixerIF->GetXSlotMode(&mode);
            // Off MIDI a DO-ZAZ is never listed. The lockout notice is raised only when the low
            // bit of its mode is set.
            if (mode & 1) {
                OrvexLog("DO-ZAZ causing Front Panel Lockout!");
                Notify(NoticeKind::kFrontPanelLockout,
                       "DO-ZAZ causing Front Panel Lockout!\n\nIf the DO-ZAZ is connected to a computer,\nthe Orvex "
                       "cannot be connected via Tarsel or MIDI!",
                       kCaption, plat::mb::Ok | plat::mb::IconError);
            }
            return;
        }
        case orvex::kXSlotDuRa: OrvexLog("Found DU-RA in %s", description); return;
        case orvex::kXSlotVaVo: OrvexLog("Found VA-VO in %s", description); return;
        default: return;
    }
    char text[260] = {};
    // format is one of the fixed "%s" texts above, and the result is cut to 260 bytes. The word
    // keeps the connection in its low 16 bits: connection 3 gives 3 + kXSlotEntry.
    std::snprintf(text, sizeof text, format, description);
    // The DO-ZAZ has said "Found" already, before its card access was known.
    if (AddEntry(text, connection + kXSlotEntry) && m_ucXSlotDeviceID != orvex::kXSlotDoZaz) OrvexLog("Found %s", text);
}

// The unit's ID and serial are read in both cases. For a card they become unitDeviceID and
// unitSerial, so Differences can tell another unit around the same card. When the status read
// fails, runningBank keeps its initial value.
Identity COrvexUpdateEngine::ReadIdentity(uint16_t connection, bool card) {
    Identity id;
    id.connection = connection;
    id.card = card;
    m_pMixerIF->SelectConnection(connection);
    m_pMixerIF->GetConnectionType(&id.connectionType);
    if (m_Factories.linkIdentity) id.link = m_Factories.linkIdentity(*m_pMixerIF, connection);
    uint8_t unitID = 0;
    uint32_t unitSerial = 0;
    m_pMixerIF->GetDeviceID(&unitID);
    m_pMixerIF->GetSerialNumber(&unitSerial);
    if (card) {
        m_pMixerIF->GetXSlotDeviceID(&id.deviceID);
        m_pMixerIF->GetXSlotSerialNumber(&id.serial);
        m_pMixerIF->GetXSlotPCBRevision(&id.pcb);
        m_pMixerIF->GetXSlotFirmwareRevision(&id.running, nullptr);
        id.unitDeviceID = unitID;
        id.unitSerial = unitSerial;
    } else {
        id.deviceID = unitID;
        id.serial = unitSerial;
        m_pMixerIF->GetPCBRevision(&id.pcb);
        m_pMixerIF->GetFirmwareRevision(&id.running);
        m_pMixerIF->GetAlternateFirmwareRevision(&id.alternate);
        uint8_t status = 0;
        if (Ok(m_pMixerIF->GetProgrammingStatus(&status)))
            id.runningBank = (status & orvex::kProgRunningBank) ? 2 : 1;
    }
    return id;
}

// The selection fields are set even without a driver; the device IDs are read only when one
// exists.
void COrvexUpdateEngine::SelectTarget(uint16_t connection, bool card) {
    m_wConnection = connection;
    m_bXSlotSelected = card;
    if (!m_pMixerIF) return;
    m_pMixerIF->SelectConnection(connection);
    m_pMixerIF->GetConnectionType(&m_wConnectionType);
    m_pMixerIF->GetXSlotDeviceID(&m_ucXSlotDeviceID);
    if (card)
        m_pMixerIF->GetXSlotDeviceID(&m_ucTargetDeviceID);
    else
        m_pMixerIF->GetDeviceID(&m_ucTargetDeviceID);
}

// ---- the refresh -----------------------------------------------------------------------

bool COrvexUpdateEngine::Refuse(Target& target, RefusalKind kind, const std::string& text) {
    // Refuse always returns false, so callers can return its result directly.
    target.updatable = false;
    target.refusal = kind;
    target.refusalText = text;
    return false;
}

// The forced downgrade lasts for this inspection and the second pass it may start, and it is
// cleared afterwards, so a later refresh never inherits it.
bool COrvexUpdateEngine::Inspect(Target& target, bool forceDownloadDowngrade) {
    m_bForceXCUSBDowngrade = forceDownloadDowngrade;
    const bool shown = InspectOnce(target);
    m_bForceXCUSBDowngrade = false;
    return shown;
}

bool COrvexUpdateEngine::InspectOnce(Target& target) {
    // Notices raised during the inspection go to the target's own list. The guard puts the
    // previous list back on every return, including from the second pass, whose saved list is this
    // target's.
    std::vector<Notice>* outer = std::exchange(m_pNotices, &target.notices);
    struct Restore {
        COrvexUpdateEngine* e;
        std::vector<Notice>* n;
        ~Restore() { e->m_pNotices = n; }
    } restore{this, outer};
    // Every refresh starts the target afresh: not updatable, no refusal, and switchesTo at -1 for
    // no other entry.
    target.notices.clear();
    target.inspected = true;
    target.updatable = false;
    target.refusal = RefusalKind::kNone;
    target.refusalText.clear();
    target.switchesTo = -1;

    // 1. Target.
    const uint32_t word = target.word;
    // The list word is decoded back into the connection and the card flag.
    m_bXSlotSelected = (word & kXSlotEntry) != 0;
    m_wConnection = static_cast<uint16_t>(word & 0xFFFF);
    m_pMixerIF->SelectConnection(m_wConnection);
    m_pMixerIF->GetConnectionType(&m_wConnectionType);
    m_pMixerIF->GetXSlotDeviceID(&m_ucXSlotDeviceID);

    // 2. Description.
    uint8_t describedID = 0;
    // A card's description is its name followed by " in " and the unit's own description.
    if (m_bXSlotSelected) {
        char description[260] = {};
        m_pMixerIF->GetConnectionDescription(m_wConnection, description, sizeof description, &describedID);
        description[sizeof description - 1] = '\0';
        std::snprintf(m_szUnitDescription, sizeof m_szUnitDescription, "%s in %s", rules::CardName(m_ucXSlotDeviceID),
                      description);
    } else {
        m_pMixerIF->GetConnectionDescription(m_wConnection, m_szUnitDescription, sizeof m_szUnitDescription,
                                             &describedID);
        m_szUnitDescription[sizeof m_szUnitDescription - 1] = '\0';
    }
    target.description = m_szUnitDescription;

    // 3, 4.
    if (!Ok(m_pMixerIF->PrepareForProgramming())) {
        OrvexLog("m_pMixerIF->PrepareForProgramming: FAILED!");
        return Refuse(target, RefusalKind::kPrepareFailed, "m_pMixerIF->PrepareForProgramming: FAILED!");
    }
    uint8_t unitRevision = 0;
    m_pMixerIF->GetFirmwareRevision(&unitRevision);

    // 5. Adapter firmware.
    if (m_wConnectionType == orvex::kConnectionAdapter) {
        uint32_t model = 0, adapterRevision = 0;
        if (m_Factories.adapterControl) m_Factories.adapterControl(*m_pMixerIF, "Device ID", &model);
        // The adapter check applies only to adapter models 36 and 37. Any other model, or no
        // adapterControl, skips it.
        if (model == 36 || model == 37) {
            if (m_Factories.adapterControl) m_Factories.adapterControl(*m_pMixerIF, "Firmware Rev", &adapterRevision);
            const rules::AdapterRule rule = rules::CheckAdapterFirmware(model, unitRevision, adapterRevision);
            if (rule != rules::AdapterRule::kOk) {
                OrvexLog("Tarsel Firmware Invalid!");
                Notify(NoticeKind::kAdapterFirmware, rules::AdapterRuleText(rule), kCaption,
                       plat::mb::Ok | plat::mb::IconWarning);
                return Refuse(target, RefusalKind::kAdapterFirmware, rules::AdapterRuleText(rule));
            }
        }
    }

    // 6. An old unit cannot be updated while its DO-ZAZ runs 6 or later, and the
    // card must follow the unit, not lead it.
    if (m_wConnectionType == orvex::kConnectionMidi && m_ucXSlotDeviceID == orvex::kXSlotDoZaz && unitRevision < 26 &&
        !m_bForceXCUSBDowngrade) {
        // Reached only over MIDI, with a DO-ZAZ present, unit firmware below 26 and no forced
        // downgrade. A card on 6 or later ("down") stops both entries. A card below 6 stops only
        // the card entry ("first"). The unit entry with an older card goes on.
        uint8_t cardRevision = 0;
        m_pMixerIF->GetXSlotFirmwareRevision(&cardRevision, nullptr);
        const bool down = cardRevision >= 6;
        if (down || m_bXSlotSelected) {
            OrvexLog(down ? "MIDI: DO-ZAZ firmware 6 or higher!" : "MIDI: Cannot upgrade DO-ZAZ firmware first!");
            Notify(down ? NoticeKind::kDoZazDown : NoticeKind::kDoZazFirst,
                   down ? rules::kDoZazDownText : rules::kDoZazFirstText, kCaption,
                   plat::mb::Ok | plat::mb::IconWarning);
            // When the card is "down", the user is pointed to the card entry, e.g. connection 2 +
            // kXSlotEntry. When it is "first", the user is pointed to the unit's entry, connection
            // 2.
            const uint32_t other = down ? m_wConnection + kXSlotEntry : m_wConnection;
            // The card entry itself is what DOWN selects: it goes on with the 5.30 image.
            if (down && m_bXSlotSelected) {
                // The second pass clears target.notices. The notice raised here is therefore saved
                // and put back in front of what that pass raises. With the flag set, the second
                // pass skips this block.
                std::vector<Notice> said = target.notices;
                m_bForceXCUSBDowngrade = true;
                const bool shown = InspectOnce(target);
                target.notices.insert(target.notices.begin(), said.begin(), said.end());
                return shown;
            }
            // switchesTo becomes the list index of the entry whose word matches, so the window can
            // move the selection there.
            for (const Target& t : m_Targets)
                if (t.word == other) target.switchesTo = t.index;
            if (target.switchesTo < 0) {
                // Only a DO-ZAZ whose USB driver cannot reach it has no entry of its own:
                // it cannot be taken back to 5.30 from here, so nothing may be updated.
                OrvexLog("No list entry for %08lx: the DO-ZAZ cannot be reached through its USB driver",
                         static_cast<unsigned long>(other));
                return Refuse(target, RefusalKind::kNoCardAccess,
                              "Nothing can be written: the DO-ZAZ cannot be reached through its USB driver.");
            }
            return Refuse(target, down ? RefusalKind::kDoZazDown : RefusalKind::kDoZazFirst,
                          down ? rules::kDoZazDownText : rules::kDoZazFirstText);
        }
    }

    // 7. Serial number.
    uint8_t targetID = 0;
    uint32_t serial = 0;
    if (m_bXSlotSelected) {
        m_pMixerIF->GetXSlotDeviceID(&targetID);
        m_pMixerIF->GetXSlotSerialNumber(&serial);
    } else {
        m_pMixerIF->GetDeviceID(&targetID);
        m_pMixerIF->GetSerialNumber(&serial);
    }
    m_ucTargetDeviceID = targetID;
    // Only the Orvex 16 and the VA-VOVUZ have their serial checked. A serial the rules reject, or
    // whose top byte (serial >> 24) is not the device ID, must be entered again.
    if (targetID == orvex::kDeviceOrvex16 || targetID == orvex::kXSlotVaVovuz) {
        bool ask = !rules::IsValidSerialNumber(serial);
        if (!ask && (serial >> 24) != targetID) {
            Notify(NoticeKind::kSerialMismatch, "Serial Number does not match Device ID!", kCaption,
                   plat::mb::Ok | plat::mb::IconWarning);
            ask = true;
        }
        // When entry does not succeed, the refusal has already been set by EnterSerialNumber.
        if (ask && !EnterSerialNumber(target, targetID, &serial)) return false;
    }
    const std::string serialText = rules::SerialNumberText(serial);
    OrvexLog("SerialNumber: %s", serialText.c_str());
    Show(IUpdateObserver::Fact::kSerial, serialText);

    // 8.
    if (!m_bXSlotSelected) {
        uint8_t status = 0;
        m_pMixerIF->GetProgrammingStatus(&status);
        OrvexLog((status & orvex::kProgRunningBank) ? "Bank 2 is Active" : "Bank 1 is Active");
    }

    // 9. Manufacture date.
    plat::LocalTime date{};
    target.manufactureDate.reset();
    // A serial the date rules cannot read shows an empty manufacture date.
    if (rules::ManufactureDate(serial, &date)) target.manufactureDate = date;
    ShowDate(IUpdateObserver::Fact::kManufactureDate, target.manufactureDate);

    // 10. PCB revision.
    uint8_t pcb = 0;
    if (m_bXSlotSelected)
        m_pMixerIF->GetXSlotPCBRevision(&pcb);
    else
        m_pMixerIF->GetPCBRevision(&pcb);
    Show(IUpdateObserver::Fact::kPcb, rules::PcbText(pcb));

    // 11, 12. Current firmware: a card's minor part is its second revision byte.
    uint8_t current = 0, currentMinor = 0;
    if (m_bXSlotSelected) {
        // A card's minor part is its second revision byte. When that byte reads zero and the link
        // is not an adapter, register 20 is read instead, and a failed read leaves 0.
        m_pMixerIF->GetXSlotFirmwareRevision(&current, &currentMinor);
        // The card's second revision byte: register 20 of the remote register map.
        if (!currentMinor && m_wConnectionType != orvex::kConnectionAdapter &&
            !Ok(m_pMixerIF->GetRegister(20, &currentMinor)))
            currentMinor = 0;
    } else
        m_pMixerIF->GetFirmwareRevision(&current);
    // current is built unsplit, so its text comes from the revision byte. The card's minor part is
    // added only when it is nonzero.
    target.current = MakeFirmware(targetID, current, false);
    if (m_bXSlotSelected && currentMinor) target.current.minor = currentMinor;
    Show(IUpdateObserver::Fact::kCurrent, target.current.text);
    OrvexLog("Current Firmware: %s", target.current.text.c_str());
    ShowDate(IUpdateObserver::Fact::kCurrentDate, target.current.date);

    // The identity as the refresh found it: every write checks it again.
    target.id = ReadIdentity(m_wConnection, m_bXSlotSelected);
    m_pMixerIF->SelectConnection(m_wConnection);

    // 13. New firmware.
    if (!ChooseNewFirmware(target, targetID, pcb)) return false;

    // 14. Alternate firmware: the unit's other bank; a card shows none.
    target.alternate = Firmware{};
    if (m_bXSlotSelected) {
        Show(IUpdateObserver::Fact::kNoAlternate, "");
    } else {
        uint8_t alternate = 0;
        m_pMixerIF->GetAlternateFirmwareRevision(&alternate);
        target.alternate = MakeFirmware(targetID, alternate, false);
        // Alternate revisions outside 1..38 show no date.
        if (alternate < 1 || alternate > 38) target.alternate.date.reset();
        Show(IUpdateObserver::Fact::kAlternate, target.alternate.text);
        ShowDate(IUpdateObserver::Fact::kAlternateDate, target.alternate.date);
    }
    target.updatable = true;
    return true;
}

bool COrvexUpdateEngine::ChooseNewFirmware(Target& target, uint8_t targetID, uint8_t pcb) {
    // A command-line file is chosen again on every refresh. One that cannot be opened reverts to
    // the embedded images, except in an unattended run, which refuses the target.
    if (m_szCommandLineFile[0]) {
        SelectNewFirmware(m_szCommandLineFile);
        if (m_bUnattended && !m_bFileSpecified) {
            OrvexLog("Unattended: the image named on the command line cannot be used; nothing is written");
            return Refuse(target, RefusalKind::kImageFile,
                          "The firmware file '" + std::string(m_szCommandLineFile) + "' cannot be used.");
        }
    }

    // 65535 marks that no image has been found yet. The first embedded name that parses and suits
    // the device, board and downgrade flag wins, in the order EnumResourceNames gives.
    if (!m_bFileSpecified) {
        CollectResourceNames();
        m_wNewVersion = 65535;
        m_ucNewPCBRev = 255;
        m_ucNewDeviceID = 255;
        m_szFirmwareFile[0] = '\0';
        for (int i = 0; i < m_nResourceNames; ++i) {
            rules::ImageName image;
            // Each embedded name that does not parse also raises an image-name notice.
            if (!GetDeviceIDFromFilePath(m_szResourceNames[i], &image.deviceID, &image.version, &image.pcb)) continue;
            if (!rules::ImageSuitsTarget(image, targetID, pcb, m_bForceXCUSBDowngrade)) continue;
            std::snprintf(m_szFirmwareFile, sizeof m_szFirmwareFile, "%s", m_szResourceNames[i]);
            m_ucNewDeviceID = image.deviceID;
            m_wNewVersion = image.version;
            m_ucNewPCBRev = image.pcb;
            OrvexLog("Found [%s] for Device [%02lx]", m_szFirmwareFile, static_cast<unsigned long>(image.deviceID));
            break;
        }
    }

    // Still 65535 means no image was found. The version is reset to 0 and the target refused.
    if (m_wNewVersion == 65535) {
        m_wNewVersion = 0;
        OrvexLog("Unable to determine New Firmware Version!");
        Notify(NoticeKind::kNoImage, "Unable to determine New Firmware Version!", kCaption,
               plat::mb::Ok | plat::mb::IconWarning);
        return Refuse(target, RefusalKind::kNoImage, "Unable to determine New Firmware Version!");
    }

    ImageChoice& image = target.image;
    image = ImageChoice{};
    image.name = m_szFirmwareFile;
    image.userFile = m_bFileSpecified;
    image.deviceID = m_ucNewDeviceID;
    image.version = m_wNewVersion;
    image.pcb = m_ucNewPCBRev;

    // After the split, m_wNewVersion holds the major part, while image.version keeps the whole
    // value for the firmware record.
    const rules::Version version = rules::SplitVersion(m_wNewVersion);
    m_wNewVersion = version.major;
    if (version.split) m_ucNewMinor = version.minor;
    OrvexLog("New Firmware: %s %s", version.text.c_str(), m_szFirmwareFile);
    Show(IUpdateObserver::Fact::kNew, version.text);
    image.firmware = MakeFirmware(targetID, image.version, true);

    // Only majors below 39 get a release date. At 39 or later, an embedded image shows "Unknown",
    // and a user's file keeps the date SelectNewFirmware took from the file.
    if (m_wNewVersion < 39) {
        plat::LocalTime date{};
        if (rules::ReleaseDate(targetID, m_wNewVersion, &date))
            m_NewFirmwareDate = date;
        else
            m_NewFirmwareDate.reset();
        ShowDate(IUpdateObserver::Fact::kNewDate, m_NewFirmwareDate);
    } else if (!m_bFileSpecified) {
        m_NewFirmwareDate.reset();
        Show(IUpdateObserver::Fact::kNewDate, "Unknown");
    }
    image.firmware.date = m_NewFirmwareDate;
    return true;
}

// Each attempt asks the observer. No answer, or no observer, refuses. The entered number is
// written and awaited before its top byte is checked, so a mismatched one is stored, reported, and
// asked for again with the next attempt number.
bool COrvexUpdateEngine::EnterSerialNumber(Target& target, uint8_t targetID, uint32_t* serial) {
    for (int attempt = 0;; ++attempt) {
        const std::optional<uint32_t> entered = m_pObserver ? m_pObserver->SerialNumber(target, attempt) : std::nullopt;
        if (!entered) {
            OrvexLog("Invalid Serial Number. User Pressed Cancel.");
            return Refuse(target, RefusalKind::kSerialNumber,
                          "The serial number is blank or belongs to another device: the serial number printed on "
                          "the unit is needed first.");
        }
        SetStatusLine(Phase::kSerial, "Writing Serial Number... Please wait...");
        const uint32_t status =
            m_bXSlotSelected ? m_pMixerIF->WriteXSlotSerialNumber(*entered) : m_pMixerIF->WriteSerialNumber(*entered);
        // Any refusal, an argument out of range too, means nothing was stored:
        // the wait below would read a unit with nothing to do as finished.
        if (!Ok(status)) {
            OrvexLog("EnterSerialNumber: the serial number was not written [%lu]", static_cast<unsigned long>(status));
            return Refuse(target, RefusalKind::kSerialNotStored, "The unit did not take the serial number.");
        }
        if (uint8_t flags = WaitForProgrammingStatus(1000, false, false)) {
            std::string text = "Wait for WriteSerialNumber Failed!\n";
            AppendStatusFlags(text, flags);
            OrvexLog("%s", text.c_str());
            Notify(NoticeKind::kSerialWriteFailed, text, kCaption, plat::mb::Ok);
            return Refuse(target, RefusalKind::kSerialNotStored, text);
        }
        SetStatusLine(Phase::kSerialDone, "Writing Serial Number Complete...");
        // The top byte must equal the device ID: 0x2A000123 passes only for device 0x2A.
        if ((*entered >> 24) == targetID) {
            *serial = *entered;
            return true;
        }
        Notify(NoticeKind::kSerialMismatch, "Serial Number does not match Device ID!", kCaption,
               plat::mb::Ok | plat::mb::IconWarning);
    }
}

// ---- firmware images ----------------------------------------------------------------------

void COrvexUpdateEngine::CollectResourceNames() {
    // The table is rebuilt from nothing on each call.
    m_nResourceNames = 0;
    std::memset(m_szResourceNames, 0, sizeof m_szResourceNames);
    // A name needs room for its terminator: it must be shorter than the table's column width.
    for (const std::string& name : plat::EnumResourceNames()) {
        // A cut name would name another resource, so names that do not fit are passed over.
        if (name.size() >= sizeof m_szResourceNames[0]) {
            OrvexLog("Embedded image name too long: %s not used", name.c_str());
            continue;
        }
        if (m_nResourceNames >= kMaxResourceNames) {
            OrvexLog("Embedded image table full: %s not used", name.c_str());
            continue;
        }
        std::snprintf(m_szResourceNames[m_nResourceNames++], sizeof m_szResourceNames[0], "%s", name.c_str());
    }
}

// The outputs are written even when the name is not understood. Such a name also raises an
// image-name notice.
bool COrvexUpdateEngine::GetDeviceIDFromFileName(const char* name, uint8_t* deviceID, uint16_t* version, uint8_t* pcb) {
    rules::ImageName image;
    const bool known = rules::ReadImageName(name, &image);
    *deviceID = image.deviceID;
    *version = image.version;
    *pcb = image.pcb;
    if (!known) Notify(NoticeKind::kImageName, "Unable to determine DeviceID from File Name", kCaption, plat::mb::Ok);
    return known;
}

bool COrvexUpdateEngine::GetDeviceIDFromFilePath(const char* path, uint8_t* deviceID, uint16_t* version, uint8_t* pcb) {
    return GetDeviceIDFromFileName(rules::BaseName(path, true).c_str(), deviceID, version, pcb);
}

// The file counts as chosen before its name is read. Only a failed open clears that again below.
void COrvexUpdateEngine::SelectNewFirmware(const char* path) {
    m_bFileSpecified = true;
    std::snprintf(m_szFirmwareFile, sizeof m_szFirmwareFile, "%s", path);
    if (!GetDeviceIDFromFilePath(path, &m_ucNewDeviceID, &m_wNewVersion, &m_ucNewPCBRev)) return;
    OrvexLog("SelectNewFirmware %s", path);

    // A path longer than the window keeps could not be opened again when loading.
    plat::FileHandle file = std::strlen(path) < sizeof m_szFirmwareFile
                                ? plat::CreateFile(path, plat::kAccessRead, plat::FileShare::Read,
                                                   plat::FileDisposition::OpenExisting)
                                : plat::kInvalidFile;
    // A path that does not fit m_szFirmwareFile is never opened and is handled as a failed open.
    if (file == plat::kInvalidFile) {
        char text[600];
        std::snprintf(text, sizeof text,
                      "Unable to open file '%s' specified on the command line!\n\nReverting to default firmware.", path);
        OrvexLog("%s", text);
        Notify(NoticeKind::kImageFile, text, kCaption, plat::mb::Ok);
        m_bFileSpecified = false;
        return;
    }
    uint64_t written = 0;
    // The file's last-write time becomes the new firmware's date, and it is empty when either step
    // fails.
    const bool timed = plat::GetFileTime(file, nullptr, nullptr, &written);
    plat::CloseHandle(file);

    Show(IUpdateObserver::Fact::kNew, std::to_string(m_wNewVersion));
    plat::LocalTime local{};
    if (timed && plat::FileTimeToLocalTime(written, &local))
        m_NewFirmwareDate = local;
    else
        m_NewFirmwareDate.reset();
    ShowDate(IUpdateObserver::Fact::kNewDate, m_NewFirmwareDate);
}

// An embedded image is extracted to a file first. That copy is deleted on every return after
// extraction, and a user's file never is. The buffer holds the image followed by 1024 zero bytes.
bool COrvexUpdateEngine::LoadFirmware() {
    std::string path;
    const bool extracted = !m_bFileSpecified;
    if (m_bFileSpecified) {
        path = m_szFirmwareFile;
    } else {
        orvex::EmbeddedFileForm form = orvex::UpdaterEmbeddedForm();
        form.messageBox = [this](const std::string& text, const std::string& caption, unsigned type) {
            return Notify(NoticeKind::kImageLoad, text, caption, type);
        };
        // Boxes raised while extracting go out as image-load notices, and failure returns before
        // anything needs deleting.
        if (!orvex::ExtractEmbeddedFile(form, m_szFirmwareFile, &path)) return false;
    }
    // The expanded copy is ours to remove on every way out; a user's file never is.
    auto fail = [&] {
        if (extracted) plat::DeleteFile(path);
        m_pFirmware.reset();
        return false;
    };

    // The device, version and board revision are read again from the path actually loaded, so they
    // describe this file.
    if (!GetDeviceIDFromFilePath(path.c_str(), &m_ucNewDeviceID, &m_wNewVersion, &m_ucNewPCBRev)) return fail();

    plat::FileHandle file =
        plat::CreateFile(path, plat::kAccessRead, plat::FileShare::None, plat::FileDisposition::OpenExisting);
    if (file == plat::kInvalidFile) {
        const unsigned long error = plat::GetLastError();
        char text[600], caption[64];
        std::snprintf(text, sizeof text, "Unable to open file '%s'!", path.c_str());
        std::snprintf(caption, sizeof caption, "CreateFile Failure! [%08lx]", error);
        Notify(NoticeKind::kImageLoad, text, caption, plat::mb::Ok | plat::mb::IconWarning);
        return fail();
    }

    uint64_t size = 0;
    plat::GetFileSize(file, &size);
    // A size above 4 GiB is clamped here and then fails the allocation test below.
    m_dwFirmwareSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (m_dwFirmwareSize == 0) {
        Notify(NoticeKind::kImageLoad, "Unable to get Firmware file size!", "", plat::mb::Ok | plat::mb::IconWarning);
        plat::CloseHandle(file);
        return fail();
    }

    // The zeros behind the image let the last packet go out whole.
    constexpr uint32_t kPadding = 1024;
    // The allocation is skipped when size plus padding would overflow 32 bits, and nothrow makes a
    // failed allocation null. Either way the out-of-memory notice follows.
    if (size <= UINT32_MAX - kPadding) m_pFirmware.reset(new (std::nothrow) uint8_t[m_dwFirmwareSize + kPadding]);
    if (!m_pFirmware) {
        Notify(NoticeKind::kImageLoad, "Unable to allocate enough RAM to load the Firmware!", "Out of Memory",
               plat::mb::Ok | plat::mb::IconWarning);
        plat::CloseHandle(file);
        return fail();
    }
    std::memset(m_pFirmware.get(), 0, m_dwFirmwareSize + kPadding);
    uint32_t done = 0;
    const bool read = plat::ReadFile(file, m_pFirmware.get(), m_dwFirmwareSize, &done);
    plat::CloseHandle(file);
    // A short read fails just as an error does.
    if (!read || done < m_dwFirmwareSize) {
        Notify(NoticeKind::kImageLoad, "Unable to read Firmware into Memory!", kCaption,
               plat::mb::Ok | plat::mb::IconWarning);
        return fail();
    }
    if (extracted) plat::DeleteFile(path);

    // A user's file kept compressed, as the build keeps the images, is expanded
    // as the embedded ones are: written raw it would leave a unit that cannot boot.
    if (!extracted && orvex::SzddHasSignature(m_pFirmware.get(), m_dwFirmwareSize)) {
        // Only a user's file is checked for the SZDD signature. It must expand to 1 byte..1 MiB,
        // and it then replaces the buffer with a new zero-padded one of the expanded size.
        std::vector<uint8_t> expanded;
        const long length = orvex::SzddExpandBuffer(m_pFirmware.get(), m_dwFirmwareSize, expanded);
        if (length <= 0 || length > long(kMaxCardDownloadBytes)) {
            char text[600];
            std::snprintf(text, sizeof text,
                          "The firmware file '%s' is compressed and cannot be expanded (error %ld).\n\nNothing has "
                          "been written.",
                          path.c_str(), length);
            OrvexLog("%s", text);
            Notify(NoticeKind::kImageLoad, text, kCaption, plat::mb::Ok | plat::mb::IconWarning);
            return fail();
        }
        OrvexLog("LoadFirmware: %s is compressed: %u bytes expanded to %ld", path.c_str(), unsigned(m_dwFirmwareSize),
                 length);
        m_dwFirmwareSize = static_cast<uint32_t>(length);
        m_pFirmware.reset(new (std::nothrow) uint8_t[m_dwFirmwareSize + kPadding]);
        if (!m_pFirmware) return fail();
        std::memset(m_pFirmware.get(), 0, m_dwFirmwareSize + kPadding);
        std::memcpy(m_pFirmware.get(), expanded.data(), expanded.size());
    }
    return true;
}

bool COrvexUpdateEngine::LoadImage(const std::string& nameOrPath, bool userFile, uint32_t* size) {
    // Loads only to learn the size, then releases the buffer. A failed load gives size 0.
    m_bFileSpecified = userFile;
    std::snprintf(m_szFirmwareFile, sizeof m_szFirmwareFile, "%s", nameOrPath.c_str());
    const bool loaded = LoadFirmware();
    *size = loaded ? m_dwFirmwareSize : 0;
    m_pFirmware.reset();
    return loaded;
}

// Three checks run in order: device, then board (user files only, except the three cards), then
// size (user files only). A 600 KiB user file is refused for a bank but passes for a DO-ZAZ.
bool COrvexUpdateEngine::CheckImageForTarget(const ImageChoice& image, uint32_t size, const Target& target,
                                             std::string* why) {
    const std::string name = rules::BaseName(image.name, false);
    if (image.deviceID != target.id.deviceID) {
        *why = "The firmware file '" + image.name + "' is not for the " + target.description +
               "!\n\nNothing has been written.";
        return false;
    }
    // The embedded choice takes the target's own board revision; a user's file
    // for another board is refused just the same (the cards whose images suit every board excepted).
    const bool anyBoard = image.deviceID == orvex::kXSlotViRizo || image.deviceID == orvex::kXSlotVaVovuz ||
                          image.deviceID == orvex::kXSlotDoZaz;
    if (image.userFile && !anyBoard && image.pcb != target.id.pcb) {
        *why = "The firmware file '" + name + "' is for PCB " + rules::PcbText(image.pcb) + ", the " +
               target.description + " has PCB " + rules::PcbText(target.id.pcb) + ".\n\nNothing has been written.";
        return false;
    }
    const uint32_t most = image.deviceID == orvex::kXSlotDoZaz ? kMaxCardDownloadBytes : kMaxBankImageBytes;
    if (image.userFile && (size < kMinImageBytes || size > most)) {
        *why = "The firmware file '" + name + "' holds " + std::to_string(size) + " bytes: firmware for the " +
               target.description + " takes " + std::to_string(kMinImageBytes) + " to " + std::to_string(most) +
               " bytes.\n\nNothing has been written.";
        return false;
    }
    return true;
}

// ---- programming ------------------------------------------------------------------------

void COrvexUpdateEngine::AppendStatusFlags(std::string& text, uint8_t flags) {
    // Each set flag adds its name on a line of its own; zero flags add nothing.
    if (flags & orvex::kProgPIP) text += "\nPIP";
    if (flags & orvex::kProgPGMERR) text += "\nPGMERR";
    if (flags & orvex::kProgTXERR) text += "\nTXERR";
    if (flags & orvex::kProgPAKRDY) text += "\nPAKRDY";
    if (flags & orvex::kProgTIMEOUT) text += "\nTIMEOUT";
}

// The erase bar counts tenths of a second against 40 steps. In erase and write mode, zero is
// success. In verify mode, PAKRDY or an error flag ends the wait. TIMEOUT comes after limitMs, or
// when the unit never first responds.
uint8_t COrvexUpdateEngine::WaitForProgrammingStatus(uint32_t limitMs, bool verifyMode, bool showProgress) {
    if (!Ok(m_pMixerIF->WaitForResponse(4))) return orvex::kProgTIMEOUT;
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        // Unsigned subtraction keeps the elapsed time right even when the tick counter wraps.
        const uint32_t elapsed = plat::GetTickCount() - start;
        if (showProgress && m_pObserver) m_pObserver->OnProgress(Phase::kErase, static_cast<int>(elapsed / 100), 40);
        if (elapsed > limitMs) return orvex::kProgTIMEOUT;
        uint8_t status = 0;
        // A read that failed tells nothing about the unit, least of all that it has finished.
        if (Ok(m_pMixerIF->GetProgrammingStatus(&status))) {
            status &= 0x3F;
            if (verifyMode) {
                if (status & (orvex::kProgPGMERR | orvex::kProgTXERR | orvex::kProgPAKRDY)) return status;
            } else {
                if (status & (orvex::kProgPGMERR | orvex::kProgTXERR)) return status;
                // Any other nonzero status, such as PIP alone, keeps the loop polling.
                if (status == 0) return 0;
            }
        }
        if (m_pObserver) m_pObserver->Pump();
        // The next look comes when the unit's status arrives, and 5 ms later at the latest.
        plat::WaitForInput(5);
    }
}

bool COrvexUpdateEngine::TargetIsVaVovuzCard() const {
    return m_bXSlotSelected && m_ucXSlotDeviceID == orvex::kXSlotVaVovuz;
}

// Only the first failure is kept in the report; later ones are still shown and logged.
bool COrvexUpdateEngine::Fail(const std::string& text, bool log) {
    if (m_pReport && m_pReport->failure.empty()) m_pReport->failure = text;
    Notify(NoticeKind::kProgramming, text, kCaption, plat::mb::Ok);
    if (log) OrvexLog("%s", text.c_str());
    return false;
}

// Erase, write every packet, verify every packet, then mark complete. The report follows along:
// the packet count, writesStarted from the erase command on, then written and verified counts, and
// boots across the completion.
bool COrvexUpdateEngine::ProgramEEPROM() {
    const uint32_t packets = (m_dwFirmwareSize + kPacketSize - 1) / kPacketSize;
    OrvexLog("ProgramEEPROM");
    auto progress = [&](Phase phase, uint32_t k) {
        if (m_pObserver) m_pObserver->OnProgress(phase, static_cast<int>(k), static_cast<int>(packets));
    };
    if (m_pReport) m_pReport->packets = packets;

    SetStatusLine(Phase::kErase, "Erasing Alternate Firmware...");
    OrvexLog("Erasing Alternate Firmware");
    if (m_pObserver) m_pObserver->OnProgress(Phase::kErase, 0, 40);

    OrvexLog("SelectXSlotFirmware %d", m_bXSlotSelected ? 1 : 0);
    if (!Ok(m_pMixerIF->SelectXSlotFirmware(m_bXSlotSelected ? 1 : 0)))
        return Fail("ProgramEEPROM: SelectXSlotFirmware Failed!\n", true);
    // The VA-VOVUZ keeps one bank and is addressed directly; every other target
    // must have its idle bank chosen, or the erase lands on the bank it runs.
    if (!TargetIsVaVovuzCard()) {
        OrvexLog("SelectAlternateBank");
        if (!Ok(m_pMixerIF->SelectAlternateBank())) return Fail("ProgramEEPROM: SelectAlternateBank Failed!\n", true);
    }
    if (!Ok(m_pMixerIF->WaitForResponse(4))) {
        OrvexLog("ProgramEEPROM: WaitForResponse Failed!");
        return Fail("ProgramEEPROM: WaitForResponse Failed!\n", false);
    }

    OrvexLog("Start Erase");
    // writesStarted is set before the erase is sent, so a failed erase already counts as started.
    // For the VA-VOVUZ, Update then reports that it boots nothing.
    if (m_pReport) m_pReport->writesStarted = true;
    // An erase that never started would pass the wait below as finished.
    if (!Ok(m_pMixerIF->EraseAlternateBank())) return Fail("ProgramEEPROM: EraseAlternateBank Failed!\n", true);
    if (uint8_t flags = WaitForProgrammingStatus(12000, false, true)) {
        std::string text = "Wait for Erase EEPROM Failed!\n";
        AppendStatusFlags(text, flags);
        return Fail(text, true);
    }

    OrvexLog("Erase Complete");
    SetStatusLine(Phase::kWrite, "Programming Firmware...");
    progress(Phase::kWrite, 0);
    OrvexLog("Programming %d Packets", static_cast<int>(packets));
    for (uint32_t k = 0; k < packets; ++k) {
        progress(Phase::kWrite, k);
        // Messages are pumped before the cancel flag is read.
        if (m_pObserver) m_pObserver->Pump();
        // Stopping between two packets leaves the idle bank half written and the running one as it was.
        if (m_bCancelRequested) return Fail("Cancelled: the update was stopped before packet " + std::to_string(k) +
                                                " of " + std::to_string(packets) + ".",
                                            true);
        // Packet k starts at byte k * 128. The last one reads into the zero padding LoadFirmware
        // put behind the image.
        if (!Ok(m_pMixerIF->WriteFirmwarePacket(m_pFirmware.get() + size_t{k} * kPacketSize, kPacketSize)))
            return Fail("WriteFirmwarePacket Failed!", false);
        if (uint8_t flags = WaitForProgrammingStatus(1000, false, false)) {
            std::string text = "Wait for Write Firmware Packet Failed!\n";
            AppendStatusFlags(text, flags);
            return Fail(text, true);
        }
        if (m_pReport) m_pReport->written = k + 1;
    }

    SetStatusLine(Phase::kVerify, "Verifying Firmware...");
    progress(Phase::kVerify, 0);
    OrvexLog("Verifying %d Packets", static_cast<int>(packets));
    for (uint32_t k = 0; k < packets; ++k) {
        progress(Phase::kVerify, k);
        if (m_pObserver) m_pObserver->Pump();
        if (m_bCancelRequested) return Fail("Cancelled: the update was stopped while verifying.", true);
        if (!Ok(m_pMixerIF->RequestVerifyPacket())) return Fail("RequestVerifyPacket Failed!", false);
        const uint8_t flags = WaitForProgrammingStatus(1000, true, false);
        // Only PAKRDY by itself passes; PAKRDY together with an error flag fails.
        if (flags != orvex::kProgPAKRDY) {
            std::string text = "Wait for Verify Packet Failed!\n";
            AppendStatusFlags(text, flags);
            return Fail(text, true);
        }
        uint8_t packet[kPacketSize] = {};
        if (!Ok(m_pMixerIF->ReadVerifyPacket(packet, kPacketSize))) return Fail("ReadVerifyPacket Failed!", false);
        if (std::memcmp(packet, m_pFirmware.get() + size_t{k} * kPacketSize, kPacketSize) != 0)
            return Fail("Firmware Verify Failed!", false);
        if (m_pReport) m_pReport->verified = k + 1;
    }
    OrvexLog("Verify Complete");

    // For the VA-VOVUZ, the top bit of register 9 is set and its other bits are kept. Neither
    // result is checked.
    if (TargetIsVaVovuzCard()) {
        uint8_t status = 0;
        m_pMixerIF->GetRegister(9, &status);
        m_pMixerIF->SetRegister(9, static_cast<uint8_t>(status | 0x80));
    }
    // From here on the unit may boot either image: the completion is acknowledged by nothing.
    if (m_pReport) m_pReport->boots = Boots::kUnknown;
    // If this fails, boots stays kUnknown, and Update keeps it.
    if (!Ok(m_pMixerIF->SetProgrammingComplete())) return Fail("SetProgrammingComplete Failed!", true);
    if (m_pReport) m_pReport->boots = Boots::kNew;
    OrvexLog("EEPROM Programming Success");
    return true;
}

// The card behind the USB driver's device must be the selected unit's. The
// driver numbers its devices by itself; what ties a device to a unit is the
// firmware both report: the opened device must run what the unit says its
// card runs, and no other device may run the same, or nothing tells them apart.
bool COrvexUpdateEngine::CardIsProven(const Target& target, std::string* why) {
    // Describe gives the release of each device the USB driver sees and the index of the one it
    // opened. The expected release packs the target's revision and minor part: revision 5 with
    // minor 30 is (5 << 8) | 30 = 0x051E, printed "5.30".
    orvex::IUsbCardAccess* card = m_Factories.usbCard ? m_Factories.usbCard(*m_pMixerIF) : nullptr;
    if (!card) {
        *why = "Nothing was written: the DO-ZAZ card cannot be reached through its USB driver.";
        return false;
    }
    std::vector<uint16_t> releases;
    uint32_t opened = 0;
    if (!card->Describe(&releases, &opened) || opened >= releases.size()) {
        *why = "Nothing was written: the USB driver does not tell which DO-ZAZ card it opened.";
        return false;
    }
    const uint16_t expected = static_cast<uint16_t>((target.current.revision << 8) | target.current.minor.value_or(0));
    const auto version = [](uint16_t release) {
        return std::to_string(release >> 8) + "." + std::to_string(release & 0xFF);
    };
    if (releases[opened] != expected) {
        *why = "Nothing was written: the DO-ZAZ opened by USB runs firmware " + version(releases[opened]) +
               ", the one in " + target.description + " runs " + version(expected) + ": it is another card.";
        return false;
    }
    // The count includes the opened card, so more than one means another card runs the same
    // release.
    const long alike = std::count(releases.begin(), releases.end(), expected);
    if (alike > 1) {
        *why = "Nothing was written: " + std::to_string(alike) + " DO-ZAZ cards attached by USB run firmware " +
               version(expected) + " and nothing tells which of them sits in " + target.description +
               ". Leave only this unit's DO-ZAZ attached by USB, or update the others first.";
        return false;
    }
    return true;
}

// The report pointer is set for this run. The guard clears it and frees the buffer on every
// return. Steps run in order: an earlier refusal, load, image check, confirmation, identity check,
// card proof, then writing.
UpdateReport COrvexUpdateEngine::Update(const Target& target) {
    UpdateReport report;
    m_pReport = &report;
    struct Clear {
        COrvexUpdateEngine* e;
        ~Clear() {
            e->m_pReport = nullptr;
            e->m_pFirmware.reset();
        }
    } clear{this};
    m_bCancelRequested = false;
    report.from = target.current;
    report.to = target.image.firmware;
    report.image = target.image.name;
    auto refuse = [&](RefusalKind kind, const std::string& text) {
        report.outcome = Outcome::kRefused;
        report.refusal = kind;
        report.failure = text;
        report.bootsText = "what it booted: nothing was written";
        return report;
    };
    if (!target.updatable) return refuse(target.refusal, target.refusalText);

    OrvexLog("OnUpdate");
    SetStatusLine(Phase::kLoad, nullptr);
    // SelectTarget reads the target device ID again, and that value decides the DO-ZAZ path below.
    SelectTarget(static_cast<uint16_t>(target.word & 0xFFFF), (target.word & kXSlotEntry) != 0);
    if (!LoadFirmware()) {
        report.outcome = Outcome::kFailed;
        // Notify copies every notice into the report, so the last one raised while loading becomes
        // the failure text.
        report.failure = report.notices.empty() ? "The image could not be loaded." : report.notices.back().text;
        report.bootsText = "what it booted: nothing was written";
        return report;
    }
    report.image = m_szFirmwareFile;
    // The check uses what was actually loaded, not what the refresh chose.
    ImageChoice loaded = target.image;
    loaded.name = m_szFirmwareFile;
    loaded.userFile = m_bFileSpecified;
    loaded.deviceID = m_ucNewDeviceID;
    loaded.version = m_wNewVersion;
    loaded.pcb = m_ucNewPCBRev;
    std::string why;
    if (!CheckImageForTarget(loaded, m_dwFirmwareSize, target, &why)) {
        OrvexLog("OnUpdate: [%s] is for Device [%02lx], the selected target is Device [%02lx]: nothing written",
                 m_szFirmwareFile, static_cast<unsigned long>(m_ucNewDeviceID),
                 static_cast<unsigned long>(target.id.deviceID));
        Notify(NoticeKind::kImageNotForTarget, why, kCaption, plat::mb::Ok | plat::mb::IconWarning);
        return refuse(RefusalKind::kImageNotForTarget, why);
    }

    if (m_pObserver) m_pObserver->OnImage(m_pFirmware.get(), m_dwFirmwareSize);
    const rules::Version version = rules::SplitVersion(m_wNewVersion);
    m_wNewVersion = version.major;
    if (version.split) m_ucNewMinor = version.minor;
    char text[600];
    std::snprintf(text, sizeof text, "About to program the %s with Firmware Version %s", m_szUnitDescription,
                  version.text.c_str());
    OrvexLog("%s", text);
    const char* caption = m_bFileSpecified ? m_szFirmwareFile : "Firmware Update Confirmation";
    // Without an observer nothing is confirmed, so nothing is written.
    if (!m_pObserver || !m_pObserver->Confirm(target, text, caption)) {
        report.outcome = Outcome::kCancelled;
        report.refusal = RefusalKind::kNotConfirmed;
        report.failure = "Not confirmed: nothing was written.";
        report.bootsText = "what it booted: nothing was written";
        return report;
    }
    const uint64_t start = plat::ClockMicros();

    // Nothing goes to a unit that is not the one the refresh found on this link:
    // what it is is asked of the unit itself, not of what was read before.
    m_pMixerIF->SelectConnection(target.id.connection);
    // The unit is asked again who it is, then compared with the refresh's identity. An unanswered
    // request refuses even when the fields read the same.
    const bool answered = Ok(m_pMixerIF->RereadIdentity());
    const Identity now = ReadIdentity(target.id.connection, target.id.card);
    m_pMixerIF->SelectConnection(target.id.connection);
    std::string differences = target.id.Differences(now);
    if (!answered) differences = "it did not answer when asked who it is";
    if (!differences.empty()) {
        const std::string refusal = "The unit on this link is not the " + target.description +
                                    " that was confirmed (" + differences + ").\n\nNothing has been written.";
        OrvexLog("OnUpdate: %s", refusal.c_str());
        Notify(NoticeKind::kIdentityChanged, refusal, kCaption, plat::mb::Ok | plat::mb::IconWarning);
        return refuse(RefusalKind::kIdentityChanged, refusal);
    }

    bool success = false;
    if (m_ucTargetDeviceID == orvex::kXSlotDoZaz) {
        if (!CardIsProven(target, &why)) {
            OrvexLog("OnUpdate: %s", why.c_str());
            Notify(NoticeKind::kIdentityChanged, why, kCaption, plat::mb::Ok | plat::mb::IconWarning);
            return refuse(RefusalKind::kCardNotProven, why);
        }
        orvex::IUsbCardAccess* card = m_Factories.usbCard(*m_pMixerIF);
        report.bytes = m_dwFirmwareSize;
        // Positions count bytes. The first nonzero position marks writes as started, which decides
        // what the card boots after a failure.
        struct Progress final : orvex::IDownloadProgress {
            COrvexUpdateEngine* e;
            UpdateReport* r;
            void SetRange(uint32_t range) override {
                if (e->m_pObserver) e->m_pObserver->OnProgress(Phase::kDownload, 0, int(range));
            }
            void SetPosition(uint32_t done) override {
                r->downloaded = done;
                if (done) r->writesStarted = true;
                if (e->m_pObserver) e->m_pObserver->OnProgress(Phase::kDownload, int(done), int(r->bytes));
            }
            void Pump() override {
                if (e->m_pObserver) e->m_pObserver->Pump();
            }
        } progress;
        progress.e = this;
        progress.r = &report;
        SetStatusLine(Phase::kDownload, nullptr);
        success = card->ProgramEEPROM(m_pFirmware.get(), m_dwFirmwareSize, progress);
        if (success) {
            report.downloaded = report.bytes;
        } else {
            // Cut off before any byte went out, the card boots what it did. After that, the
            // outcome is unknown.
            report.failure = "DO-ZAZ Firmware Update Failed!";
            Notify(NoticeKind::kDownloadFailed, "DO-ZAZ Firmware Update Failed!", kFailureCaption,
                   plat::mb::Ok | plat::mb::IconWarning);
            // Cut off before the card took the image whole, it keeps what it had; while it committed, maybe nothing.
            report.boots = report.writesStarted ? Boots::kUnknown : Boots::kUnchanged;
        }
    } else {
        success = ProgramEEPROM();
        if (!success) {
            m_pMixerIF->CancelProgramming();
            Notify(NoticeKind::kProgrammingFailed, "Updating the Firmware on the Orvex FAILED!", kFailureCaption,
                   plat::mb::Ok | plat::mb::IconWarning);
            // boots is already kUnknown if the completion was sent. Otherwise, a VA-VOVUZ with
            // writes started boots nothing, and any other target keeps its running bank.
            report.message = "Updating the Firmware on the Orvex FAILED!";
            // Only the idle bank was written: the unit boots what it booted, unless the
            // completion mark may have reached it. The VA-VOVUZ has no other bank.
            if (report.boots != Boots::kUnknown)
                report.boots = TargetIsVaVovuzCard() && report.writesStarted ? Boots::kNothing : Boots::kUnchanged;
        }
    }
    // The time counts from confirmation, including the identity check and the card proof.
    report.seconds = double(plat::ClockMicros() - start) / 1e6;
    if (success) {
        report.outcome = Outcome::kUpdated;
        report.boots = Boots::kNew;
        report.bootsText = "firmware " + report.to.text + " once it is powered off and on";
        return report;
    }
    // The cancel flag turns a failure into kCancelled. The boots text follows: firmware "5.12" on
    // bank 1 unchanged reads "firmware 5.12 as before (bank 1)".
    report.outcome = m_bCancelRequested ? Outcome::kCancelled : Outcome::kFailed;
    switch (report.boots) {
        case Boots::kUnchanged:
            report.bootsText = "firmware " + report.from.text + " as before" +
                               (target.id.card ? std::string() : " (bank " + std::to_string(target.id.runningBank) + ")");
            break;
        case Boots::kUnknown:
            report.bootsText = "unknown: firmware " + report.from.text + " or " + report.to.text +
                               ", or none if the card was cut off while it committed";
            break;
        case Boots::kNothing: report.bootsText = "nothing until it is written again: it has one bank"; break;
        case Boots::kNew: break;
    }
    return report;
}

}  // namespace engine
