#pragma once
// The advertisements of a studio that runs as a process of its own, in a
// small text file: the studio writes what its DNS-SD stand-in advertises, and
// a program that is told where the file is (orvexctl --studio FILE, or
// ORVEX_STUDIO_ADVERTS) puts the same advertisements into its own stand-in
// and browses that instead of the system's DNS-SD service. The cards answer
// from the studio process on loopback UDP, as before.
//
// One line a service, fields separated by tabs:
//   velun-service NAME HOST ADDRESS PORT TYPES SUBTYPE FAULTS LATE_US WITHDRAW_US ARC_TXT CMC_TXT
// ADDRESS dotted, the TXT records in hexadecimal ("-" when empty), the rest
// decimal. Lines beginning with '#' are comments.
#include <string>
#include <vector>

#include "sim/network/DnsSdStandIn.h"

namespace sim {

std::string AdvertLine(const dnssd::Service& service);
// False with the reason (the line number and what is wrong) for a line that cannot be read.
bool ParseAdvertLine(const std::string& line, dnssd::Service* service, std::string* why);

// Written whole under another name and renamed, so a reader never sees half of it.
bool WriteAdvertFile(const std::string& path, const std::vector<dnssd::Service>& services, std::string* why);
bool ReadAdvertFile(const std::string& path, std::vector<dnssd::Service>* services, std::string* why);

// Reads the file and installs the in-process stand-in with its advertisements
// for the network transport. *needsPump: some answer is timed (late, or a
// withdrawal), so dnssd::Pump must run from the idle hook.
bool UseAdvertFile(const std::string& path, bool* needsPump, std::string* why);

}  // namespace sim
