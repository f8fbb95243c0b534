// The engine by itself, as every face uses it, against the emulated studio on
// the virtual clock: typed outcomes with what the unit boots after them, and
// no write to a unit that is not the one the refresh found on the link.
#include <gtest/gtest.h>

#include <fstream>

#include "common/Log.h"
#include "platform/Platform.h"
#include "platform/posix/PosixSystem.h"
#include "sim/studio/Studio.h"
#include "tests/support/EmbeddedImages.h"
#include "tests/support/TempDir.h"
#include "updater/ProgramMain.h"
#include "updater/engine/UpdateEngine.h"

namespace {

using engine::Outcome;

// A face that confirms every update and types no serial number.
struct Answers final : engine::IUpdateObserver {
    // Every notice the engine raises is kept in order, so a test can check the last one, such as
    // the identity-change notice after a refused Update.
    std::vector<engine::Notice> notices;
    // Records the notice, then answers with plat::DefaultAnswer for its type, the same answer the
    // message-box path gives when nothing is scripted.
    int OnNotice(const engine::Notice& n) override {
        notices.push_back(n);
        return plat::DefaultAnswer(n.type);
    }
    bool Confirm(const engine::Target&, const std::string&, const std::string&) override { return true; }
    std::optional<uint32_t> SerialNumber(const engine::Target&, int) override { return std::nullopt; }
};

// Each test runs in its own temporary directory, which is also the working directory and TMPDIR,
// with the virtual clock on and the embedded images installed.
class UpdateEngineTest : public ::testing::Test {
protected:
    TempDir dir;
    ChangeDir cd{dir.path};
    std::unique_ptr<sim::Studio> studio;
    Answers answers;

