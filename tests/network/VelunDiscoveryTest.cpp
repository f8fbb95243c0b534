// The Velun discovery component against the DNS-SD stand-in: the browse (its
// types, manufacturer subtype, limits, resolve queue, TXT checks and device
// tree) and the devices registry (resolve, address query, loopback shortcut,
// TXT versions and safe mode).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/network/DnsSdStandIn.h"
#include "velun/browse.h"
#include "velun/devices.h"
#include "velun/dnssd.h"
#include "velun/net.h"

namespace {

using namespace velun;
namespace sd = sim::dnssd;

// Scans the system's IP address table for the first row whose address, once converted to host
// order, has 127 as its top byte, and returns that row's interface index. A result of 0 means no
// loopback row was found, so tests that need it check for 0 with ASSERT_NE first.
uint32_t LoopbackIndex() {
    std::vector<plat::IpAddrRow> rows;
    plat::GetIpAddrTable(&rows);
    for (const auto& r : rows)
        if ((plat::ntohl(r.address) >> 24) == 127) return r.index;
    return 0;
}

sd::Service Device(const std::string& name, unsigned last = 1) {
    return sd::MakeService(name, "host-" + name, plat::htonl(0x7F000000u | last), 5645);
}

// Fills a TXT record buffer of size bytes from key=value entries and stores its length.
// ASSERT_TRUE inside a void helper only returns from the helper on failure, so the calling test
// runs on with whatever the buffer holds.
void SetTxt(uint8_t* txt, uint16_t* length, size_t size, std::initializer_list<std::string> entries) {
    ASSERT_TRUE(sd::BuildTxt(entries, txt, size, length));
}

class DiscoveryTest : public ::testing::Test {
public:
    net_env* env = nullptr;
    int wouldBlock = 0;  // calls of DNSServiceProcessResult with nothing waiting that a test makes on purpose
    int wouldBlockBefore = 0;
    void SetUp() override {
        plat::UseVirtualClock(true);
        sd::Reset();
        // Under the guard, a DNSServiceProcessResult call with nothing waiting is counted and
        // answered with an error instead of blocking the test thread.
        sd::SetWouldBlockGuard(true);
        wouldBlockBefore = sd::GetStats().processWithNothingWaiting;
        // All of the library's DNS-SD calls go through the table handed in here; TearDown hands
        // back null only after the environment is released.
        dnssd_set_api(&sd::Api());
        plat::SetIdleHook([] { sd::Pump(); });
        ASSERT_EQ(net_env_setup(&env), NET_OK);
    }
    void TearDown() override {
        // A test that makes such calls on purpose declares how many in wouldBlock.
        // ProcessingWithNothingWaiting sets 2 and makes exactly two; every other test must cause
        // none.
        EXPECT_EQ(sd::GetStats().processWithNothingWaiting - wouldBlockBefore, wouldBlock)
            << "DNSServiceProcessResult was called with nothing waiting: the library would have blocked";
        plat::SetIdleHook(nullptr);
        net_env_release(env);
        // Zero references means no browse or registry still holds the environment. Subclass
        // TearDowns delete theirs before calling this one.
        EXPECT_EQ(net_env_references(), 0);
        dnssd_set_api(nullptr);
        // Counts every DNSServiceRef the library or a test created and has not deallocated.
        EXPECT_EQ(sd::GetStats().liveRefs, 0) << "every reference deallocated";
        sd::Reset();
    }
};

// ---- the browse ----------------------------------------------------------------------

struct Event {
    // Holds a DB_NODE_EVENT_* value.
    int kind;
    std::string name;
    // The flag the browse passed with the event. The tests expect false when a node is new and
    // true when an existing node changed or was removed.
    bool existed;
};

class BrowseTest : public DiscoveryTest {
public:
    db_browse* browse = nullptr;
    net_socket_set sockets;
    std::vector<Event> events;
    int trees = 0;
    // Counts the results of db_browse_process by value. Only values 0 to 12 are counted, for
    // example results[NET_ERR_DNSSD].
    int results[13] = {};

    static void OnNode(db_browse* b, const db_node_event* e, bool existed) {
        auto* self = static_cast<BrowseTest*>(db_browse_get_context(b));
        self->events.push_back({e->kind, db_node_get_name(e->node), existed});
    }
    static void OnTree(db_browse* b) { ++static_cast<BrowseTest*>(db_browse_get_context(b))->trees; }
    // The set is cleared and rebuilt on every change report, so sockets the browse dropped leave
    // it. This is how sockets.count falls from 3 to 2 when a resolve times out.
    static void OnSockets(db_browse* b) {
        auto* self = static_cast<BrowseTest*>(db_browse_get_context(b));
        net_socket_set_clear(&self->sockets);
        db_browse_get_sockets(b, &self->sockets);
    }

