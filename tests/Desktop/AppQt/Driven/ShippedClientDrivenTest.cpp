// The shipped `zelvo` as its user meets it, driven from outside: its own
// HOME and a session bus, the tests' service given with --service, transfers
// from a real seed through opentracker, its rows, buttons and alerts read
// through the accessibility bus and its input given with the X server's
// pointer and keyboard (ShippedClient.h).

#include <algorithm>
#include <chrono>
#include <thread>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include "AppQt/Driven/ShippedClient.h"
#include "ZVServiceTestSupport.h"
#include "ZVTestCommand.h"
#include "ZVTestPorts.h"
#include "ZVPackageTestSupport.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

using zvdriven::AccessibleTree;
using zvdriven::ShippedClient;

const char* const kNs = "http://127.0.0.1/services/0.8.0";

// The package's 40 hex digits as the service's 64-digit transfer id.
std::string serviceId(const std::string& hash)
{
    return std::string(24, '0') + QString::fromStdString(hash).toUpper().toStdString();
}

std::string item(const zvservicetest::TestService& s, const char* name)
{
    return std::string("<item xmlns=''><name>") + name + "</name><address>" + s.https(std::string("/services/") + name) +
           "</address></item>";
}

std::string answer(const std::string& name, const std::string& inner, const std::string& session = "")
{
    std::string a = "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
    if (!session.empty())
        a += ", \"session\": \"" + session + "\"";
    return a;
}

// A program the test started, stopped by its pid with the test.
struct Helper {
    QProcess p;
    explicit Helper(const QString& out)
    {
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setStandardOutputFile(out);
        m_out = out;
    }
    ~Helper()
    {
        if (p.state() != QProcess::NotRunning) {
            p.terminate();
            if (!p.waitForFinished(10000)) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    }
    QString output() const
    {
        QFile f(m_out);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool waitOutput(const QString& text, int ms) const
    {
        return zvtest::waitUntil([&] { return output().contains(text) || p.state() == QProcess::NotRunning; }, ms) &&
               output().contains(text);
    }

private:
    QString m_out;
};

class ShippedClientDriven : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing;
        ASSERT_TRUE(ShippedClient::toolsPresent(&missing)) << missing << " is missing";
        ASSERT_TRUE(service.up());
        ASSERT_TRUE(ShippedClient::enableAccessibility()) << "the accessibility bus did not answer";
        home = (work.path() / "home").string();
        QDir().mkpath(QString::fromStdString(home));
        client.reset(new ShippedClient(home));
    }

    // The service answers a guest's sign-in, and a download's start with
    // the tracker and a token for the package `hash` (none when empty).
    // Without `publishListed`, the service's list names no publish service
    // (a deployment that left it out).
    void scriptService(const std::string& hash, const std::string& tracker, bool publishListed = true)
    {
        std::string items;
        for (const char* n : {"SessionStart", "SessionEnd", "SessionKeepAlive", "DStart", "ReqToken", "DComplete",
                              "DInProgress", "DCancel", "PStart", "PComplete", "PCancel"})
            if (publishListed || std::string(n) != "PStart")
                items += item(service, n);
        ASSERT_TRUE(service.script("/services/FindServices",
                                   answer("FindServicesResult", "<Services>" + items + "</Services>")));
        ASSERT_TRUE(service.script(
            "/services/SessionStart",
            answer("SessionStartResult",
                   "<sessionId>s1</sessionId><userProfile><emails><item xmlns=''>guest@example.test</item>"
                   "</emails><fullName>Guest</fullName><userName>pebblyhut</userName></userProfile>"
                   // An installation the service knows: sending asks no captcha.
                   "<NodeIsVerified>true</NodeIsVerified>",
                   "h1")));
        if (hash.empty())
            return;
        const std::string grant =
            "<torrentId>" + serviceId(hash) + "</torrentId><tracker>" + tracker + "</tracker><token>tk</token>";
        ASSERT_TRUE(service.script("/services/DStart", answer("DStartResult", grant)));
        // A transfer resumed after a pause asks its token again.
        ASSERT_TRUE(service.script("/services/ReqToken", answer("ReqTokenResult", grant)));
        ASSERT_TRUE(service.script("/services/DComplete",
                                   answer("DCompleteResult", "<torrentId>" + serviceId(hash) + "</torrentId>")));
    }

    // The options a user has: the service, its namespace and CA, the local
    // server's port, the data folder and the banner server.
    QStringList options() const
    {
        return {"--service",
                QString::fromStdString(service.https("/services/FindServices")),
                "--service-namespace",
                kNs,
                "--service-ca",
                QString::fromStdString(service.pki.cert("ca")),
                "--port",
                QString::number(zvtest::freePort()),
                "--data",
                QString::fromStdString(home + "/ZelvoData"),
                "--banner",
                QString::fromStdString(service.http(""))};
    }

