/*
 * Holds the updater's window-free rules as free functions over serial-number registers, date
 * tables, image names and version numbers. Serial text is cut into fields by LeadingNumber and
 * packed into a register, which ParseSerialNumberText checks with IsValidSerialNumber;
 * SerialNumberText and ManufactureDate read a register back through the orvex accessors. Release
 * dates come from one constant table per target, picked by DateTable and indexed by firmware
 * revision in ReleaseDate, and FormatDate turns either kind of date into text. No function keeps
 * state, so they may be called in any order.
 */
#include "updater/FirmwareRules.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "protocol/SerialNumber.h"
#include "protocol/UnitCodes.h"

namespace rules {

namespace {

// One calendar date in the release tables; month runs 1-12 and is copied unchanged into a
// LocalTime by ReleaseDate.
struct Day {
    uint16_t year;
    uint8_t month, day;
};

// Release dates, indexed by firmware revision.
constexpr Day kOrvexDates[39] = {
    {2004, 10, 31}, {2005, 2, 25}, {2005, 2, 25}, {2005, 3, 20}, {2005, 4, 7},  {2005, 4, 18}, {2005, 4, 22},
    {2005, 4, 25},  {2005, 4, 26}, {2005, 7, 13}, {2005, 7, 19}, {2005, 9, 26}, {2005, 10, 4}, {2005, 12, 12},
    {2006, 8, 21},  {2006, 9, 7},  {2006, 9, 19}, {2007, 4, 20}, {2007, 6, 11}, {2007, 1, 1},  {2007, 1, 1},
    {2008, 4, 8},   {2008, 10, 22}, {2008, 12, 8}, {2009, 9, 3}, {2011, 6, 6},  {2012, 2, 1},  {2012, 4, 13},
    {2013, 4, 17},  {2014, 4, 7},  {2014, 7, 2},  {2014, 1, 1},  {2014, 1, 1},  {2014, 1, 1},  {2014, 1, 1},
    {2014, 1, 1},   {2014, 1, 1},  {2014, 1, 1},  {2014, 1, 1},
};
// Each table's length bounds the revisions ReleaseDate accepts for its targets: here revision 11
// or above finds no date.
constexpr Day kVaVovuzDates[11] = {
    {2017, 2, 7}, {2017, 2, 17}, {2017, 1, 1}, {2017, 1, 1}, {2017, 1, 1}, {2017, 1, 1},
    {2017, 1, 1}, {2017, 1, 1},  {2017, 1, 1}, {2017, 1, 1}, {2017, 1, 1},
};
constexpr Day kDiZoDates[21] = {
    {2004, 10, 31}, {2006, 8, 21}, {2006, 8, 22}, {2006, 9, 7},  {2006, 9, 11}, {2006, 9, 15}, {2008, 10, 14},
    {2008, 12, 8},  {2010, 3, 9},  {2011, 12, 22}, {2012, 7, 3}, {2013, 4, 17}, {2017, 11, 29}, {2017, 12, 20},
    {2018, 1, 17},  {2018, 2, 7},  {2018, 2, 7},  {2018, 2, 7},  {2018, 2, 7},  {2018, 2, 7},  {2018, 2, 7},
};
constexpr Day kViRizoDates[20] = {
    {2009, 1, 1},   {2009, 6, 9},   {2009, 7, 24}, {2009, 8, 5}, {2009, 8, 6}, {2011, 12, 28}, {2011, 12, 29},
    {2012, 1, 1},   {2012, 1, 1},   {2012, 1, 1},  {2012, 1, 1}, {2012, 1, 1}, {2012, 1, 1},   {2012, 1, 1},
    {2012, 1, 1},   {2012, 1, 1},   {2012, 1, 1},  {2012, 1, 1}, {2012, 1, 1}, {2012, 1, 1},
};
constexpr Day kDoZazDates[20] = {
    {2011, 1, 1},  {2011, 1, 1},  {2011, 1, 1},  {2011, 1, 1},  {2011, 1, 1}, {2011, 7, 10}, {2012, 2, 20},
    {2012, 2, 23}, {2012, 3, 27}, {2012, 7, 30}, {2012, 9, 24}, {2014, 4, 16}, {2012, 1, 1}, {2012, 1, 1},
    {2012, 1, 1},  {2012, 1, 1},  {2012, 1, 1},  {2012, 1, 1},  {2012, 1, 1}, {2012, 1, 1},
};

// Picks the release table for a target ID; the two Orvex models and the relay share one table. Any
// other ID gets an empty span, so ReleaseDate's size check refuses every revision for it.
std::span<const Day> DateTable(uint8_t targetID) {
    switch (targetID) {
    case orvex::kDeviceOrvex16:
    case orvex::kDeviceOrvex8:
    case orvex::kDeviceHarkenRelay4x4: return kOrvexDates;
    case orvex::kXSlotVaVovuz: return kVaVovuzDates;
    case orvex::kXSlotDiZo: return kDiZoDates;
    case orvex::kXSlotViRizo: return kViRizoDates;
    case orvex::kXSlotDoZaz: return kDoZazDates;
    default: return {};
    }
}

// Indexed by month - 1; FormatDate checks the range before indexing.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The dialog reads each part as a number up to its first non-digit.
uint32_t LeadingNumber(const char* text, size_t length, int base) {
    // Scans at most length characters, so a ten-character field is cut into fixed slices. A
    // leading non-digit yields 0, so "x5" gives 0, and "4a" in base 10 gives 4.
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        int digit;
        if (IsDigit(c)) digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        // No overflow check here: the callers pass at most four characters, which keeps the value
        // at 9999 or below.
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    }
    return value;
}

}  // namespace

