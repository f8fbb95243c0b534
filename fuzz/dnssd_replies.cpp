// The discovery component's handling of DNS-SD replies: browse replies,
// resolve replies with their TXT records, address-query replies, resolve
// time-outs and failing processing, fed through the DNS-SD function table the
// component binds. The table is this file's own: each reference gets a socket
// that is always readable, and DNSServiceProcessResult delivers the one
// reply the input chose for it.
//
// Checked after every pass:
//  - the device tree is sorted without regard to case, holds names of 1 to 31
//    characters, and is exactly what the node-changed events said: a name
//    reported as new was not in it, one reported as known was;
//  - a conmon service whose "id", "process", "vid" or "vba" is missing or
//    malformed changes no node; one with valid values that is answered on the
//    interface its advertisement came on holds exactly those values, and a
//    media device its versions;
//  - a device opened by name: the resolve answer on the loopback interface
//    gives the loopback address at once; elsewhere the query of its host
//    follows and a 4-byte answer is its address, with the resolve's port;
//    a TXT without "safe" and without a readable "arcp_vers" or
//    "router_vers" (major above 0) leaves it RESOLVING with nothing to wait
//    on; the ARC version is packed as the rule says; the address list is
//    written only within the room given;
//  - no reference is used after it was deallocated, and none is left when
//    everything is deleted.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fuzz/support/Fuzz.h"
#include "platform/Platform.h"
#include "velun/browse.h"
#include "velun/devices.h"
#include "velun/dnssd.h"
#include "velun/net.h"

namespace {

using namespace velun;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStudio = 7000;  // the interface the devices are advertised on
// Sockets made once for the whole process. A run whose live references would exceed this gets
// kDNSServiceErr_NoMemory from NewRef.
constexpr size_t kPoolSize = 48;
constexpr int kMaxSteps = 48;
// Devices open at once; an open-by-name step beyond this is skipped.
constexpr int kMaxDevices = 4;

// ---- the DNS-SD table ---------------------------------------------------------------------

struct Reply {
    DNSServiceErrorType processResult = kDNSServiceErr_NoError;  // what DNSServiceProcessResult answers
    // Only a browse reply passes these flags on; ProcessResult gives a resolve 0 and a query
    // kDNSServiceFlagsAdd.
    DNSServiceFlags flags = 0;
    uint32_t iface = 0;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    std::string name, regtype, host;  // host also the query's full name
    // Set, these pass null pointers in place of the name or host strings.
    bool nullName = false, nullHost = false;
    uint16_t port = 0;
    // The TXT bytes of a resolve reply; rdata is the record of a query reply.
    Bytes txt;
    Bytes rdata;
};

// One DNS-SD reference made by the component. Its address is the DNSServiceRef handed back, so it
// stays allocated until the run ends.
struct Ref {
    enum Kind { kBrowse, kResolve, kQuery } kind;
    // Cleared by RefDeallocate while the Ref itself lives on in World::refs, so Live can catch any
    // later use.
    bool live = true;
    plat::Socket sock = plat::kInvalidSocket;
    void* callback = nullptr;
    void* context = nullptr;
    std::string name, regtype, host;
    uint32_t iface = 0;
    DNSServiceFlags flags = 0;
    // The reply the step chose, set just before the socket is marked readable and taken by
    // ProcessResult. A step checks afterwards that it is null again, which shows the reference was
    // processed.
    const Reply* pending = nullptr;
};

// Per-run state of the table. It is reached through g_world because the DNS-SD functions carry no
// context of their own.
struct World {
    // Pool sockets not held by a live reference: NewRef takes from the back and RefDeallocate
    // returns to it.
    std::vector<plat::Socket> freeSockets;
    std::vector<std::unique_ptr<Ref>> refs;  // kept until the input ends, so a stale one is caught
    // When set, any browse whose regtype holds a comma (a subtype) is refused with BadParam.
    bool refuseSubtype = false;
    // Counted by ReconfirmRecord and compared in the time step.
    int reconfirms = 0;
};
World* g_world = nullptr;

// Turns a DNSServiceRef back into its Ref and fails the run on null or on a deallocated reference.
// Every table function taking a reference goes through it.
Ref* Live(DNSServiceRef sdRef, const char* what) {
    auto* r = reinterpret_cast<Ref*>(sdRef);
    ORVEX_FUZZ_CHECK(r != nullptr, std::string(what) + " of no reference");
    ORVEX_FUZZ_CHECK(r->live, std::string(what) + " of a deallocated reference");
    return r;
}

// Shared by Browse, QueryRecord and Resolve. It takes a pool socket, records the callback and
// context, and hands out the Ref's address as the reference. With no socket left it answers
// NoMemory and makes nothing.
DNSServiceErrorType NewRef(Ref::Kind kind, DNSServiceRef* out, void* callback, void* context, Ref** made) {
    World& w = *g_world;
    if (w.freeSockets.empty()) return kDNSServiceErr_NoMemory;
    auto r = std::make_unique<Ref>();
    r->kind = kind;
    r->sock = w.freeSockets.back();
    w.freeSockets.pop_back();
    r->callback = callback;
    r->context = context;
    *made = r.get();
    *out = reinterpret_cast<DNSServiceRef>(r.get());
    w.refs.push_back(std::move(r));
    return kDNSServiceErr_NoError;
}

// Keeps the regtype and interface, so browse steps can answer with the type that was asked for.
DNSServiceErrorType VELUN_DNSSD_API Browse(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t iface, const char* regtype,
                                           const char*, DNSServiceBrowseReply callBack, void* context) {
    if (g_world->refuseSubtype && std::strchr(regtype, ',')) return kDNSServiceErr_BadParam;
    Ref* r = nullptr;
    const DNSServiceErrorType e = NewRef(Ref::kBrowse, sdRef, reinterpret_cast<void*>(callBack), context, &r);
    if (e == kDNSServiceErr_NoError) {
        r->regtype = regtype;
        r->iface = iface;
    }
    return e;
}
// Joins service, regtype and domain with dots; snprintf cuts the result to
// kDNSServiceMaxDomainName.
DNSServiceErrorType VELUN_DNSSD_API ConstructFullName(char* fullName, const char* service, const char* regtype,
                                                      const char* domain) {
    std::snprintf(fullName, kDNSServiceMaxDomainName, "%s.%s%s.", service, regtype, domain);
    return kDNSServiceErr_NoError;
}
// Shared connections are always refused.
DNSServiceErrorType VELUN_DNSSD_API CreateConnection(DNSServiceRef*) { return kDNSServiceErr_Unsupported; }
// Delivers the one reply the step placed on the reference. A non-zero processResult is answered
// without a callback. Otherwise the callback of the reference's kind gets the reply's fields, plus
// fixed values where the reply holds none: domain "local.", full name "full.name.local.", type A,
// class IN and a TTL of 120.
DNSServiceErrorType VELUN_DNSSD_API ProcessResult(DNSServiceRef sdRef) {
    Ref* r = Live(sdRef, "DNSServiceProcessResult");
    const Reply* reply = r->pending;
    // Cleared before the callback runs, so the step's later null check holds even when the
    // callback deallocates this reference. A second call without a new reply fails the run.
    r->pending = nullptr;
    ORVEX_FUZZ_CHECK(reply != nullptr, "DNSServiceProcessResult on a reference the input did not make readable");
    if (reply->processResult != kDNSServiceErr_NoError) return reply->processResult;
    const char* name = reply->nullName ? nullptr : reply->name.c_str();
    const char* host = reply->nullHost ? nullptr : reply->host.c_str();
    switch (r->kind) {
    case Ref::kBrowse:
        reinterpret_cast<DNSServiceBrowseReply>(r->callback)(sdRef, reply->flags, reply->iface, reply->error, name,
                                                             reply->regtype.c_str(), "local.", r->context);
        break;
    case Ref::kResolve:
        reinterpret_cast<DNSServiceResolveReply>(r->callback)(
            sdRef, 0, reply->iface, reply->error, "full.name.local.", host, reply->port, uint16_t(reply->txt.size()),
            reply->txt.empty() ? nullptr : reply->txt.data(), r->context);
        break;
    case Ref::kQuery:
        // The query callback names the host the reference asked for, not one taken from the reply.
        reinterpret_cast<DNSServiceQueryRecordReply>(r->callback)(
            sdRef, kDNSServiceFlagsAdd, reply->iface, reply->error, r->host.c_str(), kDNSServiceType_A,
            kDNSServiceClass_IN, uint16_t(reply->rdata.size()), reply->rdata.empty() ? nullptr : reply->rdata.data(),
            120, r->context);
        break;
    }
    return kDNSServiceErr_NoError;
}
DNSServiceErrorType VELUN_DNSSD_API QueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t iface,
                                                const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                                DNSServiceQueryRecordReply callBack, void* context) {
    // Only A records of class IN may be queried. Host, interface and flags are kept for the device
    // step's checks.
    ORVEX_FUZZ_CHECK(rrtype == kDNSServiceType_A && rrclass == kDNSServiceClass_IN, "the query asks for A, IN");
    Ref* r = nullptr;
    const DNSServiceErrorType e = NewRef(Ref::kQuery, sdRef, reinterpret_cast<void*>(callBack), context, &r);
    if (e == kDNSServiceErr_NoError) {
        r->host = fullname;
        r->iface = iface;
        r->flags = flags;
    }
    return e;
}
DNSServiceErrorType VELUN_DNSSD_API ReconfirmRecord(DNSServiceFlags, uint32_t, const char* fullname, uint16_t rrtype,
                                                    uint16_t, uint16_t, const void*) {
    // Only a PTR record with a full name shorter than kDNSServiceMaxDomainName is accepted, and
    // each accepted call counts once.
    ORVEX_FUZZ_CHECK(rrtype == kDNSServiceType_PTR && fullname && std::strlen(fullname) < kDNSServiceMaxDomainName,
                     "reconfirm");
    ++g_world->reconfirms;
    return kDNSServiceErr_NoError;
}
void VELUN_DNSSD_API RefDeallocate(DNSServiceRef sdRef) {
    // Through Live, a second deallocation of the same reference fails the run.
    Ref* r = Live(sdRef, "DNSServiceRefDeallocate");
    r->live = false;
    // The socket goes back to the free list and can serve a later reference, but the dead Ref
    // keeps its slot in refs.
    g_world->freeSockets.push_back(r->sock);
}
dnssd_sock_t VELUN_DNSSD_API RefSockFD(DNSServiceRef sdRef) { return Live(sdRef, "DNSServiceRefSockFD")->sock; }
DNSServiceErrorType VELUN_DNSSD_API Resolve(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t iface, const char* name,
                                            const char* regtype, const char*, DNSServiceResolveReply callBack,
                                            void* context) {
    Ref* r = nullptr;
    const DNSServiceErrorType e = NewRef(Ref::kResolve, sdRef, reinterpret_cast<void*>(callBack), context, &r);
    if (e == kDNSServiceErr_NoError) {
        // Resolve steps use this name to build the answer's host and to find the node.
        r->name = name;
        r->regtype = regtype;
        r->iface = iface;
    }
    return e;
}

