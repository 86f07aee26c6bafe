// One person sends to another across two network namespaces joined by a
// bridge, the tests' service and opentracker on the bridge's own namespace
// between them: the sender is the shipped `zelvo` driven as its user drives
// it (a paying account signed in through the sign-in window, `zelvo big.bin`
// typed in the file's folder, a password set in the composer), the receivers
// are the shipped `zelvod`, the second one on a small disk that fills half
// way and is then freed. Beside it, two aria2c move the same bytes between
// the same namespaces, and the times stand side by side in the output.

#include <fcntl.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <iostream>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include "AppQt/Driven/ShippedClient.h"
#include "ZVPackageTestSupport.h"
#include "ZVServiceTestSupport.h"
#include "ZVTestCommand.h"
#include "ZVTestPorts.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

using zvdriven::AccessibleTree;
using zvdriven::ShippedClient;

const char* const kNs = "http://127.0.0.1/services/0.8.0";
const char* const kPassword = "S\xc3\xa9same 1&<";
const qint64 kSize = 200LL << 20;

std::string quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string percent(const std::string& s)
{
    return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString();
}

double secondsSince(const std::chrono::steady_clock::time_point& t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Three network namespaces of the test's own: the bridge's (hub), with the
// service and the tracker, and one for each end, each joined to the bridge
// by a veth pair. Nothing has a route beyond the bridge's network.
class Lab {
public:
    Lab()
    {
        const int id = static_cast<int>(getpid() % 100000);
        tag = "z78" + std::to_string(id);
        const std::string net = "10.78." + std::to_string(100 + id % 150) + ".";
        hubAddress = net + "254";
        senderAddress = net + "1";
        receiverAddress = net + "2";
        hub = tag + "h";
        sender = tag + "s";
        receiver = tag + "r";
        ok = sh("ip netns add " + hub) && sh("ip netns add " + sender) && sh("ip netns add " + receiver) &&
             sh("ip -n " + hub + " link add " + tag + "br type bridge") &&
             sh("ip -n " + hub + " addr add " + hubAddress + "/24 dev " + tag + "br") &&
             sh("ip -n " + hub + " link set " + tag + "br up") && sh("ip -n " + hub + " link set lo up") &&
             join(sender, senderAddress, "s") && join(receiver, receiverAddress, "r");
    }
    ~Lab()
    {
        for (const std::string& ns : {receiver, sender, hub})
            sh("ip netns del " + ns);
    }

    // The command line prefix that runs a program in `ns`.
    static QStringList in(const std::string& ns)
    {
        return {"nsenter", QString::fromStdString("--net=/run/netns/" + ns)};
    }
    static std::string inShell(const std::string& ns) { return "nsenter --net=/run/netns/" + ns + " "; }

    bool ok = false;
    std::string tag, hub, sender, receiver, hubAddress, senderAddress, receiverAddress;

private:
    static bool sh(const std::string& cmd) { return zvtest::runCommand(cmd).exitCode == 0; }
    bool join(const std::string& ns, const std::string& address, const std::string& end)
    {
        const std::string a = tag + end + "0", b = tag + end + "1";
        return sh("ip link add " + a + " netns " + ns + " type veth peer name " + b + " netns " + hub) &&
               sh("ip -n " + hub + " link set " + b + " master " + tag + "br") &&
               sh("ip -n " + hub + " link set " + b + " up") &&
               sh("ip -n " + ns + " addr add " + address + "/24 dev " + a) && sh("ip -n " + ns + " link set " + a + " up") &&
               sh("ip -n " + ns + " link set lo up");
    }
};

// The test's own thread in a network namespace while it lives: what it
// starts (the service, the tracker, its curl) is there too.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns) : m_home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ok = m_home >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
    }
    ~InNamespace()
    {
        if (m_home >= 0) {
            if (setns(m_home, CLONE_NEWNET) != 0)
                std::perror("setns back");
            close(m_home);
        }
    }
    bool ok = false;

private:
    int m_home;
};