    void TearDown() override {
        // The browse is deleted before the base TearDown, so its references are released before
        // the liveRefs and environment checks.
        db_browse_delete(browse);
        DiscoveryTest::TearDown();
    }
    // New browse for the mask with the maker's identifier, started with the defaults.
    int Start(uint32_t mask = 5, bool manufacturer = true, db_browse_config* config = nullptr) {
        // Mask 5 asks for two service types: a device under both reports types 5, and one under
        // the first type alone reports 1. A started browse then holds two sockets.
        EXPECT_EQ(db_browse_new(env, mask, &browse), NET_OK);
        // 18 sockets = 2 browse sockets + 16 resolves. ArgumentsLimitsAndStates shows the resolve
        // limit is the socket limit minus the number of types.
        EXPECT_EQ(db_browse_set_max_sockets(browse, 18), NET_OK);
        // An eight-byte identifier padded with zeros; db_manufacturer_text turns it into "Pelk".
        static const uint8_t pelk[8] = {'P', 'e', 'l', 'k', 0, 0, 0, 0};
        if (manufacturer) db_browse_set_manufacturer(browse, pelk);
        // The context and all three callbacks are set before the start, so events from the very
        // first pass reach the fixture.
        db_browse_set_context(browse, this);
        db_browse_set_node_changed_callback(browse, OnNode);
        db_browse_set_tree_changed_callback(browse, OnTree);
        db_browse_set_sockets_changed_callback(browse, OnSockets);
        // db_browse_config_init's defaults: one network on interface 0, a mask of all ones,
        // loopback allowed and a 30 s resolve timeout, as ArgumentsLimitsAndStates checks.
        db_browse_config defaults;
        db_browse_config_init(&defaults);
        const int r = db_browse_start_config(browse, config ? config : &defaults);
        // The starting set is read here; every later change comes through OnSockets.
        net_socket_set_clear(&sockets);
        db_browse_get_sockets(browse, &sockets);
        // Start's result is returned so a test can expect NET_OK or see NET_ERR_DNSSD.
        return r;
    }
    // Passes as the transport runs them, until nothing is readable for a while.
    void Run(int idlePasses = 5, net_time* next = nullptr) {
        // Only empty selects are counted, and the count never resets. Under the virtual clock each
        // empty select moves time on by about 1 ms, so Run(1000) covers at least a virtual second.
        for (int idle = 0; idle < idlePasses;) {
            // A copy, because select rewrites the set to hold only the ready sockets, and an empty
            // result leaves fd_count at 0.
            net_socket_set ready = sockets;
            const plat::TimeVal oneMs{0, 1000};
            if (plat::select(&ready.read, nullptr, &oneMs) <= 0) {
                ++idle;
                continue;
            }
            net_time deadline{};
            // The deadline receives the browse's next timeout, or zero when no resolve is active.
            const int r = db_browse_process(browse, &ready, &deadline);
            if (r >= 0 && r < 13) ++results[r];
            // Only the last pass's deadline is kept, for the tests that check the resolve timeout.
            if (next) *next = deadline;
        }
    }
    // Reads the nodes in the browse's own order, which the sort test shows is case-insensitive.
    std::vector<std::string> Tree() const {
        std::vector<std::string> names;
        for (size_t i = 0; i < db_browse_get_num_nodes(browse); ++i)
            names.push_back(db_node_get_name(db_browse_get_node(browse, i)));
        return names;
    }
};

// The cases show the rule. An identifier of letters, digits, '-' and '_' followed only by zeros is
// used as text. Anything else becomes '_' plus lowercase hex up to the last nonzero byte, or one
// byte's worth when all are zero. A leading '_' or an inner zero byte also forces hex.
TEST(ManufacturerText, FromTheEightByteIdentifier) {
    struct Case {
        uint8_t id[8];
        const char* text;
    } cases[] = {
        {{'P', 'e', 'l', 'k', 0, 0, 0, 0}, "Pelk"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "_00"},
        {{0x41, 0x2B, 0, 0, 0, 0, 0, 0}, "_412b"},
        {{'_', 'x', 0, 0, 0, 0, 0, 0}, "_5f78"},
        {{'a', '-', 'b', '_', '9', 'Z', 'z', 'Q'}, "a-b_9ZzQ"},
        {{'a', 0, 'b', 0, 0, 0, 0, 0}, "_610062"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "_ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        // One byte more than the maximum text, for the terminator. The longest case, 16 hex digits
        // after '_', is 17 characters.
        char text[DB_MANUFACTURER_TEXT_MAX + 1];
        db_manufacturer_text(c.id, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

// An empty reply callback. The test only needs a browse reference to exist, not its answers.
void VELUN_DNSSD_API NoBrowseReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                                   const char*, const char*, void*) {}

// The stand-in's DNSServiceProcessResult blocks like the library's when
// nothing is waiting (here on the real clock, in a thread of its own, until an
// answer comes), and under the guard counts such a call and answers an error.
TEST_F(BrowseTest, ProcessingWithNothingWaitingBlocksUntilAnAnswerComes) {
    ASSERT_EQ(Start(), NET_OK);
    // The guarded call at the next step and the blocking call in the thread both count as calls
    // with nothing waiting.
    wouldBlock = 2;
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(sd::Api().DNSServiceBrowse(&ref, 0, 0, "_velun-arc._udp.", "local", NoBrowseReply, nullptr), 0);
    EXPECT_NE(sd::Api().DNSServiceProcessResult(ref), kDNSServiceErr_NoError) << "guarded: an error, not a wait";
    // The guarded call is counted even though it returns at once.
    EXPECT_EQ(sd::GetStats().processWithNothingWaiting - wouldBlockBefore, 1);

    plat::UseVirtualClock(false);
    sd::SetWouldBlockGuard(false);
    std::atomic<bool> returned{false};
    // A thread of its own, because the call does not return until an answer comes.
    std::thread caller([&] {
        sd::Api().DNSServiceProcessResult(ref);
        returned = true;
    });
    // 100 ms of real time; returned still being false shows the call is blocked, not slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "still waiting";
    // Advertising and withdrawing produce answers for every browse that can see the device, so the
    // blocked call takes one and returns.
    sd::Advertise(Device("Comes"));
    sd::Withdraw("Comes");  // an answer for every browse that can see it, the waiting one too
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(sd::GetStats().processWithNothingWaiting - wouldBlockBefore, 2);
    // Deallocated here so TearDown's liveRefs check finds no reference left.
    sd::Api().DNSServiceRefDeallocate(ref);
    // Restores the guard and clock that SetUp set, for the rest of this test's teardown.
    sd::SetWouldBlockGuard(true);
    plat::UseVirtualClock(true);
}

TEST_F(BrowseTest, ArgumentsLimitsAndStates) {
    // A mask of 0 is refused, and the out parameter is left null.
    EXPECT_EQ(db_browse_new(env, 0, &browse), NET_ERR_ARGUMENT);
    EXPECT_EQ(browse, nullptr);
    EXPECT_EQ(db_browse_new(env, 0x80, &browse), NET_ERR_ARGUMENT) << "no bit of the seven";
    ASSERT_EQ(db_browse_new(env, 5, &browse), NET_OK);
    EXPECT_EQ(db_browse_get_resolve_limit(browse), 16);
    // With two types, a limit of 2 leaves no socket for any resolve. A limit of 3 leaves one
    // resolve (3 − 2), and 18 leaves sixteen.
    EXPECT_EQ(db_browse_set_max_sockets(browse, 2), NET_ERR_ARGUMENT) << "below types + 1";
    EXPECT_EQ(db_browse_set_max_sockets(browse, 3), NET_OK);
    EXPECT_EQ(db_browse_get_resolve_limit(browse), 1);
    EXPECT_EQ(db_browse_set_max_sockets(browse, 18), NET_OK);
    EXPECT_EQ(db_browse_get_resolve_limit(browse), 16);
    net_socket_set set;
    // A set is only handed out once the browse has started.
    EXPECT_EQ(db_browse_get_sockets(browse, &set), NET_ERR_STATE) << "not started";
    EXPECT_EQ(db_browse_get_sockets(browse, nullptr), NET_ERR_ARGUMENT);
    EXPECT_EQ(db_browse_get_sockets(nullptr, &set), NET_ERR_ARGUMENT);
    EXPECT_EQ(db_browse_get_num_networks(browse), 1);
    db_browse_config config;
    db_browse_config_init(&config);
    EXPECT_EQ(config.num_networks, 1);
    EXPECT_EQ(config.interface_indexes[0], 0u);
    EXPECT_EQ(config.network_mask, 0xFFFFFFFFu);
    EXPECT_TRUE(config.allow_loopback);
    EXPECT_EQ(config.resolve_timeout.sec, 30);
    EXPECT_EQ(config.resolve_timeout.usec, 0);
    ASSERT_EQ(db_browse_start_config(browse, &config), NET_OK);
    // A browse starts only once. After that the socket limit is frozen, but setting the same value
    // again counts as no change.
    EXPECT_EQ(db_browse_start_config(browse, &config), NET_ERR_STATE) << "a second start";
    EXPECT_EQ(db_browse_set_max_sockets(browse, 17), NET_ERR_STATE) << "the limit is fixed once started";
    EXPECT_EQ(db_browse_set_max_sockets(browse, 18), NET_OK) << "the same limit again is no change";
    net_socket_set_clear(&set);
    EXPECT_EQ(db_browse_get_sockets(browse, &set), NET_OK);
    // No device is advertised, so the set holds only the two browse sockets.
    EXPECT_EQ(set.count, 2) << "one socket for each of the two types";
}

TEST_F(BrowseTest, TheTypesAreAskedForWithTheManufacturerSubtype) {
    ASSERT_EQ(Start(5, true), NET_OK);
    EXPECT_STREQ(db_browse_get_manufacturer(browse), "Pelk");
    // The subtype follows the type after a comma: "_velun-arc._udp.,Pelk".
    EXPECT_STREQ(sd::GetStats().lastBrowseTypes[0], "_velun-arc._udp.,Pelk");
    EXPECT_STREQ(sd::GetStats().lastBrowseTypes[1], "_velun-cmc._udp.,Pelk");
    db_browse_delete(browse);
    // Nulled so the fixture's TearDown does not delete it a second time.
    browse = nullptr;
    ASSERT_EQ(Start(1, false), NET_OK);
    // Without a manufacturer, the type is asked for bare.
    EXPECT_STREQ(sd::GetStats().lastBrowseTypes[1], "_velun-arc._udp.");
}

TEST_F(BrowseTest, OnlyDevicesUnderTheSubtypeAreFound) {
    sd::Service other = Device("Other");
    // A different maker's subtype: the browse under "Pelk" must not see this device.
    std::strcpy(other.subtype, "Acme");
    sd::Advertise(other);
    sd::Advertise(Device("Ours"));
    ASSERT_EQ(Start(), NET_OK);
    Run();
    EXPECT_EQ(Tree(), std::vector<std::string>{"Ours"});
}

// Avahi's library refuses the maker's subtype (it takes only subtypes that
// begin with an underscore): the types are browsed whole, and only a device
// that names the maker in "mf" is kept (one that names nobody could be anybody's).
TEST_F(BrowseTest, WhenTheSubtypeIsRefusedTheTypeIsBrowsedWholeAndOnlyTheMakersDevicesKept) {
    sd::SetAvahiLike(true);
    struct Device_ {
        const char* name;
        const char* mf;  // null: no "mf" at all
    } devices[] = {{"Ours", "Pelk"}, {"OursToo", "pelk"}, {"Theirs", "Acme"}, {"Unsaid", nullptr}};
    for (const Device_& d : devices) {
        sd::Service s = Device(d.name);
        // No subtype, so these devices appear only to a browse of the whole type.
        s.subtype[0] = '\0';
        if (d.mf) SetTxt(s.arcTxt, &s.arcTxtLength, sizeof s.arcTxt, {"arcp_vers=1.2.3", std::string("mf=") + d.mf});
        else SetTxt(s.arcTxt, &s.arcTxtLength, sizeof s.arcTxt, {"arcp_vers=1.2.3"});
        sd::Advertise(s);
    }
    ASSERT_EQ(Start(), NET_OK);
    EXPECT_STREQ(sd::GetStats().lastBrowseTypes[1], "_velun-cmc._udp.") << "asked again without the subtype";
    // Two browses refused with the subtype, then two asked again without it.
    EXPECT_EQ(sd::GetStats().browses, 4);
    Run();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"Ours", "OursToo"}));
}

TEST_F(BrowseTest, ARefusedBrowseStartsNothing) {
    // Refusing the second type lets the first type's browse start before the failure.
    sd::RefuseBrowse(sd::kCmcType);  // the second of the two
    EXPECT_EQ(Start(), NET_ERR_DNSSD);
    // The first type's browse was stopped again, so no reference survives the failed start.
    EXPECT_EQ(sd::GetStats().liveRefs, 0) << "the first type's browse is stopped again";
    net_socket_set set;
    // A failed start leaves the browse unstarted, so it still hands out no sockets.
    EXPECT_EQ(db_browse_get_sockets(browse, &set), NET_ERR_STATE);
}

TEST_F(BrowseTest, ADeviceUnderBothTypesIsOneNodeReportedNewOnce) {
    sd::Service s = Device("Card");
    // One device under both types, each with its own TXT record.
    s.types = sd::kArcType | sd::kCmcType;
    SetTxt(s.cmcTxt, &s.cmcTxtLength, sizeof s.cmcTxt,
           {"id=00112233445566aA", "process=12", "vid=0102030405060708", "vba=1.2.3.4", "model=VA-VOVUZ"});
    sd::Advertise(s);
    ASSERT_EQ(Start(), NET_OK);
    Run();
    // Two events for one device: the first answer made the node, and the second type's answer
    // changed it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "Card");
    EXPECT_FALSE(events[0].existed);
    EXPECT_TRUE(events[1].existed) << "the second type changed the node";
    EXPECT_EQ(Tree(), std::vector<std::string>{"Card"});
    const db_node* node = db_browse_get_node(browse, 0);
    // Types 5 on network 0: both bits of the mask.
    EXPECT_EQ(db_node_get_types(node, 0), 5u);
    EXPECT_STREQ(db_node_get_host(node), "host-Card") << "the host up to its first dot";
    const db_version arcp = db_node_get_arcp_version(node);
    EXPECT_TRUE(arcp.present);
    // Checks 1.2.3 in one comparison: 1·100 + 2·10 + 3 = 123.
    EXPECT_EQ(arcp.major * 100 + arcp.minor * 10 + arcp.patch, 123u);
    uint8_t id[8], vba[4];
    uint32_t process = 0;
    ASSERT_TRUE(db_node_get_id(node, id));
    // The id ends in "aA", which parses to 0xAA, so mixed-case hex is accepted.
    EXPECT_EQ(id[7], 0xAA);
    ASSERT_TRUE(db_node_get_process(node, &process));
    EXPECT_EQ(process, 12u);
    ASSERT_TRUE(db_node_get_vba(node, vba));
    EXPECT_EQ(vba[3], 4);
    EXPECT_STREQ(db_node_get_model(node), "VA-VOVUZ");
    EXPECT_GE(trees, 1);
}

TEST_F(BrowseTest, TheTreeIsSortedWithoutRegardToCase) {
    // Sorted without regard to case, these give alpha, middle, UnitA, unitB, Zeta.
    for (const char* name : {"unitB", "UnitA", "middle", "Zeta", "alpha"}) sd::Advertise(Device(name));
    ASSERT_EQ(Start(), NET_OK);
    Run();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"alpha", "middle", "UnitA", "unitB", "Zeta"}));
}

