/*
 * Emulates one VA-VOVUZ network card on a loopback address in front of an OrvexUnit. Start binds
 * the converter and card ports through a process-wide registry, where cards on different addresses
 * share a socket when the system holds a port for the whole interface. Pump reads what arrived,
 * routes each datagram by its destination address to the right card and feeds it to the unit. It
 * then cuts the unit's output at each SysEx end into one datagram per message. On the way, the
 * configured faults act on message ranges (split, join) or datagram ranges (drop, corrupt, delay),
 * and an answer delay queues the output.
 */
#include "sim/network/VelunCard.h"

#include <algorithm>
#include <memory>

#include "protocol/RemoteMessages.h"

namespace sim {

// One bound socket per port number, listing every card that answers through it. The socket closes
// when its last card detaches.
struct VelunCard::Port {
    plat::Socket sock = plat::kInvalidSocket;
    uint16_t number = 0;
    std::vector<VelunCard*> cards;
};

namespace {
constexpr int kMaxDatagram = 65536;
// A flood must not hold the caller; what is left waits for the next pump.
constexpr int kMaxReadsPerPump = 256;

// The bound sockets of every card in this process.
std::vector<std::unique_ptr<VelunCard::Port>>& Ports() {
    static std::vector<std::unique_ptr<VelunCard::Port>> ports;
    return ports;
}

// Binds a fresh socket. When the address is in use, it shares the first registered Port with the
// same number, whatever that Port's address is.
VelunCard::Port* Attach(VelunCard* card, uint32_t address, uint16_t number, std::string* why) {
    plat::Socket s = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    if (s == plat::kInvalidSocket) {
        if (why) *why = "socket failed " + std::to_string(plat::WSAGetLastError());
        return nullptr;
    }
    uint32_t nonBlocking = 1;
    if (plat::ioctlsocket(s, plat::kFionbio, &nonBlocking) == 0 && plat::EnablePacketInfo(s) == 0 &&
        plat::bind(s, {address, plat::htons(number)}) == 0) {
        auto port = std::make_unique<VelunCard::Port>();
        port->sock = s;
        port->number = number;
        port->cards.push_back(card);
        Ports().push_back(std::move(port));
        return Ports().back().get();
    }
    const int error = plat::WSAGetLastError();
    plat::closesocket(s);
    // The port is held for the whole interface by another card: share its socket.
    if (error == plat::kWsaEAddrInUse)
        for (auto& port : Ports())
            if (port->number == number) {
                port->cards.push_back(card);
                return port.get();
            }
    if (why)
        *why = std::string("binding ") + plat::inet_ntoa(address) + ":" + std::to_string(number) + " failed " +
               std::to_string(error);
    return nullptr;
}

// Removes the card from the Port. It closes the socket and drops the Port only when no card is
// left.
void Detach(VelunCard* card, VelunCard::Port* port) {
    if (!port) return;
    auto& cards = port->cards;
    cards.erase(std::remove(cards.begin(), cards.end(), card), cards.end());
    if (!cards.empty()) return;
    plat::closesocket(port->sock);
    auto& ports = Ports();
    ports.erase(std::remove_if(ports.begin(), ports.end(), [&](const auto& p) { return p.get() == port; }), ports.end());
}
}  // namespace

VelunCard::VelunCard(OrvexUnit& unit, uint32_t address) : unit_(unit), address_(address) {}

VelunCard::~VelunCard() { Stop(); }

// Binds the converter port, then the card port. If either fails, Stop detaches whatever was bound
// and undoes WSAStartup.
bool VelunCard::Start(std::string* why) {
    Stop();
    // The card is a peer of its own: it does not rely on the program having started the socket layer.
    uint16_t version = 0;
    if (plat::WSAStartup(0x0202, &version) != 0) {
        if (why) *why = "WSAStartup failed";
        return false;
    }
    socketsStarted_ = true;
    converter_ = Attach(this, address_, kConverterPort, why);
    if (converter_) card_ = Attach(this, address_, kCardPort, why);
    if (!card_) {
        Stop();
        return false;
    }
    return true;
}

void VelunCard::Stop() {
    Detach(this, converter_);
    Detach(this, card_);
    converter_ = card_ = nullptr;
    haveComputer_ = false;
    pending_.clear();
    held_.clear();
    if (socketsStarted_) plat::WSACleanup();
    socketsStarted_ = false;
}

void VelunCard::Pump() {
    // pumping_ turns away a Pump called while one is already running.
    if (!Started() || pumping_) return;
    pumping_ = true;
    ReleaseHeld();
    // One look at both ports, and reads only where something came.
    const uint64_t now = plat::ClockMicros();
    // select runs only when some datagram was sent since the last pump or kLookMicros have passed,
    // so idle pumps skip the system call.
    if (plat::DatagramsSent() != sentSeen_ || now - lookedAt_ >= kLookMicros) {
        plat::FdSet ready;
        ready.fd_count = 2;
        ready.fd_array[0] = converter_->sock;
        ready.fd_array[1] = card_->sock;
        const plat::TimeVal noWait{0, 0};
        if (plat::select(&ready, nullptr, &noWait) > 0) {
            if (plat::WSAFDIsSet(converter_->sock, &ready)) Take(*converter_);
            if (plat::WSAFDIsSet(card_->sock, &ready)) Take(*card_);
        }
        lookedAt_ = now;
    }
    // Output the unit produced without being asked leaves from the converter port.
    Flush(converter_->sock);  // what the unit reports by itself
    // Messages gathered by a join fault leave as one datagram at the end of the pump.
    if (!joining_.empty()) {
        std::vector<uint8_t> joined;
        joined.swap(joining_);
        Emit(joiningPort_, std::move(joined));
    }
    sentSeen_ = plat::DatagramsSent();  // what the card sent itself does not come back to it
    pumping_ = false;
}

void VelunCard::Take(Port& port) {
    std::vector<uint8_t>& buffer = buffer_;
    buffer.resize(kMaxDatagram);
    for (int i = 0; i < kMaxReadsPerPump; ++i) {
        plat::SockAddrIn from;
        uint32_t to = 0;
        const int n = plat::WSARecvMsg(port.sock, buffer.data(), kMaxDatagram, &from, &to);
        if (n == plat::kSocketError) {
            const int e = plat::WSAGetLastError();
            // Windows reports an earlier answer that found no listener on the next read.
            if (e == plat::kWsaEConnReset || e == plat::kWsaEMsgSize) continue;
            // Any other error, such as no datagram waiting, ends the reads for this pump.
            return;
        }
        VelunCard* target = port.cards.size() == 1 ? port.cards[0] : nullptr;
        for (VelunCard* c : port.cards)
            if (c->address_ == to) target = c;
        if (target) target->Deliver(port, buffer.data(), static_cast<size_t>(n), from);
    }
}

void VelunCard::Deliver(Port& port, const uint8_t* bytes, size_t size, const plat::SockAddrIn& from) {
    if (unplugged_) return;
    // With no faults, it still counts the datagram, so ranges set later start at the right index.
    if (faults_.empty()) {
        ++datagrams_[int(Way::kToUnit)];
        DeliverNow(port, bytes, size, from);
        return;
    }
    // The copy lets Faulted corrupt the bytes or hold them for later.
    std::vector<uint8_t> copy(bytes, bytes + size);
    if (Faulted(Way::kToUnit, copy, &port, from)) DeliverNow(port, copy.data(), copy.size(), from);
}

void VelunCard::DeliverNow(Port& port, const uint8_t* bytes, size_t size, const plat::SockAddrIn& from) {
    received_.push_back({port.number, std::vector<uint8_t>(bytes, bytes + size)});
    // Answers go to the sender's address but always to kAnswerPort, never to the port the datagram
    // came from.
    computer_ = {from.address, plat::htons(kAnswerPort)};
    haveComputer_ = true;
    // The unit acts on the card's own target for what reached port 5647.
    unit_.SetCardAddressed(port.number == kCardPort);
    unit_.Receive(bytes, size, plat::ClockMicros());
    // Flushing on the receiving socket sends the answer from the same port.
    Flush(port.sock);
}

void VelunCard::Flush(plat::Socket from) {
    unit_.Transmit(plat::ClockMicros(), pending_);
    // Transmit always drains the unit, so output made while silent, unplugged or before any
    // computer was heard is thrown away rather than kept.
    if (silent_ || unplugged_ || !haveComputer_) {
        pending_.clear();
        return;
    }
    // One message a datagram, as the card sends them.
    Port* port = from == converter_->sock ? converter_ : card_;
    size_t start = 0;
    // For pending bytes "F0 .. F7 F0 .. F7 F0 12", the two complete messages leave as two
    // datagrams, and "F0 12" stays for the next flush.
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i] != orvex::kSysexEnd) continue;
        // The fast path still advances messages_ and datagrams_, keeping later fault ranges
        // aligned with what was actually sent.
        if (faults_.empty() && answerDelay_ == 0) {
            ++messages_;
            ++datagrams_[int(Way::kToComputer)];
            plat::sendto(from, pending_.data() + start, static_cast<int>(i + 1 - start), 0, computer_);
            ++answers_;
        } else {
            Answer(port, std::vector<uint8_t>(pending_.begin() + static_cast<std::ptrdiff_t>(start),
                                              pending_.begin() + static_cast<std::ptrdiff_t>(i + 1)));
        }
        start = i + 1;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
}

