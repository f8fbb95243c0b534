/*
 * Connects the update engine to a console user by registering Session as the engine's observer for
 * its lifetime. The engine's questions, notices and progress go through m_pUser. Open points
 * m_pUser at a collecting wrapper while discovery runs, and Pump turns a user interrupt into a
 * single cancel request. RunEngine runs a body around an engine in a fixed order. First it checks
 * the log file and loads and installs a simulated studio when asked, between app start-up and
 * shut-down. After the body it power-cycles the studio and reports, through afterPowerCycle, what
 * each identity now boots.
 */
#include "cli/Session.h"

#include "cli/History.h"

#include <cstdio>

#include "common/Log.h"
#include "platform/Platform.h"
#include "sim/studio/Studio.h"
#include "updater/FirmwareRules.h"
#include "updater/OrvexUpdateApp.h"

namespace cli {

Session::Session(engine::COrvexUpdateEngine& engine, IConsoleUser& user)
    : m_Engine(engine), m_User(user), m_pUser(&user) {
    // The engine calls back into this object from here until the destructor clears the observer.
    m_Engine.SetObserver(this);
}

Session::~Session() { m_Engine.SetObserver(nullptr); }

std::vector<engine::Target> Session::Open(std::vector<engine::Notice>* notices) {
    // Forwards everything to the current user and also copies each notice into the caller's list
    // when one was given.
    struct Collect final : IConsoleUser {
        IConsoleUser* inner;
        std::vector<engine::Notice>* out;
        bool Confirm(const engine::Target& t, const std::string& text) override { return inner->Confirm(t, text); }
        std::optional<std::string> SerialNumber(const engine::Target& t, int a) override {
            return inner->SerialNumber(t, a);
        }
        void Notice(const engine::Notice& n) override {
            if (out) out->push_back(n);
            inner->Notice(n);
        }
    } collect;
    collect.inner = m_pUser;
    collect.out = notices;
    // Swapped in only while FindUnits runs, then the user is restored.
    m_pUser = &collect;
    std::vector<engine::Target> targets = m_Engine.FindUnits();
    m_pUser = &m_User;
    return targets;
}

engine::UpdateReport Session::Update(const engine::Target& target) { return m_Engine.Update(target); }

int Session::OnNotice(const engine::Notice& notice) {
    m_pUser->Notice(notice);
    // Only a person answers a question; every other box is acknowledged.
    const unsigned buttons = notice.type & 0xF;
    if (buttons == plat::mb::OkCancel || buttons == plat::mb::YesNoCancel) return plat::id::Cancel;
    return plat::DefaultAnswer(notice.type);
}

bool Session::Confirm(const engine::Target& target, const std::string& text, const std::string&) {
    return m_pUser->Confirm(target, text);
}

std::optional<uint32_t> Session::SerialNumber(const engine::Target& target, int attempt) {
    // The dialog's own rule: ten characters, typing past them submits the ten.
    for (;;) {
        const std::optional<std::string> typed = m_pUser->SerialNumber(target, attempt);
        if (!typed) return std::nullopt;
        uint32_t serial = 0;
        // Only the first ten characters are parsed: typing "12345678901" submits "1234567890".
        if (rules::ParseSerialNumberText(typed->substr(0, 10), &serial) == rules::SerialEntry::kAccepted)
            return serial;
        // A rejected entry is reported as a warning notice, and the next request carries the next
        // attempt number.
        m_pUser->Notice({engine::NoticeKind::kSerialMismatch, "Invalid Serial Number!", "Orvex Firmware Update",
                         plat::mb::Ok | plat::mb::IconWarning});
        ++attempt;
    }
}

void Session::OnPhase(Phase phase, const char*) {
    // Only the serial and download phases reset the board, with an empty range.
    if (phase == Phase::kSerial || phase == Phase::kDownload) m_pUser->Progress({phase, 0, 0, 0});
}

// The report's low bound stays 0, the high bound is the engine's range and pos is its position.
void Session::OnProgress(Phase phase, int position, int range) { m_pUser->Progress({phase, 0, range, position}); }

const char* const kInterruptedText =
    "Interrupted: no further unit is started, and an update under way stops at its next safe point (a DO-ZAZ "
    "card's download is finished).";

// Any count of interrupts above zero counts as interrupted.
bool Interrupted() { return plat::InterruptCount() > 0; }

void Session::OnImage(const uint8_t* data, uint32_t size) {
    // Keeps the size and SHA-256 of the last image the engine loaded, for ImageSize and
    // ImageSha256.
    m_dwImageSize = size;
    m_ImageSha256 = Sha256Hex(data, size);
}

void Session::Pump() {
    // The waits call this between packets: the place to hand an interrupt to the engine.
    if (!m_bCancelAsked && Interrupted()) {
        m_bCancelAsked = true;
        OrvexLog("orvexctl: interrupted: the update stops at its next safe point");
        m_Engine.RequestCancel();
    }
}

// ---- the process ------------------------------------------------------------------------

int RunEngine(const RunSettings& s, UnitControlFactories factories,
              const std::function<void(engine::COrvexUpdateEngine&)>& body, std::string* error) {
    orvex::LogSetFile(s.log);
    if (!s.log.empty()) {
        // A log that cannot be written is said before anything is touched.
        plat::FileHandle h = plat::CreateFile(s.log, plat::kAccessWrite, plat::FileShare::Read,
                                              plat::FileDisposition::OpenAlways);
        if (h == plat::kInvalidFile) {
            *error = "the log file " + s.log + " cannot be written: " + plat::FormatSystemMessage(plat::GetLastError());
            return 2;
        }
        plat::CloseHandle(h);
    }
    std::unique_ptr<sim::Studio> studio;
    if (s.simulate) {
        sim::Scenario scenario;
        std::string why;
        // The scenario is loaded before StartUp, so a bad scenario returns 2 without starting the
        // app.
        if (!sim::LoadScenario(s.scenario, &scenario, &why)) {
            *error = "The simulated studio cannot be set up: " + why;
            return 2;
        }
        studio = std::make_unique<sim::Studio>(scenario);
    }
    std::string refusal;
    if (!COrvexUpdateApp::StartUp(&refusal)) {
        *error = refusal;
        return 1;
    }
    if (studio) {
        std::string why;
        // The studio is installed only after StartUp, and a failure shuts the app down before
        // returning 2.
        if (!studio->Install(&why)) {
            *error = "The simulated studio cannot be set up: " + why;
            COrvexUpdateApp::ShutDown();
            return 2;
        }
    }
    {
        // The engine lives only in this block, so it is destroyed before the studio's power cycle.
        engine::COrvexUpdateEngine engine(s.image.c_str(), std::move(factories));
        engine.SetUnattended(s.unattended);
        body(engine);
    }
    if (studio) {
        studio->PowerCycleAndReport();
        if (s.afterPowerCycle)
            s.afterPowerCycle([&](const engine::Identity& id) {
                // A MIDI unit by its output port (a rack's worker numbers its connections
                // among its own ports only); the others by their connection.
                size_t unit = studio->UnitOfConnection(id.connection);
                unsigned out = 0;
                const size_t at = id.link.rfind(" out ");
                if (id.connectionType == orvex::kConnectionMidi && at != std::string::npos &&
                    std::sscanf(id.link.c_str() + at, " out %u", &out) == 1)
                    for (size_t i = 0; i < studio->UnitCount(); ++i) {
                        // The output's device number counts the outputs before it.
                        unsigned device = 0;
                        // A unit's device number counts the units whose output port is set and
                        // lower than its own. With ports 3, -1 and 1, "out 1" matches unit 0, the
                        // unit on port 3.
                        for (size_t k = 0; k < studio->UnitCount(); ++k)
                            device += studio->OutPort(k) >= 0 && studio->OutPort(k) < studio->OutPort(i);
                        if (studio->OutPort(i) >= 0 && device == out) unit = i;
                    }
                // An index at or past UnitCount gives -1, and so does a unit or card that does not
                // boot.
                if (unit >= studio->UnitCount()) return -1;
                const sim::BootVerdict& v = studio->Unit(unit).Booted(id.card);
                return v.boots ? int(v.revision) : -1;
            });
        studio->Uninstall();
    }
    COrvexUpdateApp::ShutDown();
    return 0;
}

}  // namespace cli
