#pragma once

// Real peers for the TLS, proxy tunnel and HTTP client tests, started by the
// test on 127.0.0.1 and stopped when it ends: a test PKI made with the
// openssl tool, `openssl s_server`, tinyproxy and the scripted python peer.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "ZVTestPorts.h"

namespace zvhttptest {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    TempDir()
    {
        char tmpl[] = "/tmp/zvhttpXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline bool run(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA, a second unrelated CA, and server certificates (EC keys: quick to make).
struct TestPki {
    explicit TestPki(const TempDir& d) : dir(d)
    {
        ok = makeCa("ca") && makeCa("otherca") &&
             makeCert("good", "ca", "DNS:localhost,IP:127.0.0.1,DNS:split.test") &&
             makeCert("stranger", "otherca", "DNS:localhost,IP:127.0.0.1") &&
             makeCert("wrongname", "ca", "DNS:wrong.example");
    }
    bool makeCa(const std::string& name)
    {
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
                   name + "' -keyout " + dir.file(name + ".key") + " -out " + dir.file(name + ".pem"));
    }
    bool makeCert(const std::string& name, const std::string& ca, const std::string& san)
    {
        std::ofstream(dir.file(name + ".ext").c_str()) << "subjectAltName=" << san << "\n";
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
                   "' -keyout " + dir.file(name + ".key") + " -out " + dir.file(name + ".csr")) &&
               run("openssl x509 -req -days 2 -in " + dir.file(name + ".csr") + " -CA " + dir.file(ca + ".pem") +
                   " -CAkey " + dir.file(ca + ".key") + " -CAcreateserial -extfile " + dir.file(name + ".ext") +
                   " -out " + dir.file(name + ".pem"));
    }
    std::string cert(const std::string& name) const { return dir.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir.file(name + ".key"); }

    const TempDir& dir;
    bool ok;
};

// A child process whose output goes to a file; killed when the object goes.
class Process {
public:
    Process(const std::string& cmd, const std::string& outFile) : m_out(outFile), m_pid(-1)
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >" + outFile + " 2>&1 </dev/null").c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    ~Process()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    // True once the child has ended (it is reaped here, so its pid is not
    // killed later).
    bool exited()
    {
        if (m_pid <= 0 || m_reaped)
            return true;
        int status = 0;
        m_reaped = waitpid(m_pid, &status, WNOHANG) == m_pid;
        return m_reaped;
    }
    // Waits until the output holds `marker` and returns the rest of its line.
    bool waitFor(const std::string& marker, std::string* rest, unsigned int timeoutMs = 10000)
    {
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        for (;;) {
            const std::string out = readFile(m_out);
            const std::string::size_type at = out.find(marker);
            if (at != std::string::npos) {
                const std::string::size_type end = out.find('\n', at);
                if (end != std::string::npos) {
                    if (rest)
                        *rest = out.substr(at + marker.size(), end - at - marker.size());
                    return true;
                }
            }
            if (boost::get_system_time() > until)
                return false;
            boost::this_thread::sleep(boost::posix_time::milliseconds(5));
        }
    }
    std::string output() const { return readFile(m_out); }

private:
    std::string m_out;
    pid_t m_pid;
    bool m_reaped = false;
};

inline unsigned short freePort()
{
    return zvtest::freePort("127.0.0.1");
}

inline bool waitListening(unsigned short port, unsigned int timeoutMs = 10000)
{
    const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
    for (;;) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
        if (!ec)
            return true;
        if (boost::get_system_time() > until)
            return false;
        boost::this_thread::sleep(boost::posix_time::milliseconds(10));
    }
}

inline int serial()
{
    static int n = 0;
    return ++n;
}

// `openssl s_server -www` with the named certificate; answers each request
// with "HTTP/1.0 200 ok" and a status page.
struct SServer {
    SServer(const TempDir& dir, const TestPki& pki, const std::string& certName)
        : proc("openssl s_server -accept 127.0.0.1:0 -www -cert " + pki.cert(certName) + " -key " + pki.key(certName),
               dir.file("s_server-" + certName + "-" + std::to_string(serial()) + ".out")),
          port(0)
    {
        std::string rest;
        if (proc.waitFor("ACCEPT 127.0.0.1:", &rest))
            port = static_cast<unsigned short>(std::atoi(rest.c_str()));
    }
    Process proc;
    unsigned short port;
};

