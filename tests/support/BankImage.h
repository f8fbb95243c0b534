#pragma once
// Firmware images for tests, and what a bank must hold after one was written.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/FirmwareImage.h"

// An image of `size` bytes (at least sim::kImageMinSize) of made-up content
// with the header and checksum the emulated units' boot loaders look for:
// `name` tells them the device it is for ("OVF031B.BIN": an Orvex 16).
inline std::vector<uint8_t> TestImage(uint32_t size, const std::string& name, uint8_t revision, uint8_t minor = 0,
                                      uint32_t seed = 12345) {
    std::vector<uint8_t> image(size);
    for (uint8_t& b : image) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    sim::StampImage(image, name, revision, minor);
    return image;
}

// What a bank must hold after an image was written into it: the image, the
// zeros that padded its last 128-byte packet, and erased flash after that.
inline std::vector<uint8_t> Written(const std::vector<uint8_t>& image, size_t flashSize) {
    std::vector<uint8_t> flash(flashSize, 0xFF);
    const size_t padded = (image.size() + 127) / 128 * 128;
    std::fill(flash.begin(), flash.begin() + long(padded), 0);
    std::copy(image.begin(), image.end(), flash.begin());
    return flash;
}
