#include "cli/Report.h"

#include <cstdio>
#include <cstdlib>

#include "protocol/UnitCodes.h"
#include "resources/resource.h"
#include "updater/FirmwareRules.h"

namespace cli {

namespace {

std::optional<std::string> FieldOf(const EntryView& e, int id) {
    auto it = e.fields.find(id);
    if (it == e.fields.end()) return std::nullopt;
    return it->second;
}

// A number the window shows as text ("28"); nothing for other texts ("Not Present").
std::optional<long> Number(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::strtol(text.c_str(), nullptr, 10);
}

Json Text(const std::optional<std::string>& text) { return text && !text->empty() ? Json(*text) : Json(nullptr); }

Json Iso(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    std::optional<std::string> iso = IsoDate(*text);
    return iso ? Json(*iso) : Json(nullptr);
}

Json Firmware(const EntryView& e, int versionId, int dateId) {
    std::optional<std::string> version = FieldOf(e, versionId);
    if (!version) return nullptr;
    std::optional<std::string> date = FieldOf(e, dateId);
    std::optional<long> revision = Number(*version);
    return Json{{"version", *version},
                {"revision", revision ? Json(*revision) : Json(nullptr)},
                {"date", Text(date)},
                {"date_iso", Iso(date)}};
}

// "1.2" as major 1 and minor 2; "31" as 31 alone.
void Version(const std::string& text, Json* json) {
    const size_t dot = text.find('.');
    std::optional<long> major = Number(text.substr(0, dot));
    std::optional<long> minor = dot == std::string::npos ? std::nullopt : Number(text.substr(dot + 1));
    (*json)["major"] = major ? Json(*major) : Json(nullptr);
    (*json)["minor"] = minor ? Json(*minor) : Json(nullptr);
}

Json Optional(uint32_t value, bool present) { return present ? Json(value) : Json(nullptr); }

std::string Dated(const std::optional<std::string>& version, const std::optional<std::string>& date) {
    std::string text = version ? *version : "-";
    if (date && !date->empty()) text += "  (" + *date + ")";
    return text;
}

}  // namespace

std::string EntryTag(int index) {
    std::string tag = "[";
    tag += std::to_string(index);
    tag += "] ";
    return tag;
}

std::string ConnectionName(uint16_t type) {
    switch (type) {
        case orvex::kConnectionAdapter: return "adapter";
        case orvex::kConnectionMidi: return "midi";
        case orvex::kConnectionNetwork: return "network";
        default: return "unknown";
    }
}

std::string DeviceName(uint8_t deviceId, bool card) {
    if (card) return rules::CardName(deviceId);
    const std::string unit = orvex::ModelNameForDeviceID(deviceId);
    if (unit != "Unknown!") return unit;
    return rules::CardName(deviceId);
}

std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

Json EntryJson(const EntryView& e) {
    Json j;
    j["entry"] = e.index;
    j["text"] = e.text;
    j["kind"] = e.card ? "card" : "unit";
    j["connection"] = ConnectionName(e.connectionType);
    j["connection_type"] = e.connectionType;
    j["connection_index"] = e.connection;
    j["model"] = DeviceName(e.deviceId, e.card);
    j["device_id"] = e.deviceId;
    std::optional<std::string> serial = FieldOf(e, IDC_SERIAL);
    j["serial_number"] = serial ? Json(*serial) : Json(nullptr);
    std::optional<std::string> made = FieldOf(e, IDC_MANUFACTURE_DATE);
    j["manufacture_date"] = Text(made);
    j["manufacture_date_iso"] = Iso(made);
    j["pcb"] = Text(FieldOf(e, IDC_PCBREV));
    j["running_bank"] = e.runningBank ? Json(*e.runningBank) : Json(nullptr);
    j["current_firmware"] = Firmware(e, IDC_CURRENT_VERSION, IDC_CURRENT_DATE);
    j["alternate_firmware"] = Firmware(e, IDC_ALT_VERSION, IDC_ALT_DATE);
    if (e.updatable) {
        std::optional<std::string> version = FieldOf(e, IDC_NEW_VERSION), date = FieldOf(e, IDC_NEW_DATE);
        Json image{{"image", e.image}, {"user_file", e.userFile}, {"device_id", e.imageDevice},
                   {"version", version ? *version : ""}};
        Version(version ? *version : "", &image);
        image["date"] = Text(date);
        image["date_iso"] = Iso(date);
        j["new_firmware"] = image;
    } else {
        j["new_firmware"] = nullptr;
    }
    j["update_possible"] = e.updatable;
    j["refusal"] = e.updatable ? Json(nullptr) : Json(e.refusal);
    j["refusal_kind"] = e.updatable ? Json(nullptr) : Json(e.refusalKind);
    j["switches_to"] = e.switchesTo >= 0 ? Json(e.switchesTo) : Json(nullptr);
    j["notes"] = e.notes;
    return j;
}

Json ResultJson(const UpdateResult& r) {
    const bool written = r.packets > 0;
    const bool downloaded = r.bytes > 0;
    Json j;
    j["entry"] = r.entry;
    j["text"] = r.text;
    j["outcome"] = OutcomeName(r.outcome);
    j["old_firmware"] = r.oldFirmware.empty() ? Json(nullptr) : Json(r.oldFirmware);
    j["new_firmware"] = r.newFirmware.empty() ? Json(nullptr) : Json(r.newFirmware);
    j["image"] = r.image.empty() ? Json(nullptr) : Json(r.image);
    j["packets"] = Optional(r.packets, written);
    j["packets_written"] = Optional(r.written, written);
    j["packets_verified"] = Optional(r.verified, written);
    j["bytes"] = Optional(r.bytes, downloaded);
    j["bytes_downloaded"] = Optional(r.downloaded, downloaded);
    j["seconds"] = r.outcome == UpdateResult::kUpdated || r.outcome == UpdateResult::kFailed ? Json(r.seconds)
                                                                                           : Json(nullptr);
    j["failure"] = r.failure.empty() ? Json(nullptr) : Json(r.failure);
    j["message"] = r.message.empty() ? Json(nullptr) : Json(r.message);
    j["notes"] = r.notes;
    return j;
}

UpdateResult ResultFromJson(const Json& j) {
    UpdateResult r;
    auto text = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    r.entry = static_cast<int>(number("entry"));
    r.text = text("text");
    const std::string outcome = text("outcome");
    r.outcome = outcome == "updated"   ? UpdateResult::kUpdated
                : outcome == "refused" ? UpdateResult::kRefused
                : outcome == "cancelled" ? UpdateResult::kCancelled
                                         : UpdateResult::kFailed;
    r.oldFirmware = text("old_firmware");
    r.newFirmware = text("new_firmware");
    r.image = text("image");
    r.packets = static_cast<uint32_t>(number("packets"));
    r.written = static_cast<uint32_t>(number("packets_written"));
    r.verified = static_cast<uint32_t>(number("packets_verified"));
    r.bytes = static_cast<uint32_t>(number("bytes"));
    r.downloaded = static_cast<uint32_t>(number("bytes_downloaded"));
    r.seconds = number("seconds");
    r.failure = text("failure");
    r.message = text("message");
    if (auto it = j.find("notes"); it != j.end() && it->is_array())
        for (const Json& note : *it)
            if (note.is_string()) r.notes.push_back(note.get<std::string>());
    return r;
}

Json ImageJson(const ImageInfo& i) {
    const rules::Version version = rules::SplitVersion(i.version);
    plat::LocalTime date{};
    const bool dated = version.major < 39 && rules::ReleaseDate(i.deviceId, version.major, &date);
    const std::string released = dated ? rules::FormatDate(date) : "";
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
    j["release_date"] = dated ? Json(released) : Json(nullptr);
    j["release_date_iso"] = dated ? Iso(released) : Json(nullptr);
    j["file_date"] = i.fileDate.empty() ? Json(nullptr) : Json(i.fileDate);
    j["file_date_iso"] = i.fileDate.empty() ? Json(nullptr) : Iso(i.fileDate);
    return j;
}

std::string EntryText(const EntryView& e) {
    const std::string pad = "    ";
    std::string t = EntryTag(e.index) + e.text + "\n";
    t += pad + "connection  " + ConnectionName(e.connectionType) + " (connection " + std::to_string(e.connection) +
         ")\n";
    t += pad + "model       " + DeviceName(e.deviceId, e.card) + " (" + std::to_string(e.deviceId) + ")\n";
    if (std::optional<std::string> serial = FieldOf(e, IDC_SERIAL)) {
        std::optional<std::string> made = FieldOf(e, IDC_MANUFACTURE_DATE);
        t += pad + "serial      " + (serial->empty() ? "(blank)" : *serial);
        if (made && !made->empty()) t += "  made " + *made;
        t += "\n";
    }
    if (std::optional<std::string> pcb = FieldOf(e, IDC_PCBREV)) t += pad + "PCB         " + *pcb + "\n";
    if (e.runningBank) t += pad + "running     bank " + std::to_string(*e.runningBank) + "\n";
    if (FieldOf(e, IDC_CURRENT_VERSION))
        t += pad + "current     " + Dated(FieldOf(e, IDC_CURRENT_VERSION), FieldOf(e, IDC_CURRENT_DATE)) + "\n";
    if (FieldOf(e, IDC_ALT_VERSION))
        t += pad + "alternate   " + Dated(FieldOf(e, IDC_ALT_VERSION), FieldOf(e, IDC_ALT_DATE)) + "\n";
    for (const std::string& note : e.notes) t += pad + "note        " + Indented(note, pad + "            ") + "\n";
    if (e.updatable) {
        t += pad + "update      " + Dated(FieldOf(e, IDC_NEW_VERSION), FieldOf(e, IDC_NEW_DATE)) + "  from " +
             e.image + "\n";
    } else {
        t += pad + "update      not possible:\n" + pad + "            " + Indented(e.refusal, pad + "            ") +
             "\n";
        if (e.switchesTo >= 0) t += pad + "            (the window selects entry " + std::to_string(e.switchesTo) + ")\n";
    }
    return t;
}

std::string ResultText(const UpdateResult& r) {
    const std::string pad = "    ";
    std::string t = EntryTag(r.entry) + r.text + ": ";
    char figures[200];
    switch (r.outcome) {
        case UpdateResult::kUpdated:
            if (r.packets)
                std::snprintf(figures, sizeof figures,
                              "updated, firmware %s -> %s, %u packets written and %u verified, %.1f s",
                              r.oldFirmware.c_str(), r.newFirmware.c_str(), r.written, r.verified, r.seconds);
            else
                std::snprintf(figures, sizeof figures, "updated, firmware %s -> %s, %u bytes downloaded, %.1f s",
                              r.oldFirmware.c_str(), r.newFirmware.c_str(), r.downloaded, r.seconds);
            t += figures;
            if (!r.notes.empty()) t += "\n" + pad + "note: " + Indented(r.notes.back(), pad + "      ");
            return t;
        case UpdateResult::kFailed:
            if (r.packets)
                std::snprintf(figures, sizeof figures, "FAILED after %u packets written and %u verified, %.1f s:",
                              r.written, r.verified, r.seconds);
            else
                std::snprintf(figures, sizeof figures, "FAILED:");
            t += figures;
            break;
        case UpdateResult::kRefused: t += "refused:"; break;
        case UpdateResult::kCancelled: t += "cancelled:"; break;
    }
    t += "\n" + pad + Indented(r.failure, pad);
    if (!r.message.empty()) t += "\n" + pad + Indented(r.message, pad);
    return t;
}

std::string ImageText(const ImageInfo& i) {
    const Json j = ImageJson(i);
    std::string t = i.name + " (" + i.source + (i.source == "file" ? " " + i.file : "") + ")\n";
    t += "    device      " + j["device"].get<std::string>() + " (" + std::to_string(i.deviceId) + ")\n";
    t += "    version     " + j["version"].get<std::string>() + "\n";
    t += "    PCB         " + j["pcb"].get<std::string>() + "\n";
    t += "    size        " + std::to_string(i.size) + " bytes\n";
    if (!j["release_date"].is_null()) t += "    released    " + j["release_date"].get<std::string>() + "\n";
    if (!i.fileDate.empty()) t += "    file date   " + i.fileDate + "\n";
    return t;
}

}  // namespace cli