    // `bytes` random bytes in a new file.
    static bool writeRandom(const std::string& path, int bytes)
    {
        QFile f(QString::fromStdString(path));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        QByteArray b(bytes, Qt::Uninitialized);
        QRandomGenerator gen(0x2e1f0 + static_cast<quint32>(bytes));
        for (char& c : b)
            c = static_cast<char>(gen.generate() & 0xff);
        return f.write(b) == bytes;
    }

    // Packages `file` with zelvo-peer for the tracker on `trackerPort`;
    // the package's info hash, empty on a failure.
    std::string package(const std::string& file, const std::string& pkg, uint16_t trackerPort)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZV_PEER_TRACKER", QString("http://127.0.0.1:%1/announce").arg(trackerPort));
        p.setProcessEnvironment(env);
        p.start(ZV_PEER_PROGRAM, {"package", QString::fromStdString(file), QString::fromStdString(pkg)});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return std::string();
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QRegularExpressionMatch m = QRegularExpression("package ([0-9a-f]{40})").match(out);
        return m.hasMatch() ? m.captured(1).toStdString() : std::string();
    }


    // Where the alert shown is, as it shows now.
    QRect alertBox() const
    {
        const AccessibleTree t = client->tree();
        const int a = t.find("alert");
        return a < 0 ? QRect() : t.at(a).box;
    }

    // The button `name` in the same bar as the list's controls: the one
    // shown, as each list has its own bar.
    static int buttonOf(const AccessibleTree& t, const QString& name)
    {
        return t.find("push button", name);
    }

    // What a failure names besides the screen: the service's requests and
    // the client's warnings and errors.
    std::string diagnosis() const
    {
        std::string out = "service saw:";
        for (const std::string& line : service.received())
            out += " " + zvservicetest::field(line, "path");
        out += "\nthe client's log:\n" +
               zvtest::runCommand("grep -a ' [EW]:' '" + home + "/ZelvoData/dat/zelvo.log' | tail -20").out;
        return out;
    }

    // The composer open with `file`: signed in, the user types the recipient
    // and presses Send, fills the sender sheet a first send asks (the
    // name and address) and presses Send again.
    void sendFromComposer(const char* file, const char* recipient)
    {
        AccessibleTree t;
        ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
            const int composer = now.find("filler", "Zelvo Composer");
            return composer >= 0 && now.find("list item", QString::fromUtf8(file), composer) >= 0 && now.composerField("To:") >= 0;
        }, 30000, &t)) << "no composer with the file:\n" << t.dump();

        // Signed in (sending is open in the main window) before the user sends.
        ASSERT_TRUE(service.waitReceived("/services/SessionStart", 1, 30000)) << "the client never signed in";
        ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) {
            const int send = now.find("push button", "Send New");
            return send >= 0 && now.at(send).has("enabled");
        }, 15000, &t)) << t.dump();

        // The user types the recipient and sends.
        ASSERT_TRUE(client->raise("Zelvo Composer"));
        ASSERT_TRUE(client->click(t.at(t.composerField("To:")).centre()));
        ASSERT_TRUE(client->type(recipient));
        ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
            const int to = now.composerField("To:");
            return to >= 0 && now.at(to).text == QString::fromUtf8(recipient);
        }, 10000, &t)) << "the recipient was not typed in:\n" << t.dump();
        const int send = t.find("push button", "Send", t.find("filler", "Zelvo Composer"));
        ASSERT_GE(send, 0) << t.dump();
        ASSERT_TRUE(client->click(t.at(send).centre()));
        // A first send asks who sends: the user's name and address.
        ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) { return now.find("dialog", "My Info") >= 0; }, 15000,
                                    &t))
            << "no sender sheet:\n" << t.dump();
        const int sheet = t.find("dialog", "My Info");
        const int name = t.find("text", "Full name:", sheet), address = t.find("text", "E-mail address:", sheet);
        ASSERT_TRUE(name >= 0 && address >= 0) << t.dump();
        const QPoint nameAt = t.at(name).centre(), addressAt = t.at(address).centre();
        ASSERT_TRUE(client->click(nameAt) && client->type("Ann Sender"));
        ASSERT_TRUE(client->click(addressAt) && client->type("ann@example.test"));
        ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
            const int d = now.find("dialog", "My Info");
            const int a = d < 0 ? -1 : now.find("text", "E-mail address:", d);
            return a >= 0 && now.at(a).text == "ann@example.test";
        }, 10000, &t)) << t.dump();
        ASSERT_TRUE(client->click(t.at(t.find("push button", "OK", t.find("dialog", "My Info"))).centre()));
        // The sheet takes the identity; the user presses Send again.
        ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) { return now.find("dialog", "My Info") < 0; }, 10000,
                                    &t))
            << t.dump();
        ASSERT_TRUE(client->click(t.at(t.find("push button", "Send", t.find("filler", "Zelvo Composer"))).centre()));
    }

    // The screen inside `box` (of the window titled `title`, raised first)
    // kept as the artefact `file` and compared with its reference image
    // (tests/data/desktop/shipped); a failure for each difference. A window
    // the accessibility tree already knows may not be raised or painted yet
    // (no window manager orders them here): the screen is read again until
    // it matches or ten seconds have passed.
    void compareScreen(const QString& title, const QRect& box, const QString& file)
    {
        compareScreen(title, [box] { return box; }, file);
    }
    // The same for the box `where` finds in the tree read anew at each look
    // (an alert is placed over its window only once it shows).
    void compareScreen(const QString& title, const std::function<QRect()>& where, const QString& file)
    {
        const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/shipped/") + file);
        QImage shot;
        double share = 1.0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (!title.isEmpty())
                client->raise(title);
            const QRect box = where();
            // An alert has no title: the window where it is comes up.
            if (title.isEmpty() && !box.isEmpty())
                client->raiseAt(box);
            shot = box.isEmpty() ? QImage() : ShippedClient::grab(box);
            share = reference.isNull() || shot.isNull() ? 1.0 : zvdriven::differingShare(shot, reference);
            if (share <= 0.03 || (reference.isNull() && !shot.isNull()))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        ShippedClient::keep(shot, file);
        if (reference.isNull())
            ADD_FAILURE() << file.toStdString() << ": no reference image (the artefact is under Desktop/artefacts)";
        else if (shot.isNull())
            ADD_FAILURE() << file.toStdString() << ": nothing to compare (the window went)";
        else if (share > 0.03)
            ADD_FAILURE() << file.toStdString() << ": differs from its reference in " << share << " of its pixels";
    }

    // The window titled `title`, once shown: its image kept and compared,
    // its texts measured. The tree read.
    AccessibleTree shoot(const QString& title, const QString& file)
    {
        AccessibleTree now;
        if (!client->waitFor([&](const AccessibleTree& x) { return x.window(title) >= 0; }, 15000, &now)) {
            ADD_FAILURE() << "no window '" << title.toStdString() << "':\n" << now.dump();
            return now;
        }
        const int w = now.window(title);
        for (const std::string& cut : now.cutTexts(w))
            ADD_FAILURE() << file.toStdString() << ": " << cut;
        compareScreen(title, now.at(w).box, file);
        return now;
    }

    // Waits for the window titled `title` to be the toolkit's active one
    // (after raising and focusing it): the X server's focus moves at once,
    // the toolkit's active window only once it has read the focus event,
    // and a key or a click given before then goes astray.
    bool activate(const QString& title) { return client->activate(title); }

    // Closes the window titled `title` with Ctrl+W, as a Linux desktop's
    // windows close; a failure when it stays.
    void closeWindow(const QString& title)
    {
        if (client->tree().window(title) < 0)
            return;
        // Pressed again, as a user would, if a loaded machine still lost it;
        // never pressed unconfirmed: a Ctrl+W the main window got would
        // close the main window instead.
        for (int press = 0; press < 3; ++press) {
            if (!activate(title))
                continue;
            if (client->tree().window(title) < 0)
                return;
            client->key("ctrl+w");
            if (client->waitFor([&](const AccessibleTree& x) { return x.window(title) < 0; }, 5000))
                return;
        }
        ADD_FAILURE() << "Ctrl+W left '" << title.toStdString() << "' open";
    }

    // In the preferences window (titled for its pane `from`), the user
    // clicks the toolbar's button `to`; true once the window shows that
    // pane (its title).
    bool switchPane(const QString& from, const QString& to)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!activate(from))
                return false;
            AccessibleTree t = client->tree();
            // The toolbar's pane buttons are checkable (a pane has buttons
            // of the same names).
            const int w = t.window(from);
            const int bar = w < 0 ? -1 : t.find("tool bar", QString(), w);
            const int button = bar < 0 ? -1 : t.find("check box", to, bar);
            if (button < 0) {
                ADD_FAILURE() << "no toolbar button '" << to.toStdString() << "':\n" << t.dump();
                return false;
            }
            client->click(t.at(button).centre());
            if (client->waitFor([&](const AccessibleTree& x) { return x.window(to) >= 0; }, 5000))
                return true;
            paneClicksLost.push_back(to.toStdString());
        }
        return false;
    }
    std::vector<std::string> paneClicksLost;

    zvtest::ScratchDir work;
    zvservicetest::TestService service;
    std::string home;
    std::unique_ptr<ShippedClient> client;
};

