/*
 * Process, file, port and waiting helpers that the other test support builds on. Child programs
 * run in two ways: RunCommand() feeds one, collects its output and waits for its end, while
 * PeerProcess keeps one in the background with its output in a log file that the waiting methods
 * poll. Those methods share WaitUntil() and also stop when the peer has ended, so a crash does not
 * cost the full timeout. Several helpers read /proc and so need Linux. Guard objects undo in their
 * destructors what their constructors changed.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace wyn::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p =
            fs::temp_directory_path() / ("wyn-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so a name clash leads
        // to another draw rather than to sharing a folder.
        if (fs::create_directory(p, ec)) {
            FPath = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken write permission from the folder, and its entries could then not be
    // deleted. Errors go to ec because a destructor must not throw.
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(FPath, ec);
}

// A file that cannot be opened gives an empty string, not an error. Reading to the end instead of
// asking for the size also suits /proc files, which report size 0.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

FileSizeLimit::FileSizeLimit(unsigned long aBytes) {
    struct rlimit r;
    getrlimit(RLIMIT_FSIZE, &r);
    FOldSoft = r.rlim_cur;
    // Without this the kernel ends the process with SIGXFSZ instead of failing the write.
    FOldHandler = signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered: the hard one stays, so the destructor may raise the soft
    // limit again without privileges. The limit holds for the whole process, all threads included.
    r.rlim_cur = aBytes;
    setrlimit(RLIMIT_FSIZE, &r);
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit r;
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = FOldSoft;
    // The limit goes back before the signal handler; in the other order a write in between could
    // still end the process.
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, FOldHandler);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string SystemPython() {
    return "/usr/bin/python3";
}

std::string PeersDir() {
    return WYN_PEERS_DIR;
}

bool RunningUnderCI() {
    // CI services set CI to "true", "1", "yes" or a name of their own; only an empty value or an explicit
    // "no" means a developer's machine.
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    std::string v(ci);
    for (char& c : v)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

bool ToolAvailable(const std::string& tool) {
    // A name with a slash is a path and is not searched for, as execvp does it.
    if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    // Daemons live in sbin folders that a user's PATH may leave out.
    for (const char* d : {"/usr/sbin", "/sbin"})
        if (access((std::string(d) + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

namespace {
// The pointers lead into the strings of argv, which must therefore outlive the result. The closing
// null is how execvp finds the end.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}
} // namespace

// Standard output and standard error end up in one string, in the order they were written. The
// result is -1 for a command ended by a signal, the timeout's kill included, and 127 when it could
// not be executed.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
    int inPipe[2], outPipe[2];
    // Close-on-exec drops the child's spare pipe ends at exec, while the dup2 copies stay open.
    // Otherwise the child would itself hold the write end of its input and never see its end.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Made before the fork: the child of a threaded process may not allocate before exec (another
    // thread may have held the allocator's lock at the fork, and the child would wait for ever).
    auto a = Argv(argv);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        execvp(a[0], a.data());
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // buffers a second time.
        _exit(127);
    }
    close(inPipe[0]);
    // As long as the parent held this write end, the read loop below could not see the end of the
    // output.
    close(outPipe[1]);
    // Input is written from its own thread: with both in one thread, a child that fills the output
    // pipe before reading its input would leave both sides waiting for each other.
    std::thread writer([fd = inPipe[1], &input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        // Closing is what tells the child that its input is complete.
        close(fd);
    });
    CommandResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A blocking read would keep the loop from looking at the deadline while the child is silent.
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    bool killed = false;
    while (true) {
        ssize_t n = read(outPipe[0], buf, sizeof buf);
        if (n > 0) {
            r.Output.append(buf, size_t(n));
            continue;
        }
        // Zero means that no process holds the write end any more, so all output has been read.
        if (n == 0) break;
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(outPipe[0]);
    // The writer uses input by reference and must end before this function returns.
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Output goes to a file rather than a pipe: nobody has to drain it, so a talkative peer cannot
// block, and Log() can read it from the start each time.
PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/wyn-peer-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    FLogPath = tmpl;
    auto a = Argv(argv); // before the fork, as in RunCommand
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The peer leads its own process group, so Stop() can reach the processes it starts as
        // well.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(fd);
    // Set on both sides because either may run first after the fork; Stop() needs the group to
    // exist.
    setpgid(pid, pid);
    FPid = pid;
}

PeerProcess::~PeerProcess() {
    Stop();
    unlink(FLogPath.c_str());
}

// Also collects an ended peer. The pid is then forgotten, since the system may give it to another
// process that Stop() would otherwise signal.
bool PeerProcess::Running() {
    if (FPid <= 0) return false;
    int status;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return false;
    }
    return true;
}

void PeerProcess::Stop() {
    if (FPid <= 0) return;
    // The negative number addresses the whole group. The loop then allows 200 waits of 10 ms,
    // about two seconds, before SIGKILL.
    kill(-FPid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
}

std::string PeerProcess::Log() const {
    return ReadFileBytes(FLogPath);
}

bool PeerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    // The wait also succeeds when the peer ended, so the log is searched once more; this catches
    // text written just before the exit too.
    return WaitUntil([&] { return Log().find(text) != std::string::npos || !Running(); }, timeout) &&
           Log().find(text) != std::string::npos;
}

int PeerProcess::WaitForPort(const std::string& prefix, std::chrono::milliseconds timeout) {
    int port = 0;
    // True once the prefix and the whole number after it are in the log.
    auto found = [&] {
        std::string log = Log();
        size_t at = log.find(prefix);
        if (at == std::string::npos) return false;
        at += prefix.size();
        size_t end = log.find_first_not_of("0123456789", at);
        // Digits that run to the end of the log may be half written, such as "80" of "8080", so
        // some other character must follow. At most five digits keep stoi in range.
        if (end == std::string::npos || end == at || end - at > 5) return false;
        port = std::stoi(log.substr(at, end - at));
        return true;
    };
    // The second found() decides when the wait ended because the peer did, and sets port if its
    // last output held the number.
    if (!WaitUntil([&] { return found() || !Running(); }, timeout) || !found()) return 0;
    return port < 65536 ? port : 0;
}

namespace {
// The inodes of the sockets process `pid` holds open.
std::vector<std::string> SocketInodes(int pid) {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // The link reads like "socket:[12345]": 8 characters go in front and one behind, so 14 - 9
        // = 5 are kept, "12345".
        if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The local port of a listening socket among `inodes`, from /proc/net/tcp or tcp6; 0 when none.
int ListeningPortOf(const std::vector<std::string>& inodes) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadFileBytes(table));
        std::string line;
        std::getline(lines, line); // the column titles
        while (std::getline(lines, line)) {
            std::istringstream cols(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state != "0A") continue; // LISTEN
            if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            // The address column looks like "0100007F:1F90"; the part after the last colon is the
            // port in hexadecimal, here 8080.
            return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
        }
    }
    return 0;
}
} // namespace

// Looks at the sockets of the peer process itself, not at those of its children. Returns 0 when
// the peer ended or the time ran out.
int PeerProcess::WaitForListeningSocket(std::chrono::milliseconds timeout) {
    int port = 0;
    WaitUntil([&] { return (port = ListeningPortOf(SocketInodes(FPid))) != 0 || !Running(); }, timeout);
    return port;
}

// The socket is bound but never listens, so connections to the port are refused, and while it
// stays bound no other process is given that port.
RefusingLoopbackPort::RefusingLoopbackPort() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (FSocket >= 0) close(FSocket);
        throw std::runtime_error("cannot bind a loopback port");
    }
    FPort = ntohs(a.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
    close(FSocket);
}

// Returns a connected socket that the caller must close, or -1 when the connection failed.
int ConnectLoopback(int aPort) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(aPort));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int ThreadsNow() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        // Each thread has one entry named by its number; the test skips "." and "..".
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

namespace {

// The kernel's range for ephemeral ports: a port it handed out to one bind(0) goes to the next
// process's bind(0) or outgoing connection as soon as it is let go.
std::pair<int, int> EphemeralPortRange() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    // A failed extraction has already overwritten low or high, so the defaults are written out
    // again.
    if (!(in >> low >> high) || low > high) return {32768, 60999};
    return {low, high};
}

bool PortBindsOnEveryAddress(int aPort) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(aPort));
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return free;
}

} // namespace

int FreeLoopbackPort() {
    // Picked at random outside the ephemeral range, so that neither a connection's source port nor
    // another test process's bind(0) takes it between this check and the caller's bind; the tests of
    // parallel processes then meet only when two draw the same of some twenty thousand ports.
    const auto [low, high] = EphemeralPortRange();
    int first = 10000, last = low - 1;
    // With low = 32768 the range is 10000..32767 and stays. With low = 12000 just 2000 ports are
    // left below, so those above high are taken, for example 61000..65535.
    if (last - first < 4096) {
        first = high + 1;
        last = 65535;
    }
    if (last - first >= 4096) {
        static std::mt19937 draw(std::random_device{}() ^ uint32_t(getpid()));
        static std::mutex lock;
        for (int i = 0; i < 64; ++i) {
            int port;
            {
                // The generator is shared by all threads; the lock covers the draw and is released
                // before the bind.
                std::lock_guard<std::mutex> hold(lock);
                port = std::uniform_int_distribution<int>(first, last)(draw);
            }
            if (PortBindsOnEveryAddress(port)) return port;
        }
    }
    // Last resort: the kernel picks a port, which is let go again when this object is destroyed on
    // return.
    RefusingLoopbackPort port;
    return port.Port();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, since the condition may have come true during the final sleep; it also means
    // that a timeout of zero still tests once.
    return cond();
}

} // namespace wyn::test