TEST_F(BrowseTest, TheFirstAdvertisementFixesTheNetworkAndLoopbackHasItsOwn) {
    ASSERT_NE(LoopbackIndex(), 0u) << "the test needs the loopback interface";
    // By default this device is on kStudioInterface; being the first advertisement, it fixes the
    // network that is listened to.
    sd::Advertise(Device("First"));
    sd::Service second = Device("OtherCard");
    // A different interface, which the browse ignores once the first network is fixed.
    second.interfaceIndex = sd::kStudioInterface + 1;
    sd::Advertise(second);
    sd::Service local = Device("Local");
    local.interfaceIndex = LoopbackIndex();
    sd::Advertise(local);
    ASSERT_EQ(Start(), NET_OK);
    Run();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"First", "Local"})) << "the second network card is not listened to";
    // Local is node 1 in the tree, and its type bits are read on network index 1, the loopback
    // network.
    EXPECT_EQ(db_node_get_types(db_browse_get_node(browse, 1), 1), 1u) << "Local sits on the loopback network";
}

TEST_F(BrowseTest, NamesTooLongOrEmptyAreIgnored) {
    // 32 characters is too long, and an empty name is dropped too; 31 is the longest name kept.
    sd::Advertise(Device(std::string(32, 'x')));
    sd::Advertise(Device(""));
    sd::Advertise(Device(std::string(31, 'y')));
    ASSERT_EQ(Start(), NET_OK);
    Run();
    EXPECT_EQ(Tree(), std::vector<std::string>{std::string(31, 'y')});
}