const char* const kDoZazDownText =
    "The DO-ZAZ firmware MUST be revision 5.30 or lower to update the Orvex firmware to the current revision.\n\n"
    "The DO-ZAZ is being automatically selected to downgrade the firmware to revision 5.30 before proceeding.\n\n"
    "Once the DO-ZAZ firmware is at 5.30, you may upgrade the Orvex firmware, then upgrade the DO-ZAZ firmware back "
    "to the latest revision.";
const char* const kDoZazFirstText =
    "You must upgrade the Orvex firmware before the DO-ZAZ firmware.\n\nThe Orvex is automatically being selected.\n";

// Checks the device ID against the four accepted models and each field against its range. Every
// check must hold, so a register whose unit number is 0 fails even with a valid ID and date.
bool IsValidSerialNumber(uint32_t serial) {
    const uint8_t id = orvex::SerialDeviceID(serial);
    const bool model = id == orvex::kDeviceOrvex16 || id == orvex::kDeviceOrvex8 ||
                       id == orvex::kDeviceHarkenRelay4x4 || id == orvex::kXSlotVaVovuz;
    const uint32_t year = orvex::SerialYear(serial), week = orvex::SerialWeek(serial);
    const uint32_t number = orvex::SerialUnitNumber(serial);
    return model && year >= 1 && year <= 63 && week >= 1 && week <= 53 && number >= 1 && number <= 4095;
}

std::string SerialNumberText(uint32_t serial) {
    // A cleared register (0), the blank pattern, or week 63 shows as an empty field rather than
    // formatted digits.
    if (serial == 0 || serial == orvex::kBlankSerialNumber || orvex::SerialWeek(serial) == 63) return {};
    // Zero-filled before formatting, so the returned string ends at the buffer's first zero byte.
    char text[orvex::kSerialTextSize] = {};
    orvex::FormatSerialNumber(serial, text, sizeof text);
    return text;
}

