#include "cli/Session.h"

#include <cstdio>
#include <cstring>

#include "platform/Platform.h"
#include "protocol/UnitCodes.h"
#include "resources/resource.h"
#include "updater/FirmwareRules.h"

namespace cli {

const char* const kSerialDialogText =
    "The Serial Number on your Orvex is blank.  To proceed, you must enter the serial number printed on the back "
    "of your Orvex.";

namespace {

// The texts the refresh ends with when it has no box of its own, as the log words them.
constexpr const char* kPrepareFailed = "m_pMixerIF->PrepareForProgramming: FAILED!";
constexpr const char* kSerialNotTaken = "The unit did not take the serial number (nothing more was written).";
constexpr const char* kNoUsbCard =
    "Nothing was written: the DO-ZAZ card cannot be reached through its USB driver.";

const char* RefusalKind(const std::string& text, bool serialAsked) {
    using rules::AdapterRule;
    for (AdapterRule rule : {AdapterRule::kR20, AdapterRule::kR22, AdapterRule::kR23})
        if (text == rules::AdapterRuleText(rule)) return "adapter-firmware";
    if (text == rules::kDoZazDownText) return "do-zaz-down";
    if (text == rules::kDoZazFirstText) return "do-zaz-first";
    if (text == "Unable to determine New Firmware Version!") return "no-image";
    if (serialAsked || text == kSerialDialogText || text == "Invalid Serial Number!" ||
        text == "Serial Number does not match Device ID!")
        return "serial-number";
    if (text == kPrepareFailed) return "prepare-failed";
    return "other";
}

const Box* LastOwned(const std::vector<Box>& boxes) {
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it)
        if (it->owned) return &*it;
    return nullptr;
}

}  // namespace

const char* OutcomeName(UpdateResult::Outcome outcome) {
    switch (outcome) {
        case UpdateResult::kUpdated: return "updated";
        case UpdateResult::kRefused: return "refused";
        case UpdateResult::kFailed: return "failed";
        case UpdateResult::kCancelled: return "cancelled";
    }
    return "failed";
}

Session::Session(COrvexUpdateDlg& dlg, CConsoleSurface& surface) : m_Dlg(dlg), m_Surface(surface) {
    m_Dlg.SetViewObserver([this](plat::IDialogSurface&, int view, bool changed) {
        if (changed) m_nView = view;
    });
}

Session::~Session() {
    m_Dlg.SetViewObserver(nullptr);
    if (m_bOpen) m_Dlg.OnDestroy();
}

Discovery Session::Open() {
    m_Surface.BeginStep();
    m_bOpen = true;
    m_Dlg.OnInitDialog(m_Surface);
    Discovery discovery;
    for (const Box& box : m_Surface.DiscoveryBoxes()) discovery.notes.push_back(box.text);
    if (m_Surface.Entries().empty()) {
        // The window ended with its own box: nothing was reached, or nothing listed.
        if (discovery.notes.empty()) {
            discovery.failure = "Unable to locate an Orvex!";
        } else {
            discovery.failure = discovery.notes.back();
            discovery.notes.pop_back();
        }
        return discovery;
    }
    discovery.entries.push_back(Describe(0));
    return discovery;
}

std::vector<EntryView> Session::Survey(const Discovery& discovery) {
    std::vector<EntryView> entries;
    if (!discovery.Found()) return entries;
    entries.push_back(discovery.entries.at(0));
    for (int i = 1; i < EntryCount(); ++i) entries.push_back(Refresh(i));
    return entries;
}

EntryView Session::Refresh(int index) {
    m_Surface.BeginStep();
    m_Surface.SetListSelection(IDC_UNITS, index);
    m_Dlg.OnSelChangeModel();
    return Describe(index);
}

EntryView Session::Describe(int index) {
    EntryView v;
    v.index = index;
    v.text = m_Surface.Entries().at(static_cast<size_t>(index));
    const uint32_t item = m_Surface.EntryData(index);
    const uint32_t word = item < COrvexUpdateDlg::kMaxListEntries ? m_Dlg.ListItem(static_cast<int>(item)) : 0;
    v.card = (word & COrvexUpdateDlg::kXSlotEntry) != 0;
    v.connection = static_cast<uint16_t>(word & 0xFFFF);

    // The refresh selected the entry's connection first, whatever came after.
    if (COrvexMixerInterface* unit = m_Dlg.MixerIF()) {
        unit->GetConnectionType(&v.connectionType);
        if (v.card)
            unit->GetXSlotDeviceID(&v.deviceId);
        else
            unit->GetDeviceID(&v.deviceId);
    }

    const bool ended = m_Surface.Ended();
    const bool switched = !ended && m_Surface.Selection() != index;
    if (!switched) {
        for (int id : {IDC_SERIAL, IDC_PCBREV, IDC_CURRENT_VERSION, IDC_CURRENT_DATE, IDC_NEW_VERSION, IDC_NEW_DATE,
                       IDC_ALT_VERSION, IDC_ALT_DATE, IDC_MANUFACTURE_DATE})
            if (std::optional<std::string> text = m_Surface.Field(id)) v.fields[id] = *text;
    }
    const std::vector<Box>& boxes = m_Surface.Boxes();
    if (ended || switched) {
        v.needsSerial = m_Surface.SerialDialogs() > 0 && m_Surface.SerialCancelled();
        if (const Box* last = LastOwned(boxes))
            v.refusal = last->text;
        else if (!boxes.empty())
            v.refusal = boxes.back().text;
        else if (v.needsSerial)
            v.refusal = kSerialDialogText;
        else if (m_Surface.SerialDialogs() > 0)
            v.refusal = kSerialNotTaken;
        else
            v.refusal = kPrepareFailed;
        v.refusalKind = RefusalKind(v.refusal, v.needsSerial);
        if (switched) v.switchesTo = m_Surface.Selection();
        return v;
    }

    v.updatable = true;
    for (const Box& box : boxes) v.notes.push_back(box.text);
    v.image = m_Dlg.FirmwareFile();
    v.userFile = m_Dlg.FileSpecified();
    v.imageDevice = m_Dlg.NewDeviceID();
    if (!v.card) {
        uint8_t status = 0;
        if (COrvexMixerInterface* unit = m_Dlg.MixerIF(); unit && (unit->GetProgrammingStatus(&status) & 0xFFFF) == 0)
            v.runningBank = (status & orvex::kProgRunningBank) ? 2 : 1;
    }
    return v;
}