// A download from a real seed, slow enough to watch: the user clicks its
// row, which stays selected through 30 s of progress (every progress event
// used to reset the list and drop the selection within a second); then
// Pause and Resume, with no new click, act on that row: the transfer says
// it is paused and its bytes stop, then it goes on and completes with the
// seed's bytes.
TEST_F(ShippedClientDriven, ASelectedDownloadStaysSelectedAndPauseThenResumeActOnIt)
{
    const std::string src = (work.path() / "src").string();
    QDir().mkpath(QString::fromStdString(src));
    ASSERT_TRUE(writeRandom(src + "/movie.bin", 4000000));
    const std::string want = zvdriven::sha256Of(src + "/movie.bin");
    const uint16_t trackerPort = zvtest::freePort();
    const std::string pkg = (work.path() / "Holiday.zelvo").string();
    const std::string hash = package(src + "/movie.bin", pkg, trackerPort);
    ASSERT_EQ(40u, hash.size()) << "zelvo-peer made no package";
    zvtrackertest::Opentracker tracker({hash}, trackerPort);
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    // Some 100 kB/s: the download lasts about 40 s.
    Helper seed(QString::fromStdString((work.path() / "seed.out").string()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZV_PEER_TRACKER", QString::fromStdString(tracker.announceUrl()));
    env.insert("ZV_PEER_BIND", "127.0.0.1");
    env.insert("ZV_PEER_UPLOAD_CAP", "100000");
    env.insert("ZV_PEER_LOOPBACK_INTERNET", "1");
    seed.p.setProcessEnvironment(env);
    seed.p.start(ZV_PEER_PROGRAM, {"seed", QString::fromStdString(pkg), QString::fromStdString(src),
                                   QString::number(zvtest::freePort())});
    ASSERT_TRUE(seed.waitOutput("seeding ", 30000)) << seed.output().toStdString();
    scriptService(hash, tracker.announceUrl());

    // The package opened from the command line, as a file manager opens it.
    ASSERT_TRUE(client->start(options() << QString::fromStdString(pkg)));
    const QString received = "Packages you received";
    AccessibleTree t;
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
        const int r = now.rowOf(received, "Holiday");
        return r >= 0 && now.at(r).name.contains("KB/s");
    }, 30000, &t)) << "no download under way:\n" << t.dump();

    // The user clicks the row.
    int row = t.rowOf(received, "Holiday");
    ASSERT_TRUE(client->click(t.at(row).centre()));
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
        const int r = now.rowOf(received, "Holiday");
        return r >= 0 && now.at(r).has("selected");
    }, 10000, &t)) << "the click selected nothing:\n" << t.dump();

    // 30 s of progress: every look finds it selected.
    QElapsedTimer span;
    span.start();
    QStringList seen;
    int looks = 0, lost = 0;
    while (span.elapsed() < 30000) {
        const qint64 lookStart = span.elapsed();
        t = client->tree();
        row = t.rowOf(received, "Holiday");
        ASSERT_GE(row, 0) << "the row went:\n" << t.dump();
        ++looks;
        if (!t.at(row).has("selected"))
            ++lost;
        if (seen.isEmpty() || seen.back() != t.at(row).name)
            seen << t.at(row).name;
        // As long again before the next look: the client refreshes the row
        // every second, and each look is as much its work as the reader's.
        QThread::msleep(static_cast<unsigned long>(span.elapsed() - lookStart));
    }
    EXPECT_EQ(0, lost) << "of " << looks << " looks";
    EXPECT_GE(seen.size(), 10) << "too little progress to watch: " << seen.join(" | ").toStdString();
    // A screen reader reads the row's progress bar too: its value grows
    // with the download.
    const QRegularExpression bar(", progress (\\d+)%");
    const QRegularExpressionMatch first = bar.match(seen.front()), last = bar.match(seen.back());
    ASSERT_TRUE(first.hasMatch() && last.hasMatch()) << "no progress bar value in the row's text: "
                                                     << seen.front().toStdString() << " | "
                                                     << seen.back().toStdString();
    EXPECT_LT(first.captured(1).toInt(), last.captured(1).toInt()) << seen.join(" | ").toStdString();
    ASSERT_FALSE(t.at(row).name.contains("100%")) << "the download ended before the 30 s: "
                                                  << t.at(row).name.toStdString();

    // Pause, with no click on the row.
    int pause = buttonOf(t, "Pause");
    ASSERT_GE(pause, 0) << t.dump();
    ASSERT_TRUE(t.at(pause).has("enabled")) << "Pause is disabled with the row selected";
    ASSERT_TRUE(client->click(t.at(pause).centre()));
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
        const int r = now.rowOf(received, "Holiday");
        return r >= 0 && now.at(r).name.contains("Paused");
    }, 10000, &t)) << "the row never said it was paused:\n" << t.dump();
    row = t.rowOf(received, "Holiday");
    EXPECT_TRUE(t.at(row).has("selected")) << "pausing the row lost its selection";
    // Its bytes stop: the partial file holds as much after the client's
    // next refreshes as when it said it was paused.
    const QString partial = QString::fromStdString(home + "/Zelvo Packages/movie.bin.downloading");
    const qint64 heldAtPause = QFileInfo(partial).size();
    const QString pausedText = t.at(row).name;
    for (int i = 0; i < 5; ++i) {
        t = client->tree();
        row = t.rowOf(received, "Holiday");
        ASSERT_GE(row, 0);
        EXPECT_EQ(pausedText, t.at(row).name);
    }
    EXPECT_EQ(heldAtPause, QFileInfo(partial).size());

    // Resume: the same button, now named for it, on the same row.
    const int resume = buttonOf(t, "Resume");
    ASSERT_GE(resume, 0) << "no Resume button:\n" << t.dump();
    ASSERT_TRUE(t.at(resume).has("enabled"));
    ASSERT_TRUE(client->click(t.at(resume).centre()));
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
        const int r = now.rowOf(received, "Holiday");
        return r >= 0 && !now.at(r).name.contains("Paused") && now.at(r).has("selected");
    }, 10000, &t)) << "resuming did not act on the selected row:\n" << t.dump();
    const std::string done = home + "/Zelvo Packages/movie.bin";
    ASSERT_TRUE(zvtest::waitUntil([&] { return zvdriven::sha256Of(done) == want; }, 60000))
        << "the download never completed with the seed's bytes:\n" << client->tree().dump();
    ShippedClient::keep(ShippedClient::grab(QRect(0, 0, 800, 640)), "shipped-download-resumed.png");
    EXPECT_TRUE(client->stop());
}

