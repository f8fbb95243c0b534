#pragma once
// A unit-control object that reports a fixed set of connections with their
// identity, for discovery and refresh tests that need no link.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/NullMixerInterface.h"
#include "unitcontrol/UsbCardAccess.h"

// 26 12 15 0123: an Orvex 16 made in week 15 of 2012.
inline constexpr uint32_t kFakeOrvex16Serial = 0x26C0F07B;

struct FakeConnection {
    uint8_t deviceID = 38;
    std::string description = "Orvex 16 connected via Port 1";
    uint8_t xslot = 0;
    uint16_t type = orvex::kConnectionMidi;
    uint8_t firmware = 28;
    uint8_t xslotMode = 0;
    bool describeFails = false;
    uint32_t serial = kFakeOrvex16Serial;
    uint8_t pcb = 2;
    uint8_t alternate = 28;
    uint8_t status = 0;  // programming status: bit 7 the running bank
    uint8_t xslotFirmware = 0;
    uint8_t xslotPcb = 0;
    uint32_t xslotSerial = 0;
    uint32_t adapterModel = 0;     // adapter-line "Device ID"
    uint32_t adapterFirmware = 0;  // adapter-line "Firmware Rev"
    bool usbCard = true;           // a DO-ZAZ card is reachable through its USB driver
};

// The DO-ZAZ card access of a unit carrying one over MIDI: counts its downloads.
class FakeUsbCard : public orvex::IUsbCardAccess {
public:
    int downloads = 0;
    // The driver's one device: the card of the selected unit, running what the unit says it runs.
    uint16_t release = 0;
    bool Describe(std::vector<uint16_t>* releases, uint32_t* opened) override {
        *releases = {release};
        *opened = 0;
        return true;
    }
    void Close() override {}
    uint32_t SetSampleRate(uint32_t) override { return 0; }
    uint32_t GetSampleRate(uint32_t* hertz) override { return *hertz = 48000, 0; }
    bool ProgramEEPROM(const uint8_t*, uint32_t, orvex::IDownloadProgress&) override { return ++downloads, true; }
};

class FakeUnits : public NullMixerInterface {
public:
    std::vector<FakeConnection> connections;
    uint32_t openStatus = orvex::kStatusSuccess;
    uint32_t prepareStatus = orvex::kStatusSuccess;
    uint32_t writeSerialStatus = orvex::kStatusSuccess;
    uint16_t current = orvex::kNoConnection;
    int* closes = nullptr;
    std::vector<uint32_t> serialsWritten, cardSerialsWritten;
    FakeUsbCard usbCard;
    // Called while the refresh prepares the unit: stands in for the window
    // messages a real link's waits let through.
    std::function<void()> onPrepare;

    explicit FakeUnits(std::vector<FakeConnection> c = {}) : connections(std::move(c)) {}
    uint32_t Open() override { return openStatus; }
    uint32_t Close() override {
        if (closes) ++*closes;
        return 0;
    }
    uint32_t GetNumConnections(uint16_t* count) override {
        *count = static_cast<uint16_t>(connections.size());
        return 0;
    }
    uint32_t SelectConnection(uint16_t c) override {
        if (c >= connections.size()) return 1;
        current = c;
        return 0;
    }
    FakeConnection& Cur() { return connections.at(current); }
    uint32_t GetDeviceID(uint8_t* id) override { return *id = Cur().deviceID, 0; }
    uint32_t GetConnectionDescription(uint16_t c, char* text, uint32_t size, uint8_t* id) override {
        if (connections.at(c).describeFails) return 1;
        std::snprintf(text, size, "%s", connections.at(c).description.c_str());
        *id = connections.at(c).deviceID;
        return 0;
    }
    uint32_t GetXSlotDeviceID(uint8_t* id) override { return *id = Cur().xslot, 0; }
    uint32_t GetConnectionType(uint16_t* type) override { return *type = Cur().type, 0; }
    uint32_t GetFirmwareRevision(uint8_t* revision) override { return *revision = Cur().firmware, 0; }
    uint32_t GetXSlotMode(uint8_t* mode) override { return *mode = Cur().xslotMode, 0; }
    uint32_t PrepareForProgramming() override {
        if (onPrepare) onPrepare();
        return prepareStatus;
    }
    uint32_t GetSerialNumber(uint32_t* serial) override { return *serial = Cur().serial, 0; }
    uint32_t GetPCBRevision(uint8_t* pcb) override { return *pcb = Cur().pcb, 0; }
    uint32_t GetAlternateFirmwareRevision(uint8_t* revision) override { return *revision = Cur().alternate, 0; }
    uint32_t GetProgrammingStatus(uint8_t* status) override { return *status = Cur().status, 0; }
    uint32_t GetXSlotSerialNumber(uint32_t* serial) override { return *serial = Cur().xslotSerial, 0; }
    uint32_t GetXSlotFirmwareRevision(uint8_t* revision, uint8_t* second) override {
        *revision = Cur().xslotFirmware;
        if (second) *second = 0;
        return 0;
    }
    uint32_t GetXSlotPCBRevision(uint8_t* pcb) override { return *pcb = Cur().xslotPcb, 0; }
    uint32_t WaitForResponse(uint32_t) override { return 0; }
    uint32_t WriteSerialNumber(uint32_t serial) override {
        serialsWritten.push_back(serial);
        if (writeSerialStatus == 0) Cur().serial = serial;
        return writeSerialStatus;
    }
    uint32_t WriteXSlotSerialNumber(uint32_t serial) override {
        cardSerialsWritten.push_back(serial);
        if (writeSerialStatus == 0) Cur().xslotSerial = serial;
        return writeSerialStatus;
    }
};

