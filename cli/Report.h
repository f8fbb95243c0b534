#pragma once
// What orvexctl prints: the list, an image's reading and the updates'
// results, as text for people and as JSON (field names documented in the
// README; every fact typed: numbers as numbers, dates beside their ISO form).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "updater/engine/UpdateEngine.h"

namespace cli {

using Json = nlohmann::ordered_json;

// What the name rule and the load make of an image.
struct ImageInfo {
    std::string file, name;
    std::string source;  // "file" or "embedded"
    uint8_t deviceId = 255;
    uint16_t version = 65535;
    uint8_t pcb = 255;
    uint32_t size = 0;
    std::optional<plat::LocalTime> fileDate;  // a file's last write
};

// One update's result as orvexctl reports it.
struct Result {
    int entry = -1;
    std::string text;
    engine::Identity id;
    // "updated", "refused", "failed", "cancelled", "up-to-date", "skipped"
    std::string outcome = "failed";
    engine::UpdateReport report;
    std::string hint;  // the option that answers a refusal
    bool Succeeded() const { return outcome == "updated" || outcome == "up-to-date" || outcome == "skipped"; }
};
Result ResultOf(const engine::Target& target, const engine::UpdateReport& report);
// The result of an entry nothing was written to: its outcome word ("refused",
// "cancelled", "up-to-date", "skipped"), the reason, the refusal's kind and the
// option that answers it.
Result NothingWritten(const engine::Target& target, const char* outcome, const std::string& text,
                      engine::RefusalKind kind = engine::RefusalKind::kNone, const std::string& hint = "");

// "[N] ": how lines name list entry N.
std::string EntryTag(int index);
std::string PathName(uint16_t connectionType);
std::string DeviceName(uint8_t deviceId, bool card);
// The version as people read it: "28", "1.2", "5.30".
std::string VersionText(const engine::Firmware& firmware);

Json IdentityJson(const engine::Identity& id);
// An identity as IdentityJson wrote it (a worker's plan names its targets so).
engine::Identity IdentityFromJson(const Json& json);
Json EntryJson(const engine::Target& target);
Json ResultJson(const Result& result);
Json ImageJson(const ImageInfo& image);

std::string EntryText(const engine::Target& target);
// One line (and indented continuation lines for a multi-line text), from ResultJson's fields.
std::string ResultText(const Json& result);
std::string ImageText(const ImageInfo& image);
// A text of several lines on indented lines of its own.
std::string Indented(const std::string& text, const std::string& indent);

}  // namespace cli
