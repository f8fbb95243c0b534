// The remote control surface against a scripted transport: each unit is
// selected through real status responses, then the accessors are checked for
// their answers, the register image and the exact messages they send.
#include "unitcontrol/OrvexRemote.h"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "protocol/RemoteMessages.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;
using Regs = std::vector<std::pair<uint16_t, uint8_t>>;

// The far end of the transport: the unit's registers, what the host wrote, and
// blocks waiting to be read. A status request is answered from the registers.
struct FakeLink {
    // Register space of the simulated unit, the same 2048 bytes that Image() copies from the
    // remote. Queue reads from it, so a test that changes an entry after the Bench is built only
    // lets the remote see it through a later status response.
    std::array<uint8_t, 2048> unit{};
    // When cleared, Write still records a status request but queues no reply.
    bool answers = true;
    // The default 0xFFFF lies above every register the fake holds, so by default each request is
    // answered where it was asked.
    uint16_t answeredElsewhere = 0xFFFF;  // a request for this first register gets the next one's
    // Set by Open and cleared by Close. It lives in the shared link, so the test can see the state
    // of the transport instance that the remote created for itself.
    bool open = false;
    // Each Write call is recorded as one block, in order. Benches clear this after selection so
    // that checks see only the messages of the call under test.
    std::vector<Bytes> written;
    // Encoded responses waiting to be read. Read drains the front block, possibly over several
    // calls.
    std::deque<Bytes> pending;

    // Encodes registers first..last, both inclusive, as one status response. For example,
    // Queue(64, 255) carries 192 values. The last argument is true only for blocks that start
    // above register 255.
    void Queue(uint16_t first, uint16_t last) {
        Bytes values;
        // A 32-bit counter lets r <= last end even when last is 0xFFFF. Registers past the array
        // encode as 0.
        for (uint32_t r = first; r <= last; ++r) values.push_back(r < unit.size() ? unit[r] : 0);
        pending.push_back(EncodeStatusResponse(first, values.data(), uint32_t(values.size()), first > 255));
    }
};

// Transport that the remote creates through Transports::midi. Every instance shares one FakeLink,
// so the test keeps the same view of the unit however many transports are made.
class FakeTransport : public COrvexInterface {
public:
    explicit FakeTransport(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
    uint16_t Open() override {
        link_->open = true;
        return kTransportOk;
    }
    uint16_t Close() override {
        link_->open = false;
        return kTransportOk;
    }
    void SetPortNameFilter(const char*) override {}
    bool IsOpen() override { return link_->open; }
    // Exactly one connection, numbered 0, which is the only number SelectConnection accepts.
    uint16_t GetNumConnections(uint16_t* count) override {
        *count = 1;
        return kTransportOk;
    }
    uint16_t SelectConnection(uint16_t number) override { return number == 0 ? kTransportOk : kTransportFailed; }
    uint16_t GetCurrentConnection(uint16_t* number) override {
        *number = 0;
        return kTransportOk;
    }
    // snprintf truncates to size, so a small buffer still gets a terminated string.
    uint16_t GetConnectionDescription(uint16_t, char* text, uint32_t size) override {
        std::snprintf(text, size, "Port 1");
        return kTransportOk;
    }
    // Records every write. A status request is answered at once by queuing a response, so the
    // reply is already there when the remote next reads. Other messages only change what the test
    // sees in written.
    uint16_t Write(const uint8_t* bytes, int32_t length) override {
        link_->written.emplace_back(bytes, bytes + length);
        HostMessage m = ParseHostMessage(bytes, uint32_t(length));
        if (m.kind == HostMessage::kStatusRequest && link_->answers) {
            // When the request starts at answeredElsewhere, the reply starts one register later,
            // so the block never matches what the remote asked for.
            const uint16_t first = m.reg == link_->answeredElsewhere ? uint16_t(m.reg + 1) : m.reg;
            // The count field is the distance to the last register. A request for 0 with count 127
            // queues 0..127, and one for 1024 with count 1023 queues 1024..2047. The clamp keeps
            // the block inside the 2048 registers.
            link_->Queue(first, uint16_t(std::min<uint32_t>(uint32_t(first) + m.count, 2047)));
        }
        return kTransportOk;
    }
    // Reading with nothing pending returns success with zero bytes, which means no data rather
    // than an error.
    uint16_t Read(uint8_t* buffer, int32_t size, int32_t* received) override {
        *received = 0;
        if (link_->pending.empty()) return kTransportOk;
        Bytes& front = link_->pending.front();
        // Copies at most size bytes. Whatever does not fit stays at the front for the next Read.
        const size_t n = std::min<size_t>(front.size(), size_t(size));
        std::memcpy(buffer, front.data(), n);
        // Drops only the consumed prefix, so a block split across reads continues where it
        // stopped. The block is popped once it is empty.
        front.erase(front.begin(), front.begin() + long(n));
        if (front.empty()) link_->pending.pop_front();
        *received = int32_t(n);
        return kTransportOk;
    }

private:
    std::shared_ptr<FakeLink> link_;
};

// Shared between a test and the FakeUsbCard the remote creates. The two result fields are the
// codes the fake driver returns, where 0 is success. setCalls records each rate the remote asked
// for.
struct UsbState {
    uint32_t setResult = 0;
    uint32_t getResult = 0;
    // Reported by GetSampleRate only while getResult is 0. SetSampleRate never changes it.
    uint32_t currentRate = 48000;
    std::vector<uint32_t> setCalls;
};

// Driver of the card that the remote reaches through Transports::usbCard. It answers from UsbState
// and does not touch the register link.
class FakeUsbCard : public IUsbCardAccess {
public:
    explicit FakeUsbCard(std::shared_ptr<UsbState> state) : state_(std::move(state)) {}
    void Close() override {}
    // Records the request even when the result is a failure, so tests can check that the driver
    // was asked exactly once.
    uint32_t SetSampleRate(uint32_t hertz) override {
        state_->setCalls.push_back(hertz);
        return state_->setResult;
    }
    uint32_t GetSampleRate(uint32_t* hertz) override {
        if (state_->getResult == 0) *hertz = state_->currentRate;  // a failing driver leaves the rate alone
        return state_->getResult;
    }
    bool ProgramEEPROM(const uint8_t*, uint32_t, IDownloadProgress&) override { return false; }

private:
    std::shared_ptr<UsbState> state_;
};

// One unit as the fake presents it: register 1 holds deviceID, register 10 holds revisionRegister,
// and regs holds any further register values.
struct UnitSetup {
    uint8_t deviceID;
    uint8_t revisionRegister;  // register 10: running revision, and bits 1-0 of the alternate one
    // Applied after registers 1 and 10, so an entry for either of them overrides the first two
    // fields.
    Regs regs = {};
};

const UnitSetup kOrvex8{39, 16};
const UnitSetup kOrvex16Ext{38, 17};  // revision 17: the extended mixer
// Revision 5 is the Tavi without the extended map. The refusal cases rely on it to get status 1
// from the map accessors.
const UnitSetup kTavi5{49, 5};
const UnitSetup kTavi6{49, 6};        // revision 6: the extended map

// A remote object with one unit selected over the fake transport.
struct Bench {
    // Each Bench has its own link, so no state leaks between cases.
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    // Null leaves Transports::usbCard unset, so the remote has no card driver to use.
    std::shared_ptr<UsbState> usb;
    std::unique_ptr<COrvexRemote> remote;