// The DO-ZAZ card access the window asks for: there while a DO-ZAZ unit is selected.
inline orvex::IUsbCardAccess* FakeUsbCardAccess(orvex::COrvexMixerInterface& unit) {
    auto* fake = dynamic_cast<FakeUnits*>(&unit);
    if (!fake || fake->Cur().xslot != orvex::kXSlotDoZaz || !fake->Cur().usbCard) return nullptr;
    fake->usbCard.release = uint16_t(fake->Cur().xslotFirmware << 8);
    return &fake->usbCard;
}

// A unit whose programming operations can be made to fail one at a time; it
// records the calls that choose the target, the bank and the completion.
class ScriptedUnit : public FakeUnits {
public:
    using FakeUnits::FakeUnits;
    std::string fail;           // the operation that fails
    uint32_t failAt = 0;        // packet number for the packet operations
    uint8_t eraseStatus = 0, packetStatus = 0, verifyStatus = orvex::kProgPAKRDY;
    std::vector<uint8_t> bank;  // what the unit took
    uint32_t verified = 0, cancels = 0;
    std::vector<std::string> calls;
    uint8_t register9 = 0;

    uint32_t Result(const char* op) { return calls.push_back(op), fail == op ? orvex::kStatusFailure : 0; }
    uint32_t SelectXSlotFirmware(uint8_t on) override {
        calls.push_back(on ? "card" : "unit");
        return fail == "SelectXSlotFirmware" ? 1 : 0;
    }
    uint32_t SelectAlternateBank() override { return Result("SelectAlternateBank"); }
    uint32_t WaitForResponse(uint32_t) override { return fail == "WaitForResponse" ? 1 : 0; }
    uint32_t EraseAlternateBank() override {
        const uint32_t result = Result("EraseAlternateBank");
        if (result == 0) {
            bank.clear();
            Cur().status = eraseStatus;
        }
        return result;
    }
    uint32_t WriteFirmwarePacket(const uint8_t* data, uint32_t length) override {
        const uint32_t k = uint32_t(bank.size() / 128);
        if (fail == "WriteFirmwarePacket" && k == failAt) return 1;
        bank.insert(bank.end(), data, data + length);
        Cur().status = (fail == "packet status" && k == failAt) ? packetStatus : 0;
        return 0;
    }
    uint32_t RequestVerifyPacket() override {
        if (fail == "RequestVerifyPacket" && verified == failAt) return 1;
        Cur().status = (fail == "verify status" && verified == failAt) ? verifyStatus : orvex::kProgPAKRDY;
        return 0;
    }
    uint32_t ReadVerifyPacket(uint8_t* buffer, uint32_t length) override {
        if (fail == "ReadVerifyPacket" && verified == failAt) return 1;
        std::memcpy(buffer, bank.data() + size_t{verified} * 128, length);
        if (fail == "compare" && verified == failAt) buffer[3] ^= 1;
        ++verified;
        return 0;
    }
    uint32_t GetRegister(uint16_t reg, uint8_t* value) override {
        if (reg != 9 || fail == "GetRegister") return 1;
        *value = register9;
        return 0;
    }
    uint32_t SetRegister(uint16_t reg, uint8_t value) override {
        if (reg == 9) register9 = value;
        calls.push_back("SetRegister 9");
        return 0;
    }
    uint32_t SetProgrammingComplete() override { return Result("SetProgrammingComplete"); }
    uint32_t CancelProgramming() override { return ++cancels, 0; }
    uint32_t GetProgrammingStatus(uint8_t* status) override {
        return fail == "GetProgrammingStatus" ? orvex::kStatusFailure : FakeUnits::GetProgrammingStatus(status);
    }
};

// The updater's reading of the adapter-line controls, served by a FakeUnits.
inline bool FakeAdapterControl(orvex::COrvexMixerInterface& unit, const char* name, uint32_t* value) {
    auto* fake = dynamic_cast<FakeUnits*>(&unit);
    if (!fake) return false;
    const std::string control = name;
    if (control == "Device ID") *value = fake->Cur().adapterModel;
    else if (control == "Firmware Rev") *value = fake->Cur().adapterFirmware;
    else return false;
    return true;
}