    void SetUp() override {
        plat::UseVirtualClock(true);
        InstallEmbeddedImages();
        // TMPDIR points into this test's directory, so anything the engine puts in the temporary
        // directory stays inside it.
        setenv("TMPDIR", dir.path.c_str(), 1);
    }
    // Undoes SetUp: the studio goes first, then the log is closed, the posix facts are reset and
    // TMPDIR is removed.
    void TearDown() override {
        studio.reset();
        orvex::LogClose();
        plat::posix::ResetFacts();
        unsetenv("TMPDIR");
    }
    // The scenario text is written to studio.toml, loaded and installed as a new studio.
    // ASSERT_TRUE in a void helper returns only from this helper, so after a parse failure the
    // caller goes on with the previous `studio`.
    void Studio(const std::string& toml) {
        const std::string path = dir / "studio.toml";
        std::ofstream(path, std::ios::binary) << toml;
        sim::Scenario scenario;
        std::string error;
        ASSERT_TRUE(sim::LoadScenario(path, &scenario, &error)) << error;
        studio = std::make_unique<sim::Studio>(scenario);
        studio->Install();
    }
};

// Two units with distinct serials on ports Left and Right; an erase takes 200 ms of virtual time
// and a packet takes none.
constexpr const char* kTwoUnits =
    "[times]\nerase_ms = 200\npacket_ms = 0\n"
    "[[unit]]\nport = \"Left\"\nserial = \"2612150001\"\n"
    "[[unit]]\nport = \"Right\"\nserial = \"2612150002\"\n";

TEST_F(UpdateEngineTest, OutcomesAreTypedAndSayWhatTheUnitBoots) {
    // `fault` is appended after the unit's table, and an empty string means no fault. With a
    // packet failure at 100, 100 packets are written and none verified. A read-back corruption at
    // 7 lets all 1660 be written but only 7 verified.
    struct Case {
        const char* fault;
        Outcome outcome;
        engine::Boots boots;
        uint32_t written, verified;
    } cases[] = {
        {"", Outcome::kUpdated, engine::Boots::kNew, 1660, 1660},
        {"[unit.fault]\nkind = \"fail-packet\"\nat = 100\n", Outcome::kFailed, engine::Boots::kUnchanged, 100, 0},
        {"[unit.fault]\nkind = \"corrupt-read-back\"\nat = 7\n", Outcome::kFailed, engine::Boots::kUnchanged, 1660, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case installs a new studio, which replaces and destroys the previous case's studio.
        Studio(std::string("[times]\nerase_ms = 200\npacket_ms = 0\n[[unit]]\nport = \"Left\"\nserial = \"2612150001\"\n") +
               c.fault);
        engine::COrvexUpdateEngine e("", ProgramFactories());
        e.SetObserver(&answers);
        std::vector<engine::Target> targets = e.FindUnits();
        ASSERT_EQ(targets.size(), 1u);
        // Inspect must succeed before Update; it fills targets[0].id, which holds the serial,
        // running bank and link checked here and later.
        ASSERT_TRUE(e.Inspect(targets[0]));
        EXPECT_EQ(targets[0].id.serial, 0x26C0F001u);
        EXPECT_EQ(targets[0].id.runningBank, 1);
        const engine::UpdateReport r = e.Update(targets[0]);
        EXPECT_EQ(r.outcome, c.outcome) << r.failure;
        EXPECT_EQ(r.boots, c.boots);
        // `packets` is the image's count in every case, even when writing stops at 100; `written`
        // and `verified` count progress.
        EXPECT_EQ(r.packets, 1660u);
        EXPECT_EQ(r.written, c.written);
        EXPECT_EQ(r.verified, c.verified);
        EXPECT_EQ(r.from.text, "28");
        EXPECT_EQ(r.to.text, "31");
        e.Close();
        studio->PowerCycleAndReport();
        const sim::BootVerdict& booted = studio->Unit(0).Booted(false);
        ASSERT_TRUE(booted.boots);
        // The simulated boot after a power cycle must agree with the report's `boots`: the new
        // image boots 31 and an unchanged unit boots 28.
        EXPECT_EQ(booted.revision, c.boots == engine::Boots::kNew ? 31 : 28) << "the host's word on what boots holds";
    }
}

// Two units swap ports between the refresh and Update (a unit replaced on the
// same cable): nothing is written to either, and the refusal says why.
TEST_F(UpdateEngineTest, AUnitSwappedOnItsLinkAfterTheRefreshIsRefusedAndNothingIsWritten) {
    Studio(kTwoUnits);
    engine::COrvexUpdateEngine e("", ProgramFactories());
    e.SetObserver(&answers);
    std::vector<engine::Target> targets = e.FindUnits();
    ASSERT_EQ(targets.size(), 2u);
    ASSERT_TRUE(e.Inspect(targets[0]));
    // The two targets sit on different links, so the crossed connections below make each link
    // reach the other unit.
    EXPECT_NE(targets[0].id.link, targets[1].id.link);

    // The connections are crossed after the refresh and Inspect, so the link of targets[0] now
    // answers with the second unit's serial.
    studio->Midi().Connect(studio->OutPort(0), studio->InPort(0), &studio->Unit(1));
    studio->Midi().Connect(studio->OutPort(1), studio->InPort(1), &studio->Unit(0));
    const engine::UpdateReport r = e.Update(targets[0]);
    EXPECT_EQ(r.outcome, Outcome::kRefused);
    EXPECT_EQ(r.refusal, engine::RefusalKind::kIdentityChanged);
    // The refusal text gives the serial seen now first and the serial from the refresh second.
    EXPECT_NE(r.failure.find("serial number 2612150002 now, 2612150001 then"), std::string::npos) << r.failure;
    // No write began on either unit, so the identity check comes before any erase.
    EXPECT_FALSE(r.writesStarted);
    EXPECT_FALSE(studio->Unit(0).LastUpdate().started);
    EXPECT_FALSE(studio->Unit(1).LastUpdate().started);
    ASSERT_FALSE(answers.notices.empty());
    EXPECT_EQ(answers.notices.back().kind, engine::NoticeKind::kIdentityChanged);
}

}  // namespace
