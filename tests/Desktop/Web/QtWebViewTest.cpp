#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QTcpServer>
#include <QTcpSocket>

#include "Qt/QtTestHelpers.h"
#include "QtWebView.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

// An HTTP server on 127.0.0.1 that answers every request with the page of
// its path ("/missing" gets 404) and keeps the request lines.
class PageServer {
public:
    PageServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this]() {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s]() { answer(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_server.serverPort()); }
    std::vector<std::string> requests;

private:
    void answer(QTcpSocket* s)
    {
        m_buffers[s] += s->readAll();
        QByteArray& in = m_buffers[s];
        const int end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray line = in.left(in.indexOf("\r\n"));
        requests.push_back(line.toStdString());
        const bool missing = line.contains(" /missing ");
        const QByteArray page =
            line.contains(" /links ")
                ? "<html><body><a id='out' href='/elsewhere'>out</a>"
                  "<form name='captchaForm' method='post' action='/submitted'><input name='a' value='1'></form>"
                  "</body></html>"
                : "<html><body>page</body></html>";
        const QByteArray head = missing ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
        s->write(head + "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(page.size()) + "\r\n\r\n" + page);
        s->disconnectFromHost();
        m_buffers.erase(s);
    }
    QTcpServer m_server;
    std::map<QTcpSocket*, QByteArray> m_buffers;
};

std::string requestList(const std::vector<std::string>& requests)
{
    std::string all;
    for (const std::string& r : requests)
        all += r + "\n";
    return all;
}

TEST(QtWebViewTest, LoadsReportsHttpFailuresAsksBeforeFollowingAndSubmitsForms)
{
    PageServer server;
    ui::QtWebView view;
    // Where the engine cannot start the view has no page: say why, and call nothing through it.
    std::string why;
    ASSERT_NE(nullptr, view.widget()) << (ui::QtWebView::engineAvailable(&why), why);
    view.widget()->resize(400, 300);
    view.widget()->show();
    struct Load {
        bool ok;
        int status;
        std::string url;
    };
    std::vector<Load> loads;
    view.onLoadFinished([&](bool ok, int status, const std::string& url) { loads.push_back(Load{ok, status, url}); });

    const std::string file = zvtest::makeTempFile() + ".html";
    zvtest::writeWholeFile(file, "<html><body>offline banner</body></html>");
    view.loadFile(file);
    ASSERT_TRUE(spinUntil([&] { return loads.size() == 1; }, 30000));
    EXPECT_TRUE(loads[0].ok);
    std::remove(file.c_str());

    view.load(server.base() + "/missing");
    ASSERT_TRUE(spinUntil([&] { return loads.size() == 2; }, 30000));
    EXPECT_FALSE(loads[1].ok);
    EXPECT_EQ(404, loads[1].status);
    // No answer at all (a refused connection): -1, which the banner takes
    // for a failure to show its offline page for.
    view.load("http://127.0.0.1:1/banner");
    ASSERT_TRUE(spinUntil([&] { return loads.size() == 3; }, 30000));
    EXPECT_FALSE(loads[2].ok);
    EXPECT_EQ(-1, loads[2].status);
    loads.erase(loads.begin() + 2);

    std::vector<std::string> asked;
    view.setNavigationPolicy([&](const std::string& url) {
        asked.push_back(url);
        return ui::WebView::Navigation::Ignore;
    });
    view.load(server.base() + "/links");
    ASSERT_TRUE(spinUntil([&] { return loads.size() == 3; }, 30000));
    EXPECT_TRUE(loads[2].ok);
    view.widget()->page()->runJavaScript("document.getElementById('out').click();");
    ASSERT_TRUE(spinUntil([&] { return !asked.empty(); }, 30000));
    EXPECT_EQ(server.base() + "/elsewhere", asked[0]);

    view.submitForm("captchaForm");
    // Looked for among all the requests: the engine may fetch more of the
    // server (a page's icon) after the POST, and a loaded run takes both
    // in one turn of the event loop.
    ASSERT_TRUE(spinUntil(
        [&] {
            return std::find(server.requests.begin(), server.requests.end(), "POST /submitted HTTP/1.1") !=
                   server.requests.end();
        },
        30000))
        << requestList(server.requests);
    for (const std::string& r : server.requests)
        EXPECT_EQ(std::string::npos, r.find("/elsewhere")) << r;   // the ignored link was not followed
}

} // namespace ZV_UNIT_ID
