// What the server benches share: the CPU time a process has used (for the CPU time per request or
// message), and the listening socket a reference server inherits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace wyn::bench {

// CPU seconds (user and system) process aPid has used so far.
inline double ProcessCPUSeconds(pid_t aPid) {
    std::ifstream f("/proc/" + std::to_string(aPid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
    const size_t at = text.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream rest(text.substr(at + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// A socket listening on 127.0.0.1 at a port of the kernel's choice, without close-on-exec, for a
// server that takes it over as an inherited descriptor (h2o through its server-starter variable), so no
// port is guessed. The descriptor and aPort, or -1.
inline int InheritableLoopbackListener(int& aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    aPort = ntohs(a.sin_port);
    return fd;
}

} // namespace wyn::bench