// A program the test started, stopped by its pid with the test.
struct Helper {
    QProcess p;
    explicit Helper(const std::string& out) : m_out(QString::fromStdString(out))
    {
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setStandardOutputFile(m_out);
    }
    ~Helper()
    {
        if (p.state() != QProcess::NotRunning) {
            p.terminate();
            if (!p.waitForFinished(15000)) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    }
    void start(const QStringList& prefix, const QString& program, const QStringList& args)
    {
        p.start(prefix.front(), prefix.mid(1) << program << args);
    }
    QString output() const
    {
        QFile f(m_out);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QString m_out;
};

class TwoNamespacesSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, getuid()) << "network namespaces need root";
        std::string missing;
        ASSERT_TRUE(ShippedClient::toolsPresent(&missing)) << missing << " is missing";
        for (const char* tool : {"ip", "nsenter", "curl", "opentracker", "aria2c", "mktorrent", "mount"})
            ASSERT_EQ(0, zvtest::runCommand(std::string("command -v ") + tool).exitCode) << tool << " is missing";
        ASSERT_TRUE(lab.ok) << "the namespaces could not be made";
        inHub.reset(new InNamespace(lab.hub));
        ASSERT_TRUE(inHub->ok) << "the test could not enter the bridge's namespace";
        service.reset(new zvservicetest::TestService(lab.hubAddress));
        ASSERT_TRUE(service->up());
        ASSERT_TRUE(ShippedClient::enableAccessibility()) << "the accessibility bus did not answer";
        home = (work.path() / "home").string();
        QDir().mkpath(QString::fromStdString(home));
        client.reset(new ShippedClient(home));
        client->setLauncher(Lab::in(lab.sender));
    }
    void TearDown() override
    {
        client.reset();
        for (const std::string& m : mounts)
            zvtest::runCommand("umount -l " + quoted(m));
        service.reset();
        inHub.reset();
    }

    std::string item(const char* name) const
    {
        return std::string("<item xmlns=''><name>") + name + "</name><address>" +
               service->reachHttps(std::string("/services/") + name) + "</address></item>";
    }
    static std::string answer(const std::string& name, const std::string& inner, const std::string& session = "")
    {
        std::string a = "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
        if (!session.empty())
            a += ", \"session\": \"" + session + "\"";
        return a;
    }

    // The service: the guest's sign-in (and the receivers', which it takes
    // the same way), the paying account whose subscription allows
    // passwords, and the transfers' starts with the tracker.
    void scriptService(const std::string& tracker)
    {
        std::string items;
        for (const char* n : {"SessionStart", "SessionEnd", "SessionKeepAlive", "DStart", "ReqToken", "DComplete",
                              "DInProgress", "DCancel", "PStart", "PComplete", "PCancel"})
            items += item(n);
        ASSERT_TRUE(service->script("/services/FindServices",
                                    answer("FindServicesResult", "<Services>" + items + "</Services>")));
        ASSERT_TRUE(service->script(
            "/services/SessionStart",
            answer("SessionStartResult",
                   "<sessionId>s1</sessionId><userProfile><emails><item xmlns=''>guest@example.test</item>"
                   "</emails><fullName>Guest</fullName><userName>pebblyhut</userName></userProfile>"
                   "<NodeIsVerified>true</NodeIsVerified>",
                   "h1")));
        ASSERT_TRUE(service->control("{\"account\": \"ann@example.test\", \"password\": \"paid-2026\", "
                                     "\"fullName\": \"Ann Sender\", \"subscription\": {\"allowPassword\": \"true\", "
                                     "\"brandLevel\": \"premium\"}}"));
        const std::string grant =
            "<torrentId>{torrentId}</torrentId><tracker>" + tracker + "</tracker><token>tk</token>";
        // The publication waits until the tracker knows the package, whose
        // hash the request tells first.
        ASSERT_TRUE(service->script("/services/PStart", answer("PStartResult", grant) + ", \"hold\": true"));
        ASSERT_TRUE(service->script("/services/DStart", answer("DStartResult", grant)));
        ASSERT_TRUE(service->script("/services/ReqToken", answer("ReqTokenResult", grant)));
    }

    QStringList clientOptions() const
    {
        return {"--service",
                QString::fromStdString(service->reachHttps("/services/FindServices")),
                "--service-namespace",
                kNs,
                "--service-ca",
                QString::fromStdString(service->pki.cert("ca")),
                "--port",
                QString::number(zvtest::freePort()),
                "--data",
                QString::fromStdString(home + "/ZelvoData"),
                "--banner",
                QString::fromStdString(service->reachHttp(""))};
    }

    // A receiver: zelvod in the receiver's namespace, signed in, its data in
    // `data`; the REST address on that namespace's loopback.
    std::unique_ptr<Helper> startReceiver(const std::string& data, uint16_t port, const QStringList& extra = {})
    {
        const std::string dir = (work.path() / ("recv" + std::to_string(port))).string();
        QDir().mkpath(QString::fromStdString(dir));
        zvtest::writeWholeFile(dir + "/login", "bob@example.test\npw\n");
        std::unique_ptr<Helper> z(new Helper(dir + "/zelvod.out"));
        z->start(Lab::in(lab.receiver), ZV_ZELVOD_PROGRAM,
                 QStringList{"--data", QString::fromStdString(data), "--port", QString::number(port), "--service",
                  QString::fromStdString(service->reachHttps("/services/FindServices")), "--service-namespace", kNs,
                  "--service-ca", QString::fromStdString(service->pki.cert("ca")), "--login-file",
                  QString::fromStdString(dir + "/login")} + extra);
        return z;
    }
    std::string rest(uint16_t port, const std::string& call) const
    {
        return zvtest::runCommand(Lab::inShell(lab.receiver) + "curl -s -m 30 " +
                                  quoted("http://127.0.0.1:" + std::to_string(port) + "/rest/" + call))
            .out;
    }
    // The user's token for starts from the user's own network (the link is
    // on the bridge's private network, which a page alone may not make
    // zelvod fetch): asked for, proven with the disk token zelvod writes
    // where the user alone can read it, as a local program of the user's
    // does.
    std::string netToken(uint16_t port) const
    {
        const QString tok = QString::fromStdString(rest(port, "getToken"));
        auto value = [&](const char* key) {
            const QRegularExpressionMatch m =
                QRegularExpression(QString("\"%1\"\\s*:\\s*\"([^\"]*)\"").arg(key)).match(tok);
            return m.hasMatch() ? m.captured(1).toStdString() : std::string();
        };
        const std::string net = value("netToken"), disk = value("diskToken"), path = value("filePath");
        if (net.empty() || disk.empty() || path.empty())
            return std::string();
        zvtest::writeWholeFile(path, disk);
        return rest(port, "validateDiskToken?netToken=" + percent(net)).find("true") != std::string::npos ? net
                                                                                                           : std::string();
    }
    bool signedIn(uint16_t port) const
    {
        return zvtest::waitUntil([&] { return rest(port, "loginStatus").find("LoggedIn") != std::string::npos; },
                                 60000);
    }

    // The whole file named `name` under `dir` once it holds `size` bytes
    // under its own name (a download in progress has another), or empty.
    static std::string whole(const std::string& dir, const QString& name, qint64 size)
    {
        QDirIterator it(QString::fromStdString(dir), {name}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFileInfo(path).size() == size)
                return path.toStdString();
        }
        return std::string();
    }

    // The entry fields of a window, in order.
    static std::vector<int> fields(const AccessibleTree& t, int window)
    {
        std::vector<int> out;
        if (window < 0)
            return out;
        for (int i : t.findAll("text", QString(), window))
            out.push_back(i);
        for (int i : t.findAll("password text", QString(), window))
            out.push_back(i);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The dialog titled `title` (a sheet of a window, or a window).
    static int dialog(const AccessibleTree& t, const QString& title)
    {
        const int d = t.find("dialog", title);
        return d >= 0 ? d : t.window(title);
    }

    // Types `text` into the window's entry field number `index` as the user
    // does: the window brought up (the tests' X server has no window
    // manager to do it on a click), a click in the field, the keys; again
    // until the field holds the text. A password field shows nothing of
    // its text: it is typed into once it has the keyboard, and what it got
    // is judged by what the client does with it.
    bool typeInto(const QString& title, std::size_t index, const QString& text) const
    {
        return typeInto(title, [&](const AccessibleTree& now) {
            const std::vector<int> f = fields(now, dialog(now, title));
            return f.size() > index ? f[index] : -1;
        }, text);
    }
    bool typeInto(const QString& title, const std::function<int(const AccessibleTree&)>& locate,
                  const QString& text) const
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            client->focus(title);
            client->raise(title);
            AccessibleTree t;
            if (!client->waitFor([&](const AccessibleTree& now) { return locate(now) >= 0; }, 10000, &t))
                return false;
            const int field = locate(t);
            const bool secret = t.at(field).role == "password text";
            if (!client->click(t.at(field).centre()))
                return false;
            if (!client->waitFor([&](const AccessibleTree& now) {
                    const int f = locate(now);
                    return f >= 0 && now.at(f).has("focused");
                }, 5000))
                continue;
            if (!client->key("ctrl+a") || !client->key("BackSpace") || !client->type(text))
                return false;
            if (secret)
                return true;
            if (client->waitFor([&](const AccessibleTree& now) {
                    const int f = locate(now);
                    return f >= 0 && now.at(f).text == text;
                }, 5000))
                return true;
        }
        return false;
    }

    std::string diagnosis() const
    {
        std::string out = "service saw:";
        for (const std::string& line : service->received()) {
            out += " " + zvservicetest::field(line, "path");
            if (zvservicetest::field(line, "path") == "/services/SessionStart")
                out += "(" + zvservicetest::field(line, "auth") + ")";
        }
        out += "\nthe client's log:\n" +
               zvtest::runCommand("grep -a ' [EW]:' " + quoted(home + "/ZelvoData/dat/zelvo.log") + " | tail -20").out;
        return out;
    }

    static bool writeRandom(const std::string& path, qint64 bytes)
    {
        QFile f(QString::fromStdString(path));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        QRandomGenerator gen(0x78);
        std::vector<quint32> chunk(1 << 18);
        for (qint64 left = bytes; left > 0;) {
            gen.fillRange(chunk.data(), chunk.size());
            const qint64 n = std::min<qint64>(left, static_cast<qint64>(chunk.size() * 4));
            if (f.write(reinterpret_cast<const char*>(chunk.data()), n) != n)
                return false;
            left -= n;
        }
        return true;
    }

    Lab lab;
    std::unique_ptr<InNamespace> inHub;
    zvtest::ScratchDir work;
    std::unique_ptr<zvservicetest::TestService> service;
    std::string home;
    std::unique_ptr<ShippedClient> client;
    std::vector<std::string> mounts;
};

