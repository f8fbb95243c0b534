#include "sim/network/AdvertFile.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "transport/VelunIF.h"

namespace sim {

namespace {

constexpr const char* kTag = "velun-service";

// Each byte becomes two lowercase digits, so {0x0a, 0xff} gives "0aff". No bytes at all gives "-",
// so the field is never empty and the line keeps its twelve fields.
std::string Hex(const uint8_t* bytes, size_t size) {
    if (size == 0) return "-";
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// An odd length, or more bytes than capacity, is refused before anything is written. A pair that
// strtoul cannot read whole is refused partway through, and *length stays 0.
bool FromHex(const std::string& text, uint8_t* out, size_t capacity, uint16_t* length) {
    *length = 0;
    if (text == "-") return true;
    if (text.size() % 2 != 0 || text.size() / 2 > capacity) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        out[i / 2] = static_cast<uint8_t>(v);
    }
    *length = static_cast<uint16_t>(text.size() / 2);
    return true;
}

bool Number(const std::string& text, uint64_t limit, uint64_t* value) {
    // Only digits are accepted, and at most 20 of them. A 20-digit value beyond 64 bits comes back
    // from strtoull as its largest value, which is above every limit passed in this file, so it is
    // refused too.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > limit) return false;
    *value = v;
    return true;
}

bool Text(const std::string& text, char* out, size_t capacity) {
    // The text must be non-empty and leave room for the terminator: a capacity of 32 takes at most
    // 31 characters.
    if (text.empty() || text.size() >= capacity) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::string AdvertLine(const dnssd::Service& s) {
    in_addr a{};
    a.s_addr = s.address;
    std::ostringstream line;
    line << kTag << '\t' << s.name << '\t' << s.host << '\t' << inet_ntoa(a) << '\t' << s.port << '\t' << s.types
         << '\t' << (s.subtype[0] ? s.subtype : "-") << '\t' << s.faults << '\t' << s.lateMicros << '\t'
         << s.withdrawMicros << '\t' << Hex(s.arcTxt, s.arcTxtLength) << '\t' << Hex(s.cmcTxt, s.cmcTxtLength);
    return line.str();
}

bool ParseAdvertLine(const std::string& line, dnssd::Service* service, std::string* why) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // Empty fields are kept, so "a\t\tb" gives three fields. A line that ends in a tab gets an
        // empty last field and fails the count of twelve.
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    auto fail = [&](const std::string& what) {
        if (why) *why = what;
        return false;
    };
    if (f.size() != 12 || f[0] != kTag) return fail("not a service line of 12 fields");
    // The fields are filled into this local and copied out only at the end, so a failing line
    // leaves *service as it was.
    dnssd::Service s;
    uint64_t port = 0, types = 0, faults = 0, late = 0, withdraw = 0;
    in_addr a{};
    if (!Text(f[1], s.name, sizeof s.name)) return fail("bad name");
    if (!Text(f[2], s.host, sizeof s.host)) return fail("bad host");
    if (inet_aton(f[3].c_str(), &a) == 0) return fail("bad address");
    // The address stays in network order, as inet_aton gives it and as AdvertLine's inet_ntoa
    // reads it.
    s.address = a.s_addr;
    // The port may go to 65535, types and faults to 32 bits, and the two times to the largest
    // signed 64-bit value.
    if (!Number(f[4], 65535, &port) || !Number(f[5], 0xFFFFFFFFu, &types) || !Number(f[7], 0xFFFFFFFFu, &faults) ||
        !Number(f[8], ~uint64_t{0} >> 1, &late) || !Number(f[9], ~uint64_t{0} >> 1, &withdraw))
        return fail("bad number");
    s.port = static_cast<uint16_t>(port);
    s.types = static_cast<uint32_t>(types);
    s.faults = static_cast<uint32_t>(faults);
    s.lateMicros = late;
    s.withdrawMicros = withdraw;
    if (f[6] == "-")
        s.subtype[0] = '\0';
    else if (!Text(f[6], s.subtype, sizeof s.subtype))
        return fail("bad subtype");
    if (!FromHex(f[10], s.arcTxt, sizeof s.arcTxt, &s.arcTxtLength) ||
        !FromHex(f[11], s.cmcTxt, sizeof s.cmcTxt, &s.cmcTxtLength))
        return fail("bad TXT record");
    *service = s;
    return true;
}

bool WriteAdvertFile(const std::string& path, const std::vector<dnssd::Service>& services, std::string* why) {
    const std::string temporary = path + ".new";
    {
        // The inner scope closes the file before the rename below.
        std::ofstream out(temporary, std::ios::trunc);
        out << "# The advertisements of an emulated studio (orvex-studio); read by orvexctl --studio.\n";
        for (const dnssd::Service& s : services) out << AdvertLine(s) << '\n';
        out.flush();
        if (!out) {
            if (why) *why = "cannot write " + temporary;
            return false;
        }
    }
    // The rename replaces any existing file at path in one step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (why) *why = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool ReadAdvertFile(const std::string& path, std::vector<dnssd::Service>* services, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        if (why) *why = "cannot open " + path;
        return false;
    }
    // The services are cleared only once the file opens. A bad line leaves the services read
    // before it in place.
    services->clear();
    std::string line;
    // Every line is counted, comments and blanks too, so the number in *why matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        dnssd::Service s;
        std::string what;
        if (!ParseAdvertLine(line, &s, &what)) {
            if (why) *why = path + ":" + std::to_string(number) + ": " + what;
            return false;
        }
        services->push_back(s);
    }
    return true;
}

bool UseAdvertFile(const std::string& path, bool* needsPump, std::string* why) {
    std::vector<dnssd::Service> services;
    if (!ReadAdvertFile(path, &services, why)) return false;
    dnssd::Reset();
    bool timed = false;
    for (const dnssd::Service& s : services) {
        if (!dnssd::Advertise(s)) {
            if (why) *why = path + ": more advertisements than the stand-in holds";
            return false;
        }
        // Any service with a late time or a withdrawal time makes the pump needed.
        timed = timed || s.lateMicros != 0 || s.withdrawMicros != 0;
    }
    orvex::CVelunIF::SetDnsSdApi(&dnssd::Api());
    if (needsPump) *needsPump = timed;
    return true;
}

}  // namespace sim