UpdateResult Session::Update(const EntryView& entry) {
    UpdateResult r;
    r.entry = entry.index;
    r.text = entry.text;
    if (!entry.updatable) {
        r.outcome = UpdateResult::kRefused;
        r.failure = entry.refusal;
        return r;
    }
    auto field = [&](int id) {
        auto it = entry.fields.find(id);
        return it == entry.fields.end() ? std::string() : it->second;
    };
    r.oldFirmware = field(IDC_CURRENT_VERSION);
    r.newFirmware = field(IDC_NEW_VERSION);
    r.image = entry.image;
    r.notes = entry.notes;

    m_Surface.BeginStep();
    m_Surface.SetPhase(entry.imageDevice == orvex::kXSlotDoZaz ? Phase::kDownload : Phase::kNone);
    m_Dlg.OnUpdate();
    const uint64_t end = plat::ClockMicros();

    const std::vector<Box>& boxes = m_Surface.Boxes();
    size_t question = boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i)
        if (IsQuestion(boxes[i].type)) question = i;
    switch (m_Dlg.GetOutcome()) {
        case COrvexUpdateDlg::Outcome::kUpdated: r.outcome = UpdateResult::kUpdated; break;
        case COrvexUpdateDlg::Outcome::kRefused: r.outcome = UpdateResult::kRefused; break;
        case COrvexUpdateDlg::Outcome::kCancelled: r.outcome = UpdateResult::kCancelled; break;
        default: r.outcome = UpdateResult::kFailed; break;
    }
    if (question == boxes.size()) {
        // Refused or failed before the question (the image's load, or an image for
        // another target): its box says why; nothing was written.
        if (r.outcome != UpdateResult::kRefused) r.outcome = UpdateResult::kFailed;
        r.failure = boxes.empty() ? "The image could not be loaded." : boxes.front().text;
        return r;
    }
    if (r.outcome == UpdateResult::kCancelled) {
        r.failure = "Not confirmed: nothing was written.";
        return r;
    }
    if (m_Surface.ConfirmedAt()) r.seconds = double(end - m_Surface.ConfirmedAt()) / 1e6;

    const bool done = r.outcome == UpdateResult::kUpdated;
    if (const ProgressReport* download = m_Surface.PhaseProgress(Phase::kDownload)) {
        r.bytes = static_cast<uint32_t>(download->high);
        r.downloaded = done ? r.bytes : static_cast<uint32_t>(download->pos);
    }
    const ProgressReport* write = m_Surface.PhaseProgress(Phase::kWrite);
    const ProgressReport* verify = m_Surface.PhaseProgress(Phase::kVerify);
    if (write) {
        r.packets = static_cast<uint32_t>(write->high);
        // Position k is set before packet k goes: k packets were written when it failed.
        r.written = verify || done ? r.packets : static_cast<uint32_t>(write->pos);
        r.verified = done ? r.packets : verify ? static_cast<uint32_t>(verify->pos) : 0;
    }
    if (done) return r;
    if (question + 1 < boxes.size()) {
        // The step's own text first; the window's last word after it.
        size_t first = question + 1;
        while (first + 1 < boxes.size() && !boxes[first].owned) ++first;
        r.failure = boxes[first].text;
        if (boxes.size() - 1 > first) r.message = boxes.back().text;
    } else {
        r.failure = kNoUsbCard;
    }
    return r;
}

std::optional<std::string> IsoDate(const std::string& windowText) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = {};
    unsigned day = 0, year = 0;
    char tail = 0;
    if (std::sscanf(windowText.c_str(), "%3s %2u, %4u%c", month, &day, &year, &tail) != 3) return std::nullopt;
    for (int m = 0; m < 12; ++m) {
        if (std::strcmp(month, kMonths[m]) != 0) continue;
        char iso[16];
        std::snprintf(iso, sizeof iso, "%04u-%02d-%02u", year, m + 1, day);
        return std::string(iso);
    }
    return std::nullopt;
}

}  // namespace cli
