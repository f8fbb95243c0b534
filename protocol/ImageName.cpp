/*
 * Finds the device by matching the name's first four characters against a fixed key table. It then
 * reads the decimal version starting at the key's version index and the PCB letter at its PCB
 * index.
 */
#include "protocol/ImageName.h"

#include <cstring>

#include "protocol/UnitCodes.h"

namespace orvex {

namespace {

// One entry per device: the four-character prefix, then the indexes where the version and the PCB
// letter begin.
struct NameKey {
    const char* prefix;
    uint8_t deviceID;
    uint8_t versionAt;
    int8_t pcbAt;  // -1: no field, PCB code 0
};
// The Orvex keys include the version's first digit.
constexpr NameKey kNameKeys[] = {
    {"OV80", kDeviceOrvex8, 3, 6},  {"OVF0", kDeviceOrvex16, 3, 6},
    {"RL40", kDeviceHarkenRelay4x4, 3, 6}, {"XCMA", kXSlotViRizo, 4, 7},
    {"XCHD", kXSlotDiZo, 4, 7},     {"XCFW", kXSlotVaVo, 4, 7},
    {"XCDN", kXSlotVaVovuz, 5, 9},  {"XCUS", kXSlotDoZaz, 5, -1},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ReadImageName(const char* name, ImageName* image) {
    *image = ImageName{};
    if (!name) return false;
    const size_t length = std::strlen(name);
    if (length < 4) return false;
    for (const NameKey& key : kNameKeys) {
        if (std::strncmp(name, key.prefix, 4) != 0) continue;
        // A matching prefix settles the device, so a malformed field fails at once and no later
        // key is tried.
        if (length <= key.versionAt || !IsDigit(name[key.versionAt])) return false;
        if (key.pcbAt >= 0 && length <= static_cast<size_t>(key.pcbAt)) return false;
        uint32_t version = 0;
        for (size_t i = key.versionAt; i < length && IsDigit(name[i]); ++i) version = version * 10 + (name[i] - '0');
        uint8_t pcb = 0;
        // A letter counts from 'A' as 1. In "OVF031B.BIN" the digits 031 give version 31 and 'B'
        // gives PCB 2; "NC" keeps 0.
        if (key.pcbAt >= 0 && std::strncmp(name + key.pcbAt, "NC", 2) != 0)
            pcb = static_cast<uint8_t>(name[key.pcbAt] - 64);
        image->deviceID = key.deviceID;
        image->version = static_cast<uint16_t>(version);
        image->pcb = pcb;
        return true;
    }
    return false;
}

bool DeviceHasImageName(uint8_t deviceID) {
    for (const NameKey& key : kNameKeys)
        if (key.deviceID == deviceID) return true;
    return false;
}

}  // namespace orvex
