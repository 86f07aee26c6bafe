#pragma once

// The two servers the local-server benchmarks put side by side: ours on a
// net core of its own, and nginx as one foreground process without logs,
// both on a free port of 127.0.0.1.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVHttpTestServers.h"
#include "ZVHttpServer.h"
#include "ZVHttpServerListener.h"
#include "ZVNetCore.h"
#include "ZVSnifferServer.h"

// Our local HTTP server: a sniffer and the HTTP server over it, given their
// routes by `routes` (on the core's thread, with the core); made and torn
// down on the core's thread.
class ZVBenchLocalServer {
public:
    typedef boost::function<void(ZVHttpServer&, ZVNetCore&)> Routes;

    explicit ZVBenchLocalServer(const Routes& routes,
                                const boost::shared_ptr<ZVHttpServerListener>& owner =
                                    boost::shared_ptr<ZVHttpServerListener>(new NoOwner()))
        : m_core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()))
    {
        m_core->schedBlock(
            [this, &routes, owner] {
                m_sniffer.reset(new ZVSnifferServer(
                    *m_core, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)));
                boost::shared_ptr<ZVHttpServerListener> l(owner);
                m_server.reset(new ZVHttpServer(*m_core, l, m_sniffer.get()));
                routes(*m_server, *m_core);
                m_port = m_sniffer->getPort();
            },
            true);
    }
    ~ZVBenchLocalServer()
    {
        m_core->schedBlock(
            [this] {
                m_server.reset();
                m_sniffer.reset();
            },
            true);
        // What the server handed to deleteLater goes too.
        m_core->schedBlock([] {}, true);
        m_core->stopPolling();
    }

    ZVNetCore& core() { return *m_core; }
    unsigned short port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // An owner that hands nothing over.
    class NoOwner : public ZVHttpServerListener {
    public:
        void onSendHttpStream(ZVHttpReq*, const std::string&, const std::string&) override {}
    };

private:
    boost::scoped_ptr<ZVNetCore> m_core;
    boost::scoped_ptr<ZVSnifferServer> m_sniffer;
    boost::scoped_ptr<ZVHttpServer> m_server;
    unsigned short m_port = 0;
};

// nginx with one process, no access log, serving root() (files put there
// before the first request). `mainLines` go at the top of the
// configuration, `httpLines` into its http block and `serverLines` into the
// server block. Aborts when nginx does not start: a benchmark without its
// peer has nothing to say.
class ZVBenchNginx {
public:
    ZVBenchNginx(const std::string& mainLines, const std::string& httpLines, const std::string& serverLines)
    {
        const std::string d = m_dir.path();
        zvtest::runCommand("mkdir -p '" + root() + "' && chmod 755 '" + d + "' '" + root() + "'");
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
            m_port = zvtest::freePort("127.0.0.1");
            zvtest::writeWholeFile(m_dir.file("nginx.conf"),
                                   "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                   "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n" + mainLines +
                                   "events { worker_connections 4096; }\n"
                                   "http {\n  access_log off;\n"
                                   "  client_body_temp_path " + d + "/body; proxy_temp_path " + d + "/proxy;\n"
                                   "  fastcgi_temp_path " + d + "/fastcgi; uwsgi_temp_path " + d + "/uwsgi;\n"
                                   "  scgi_temp_path " + d + "/scgi;\n" + httpLines +
                                   "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n"
                                   "    root " + root() + ";\n" + serverLines + "  }\n}\n");
            m_proc.stop();
            if (!m_proc.start({"nginx", "-q", "-p", d, "-c", m_dir.file("nginx.conf")}))
                break;
            for (int i = 0; i < 400 && !m_ready && !m_proc.exited(); ++i) {
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket s(io);
                boost::system::error_code ec;
                s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), m_port), ec);
                // nginx listens before it writes its pid file, which the
                // benchmarks read for its processor time.
                m_ready = !ec && !pid().empty();
                if (!m_ready)
                    usleep(5000);
            }
        }
        if (!m_ready) {
            fprintf(stderr, "nginx did not start\n");
            abort();
        }
    }

    std::string root() const { return m_dir.file("www"); }
    unsigned short port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // The serving process (there is no master).
    std::string pid() const
    {
        std::string p = zvtest::readWholeFile(m_dir.file("nginx.pid"));
        while (!p.empty() && (p.back() == '\n' || p.back() == ' '))
            p.pop_back();
        return p;
    }

private:
    zvtest::TempDir m_dir;
    zvtest::ChildProcess m_proc;
    unsigned short m_port = 0;
    bool m_ready = false;
};