// tinyproxy as a CONNECT proxy on a free port, with extra configuration lines.
// The port is picked free and bound later, so another process may take it in
// between: tinyproxy then exits, and the start is tried on another port.
struct Tinyproxy {
    Tinyproxy(const TempDir& dir, const std::string& extra) : port(0), up(false)
    {
        // It writes its log as "nobody": the way there must be open to it.
        const std::string logDir = dir.file("tplog");
        boost::filesystem::create_directories(logDir);
        boost::filesystem::permissions(dir.path, boost::filesystem::add_perms | boost::filesystem::others_exe);
        boost::filesystem::permissions(logDir, boost::filesystem::all_all);
        for (int attempt = 0; attempt < 5 && !up; ++attempt) {
            port = freePort();
            const std::string n = std::to_string(serial());
            const std::string conf = dir.file("tinyproxy-" + n + ".conf");
            const std::string log = logDir + "/tinyproxy-" + n + ".log";
            std::ofstream(conf.c_str()) << "User nobody\nGroup nogroup\nPort " << port
                                        << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << log
                                        << "\"\nLogLevel Info\nAllow 127.0.0.1\nDisableViaHeader Yes\n" << extra;
            proc.reset(new Process("tinyproxy -d -c " + conf, dir.file("tinyproxy-" + n + ".out")));
            up = waitStarted(log);
        }
    }
    // Its log says when it accepts; an exit means the port was not to be had.
    bool waitStarted(const std::string& log)
    {
        const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(10);
        while (boost::get_system_time() < until) {
            if (readFile(log).find("Accepting connections") != std::string::npos)
                return waitListening(port);
            if (proc->exited())
                return false;
            boost::this_thread::sleep(boost::posix_time::milliseconds(5));
        }
        return false;
    }
    boost::shared_ptr<Process> proc;
    unsigned short port;
    bool up;
};

// The scripted python peer (tests/data/http/http_peer.py).
struct PyPeer {
    PyPeer(const TempDir& dir, const TestPki& pki)
        : proc("/usr/bin/python3 " ZV_TEST_DATA_DIR "/http/http_peer.py " + pki.cert("good") + " " + pki.key("good"),
               dir.file("pypeer.out")),
          port(0)
    {
        std::string rest;
        if (proc.waitFor("PORT ", &rest))
            port = static_cast<unsigned short>(std::atoi(rest.c_str()));
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    Process proc;
    unsigned short port;
};

} // namespace zvhttptest

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBufChain.h"
#include "ZVChannelListener.h"
#include "ZVTestSync.h"

namespace zvhttptest {

// Records a channel's events (core thread) for the test thread. onConnectHook
// runs inside onConnect (to write a request, as owners do).
class ChanRec : public ZVChannelListener {
public:
    ZVResult onData(ZVBufChain& data, unsigned long*) override
    {
        boost::mutex::scoped_lock lock(mutex);
        received += data.str(0);
        data.consume(data.size());
        cond.notify_all();
        return ZV_OK;
    }
    void onClose(ZVBufChain& data, ZVResult why, const std::string& text) override
    {
        boost::mutex::scoped_lock lock(mutex);
        received += data.str(0);
        ++closes;
        closeResult = why;
        closeText = text;
        cond.notify_all();
    }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }
    void onConnect() override
    {
        {
            boost::mutex::scoped_lock lock(mutex);
            ++connects;
            cond.notify_all();
        }
        if (onConnectHook)
            onConnectHook();
    }
    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs = 10000)
    {
        boost::mutex::scoped_lock lock(mutex);
        return zvtest::waitLocked(lock, cond, pred, timeoutMs);
    }
    bool waitClosed(unsigned int timeoutMs = 10000) { return waitUntil([this] { return closes > 0; }, timeoutMs); }
    std::string data()
    {
        boost::mutex::scoped_lock lock(mutex);
        return received;
    }

    boost::mutex mutex;
    boost::condition_variable cond;
    boost::function<void()> onConnectHook;
    int connects = 0;
    int closes = 0;
    ZVResult closeResult = static_cast<ZVResult>(0);
    std::string closeText;
    std::string received;
};

} // namespace zvhttptest