    // The unit's registers are filled before Open and SelectConnection, so the status responses
    // the remote requests during selection already carry them and the image starts from them.
    explicit Bench(const UnitSetup& unit, std::shared_ptr<UsbState> usbCard = nullptr) : usb(std::move(usbCard)) {
        link->unit[1] = unit.deviceID;
        link->unit[10] = unit.revisionRegister;
        for (auto [r, v] : unit.regs) link->unit[r] = v;
        COrvexRemote::Transports t;
        // The lambda holds its own shared_ptr copy, so each transport the remote builds reaches
        // this Bench's link.
        t.midi = [l = link] { return std::make_unique<FakeTransport>(l); };
        // The factory is installed only when a UsbState was given. Its uint16_t argument is
        // ignored.
        if (usb) t.usbCard = [u = usb](uint16_t) { return std::make_unique<FakeUsbCard>(u); };
        remote = std::make_unique<COrvexRemote>(std::move(t));
        // The remote must open and select connection 0 for any accessor to have a unit. A failure
        // here shows in the test but does not stop construction.
        EXPECT_EQ(remote->Open(), kStatusSuccess);
        EXPECT_EQ(remote->SelectConnection(0), kStatusSuccess);
        link->written.clear();
    }
    // The unit reports registers first..last; the next Poll stores them.
    void Report(uint16_t first, uint16_t last) {
        // Queues a response without a request. Poll then reads it as it would read any reply.
        link->Queue(first, last);
        remote->Poll();
        link->written.clear();  // the schedule's own requests are not the accessor's
    }
    // Parses each recorded Write call separately, so one element stands for one call.
    std::vector<HostMessage> Sent() const {
        std::vector<HostMessage> out;
        for (const Bytes& b : link->written) out.push_back(ParseHostMessage(b.data(), uint32_t(b.size())));
        return out;
    }
    // A full copy of the 2048-byte image. Comparing copies taken before and after a call detects
    // any change at all.
    Bytes Image() const { return Bytes(remote->RegisterImage(), remote->RegisterImage() + 2048); }
};

// Expects exactly one register write in the given form.
void ExpectOneWrite(const Bench& b, uint16_t reg, uint8_t value, bool longForm = false) {
    // ASSERT ends the helper when the count is wrong, so sent[0] is never read from an empty
    // vector.
    auto sent = b.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, HostMessage::kWrite);
    EXPECT_EQ(sent[0].reg, reg);
    EXPECT_EQ(sent[0].value, value);
    // Defaults to the short form. Register writes at 1024 and above in these tests expect the long
    // form.
    EXPECT_EQ(sent[0].longForm, longForm);
}

class RemoteSurfaceTest : public ::testing::Test {
protected:
    // With the virtual clock, settling pauses do not wait in real time and ClockMicros can still
    // measure them.
    void SetUp() override { plat::UseVirtualClock(true); }
    // Clears the answerer so that a lambda capturing one test's locals cannot run after that test
    // ends.
    void TearDown() override {
        plat::SetMessageBoxAnswerer(nullptr);
        plat::UseVirtualClock(false);
    }
};

// ---- clock source ----------------------------------------------------------

TEST_F(RemoteSurfaceTest, SyncSourceCodesFollowEachFamily) {
    struct Family {
        const char* name;
        UnitSetup unit;
        int codes[8];  // value -> code in register 3 bits 2-0; -1: no code
    };
    // Each row maps the values 0..7 to codes. For example, Orvex 8 value 3 becomes code 6, so
    // register 3 goes from 0xB8 to 0xBE. The Orvex(n) row also sets register 6, as its UnitSetup
    // gives.
    const Family families[] = {
        {"Orvex 8", kOrvex8, {5, 4, 3, 6, 2, 1, 0, -1}},
        {"Orvex(n)", {38, 16, {{6, 96}}}, {5, 4, 0, 1, 2, 6, 7, -1}},
        {"Tavi", kTavi5, {5, 4, 2, 7, 0, -1, -1, -1}},
    };
    for (const Family& f : families) {
        for (uint8_t value = 0; value < 8; ++value) {
            SCOPED_TRACE(std::string(f.name) + " value " + std::to_string(value));
            UnitSetup unit = f.unit;
            // 0xB8 has bits 2-0 clear, so OR-ing in the code gives the expected byte.
            unit.regs.push_back({3, 0xB8});  // the other bits of register 3 must survive
            Bench b(unit);
            const Bytes before = b.Image();
            const uint32_t status = b.remote->SetSyncSource(value);
            // For a value without a code, the call must fail with out-of-range, send nothing and
            // leave the image byte for byte as it was.
            if (f.codes[value] < 0) {
                EXPECT_EQ(status, kStatusOutOfRange);
                EXPECT_TRUE(b.link->written.empty());
                EXPECT_EQ(b.Image(), before);
                continue;
            }
            // For example, Tavi value 3 has code 7, so the expected byte is 0xB8 | 7 = 0xBF.
            const uint8_t expected = uint8_t(0xB8 | f.codes[value]);
            EXPECT_EQ(status, kStatusSuccess);
            ExpectOneWrite(b, 3, expected);
            EXPECT_EQ(b.remote->RegisterImage()[3], expected);
            // The 0xEE sentinel proves the getter wrote its output, since no value in the table is
            // 0xEE.
            uint8_t back = 0xEE;
            EXPECT_EQ(b.remote->GetSyncSource(&back), kStatusSuccess);
            EXPECT_EQ(back, value);
        }
    }
}

TEST_F(RemoteSurfaceTest, SyncSourceCodeUnknownToTheFamilyIsNotReported) {
    // Codes 1, 3 and 6 have no value on a Tavi.
    for (uint8_t code : {1, 3, 6}) {
        // Register 3 holds the raw code. A code the family cannot map must fail and leave the
        // output at its sentinel.
        Bench b({49, 5, {{3, code}}});
        uint8_t value = 0xEE;
        EXPECT_EQ(b.remote->GetSyncSource(&value), kStatusFailure);
        EXPECT_EQ(value, 0xEE);
    }
}

// ---- refusals and range errors ----------------------------------------------

