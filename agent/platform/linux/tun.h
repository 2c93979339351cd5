// Linux TUN devices and the interface and route changes made for them, through
// /dev/net/tun, rtnetlink and /proc/sys. No shell and no external program is involved.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Opens a new TUN device (IFF_TUN | IFF_NO_PI: bare IP packets) whose name follows
// pattern ("utun%d": the kernel picks the number). Returns the non-blocking descriptor and
// sets *name, or -1 with *err.
int TunOpen(const std::string& pattern, std::string* name, std::string* err);

// Like TunOpen, but asks for a virtio-net header in front of every packet and for checksum
// and TCP segmentation offload, so one read can return a TCP super-packet of up to 64 KB
// (platform/linux/offload.h). Where the kernel refuses (or CEA_TUN_OFFLOAD is "0") the
// device is opened plain and *vnet is false. *udpGso (if given) tells whether the kernel
// takes UDP super-packets written to the device (kernel 6.2 on); the device never hands
// any to its reader.
int TunOpenOffload(const std::string& pattern, std::string* name, bool* vnet, std::string* err,
                   bool* udpGso = nullptr);

// Like TunOpenOffload, with up to `queues` queues (IFF_MULTI_QUEUE): the descriptor returned
// is the first queue, *more gets those of the others (each non-blocking, each read by a
// reader of its own). The kernel picks the queue of every outgoing packet with the steering
// program below, so all packets of one flow always leave through the same queue and keep
// their order. Where the kernel refuses the steering program or a further queue, the
// device has fewer queues (one at least); a device of one queue is opened as TunOpenOffload
// opens it.
int TunOpenQueues(const std::string& pattern, int queues, std::string* name, bool* vnet, std::vector<int>* more,
                  std::string* err, bool* udpGso = nullptr);

// Loads the queue-steering program (a socket filter run on every packet sent into the
// device, from its IPv4 header): it hashes source and destination address and protocol,
// and the ports of a TCP segment that is not a fragment. UDP and other protocols are steered
// by addresses alone, so the fragments of a datagram and the unfragmented datagrams of a flow
// take the same queue. Returns its descriptor, or -1 with *err and errno.
int TunSteeringProgram(std::string* err);
// Whether the kernel of the offload device fd knows UDP segmentation: it accepts the flags
// for it, which are then taken back, so reads never return UDP super-packets.
bool TunProbeUdpGso(int fd, unsigned offloads);

// Writes one packet gathered from iov (the virtio-net header first on an offload device).
long TunWriteVec(int fd, const iovec* iov, int iovcnt, std::string* err);

// An eventfd that wakes TunRead once written (for ever after).
int WakeFdOpen(std::string* err);
void WakeFdSignal(int wakefd);

// Waits until a packet is ready on fd or wakefd was signalled, then reads one packet.
// Returns its length, -1 with *err on failure, or -2 when woken.
long TunRead(int fd, int wakefd, uint8_t* p, size_t n, std::string* err);
long TunWrite(int fd, const uint8_t* p, size_t n, std::string* err);
// Reads one packet if one is waiting: its length, -3 when none is, -1 with *err on failure.
long TunTryRead(int fd, uint8_t* p, size_t n, std::string* err);
// TunRead and TunTryRead into the pieces of iov, filled in order: a small packet can land in
// a small buffer and only a large one reach into the pieces behind it.
long TunReadVec(int fd, int wakefd, const iovec* iov, int iovcnt, std::string* err);
long TunTryReadVec(int fd, const iovec* iov, int iovcnt, std::string* err);

// Index and hardware address text of an interface ("" when it has none). On failure
// *missing (when given) tells whether the system said there is no such interface, rather
// than giving no answer (out of descriptors, say).
bool InterfaceByName(const std::string& name, int* index, std::string* mac, std::string* err, bool* missing = nullptr);
bool LinkExists(const std::string& name);

// Switches IPv6 off on the interface (so the kernel sends no IPv6 of its own through it),
// sets the address addr/32 (peer the same address) and the MTU, and brings the link up.
bool TunConfigure(const std::string& name, const std::string& addr, int mtu, std::string* err);
// True when the interface called name is up and carries the IPv4 address addr.
bool TunConfigured(const std::string& name, const std::string& addr);

// Adds or deletes the route of prefix cidr ("a.b.c.d/n") through interface ifName in the
// main table. Adding a route that already exists through the same interface succeeds;
// a route of the same prefix through another interface is left alone (an error).
bool RouteViaInterface(const std::string& cidr, const std::string& ifName, bool add, std::string* err);

}  // namespace platform
