/*
 * Simulates an adapter card that presents a Windows mixer device and a set of driver I/O control
 * requests, both built on regs_, a mirror of a converter unit's registers. The mixer calls map
 * each control either onto bits of regs_ or onto settings kept on the card itself. Writes go
 * through SetRegisterBits and WriteRegister, which update regs_ and send register-write messages
 * to the unit over a simulated cable. GetDetails, SetDetails and Request first call Service, which
 * collects the unit's answers, decodes complete messages back into the card and sends a status
 * poll once pollMicros have passed. The faults_ settings damage, drop or delay cable bytes, hide
 * lines, fail requests and control how changes to clock, rate and link settings regain lock.
 */
#include "sim/adapter/AdapterCard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/UnitCodes.h"

namespace sim {

using namespace mixer;
namespace st = adapter::status;

namespace {

// Line IDs are numbered apart from the destination and source indexes, as the
// system's mixer drivers number them: a host that takes one for the other is caught.
constexpr uint32_t DestinationLineID(uint32_t destination) { return 0xFFFF0000u | destination; }
// Source line IDs put the source index in the upper 16 bits and the destination in the lower 16.
// Source 5 on destination 0 gives 0x00050000, while destination lines carry 0xFFFF in the upper
// half.
constexpr uint32_t SourceLineID(uint32_t destination, uint32_t source) { return (source << 16) | destination; }
constexpr uint32_t kConverterDestination = 0, kCardDestination = 1;
constexpr uint32_t kConverterLine = DestinationLineID(kConverterDestination);
constexpr uint32_t kCardLine = DestinationLineID(kCardDestination);
constexpr uint32_t kSources = 64;
// Marks destination lines in Line::source; LineInfo reports such lines as source 0.
constexpr uint32_t kNotASource = 0xFFFFFFFF;
constexpr uint32_t kConverterChannels = 2;
// A rate's index in this table is the 3-bit rate code kept in bits 4–6 of register 3; code 3, for
// example, is 96000.
constexpr std::array<uint32_t, 6> kRates{44100, 48000, 88200, 96000, 176400, 192000};
// Item counts of the two MUX list controls, CurrentSource and PreferredSource, whose values are
// item indexes.
constexpr uint32_t kClockItems = 7;
constexpr uint32_t kPreferredItems = 8;

// Little-endian helpers for the 32-bit words carried by the mixer detail buffers and the request
// buffers.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// Zero-fills the whole field and copies at most size-1 characters, so a longer name is cut and the
// field always ends in a zero byte.
void CopyName(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

}  // namespace

// Lines and controls are built before reads_ is sized, because reads_ keeps one counter per
// control id. Setting lockedAt_ to now makes DigIn1Status report locked from the start. Without a
// unit the card serves only its own settings.
AdapterCard::AdapterCard(const Config& config, OrvexUnit* unit, uint64_t nowMicros) : config_(config), unit_(unit) {
    BuildLines();
    reads_.assign(controls_.size(), 0);
    lockedAt_ = nowMicros;
    if (!unit_) return;
    // What the converter runs on when the card starts.
    Service(nowMicros);
    // The Service call above collects and polls before the masked compare, so SetRegisterBits
    // sends a write only when the mirror, as filled by any answer already decoded, differs. The
    // rate code defaults to 1 (48000) when config_.rateHz is not in kRates. 96000 with clockCode 2
    // gives 0x32 under mask 0x77, which leaves bits 3 and 7 untouched.
    uint8_t rate = 1;
    for (size_t i = 0; i < kRates.size(); ++i)
        if (kRates[i] == config_.rateHz) rate = static_cast<uint8_t>(i);
    SetRegisterBits(3, 0x77, static_cast<uint8_t>((config_.clockCode & 7) | (rate << 4)), nowMicros);
    // Making the poll due at once lets the second Service read back the unit's registers after the
    // clock and rate write.
    nextPoll_ = nowMicros;
    Service(nowMicros);
}

// ---- lines and controls ----

void AdapterCard::AddControl(uint32_t line, Kind kind, uint32_t index, const char* shortName, const char* name,
                             uint32_t type, uint32_t flags, uint32_t items, uint32_t valueSize) {
    // Control ids are 1-based positions in controls_; FindControl and reads_ rely on id - 1 being
    // the index.
    const uint32_t id = static_cast<uint32_t>(controls_.size()) + 1;
    controls_.push_back({id, line, kind, index, shortName, name, type, flags, items, valueSize});
    // A control is attached to a line only if that line is already in lines_, which is why
    // BuildLines adds every line before any control.
    for (Line& l : lines_)
        if (l.id == line) l.controls.push_back(static_cast<uint32_t>(controls_.size() - 1));
}

void AdapterCard::BuildLines() {
    lines_.push_back({kConverterLine, kConverterDestination, kNotASource, adapter::kConverterLineType,
                      kConverterChannels, kSources, "Orvex", "Orvex Converter", {}});
    lines_.push_back({kCardLine, kCardDestination, kNotASource, adapter::kAdapterLineType, 1, 0, "Adapter",
                      "Pelk Adapter", {}});
    for (uint32_t s = 0; s < kSources; ++s)
        lines_.push_back({SourceLineID(kConverterDestination, s), kConverterDestination, s,
                          MIXERLINE_COMPONENTTYPE_SRC_DIGITAL, kConverterChannels, 0, s < 32 ? "Input" : "Output",
                          s < 32 ? "Converter Input" : "Converter Output", {}});

    constexpr uint32_t U = MIXERCONTROL_CONTROLTYPE_UNSIGNED, B = MIXERCONTROL_CONTROLTYPE_BOOLEAN;
    constexpr uint32_t Uniform = MIXERCONTROL_CONTROLF_UNIFORM;
    constexpr uint32_t List = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
    // Controls take ids in the order they are added. The converter line's 27 controls get ids
    // 1–27, the first input's Peak meter gets 28, and the card line's seven controls come last.
    AddControl(kConverterLine, Kind::DeviceID, 0, "Device ID", "Converter Product ID", U);
    AddControl(kConverterLine, Kind::SerialNumber, 0, "Serial Number", "Converter Serial Number", U);
    AddControl(kConverterLine, Kind::PCBRev, 0, "PCB Rev", "Converter Board Revision", U);
    AddControl(kConverterLine, Kind::FirmwareRev, 0, "Firmware Rev", "Converter Firmware Revision", U);
    AddControl(kConverterLine, Kind::XSDeviceID, 0, "XS1 Device ID", "XSlot Card Device ID", U);
    AddControl(kConverterLine, Kind::XSPCBRev, 0, "XS1 PCB Rev", "XSlot Card Board Revision", U);
    AddControl(kConverterLine, Kind::XSFWRev, 0, "XS1 FW Rev", "XSlot Card Firmware Revision", U);
    static constexpr const char* kTrims[8] = {"TrimAIn14",  "TrimAIn58",  "TrimAIn912",  "TrimAIn1316",
                                              "TrimAOut14", "TrimAOut58", "TrimAOut912", "TrimAOut1316"};
    // Trim g reads bit g of register 2, inverted.
    for (uint32_t g = 0; g < 8; ++g) AddControl(kConverterLine, Kind::Trim, g, kTrims[g], kTrims[g], B);
    AddControl(kConverterLine, Kind::CurrentSource, 0, "Current Source", "Clock Source",
               MIXERCONTROL_CONTROLTYPE_MUX, List, kClockItems);
    AddControl(kConverterLine, Kind::RateSelect, 0, "Rate Select", "Sample Rate", U);
    AddControl(kConverterLine, Kind::FPAOutSource, 0, "FPAOutSource", "Front Panel Analog Out Source", U);
    AddControl(kConverterLine, Kind::FPDOutSource, 0, "FPDOutSource", "Front Panel Digital Out Source", U);
    AddControl(kConverterLine, Kind::XSlotOutSource, 0, "XSlotOutSource", "XSlot Out Source", U);
    AddControl(kConverterLine, Kind::XCMode, 0, "XS1 XCMODE", "XSlot Card Mode", U);
    AddControl(kConverterLine, Kind::FPMeterSource, 0, "FPMeterSource", "Front Panel Meter Source", U);
    AddControl(kConverterLine, Kind::WideWireIn, 0, "WideWireIn", "Converter Wide Wire In", B);
    AddControl(kConverterLine, Kind::WideWireOut, 0, "WideWireOut", "Converter Wide Wire Out", B);
    AddControl(kConverterLine, Kind::SLEnable, 0, "SLEnable", "Converter SL Enable", B);
    AddControl(kConverterLine, Kind::FastControls, 0, "Fast Controls", "Status Block (Meters and Settings)",
               MIXERCONTROL_CONTROLTYPE_CUSTOM, Uniform, 0, adapter::kStatusBlockSize);
    AddControl(kConverterLine, Kind::SlowControls, 0, "Slow Controls", "Status Block (Everything)",
               MIXERCONTROL_CONTROLTYPE_CUSTOM, Uniform, 0, adapter::kStatusBlockSize);

    for (uint32_t s = 0; s < kSources; ++s) {
        const uint32_t line = SourceLineID(kConverterDestination, s);
        if (s < 32) {
            AddControl(line, Kind::Peak, s, "Peak", "Peak Meter", MIXERCONTROL_CONTROLTYPE_PEAKMETER);
            continue;
        }
        // o is the output index 0–31. It selects four registers starting at 128 + 4*o and the pair
        // of entries 2*o and 2*o+1 in mutes_.
        const uint32_t o = s - 32;
        AddControl(line, Kind::SourceA, o, "SourceA", "Output Source A", U);
        AddControl(line, Kind::SourceB, o, "SourceB", "Output Source B", U);
        // Volume controls pass flags 0, so they are not uniform, and GetDetails and SetDetails
        // accept either one channel or the line's two.
        AddControl(line, Kind::VolumeA, o, "VolumeA", "Output Volume A", MIXERCONTROL_CONTROLTYPE_VOLUME, 0);
        AddControl(line, Kind::VolumeB, o, "VolumeB", "Output Volume B", MIXERCONTROL_CONTROLTYPE_VOLUME, 0);
        AddControl(line, Kind::MuteA, o, "MuteA", "Output Mute A", B);
        AddControl(line, Kind::MuteB, o, "MuteB", "Output Mute B", B);
    }

    AddControl(kCardLine, Kind::PreferredSource, 0, "PreferredSource", "Adapter Preferred Source",
               MIXERCONTROL_CONTROLTYPE_MUX, List, kPreferredItems);
    AddControl(kCardLine, Kind::CardWideWireIn, 0, "WideWireIn", "Adapter Wide Wire In", B);
    AddControl(kCardLine, Kind::CardWideWireOut, 0, "WideWireOut", "Adapter Wide Wire Out", B);
    AddControl(kCardLine, Kind::CardSLEnable, 0, "SLEnable", "Adapter SL Enable", B);
    AddControl(kCardLine, Kind::DigIn1Status, 0, "DigIn1Status", "Digital Input 1 Status", U);
    AddControl(kCardLine, Kind::CardDeviceID, 0, "Device ID", "Adapter Model", U);
    AddControl(kCardLine, Kind::CardFirmware, 0, "Firmware Rev", "Adapter Firmware Revision", U);
}

// Hiding a destination also hides all of its source lines, since they share its destination
// number.
bool AdapterCard::Hidden(const Line& line) const {
    return (faults_.noAdapterLine && line.destination == kCardDestination) ||
           (faults_.noConverterLine && line.destination == kConverterDestination);
}

const AdapterCard::Line* AdapterCard::FindLine(uint32_t id) const {
    for (const Line& l : lines_)
        if (l.id == id) return &l;
    return nullptr;
}

const AdapterCard::Control* AdapterCard::FindControl(uint32_t id) const {
    return id >= 1 && id <= controls_.size() ? &controls_[id - 1] : nullptr;
}

// Falls back to one channel when the control's line is not found.
uint32_t AdapterCard::LineChannels(const Control& control) const {
    const Line* line = FindLine(control.line);
    return line ? line->channels : 1;
}

// Copies at most size bytes, so a host passing a shorter structure receives a truncated prefix.
// cDestinations stays 2 even when a fault hides a destination.
void AdapterCard::Caps(MIXERCAPSA* caps, uint32_t size) const {
    MIXERCAPSA c{};
    c.wMid = 0x1D5C;
    c.wPid = config_.model;
    c.vDriverVersion = 0x0500;
    std::snprintf(c.szPname, sizeof c.szPname, "%s Mixer", adapter::AdapterModelName(config_.model));
    c.cDestinations = 2;
    std::memcpy(caps, &c, std::min<uint32_t>(size, sizeof c));
}

MMRESULT AdapterCard::LineInfo(MIXERLINEA* line, uint32_t flags) const {
    if (!line || line->cbStruct < sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
    const Line* found = nullptr;
    switch (flags & MIXER_GETLINEINFOF_QUERYMASK) {
    // Only destination lines match here; there is one per destination, so the loop's last match is
    // the only one.
    case MIXER_GETLINEINFOF_DESTINATION:
        for (const Line& l : lines_)
            if (l.source == kNotASource && l.destination == line->dwDestination) found = &l;
        break;
    case MIXER_GETLINEINFOF_SOURCE:
        for (const Line& l : lines_)
            if (l.source != kNotASource && l.destination == line->dwDestination && l.source == line->dwSource)
                found = &l;
        break;
    case MIXER_GETLINEINFOF_LINEID:
        found = FindLine(line->dwLineID);
        break;
    // Takes the first visible line of the type. Lines found by the other queries are checked
    // against Hidden after the switch.
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        for (const Line& l : lines_) {
            if (l.componentType == line->dwComponentType && !Hidden(l)) {
                found = &l;
                break;
            }
        }
        break;
    default:
        return MMSYSERR_INVALFLAG;
    }
    if (found && Hidden(*found)) found = nullptr;
    if (!found) return MIXERR_INVALLINE;
    // cbStruct is saved before zeroing and put back. Only sizeof(MIXERLINEA) bytes are cleared,
    // even if the host's structure is larger.
    const uint32_t cb = line->cbStruct;
    std::memset(line, 0, sizeof(MIXERLINEA));
    line->cbStruct = cb;
    line->dwDestination = found->destination;
    // Destination lines report source 0 and lack the source flag.
    line->dwSource = found->source == kNotASource ? 0 : found->source;
    line->dwLineID = found->id;
    line->fdwLine = MIXERLINE_LINEF_ACTIVE | (found->source == kNotASource ? 0 : MIXERLINE_LINEF_SOURCE);
    line->dwComponentType = found->componentType;
    line->cChannels = found->channels;
    line->cConnections = found->connections;
    line->cControls = static_cast<uint32_t>(found->controls.size());
    CopyName(line->szShortName, sizeof line->szShortName, found->shortName);
    CopyName(line->szName, sizeof line->szName, found->name);
    line->Target.wMid = 0x1D5C;
    line->Target.wPid = config_.model;
    line->Target.vDriverVersion = 0x0500;
    CopyName(line->Target.szPname, sizeof line->Target.szPname, adapter::AdapterModelName(config_.model));
    return MMSYSERR_NOERROR;
}

MMRESULT AdapterCard::LineControls(MIXERLINECONTROLSA* request, uint32_t flags) const {
    if (!request || request->cbStruct < sizeof(MIXERLINECONTROLSA) || request->cbmxctrl < sizeof(MIXERCONTROLA) ||
        !request->pamxctrl)
        return MMSYSERR_INVALPARAM;
    // Writes sizeof(MIXERCONTROLA) bytes, which the cbmxctrl check above makes fit in each slot.
    auto fill = [&](uint8_t* at, const Control& c) {
        MIXERCONTROLA r{};
        r.cbStruct = sizeof r;
        r.dwControlID = c.id;
        r.dwControlType = c.type;
        r.fdwControl = c.flags;
        r.cMultipleItems = c.items;
        CopyName(r.szShortName, sizeof r.szShortName, c.shortName);
        CopyName(r.szName, sizeof r.szName, c.name);
        if (c.valueSize == adapter::kStatusBlockSize) r.Metrics.cbCustomData = c.valueSize;
        // A list's maximum is its last item index, a boolean's is 1, and any other control gets
        // the full 32-bit range.
        if (c.items) r.Bounds.dwMaximum = c.items - 1;
        else r.Bounds.dwMaximum = c.type == MIXERCONTROL_CONTROLTYPE_BOOLEAN ? 1 : 0xFFFFFFFF;
        std::memcpy(at, &r, sizeof r);
    };
    auto* out = reinterpret_cast<uint8_t*>(request->pamxctrl);
    switch (flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
        const Line* line = FindLine(request->dwLineID);
        if (!line || Hidden(*line)) return MIXERR_INVALLINE;
        // The host must ask for exactly the line's control count: 27 for the converter line, 1 for
        // an input line, 6 for an output line.
        if (request->cControls == 0 || request->cControls != line->controls.size()) return MMSYSERR_INVALPARAM;
        for (uint32_t i = 0; i < request->cControls; ++i)
            fill(out + size_t{i} * request->cbmxctrl, controls_[line->controls[i]]);
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
        // Lookup by id does not check Hidden, and the owning line is written back into dwLineID.
        const Control* c = FindControl(request->dwControlID);
        if (!c) return MIXERR_INVALCONTROL;
        request->dwLineID = c->line;
        fill(out, *c);
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
        const Line* line = FindLine(request->dwLineID);
        if (!line || Hidden(*line)) return MIXERR_INVALLINE;
        // Returns the first control of the requested type, in the line's order.
        for (uint32_t index : line->controls) {
            if (controls_[index].type == request->dwControlType) {
                fill(out, controls_[index]);
                return MMSYSERR_NOERROR;
            }
        }
        return MIXERR_INVALCONTROL;
    }
    default:
        return MMSYSERR_INVALFLAG;
    }
}

MMRESULT AdapterCard::GetDetails(MIXERCONTROLDETAILS* details, uint32_t flags, uint64_t now) {
    // Servicing comes before validation, so even a rejected call collects answers and may send a
    // poll.
    Service(now);
    if (!details || details->cbStruct < sizeof(MIXERCONTROLDETAILS)) return MMSYSERR_INVALPARAM;
    if ((flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) != MIXER_GETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
    const Control* c = FindControl(details->dwControlID);
    if (!c) return MIXERR_INVALCONTROL;
    // The read is counted as soon as the control is known, before the channel and size checks, so
    // rejected reads also show in ControlReads.
    ++reads_[c->id - 1];
    const bool uniform = (c->flags & MIXERCONTROL_CONTROLF_UNIFORM) != 0;
    const uint32_t channels = details->cChannels;
    // Uniform controls take exactly one channel. The others take one channel or the line's channel
    // count, e.g. 2 for an output volume.
    if (channels == 0 || (uniform && channels != 1) || (!uniform && channels != 1 && channels != LineChannels(*c)))
        return MMSYSERR_INVALPARAM;
    // cbDetails must equal the control's value size, so a status-block read needs kStatusBlockSize
    // bytes.
    if (details->cMultipleItems != c->items || details->cbDetails != c->valueSize || !details->paDetails)
        return MMSYSERR_INVALPARAM;

    auto* out = static_cast<uint8_t*>(details->paDetails);
    if (c->kind == Kind::FastControls || c->kind == Kind::SlowControls) {
        const auto block = StatusBlock(c->kind == Kind::FastControls);
        std::memcpy(out, block.data(), block.size());
        return MMSYSERR_NOERROR;
    }
    const uint32_t value = Read(*c, now);
    const uint32_t items = c->items ? c->items : 1;
    // A list control is written as one word per item, with 1 at the selected index: CurrentSource
    // with value 2 gives 0,0,1,0,0,0,0. A plain control repeats its value once for each channel
    // requested.
    for (uint32_t ch = 0; ch < channels; ++ch)
        for (uint32_t i = 0; i < items; ++i)
            PutLe32(out + 4 * (size_t{ch} * items + i), c->items ? (i == value ? 1 : 0) : value);
    return MMSYSERR_NOERROR;
}

MMRESULT AdapterCard::SetDetails(MIXERCONTROLDETAILS* details, uint32_t flags, uint64_t now) {
    Service(now);
    if (!details || details->cbStruct < sizeof(MIXERCONTROLDETAILS)) return MMSYSERR_INVALPARAM;
    if ((flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
    const Control* c = FindControl(details->dwControlID);
    if (!c) return MIXERR_INVALCONTROL;
    const bool uniform = (c->flags & MIXERCONTROL_CONTROLF_UNIFORM) != 0;
    const uint32_t channels = details->cChannels;
    if (channels == 0 || (uniform && channels != 1) || (!uniform && channels != 1 && channels != LineChannels(*c)))
        return MMSYSERR_INVALPARAM;
    if (details->cMultipleItems != c->items || details->cbDetails != 4 || !details->paDetails)
        return MMSYSERR_INVALPARAM;
    const auto* in = static_cast<const uint8_t*>(details->paDetails);
    uint32_t value = 0;
    if (c->items) {
        bool selected = false;
        // The first nonzero item wins and later ones are ignored; a list with every item zero is
        // rejected.
        for (uint32_t i = 0; i < c->items && !selected; ++i)
            if (Le32(in + 4 * size_t{i}) != 0) {
                value = i;
                selected = true;
            }
        if (!selected) return MIXERR_INVALVALUE;
    } else {
        value = Le32(in);  // channel 0
    }
    return Write(*c, value, now);
}

// Values come from the regs_ mirror as last decoded or written, not from the unit directly.
// Without a unit only the device id and serial number are forced to their empty values.
uint32_t AdapterCard::Read(const Control& c, uint64_t now) const {
    const bool unit = unit_ != nullptr;
    switch (c.kind) {
    case Kind::DeviceID: return unit ? regs_[1] : 0;
    case Kind::SerialNumber: return unit ? SerialNumber() : 0xFFFFFFFF;
    case Kind::PCBRev: return regs_[11] >> 4;
    case Kind::FirmwareRev: return regs_[10] & 0x3F;
    case Kind::XSDeviceID: return regs_[16];
    case Kind::XSPCBRev: return regs_[18];
    case Kind::XSFWRev: return regs_[17];
    // Trim bits are active low: a set bit reads as 0.
    case Kind::Trim: return ((regs_[2] >> c.index) & 1) != 0 ? 0 : 1;
    case Kind::CurrentSource: return regs_[3] & 7;
    case Kind::RateSelect: {
        const uint32_t code = (regs_[3] >> 4) & 7;
        // A code with no table entry reads as 0.
        return code < kRates.size() ? kRates[code] : 0;
    }
    case Kind::FPAOutSource: return regs_[4] & 3;
    case Kind::FPDOutSource: return (regs_[4] >> 2) & 3;
    case Kind::WideWireIn: return (regs_[4] >> 4) & 1;
    case Kind::WideWireOut: return (regs_[4] >> 5) & 1;
    case Kind::FPMeterSource: return (regs_[4] >> 6) & 1;
    case Kind::XSlotOutSource: return (regs_[4] >> 7) & 1;
    case Kind::SLEnable: return (regs_[3] >> 3) & 1;
    case Kind::XCMode:
        // Packs register 5 bit 3 into bit 0 and register 19 bits 4 and 5 into bits 12 and 13;
        // Write splits it back the same way.
        return ((regs_[5] >> 3) & 1) | (((regs_[19] >> 4) & 1u) << 12) | (((regs_[19] >> 5) & 1u) << 13);
    case Kind::Peak: return regs_[64 + c.index];
    // Each output owns four registers from 128 + 4*index: volume A, source A, volume B, source B.
    // Output 2 uses registers 136 to 139.
    case Kind::SourceA: return regs_[128 + 4 * c.index + 1];
    case Kind::SourceB: return regs_[128 + 4 * c.index + 3];
    case Kind::VolumeA: return regs_[128 + 4 * c.index];
    case Kind::VolumeB: return regs_[128 + 4 * c.index + 2];
    // Mutes live only on the card and are never sent to the unit.
    case Kind::MuteA: return mutes_[2 * c.index];
    case Kind::MuteB: return mutes_[2 * c.index + 1];
    case Kind::PreferredSource: return preferredSource_;
    case Kind::CardWideWireIn: return cardWideWireIn_;
    case Kind::CardWideWireOut: return cardWideWireOut_;
    case Kind::CardSLEnable: return cardSLEnable_;
    // Bit 0 is set while the card waits for lock. It reads 0x11 before lockedAt_ and 0x10 after
    // it, or 0x11 for good under the neverLocks fault.
    case Kind::DigIn1Status: return 0x10u | ((faults_.neverLocks || now < lockedAt_) ? 1u : 0u);
    case Kind::CardDeviceID: return config_.model;
    case Kind::CardFirmware: return config_.firmware;
    case Kind::FastControls:
    case Kind::SlowControls: return 0;
    }
    return 0;
}

MMRESULT AdapterCard::Write(const Control& c, uint32_t value, uint64_t now) {
    // Card settings are stored as 0 or 1, and a change of value restarts the lock wait.
    auto card = [&](uint8_t& setting) {
        const uint8_t v = value != 0 ? 1 : 0;
        if (setting != v) LoseLock(now);
        setting = v;
        return MMSYSERR_NOERROR;
    };
    switch (c.kind) {
    // Card-side settings are handled before the unit check, so they work with no unit attached.
    case Kind::PreferredSource:
        if (preferredSource_ != value) LoseLock(now);
        preferredSource_ = static_cast<uint8_t>(value);
        return MMSYSERR_NOERROR;
    case Kind::CardWideWireIn: return card(cardWideWireIn_);
    case Kind::CardWideWireOut: return card(cardWideWireOut_);
    case Kind::CardSLEnable: return card(cardSLEnable_);
    case Kind::MuteA:
    case Kind::MuteB:
        // MuteA uses entry 2*index and MuteB uses 2*index+1, the same layout StatusBlock reads.
        mutes_[2 * c.index + (c.kind == Kind::MuteB ? 1 : 0)] = value != 0 ? 1 : 0;
        return MMSYSERR_NOERROR;
    default:
        break;
    }
    if (!unit_) return MMSYSERR_ERROR;  // nothing on the cable takes it
    const uint8_t bit = value != 0 ? 1 : 0;
    switch (c.kind) {
    case Kind::SerialNumber:
        // Splits the serial the way SerialNumber joins it. Bits 12–17 go to register 12, bits
        // 18–19 and 20–23 to register 13, bits 0–7 to register 14 and bits 8–11 to register 15.
        // The top byte is not stored, and unlike the serial-number request, no store command
        // follows.
        WriteRegister(12, static_cast<uint8_t>((value >> 12) & 0x3F), now);
        WriteRegister(13, static_cast<uint8_t>(((value >> 14) & 0x30) | ((value >> 20) & 0x0F)), now);
        WriteRegister(14, static_cast<uint8_t>(value & 0xFF), now);
        WriteRegister(15, static_cast<uint8_t>((value >> 8) & 0x0F), now);
        return MMSYSERR_NOERROR;
    case Kind::Trim:
        // Writing 0 sets the active-low bit, so the trim then reads back as 0.
        SetRegisterBits(2, static_cast<uint8_t>(1u << c.index), value == 0 ? 0xFF : 0, now);
        return MMSYSERR_NOERROR;
    case Kind::CurrentSource:
        // Under clockStuck the write reports success but changes nothing.
        if (faults_.clockStuck) return MMSYSERR_NOERROR;
        // Only a real change of clock source restarts the lock wait.
        if ((regs_[3] & 7) != value) LoseLock(now);
        SetRegisterBits(3, 0x07, static_cast<uint8_t>(value), now);
        return MMSYSERR_NOERROR;
    case Kind::RateSelect: {
        // Only exact table rates are accepted, so 96000 becomes code 3 in bits 4–6. A rate above a
        // nonzero rateCeilingHz reports success and leaves the rate alone.
        const auto it = std::find(kRates.begin(), kRates.end(), value);
        if (it == kRates.end()) return MIXERR_INVALVALUE;
        if (faults_.rateCeilingHz != 0 && value > faults_.rateCeilingHz) return MMSYSERR_NOERROR;
        const uint8_t code = static_cast<uint8_t>(it - kRates.begin());
        if (((regs_[3] >> 4) & 7) != code) LoseLock(now);
        SetRegisterBits(3, 0x70, static_cast<uint8_t>(code << 4), now);
        return MMSYSERR_NOERROR;
    }
    case Kind::FPAOutSource: SetRegisterBits(4, 0x03, static_cast<uint8_t>(value & 3), now); return MMSYSERR_NOERROR;
    case Kind::FPDOutSource:
        SetRegisterBits(4, 0x0C, static_cast<uint8_t>((value & 3) << 2), now);
        return MMSYSERR_NOERROR;
    case Kind::FPMeterSource: SetRegisterBits(4, 0x40, bit ? 0x40 : 0, now); return MMSYSERR_NOERROR;
    case Kind::XSlotOutSource: SetRegisterBits(4, 0x80, bit ? 0x80 : 0, now); return MMSYSERR_NOERROR;
    case Kind::WideWireIn:
    case Kind::WideWireOut:
    case Kind::SLEnable: {
        // SL enable is register 3 bit 3; wide wire in and out are register 4 bits 4 and 5.
        const uint16_t reg = c.kind == Kind::SLEnable ? 3 : 4;
        const uint8_t mask = c.kind == Kind::SLEnable ? 0x08 : c.kind == Kind::WideWireIn ? 0x10 : 0x20;
        // Only a real change of the bit restarts the lock wait.
        if (((regs_[reg] & mask) != 0) != (bit != 0)) LoseLock(now);
        SetRegisterBits(reg, mask, bit ? mask : 0, now);
        return MMSYSERR_NOERROR;
    }
    case Kind::XCMode:
        SetRegisterBits(5, 0x08, (value & 1) ? 0x08 : 0, now);
        SetRegisterBits(19, 0x30, static_cast<uint8_t>((((value >> 12) & 1) << 4) | (((value >> 13) & 1) << 5)), now);
        return MMSYSERR_NOERROR;
    case Kind::SourceA:
    case Kind::SourceB:
    case Kind::VolumeA:
    case Kind::VolumeB: {
        // The offsets follow the register layout Read uses. Values above 255 are clamped, and
        // WriteRegister sends every write, even one that changes nothing.
        const uint32_t offset = c.kind == Kind::VolumeA ? 0 : c.kind == Kind::SourceA ? 1 : c.kind == Kind::VolumeB ? 2 : 3;
        WriteRegister(static_cast<uint16_t>(128 + 4 * c.index + offset), static_cast<uint8_t>(std::min<uint32_t>(value, 255)), now);
        return MMSYSERR_NOERROR;
    }
    default:
        return MMSYSERR_NOTSUPPORTED;  // read-only
    }
}

// The fast block stops after the status word and leaves the output section zero; the slow block
// adds source, volume and mute for each output side.
std::array<uint8_t, adapter::kStatusBlockSize> AdapterCard::StatusBlock(bool fast) const {
    std::array<uint8_t, adapter::kStatusBlockSize> b{};
    for (uint32_t e = 0; e < 64; ++e) {
        b[st::kPeakMeters + e] = regs_[64 + e];
        // The overload flag is bit 3 of each peak register.
        b[st::kOverloads + e] = (regs_[64 + e] >> 3) & 1;
    }
    // Trims are placed 4 bytes apart and inverted, as in Read.
    for (uint32_t g = 0; g < 8; ++g) b[st::kTrims + 4 * g] = ((regs_[2] >> g) & 1) != 0 ? 0 : 1;
    PutLe32(&b[st::kClockSource], regs_[3] & 7);
    b[st::kSLEnable] = (regs_[3] >> 3) & 1;
    b[st::kFPAOutSource] = regs_[4] & 3;
    b[st::kFPDOutSource] = (regs_[4] >> 2) & 3;
    b[st::kWideWireIn] = (regs_[4] >> 4) & 1;
    b[st::kWideWireOut] = (regs_[4] >> 5) & 1;
    b[st::kFPMeterSource] = (regs_[4] >> 6) & 1;
    b[st::kXSlotOutSource] = (regs_[4] >> 7) & 1;
    b[st::kRegister5Bit0] = regs_[5] & 1;
    // Bit 1 of register 5 is reported inverted, unlike bit 0.
    b[st::kRegister5Bit1] = (regs_[5] & 2) != 0 ? 0 : 1;
    b[st::kModelVariant] = regs_[6];
    uint32_t word = regs_[7];
    // From firmware revision 18 on (the low six bits of register 10), clear bits 6 and 7 of
    // register 7 add kVariant1824 and kVariantVT to the word.
    if ((regs_[10] & 0x3F) >= 18) {
        if ((regs_[7] & 0x40) == 0) word |= st::kVariant1824;
        if ((regs_[7] & 0x80) == 0) word |= st::kVariantVT;
    }
    PutLe32(&b[st::kStatusWord], word);
    if (fast) return b;
    for (uint32_t o = 0; o < adapter::kOutputs; ++o) {
        for (uint32_t side = 0; side < 2; ++side) {
            // i = side + 2*o matches the mutes_ layout, and a muted side reports volume 255 in
            // place of its register.
            const uint32_t i = side + 2 * o;
            b[st::kOutputSource + i] = regs_[128 + 4 * o + 1 + 2 * side];
            b[st::kOutputVolume + i] = mutes_[i] ? 255 : regs_[128 + 4 * o + 2 * side];
            b[st::kOutputMute + i] = mutes_[i];
        }
    }
    return b;
}

// ---- the cable ----

void AdapterCard::CountResponse() { ++counter_; }

// Values for registers past the end of regs_ are dropped.
void AdapterCard::StoreRegisters(uint16_t firstReg, uint32_t count, const uint8_t* values) {
    for (uint32_t i = 0; i < count && firstReg + i < regs_.size(); ++i) regs_[firstReg + i] = values[i];
}

// requestBytes_ numbers every request byte sent so far. The fault window covers positions
// requestFrom up to requestFrom + requestCount in that running count, and a message wholly outside
// it passes unchanged.
void AdapterCard::Send(const std::vector<uint8_t>& bytes, uint64_t now) {
    if (!unit_ || bytes.empty()) return;
    const uint64_t first = requestBytes_;
    requestBytes_ += bytes.size();
    const uint64_t from = faults_.requestFrom, to = from + faults_.requestCount;
    if (from >= requestBytes_ || to <= first) {
        unit_->Receive(bytes.data(), bytes.size(), now);
        return;
    }
    std::vector<uint8_t> damaged;
    // Bytes inside the window are XORed with requestMask, or dropped when the mask is 0. With a
    // window from 10 for 3 bytes, a 6-byte message sent after 8 earlier bytes has positions 8–13,
    // so its bytes 2–4 are hit.
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint64_t n = first + i;
        if (n < from || n >= to)
            damaged.push_back(bytes[i]);
        else if (faults_.requestMask != 0)
            damaged.push_back(static_cast<uint8_t>(bytes[i] ^ faults_.requestMask));
    }
    unit_->Receive(damaged.data(), damaged.size(), now);
}

void AdapterCard::Collect(uint64_t now) {
    if (!unit_) return;
    const size_t before = inbox_.size();
    unit_->Transmit(now, inbox_);
    const uint64_t first = answerBytes_;
    // answerBytes_ numbers every answer byte the unit has sent, the same way requestBytes_ numbers
    // requests.
    answerBytes_ += inbox_.size() - before;
    const uint64_t from = faults_.answerFrom, to = from + faults_.answerCount;
    // Fresh bytes are taken back out and redone when they touch the answer window or when earlier
    // bytes are still held.
    if ((from < answerBytes_ && to > first) || !heldAnswers_.empty()) {
        std::vector<uint8_t> fresh(inbox_.begin() + static_cast<std::ptrdiff_t>(before), inbox_.end());
        inbox_.resize(before);
        for (size_t i = 0; i < fresh.size(); ++i) {
            const uint64_t n = first + i;
            const bool hit = n >= from && n < to;
            // A hit byte is held until now + answerDelayMicros if a delay is set. Otherwise it is
            // dropped if answerMask is 0, or else XORed with the mask. Once anything is held, each
            // later byte is held with the last release time, so bytes keep their order.
            if (hit && faults_.answerDelayMicros != 0)
                heldAnswers_.emplace_back(now + faults_.answerDelayMicros, fresh[i]);
            else if (hit && faults_.answerMask == 0)
                continue;  // lost
            else if (!heldAnswers_.empty())  // the line stalls behind a held byte
                heldAnswers_.emplace_back(heldAnswers_.back().first, static_cast<uint8_t>(hit ? fresh[i] ^ faults_.answerMask : fresh[i]));
            else
                inbox_.push_back(static_cast<uint8_t>(hit ? fresh[i] ^ faults_.answerMask : fresh[i]));
        }
        // Held bytes are released in order, stopping at the first one not yet due.
        size_t due = 0;
        while (due < heldAnswers_.size() && heldAnswers_[due].first <= now) inbox_.push_back(heldAnswers_[due++].second);
        heldAnswers_.erase(heldAnswers_.begin(), heldAnswers_.begin() + static_cast<std::ptrdiff_t>(due));
    }
    // start moves past each decoded message; inbox_ is trimmed only when this loop returns.
    size_t start = 0;
    for (;;) {
        const auto begin = std::find(inbox_.begin() + static_cast<std::ptrdiff_t>(start), inbox_.end(), orvex::kSysexStart);
        if (begin == inbox_.end()) {
            // With no start byte left, nothing remaining can begin a message, so the whole inbox
            // is discarded, decoded messages and stray bytes alike.
            inbox_.clear();
            return;
        }
        const auto end = std::find(begin, inbox_.end(), orvex::kSysexEnd);
        if (end == inbox_.end()) {
            inbox_.erase(inbox_.begin(), begin);  // the rest comes with the next call
            return;
        }
        // Each complete message, from start byte to end byte inclusive, goes to the decoder with
        // this card as its target.
        orvex::DecodeMessage(&*begin, static_cast<uint32_t>(end - begin + 1), this);
        start = static_cast<size_t>(end - inbox_.begin()) + 1;
    }
}

void AdapterCard::Service(uint64_t now) {
    if (!unit_) return;
    // Collecting before the poll takes in answers to earlier requests.
    Collect(now);
    if (now >= nextPoll_) {
        Send(orvex::EncodeStatusRequest(0, 255, false), now);
        nextPoll_ = now + config_.pollMicros;
        // The second Collect picks up whatever the unit answers to the poll at once.
        Collect(now);
    }
}

// The mirror is updated before the message is sent, so reads see the new value at once, even if
// the cable damages the message. A register outside the mirror is still sent.
void AdapterCard::WriteRegister(uint16_t reg, uint8_t value, uint64_t now) {
    if (reg < regs_.size()) regs_[reg] = value;
    Send(orvex::EncodeRegisterWrite(reg, value, false), now);
}

// Sends nothing when the masked bits already hold the value, so repeating a setting causes no
// cable traffic.
void AdapterCard::SetRegisterBits(uint16_t reg, uint8_t mask, uint8_t value, uint64_t now) {
    const uint8_t next = static_cast<uint8_t>((regs_[reg] & ~mask) | (value & mask));
    if (next != regs_[reg]) WriteRegister(reg, next, now);
}

void AdapterCard::Command(uint8_t command, uint64_t now) { Send(orvex::EncodeCommand(command), now); }

// Keeps only the running-bank bit of register 9 and sets the in-progress flag locally. Status
// reads then show the card busy until a decoded answer overwrites register 9.
void AdapterCard::MarkBusy() { regs_[9] = static_cast<uint8_t>((regs_[9] & orvex::kProgRunningBank) | orvex::kProgPIP); }

// Each loss moves lock to lockMicros after now: a loss at 1000000 with lockMicros 500000 locks at
// 1500000. After neverLocksAfterLosses losses the card stays unlocked for good.
void AdapterCard::LoseLock(uint64_t now) {
    ++lockLosses_;
    const bool forGood = faults_.neverLocksAfterLosses != 0 && lockLosses_ >= faults_.neverLocksAfterLosses;
    lockedAt_ = forGood ? UINT64_MAX : now + config_.lockMicros;
}

// An Orvex16 or Orvex8 whose register 6 reads OrvexN counts as OrvexN. The result decides whether
// a packet write sends a CRC first.
bool AdapterCard::IsTaviFamily() const {
    uint8_t id = regs_[1];
    if ((id == orvex::kDeviceOrvex16 || id == orvex::kDeviceOrvex8) && regs_[6] == orvex::kDeviceOrvexN)
        id = orvex::kDeviceOrvexN;
    return id == orvex::kDeviceTavi || id == orvex::kDeviceOrvexN;
}

// Example: register 1 = 0x12, 12 = 0x05, 13 = 0x23, 14 = 0x34 and 15 = 0x06 give 0x12000000 |
// 0x300000 | 0x80000 | 0x5000 | 0x634 = 0x12385634.
uint32_t AdapterCard::SerialNumber() const {
    const uint32_t r0 = regs_[12], r1 = regs_[13], r2 = regs_[14], r3 = regs_[15];
    // A register 12 of 0 or 0xFF means no serial is stored.
    if (r0 == 0 || r0 == 0xFF) return 0xFFFFFFFF;
    return (uint32_t{regs_[1]} << 24) | ((r1 & 0x0F) << 20) | ((r1 & 0x30) << 14) | (r0 << 12) |
           (((r3 << 8) | r2) & 0xFFF);
}

// Takes the low four bits of register 11 as bits 2–5 and the top two bits of register 10 as bits
// 0–1. Register 11 = 0x35 with register 10 = 0xC2 gives 0x17.
uint8_t AdapterCard::AlternateRevision() const {
    return static_cast<uint8_t>(((regs_[11] << 2) | (regs_[10] >> 6)) & 0x3F);
}

// Several controls share a short name: 32 Peak meters, two WideWireIn, two Device ID. This sums
// the reads of all of them.
uint32_t AdapterCard::ControlReads(const char* shortName) const {
    uint32_t n = 0;
    for (const Control& c : controls_)
        if (std::strcmp(c.shortName, shortName) == 0) n += reads_[c.id - 1];
    return n;
}

// Counts every call made with the code, including calls that failed.
uint32_t AdapterCard::RequestCount(uint32_t code) const {
    for (const auto& [c, n] : requestCounts_)
        if (c == code) return n;
    return 0;
}

// returned is zeroed first, so every failure reports no bytes. Each call is counted per code
// before the fault checks, and then one code is handled.
bool AdapterCard::Request(uint32_t deviceNumber, uint32_t code, const void* in, uint32_t inSize, void* out,
                          uint32_t outSize, uint32_t* returned, uint64_t now) {
    if (returned) *returned = 0;
    Service(now);
    uint32_t seen = 0;
    // seen is the number of earlier calls made with this code.
    auto counted = std::find_if(requestCounts_.begin(), requestCounts_.end(), [&](auto& e) { return e.first == code; });
    if (counted == requestCounts_.end()) {
        requestCounts_.emplace_back(code, 1);
    } else {
        seen = counted->second++;
    }
    // The first failSkip calls with failCode pass and the next failCount fail; skip 2 with count 1
    // fails only the third call.
    if (faults_.failCode == code && seen >= faults_.failSkip && seen - faults_.failSkip < faults_.failCount)
        return false;
    // requests_ counts calls that get past the per-code check. Once failAllAfter of them have been
    // made, every later call fails.
    if (requests_++ >= faults_.failAllAfter) return false;

    const auto* input = static_cast<const uint8_t*>(in);
    auto* output = static_cast<uint8_t*>(out);
    // A single-word answer needs an output buffer of exactly 4 bytes.
    auto answer = [&](uint32_t value) {
        if (!output || outSize != 4) return false;
        PutLe32(output, value);
        if (returned) *returned = 4;
        return true;
    };
    // Commands that carry no data need both sizes zero and a unit to send to.
    auto noBuffers = [&] { return inSize == 0 && outSize == 0 && unit_ != nullptr; };

    switch (code) {
    case adapter::kIoctlAdapterInformation: {
        // Input and output must both be one block in size, and the device number in the input must
        // match.
        if (!input || !output || inSize != adapter::kAdapterInfoSize || outSize != adapter::kAdapterInfoSize) return false;
        if (Le32(input + adapter::info::kDeviceNumber) != deviceNumber) return false;
        std::array<uint8_t, adapter::kAdapterInfoSize> block{};
        PutLe32(&block[adapter::info::kDeviceNumber], deviceNumber);
        // The 16-bit fields are stored little-endian.
        block[adapter::info::kModel] = static_cast<uint8_t>(config_.model);
        block[adapter::info::kModel + 1] = static_cast<uint8_t>(config_.model >> 8);
        block[adapter::info::kBus] = static_cast<uint8_t>(config_.bus);
        block[adapter::info::kBus + 1] = static_cast<uint8_t>(config_.bus >> 8);
        block[adapter::info::kDevice] = static_cast<uint8_t>(config_.device);
        block[adapter::info::kDevice + 1] = static_cast<uint8_t>(config_.device >> 8);
        block[10] = 0xA5;  // not read by the host
        PutLe32(&block[adapter::info::kSlot], config_.slot);
        // The lower bits of these words carry what the host does not read.
        PutLe32(&block[adapter::info::kProduct], (uint32_t{unit_ ? regs_[1] : uint8_t{0}} << 24) | 0x00C0FFEEu);
        PutLe32(&block[20], 0x5A5A5A5Au);
        // The alternate revision sits in the low six bits.
        PutLe32(&block[adapter::info::kAlternate], 0x7E7E0000u | AlternateRevision());
        std::memcpy(output, block.data(), block.size());
        if (returned) *returned = adapter::kAdapterInfoSize;
        return true;
    }
    case adapter::kIoctlResponseCounter:
        return inSize == 0 && answer(counter_);
    case adapter::kIoctlProgrammingStatus:
        return inSize == 0 && unit_ && answer(regs_[9]);
    case adapter::kIoctlSelectAlternateBank:
        if (!noBuffers()) return false;
        // The bank command follows the running-bank bit of register 9: set sends the bank 1
        // command, clear sends bank 2.
        Command((regs_[9] & orvex::kProgRunningBank) != 0 ? orvex::kCmdSelectBank1 : orvex::kCmdSelectBank2, now);
        return true;
    case adapter::kIoctlEraseAlternateBank:
        if (!noBuffers()) return false;
        // The card marks itself busy before it sends the prefixed erase command.
        MarkBusy();
        Command(orvex::kCmdPrefix, now);
        Command(orvex::kCmdErase, now);
        return true;
    case adapter::kIoctlWritePacket: {
        // A packet carries 1 to kMaxPacketData bytes and returns no output.
        if (!unit_ || !input || inSize == 0 || inSize > orvex::kMaxPacketData || outSize != 0) return false;
        MarkBusy();
        Command(orvex::kCmdPrefix, now);
        Command(orvex::kCmdPacketFollows, now);
        // For Tavi-family units the packet's CRC goes to register 52 before the packet itself.
        if (IsTaviFamily()) WriteRegister(52, orvex::PacketCrc8(input, inSize), now);
        Send(orvex::EncodeFirmwarePacket(input, inSize), now);
        return true;
    }
    case adapter::kIoctlRequestVerifyPacket:
        if (!noBuffers()) return false;
        // Clears the packet-ready flag locally, so status reads show it again only after a decoded
        // answer sets it.
        regs_[9] = static_cast<uint8_t>(regs_[9] & ~orvex::kProgPAKRDY);
        Command(orvex::kCmdVerifyPacket, now);
        return true;
    case adapter::kIoctlReadVerifyPacket:
        if (!unit_ || !output || outSize == 0 || outSize > orvex::kMaxPacketData) return false;
        // Verify data is read from the mirror starting at register 128, as filled by decoded
        // status answers.
        std::memcpy(output, &regs_[128], outSize);
        if (returned) *returned = outSize;
        return true;
    case adapter::kIoctlProgrammingComplete:
        if (!noBuffers()) return false;
        // The completion command depends on the running-bank bit, as the bank selection does.
        Command((regs_[9] & orvex::kProgRunningBank) != 0 ? orvex::kCmdCompleteBank2Active
                                                          : orvex::kCmdCompleteBank1Active,
                now);
        return true;
    case adapter::kIoctlCancelProgramming:
        if (!noBuffers()) return false;
        Command(orvex::kCmdCancel, now);
        return true;
    case adapter::kIoctlWriteSerialNumber: {
        if (!unit_ || !input || inSize != 4 || outSize != 0) return false;
        // The serial is split over registers 12–15 as the mixer serial write does, and then a
        // prefixed store command is sent.
        const uint32_t serial = Le32(input);
        WriteRegister(12, static_cast<uint8_t>((serial >> 12) & 0x3F), now);
        WriteRegister(13, static_cast<uint8_t>(((serial >> 14) & 0x30) | ((serial >> 20) & 0x0F)), now);
        WriteRegister(14, static_cast<uint8_t>(serial & 0xFF), now);
        WriteRegister(15, static_cast<uint8_t>((serial >> 8) & 0x0F), now);
        MarkBusy();
        Command(orvex::kCmdPrefix, now);
        Command(orvex::kCmdStoreSerial, now);
        return true;
    }
    case adapter::kIoctlSelectXSlotFirmware: {
        if (!unit_ || !input || inSize != 4 || outSize != 0) return false;
        const uint32_t slot = Le32(input);
        if (slot > 1 || (slot == 1 && regs_[16] == 0)) return false;  // one XSlot, and it must hold a card
        // The chosen slot is kept in register 5 bit 4.
        SetRegisterBits(5, 0x10, slot ? 0x10 : 0, now);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace sim