TEST_F(RemoteSurfaceTest, RefusalsAndRangeErrorsSendNothingAndKeepTheImage) {
    constexpr uint8_t kLocked = 0x01;  // register 19 bit 0
    const UnitSetup lockedClock{39, 16, {{19, kLocked}}};
    const UnitSetup doZaz{39, 16, {{16, kXSlotDoZaz}}};
    const UnitSetup vaVovuz{38, 16, {{16, kXSlotVaVovuz}}};
    uint8_t byte = 0;
    uint32_t dword = 0;
    int16_t gain = 0;
    // In the status column, 1 marks a refusal and 2 a range error, as the case names show. Only
    // NoOperation expects 0.
    struct Case {
        const char* name;
        UnitSetup unit;
        std::function<uint32_t(COrvexRemote&)> op;
        uint32_t status;
    };
    const Case cases[] = {
        {"sync source, clock locked", lockedClock, [](COrvexRemote& r) { return r.SetSyncSource(0); }, 1},
        {"sync source, DO-ZAZ", doZaz, [](COrvexRemote& r) { return r.SetSyncSource(0); }, 1},
        {"SL enable, clock locked", lockedClock, [](COrvexRemote& r) { return r.SetSLEnable(1); }, 1},
        {"SL enable, DO-ZAZ", doZaz, [](COrvexRemote& r) { return r.SetSLEnable(1); }, 1},
        {"sample rate, clock locked", lockedClock, [](COrvexRemote& r) { return r.SetSampleRate(1); }, 1},
        {"sample rate, DO-ZAZ without card access", doZaz, [](COrvexRemote& r) { return r.SetSampleRate(1); }, 1},
        {"sample rate code 6", kOrvex8, [](COrvexRemote& r) { return r.SetSampleRate(6); }, 2},
        {"FPA code 4", kOrvex8, [](COrvexRemote& r) { return r.SetFPAOutSource(4); }, 2},
        {"FPD code 4", kOrvex8, [](COrvexRemote& r) { return r.SetFPDOutSource(4); }, 2},
        {"XSlot mode of a VA-VOVUZ", vaVovuz, [&](COrvexRemote& r) { return r.GetXSlotMode(&byte); }, 1},
        {"mixer input 2 on output 4", kOrvex16Ext,
         [](COrvexRemote& r) { return r.SetMixerVolume(2, 4, 0x10, 0); }, 2},
        {"mixer input 18", kOrvex16Ext, [](COrvexRemote& r) { return r.SetMixerSource(18, 0, 1); }, 2},
        {"mixer output 32", kOrvex16Ext, [](COrvexRemote& r) { return r.SetMixerMute(0, 32, 1); }, 2},
        {"mixer read outside", kOrvex16Ext, [&](COrvexRemote& r) { return r.GetMixerVolume(17, 4, &byte); }, 2},
        {"matrix gain without map", kTavi5, [](COrvexRemote& r) { return r.SetMatrixGain(0, 0, 0); }, 1},
        {"output gain without map", kTavi5, [](COrvexRemote& r) { return r.SetOutputGain(0, 0); }, 1},
        {"switch A without map", kTavi5, [](COrvexRemote& r) { return r.SetMatrixSwitchA(0, 0, 1); }, 1},
        {"switch flag without map", kTavi5, [](COrvexRemote& r) { return r.SetSwitchFlag(0, 1); }, 1},
        {"switch B without map", kTavi5, [](COrvexRemote& r) { return r.SetMatrixSwitchB(0, 0, 1); }, 1},
        {"matrix row 32", kTavi6, [](COrvexRemote& r) { return r.SetMatrixGain(32, 0, 0); }, 1},
        {"matrix column 32", kTavi6, [&](COrvexRemote& r) { return r.GetMatrixGain(0, 32, &gain); }, 1},
        {"output 32", kTavi6, [](COrvexRemote& r) { return r.SetOutputGain(32, 0); }, 1},
        {"switch A column 32", kTavi6, [](COrvexRemote& r) { return r.SetMatrixSwitchA(0, 32, 1); }, 1},
        {"switch flag 32", kTavi6, [](COrvexRemote& r) { return r.SetSwitchFlag(32, 1); }, 1},
        {"switch B row 32", kTavi6, [](COrvexRemote& r) { return r.SetMatrixSwitchB(32, 0, 1); }, 1},
        {"port rate without map", kTavi5, [&](COrvexRemote& r) { return r.GetPortSampleRate(0, &dword); }, 1},
        {"port 5", kTavi6, [&](COrvexRemote& r) { return r.GetPortSampleRate(5, &dword); }, 2},
        {"register 125 bit 7 without map", kTavi5,
         [&](COrvexRemote& r) { return r.GetRegister125Bit7(&byte); }, 1},
        {"level meter index 32", kOrvex8,
         [&](COrvexRemote& r) { return r.GetLevelMeter(1, 32, &dword, &byte); }, 2},
        {"get register 2048", kOrvex8, [&](COrvexRemote& r) { return r.GetRegister(2048, &byte); }, 2},
        {"set register 2048", kOrvex8, [](COrvexRemote& r) { return r.SetRegister(2048, 1); }, 2},
        {"set register the short form cannot reach", kOrvex8,
         [](COrvexRemote& r) { return r.SetRegister(1500, 1); }, 2},
        {"get register without output", kOrvex8, [](COrvexRemote& r) { return r.GetRegister(0, nullptr); }, 2},
        {"Tavi trim 2 has no reading", kTavi5, [&](COrvexRemote& r) { return r.GetTrim(2, &byte); }, 2},
        {"trim 8 has no reading", kOrvex8, [&](COrvexRemote& r) { return r.GetTrim(8, &byte); }, 2},
        {"no operation", kOrvex8, [](COrvexRemote& r) { return r.NoOperation(0x1234); }, 0},
    };
    // A fresh Bench for each case, so one refusal cannot change the state seen by the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(c.unit);
        const Bytes before = b.Image();
        EXPECT_EQ(c.op(*b.remote), c.status);
        // Nothing written means the refusal happens before any message is built, not as a reply
        // from the unit.
        EXPECT_TRUE(b.link->written.empty());
        EXPECT_EQ(b.Image(), before);
    }
}

TEST_F(RemoteSurfaceTest, GettersThatNeedAUnitRefuseWhileDisconnected) {
    // Register 2 at 0xFF makes trim 0 read 1. Register 5 at 0xFF makes bits 0-2 read 1. A later
    // failure therefore cannot be mistaken for a zero reading.
    Bench b({38, 16, {{2, 0xFF}, {5, 0xFF}}});
    const std::function<uint32_t(uint8_t*)> getters[] = {
        [&](uint8_t* v) { return b.remote->GetTrim(0, v); },
        [&](uint8_t* v) { return b.remote->GetRegister5Bit0(v); },
        [&](uint8_t* v) { return b.remote->GetRegister5Bit1(v); },
        [&](uint8_t* v) { return b.remote->GetRegister5Bit2(v); },
    };
    for (const auto& get : getters) {
        uint8_t v = 0;
        EXPECT_EQ(get(&v), kStatusSuccess);
        EXPECT_EQ(v, 1);
    }
    // After Close these getters must fail even though the image still holds the old bytes.
    b.remote->Close();
    for (const auto& get : getters) {
        uint8_t v = 0xEE;
        // The getter must fail and leave the sentinel untouched.
        EXPECT_EQ(get(&v), kStatusFailure);
        EXPECT_EQ(v, 0xEE);
    }
}

// ---- trims -----------------------------------------------------------------

