#pragma once
// What the emulated units' boot loaders know of a firmware image: its header
// and its checksum, and how a loader judges a bank at power-on.
//
// Header (the images the program carries have it, tools/genimage.cpp):
//   0xC0  "ORVXIMG1"
//   0xC8  the image's name, 32 bytes padded with NUL ("OVF031B.BIN")
//   0xE8  the image's size in bytes, little-endian
//   0xEC  a hash of the name (not checked)
//   0x110 the firmware revision, 0x111 its minor part
// The last four bytes of the image hold the FNV-1a hash of every byte before
// them, little-endian.
//
// A loader boots a bank only when it holds a whole image for its device: the
// header is there, its name read by the image-name rule (protocol/ImageName.h)
// names the device (a device the rule has no name for takes an image whose name
// names none), every byte up to the header's size was programmed since the
// bank's last erase, and the checksum matches.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint32_t kImageMagicAt = 0xC0;
inline constexpr uint32_t kImageNameAt = 0xC8;
inline constexpr uint32_t kImageNameSize = 32;
inline constexpr uint32_t kImageSizeAt = 0xE8;
inline constexpr uint32_t kImageRevisionAt = 0x110;
inline constexpr uint32_t kImageHeaderEnd = 0x200;
// The smallest image a header and a checksum fit in.
inline constexpr uint32_t kImageMinSize = kImageHeaderEnd + 4;

// Writes the header and the checksum into image (at least kImageMinSize bytes;
// the checksum covers every byte, so stamp after every other change).
void StampImage(std::vector<uint8_t>& image, const std::string& name, uint8_t revision, uint8_t minor);
// The image a device leaves the factory with: a name the image-name rule reads
// as this device (one it cannot read for a device it has no name for), the
// revision, and nothing else worth the name.
std::vector<uint8_t> FactoryImage(uint8_t deviceID, uint8_t pcb, uint8_t revision, uint8_t minor);

struct BootVerdict {
    bool boots = false;
    uint8_t bank = 0;              // the bank judged, 0: bank 1
    std::string name;              // the image's name, when its header was read
    uint8_t revision = 0, minor = 0;  // what it boots
    std::string reason;            // why it does not: "bank 2 is erased"
};
// A loader of device `deviceID` judging bank `bank`; programmed: the bytes of
// the bank written since its last erase.
BootVerdict JudgeBank(const std::vector<uint8_t>& flash, const std::vector<bool>& programmed, uint8_t bank,
                      uint8_t deviceID);

}  // namespace sim