TEST_F(TwoNamespacesSend, APasswordPackageSentWithARelativeNameArrivesWholeAlsoOnADiskThatFillsAndIsFreed)
{
    const std::string films = home + "/Films";
    QDir().mkpath(QString::fromStdString(films));
    ASSERT_TRUE(writeRandom(films + "/big.bin", kSize));
    const std::string want = zvdriven::sha256Of(films + "/big.bin");
    const uint16_t trackerPort = zvtest::freePort();
    const std::string trackerUrl = "http://" + lab.hubAddress + ":" + std::to_string(trackerPort) + "/announce";
    scriptService(trackerUrl);

    // The first receiver, signed in before anything is sent.
    const std::string recv1 = (work.path() / "bob").string();
    const uint16_t port1 = zvtest::freePort();
    std::unique_ptr<Helper> zelvod1 = startReceiver(recv1, port1);

    // The sender starts the client as a guest, then signs in with the
    // paying account through the sign-in window.
    ASSERT_TRUE(client->start(clientOptions()));
    AccessibleTree t;
    auto online = [](const AccessibleTree& now) {
        const int send = now.find("push button", "Send New");
        return send >= 0 && now.at(send).has("enabled");
    };
    ASSERT_TRUE(service->waitReceived("/services/SessionStart", 1, 30000)) << "the client never signed in";
    ASSERT_TRUE(client->waitFor(online, 30000, &t)) << t.dump();
    // With no tray on the tests' X server, the online-status items sit in
    // the menu bar's "Status" menu, where a user signs in with an account.
    ASSERT_TRUE(client->chooseMenu("Status", "Premium Sign In")) << client->tree().dump();
    client->waitFor([](const AccessibleTree& now) { return now.window("Sign In") >= 0; }, 15000, &t);
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) { return fields(now, now.window("Sign In")).size() >= 2; },
                                15000, &t))
        << "no sign-in window:\n" << t.dump();
    ASSERT_TRUE(typeInto("Sign In", 0, "ann@example.test")) << client->tree().dump();
    ASSERT_TRUE(typeInto("Sign In", 1, "paid-2026")) << client->tree().dump();
    ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) {
        const int b = now.find("push button", "Sign In", now.window("Sign In"));
        return b >= 0 && now.at(b).has("enabled");
    }, 10000, &t)) << t.dump();
    client->raise("Sign In");
    ASSERT_TRUE(client->click(t.at(t.find("push button", "Sign In", t.window("Sign In"))).centre()));
    ASSERT_TRUE(zvtest::waitUntil([&] {
        for (const std::string& line : service->received("/services/SessionStart"))
            if (zvservicetest::field(line, "auth") == "ann@example.test:paid-2026")
                return true;
        return false;
    }, 30000)) << "the account never signed in:\n" << diagnosis() << "\n" << client->tree().dump();
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
        return now.window("Sign In") < 0 && online(now);
    }, 30000, &t)) << "the sign-in window stayed:\n" << t.dump();
    // A keyring the test session has none of is told once, a second after
    // the account is stored: the user reads it and goes on.
    std::string keyringNotice;
    if (client->waitFor([](const AccessibleTree& now) { return now.find("alert") >= 0; }, 5000, &t)) {
        const int alert = t.find("alert");
        keyringNotice = t.at(alert).name.toStdString();
        const std::vector<int> buttons = t.findAll("push button", QString(), alert);
        ASSERT_FALSE(buttons.empty()) << t.dump();
        ASSERT_TRUE(client->click(t.at(buttons.front()).centre()));
        ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) { return now.find("alert") < 0; }, 10000, &t))
            << t.dump();
    }
    std::cout << "after the sign-in: " << (keyringNotice.empty() ? "no alert" : keyringNotice) << std::endl;

    // The file typed by its relative name in its folder: the running client
    // opens the composer with it.
    ASSERT_TRUE(client->startAgain({"big.bin"}, QString::fromStdString(films)))
        << "the second start did not hand its file on";
    ASSERT_TRUE(client->waitFor([&](const AccessibleTree& now) {
        const int composer = now.find("filler", "Zelvo Composer");
        return composer >= 0 && now.find("list item", "big.bin", composer) >= 0 && now.composerField("To:") >= 0;
    }, 30000, &t)) << "no composer with the file:\n" << t.dump();

    // The password: the account allows it, so the button opens its sheet.
    bool sheet = false;
    for (int press = 0; press < 3 && !sheet; ++press) {
        client->focus("Zelvo Composer");
        client->raise("Zelvo Composer");
        t = client->tree();
        const int passwordButton = t.find("push button", "Password...", t.find("filler", "Zelvo Composer"));
        ASSERT_GE(passwordButton, 0) << t.dump();
        ASSERT_TRUE(client->click(t.at(passwordButton).centre()));
        sheet = client->waitFor([&](const AccessibleTree& now) {
            return fields(now, dialog(now, "Package Password")).size() >= 2;
        }, 5000, &t);
    }
    if (!sheet)
        ShippedClient::keep(ShippedClient::grab(QRect(0, 0, 800, 640)), "two-namespaces-no-password-sheet.png");
    ASSERT_TRUE(sheet) << "the account's password sheet did not open:\n" << t.dump();
    ASSERT_TRUE(typeInto("Package Password", 0, QString::fromUtf8(kPassword))) << client->tree().dump();
    ASSERT_TRUE(typeInto("Package Password", 1, QString::fromUtf8(kPassword))) << client->tree().dump();
    // With no window manager a click on a sheet that is not the active
    // window yet is lost: the user presses OK again.
    bool closed = false;
    for (int press = 0; press < 3 && !closed; ++press) {
        client->focus("Package Password");
        t = client->tree();
        const int ok = t.find("push button", "OK", dialog(t, "Package Password"));
        if (ok < 0)
            break;
        ASSERT_TRUE(client->click(t.at(ok).centre()));
        closed = client->waitFor([](const AccessibleTree& now) { return dialog(now, "Package Password") < 0; }, 5000, &t);
    }
    if (!closed)
        closed = client->waitFor([](const AccessibleTree& now) { return dialog(now, "Package Password") < 0; }, 5000, &t);
    ASSERT_TRUE(closed) << "the password sheet stayed:\n" << t.dump();

    // The recipient, and Send.
    ASSERT_TRUE(typeInto("Zelvo Composer", [](const AccessibleTree& now) { return now.composerField("To:"); },
                         "bob@example.test"))
        << "the recipient was not typed in:\n" << client->tree().dump();
    t = client->tree();
    auto pressSend = [&] {
        client->raise("Zelvo Composer");
        t = client->tree();
        const int send = t.find("push button", "Send", t.find("filler", "Zelvo Composer"));
        return send >= 0 && client->click(t.at(send).centre());
    };
    ASSERT_TRUE(pressSend()) << t.dump();
    auto sent = std::chrono::steady_clock::now();
    // A first send may ask who sends.
    if (client->waitFor([](const AccessibleTree& now) { return now.find("dialog", "My Info") >= 0; }, 5000, &t)) {
        auto infoField = [](const char* label) {
            return [label](const AccessibleTree& now) {
                const int d = now.find("dialog", "My Info");
                return d < 0 ? -1 : now.find("text", label, d);
            };
        };
        const int sheet = t.find("dialog", "My Info");
        const int name = t.find("text", "Full name:", sheet), address = t.find("text", "E-mail address:", sheet);
        ASSERT_TRUE(name >= 0 && address >= 0) << t.dump();
        if (t.at(name).text.isEmpty()) {
            ASSERT_TRUE(typeInto("My Info", infoField("Full name:"), "Ann Sender")) << client->tree().dump();
        }
        if (t.at(address).text.isEmpty()) {
            ASSERT_TRUE(typeInto("My Info", infoField("E-mail address:"), "ann@example.test"))
                << client->tree().dump();
        }
        client->raise("My Info");
        t = client->tree();
        ASSERT_TRUE(client->click(t.at(t.find("push button", "OK", t.find("dialog", "My Info"))).centre()));
        ASSERT_TRUE(client->waitFor([](const AccessibleTree& now) { return now.find("dialog", "My Info") < 0; },
                                    10000, &t))
            << t.dump();
        ASSERT_TRUE(pressSend()) << t.dump();
        sent = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(service->waitReceived("/services/PStart", 1, 120000)) << "nothing was published:\n" << diagnosis();
    const std::string publish = service->received("/services/PStart").at(0);
    const std::string hash = zvservicetest::field(publish, "packageInfoHash");
    ASSERT_EQ(40u, hash.size()) << publish;
    EXPECT_NE(std::string::npos, zvservicetest::field(publish, "body").find("bob@example.test"));
    zvtrackertest::Opentracker tracker({hash}, trackerPort, "0.0.0.0");
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    ASSERT_TRUE(service->release("/services/PStart"));

    // The package the sender keeps, served to the receivers as a link.
    std::string packageFile;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        QDirIterator it(QString::fromStdString(home), {"*.zelvo"}, QDir::Files, QDirIterator::Subdirectories);
        if (it.hasNext())
            packageFile = it.next().toStdString();
        return !packageFile.empty();
    }, 30000)) << "the sender kept no package file";
    ASSERT_TRUE(service->script("/pkg/Holiday.zelvo", "\"file\": \"" + packageFile + "\""));
    const std::string link = percent(service->reachHttp("/pkg/Holiday.zelvo"));

    // The first receiver opens it with the password and holds every byte.
    ASSERT_TRUE(signedIn(port1)) << "zelvod did not sign in: " << zelvod1->output().toStdString();
    const std::string token1 = netToken(port1);
    ASSERT_FALSE(token1.empty()) << "no token from zelvod";
    const std::string started = rest(port1, "transfer.start?type=download&packageUrl=" + link + "&pwd=" +
                                                percent(kPassword) + "&netToken=" + percent(token1));
    ASSERT_NE(std::string::npos, started.find("\"statusId\"")) << started;
    ASSERT_EQ(std::string::npos, started.find("denied")) << started;
    std::string got;
    ASSERT_TRUE(zvtest::waitUntil([&] { return !(got = whole(recv1, "big.bin", kSize)).empty(); }, 240000))
        << "the receiver never held the file whole: " << started << "\n" << rest(port1, "transfer.statusList");
    const double zelvoSeconds = secondsSince(sent);
    std::cout << "Send to the receiver's last byte: " << zelvoSeconds << " s" << std::endl;
    EXPECT_EQ(want, zvdriven::sha256Of(got));

    // The sender's Sent row reads delivered: its progress given way to the
    // date it completed.
    ASSERT_TRUE(client->waitSentRow("big.bin", QRegularExpression("^big\\.bin, \\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d[AP]M, bob@example\\.test$"), 60000, &t))
        << "the Sent row never read delivered:\n" << t.dump();
    ShippedClient::keep(ShippedClient::grab(QRect(0, 0, 800, 640)), "two-namespaces-sent-delivered.png");

    // The second receiver's data on a small disk: room for the package when
    // it starts (a start onto a disk without room is refused at once), then
    // another program takes what room is left but for half the package.
    const std::string disk = (work.path() / "disk").string();
    QDir().mkpath(QString::fromStdString(disk));
    ASSERT_EQ(0, zvtest::runCommand("mount -t tmpfs -o size=232m " + lab.tag + "disk " + quoted(disk)).exitCode);
    mounts.push_back(disk);
    const uint16_t port2 = zvtest::freePort();
    // Its log is on the disk that fills: a copy goes to its output, kept
    // off that disk, for what a failure here tells.
    std::unique_ptr<Helper> zelvod2 = startReceiver(disk + "/data", port2, {"--verbose"});
    auto logTail = [&] {
        return zvtest::runCommand("tail -60 " + quoted((work.path() / ("recv" + std::to_string(port2)) / "zelvod.out").string())).out;
    };
    ASSERT_TRUE(signedIn(port2)) << "the second zelvod did not sign in: " << zelvod2->output().toStdString();
    // A wrong password opens nothing.
    const std::string token2 = netToken(port2);
    ASSERT_FALSE(token2.empty()) << "no token from the second zelvod";
    const std::string refused = rest(port2, "transfer.start?type=download&packageUrl=" + link + "&pwd=" +
                                                percent("Sesame 1&<") + "&netToken=" + percent(token2));
    EXPECT_NE(std::string::npos, refused.find("bad password")) << "a wrong password was taken: " << refused;
    // The service holds the download's start, so that the other program
    // takes the room after the start's own check of it and before the
    // first piece lands: what is left is room for half the package.
    const std::string grant =
        "<torrentId>{torrentId}</torrentId><tracker>" + trackerUrl + "</tracker><token>tk</token>";
    ASSERT_TRUE(service->script("/services/DStart", answer("DStartResult", grant) + ", \"hold\": true"));
    const size_t dstarts = service->received("/services/DStart").size();
    const std::string startAnswer = (work.path() / "start2.json").string();
    ASSERT_EQ(0, zvtest::runCommand("(" + Lab::inShell(lab.receiver) + "curl -s -m 60 " +
                                    quoted("http://127.0.0.1:" + std::to_string(port2) +
                                           "/rest/transfer.start?type=download&packageUrl=" + link + "&pwd=" +
                                           percent(kPassword) + "&netToken=" + percent(token2)) +
                                    " > " + quoted(startAnswer) + ") >/dev/null 2>&1 &")
                     .exitCode);
    ASSERT_TRUE(service->waitReceived("/services/DStart", dstarts + 1, 60000)) << "the second start asked nothing";
    struct statvfs room;
    ASSERT_EQ(0, statvfs(disk.c_str(), &room));
    const long long left = static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize);
    const long long take = left - kSize / 2;
    ASSERT_GT(take, 0) << left;
    ASSERT_EQ(0, zvtest::runCommand("head -c " + std::to_string(take) + " /dev/zero > " + quoted(disk + "/filler"))
                     .exitCode);
    ASSERT_TRUE(service->script("/services/DStart", answer("DStartResult", grant)));
    ASSERT_TRUE(service->release("/services/DStart"));
    std::string started2;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        started2 = zvtest::readWholeFile(startAnswer);
        return started2.find('}') != std::string::npos;
    }, 60000)) << "the second start was never answered";
    const QRegularExpressionMatch id = QRegularExpression("\"torrentId\"\\s*:\\s*\"?([0-9A-Za-z]+)").match(
        QString::fromStdString(started2));
    ASSERT_TRUE(id.hasMatch()) << started2;
    const std::string status = "transfer.status?torrentId=" + id.captured(1).toStdString();
    std::string told;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        told = rest(port2, status);
        return told.find("a write to disk failed") != std::string::npos;
    }, 120000)) << "the full disk was not told: " << told << "\nthe second zelvod's log:\n" << logTail();
    // Nothing was lost: the file holds no more than the disk took.
    ASSERT_TRUE(whole(disk + "/data", "big.bin", kSize).empty()) << "whole on a full disk?";
    std::cout << "the full disk told: " << told << "\n"
              << zvtest::runCommand("df -m " + quoted(disk) + " | tail -1").out << std::flush;
    // Room made: the transfer goes on by itself and tells so.
    QFile::remove(QString::fromStdString(disk + "/filler"));
    std::string now;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        now = rest(port2, status);
        return now.find("a write to disk failed") == std::string::npos && !now.empty();
    }, 60000)) << "the transfer still tells of the full disk once room was made: " << now;
    std::string got2;
    ASSERT_TRUE(zvtest::waitUntil([&] { return !(got2 = whole(disk + "/data", "big.bin", kSize)).empty(); }, 240000))
        << "the second receiver never held the file whole: " << rest(port2, status);
    EXPECT_EQ(want, zvdriven::sha256Of(got2));
    EXPECT_NE(std::string::npos, rest(port2, status).find("complete")) << rest(port2, status);

    // Two aria2c: a plain torrent of the same bytes, seeded in the sender's
    // namespace and fetched in the receiver's.
    const std::string aseed = (work.path() / "aseed").string(), aget = (work.path() / "aget").string();
    QDir().mkpath(QString::fromStdString(aseed));
    QDir().mkpath(QString::fromStdString(aget));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(films + "/big.bin"), QString::fromStdString(aseed + "/big.bin")));
    const uint16_t ariaTrackerPort = zvtest::freePort();
    const std::string ariaTracker = "http://" + lab.hubAddress + ":" + std::to_string(ariaTrackerPort) + "/announce";
    const std::string torrent = (work.path() / "big.torrent").string();
    ASSERT_EQ(0, zvtest::runCommand("mktorrent -a " + ariaTracker + " -l 18 -o " + quoted(torrent) + " " +
                                    quoted(aseed + "/big.bin"))
                     .exitCode);
    const std::string ahash =
        zvtest::runCommand("/usr/bin/python3 -c " +
                           quoted("import hashlib,sys\n"
                                  "d=open(sys.argv[1],'rb').read()\n"
                                  "def end(i):\n"
                                  "    c=d[i:i+1]\n"
                                  "    if c==b'i': return d.index(b'e',i)+1\n"
                                  "    if c in (b'l',b'd'):\n"
                                  "        i+=1\n"
                                  "        while d[i:i+1]!=b'e': i=end(i)\n"
                                  "        return i+1\n"
                                  "    k=d.index(b':',i)\n"
                                  "    return k+1+int(d[i:k])\n"
                                  "i=d.index(b'4:info')+6\n"
                                  "print(hashlib.sha1(d[i:end(i)]).hexdigest())") +
                           " " + quoted(torrent))
            .out.substr(0, 40);
    ASSERT_EQ(40u, ahash.size());
    zvtrackertest::Opentracker ariaTrackerProc({ahash}, ariaTrackerPort, "0.0.0.0");
    ASSERT_NE(0, ariaTrackerProc.port) << "opentracker did not start for aria2c";
    const QStringList aria = {"--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                              "--enable-peer-exchange=false", "--file-allocation=none", "--summary-interval=0",
                              "--disable-ipv6=true", "--console-log-level=warn"};
    Helper ariaSeed((work.path() / "aseed.out").string());
    ariaSeed.start(Lab::in(lab.sender), "aria2c",
                   QStringList(aria) << "--dir=" + QString::fromStdString(aseed) << "--listen-port=7300"
                                     << "--check-integrity=true" << "--seed-ratio=0.0"
                                     << QString::fromStdString(torrent));
    // Seeding once the tracker lists a complete peer.
    std::string binHash;
    for (size_t i = 0; i < ahash.size(); i += 2)
        binHash += "%" + ahash.substr(i, 2);
    const std::string scrape =
        "curl -s -m 2 'http://127.0.0.1:" + std::to_string(ariaTrackerPort) + "/scrape?info_hash=" + binHash + "'";
    ASSERT_TRUE(zvtest::waitUntil([&] {
        const std::string body = zvtest::runCommand(scrape).out;
        return body.find("8:completei") != std::string::npos && body.find("8:completei0e") == std::string::npos;
    }, 120000)) << "aria2c never seeded: " << ariaSeed.output().toStdString();
    const auto ariaStart = std::chrono::steady_clock::now();
    const zvtest::CommandResult leech = zvtest::runCommand(
        Lab::inShell(lab.receiver) + "timeout 240 aria2c " + aria.join(' ').toStdString() + " --dir=" + quoted(aget) +
        " --listen-port=7400 --seed-time=0 " + quoted(torrent));
    const double ariaSeconds = secondsSince(ariaStart);
    ASSERT_EQ(0, leech.exitCode) << leech.out;
    EXPECT_EQ(want, zvdriven::sha256Of(aget + "/big.bin"));

    char line[200];
    std::snprintf(line, sizeof line,
                  "200 MiB across two namespaces: Send to the receiver's last byte %.2f s, aria2c %.2f s, ratio %.2f",
                  zelvoSeconds, ariaSeconds, zelvoSeconds / ariaSeconds);
    std::cout << line << std::endl;
    RecordProperty("timing", line);
    EXPECT_TRUE(client->stop());
}

} // namespace ZV_UNIT_ID