TEST_F(RemoteSurfaceTest, SetTrimSendsTheNewByteOnlyAndGetTrimDecodes) {
    struct Case {
        uint8_t deviceID;
        uint8_t reg2;
        uint16_t trim;
        uint8_t value;
        uint8_t sent;
    };
    // Device 38 expectations: trim n is bit n of register 2. Only the value 1 sets the bit, so
    // {0x04, trim 2, value 2} clears it to 0x00, and trims above 7 set or clear all eight bits.
    // Device 49 rows use a code table in the nibble fields of register 2.
    const Case sets[] = {
        {38, 0x00, 3, 1, 0x08}, {38, 0xFF, 0, 0, 0xFE}, {38, 0x04, 2, 2, 0x00},  // only 1 switches on
        {38, 0x10, 8, 1, 0xFF}, {38, 0x10, 9, 0, 0x00},                          // above 7: all eight
        {49, 0xA3, 0, 5, 0xAA}, {49, 0xA3, 0, 4, 0xA0}, {49, 0xA3, 0, 9, 0xA0},  // code table, above 7: 0
        {49, 0xA3, 1, 3, 0x33}, {49, 0xA3, 1, 8, 0x03}, {49, 0xA3, 2, 6, 0xA3},  // other trims: unchanged
    };
    for (const Case& c : sets) {
        SCOPED_TRACE(testing::Message() << int(c.deviceID) << " trim " << c.trim << " = " << int(c.value));
        Bench b({c.deviceID, 5, {{2, c.reg2}}});
        EXPECT_EQ(b.remote->SetTrim(c.trim, c.value), kStatusSuccess);
        ExpectOneWrite(b, 2, c.sent);
        // The image keeps the reported byte. SetTrim only sends the new byte, and the image
        // changes when the unit next reports it.
        EXPECT_EQ(b.remote->RegisterImage()[2], c.reg2);
    }

    struct Read {
        uint8_t deviceID;
        uint8_t reg2;
        uint16_t trim;
        uint8_t value;
    };
    // Device 38 rows read bit n of register 2, so 0x08 gives trim 3 = 1 and trim 2 = 0. Device 49
    // trim 1 with register 2 at 0xDA reads 2 because of bit 7.
    const Read reads[] = {
        {38, 0x08, 3, 1}, {38, 0x08, 2, 0}, {38, 0x80, 7, 1},
        {49, 0x5A, 0, 5}, {49, 0x57, 0, 0}, {49, 0x54, 0, 3}, {49, 0x0B, 0, 2},  // code B has no value
        {49, 0x5A, 1, 5}, {49, 0xDA, 1, 2},                                      // bit 7 reads as 2
    };
    for (const Read& c : reads) {
        SCOPED_TRACE(testing::Message() << int(c.deviceID) << " reg2 " << int(c.reg2) << " trim " << c.trim);
        Bench b({c.deviceID, 5, {{2, c.reg2}}});
        uint8_t v = 0xEE;
        EXPECT_EQ(b.remote->GetTrim(c.trim, &v), kStatusSuccess);
        EXPECT_EQ(v, c.value);
    }
}

// ---- register bits ---------------------------------------------------------

TEST_F(RemoteSurfaceTest, BitSwitchesChangeTheImageAndWriteTheRegister) {
    struct Case {
        const char* name;
        uint16_t reg;
        uint8_t bit;
        bool inverted;
        // Pointer-to-member pairs let one loop drive every setter and its getter.
        uint32_t (COrvexRemote::*set)(uint8_t);
        uint32_t (COrvexRemote::*get)(uint8_t*);
    };
    const Case cases[] = {
        {"SL enable", 3, 3, false, &COrvexRemote::SetSLEnable, &COrvexRemote::GetSLEnable},
        {"wide wire in", 4, 4, false, &COrvexRemote::SetWideWireIn, &COrvexRemote::GetWideWireIn},
        {"wide wire out", 4, 5, false, &COrvexRemote::SetWideWireOut, &COrvexRemote::GetWideWireOut},
        {"meter source", 4, 6, false, &COrvexRemote::SetFPMeterSource, &COrvexRemote::GetFPMeterSource},
        {"XSlot out source", 4, 7, true, &COrvexRemote::SetXSlotOutSource, &COrvexRemote::GetXSlotOutSource},
        {"register 5 bit 2", 5, 2, false, &COrvexRemote::SetRegister5Bit2, &COrvexRemote::GetRegister5Bit2},
        {"XSlot mode", 5, 3, false, &COrvexRemote::SetXSlotMode, &COrvexRemote::GetXSlotMode},
        {"option A", 19, 4, false, &COrvexRemote::SetXSlotOptionA, &COrvexRemote::GetXSlotOptionA},
        {"option B", 19, 5, false, &COrvexRemote::SetXSlotOptionB, &COrvexRemote::GetXSlotOptionB},
    };
    for (const Case& c : cases) {
        // 0x00 checks that a bit is set into an empty byte. 0xFE checks that the other seven bits
        // survive.
        for (uint8_t start : {0x00, 0xFE}) {  // register 19 bit 0 stays clear: it would lock the clock
            for (uint8_t on : {1, 0}) {
                SCOPED_TRACE(testing::Message() << c.name << " from " << int(start) << " on " << int(on));
                Bench b({39, 16, {{c.reg, start}}});
                // The setter is passed 7 rather than 1.
                EXPECT_EQ(((*b.remote).*c.set)(on ? 7 : 0), kStatusSuccess);  // any non-zero is on
                // XOR with inverted. For XSlot out source, on clears bit 7, so 0xFE with on gives
                // 0x7E.
                const bool bitSet = (on != 0) != c.inverted;
                const uint8_t expected = bitSet ? uint8_t(start | (1u << c.bit)) : uint8_t(start & ~(1u << c.bit));
                ExpectOneWrite(b, c.reg, expected);
                EXPECT_EQ(b.remote->RegisterImage()[c.reg], expected);
                uint8_t back = 0xEE;
                EXPECT_EQ(((*b.remote).*c.get)(&back), kStatusSuccess);
                // The getter returns the logical value and undoes any inversion, so it reads back
                // on itself.
                EXPECT_EQ(back, on);
            }
        }
    }
}

TEST_F(RemoteSurfaceTest, FrontPanelSourcesUseTheirCodeTable) {
    // Maps each value to a two-bit code. FPA sits in bits 1-0 of register 4 and FPD in bits 3-2.
    // For value 0, FPA writes 0xF2, then FPD value 3 (code 3) adds 0x0C, giving 0xFE.
    const uint8_t codes[4] = {2, 1, 0, 3};
    for (uint8_t value = 0; value < 4; ++value) {
        SCOPED_TRACE(int(value));
        Bench b({39, 16, {{4, 0xF0}}});
        EXPECT_EQ(b.remote->SetFPAOutSource(value), kStatusSuccess);
        ExpectOneWrite(b, 4, uint8_t(0xF0 | codes[value]));
        // Cleared so the second check sees only the FPD write. That write must also carry the FPA
        // field, which shows the first change reached the image.
        b.link->written.clear();
        EXPECT_EQ(b.remote->SetFPDOutSource(uint8_t(3 - value)), kStatusSuccess);
        const uint8_t both = uint8_t(0xF0 | codes[value] | (codes[3 - value] << 2));
        ExpectOneWrite(b, 4, both);
        EXPECT_EQ(b.remote->RegisterImage()[4], both);
        uint8_t a = 0xEE, d = 0xEE;
        EXPECT_EQ(b.remote->GetFPAOutSource(&a), kStatusSuccess);
        EXPECT_EQ(b.remote->GetFPDOutSource(&d), kStatusSuccess);
        EXPECT_EQ(a, value);
        EXPECT_EQ(d, 3 - value);
    }
}

