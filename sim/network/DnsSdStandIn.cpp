/*
 * Imitates the DNS-SD client library inside the process. Browse, Resolve and QueryRecord look up
 * services in one shared World and post their answers as datagrams on a loopback UDP socket that
 * each reference owns. ProcessResult reads one datagram and decodes it into the caller's callback,
 * so RefSockFD gives a socket that becomes readable when an answer waits. A service's fault bits
 * shape its answers: late ones wait in World::timed until Pump sends them, and others are doubled,
 * sent on a second interface, or carry error codes or a wrong address length. Answers are made at
 * the time of the call, so a reference learns of later changes only through Withdraw.
 */
#include "sim/network/DnsSdStandIn.h"

#include <algorithm>
#include <cstdio>
#include <array>
#include <cstring>
#include <vector>

#include "platform/Platform.h"

namespace sim::dnssd {

using namespace velun;

namespace {

// This is the capacity of the services array; Advertise refuses any service beyond it.
constexpr size_t kMaxServices = 64;
// Size of ProcessResult's receive buffer.
constexpr int kMaxDatagram = 2048;
// The time to live reported in every address answer.
constexpr uint32_t kTtl = 120;

// The first byte of every datagram. ProcessResult refuses a datagram whose kind differs from that
// of the reference reading it.
enum class Kind : uint8_t { Browse = 1, Resolve = 2, Query = 3 };

// One of these exists for each live reference. It is made with new and handed to callers as a
// DNSServiceRef by a pointer cast. self is the socket's own bound address, so every answer is sent
// to itself.
struct Ref {
    Kind kind;
    plat::Socket sock = plat::kInvalidSocket;
    plat::SockAddrIn self;
    void* callback = nullptr;
    void* context = nullptr;
    // A browse: what it asked for, so a withdrawal reaches the browses that can see it.
    uint32_t typeBit = 0;
    std::string subtype;
    uint32_t interfaceIndex = 0;
};

// An answer that goes out later (Pump).
struct Timed {
    // Due time in plat::ClockMicros microseconds; ref may only be deleted after RefDeallocate has
    // dropped this entry.
    uint64_t due;
    Ref* ref;
    std::vector<uint8_t> bytes;
};

struct World {
    std::array<Service, kMaxServices> services;
    size_t count = 0;
    // A mask of type bits whose browses fail as if the daemon were not running.
    uint32_t refusedBrowses = 0;
    // When set, subtypes without a leading '_', query flags and reconfirms are refused as
    // unsupported.
    bool avahiLike = false;
    // When set, ProcessResult fails instead of blocking when nothing is waiting.
    bool guard = false;
    std::vector<Ref*> refs;     // live references
    std::vector<Timed> timed;   // in the order they were asked for
    Stats stats;
};
World& TheWorld() {
    static World world;
    return world;
}

DNSServiceRef AsRef(Ref* r) { return reinterpret_cast<DNSServiceRef>(r); }
Ref* FromRef(DNSServiceRef r) { return reinterpret_cast<Ref*>(r); }

// Lowers ASCII letters only; every other byte is returned as it is.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}
std::string WithoutFinalDot(std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// "_velun-arc._udp" and its table bit; 0 for a type the studio does not offer.
uint32_t TypeBit(const std::string& type) {
    // The type is compared without its final dot and without regard to case, so "_VELUN-ARC._udp."
    // gives kArcType.
    const std::string t = WithoutFinalDot(type);
    if (SameNoCase(t, "_velun-arc._udp")) return kArcType;
    if (SameNoCase(t, "_velun-cmc._udp")) return kCmcType;
    return 0;
}
// Any bit other than kArcType is named as the cmc type.
const char* TypeName(uint32_t bit) { return bit == kArcType ? "_velun-arc._udp." : "_velun-cmc._udp."; }

// ---- the datagrams a reference's socket carries -------------------------------------
struct Writer {
    // Builds a datagram in little-endian order: u16(0x1234) appends 34 12. data() writes a 16-bit
    // length first and then the bytes themselves.
    std::vector<uint8_t> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void data(const void* p, size_t n) {
        u16(static_cast<uint16_t>(n));
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void text(const std::string& s) { data(s.data(), s.size()); }
};

// Reads back what Writer wrote. Once a read runs short, ok stays false and every later read
// answers 0 or empty, so callers check ok once after a run of reads.
struct Reader {
    const uint8_t* p;
    size_t n;
    bool ok = true;
    bool need(size_t k) {
        if (n < k) ok = false;
        return ok;
    }
    uint8_t u8() {
        if (!need(1)) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | uint32_t{u16()} << 16;
    }
    std::vector<uint8_t> data() {
        // The length comes first. Too few bytes left after it gives an empty vector and clears ok.
        const uint16_t k = u16();
        if (!need(k)) return {};
        std::vector<uint8_t> v(p, p + k);
        p += k;
        n -= k;
        return v;
    }
    std::string text() {
        const std::vector<uint8_t> v = data();
        return std::string(v.begin(), v.end());
    }
};

void Send(Ref* r, const std::vector<uint8_t>& bytes) {
    // Sends to the reference's own bound address; the result of sendto is not checked.
    plat::sendto(r->sock, bytes.data(), static_cast<int>(bytes.size()), 0, r->self);
}

// An answer about a service, as its faults have it: late, twice.
void Post(Ref* r, const Writer& w, const Service& s, uint64_t extraMicros = 0) {
    // A delay of 0 sends at once; any other delay queues the answer, due at now plus lateMicros
    // plus extraMicros. With lateMicros 500 and a withdrawal of 2000, the removal is due 2500 µs
    // after the browse. With kDuplicateAnswers, both copies go the same way.
    const int copies = (s.faults & kDuplicateAnswers) ? 2 : 1;
    const uint64_t delay = s.lateMicros + extraMicros;
    for (int i = 0; i < copies; ++i) {
        if (delay == 0) Send(r, w.bytes);
        else TheWorld().timed.push_back({plat::ClockMicros() + delay, r, w.bytes});
    }
}

// The interfaces an answer about a service comes on, in order, for a question on `asked` (0: any).
std::vector<uint32_t> AnswerInterfaces(const Service& s, uint32_t asked) {
    // A question on any interface (0) to a service with kOnTwoInterfaces gets the service's
    // interface and then kOtherInterface. A question on kOtherInterface to a service without that
    // fault gets an empty list, so no answer is sent.
    std::vector<uint32_t> out;
    if (asked == 0 || asked == s.interfaceIndex) out.push_back(s.interfaceIndex);
    if ((s.faults & kOnTwoInterfaces) && (asked == 0 || asked == kOtherInterface)) out.push_back(kOtherInterface);
    return out;
}

// Sockets block, as the library's connection to its daemon does.
Ref* NewRef(Kind kind, void* callback, void* context) {
    plat::Socket s = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    if (s == plat::kInvalidSocket) return nullptr;
    plat::SockAddrIn self{plat::htonl(0x7F000001), 0};
    if (plat::bind(s, self) != 0 || plat::getsockname(s, &self) != 0) {
        plat::closesocket(s);
        return nullptr;
    }
    Ref* r = new Ref;
    r->kind = kind;
    r->sock = s;
    r->self = self;
    r->callback = callback;
    r->context = context;
    World& w = TheWorld();
    w.refs.push_back(r);
    ++w.stats.liveRefs;
    if (kind == Kind::Resolve) w.stats.peakResolves = std::max(w.stats.peakResolves, ++w.stats.liveResolves);
    return r;
}

Writer BrowseAnswer(const Service& s, uint32_t bit, uint32_t iface, bool add) {
    // The layout is kind, flags, interface, error, name, type and domain. kBrowseError only
    // affects additions, so removals always carry NoError. The type name comes from the bit, not
    // from the string that was asked for.
    Writer m;
    m.u8(static_cast<uint8_t>(Kind::Browse));
    m.u32(add ? kDNSServiceFlagsAdd : 0);
    m.u32(iface);
    m.u32(static_cast<uint32_t>(add && (s.faults & kBrowseError) ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError));
    m.text(s.name);
    m.text(TypeName(bit));
    m.text("local.");
    return m;
}

// Whether a browse can see a service (its type, subtype and interface).
bool Sees(const Ref* r, const Service& s) {
    // A browse with type bit 0 never sees anything, since no service's types share a bit with it.
    if (!(s.types & r->typeBit)) return false;
    if (!r->subtype.empty() && !SameNoCase(s.subtype, r->subtype)) return false;
    return r->interfaceIndex == 0 || r->interfaceIndex == s.interfaceIndex ||
           ((s.faults & kOnTwoInterfaces) && r->interfaceIndex == kOtherInterface);
}

std::string FullName(const std::string& service, const std::string& regtype, const std::string& domain) {
    // '.' and '\' are escaped with a backslash, and other bytes outside printable ASCII become a
    // backslash and three decimal digits. So "A.B" with "_velun-arc._udp" and "local" gives
    // "A\.B._velun-arc._udp.local.", and byte 7 becomes "\007".
    std::string out;
    for (unsigned char c : service) {
        if (c == '.' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7E) {
            char esc[5];
            esc[0] = '\\';
            esc[1] = static_cast<char>('0' + c / 100);
            esc[2] = static_cast<char>('0' + c / 10 % 10);
            esc[3] = static_cast<char>('0' + c % 10);
            esc[4] = '\0';
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '.';
    out += WithoutFinalDot(regtype) + ".";
    out += WithoutFinalDot(domain) + ".";
    return out;
}

const Service* FindByName(const std::string& name, uint32_t typeBit) {
    World& w = TheWorld();
    // Answers the first service that offers the type and whose name matches without regard to
    // case.
    for (size_t i = 0; i < w.count; ++i)
        if ((w.services[i].types & typeBit) && SameNoCase(w.services[i].name, name)) return &w.services[i];
    return nullptr;
}

const Service* FindByHost(const std::string& fullname) {
    // "studio.local." comes down to "studio"; a name that is only ".local" is kept as it is.
    std::string host = WithoutFinalDot(fullname);
    const std::string local = ".local";
    if (host.size() > local.size() && SameNoCase(host.substr(host.size() - local.size()), local))
        host.resize(host.size() - local.size());
    World& w = TheWorld();
    for (size_t i = 0; i < w.count; ++i)
        if (SameNoCase(w.services[i].host, host)) return &w.services[i];
    return nullptr;
}

// ---- the library's functions ---------------------------------------------------------------------
DNSServiceErrorType VELUN_DNSSD_API Browse(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                           const char* regtype, const char*, DNSServiceBrowseReply callBack,
                                           void* context) {
    // Flags and domain are ignored. The type string may carry ",subtype" after the type. The
    // checks run in this order: a refused type, then an unsupported subtype when Avahi-like, then
    // a malformed unknown type. An unknown but well-formed type still gets a reference, and it
    // never answers.
    if (!sdRef || !regtype || !callBack) return kDNSServiceErr_BadParam;
    World& w = TheWorld();
    Stats& st = w.stats;
    // Shifts the newer of the last two browse types down before recording this one.
    std::memcpy(st.lastBrowseTypes[0], st.lastBrowseTypes[1], sizeof st.lastBrowseTypes[0]);
    std::snprintf(st.lastBrowseTypes[1], sizeof st.lastBrowseTypes[1], "%s", regtype);
    ++st.browses;
    const std::string asked = regtype;
    const size_t comma = asked.find(',');
    const std::string base = asked.substr(0, comma);
    const std::string subtype = comma == std::string::npos ? std::string() : asked.substr(comma + 1);
    const uint32_t bit = TypeBit(base);
    if (bit & w.refusedBrowses) return kDNSServiceErr_ServiceNotRunning;
    if (w.avahiLike && !subtype.empty() && subtype[0] != '_') return kDNSServiceErr_Unsupported;
    if (bit == 0 && WithoutFinalDot(base).find("._") == std::string::npos) return kDNSServiceErr_BadParam;
    Ref* r = NewRef(Kind::Browse, reinterpret_cast<void*>(callBack), context);
    if (!r) return kDNSServiceErr_NoMemory;
    r->typeBit = bit;
    r->subtype = subtype;
    r->interfaceIndex = interfaceIndex;
    // Every visible service is added on each of its answer interfaces. When the service has a
    // withdrawal time, its removals are queued behind the additions, delayed by that much more.
    for (size_t i = 0; i < w.count; ++i) {
        const Service& s = w.services[i];
        if (!Sees(r, s)) continue;
        for (uint32_t iface : AnswerInterfaces(s, interfaceIndex)) Post(r, BrowseAnswer(s, bit, iface, true), s);
        if (s.withdrawMicros)
            for (uint32_t iface : AnswerInterfaces(s, interfaceIndex))
                Post(r, BrowseAnswer(s, bit, iface, false), s, s.withdrawMicros);
    }
    *sdRef = AsRef(r);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType VELUN_DNSSD_API Resolve(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                            const char* name, const char* regtype, const char* domain,
                                            DNSServiceResolveReply callBack, void* context) {
    // Flags are ignored. An unknown name still gets a reference that never answers.
    // kResolveRefused fails before any reference is made, and kNeverResolves makes one that stays
    // silent.
    if (!sdRef || !name || !regtype || !callBack) return kDNSServiceErr_BadParam;
    const uint32_t bit = TypeBit(regtype);
    const Service* s = bit ? FindByName(name, bit) : nullptr;
    if (s && (s->faults & kResolveRefused)) return kDNSServiceErr_Unknown;
    Ref* r = NewRef(Kind::Resolve, reinterpret_cast<void*>(callBack), context);
    if (!r) return kDNSServiceErr_NoMemory;
    if (s && !(s->faults & kNeverResolves)) {
        for (uint32_t iface : AnswerInterfaces(*s, interfaceIndex)) {
            Writer m;
            m.u8(static_cast<uint8_t>(Kind::Resolve));
            m.u32(0);
            m.u32(iface);
            m.u32(static_cast<uint32_t>((s->faults & kResolveError) ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError));
            m.text(FullName(s->name, regtype, domain ? domain : "local"));
            m.text(std::string(s->host) + ".local.");
            // The port goes out in network order, as DNS-SD resolve replies carry it.
            m.u16(plat::htons(s->port));
            // Sends the TXT record of the type that was asked for, with its length clamped to the
            // array's size.
            if (bit == kArcType) m.data(s->arcTxt, std::min<size_t>(s->arcTxtLength, sizeof s->arcTxt));
            else m.data(s->cmcTxt, std::min<size_t>(s->cmcTxtLength, sizeof s->cmcTxt));
            Post(r, m, *s);
        }
    }
    *sdRef = AsRef(r);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType VELUN_DNSSD_API QueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                                DNSServiceQueryRecordReply callBack, void* context) {
    // Only an A record of class IN for a known host is answered, on each answer interface. Any
    // other question gets a reference that stays silent. queries counts only the references that
    // were made.
    if (!sdRef || !fullname || !callBack) return kDNSServiceErr_BadParam;
    if (TheWorld().avahiLike && flags != 0) return kDNSServiceErr_Unsupported;
    Ref* r = NewRef(Kind::Query, reinterpret_cast<void*>(callBack), context);
    if (!r) return kDNSServiceErr_NoMemory;
    ++TheWorld().stats.queries;
    const Service* s = FindByHost(fullname);
    if (s && rrtype == kDNSServiceType_A && rrclass == kDNSServiceClass_IN && !(s->faults & kNoAddress)) {
        for (uint32_t iface : AnswerInterfaces(*s, interfaceIndex)) {
            Writer m;
            m.u8(static_cast<uint8_t>(Kind::Query));
            m.u32(kDNSServiceFlagsAdd);
            m.u32(iface);
            m.u32(static_cast<uint32_t>((s->faults & kQueryError) ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError));
            m.text(fullname);
            m.u16(rrtype);
            m.u16(rrclass);
            uint8_t rdata[6] = {};
            std::memcpy(rdata, &s->address, 4);
            // Four bytes of the address, or six with kBadAddressLength, the last two being zero.
            m.data(rdata, (s->faults & kBadAddressLength) ? 6 : 4);
            m.u32(kTtl);
            Post(r, m, *s);
        }
    }
    *sdRef = AsRef(r);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType VELUN_DNSSD_API ProcessResult(DNSServiceRef sdRef) {
    // Null fails with BadReference. The socket is polled with a zero timeout first: when nothing
    // waits, the call is counted and, under the guard or a virtual clock, fails; otherwise
    // recvfrom blocks until an answer arrives. The strings handed to the callback live only during
    // the call.
    Ref* r = FromRef(sdRef);
    if (!r) return kDNSServiceErr_BadReference;
    World& w = TheWorld();
    plat::FdSet one;
    one.fd_count = 1;
    one.fd_array[0] = r->sock;
    const plat::TimeVal now{0, 0};
    if (plat::select(&one, nullptr, &now) <= 0) {
        ++w.stats.processWithNothingWaiting;
        if (w.guard || plat::IsVirtualClock()) return kDNSServiceErr_Unknown;
        // Otherwise the read below blocks until an answer comes, as the library does.
    }
    uint8_t buffer[kMaxDatagram];
    const int n = plat::recvfrom(r->sock, buffer, sizeof buffer, 0, nullptr);
    if (n == plat::kSocketError) return kDNSServiceErr_Unknown;
    Reader in{buffer, static_cast<size_t>(n)};
    const auto kind = static_cast<Kind>(in.u8());
    const uint32_t flags = in.u32(), iface = in.u32();
    const auto error = static_cast<DNSServiceErrorType>(in.u32());
    // A short header, or an answer meant for another kind of reference, is refused without calling
    // back.
    if (!in.ok || kind != r->kind) return kDNSServiceErr_Unknown;
    switch (kind) {
        case Kind::Browse: {
            const std::string name = in.text(), type = in.text(), domain = in.text();
            if (!in.ok) return kDNSServiceErr_Unknown;
            reinterpret_cast<DNSServiceBrowseReply>(r->callback)(sdRef, flags, iface, error, name.c_str(),
                                                                 type.c_str(), domain.c_str(), r->context);
            break;
        }
        case Kind::Resolve: {
            const std::string full = in.text(), host = in.text();
            const uint16_t port = in.u16();
            const std::vector<uint8_t> txt = in.data();
            if (!in.ok) return kDNSServiceErr_Unknown;
            reinterpret_cast<DNSServiceResolveReply>(r->callback)(sdRef, flags, iface, error, full.c_str(),
                                                                  host.c_str(), port, static_cast<uint16_t>(txt.size()),
                                                                  txt.empty() ? nullptr : txt.data(), r->context);
            break;
        }
        case Kind::Query: {
            const std::string full = in.text();
            const uint16_t type = in.u16(), cls = in.u16();
            const std::vector<uint8_t> rdata = in.data();
            const uint32_t ttl = in.u32();
            if (!in.ok) return kDNSServiceErr_Unknown;
            reinterpret_cast<DNSServiceQueryRecordReply>(r->callback)(
                sdRef, flags, iface, error, full.c_str(), type, cls, static_cast<uint16_t>(rdata.size()),
                rdata.empty() ? nullptr : rdata.data(), ttl, r->context);
            break;
        }
    }
    return kDNSServiceErr_NoError;
}

void VELUN_DNSSD_API RefDeallocate(DNSServiceRef sdRef) {
    // Null is ignored. The reference's queued answers are dropped along with it, so Pump never
    // sends through a freed reference.
    Ref* r = FromRef(sdRef);
    if (!r) return;
    plat::closesocket(r->sock);
    World& w = TheWorld();
    w.refs.erase(std::remove(w.refs.begin(), w.refs.end(), r), w.refs.end());
    w.timed.erase(std::remove_if(w.timed.begin(), w.timed.end(), [r](const Timed& t) { return t.ref == r; }),
                  w.timed.end());
    Stats& st = w.stats;
    --st.liveRefs;
    if (r->kind == Kind::Resolve) --st.liveResolves;
    delete r;
}

dnssd_sock_t VELUN_DNSSD_API RefSockFD(DNSServiceRef sdRef) {
    Ref* r = FromRef(sdRef);
    return r ? r->sock : plat::kInvalidSocket;
}

DNSServiceErrorType VELUN_DNSSD_API ConstructFullName(char* fullName, const char* service, const char* regtype,
                                                      const char* domain) {
    // BadParam when the escaped name, with its terminator, would not fit in
    // kDNSServiceMaxDomainName bytes.
    if (!fullName || !service || !regtype || !domain) return kDNSServiceErr_BadParam;
    const std::string full = FullName(service, regtype, domain);
    if (full.size() >= kDNSServiceMaxDomainName) return kDNSServiceErr_BadParam;
    std::memcpy(fullName, full.c_str(), full.size() + 1);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType VELUN_DNSSD_API CreateConnection(DNSServiceRef*) { return kDNSServiceErr_Unsupported; }

DNSServiceErrorType VELUN_DNSSD_API ReconfirmRecord(DNSServiceFlags, uint32_t interfaceIndex, const char* fullname,
                                                    uint16_t rrtype, uint16_t rrclass, uint16_t, const void*) {
    // Records the last call for tests and changes no service; answers Unsupported when Avahi-like
    // and NoError otherwise.
    Stats& st = TheWorld().stats;
    ++st.reconfirms;
    std::snprintf(st.lastReconfirmName, sizeof st.lastReconfirmName, "%s", fullname ? fullname : "");
    st.lastReconfirmInterface = interfaceIndex;
    st.lastReconfirmType = rrtype;
    st.lastReconfirmClass = rrclass;
    return TheWorld().avahiLike ? kDNSServiceErr_Unsupported : kDNSServiceErr_NoError;
}

// TXT records: a run of strings, each a length byte and that many bytes,
// "key" or "key=value"; keys compare without regard to case. A length that
// runs past the end ends the record there.
const uint8_t* FindKey(uint16_t txtLen, const void* txtRecord, const char* key, uint8_t* entryLength) {
    // The key is the bytes before the first '=', or the whole entry when it has none, and an empty
    // key never matches. So "mf=Pelk" matches the key "MF", giving a pointer to its 'm' and a
    // length of 7.
    if (!txtRecord || !key) return nullptr;
    const auto* p = static_cast<const uint8_t*>(txtRecord);
    const size_t keyLength = std::strlen(key);
    size_t at = 0;
    while (at < txtLen) {
        const uint8_t len = p[at];
        if (at + 1 + len > txtLen) return nullptr;
        const uint8_t* entry = p + at + 1;
        size_t k = 0;
        while (k < len && entry[k] != '=') ++k;
        if (k == keyLength && k > 0) {
            bool same = true;
            for (size_t i = 0; i < k && same; ++i) same = Lower(static_cast<char>(entry[i])) == Lower(key[i]);
            if (same) {
                *entryLength = len;
                return entry;
            }
        }
        at += 1 + len;
    }
    return nullptr;
}

int VELUN_DNSSD_API ContainsKey(uint16_t txtLen, const void* txtRecord, const char* key) {
    uint8_t len = 0;
    return FindKey(txtLen, txtRecord, key, &len) ? 1 : 0;
}

const void* VELUN_DNSSD_API GetValuePtr(uint16_t txtLen, const void* txtRecord, const char* key, uint8_t* valueLen) {
    // The value starts after the key and its '='. "mf=Pelk" with key "mf" gives "Pelk" and 4,
    // "mf=" gives a pointer to the end and 0, and a bare "mf" gives null.
    uint8_t len = 0;
    const uint8_t* entry = FindKey(txtLen, txtRecord, key, &len);
    if (!entry) return nullptr;
    const size_t k = std::strlen(key);
    if (k >= len) return nullptr;  // a key without a value
    if (valueLen) *valueLen = static_cast<uint8_t>(len - k - 1);
    return entry + k + 1;
}

// The function table that Api hands out.
const dnssd_api kApi = {
    Browse, ConstructFullName, CreateConnection, ProcessResult, QueryRecord, ReconfirmRecord,
    RefDeallocate, RefSockFD, Resolve, ContainsKey, GetValuePtr,
};

}  // namespace

const dnssd_api& Api() { return kApi; }

void Reset() {
    // Forgets the services, the refused types, Avahi mode and queued answers, and zeroes the
    // stats. The live counts and processWithNothingWaiting carry over, because live references
    // stay open. The guard is left as it is.
    World& w = TheWorld();
    const Stats kept = w.stats;
    w.count = 0;
    w.refusedBrowses = 0;
    w.avahiLike = false;
    w.timed.clear();
    w.stats = Stats{};
    w.stats.liveRefs = kept.liveRefs;
    w.stats.liveResolves = kept.liveResolves;
    w.stats.processWithNothingWaiting = kept.processWithNothingWaiting;
}

bool Advertise(const Service& service) {
    World& w = TheWorld();
    // Refuses once kMaxServices are advertised, leaving the list unchanged.
    if (w.count >= kMaxServices) return false;
    w.services[w.count++] = service;
    return true;
}

std::vector<Service> Advertised() {
    const World& w = TheWorld();
    return std::vector<Service>(w.services.begin(), w.services.begin() + static_cast<std::ptrdiff_t>(w.count));
}

// Only the first service whose name matches is withdrawn. Every live browse that sees it gets a
// removal at once on each answer interface, not delayed by lateMicros. The services after it then
// shift down one, keeping their order.
bool Withdraw(const std::string& name) {
    World& w = TheWorld();
    for (size_t i = 0; i < w.count; ++i) {
        const Service s = w.services[i];
        if (!SameNoCase(s.name, name)) continue;
        for (Ref* r : w.refs)
            if (r->kind == Kind::Browse && Sees(r, s))
                for (uint32_t iface : AnswerInterfaces(s, r->interfaceIndex))
                    Send(r, BrowseAnswer(s, r->typeBit, iface, false).bytes);
        std::copy(w.services.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  w.services.begin() + static_cast<std::ptrdiff_t>(w.count), w.services.begin() + static_cast<std::ptrdiff_t>(i));
        --w.count;
        return true;
    }
    return false;
}

void Pump() {
    World& w = TheWorld();
    // Entries not yet due stay queued in order for a later Pump.
    const uint64_t now = plat::ClockMicros();
    // Sent in the order they were asked for among those due, so a late pair keeps its order.
    std::vector<Timed> due;
    for (size_t i = 0; i < w.timed.size();) {
        if (w.timed[i].due <= now) {
            due.push_back(std::move(w.timed[i]));
            w.timed.erase(w.timed.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    for (const Timed& t : due) Send(t.ref, t.bytes);
}

void SetWouldBlockGuard(bool on) { TheWorld().guard = on; }

void RefuseBrowse(uint32_t types) { TheWorld().refusedBrowses = types; }
void SetAvahiLike(bool on) { TheWorld().avahiLike = on; }
const Stats& GetStats() { return TheWorld().stats; }

bool BuildTxt(std::initializer_list<std::string> entries, uint8_t* out, size_t size, uint16_t* length) {
    // Each entry becomes a length byte followed by its bytes, so {"mf=Pelk"} gives 8 bytes: 7 and
    // then "mf=Pelk". An entry over 255 bytes, or one that would pass size, answers false and
    // leaves *length as it was.
    size_t at = 0;
    for (const std::string& e : entries) {
        if (e.size() > 255 || at + 1 + e.size() > size) return false;
        out[at++] = static_cast<uint8_t>(e.size());
        std::memcpy(out + at, e.data(), e.size());
        at += e.size();
    }
    *length = static_cast<uint16_t>(at);
    return true;
}

Service MakeService(const std::string& name, const std::string& host, uint32_t address, uint16_t port) {
    // Only the ARC TXT record is filled in; the CMC one keeps what Service starts with.
    Service s;
    std::strncpy(s.name, name.c_str(), sizeof s.name - 1);
    std::strncpy(s.host, host.c_str(), sizeof s.host - 1);
    s.address = address;
    s.port = port;
    BuildTxt({"txtvers=2", "arcp_vers=1.2.3", "arcp_min=1.0.0", "router_vers=2.0.1", "mf=Pelk", "model=VA-VOVUZ"},
             s.arcTxt, sizeof s.arcTxt, &s.arcTxtLength);
    return s;
}

}  // namespace sim::dnssd