// Ranges are half-open: first is included, end is not.
bool VelunCard::MessageFault(Fault::Kind kind, uint64_t message) const {
    for (const Fault& f : faults_)
        if (f.kind == kind && message >= f.first && message < f.end) return true;
    return false;
}

void VelunCard::Answer(Port* port, std::vector<uint8_t> message) {
    const uint64_t n = messages_++;
    if (MessageFault(Fault::kJoin, n)) {
        // Goes at the end of the pump, with whatever else the unit has said by then.
        joining_.insert(joining_.end(), message.begin(), message.end());
        joiningPort_ = port;
        return;
    }
    // A message of 9 bytes splits into 4 and 5. A single byte is never split.
    if (MessageFault(Fault::kSplit, n) && message.size() >= 2) {
        const auto half = message.begin() + static_cast<std::ptrdiff_t>(message.size() / 2);
        Emit(port, std::vector<uint8_t>(message.begin(), half));
        Emit(port, std::vector<uint8_t>(half, message.end()));
        return;
    }
    Emit(port, std::move(message));
}

void VelunCard::Emit(Port* port, std::vector<uint8_t> datagram) {
    if (!Faulted(Way::kToComputer, datagram, port, computer_)) return;
    // Once anything is queued, later datagrams queue behind it even with no delay, so the order
    // stays the same.
    if (answerDelay_ || !delayed_.empty()) {
        delayed_.push_back({plat::ClockMicros() + answerDelay_, Way::kToComputer, port, std::move(datagram), computer_});
        return;
    }
    SendNow(port, datagram, computer_);
}

