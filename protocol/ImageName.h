#pragma once
// The firmware image-name rule: a name's first four characters give the device
// it is for and where its version and PCB fields stand. The updater chooses
// images by it, and the emulated units' boot loaders read the name an image
// carries in its header the same way.
#include <cstdint>

namespace orvex {

struct ImageName {
    uint8_t deviceID = 255;
    uint16_t version = 65535;
    uint8_t pcb = 255;
};

// Reads device, version and PCB code from an image name (no directory; an
// extension may follow). False when the first four characters name no device,
// no digit stands where the version starts, or the name ends before its PCB field.
bool ReadImageName(const char* name, ImageName* image);
// Whether any image name names this device.
bool DeviceHasImageName(uint8_t deviceID);

}  // namespace orvex