// A TXT record is a run of entries, each a length byte and "key=value" or
// "key"; keys compare without regard to case; the first entry of a key counts;
// an entry running past the end ends the record.
bool SameKey(const uint8_t* a, size_t n, const char* key) {
    // A key of another length never matches, so "id" does not match an entry "idx=1" (n is 3).
    if (std::strlen(key) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(a[i]) != std::tolower(static_cast<unsigned char>(key[i]))) return false;
    return true;
}
// The entry of a key: its bytes after the length byte and their number.
const uint8_t* FindEntry(uint16_t length, const void* record, const char* key, uint8_t* entryLength) {
    const auto* p = static_cast<const uint8_t*>(record);
    // A null record finds nothing. Example: the bytes 05 'i' 'd' '=' '1' '2' give n=5 at offset 0,
    // and the entry "id=12" has its '=' at offset 2, so "id" is compared.
    for (size_t at = 0; p && at < length;) {
        const uint8_t n = p[at];
        // A length byte reaching past the record ends the record, and the search answers not
        // found.
        if (at + 1 + n > length) return nullptr;
        const uint8_t* entry = p + at + 1;
        const auto* eq = static_cast<const uint8_t*>(std::memchr(entry, '=', n));
        // An entry without '=' is a bare key and is compared over all n of its bytes.
        if (SameKey(entry, eq ? size_t(eq - entry) : n, key)) {
            *entryLength = n;
            return entry;
        }
        at += 1 + n;
    }
    return nullptr;
}
// True for a bare key as well as for one with a value.
int VELUN_DNSSD_API ContainsKey(uint16_t length, const void* record, const char* key) {
    uint8_t n = 0;
    return FindEntry(length, record, key, &n) ? 1 : 0;
}
const void* VELUN_DNSSD_API GetValuePtr(uint16_t length, const void* record, const char* key, uint8_t* valueLength) {
    uint8_t n = 0;
    const uint8_t* entry = FindEntry(length, record, key, &n);
    const size_t k = std::strlen(key);
    // For key "id", a bare entry "id" has n equal to k and gives null, while "id=" gives a value
    // of length 0 starting right after the '='.
    if (!entry || k >= n) return nullptr;  // absent, or a key without a value
    *valueLength = uint8_t(n - k - 1);
    return entry + k + 1;
}

