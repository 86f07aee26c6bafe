#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QFile>
#include <stdlib.h>
#include <memory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "Qt/QtTestHelpers.h"
#include "QtWebView.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

// Pages on 127.0.0.1: links to a popup and to a package, a package file
// (application/x-zelvo), and a page whose script sends itself to a package.
class BannerServer {
public:
    BannerServer()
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
        QByteArray& in = m_buffers[s];
        in += s->readAll();
        if (in.indexOf("\r\n\r\n") < 0)
            return;
        const QByteArray line = in.left(in.indexOf("\r\n"));
        requests.push_back(line.toStdString());
        QByteArray type = "text/html", body = "<html><body>banner</body></html>";
        if (line.contains(" /links ")) {
            body = "<html><body style='margin:0'><a id='pop' href='/offer' target='_blank' "
                   "style='display:block;width:400px;height:100px'>offer</a>"
                   "<a id='pkg' href='/p/offer.zelvo'>package</a></body></html>";
        } else if (line.contains(".zelvo ")) {
            type = "application/x-zelvo";
            body = "d8:announce0:e";
        } else if (line.contains(" /pushy ")) {
            body = "<html><body><script>location.href='/p/pushed.zelvo';</script></body></html>";
        }
        s->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
        s->disconnectFromHost();
        m_buffers.erase(s);
    }
    QTcpServer m_server;
    std::map<QTcpSocket*, QByteArray> m_buffers;
};

TEST(RestrictedWebViewTest, KeepsNothingReadsNoFilesSavesNoDownloadAndOpensNoWindow)
{
    BannerServer server;
    ui::QtWebView view(nullptr, ui::QtWebView::Profile::Restricted);
    // Where the engine cannot start the view has no page: say why, and call nothing through it.
    std::string why;
    ASSERT_NE(nullptr, view.widget()) << (ui::QtWebView::engineAvailable(&why), why);
    view.widget()->resize(400, 200);
    view.widget()->show();
    EXPECT_TRUE(view.widget()->page()->profile()->isOffTheRecord());
    int loads = 0;
    view.onLoadFinished([&](bool, int, const std::string&) { ++loads; });
    std::vector<std::string> windows;
    view.onNewWindow([&](const std::string& url) { windows.push_back(url); });
    struct Download {
        std::string url, type;
        bool clicked;
    };
    std::vector<Download> downloads;
    view.onDownload([&](const std::string& url, const std::string& type, bool clicked) {
        downloads.push_back(Download{url, type, clicked});
    });
    std::vector<std::string> asked;
    view.setLoadPolicy([&](const std::string& url, bool) {
        asked.push_back(url);
        return url.find("/refused") == std::string::npos;
    });

    // A local page cannot read another local file.
    char tmpl[] = "/tmp/zvbannerXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    zvtest::writeWholeFile(dir + "/secret.txt", "secret");
    zvtest::writeWholeFile(dir + "/page.html",
                           "<html><body><script>var x=new XMLHttpRequest();"
                           "try{x.open('GET','secret.txt',false);x.send();document.title='read:'+x.responseText;}"
                           "catch(e){document.title='blocked';}</script></body></html>");
    view.loadFile(dir + "/page.html");
    ASSERT_TRUE(spinUntil([&] { return !view.widget()->title().isEmpty() && view.widget()->title() != "page.html"; },
                          30000));
    EXPECT_EQ("blocked", view.widget()->title().toStdString());

    // The load policy is asked before every load and can refuse one.
    view.load(server.base() + "/refused");
    ASSERT_TRUE(spinUntil([&] { return !asked.empty() && asked.back().find("/refused") != std::string::npos; }, 30000));
    const int before = loads;
    view.load(server.base() + "/links");
    ASSERT_TRUE(spinUntil([&] { return view.url().find("/links") != std::string::npos && loads > before; }, 30000));
    // The refused load's own end may be the one counted: the links are there
    // once the page's script sees them.
    // (Shared with the script's answer, which may come after this test.)
    auto linksThere = std::make_shared<bool>(false), asking = std::make_shared<bool>(false);
    ASSERT_TRUE(spinUntil([&] {
        if (!*linksThere && !*asking) {
            *asking = true;
            view.widget()->page()->runJavaScript("document.getElementById('pop') !== null && "
                                                 "document.getElementById('pkg') !== null",
                                                 [linksThere, asking](const QVariant& v) {
                                                     *linksThere = v.toBool();
                                                     *asking = false;
                                                 });
        }
        return *linksThere;
    }, 30000));
    for (const std::string& r : server.requests)
        EXPECT_EQ(std::string::npos, r.find("/refused")) << r;

    // A link to a new window, clicked by the user, reaches the handler; no
    // window opens. (A script's own popups are blocked.)
    view.widget()->page()->runJavaScript("document.getElementById('pop').click();");
    QApplication::processEvents();
    EXPECT_TRUE(windows.empty());
    ASSERT_TRUE(view.widget()->focusProxy());
    // A click the page's renderer takes before it has laid the page out hits
    // nothing (seen on a loaded machine): the user's click comes again.
    QElapsedTimer sinceClick;
    sinceClick.start();
    QTest::mouseClick(view.widget()->focusProxy(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    ASSERT_TRUE(spinUntil([&] {
        if (windows.empty() && sinceClick.elapsed() > 1000) {
            QTest::mouseClick(view.widget()->focusProxy(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
            sinceClick.restart();
        }
        return !windows.empty();
    }, 30000));
    EXPECT_EQ(server.base() + "/offer", windows[0]);

    // A package the user clicked to is reported as clicked and never saved.
    view.widget()->page()->runJavaScript("document.getElementById('pkg').click();");
    ASSERT_TRUE(spinUntil([&] { return !downloads.empty(); }, 30000));
    EXPECT_EQ(server.base() + "/p/offer.zelvo", downloads[0].url);
    EXPECT_EQ("application/x-zelvo", downloads[0].type);
    EXPECT_TRUE(downloads[0].clicked);

    // A page that sends itself to a package did not get the user's click.
    view.load(server.base() + "/pushy");
    ASSERT_TRUE(spinUntil([&] { return downloads.size() >= 2; }, 30000));
    EXPECT_EQ(server.base() + "/p/pushed.zelvo", downloads[1].url);
    EXPECT_FALSE(downloads[1].clicked);

    const QString saved = view.widget()->page()->profile()->downloadPath();
    EXPECT_FALSE(QFile::exists(saved + "/offer.zelvo"));
    EXPECT_FALSE(QFile::exists(saved + "/pushed.zelvo"));
    zvtest::runCommand("rm -rf '" + dir + "'");
}

} // namespace ZV_UNIT_ID
