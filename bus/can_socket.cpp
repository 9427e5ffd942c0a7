#include "bus/can_socket.h"

#include <linux/can.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vartel {

int BindCanSocket(int fd, const std::string& name, int& ifindex, CanBindStep& failed) {
    failed = CanBindStep::kLookup;
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (name.empty() || name.size() >= sizeof ifr.ifr_name ||
        name.find('\0') != std::string::npos) {
        return -ENODEV;
    }
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        return -errno;
    }
    if (ifr.ifr_ifindex == 0) {
        return -ENODEV;
    }
    sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        failed = CanBindStep::kBind;
        return -errno;
    }
    ifindex = ifr.ifr_ifindex;
    return 0;
}

}  // namespace vartel