// The service cannot be reached at the start (nothing listens where the
// user's --service points): within 5 s the client says its sign-in failed
// (the service's address was never found, and that refusal used to be
// dropped: no alert, no retry, "Send New" disabled for good). Once the
// service answers there, the client signs in by itself.
TEST_F(ShippedClientDriven, AnUnreachableServiceIsToldWithin5sAndTheClientSignsInOnceItIsBack)
{
    ASSERT_EQ(0, zvtest::runCommand("socat -V").exitCode) << "socat is missing";
    scriptService("", "");
    const uint16_t port = zvtest::freePort();
    QStringList args = options();
    args[1] = QString("https://127.0.0.1:%1/services/FindServices").arg(port);
    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(client->start(args));
    AccessibleTree t;
    ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) { return now.find("alert") >= 0; }, 15000, &t))
        << "no alert:\n" << t.dump();
    EXPECT_LE(sinceStart.elapsed(), 5000);
    const int alert = t.find("alert");
    EXPECT_EQ("Sign In Failed!", t.at(alert).name.toStdString());
    for (const std::string& cut : t.cutTexts(alert))
        ADD_FAILURE() << "the alert: " << cut;
    compareScreen(QString(), [this] { return alertBox(); }, "shipped-unreachable-service-alert.png");
    EXPECT_TRUE(service.received("/services/SessionStart").empty());

    // The service back where the client looks for it.
    Helper relay(QString::fromStdString((work.path() / "relay.out").string()));
    relay.p.start("socat", {QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                            QString("TCP:127.0.0.1:%1").arg(service.httpsPort)});
    ASSERT_TRUE(relay.p.waitForStarted(5000));
    ASSERT_TRUE(service.waitReceived("/services/SessionStart", 1, 45000)) << "the client never signed in";
    // Signed in: sending is open to the user, and what said the sign-in
    // failed has gone with the failure (the sign-in window and its alerts
    // used to stay, two stacked once a silent retry had failed too).
    EXPECT_TRUE(client->waitFor([](const AccessibleTree& now) {
        const int send = now.find("push button", "Send New");
        return send >= 0 && now.at(send).has("enabled");
    }, 15000, &t)) << t.dump();
    EXPECT_TRUE(client->waitFor([](const AccessibleTree& now) {
        return !now.empty() && now.find("alert") < 0 && now.window("Sign In") < 0;
    }, 10000, &t)) << "signed in, and still told it failed:\n" << t.dump();
    EXPECT_TRUE(client->stop());
}