// ---- values read from reported registers ------------------------------------

TEST_F(RemoteSurfaceTest, ReportedRegistersReadBackThroughTheirAccessors) {
    struct Case {
        const char* name;
        Regs regs;
        std::function<uint32_t(COrvexRemote&)> read;  // the answer, or 0x10000 + status on failure
        uint32_t expected;
    };
    // Adapts a byte getter to the table's uint32_t form. Adding 0x10000 to any failing status
    // keeps a failure distinct from every byte or word answer.
    auto byte = [](uint32_t (COrvexRemote::*get)(uint8_t*)) {
        return [get](COrvexRemote& r) {
            uint8_t v = 0xEE;
            const uint32_t s = (r.*get)(&v);
            return s ? 0x10000 + s : uint32_t(v);
        };
    };
    auto word = [](uint32_t (COrvexRemote::*get)(uint16_t*)) {
        return [get](COrvexRemote& r) {
            uint16_t v = 0xEEEE;
            const uint32_t s = (r.*get)(&v);
            return s ? 0x10000 + s : uint32_t(v);
        };
    };
    // These getters return bool with no status, so the answer is just 0 or 1.
    auto truth = [](bool (COrvexRemote::*get)()) { return [get](COrvexRemote& r) { return uint32_t((r.*get)()); }; };
    const Case cases[] = {
        {"register 24 up to 150", {{24, 150}}, byte(&COrvexRemote::GetRegister24), 150},
        {"register 24 above 150", {{24, 151}}, byte(&COrvexRemote::GetRegister24), 0},
        {"register 20 + 1", {{20, 4}}, byte(&COrvexRemote::GetRegister20PlusOne), 5},
        {"register 20 FF", {{20, 0xFF}}, byte(&COrvexRemote::GetRegister20PlusOne), 0},
        {"register 21 + 1", {{21, 0xFE}}, byte(&COrvexRemote::GetRegister21PlusOne), 0xFF},
        {"register 21 FF", {{21, 0xFF}}, byte(&COrvexRemote::GetRegister21PlusOne), 0},
        {"word 22 + 1", {{22, 0x34}, {23, 0x12}}, word(&COrvexRemote::GetWord22PlusOne), 0x1235},
        {"word 22 FFFF", {{22, 0xFF}, {23, 0xFF}}, word(&COrvexRemote::GetWord22PlusOne), 0},
        {"word 7", {{7, 0xCD}, {8, 0xAB}}, word(&COrvexRemote::GetWord7), 0xABCD},
        {"model variant", {{6, 0x42}}, byte(&COrvexRemote::GetModelVariant), 0x42},
        {"register 7 low", {{7, 0xE5}}, byte(&COrvexRemote::GetRegister7Low), 0x25},
        {"register 5 bit 0", {{5, 0x01}}, byte(&COrvexRemote::GetRegister5Bit0), 1},
        {"register 5 bit 1", {{5, 0xFD}}, byte(&COrvexRemote::GetRegister5Bit1), 0},
        {"register 5 bit 5", {{5, 0x20}}, byte(&COrvexRemote::GetRegister5Bit5), 1},
        {"SL status", {{3, 0x84}}, byte(&COrvexRemote::GetSLStatus), 1},
        {"SL status while source code 5", {{3, 0x85}}, byte(&COrvexRemote::GetSLStatus), 0},
        {"sample rate", {{3, 0xB5}}, byte(&COrvexRemote::GetSampleRate), 3},
        {"XSlot mode", {{5, 0x08}, {16, kXSlotDiZo}}, byte(&COrvexRemote::GetXSlotMode), 1},
        {"register 42 bit 3", {{42, 0x08}}, truth(&COrvexRemote::GetRegister42Bit3), 1},
        {"register 42 other bits", {{42, 0xF7}}, truth(&COrvexRemote::GetRegister42Bit3), 0},
        {"register 124 bit 7", {{124, 0x80}}, truth(&COrvexRemote::GetRegister124Bit7), 1},
        {"register 125 bit 2", {{125, 0x04}}, truth(&COrvexRemote::GetRegister125Bit2), 1},
        {"register 125 bit 2 clear", {{125, 0xFB}}, truth(&COrvexRemote::GetRegister125Bit2), 0},
        {"any register", {{99, 0x77}}, [](COrvexRemote& r) {
             uint8_t v = 0;
             return r.GetRegister(99, &v) ? 0x10000u : uint32_t(v);
         }, 0x77},
    };
    // The values reach the unit only after selection, so the remote can learn them only from the
    // Report, through a real status response.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(kOrvex8);
        for (auto [r, v] : c.regs) b.link->unit[r] = v;
        b.Report(0, 127);
        // Worked from the rows: register 3 at 0xB5 gives sample rate (0xB5 >> 4) & 7 = 3. Register
        // 7 at 0xE5 gives 0x25, its low six bits. Word 22 is little-endian, so 0x1234 reads as
        // 0x1235.
        EXPECT_EQ(c.read(*b.remote), c.expected);
    }
}

TEST_F(RemoteSurfaceTest, StatusTriplePollsFirst) {
    // The values are in the unit at selection, and the queued block repeats them for the Poll that
    // GetStatusTriple makes first.
    Bench b({39, 16, {{56, 0x11}, {57, 0x22}, {58, 0x33}}});
    b.link->Queue(56, 58);  // arrives with the Poll inside the call
    uint8_t a = 0, c2 = 0, c3 = 0;
    // The outputs come back out of register order: a gets 56, c2 gets 58 and c3 gets 57.
    EXPECT_EQ(b.remote->GetStatusTriple(&a, &c2, &c3), kStatusSuccess);
    EXPECT_EQ(a, 0x11);
    EXPECT_EQ(c2, 0x33);
    EXPECT_EQ(c3, 0x22);
}

// ---- meters ------------------------------------------------------------------

TEST_F(RemoteSurfaceTest, MetersReadTheStoredMeterRegisters) {
    Bench b({38, 16, {{64, 0xA8}, {65, 0x30}, {120, 0x50}, {127, 0xF8},
                      {128, 0x34}, {129, 0x92}, {254, 0x00}, {255, 0x40}, {192, 0x05}, {193, 0x00}}});
    // One report of registers 64..255 stores every meter register the checks below read.
    b.Report(64, 255);
    struct Peak {
        uint32_t channel;
        uint8_t level, overload;
    };
    // The level is the high nibble and the overload is bit 3, so 0xA8 gives level 0xA with
    // overload 1. Channel 72 must read the same as channel 8.
    const Peak peaks[] = {{8, 0xA, 1}, {9, 3, 0}, {0, 5, 0}, {7, 0xF, 1}, {8 + 64, 0xA, 1}};
    for (const Peak& p : peaks) {
        SCOPED_TRACE(p.channel);
        uint8_t level = 0xEE, overload = 0xEE;
        EXPECT_EQ(b.remote->GetPeakMeter(p.channel, &level), kStatusSuccess);
        EXPECT_EQ(b.remote->GetOverload(p.channel, &overload), kStatusSuccess);
        EXPECT_EQ(level, p.level);
        EXPECT_EQ(overload, p.overload);
    }
    struct Level {
        uint8_t bank;
        uint16_t index;
        uint32_t level;
        uint8_t overload;
    };
    // Each level is a little-endian word with bit 15 as the overload. Its low 14 bits are scaled
    // by 32, so 0x9234 gives 0x1234 * 32. Register 255 at 0x40 would scale to 0x80000, which reads
    // as 0x7FFFF.
    const Level levels[] = {
        {1, 0, (0x9234u & 0x3FFF) * 32, 1},  // registers 128 (low) and 129 (high)
        {0, 31, 0x7FFFF, 0},                 // 254-255 hold 4000: full scale
        {0, 0, 5 * 32, 0},                   // 192-193
    };
    for (const Level& l : levels) {
        SCOPED_TRACE(testing::Message() << "bank " << int(l.bank) << " index " << l.index);
        uint32_t level = 0;
        uint8_t overload = 0xEE;
        EXPECT_EQ(b.remote->GetLevelMeter(l.bank, l.index, &level, &overload), kStatusSuccess);
        EXPECT_EQ(level, l.level);
        EXPECT_EQ(overload, l.overload);
    }
}

