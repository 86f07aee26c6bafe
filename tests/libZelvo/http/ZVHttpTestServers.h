#pragma once

// Real servers for the HTTP client tests, started by the test itself: a
// scripted python3 server and nginx, both on 127.0.0.2 (loopback, but not
// the address the pipelined client refuses), on ports the system picks.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZVTestCommand.h"
#include "ZVTestPorts.h"

extern char** environ;

namespace zvtest {

// A child process with its standard output on a pipe. Stopped (SIGTERM,
// then reaped) when destroyed.
class ChildProcess {
public:
    ChildProcess() : m_pid(-1), m_out(-1) {}
    ~ChildProcess() { stop(); }

    bool start(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (size_t i = 0; i < args.size(); ++i)
            argv.push_back(const_cast<char*>(args[i].c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, &argv[0], environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            m_pid = -1;
            return false;
        }
        m_out = fds[0];
        return true;
    }

    // One line of the child's output without its end; empty on time-out or
    // end of output.
    std::string readLine(int timeoutMs = 10000)
    {
        std::string line;
        while (m_out >= 0) {
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            char c;
            if (read(m_out, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }

    // A whole line of the child's output without its end, within the time.
    // False on time-out, when what came of the line so far waits for the
    // next call, and at the end of the output.
    bool nextLine(std::string* line, int timeoutMs)
    {
        while (m_out >= 0) {
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return false;
            char c;
            if (read(m_out, &c, 1) != 1)
                return false;
            if (c == '\n') {
                line->swap(m_pending);
                m_pending.clear();
                return true;
            }
            m_pending += c;
        }
        return false;
    }

    // Reaps the child when it has exited; its pid is never used again then.
    // One that is no child of ours any more (reaped elsewhere) is gone too.
    bool exited()
    {
        int status;
        if (m_pid > 0) {
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid || (r < 0 && errno == ECHILD))
                m_pid = -1;
        }
        return m_pid < 0;
    }

    // True once the child has exited by itself within the time.
    bool waitExit(int timeoutMs = 10000)
    {
        for (int waited = 0; !exited(); waited += 5) {
            if (waited >= timeoutMs)
                return false;
            usleep(5000);
        }
        return true;
    }

    // -1 once reaped or never started.
    pid_t pid() const { return m_pid; }

    // Asks the child to end and reaps it. A child may miss the signal:
    // nginx without its master process looks for it only between waits
    // for events, so one that lands just before it waits again goes unseen
    // until the next event, and a closed connection leaves none. So the
    // signal goes again each second once the child had its time to end
    // cleanly, and a child still there after half a minute is killed.
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            for (int waited = 0; !exited(); waited += 5) {
                if (waited >= 3000 && waited % 1000 == 0)
                    kill(m_pid, waited >= 30000 ? SIGKILL : SIGTERM);
                usleep(5000);
            }
        }
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
    }

private:
    pid_t m_pid;
    int m_out;
    std::string m_pending; // the start of a line nextLine has not finished
};

// A directory in the temporary directory, removed with its contents.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/zvhttpXXXXXX";
        m_path = mkdtemp(name) ? name : "";
        // nginx reads the files as its unprivileged worker user.
        chmod(m_path.c_str(), 0755);
    }
    ~TempDir()
    {
        if (!m_path.empty())
            runCommand("rm -rf '" + m_path + "'");
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// JSON text of bytes: code points 0-255 are the bytes to send.
inline std::string jsonText(const std::string& bytes)
{
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Builds the script of a ScriptedServer, one connection after the other.
class ServerScript {
public:
    ServerScript& connection()
    {
        m_conns.push_back(std::vector<std::string>());
        return *this;
    }
    ServerScript& expect(int n) { return step("{\"expect\": " + std::to_string(n) + "}"); }
    ServerScript& send(const std::string& bytes) { return step("{\"send\": " + jsonText(bytes) + "}"); }
    ServerScript& sendFile(const std::string& path, size_t n)
    {
        return step("{\"sendfile\": [" + jsonText(path) + ", " + std::to_string(n) + "]}");
    }
    ServerScript& hold() { return step("{\"hold\": true}"); }
    ServerScript& close() { return step("{\"close\": true}"); }
    std::string json() const
    {
        std::string out = "[";
        for (size_t i = 0; i < m_conns.size(); ++i) {
            out += i ? ", [" : "[";
            for (size_t k = 0; k < m_conns[i].size(); ++k)
                out += (k ? ", " : "") + m_conns[i][k];
            out += "]";
        }
        return out + "]";
    }

private:
    ServerScript& step(const std::string& s)
    {
        m_conns.back().push_back(s);
        return *this;
    }
    std::vector<std::vector<std::string> > m_conns;
};

#ifdef ZV_TEST_DATA_DIR
// The python3 server of tests/data/httpclients/scripted_server.py.
class ScriptedServer {
public:
    bool start(const ServerScript& script, const std::string& address = "127.0.0.2")
    {
        writeWholeFile(m_dir.file("script.json"), script.json());
        if (!m_proc.start({"/usr/bin/python3", ZV_TEST_DATA_DIR "/httpclients/scripted_server.py", address,
                           m_dir.file("script.json"), m_dir.file("log")}))
            return false;
        const std::string line = m_proc.readLine();
        m_port = static_cast<unsigned short>(atoi(line.c_str()));
        return m_port != 0;
    }
    unsigned short port() const { return m_port; }
    // The log once the script has run to its end.
    std::string finishedLog(int timeoutMs = 10000)
    {
        m_proc.waitExit(timeoutMs);
        return readWholeFile(m_dir.file("log"));
    }
    std::string log() { return readWholeFile(m_dir.file("log")); }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    ChildProcess m_proc;
    unsigned short m_port = 0;
};
#endif

// nginx serving the files of its www directory (on 127.0.0.2 unless told
// otherwise), in the foreground, with its configuration, pid and logs in a
// temporary directory. The access log lines read
// "<connection> <request number> <request> <status> <Host header>".
class NginxServer {
public:
    // Set before start: the address, more lines for the server block (such
    // as locations that redirect), and a certificate with its key for https.
    std::string address = "127.0.0.2";
    std::string serverConfig;
    std::string certFile, keyFile;

    bool start()
    {
        runCommand("mkdir -p '" + m_dir.file("www") + "' && chmod 755 '" + m_dir.file("www") + "'");
        const bool tls = !certFile.empty();
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freePort(address);
            const std::string d = m_dir.path();
            writeWholeFile(m_dir.file("nginx.conf"),
                           "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           // Wakes it each 100 ms: a stop signal that came just
                           // before it waited for events is seen then.
                           "timer_resolution 100ms;\n"
                           "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n"
                           "events { worker_connections 64; }\n"
                           "http {\n"
                           "  log_format zv '$connection $connection_requests \"$request\" $status $http_host';\n"
                           "  access_log " + d + "/access.log zv;\n"
                           "  client_body_temp_path " + d + "/body; proxy_temp_path " + d + "/proxy;\n"
                           "  fastcgi_temp_path " + d + "/fastcgi; uwsgi_temp_path " + d + "/uwsgi;\n"
                           "  scgi_temp_path " + d + "/scgi;\n"
                           "  keepalive_requests 10000; keepalive_timeout 60s;\n"
                           "  server {\n"
                           "    listen " + address + ":" + std::to_string(m_port) + (tls ? " ssl" : "") + ";\n" +
                           (tls ? "    ssl_certificate " + certFile + ";\n    ssl_certificate_key " + keyFile + ";\n"
                                : std::string()) +
                           "    root " + d + "/www;\n" + serverConfig +
                           "    location / { }\n"
                           "  }\n"
                           "}\n");
            m_proc.stop();
            if (!m_proc.start({"nginx", "-q", "-p", d, "-c", m_dir.file("nginx.conf")}))
                return false;
            if (waitListening())
                return true;
        }
        return false;
    }
    // A file of the www directory.
    void addFile(const std::string& name, const std::string& bytes)
    {
        writeWholeFile(m_dir.file("www/" + name), bytes);
        chmod(m_dir.file("www/" + name).c_str(), 0644);
    }
    // Where a file of the www directory lives, for content too big to pass
    // through addFile.
    std::string filePath(const std::string& name) const { return m_dir.file("www/" + name); }
    unsigned short port() const { return m_port; }
    std::string url(const std::string& path) const
    {
        return (certFile.empty() ? "http://" : "https://") + address + ":" + std::to_string(m_port) + path;
    }
    std::string accessLog() const { return readWholeFile(m_dir.file("access.log")); }
    // nginx logs a request after its answer went out: a client may have the
    // answer before the line is written. Waits for n lines (5 s at most).
    std::string accessLog(size_t lines) const
    {
        for (int i = 0; i < 1000; ++i) {
            const std::string log = accessLog();
            if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines)
                return log;
            usleep(5000);
        }
        return accessLog();
    }
    std::string errorLog() const { return readWholeFile(m_dir.file("error.log")); }
    void stop() { m_proc.stop(); }

private:
    bool waitListening()
    {
        for (int i = 0; i < 400; ++i) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), m_port), ec);
            if (!ec)
                return true;
            if (m_proc.exited())
                return false;   // it could not bind the port: try another one
            usleep(5000);
        }
        return false;
    }

    TempDir m_dir;
    ChildProcess m_proc;
    unsigned short m_port = 0;
};

} // namespace zvtest