// Aggregate initialisation is positional, so these follow the order of dnssd_api's members.
const dnssd_api kApi = {Browse, ConstructFullName, CreateConnection, ProcessResult, QueryRecord, ReconfirmRecord,
                        RefDeallocate, RefSockFD, Resolve, ContainsKey, GetValuePtr};

// ---- what the rules say of TXT values -----------------------------------------------------------
// A value that is a text: present with "=", shorter than 64 bytes, no zero byte.
bool TextValue(const Bytes& txt, const char* key, std::string* out, bool* present) {
    uint8_t n = 0;
    // *present is true for a key with '=' even when its text is then rejected. That lets
    // ReadConmon tell an absent optional key from a malformed one: "vid=" followed by 70 bytes is
    // present but not a text.
    const auto* v = static_cast<const uint8_t*>(GetValuePtr(uint16_t(txt.size()), txt.data(), key, &n));
    *present = v != nullptr;
    if (!v || n >= 64 || std::memchr(v, 0, n)) return false;
    out->assign(reinterpret_cast<const char*>(v), n);
    return true;
}
// Reads exactly count decimal numbers, each at most limit, separated by single dots and with
// nothing after. The limit is checked after each digit, so v never overflows. "1.2.3" with count 3
// gives 1, 2, 3. "1.2.3." fails because the last dot is left over, and "1.2" fails for want of a
// third number.
bool Dotted(const std::string& t, int count, uint64_t limit, uint32_t* f) {
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        if (at >= t.size() || !std::isdigit(static_cast<unsigned char>(t[at]))) return false;
        uint64_t v = 0;
        while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) {
            v = v * 10 + uint64_t(t[at++] - '0');
            if (v > limit) return false;
        }
        f[i] = uint32_t(v);
        if (i + 1 < count && (at >= t.size() || t[at++] != '.')) return false;
    }
    return at == t.size();
}
bool Hex8(const std::string& t, uint8_t* out) {
    // Needs exactly 16 hex digits of either case, read as 8 bytes in order: "0011223344556677"
    // gives 0x00, 0x11 up to 0x77.
    if (t.size() != 16) return false;
    for (size_t i = 0; i < 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    for (size_t i = 0; i < 8; ++i) out[i] = uint8_t(std::stoul(t.substr(2 * i, 2), nullptr, 16));
    return true;
}

// What the rules take from a conmon TXT. valid is set only when id and process parse and any vid
// or vba that is present parses too.
struct Conmon {
    bool valid = false;
    uint8_t id[8] = {}, vid[8] = {}, vba[4] = {};
    uint32_t process = 0;
    bool hasVid = false, hasVba = false;
};
Conmon ReadConmon(const Bytes& txt) {
    Conmon c;
    std::string v;
    bool present = false;
    // id and process are required; if either is missing or malformed, valid stays false.
    if (!TextValue(txt, "id", &v, &present) || !Hex8(v, c.id)) return c;
    if (!TextValue(txt, "process", &v, &present) || !Dotted(v, 1, 0xFFFFFFFFu, &c.process)) return c;
    const bool vidText = TextValue(txt, "vid", &v, &present);
    // vid and vba are optional, but a present one with a bad value invalidates the whole record.
    if (present) {
        if (!vidText || !Hex8(v, c.vid)) return c;
        c.hasVid = true;
    }
    const bool vbaText = TextValue(txt, "vba", &v, &present);
    if (present) {
        uint32_t f[4];
        if (!vbaText || !Dotted(v, 4, 255, f)) return c;
        for (int i = 0; i < 4; ++i) c.vba[i] = uint8_t(f[i]);
        c.hasVba = true;
    }
    c.valid = true;
    return c;
}
bool Version(const Bytes& txt, const char* key, uint32_t f[3]) {
    std::string v;
    bool present = false;
    // A version is three dotted numbers of up to 32 bits each: "2.0.1" gives 2, 0, 1.
    return TextValue(txt, key, &v, &present) && Dotted(v, 3, 0xFFFFFFFFu, f);
}

// A case-blind three-way compare of lowercased bytes, where the end of a string counts as 0, so a
// prefix sorts first: "unit" comes before "UnitA". A zero byte inside a string compares like its
// end.
int NoCase(const std::string& a, const std::string& b) {
    for (size_t i = 0;; ++i) {
        const int x = i < a.size() ? std::tolower(static_cast<unsigned char>(a[i])) : 0;
        const int y = i < b.size() ? std::tolower(static_cast<unsigned char>(b[i])) : 0;
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// ---- the run -----------------------------------------------------------------------------------
struct Model {
    std::set<std::string> tree;  // the names the events said are in the tree
    bool eventsOk = true;
    std::string eventError;
};
Model* g_model = nullptr;

// Keeps the model in step with the component's events and fails the run on one that disagrees. A
// CHANGED event must say existed exactly when the name is already in the model; any other kind is
// a removal of a name the model holds.
void OnNodeChanged(db_browse*, const db_node_event* event, bool existed) {
    Model& m = *g_model;
    const std::string name = db_node_get_name(event->node);
    const bool in = m.tree.count(name) != 0;
    if (event->kind == DB_NODE_EVENT_CHANGED) {
        ORVEX_FUZZ_CHECK(existed == in, "\"" + name + "\" reported " + (existed ? "known" : "new") +
                                            " while it was " + (in ? "" : "not ") + "in the tree");
        m.tree.insert(name);
    } else {
        ORVEX_FUZZ_CHECK(in && existed, "\"" + name + "\" removed while not in the tree");
        m.tree.erase(name);
    }
}

// Run after every completed step. The node count must equal the model's, and every name must be 1
// to DB_DEVICE_NAME_MAX characters and in the model. Names must rise strictly without regard to
// case, so two names differing only in case cannot both be present. Every host must be within the
// limit and hold no dot.
void CheckTree(const db_browse* b) {
    const Model& m = *g_model;
    const size_t n = db_browse_get_num_nodes(b);
    ORVEX_FUZZ_CHECK(n == m.tree.size(), std::to_string(n) + " nodes, the events said " + std::to_string(m.tree.size()));
    std::string previous;
    for (size_t i = 0; i < n; ++i) {
        const std::string name = db_node_get_name(db_browse_get_node(b, i));
        ORVEX_FUZZ_CHECK(!name.empty() && name.size() <= DB_DEVICE_NAME_MAX && m.tree.count(name), "\"" + name + "\"");
        ORVEX_FUZZ_CHECK(i == 0 || NoCase(previous, name) < 0, "\"" + previous + "\" before \"" + name + "\"");
        const std::string host = db_node_get_host(db_browse_get_node(b, i));
        ORVEX_FUZZ_CHECK(host.size() <= DB_DEVICE_NAME_MAX && host.find('.') == std::string::npos, "host " + host);
        previous = name;
    }
}

const db_node* FindNode(const db_browse* b, const std::string& name) {
    for (size_t i = 0; i < db_browse_get_num_nodes(b); ++i)
        if (NoCase(db_node_get_name(db_browse_get_node(b, i)), name) == 0) return db_browse_get_node(b, i);
    return nullptr;
}

uint32_t LoopbackIndex(uint32_t* address) {
    std::vector<plat::IpAddrRow> rows;
    *address = plat::htonl(0x7F000001);
    if (!plat::GetIpAddrTable(&rows)) return 0;
    for (const plat::IpAddrRow& row : rows)
        if ((plat::ntohl(row.address) >> 24) == 127) {
            *address = row.address;
            return row.index;
        }
    return 0;
}

// State made once per process and shared by every input: the network environment, the loopback
// interface and the socket pool.
struct Rig {
    net_env* env = nullptr;
    uint32_t loopbackIndex = 0, loopbackAddress = 0;
    std::vector<plat::Socket> pool;
};
Rig& TheRig() {
    // Built on first use and never freed, so the sockets outlive every run; each run starts from a
    // copy of the pool.
    static Rig* rig = [] {
        auto* r = new Rig;
        ORVEX_FUZZ_CHECK(net_env_setup(&r->env) == NET_OK, "environment");
        r->loopbackIndex = LoopbackIndex(&r->loopbackAddress);
        // Sockets that stay readable: each holds a datagram it sent itself, never read.
        for (size_t i = 0; i < kPoolSize; ++i) {
            const plat::Socket s = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
            // Port 0 lets the system choose one; getsockname reads it back, so the datagram goes
            // to the socket itself.
            plat::SockAddrIn self{plat::htonl(0x7F000001), 0};
            ORVEX_FUZZ_CHECK(s != plat::kInvalidSocket && plat::bind(s, self) == 0 && plat::getsockname(s, &self) == 0 &&
                                 plat::sendto(s, "r", 1, 0, self) == 1,
                             "socket pool");
            r->pool.push_back(s);
        }
        return r;
    }();
    return *rig;
}

std::string Name(fuzz::Input& in) {
    static const char* const kNames[] = {"VA-VOVUZ-1", "va-vovuz-1", "UnitA", "unitB", "VA-VOVUZ-2",
                                         "abcdefghijklmnopqrstuvwxyz01234",    // 31
                                         "abcdefghijklmnopqrstuvwxyz012345"};  // 32
    const uint8_t c = in.Byte();
    // Bytes 0 to 199 pick one of seven names. These include two that differ only in case, and
    // names of 31 and 32 characters on either side of the length limit. The rest make free text of
    // up to 70 characters.
    if (c < 200) return kNames[c % 7];
    return in.Text(in.Range(0, 70));
}

uint32_t Interface(fuzz::Input& in, uint32_t loopback) {
    // Five byte values in eight give kStudio; the rest give loopback, the neighbouring index or
    // any 32-bit value.
    switch (in.Byte() % 8) {
    case 5: return loopback;
    case 6: return kStudio + 1;
    case 7: return in.U32();
    default: return kStudio;
    }
}

std::string Value(fuzz::Input& in) {
    static const char* const kHex = "0123456789abcdefABCDEF";
    std::string v;
    // Values near what the rules accept: about 16 hex digits, three or four dotted numbers up to
    // 300 (past a vba byte), a decimal number, a maker string, or free text.
    switch (in.Byte() % 8) {
    case 0:
    case 1:  // 16 hexadecimal digits, or nearly
        // All 22 digits in kHex can be picked, so both cases of hex letters occur.
        for (uint32_t i = 0, n = in.Range(14, 17); i < n; ++i) v += kHex[in.Byte() % 22];
        return v;
    case 2:
    case 3:  // three or four dotted numbers
        for (int i = 0, n = in.Byte() % 8 == 3 ? 4 : 3; i < n; ++i) v += (i ? "." : "") + std::to_string(in.Range(0, 300));
        return v;
    case 4: {
        v = std::to_string(in.U32());
        // Appending a digit can carry the value past 32 bits: 4294967295 becomes 42949672950,
        // which Dotted rejects for process.
        if (in.Bool()) v += "0";  // past 32 bits
        return v;
    }
    case 5:
        return "Pelk";
    default:
        return in.Text(in.Range(0, 80));
    }
}

Bytes Txt(fuzz::Input& in) {
    static const char* const kKeys[] = {"id",          "process", "vid",    "vba",  "mf",      "model",
                                        "arcp_vers",   "arcp_min", "router_vers", "router_info", "safe", "ID"};
    Bytes txt;
    // One byte value in eight gives up to 300 raw bytes, so malformed length bytes reach the
    // parser.
    if (in.Byte() % 8 == 7) return in.Bytes(in.Range(0, 300));  // raw
    for (uint32_t i = 0, n = in.Range(0, 8); i < n; ++i) {
        const uint8_t k = in.Byte();
        // Bytes under 240 pick a known key; "ID" is the same key as "id" to FindEntry. Other bytes
        // make free text.
        std::string entry = k < 240 ? kKeys[k % 12] : in.Text(in.Range(0, 12));
        if (in.Byte() % 8 != 0) entry += "=" + Value(in);
        // A TXT entry's length is one byte, so an entry is cut to 255.
        if (entry.size() > 255) entry.resize(255);
        txt.push_back(uint8_t(entry.size()));
        txt.insert(txt.end(), entry.begin(), entry.end());
    }
    return txt;
}

// One byte value in sixteen fails the reply with kDNSServiceErr_Unknown.
DNSServiceErrorType Error(fuzz::Input& in) { return in.Byte() % 16 == 15 ? kDNSServiceErr_Unknown : 0; }

// A live reference of a kind, the input's k-th.
Ref* Pick(Ref::Kind kind, uint8_t k) {
    // Picks among live references of one kind by the input's byte modulo their count; if there are
    // none, it answers null.
    std::vector<Ref*> live;
    for (auto& r : g_world->refs)
        if (r->live && r->kind == kind) live.push_back(r.get());
    return live.empty() ? nullptr : live[k % live.size()];
}

struct Device;
Ref* BrowseResolve(const std::vector<Device>& devices, uint8_t k);

// What the run expects of one device opened by name. It is built from the answers the device is
// given and checked against the component after each one.
struct Device {
    dr_device* device = nullptr;
    // The resolve that opening made. After it is released, its context still finds the query that
    // followed.
    Ref* resolve = nullptr;
    uint32_t fixed = 0;  // the interface the first answer came on
    // answered marks the first taken resolve answer, and later ones are ignored. failed marks any
    // answer that should end the device's lookup.
    bool answered = false, failed = false, safe = false, hasAddress = false;
    uint16_t port = 0;  // network order
    dr_address address;
    // The ARC version packed as the device should report it.
    uint16_t arcp = 0;
};

Ref* BrowseResolve(const std::vector<Device>& devices, uint8_t k) {
    // Live resolves that no device made, i.e. those started by the browse, chosen by the input's
    // byte.
    std::vector<Ref*> live;
    for (auto& r : g_world->refs) {
        bool ofDevice = false;
        for (const Device& d : devices) ofDevice = ofDevice || d.resolve == r.get();
        if (r->live && r->kind == Ref::kResolve && !ofDevice) live.push_back(r.get());
    }
    return live.empty() ? nullptr : live[k % live.size()];
}

// What a resolve's target host becomes in the tree: up to its first dot, at most 31 characters.
std::string TreeHost(const Reply& r) {
    if (r.nullHost) return "";
    // Only text up to a zero byte counts. Example: "host-UnitA.local." becomes "host-UnitA", and a
    // null host gives an empty one.
    std::string host = r.host.substr(0, r.host.find('\0'));
    host = host.substr(0, host.find('.'));
    return host.substr(0, DB_DEVICE_NAME_MAX);
}

}  // namespace

// For each input: a fresh table and model over the shared rig, a browse set up from the first
// byte, and up to kMaxSteps steps, each chosen by its first byte. Teardown then checks that
// everything was released.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The virtual clock lets the time step move time forward without waiting.
    plat::UseVirtualClock(true);
    Rig& rig = TheRig();
    World world;
    world.freeSockets = rig.pool;
    g_world = &world;
    Model model;
    g_model = &model;
    // The component reaches DNS-SD only through this table, installed for the run and removed
    // before each return.
    dnssd_set_api(&kApi);
    fuzz::Input in(data, size);

    // The browse as the network transport sets it up, or with another mask and maker.
    const uint8_t setup = in.Byte();
    // Bit 0 of the setup byte takes the mask from the input; otherwise it is 5.
    const uint32_t mask = setup & 1 ? in.Range(0, 127) : 5;
    db_browse* b = nullptr;
    const int created = db_browse_new(rig.env, mask, &b);
    // The browse is made exactly when the mask has any of its low seven bits set.
    ORVEX_FUZZ_CHECK((created == NET_OK) == ((mask & 127) != 0), "mask " + std::to_string(mask));
    if (!b) {
        dnssd_set_api(nullptr);
        return 0;
    }
    uint8_t maker[8] = {'P', 'e', 'l', 'k', 0, 0, 0, 0};
    // Bit 1 replaces the default maker with eight input bytes.
    if (setup & 2)
        for (uint8_t& m : maker) m = in.Byte();
    db_browse_set_manufacturer(b, maker);
    db_browse_set_max_sockets(b, 18);
    db_browse_set_node_changed_callback(b, OnNodeChanged);
    world.refuseSubtype = (setup & 4) != 0;
    db_browse_config config;
    db_browse_config_init(&config);
    config.allow_loopback = (setup & 8) == 0;
    // With subtypes refused and a maker named, the resolve step treats only answers that name this
    // maker in "mf" as ours.
    const bool unfiltered = world.refuseSubtype && db_browse_get_manufacturer(b)[0] != '\0';
    const std::string ourMaker = db_browse_get_manufacturer(b);
    // A failed start runs no steps.
    const int started = db_browse_start_config(b, &config);

    dr_devices* reg = nullptr;
    ORVEX_FUZZ_CHECK(dr_devices_new(rig.env, &reg) == NET_OK, "devices registry");
    std::vector<Device> devices;
    std::vector<std::unique_ptr<Reply>> replies;
    // The interface of every browse reply so far, while they were all the same one.
    uint32_t browseIface = 0;
    // Stays true only while every error-free browse reply came on one interface other than
    // loopback. The network checks of the resolve step hold only then.
    bool oneIface = true;

    for (int step = 0; step < kMaxSteps && !in.Empty() && started == NET_OK; ++step) {
        // Each step's reply is kept until the run ends, because a reference's pending points at it
        // until it is processed.
        auto reply = std::make_unique<Reply>();
        Reply& r = *reply;
        replies.push_back(std::move(reply));
        net_socket_set set;
        // Twelve kinds: 0-2 a browse reply, 3-6 a browse resolve answer, 7 time, 8 an open, 9-10 a
        // device answer, 11 a close.
        const uint8_t op = in.Byte() % 12;
        if (op <= 2) {  // an advertisement, or its removal
            Ref* ref = Pick(Ref::kBrowse, in.Byte());
            if (!ref) continue;
            // Three byte values in four add; the rest remove.
            r.flags = in.Byte() % 4 ? kDNSServiceFlagsAdd : 0;
            r.iface = Interface(in, rig.loopbackIndex);
            r.error = Error(in);
            r.name = Name(in);
            r.nullName = in.Byte() == 255;
            const uint8_t t = in.Byte();
            // The reference's regtype up to any comma, i.e. without its subtype.
            const std::string own = ref->regtype.substr(0, ref->regtype.find(','));
            // Mostly the browsed type; otherwise a differently written type, the other type, or
            // free text.
            r.regtype = t < 160 ? own : t < 200 ? "_VELUN-ARC._UDP" : t < 230 ? "_velun-cmc._udp." : in.Text(in.Range(0, 30));
            if (r.error == 0) {
                // The first error-free reply sets the interface the rest are compared with.
                // Because 0 means not set yet, an interface of 0 never sets it.
                if (browseIface == 0) browseIface = r.iface;
                oneIface = oneIface && r.iface == browseIface && r.iface != rig.loopbackIndex;
            }
            ref->pending = &r;
            net_socket_set_add_read(&set, ref->sock);
            net_time next;
            // Only this reference's socket is readable, so one process call must take exactly its
            // reply.
            db_browse_process(b, &set, &next);
            ORVEX_FUZZ_CHECK(ref->pending == nullptr, "a readable advertisement socket was not processed");
        } else if (op <= 6) {  // a resolve answer
            // A device's resolve is answered in the devices step.
            Ref* ref = BrowseResolve(devices, in.Byte());
            if (!ref) continue;
            // Three in four answer on the browse's interface, so the checks for valid answers get
            // exercised.
            r.iface = in.Byte() % 4 ? browseIface : Interface(in, rig.loopbackIndex);
            r.error = Error(in);
            // Mostly a host built from the service name: "UnitA" gives "host-UnitA.local.".
            r.host = in.Byte() % 4 ? "host-" + ref->name + ".local." : in.Text(in.Range(0, 100));
            r.nullHost = in.Byte() == 255;
            r.port = in.U16();
            r.txt = Txt(in);
            r.processResult = in.Byte() == 255 ? kDNSServiceErr_Unknown : 0;
            // The node kind is chosen by the resolve's exact regtype; any other regtype is checked
            // no further.
            const int type = ref->regtype == "_velun-cmc._udp." ? DB_TYPE_CONMON_DEVICE
                             : ref->regtype == "_velun-arc._udp." ? DB_TYPE_MEDIA_DEVICE
                                                                  : -1;
            // Id and process as they were before, so the run can show an unusable answer changed
            // nothing.
            const db_node* before = FindNode(b, ref->name);
            uint8_t idBefore[8] = {};
            const bool hadId = before && db_node_get_id(before, idBefore);
            uint32_t processBefore = 0;
            const bool hadProcess = before && db_node_get_process(before, &processBefore);
            ref->pending = &r;
            net_socket_set_add_read(&set, ref->sock);
            net_time next;
            db_browse_process(b, &set, &next);
            ORVEX_FUZZ_CHECK(ref->pending == nullptr, "a readable resolve socket was not processed");

            const bool answered = r.processResult == 0 && r.error == 0;
            // An answer counts as on its network only when all browse replies agreed on one
            // non-loopback interface and this answer came on it.
            const bool onItsNetwork = oneIface && r.iface == browseIface;
            // Such an answer ends its resolve.
            ORVEX_FUZZ_CHECK(!answered || !onItsNetwork || !ref->live,
                             "a resolve answered on its network stays open");
            std::string mf;
            bool present = false;
            // Browsed without the maker's subtype, only a device naming the maker in "mf" is ours.
            const bool otherMaker = unfiltered && !(TextValue(r.txt, "mf", &mf, &present) && NoCase(mf, ourMaker) == 0);
            const db_node* after = FindNode(b, ref->name);
            if (type == DB_TYPE_CONMON_DEVICE) {
                const Conmon c = ReadConmon(r.txt);
                uint8_t id[8];
                uint32_t process = 0;
                // An invalid TXT, a foreign maker or a failed reply leaves the node's presence, id
                // and process as they were.
                if (!c.valid || otherMaker || !answered) {
                    // Nothing of this answer reached the tree.
                    ORVEX_FUZZ_CHECK((before != nullptr) == (after != nullptr), "conmon node of an invalid TXT");
                    ORVEX_FUZZ_CHECK(!after || (db_node_get_id(after, id) == hadId && (!hadId || !std::memcmp(id, idBefore, 8))),
                                     "an invalid TXT changed the id");
                    ORVEX_FUZZ_CHECK(!after || (db_node_get_process(after, &process) == hadProcess && process == processBefore),
                                     "an invalid TXT changed the process");
                } else if (onItsNetwork) {
                    ORVEX_FUZZ_CHECK(after != nullptr, "a valid conmon answer made no node for " + ref->name);
                    ORVEX_FUZZ_CHECK(db_node_get_host(after) == TreeHost(r), std::string("host ") + db_node_get_host(after));
                    uint8_t vid[8], vba[4];
                    ORVEX_FUZZ_CHECK(db_node_get_id(after, id) && !std::memcmp(id, c.id, 8), "id");
                    ORVEX_FUZZ_CHECK(db_node_get_process(after, &process) && process == c.process, "process");
                    ORVEX_FUZZ_CHECK(!c.hasVid || (db_node_get_vendor_id(after, vid) && !std::memcmp(vid, c.vid, 8)), "vid");
                    ORVEX_FUZZ_CHECK(!c.hasVba || (db_node_get_vba(after, vba) && !std::memcmp(vba, c.vba, 4)), "vba");
                }
            } else if (type == DB_TYPE_MEDIA_DEVICE && answered && !otherMaker && onItsNetwork) {
                ORVEX_FUZZ_CHECK(after != nullptr, "a media device answer made no node for " + ref->name);
                ORVEX_FUZZ_CHECK(db_node_get_host(after) == TreeHost(r), std::string("host ") + db_node_get_host(after));
                uint32_t f[3];
                if (Version(r.txt, "arcp_vers", f)) {
                    const db_version v = db_node_get_arcp_version(after);
                    ORVEX_FUZZ_CHECK(v.present && v.major == f[0] && v.minor == f[1] && v.patch == f[2], "arcp_vers");
                }
                if (Version(r.txt, "router_vers", f)) {
                    const db_version v = db_node_get_router_version(after);
                    ORVEX_FUZZ_CHECK(v.present && v.major == f[0] && v.minor == f[1] && v.patch == f[2], "router_vers");
                }
            }
        } else if (op == 7) {  // time passes: unanswered resolves are dropped
            // Up to 40 seconds. Only more than 30 seconds is sure to expire every resolve that was
            // open before this step.
            const uint32_t seconds = in.Range(0, 40);
            plat::AdvanceVirtualClock(uint64_t(seconds) * 1000000);
            const int reconfirms = world.reconfirms;
            std::vector<Ref*> active;
            // Collects each distinct browse resolve open now. Indexing wraps modulo the count, so
            // the first repeat means all have been seen; the 64 cap keeps the index within a byte.
            for (Ref* x = nullptr; (x = BrowseResolve(devices, uint8_t(active.size()))) && active.size() < 64;) {
                if (std::find(active.begin(), active.end(), x) != active.end()) break;
                active.push_back(x);
            }
            net_time next;
            // The set is empty: only the clock moves the browse on.
            db_browse_process(b, &set, &next);
            if (seconds > 30) {
                // Started at least a pass ago, 30 s are up for each: dropped and reconfirmed.
                for (const Ref* x : active) ORVEX_FUZZ_CHECK(!x->live, "an unanswered resolve outlived its 30 s");
                ORVEX_FUZZ_CHECK(world.reconfirms == reconfirms + int(active.size()), "each dropped resolve reconfirmed");
            }
        } else if (op == 8) {  // a device opened by name
            if (devices.size() == kMaxDevices) continue;
            std::string name = Name(in);
            // Half the time, the name of a node in the tree, spelled as the tree spells it.
            if (in.Bool() && db_browse_get_num_nodes(b))
                name = db_node_get_name(db_browse_get_node(b, in.Byte() % db_browse_get_num_nodes(b)));
            Device d;
            const size_t refs = world.refs.size();
            const int opened = dr_device_open(reg, name.c_str(), &d.device);
            ORVEX_FUZZ_CHECK((opened == NET_OK) == (d.device != nullptr), "open");
            // An empty name is refused as an argument error.
            if (name.empty()) ORVEX_FUZZ_CHECK(opened == NET_ERR_ARGUMENT, "an empty name opens nothing");
            if (!d.device) continue;
            // Opening starts exactly one resolve, of the ARC type.
            ORVEX_FUZZ_CHECK(world.refs.size() == refs + 1 && world.refs.back()->kind == Ref::kResolve &&
                                 world.refs.back()->regtype == "_velun-arc._udp.",
                             "opening resolves the device's ARC service");
            d.resolve = world.refs.back().get();
            ORVEX_FUZZ_CHECK(dr_device_get_state(d.device) == DR_DEVICE_STATE_RESOLVING, "a new device is resolving");
            devices.push_back(d);
        } else if (op == 9 || op == 10) {  // an answer to a device's resolve or query
            if (devices.empty()) continue;
            Device& d = devices[in.Byte() % devices.size()];
            Ref* ref = nullptr;
            // Once the resolve is gone, the device's answers come on the query it started, found
            // through the shared context.
            if (d.resolve->live) {
                ref = d.resolve;
            } else {
                for (auto& x : world.refs)
                    if (x->live && x->kind == Ref::kQuery && x->context == d.resolve->context) ref = x.get();
            }
            if (!ref) continue;
            // Three in four answer on kStudio.
            r.iface = in.Byte() % 4 ? kStudio : Interface(in, rig.loopbackIndex);
            r.error = Error(in);
            r.processResult = in.Byte() == 255 ? kDNSServiceErr_Unknown : 0;
            // An index of 0 means no loopback was found, so no answer then counts as loopback.
            const bool loopback = rig.loopbackIndex != 0 && r.iface == rig.loopbackIndex;
            bool ok = r.processResult == 0 && r.error == 0;
            bool queryExpected = false;
            if (ref->kind == Ref::kResolve) {
                // Free text of up to 1100 characters exercises the cut of the query's name.
                r.host = in.Byte() % 4 ? "host-" + ref->name + ".local." : in.Text(in.Range(0, 1100));
                // The component sees the host only up to a zero byte.
                const std::string host = r.host.substr(0, r.host.find('\0'));
                r.port = in.U16();
                r.txt = Txt(in);
                if (ok) {
                    bool taken = true;
                    // The first good answer sets d.fixed. A later answer on another interface
                    // (loopback excepted), or any answer after one was taken, is ignored and the
                    // resolve goes on.
                    if (d.fixed == 0) d.fixed = r.iface;
                    else if (r.iface != d.fixed && !loopback) taken = false;
                    if (d.answered) taken = false;
                    if (taken) {
                        d.answered = true;
                        d.port = r.port;
                        // On loopback the address is known at once: the loopback address with the
                        // resolve's port in host order.
                        if (loopback) {
                            d.hasAddress = true;
                            d.address = {rig.loopbackAddress, plat::ntohs(r.port)};
                        }
                        // A "safe" key, with or without a value, puts the device in safe mode and
                        // skips the version rules.
                        d.safe = ContainsKey(uint16_t(r.txt.size()), r.txt.data(), "safe") != 0;
                        uint32_t f[3], g[3];
                        if (!d.safe) {
                            const bool arcp = Version(r.txt, "arcp_vers", f);
                            // Major and minor keep 4 bits each and patch 8 bits: "1.2.3" gives
                            // 0x1203, and so does "17.2.3", since only 17's low four bits are
                            // kept.
                            if (arcp) d.arcp = uint16_t((f[0] & 0xF) << 12 | (f[1] & 0xF) << 8 | (f[2] & 0xFF));
                            // Without safe, the device needs a readable arcp_vers and a
                            // router_vers whose major is above 0.
                            ok = arcp && Version(r.txt, "router_vers", g) && g[0] > 0;
                        }
                        // A query follows only an accepted answer off loopback whose host is not
                        // empty.
                        queryExpected = ok && !loopback && !host.empty();
                        if (!ok) d.failed = true;
                    } else {
                        ok = true;  // ignored: the resolve goes on
                    }
                } else {
                    // A failed reply fails the device.
                    d.failed = true;
                }
            } else {
                // Three in four answers carry exactly 4 bytes; other lengths fail the device.
                r.rdata = in.Byte() % 4 ? in.Bytes(4) : in.Bytes(in.Range(0, 16));
                if (ok) {
                    // Answers on an interface other than the device's first resolve answer,
                    // loopback excepted, are ignored.
                    if (r.iface != d.fixed && !loopback) {
                        // ignored
                    } else if (r.rdata.size() != 4) {
                        d.failed = true;
                    } else {
                        uint32_t a = 0;
                        // Copied as is, so the address stays in network order like the loopback
                        // one.
                        std::memcpy(&a, r.rdata.data(), 4);
                        d.hasAddress = true;
                        // The port comes from the resolve answer, turned to host order.
                        d.address = {a, plat::ntohs(d.port)};
                    }
                } else {
                    d.failed = true;
                }
            }
            // The count before processing shows whether the answer started a query.
            const size_t refs = world.refs.size();
            ref->pending = &r;
            net_socket_set_add_read(&set, ref->sock);
            dr_devices_process(reg, &set);
            ORVEX_FUZZ_CHECK(ref->pending == nullptr, "a readable device socket was not processed");
            const int state = dr_device_get_state(d.device);
            if (d.failed) {
                // A failure releases the reference it came on and leaves the device RESOLVING or
                // RESOLVED.
                ORVEX_FUZZ_CHECK(!ref->live, "a failed answer releases its reference");
                ORVEX_FUZZ_CHECK(state == DR_DEVICE_STATE_RESOLVING || state == DR_DEVICE_STATE_RESOLVED,
                                 "state " + std::to_string(state));
            }
            if (queryExpected) {
                ORVEX_FUZZ_CHECK(world.refs.size() == refs + 1 && world.refs.back()->kind == Ref::kQuery,
                                 "a resolve off loopback is followed by the query of its host");
                // The expected query name is the host up to a zero byte, then cut to 1008
                // characters.
                const std::string host = r.host.substr(0, r.host.find('\0')).substr(0, 1008);
                ORVEX_FUZZ_CHECK(world.refs.back()->host == host, "the query asks for " + world.refs.back()->host);
            }
            if (d.answered && !d.safe && !d.failed)
                ORVEX_FUZZ_CHECK(dr_device_get_arcp_version(d.device) == d.arcp, "arcp_vers packed");
            if (d.safe) ORVEX_FUZZ_CHECK(dr_device_is_safe_mode(d.device), "safe mode");
            // Room for two addresses is offered while one is expected; the second slot's sentinel
            // values must come back unchanged.
            dr_address out[2];
            out[1] = {0xDEADBEEF, 0xBEEF};
            unsigned count = 2;
            ORVEX_FUZZ_CHECK(dr_device_get_addresses(d.device, &count, out) == NET_OK && count == 1, "one address slot");
            ORVEX_FUZZ_CHECK(out[1].address == 0xDEADBEEF && out[1].port == 0xBEEF, "written past the room it has");
            // A known address with no failure means RESOLVED, with exactly that address and port.
            if (d.hasAddress && !d.failed) {
                ORVEX_FUZZ_CHECK(state == DR_DEVICE_STATE_RESOLVED, "an address makes the device RESOLVED");
                ORVEX_FUZZ_CHECK(out[0].address == d.address.address && out[0].port == d.address.port,
                                 "address " + std::to_string(out[0].address) + ":" + std::to_string(out[0].port));
            }
            // Without an address the device is still RESOLVING, failed or not.
            if (!d.hasAddress) ORVEX_FUZZ_CHECK(state == DR_DEVICE_STATE_RESOLVING, "RESOLVED without an address");
        } else {  // a device closed
            if (devices.empty()) continue;
            const size_t k = in.Byte() % devices.size();
            dr_device_close(devices[k].device);
            devices.erase(devices.begin() + long(k));
        }
        // Steps that end early with continue skip this check.
        CheckTree(b);
    }

    // Devices are closed first, after which deleting the registry has to succeed.
    for (Device& d : devices) dr_device_close(d.device);
    ORVEX_FUZZ_CHECK(dr_devices_delete(reg) == NET_OK, "the registry goes once its devices are closed");
    db_browse_delete(b);
    dnssd_set_api(nullptr);
    // With browse and registry gone, every reference has to have been deallocated.
    for (const auto& r : world.refs)
        ORVEX_FUZZ_CHECK(!r->live, "a reference left behind (" + r->name + r->regtype + r->host + ")");
    g_world = nullptr;
    g_model = nullptr;
    return 0;
}

// Builds three starting inputs, byte by byte, in the order LLVMFuzzerTestOneInput reads them.
void OrvexFuzzSeeds(fuzz::Seeds& seeds) {
    using fuzz::InputWriter;
    // Writes a TXT as Txt reads it. A 0 avoids the raw case, then comes the entry count. Each
    // entry is its key index, a 1 so it takes a value, a 6 for Value's free-text case, and the
    // text with its length.
    auto entries = [](InputWriter& w, std::initializer_list<std::pair<uint8_t, std::string>> list) {
        // Keys by their index, each with a raw value (the generator's last choice).
        w.Byte(0).Range(0, 8, uint32_t(list.size()));
        for (const auto& [key, value] : list) w.Byte(key).Byte(1).Byte(6).Range(0, 80, uint32_t(value.size())).Text(value);
    };
    // The transport's own browse: a device advertised under both types, its
    // resolves answered as the network card answers, then opened by name and
    // resolved through the query of its host.
    for (int variant = 0; variant < 3; ++variant) {
        InputWriter w;
        // Mask 5 and the default maker; only the last variant refuses subtypes.
        w.Byte(variant == 2 ? 4 : 0);  // mask 5, Pelk; the subtype refused in the last
        for (uint8_t type = 0; type < 2; ++type) {
            // A browse reply on each browse reference in turn: added, on kStudio, without error,
            // naming the first of the seven names with the browsed type.
            w.Byte(0).Byte(type).Byte(1).Byte(0).Byte(0).Byte(0).Byte(0).Byte(0);
        }
        // Answers the first browse resolve on the browse interface, with the host built from its
        // name and a port of 5645.
        w.Byte(3).Byte(0).Byte(1).Byte(0).Byte(1).Byte(0).U16(5645);  // arc resolve: interface, host, port
        // Keys 6, 7, 8, 4 and 5 give arcp_vers, arcp_min, router_vers, mf and model.
        entries(w, {{6, "1.2.3"}, {7, "1.0.0"}, {8, "2.0.1"}, {4, "Pelk"}, {5, "VA-VOVUZ"}});
        // The resolve's processResult byte: 0, so the reply is delivered.
        w.Byte(0);
        w.Byte(3).Byte(1).Byte(1).Byte(0).Byte(1).Byte(0).U16(5645);  // cmc resolve
        if (variant == 1)
            entries(w, {{0, "00112233445566g7"}, {1, "12"}});  // a bad id: dropped
        else
            entries(w, {{0, "0011223344556677"}, {1, "4711"}, {2, "8899AABBCCDDEEFF"}, {3, "1.2.3.4"}, {4, "Pelk"}});
        w.Byte(0);
        w.Byte(8).Byte(0).Byte(1).Byte(0);                                   // open the first node
        w.Byte(9).Byte(0).Byte(1).Byte(0).Byte(0).Byte(1).Byte(0x16).Byte(0x2D);  // its resolve
        // In the last variant, router_vers 0.1.0 has major 0, so the device fails and no query
        // follows.
        entries(w, {{6, "1.2.3"}, {8, variant == 2 ? "0.1.0" : "2.0.1"}});
        // A query answer on kStudio whose rdata is the four bytes after the choice byte.
        w.Byte(9).Byte(0).Byte(1).Byte(0).Byte(0).Byte(1).Byte(127).Byte(0).Byte(0).Byte(2);  // the query's answer
        w.Byte(7).Range(0, 40, 31);  // thirty-one seconds later
        // Closes the one device.
        w.Byte(11).Byte(0);
        seeds.push_back(w.Data());
    }
}