// The cases show the rules. id must be exactly 16 hex digits and process a nonempty decimal
// number. When present, vid must be 16 hex digits and vba four numbers from 0 to 255.
TEST_F(BrowseTest, ConmonServicesWithoutAValidIdAndProcessAreDropped) {
    struct Case {
        std::initializer_list<std::string> txt;
        bool kept;
    } cases[] = {
        {{"id=0011223344556677", "process=1"}, true},
        {{"id=0011223344556677", "process=42", "vid=AABBCCDDEEFF0011", "vba=10.0.255.1", "mf=Pelk"}, true},
        {{"id=001122334455667", "process=1"}, false},      // 15 characters
        {{"id=00112233445566778", "process=1"}, false},    // 17
        {{"id=00112233445566zz", "process=1"}, false},     // not hexadecimal
        {{"process=1"}, false},                            // no id
        {{"id=0011223344556677"}, false},                  // no process
        {{"id=0011223344556677", "process="}, false},      // empty process
        {{"id=0011223344556677", "process=x1"}, false},    // not a number
        {{"id=0011223344556677", "process=1", "vid=0011"}, false},
        {{"id=0011223344556677", "process=1", "vba=1.2.3"}, false},
        {{"id=0011223344556677", "process=1", "vba=1.2.3.256"}, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Named by position, so the expected tree holds only the first two cases, cmc0 and cmc1.
        sd::Service s = Device("cmc" + std::to_string(i++));
        s.types = sd::kCmcType;
        SetTxt(s.cmcTxt, &s.cmcTxtLength, sizeof s.cmcTxt, c.txt);
        sd::Advertise(s);
    }
    ASSERT_EQ(Start(), NET_OK);
    Run();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"cmc0", "cmc1"}));
}