// ---- mixer -------------------------------------------------------------------

TEST_F(RemoteSurfaceTest, MixerWritesOnlyChangesAndKeepsMutedVolumes) {
    Bench b(kOrvex16Ext);
    struct Step {
        const char* name;
        std::function<uint32_t(COrvexRemote&)> op;
        int reg;  // -1: nothing is sent
        uint8_t value;
    };
    // The expected registers follow 128 + 4*output + 2*input for inputs 0-1 and 256 + 32*output +
    // 2*(input-2) for inputs 2-17. The odd register of each pair holds the source. Input 17 output
    // 3 gives 256 + 96 + 30 = 382.
    const Step steps[] = {
        {"volume FF is stored as FE", [](COrvexRemote& r) { return r.SetMixerVolume(0, 5, 0xFF, 0); }, 148, 0xFE},
        {"the same volume again", [](COrvexRemote& r) { return r.SetMixerVolume(0, 5, 0xFE, 99); }, -1, 0},
        {"mute input 1 output 0", [](COrvexRemote& r) { return r.SetMixerMute(1, 0, 1); }, 130, 0xFF},
        {"mute it again", [](COrvexRemote& r) { return r.SetMixerMute(1, 0, 5); }, -1, 0},
        {"volume while muted is kept", [](COrvexRemote& r) { return r.SetMixerVolume(1, 0, 0x40, 0); }, -1, 0},
        {"unmute sends the kept volume", [](COrvexRemote& r) { return r.SetMixerMute(1, 0, 0); }, 130, 0x40},
        {"source of input 1 output 31", [](COrvexRemote& r) { return r.SetMixerSource(1, 31, 9); }, 255, 9},
        {"the same source again", [](COrvexRemote& r) { return r.SetMixerSource(1, 31, 9); }, -1, 0},
        {"extended input 17 output 3", [](COrvexRemote& r) { return r.SetMixerVolume(17, 3, 0x20, 0); }, 382,
         0x20},
        {"its source", [](COrvexRemote& r) { return r.SetMixerSource(17, 3, 2); }, 383, 2},
        {"extended input 2 output 0", [](COrvexRemote& r) { return r.SetMixerMute(2, 0, 1); }, 256, 0xFF},
    };
    const Bytes image = b.Image();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Cleared per step so each step is judged on its own messages only. The steps share one
        // Bench because later steps depend on earlier ones.
        b.link->written.clear();
        EXPECT_EQ(s.op(*b.remote), kStatusSuccess);
        // A step with reg -1 repeats an unchanged value, or changes a muted volume, and must send
        // nothing.
        if (s.reg < 0)
            EXPECT_TRUE(b.link->written.empty());
        else
            ExpectOneWrite(b, uint16_t(s.reg), s.value);
    }
    EXPECT_EQ(b.Image(), image);  // the mixer lives in its own arrays until the unit reports
    uint8_t v = 0;
    // The kept 0x40 is what unmuting sent, and mute now reads 0.
    EXPECT_EQ(b.remote->GetMixerVolume(0, 5, &v), kStatusSuccess);
    EXPECT_EQ(v, 0xFE);
    EXPECT_EQ(b.remote->GetMixerVolume(1, 0, &v), kStatusSuccess);
    EXPECT_EQ(v, 0x40);
    EXPECT_EQ(b.remote->GetMixerMute(1, 0, &v), kStatusSuccess);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(b.remote->GetMixerMute(2, 0, &v), kStatusSuccess);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(b.remote->GetMixerSource(17, 3, &v), kStatusSuccess);
    EXPECT_EQ(v, 2);

    // What the unit reports replaces the stored entries.
    b.link->unit[128] = 0xFF;  // output 0 input 0 muted
    b.link->unit[149] = 0x45;  // output 5 input 0 source, six bits
    // The Report overwrites the mixer arrays, so the remote's earlier writes no longer count for
    // these entries.
    b.Report(128, 255);
    EXPECT_EQ(b.remote->GetMixerMute(0, 0, &v), kStatusSuccess);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(b.remote->GetMixerSource(0, 5, &v), kStatusSuccess);
    // 0x45 reads 0x05 because only six bits of the source byte count.
    EXPECT_EQ(v, 0x05);
}

// ---- sample rate -------------------------------------------------------------

TEST_F(RemoteSurfaceTest, SampleRateGoesToTheUnitWithoutAUsbCard) {
    // No UsbState, so register 3 is written directly. Code 3 replaces bits 6-4 and keeps the
    // others: 0x85 becomes 0xB5.
    Bench b({39, 16, {{3, 0x85}}});
    EXPECT_EQ(b.remote->SetSampleRate(3), kStatusSuccess);
    ExpectOneWrite(b, 3, 0xB5);
    uint8_t code = 0xEE;
    EXPECT_EQ(b.remote->GetSampleRate(&code), kStatusSuccess);
    EXPECT_EQ(code, 3);
}