// The service's list names no publish service: the user's send is refused
// before it leaves (it used to stay at 0 % with nothing said, "Unknown
// service address for service Publish" in the log only). The sender is
// told, and the Sent row says the send failed.
TEST_F(ShippedClientDriven, ASendWhosePublishServiceHasNoAddressIsToldAndItsRowSaysSo)
{
    const std::string films = home + "/Films";
    QDir().mkpath(QString::fromStdString(films));
    ASSERT_TRUE(writeRandom(films + "/clip.bin", 300000));
    scriptService("", "", false);
    ASSERT_TRUE(client->start(options() << "clip.bin", QString::fromStdString(films)));
    sendFromComposer("clip.bin", "bob@example.test");
    ASSERT_FALSE(HasFatalFailure());
    AccessibleTree t;
    ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) {
        const int a = now.find("alert");
        return a >= 0 && now.at(a).name == "Send email failed!";
    }, 30000, &t)) << "the sender was not told:\n" << t.dump() << diagnosis();
    const int alert = t.find("alert");
    EXPECT_GE(t.find("label", "Could not send email.", alert), 0) << t.dump();
    compareScreen(QString(), [this] { return alertBox(); }, "shipped-send-failed-alert.png");
    EXPECT_TRUE(service.received("/services/PStart").empty());
    ASSERT_TRUE(client->click(t.at(t.find("push button", "OK", alert)).centre()));
    ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) { return !now.empty() && now.find("alert") < 0; },
                                10000, &t))
        << t.dump();

    // The Sent row names the failure.
    ASSERT_TRUE(client->waitSentRow("clip.bin", QRegularExpression("Publish failed; retry"), 15000, &t))
        << "the Sent row does not say the send failed:\n" << t.dump();
    EXPECT_TRUE(client->stop());
}

