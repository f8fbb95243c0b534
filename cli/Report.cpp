/*
 * Turns engine targets, update reports and image readings into what orvexctl prints, as ordered
 * JSON objects and as text. A fact that is absent becomes a null field rather than a missing one,
 * and many facts carry a readable form beside their raw code, such as serial_number with
 * serial_word or pcb with pcb_code. IdentityJson and IdentityFromJson round-trip an identity
 * through its numeric fields only. ResultOf and NothingWritten build the Result that ResultJson
 * turns into JSON. ResultText then reads that JSON back rather than the Result, so the printed
 * line and the JSON show the same figures.
 */
#include "cli/Report.h"

#include <cstdio>

#include "protocol/UnitCodes.h"
#include "updater/FirmwareRules.h"

namespace cli {

namespace {

// An absent date is JSON null; otherwise the firmware rules' own date format is used.
Json Date(const std::optional<plat::LocalTime>& date) {
    return date ? Json(rules::FormatDate(*date)) : Json(nullptr);
}

// Zero-padded year-month-day: year 2003, month 7, day 4 gives "2003-07-04". The ten characters and
// the NUL fit the 16-byte buffer, and snprintf truncates anything longer.
Json IsoDate(const std::optional<plat::LocalTime>& date) {
    if (!date) return nullptr;
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date->year, date->month, date->day);
    return text;
}

// The minor part is null when the version has none, and the date appears in both the rules' format
// and ISO form.
Json FirmwareJson(const engine::Firmware& f) {
    return Json{{"version", VersionText(f)},       {"revision", f.revision},
                {"major", f.major},                {"minor", f.minor ? Json(*f.minor) : Json(nullptr)},
                {"present", f.present},            {"date", Date(f.date)},
                {"date_iso", IsoDate(f.date)}};
}

// When the rules give empty text for a serial word, the field is null, while callers still write
// the raw word beside it.
Json SerialJson(uint32_t serial) {
    const std::string text = rules::SerialNumberText(serial);
    return text.empty() ? Json(nullptr) : Json(text);
}

// A missing key or a non-string value gives an empty string, so the nulls that ResultJson writes
// read as empty here.
std::string Text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-numeric value reads as 0.0, so a null packet or byte count from ResultJson
// counts as none.
double Number(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// The outcome word comes from the engine's outcome name and the hint is left empty; NothingWritten
// overrides both.
Result ResultOf(const engine::Target& target, const engine::UpdateReport& report) {
    Result r;
    r.entry = target.index;
    r.text = target.text;
    r.id = target.id;
    r.report = report;
    r.outcome = engine::OutcomeName(report.outcome);
    return r;
}

// The report is marked refused with the given kind, but the caller's outcome word replaces the
// engine's name afterwards. from, to and image are filled so old and new firmware still show.
Result NothingWritten(const engine::Target& t, const char* outcome, const std::string& text, engine::RefusalKind kind,
                      const std::string& hint) {
    engine::UpdateReport report;
    report.outcome = engine::Outcome::kRefused;
    report.refusal = kind;
    report.from = t.current;
    report.to = t.image.firmware;
    report.image = t.image.name;
    report.failure = text;
    report.notices = t.notices;
    report.bootsText = "what it booted: nothing was written";
    Result r = ResultOf(t, report);
    r.outcome = outcome;
    r.hint = hint;
    return r;
}

// Entry 3 gives "[3] ".
std::string EntryTag(int index) { return "[" + std::to_string(index) + "] "; }

// Any connection type other than the three known ones reads as "unknown".
std::string PathName(uint16_t type) {
    switch (type) {
        case orvex::kConnectionAdapter: return "adapter";
        case orvex::kConnectionMidi: return "midi";
        case orvex::kConnectionNetwork: return "network";
        default: return "unknown";
    }
}

// A card goes straight to the card names. A unit whose model lookup answers "Unknown!" also falls
// back to the card names.
std::string DeviceName(uint8_t deviceId, bool card) {
    if (card) return rules::CardName(deviceId);
    const std::string unit = orvex::ModelNameForDeviceID(deviceId);
    if (unit != "Unknown!") return unit;
    return rules::CardName(deviceId);
}

// "Not Present" is kept only when the firmware is absent and its text says exactly that. Otherwise
// the major is printed plus ".minor" when there is a minor: major 5, minor 30 gives "5.30".
std::string VersionText(const engine::Firmware& f) {
    if (!f.present && f.text == "Not Present") return f.text;
    std::string text = std::to_string(f.major);
    if (f.minor) {
        text += "." + std::to_string(*f.minor);
    }
    return text;
}

// The indent goes after each newline, never before the first line: "a\nb" with "  " gives "a\n
// b". A trailing newline leaves the indent at the end.
std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

// Readable names sit beside the raw codes; IdentityFromJson reads back only the raw codes.
Json IdentityJson(const engine::Identity& id) {
    Json j{{"path", PathName(id.connectionType)},
           {"connection_type", id.connectionType},
           {"connection_index", id.connection},
           {"link", id.link.empty() ? Json(nullptr) : Json(id.link)},
           {"kind", id.card ? "card" : "unit"},
           {"device_id", id.deviceID},
           {"model", DeviceName(id.deviceID, id.card)},
           {"serial_number", SerialJson(id.serial)},
           {"serial_word", id.serial},
           {"pcb", rules::PcbText(id.pcb)},
           {"pcb_code", id.pcb}};
    // The nested unit object, the unit a card sits in, is filled only for a card and is null for a
    // unit.
    j["unit"] = id.card ? Json{{"device_id", id.unitDeviceID},
                               {"model", DeviceName(id.unitDeviceID, false)},
                               {"serial_number", SerialJson(id.unitSerial)},
                               {"serial_word", id.unitSerial}}
                        : Json(nullptr);
    // Bank 0 and cards both give null; IdentityFromJson reads that null back as 0.
    j["running_bank"] = id.card || !id.runningBank ? Json(nullptr) : Json(id.runningBank);
    // What it runs, as the survey read it: a unit swapped for another of the same
    // model and serial number on the same link is told apart by these.
    j["running_revision"] = id.running;
    j["alternate_revision"] = id.card ? Json(nullptr) : Json(id.alternate);
    return j;
}

// A non-object gives a default Identity. Each number that is missing, negative or not an unsigned
// integer reads as 0, and the casts keep only the low bits of larger values.
engine::Identity IdentityFromJson(const Json& j) {
    engine::Identity id;
    if (!j.is_object()) return id;
    auto number = [&](const Json& from, const char* key) -> uint32_t {
        auto it = from.find(key);
        return it != from.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0;
    };
    id.connectionType = uint16_t(number(j, "connection_type"));
    id.connection = uint16_t(number(j, "connection_index"));
    // link is read only when it is a string; null or any other type leaves it empty.
    id.link = j.value("link", Json()).is_string() ? j["link"].get<std::string>() : "";
    id.card = j.value("kind", "") == "card";
    id.deviceID = uint8_t(number(j, "device_id"));
    id.serial = number(j, "serial_word");
    id.pcb = uint8_t(number(j, "pcb_code"));
    // The unit's fields are read only for a card whose "unit" is an object, matching what
    // IdentityJson writes.
    if (id.card && j.contains("unit") && j["unit"].is_object()) {
        id.unitDeviceID = uint8_t(number(j["unit"], "device_id"));
        id.unitSerial = number(j["unit"], "serial_word");
    }
    id.runningBank = int(number(j, "running_bank"));
    id.running = uint8_t(number(j, "running_revision"));
    id.alternate = uint8_t(number(j, "alternate_revision"));
    return id;
}

// The same facts appear flat at the top level and again nested under "identity".
Json EntryJson(const engine::Target& t) {
    Json j;
    j["entry"] = t.index;
    j["text"] = t.text;
    j["kind"] = t.id.card ? "card" : "unit";
    j["connection"] = PathName(t.id.connectionType);
    j["connection_type"] = t.id.connectionType;
    j["connection_index"] = t.id.connection;
    j["model"] = DeviceName(t.id.deviceID, t.id.card);
    j["device_id"] = t.id.deviceID;
    j["identity"] = IdentityJson(t.id);
    j["serial_number"] = SerialJson(t.id.serial);
    j["manufacture_date"] = Date(t.manufactureDate);
    j["manufacture_date_iso"] = IsoDate(t.manufactureDate);
    j["pcb"] = rules::PcbText(t.id.pcb);
    j["running_bank"] = t.id.card || !t.id.runningBank ? Json(nullptr) : Json(t.id.runningBank);
    // Firmware is reported only once the target has been inspected, and a card has no alternate
    // firmware.
    j["current_firmware"] = t.inspected ? FirmwareJson(t.current) : Json(nullptr);
    j["alternate_firmware"] = t.inspected && !t.id.card ? FirmwareJson(t.alternate) : Json(nullptr);
    // new_firmware is an object only when an update is possible; otherwise refusal and
    // refusal_kind carry the reason.
    if (t.updatable) {
        Json image = FirmwareJson(t.image.firmware);
        image["image"] = t.image.name;
        image["user_file"] = t.image.userFile;
        image["device_id"] = t.image.deviceID;
        image["version_number"] = t.image.version;
        image["pcb"] = rules::PcbText(t.image.pcb);
        j["new_firmware"] = image;
    } else {
        j["new_firmware"] = nullptr;
    }
    j["update_possible"] = t.updatable;
    j["refusal"] = t.updatable ? Json(nullptr) : Json(t.refusalText);
    j["refusal_kind"] = t.updatable ? Json(nullptr) : Json(engine::RefusalKindName(t.refusal));
    // A negative switchesTo means no other entry, which becomes null.
    j["switches_to"] = t.switchesTo >= 0 ? Json(t.switchesTo) : Json(nullptr);
    // notes holds the plain texts, while notices holds the same entries with their kinds.
    j["notes"] = Json::array();
    for (const engine::Notice& n : t.notices) j["notes"].push_back(n.text);
    j["notices"] = Json::array();
    for (const engine::Notice& n : t.notices)
        j["notices"].push_back(Json{{"kind", engine::NoticeKindName(n.kind)}, {"text", n.text}});
    return j;
}

Json ResultJson(const Result& r) {
    const engine::UpdateReport& p = r.report;
    // Packet figures appear only when packets were counted and byte figures only when bytes were.
    // Otherwise both are null, which ResultText reads as zero.
    const bool packets = p.packets > 0, bytes = p.bytes > 0;
    Json j;
    j["entry"] = r.entry;
    j["text"] = r.text;
    j["identity"] = IdentityJson(r.id);
    j["outcome"] = r.outcome;
    j["old_firmware"] = p.from.text.empty() ? Json(nullptr) : Json(VersionText(p.from));
    j["new_firmware"] = p.to.text.empty() ? Json(nullptr) : Json(VersionText(p.to));
    j["image"] = p.image.empty() ? Json(nullptr) : Json(p.image);
    j["packets"] = packets ? Json(p.packets) : Json(nullptr);
    j["packets_written"] = packets ? Json(p.written) : Json(nullptr);
    j["packets_verified"] = packets ? Json(p.verified) : Json(nullptr);
    j["bytes"] = bytes ? Json(p.bytes) : Json(nullptr);
    j["bytes_downloaded"] = bytes ? Json(p.downloaded) : Json(nullptr);
    // The time is reported for updated or failed, or for cancelled once writes had started; a
    // refusal or a skip gives null seconds.
    const bool ran = r.outcome == "updated" || r.outcome == "failed" || (r.outcome == "cancelled" && p.writesStarted);
    j["seconds"] = ran ? Json(p.seconds) : Json(nullptr);
    j["refusal_kind"] = p.refusal == engine::RefusalKind::kNone ? Json(nullptr)
                                                                 : Json(engine::RefusalKindName(p.refusal));
    j["failure"] = p.failure.empty() ? Json(nullptr) : Json(p.failure);
    j["message"] = p.message.empty() ? Json(nullptr) : Json(p.message);
    j["hint"] = r.hint.empty() ? Json(nullptr) : Json(r.hint);
    j["written"] = p.writesStarted;
    // Without a run or started writes the unit boots what it did before, so "unchanged" replaces
    // the engine's boots name.
    j["boots"] = r.outcome == "updated" || ran || p.writesStarted ? Json(engine::BootsName(p.boots)) : Json("unchanged");
    j["boots_text"] = p.bootsText.empty() ? Json(nullptr) : Json(p.bootsText);
    j["notes"] = Json::array();
    // Programming and programming-failed notices are left out of the notes.
    for (const engine::Notice& n : p.notices)
        if (n.kind != engine::NoticeKind::kProgramming && n.kind != engine::NoticeKind::kProgrammingFailed)
            j["notes"].push_back(n.text);
    return j;
}

Json ImageJson(const ImageInfo& i) {
    const rules::Version version = rules::SplitVersion(i.version);
    plat::LocalTime date{};
    // A release date is looked up only for majors below 39, and only when ReleaseDate finds one
    // for this device and major.
    const bool dated = version.major < 39 && rules::ReleaseDate(i.deviceId, version.major, &date);
    Json j;
    j["file"] = i.file;
    j["name"] = i.name;
    j["source"] = i.source;
    j["recognised"] = true;
    j["device_id"] = i.deviceId;
    j["device"] = DeviceName(i.deviceId, false);
    j["version"] = version.text;
    j["version_number"] = i.version;
    j["major"] = version.major;
    j["minor"] = version.split ? Json(version.minor) : Json(nullptr);
    j["pcb"] = rules::PcbText(i.pcb);
    j["pcb_code"] = i.pcb;
    j["size"] = i.size;
    j["release_date"] = dated ? Json(rules::FormatDate(date)) : Json(nullptr);
    j["release_date_iso"] = dated ? IsoDate(date) : Json(nullptr);
    j["file_date"] = i.fileDate ? Json(rules::FormatDate(*i.fileDate)) : Json(nullptr);
    j["file_date_iso"] = IsoDate(i.fileDate);
    return j;
}

// Each value starts in a fixed column, four spaces plus a twelve-character label. Continuation
// lines of notes and refusals are indented to that same column.
std::string EntryText(const engine::Target& t) {
    const std::string pad = "    ";
    std::string s = EntryTag(t.index) + t.text + "\n";
    s += pad + "link        " + PathName(t.id.connectionType) + (t.id.link.empty() ? "" : ": " + t.id.link) + "\n";
    s += pad + "model       " + DeviceName(t.id.deviceID, t.id.card) + " (" + std::to_string(t.id.deviceID) + ")\n";
    const std::string serial = rules::SerialNumberText(t.id.serial);
    s += pad + "serial      " + (serial.empty() ? std::string("(blank)") : serial);
    if (t.manufactureDate) s += "  made " + rules::FormatDate(*t.manufactureDate);
    s += "\n";
    s += pad + "PCB         " + rules::PcbText(t.id.pcb) + "\n";
    if (!t.id.card && t.id.runningBank) s += pad + "running     bank " + std::to_string(t.id.runningBank) + "\n";
    auto dated = [](const engine::Firmware& f) {
        return VersionText(f) + (f.date ? "  (" + rules::FormatDate(*f.date) + ")" : std::string());
    };
    if (t.inspected) {
        s += pad + "current     " + dated(t.current) + "\n";
        if (!t.id.card) s += pad + "alternate   " + dated(t.alternate) + "\n";
    }
    for (const engine::Notice& n : t.notices)
        s += pad + "note        " + Indented(n.text, pad + "            ") + "\n";
    if (t.updatable) {
        s += pad + "update      " + dated(t.image.firmware) + "  from " + t.image.name + "\n";
    } else {
        s += pad + "update      not possible:\n" + pad + "            " + Indented(t.refusalText, pad + "            ") +
             "\n";
        if (t.switchesTo >= 0) s += pad + "            (entry " + std::to_string(t.switchesTo) + " instead)\n";
    }
    return s;
}

// Works from ResultJson's fields, so it can also print a result read back as JSON. The entry
// number passes through a double on its way back to an int.
std::string ResultText(const Json& r) {
    const std::string pad = "    ";
    std::string t = EntryTag(int(Number(r, "entry"))) + Text(r, "text") + ": ";
    const std::string outcome = Text(r, "outcome");
    char figures[240];
    // Packet figures are used when packets were counted; otherwise the bytes downloaded are
    // reported.
    if (outcome == "updated") {
        if (Number(r, "packets") > 0)
            std::snprintf(figures, sizeof figures, "updated, firmware %s -> %s, %u packets written and %u verified, %.1f s",
                          Text(r, "old_firmware").c_str(), Text(r, "new_firmware").c_str(),
                          unsigned(Number(r, "packets_written")), unsigned(Number(r, "packets_verified")),
                          Number(r, "seconds"));
        else
            std::snprintf(figures, sizeof figures, "updated, firmware %s -> %s, %u bytes downloaded, %.1f s",
                          Text(r, "old_firmware").c_str(), Text(r, "new_firmware").c_str(),
                          unsigned(Number(r, "bytes_downloaded")), Number(r, "seconds"));
        t += figures;
        // Only the last note is printed, and only when it is a string.
        if (r.contains("notes") && r["notes"].is_array() && !r["notes"].empty() && r["notes"].back().is_string())
            t += "\n" + pad + "note: " + Indented(r["notes"].back().get<std::string>(), pad + "      ");
        t += "\n" + pad + "boots " + Text(r, "boots_text");
        return t;
    }
    // The figures are chosen in order: packets written and verified, then bytes downloaded of the
    // total, else a bare "FAILED:".
    if (outcome == "failed") {
        if (Number(r, "packets") > 0)
            std::snprintf(figures, sizeof figures, "FAILED after %u packets written and %u verified, %.1f s:",
                          unsigned(Number(r, "packets_written")), unsigned(Number(r, "packets_verified")),
                          Number(r, "seconds"));
        else if (Number(r, "bytes") > 0)
            std::snprintf(figures, sizeof figures, "FAILED after %u of %u bytes downloaded:",
                          unsigned(Number(r, "bytes_downloaded")), unsigned(Number(r, "bytes")));
        else
            std::snprintf(figures, sizeof figures, "FAILED:");
        t += figures;
    } else {
        // Every other outcome prints its word followed by a colon.
        t += outcome + ":";
    }
    // The failure line follows in every case; message, hint and boots lines follow only when they
    // have text.
    t += "\n" + pad + Indented(Text(r, "failure"), pad);
    if (!Text(r, "message").empty()) t += "\n" + pad + Indented(Text(r, "message"), pad);
    if (!Text(r, "hint").empty()) t += "\n" + pad + Text(r, "hint");
    if (!Text(r, "boots_text").empty()) t += "\n" + pad + "boots " + Text(r, "boots_text");
    return t;
}

// Device, version and PCB come from ImageJson so that the text matches the JSON. The file path is
// shown only when the source is "file".
std::string ImageText(const ImageInfo& i) {
    const Json j = ImageJson(i);
    std::string t = i.name + " (" + i.source + (i.source == "file" ? " " + i.file : "") + ")\n";
    t += "    device      " + j["device"].get<std::string>() + " (" + std::to_string(i.deviceId) + ")\n";
    t += "    version     " + j["version"].get<std::string>() + "\n";
    t += "    PCB         " + j["pcb"].get<std::string>() + "\n";
    t += "    size        " + std::to_string(i.size) + " bytes\n";
    if (!j["release_date"].is_null()) t += "    released    " + j["release_date"].get<std::string>() + "\n";
    if (i.fileDate) t += "    file date   " + rules::FormatDate(*i.fileDate) + "\n";
    return t;
}

}  // namespace cli