TEST_F(RemoteSurfaceTest, SampleRateOfADoZazCardGoesThroughItsDriver) {
    std::vector<std::pair<std::string, std::string>> boxes;
    // Records every box and answers Ok, so no real dialog blocks the test.
    plat::SetMessageBoxAnswerer([&](const std::string& text, const std::string& caption, unsigned) {
        boxes.push_back({text, caption});
        return plat::id::Ok;
    });
    struct Case {
        const char* name;
        uint8_t code;
        uint32_t driverResult;
        uint32_t status;
        uint32_t hertzAsked;  // 0: the driver is not asked
        bool box;
    };
    // The hertzAsked column shows codes 5 and 0 reaching the driver as 192000 and 44100. Code 6 is
    // rejected before the driver is called. A driver failure gives status 1 with the image
    // unchanged, and only the first failing result raises a box.
    const Case cases[] = {
        {"192 kHz", 5, 0, 0, 192000, false},
        {"44.1 kHz", 0, 0, 0, 44100, false},
        {"code 6", 6, 0, 2, 0, false},
        {"streams open", 1, 0xE0001001, 1, 48000, true},
        {"other driver error", 1, 0xE0001002, 1, 48000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        auto usb = std::make_shared<UsbState>();
        usb->setResult = c.driverResult;
        Bench b({39, 16, {{16, kXSlotDoZaz}, {3, 0x82}}}, usb);
        ASSERT_NE(b.remote->UsbCardAccess(), nullptr);
        const uint64_t before = plat::ClockMicros();
        EXPECT_EQ(b.remote->SetSampleRate(c.code), c.status);
        // Nothing goes to the unit even on success.
        EXPECT_TRUE(b.link->written.empty());  // the card sets the clock, the unit follows it
        EXPECT_EQ(usb->setCalls, c.hertzAsked ? std::vector<uint32_t>{c.hertzAsked} : std::vector<uint32_t>{});
        // On success, only bits 6-4 of the image change: code 5 turns 0x82 into 0xD2.
        const uint8_t expected = c.status == 0 ? uint8_t(0x82 | (c.code << 4)) : 0x82;
        EXPECT_EQ(b.remote->RegisterImage()[3], expected);
        // The settling pause (in whole ticks) follows a change only.
        if (c.status == 0) {
            // 249000 microseconds is the lower bound the settling pause must reach on the virtual
            // clock.
            EXPECT_GE(plat::ClockMicros() - before, 249000u);
        } else {
            EXPECT_LT(plat::ClockMicros() - before, 100000u);
        }
        ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(boxes[0].first, "Cannot change Sample Rate with Active Devices!");
            EXPECT_EQ(boxes[0].second, "DO-ZAZ");
        }
    }

    struct Read {
        uint32_t hertz, driverResult, status;
        uint8_t code;
    };
    // Each rate is mapped back to its code: 88200 is 2 and 192000 is 5. 22050 has no code, and a
    // failing driver also gives status 2. In both cases the output keeps its sentinel.
    const Read reads[] = {{88200, 0, 0, 2}, {192000, 0, 0, 5}, {22050, 0, 2, 0xEE}, {48000, 0xE0000001, 2, 0xEE}};
    for (const Read& r : reads) {
        SCOPED_TRACE(r.hertz);
        auto usb = std::make_shared<UsbState>();
        usb->currentRate = r.hertz;
        usb->getResult = r.driverResult;
        Bench b({39, 16, {{16, kXSlotDoZaz}, {3, 0x10}}}, usb);
        uint8_t code = 0xEE;
        EXPECT_EQ(b.remote->GetSampleRate(&code), r.status);
        EXPECT_EQ(code, r.code);
    }

    // Without the card's driver the register answers.
    Bench b({39, 16, {{16, kXSlotDoZaz}, {3, 0x40}}});
    // Register 3 at 0x40 holds code 4 in bits 6-4.
    uint8_t code = 0xEE;
    EXPECT_EQ(b.remote->GetSampleRate(&code), kStatusSuccess);
    EXPECT_EQ(code, 4);
}

// ---- extended map ------------------------------------------------------------

TEST_F(RemoteSurfaceTest, GainsAreClampedAndStoredInHalfDecibelSteps) {
    struct Case {
        int16_t gain;
        uint8_t stored;
        int16_t readBack;
    };
    // Stored byte = round((120 - gain) / 5), with the gain first clamped to -960..120, and the
    // read-back is 120 - 5 * stored. For example, -7 gives 127 / 5 = 25.4, stored as 25, which
    // reads back as -5. 12 gives 21.6, stored as 22, which reads back as 10.
    const Case matrix[] = {
        {200, 0, 120}, {120, 0, 120}, {0, 24, 0}, {-7, 25, -5}, {12, 22, 10}, {-960, 216, -960}, {-2000, 216, -960},
    };
    for (const Case& c : matrix) {
        SCOPED_TRACE(c.gain);
        Bench b(kTavi6);
        EXPECT_EQ(b.remote->SetMatrixGain(3, 7, c.gain), kStatusSuccess);
        // The matrix byte sits at 1024 + 32 * row + column and goes out in the long form.
        ExpectOneWrite(b, 1024 + 3 * 32 + 7, c.stored, true);
        EXPECT_EQ(b.remote->RegisterImage()[1024 + 3 * 32 + 7], c.stored);
        int16_t g = 0;
        EXPECT_EQ(b.remote->GetMatrixGain(3, 7, &g), kStatusSuccess);
        EXPECT_EQ(g, c.readBack);
    }
    // Output gains are clamped to 0 at the top, so 50 stores 24 like 0. Output 31 sits at 512 + 31
    // = 543.
    const Case outputs[] = {{50, 24, 0}, {0, 24, 0}, {-25, 29, -25}, {-1000, 216, -960}};
    for (const Case& c : outputs) {
        SCOPED_TRACE(c.gain);
        Bench b(kTavi6);
        EXPECT_EQ(b.remote->SetOutputGain(31, c.gain), kStatusSuccess);
        ExpectOneWrite(b, 543, c.stored, true);
        int16_t g = 1;
        EXPECT_EQ(b.remote->GetOutputGain(31, &g), kStatusSuccess);
        EXPECT_EQ(g, c.readBack);
    }
    // A reported output byte below 24 would be a boost the outputs do not have: it reads as 0.
    Bench b({49, 6, {{512, 23}, {1024, 30}}});
    int16_t g = 1;
    // Register 512 at 23 reads as 0. Register 1024 at 30 reads as 120 - 150 = -30 below.
    EXPECT_EQ(b.remote->GetOutputGain(0, &g), kStatusSuccess);
    EXPECT_EQ(g, 0);
    EXPECT_EQ(b.remote->GetMatrixGain(0, 0, &g), kStatusSuccess);
    EXPECT_EQ(g, -30);
}