// "zelvo big.bin" typed in the file's folder: the composer opens with it,
// the user types the recipient and presses Send; the client packages,
// publishes and seeds the package (a relative name used to be mailed and
// never seeded, the Sent row at 0 % for good), zelvod, signed in to the
// same service, downloads it whole, and the sender's Sent row reads 100 %.
TEST_F(ShippedClientDriven, ASendStartedWithARelativeNameIsReceivedWholeAndTheSentRowReadsComplete)
{
    ASSERT_EQ(0, zvtest::runCommand("curl --version").exitCode) << "curl is missing";
    const std::string films = home + "/Films";
    QDir().mkpath(QString::fromStdString(films));
    ASSERT_TRUE(writeRandom(films + "/big.bin", 3000000));
    const std::string want = zvdriven::sha256Of(films + "/big.bin");
    const uint16_t trackerPort = zvtest::freePort();
    const std::string trackerUrl = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
    scriptService("", "");
    // Each start names the package the request names. The publication
    // waits until the tracker knows the package, whose hash the request
    // tells first.
    const std::string grant = "<torrentId>{torrentId}</torrentId><tracker>" + trackerUrl + "</tracker><token>tk</token>";
    ASSERT_TRUE(service.script("/services/PStart", answer("PStartResult", grant) + ", \"hold\": true"));
    ASSERT_TRUE(service.script("/services/DStart", answer("DStartResult", grant)));
    ASSERT_TRUE(service.script("/services/ReqToken", answer("ReqTokenResult", grant)));

    ASSERT_TRUE(client->start(options() << "big.bin", QString::fromStdString(films)));
    sendFromComposer("big.bin", "bob@example.test");
    ASSERT_FALSE(HasFatalFailure());
    AccessibleTree t;
    ASSERT_TRUE(service.waitReceived("/services/PStart", 1, 30000)) << "nothing was published:\n" << diagnosis();
    const std::string publish = service.received("/services/PStart").at(0);
    const std::string hash = zvservicetest::field(publish, "packageInfoHash");
    ASSERT_EQ(40u, hash.size()) << publish;
    EXPECT_NE(std::string::npos, zvservicetest::field(publish, "body").find("bob@example.test"));
    zvtrackertest::Opentracker tracker({hash}, trackerPort);
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    ASSERT_TRUE(service.release("/services/PStart"));

    // The package the sender keeps, served to the receiver as a link.
    std::string packageFile;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        QDirIterator it(QString::fromStdString(home), {"*.zelvo"}, QDir::Files, QDirIterator::Subdirectories);
        if (it.hasNext())
            packageFile = it.next().toStdString();
        return !packageFile.empty();
    }, 30000)) << "the sender kept no package file";
    ASSERT_TRUE(service.script("/pkg/Holiday.zelvo", "\"file\": \"" + packageFile + "\""));

    // The receiver: zelvod signed in to the same service.
    const std::string recv = (work.path() / "receiver").string();
    QDir().mkpath(QString::fromStdString(recv));
    zvtest::writeWholeFile(recv + "/login", "bob@example.test\npw\n");
    const uint16_t zport = zvtest::freePort();
    Helper zelvod(QString::fromStdString(recv + "/zelvod.out"));
    zelvod.p.start(ZV_ZELVOD_PROGRAM,
                   {"--data", QString::fromStdString(recv + "/data"), "--port", QString::number(zport), "--service",
                    QString::fromStdString(service.https("/services/FindServices")), "--service-namespace", kNs,
                    "--service-ca", QString::fromStdString(service.pki.cert("ca")), "--login-file",
                    QString::fromStdString(recv + "/login"), "--fetch-loopback"});
    const std::string rest = "http://127.0.0.1:" + std::to_string(zport) + "/rest/";
    ASSERT_TRUE(zvtest::waitUntil([&] {
        return zvtest::runCommand("curl -s -m 2 " + rest + "loginStatus").out.find("LoggedIn") != std::string::npos;
    }, 30000)) << "zelvod did not sign in: " << zelvod.output().toStdString();
    const std::string link = QUrl::toPercentEncoding(QString::fromStdString(service.http("/pkg/Holiday.zelvo")))
                                 .toStdString();
    const zvtest::CommandResult started =
        zvtest::runCommand("curl -s -m 30 '" + rest + "transfer.start?type=download&packageUrl=" + link + "'");
    ASSERT_NE(std::string::npos, started.out.find("\"statusId\"")) << started.out;
    std::string got;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        QDirIterator it(QString::fromStdString(recv + "/data"), {"big.bin"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const std::string path = it.next().toStdString();
            if (zvdriven::sha256Of(path) == want) {
                got = path;
                return true;
            }
        }
        return false;
    }, 60000)) << "the receiver never held the file whole: " << started.out << "\n"
               << zvtest::runCommand("curl -s -m 5 " + rest + "transfer.statusList").out;
    // Its completion report reached the service, for the download it started.
    ASSERT_TRUE(service.waitReceived("/services/DComplete", 1, 30000)) << zelvod.output().toStdString();
    ASSERT_FALSE(service.received("/services/DStart").empty());
    EXPECT_EQ(zvservicetest::field(service.received("/services/DStart").at(0), "torrentId"),
              zvservicetest::field(service.received("/services/DComplete").at(0), "torrentId"));

    // The sender's Sent list: the row reads delivered, its progress ("0.0Bytes
    // of 2.9MB (0%)" while it goes) given way to the date it completed.
    ASSERT_TRUE(client->waitSentRow("big.bin", QRegularExpression("^big\\.bin, \\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d[AP]M, bob@example\\.test$"), 30000, &t))
        << "the Sent row never read complete:\n" << t.dump();
    ShippedClient::keep(ShippedClient::grab(QRect(0, 0, 800, 640)), "shipped-sent-complete.png");
    EXPECT_TRUE(client->stop());
}