TEST_F(BrowseTest, MalformedAndMissingTxtValuesLeaveTheNodeWithoutThem) {
    sd::Service s = Device("Broken");
    // A length byte that runs past the record's end.
    const uint8_t broken[] = {14, 'a', 'r', 'c', 'p', '_', 'v', 'e', 'r', 's', '=', '1', '.', '2', '.', 3, 'x'};
    // The record is copied over the default TXT record; only the length set next decides how much
    // of the buffer is read.
    std::memcpy(s.arcTxt, broken, sizeof broken);
    s.arcTxtLength = 20;  // longer than the bytes that make sense
    sd::Advertise(s);
    sd::Service t = Device("Partial");
    // "1.2" has too few fields to be a version, and "mf" without '=' gives an empty manufacturer.
    SetTxt(t.arcTxt, &t.arcTxtLength, sizeof t.arcTxt, {"arcp_vers=1.2", "router_vers=3.4.5", "mf"});
    sd::Advertise(t);
    ASSERT_EQ(Start(), NET_OK);
    Run();
    ASSERT_EQ(Tree(), (std::vector<std::string>{"Broken", "Partial"}));
    // The node still appears with a malformed record; it just has no arcp version.
    EXPECT_FALSE(db_node_get_arcp_version(db_browse_get_node(browse, 0)).present);
    const db_node* partial = db_browse_get_node(browse, 1);
    EXPECT_FALSE(db_node_get_arcp_version(partial).present) << "1.2 is not a version";
    EXPECT_TRUE(db_node_get_router_version(partial).present);
    EXPECT_STREQ(db_node_get_manufacturer(partial), "") << "a key without a value";
}

TEST_F(BrowseTest, ErrorRepliesFailTheirPassAndTheBrowseGoesOn) {
    sd::Service bad = Device("BadAd");
    // One device answers the browse with an error, and another answers its resolve with one.
    bad.faults = sd::kBrowseError;
    sd::Advertise(bad);
    sd::Service badResolve = Device("BadResolve");
    badResolve.faults = sd::kResolveError;
    sd::Advertise(badResolve);
    sd::Advertise(Device("Good"));
    ASSERT_EQ(Start(), NET_OK);
    Run();
    // Each error reply fails exactly one pass with NET_ERR_DNSSD. The browse keeps running and
    // still finds Good.
    EXPECT_EQ(results[NET_ERR_DNSSD], 2) << "one pass for each error reply";
    EXPECT_EQ(Tree(), std::vector<std::string>{"Good"});
    int waiting = 0;
    EXPECT_EQ(db_browse_get_num_resolves(browse, &waiting), 0);
    // The failed resolve left nothing active or queued behind it.
    EXPECT_EQ(sd::GetStats().liveResolves, 0);
}

TEST_F(BrowseTest, AResolveWithoutAnswerIsDroppedAfterThirtySecondsAndItsAdvertisementReconfirmed) {
    sd::Service silent = Device("Sil.ent");
    // Its resolve is never answered, so the resolve stays active until its timeout.
    silent.faults = sd::kNeverResolves;
    sd::Advertise(silent);
    ASSERT_EQ(Start(), NET_OK);
    net_time next{};
    Run(5, &next);
    int waiting = 0;
    ASSERT_EQ(db_browse_get_num_resolves(browse, &waiting), 1);
    const net_time started = net_time_now();
    // The deadline was set when the resolve began, a few virtual milliseconds before started. It
    // therefore lies at most 30 s after started and no earlier than 29.9 s after it.
    EXPECT_GE(net_time_compare(next, net_time_add(started, 29'900'000)), 0) << "the deadline is 30 s away";
    EXPECT_LE(net_time_compare(next, net_time_add(started, 30'000'000)), 0);
    EXPECT_EQ(sd::GetStats().reconfirms, 0);

    // Moves the clock past the deadline without any socket becoming readable.
    plat::AdvanceVirtualClock(30'000'000);
    net_socket_set none = sockets;
    none.read.fd_count = 0;  // nothing readable: the pass only looks at the clock
    EXPECT_EQ(db_browse_process(browse, &none, &next), NET_OK);
    // A zero deadline means no timeout is pending.
    EXPECT_TRUE(net_time_is_zero(next)) << "no resolve active any more";
    EXPECT_EQ(db_browse_get_num_resolves(browse, &waiting), 0);
    EXPECT_EQ(sockets.count, 2) << "the resolve's socket left the set";
    const sd::Stats& st = sd::GetStats();
    EXPECT_EQ(st.reconfirms, 1);
    // The dot in the instance name is escaped with one backslash (written twice in the C++
    // literal); the PTR record is reconfirmed on the first network's interface.
    EXPECT_STREQ(st.lastReconfirmName, "Sil\\.ent._velun-arc._udp.local.");
    EXPECT_EQ(st.lastReconfirmType, kDNSServiceType_PTR);
    EXPECT_EQ(st.lastReconfirmClass, kDNSServiceClass_IN);
    EXPECT_EQ(st.lastReconfirmInterface, sd::kStudioInterface) << "on the first network's interface";
    // The unresolved device never became a node.
    EXPECT_TRUE(Tree().empty());
}

TEST_F(BrowseTest, AtMostSixteenResolvesRunAtOnceAndTheOthersWaitForAPlace) {
    for (int i = 0; i < 24; ++i) {
        sd::Service s = Device("dev" + std::to_string(100 + i));
        s.faults = sd::kNeverResolves;
        sd::Advertise(s);
    }
    ASSERT_EQ(Start(), NET_OK);
    // More idle passes, so all 24 browse answers arrive and the resolve queue fills.
    Run(30);
    int waiting = 0;
    // 16 active resolves from the 18-socket limit, while the other 8 wait; the set holds 2 + 16
    // sockets.
    EXPECT_EQ(db_browse_get_num_resolves(browse, &waiting), 16);
    EXPECT_EQ(waiting, 8);
    EXPECT_EQ(sd::GetStats().peakResolves, 16);
    EXPECT_EQ(sockets.count, 2 + 16);

    plat::AdvanceVirtualClock(30'000'000);
    net_socket_set none = sockets;
    none.read.fd_count = 0;
    net_time next{};
    EXPECT_EQ(db_browse_process(browse, &none, &next), NET_OK);
    // All 16 active resolves time out together, and each one reconfirms its advertisement.
    EXPECT_EQ(sd::GetStats().reconfirms, 16);
    EXPECT_EQ(db_browse_get_num_resolves(browse, &waiting), 8) << "the waiting ones took the free places";
    EXPECT_EQ(waiting, 0);
    // The 8 that took the free places have their own timeouts pending, so the deadline is not
    // zero.
    EXPECT_FALSE(net_time_is_zero(next));
}