SerialEntry ParseSerialNumberText(const std::string& text, uint32_t* serial) {
    // Length is checked first, so text of any other length is kWrongLength even when it holds
    // digits; *serial is written only on kAccepted.
    if (text.size() != 10) return SerialEntry::kWrongLength;
    const char* t = text.c_str();
    // Fixed slices: characters 0-1 are the hexadecimal ID, 2-3 the year, 4-5 the week, 6-9 the
    // unit number. For "2612150042": ID 0x26, year 12, week 15, number 42.
    const uint32_t id = LeadingNumber(t, 2, 16);
    const uint32_t year = LeadingNumber(t + 2, 2, 10);
    const uint32_t week = LeadingNumber(t + 4, 2, 10);
    const uint32_t number = LeadingNumber(t + 6, 4, 10);
    // Refused before packing: the week's field starts at bit 12, and a value of 64 or more would
    // reach the year bits at 18.
    if (week > orvex::kSerialMaxWeek) return SerialEntry::kInvalid;
    // Packs the fields: ID in bits 24-31, the year's low four bits in 20-23 and its next two in
    // 18-19, the week from bit 12, the number in the low 12 bits. Year 12 puts 0xC at bit 20 and 0
    // at bit 18.
    uint32_t value = id << 24;
    value |= (year & 0x0F) << 20;
    value |= ((year >> 4) & 0x03) << 18;
    value |= (week & 0xFF) << 12;
    value |= number & 0xFFF;
    // The packed value is checked as a whole, so the year modulo 64 and the number modulo 4096
    // must still fall in their valid ranges; year 00 or number 0000 is kInvalid.
    if (!IsValidSerialNumber(value)) return SerialEntry::kInvalid;
    *serial = value;
    return SerialEntry::kAccepted;
}

bool ManufactureDate(uint32_t serial, plat::LocalTime* date) {
    const uint32_t week = orvex::SerialWeek(serial);
    // Serial 0 and weeks outside 1-53 give false, which the caller shows as an empty field.
    if (serial == 0 || week < 1 || week > 53) return false;
    static constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Day of the year of the week's first day; the loop then subtracts whole months. Week 10: day
    // 64, minus January's 31 gives 33, minus February's 28 gives 5, so March 5. Week 53 gives day
    // 365, which ends as December 31.
    uint32_t day = (week - 1) * 7 + 1;
    uint32_t month = 0;
    while (month < 11 && day > kMonthDays[month]) day -= kMonthDays[month++];
    *date = plat::LocalTime{static_cast<uint16_t>(2000 + orvex::SerialYear(serial)), static_cast<uint16_t>(month + 1),
                            static_cast<uint16_t>(day), 0, 0, 0, 0};
    return true;
}

bool ReleaseDate(uint8_t targetID, uint32_t revision, plat::LocalTime* date) {
    const std::span<const Day> table = DateTable(targetID);
    // Revisions 0 and 63 mean no firmware and get no date. Anything at or past the table's size is
    // refused, which also covers the empty span of unknown targets.
    if (revision == 0 || revision == 63 || revision >= table.size()) return false;
    const Day& d = table[revision];
    *date = plat::LocalTime{d.year, d.month, d.day, 0, 0, 0, 0};
    return true;
}

std::string FormatDate(const plat::LocalTime& date) {
    const char* month = date.month >= 1 && date.month <= 12 ? kMonths[date.month - 1] : "???";
    char text[32];
    std::snprintf(text, sizeof text, "%s %02u, %04u", month, unsigned{date.day}, unsigned{date.year});
    return text;
}

// Passes straight through to the protocol's parser.
bool ReadImageName(const char* name, ImageName* image) { return orvex::ReadImageName(name, image); }

std::string BaseName(const std::string& path, bool withoutExtension) {
    const size_t slash = path.find_last_of("\\/:");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (withoutExtension) {
        const size_t dot = base.find_last_of('.');
        if (dot != std::string::npos) base.resize(dot);
    }
    return base;
}

bool ImageSuitsTarget(const ImageName& image, uint8_t targetID, uint8_t pcb, bool forceDowngrade) {
    // The device ID must match first, and only then does the target decide. For the DO-ZAZ,
    // forceDowngrade flips the rule between "only version 5" and "every version but 5".
    if (image.deviceID != targetID) return false;
    switch (targetID) {
    case orvex::kXSlotViRizo:
    case orvex::kXSlotVaVovuz: return true;
    case orvex::kXSlotDoZaz: return forceDowngrade ? image.version == 5 : image.version != 5;
    default: return image.pcb == pcb;
    }
}