// Five minutes signed in with the shipped defaults (the reachability check
// every 10 s on the service's host, the keep-alive, the banner): one session
// from start to end, no offline alert, sending open the whole time.
TEST_F(ShippedClientDriven, StaysOnlineForFiveMinutes)
{
    scriptService("", "");
    ASSERT_TRUE(client->start(options()));
    ASSERT_TRUE(service.waitReceived("/services/SessionStart", 1, 30000)) << "the client never signed in";
    auto online = [](const AccessibleTree& now) {
        const int send = now.find("push button", "Send New");
        return send >= 0 && now.at(send).has("enabled");
    };
    AccessibleTree t;
    ASSERT_TRUE(client->waitFor(online, 15000, &t)) << t.dump();
    QElapsedTimer span;
    span.start();
    qint64 lastLook = 0, longestGap = 0;
    while (span.elapsed() < 300000) {
        t = client->tree();
        ASSERT_EQ(QProcess::Running, client->process().state());
        ASSERT_LT(t.find("alert"), 0) << "an alert after " << span.elapsed() / 1000 << " s:\n" << t.dump();
        // A read that met the window while it changed may miss the button:
        // offline is judged on a state that holds for a reachability check's
        // interval (10 s), which a failed check would hold until the next.
        if (!online(t)) {
            ASSERT_TRUE(client->waitFor(online, 10000, &t))
                << "offline after " << span.elapsed() / 1000 << " s:\n" << t.dump();
        }
        ASSERT_EQ(0u, service.received("/services/SessionEnd").size()) << span.elapsed() / 1000 << " s";
        ASSERT_EQ(1u, service.received("/services/SessionStart").size()) << span.elapsed() / 1000 << " s";
        longestGap = std::max(longestGap, span.elapsed() - lastLook);
        lastLook = span.elapsed();
        // A look every two seconds: the checks run every ten, an offline
        // state holds for one's interval and an alert until it is answered,
        // so either is seen several times over; each look costs the client
        // as much work as the reader.
        QThread::msleep(2000);
    }
    // Every reachability check's interval was looked at, however slowly a
    // loaded machine reads the window.
    EXPECT_LT(longestGap, 10000) << "the window went unread for " << longestGap << " ms";
    EXPECT_TRUE(client->stop());
    EXPECT_TRUE(service.waitReceived("/services/SessionEnd", 1));
}