void VelunCard::SendNow(Port* port, const std::vector<uint8_t>& datagram, const plat::SockAddrIn& to) {
    if (silent_ || unplugged_ || !port) return;
    plat::sendto(port->sock, datagram.data(), static_cast<int>(datagram.size()), 0, to);
    ++answers_;
}

// after counts from the messages sent so far. SplitMessages(0, 3) splits the next three messages.
void VelunCard::SplitMessages(uint32_t after, uint32_t count) {
    const uint64_t first = messages_ + after;
    faults_.push_back({Way::kToComputer, Fault::kSplit, first, first + count, 0, 0, 0});
}

void VelunCard::JoinMessages(uint32_t after, uint32_t count) {
    const uint64_t first = messages_ + after;
    faults_.push_back({Way::kToComputer, Fault::kJoin, first, first + count, 0, 0, 0});
}

void VelunCard::DropDatagrams(Way way, uint32_t after, uint32_t count) {
    const uint64_t first = datagrams_[int(way)] + after;
    faults_.push_back({way, Fault::kDrop, first, first + count, 0, 0, 0});
}

void VelunCard::CorruptDatagrams(Way way, uint32_t after, uint32_t count, uint8_t mask, uint32_t position) {
    const uint64_t first = datagrams_[int(way)] + after;
    faults_.push_back({way, Fault::kCorrupt, first, first + count, mask, position, 0});
}

