/*
 * Writes and checks the image format the emulated boot loaders use. StampImage fills in the header
 * and the trailing checksum; FactoryImage builds a 0xFF-filled image whose name the image-name
 * rule reads back as the device; JudgeBank decides whether a bank boots. JudgeBank runs its checks
 * in a fixed order (anything programmed, magic, size field, device, programmed coverage,
 * checksum), and the first check that fails writes the reason.
 */
#include "sim/FirmwareImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/ImageName.h"
#include "protocol/UnitCodes.h"

namespace sim {

namespace {

constexpr char kMagic[] = "ORVXIMG1";
constexpr uint32_t kFactoryImageSize = 2048;

// Each byte is xored in, then the sum is multiplied with 32-bit wraparound; stamping and judging
// both hash all but the last four bytes.
uint32_t Checksum(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0x811c9dc5u;
    for (size_t i = 0; i < size; ++i) sum = (sum ^ bytes[i]) * 0x01000193u;
    return sum;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The end is clamped to the vector's size, so an end beyond the bank counts only the bytes that
// exist.
size_t CountProgrammed(const std::vector<bool>& programmed, size_t end) {
    return size_t(std::count(programmed.begin(), programmed.begin() + long(std::min(end, programmed.size())), true));
}

// This is the inverse of ReadImageName's PCB rule: 0 gives "NC" and 2 gives 'B'.
std::string PcbText(uint8_t pcb) { return pcb == 0 ? "NC" : std::string(1, char(pcb + 64)); }

}  // namespace

void StampImage(std::vector<uint8_t>& image, const std::string& name, uint8_t revision, uint8_t minor) {
    if (image.size() < kImageMinSize) return;
    std::memcpy(&image[kImageMagicAt], kMagic, 8);
    // A name longer than 32 bytes is cut; a shorter one is padded with NUL.
    for (uint32_t i = 0; i < kImageNameSize; ++i) image[kImageNameAt + i] = i < name.size() ? uint8_t(name[i]) : 0;
    PutLe32(&image[kImageSizeAt], uint32_t(image.size()));
    image[kImageRevisionAt] = revision;
    image[kImageRevisionAt + 1] = minor;
    PutLe32(&image[image.size() - 4], Checksum(image.data(), image.size() - 4));
}

std::vector<uint8_t> FactoryImage(uint8_t deviceID, uint8_t pcb, uint8_t revision, uint8_t minor) {
    char name[kImageNameSize] = {};
    const std::string board = PcbText(pcb);
    // The alias is named as the VI-RIZO. Orvex names add two revision digits after the prefix's
    // own '0', so revision 31 on PCB 2 gives "OVF031B.BIN". XCDN joins revision and minor, so 2
    // and 5 give "XCDNT0205".
    switch (deviceID == orvex::kXSlotViRizoAlias ? orvex::kXSlotViRizo : deviceID) {
    case orvex::kDeviceOrvex16: std::snprintf(name, sizeof name, "OVF0%02u%s.BIN", revision % 100u, board.c_str()); break;
    case orvex::kDeviceOrvex8: std::snprintf(name, sizeof name, "OV80%02u%s.BIN", revision % 100u, board.c_str()); break;
    case orvex::kDeviceHarkenRelay4x4: std::snprintf(name, sizeof name, "RL40%02u%s.BIN", revision % 100u, board.c_str()); break;
    case orvex::kXSlotViRizo: std::snprintf(name, sizeof name, "XCMA%03u%s.BIN", unsigned{revision}, board.c_str()); break;
    case orvex::kXSlotDiZo: std::snprintf(name, sizeof name, "XCHD%03u%s.BIN", unsigned{revision}, board.c_str()); break;
    case orvex::kXSlotVaVo: std::snprintf(name, sizeof name, "XCFW%03u%s.BIN", unsigned{revision}, board.c_str()); break;
    case orvex::kXSlotVaVovuz:
        std::snprintf(name, sizeof name, "XCDNT%04u%s.BIN", revision * 100u + minor, board.c_str());
        break;
    case orvex::kXSlotDoZaz: std::snprintf(name, sizeof name, "XCUSB%uV%02u.BIN", unsigned{revision}, unsigned{minor}); break;
    // A device with no key gets a name ReadImageName rejects, and JudgeBank accepts such a name
    // only for a device with no key.
    default: std::snprintf(name, sizeof name, "FIRMWARE-%u.BIN", unsigned{deviceID}); break;
    }
    std::vector<uint8_t> image(kFactoryImageSize, 0xFF);
    StampImage(image, name, revision, minor);
    return image;
}

BootVerdict JudgeBank(const std::vector<uint8_t>& flash, const std::vector<bool>& programmed, uint8_t bank,
                      uint8_t deviceID) {
    BootVerdict v;
    v.bank = bank;
    const std::string where = "bank " + std::to_string(bank + 1);
    if (std::find(programmed.begin(), programmed.end(), true) == programmed.end()) {
        v.reason = where + " is erased";
        return v;
    }
    if (flash.size() < kImageMinSize || std::memcmp(&flash[kImageMagicAt], kMagic, 8) != 0) {
        // Fewer programmed bytes in the header's span than that span holds is reported as half
        // written. A fully programmed header without the magic means the bank holds no image.
        if (CountProgrammed(programmed, kImageHeaderEnd) < std::min<size_t>(kImageHeaderEnd, flash.size()))
            v.reason = where + " is half written (" + std::to_string(CountProgrammed(programmed, flash.size())) +
                       " bytes, its header not among them)";
        else
            v.reason = where + " holds no firmware image";
        return v;
    }
    for (uint32_t i = 0; i < kImageNameSize && flash[kImageNameAt + i] != 0; ++i) {
        const char c = char(flash[kImageNameAt + i]);
        v.name += c >= 0x20 && c < 0x7F ? c : '?';
    }
    const uint32_t size = Le32(&flash[kImageSizeAt]);
    if (size < kImageMinSize || size > flash.size()) {
        v.reason = where + " holds no firmware image (its header gives " + std::to_string(size) + " bytes)";
        return v;
    }
    orvex::ImageName image;
    const bool named = orvex::ReadImageName(v.name.c_str(), &image);
    // A readable name must name this device. An unreadable one passes only for a device with no
    // key, so a keyed device refuses "FIRMWARE-7.BIN".
    if (named ? image.deviceID != deviceID : orvex::DeviceHasImageName(deviceID)) {
        v.reason = where + " holds an image for another device (" + v.name + ")";
        return v;
    }
    // Only bytes up to the header's size must be programmed; programmed state after that is not
    // looked at.
    const size_t written = CountProgrammed(programmed, size);
    if (written < size) {
        v.reason = where + " is half written (" + std::to_string(written) + " of " + std::to_string(size) + " bytes)";
        return v;
    }
    if (Le32(&flash[size - 4]) != Checksum(flash.data(), size - 4)) {
        v.reason = where + " holds a damaged image (" + v.name + ": its checksum does not match)";
        return v;
    }
    v.boots = true;
    v.revision = flash[kImageRevisionAt];
    v.minor = flash[kImageRevisionAt + 1];
    return v;
}

}  // namespace sim