// Every window of the shipped client as the user opens it (the toolbar, the
// menus, a row's Info button), each kept as an artefact and compared with
// its reference image (tests/data/desktop/shipped), none with a text cut off
// by its widget, and each closed again with Ctrl+W as a Linux desktop's
// windows are. Three starts, each a few windows, so that a loaded machine
// reads each within its time: the main window, the composer, About and
// Report a Problem; each pane of the preferences; the information of a
// package the user opened.
class ShippedClientScreens : public ShippedClientDriven {
protected:
    // Signed in, "Send New" enabled; `args` after the user's options.
    void startSignedIn(const QStringList& args = QStringList())
    {
        ASSERT_TRUE(client->start(options() << args));
        ASSERT_TRUE(service.waitReceived("/services/SessionStart", 1, 30000)) << "the client never signed in";
        AccessibleTree t;
        ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) {
            const int send = now.find("push button", "Send New");
            return send >= 0 && now.at(send).has("enabled");
        }, 15000, &t)) << t.dump();
    }
};

TEST_F(ShippedClientScreens, EveryWindowLooksAsItDidWithNoTextCutOff)
{
    scriptService("", "");
    startSignedIn();
    ASSERT_FALSE(HasFatalFailure());
    AccessibleTree t = shoot("Zelvo", "shipped-main.png");
    ASSERT_GE(t.find("push button", "Send New"), 0) << t.dump();
    ASSERT_TRUE(client->click(t.at(t.find("push button", "Send New")).centre()));
    shoot("Zelvo Composer", "shipped-composer.png");
    closeWindow("Zelvo Composer");
    ASSERT_TRUE(client->chooseMenu("Zelvo", "About Zelvo")) << client->tree().dump();
    shoot("About Zelvo", "shipped-about.png");
    closeWindow("About Zelvo");
    t = client->tree();
    ASSERT_GE(t.find("push button", "beta feedback"), 0) << t.dump();
    ASSERT_TRUE(client->click(t.at(t.find("push button", "beta feedback")).centre()));
    shoot("Report a Problem", "shipped-bug-report.png");
    closeWindow("Report a Problem");
    EXPECT_TRUE(client->stop());
}

// The preferences, on their first pane, then each pane from the toolbar
// (the first click on a pane's button was lost when given before the new
// window was the toolkit's active one: each click waits for that).
TEST_F(ShippedClientScreens, EveryPreferencesPaneLooksAsItDid)
{
    scriptService("", "");
    startSignedIn();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(client->chooseMenu("Zelvo", "Preferences..."));
    shoot("General", "shipped-prefs-general.png");
    QString pane = "General";
    for (const char* next : {"Transfers", "Storage", "Channels"}) {
        ASSERT_TRUE(switchPane(pane, next)) << "the pane " << next << " never showed:\n" << client->tree().dump();
        pane = next;
        shoot(pane, "shipped-prefs-" + pane.toLower() + ".png");
    }
    EXPECT_TRUE(paneClicksLost.empty()) << "clicks on a pane's button that showed nothing: "
                                        << ::testing::PrintToString(paneClicksLost);
    closeWindow(pane);
    EXPECT_TRUE(client->stop());
}

// A package opened from the command line, as a file manager opens it, whose
// download waits (its tracker does not answer): its row's Info button shows
// what the package holds.
TEST_F(ShippedClientScreens, ThePackageInformationWindowLooksAsItDid)
{
    const std::string src = (work.path() / "src").string();
    QDir().mkpath(QString::fromStdString(src));
    ASSERT_TRUE(writeRandom(src + "/movie.bin", 1500000));
    const uint16_t deadTracker = zvtest::freePort();
    const std::string pkg = (work.path() / "Holiday.zelvo").string();
    const std::string hash = package(src + "/movie.bin", pkg, deadTracker);
    ASSERT_EQ(40u, hash.size()) << "zelvo-peer made no package";
    scriptService(hash, "http://127.0.0.1:" + std::to_string(deadTracker) + "/announce");
    startSignedIn({QString::fromStdString(pkg)});
    ASSERT_FALSE(HasFatalFailure());
    const QString received = "Packages you received";
    AccessibleTree t;
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) { return now.rowOf(received, "Holiday") >= 0; }, 30000,
                                &t))
        << "the package has no row:\n" << t.dump();
    ASSERT_TRUE(activate("Zelvo"));
    t = client->tree();
    ASSERT_TRUE(client->click(t.at(t.rowOf(received, "Holiday")).centre()));
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
        const int r = now.rowOf(received, "Holiday");
        const int info = buttonOf(now, "Info");
        return r >= 0 && now.at(r).has("selected") && info >= 0 && now.at(info).has("enabled");
    }, 10000, &t)) << "the click selected nothing:\n" << t.dump();
    ASSERT_TRUE(client->click(t.at(buttonOf(t, "Info")).centre()));
    shoot("Package Info", "shipped-package-info.png");
    closeWindow("Package Info");
    EXPECT_TRUE(client->stop());
}

} // namespace ZV_UNIT_ID
