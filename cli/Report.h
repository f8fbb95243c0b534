#pragma once
// What orvexctl prints: the list, an image's reading and the updates'
// results, as text for people and as JSON (field names documented in the
// README; every number a number, every date beside its ISO form).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/Session.h"

namespace cli {

using Json = nlohmann::ordered_json;

// What the name rule and the window's load make of an image.
struct ImageInfo {
    std::string file, name;
    std::string source;  // "file" or "embedded"
    uint8_t deviceId = 255;
    uint16_t version = 65535;
    uint8_t pcb = 255;
    uint32_t size = 0;
    std::string fileDate;  // a file's last write, as the window shows a user's image
};

// "[N] ": how lines name list entry N.
std::string EntryTag(int index);
std::string ConnectionName(uint16_t type);
std::string DeviceName(uint8_t deviceId, bool card);

Json EntryJson(const EntryView& entry);
Json ResultJson(const UpdateResult& result);
// A result as a worker handed it over (ResultJson's fields).
UpdateResult ResultFromJson(const Json& json);
Json ImageJson(const ImageInfo& image);

std::string EntryText(const EntryView& entry);
// One line (and indented continuation lines for a multi-line text).
std::string ResultText(const UpdateResult& result);
std::string ImageText(const ImageInfo& image);
// A window text of several lines on indented lines of its own.
std::string Indented(const std::string& text, const std::string& indent);

}  // namespace cli