Version SplitVersion(uint16_t version) {
    char text[16];
    // Values of 100 or more split into hundreds and remainder: 530 gives major 5, minor 30, text
    // "5.30"; 505 prints "5.5", since the minor part is not zero-padded. A value of 5 stays whole
    // as "5" with split false.
    if (version >= 100) {
        Version v{true, static_cast<uint16_t>(version / 100), static_cast<uint8_t>(version % 100), {}};
        std::snprintf(text, sizeof text, "%d.%d", v.major, v.minor);
        v.text = text;
        return v;
    }
    std::snprintf(text, sizeof text, "%d", version);
    return Version{false, version, 0, text};
}

std::string RevisionText(uint8_t revision) {
    // 0 and 63 are the no-firmware revisions, matching ReleaseDate's check.
    if (revision == 0 || revision == 63) return "Not Present";
    return std::to_string(revision);
}

std::string PcbText(uint8_t pcb) {
    if (pcb == 0) return "NC";
    // PCB 1 gives "A" and 2 gives "B"; no upper bound is applied.
    return std::string(1, static_cast<char>(pcb + 64));
}

const char* CardName(uint8_t kind) {
    switch (kind) {
    case orvex::kXSlotDiZo: return "DI-ZO";
    case orvex::kXSlotVaVo: return "VA-VO";
    case orvex::kXSlotViRizo: return "VI-RIZO";
    case orvex::kXSlotDoZaz: return "DO-ZAZ";
    case orvex::kXSlotDuRa: return "DU-RA";
    case orvex::kXSlotVaVovuz: return "VA-VOVUZ";
    default: return "Unknown";
    }
}

AdapterRule CheckAdapterFirmware(uint32_t adapterModel, uint8_t unitRevision, uint32_t adapterRevision) {
    // Models other than 36 and 37 are never checked. Only the low 16 bits of the adapter revision
    // count.
    if (adapterModel != 36 && adapterModel != 37) return AdapterRule::kOk;
    const uint32_t r = adapterRevision & 0xFFFF;
    // Bands of unit revision: up to 8 needs adapter 19-21, 10-14 needs exactly 22, and 15 and up
    // needs 23 or more; 9 falls in no band. Unit 12 with adapter 21 gives kR22; unit 16 with
    // adapter 24 gives kOk.
    if (unitRevision <= 8 && r != 19 && r != 20 && r != 21) return AdapterRule::kR20;
    if (unitRevision >= 10 && unitRevision <= 14 && r != 22) return AdapterRule::kR22;
    if (unitRevision >= 15 && r < 23) return AdapterRule::kR23;
    return AdapterRule::kOk;
}

// Returns the box text for a failing rule and an empty string for kOk.
const char* AdapterRuleText(AdapterRule rule) {
    switch (rule) {
    case AdapterRule::kR20:
        return "The Tarsel Firmware MUST be Revision 20 to function with\nthe version of Firmware currently on this "
               "Orvex.\n\nYou MUST put Firmware Revision 20 on your Tarsel using\nthe C2Update20o.exe program "
               "available from the Orvex\nFirmware Update Instructions on the Pelk Web Site.\n\nOnce you have put "
               "Firmware Revision 20 on your Tarsel\nyou may rerun this program to update your Orvex.";
    case AdapterRule::kR22:
        return "The Tarsel Firmware MUST be Revision 22 to function with\nthe version of Firmware currently on this "
               "Orvex.\n\nYou MUST put Firmware Revision 22 on your Tarsel using\nthe C2Update21o.exe program "
               "available from the Orvex\nFirmware Update Instructions on the Pelk Web Site.\n\nOnce you have put "
               "Firmware Revision 22 on your Tarsel\nyou may rerun this program to update your Orvex.";
    case AdapterRule::kR23:
        return "The Tarsel Firmware MUST be Revision 23 or higher to function with the\nversion of Firmware "
               "currently on this Orvex.\n\nPlease update your Tarsel Firmware before running OrvexUpdate again.";
    case AdapterRule::kOk: break;
    }
    return "";
}

}  // namespace rules