void VelunCard::DelayDatagrams(Way way, uint32_t after, uint32_t count, uint64_t micros) {
    const uint64_t first = datagrams_[int(way)] + after;
    faults_.push_back({way, Fault::kDelay, first, first + count, 0, 0, micros});
}

void VelunCard::ClearFaults() {
    faults_.clear();
    held_.clear();
    delayed_.clear();
    joining_.clear();
    answerDelay_ = 0;
    silent_ = unplugged_ = false;
}

// The index advances before any check, so a dropped or held datagram still uses up its number. The
// first drop or delay in the list wins. A corruption listed before a delay is kept in the held
// copy. Corruption wraps its position: position 10 in a 4-byte datagram flips byte 2.
bool VelunCard::Faulted(Way way, std::vector<uint8_t>& bytes, Port* port, const plat::SockAddrIn& from) {
    const uint64_t n = datagrams_[int(way)]++;
    for (const Fault& f : faults_) {
        if (f.way != way || n < f.first || n >= f.end || f.kind == Fault::kSplit || f.kind == Fault::kJoin) continue;
        switch (f.kind) {
        case Fault::kDrop:
            return false;
        case Fault::kCorrupt:
            if (!bytes.empty()) bytes[f.position % bytes.size()] ^= f.mask;
            break;
        case Fault::kDelay:
            held_.push_back({plat::ClockMicros() + f.micros, way, port, bytes, from});
            return false;
        default:
            break;
        }
    }
    return true;
}

void VelunCard::ReleaseHeld() {
    const uint64_t now = plat::ClockMicros();
    // Held datagrams go out by their own due times, in any order, and skip Faulted, so they are
    // not counted a second time.
    for (size_t i = 0; i < held_.size();) {
        if (held_[i].due > now) {
            ++i;
            continue;
        }
        Held h = std::move(held_[i]);
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        // A card unplugged meanwhile drops what it held.
        if (unplugged_ || !h.port) continue;
        if (h.way == Way::kToUnit) DeliverNow(*h.port, h.bytes.data(), h.bytes.size(), h.from);
        else SendNow(h.port, h.bytes, h.from);
    }
    // The answer delay keeps the order: the first not due holds the rest.
    size_t sent = 0;
    while (sent < delayed_.size() && delayed_[sent].due <= now) {
        SendNow(delayed_[sent].port, delayed_[sent].bytes, delayed_[sent].from);
        ++sent;
    }
    delayed_.erase(delayed_.begin(), delayed_.begin() + static_cast<std::ptrdiff_t>(sent));
}

bool VelunCard::LoopbackSendsFromItsAddress() {
    uint16_t version = 0;
    if (plat::WSAStartup(0x0202, &version) != 0) return false;
    const uint32_t other = plat::htonl(0x7F000002), local = plat::htonl(0x7F000001);
    plat::Socket from = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    plat::Socket to = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    plat::SockAddrIn there{local, 0};
    bool holds = false;
    if (from != plat::kInvalidSocket && to != plat::kInvalidSocket && plat::bind(from, {other, 0}) == 0 &&
        plat::bind(to, there) == 0 && plat::getsockname(to, &there) == 0) {
        const uint8_t probe = 0;
        plat::sendto(from, &probe, 1, 0, there);
        plat::FdSet one;
        one.fd_count = 1;
        one.fd_array[0] = to;
        const plat::TimeVal wait{1, 0};
        plat::SockAddrIn sender;
        uint8_t got = 0;
        if (plat::select(&one, nullptr, &wait) > 0 && plat::recvfrom(to, &got, 1, 0, &sender) == 1)
            holds = sender.address == other;
    }
    if (from != plat::kInvalidSocket) plat::closesocket(from);
    if (to != plat::kInvalidSocket) plat::closesocket(to);
    plat::WSACleanup();
    return holds;
}

bool VelunCard::SendToComputer(const std::vector<uint8_t>& bytes) {
    if (!Started()) return false;
    const plat::SockAddrIn to =
        haveComputer_ ? computer_ : plat::SockAddrIn{plat::htonl(0x7F000001), plat::htons(kAnswerPort)};
    return plat::sendto(converter_->sock, bytes.data(), static_cast<int>(bytes.size()), 0, to) ==
           static_cast<int>(bytes.size());
}

}  // namespace sim