// What a real site's DNS-SD service does: answers twice, answers again on
// another network, answers late, and withdraws an advertisement.
TEST_F(BrowseTest, DuplicateLateAndForeignAnswersMakeOneNodeEachAndARemovalTakesItsNodeOut) {
    struct Case {
        const char* name;
        uint32_t faults;
        uint64_t lateMicros, withdrawMicros;
        // The kept devices expect one CHANGED event with existed false. A withdrawn device then
        // expects a REMOVED event with existed true, as checked below.
        std::vector<int> kinds;  // the node events it causes, in order
    } cases[] = {
        {"Dup", sd::kDuplicateAnswers, 0, 0, {DB_NODE_EVENT_CHANGED}},
        {"Twice", sd::kOnTwoInterfaces, 0, 0, {DB_NODE_EVENT_CHANGED}},
        {"Late", 0, 300'000, 0, {DB_NODE_EVENT_CHANGED}},
        {"Gone", 0, 0, 100'000, {DB_NODE_EVENT_CHANGED, DB_NODE_EVENT_REMOVED}},
        {"LateDupGone", sd::kDuplicateAnswers, 200'000, 400'000, {DB_NODE_EVENT_CHANGED, DB_NODE_EVENT_REMOVED}},
    };
    for (const Case& c : cases) {
        sd::Service s = Device(c.name);
        s.faults = c.faults;
        s.lateMicros = c.lateMicros;
        s.withdrawMicros = c.withdrawMicros;
        sd::Advertise(s);
    }
    ASSERT_EQ(Start(), NET_OK);
    // About a virtual second, past Late's 300 ms answer and LateDupGone's 400 ms withdrawal.
    Run(1000);  // idle milliseconds: beyond every late answer and removal
    EXPECT_EQ(Tree(), (std::vector<std::string>{"Dup", "Late", "Twice"}));
    for (const Case& c : cases) {
        std::vector<int> kinds;
        for (const Event& e : events)
            if (e.name == c.name) {
                kinds.push_back(e.kind);
                EXPECT_EQ(e.existed, e.kind == DB_NODE_EVENT_REMOVED) << c.name;
            }
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
    // Node 2 in the sorted tree is Twice. Its type bit is set only on network 0, though it was
    // answered on two interfaces.
    EXPECT_EQ(db_node_get_types(db_browse_get_node(browse, 2), 0), 1u) << "seen on the one network the first answer fixed";
    EXPECT_EQ(results[NET_ERR_DNSSD], 0);
}

TEST_F(BrowseTest, ManyDevicesAreAllResolvedAndEachReportedNewOnce) {
    // 40 devices, more than the 16 resolves that may run at once, so the queue has to cycle for
    // every device to resolve.
    for (int i = 0; i < 40; ++i) sd::Advertise(Device("dev" + std::to_string(100 + i)));
    ASSERT_EQ(Start(), NET_OK);
    Run();
    EXPECT_EQ(Tree().size(), 40u);
    EXPECT_EQ(events.size(), 40u);
    for (const Event& e : events) EXPECT_FALSE(e.existed);
}

// ---- the devices registry -------------------------------------------------------------

class DevicesTest : public DiscoveryTest {
public:
    dr_devices* reg = nullptr;
    net_socket_set sockets;
    int changes = 0;
    // Rebuilds the fixture's set from scratch each time the registry reports a change, as in the
    // browse fixture.
    static void OnSockets(dr_devices* d) {
        auto* self = static_cast<DevicesTest*>(dr_devices_get_context(d));
        net_socket_set_clear(&self->sockets);
        dr_devices_get_sockets(d, &self->sockets);
    }
    static void OnChanged(dr_device* d) { ++static_cast<DevicesTest*>(dr_device_get_context(d))->changes; }
    // The base setup comes first, since the registry needs the environment. The registry alone
    // already holds one socket.
    void SetUp() override {
        DiscoveryTest::SetUp();
        ASSERT_EQ(dr_devices_new(env, &reg), NET_OK);
        dr_devices_set_context(reg, this);
        dr_devices_set_sockets_changed_callback(reg, OnSockets);
        net_socket_set_clear(&sockets);
        dr_devices_get_sockets(reg, &sockets);
    }
    void TearDown() override {
        // Deletion succeeds only when every device is closed; ADeviceResolves shows NET_ERR_STATE
        // while one is open.
        EXPECT_EQ(dr_devices_delete(reg), NET_OK);
        DiscoveryTest::TearDown();
    }
    dr_device* Open(const char* name) {
        dr_device* d = nullptr;
        // EXPECT rather than ASSERT, so a failed open returns null; the context and callback are
        // set only for a real device.
        EXPECT_EQ(dr_device_open(reg, name, &d), NET_OK);
        if (d) {
            dr_device_set_context(d, this);
            dr_device_set_changed_callback(d, OnChanged);
        }
        return d;
    }
    // Processes until the device resolves or nothing is readable any more.
    void Resolve(dr_device* d) {
        // At most 20 passes. Unlike Run, a single empty select ends the loop, which is what leaves
        // failed devices in RESOLVING.
        for (int i = 0; i < 20 && dr_device_get_state(d) != DR_DEVICE_STATE_RESOLVED; ++i) {
            net_socket_set ready = sockets;
            const plat::TimeVal wait{0, 1000};
            if (plat::select(&ready.read, nullptr, &wait) <= 0) return;
            EXPECT_EQ(dr_devices_process(reg, &ready), NET_OK) << "a device's failure is not the pass's";
        }
    }
};

TEST_F(DevicesTest, ADeviceResolvesThroughTheQueryOfItsHost) {
    sd::Advertise(Device("Card", 9));
    dr_device* d = Open("Card");
    // The registry's socket plus the socket of the device's resolve.
    EXPECT_EQ(sockets.count, 2) << "the registry's socket and the resolve's";
    EXPECT_EQ(dr_device_get_state(d), DR_DEVICE_STATE_RESOLVING);
    Resolve(d);
    ASSERT_EQ(dr_device_get_state(d), DR_DEVICE_STATE_RESOLVED);
    EXPECT_EQ(sd::GetStats().queries, 1);
    // Seeded with sentinel values, so an entry the call does not write can be seen.
    dr_address found[2] = {{1, 1}, {2, 2}};
    unsigned count = 2;
    EXPECT_EQ(dr_device_get_addresses(d, &count, found), NET_OK);
    EXPECT_EQ(count, 1u) << "a device opened by name has one address slot";
    EXPECT_EQ(found[0].address, plat::htonl(0x7F000009));
    EXPECT_EQ(found[0].port, 5645);
    EXPECT_EQ(found[1].address, 2u) << "entries beyond the slots are not written";
    // The test expects 1.2.3 from the default TXT record to come back as 0x1203.
    EXPECT_EQ(dr_device_get_arcp_version(d), 0x1203) << "1.2.3";
    uint8_t major = 0, minor = 0;
    uint16_t patch = 0;
    dr_device_get_router_version(d, &major, &minor, &patch);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 1);
    EXPECT_FALSE(dr_device_is_safe_mode(d));
    EXPECT_GE(changes, 1);
    // Once resolved, the device's socket leaves the set and only the registry's remains.
    EXPECT_EQ(sockets.count, 1) << "nothing left to wait on for the device";
    EXPECT_EQ(dr_devices_delete(reg), NET_ERR_STATE) << "a device is still open";
    // Closing the device lets the fixture's delete succeed.
    dr_device_close(d);
}

TEST_F(DevicesTest, AnAddressQueryRefusedForItsFlagsIsAskedPlainly) {
    sd::SetAvahiLike(true);
    sd::Advertise(Device("Card", 12));
    dr_device* d = Open("Card");
    Resolve(d);
    ASSERT_EQ(dr_device_get_state(d), DR_DEVICE_STATE_RESOLVED);
    dr_address a;
    unsigned count = 1;
    dr_device_get_addresses(d, &count, &a);
    EXPECT_EQ(a.address, plat::htonl(0x7F00000C));
    // The query with flags was refused without making a reference, and the plain retry made the
    // one query counted.
    EXPECT_EQ(sd::GetStats().queries, 1) << "the refused query made no reference";
    dr_device_close(d);
}

TEST_F(DevicesTest, ADeviceOnTheLoopbackInterfaceGetsTheLoopbackAddressWithoutAQuery) {
    ASSERT_NE(LoopbackIndex(), 0u);
    sd::Service s = Device("Here", 7);
    s.interfaceIndex = LoopbackIndex();
    s.port = 4321;
    sd::Advertise(s);
    dr_device* d = Open("Here");
    Resolve(d);
    ASSERT_EQ(dr_device_get_state(d), DR_DEVICE_STATE_RESOLVED);
    EXPECT_EQ(sd::GetStats().queries, 0);
    dr_address a;
    unsigned count = 1;
    dr_device_get_addresses(d, &count, &a);
    EXPECT_EQ(a.address, plat::htonl(0x7F000001)) << "the loopback interface's own address";
    EXPECT_EQ(a.port, 4321);
    dr_device_close(d);
}

TEST_F(DevicesTest, ADeviceInSafeModeIsMarkedAndStillResolves) {
    sd::Service s = Device("Safe", 3);
    // With "safe" present, even an unparseable arcp_vers still resolves, unlike the failure cases
    // below.
    SetTxt(s.arcTxt, &s.arcTxtLength, sizeof s.arcTxt, {"safe", "arcp_vers=garbage"});
    sd::Advertise(s);
    dr_device* d = Open("Safe");
    Resolve(d);
    EXPECT_EQ(dr_device_get_state(d), DR_DEVICE_STATE_RESOLVED);
    EXPECT_TRUE(dr_device_is_safe_mode(d));
    dr_device_close(d);
}

TEST_F(DevicesTest, AFailedResolutionLeavesTheDeviceResolvingWithNothingToWaitOn) {
    struct Case {
        const char* what;
        std::initializer_list<std::string> txt;
        uint32_t faults;
        bool socketLeft;  // the device still waits for an answer
    } cases[] = {
        {"no arcp_vers", {"router_vers=2.0.1"}, 0, false},
        {"empty arcp_vers", {"arcp_vers=", "router_vers=2.0.1"}, 0, false},
        {"arcp_vers of two fields", {"arcp_vers=1.2", "router_vers=2.0.1"}, 0, false},
        {"arcp_vers of 64 characters", {"arcp_vers=1.2.3" + std::string(59, '0'), "router_vers=2.0.1"}, 0, false},
        {"no router_vers", {"arcp_vers=1.2.3"}, 0, false},
        {"router_vers major 0", {"arcp_vers=1.2.3", "router_vers=0.5.1"}, 0, false},
        {"resolve error", {"arcp_vers=1.2.3", "router_vers=2.0.1"}, sd::kResolveError, false},
        {"query error", {"arcp_vers=1.2.3", "router_vers=2.0.1"}, sd::kQueryError, false},
        {"six-byte address", {"arcp_vers=1.2.3", "router_vers=2.0.1"}, sd::kBadAddressLength, false},
        {"no address answer", {"arcp_vers=1.2.3", "router_vers=2.0.1"}, sd::kNoAddress, true},
        {"no resolve answer", {"arcp_vers=1.2.3", "router_vers=2.0.1"}, sd::kNeverResolves, true},
    };
    for (const Case& c : cases) {
        sd::Reset();
        sd::Service s = Device("Dev", 4);
        SetTxt(s.arcTxt, &s.arcTxtLength, sizeof s.arcTxt, c.txt);
        s.faults = c.faults;
        sd::Advertise(s);
        dr_device* d = Open("Dev");
        Resolve(d);
        EXPECT_EQ(dr_device_get_state(d), DR_DEVICE_STATE_RESOLVING) << c.what;
        // Only the cases still waiting for an answer keep the device's socket beside the
        // registry's.
        EXPECT_EQ(sockets.count, c.socketLeft ? 2 : 1) << c.what;
        EXPECT_EQ(dr_device_is_waiting(d), c.socketLeft) << c.what;
        dr_device_close(d);
        EXPECT_EQ(sockets.count, 1) << c.what << ": closing takes the device's socket away";
    }
}

TEST_F(DevicesTest, DuplicateLateAndForeignAnswersStillGiveTheDevicesOwnAddress) {
    struct Case {
        const char* what;
        uint32_t faults;
        uint64_t lateMicros;
    } cases[] = {
        {"every answer twice", sd::kDuplicateAnswers, 0},
        {"every answer again on another interface", sd::kOnTwoInterfaces, 0},
        {"every answer 300 ms late", 0, 300'000},
        {"all of it", sd::kDuplicateAnswers | sd::kOnTwoInterfaces, 300'000},
    };
    for (const Case& c : cases) {
        sd::Reset();
        sd::Service s = Device("Dev", 6);
        s.faults = c.faults;
        s.lateMicros = c.lateMicros;
        sd::Advertise(s);
        dr_device* d = Open("Dev");
        // Up to 1000 selects of about 1 ms each. An empty select does not end this loop, so
        // answers 300 ms late still arrive.
        for (int ms = 0; ms < 1000 && dr_device_get_state(d) != DR_DEVICE_STATE_RESOLVED; ++ms) {
            net_socket_set ready = sockets;
            const plat::TimeVal wait{0, 1000};
            if (plat::select(&ready.read, nullptr, &wait) > 0) {
                EXPECT_EQ(dr_devices_process(reg, &ready), NET_OK);
            }
        }
        ASSERT_EQ(dr_device_get_state(d), DR_DEVICE_STATE_RESOLVED) << c.what;
        dr_address a;
        unsigned count = 1;
        dr_device_get_addresses(d, &count, &a);
        EXPECT_EQ(a.address, plat::htonl(0x7F000006)) << c.what;
        EXPECT_EQ(a.port, 5645) << c.what;
        // The second resolve answer is ignored, so its host is queried only once.
        EXPECT_EQ(sd::GetStats().queries, 1) << c.what << ": one query, the second resolve answer ignored";
        dr_device_close(d);
    }
}

TEST_F(DevicesTest, ARefusedResolveMeansNoDevice) {
    sd::Service s = Device("Refused", 5);
    s.faults = sd::kResolveRefused;
    sd::Advertise(s);
    // A non-null starting value shows that a failed open writes null.
    dr_device* d = reinterpret_cast<dr_device*>(1);
    EXPECT_EQ(dr_device_open(reg, "Refused", &d), NET_ERR_DNSSD);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(sockets.count, 1) << "and nothing to wait on; the fixture's delete finds no device open";
}

TEST_F(DevicesTest, ArgumentsAndStateNames) {
    dr_device* d = reinterpret_cast<dr_device*>(1);
    EXPECT_EQ(dr_device_open(reg, "", &d), NET_ERR_ARGUMENT);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(dr_device_open(reg, nullptr, &d), NET_ERR_ARGUMENT);
    EXPECT_EQ(dr_devices_process(nullptr, &sockets), NET_ERR_ARGUMENT);
    unsigned count = 1;
    EXPECT_EQ(dr_device_get_addresses(nullptr, &count, nullptr), NET_ERR_ARGUMENT);
    struct Name {
        int state;
        const char* text;
    } names[] = {{0, "ERROR"}, {1, "RESOLVING"}, {2, "RESOLVED"}, {3, "QUERYING"}, {4, "ACTIVE"}, {5, "UNKNOWN"},
                 {-1, "UNKNOWN"}};
    for (const Name& n : names) EXPECT_STREQ(dr_device_state_to_string(n.state), n.text);
    // Datagrams on the registry's own socket are read to the end; the pass succeeds.
    plat::SockAddrIn self;
    // Before any device is open, the set holds only the registry's own socket.
    ASSERT_EQ(plat::getsockname(sockets.read.fd_array[0], &self), 0);
    plat::Socket s = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    const uint8_t junk[3] = {1, 2, 3};
    // Three 3-byte datagrams to the registry's port on the loopback address.
    for (int i = 0; i < 3; ++i) plat::sendto(s, junk, 3, 0, {plat::htonl(0x7F000001), self.port});
    plat::closesocket(s);
    net_socket_set ready = sockets;
    const plat::TimeVal wait{0, 1000};
    ASSERT_EQ(plat::select(&ready.read, nullptr, &wait), 1);
    EXPECT_EQ(dr_devices_process(reg, &ready), NET_OK);
    ready = sockets;
    // After one pass nothing is readable any more, so all three datagrams were read in that pass.
    EXPECT_EQ(plat::select(&ready.read, nullptr, &wait), 0) << "all three read";
}

TEST(SocketSet, AddsOnceCountsBeyondTheArrayAndClosesGaps) {
    net_socket_set set;
    net_socket_set_clear(&set);
    net_socket_set_add_read(&set, 5);
    // Adding 5 twice stores it once, so after adding 6 and 7 the count is 3.
    net_socket_set_add_read(&set, 5);
    net_socket_set_add_read(&set, 6);
    net_socket_set_add_read(&set, 7);
    EXPECT_EQ(set.count, 3);
    net_socket_set_remove_read(&set, 6);
    EXPECT_EQ(set.count, 2);
    ASSERT_EQ(set.read.fd_count, 2u);
    // Removing 6 closes the gap: 7 moves from index 2 to index 1.
    EXPECT_EQ(set.read.fd_array[1], plat::Socket{7});
    for (int i = 0; i < 1100; ++i) net_socket_set_add_read(&set, 100 + i);
    // count keeps going past the array: 2 + 1100 = 1102. fd_count stops at kFdSetSize.
    EXPECT_EQ(set.count, 1102);
    EXPECT_EQ(set.read.fd_count, plat::kFdSetSize);
}

}  // namespace
