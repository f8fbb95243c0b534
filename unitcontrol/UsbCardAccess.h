#pragma once
// Access to a DO-ZAZ card through its USB audio driver, opened while a unit
// carrying one is selected over MIDI. The driver access itself lives with the
// USB-card code; the remote object owns and closes it and asks it to change
// the sample rate, and the updater's window hands it a firmware image.
#include <cstdint>

#include "common/Notices.h"
#include <vector>

namespace orvex {

// How a download tells its progress: the bytes in all, the bytes gone so far;
// Pump lets the caller's pending events through during the long wait.
class IDownloadProgress {
public:
    virtual ~IDownloadProgress() = default;
    virtual void SetRange(uint32_t bytes) = 0;
    virtual void SetPosition(uint32_t bytes) = 0;
    virtual void Pump() {}
};

class IUsbCardAccess {
public:
    virtual ~IUsbCardAccess() = default;
    virtual void Close() = 0;
    // Where its boxes go; null: boxes without an owner.
    virtual void SetNoticeSink(INoticeSink* sink) { (void)sink; }
    // 0 on success, else the driver's result word.
    virtual uint32_t SetSampleRate(uint32_t hertz) = 0;
    virtual uint32_t GetSampleRate(uint32_t* hertz) = 0;
    // Downloads a whole image into the card, telling `progress` as it goes. True on success.
    virtual bool ProgramEEPROM(const uint8_t* image, uint32_t size, IDownloadProgress& progress) = 0;
    // What tells the cards apart: the release number (firmware major << 8 | minor)
    // of every device the driver has, and which of them is this one. False when it cannot tell.
    virtual bool Describe(std::vector<uint16_t>* releases, uint32_t* opened) {
        (void)releases, (void)opened;
        return false;
    }
};

}  // namespace orvex
