#pragma once
// The update engine on the console: the updater's process around it (the
// start-up checks, simulation mode, the log), and an observer that hands the
// engine's questions to the console's user and its progress to the board.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/engine/UpdateEngine.h"

namespace cli {

using engine::Phase;
using engine::PhaseName;

struct ProgressReport {
    Phase phase = Phase::kNone;
    int low = 0, high = 0, pos = 0;
};

// Where the console stands in for the person in front of the window.
class IConsoleUser {
public:
    virtual ~IConsoleUser() = default;
    // The confirmation before a write: true for OK.
    virtual bool Confirm(const engine::Target& target, const std::string& text) = 0;
    // The serial number printed on a target whose number is blank or foreign;
    // `attempt` counts the numbers asked for in this refresh. Nothing: Cancel.
    virtual std::optional<std::string> SerialNumber(const engine::Target& target, int attempt) = 0;
    virtual void Notice(const engine::Notice& notice) { (void)notice; }
    virtual void Progress(const ProgressReport& report) { (void)report; }
};

// Nobody in front of the console: nothing is confirmed, no serial number typed.
class SilentUser : public IConsoleUser {
public:
    bool Confirm(const engine::Target&, const std::string&) override { return false; }
    std::optional<std::string> SerialNumber(const engine::Target&, int) override { return std::nullopt; }
};

// The engine with a console user.
class Session : private engine::IUpdateObserver {
public:
    Session(engine::COrvexUpdateEngine& engine, IConsoleUser& user);
    ~Session() override;
    engine::COrvexUpdateEngine& Engine() { return m_Engine; }
    void SetUser(IConsoleUser& user) { m_pUser = &user; }

    // Discovery; the notices it gave (a lockout, or why nothing was found).
    std::vector<engine::Target> Open(std::vector<engine::Notice>* notices);
    bool Inspect(engine::Target& target) { return m_Engine.Inspect(target); }
    engine::UpdateReport Update(const engine::Target& target);
    // The last image an update loaded: its size and SHA-256.
    uint32_t ImageSize() const { return m_dwImageSize; }
    const std::string& ImageSha256() const { return m_ImageSha256; }

private:
    int OnNotice(const engine::Notice& notice) override;
    bool Confirm(const engine::Target& target, const std::string& text, const std::string& caption) override;
    std::optional<uint32_t> SerialNumber(const engine::Target& target, int attempt) override;
    void OnPhase(Phase phase, const char* statusLine) override;
    void OnProgress(Phase phase, int position, int range) override;
    void Pump() override;
    void OnImage(const uint8_t* data, uint32_t size) override;

    engine::COrvexUpdateEngine& m_Engine;
    IConsoleUser& m_User;
    IConsoleUser* m_pUser;
    bool m_bCancelAsked = false;
    uint32_t m_dwImageSize = 0;
    std::string m_ImageSha256;
};

// Whether the user interrupted (Ctrl-C, a closed terminal): no further unit is
// started, and a running update ends at its next safe point.
bool Interrupted();
extern const char* const kInterruptedText;

// The updater's process around `body`: the start-up checks, simulation mode
// (the studio set up before and power-cycled after), the log. Answers
// kExitUsage for a scenario or studio that cannot be set up, or a log that cannot
// be written (the reason in *error), kExitRefused when a start-up check refused,
// else kExitSuccess.
struct RunSettings {
    bool simulate = false;
    std::string scenario;
    std::string image;  // a user's image file
    std::string log;
    bool unattended = true;
    // Simulation mode, after the studio's power cycle: what the unit (or card) of an
    // identity boots now, its firmware revision; -1 when it does not boot or is not there.
    std::function<void(const std::function<int(const engine::Identity& id)>& booted)> afterPowerCycle;
};
int RunEngine(const RunSettings& settings, UnitControlFactories factories,
              const std::function<void(engine::COrvexUpdateEngine&)>& body, std::string* error);

}  // namespace cli