TEST_F(RemoteSurfaceTest, SwitchMatricesAddressOneBitPerCrosspoint) {
    struct Case {
        const char* name;
        std::function<uint32_t(COrvexRemote&, uint8_t)> set;
        std::function<uint32_t(COrvexRemote&, uint8_t*)> get;
        uint16_t reg;
        uint8_t bit;
    };
    // Matrix A sits at 256 + 4 * row + column / 8, with bit column % 8: row 2 column 13 gives 265
    // bit 5. Matrix B starts at 384, so row 31 column 31 is 511 bit 7. Flags start at 544, so flag
    // 20 is 546 bit 4.
    const Case cases[] = {
        {"A row 2 column 13", [](COrvexRemote& r, uint8_t on) { return r.SetMatrixSwitchA(2, 13, on); },
         [](COrvexRemote& r, uint8_t* v) { return r.GetMatrixSwitchA(2, 13, v); }, 265, 5},
        {"A row 0 column 0", [](COrvexRemote& r, uint8_t on) { return r.SetMatrixSwitchA(0, 0, on); },
         [](COrvexRemote& r, uint8_t* v) { return r.GetMatrixSwitchA(0, 0, v); }, 256, 0},
        {"B row 31 column 31", [](COrvexRemote& r, uint8_t on) { return r.SetMatrixSwitchB(31, 31, on); },
         [](COrvexRemote& r, uint8_t* v) { return r.GetMatrixSwitchB(31, 31, v); }, 511, 7},
        {"flag 20", [](COrvexRemote& r, uint8_t on) { return r.SetSwitchFlag(20, on); },
         [](COrvexRemote& r, uint8_t* v) { return r.GetSwitchFlag(20, v); }, 546, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The other bits of 0x5A must survive each write.
        Bench b({49, 6, {{c.reg, 0x5A}}});
        // On and then off run on the same Bench, so the off write starts from the image the on
        // write left.
        for (uint8_t on : {1, 0}) {
            b.link->written.clear();
            EXPECT_EQ(c.set(*b.remote, on), kStatusSuccess);
            const uint8_t expected = on ? uint8_t(0x5A | (1u << c.bit)) : uint8_t(0x5A & ~(1u << c.bit));
            ExpectOneWrite(b, c.reg, expected, true);
            EXPECT_EQ(b.remote->RegisterImage()[c.reg], expected);
            uint8_t v = 0xEE;
            EXPECT_EQ(c.get(*b.remote, &v), kStatusSuccess);
            EXPECT_EQ(v, on);
        }
    }
}

TEST_F(RemoteSurfaceTest, PortSampleRatesComeFromThreeBitCodes) {
    // Ports 0-4: codes 3, 5, 6, 0, 1 -> 96000, 192000, none, 44100, 48000.
    const uint16_t w = 3 | (5 << 3) | (6 << 6) | (0 << 9) | (1 << 12);
    Bench b({49, 6, {{126, uint8_t(w & 0xFF)}, {127, uint8_t(w >> 8)}, {125, 0x80}}});
    const uint32_t expected[5] = {96000, 192000, 0, 44100, 48000};
    for (uint8_t port = 0; port < 5; ++port) {
        SCOPED_TRACE(int(port));
        uint32_t hertz = 1;
        EXPECT_EQ(b.remote->GetPortSampleRate(port, &hertz), kStatusSuccess);
        EXPECT_EQ(hertz, expected[port]);
    }
    uint8_t on = 0;
    EXPECT_EQ(b.remote->GetRegister125Bit7(&on), kStatusSuccess);
    EXPECT_EQ(on, 1);
}

// ---- whole image and raw registers --------------------------------------------

TEST_F(RemoteSurfaceTest, RefreshAllRegistersReadsTheThreeBlocksInOrder) {
    Bench b({49, 6, {{2047, 0x22}}});
    b.link->unit[2047] = 0x44;  // changed on the unit since selection
    // RefreshAllRegisters sends the refresh command and then one status request per block.
    EXPECT_EQ(b.remote->RefreshAllRegisters(), kStatusSuccess);
    auto sent = b.Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].kind, HostMessage::kCommand);
    EXPECT_EQ(sent[0].command, kCmdRefreshAll);
    // The second member is the request's count field, the distance to the last register. Block
    // 1024 with count 1023 reaches 2047.
    const std::pair<uint16_t, uint16_t> blocks[] = {{0, 127}, {256, 291}, {1024, 1023}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i + 1].kind, HostMessage::kStatusRequest);
        EXPECT_EQ(sent[i + 1].reg, blocks[i].first);
        EXPECT_EQ(sent[i + 1].count, blocks[i].second);
    }
    // The new 0x44 shows that the third block's reply was stored by the time the call returned.
    EXPECT_EQ(b.remote->RegisterImage()[2047], 0x44);

    // A block whose answer never matches (a unit without the extended map answers
    // the request for 1024-2047 elsewhere) still gives success, and the other
    // blocks are still read: a refresh is as good as the link allows.
    for (const UnitSetup& unit : {kTavi6, kOrvex8}) {
        for (const auto& [first, count] : blocks) {
            SCOPED_TRACE(testing::Message() << int(unit.deviceID) << " block " << first);
            Bench partial(unit);
            partial.link->unit[100] = 0x55;
            // Makes the reply to this one block start a register late, so it never matches the
            // request.
            partial.link->answeredElsewhere = first;
            EXPECT_EQ(partial.remote->RefreshAllRegisters(), kStatusSuccess);
            std::set<uint16_t> asked;
            for (const HostMessage& m : partial.Sent())
                if (m.kind == HostMessage::kStatusRequest) asked.insert(m.reg);
            // The short form carries nine register bits: 1024 goes out as 0.
            for (uint16_t reg : {0, 256, unit.deviceID == 49 ? 1024 : 0}) EXPECT_EQ(asked.count(reg), 1u) << reg;
            // Register 100 changed after selection, so the image holds 0x55 only if block 0's
            // reply was stored. Block 0 is matched whenever the mismatched block is another one.
            if (first != 0) {
                EXPECT_EQ(partial.remote->RegisterImage()[100], 0x55);
            }
        }
    }
}

TEST_F(RemoteSurfaceTest, RawRegistersGoToImageAndUnit) {
    struct Case {
        UnitSetup unit;
        uint16_t reg;
        uint8_t value;
        bool longForm;
    };
    // Orvex 8 uses the short form up to register 300, while on Tavi 5 and 6 the writes at 1500 and
    // 2047 must go out in the long form. The same call for 1500 on an Orvex 8 is a range error
    // among the refusals.
    const Case cases[] = {
        {kOrvex8, 9, 0x5C, false},
        {kOrvex8, 300, 0x07, false},  // short form with register bit 8
        {kTavi6, 1500, 0x09, true},
        {kTavi5, 2047, 0xAB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        Bench b(c.unit);
        EXPECT_EQ(b.remote->SetRegister(c.reg, c.value), kStatusSuccess);
        ExpectOneWrite(b, c.reg, c.value, c.longForm);
        uint8_t v = 0xEE;
        // The value must be readable at once from the image, without any report from the unit.
        EXPECT_EQ(b.remote->GetRegister(c.reg, &v), kStatusSuccess);
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(RemoteSurfaceTest, FirmwareDateFromTableOrRegisters) {
    struct Case {
        uint8_t reg10, reg11;
        uint32_t status;
        uint16_t date;
    };
    // Revision 6 takes the alternate from bits 7-6 of register 10, with register 11 bit 0 adding
    // the case the table calls alternate 4. The unknown alternates fail and leave the sentinel.
    // Revision 7 and 0x3F read registers 7-8 as the little-endian word 0x1A25.
    const Case cases[] = {
        {0, 0, 0, 0xC101}, {3, 0, 0, 0xC21B}, {5, 0, 0, 0xCB0E},
        {0x06, 0, 0, 0xE31A}, {0x46, 0, 0, 0xE409}, {0x86, 0, 0, 0xEC09},  // revision 6: alternate 0, 1, 2
        {0xC6, 0, 1, 0xEEEE}, {0x06, 0x01, 1, 0xEEEE},                     // alternate 3 and 4: unknown
        {7, 0, 0, 0x1A25}, {0x3F, 0, 0, 0x1A25},                           // from registers 7-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reg10 " << int(c.reg10) << " reg11 " << int(c.reg11));
        // Registers 7 and 8 are set in every case, so the table rows only get the word 0x1A25
        // where the test expects it.
        Bench b({49, c.reg10, {{11, c.reg11}, {7, 0x25}, {8, 0x1A}}});
        uint16_t date = 0xEEEE;
        EXPECT_EQ(b.remote->GetFirmwareDate(&date), c.status);
        EXPECT_EQ(date, c.date);
    }
}

}  // namespace
}  // namespace orvex
